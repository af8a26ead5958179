// The section store: every LTX section read during one run, found by name through a table of
// at least 1231 slots that doubles as it fills, each section's key lines found by key through
// a table of chains sized to the lines it holds.
//
// Invariants:
// - The registered sections are listed by index in ordered as they are registered.
// - Every registered section has exactly one slot of the store's table (open addressing,
//   linear probing, at most half full); the table is rebuilt at twice the size before it
//   would pass half full. A section has no table of chains before its first line; then each
//   of its lines is in exactly one chain of its table, newest first until the table grows,
//   which redistributes them (the order inside a chain is not observable: look-ups compare
//   keys, and order is by index). A table keeps a filter byte for each chain, with a
//   bit set for every key the chain holds.
// - No two registered sections share a name, no two lines of a section share a key (same
//   length, same bytes; case matters).
// - A section sees the lines of its first parent without a record of its own for each (the
//   parent is its base) as long as that parent does not change. Before a section that lends
//   its lines this way gains or changes a line, every section that sees its lines, directly or
//   through another, takes a record of its own for each line it sees and has none for. So a
//   section that was lent never changes under a borrower, and a child sees its parent exactly
//   as the parent stood at the child's header.
// - A line's index is its first appearance in its section: exactly 1..line_count. A section's
//   index is the store's count just after it was registered (0 while unregistered, and always
//   0 for the global section).
// - A section's ordered list of lines is built only when something asks for it (a child that
//   copies or sees its lines, or ltx_complete_sect): most sections are never asked. Once built,
//   it covers all line_count lines in index order and stays so: a line added later (after an
//   #include inside a section) is appended to it.
// - Ownership: the store owns its sections and the bytes of every file loaded into it, which
//   are exactly the file's bytes: nothing is ever written into them. Every
//   section is made for a store (ltx_create_sect) and lives in the store's arena with
//   everything of it: name, parent links, lines, ordered_lines and any string copied in.
//   Nothing in the arena is freed on its own; its blocks, and the files' bytes, go back all at
//   once in ltx_clear_data.
// - A line does not copy its key and value: it refers to them by start and length where they
//   stand, in the bytes of the file that gave them (ltx_keep_bytes), or in a copy in the arena
//   for text that came from elsewhere or stood too far apart. Neither is NUL-terminated: every
//   user takes the length. Its value starts at most LTX_VALUE_GAP_MAX bytes behind its key's
//   end. An inherited line refers to the key and value of the parent's line. A value given
//   later refers to new bytes, so a child that inherited the old one keeps it. A section's name
//   is likewise name_len bytes in a file's bytes or in a copy.
// - The kept bytes of a file are found again by the path it was loaded under, with the stamp
//   its open found, so that a rewrite reads them instead of the file as long as the file's
//   stamp is unchanged.
#ifndef TARNVEL_LTX_STORE_H
#define TARNVEL_LTX_STORE_H

#include "platform/platform.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The least size of the store's table of sections: the table starts at the least power of two
// at least this large (2048 slots), and grows from there.
enum { LTX_SECT_HASH_SIZE = 1231 };

// Memory handed out from large blocks and given back all at once: the records of a store live
// here, so that loading costs one allocation per block instead of several per line, and
// teardown frees the blocks instead of every record. Each block is one plat_alloc.
struct ltx_arena_block {
    ltx_arena_block *next;
};

// The largest block an arena grows to unless it says otherwise (block_max).
enum { LTX_ARENA_BLOCK_MAX = 1024 * 1024 };

struct ltx_arena {
    ltx_arena_block *blocks; // newest first
    char *cur;               // free bytes of the newest block: [cur, end)
    char *end;
    size_t block_max; // the largest block it grows to; 0: LTX_ARENA_BLOCK_MAX. Each block's pages
                      // are touched as it is made, so the unused end of the newest one costs
                      // memory too.
    // Asked first for each new block of `size` bytes (null: never): a block of that size whose
    // pages another thread touched already, or null, and the block is made here.
    void *(*take_block)(void *ctx, size_t size);
    void *take_ctx;
};

