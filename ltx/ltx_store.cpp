// The section store: fixed hash tables of sections and of key lines, load-order numbering, and
// the ordered lists built once a section's text has ended. A store's records and strings live in
// its arena, a section of its own on the platform heap; no allocation result is checked,
// because plat_alloc never returns null.
#include "ltx/ltx_store.h"

#include "platform/platform.h"

#include <cstring>

// Blocks start small, so a store that holds little costs little, and double up to the largest
// size; a request larger than that gets a block of its own size.
enum { ARENA_FIRST_BLOCK = 64 * 1024, ARENA_MAX_BLOCK = 1024 * 1024, ARENA_ALIGN = 8 };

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
            if (size > ARENA_MAX_BLOCK) {
                size = ARENA_MAX_BLOCK;
            }
        }
        size_t header = align_up(sizeof(ltx_arena_block));
        if (size < header + n) {
            size = header + n;
        }
        ltx_arena_block *block = (ltx_arena_block *)plat_alloc(size);
        // The whole block will be written: one request for its pages costs less than a fault
        // on each of them.
        plat_prefault(block, size);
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

void ltx_arena_free(ltx_arena *arena) {
    for (ltx_arena_block *b = arena->blocks; b;) {
        ltx_arena_block *next = b->next;
        plat_free(b);
        b = next;
    }
    memset(arena, 0, sizeof *arena);
}

void ltx_init_data(ltx_data *data) {
    memset(data, 0, sizeof *data);
    data->global = ltx_create_sect_in(data, "GLOBAL", 6);
}

// Each byte is taken as a signed 8-bit value (bytes of 0x80 and above subtract), whatever the
// signedness of plain char, so a name lands in the same bucket with every compiler. The first
// byte is always taken; the scan stops at the length or at a NUL, so a length of 0, which the
// scan never reaches, hashes the text to its NUL.
uint32_t ltx_hash(const char *text, size_t len) {
    uint32_t h = (uint32_t)(int32_t)(signed char)text[0];
    if (len == 0 && text[0] == '\0') {
        return h; // the empty string: nothing follows its NUL
    }
    for (size_t i = 1; i != len && text[i] != '\0'; i++) {
        h = (h << 5) + (uint32_t)(int32_t)(signed char)text[i];
        // Folds the top four bits back in and clears them; a no-op when they are clear, so
        // there is no branch to mispredict.
        uint32_t g = h & 0xF0000000u;
        h ^= g >> 24;
        h ^= g;
    }
    return h;
}

// The hash of a name or key given as len bytes that need not be NUL-terminated: a name of no
// bytes is the empty string.
static uint32_t hash_of(const char *text, size_t len) {
    return len == 0 ? 0 : ltx_hash(text, len);
}

ltx_sect *ltx_create_sect_in(ltx_data *data, const char *name, size_t len) {
    ltx_sect *sect = (ltx_sect *)ltx_arena_alloc(&data->arena, sizeof *sect);
    memset(sect, 0, sizeof *sect);
    sect->arena = &data->arena;
    sect->name = ltx_arena_strndup(&data->names, name, len);
    sect->name_len = (uint32_t)len;
    sect->hash = hash_of(name, len);
    return sect;
}

ltx_sect *ltx_create_sect(const char *name, size_t len) {
    ltx_sect *sect = (ltx_sect *)plat_zalloc(sizeof *sect);
    sect->name = plat_strndup(name, len);
    sect->name_len = (uint32_t)len;
    sect->hash = hash_of(name, len);
    return sect;
}

ltx_line **ltx_find_line_hashed(ltx_sect *sect, const char *key, size_t len, uint32_t hash) {
    ltx_line **slot = &sect->buckets[hash % LTX_LINE_HASH_SIZE];
    for (; *slot; slot = &(*slot)->next) {
        const ltx_line *line = *slot;
        if (line->hash == hash && line->name_len == len && memcmp(line->name, key, len) == 0) {
            break;
        }
    }
    return slot;
}

ltx_line **ltx_find_line_ex(ltx_sect *sect, const char *key, size_t len) {
    return ltx_find_line_hashed(sect, key, len, hash_of(key, len));
}

ltx_line *ltx_find_line(const ltx_sect *sect, const char *key) {
    // The lookup only reads; the slot it returns is what makes the section non-const.
    return *ltx_find_line_ex((ltx_sect *)sect, key, strlen(key));
}

