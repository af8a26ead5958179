// Text rules shared by the reader and the rewriter: the white-space classifier, line reading in
// pieces, and the section header rule. Both sides use these same functions, so that a line the
// reader takes as a header is the line the rewriter starts a chunk at, with the same name.
//
// Invariants:
// - White space is exactly the six ASCII white-space bytes (space, \t, \n, \v, \f, \r); bytes
//   of 0x80 and above never are. No locale is consulted.
// - A piece is at most ltx_piece_size bytes (999, as a 1000-byte fgets buffer yields) and ends
//   at the first line feed, which it includes; a longer physical line arrives as several
//   pieces. Pieces are handed on as (pointer, length) and may hold NUL bytes.
// - A UTF-8 byte-order mark (EF BB BF) at the very start of a file is a piece of its own, 3
//   bytes whatever the piece size, and flagged: the file's first line is cut as if the mark
//   were not there. The same bytes anywhere else are ordinary text.
// - A header name is at most LTX_NAME_MAX bytes; longer names are cut there, by one function.
#ifndef TARNVEL_LTX_TEXT_H
#define TARNVEL_LTX_TEXT_H

#include "platform/platform.h"

#include <cstddef>

enum { LTX_NAME_MAX = 207, LTX_PIECE_MAX = 999 };

extern const unsigned char ltx_space_table[256];

inline int ltx_is_space(char c) {
    return ltx_space_table[(unsigned char)c];
}

// The longest piece a read yields. 999 in the tool; a test build lowers it to reach every
// piece boundary with small files.
extern size_t ltx_piece_size;

// Reads one file in pieces. Opened by ltx_pieces_open, closed by ltx_pieces_close.
struct ltx_pieces {
    plat_file *file;
    char *buf;             // read buffer
    size_t cap;            // bytes allocated in buf
    size_t pos;            // start of the next piece in buf
    size_t end;            // end of the bytes read into buf
    int eof;               // the file has been read to its end
    int past_start;        // the start of the file has been looked at for a byte-order mark
    int piece_is_bom;      // the piece handed out last is that mark
    int whole;             // opened by ltx_pieces_open_whole: buf holds the file, and never moves
    int read_err;          // whole: errno of the read that failed (0: the file was read to its end)
    int borrowed;          // buf is bytes lent by ltx_pieces_use_bytes, not the reader's to free
    plat_file_stamp stamp; // the file as its open found it
};

// Opens a regular file for reading (see plat_open_read). 1 on failure, with errno set.
int ltx_pieces_open(ltx_pieces *r, const char *path);

// Opens a regular file and reads all of it into one buffer at once, with one byte to spare
// behind its bytes; the file is closed again. 1 when it cannot be opened (errno set). A read
// that fails is no failure here: the pieces read before it are handed out as a piece-by-piece
// read would hand them out, and then ltx_pieces_next fails with that read's errno.
int ltx_pieces_open_whole(ltx_pieces *r, const char *path);

// Makes the pieces of an open reader come from the file's bytes [bytes, bytes + len), already in
// memory and lent for as long as the reader is open, instead of from reads of the file; the file
// stays open (its close is the caller's, through ltx_pieces_close). Call before the first
// ltx_pieces_next or ltx_pieces_first_break: the pieces are exactly those a read of a file of
// these bytes yields.
void ltx_pieces_use_bytes(ltx_pieces *r, const char *bytes, size_t len);

// Hands the buffer of a whole file over to the caller (to free with plat_free), so that pieces
// taken from it stay valid after ltx_pieces_close. Null for a reader of another kind.
char *ltx_pieces_keep(ltx_pieces *r);

// The next piece. Returns 0 with *len > 0 for a piece, 0 with *len == 0 at the end of the file,
// and 1 when reading failed (errno set). The piece stays valid until the next call; when it is
// the byte-order mark at the start of the file, piece_is_bom is set until then.
int ltx_pieces_next(ltx_pieces *r, const char **piece, size_t *len);

// Makes sure the buffer holds the file's first line feed, if the file has one, and tells
// whether a carriage return stands just before it. Call before the first ltx_pieces_next.
// Returns 1 when reading failed (errno set), else 0 with *crlf set.
int ltx_pieces_first_break(ltx_pieces *r, int *crlf);

void ltx_pieces_close(ltx_pieces *r);

// The section header rule, for a line that starts past its leading white space and ends at
// `end`: a header starts with "[" followed by something other than "]" before the end; its
// name runs to the first "]" or, when none follows, to the end. Returns 1 with the name (cut to
// LTX_NAME_MAX bytes) for a header, 0 otherwise.
int ltx_header_name(const char *line, const char *end, const char **name, size_t *name_len);

// The length of a header or include name of len bytes once cut to LTX_NAME_MAX.
inline size_t ltx_cut_name(size_t len) {
    const size_t max = LTX_NAME_MAX;
    return len < max ? len : max;
}

#endif
