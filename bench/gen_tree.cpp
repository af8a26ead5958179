// gen_tree: writes a seeded, realistic LTX config tree for the benchmark.
//
//   gen_tree [--seed N] [--factor F] OUT_DIR
//
// OUT_DIR/tree/...   the config files: named files in category folders, included files in
//                    nested folders below their includer (written with "\\" in the directive)
// OUT_DIR/files.txt  the named files, one a line, relative to tree/, in the order the tool must
//                    load them (a section inherits only from sections loaded before it)
// OUT_DIR/tarnvel.ltx the settings file (suffix_format = _v%d, num_sections = 4,
//                    weight_increment = 5)
//
// Factor 1 is about 3 000 files, 50 000 sections and 40 MB; every count scales with the
// factor. The same seed and factor give the same bytes on every machine: the generator uses
// its own random numbers and integer formatting only.
#include "bench/gen_words.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

// --- random numbers (splitmix64) ------------------------------------------------------------

struct rng {
    uint64_t state;
};

static uint64_t rng_next(rng *r) {
    uint64_t z = (r->state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Uniform in [0, n).
static uint32_t rng_below(rng *r, uint32_t n) {
    return (uint32_t)(((rng_next(r) >> 32) * (uint64_t)n) >> 32);
}

// Uniform in [lo, hi].
static int rng_range(rng *r, int lo, int hi) {
    return lo + (int)rng_below(r, (uint32_t)(hi - lo + 1));
}

// True with probability num / den.
static bool rng_chance(rng *r, uint32_t num, uint32_t den) {
    return rng_below(r, den) < num;
}

// In [lo, hi], skewed towards lo (the smaller of two draws): small files and short sections
// are common, and the long ones still occur.
static int rng_skewed(rng *r, int lo, int hi) {
    uint32_t span = (uint32_t)(hi - lo + 1);
    uint32_t a = rng_below(r, span), b = rng_below(r, span);
    return lo + (int)(a < b ? a : b);
}

// A random entry of a fixed list.
#define PICK(r, list) ((list)[rng_below((r), (uint32_t)(sizeof(list) / sizeof((list)[0])))])

// --- value writers --------------------------------------------------------------------------

static void add_int(std::string *s, long v) {
    char buf[32];
    snprintf(buf, sizeof buf, "%ld", v);
    *s += buf;
}

// A decimal with the given digits after the point, from an integer number of units.
static void add_fixed(std::string *s, long units, int digits) {
    long scale = 1;
    for (int i = 0; i < digits; i++)
        scale *= 10;
    if (units < 0) {
        *s += '-';
        units = -units;
    }
    char buf[48];
    snprintf(buf, sizeof buf, "%ld.%0*ld", units / scale, digits, units % scale);
    *s += buf;
}

// A word of Windows-1251 letters (0xC0-0xFF).
static void add_cp1251_word(rng *r, std::string *s) {
    int n = rng_range(r, 3, 10);
    for (int i = 0; i < n; i++)
        *s += (char)(0xC0 + rng_below(r, 64));
}

static void add_cp1251_text(rng *r, std::string *s) {
    int n = rng_range(r, 1, 4);
    for (int i = 0; i < n; i++) {
        if (i)
            *s += ' ';
        add_cp1251_word(r, s);
    }
}

static void add_name_list(rng *r, std::string *s, const char *prefix) {
    int n = rng_range(r, 2, 6);
    bool spaced = rng_chance(r, 1, 2);
    for (int i = 0; i < n; i++) {
        if (i)
            *s += spaced ? ", " : ",";
        *s += prefix;
        *s += PICK(r, words);
        if (rng_chance(r, 1, 3)) {
            *s += '_';
            *s += PICK(r, words);
        }
    }
}

static void add_path(rng *r, std::string *s) {
    *s += PICK(r, path_roots);
    *s += PICK(r, words);
    *s += '\\';
    *s += PICK(r, words);
    if (rng_chance(r, 1, 2)) {
        *s += '_';
        *s += PICK(r, words);
    }
    if (rng_chance(r, 2, 3))
        *s += rng_chance(r, 1, 2) ? ".tvm" : ".dds";
}

// A condition list: «{+info -info =func(arg) !func} section, ...».
static void add_condition(rng *r, std::string *s) {
    int parts = rng_range(r, 1, 2);
    for (int p = 0; p < parts; p++) {
        if (p)
            *s += ", ";
        if (p + 1 < parts || rng_chance(r, 1, 2)) {
            *s += '{';
            int n = rng_range(r, 1, 2);
            for (int i = 0; i < n; i++) {
                static const char *const ops[] = {"+", "-", "=", "!", "~"};
                if (i)
                    *s += ' ';
                const char *op = PICK(r, ops);
                *s += op;
                if (op[0] == '~') {
                    add_int(s, rng_range(r, 1, 99));
                    continue;
                }
                *s += PICK(r, words);
                *s += '_';
                *s += PICK(r, words);
                if (op[0] == '=' || op[0] == '!') {
                    *s += '(';
                    *s += PICK(r, words);
                    *s += ')';
                }
            }
            *s += "} ";
        }
        *s += PICK(r, logic_schemes);
        *s += PICK(r, words);
        *s += '_';
        *s += PICK(r, words);
    }
}

enum value_kind {
    V_INT,
    V_COST,
    V_FLOAT,
    V_PROB,
    V_BOOL,
    V_LIST,
    V_PATH,
    V_COND,
    V_TEXT,
    V_VEC3,
    V_NEG,
    V_WORD,
    V_COMMUNITY
};

static void add_value(rng *r, std::string *s, int kind) {
    switch (kind) {
    case V_INT:
        add_int(s, rng_range(r, 0, 200));
        break;
    case V_COST:
        add_int(s, rng_range(r, 1, 600) * 50);
        break;
    case V_FLOAT: {
        // One draw per statement: argument order is unspecified, and the bytes must not
        // depend on the compiler.
        long units = rng_range(r, 0, 50000);
        add_fixed(s, units, rng_range(r, 1, 3));
        break;
    }
    case V_PROB:
        add_fixed(s, rng_range(r, 0, 1000), 3);
        break;
    case V_BOOL:
        *s += rng_chance(r, 1, 2) ? "true" : "false";
        break;
    case V_LIST:
        add_name_list(r, s, rng_chance(r, 1, 2) ? "ammo_" : "");
        break;
    case V_PATH:
        add_path(r, s);
        break;
    case V_COND:
        add_condition(r, s);
        break;
    case V_TEXT:
        if (rng_chance(r, 1, 2)) {
            add_cp1251_text(r, s);
        } else {
            *s += "tx_";
            *s += PICK(r, words);
            *s += '_';
            *s += PICK(r, words);
            *s += "_descr";
        }
        break;
    case V_VEC3:
        for (int i = 0; i < 3; i++) {
            if (i)
                *s += ", ";
            add_fixed(s, rng_range(r, -3000, 3000), 3);
        }
        break;
    case V_NEG:
        add_int(s, -rng_range(r, 1, 90));
        break;
    case V_COMMUNITY:
        *s += PICK(r, communities);
        break;
    default:
        *s += PICK(r, words);
        break;
    }
}

// --- keys -----------------------------------------------------------------------------------

struct key_spec {
    const char *name;
    int kind;
};

// Keys most sections of a game's configs carry, with the kind of value they hold.
static const key_spec common_keys[] = {
    {"cost", V_COST},
    {"inv_weight", V_FLOAT},
    {"inv_name", V_TEXT},
    {"inv_name_short", V_TEXT},
    {"description", V_TEXT},
    {"visual", V_PATH},
    {"icon", V_PATH},
    {"inv_grid_x", V_INT},
    {"inv_grid_y", V_INT},
    {"inv_grid_width", V_INT},
    {"inv_grid_height", V_INT},
    {"slot", V_INT},
    {"animation_slot", V_INT},
    {"hit_power", V_VEC3},
    {"hit_impulse", V_FLOAT},
    {"fire_distance", V_INT},
    {"bullet_speed", V_INT},
    {"rpm", V_INT},
    {"misfire_probability", V_PROB},
    {"condition_shot_dec", V_PROB},
    {"ammo_class", V_LIST},
    {"ammo_mag_size", V_INT},
    {"fire_modes", V_LIST},
    {"upgrades", V_LIST},
    {"installed_upgrades", V_LIST},
    {"upgrade_scheme", V_WORD},
    {"snd_shoot", V_PATH},
    {"position", V_VEC3},
    {"orientation", V_VEC3},
    {"community", V_COMMUNITY},
    {"spec_rank", V_WORD},
    {"immunities_sect", V_WORD},
    {"ph_mass", V_FLOAT},
    {"cam_relax_speed", V_FLOAT},
    {"zoom_enabled", V_BOOL},
    {"quest_item", V_BOOL},
    {"can_take", V_BOOL},
    {"on_info", V_COND},
    {"on_info2", V_COND},
    {"spawn_cond", V_COND},
    {"path_walk", V_WORD},
    {"path_look", V_WORD},
    {"delta_x", V_NEG},
    {"delta_y", V_NEG},
    {"story_id", V_WORD},
    {"burn_protection", V_PROB},
    {"strike_protection", V_PROB},
    {"shock_protection", V_PROB},
    {"wound_protection", V_PROB},
    {"radiation_protection", V_PROB},
    {"telepatic_protection", V_PROB},
    {"chemical_burn_protection", V_PROB},
    {"explosion_protection", V_PROB},
    {"fire_wound_protection", V_PROB},
    {"power_loss", V_PROB},
    {"bones_koeff_protection", V_WORD},
    {"nightvision_sect", V_WORD},
};

enum { COMMON_KEYS = sizeof common_keys / sizeof common_keys[0] };

// The values of made-up keys: mostly numbers and flags, as in the game's own tuning keys.
static const int made_key_kinds[] = {V_INT,   V_INT,  V_INT,  V_INT,  V_FLOAT, V_FLOAT, V_FLOAT,
                                     V_FLOAT, V_PROB, V_PROB, V_BOOL, V_BOOL,  V_WORD,  V_WORD,
                                     V_NEG,   V_VEC3, V_LIST, V_TEXT, V_COND,  V_PATH};

// A key built from two key words (and a number now and then): «fire_dispersion_base».
static void add_made_key(rng *r, std::string *s) {
    *s += PICK(r, key_words);
    *s += '_';
    *s += PICK(r, key_words);
    if (rng_chance(r, 1, 4)) {
        *s += '_';
        *s += PICK(r, key_words);
    }
    if (rng_chance(r, 1, 5)) {
        *s += '_';
        add_int(s, rng_range(r, 1, 9));
    }
}

// --- the tree -------------------------------------------------------------------------------

struct gen_state {
    rng r;
    double factor;
    std::string out_dir;
    std::vector<std::string> named;    // relative paths, in load order
    std::vector<std::string> sections; // every section a later one may inherit from, load order
    std::vector<size_t> bases;         // indices into sections of often-inherited sections
    long serial;                       // keeps file and section names unique
    long files;
    long included;
    long section_count;
    long items;
    long stale;
    long long bytes;
};

static void line_end(std::string *s, bool crlf) {
    *s += crlf ? "\r\n" : "\n";
}

static void add_comment_text(rng *r, std::string *s) {
    if (rng_chance(r, 1, 3)) {
        add_cp1251_text(r, s);
        return;
    }
    int n = rng_range(r, 1, 5);
    for (int i = 0; i < n; i++) {
        if (i)
            *s += ' ';
        *s += PICK(r, words);
    }
}

static void add_comment_line(rng *r, std::string *s, bool crlf) {
    static const char *const starts[] = {"; ", ";", "// ", "//", "-- ", "--"};
    *s += PICK(r, starts);
    if (rng_chance(r, 1, 6))
        *s += "------------------------------------------------";
    else
        add_comment_text(r, s);
    line_end(s, crlf);
}

// A unique section name, never holding "_v" and a digit (that marks a variant of an earlier run).
static std::string make_section_name(gen_state *g, bool item) {
    rng *r = &g->r;
    std::string s = item ? PICK(r, item_prefixes) : PICK(r, section_prefixes);
    s += PICK(r, words);
    if (rng_chance(r, 1, 2)) {
        s += '_';
        s += PICK(r, words);
    }
    s += '_';
    add_int(&s, ++g->serial);
    return s;
}

// Picks a parent for a new section: usually a base section, else a recent or any earlier one.
static const std::string &pick_parent(gen_state *g) {
    rng *r = &g->r;
    size_t n = g->sections.size();
    uint32_t roll = rng_below(r, 10);
    if (roll < 5 && !g->bases.empty())
        return g->sections[g->bases[rng_below(r, (uint32_t)g->bases.size())]];
    if (roll < 8) {
        size_t window = n < 300 ? n : 300;
        return g->sections[n - 1 - rng_below(r, (uint32_t)window)];
    }
    return g->sections[rng_below(r, (uint32_t)n)];
}

// One key line: aligned, indented now and then, with a trailing comment now and then.
static void add_key_line(rng *r, std::string *s, const std::string &key, int kind, int column,
                         bool crlf) {
    if (rng_chance(r, 1, 25))
        *s += rng_chance(r, 1, 2) ? "\t" : "    ";
    *s += key;
    for (int pad = column - (int)key.size(); pad > 0; pad--)
        *s += ' ';
    *s += rng_chance(r, 1, 8) ? "=" : " = ";
    if (rng_chance(r, 1, 2000)) {
        // A spawn list longer than one 999-byte read.
        for (int i = 0; i < 70; i++) {
            if (i)
                *s += ", ";
            *s += "ammo_";
            *s += PICK(r, words);
            *s += "_fmj";
        }
    } else if (!rng_chance(r, 1, 30)) {
        add_value(r, s, kind);
    }
    if (rng_chance(r, 1, 16)) {
        static const char *const marks[] = {" ; ", "\t; ", " // ", " -- ", ";"};
        *s += PICK(r, marks);
        add_comment_text(r, s);
    }
    line_end(s, crlf);
}

static void add_plain_line(std::string *s, const char *key, const char *value, int column,
                           bool crlf) {
    *s += key;
    for (int pad = column - (int)strlen(key); pad > 0; pad--)
        *s += ' ';
    *s += " = ";
    *s += value;
    line_end(s, crlf);
}

// A weight an item carries: a whole number or one with decimals, as modders write them.
static void add_weight_line(rng *r, std::string *s, const char *key, int column, bool crlf) {
    std::string value;
    if (rng_chance(r, 1, 3))
        add_fixed(&value, rng_range(r, 0, 600), 1);
    else
        add_int(&value, rng_range(r, 0, 60));
    add_plain_line(s, key, value.c_str(), column, crlf);
}

// The sections of one file, appended to s.
static void add_sections(gen_state *g, std::string *s, int count, bool crlf) {
    rng *r = &g->r;
    for (int i = 0; i < count; i++) {
        bool item = rng_chance(r, 2, 25);
        std::string name = make_section_name(g, item);
        bool base = !item && rng_chance(r, 1, 20);

        if (rng_chance(r, 1, 4))
            add_comment_line(r, s, crlf);
        *s += '[';
        *s += name;
        *s += ']';
        if (!base && !g->sections.empty() && rng_chance(r, 1, 3)) {
            int parents = rng_chance(r, 6, 10) ? 1 : rng_chance(r, 3, 4) ? 2 : 3;
            *s += ':';
            const std::string *chosen[3] = {nullptr, nullptr, nullptr};
            for (int p = 0; p < parents; p++) {
                const std::string *parent = &pick_parent(g);
                bool again = false;
                for (int q = 0; q < p; q++)
                    again = again || chosen[q] == parent;
                if (again)
                    continue;
                chosen[p] = parent;
                if (s->back() != ':')
                    *s += ',';
                *s += *parent;
            }
        }
        if (rng_chance(r, 1, 15)) {
            *s += rng_chance(r, 1, 2) ? " ; " : "\t// ";
            add_comment_text(r, s);
        }
        line_end(s, crlf);

        int keys = rng_skewed(r, 5, 60);
        int column = rng_chance(r, 2, 3) ? 0 : rng_range(r, 12, 24);
        if (item) {
            add_plain_line(s, "class", rng_chance(r, 1, 2) ? "E_STLK" : "EQU_MLTR", column, crlf);
            add_weight_line(r, s, "additional_inventory_weight", column, crlf);
            add_weight_line(r, s, "additional_inventory_weight2", column, crlf);
            keys -= 3;
            g->items++;
        } else if (rng_chance(r, 1, 2)) {
            add_plain_line(s, "class", PICK(r, other_classes), column, crlf);
            keys--;
        }
        // Keys are picked without repeats from the common table, then made up; now and then a
        // key is given twice, as hand-edited files do.
        uint32_t taken[(COMMON_KEYS + 31) / 32] = {};
        for (int k = 0; k < keys; k++) {
            if (k > 0 && rng_chance(r, 1, 8))
                add_comment_line(r, s, crlf);
            uint32_t c = rng_below(r, COMMON_KEYS);
            if (rng_chance(r, 2, 3) && !(taken[c / 32] & (1u << (c % 32)))) {
                taken[c / 32] |= 1u << (c % 32);
                add_key_line(r, s, common_keys[c].name, common_keys[c].kind, column, crlf);
            } else {
                std::string key;
                add_made_key(r, &key);
                add_key_line(r, s, key, PICK(r, made_key_kinds), column, crlf);
            }
        }
        if (rng_chance(r, 2, 3))
            line_end(s, crlf);
        g->sections.push_back(name);
        if (base)
            g->bases.push_back(g->sections.size() - 1);
        g->section_count++;

        // Variants left by an earlier run, exactly as the tool writes them.
        if (item && rng_chance(r, 1, 20)) {
            for (int n = 0; n <= 4; n++) {
                char buf[64];
                *s += '[';
                *s += name;
                snprintf(buf, sizeof buf, "_v%d]:", n);
                *s += buf;
                *s += name;
                line_end(s, crlf);
                *s += "additional_inventory_weight  = 1.0";
                line_end(s, crlf);
                *s += "additional_inventory_weight2 = 2.0";
                line_end(s, crlf);
                *s += "quest_item                   = true";
                line_end(s, crlf);
                line_end(s, crlf);
                g->stale++;
                g->section_count++;
            }
        }
    }
}

static int make_dirs(const std::string &path) {
    for (size_t i = 1; i <= path.size(); i++) {
        if (i < path.size() && path[i] != '/')
            continue;
        std::string part = path.substr(0, i);
        if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
            perror(part.c_str());
            return 1;
        }
    }
    return 0;
}

static int write_file(gen_state *g, const std::string &rel, const std::string &text) {
    std::string path = g->out_dir + "/tree/" + rel;
    if (make_dirs(path.substr(0, path.rfind('/'))))
        return 1;
    FILE *f = fopen(path.c_str(), "wb");
    if (!f || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0) {
        perror(path.c_str());
        return 1;
    }
    g->files++;
    g->bytes += (long long)text.size();
    return 0;
}

// Generates one file (and, first, the files it includes, so that their sections are loaded
// before the sections of this file that may inherit from them). rel is relative to tree/.
static int gen_file(gen_state *g, const std::string &rel, int depth) {
    rng *r = &g->r;
    bool crlf = !rng_chance(r, 1, 10);
    std::string text;
    if (rng_chance(r, 1, 3))
        add_comment_line(r, &text, crlf);

    int includes = 0;
    uint32_t odds = depth == 0 ? 28 : 10;
    if (depth < 3 && rng_chance(r, odds, 100))
        includes = rng_range(r, 1, 2);
    std::string dir = rel.substr(0, rel.rfind('/') + 1);
    for (int i = 0; i < includes; i++) {
        // «sub\name.ltx» or «sub\sub2\name.ltx», relative to this file's folder.
        std::string name = PICK(r, include_dirs);
        if (rng_chance(r, 1, 4)) {
            name += '\\';
            name += PICK(r, include_dirs);
        }
        name += '\\';
        name += PICK(r, words);
        name += '_';
        add_int(&name, ++g->serial);
        name += ".ltx";
        std::string inc_rel = dir + name;
        for (char &c : inc_rel)
            if (c == '\\')
                c = '/';
        if (gen_file(g, inc_rel, depth + 1))
            return 1;
        g->included++;
        text += rng_chance(r, 1, 5) ? "#include\t\"" : "#include \"";
        text += name;
        text += '"';
        if (rng_chance(r, 1, 6)) {
            text += " ; ";
            add_comment_text(r, &text);
        }
        line_end(&text, crlf);
    }
    if (includes)
        line_end(&text, crlf);
    if (rng_chance(r, 1, 50)) {
        // Key lines before the first header go to the global section.
        text += "version = ";
        add_int(&text, rng_range(r, 1, 20));
        line_end(&text, crlf);
    }
    add_sections(g, &text, rng_chance(r, 1, 3) ? rng_range(r, 2, 40) : rng_skewed(r, 2, 40), crlf);
    return write_file(g, rel, text);
}

static int gen_tree(gen_state *g) {
    long named = (long)(2050.0 * g->factor + 0.5);
    if (named < 2)
        named = 2;
    enum { FOLDERS = sizeof folders / sizeof folders[0] };
    long per_folder[FOLDERS] = {};
    for (long i = 0; i < named; i++) {
        uint32_t f = rng_below(&g->r, FOLDERS);
        // Large trees split a category into numbered folders of about 150 files.
        std::string rel = folders[f];
        long part = per_folder[f]++ / 150;
        if (part > 0) {
            rel += "/part";
            add_int(&rel, part);
        }
        rel += '/';
        rel += PICK(&g->r, words);
        rel += '_';
        add_int(&rel, ++g->serial);
        rel += ".ltx";
        if (gen_file(g, rel, 0))
            return 1;
        g->named.push_back(rel);
    }
    return 0;
}

static int write_text(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0) {
        perror(path.c_str());
        return 1;
    }
    return 0;
}

