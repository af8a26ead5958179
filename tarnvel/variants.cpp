// Weight variant generation: what each chunk becomes in the rewritten file.
//
// The settings are read once, after the load, into a tarnvel_settings value: valid only with a
// valid suffix_format and an item_classes that is valid or absent. With them valid, the 1000
// stale suffixes are rendered once into an automaton that every name is run through. Until a
// known chunk meets them, nothing of their reading is printed: its message waits in the value.
#include "tarnvel/variants.h"

#include "ltx/ltx_inherit.h"
#include "ltx/ltx_reader.h"
#include "ltx/ltx_text.h"
#include "platform/platform.h"
#include "platform/threads.h"
#include "tarnvel/numbers.h"
#include "tarnvel/suffixes.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// The value of a key, as its bytes and length: text is null when the key is missing or has no
// value.
struct value_text {
    const char *text;
    size_t len;
};

static value_text find_value(const ltx_sect *sect, const char *key) {
    const ltx_line *line = ltx_find_line(sect, key);
    if (line == nullptr || ltx_line_value(line) == nullptr) {
        return {nullptr, 0};
    }
    return {ltx_line_value(line), line->value_len};
}

// Reads item_classes: a comma-separated list of class names, each trimmed of white space.
// Without the key, or without a value, the two classes of outfits. Returns 1, with the message
// printed, when a piece is empty once trimmed.
static int read_item_classes(const ltx_sect *settings, tarnvel_settings *s) {
    std::vector<class_name> &item_classes = s->item_classes;
    item_classes.clear();
    value_text value = find_value(settings, "item_classes");
    s->classes_given = value.text != nullptr;
    if (value.text == nullptr) {
        item_classes.push_back({"E_STLK", 6});
        item_classes.push_back({"EQU_MLTR", 8});
        return 0;
    }
    const char *value_end = value.text + value.len;
    for (const char *p = value.text;;) {
        const char *comma = (const char *)memchr(p, ',', (size_t)(value_end - p));
        const char *start = p;
        const char *end = comma != nullptr ? comma : value_end;
        while (start < end && ltx_is_space(*start)) {
            start++;
        }
        while (end > start && ltx_is_space(end[-1])) {
            end--;
        }
        if (start == end) {
            plat_printf("ERROR: invalid item_classes '%.*s'\n", (int)value.len, value.text);
            item_classes.clear();
            return 1;
        }
        item_classes.push_back({start, (size_t)(end - start)});
        if (comma == nullptr) {
            return 0;
        }
        p = comma + 1;
    }
}

// Reads the number keys; each stops the reading of the next at its message. Returns 1 when a
// message was printed.
static int read_numbers(const ltx_sect *settings, int has_count, long long count,
                        tarnvel_settings *s) {
    if (!has_count) {
        plat_printf("ERROR: can't find num_sections\n");
        return 1;
    }
    s->num_sections = (int32_t)count;
    value_text value = find_value(settings, "weight_increment");
    if (value.text == nullptr) {
        plat_printf("ERROR: can't find weight_increment\n");
        return 1;
    }
    scan_float(value.text, value.len, &s->weight_increment);
    return 0;
}

// Reads the settings; each step stops at its message, but for the number keys: their messages
// are printed once, and item_classes is read after them all the same, since a list left unread
// would give variants to classes the user did not name. Sets s->usable; returns 1 when a message
// was printed.
static int read_settings(const ltx_data *data, tarnvel_settings *s) {
    const ltx_sect *settings = ltx_find_sect(data, "tarnvel");
    if (settings == nullptr) {
        plat_printf("ERROR: can't find setting config section\n");
        return 1;
    }
    value_text format_value = find_value(settings, "suffix_format");
    if (format_value.text == nullptr) {
        plat_printf("ERROR: can't find suffix_format\n");
        return 1;
    }
    s->format_text.assign(format_value.text, format_value.len);
    const char *format = s->format_text.c_str();
    value_text count_value = find_value(settings, "num_sections");
    std::string value(count_value.text != nullptr ? count_value.text : "", count_value.len);
    long long count = 0;
    int counted = count_value.text != nullptr && sscanf(value.c_str(), "%lld", &count) == 1;
    // Two or more variants under one suffix would be sections of the same name.
    if (!suffix_format_valid(format) || (counted && count > 0 && !suffixes_differ(format))) {
        plat_printf("ERROR: invalid suffix_format '%s'\n", format);
        return 1;
    }
    // More variants than the stale test recognises would stay in the file at the next run and
    // get variants of their own: such a count is refused like an invalid template.
    if (counted && (count > NUM_SECTIONS_MAX || count < INT32_MIN)) {
        plat_printf("ERROR: invalid num_sections '%s'\n", value.c_str());
        return 1;
    }
    int message = read_numbers(settings, count_value.text != nullptr, count, s);
    // An invalid list leaves the settings unusable, as an invalid template does.
    if (read_item_classes(settings, s)) {
        return 1;
    }
    s->usable = 1;
    return message;
}

