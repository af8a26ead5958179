// The section store: growing hash tables of sections and of key lines, load-order numbering,
// lines seen through a first parent, and ordered lists built when asked for. A store's records
// and strings live in its arena; no allocation result is checked, because plat_alloc never
// returns null.
#include "ltx/ltx_store.h"

#include "platform/platform.h"

#include <cstring>
#include <string>
#include <unordered_map>

// Blocks start small, so a store that holds little costs little, and double up to the largest
// size; a request larger than that gets a block of its own size.
enum { ARENA_FIRST_BLOCK = 64 * 1024, ARENA_ALIGN = 8 };

static size_t align_up(size_t n) {
    return (n + (ARENA_ALIGN - 1)) & ~(size_t)(ARENA_ALIGN - 1);
}

void *ltx_arena_alloc(ltx_arena *arena, size_t n) {
    n = align_up(n ? n : 1);
    if ((size_t)(arena->end - arena->cur) < n) {
        size_t size = ARENA_FIRST_BLOCK;
        if (arena->blocks) {
            // The size of the newest block, doubled: the header records nothing else.
            size = (size_t)(arena->end - (char *)arena->blocks) * 2;
            size_t most = arena->block_max ? arena->block_max : (size_t)LTX_ARENA_BLOCK_MAX;
            if (size > most) {
                size = most;
            }
        }
        size_t header = align_up(sizeof(ltx_arena_block));
        if (size < header + n) {
            size = header + n;
        }
        ltx_arena_block *block = arena->take_block
                                     ? (ltx_arena_block *)arena->take_block(arena->take_ctx, size)
                                     : nullptr;
        if (!block) {
            block = (ltx_arena_block *)plat_alloc(size);
            // The whole block will be written: one request for its pages costs less than a
            // fault on each of them.
            plat_prefault(block, size);
        }
        block->next = arena->blocks;
        arena->blocks = block;
        arena->cur = (char *)block + header;
        arena->end = (char *)block + size;
    }
    void *p = arena->cur;
    arena->cur += n;
    return p;
}

char *ltx_arena_strndup(ltx_arena *arena, const char *s, size_t n) {
    char *copy = (char *)ltx_arena_alloc(arena, n + 1);
    memcpy(copy, s, n);
    copy[n] = '\0';
    return copy;
}

void ltx_arena_give(ltx_arena *into, ltx_arena *from) {
    if (!from->blocks) {
        return;
    }
    if (!into->blocks) {
        into->blocks = from->blocks;
        into->cur = from->cur;
        into->end = from->end;
    } else {
        ltx_arena_block *last = from->blocks;
        while (last->next) {
            last = last->next;
        }
        last->next = into->blocks->next;
        into->blocks->next = from->blocks;
    }
    from->blocks = nullptr;
    from->cur = nullptr;
    from->end = nullptr;
}

void ltx_arena_free(ltx_arena *arena) {
    for (ltx_arena_block *b = arena->blocks; b;) {
        ltx_arena_block *next = b->next;
        plat_free(b);
        b = next;
    }
    memset(arena, 0, sizeof *arena);
}

// Fibonacci hashing: the top bits of the hash times 2^32 / golden ratio, so that a table of a
// power of two slots depends on every bit of the hash, not on its low bits alone.
// A shift of 32 picks the one slot 0.
static uint32_t spread(uint32_t hash, uint32_t shift) {
    return (uint32_t)((uint64_t)(uint32_t)(hash * 2654435769u) >> shift);
}

static void alloc_slots(ltx_data *data, uint32_t count) {
    uint32_t shift = 32;
    for (uint32_t n = count; n > 1; n >>= 1) {
        shift--;
    }
    data->slots = (ltx_sect_slot *)plat_zalloc(count * sizeof *data->slots);
    data->slot_count = count;
    data->slot_shift = shift;
}

// The first table: the least power of two of LTX_SECT_HASH_SIZE slots or more.
static void first_slots(ltx_data *data) {
    uint32_t count = 1;
    while (count < LTX_SECT_HASH_SIZE) {
        count *= 2;
    }
    alloc_slots(data, count);
}

void ltx_init_data(ltx_data *data) {
    memset(data, 0, sizeof *data);
    first_slots(data);
    data->global = ltx_create_sect(data, "GLOBAL", 6);
}

