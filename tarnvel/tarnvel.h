// The command-line driver: checks the command line, derives the settings path from the tool's
// own path, loads the settings file and every named file into one store, completes it, and only
// then rewrites the named files: their new texts written on several threads, and put in place
// one after the other in command-line order. The first failure ends the run with 1.
#ifndef TARNVEL_TARNVEL_H
#define TARNVEL_TARNVEL_H

// The threads a run writes new texts on when --jobs is not given: a number, or 0 for the
// machine's cores, at most JOBS_DEFAULT_MAX. The shipped tool's is 0; the test build sets 1.
extern int tarnvel_default_jobs;

// The whole run: argv[0] is the tool's own path, then the options and the files (from
// plat_args; options.h says how they are told apart), with plat_catch_interrupts called first.
// Returns the exit status.
int tarnvel_main(int argc, char **argv);

#endif
