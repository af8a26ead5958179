#include "ltx/ltx_reader.h"

#include "ltx/ltx_text.h"
#include "ltx_probe.h"
#include "ltx_test_files.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

TEST(ltx_find_eol, cuts_at_breaks_nul_and_comments_then_drops_white_space) {
    struct {
        std::string line;
        const char *content;
    } cases[] = {
        {"speed = 5 ; fast\n", "speed = 5"},
        {"speed = 5 // fast", "speed = 5"},
        {"speed = 5 -- fast", "speed = 5"},
        {"path = a//b", "path = a"},
        {"delta = -5 /x", "delta = -5 /x"},
        {"a;b = c", "a"},
        {"k = v \t\r\n", "k = v"},
        {"k = v\rw", "k = v"},
        {std::string("k = a\0b", 7), "k = a"},
        {"k = \xA0v\xA0\n", "k = \xA0v\xA0"},
        {"   \t", ""},
        {"; all comment", ""},
        {"-", "-"},
        {"/", "/"},
    };
    for (const auto &c : cases) {
        const char *line = c.line.data();
        const char *eol = ltx_find_eol(line, line + c.line.size());
        EXPECT_EQ(c.content, std::string(line, eol)) << c.line;
    }
}

// What one line of a file becomes: the section it lands in, its key and its value
// ("<no value>" when the line has none).
TEST_F(ltx_files, key_lines_split_into_key_and_value) {
    const std::string bom = "\xEF\xBB\xBF";
    const std::string x207(207, 'x');
    write("inc.ltx", bom + "[inc]\nk = 1\n");
    write(x207, "[long]\nk = 2\n");
    struct {
        std::string text;
        const char *sect;
        std::string key;
        const char *value;
    } cases[] = {
        {"key\n", "GLOBAL", "key", "<no value>"},
        {"key =\n", "GLOBAL", "key", "<no value>"},
        {"key = \t \n", "GLOBAL", "key", "<no value>"},
        {"= 5\n", "GLOBAL", "= 5", "<no value>"},
        {"a = b = c\n", "GLOBAL", "a", "b = c"},
        {"a=b\n", "GLOBAL", "a", "b"},
        {"  a \t=\t b c \n", "GLOBAL", "a", "b c"},
        {"speed = 5 ; fast\n", "GLOBAL", "speed", "5"},
        {"speed = 5 // fast\n", "GLOBAL", "speed", "5"},
        {"speed = 5 -- fast\n", "GLOBAL", "speed", "5"},
        {"path = a//b\n", "GLOBAL", "path", "a"},
        {"delta = -5\n", "GLOBAL", "delta", "-5"},
        {"a;b = c\n", "GLOBAL", "a", "<no value>"},
        {"[]\n", "GLOBAL", "[]", "<no value>"},
        {"#include \"\"\n", "GLOBAL", "#include \"\"", "<no value>"},
        {"k = v\r\n", "GLOBAL", "k", "v"},
        {"k = \xA0v\xA0\n", "GLOBAL", "k", "\xA0v\xA0"},
        // Far more white space between key and value than alignment usually takes.
        {"k =" + std::string(80, ' ') + "v\n", "GLOBAL", "k", "v"},
        {"k" + std::string(80, '\t') + "= v\n", "GLOBAL", "k", "v"},
        {"\xA0k = v\n", "GLOBAL", "\xA0k", "v"},
        {std::string("k = a\0b = c\n", 12), "GLOBAL", "k", "a"},
        {"[s]\nk = last line without break", "s", "k", "last line without break"},
        {"[name] junk\nk = 1\n", "name", "k", "1"},
        {"[name;x]\nk = 1\n", "name", "k", "1"},
        {"[name;x]:p\nk = 1\n", "name", "k", "1"},
        {"[ a ]\nk = 1\n", " a ", "k", "1"},
        {"  [open\nk = 1\n", "open", "k", "1"},
        {std::string("[s\0t]\nk = 1\n", 12), "s", "k", "1"},
        {"[s]\nx = 1\nx = 2\n", "s", "x", "2"},
        {"[s]\nx = 1\nx\n", "s", "x", "<no value>"},
        // An include name runs to the line's content end without a closing quote, and is cut
        // at 207 bytes.
        {"#include \"inc.ltx\n", "inc", "k", "1"},
        {"#include \"" + x207 + "yy\"\n", "long", "k", "2"},
        // A byte-order mark before the first line is no part of it (the included file has
        // one too); anywhere else its bytes are text.
        {bom + "k = 1\n", "GLOBAL", "k", "1"},
        {bom + "; note\nk = 1\n", "GLOBAL", bom, "<no line>"},
        {bom + "[s]\nk = 1\n", "s", "k", "1"},
        {bom + "[s]\r\nk = 1\r\n", "s", "k", "1"},
        {bom + "#include \"inc.ltx\"\n", "inc", "k", "1"},
        {bom + "#include \"inc.ltx\"\r\n", "inc", "k", "1"},
        {"k = 1\n" + bom + "[s]\n", "GLOBAL", bom + "[s]", "<no value>"},
    };
    for (const auto &c : cases) {
        ltx_clear_data(&data);
        ltx_init_data(&data);
        std::string out;
        std::string path = write("f.ltx", c.text);
        ASSERT_EQ(0, load(path, &out)) << c.text;
        EXPECT_EQ("", out) << c.text;
        EXPECT_EQ(c.value, value_of(sect(c.sect), c.key)) << c.text;
        // What the store keeps of the file, for its rewrite, is the file's bytes unchanged.
        EXPECT_EQ(c.text, probe_kept_bytes(&data, path.c_str())) << c.text;
    }
}