// Each byte is taken as a signed 8-bit value (bytes of 0x80 and above subtract), whatever the
// signedness of plain char, so a name lands in the same bucket with every compiler. The first
// byte is always taken; the scan stops at the length or at a NUL, so a length of 0, which the
// scan never reaches, hashes the text to its NUL.
static inline uint32_t hash_step(uint32_t h, char c) {
    h = (h << 5) + (uint32_t)(int32_t)(signed char)c;
    // Folds the top four bits back in and clears them; a no-op when they are clear, so there is
    // no branch to mispredict.
    uint32_t g = h & 0xF0000000u;
    h ^= g >> 24;
    return h ^ g;
}

uint32_t ltx_hash(const char *text, size_t len) {
    uint32_t h = (uint32_t)(int32_t)(signed char)text[0];
    if (len == 0 && text[0] == '\0') {
        return h; // the empty string: nothing follows its NUL
    }
    size_t i = 1;
    // Eight bytes at a time while they lie within the length and hold no NUL (a byte whose
    // value minus one borrows into its top bit): the same steps without a test between them.
    while (len != 0 && len - i >= 8) {
        uint64_t w;
        memcpy(&w, text + i, 8);
        if (((w - 0x0101010101010101ull) & ~w & 0x8080808080808080ull) != 0) {
            break;
        }
        for (int k = 0; k < 8; k++) {
            h = hash_step(h, text[i + k]);
        }
        i += 8;
    }
    for (; i != len && text[i] != '\0'; i++) {
        h = hash_step(h, text[i]);
    }
    return h;
}

// The hash of a name or key given as len bytes that need not be NUL-terminated: a name of no
// bytes is the empty string.
static uint32_t hash_of(const char *text, size_t len) {
    return len == 0 ? 0 : ltx_hash(text, len);
}

ltx_sect_more *ltx_sect_more_of(ltx_sect *sect) {
    if (!sect->more) {
        sect->more = (ltx_sect_more *)ltx_arena_alloc(sect->arena, sizeof *sect->more);
        memset(sect->more, 0, sizeof *sect->more);
    }
    return sect->more;
}

static int is_completed(const ltx_sect *sect) {
    return sect->more && sect->more->completed;
}

static int is_lending(const ltx_sect *sect) {
    return sect->more && sect->more->borrowers;
}

ltx_sect *ltx_create_loose_sect(ltx_arena *arena, const char *name, size_t len) {
    ltx_sect *sect = (ltx_sect *)ltx_arena_alloc(arena, sizeof *sect);
    memset(sect, 0, sizeof *sect);
    sect->arena = arena;
    sect->name = name;
    sect->name_len = (uint16_t)len;
    sect->hash = hash_of(name, len);
    return sect;
}

ltx_sect *ltx_create_kept_sect(ltx_data *data, const char *name, size_t len) {
    return ltx_create_loose_sect(&data->arena, name, len);
}

void ltx_link_loose_sect(ltx_sect *sect, ltx_sect *next) {
    sect->base = next;
}

ltx_sect *ltx_adopt_sect(ltx_data *data, ltx_sect *sect) {
    ltx_sect *next = sect->base;
    sect->base = nullptr;
    sect->arena = &data->arena;
    return next;
}

ltx_sect *ltx_create_sect(ltx_data *data, const char *name, size_t len) {
    return ltx_create_kept_sect(data, ltx_arena_strndup(&data->names, name, len), len);
}

// A table of FILTER_MIN_CHAINS chains or more (every table: a section of a few lines has its
// one chain instead) has, behind its heads, one byte for each chain with the bit
// filter_bit(hash) set for every key stored in it. A clear bit means the key is not in the
// chain: adding a new key, what loading does most, then reads no line of a chain, each of which
// is a cache miss in a large section; and so does looking for a child's key through its first
// parent and that parent's parents, small sections made long before, whose lines are no longer
// in the cache. A byte for every two to four lines: 0.5 MB more for the factor-1 tree, which
// loads 2 to 4 % faster for it.
enum { FILTER_MIN_CHAINS = 2 };

static int has_filters(const ltx_sect *sect) {
    return sect->bucket_count >= FILTER_MIN_CHAINS;
}

