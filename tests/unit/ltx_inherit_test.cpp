#include "ltx/ltx_inherit.h"

#include "ltx/ltx_text.h"
#include "ltx_probe.h"
#include "ltx_test_files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(ltx_parse_include, matches_the_directive_and_takes_the_quoted_name) {
    const std::string x207(207, 'x');
    struct {
        std::string line;
        const char *name; // null: not a directive
    } cases[] = {
        {"#include \"x.ltx\"", "x.ltx"},
        {"#include\"x.ltx\"", "x.ltx"},
        {"#include \t \"sub\\x.ltx\" junk", "sub\\x.ltx"},
        {"#include \"a b.ltx", "a b.ltx"},
        {"#include \"" + x207 + "yy\"", x207.c_str()},
        {"#include \"\"", nullptr},
        {"#include \"", nullptr},
        {"#includex \"y\"", nullptr},
        {"#include y", nullptr},
        {"#include", nullptr},
        {"#inc", nullptr},
        {"include \"x\"", nullptr},
    };
    for (const auto &c : cases) {
        const char *name = nullptr;
        size_t len = 0;
        const char *line = c.line.data();
        int is_directive = ltx_parse_include(line, line + c.line.size(), &name, &len);
        EXPECT_EQ(c.name != nullptr, is_directive != 0) << c.line;
        if (c.name && is_directive) {
            EXPECT_EQ(c.name, std::string(name, len)) << c.line;
        }
    }
}

TEST(ltx_include_path, is_the_including_directory_and_the_name) {
    struct {
        const char *including;
        const char *name;
        const char *path;
    } cases[] = {
        {"main.ltx", "x.ltx", "x.ltx"},
        {"cfg/main.ltx", "x.ltx", "cfg/x.ltx"},
        {"C:main.ltx", "x.ltx", "C:x.ltx"},
        {"C:\\game\\cfg\\main.ltx", "items\\w.ltx", "C:\\game\\cfg\\items\\w.ltx"},
        {"/abs/dir.v2/main", "x", "/abs/dir.v2/x"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.path, ltx_include_path(c.including, c.name, strlen(c.name))) << c.including;
    }
}

TEST_F(ltx_files, parent_lists_split_at_commas_and_keep_leading_white_space) {
    using v = std::vector<std::string>;
    struct {
        const char *header;
        v parents;
        const char *out;
    } cases[] = {
        {"[a]:b,c", {"b", "c"}, ""},
        {"[a]:b ,c\t", {"b", "c"}, ""},
        {"[a]:b,,c", {"b", "c"}, ""},
        {"[a]:,b,", {"b"}, ""},
        {"[a]:b ; c", {"b"}, ""},
        {"[a]:b, c", {"b"}, "ERROR: 'a' inherits from unknown section ' c'\n"},
        {"[a]:b, ,c", {"b", "c"}, "ERROR: 'a' inherits from unknown section ''\n"},
        {"[a]:later", {}, "ERROR: 'a' inherits from unknown section 'later'\n"},
        {"[a]:", {}, ""},
        {"[a] :b", {}, ""},
        {"[a]x:b", {}, ""},
        {"[a:b", {}, ""},
    };
    for (const auto &c : cases) {
        ltx_clear_data(&data);
        ltx_init_data(&data);
        std::string text = std::string("[b]\nx = 1\n[c]\ny = 2\n") + c.header + "\n[later]\n";
        std::string out;
        ASSERT_EQ(0, load(write("f.ltx", text), &out)) << c.header;
        EXPECT_EQ(c.out, out) << c.header;
        ltx_sect *a = sect(c.header[2] == ':' ? "a:b" : "a");
        ASSERT_NE(nullptr, a) << c.header;
        EXPECT_EQ(c.parents, parents_of(a)) << c.header;
    }
}

TEST_F(ltx_files, parent_names_are_cut_at_199_bytes) {
    const std::string p199(199, 'p');
    std::string out;
    ASSERT_EQ(0, load(write("f.ltx", "[" + p199 + "]\nk = 1\n[a]:" + p199 + "q\n"), &out));
    EXPECT_EQ("", out);
    EXPECT_EQ("1", value_of(sect("a"), "k"));
}