// n bytes, aligned to 8 (enough for every record of the store), valid until ltx_arena_free.
void *ltx_arena_alloc(ltx_arena *arena, size_t n);
char *ltx_arena_strndup(ltx_arena *arena, const char *s, size_t n);
void ltx_arena_free(ltx_arena *arena);
// Hands every block of `from` to `into`, which frees them with its own; `from` is left empty.
// What `into` hands out next still comes from its own newest block.
void ltx_arena_give(ltx_arena *into, ltx_arena *from);

struct ltx_sect;

// The longest key and value a line holds: a line piece's worth; longer ones are cut there.
// A value that starts further behind the end of its key than LTX_VALUE_GAP_MAX is copied.
enum { LTX_LINE_TEXT_MAX = 1023, LTX_VALUE_GAP_MAX = 63 };

// Five bits of a key's hash, kept in its line so that a look-up compares the bytes of few keys
// that differ; independent of the bits that pick a chain.
inline uint32_t ltx_hash_tag(uint32_t hash) {
    return (hash * 0x85EBCA6Bu) >> 27;
}

// One key line: 24 bytes. The key is name_len bytes at `key`; the value, when value_len is not
// 0, value_len bytes value_gap bytes behind the key's end (ltx_line_value). It knows
// neither its section nor the parent line it was copied from: every caller has the section at
// hand, and the bytes it refers to live as long as the store.
struct ltx_line {
    const char *key;
    ltx_line *next;          // next line in the same chain
    uint32_t index;          // 1-based position in the section, in order of first appearance
    uint32_t name_len : 10;  // key length in bytes
    uint32_t value_len : 10; // value length in bytes; 0 means no value
    uint32_t value_gap : 6;  // bytes from the key's end to the value's start
    uint32_t tag : 5;        // ltx_hash_tag of the key's hash
    uint32_t inherited : 1;  // 1: key and value are a parent's line's
};

// The key of a line: name_len bytes, not NUL-terminated.
inline const char *ltx_line_name(const ltx_line *line) {
    return line->key;
}

// The value of a line: value_len bytes, not NUL-terminated, or null when it has none.
inline const char *ltx_line_value(const ltx_line *line) {
    return line->value_len != 0 ? line->key + line->name_len + line->value_gap : nullptr;
}

// A parent a section inherited from; the links of a section keep the order parents were named.
struct ltx_sect_link {
    ltx_sect *sect;
    ltx_sect_link *next;
};

// What only some sections need: those that inherit, lend their lines or were asked for their
// lines in order. Made for a section when it first needs it (0 bytes for the others).
struct ltx_sect_more {
    ltx_sect_link *parents;   // in the order they were named
    ltx_line **ordered_lines; // line_count lines by index, once completed; a line seen
                              // through the base is the base's line (see ltx_sect_lines)
    ltx_sect *borrowers;      // the sections whose base this one is
    ltx_sect *next_borrower;  // the next of its base's borrowers
    uint32_t ordered_cap;     // slots allocated in ordered_lines
    uint32_t completed;       // 1 once ordered_lines has been built
};