TEST_F(ltx_files, lines_are_numbered_by_first_appearance) {
    ASSERT_EQ(0, load(write("f.ltx", "g = 1\n[s]\nx = 1\ny = 2\n; note\nx = 3\nz\n")));
    ltx_sect *s = sect("s");
    EXPECT_EQ((std::vector<std::string>{"x", "y", "z"}), keys_in_order(s));
    EXPECT_EQ("3", value_of(s, "x"));
    EXPECT_EQ("2", value_of(s, "y"));
    EXPECT_EQ("<no value>", value_of(s, "z"));
    EXPECT_EQ((std::vector<std::string>{"g"}), keys_in_order(data.global));
}

// Every file starts in the global section: lines before the first header of a later file go
// there too, not to the last section of the file before.
TEST_F(ltx_files, each_file_starts_in_the_global_section) {
    ASSERT_EQ(0, load(write("a.ltx", "a = 1\n[s]\nk = 1\n")));
    ASSERT_EQ(0, load(write("b.ltx", "b = 2\n[t]\n")));
    EXPECT_EQ("1", value_of(data.global, "a"));
    EXPECT_EQ("2", value_of(data.global, "b"));
    EXPECT_EQ("<no line>", value_of(sect("s"), "b"));
    EXPECT_EQ((std::vector<std::string>{"s", "t"}), sections_in_order(&data));
}

// A 1500-byte line arrives as pieces of 999 and 501 bytes, each a line of its own, and a piece
// that starts with a header opens a section.
TEST_F(ltx_files, long_lines_are_read_in_pieces) {
    std::string value(995, 'v');
    std::string text =
        "[s]\nk = " + value + std::string(501, 'w') + "\n" + std::string(999, ' ') + "[t]\nj = 1\n";
    ASSERT_EQ(0, load(write("f.ltx", text)));
    ltx_sect *s = sect("s");
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(value, value_of(s, "k"));
    EXPECT_EQ("<no value>", value_of(s, std::string(501, 'w')));
    EXPECT_EQ(2u, keys_in_order(s).size());
    EXPECT_EQ("1", value_of(sect("t"), "j"));
}

