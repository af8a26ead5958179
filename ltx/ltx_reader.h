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
#include "ltx/ltx_text.h"

#include <cstdint>
#include <vector>

// The content end of the line [line, end): the first CR, LF, NUL or comment start, stepped back
// over white space, never before line.
const char *ltx_find_eol(const char *line, const char *end);

// Adds the key line [line, eol) (no leading white space, already cut at its content end) to the
// section, overriding the value of a key it already has. Returns 0.
int ltx_add_line_to_sect(ltx_sect *sect, const char *line, const char *eol);

// Loads one file into the store. 0 on success; 1 when it cannot be opened or read, holds a
// duplicate section, or nests includes deeper than LTX_INCLUDE_DEPTH_MAX.
int ltx_load_file(ltx_data *data, const char *path);

// What a line of a file is, as far as it can be told without the store.
enum ltx_scan_kind {
    LTX_SCAN_KEY,      // a key line: start, len (the key), hash, more (value or null), value_len
    LTX_SCAN_HEADER,   // a section header: start, len (the name), more (content end), hash (the
                       // lines up to the next header, which the section's table is sized for)
    LTX_SCAN_INCLUDE,  // an #include directive: start, len (the include name)
    LTX_SCAN_OTHER,    // a line that starts with "[" or "#" and is neither: [start, more), its
                       // content, is a key line whose key and value are copied
    LTX_SCAN_SECTIONS, // len section headers in a row that name no parents: the next len
                       // sections the scan made (from ltx_scanned.first_section on, each linked
                       // to the next by ltx_link_loose_sect), each with every line up to the
                       // next header or directive (which have no record of their own), ready
                       // to be adopted by the store
};

// One line of a file that leaves something in the store (blank lines, comments and a
// byte-order mark leave nothing, and have none). Pointers into the file's bytes.
struct ltx_scan_line {
    const char *start;
    const char *more;
    uint32_t len;
    uint32_t hash;
    uint32_t value_len;
    uint32_t kind; // ltx_scan_kind
};

// A file read whole and cut into lines, in file order: all a load needs of the file before it
// touches the store. Made by ltx_scan_file, which touches no store and no state shared with
// other threads, so that files are scanned on any thread.
struct ltx_scanned {
    ltx_pieces lines; // the file's bytes (whole), which the records point into
    int opened;       // 0: the file could not be opened, with open_errno
    int open_errno;
    int read_failed; // a read failed after the lines recorded, with read_errno
    int read_errno;
    size_t pieces; // the pieces read before the end or the failed read
    std::vector<ltx_scan_line> recs;
    ltx_sect *first_section; // the first of the sections the scan made (LTX_SCAN_SECTIONS)
    size_t headers;          // section headers the scan found, those it made and the others
    // What the thread that scanned found in the file system, for the load to take instead of
    // asking again (empty, and 0: nothing found): for the file's include records, in order, what
    // ltx_find_include found of each; and the file's own canonical path.
    std::vector<ltx_found_include> includes;
    std::string real;
    int real_known;
};

void ltx_init_scanned(ltx_scanned *sc);
void ltx_destroy_scanned(ltx_scanned *sc);

// Reads the file at read_path whole and cuts it into lines, piece by piece as a load reads
// them; 1 when it cannot be opened (sc->open_errno set). sc is fresh from ltx_init_scanned.
// A section that names no parents is made here, in `arena` (ltx_create_loose_sect), with its
// lines up to the next header or directive: the lines a load would give it before anything
// else happens in the store, so that a load on another thread only adopts it.
int ltx_scan_file(const char *read_path, ltx_scanned *sc, ltx_arena *arena);

// Where a load takes the scanned lines of each file it opens: take(ctx, read_path, sc) fills
// sc (fresh from ltx_init_scanned) with the scan of read_path made elsewhere and returns 1, or
// returns 0 and the load scans the file itself.
// give_back(ctx, recs) is handed each file's records once the load is done with them, for
// the source to use their memory again.
struct ltx_scan_source {
    int (*take)(void *ctx, const char *read_path, ltx_scanned *sc);
    void (*give_back)(void *ctx, std::vector<ltx_scan_line> *recs);
    void *ctx;
};

// ltx_load_file, with each file's lines, the named file's and each include's, taken from the
// source where it has them (null: every file read here).
int ltx_load_file_from(ltx_data *data, const char *path, const ltx_scan_source *source);

#endif
