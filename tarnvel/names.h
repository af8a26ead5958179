// What the tool calls the files it works on: a named file by its name alone in the "Modifying"
// line, and its settings file by the tool's own path. Both split paths as the home platform
// does, whichever system the tool runs on.
#ifndef TARNVEL_NAMES_H
#define TARNVEL_NAMES_H

#include <string>

// The path's file name without directory and extension. Valid until the next call.
const char *get_fname(const char *path);

// The tool's own path with its file name's extension replaced by ".ltx" (appended when the
// file name has no dot).
std::string settings_path(const char *tool_path);

#endif
