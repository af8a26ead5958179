// Text rules shared by the reader and the rewriter: white space, reading a file in line pieces,
// and the section header rule.
#include "ltx/ltx_text.h"

#include "platform/platform.h"

#include <cerrno>
#include <cstring>

// Tab, line feed, vertical tab, form feed, carriage return (0x09 to 0x0D) and space (0x20).
const unsigned char ltx_space_table[256] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};

size_t ltx_piece_size = LTX_PIECE_MAX;

// Files are read in blocks of this size; a piece is cut out of the buffer without a copy.
enum { LINES_BLOCK = 64 * 1024 };

int ltx_pieces_open(ltx_pieces *r, const char *path) {
    memset(r, 0, sizeof *r);
    if (plat_open_read(path, &r->file)) {
        return 1;
    }
    r->cap = LINES_BLOCK;
    if (r->cap < 2 * ltx_piece_size) {
        r->cap = 2 * ltx_piece_size;
    }
    r->buf = (char *)plat_alloc(r->cap);
    plat_file_stamp_of(r->file, &r->stamp);
    return 0;
}

void ltx_pieces_use_bytes(ltx_pieces *r, const char *bytes, size_t len) {
    plat_free(r->buf);
    r->buf = (char *)bytes; // never written: pieces are only read
    r->cap = len;
    r->pos = 0;
    r->end = len;
    r->eof = 1;
    r->whole = 1;
    r->borrowed = 1;
}

int ltx_pieces_open_whole(ltx_pieces *r, const char *path) {
    if (ltx_pieces_open(r, path)) {
        return 1;
    }
    r->whole = 1;
    for (;;) {
        // One byte always stays free behind the bytes read, for a terminator.
        if (r->cap - r->end < 2) {
            r->cap *= 2;
            r->buf = (char *)plat_realloc(r->buf, r->cap);
        }
        size_t got = 0;
        if (plat_read(r->file, r->buf + r->end, r->cap - r->end - 1, &got)) {
            r->read_err = errno;
            break;
        }
        if (got == 0) {
            r->eof = 1;
            break;
        }
        r->end += got;
    }
    plat_discard(r->file);
    r->file = nullptr;
    // The buffer is kept for the whole run: what doubling left unused goes back.
    if (r->cap > r->end + 1) {
        r->cap = r->end + 1;
        r->buf = (char *)plat_realloc(r->buf, r->cap);
    }
    r->buf[r->end] = '\0';
    return 0;
}

char *ltx_pieces_keep(ltx_pieces *r) {
    if (!r->whole || r->borrowed) {
        return nullptr;
    }
    char *buf = r->buf;
    r->buf = nullptr;
    return buf;
}

// Reads the next block behind the bytes not yet handed out, moving those to the front of the
// buffer first and growing it only when they fill it. Sets eof at the end of the file. A whole
// file has been read already: what is asked for past its bytes is the read that failed.
static int lines_fill(ltx_pieces *r) {
    if (r->whole) {
        errno = r->read_err;
        return 1;
    }
    if (r->pos > 0) {
        memmove(r->buf, r->buf + r->pos, r->end - r->pos);
        r->end -= r->pos;
        r->pos = 0;
    }
    if (r->end == r->cap) {
        r->cap *= 2;
        r->buf = (char *)plat_realloc(r->buf, r->cap);
    }
    size_t got = 0;
    if (plat_read(r->file, r->buf + r->end, r->cap - r->end, &got)) {
        return 1;
    }
    if (got == 0) {
        r->eof = 1;
    }
    r->end += got;
    return 0;
}

// The UTF-8 byte-order mark that editors on Windows start a file with.
static const char bom[3] = {'\xEF', '\xBB', '\xBF'};

int ltx_pieces_next(ltx_pieces *r, const char **piece, size_t *len) {
    size_t scanned = 0; // bytes from pos already known to hold no line feed
    r->piece_is_bom = 0;
    for (;;) {
        size_t avail = r->end - r->pos;
        const char *start = r->buf + r->pos;
        if (!r->past_start) {
            // The first piece waits for three bytes or the end of the file. A regular file
            // yields them with its first read, so this costs no read of its own.
            if (avail < sizeof bom && !r->eof) {
                if (lines_fill(r)) {
                    return 1;
                }
                continue;
            }
            r->past_start = 1;
            if (avail >= sizeof bom && memcmp(start, bom, sizeof bom) == 0) {
                *piece = start;
                *len = sizeof bom;
                r->pos += sizeof bom;
                r->piece_is_bom = 1;
                return 0;
            }
        }
        size_t window = avail < ltx_piece_size ? avail : ltx_piece_size;
        const char *lf = (const char *)memchr(start + scanned, '\n', window - scanned);
        size_t n = 0;
        if (lf) {
            n = (size_t)(lf - start) + 1;
        } else if (window == ltx_piece_size || (r->eof && avail > 0)) {
            n = window;
        } else if (r->eof) {
            *piece = start;
            *len = 0;
            return 0;
        }
        if (n > 0) {
            *piece = start;
            *len = n;
            r->pos += n;
            return 0;
        }
        scanned = window;
        if (lines_fill(r)) {
            return 1;
        }
    }
}

int ltx_pieces_first_break(ltx_pieces *r, int *crlf) {
    size_t scanned = 0;
    const char *lf;
    while (
        !(lf = (const char *)memchr(r->buf + r->pos + scanned, '\n', r->end - r->pos - scanned)) &&
        !r->eof) {
        scanned = r->end - r->pos;
        if (lines_fill(r)) {
            return 1;
        }
    }
    *crlf = lf && lf > r->buf + r->pos && lf[-1] == '\r';
    return 0;
}

void ltx_pieces_close(ltx_pieces *r) {
    if (r->file) {
        // Nothing is written to a file opened for reading, so its close has nothing to report.
        plat_discard(r->file);
    }
    if (r->buf && !r->borrowed) {
        plat_free(r->buf);
    }
    memset(r, 0, sizeof *r);
}

int ltx_header_name(const char *line, const char *end, const char **name, size_t *name_len) {
    if (end - line < 2 || line[0] != '[' || line[1] == ']') {
        return 0;
    }
    const char *start = line + 1;
    const char *close = (const char *)memchr(start, ']', (size_t)(end - start));
    size_t len = (size_t)((close ? close : end) - start);
    *name = start;
    *name_len = ltx_cut_name(len);
    return 1;
}
