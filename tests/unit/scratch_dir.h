// Scratch folders for unit tests: a fresh folder of a unique name under TMPDIR when it is set
// (so that a runner can give every run a folder of its own and remove it whatever happens),
// else under /tmp. The test removes its folder when it ends.
#ifndef TARNVEL_TESTS_UNIT_SCRATCH_DIR_H
#define TARNVEL_TESTS_UNIT_SCRATCH_DIR_H

#include <cstdlib>
#include <string>

// Makes the folder "<TMPDIR or /tmp>/tarnvel-<what>-XXXXXX" with the Xs made unique; returns
// its path, or "" when it cannot be made.
inline std::string make_scratch_dir(const char *what) {
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tarnvel-" + what + "-XXXXXX";
    return mkdtemp(&tmpl[0]) ? tmpl : std::string();
}

#endif
