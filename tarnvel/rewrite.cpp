// The chunked rewriter: one named file is renamed to its backup, read back in pieces and
// written anew under its own name, section by section.
//
// States of one file: untouched -> renamed (the bytes live only under the backup name) ->
// rewritten. From the rename on, every way out but success (open, read, write, flush or close
// failure, out of memory) closes what is open and moves the backup back under the file's name,
// so the disk is as it was before the run; the out-of-memory way runs through the cleanup that
// is registered for exactly that span.
#include "tarnvel/rewrite.h"

#include "ltx/ltx_text.h"
#include "platform/platform.h"
#include "tarnvel/variants.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

enum { CHUNK_SLOTS = 40, CHUNK_TEXT_MIN = 512 };

// A copy of the name in a buffer that any header name (at most LTX_NAME_MAX bytes) fits, so
// that restart_chunk can reuse it.
static char *name_copy(const char *name, size_t len) {
    char *copy = (char *)plat_alloc((len > LTX_NAME_MAX ? len : (size_t)LTX_NAME_MAX) + 1);
    memcpy(copy, name, len);
    copy[len] = '\0';
    return copy;
}

chunk *create_chunk(const char *name, size_t len) {
    chunk *c = (chunk *)plat_zalloc(sizeof *c);
    c->name = name_copy(name, len);
    c->capacity = CHUNK_SLOTS;
    c->lines = (chunk_line *)plat_alloc(CHUNK_SLOTS * sizeof(chunk_line));
    return c;
}

// Empties a chunk for the next section, keeping its buffers: a file's chunks then cost the
// allocations of its largest one, not a round of them per section.
static void restart_chunk(chunk *c, const char *name, size_t len) {
    if (len > LTX_NAME_MAX) {
        plat_free(c->name);
        c->name = name_copy(name, len);
    } else {
        memcpy(c->name, name, len);
        c->name[len] = '\0';
    }
    c->count = 0;
    c->text_len = 0;
}

chunk *add_line_to_chunk(chunk *c, const char *line, size_t len) {
    if (c->count == c->capacity) {
        c->capacity += CHUNK_SLOTS;
        c->lines = (chunk_line *)plat_realloc(c->lines, (size_t)c->capacity * sizeof(chunk_line));
    }
    if (c->text_cap - c->text_len < len) {
        size_t cap = c->text_cap != 0 ? c->text_cap : (size_t)CHUNK_TEXT_MIN;
        while (cap - c->text_len < len) {
            cap *= 2;
        }
        c->text = (char *)plat_realloc(c->text, cap);
        c->text_cap = cap;
    }
    memcpy(c->text + c->text_len, line, len);
    c->lines[c->count].start = c->text_len;
    c->lines[c->count].len = len;
    c->text_len += len;
    c->count++;
    return c;
}

int32_t write_chunk(const chunk *c, rewrite_out *out) {
    rewrite_write(out, c->text, c->text_len);
    return c->count;
}

void destroy_chunk(chunk *c) {
    plat_free(c->text);
    plat_free(c->lines);
    plat_free(c->name);
    plat_free(c);
}

void rewrite_write(rewrite_out *out, const void *data, size_t len) {
    if (out->failed || len == 0) {
        return;
    }
    if (plat_write(out->file, data, len) != 0) {
        out->failed = 1;
        out->err = errno;
    }
}

// The header rule on a raw piece: past all leading white space (a stray CR included), and up
// to the first CR, LF or NUL after it, so that the name is the one the reader gives the same
// line when nothing but the line break follows it. The piece itself is left as read.
static int piece_header(const char *piece, size_t len, const char **name, size_t *name_len) {
    const char *end = piece + len;
    const char *p = piece;
    while (p < end && ltx_is_space(*p)) {
        p++;
    }
    if (p == end || *p != '[') {
        return 0;
    }
    const char *stop = p;
    while (stop < end && *stop != '\r' && *stop != '\n' && *stop != '\0') {
        stop++;
    }
    return ltx_header_name(p, stop, name, name_len);
}

// The file between its rename and the end of its rewrite: what has to be closed and moved back
// when the rewrite cannot finish.
struct rewrite_state {
    const char *path;
    const char *bak;
    ltx_lines *in;
    int in_open;
    rewrite_out *out;
    int created; // the new file exists at path (open or already closed)
};

static rewrite_state active;

// Prints a file error: the message and name without a line break, then the system's text for
// err.
static void report(const char *message, const char *name, int err) {
    plat_printf("%s %s", message, name);
    errno = err;
    plat_perror();
}

