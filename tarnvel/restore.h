// Undoing a run.
//
// A restore puts each file's original back from "<file>.bak" in one rename (or, when the backup
// is only a second name of the file, by removing that name), so that no moment shows a partial
// file under the file's name; afterwards no backup is left. It never replaces text that exists
// nowhere else: a file is replaced only when it holds exactly what a run made of its backup. It
// holds the file's lock as a rewrite does, and removes a temporary file that a killed run left.
#ifndef TARNVEL_RESTORE_H
#define TARNVEL_RESTORE_H

#include "ltx/ltx_store.h"

#include <string>
#include <vector>

// Restores every named file from its backup, one line printed for each. A file that holds
// anything but what a run made of its backup (computed as a run with the settings file
// `settings` and the context files `loads` computes it) is
// left as it is, with a message. Goes on after a file that fails; the exit status: 0 when every
// file holds its original afterwards, else 1.
int restore_files(const std::string &settings, const std::vector<std::string> &loads,
                  const std::vector<std::string> &files);

#endif