// The child starts with the first parent's lines, then the keys a later parent adds; a later
// parent's value wins, and the child's own lines override in place.
TEST_F(ltx_files, two_parents_give_their_lines_in_order) {
    ASSERT_EQ(0,
              load(write("f.ltx", "[p1]\nx = 1\ny = 2\n[p2]\ny = 3\nz = 4\n[c]:p1,p2\nx = 9\n")));
    ltx_sect *c = sect("c");
    EXPECT_EQ((std::vector<std::string>{"x", "y", "z"}), keys_in_order(c));
    EXPECT_EQ("9", value_of(c, "x"));
    EXPECT_EQ("3", value_of(c, "y"));
    EXPECT_EQ("4", value_of(c, "z"));
    EXPECT_EQ((std::vector<std::string>{"p1", "p2"}), parents_of(c));
    // The parents keep their own values.
    EXPECT_EQ("1", value_of(sect("p1"), "x"));
    EXPECT_EQ("2", value_of(sect("p1"), "y"));
    EXPECT_EQ("", ltx_check_store(&data));
}

// Each generation sees what its parent had at its header, and a child's own line changes
// neither its parent nor the generation above.
TEST_F(ltx_files, a_chain_of_three_sees_the_top_through_the_middle) {
    ASSERT_EQ(0, load(write("f.ltx", "[top]\nclass = E_STLK\nadditional_inventory_weight = 10\n"
                                     "[mid]:top\nadditional_inventory_weight = 20\n"
                                     "[leaf]:mid\nown = 1\nclass = EQU_MLTR\n")));
    using v = std::vector<std::string>;
    EXPECT_EQ((v{"class", "additional_inventory_weight", "own"}), keys_in_order(sect("leaf")));
    EXPECT_EQ("EQU_MLTR", value_of(sect("leaf"), "class"));
    EXPECT_EQ("20", value_of(sect("leaf"), "additional_inventory_weight"));
    EXPECT_EQ("E_STLK", value_of(sect("mid"), "class"));
    EXPECT_EQ("10", value_of(sect("top"), "additional_inventory_weight"));
    EXPECT_EQ("<no line>", value_of(sect("mid"), "own"));
    EXPECT_EQ((v{"mid"}), parents_of(sect("leaf")));
    EXPECT_EQ("", ltx_check_store(&data));
}

TEST_F(ltx_files, includes_are_found_through_backslashes_and_case) {
    write("Items/Weapons/guns.ltx", "[gun]\nk = 1\n#include \"..\\ammo\\Box.LTX\"\n");
    write("Items/ammo/box.ltx", "[box]\nk = 2\n");
    std::string out;
    ASSERT_EQ(0, load(write("main.ltx", "#include \"items\\weapons\\Guns.ltx\"\n[after]\n"), &out));
    EXPECT_EQ("", out);
    EXPECT_EQ("1", value_of(sect("gun"), "k"));
    EXPECT_EQ("2", value_of(sect("box"), "k"));
    EXPECT_NE(nullptr, sect("after"));
}

TEST_F(ltx_files, a_missing_include_is_reported_and_the_including_file_goes_on) {
    std::string path = write("main.ltx", "[a]\n#include \"sub\\nope.ltx\"\nk = 1\n[b]\n");
    std::string out;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(0, load(path, &out));
    EXPECT_EQ("Error opening file '" + dir + "/sub\\nope.ltx': " + strerror(ENOENT) + "\n", out);
    EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
    EXPECT_EQ("1", value_of(sect("a"), "k"));
    EXPECT_NE(nullptr, sect("b"));
}

// The pending section is registered at the directive: a duplicate there fails the including
// file before the included one is read.
TEST_F(ltx_files, a_duplicate_at_a_directive_fails_before_the_include_is_read) {
    write("inc.ltx", "[inc]\n");
    std::string path = write("main.ltx", "[a]\n[a]\n#include \"inc.ltx\"\n");
    std::string out;
    EXPECT_EQ(1, load(path, &out));
    EXPECT_EQ("ERROR: duplicate section 'a' found while loading " + path + "\n", out);
    EXPECT_EQ(nullptr, sect("inc"));
}

TEST_F(ltx_files, include_cycles_end_with_a_message) {
    struct {
        const char *file;
        const char *text;
        const char *message_path; // the include path that closed the cycle
    } cases[] = {
        {"self.ltx", "[s]\n#include \"self.ltx\"\nk = 1\n", "self.ltx"},
        {"one.ltx", "[s]\n#include \"sub/two.ltx\"\nk = 1\n", "sub/../one.ltx"},
    };
    write("sub/two.ltx", "[t]\n#include \"../one.ltx\"\nj = 2\n");
    for (const auto &c : cases) {
        ltx_clear_data(&data);
        ltx_init_data(&data);
        std::string out;
        EXPECT_EQ(0, load(write(c.file, c.text), &out)) << c.file;
        EXPECT_EQ("ERROR: include cycle: '" + dir + "/" + c.message_path +
                      "' is already being loaded\n",
                  out);
        EXPECT_EQ("1", value_of(sect("s"), "k"));
    }
    EXPECT_EQ("2", value_of(sect("t"), "j"));
}