void settings_read(const ltx_data *data, tarnvel_settings *s) {
    s->usable = 0;
    s->message.clear();
    s->suffix_format = nullptr;
    s->num_sections = 0;
    s->weight_increment = 0.0f;
    s->classes_given = 0;
    plat_capture said;
    plat_capture_to(&said);
    read_settings(data, s);
    plat_capture_to(nullptr);
    s->message = said.text;
    if (s->usable) {
        s->suffix_format = s->format_text.c_str();
        suffix_matcher_build(&s->stale, s->suffix_format);
    } else {
        s->item_classes.clear();
    }
}

void settings_destroy(tarnvel_settings *s) {
    if (s->usable) {
        suffix_matcher_destroy(&s->stale);
    }
    s->usable = 0;
    s->suffix_format = nullptr;
    s->item_classes.clear();
}

int settings_stale(const tarnvel_settings *s, const char *name, size_t len) {
    return s->usable && suffix_matcher_hit(&s->stale, name, len);
}

// Exact comparison, letter case included.
int settings_item_class(const tarnvel_settings *s, const char *value, size_t len) {
    for (const class_name &c : s->item_classes) {
        if (c.len == len && memcmp(c.text, value, len) == 0) {
            return 1;
        }
    }
    return 0;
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

// The header line of variant n, without its line break, into line (of HEADER_BUF bytes):
// "[<name><suffix n>]:<name>". Returns its length.
enum { HEADER_BUF = 2 * LTX_NAME_MAX + SUFFIX_BUF + 8 };
static size_t variant_header(const tarnvel_settings *s, const char *name, size_t name_len,
                             int32_t n, char *line) {
    char suffix[SUFFIX_BUF];
    size_t suffix_len = render_suffix(s->suffix_format, n, suffix);
    size_t at = 0;
    append(line, &at, "[", 1);
    append(line, &at, name, name_len);
    append(line, &at, suffix, suffix_len);
    append(line, &at, "]:", 2);
    append(line, &at, name, name_len);
    return at;
}

// A header of the longest name and suffix, with its line break, is one piece for the reader.
static_assert(1 + 2 * LTX_NAME_MAX + SUFFIX_MAX + 2 + 2 <= LTX_PIECE_MAX, "header fits a piece");

// 1 when the next run's load reads the header [line, line + len) as the section
// [line + 1, line + 1 + sect_len) with the one parent [name, name + name_len). The reader's own
// functions decide it: the content end (where a comment starts), the header rule with its
// name cut, and the parent list with its split, cut and trim.
static int reads_back(const char *line, size_t len, size_t sect_len, const char *name,
                      size_t name_len) {
    const char *eol = ltx_find_eol(line, line + len);
    const char *sect_name;
    size_t got_len;
    if (!ltx_header_name(line, eol, &sect_name, &got_len) || got_len != sect_len) {
        return 0; // the name is that of the line, so only its length can differ
    }
    const char *list = ltx_parent_list(sect_name, got_len, eol);
    if (list == nullptr) {
        return 0;
    }
    const char *parent;
    size_t parent_len;
    if (!ltx_next_parent(&list, eol, &parent, &parent_len) || parent_len != name_len ||
        memcmp(parent, name, name_len) != 0) {
        return 0;
    }
    return !ltx_next_parent(&list, eol, &parent, &parent_len);
}

// 1 when every variant header of the section reads back as written.
static int headers_read_back(const tarnvel_settings *s, const char *name, size_t name_len) {
    char line[HEADER_BUF];
    for (int64_t n = 0; n <= s->num_sections; n++) {
        size_t len = variant_header(s, name, name_len, (int32_t)n, line);
        size_t sect_len = len - 3 - name_len; // the name and the suffix, without "[", "]:", parent
        if (!reads_back(line, len, sect_len, name, name_len)) {
            return 0;
        }
    }
    return 1;
}

// Writes variants 0..num_sections of the section, each weight raised by weight_increment (in
// single precision) from one variant to the next.
static void write_variants(const tarnvel_settings *s, const chunk *c, const char *name,
                           size_t name_len, float w1, float w2, rewrite_out *out) {
    if (s->num_sections >= 0 && !ends_in_break(c)) {
        rewrite_write(out, out->eol, out->eol_len); // the header must not continue that line
    }
    static const char key1[] = "additional_inventory_weight  = ";
    static const char key2[] = "additional_inventory_weight2 = ";
    char line[HEADER_BUF];
    for (int64_t n = 0; n <= s->num_sections && !out->failed; n++) {
        put_line(out, line, variant_header(s, name, name_len, (int32_t)n, line));
        put_weight_line(out, key1, sizeof key1 - 1, w1);
        put_weight_line(out, key2, sizeof key2 - 1, w2);
        put_line(out, "quest_item                   = true", 35);
        put_line(out, "", 0);
        out->added++;
        w1 = w1 + s->weight_increment;
        w2 = w2 + s->weight_increment;
    }
}

// The index of the section the last chunk was found as; 0: none. One per thread, since each
// thread rewrites a file of its own.
static thread_local uint32_t last_found = 0;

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
        sect = ltx_find_sect_len(data, c->name, len);
    }
    last_found = sect != nullptr ? sect->index : 0;
    return sect;
}

