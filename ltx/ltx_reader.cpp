// The LTX reader. Each line piece is cut at its content end and then handled as a blank line,
// an #include directive, a section header or a key line. A section opened by a header of this
// file is pending until its text ends (next header, directive or end of file) and is registered
// only then, so the store orders its lines once they are all present.
#include "ltx/ltx_reader.h"

#include "ltx/ltx_inherit.h"
#include "ltx/ltx_text.h"
#include "platform/platform.h"

#include <cerrno>
#include <cstdio>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstring>
#include <string>
#include <utility>

// What a byte may end: a line's content (NUL, LF, CR, ";" always; "/" and "-" when the next
// byte is the same), and the key part of a key line (all those, and "="). Bytes from 0x80 up
// are ordinary text.
enum { ENDS_CONTENT = 1, ENDS_IF_DOUBLED = 2, ENDS_KEY = 4 };
enum { CONTENT_END = ENDS_CONTENT | ENDS_IF_DOUBLED, KEY_END = CONTENT_END | ENDS_KEY };

struct byte_classes {
    unsigned char of[256];
};

static constexpr byte_classes make_byte_classes() {
    byte_classes t{};
    t.of[(unsigned char)'\0'] = ENDS_CONTENT;
    t.of[(unsigned char)'\n'] = ENDS_CONTENT;
    t.of[(unsigned char)'\r'] = ENDS_CONTENT;
    t.of[(unsigned char)';'] = ENDS_CONTENT;
    t.of[(unsigned char)'/'] = ENDS_IF_DOUBLED;
    t.of[(unsigned char)'-'] = ENDS_IF_DOUBLED;
    t.of[(unsigned char)'='] = ENDS_KEY;
    return t;
}

static constexpr byte_classes byte_class = make_byte_classes();

// Whether the byte at q, one that may end what `mask` names, does: "/" and "-" only doubled.
static int ends_at(unsigned mask, const char *q, const char *end) {
    unsigned kind = byte_class.of[(unsigned char)*q] & mask;
    return (kind & ~(unsigned)ENDS_IF_DOUBLED) != 0 ||
           (kind == ENDS_IF_DOUBLED && end - q >= 2 && q[1] == *q);
}

// The first byte of [p, end) that ends what `mask` names (CONTENT_END or KEY_END), or end.
static const char *scan_to(unsigned mask, const char *p, const char *end) {
#if defined(__SSE2__)
    // Sixteen bytes at a time: one bit for each byte that may end it, and those looked at in
    // order. The last bytes, fewer than sixteen, go through the loops below.
    const __m128i nul = _mm_setzero_si128();
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i semicolon = _mm_set1_epi8(';');
    const __m128i slash = _mm_set1_epi8('/');
    const __m128i dash = _mm_set1_epi8('-');
    const __m128i equals = _mm_set1_epi8('=');
    while (end - p >= 16) {
        __m128i v = _mm_loadu_si128((const __m128i *)(const void *)p);
        __m128i hit =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, nul), _mm_cmpeq_epi8(v, lf)),
                         _mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, semicolon)));
        hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(v, slash), _mm_cmpeq_epi8(v, dash)));
        if (mask & ENDS_KEY) {
            hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, equals));
        }
        for (unsigned bits = (unsigned)_mm_movemask_epi8(hit); bits != 0; bits &= bits - 1) {
            const char *q = p + __builtin_ctz(bits);
            if (ends_at(mask, q, end)) {
                return q;
            }
        }
        p += 16;
    }
#endif
    const unsigned char *u = (const unsigned char *)p;
    const unsigned char *c = byte_class.of;
    // Eight bytes at a time while none of them may end it.
    while (
        end - p >= 8 &&
        !((c[u[0]] | c[u[1]] | c[u[2]] | c[u[3]] | c[u[4]] | c[u[5]] | c[u[6]] | c[u[7]]) & mask)) {
        p += 8;
        u += 8;
    }
    for (; p < end; p++) {
        if (ends_at(mask, p, end)) {
            break;
        }
    }
    return p;
}

const char *ltx_find_eol(const char *line, const char *end) {
    const char *p = scan_to(CONTENT_END, line, end);
    while (p > line && ltx_is_space(p[-1])) {
        p--;
    }
    return p;
}

