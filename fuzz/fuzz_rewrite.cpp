// Any bytes as a named file, rewritten with fixed settings («_v%d», 2, 5), in the tool's pieces
// and in tiny ones. When the file loads, the rewrite must succeed, the backup must hold the
// input exactly, and the new file must be what this target builds on its own from the input:
// every line copied in order except the lines of a stale variant (a known section whose name
// holds «_v» and a digit), and after each known item section its three variants, with the
// weights the store gives, unless their headers would not load back.
#include "fuzz/fuzz_util.h"

#include "ltx/ltx_reader.h"
#include "ltx/ltx_store.h"
#include "ltx/ltx_text.h"
#include "tarnvel/rewrite.h"
#include "tarnvel/variants.h"

#include <cstdint>

static const char settings[] = "[tarnvel]\n"
                               "suffix_format = _v%d\n"
                               "num_sections = 2\n"
                               "weight_increment = 5\n";

// The next piece of text at pos: at most ltx_piece_size bytes, ending after the first line feed;
// a UTF-8 byte-order mark at the start of the text is a piece of its own.
static size_t piece_len(const std::string &text, size_t pos) {
    if (pos == 0 && text.compare(0, 3, "\xEF\xBB\xBF") == 0)
        return 3;
    size_t n = text.size() - pos;
    if (n > ltx_piece_size)
        n = ltx_piece_size;
    const void *lf = memchr(text.data() + pos, '\n', n);
    return lf ? (size_t)((const char *)lf - (text.data() + pos)) + 1 : n;
}

// The header name of a raw piece: past all leading white space, up to the first CR, LF or NUL
// after it, which is where the reader's content of the same line ends when nothing else cuts it.
static bool raw_header(const char *p, size_t len, std::string *name) {
    while (len > 0 && ltx_is_space(*p)) {
        p++;
        len--;
    }
    const char *end = p;
    while (end < p + len && *end != '\r' && *end != '\n' && *end != '\0')
        end++;
    const char *n;
    size_t n_len;
    if (p == end || !ltx_header_name(p, end, &n, &n_len))
        return false;
    name->assign(n, n_len);
    return true;
}

static bool is_stale(const std::string &name) {
    for (size_t i = 0; i + 2 < name.size(); i++) {
        if (name[i] == '_' && name[i + 1] == 'v' && name[i + 2] >= '0' && name[i + 2] <= '9')
            return true;
    }
    return false;
}

// A key's value as text of its own; null when the key is missing or has no value.
static const char *value_of(const ltx_sect *s, const char *key, std::string *text) {
    const ltx_line *l = ltx_find_line(s, key);
    if (!l || !ltx_line_value(l))
        return nullptr;
    text->assign(ltx_line_value(l), l->value_len);
    return text->c_str();
}

// Whether the headers "[<name>_vN]:<name>" load back as written. A loaded name holds no
// comment start and no "]", and "_vN" starts none after it, so only the parent list can change
// it: a comma splits it, trailing white space is dropped, and a parent is cut at 199 bytes.
static bool headers_read_back(const std::string &name) {
    return name.size() <= 199 && name.find(',') == std::string::npos && !ltx_is_space(name.back());
}

// The variants that follow the chunk of section s, or nothing when s is no item (or one whose
// variant headers would not load back).
static std::string variants_of(const ltx_sect *s, const std::string &eol) {
    std::string cls_text, text1, text2;
    const std::string name(s->name, s->name_len);
    const char *cls = value_of(s, "class", &cls_text);
    if (!cls || (strcmp(cls, "E_STLK") != 0 && strcmp(cls, "EQU_MLTR") != 0))
        return "";
    if (!headers_read_back(name))
        return "";
    const char *v1 = value_of(s, "additional_inventory_weight", &text1);
    const char *v2 = value_of(s, "additional_inventory_weight2", &text2);
    if (!v1 || !v2)
        return "";
    float w1 = 0.0f, w2 = 0.0f;
    sscanf(v1, "%f", &w1);
    sscanf(v2, "%f", &w2);
    std::string out;
    char buf[128];
    for (int n = 0; n <= 2; n++) {
        out += "[" + name + "_v" + std::to_string(n) + "]:" + name + eol;
        snprintf(buf, sizeof buf, "%.1f", (double)w1);
        out += "additional_inventory_weight  = " + std::string(buf) + eol;
        snprintf(buf, sizeof buf, "%.1f", (double)w2);
        out += "additional_inventory_weight2 = " + std::string(buf) + eol;
        out += "quest_item                   = true" + eol + eol;
        w1 = w1 + 5.0f;
        w2 = w2 + 5.0f;
    }
    return out;
}

// The new file the tool is to write for the input.
static std::string expected_output(const std::string &in, const ltx_data *d) {
    size_t lf = in.find('\n');
    std::string eol = (lf != std::string::npos && lf > 0 && in[lf - 1] == '\r') ? "\r\n" : "\n";
    std::string out, chunk, name;
    const ltx_sect *sect = nullptr; // the open chunk's section; null for the preamble
    bool open = false;
    auto close_chunk = [&]() {
        if (!open)
            return;
        if (!sect) {
            out += chunk; // unknown section: copied
        } else if (!is_stale(name)) {
            std::string more = variants_of(sect, eol);
            out += chunk;
            if (!more.empty() && chunk.back() != '\n')
                out += eol;
            out += more;
        }
        chunk.clear();
    };
    for (size_t pos = 0; pos < in.size();) {
        size_t len = piece_len(in, pos);
        std::string header;
        if (raw_header(in.data() + pos, len, &header)) {
            close_chunk();
            open = true;
            name = header;
            sect = ltx_find_sect_len(d, name.data(), name.size());
        }
        (open ? chunk : out).append(in, pos, len);
        pos += len;
    }
    close_chunk();
    return out;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_setup_output();
    fuzz_write(fuzz_dir() + "/fixer.ltx", settings);
    return 0;
}

// One load and rewrite of the input, with pieces of at most `piece` bytes.
static void rewrite_once(const std::string &input, size_t piece) {
    const std::string &dir = fuzz_dir();
    std::string path = dir + "/items.ltx", backup = path + ".bak";
    fuzz_write(path, input);

    // The settings file in whole lines, so that its keys are read as keys.
    ltx_data d;
    ltx_init_data(&d);
    ltx_piece_size = LTX_PIECE_MAX;
    FUZZ_CHECK(ltx_load_file(&d, (dir + "/fixer.ltx").c_str()) == 0);
    ltx_piece_size = piece;
    if (ltx_load_file(&d, path.c_str()) == 0) {
        ltx_complete_data(&d);
        tarnvel_settings settings;
        settings_read(&d, &settings);
        FUZZ_CHECK(modify_file(path.c_str(), &d, &settings) == 0);
        settings_destroy(&settings);
        std::string saved, written;
        FUZZ_CHECK(fuzz_read(backup, &saved) && saved == input);
        FUZZ_CHECK(fuzz_read(path, &written));
        FUZZ_CHECK(written == expected_output(input, &d));
    } else {
        ltx_complete_data(&d);
    }
    ltx_clear_data(&d);
    remove(path.c_str());
    remove(backup.c_str());
}

// Each input is rewritten with the tool's pieces of 999 bytes, and with pieces of 8 bytes,
// where short inputs already reach piece boundaries in the middle of headers and line breaks.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string input((const char *)data, size);
    rewrite_once(input, LTX_PIECE_MAX);
    rewrite_once(input, 8);
    return 0;
}