// The parent list still follows the first "]" of a header whose name was cut.
TEST_F(ltx_files, header_names_are_cut_at_207_bytes) {
    const std::string x207(207, 'x');
    ASSERT_EQ(0, load(write("f.ltx", "[p]\nq = 1\n[" + x207 + "yy]:p\na = 1\n[" + x207.substr(1) +
                                         "]\nb = 2\n")));
    EXPECT_EQ("1", value_of(sect(x207.c_str()), "q"));
    EXPECT_EQ("1", value_of(sect(x207.c_str()), "a"));
    EXPECT_EQ("2", value_of(sect(x207.substr(1).c_str()), "b"));
    EXPECT_EQ(nullptr, sect((x207 + "y").c_str()));
}

// A section without parents is filled as its file is cut into lines, up to the next header or
// directive; what comes after a directive goes to it through the store, which a child made in
// between must not see (it sees its parent as it stood at the child's header).
TEST_F(ltx_files, a_section_filled_by_the_scan_takes_later_lines_as_the_store_does) {
    write("inc.ltx", "[child]:s\n");
    ASSERT_EQ(0, load(write("f.ltx", "[s]\na = 1\n#[odd = 2\na = 3\n#include \"inc.ltx\"\nb = 4\n"
                                     "a = 5\n[t]\nc = 6\n")));
    EXPECT_EQ((std::vector<std::string>{"a", "#[odd", "b"}), keys_in_order(sect("s")));
    EXPECT_EQ("5", value_of(sect("s"), "a"));
    EXPECT_EQ("2", value_of(sect("s"), "#[odd"));
    EXPECT_EQ((std::vector<std::string>{"a", "#[odd"}), keys_in_order(sect("child")));
    EXPECT_EQ("3", value_of(sect("child"), "a"));
    EXPECT_EQ("<no line>", value_of(sect("child"), "b"));
    EXPECT_EQ("6", value_of(sect("t"), "c"));
    EXPECT_EQ((std::vector<std::string>{"s", "child", "t"}), sections_in_order(&data));
}

TEST_F(ltx_files, a_duplicate_section_fails_the_load_when_its_text_ends) {
    std::string path = write("f.ltx", "[a]\nk = 1\n[b]\n[a]\nk = 2\n[c]\n");
    std::string out;
    EXPECT_EQ(1, load(path, &out));
    EXPECT_EQ("ERROR: duplicate section 'a' found while loading " + path + "\n", out);
    EXPECT_EQ("1", value_of(sect("a"), "k"));
    EXPECT_NE(nullptr, sect("b"));
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), sections_in_order(&data));

    std::string last = write("g.ltx", "[b]\n");
    EXPECT_EQ(1, load(last, &out));
    EXPECT_EQ("ERROR: duplicate section 'b' found while loading " + last + "\n", out);
}

TEST_F(ltx_files, a_file_that_cannot_be_opened_fails_with_the_system_text) {
    struct {
        std::string path;
        int err;
    } cases[] = {{dir + "/missing.ltx", ENOENT}, {dir, EISDIR}};
    for (const auto &c : cases) {
        std::string out;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(1, load(c.path, &out));
        EXPECT_EQ("Error opening file '" + c.path + "': " + strerror(c.err) + "\n", out);
        EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
    }
    EXPECT_EQ(std::vector<std::string>{}, sections_in_order(&data));
}

// Fails every read after the first: the whole small file is read into the buffer, and the read
// that would find the end of the file breaks off instead.
int reads;
int fail_second_read(plat_op op, const char *) {
    return op == PLAT_OP_READ && ++reads > 1 ? EIO : 0;
}

TEST_F(ltx_files, a_read_error_fails_the_load_and_keeps_what_was_registered) {
    std::string path = write("f.ltx", "[a]\nk = 1\n[b]\nk = 2\n");
    reads = 0;
    plat_fault_hook = fail_second_read;
    std::string out;
    ::testing::internal::CaptureStderr();
    int rc = load(path, &out);
    plat_fault_hook = nullptr;
    EXPECT_EQ(1, rc);
    EXPECT_EQ("Error reading file '" + path + "': " + strerror(EIO) + "\n", out);
    EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
    EXPECT_EQ("1", value_of(sect("a"), "k"));
    EXPECT_EQ(nullptr, sect("b"));                                  // its text never ended
    EXPECT_EQ("<not kept>", probe_kept_bytes(&data, path.c_str())); // not all of it was read
}

} // namespace

