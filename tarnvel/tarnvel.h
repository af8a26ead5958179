// The command-line driver: checks the command line, derives the settings path from the tool's
// own path, loads the settings file and every named file into one store, completes it, and only
// then rewrites the named files one after the other. The first failure ends the run with 1.
#ifndef TARNVEL_TARNVEL_H
#define TARNVEL_TARNVEL_H

// The whole run: argv[0] is the tool's own path, then the options and the files (from
// plat_args; options.h says how they are told apart). Returns the exit status.
int tarnvel_main(int argc, char **argv);

#endif