// A line and the strings it is created with share one allocation, or one run of its arena: the
// key, then the value, each NUL-terminated, right behind the record. A value given later is a
// string of its own.
static ltx_line *create_line(ltx_arena *arena, const char *key, size_t key_len, uint32_t hash,
                             const char *value, size_t value_len) {
    int has_value = value && value_len != 0;
    size_t size = sizeof(ltx_line) + key_len + 1 + (has_value ? value_len + 1 : 0);
    ltx_line *line = (ltx_line *)(arena ? ltx_arena_alloc(arena, size) : plat_alloc(size));
    memset(line, 0, sizeof *line);
    line->name_len = (uint16_t)key_len;
    line->hash = hash;
    line->name = (char *)(line + 1);
    memcpy(line->name, key, key_len);
    line->name[key_len] = '\0';
    line->packed = arena ? LTX_NAME_PACKED | LTX_LINE_IN_ARENA : LTX_NAME_PACKED;
    if (has_value) {
        line->value_len = (uint16_t)value_len;
        line->value = line->name + key_len + 1;
        memcpy(line->value, value, value_len);
        line->value[value_len] = '\0';
        line->packed |= LTX_VALUE_PACKED;
    }
    return line;
}

ltx_line *ltx_create_line_hashed(const char *key, size_t key_len, uint32_t hash, const char *value,
                                 size_t value_len) {
    return create_line(nullptr, key, key_len, hash, value, value_len);
}

ltx_line *ltx_create_line_for(ltx_sect *sect, const char *key, size_t key_len, uint32_t hash,
                              const char *value, size_t value_len) {
    return create_line(sect->arena, key, key_len, hash, value, value_len);
}

ltx_line *ltx_create_borrowing_line(ltx_sect *sect, ltx_line *parent_line) {
    ltx_arena *arena = sect ? sect->arena : nullptr;
    ltx_line *line =
        (ltx_line *)(arena ? ltx_arena_alloc(arena, sizeof *line) : plat_alloc(sizeof *line));
    memset(line, 0, sizeof *line);
    line->origin = parent_line;
    line->inherited = 1;
    line->packed = arena ? LTX_LINE_IN_ARENA : 0;
    line->name_len = parent_line->name_len;
    line->value_len = parent_line->value_len;
    line->hash = parent_line->hash;
    line->name = parent_line->name;
    line->value = parent_line->value;
    return line;
}

ltx_line *ltx_create_line(const char *key, size_t key_len, const char *value, size_t value_len) {
    return ltx_create_line_hashed(key, key_len, hash_of(key, key_len), value, value_len);
}

// Lets go of the value the line owns. A value packed with the line or in an arena stays where
// it is until the line or the arena goes. A value of its own is freed, unless the section is
// registered: then a child may have borrowed it, and it is kept on the section's retired list
// until the section is destroyed.
static void drop_owned_value(ltx_line *line) {
    if (!line->value) {
        return;
    }
    if (line->packed & LTX_VALUE_PACKED) {
        line->packed &= (uint16_t)~LTX_VALUE_PACKED;
    } else if (line->sect && line->sect->completed) {
        ltx_retired *r = (ltx_retired *)plat_alloc(sizeof *r);
        r->text = line->value;
        r->next = line->sect->retired;
        line->sect->retired = r;
    } else {
        plat_free(line->value);
    }
    line->value = nullptr;
}

// A copy of n bytes for the line: in its section's arena (marked packed, as it is not freed on
// its own) or on the heap.
static char *line_string(ltx_line *line, uint16_t bit, const char *s, size_t n) {
    ltx_arena *arena = line->sect ? line->sect->arena : nullptr;
    if (arena) {
        line->packed |= bit;
        return ltx_arena_strndup(arena, s, n);
    }
    line->packed &= (uint16_t)~bit;
    return plat_strndup(s, n);
}

void ltx_override_line(ltx_line *line, const char *value, size_t value_len) {
    if (line->inherited) {
        // The borrowed name and value stay with the line that owns them.
        line->inherited = 0;
        line->name = line_string(line, LTX_NAME_PACKED, line->name, line->name_len);
    } else {
        drop_owned_value(line);
    }
    line->value_len = 0;
    line->value = nullptr;
    if (value && value_len != 0) {
        line->value_len = (uint16_t)value_len;
        line->value = line_string(line, LTX_VALUE_PACKED, value, value_len);
    }
}