static uint8_t *filters_of(const ltx_sect *sect) {
    return (uint8_t *)(sect->buckets + sect->bucket_count);
}

static uint8_t filter_bit(uint32_t hash) {
    return (uint8_t)(1u << (ltx_hash_tag(hash) & 7));
}

// The line of that key in the section's own chains, or null. The section has a table.
static ltx_line *find_in_chain(const ltx_sect *sect, const char *key, size_t len, uint32_t hash) {
    uint32_t b = spread(hash, sect->bucket_shift);
    if (has_filters(sect) && (filters_of(sect)[b] & filter_bit(hash)) == 0) {
        return nullptr;
    }
    uint32_t tag = ltx_hash_tag(hash);
    for (ltx_line *line = ltx_sect_chains(sect)[b]; line; line = line->next) {
        if (line->tag == tag && line->name_len == len && memcmp(line->key, key, len) == 0) {
            return line;
        }
    }
    return nullptr;
}

// Puts the line first in its key's chain, which does not hold that key yet.
static void link_line(ltx_sect *sect, ltx_line *line, uint32_t hash) {
    uint32_t b = spread(hash, sect->bucket_shift);
    ltx_line **head = &ltx_sect_chains(sect)[b];
    line->next = *head;
    *head = line;
    if (has_filters(sect)) {
        filters_of(sect)[b] |= filter_bit(hash);
    }
}

// Asks for the cache line at p ahead of its use; nothing where the compiler has no such hint.
static inline void prefetch(const void *p) {
#if defined(__GNUC__)
    __builtin_prefetch(p);
#else
    (void)p;
#endif
}

// Lines moved at a time when a table grows. A line keeps no hash, so each key is hashed again
// from its bytes; in a large section those lie far apart, and so do the new chains. The keys
// of a batch are asked for together before any is hashed, then the chains they go to, so that
// their cache misses overlap instead of following one another.
enum { MOVE_BATCH = 16 };

static void move_lines(ltx_sect *sect, ltx_line *const *batch, size_t n) {
    uint32_t hashes[MOVE_BATCH];
    for (size_t i = 0; i < n; i++) {
        hashes[i] = hash_of(batch[i]->key, batch[i]->name_len);
        prefetch(&sect->buckets[spread(hashes[i], sect->bucket_shift)]);
    }
    for (size_t i = 0; i < n; i++) {
        link_line(sect, batch[i], hashes[i]);
    }
}

// The first line's one chain; then a table of a power of two chains, at least two and at least
// one for every two lines of the section, and every line moved into it. The old table stays in
// the arena: the tables a section outgrew take together less than its last one.
static void grow_buckets(ltx_sect *sect) {
    if (sect->bucket_count == 0) {
        sect->head = nullptr;
        sect->bucket_count = 1;
        sect->bucket_shift = 32;
        return;
    }
    // From the one chain to two: the tables then grow as they did from two, by four at a time.
    uint32_t count = 2;
    uint32_t shift = 31;
    while (sect->bucket_count > 1 && count * 2 < sect->own_count && count < 0x40000000u) {
        count *= 2;
        shift--;
    }
    // The heads, then the filters.
    size_t size = (size_t)count * (sizeof(ltx_line *) + (count >= FILTER_MIN_CHAINS ? 1 : 0));
    ltx_line **grown = (ltx_line **)ltx_arena_alloc(sect->arena, size);
    memset(grown, 0, size);
    ltx_line *one = sect->head;
    ltx_line **old = sect->bucket_count == 1 ? &one : sect->buckets;
    uint32_t old_count = sect->bucket_count;
    sect->buckets = grown;
    sect->bucket_count = count;
    sect->bucket_shift = (uint16_t)shift;
    ltx_line *batch[MOVE_BATCH];
    size_t n = 0;
    for (uint32_t b = 0; b < old_count; b++) {
        if (b + MOVE_BATCH < old_count) {
            prefetch(old[b + MOVE_BATCH]); // the head of a chain a little ahead
        }
        for (ltx_line *line = old[b]; line;) {
            ltx_line *next = line->next; // read before a move relinks the line
            prefetch(line->key);
            batch[n++] = line;
            if (n == MOVE_BATCH) {
                move_lines(sect, batch, n);
                n = 0;
            }
            line = next;
        }
    }
    move_lines(sect, batch, n);
}