// One section. Created by ltx_create_sect for a store; once ltx_insert_sect accepts it, it is
// registered. A section the store refused, or one abandoned before its text ended, is handed to
// ltx_destroy_sect and never used again; its memory goes with the store's.
// The key chains of a section: none before its first line, then one chain, whose head is the
// section's own (a section of a few keys needs no table), and from five lines on a table of a
// power of two chains in the arena, rebuilt at about one for every two lines whenever the
// section holds more than four lines a chain; a chain is picked by the top bits of the hash
// times a large odd constant, so that every bit of the hash counts.
struct ltx_sect {
    const char *name; // name_len bytes, in a loaded file's bytes or a copy in the store
    union {
        ltx_line **buckets; // the chains of lines, when bucket_count is 2 or more
        ltx_line *head;     // the one chain, when bucket_count is 1
    };
    ltx_sect *base;        // the parent whose lines 1..base->line_count it sees; or null. A
                           // section made by a scan (ltx_create_loose_sect) has none until it
                           // is adopted: meanwhile this links it to the next one the scan made
                           // (ltx_link_loose_sect), which ltx_adopt_sect hands back and clears
    ltx_arena *arena;      // the store's arena it lives in
    ltx_sect_more *more;   // null until the section needs it
    uint32_t index;        // 1-based load order; 0 while unregistered
    uint32_t line_count;   // number of lines
    uint32_t own_count;    // lines with a record in this section's chains
    uint32_t hash;         // ltx_hash of the name, compared before the bytes
    uint32_t bucket_count; // chains: a power of two, or 0 (see ltx_sect_chains)
    uint16_t name_len;     // bytes of name: header names are cut far shorter than 65536
    uint16_t bucket_shift; // 32 - log2(bucket_count)
};

// The section's ltx_sect_more, made in its arena when it is first needed.
ltx_sect_more *ltx_sect_more_of(ltx_sect *sect);

// The parents a section inherited from, in the order they were named, or null.
inline ltx_sect_link *ltx_sect_parents(const ltx_sect *sect) {
    return sect->more ? sect->more->parents : nullptr;
}

// The heads of the section's bucket_count chains.
inline ltx_line **ltx_sect_chains(const ltx_sect *sect) {
    return sect->bucket_count == 1 ? (ltx_line **)&sect->head : sect->buckets;
}

// One slot of the store's table of sections: 8 bytes, the hash of the section's name, compared
// before the section record is looked at, and the section's index (0: an empty slot).
struct ltx_sect_slot {
    uint32_t hash;  // sect->hash
    uint32_t index; // sect->index, so the section is ordered[index - 1]; 0 when empty
};

// The bytes of one loaded file, which lines refer to, exactly as the file held them.
struct ltx_kept {
    char *bytes;           // one plat_alloc: len bytes and a NUL that is not the file's
    size_t len;            // bytes of the file
    int whole;             // 1: the file was read to its end, and len is the size it had open
    plat_file_stamp stamp; // the file as the load opened it
    ltx_kept *next;
};

// The files kept, found by the path they were loaded under.
struct ltx_kept_index;

// The store of one run. Set up by ltx_init_data, torn down by ltx_clear_data. Only
// ltx_insert_sect adds to the table.
struct ltx_data {
    int32_t count;         // registered sections
    ltx_sect *global;      // "GLOBAL": key lines before a file's first header
    ltx_sect **ordered;    // the registered sections by index, kept up to date by ltx_insert_sect
    int32_t ordered_count; // sections in ordered: always count
    int32_t ordered_cap;   // slots allocated in ordered
    ltx_sect_slot *slots;  // the table of registered sections, slot_count slots
    uint32_t slot_count;   // a power of two, at least LTX_SECT_HASH_SIZE
    uint32_t slot_shift;   // 32 - log2(slot_count)
    ltx_arena arena;       // the sections made for the store, with their lines and strings
    ltx_arena names;       // copies of names that could not stay in their files' bytes
    ltx_kept *kept;        // the bytes of the files loaded, newest first
    ltx_kept_index *kept_by_path; // the newest kept bytes of each path; null until one is kept
    // Asked before each file a load opens (null: never): 1 with *instead set, to read that file
    // in its place (a restore reads a named file's backup wherever the file is loaded, named or
    // included). Messages name the file asked for; its bytes are kept under the name read.
    int (*open_instead)(void *ctx, const char *path, std::string *instead);
    void *open_instead_ctx;
    long unknown_parents;       // parent names that no registered section had, as each was met
    long unknown_parents_blank; // ... of them, names that begin with a blank ("[a]:b, c")
};