// Stores the key [key, key + key_len) with its hash and value in the section, or gives a key
// it already has the new value. When `in_kept` is set, the key and value lie in the bytes of a
// file the store keeps, and the line refers to them where they stand (the bytes are never
// written: they stay the file's); else, and for a value far behind its key, they are copied.
static void put_key(ltx_sect *sect, const char *key, size_t key_len, uint32_t hash,
                    const char *value, size_t value_len, int in_kept) {
    if (!value) {
        value_len = 0;
    }
    int kept = in_kept && (value_len == 0 || value - (key + key_len) <= LTX_VALUE_GAP_MAX);
    ltx_line *own = ltx_find_own_line(sect, key, key_len, hash);
    if (own) {
        if (kept) {
            ltx_override_kept(sect, own, key, value, value_len);
        } else {
            ltx_override_line(sect, own, value, value_len);
        }
        return;
    }
    ltx_line *line = kept ? ltx_create_kept_line(sect, key, key_len, hash, value, value_len)
                          : ltx_create_line(sect, key, key_len, hash, value, value_len);
    const ltx_line *seen =
        sect->base ? ltx_find_line_seen(sect->base, key, key_len, hash) : nullptr;
    if (seen) {
        ltx_attach_override(sect, line, hash, seen->index); // a key its first parent gave
    } else {
        ltx_attach_line(sect, line, hash);
    }
}

// A key line in one pass: [line, end) starts at its first byte that is not white space (and
// not "[" or "#", which may begin a header or a directive) and runs to the end of its piece.
// One scan stops at the first "=" or the content end, whichever comes first; only the value,
// if any, is scanned on for its end. 1 with the key, its hash and the value (null for none)
// in *rec; 0 for a comment or a line break, which leave nothing. Touches no store, so that it
// runs on any thread.
static int scan_key_line(const char *line, const char *end, ltx_scan_line *rec) {
    const char *q = scan_to(KEY_END, line, end);
    rec->kind = LTX_SCAN_KEY;
    rec->start = line;
    rec->more = nullptr;
    rec->value_len = 0;
    if (q == line) {
        if (q == end || *q != '=') {
            return 0; // a comment or the line break: nothing
        }
        // A line that starts with "=" is a key of its own, "=" and all, without a value.
        const char *eol = ltx_find_eol(line, end);
        rec->len = (uint32_t)(eol - line);
        rec->hash = ltx_hash(line, (size_t)(eol - line));
        return 1;
    }
    const char *key_end = q;
    while (ltx_is_space(key_end[-1])) {
        key_end--; // stops at line's first byte, which is no white space
    }
    rec->len = (uint32_t)(key_end - line);
    rec->hash = ltx_hash(line, rec->len);
    if (q == end || *q != '=') {
        return 1; // no "=": the content is the key
    }
    const char *value = q + 1;
    const char *eol = ltx_find_eol(value, end);
    while (value < eol && ltx_is_space(*value)) {
        value++;
    }
    rec->more = value;
    rec->value_len = (uint32_t)(eol - value);
    return 1;
}

// Puts a scanned key line into the section. `in_kept` as for put_key.
static void put_key_line(ltx_sect *sect, const ltx_scan_line *rec, int in_kept) {
    put_key(sect, rec->start, rec->len, rec->hash, rec->more, rec->value_len, in_kept);
}

static void add_key_line(ltx_sect *sect, const char *line, const char *end, int in_kept) {
    ltx_scan_line rec;
    if (scan_key_line(line, end, &rec)) {
        put_key_line(sect, &rec, in_kept);
    }
}

int ltx_add_line_to_sect(ltx_sect *sect, const char *line, const char *eol) {
    if (line == eol) {
        // An empty line (no key at all) must not be hashed on to a NUL the buffer may not have.
        put_key(sect, line, 0, 0, nullptr, 0, 0);
    } else {
        add_key_line(sect, line, eol, 0); // bytes of the caller's: copied
    }
    return 0;
}

// How a file's load ended: a failure of its own (a file that cannot be read, a duplicate
// section) fails that file, and the file that included it reads on; an include chain too deep
// stops every load up to the named file.
enum load_result { LOADED, LOAD_FAILED, LOAD_STOPPED };

// One file's reading state; an included file gets its own.
struct load_state {
    ltx_data *data;
    ltx_include_chain *chain;
    const char *path;     // the path as the user or the including file wrote it, for messages
    ltx_sect *cur;        // the section key lines go to
    int pending;          // cur was opened by a header of this file and is not registered yet
    const char *text_end; // the end of the file's bytes
    const ltx_scan_source *source; // where its includes' lines come from (null: read here)
    const ltx_scanned *scanned;    // the file's scan, with what it found of its includes
    size_t includes_met;           // the include records handled so far
};

