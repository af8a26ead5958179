// What a run loads, and in which order: its settings file, then each context file (--load) with
// everything it includes, then each named file that the context did not read already, in
// command-line order. The run, the dry run and the restore's proof all load through here, so
// that each sees the store the others see.
//
// Invariants:
// - A named file read by the context (the same file, whatever name an include gave it) is not
//   read again: its sections are in the store, and its kept bytes are found under its own name
//   too, so that its rewrite reads them as for any named file.
// - The first file that fails to load ends the load, its message printed.
#ifndef TARNVEL_LOAD_H
#define TARNVEL_LOAD_H

#include "ltx/ltx_store.h"

#include <string>
#include <vector>

// Loads the settings file, the context files and the named files into the store; 1 at the
// first that fails ("Error loading <file>" printed after the reader's own message). A request
// to stop ends the process between lines. With jobs above 1, jobs - 1 workers read the files
// ahead and cut them into lines, while this thread loads them in the same order, with the same
// messages, as on one thread; 1 reads every file on this thread.
int load_all(ltx_data *data, const std::string &settings, const std::vector<std::string> &loads,
             const std::vector<std::string> &files, unsigned jobs);

#endif
