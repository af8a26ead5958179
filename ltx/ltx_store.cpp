// The section store: fixed hash tables of sections and of key lines, load-order numbering, and
// the ordered lists built once a section's text has ended. Every record and string lives on the
// platform heap; no allocation result is checked, because plat_alloc never returns null.
#include "ltx/ltx_store.h"

#include "platform/platform.h"

#include <cstdlib>
#include <cstring>

void ltx_init_data(ltx_data *data) {
    memset(data, 0, sizeof *data);
    data->global = ltx_create_sect("GLOBAL", 6);
}

// Each byte is taken as a signed 8-bit value (bytes of 0x80 and above subtract), whatever the
// signedness of plain char, so a name lands in the same bucket with every compiler. An empty
// text hashes to 0, as its terminating NUL would.
uint32_t ltx_hash(const char *text, size_t len) {
    if (len == 0) {
        return 0;
    }
    uint32_t h = (uint32_t)(int32_t)(signed char)text[0];
    for (size_t i = 1; i < len && text[i] != '\0'; i++) {
        h = (h << 5) + (uint32_t)(int32_t)(signed char)text[i];
        uint32_t g = h & 0xF0000000u;
        if (g != 0) {
            h ^= g >> 24;
            h ^= g;
        }
    }
    return h;
}

ltx_sect *ltx_create_sect(const char *name, size_t len) {
    ltx_sect *sect = (ltx_sect *)plat_zalloc(sizeof *sect);
    sect->name = plat_strndup(name, len);
    sect->name_len = (uint32_t)len;
    sect->hash = ltx_hash(name, len);
    return sect;
}

ltx_line **ltx_find_line_ex(ltx_sect *sect, const char *key, size_t len) {
    uint32_t h = ltx_hash(key, len);
    ltx_line **slot = &sect->buckets[h % LTX_LINE_HASH_SIZE];
    for (; *slot; slot = &(*slot)->next) {
        const ltx_line *line = *slot;
        if (line->hash == h && line->name_len == len && memcmp(line->name, key, len) == 0) {
            break;
        }
    }
    return slot;
}

ltx_line *ltx_find_line(const ltx_sect *sect, const char *key) {
    // The lookup only reads; the slot it returns is what makes the section non-const.
    return *ltx_find_line_ex((ltx_sect *)sect, key, strlen(key));
}

ltx_line *ltx_create_line(const char *key, size_t key_len, const char *value, size_t value_len) {
    ltx_line *line = (ltx_line *)plat_zalloc(sizeof *line);
    line->name_len = (uint16_t)key_len;
    line->hash = ltx_hash(key, key_len);
    line->name = plat_strndup(key, key_len);
    if (value && value_len != 0) {
        line->value_len = (uint16_t)value_len;
        line->value = plat_strndup(value, value_len);
    }
    return line;
}

// Lets go of a value the line owns. Once its section is registered, a child may have borrowed
// the value, so it is kept on the section's retired list until the section is destroyed.
static void drop_owned_value(ltx_line *line) {
    if (!line->value) {
        return;
    }
    if (line->sect && line->sect->completed) {
        ltx_retired *r = (ltx_retired *)plat_alloc(sizeof *r);
        r->text = line->value;
        r->next = line->sect->retired;
        line->sect->retired = r;
    } else {
        plat_free(line->value);
    }
    line->value = nullptr;
}

void ltx_override_line(ltx_line *line, const char *value, size_t value_len) {
    if (line->inherited) {
        // The borrowed name and value stay with the line that owns them.
        line->inherited = 0;
        line->name = plat_strndup(line->name, line->name_len);
    } else {
        drop_owned_value(line);
    }
    line->value_len = 0;
    line->value = nullptr;
    if (value && value_len != 0) {
        line->value_len = (uint16_t)value_len;
        line->value = plat_strndup(value, value_len);
    }
}

void ltx_destroy_line(ltx_line *line) {
    if (!line->inherited) {
        plat_free(line->name);
        if (line->value) {
            plat_free(line->value);
        }
    }
    plat_free(line);
}

void ltx_attach_line(ltx_sect *sect, ltx_line **slot, ltx_line *line) {
    *slot = line;
    line->next = nullptr;
    line->sect = sect;
    line->index = ++sect->line_count;
    if (!sect->completed) {
        return;
    }
    if (sect->line_count > sect->ordered_cap) {
        uint32_t cap = sect->ordered_cap ? sect->ordered_cap * 2 : 8;
        sect->ordered_lines =
            (ltx_line **)plat_realloc(sect->ordered_lines, cap * sizeof *sect->ordered_lines);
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
    ltx_line **ordered = (ltx_line **)plat_alloc(sect->line_count * sizeof *ordered);
    uint32_t n = 0;
    for (int b = 0; b < LTX_LINE_HASH_SIZE; b++) {
        for (ltx_line *line = sect->buckets[b]; line; line = line->next) {
            ordered[n++] = line;
        }
    }
    qsort(ordered, n, sizeof *ordered, ltx_cmp_line);
    sect->ordered_lines = ordered;
    sect->ordered_cap = sect->line_count;
}

int ltx_insert_sect(ltx_data *data, ltx_sect *sect) {
    ltx_sect **slot = &data->buckets[sect->hash % LTX_SECT_HASH_SIZE];
    ltx_complete_sect(sect);
    for (; *slot; slot = &(*slot)->next) {
        const ltx_sect *s = *slot;
        if (s->hash == sect->hash && s->name_len == sect->name_len &&
            memcmp(s->name, sect->name, sect->name_len) == 0) {
            return 1;
        }
    }
    *slot = sect;
    sect->next = nullptr;
    sect->index = (uint32_t)++data->count;
    return 0;
}

ltx_sect *ltx_find_sect_ex(const ltx_data *data, const char *name, size_t len) {
    uint32_t h = ltx_hash(name, len);
    for (ltx_sect *s = data->buckets[h % LTX_SECT_HASH_SIZE]; s; s = s->next) {
        if (s->hash == h && s->name_len == len && memcmp(s->name, name, len) == 0) {
            return s;
        }
    }
    return nullptr;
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

void ltx_destroy_sect(ltx_sect *sect) {
    plat_free(sect->name);
    for (ltx_sect_link *link = sect->parents; link;) {
        ltx_sect_link *next = link->next;
        plat_free(link);
        link = next;
    }
    if (sect->completed) {
        for (uint32_t i = 0; i < sect->line_count; i++) {
            ltx_destroy_line(sect->ordered_lines[i]);
        }
    } else {
        // A section abandoned before its text ended (a failed read) has no ordered list yet.
        for (int b = 0; b < LTX_LINE_HASH_SIZE; b++) {
            for (ltx_line *line = sect->buckets[b]; line;) {
                ltx_line *next = line->next;
                ltx_destroy_line(line);
                line = next;
            }
        }
    }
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
    size_t n = 0;
    for (int b = 0; b < LTX_SECT_HASH_SIZE; b++) {
        for (ltx_sect *s = data->buckets[b]; s; s = s->next) {
            data->ordered[n++] = s;
        }
    }
    qsort(data->ordered, n, sizeof *data->ordered, ltx_cmp_sect);
}

void ltx_clear_data(ltx_data *data) {
    if (data->global) {
        ltx_destroy_sect(data->global);
    }
    for (int b = 0; b < LTX_SECT_HASH_SIZE; b++) {
        for (ltx_sect *s = data->buckets[b]; s;) {
            ltx_sect *next = s->next;
            ltx_destroy_sect(s);
            s = next;
        }
    }
    if (data->ordered) {
        plat_free(data->ordered);
    }
    memset(data, 0, sizeof *data);
}