// The lines from `from` up to the next line that may start a section (its first byte past
// blanks is "[") or the end of the text: about the key lines a section's header is followed
// by, which its table of chains is sized for. Comments and blank lines count too; an
// estimate is all the table needs. Lines are counted as the reader cuts them, in pieces of at
// most ltx_piece_size bytes, so that each byte is looked at once however long a line runs.
static uint32_t lines_up_to_header(const char *from, const char *end) {
    uint32_t n = 0;
    for (const char *p = from; p < end;) {
        size_t window = (size_t)(end - p) < ltx_piece_size ? (size_t)(end - p) : ltx_piece_size;
        const char *lf = (const char *)memchr(p, '\n', window);
        n++;
        p = lf ? lf + 1 : p + window;
        while (p < end && (*p == ' ' || *p == '\t')) {
            p++;
        }
        if (p < end && *p == '[') {
            break;
        }
    }
    return n;
}

static load_result load(ltx_data *data, ltx_include_chain *chain, const char *path,
                        const char *open_path, std::string real, int real_known,
                        const ltx_scan_source *source);

// Registers the pending section. On a duplicate name the section is refused, reported and
// dropped, and the load has to fail.
static int register_pending(load_state *st) {
    if (!st->pending) {
        return 0;
    }
    st->pending = 0;
    if (ltx_insert_sect(st->data, st->cur) == 0) {
        return 0;
    }
    plat_printf("ERROR: duplicate section '%.*s' found while loading %s\n", (int)st->cur->name_len,
                st->cur->name, st->path);
    ltx_destroy_sect(st->cur);
    st->cur = nullptr;
    return 1;
}

// The section current before the directive stays current: lines after it go there.
static load_result handle_include(load_state *st, const char *name, size_t len) {
    std::string inc = ltx_include_path(st->path, name, len);
    if (register_pending(st)) {
        return LOAD_FAILED;
    }
    // What the scan's thread found of this include, when it made the same include path.
    const ltx_found_include *known = nullptr;
    if (st->includes_met < st->scanned->includes.size()) {
        known = &st->scanned->includes[st->includes_met];
        if (known->inc != inc) {
            known = nullptr;
        }
    }
    st->includes_met++;
    std::string found;
    std::string real;
    switch (ltx_check_include(st->chain, inc.c_str(), &found, &real, known)) {
    case LTX_INCLUDE_STOP:
        return LOAD_STOPPED;
    case LTX_INCLUDE_SKIP:
        return LOADED;
    case LTX_INCLUDE_LOAD:
        break;
    }
    // Its failure is its own, but for a chain too deep to follow.
    load_result r = load(st->data, st->chain, inc.c_str(), found.c_str(), real, 1, st->source);
    return r == LOAD_STOPPED ? LOAD_STOPPED : LOADED;
}

// The next section the scan made with its first lines (LTX_SCAN_SECTIONS) becomes the store's
// open section, as handle_header would have made it and put those lines in; *next_made moves
// on to the one after it.
static int take_section(load_state *st, ltx_sect **next_made) {
    if (register_pending(st)) {
        return 1;
    }
    ltx_sect *sect = *next_made;
    *next_made = ltx_adopt_sect(st->data, sect);
    st->cur = sect;
    st->pending = 1;
    return 0;
}

// The name stays where it stands, in the file's kept bytes. The section's table is sized for
// `lines` lines: those from the header's piece's end to the next header (lines_up_to_header).
static int handle_header(load_state *st, const char *eol, const char *name, size_t len,
                         uint32_t lines) {
    if (register_pending(st)) {
        return 1;
    }
    const char *list = ltx_parent_list(name, len, eol);
    st->cur = ltx_create_kept_sect(st->data, name, len);
    ltx_size_sect(st->cur, lines);
    st->pending = 1;
    if (list) {
        ltx_inherit_parent_list(st->data, st->cur, list, eol);
    }
    return 0;
}

// The tool's message and the system's text for the error, as one line.
static void file_error(const char *doing, const char *path) {
    plat_print_error(errno, "Error %s file '%s'", doing, path);
}

void ltx_init_scanned(ltx_scanned *sc) {
    memset(&sc->lines, 0, sizeof sc->lines);
    sc->open_errno = 0;
    sc->read_errno = 0;
    sc->opened = 0;
    sc->read_failed = 0;
    sc->pieces = 0;
    sc->recs.clear();
    sc->first_section = nullptr;
    sc->headers = 0;
    sc->includes.clear();
    sc->real.clear();
    sc->real_known = 0;
}