void ltx_destroy_line(ltx_line *line) {
    if (!line->inherited) {
        if (!(line->packed & LTX_NAME_PACKED)) {
            plat_free(line->name);
        }
        if (line->value && !(line->packed & LTX_VALUE_PACKED)) {
            plat_free(line->value);
        }
    }
    if (!(line->packed & LTX_LINE_IN_ARENA)) {
        plat_free(line);
    }
}

void ltx_attach_line(ltx_sect *sect, ltx_line **slot, ltx_line *line) {
    *slot = line;
    line->next = nullptr;
    line->sect = sect;
    line->index = ++sect->line_count;
    if (!(line->packed & LTX_LINE_IN_ARENA)) {
        sect->heap_lines++;
    }
    if (!sect->completed) {
        return;
    }
    if (sect->line_count > sect->ordered_cap) {
        uint32_t cap = sect->ordered_cap ? sect->ordered_cap * 2 : 8;
        if (sect->arena) {
            // The old array stays in the arena; this happens only for lines after an #include
            // inside a section.
            ltx_line **grown = (ltx_line **)ltx_arena_alloc(sect->arena, cap * sizeof *grown);
            if (sect->line_count > 1) {
                memcpy(grown, sect->ordered_lines, (sect->line_count - 1) * sizeof *grown);
            }
            sect->ordered_lines = grown;
        } else {
            sect->ordered_lines =
                (ltx_line **)plat_realloc(sect->ordered_lines, cap * sizeof *sect->ordered_lines);
        }
        sect->ordered_cap = cap;
    }
    sect->ordered_lines[sect->line_count - 1] = line;
}

void ltx_complete_sect(ltx_sect *sect) {
    if (sect->completed) {
        return; // ltx_attach_line has kept ordered_lines up to date since
    }
    sect->completed = 1;
    if (sect->line_count == 0) {
        return;
    }
    // Indices are exactly 1..line_count, so each line's place is known: this is the sort by
    // ltx_cmp_line, without the comparisons.
    size_t size = sect->line_count * sizeof(ltx_line *);
    ltx_line **ordered =
        (ltx_line **)(sect->arena ? ltx_arena_alloc(sect->arena, size) : plat_alloc(size));
    for (int b = 0; b < LTX_LINE_HASH_SIZE; b++) {
        for (ltx_line *line = sect->buckets[b]; line; line = line->next) {
            ordered[line->index - 1] = line;
        }
    }
    sect->ordered_lines = ordered;
    sect->ordered_cap = sect->line_count;
}

// The position of the registered section of that name in its bucket's arrays, or -1.
static int32_t bucket_find(const ltx_sect_hashes *b, uint32_t h, const char *name, size_t len) {
    for (uint32_t i = 0; i < b->count; i++) {
        if (b->hash[i] == h && b->len[i] == len && memcmp(b->name[i], name, len) == 0) {
            return (int32_t)i;
        }
    }
    return -1;
}

// Room for one more section in the bucket's arrays: all four move to one new allocation of
// twice the size.
static void bucket_grow(ltx_sect_hashes *b) {
    uint32_t cap = b->cap ? b->cap * 2 : 4;
    // The pointer arrays first, so that every array is aligned for its type.
    size_t ptrs = (size_t)cap * (sizeof(ltx_sect *) + sizeof(const char *));
    char *block = (char *)plat_alloc(ptrs + (size_t)cap * 2 * sizeof(uint32_t));
    ltx_sect **sect = (ltx_sect **)block;
    const char **name = (const char **)(sect + cap);
    uint32_t *hash = (uint32_t *)(name + cap);
    uint32_t *len = hash + cap;
    if (b->count) {
        memcpy(sect, b->sect, b->count * sizeof *sect);
        memcpy(name, b->name, b->count * sizeof *name);
        memcpy(hash, b->hash, b->count * sizeof *hash);
        memcpy(len, b->len, b->count * sizeof *len);
    }
    plat_free(b->sect);
    b->sect = sect;
    b->name = name;
    b->hash = hash;
    b->len = len;
    b->cap = cap;
}