void ltx_size_sect(ltx_sect *sect, uint32_t lines) {
    if (sect->bucket_count != 0 || lines <= 4) {
        return; // a table already, or few enough lines for the one chain
    }
    uint32_t count = 2;
    uint32_t shift = 31;
    while (count * 4 < lines && count < 0x40000000u) {
        count *= 2;
        shift--;
    }
    size_t size = (size_t)count * (sizeof(ltx_line *) + (count >= FILTER_MIN_CHAINS ? 1 : 0));
    sect->buckets = (ltx_line **)ltx_arena_alloc(sect->arena, size);
    memset(sect->buckets, 0, size);
    sect->bucket_count = count;
    sect->bucket_shift = (uint16_t)shift;
}

// No table yet, or more than four lines a chain on average: the chains would get longer without
// end. Two to four a chain keep look-ups short and the tables small (a chain costs 8 bytes, a
// line 24), and a section of up to four keys has no table. Only the section's own lines
// count: those it sees through its base are in the base's chains.
static int needs_buckets(const ltx_sect *sect) {
    return sect->bucket_count == 0 || sect->own_count > (uint64_t)4 * sect->bucket_count;
}

ltx_line *ltx_find_own_line(ltx_sect *sect, const char *key, size_t len, uint32_t hash) {
    if (needs_buckets(sect)) {
        grow_buckets(sect);
    }
    return find_in_chain(sect, key, len, hash);
}

ltx_line *ltx_find_line_seen(const ltx_sect *sect, const char *key, size_t len, uint32_t hash) {
    for (; sect; sect = sect->base) {
        if (sect->bucket_count != 0) {
            ltx_line *line = find_in_chain(sect, key, len, hash);
            if (line) {
                return line;
            }
        }
    }
    return nullptr;
}

ltx_line *ltx_find_line(const ltx_sect *sect, const char *key) {
    size_t len = strlen(key);
    return ltx_find_line_seen(sect, key, len, hash_of(key, len));
}

// The borrower takes a record of its own, with the key and value, for each line it sees
// through its base, and no longer has a base. Its lines, their numbers and values stay as they
// were. The base has not changed since it was lent, so its ordered lines are what the borrower
// sees at their places.
static void take_own_lines(ltx_sect *sect) {
    ltx_sect *base = sect->base;
    ltx_line *const *seen_lines = ltx_sect_lines(base);
    for (uint32_t i = 0; i < base->line_count; i++) {
        ltx_line *seen = seen_lines[i];
        uint32_t hash = hash_of(seen->key, seen->name_len);
        if (ltx_find_own_line(sect, seen->key, seen->name_len, hash)) {
            continue; // the section gave the key a value of its own
        }
        ltx_line *line = ltx_create_inherited_line(sect, seen);
        line->index = i + 1;
        link_line(sect, line, hash);
        sect->own_count++;
        if (is_completed(sect)) {
            sect->more->ordered_lines[i] = line;
        }
    }
    sect->base = nullptr;
    sect->more->next_borrower = nullptr;
}

// Before a section that lends its lines changes: every section that sees them, directly or
// through another, takes its own records. A borrower's borrowers go too, as their ordered lines
// may hold this section's lines.
static void stop_lending(ltx_sect *sect) {
    ltx_sect *b = sect->more->borrowers;
    sect->more->borrowers = nullptr;
    while (b) {
        ltx_sect *next = b->more->next_borrower;
        take_own_lines(b);
        if (is_lending(b)) {
            stop_lending(b);
        }
        b = next;
    }
}

void ltx_borrow_lines(ltx_sect *sect, ltx_sect *parent) {
    sect->base = parent;
    sect->line_count = parent->line_count;
    ltx_sect_more_of(sect)->next_borrower = ltx_sect_more_of(parent)->borrowers;
    parent->more->borrowers = sect;
}

struct ltx_kept_index {
    std::unordered_map<std::string, ltx_kept *> by_path;
};