namespace {

// The six ASCII white-space bytes, written out here rather than taken from the reader.
bool is_blank(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The content end by its definition, written out here rather than built from the reader's own
// helpers: the first CR, LF, NUL, ";", "//" or "--", then back over white space.
const char *plain_eol(const char *line, const char *end) {
    const char *p = line;
    for (; p < end; p++) {
        if (*p == '\r' || *p == '\n' || *p == '\0' || *p == ';') {
            break;
        }
        if ((*p == '/' || *p == '-') && end - p >= 2 && p[1] == *p) {
            break;
        }
    }
    while (p > line && is_blank(p[-1])) {
        p--;
    }
    return p;
}

TEST(ltx_find_eol, agrees_with_its_definition_for_every_byte) {
    for (int c = 0; c < 256; c++) {
        // The long shapes put the byte, and its double, where sixteen-byte blocks meet.
        for (const char *shape : {"ab%c%ccd  ", "%c", "abcdefghij%cklmnop %c q", "%c%c%c",
                                  "abcdefghijklmno%c%cqrstuvwxyz0123456789",
                                  "abcdefghijklmnopqrstuvwxyz01234%c%c56789abcdefghij %c"}) {
            std::string line;
            for (const char *s = shape; *s; s++) {
                line += (s[0] == '%' && s[1] == 'c') ? (char)c : *s;
                s += (s[0] == '%' && s[1] == 'c');
            }
            const char *b = line.data(), *e = b + line.size();
            EXPECT_EQ(plain_eol(b, e) - b, ltx_find_eol(b, e) - b)
                << "byte " << c << " in " << shape;
        }
    }
}

// The reader takes key lines in one pass; what it stores must be what the line rule, written
// out here, gives: the content past leading white space; the key up to the first "=" (not the
// first byte) less trailing white space, the value after it less leading white space; a later
// value of a key replaces the earlier one, and keys keep the order they first appear in.
TEST_F(ltx_files, key_lines_read_in_one_pass_match_the_line_by_line_rule) {
    const char alphabet[] = {'a', 'b', '=', '=', ' ', '\t', ';', '/', '-', '\r', '\0', '\xC0', 'k'};
    unsigned seed = 12345;
    auto next = [&seed]() { return (seed = seed * 1103515245u + 12345u) >> 16; };
    std::string text;
    std::vector<std::string> keys;             // in the order they first appear
    std::map<std::string, std::string> values; // "" for none
    for (int n = 0; n < 4000; n++) {
        std::string line;
        size_t len = next() % 40; // past one sixteen-byte block of the scan, and two
        for (size_t i = 0; i < len; i++) {
            line += alphabet[next() % sizeof alphabet];
        }
        text += line + "\n";
        const char *b = line.data(), *e = b + line.size();
        const char *eol = plain_eol(b, e);
        while (b < eol && is_blank(*b)) {
            b++;
        }
        if (b == eol) {
            continue;
        }
        const char *eq = std::find(b + 1, eol, '=');
        const char *key_end = eq;
        while (is_blank(key_end[-1])) {
            key_end--;
        }
        const char *value = eq == eol ? eol : eq + 1;
        while (value < eol && is_blank(*value)) {
            value++;
        }
        std::string key(b, eq == eol ? eol : key_end);
        if (*b == '=') {
            key.assign(b, eol); // "=" first: the whole content is the key, without a value
            value = eol;
        }
        if (!values.count(key)) {
            keys.push_back(key);
        }
        values[key] = std::string(value, eol);
    }
    ASSERT_EQ(0, load(write("keys.ltx", text)));
    EXPECT_EQ(keys, keys_in_order(data.global));
    for (const std::string &key : keys) {
        std::string value = value_of(data.global, key);
        EXPECT_EQ(values[key], value == "<no value>" ? "" : value) << key;
    }
    EXPECT_EQ("", ltx_check_store(&data));
}

} // namespace