int main(int argc, char **argv) {
    gen_state g = {};
    g.r.state = 1;
    g.factor = 1.0;
    const char *out = nullptr;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--seed") && i + 1 < argc)
            g.r.state = strtoull(argv[++i], nullptr, 10);
        else if (!strcmp(argv[i], "--factor") && i + 1 < argc)
            g.factor = strtod(argv[++i], nullptr);
        else if (argv[i][0] != '-' && !out)
            out = argv[i];
        else
            out = nullptr, i = argc;
    }
    if (!out || !(g.factor > 0.0) || g.factor > 64.0) {
        fprintf(stderr, "usage: gen_tree [--seed N] [--factor F (0 < F <= 64)] OUT_DIR\n");
        return 2;
    }
    g.out_dir = out;
    if (make_dirs(g.out_dir + "/tree") || gen_tree(&g))
        return 1;

    std::string list;
    for (const std::string &rel : g.named)
        list += rel + "\n";
    std::string settings = "; settings of the benchmark's runs\r\n[tarnvel]\r\n"
                           "suffix_format    = _v%d\r\nnum_sections     = 4\r\n"
                           "weight_increment = 5\r\n";
    if (write_text(g.out_dir + "/files.txt", list) ||
        write_text(g.out_dir + "/tarnvel.ltx", settings))
        return 1;
    printf("files %ld (named %zu, included %ld), sections %ld (items %ld, old variants %ld), "
           "bytes %lld\n",
           g.files, g.named.size(), g.included, g.section_count, g.items, g.stale, g.bytes);
    return 0;
}