void ltx_keep_bytes(ltx_data *data, const char *path, char *bytes, size_t len, int whole,
                    const plat_file_stamp *stamp) {
    ltx_kept *k = (ltx_kept *)ltx_arena_alloc(&data->arena, sizeof *k);
    k->bytes = bytes;
    k->len = len;
    k->whole = whole && stamp->size == (uint64_t)len;
    k->stamp = *stamp;
    k->next = data->kept;
    data->kept = k;
    if (!data->kept_by_path) {
        data->kept_by_path = new ltx_kept_index;
    }
    data->kept_by_path->by_path[path] = k;
}

const ltx_kept *ltx_kept_of(const ltx_data *data, const char *path) {
    if (!data->kept_by_path) {
        return nullptr;
    }
    auto it = data->kept_by_path->by_path.find(path);
    return it == data->kept_by_path->by_path.end() ? nullptr : it->second;
}

int ltx_kept_bytes(const ltx_data *data, const char *path, const char **bytes, size_t *len) {
    const ltx_kept *k = ltx_kept_of(data, path);
    if (k == nullptr) {
        return 1;
    }
    *bytes = k->bytes;
    *len = k->len;
    return 0;
}

void ltx_kept_paths(const ltx_data *data,
                    std::vector<std::pair<const ltx_kept *, std::string>> *out) {
    if (data->kept_by_path) {
        for (const auto &entry : data->kept_by_path->by_path) {
            out->emplace_back(entry.second, entry.first);
        }
    }
}

void ltx_alias_kept(ltx_data *data, const char *path, ltx_kept *k) {
    if (!data->kept_by_path) {
        data->kept_by_path = new ltx_kept_index;
    }
    data->kept_by_path->by_path[path] = k;
}

int ltx_kept_file(const ltx_data *data, const char *path, const plat_file_stamp *now,
                  const char **bytes, size_t *len) {
    if (!data->kept_by_path) {
        return 1;
    }
    auto it = data->kept_by_path->by_path.find(path);
    if (it == data->kept_by_path->by_path.end()) {
        return 1;
    }
    const ltx_kept *k = it->second;
    if (!k->whole || !plat_same_stamp(&k->stamp, now)) {
        return 2;
    }
    *bytes = k->bytes;
    *len = k->len;
    return 0;
}

static size_t cut_text(size_t len) {
    return len < LTX_LINE_TEXT_MAX ? len : (size_t)LTX_LINE_TEXT_MAX;
}

// Points the line at its key and value; a value_len of 0 is no value.
static void set_text(ltx_line *line, const char *key, size_t key_len, const char *value,
                     size_t value_len) {
    line->key = key;
    line->name_len = (uint32_t)key_len;
    line->value_gap = value_len != 0 ? (uint32_t)(value - (key + key_len)) : 0;
    line->value_len = (uint32_t)value_len;
    line->inherited = 0;
}

ltx_line *ltx_create_kept_line(ltx_sect *sect, const char *key, size_t key_len, uint32_t hash,
                               const char *value, size_t value_len) {
    ltx_line *line = (ltx_line *)ltx_arena_alloc(sect->arena, sizeof *line);
    memset(line, 0, sizeof *line);
    set_text(line, key, key_len, value, value ? value_len : 0);
    line->tag = ltx_hash_tag(hash);
    return line;
}

// The key, then the value, one byte apart in one run of the arena: the form a kept line refers
// to.
static const char *copy_text(ltx_sect *sect, const char *key, size_t *key_len, const char *value,
                             size_t *value_len) {
    *key_len = cut_text(*key_len);
    *value_len = value ? cut_text(*value_len) : 0;
    char *text = (char *)ltx_arena_alloc(sect->arena, *key_len + 1 + *value_len + 1);
    memcpy(text, key, *key_len);
    text[*key_len] = '\0';
    if (*value_len != 0) {
        memcpy(text + *key_len + 1, value, *value_len);
    }
    text[*key_len + 1 + *value_len] = '\0';
    return text;
}

ltx_line *ltx_create_line(ltx_sect *sect, const char *key, size_t key_len, uint32_t hash,
                          const char *value, size_t value_len) {
    const char *text = copy_text(sect, key, &key_len, value, &value_len);
    return ltx_create_kept_line(sect, text, key_len, hash, text + key_len + 1, value_len);
}

