// What a Windows user does that a Linux user rarely does: a wildcard left for the tool to
// expand, paths written with "\\", files dropped onto the tool (absolute paths with a drive),
// and files with bytes that a text-mode runtime would change. Every case runs against both
// builds with one expectation; the harness makes up for the ways the two rightly differ.
#include "tests/e2e/harness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

std::string item(const std::string &name, const std::string &eol = "\n") {
    return "[" + name + "]" + eol + "class = E_STLK" + eol + "additional_inventory_weight = 1" +
           eol + "additional_inventory_weight2 = 2" + eol;
}

// The variants of item() under e2e_settings("_v%d", "0"): variant 0 only.
std::string variant0(const std::string &name, const std::string &eol = "\n") {
    return e2e_variant(name, "_v0", "1.0", "2.0", eol);
}

class windows : public ::testing::Test {
  protected:
    e2e_tree tree;
    void SetUp() override {
        e2e_tree_create(&tree);
        e2e_write(&tree, "fixer.ltx", e2e_settings("_v%d", "0"));
    }
    void TearDown() override { e2e_tree_destroy(&tree); }
};

// A pattern that reaches the tool unexpanded (no shell) becomes the matching files, each loaded
// and rewritten once, in name order. The names sort alike by bytes and ignoring case.
TEST_F(windows, a_wildcard_becomes_each_matching_file_once) {
    for (const char *name : {"c2", "a", "c10", "b"})
        e2e_write(&tree, std::string("items\\") + name + ".ltx", item(name));
    e2e_write(&tree, "items\\note.txt", "not matched\n");
    e2e_write(&tree, "more/x.ltx", "[x]\n");
    e2e_result r = e2e_run(&tree, {"items\\*.ltx", "more/?.ltx"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("Modifying a\nModifying b\nModifying c10\nModifying c2\nModifying x\n", r.out);
    EXPECT_EQ("", r.err);
    for (const char *name : {"a", "b", "c10", "c2"}) {
        std::string path = std::string("items\\") + name + ".ltx";
        EXPECT_EQ(item(name) + variant0(name), e2e_read(&tree, path)) << path;
        EXPECT_EQ(item(name), e2e_read(&tree, path + ".bak")) << path;
    }
    EXPECT_EQ("[x]\n", e2e_read(&tree, "more/x.ltx.bak"));
    EXPECT_FALSE(e2e_exists(&tree, "items\\note.txt.bak"));
}

// Files dropped onto the tool arrive as absolute paths, on Windows with a drive and "\\"; the
// backup goes beside each file, and includes written with "\\" are found from the including
// file's folder.
TEST_F(windows, dropped_files_and_backslash_includes_reach_the_right_files) {
    const std::string items = "#include \"base.ltx\"\n[coat]:base\n"
                              "additional_inventory_weight = 1\nadditional_inventory_weight2 = 2\n";
    const std::string outfits = "#include \"configs\\sub\\hood.ltx\"\n[vest]:hood\n";
    e2e_write(&tree, "game/configs/base.ltx", "[base]\nclass = E_STLK\n");
    e2e_write(&tree, "game/configs/items.ltx", items);
    e2e_write(&tree, "game/configs/sub/hood.ltx", item("hood"));
    e2e_write(&tree, "game/outfits.ltx", outfits);
    auto before = e2e_snapshot(&tree);
    e2e_result r = e2e_run(&tree, {e2e_abs_path(&tree, "game/configs/items.ltx"),
                                   e2e_abs_path(&tree, "game/outfits.ltx")});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("Modifying items\nModifying outfits\n", r.out);
    EXPECT_EQ("", r.err);
    auto want = before;
    want["game/configs/items.ltx"] = items + variant0("coat");
    want["game/configs/items.ltx.bak"] = items;
    want["game/outfits.ltx"] = outfits + variant0("vest");
    want["game/outfits.ltx.bak"] = outfits;
    EXPECT_EQ(want, e2e_snapshot(&tree));
}

// Files are bytes on every OS: a Ctrl-Z byte does not end the file, an LF file gains no CR, and
// a CR LF file keeps its CR LF with generated lines to match.
TEST_F(windows, every_byte_is_kept_whatever_the_line_breaks) {
    const struct {
        const char *what;
        std::string input;
        std::string output;
    } cases[] = {
        {"LF, Ctrl-Z inside", "; before \x1a after\n" + item("a") + "\x1a\n" + item("b"),
         "; before \x1a after\n" + item("a") + "\x1a\n" + variant0("a") + item("b") +
             variant0("b")},
        {"CR LF, last line without break", item("c", "\r\n") + "; end",
         item("c", "\r\n") + "; end\r\n" + variant0("c", "\r\n")},
    };
    for (const auto &c : cases) {
        e2e_write(&tree, "items.ltx", c.input);
        e2e_result r = e2e_run(&tree, {"items.ltx"});
        EXPECT_EQ(0, r.status) << c.what << "\n" << r.out << r.err;
        EXPECT_EQ(c.output, e2e_read(&tree, "items.ltx")) << c.what;
        EXPECT_EQ(c.input, e2e_read(&tree, "items.ltx.bak")) << c.what;
        ASSERT_EQ(0, std::remove((tree.dir + "/items.ltx.bak").c_str()));
    }
}

} // namespace