int ltx_insert_sect(ltx_data *data, ltx_sect *sect) {
    uint32_t bucket = sect->hash % LTX_SECT_HASH_SIZE;
    ltx_sect_hashes *b = &data->hashes[bucket];
    ltx_complete_sect(sect);
    if (bucket_find(b, sect->hash, sect->name, sect->name_len) >= 0) {
        return 1;
    }
    if (b->count == b->cap) {
        bucket_grow(b);
    }
    sect->next = nullptr;
    if (b->count == 0) {
        data->buckets[bucket] = sect;
    } else {
        b->sect[b->count - 1]->next = sect;
    }
    b->hash[b->count] = sect->hash;
    b->len[b->count] = sect->name_len;
    b->name[b->count] = sect->name;
    b->sect[b->count] = sect;
    b->count++;
    sect->index = (uint32_t)++data->count;
    return 0;
}

ltx_sect *ltx_find_sect_ex(const ltx_data *data, const char *name, size_t len) {
    uint32_t h = hash_of(name, len);
    const ltx_sect_hashes *b = &data->hashes[h % LTX_SECT_HASH_SIZE];
    int32_t i = bucket_find(b, h, name, len);
    return i < 0 ? nullptr : b->sect[i];
}

ltx_sect *ltx_find_sect(const ltx_data *data, const char *name) {
    return ltx_find_sect_ex(data, name, strlen(name));
}

static int cmp_u32(uint32_t a, uint32_t b) {
    return (a > b) - (a < b);
}

int ltx_cmp_line(const void *a, const void *b) {
    return cmp_u32((*(ltx_line *const *)a)->index, (*(ltx_line *const *)b)->index);
}

int ltx_cmp_sect(const void *a, const void *b) {
    return cmp_u32((*(ltx_sect *const *)a)->index, (*(ltx_sect *const *)b)->index);
}

// Destroys every line of the section, through its ordered list once it has one (a section
// abandoned before its text ended, by a failed read, has none yet).
static void destroy_lines(ltx_sect *sect) {
    if (sect->completed) {
        for (uint32_t i = 0; i < sect->line_count; i++) {
            ltx_destroy_line(sect->ordered_lines[i]);
        }
        return;
    }
    for (int b = 0; b < LTX_LINE_HASH_SIZE; b++) {
        for (ltx_line *line = sect->buckets[b]; line;) {
            ltx_line *next = line->next;
            ltx_destroy_line(line);
            line = next;
        }
    }
}

// A section in an arena frees only the lines a caller put on the heap; the rest goes with the
// arena.
void ltx_destroy_sect(ltx_sect *sect) {
    if (sect->arena) {
        if (sect->heap_lines != 0) {
            destroy_lines(sect);
        }
        return;
    }
    plat_free(sect->name);
    for (ltx_sect_link *link = sect->parents; link;) {
        ltx_sect_link *next = link->next;
        plat_free(link);
        link = next;
    }
    destroy_lines(sect);
    if (sect->ordered_lines) {
        plat_free(sect->ordered_lines);
    }
    for (ltx_retired *r = sect->retired; r;) {
        ltx_retired *next = r->next;
        plat_free(r->text);
        plat_free(r);
        r = next;
    }
    plat_free(sect);
}

void ltx_complete_data(ltx_data *data) {
    ltx_complete_sect(data->global);
    if (data->ordered) {
        plat_free(data->ordered);
    }
    size_t count = (size_t)data->count;
    data->ordered = (ltx_sect **)plat_alloc((count ? count : 1) * sizeof *data->ordered);
    // Section indices are exactly 1..count: the sort by ltx_cmp_sect, by placement. The
    // buckets' arrays list the chains' sections, so no step waits for the record before it.
    for (int b = 0; b < LTX_SECT_HASH_SIZE; b++) {
        const ltx_sect_hashes *h = &data->hashes[b];
        for (uint32_t i = 0; i < h->count; i++) {
            data->ordered[h->sect[i]->index - 1] = h->sect[i];
        }
    }
}

void ltx_clear_data(ltx_data *data) {
    if (data->global) {
        ltx_destroy_sect(data->global);
    }
    for (int b = 0; b < LTX_SECT_HASH_SIZE; b++) {
        ltx_sect_hashes *h = &data->hashes[b];
        for (uint32_t i = 0; i < h->count; i++) {
            ltx_destroy_sect(h->sect[i]);
        }
        if (h->cap) {
            plat_free(h->sect); // the block of all four arrays
        }
    }
    if (data->ordered) {
        plat_free(data->ordered);
    }
    ltx_arena_free(&data->arena);
    ltx_arena_free(&data->names);
    memset(data, 0, sizeof *data);
}