ltx_line *ltx_create_inherited_line(ltx_sect *sect, ltx_line *parent_line) {
    ltx_line *line = (ltx_line *)ltx_arena_alloc(sect->arena, sizeof *line);
    *line = *parent_line;
    line->next = nullptr;
    line->inherited = 1;
    return line;
}

// The old bytes are left where they are: a child may refer to them, and they live as long as
// the store.
void ltx_override_kept(ltx_sect *sect, ltx_line *line, const char *key, const char *value,
                       size_t value_len) {
    if (is_lending(sect)) {
        stop_lending(sect);
    }
    set_text(line, key, line->name_len, value, value ? value_len : 0);
}

void ltx_override_line(ltx_sect *sect, ltx_line *line, const char *value, size_t value_len) {
    size_t key_len = line->name_len;
    const char *text = copy_text(sect, line->key, &key_len, value, &value_len);
    ltx_override_kept(sect, line, text, text + key_len + 1, value_len);
}

void ltx_attach_override(ltx_sect *sect, ltx_line *line, uint32_t hash, uint32_t index) {
    if (is_lending(sect)) {
        stop_lending(sect);
    }
    link_line(sect, line, hash);
    line->index = index;
    sect->own_count++;
    if (is_completed(sect)) {
        sect->more->ordered_lines[index - 1] = line;
    }
}

void ltx_attach_line(ltx_sect *sect, ltx_line *line, uint32_t hash) {
    if (is_lending(sect)) {
        stop_lending(sect);
    }
    link_line(sect, line, hash);
    line->index = ++sect->line_count;
    sect->own_count++;
    if (!is_completed(sect)) {
        return;
    }
    ltx_sect_more *more = sect->more;
    if (sect->line_count > more->ordered_cap) {
        uint32_t cap = more->ordered_cap ? more->ordered_cap * 2 : 8;
        // The old array stays in the arena; this happens only for lines after an #include
        // inside a section.
        ltx_line **grown = (ltx_line **)ltx_arena_alloc(sect->arena, cap * sizeof *grown);
        if (sect->line_count > 1) {
            memcpy(grown, more->ordered_lines, (sect->line_count - 1) * sizeof *grown);
        }
        more->ordered_lines = grown;
        more->ordered_cap = cap;
    }
    more->ordered_lines[sect->line_count - 1] = line;
}

void ltx_complete_sect(ltx_sect *sect) {
    if (is_completed(sect)) {
        return; // ltx_attach_line has kept ordered_lines up to date since
    }
    ltx_sect_more *more = ltx_sect_more_of(sect);
    more->completed = 1;
    if (sect->line_count == 0) {
        return;
    }
    // Indices are exactly 1..line_count, so each line's place is known: this is a sort by
    // ascending index, without the comparisons. The base's lines come first, at the places they
    // have there; the section's own lines then take their places, over a base line of the same
    // key or after them.
    size_t size = sect->line_count * sizeof(ltx_line *);
    ltx_line **ordered = (ltx_line **)ltx_arena_alloc(sect->arena, size);
    if (sect->base) {
        memcpy(ordered, ltx_sect_lines(sect->base), sect->base->line_count * sizeof *ordered);
    }
    for (uint32_t b = 0; b < sect->bucket_count; b++) {
        for (ltx_line *line = ltx_sect_chains(sect)[b]; line; line = line->next) {
            ordered[line->index - 1] = line;
        }
    }
    more->ordered_lines = ordered;
    more->ordered_cap = sect->line_count;
}

ltx_line *const *ltx_sect_lines(ltx_sect *sect) {
    ltx_complete_sect(sect);
    return sect->more->ordered_lines;
}

// The slot of the registered section of that name, or the empty slot where it would go.
static ltx_sect_slot *find_slot(const ltx_data *data, uint32_t h, const char *name, size_t len) {
    uint32_t mask = data->slot_count - 1;
    for (uint32_t i = spread(h, data->slot_shift);; i = (i + 1) & mask) {
        ltx_sect_slot *s = &data->slots[i];
        if (s->index == 0) {
            return s;
        }
        if (s->hash == h) {
            const ltx_sect *sect = data->ordered[s->index - 1];
            if (sect->name_len == len && memcmp(sect->name, name, len) == 0) {
                return s;
            }
        }
    }
}