// Closes what is open and moves the backup back. Over the partial new file when this rewrite
// created one; otherwise nothing of ours stands at the name, and the move refuses to replace
// whatever may have appeared there since the rename. When the move fails, the partial new file
// is removed.
static void abandon(void) {
    plat_set_oom_cleanup(nullptr);
    if (active.out->file != nullptr) {
        plat_discard(active.out->file);
        active.out->file = nullptr;
    }
    if (active.in_open) {
        ltx_lines_close(active.in);
        active.in_open = 0;
    }
    int failed = active.created ? plat_rename_replace(active.bak, active.path)
                                : plat_rename_noreplace(active.bak, active.path);
    if (failed) {
        int err = errno;
        plat_printf("Error renaming %s to %s", active.bak, active.path);
        errno = err;
        plat_perror();
        // The bytes now live only under the backup name; a partial new file must not pass for
        // the user's file.
        if (active.created) {
            plat_remove(active.path);
        }
    }
}

static void restore_on_oom(void) {
    abandon();
}

// Reports the failure, gives up the open chunk and restores the file; the rewrite's result.
static int fail(const char *message, const char *name, int err, chunk *open) {
    report(message, name, err);
    if (open != nullptr) {
        destroy_chunk(open);
    }
    abandon();
    return 1;
}

// Copies the preamble and hands each section's chunk to process_chunk. Returns 0 at the end of
// the input, 1 when reading failed (errno kept) or a write failed (out->failed).
static int rewrite_pieces(ltx_lines *in, const ltx_data *data, rewrite_out *out, chunk **open) {
    for (;;) {
        const char *piece;
        size_t len;
        if (ltx_lines_next(in, &piece, &len) != 0) {
            return 1;
        }
        if (len == 0) {
            return 0;
        }
        const char *name;
        size_t name_len;
        if (piece_header(piece, len, &name, &name_len)) {
            if (*open != nullptr) {
                process_chunk(*open, data, out);
                restart_chunk(*open, name, name_len);
            } else {
                *open = create_chunk(name, name_len);
            }
        }
        if (*open != nullptr) {
            add_line_to_chunk(*open, piece, len);
        } else {
            rewrite_write(out, piece, len);
        }
        if (out->failed) {
            return 1;
        }
    }
}

int modify_file(const char *path, const ltx_data *data) {
    std::string bak = std::string(path) + ".bak";
    if (plat_rename_noreplace(path, bak.c_str()) != 0) {
        int err = errno;
        plat_printf("Error renaming %s to %s", path, bak.c_str());
        errno = err;
        plat_perror();
        return 1;
    }
    ltx_lines in;
    memset(&in, 0, sizeof in);
    rewrite_out out;
    memset(&out, 0, sizeof out);
    active = rewrite_state{path, bak.c_str(), &in, 0, &out, 0};
    plat_set_oom_cleanup(restore_on_oom);

    if (ltx_lines_open(&in, bak.c_str()) != 0) {
        return fail("Error opening file", bak.c_str(), errno, nullptr);
    }
    active.in_open = 1;
    // Counted as created already while the call runs: running out of memory inside it leaves
    // the new, empty file at the name. A create that fails leaves nothing there.
    active.created = 1;
    if (plat_create_excl(path, in.file, &out.file) != 0) {
        out.file = nullptr;
        active.created = 0;
        return fail("Error opening file", path, errno, nullptr);
    }
    int crlf = 0;
    if (ltx_lines_first_break(&in, &crlf) != 0) {
        return fail("Error reading file", bak.c_str(), errno, nullptr);
    }
    out.eol = crlf ? "\r\n" : "\n";
    out.eol_len = crlf ? 2 : 1;

    chunk *open = nullptr;
    if (rewrite_pieces(&in, data, &out, &open) != 0) {
        if (out.failed) {
            return fail("Error writing file", path, out.err, open);
        }
        return fail("Error reading file", bak.c_str(), errno, open);
    }
    if (open != nullptr) {
        process_chunk(open, data, &out);
        destroy_chunk(open);
    }
    if (out.failed) {
        return fail("Error writing file", path, out.err, nullptr);
    }
    plat_file *done = out.file;
    out.file = nullptr;
    if (plat_close(done) != 0) {
        return fail("Error writing file", path, errno, nullptr);
    }
    ltx_lines_close(&in);
    active.in_open = 0;
    plat_set_oom_cleanup(nullptr);
    return 0;
}