void ltx_destroy_scanned(ltx_scanned *sc) {
    ltx_pieces_close(&sc->lines);
    std::vector<ltx_scan_line>().swap(sc->recs);
    std::vector<ltx_found_include>().swap(sc->includes);
}

// The names of the sections one scan made, to tell when one repeats: open addressing on their
// hash, at most half full.
struct made_names {
    std::vector<ltx_sect *> slots;
    size_t count;
};

// Adds the section's name; 0 when a section made before has the same name.
static int add_made_name(made_names *names, ltx_sect *sect) {
    if (2 * (names->count + 1) > names->slots.size()) {
        std::vector<ltx_sect *> old;
        old.swap(names->slots);
        names->slots.assign(old.empty() ? 64 : old.size() * 2, nullptr);
        names->count = 0;
        for (ltx_sect *o : old) {
            if (o) {
                add_made_name(names, o);
            }
        }
    }
    size_t mask = names->slots.size() - 1;
    for (size_t i = sect->hash & mask;; i = (i + 1) & mask) {
        ltx_sect *o = names->slots[i];
        if (!o) {
            names->slots[i] = sect;
            names->count++;
            return 1;
        }
        if (o->hash == sect->hash && o->name_len == sect->name_len &&
            memcmp(o->name, sect->name, sect->name_len) == 0) {
            return 0;
        }
    }
}

int ltx_scan_file(const char *read_path, ltx_scanned *sc, ltx_arena *arena) {
    ltx_pieces *lines = &sc->lines;
    // A section the scan made has the name of one it made before: the load fails where that
    // section's text ends (its registration finds the name taken), and nothing after it is
    // looked at, so the scan stops there too rather than make what no load will take (a file of
    // a million repeated headers would cost a section for each).
    made_names names = {std::vector<ltx_sect *>(), 0};
    int repeated = 0;
    // The section the scan makes and fills, up to the next header or directive; else null. The
    // last one it made, which the next one made is linked to.
    ltx_sect *building = nullptr;
    ltx_sect *last_made = nullptr;
    if (ltx_pieces_open_whole(lines, read_path)) {
        sc->open_errno = errno;
        return 1;
    }
    sc->opened = 1;
    const char *text_end = lines->buf + lines->end;
    for (;;) {
        const char *piece;
        size_t piece_len;
        if (ltx_pieces_next(lines, &piece, &piece_len)) {
            sc->read_failed = 1;
            sc->read_errno = errno;
            break;
        }
        if (piece_len == 0) {
            break;
        }
        sc->pieces++;
        if (lines->piece_is_bom) {
            continue; // a byte-order mark before the first line: no line of its own
        }
        const char *end = piece + piece_len;
        // Leading white space up to the line break, which ends the content.
        const char *p = piece;
        while (p < end && ltx_is_space(*p) && *p != '\r' && *p != '\n') {
            p++;
        }
        if (p == end) {
            continue;
        }
        ltx_scan_line rec;
        if (*p != '[' && *p != '#') {
            if (scan_key_line(p, end, &rec)) { // a comment or a line break here leaves nothing
                if (building) {
                    put_key_line(building, &rec, 1);
                } else {
                    sc->recs.push_back(rec);
                }
            }
            continue;
        }
        const char *eol = ltx_find_eol(p, end);
        const char *name;
        size_t len;
        rec.value_len = 0;
        if (ltx_parse_include(p, eol, &name, &len)) {
            if (repeated) {
                break;
            }
            rec.kind = LTX_SCAN_INCLUDE;
            rec.start = name;
            rec.len = (uint32_t)len;
            rec.more = eol;
            rec.hash = 0;
            building = nullptr;
        } else if (ltx_header_name(p, eol, &name, &len)) {
            if (repeated) {
                break;
            }
            rec.start = name;
            rec.len = (uint32_t)len;
            rec.hash = lines_up_to_header(end, text_end);
            sc->headers++;
            if (ltx_parent_list(name, len, eol)) {
                rec.kind = LTX_SCAN_HEADER; // its parents are the store's: the load makes it
                rec.more = eol;
                building = nullptr;
            } else {
                ltx_sect *made = ltx_create_loose_sect(arena, name, len);
                ltx_size_sect(made, rec.hash);
                if (last_made) {
                    ltx_link_loose_sect(last_made, made);
                } else {
                    sc->first_section = made;
                }
                building = last_made = made;
                repeated = !add_made_name(&names, made);
                // Sections in a row, with nothing else between them, share one record.
                if (!sc->recs.empty() && sc->recs.back().kind == LTX_SCAN_SECTIONS) {
                    sc->recs.back().len++;
                    continue;
                }
                rec.kind = LTX_SCAN_SECTIONS;
                rec.len = 1;
                rec.more = nullptr;
            }
        } else if (building) {
            ltx_add_line_to_sect(building, p, eol);
            continue;
        } else {
            rec.kind = LTX_SCAN_OTHER;
            rec.start = p;
            rec.more = eol;
            rec.len = 0;
            rec.hash = 0;
        }
        sc->recs.push_back(rec);
    }
    return 0;
}