// At least twice the slots (`count`, a power of two), every section moved over: done before the
// table would pass half full, so that every probe sequence ends at an empty slot soon.
static void grow_slots(ltx_data *data, uint32_t count) {
    ltx_sect_slot *old = data->slots;
    uint32_t old_count = data->slot_count;
    alloc_slots(data, count);
    uint32_t mask = data->slot_count - 1;
    for (uint32_t i = 0; i < old_count; i++) {
        if (old[i].index == 0) {
            continue;
        }
        uint32_t j = spread(old[i].hash, data->slot_shift);
        while (data->slots[j].index != 0) {
            j = (j + 1) & mask;
        }
        data->slots[j] = old[i];
    }
    plat_free(old);
}

int ltx_insert_sect(ltx_data *data, ltx_sect *sect) {
    if (data->slots == nullptr) {
        first_slots(data); // a store cleared and used again
    }
    ltx_sect_slot *s = find_slot(data, sect->hash, sect->name, sect->name_len);
    if (s->index != 0) {
        return 1;
    }
    if ((uint32_t)data->count + 1 > data->slot_count / 2) {
        grow_slots(data, data->slot_count * 2);
        s = find_slot(data, sect->hash, sect->name, sect->name_len);
    }
    if (data->count == data->ordered_cap) {
        data->ordered_cap = data->ordered_cap ? data->ordered_cap * 2 : 1024;
        data->ordered = (ltx_sect **)plat_realloc(data->ordered, (size_t)data->ordered_cap *
                                                                     sizeof *data->ordered);
    }
    data->ordered[data->count] = sect;
    sect->index = (uint32_t)++data->count;
    data->ordered_count = data->count;
    s->hash = sect->hash;
    s->index = sect->index;
    return 0;
}

void ltx_expect_sects(ltx_data *data, uint32_t more) {
    if (data->slots == nullptr) {
        first_slots(data);
    }
    uint64_t want = (uint64_t)data->count + more;
    uint32_t count = data->slot_count;
    while (want > count / 2 && count < 0x80000000u) {
        count *= 2;
    }
    if (count != data->slot_count) {
        grow_slots(data, count);
    }
    if (want > (uint64_t)data->ordered_cap && want < 0x7fffffff) {
        // The size its doubling from 1024 would reach, so that the list ends as it would.
        int32_t cap = data->ordered_cap ? data->ordered_cap : 1024;
        while ((uint64_t)cap < want) {
            cap *= 2;
        }
        data->ordered_cap = cap;
        data->ordered =
            (ltx_sect **)plat_realloc(data->ordered, (size_t)cap * sizeof *data->ordered);
    }
}

ltx_sect *ltx_find_sect_len(const ltx_data *data, const char *name, size_t len) {
    if (data->slots == nullptr) {
        return nullptr;
    }
    uint32_t h = hash_of(name, len);
    const ltx_sect_slot *s = find_slot(data, h, name, len);
    return s->index != 0 ? data->ordered[s->index - 1] : nullptr;
}

ltx_sect *ltx_find_sect(const ltx_data *data, const char *name) {
    return ltx_find_sect_len(data, name, strlen(name));
}

// Everything of a section lives in the store's arena and goes with it; a section that borrows
// lines leaves its base's list of borrowers, so that nothing works on it later.
void ltx_destroy_sect(ltx_sect *sect) {
    if (!sect->base) {
        return;
    }
    ltx_sect **link = &sect->base->more->borrowers;
    while (*link != sect) {
        link = &(*link)->more->next_borrower;
    }
    *link = sect->more->next_borrower;
    sect->base = nullptr;
}

// The registered sections are in ordered already: only the global section's list is left.
void ltx_complete_data(ltx_data *data) {
    ltx_complete_sect(data->global);
}

void ltx_clear_data(ltx_data *data) {
    plat_free(data->slots);
    if (data->ordered) {
        plat_free(data->ordered);
    }
    for (ltx_kept *k = data->kept; k; k = k->next) {
        plat_free(k->bytes);
    }
    delete data->kept_by_path;
    ltx_arena_free(&data->arena);
    ltx_arena_free(&data->names);
    memset(data, 0, sizeof *data);
}
