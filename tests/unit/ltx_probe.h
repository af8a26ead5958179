// What a store holds, seen the way its users see it: the keys of a section in load order, a
// key's value, a section's parents, the registered sections in load order, and a check that the
// whole store holds together. Tests and fuzz targets look at the store only through these, so
// that they state what the store does and not how it lays its records out; this header is the
// one place that knows the layout. It needs no test framework: a check returns the first fault
// it finds as text, and "" when there is none.
#ifndef TARNVEL_TESTS_UNIT_LTX_PROBE_H
#define TARNVEL_TESTS_UNIT_LTX_PROBE_H

#include "ltx/ltx_reader.h"
#include "ltx/ltx_store.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// A new open section made for the store, as the reader makes them.
inline ltx_sect *probe_new_sect(ltx_data *data, const std::string &name) {
    return ltx_create_sect(data, name.data(), name.size());
}

// Adds the key line "key = value" to the section the way the reader adds a line of a file;
// a null value gives the key alone, without "=".
inline void probe_add_line(ltx_sect *sect, const std::string &key, const char *value) {
    std::string line = value ? key + " = " + value : key;
    ltx_add_line_to_sect(sect, line.data(), line.data() + line.size());
}

// The section's keys, in the order they first appeared (inherited ones included).
inline std::vector<std::string> keys_in_order(ltx_sect *sect) {
    std::vector<std::string> keys;
    if (!sect) {
        return keys;
    }
    ltx_line *const *lines = ltx_sect_lines(sect);
    for (uint32_t i = 0; i < sect->line_count; i++) {
        const ltx_line *line = lines[i];
        keys.emplace_back(ltx_line_name(line), line->name_len);
    }
    return keys;
}

// A key's value as text: "<no section>", "<no line>" when the key is missing, "<no value>" when
// the line has none.
inline std::string value_of(const ltx_sect *sect, const std::string &key) {
    if (!sect) {
        return "<no section>";
    }
    const ltx_line *line = ltx_find_line(sect, key.c_str());
    if (!line) {
        return "<no line>";
    }
    if (!ltx_line_value(line)) {
        return "<no value>";
    }
    return std::string(ltx_line_value(line), line->value_len);
}

// The names of the sections the section inherited from, in the order they were named.
inline std::vector<std::string> parents_of(const ltx_sect *sect) {
    std::vector<std::string> names;
    for (const ltx_sect_link *l = sect ? ltx_sect_parents(sect) : nullptr; l; l = l->next) {
        names.emplace_back(l->sect->name, l->sect->name_len);
    }
    return names;
}

// The registered sections' names in load order (the store is completed first).
inline std::vector<std::string> sections_in_order(ltx_data *data) {
    ltx_complete_data(data);
    std::vector<std::string> names;
    for (int32_t i = 0; i < data->count; i++) {
        names.emplace_back(data->ordered[i]->name, data->ordered[i]->name_len);
    }
    return names;
}

// One section: its keys in order are unique, each found by a look-up of its key with the same
// key and value, and every name, key and value is whole and holds no NUL, which ends every text
// the reader takes (the walk over their bytes is where a sanitizer sees bytes that did not
// live).
inline std::string probe_check_sect(ltx_sect *sect) {
    std::string name(sect->name, sect->name_len);
    if (name.find('\0') != std::string::npos) {
        return "section '" + name + "': name length";
    }
    ltx_line *const *lines = ltx_sect_lines(sect);
    for (uint32_t i = 0; i < sect->line_count; i++) {
        const ltx_line *line = lines[i];
        std::string key(ltx_line_name(line), line->name_len);
        std::string where = "section '" + name + "', key '" + key + "': ";
        if (line->index != i + 1) {
            return where + "not numbered by first appearance";
        }
        if (key.find('\0') != std::string::npos) {
            return where + "key length";
        }
        if (line->value_len != 0 &&
            std::string(ltx_line_value(line), line->value_len).find('\0') != std::string::npos) {
            return where + "value length";
        }
        const ltx_line *found = ltx_find_line(sect, key.c_str());
        if (found != line) {
            return where + "a look-up of the key finds another line";
        }
    }
    return "";
}

// The bytes the store kept of the file loaded under `path`, as the file now stands (its stamp
// taken by opening it again), or "<not kept>" when the store would have it read again.
inline std::string probe_kept_bytes(const ltx_data *data, const char *path) {
    plat_file *f = nullptr;
    if (plat_open_read(path, &f) != 0) {
        return "<not kept>";
    }
    plat_file_stamp now;
    plat_file_stamp_of(f, &now);
    plat_discard(f);
    const char *bytes = nullptr;
    size_t len = 0;
    if (ltx_kept_file(data, path, &now, &bytes, &len) != 0) {
        return "<not kept>";
    }
    return std::string(bytes, len);
}

// The whole store: every registered section found by its name, numbered by load order, and
// sound; the global section sound and never found by name.
inline std::string ltx_check_store(ltx_data *data) {
    ltx_complete_data(data);
    std::string fault = probe_check_sect(data->global);
    if (!fault.empty()) {
        return fault;
    }
    if (ltx_find_sect(data, "GLOBAL") != nullptr && ltx_find_sect(data, "GLOBAL") == data->global) {
        return "the global section is registered";
    }
    for (int32_t i = 0; i < data->count; i++) {
        ltx_sect *sect = data->ordered[i];
        std::string name(sect->name, sect->name_len);
        if (sect->index != (uint32_t)i + 1) {
            return "section '" + name + "': not numbered by load order";
        }
        if (ltx_find_sect_len(data, sect->name, sect->name_len) != sect) {
            return "section '" + name + "': a look-up of its name finds another section";
        }
        fault = probe_check_sect(sect);
        if (!fault.empty()) {
            return fault;
        }
    }
    return "";
}

#endif
