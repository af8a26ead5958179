// Loading as a user meets it: what the reader's messages look like between the driver's, which
// failures end the run, and which bytes of a line count as its content.
#include "tests/e2e/harness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

const std::string item = "class = E_STLK\n"
                         "additional_inventory_weight = 10\n"
                         "additional_inventory_weight2 = 20\n";

// One variant (num_sections = 0) keeps the expected texts short.
std::string variant(const std::string &name, const char *eol = "\n") {
    return e2e_variant(name, "_v0", "10.0", "20.0", eol);
}

struct load_case {
    const char *name;
    std::map<std::string, std::string> files;
    std::vector<std::string> args;
    e2e_options opts;
    int status;
    std::string out; // standard error stays empty
};

void run_cases(const std::vector<load_case> &cases) {
    for (const load_case &c : cases) {
        e2e_scratch tree;
        e2e_write(&tree, "fixer.ltx", e2e_settings("_v%d", "0"));
        for (const auto &f : c.files) {
            e2e_write(&tree, f.first, f.second);
        }
        auto before = e2e_snapshot(&tree);
        e2e_result r = e2e_run(&tree, c.args, c.opts);
        EXPECT_EQ(c.status, r.status) << c.name;
        EXPECT_EQ(c.out, r.out) << c.name;
        EXPECT_EQ("", r.err) << c.name;
        if (c.status != 0) {
            EXPECT_EQ(before, e2e_snapshot(&tree)) << c.name;
        }
    }
}

TEST(load, failures_end_the_run_and_unknown_parents_do_not) {
    e2e_options read_error;
    read_error.test_build = true;
    read_error.fail_kind = "read";
    read_error.fail_op = 3; // the settings file takes two reads, the data and its end
    run_cases({
        {"duplicate inside one file",
         {{"a.ltx", "[a]\n[b]\n[a]\n"}, {"b.ltx", "[c]\n"}},
         {"a.ltx", "b.ltx"},
         {},
         1,
         "ERROR: duplicate section 'a' found while loading a.ltx\nError loading a.ltx\n"},
        {"duplicate in the settings file",
         {{"fixer.ltx", e2e_settings() + "[tarnvel]\n"}, {"a.ltx", "[a]\n"}},
         {"a.ltx"},
         {},
         1,
         "ERROR: duplicate section 'tarnvel' found while loading ./fixer.ltx\n"
         "Error loading ./fixer.ltx\n"},
        {"read error",
         {{"a.ltx", "[a]\n"}},
         {"a.ltx"},
         read_error,
         1,
         "Error reading file 'a.ltx': Input/output error\nError loading a.ltx\n"},
        {"unknown parent",
         {{"a.ltx", "[a]:none, ,b\n[b]\n"}},
         {"a.ltx"},
         {},
         0,
         "ERROR: 'a' inherits from unknown section 'none'\n"
         "ERROR: 'a' inherits from unknown section ''\n"
         "ERROR: 'a' inherits from unknown section 'b'\n"
         "Modifying a\n"},
    });
}