void process_chunk(const chunk *c, const ltx_data *data, const tarnvel_settings *settings,
                   rewrite_out *out) {
    const ltx_sect *sect = chunk_sect(c, data);
    if (sect == nullptr) {
        plat_printf("WARNING: can't find section [%s]\n", c->name);
        write_chunk(c, out);
        return;
    }
    // Where the settings are first met: what reading them says, said here; and where they cannot
    // be used, at every such chunk, as a reading there anew would say it.
    if (!settings->usable || out->says_settings) {
        int said = !settings->message.empty();
        out->says_settings = 0;
        if (said) {
            plat_printf("%s", settings->message.c_str());
        }
        if (said || !settings->usable) {
            write_chunk(c, out);
            return;
        }
    }
    if (suffix_matcher_hit(&settings->stale, sect->name, sect->name_len)) {
        out->dropped++;
        return; // a variant of an earlier run: generated afresh after its item
    }
    write_chunk(c, out);
    value_text cls = find_value(sect, "class");
    if (cls.text == nullptr || !settings_item_class(settings, cls.text, cls.len)) {
        return;
    }
    value_text v1 = find_value(sect, "additional_inventory_weight");
    if (v1.text == nullptr) {
        return;
    }
    value_text v2 = find_value(sect, "additional_inventory_weight2");
    if (v2.text == nullptr) {
        return;
    }
    // A variant that would not load as written would not be dropped by the next run, or would
    // lose its parent: the item is better left without variants.
    if (!headers_read_back(settings, sect->name, sect->name_len)) {
        plat_printf("WARNING: no variants for section [%.*s]: its variant headers would not read "
                    "back\n",
                    (int)sect->name_len, sect->name);
        return;
    }
    float w1 = 0.0f;
    float w2 = 0.0f;
    scan_float(v1.text, v1.len, &w1);
    scan_float(v2.text, v2.len, &w2);
    write_variants(settings, c, sect->name, sect->name_len, w1, w2, out);
}