// Nothing is half done while loading: a request to stop ends the run between lines.
static void stop_if_asked(void) {
    if (plat_interrupted()) {
        plat_stop_interrupted();
    }
}

static load_result load(ltx_data *data, ltx_include_chain *chain, const char *path,
                        const char *open_path, std::string real, int real_known,
                        const ltx_scan_source *source) {
    std::string instead;
    const char *read_path = open_path;
    if (data->open_instead && data->open_instead(data->open_instead_ctx, open_path, &instead)) {
        read_path = instead.c_str();
    }
    // The file read and cut into lines already, on another thread, or here and now.
    ltx_scanned sc;
    ltx_init_scanned(&sc);
    if (!source || !source->take(source->ctx, read_path, &sc)) {
        ltx_scan_file(read_path, &sc, &data->arena);
    }
    if (!sc.opened) {
        errno = sc.open_errno;
        file_error("opening", path);
        ltx_destroy_scanned(&sc);
        return LOAD_FAILED;
    }
    if (!real_known && sc.real_known) {
        real = sc.real;
        real_known = 1;
    }
    ltx_enter_include(chain, open_path, std::move(real), real_known);
    // Room for every section the file names, in the table and the list, before the first.
    if (sc.headers > 0) {
        ltx_expect_sects(data, sc.headers > UINT32_MAX ? UINT32_MAX : (uint32_t)sc.headers);
    }
    ltx_pieces *lines = &sc.lines;
    load_state st = {data, chain, path, data->global, 0, lines->buf + lines->end, source, &sc, 0};
    load_result result = LOADED;
    ltx_sect *next_made = sc.first_section;
    for (const ltx_scan_line &rec : sc.recs) {
        stop_if_asked();
        switch (rec.kind) {
        case LTX_SCAN_KEY:
            put_key_line(st.cur, &rec, 1);
            break;
        case LTX_SCAN_INCLUDE:
            result = handle_include(&st, rec.start, rec.len);
            break;
        case LTX_SCAN_HEADER:
            result =
                handle_header(&st, rec.more, rec.start, rec.len, rec.hash) ? LOAD_FAILED : LOADED;
            break;
        case LTX_SCAN_SECTIONS:
            for (uint32_t k = 0; k < rec.len && result == LOADED; k++) {
                if (k > 0) {
                    stop_if_asked();
                }
                result = take_section(&st, &next_made) ? LOAD_FAILED : LOADED;
            }
            break;
        default:
            ltx_add_line_to_sect(st.cur, rec.start, rec.more);
            break;
        }
        if (result != LOADED) {
            break;
        }
    }
    if (result == LOADED && sc.read_failed) {
        // The pieces before the failed read were lines as any others: a stop was looked for
        // before each of them.
        if (sc.pieces > 0) {
            stop_if_asked();
        }
        errno = sc.read_errno;
        file_error("reading", path);
        // The section being read when the file broke off never ended: it is not registered.
        if (st.pending) {
            ltx_destroy_sect(st.cur);
            st.pending = 0;
        }
        result = LOAD_FAILED;
    }
    // Lines refer to the file's bytes: the store keeps them, and a rewrite of the file may read
    // them instead of the file.
    size_t kept_len = lines->end;
    int whole = lines->eof && lines->read_err == 0;
    ltx_keep_bytes(data, read_path, ltx_pieces_keep(lines), kept_len, whole, &lines->stamp);
    if (source) {
        source->give_back(source->ctx, &sc.recs);
    }
    ltx_destroy_scanned(&sc);
    if (result == LOADED && register_pending(&st)) {
        result = LOAD_FAILED;
    }
    ltx_leave_include(chain);
    return result;
}

int ltx_load_file(ltx_data *data, const char *path) {
    return ltx_load_file_from(data, path, nullptr);
}

int ltx_load_file_from(ltx_data *data, const char *path, const ltx_scan_source *source) {
    ltx_include_chain chain;
    return load(data, &chain, path, path, std::string(), 0, source) != LOADED;
}