void ltx_init_data(ltx_data *data);
uint32_t ltx_hash(const char *text, size_t len);

// A new open section of the store, living in its arena, with a copy of the name.
ltx_sect *ltx_create_sect(ltx_data *data, const char *name, size_t len);
// The same with the name where it stands: bytes kept by the store.
ltx_sect *ltx_create_kept_sect(ltx_data *data, const char *name, size_t len);
// A new open section with the name where it stands, in an arena of the caller's and belonging to
// no store yet, so that a thread that reads a file fills it with its lines while another
// thread loads: it touches nothing of a store. Its lines are made in that arena too. It becomes
// the store's with ltx_adopt_sect, before anything else is done to it; the arena's blocks must
// be given to the store's (ltx_arena_give) before the store is cleared.
ltx_sect *ltx_create_loose_sect(ltx_arena *arena, const char *name, size_t len);
// Links a section from ltx_create_loose_sect, whose lines are all in, to the next one the same
// scan made, so that the sections of a scan need no list of their own (a file of a million
// small sections would pay a pointer for each).
void ltx_link_loose_sect(ltx_sect *sect, ltx_sect *next);
// Makes a section from ltx_create_loose_sect the store's open section: what it makes from now on
// is made in the store's arena. Returns the next section the scan made (null: none), and the
// section has no base.
ltx_sect *ltx_adopt_sect(ltx_data *data, ltx_sect *sect);
// Ends the caller's use of a section that was refused or never registered: it no longer
// borrows its base's lines.
void ltx_destroy_sect(ltx_sect *sect);

// The line of that key in the section's own chains, or null, when a new line of that key is
// to be stored (with ltx_attach_line, or ltx_attach_override for a key the section sees
// through its base, which has no line in its own chains). `hash` is the key's ltx_hash. Before
// it looks, it grows the section's table of chains when its lines have outgrown it, so that
// attaching never has to.
ltx_line *ltx_find_own_line(ltx_sect *sect, const char *key, size_t len, uint32_t hash);
// The line of that key in the section's own chains, or else the one it sees through its base
// (and the base's base), or null: the line a look-up by key means.
ltx_line *ltx_find_line(const ltx_sect *sect, const char *key);
ltx_line *ltx_find_line_seen(const ltx_sect *sect, const char *key, size_t len, uint32_t hash);

// Keeps the bytes of a file loaded under `path` (one plat_alloc of len bytes and a NUL behind
// them) until ltx_clear_data, which frees them: lines may refer to them. `whole` says that they
// are all the file's bytes, read to its end; `stamp` is the file as its open found it.
void ltx_keep_bytes(ltx_data *data, const char *path, char *bytes, size_t len, int whole,
                    const plat_file_stamp *stamp);

// The bytes of the file loaded last under `path`, when they are all of it and the file is still
// what `now` says it is (its stamp unchanged since the load): 0 with *bytes and *len set, valid
// as long as the store. 1 when no file was loaded under `path`; 2 when one was, and the file is
// no longer what the load read (its stamp has changed, or the load did not read it to its end).
int ltx_kept_file(const ltx_data *data, const char *path, const plat_file_stamp *now,
                  const char **bytes, size_t *len);

// The bytes kept of the file loaded last under `path`, whatever the file holds now: 0 with
// *bytes and *len set, or 1 when no file was loaded under it.
int ltx_kept_bytes(const ltx_data *data, const char *path, const char **bytes, size_t *len);

// Every kept file that a path finds, with that path (a file found under two paths is listed
// twice), in no particular order.
void ltx_kept_paths(const ltx_data *data,
                    std::vector<std::pair<const ltx_kept *, std::string>> *out);

// The file loaded last under `path` as its load found it (its identity is the file's then),
// or null when none was.
const ltx_kept *ltx_kept_of(const ltx_data *data, const char *path);

// Makes the kept bytes `k` found under `path` too (a named file that a load read under the name
// an include gave it).
void ltx_alias_kept(ltx_data *data, const char *path, ltx_kept *k);

