// The command-line driver: checks the command line, derives the settings path from the tool's
// own path, loads the settings file and every named file into one store, completes it, and only
// then rewrites the named files one after the other. The first failure ends the run with 1.
#ifndef TARNVEL_TARNVEL_H
#define TARNVEL_TARNVEL_H

#include <string>

// The path's file name without directory and extension. Valid until the next call.
const char *get_fname(const char *path);

// The tool's own path with its file name's extension replaced by ".ltx" (appended when the
// file name has no dot).
std::string settings_path(const char *tool_path);

// The whole run: argv[0] is the tool's own path, then the options and the files (from
// plat_args; options.h says how they are told apart). Returns the exit status.
int tarnvel_main(int argc, char **argv);

#endif
