// The LTX reader: turns one LTX file into sections and key lines of the store. It decides
// where a line's content ends and where a comment starts, splits key lines into key and value,
// opens a section at every header and registers it when its text has ended (next header,
// #include directive or end of file), so every line of a section is present when the store
// numbers and orders it. Includes and parent lists are handed to ltx_inherit.
//
// Invariants:
// - Each call of ltx_load_file has its own include chain, and each file its own current
//   section (global at the start of every file), pending flag and buffer; an included file is a
//   nested call that shares the chain.
// - Everything a load registered stays in the store, also when a later line makes it fail.
// - Messages go to standard output; a file error is one line with the system's text
//   (plat_print_error).
#ifndef TARNVEL_LTX_READER_H
#define TARNVEL_LTX_READER_H

#include "ltx/ltx_inherit.h"
#include "ltx/ltx_store.h"

// The content end of the line [line, end): the first CR, LF, NUL or comment start, stepped back
// over white space, never before line.
const char *ltx_find_eol(const char *line, const char *end);

// Adds the key line [line, eol) (no leading white space, already cut at its content end) to the
// section, overriding the value of a key it already has. Returns 0.
int ltx_add_line_to_sect(ltx_sect *sect, const char *line, const char *eol);

// Loads one file into the store. 0 on success; 1 when it cannot be opened or read, holds a
// duplicate section, or nests includes deeper than LTX_INCLUDE_DEPTH_MAX.
int ltx_load_file(ltx_data *data, const char *path);

#endif
