// Reading the named files ahead of the load: worker threads read each named file whole, in
// command-line order and at most a few files ahead of the one being loaded, and the load takes
// the bytes when that file's turn comes, instead of opening and reading it itself. Scanning the
// bytes, registering sections and every message stay with the load, on its own thread.
//
// Invariants:
// - Only a named file read to its end is handed over, and only to the load of that very file
//   (not to an include of the same path). A file whose read ahead failed in any way, or that is
//   not read yet when its turn has come and gone, is opened and read by the load itself, with
//   its messages: the bytes the load works on are always those of one read of the whole file.
// - read_ahead_stop waits for every reader and frees what was read and never taken.
#ifndef TARNVEL_READ_AHEAD_H
#define TARNVEL_READ_AHEAD_H

#include <cstddef>
#include <string>
#include <vector>

struct read_ahead;

// Starts `threads` readers on the files (which must outlive the reading) and lets the load take
// their bytes (through ltx_whole_source).
read_ahead *read_ahead_start(const std::vector<std::string> *files, unsigned threads);

// The load is about to load files[i].
void read_ahead_turn(read_ahead *ra, size_t i);

// Stops the readers, waits for them, frees what they read and was not taken. Null does nothing.
void read_ahead_stop(read_ahead *ra);

#endif
