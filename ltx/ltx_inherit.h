// Includes and inheritance, both resolved while a file loads.
// - An #include directive loads the named file, found next to the including file, into the same
//   store at the point where it stands; a file already being loaded further up the include chain
//   is not loaded again (an include cycle), and a chain deeper than LTX_INCLUDE_DEPTH_MAX files
//   stops the whole load. The chain is the load's own context (ltx_include_chain), handed down
//   through the nested loads: no state outlives a load.
// - A header "[child]:p1,p2" gives the new section the lines of already registered parents
//   before its own lines are read: the first parent's lines in its order, then the keys each
//   later parent adds; for a shared key the last parent named wins.
//
// Invariants:
// - An inherited line (or a line seen through a first parent) refers to the key and value of
//   the parent's line, and so, transitively, to the bytes of the file that gave them.
// - Include names are cut to LTX_NAME_MAX bytes, parent names to LTX_PARENT_MAX.
// - An include chain holds each file being loaded once, outermost first.
#ifndef TARNVEL_LTX_INHERIT_H
#define TARNVEL_LTX_INHERIT_H

#include "ltx/ltx_store.h"

#include <string>
#include <vector>

enum { LTX_PARENT_MAX = 199 };

// Files being loaded at once: a named file and the includes nested in it. Each level holds an
// open file and a stack frame, so a deeper chain is refused before it can run out of either.
enum { LTX_INCLUDE_DEPTH_MAX = 256 };

// A file being loaded. Its real path is found only when an include needs it for comparison,
// as most files include nothing.
struct ltx_include_file {
    const char *open_path;
    std::string real;
    int real_known;
};

// The files one load has open, outermost first.
struct ltx_include_chain {
    std::vector<ltx_include_file> files;
};

// What an #include directive leads to.
enum ltx_include_action {
    LTX_INCLUDE_LOAD, // load the file
    LTX_INCLUDE_SKIP, // a file already being loaded: reported, and the directive does nothing
    LTX_INCLUDE_STOP, // the chain is too deep: reported, and the whole load fails
};

// Decides the include of the include path `inc` in the chain; for LTX_INCLUDE_LOAD, *found is
// the path to open and *real its canonical path (or the path itself when it has none). With
// `known` (null: none), the path found for `inc` and its canonical path, as another thread
// found them with ltx_find_include, are taken instead of asking the file system again.
struct ltx_found_include {
    std::string inc;   // the include path, as ltx_include_path made it
    std::string found; // the path to open (plat_find_file)
    std::string real;  // its canonical path (ltx_real_path_of)
};
ltx_include_action ltx_check_include(ltx_include_chain *chain, const char *inc, std::string *found,
                                     std::string *real, const ltx_found_include *known);

// What ltx_check_include finds of `inc` in the file system, on any thread.
void ltx_find_include(std::string inc, ltx_found_include *out);

// The canonical path of a file, or the path itself when it has none (it does not exist, say).
std::string ltx_real_path_of(const char *path);

// A file starts or ends loading; the real path as for ltx_include_file.
void ltx_enter_include(ltx_include_chain *chain, const char *open_path, std::string real,
                       int real_known);
void ltx_leave_include(ltx_include_chain *chain);

// 1 when [line, eol) (past leading white space, cut at its content end) is an #include
// directive, with the include name (cut to LTX_NAME_MAX bytes).
int ltx_parse_include(const char *line, const char *eol, const char **name, size_t *len);

// The include path: the including file's directory prefix (drive and directory, with its
// trailing separator) followed by the include name.
std::string ltx_include_path(const char *including_path, const char *name, size_t len);

// The parent list of a header line whose header name ltx_header_name gave as [name, name + len)
// and whose content ends at eol: the text after the line's first "]" when ":" and at least one
// more byte follow it; null when the header has no parent list.
const char *ltx_parent_list(const char *name, size_t len, const char *eol);

// The next parent name of the list [*p, eol), moving *p past it: pieces split at commas, empty
// ones skipped, each cut to LTX_PARENT_MAX bytes and then stripped of trailing white space
// (leading white space stays part of the name). 0 when the list has no more names.
int ltx_next_parent(const char **p, const char *eol, const char **name, size_t *len);

// Inherits from each parent named in the list [list, eol) (the text after the header's "]:"),
// printing the unknown-parent message for a name no registered section has.
void ltx_inherit_parent_list(ltx_data *data, ltx_sect *child, const char *list, const char *eol);

// Links the parent and copies its lines into the child; returns the parent's line_count.
uint32_t ltx_inherit_lines(ltx_sect *child, ltx_sect *parent);

#endif