// Lines after a directive go to the section that was current before it, which is registered by
// then and may have lent its value to a child inside the include. Each child must keep the value
// it borrowed, the one read with the line and a later one alike; the section's keys in order must
// cover the new line.
TEST_F(ltx_files, lines_after_a_directive_extend_the_registered_section) {
    write("child.ltx", "[child]:base\n");
    write("child2.ltx", "[child2]:base\n");
    ASSERT_EQ(0, load(write("main.ltx", "[base]\nclass = E_STLK\n#include \"child.ltx\"\n"
                                        "class = EQU_MLTR\nnew = 1\n#include \"child2.ltx\"\n"
                                        "class = LAST\n[grandchild]:base\n")));
    ltx_sect *base = sect("base");
    EXPECT_EQ((std::vector<std::string>{"class", "new"}), keys_in_order(base));
    EXPECT_EQ("LAST", value_of(base, "class"));
    EXPECT_EQ("E_STLK", value_of(sect("child"), "class"));
    EXPECT_EQ("<no line>", value_of(sect("child"), "new"));
    EXPECT_EQ("EQU_MLTR", value_of(sect("child2"), "class"));
    EXPECT_EQ("LAST", value_of(sect("grandchild"), "class"));
    EXPECT_EQ("1", value_of(sect("grandchild"), "new"));
    EXPECT_EQ("", ltx_check_store(&data));
}

// A section's table is sized for the lines of its own text; a later parent's lines come on top
// of them, and every key stays found, in order.
TEST_F(ltx_files, a_section_holds_more_lines_than_its_text_through_a_later_parent) {
    std::string text = "[first]\na = 1\n[second]\n";
    std::vector<std::string> expected = {"a"};
    for (int i = 0; i < 300; i++) {
        text += "p" + std::to_string(i) + " = " + std::to_string(i) + "\n";
        expected.push_back("p" + std::to_string(i));
    }
    text += "[child]:first,second\n";
    for (int i = 0; i < 10; i++) {
        text += "own" + std::to_string(i) + " = x\n";
        expected.push_back("own" + std::to_string(i));
    }
    ASSERT_EQ(0, load(write("main.ltx", text)));
    EXPECT_EQ(expected, keys_in_order(sect("child")));
    EXPECT_EQ("299", value_of(sect("child"), "p299"));
    EXPECT_EQ("x", value_of(sect("child"), "own9"));
    EXPECT_EQ("", ltx_check_store(&data));
}

} // namespace

namespace {

// Children see a parent as it stood at their header, however they inherit: first parent or a
// later one, directly or through a child of it, with keys of their own given over inherited
// ones. The parent then changes and gains a key after the directive; only a section whose
// header comes later sees that.
TEST_F(ltx_files, every_heir_keeps_what_it_saw_when_the_parent_changes_later) {
    write("kids.ltx", "[other]\nw = 5\nz = 6\n"
                      "[child]:base\nown = 2\n"
                      "[grand]:child\n"
                      "[over]:base\nw = 9\nclass = OWN\n"
                      "[two]:child,other\n"
                      "[second]:other,base\n");
    ASSERT_EQ(0, load(write("main.ltx", "[base]\nclass = E_STLK\nw = 1\n#include \"kids.ltx\"\n"
                                        "class = CHANGED\nadded = 3\n[after]:base\n")));
    using v = std::vector<std::string>;
    struct {
        const char *sect;
        v keys;
        v values; // of the keys, in order
    } cases[] = {
        {"base", {"class", "w", "added"}, {"CHANGED", "1", "3"}},
        {"child", {"class", "w", "own"}, {"E_STLK", "1", "2"}},
        {"grand", {"class", "w", "own"}, {"E_STLK", "1", "2"}},
        {"over", {"class", "w"}, {"OWN", "9"}},
        {"two", {"class", "w", "own", "z"}, {"E_STLK", "5", "2", "6"}},
        {"second", {"w", "z", "class"}, {"1", "6", "E_STLK"}},
        {"after", {"class", "w", "added"}, {"CHANGED", "1", "3"}},
    };
    for (const auto &c : cases) {
        ltx_sect *s = sect(c.sect);
        EXPECT_EQ(c.keys, keys_in_order(s)) << c.sect;
        v values;
        for (const std::string &key : c.keys) {
            values.push_back(value_of(s, key));
        }
        EXPECT_EQ(c.values, values) << c.sect;
    }
    EXPECT_EQ("", ltx_check_store(&data));
}

} // namespace
