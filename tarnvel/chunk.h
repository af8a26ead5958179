// The chunk and the output buffer: the raw text of one section as the rewriter gathers it, and
// the new file it is written to. The rewriter fills chunks and opens the output; the variants
// decide what each chunk becomes and write it. Neither module needs the other's functions here.
//
// Invariants:
// - A chunk holds its lines byte for byte (NUL bytes, comments, line breaks included), in file
//   order, in one growing run of bytes.
// - After the first failed write the output writes nothing more and keeps that failure's errno.
#ifndef TARNVEL_CHUNK_H
#define TARNVEL_CHUNK_H

#include <cstddef>
#include <cstdint>
#include <string>

struct plat_file;

// The raw text of one section. Created by create_chunk, freed by destroy_chunk.
struct chunk {
    char *name;      // own copy of the header name
    size_t name_len; // its length
    int32_t count;   // lines held
    char *text;      // the lines' bytes, one after the other (where each starts is not kept:
                     // the chunk is written in one run)
    size_t text_len; // bytes used in text
    size_t text_cap; // bytes allocated in text
};

// The new file being written, and the line break generated lines end in: CR LF when the
// first LF of the file being rewritten has a CR just before it, else LF.
// The first write error is kept, so the rewrite can stop at it and report it with its errno.
// The file is opened and closed by its owner, not here. Without a file the bytes go to `text`
// when it is set (a restore comparing a file with what a run makes of its backup), else nowhere
// (a dry run: only the counts tell what the new text would be).
struct rewrite_out {
    plat_file *file;
    std::string *text;
    const char *eol;
    size_t eol_len;
    int failed;        // a write failed
    int err;           // errno of that failure
    long added;        // variant sections written
    long dropped;      // variant sections of an earlier run left out
    int says_settings; // the file holds the run's first known chunk, which says the settings'
                       // message (when they have one) and is copied unchanged; cleared there
};

// Appends bytes to the new file; after a failure nothing more is written.
void rewrite_write(rewrite_out *out, const void *data, size_t len);

chunk *create_chunk(const char *name, size_t len);
// Empties a chunk for the next section under a new name, keeping its buffers: a file's chunks
// then cost the allocations of its largest one, not a round of them per section.
void restart_chunk(chunk *c, const char *name, size_t len);
chunk *add_line_to_chunk(chunk *c, const char *line, size_t len);
// Writes the chunk's bytes in one run; returns the number of lines written.
int32_t write_chunk(const chunk *c, rewrite_out *out);
void destroy_chunk(chunk *c);

#endif