// A file written over in place after the load (the same file, its size the same or not, its
// modification time put back or not) is not rewritten: its variants would come from weights it
// no longer has. The run fails there as before a backup, with the file as the user left it. The
// file was last written long before the run, so that any edit changes its times, however coarse
// the file system's clock.
TEST(load, a_file_edited_after_the_load_is_not_rewritten) {
    const std::string text = "[coat]\n" + item;
    const std::string changed = "Modifying a\nERROR: 'a.ltx' changed after it was loaded; run "
                                "again\nError adjusting a.ltx\n";
    struct {
        const char *name;
        std::string edit; // written over the file's start at the rewrite's open
        bool keep_time;   // the edit puts the modification time back
    } cases[] = {
        {"same size", "[cape]", false},
        {"same size, time put back", "[cape]", true},
        {"longer", "[cape]\n" + item + "k = 1\n", false},
        {"not edited", "", false},
    };
    for (const auto &c : cases) {
        e2e_scratch tree;
        e2e_write(&tree, "fixer.ltx", e2e_settings("_v%d", "0"));
        e2e_write(&tree, "a.ltx", text);
        std::filesystem::last_write_time(tree.dir + "/a.ltx",
                                         std::filesystem::file_time_type::clock::now() -
                                             std::chrono::hours(1));
        e2e_options opts;
        opts.test_build = true;
        opts.fail_kind = "open";
        opts.fail_op = 3; // the settings file's, the load's, then the rewrite's own
        opts.pass = true;
        opts.edit = c.edit.empty() ? "" : "a.ltx";
        opts.edit_text = c.edit;
        opts.edit_keep_time = c.keep_time;
        e2e_result r = e2e_run(&tree, {"a.ltx"}, opts);
        std::map<std::string, std::string> expect = {{"fixer.ltx", e2e_settings("_v%d", "0")}};
        if (c.edit.empty()) {
            EXPECT_EQ(0, r.status) << c.name;
            EXPECT_EQ("Modifying a\n", r.out) << c.name;
            expect["a.ltx"] = text + variant("coat");
            expect["a.ltx.bak"] = text;
        } else {
            std::string edited =
                c.edit + (c.edit.size() < text.size() ? text.substr(c.edit.size()) : "");
            EXPECT_EQ(1, r.status) << c.name;
            EXPECT_EQ(changed, r.out) << c.name;
            expect["a.ltx"] = edited;
        }
        EXPECT_TRUE(e2e_snapshot(&tree) == expect) << c.name;
    }
}

// The content of a line ends at CR, LF or NUL, and only ASCII white space is trimmed: a value
// ending in a non-breaking space (0xA0 in Windows-1251) is another class.
TEST(load, line_content_ends_at_breaks_and_nul_but_not_at_high_bytes) {
    const std::string crlf = "[coat]\r\nclass = E_STLK\r\nadditional_inventory_weight = 10\r\n"
                             "additional_inventory_weight2 = 20\r\n";
    const std::string nul = std::string("[coat]\nclass = E_STLK\0junk\n", 27) +
                            "additional_inventory_weight = 10\nadditional_inventory_weight2 = 20\n";
    const std::string high = "[coat]\nclass = E_STLK\xA0\nadditional_inventory_weight = 10\n"
                             "additional_inventory_weight2 = 20\n";
    struct {
        const char *name;
        std::string text;
        std::string rewritten;
    } cases[] = {
        {"CR LF", crlf, crlf + variant("coat", "\r\n")},
        {"NUL", nul, nul + variant("coat")},
        {"0xA0", high, high},
    };
    for (const auto &c : cases) {
        e2e_scratch tree;
        e2e_write(&tree, "fixer.ltx", e2e_settings("_v%d", "0"));
        e2e_write(&tree, "a.ltx", c.text);
        e2e_result r = e2e_run(&tree, {"a.ltx"});
        EXPECT_EQ(0, r.status) << c.name;
        EXPECT_EQ("Modifying a\n", r.out) << c.name;
        EXPECT_EQ(c.rewritten, e2e_read(&tree, "a.ltx")) << c.name;
    }
}

// A physical line longer than a piece is read as several lines; a header at the start of a
// later piece opens a section for the reader just as it starts a chunk for the rewriter.
TEST(load, a_header_at_a_piece_boundary_counts_for_reader_and_rewriter_alike) {
    const std::string text = ";" + std::string(998, 'x') + "[coat]\n" + item;
    e2e_scratch tree;
    e2e_write(&tree, "fixer.ltx", e2e_settings("_v%d", "0"));
    e2e_write(&tree, "a.ltx", text);
    e2e_result r = e2e_run(&tree, {"a.ltx"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("Modifying a\n", r.out);
    EXPECT_EQ(text + variant("coat"), e2e_read(&tree, "a.ltx"));
}

} // namespace
