// Weight variant generation: what each chunk becomes in the rewritten file.
//
// The settings are read from the section "tarnvel" at the first chunk of a known section and
// count as read once a valid suffix_format is set; until then every such chunk tries again and
// is copied unchanged after the message. With the settings read, the 1000 stale suffixes are
// rendered once into an automaton that every later name is run through.
#include "tarnvel/variants.h"

#include "ltx/ltx_text.h"
#include "platform/platform.h"
#include "tarnvel/numbers.h"
#include "tarnvel/suffixes.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

const char *suffix_format = nullptr;
int32_t num_sections = 0;
float weight_increment = 0.0f;

static suffix_matcher stale_matcher;

void reset_settings(void) {
    if (suffix_format != nullptr) {
        suffix_matcher_destroy(&stale_matcher);
    }
    suffix_format = nullptr;
    num_sections = 0;
    weight_increment = 0.0f;
}

// The value of a key that is present and has one, else null.
static const char *find_value(const ltx_sect *sect, const char *key) {
    const ltx_line *line = ltx_find_line(sect, key);
    return line != nullptr && line->value_len != 0 ? line->value : nullptr;
}

// Reads the settings; each step stops at its message. Returns 1 when a message was printed.
static int read_settings(const ltx_data *data) {
    const ltx_sect *settings = ltx_find_sect(data, "tarnvel");
    if (settings == nullptr) {
        plat_printf("ERROR: can't find setting config section\n");
        return 1;
    }
    const char *format = find_value(settings, "suffix_format");
    if (format == nullptr) {
        plat_printf("ERROR: can't find suffix_format\n");
        return 1;
    }
    if (!suffix_format_valid(format)) {
        plat_printf("ERROR: invalid suffix_format '%s'\n", format);
        return 1;
    }
    // More variants than the stale test recognises would stay in the file at the next run and
    // get variants of their own: such a count is refused like an invalid template.
    const char *value = find_value(settings, "num_sections");
    long long count = 0;
    if (value != nullptr && sscanf(value, "%lld", &count) == 1 &&
        (count > NUM_SECTIONS_MAX || count < INT32_MIN)) {
        plat_printf("ERROR: invalid num_sections '%s'\n", value);
        return 1;
    }
    suffix_format = format;
    suffix_matcher_build(&stale_matcher, format);
    if (value == nullptr) {
        plat_printf("ERROR: can't find num_sections\n");
        return 1;
    }
    num_sections = (int32_t)count;
    value = find_value(settings, "weight_increment");
    if (value == nullptr) {
        plat_printf("ERROR: can't find weight_increment\n");
        return 1;
    }
    scan_float(value, &weight_increment);
    return 0;
}

static int is_item_class(const char *value) {
    return strcmp(value, "E_STLK") == 0 || strcmp(value, "EQU_MLTR") == 0;
}

// Writes one generated line and the file's line break.
static void put_line(rewrite_out *out, const char *text, size_t len) {
    rewrite_write(out, text, len);
    rewrite_write(out, out->eol, out->eol_len);
}

// Appends len bytes at line + *at.
static void append(char *line, size_t *at, const char *text, size_t len) {
    memcpy(line + *at, text, len);
    *at += len;
}

// The line "<key> = <weight>" with the weight as "%.1f" writes it.
static void put_weight_line(rewrite_out *out, const char *key, size_t key_len, float weight) {
    char line[64 + TENTHS_BUF];
    size_t at = 0;
    append(line, &at, key, key_len);
    at += format_tenths(weight, line + at);
    put_line(out, line, at);
}

// True when the chunk's last line ends in a line feed (only a file's last line may not).
static int ends_in_break(const chunk *c) {
    if (c->text_len == 0) {
        return 1;
    }
    return c->text[c->text_len - 1] == '\n';
}

// Writes variants 0..num_sections of the section, each weight raised by weight_increment (in
// single precision) from one variant to the next.
static void write_variants(const chunk *c, const char *name, size_t name_len, float w1, float w2,
                           rewrite_out *out) {
    if (num_sections >= 0 && !ends_in_break(c)) {
        rewrite_write(out, out->eol, out->eol_len); // the header must not continue that line
    }
    // The name has at most LTX_NAME_MAX bytes and a suffix fewer than SUFFIX_BUF, so a header
    // fits.
    static const char key1[] = "additional_inventory_weight  = ";
    static const char key2[] = "additional_inventory_weight2 = ";
    char line[2 * LTX_NAME_MAX + SUFFIX_BUF + 8];
    for (int64_t n = 0; n <= num_sections && !out->failed; n++) {
        char suffix[SUFFIX_BUF];
        size_t suffix_len = render_suffix(suffix_format, (int32_t)n, suffix);
        size_t at = 0;
        append(line, &at, "[", 1);
        append(line, &at, name, name_len);
        append(line, &at, suffix, suffix_len);
        append(line, &at, "]:", 2);
        append(line, &at, name, name_len);
        put_line(out, line, at);
        put_weight_line(out, key1, sizeof key1 - 1, w1);
        put_weight_line(out, key2, sizeof key2 - 1, w2);
        put_line(out, "quest_item                   = true", 35);
        put_line(out, "", 0);
        out->added++;
        w1 = w1 + weight_increment;
        w2 = w2 + weight_increment;
    }
}

// The index of the section the last chunk was found as; 0: none.
static uint32_t last_found = 0;

// The chunk's section. A file's sections were registered one after the other as the load read
// them, so the section after the last chunk's is tried first: taken when its name is the
// chunk's, which makes it the store's one section of that name; else it is looked up.
static const ltx_sect *chunk_sect(const chunk *c, const ltx_data *data) {
    size_t len = c->name_len;
    const ltx_sect *sect = nullptr;
    if (last_found > 0 && last_found < (uint32_t)data->ordered_count && data->ordered != nullptr) {
        const ltx_sect *next = data->ordered[last_found];
        if (next->name_len == len && memcmp(next->name, c->name, len) == 0) {
            sect = next;
        }
    }
    if (sect == nullptr) {
        sect = ltx_find_sect_ex(data, c->name, len);
    }
    last_found = sect != nullptr ? sect->index : 0;
    return sect;
}

void process_chunk(const chunk *c, const ltx_data *data, rewrite_out *out) {
    const ltx_sect *sect = chunk_sect(c, data);
    if (sect == nullptr) {
        plat_printf("WARNING: can't find section [%s]\n", c->name);
        write_chunk(c, out);
        return;
    }
    if (suffix_format == nullptr && read_settings(data)) {
        write_chunk(c, out);
        return;
    }
    if (suffix_matcher_hit(&stale_matcher, sect->name, sect->name_len)) {
        out->dropped++;
        return; // a variant of an earlier run: generated afresh after its item
    }
    write_chunk(c, out);
    const char *cls = find_value(sect, "class");
    if (cls == nullptr || !is_item_class(cls)) {
        return;
    }
    const char *v1 = find_value(sect, "additional_inventory_weight");
    if (v1 == nullptr) {
        return;
    }
    const char *v2 = find_value(sect, "additional_inventory_weight2");
    if (v2 == nullptr) {
        return;
    }
    float w1 = 0.0f;
    float w2 = 0.0f;
    scan_float(v1, &w1);
    scan_float(v2, &w2);
    write_variants(c, sect->name, sect->name_len, w1, w2, out);
}