// A new line for the section, in its arena, with copies of the key and the value (none when
// value is null or value_len 0), each cut to LTX_LINE_TEXT_MAX bytes, and the key's ltx_hash
// (of the whole key); the caller attaches it.
ltx_line *ltx_create_line(ltx_sect *sect, const char *key, size_t key_len, uint32_t hash,
                          const char *value, size_t value_len);
// The same referring to the key and value where they stand: bytes kept by the store, the value
// starting at most LTX_VALUE_GAP_MAX bytes behind the key's end, neither longer than
// LTX_LINE_TEXT_MAX.
ltx_line *ltx_create_kept_line(ltx_sect *sect, const char *key, size_t key_len, uint32_t hash,
                               const char *value, size_t value_len);
// A new line for the section with the parent line's key and value.
ltx_line *ltx_create_inherited_line(ltx_sect *sect, ltx_line *parent_line);
// Gives a line of the section a new value (none when value is null or value_len 0), copied into
// the section's arena; the line keeps its place and number.
void ltx_override_line(ltx_sect *sect, ltx_line *line, const char *value, size_t value_len);
// The same with the key and value where they stand, as for ltx_create_kept_line: the key is
// another occurrence of the line's own key.
void ltx_override_kept(ltx_sect *sect, ltx_line *line, const char *key, const char *value,
                       size_t value_len);

// Stores a new line of a key that ltx_find_own_line just found absent (`hash` is the key's
// ltx_hash) at the head of its key's chain, numbers it and, for a completed section, appends it to
// ordered_lines so that the list keeps covering every line.
void ltx_attach_line(ltx_sect *sect, ltx_line *line, uint32_t hash);
// Stores a line of its own for a key that ltx_find_own_line just found absent and that the
// section sees through its base, at that key's place `index`, in place of the base's line; it
// goes to the head of its chain too.
void ltx_attach_override(ltx_sect *sect, ltx_line *line, uint32_t hash, uint32_t index);

// Gives an open section without lines a table of chains for about `lines` lines: the least
// power of two of chains that holds them at four lines a chain, the most a table holds before
// it grows, so that adding that many costs no growth and the table is no larger than they
// need; nothing for a section of a few lines, or one that has a table. More lines than that
// grow it as usual.
void ltx_size_sect(ltx_sect *sect, uint32_t lines);

// Makes the parent the base of an empty open section: the section sees the parent's lines,
// numbered as in the parent, without a record of its own for any.
void ltx_borrow_lines(ltx_sect *sect, ltx_sect *parent);

// Builds the section's ordered list of lines, unless it has one.
void ltx_complete_sect(ltx_sect *sect);
// The section's line_count lines in index order (built by ltx_complete_sect on the first call).
ltx_line *const *ltx_sect_lines(ltx_sect *sect);
// Registers the section under its name: 1, and nothing changes, when the name is taken. Its
// ordered list is not built here: most sections never need one.
int ltx_insert_sect(ltx_data *data, ltx_sect *sect);
ltx_sect *ltx_find_sect(const ltx_data *data, const char *name);
// Grows the table of sections and the list by index at once to what `more` sections added to
// the registered ones need, as registering them one by one would in the end: a file of a
// million sections then rebuilds the table once, while little else stands, rather than last
// when the file and all its sections do, with the old and the new table both held. Changes
// nothing a look-up finds.
void ltx_expect_sects(ltx_data *data, uint32_t more);
// The same for a name given by its bytes and length, not NUL-terminated.
ltx_sect *ltx_find_sect_len(const ltx_data *data, const char *name, size_t len);

// Completes the store once it is loaded: gives the global section its lines in index order and
// keeps the registered sections in order of their index (ltx_complete_sect orders one section's
// lines the same way).
void ltx_complete_data(ltx_data *data);
void ltx_clear_data(ltx_data *data);

#endif
