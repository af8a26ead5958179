// The chunked rewriter: rewrites one named LTX file in place and keeps its old text as the
// backup "<path>.bak". Text before the first header is copied as it stands; from each header on
// the raw lines of the section are gathered in a chunk and handed to process_chunk when the
// section's text ends. Nothing here interprets key lines, comments or directives.
//
// Invariants:
// - Nothing is lost, and no name ever holds a partial file: the new text is written completely
//   under "<path>.tv~", created exclusively; only then is the backup made, as a hard
//   link of the file (or, where the file system has none, by renaming the file to it), never
//   replacing an existing backup; and one rename puts the new text under the file's name. Every
//   failure before that rename (open, read, write, flush, close, rename, out of memory, a request
//   to stop) removes the temporary file and undoes the backup if it was made. Only when moving a
//   renamed backup back fails do the original bytes stay under the backup name alone, and the
//   tool says so.
// - A chunk holds its lines byte for byte (NUL bytes, comments, line breaks included), in file
//   order, in one growing run of bytes; at most one chunk is open at a time.
#ifndef TARNVEL_REWRITE_H
#define TARNVEL_REWRITE_H

#include "ltx/ltx_store.h"

#include <cstddef>
#include <cstdint>

struct plat_file;

// Where one line of a chunk lies in the chunk's bytes.
struct chunk_line {
    size_t start;
    size_t len;
};

// The raw text of one section. Created by create_chunk, freed by destroy_chunk.
struct chunk {
    char *name;        // own copy of the header name
    int32_t count;     // lines held
    int32_t capacity;  // line slots allocated, grown by 40
    chunk_line *lines; // the first count slots describe the lines, in file order
    char *text;        // the lines' bytes, one after the other
    size_t text_len;   // bytes used in text
    size_t text_cap;   // bytes allocated in text
};

// The new file being written, and the line break generated lines end in: CR LF when the
// first LF of the file being rewritten has a CR just before it, else LF.
// The first write error is kept, so the rewrite can stop at it and report it with its errno.
struct rewrite_out {
    plat_file *file;
    const char *eol;
    size_t eol_len;
    int failed; // a write failed
    int err;    // errno of that failure
};

// Appends bytes to the new file; after a failure nothing more is written.
void rewrite_write(rewrite_out *out, const void *data, size_t len);

chunk *create_chunk(const char *name, size_t len);
chunk *add_line_to_chunk(chunk *c, const char *line, size_t len);
// Writes the chunk's bytes in one run; returns the number of lines written.
int32_t write_chunk(const chunk *c, rewrite_out *out);
void destroy_chunk(chunk *c);

// What the new text of "<path>" is written under until it is complete. A file of this name is
// never a user's: one left behind by a killed run is removed by the next rewrite of its file.
const char *const REWRITE_TEMP_SUFFIX = ".tv~";

// Rewrites one file with its backup. 0 on success, 1 on failure (message printed; none when a
// request to stop made it give up: plat_interrupted then tells, and the file is as it was).
int modify_file(const char *path, const ltx_data *data);

#endif
