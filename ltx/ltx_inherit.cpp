// Includes and inheritance: recognising an #include directive, building the path it names and
// deciding it against the include chain (cycles, depth), and copying the lines of registered
// parents into a new section at its header.
#include "ltx/ltx_inherit.h"

#include "ltx/ltx_text.h"
#include "platform/platform.h"

#include <cstdio>
#include <cstring>
#include <utility>

// The canonical path of a file, or the path itself when it has none (it does not exist, say):
// the open reports that.
std::string ltx_real_path_of(const char *path) {
    std::string real;
    if (plat_real_path(path, &real)) {
        real = path;
    }
    return real;
}

static int being_loaded(ltx_include_chain *chain, const std::string &real) {
    for (ltx_include_file &outer : chain->files) {
        if (!outer.real_known) {
            outer.real = ltx_real_path_of(outer.open_path);
            outer.real_known = 1;
        }
        if (outer.real == real) {
            return 1;
        }
    }
    return 0;
}

void ltx_find_include(std::string inc, ltx_found_include *out) {
    out->inc = std::move(inc);
    plat_find_file(out->inc.c_str(), &out->found);
    out->real = ltx_real_path_of(out->found.c_str());
}

ltx_include_action ltx_check_include(ltx_include_chain *chain, const char *inc, std::string *found,
                                     std::string *real, const ltx_found_include *known) {
    if (chain->files.size() >= LTX_INCLUDE_DEPTH_MAX) {
        plat_printf("ERROR: includes nested more than %d deep at '%s'\n",
                    (int)LTX_INCLUDE_DEPTH_MAX, inc);
        return LTX_INCLUDE_STOP;
    }
    if (known) {
        *found = known->found;
        *real = known->real;
    } else {
        plat_find_file(inc, found);
        *real = ltx_real_path_of(found->c_str());
    }
    // An include of a file further up the chain would load it again from within itself,
    // without end.
    if (being_loaded(chain, *real)) {
        plat_printf("ERROR: include cycle: '%s' is already being loaded\n", inc);
        return LTX_INCLUDE_SKIP;
    }
    return LTX_INCLUDE_LOAD;
}

void ltx_enter_include(ltx_include_chain *chain, const char *open_path, std::string real,
                       int real_known) {
    chain->files.push_back({open_path, std::move(real), real_known});
}

void ltx_leave_include(ltx_include_chain *chain) {
    chain->files.pop_back();
}

int ltx_parse_include(const char *line, const char *eol, const char **name, size_t *len) {
    static const char directive[] = "#include";
    const size_t directive_len = sizeof directive - 1;
    if ((size_t)(eol - line) < directive_len || memcmp(line, directive, directive_len) != 0) {
        return 0;
    }
    const char *p = line + directive_len;
    while (p < eol && ltx_is_space(*p)) {
        p++;
    }
    if (p == eol || *p != '"') {
        return 0;
    }
    const char *start = p + 1;
    const char *quote = (const char *)memchr(start, '"', (size_t)(eol - start));
    size_t n = (size_t)((quote ? quote : eol) - start);
    if (n == 0) {
        return 0;
    }
    *name = start;
    *len = ltx_cut_name(n);
    return 1;
}

std::string ltx_include_path(const char *including_path, const char *name, size_t len) {
    plat_path_parts parts;
    plat_split_path(including_path, &parts);
    std::string path(including_path, parts.dir_end);
    path.append(name, ltx_cut_name(len));
    return path;
}

const char *ltx_parent_list(const char *name, size_t len, const char *eol) {
    // The name may have been cut: the list follows the first "]" of the line.
    const char *close = (const char *)memchr(name + len, ']', (size_t)(eol - (name + len)));
    return close && eol - close > 2 && close[1] == ':' ? close + 2 : nullptr;
}

int ltx_next_parent(const char **p, const char *eol, const char **name, size_t *len) {
    while (*p < eol) {
        const char *piece = *p;
        const char *comma = (const char *)memchr(piece, ',', (size_t)(eol - piece));
        const char *piece_end = comma ? comma : eol;
        *p = comma ? comma + 1 : eol;
        if (piece_end == piece) {
            continue;
        }
        // Trailing white space dropped, leading white space kept, so a piece of only white
        // space names the section "".
        size_t n = (size_t)(piece_end - piece);
        if (n > LTX_PARENT_MAX) {
            n = LTX_PARENT_MAX;
        }
        while (n > 0 && ltx_is_space(piece[n - 1])) {
            n--;
        }
        *name = piece;
        *len = n;
        return 1;
    }
    return 0;
}

void ltx_inherit_parent_list(ltx_data *data, ltx_sect *child, const char *list, const char *eol) {
    const char *name;
    size_t len;
    while (ltx_next_parent(&list, eol, &name, &len)) {
        ltx_sect *parent = ltx_find_sect_len(data, name, len);
        if (!parent) {
            plat_printf("ERROR: '%.*s' inherits from unknown section '%.*s'\n",
                        (int)child->name_len, child->name, (int)len, name);
            data->unknown_parents++;
            data->unknown_parents_blank += len > 0 && ltx_is_space(name[0]);
            continue;
        }
        ltx_inherit_lines(child, parent);
    }
}

uint32_t ltx_inherit_lines(ltx_sect *child, ltx_sect *parent) {
    ltx_sect_link **tail = &ltx_sect_more_of(child)->parents;
    while (*tail) {
        tail = &(*tail)->next;
    }
    ltx_sect_link *link = (ltx_sect_link *)ltx_arena_alloc(child->arena, sizeof *link);
    link->sect = parent;
    link->next = nullptr;
    *tail = link;

    if (child->line_count == 0 && child->base == nullptr && parent->line_count != 0) {
        // The first parent's lines, seen through it: no record for each until it changes.
        ltx_borrow_lines(child, parent);
        return parent->line_count;
    }
    ltx_line *const *lines = ltx_sect_lines(parent);
    for (uint32_t i = 0; i < parent->line_count; i++) {
        ltx_line *from = lines[i];
        uint32_t hash = ltx_hash(from->key, from->name_len);
        ltx_line *line = ltx_find_own_line(child, from->key, from->name_len, hash);
        if (line) {
            // A key an earlier parent gave: it keeps its place and number, the later parent's
            // value wins, referred to like the first (every byte lives as long as the store).
            uint32_t index = line->index;
            ltx_line *next = line->next;
            *line = *from;
            line->index = index;
            line->next = next;
            line->inherited = 1;
            continue;
        }
        const ltx_line *seen =
            child->base ? ltx_find_line_seen(child->base, from->key, from->name_len, hash)
                        : nullptr;
        if (seen) {
            ltx_attach_override(child, ltx_create_inherited_line(child, from), hash, seen->index);
        } else {
            ltx_attach_line(child, ltx_create_inherited_line(child, from), hash);
        }
    }
    return parent->line_count;
}
