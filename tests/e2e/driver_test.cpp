// The driver as a user meets it: the command line, the settings file beside the tool, the
// order of loading and rewriting, and the messages and exit status of each failure.
#include "tests/e2e/harness.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

const char *const items_text = "[coat]\n"
                               "class = E_STLK\n"
                               "additional_inventory_weight = 10\n"
                               "additional_inventory_weight2 = 20\n";

class driver : public e2e_fixture {};

// The usage line names the tool as it was started, and so does the hint to --help after it.
TEST_F(driver, without_files_prints_the_usage_line_with_the_tools_name) {
    const struct {
        const char *argv0;
        const char *out;
    } cases[] = {
        {"", "USAGE: fixer file1 [file2 ...]\nRun 'fixer --help' for the options.\n"},
        {"C:\\tools\\fixer.exe",
         "USAGE: fixer file1 [file2 ...]\nRun 'fixer --help' for the options.\n"},
        {"../bin.d/tarnvel",
         "USAGE: tarnvel file1 [file2 ...]\nRun 'tarnvel --help' for the options.\n"},
    };
    for (const auto &c : cases) {
        if (*c.argv0 && !e2e_native())
            continue; // a runner in front of the tool chooses argv[0] itself
        e2e_options opts;
        opts.argv0 = c.argv0;
        e2e_result r = e2e_run(&tree, {}, opts);
        EXPECT_EQ(1, r.status) << c.argv0;
        EXPECT_EQ(c.out, r.out) << c.argv0;
        EXPECT_EQ("", r.err) << c.argv0;
    }
}

// Every load failure ends the run before any file is rewritten: the files named before the
// failing one are untouched too, and no backup appears.
TEST_F(driver, a_load_failure_touches_no_named_file) {
    e2e_write(&tree, "items.ltx", items_text);
    e2e_write(&tree, "folder/keep.ltx", "[keep]\n");
    const struct {
        const char *name;
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {"missing file",
         {"items.ltx", "none.ltx"},
         "Error opening file 'none.ltx': No such file or directory\nError loading none.ltx\n"},
        {"folder",
         {"items.ltx", "folder"},
         "Error opening file 'folder': Is a directory\nError loading folder\n"},
        {"named twice",
         {"items.ltx", "items.ltx"},
         "ERROR: duplicate section 'coat' found while loading items.ltx\n"
         "Error loading items.ltx\n"},
        {"wildcard matching nothing",
         {"items.ltx", "none*.ltx"},
         "Error opening file 'none*.ltx'" + e2e_unmatched_pattern_text() +
             "Error loading none*.ltx\n"},
    };
    auto before = e2e_snapshot(&tree);
    for (const auto &c : cases) {
        e2e_result r = e2e_run(&tree, c.args);
        EXPECT_EQ(1, r.status) << c.name;
        EXPECT_EQ(c.out, r.out) << c.name;
        EXPECT_EQ("", r.err) << c.name;
        EXPECT_EQ(before, e2e_snapshot(&tree)) << c.name;
    }
}

// Options come before the file names: help and version exit with 0 and touch nothing, even
// with no settings file; an unknown option fails with the usage and reads nothing; from the
// first file name on (or after "--"), every argument is a file name.
TEST_F(driver, options_before_the_file_names) {
    const std::string usage = "USAGE: fixer [options] [--] file1 [file2 ...]\n";
    const std::string unknown = "ERROR: unknown option '";
    const std::string jobs = "ERROR: invalid --jobs '";
    const std::string range = ": give a number from 1 to 64\n";
    const std::string together =
        "ERROR: options '--dry-run' and '--restore' cannot be given together\n";
    const std::string no_files =
        "USAGE: fixer file1 [file2 ...]\nRun 'fixer --help' for the options.\n";
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out_start; // the output starts so
        std::string out_has;   // and holds this
        bool loads;            // the run reads files (without the settings file it fails at it)
    } cases[] = {
        {{"--help"}, 0, usage, "\nSettings: ./fixer.ltx\n", false},
        {{"-h", "items.ltx"}, 0, usage, "\nSettings: ./fixer.ltx\n", false},
        {{"--version", "--help"}, 0, usage, "  --version ", false},
        {{"--version"}, 0, std::string("tarnvel ") + TARNVEL_VERSION + "\n", "", false},
        {{"--bogus", "items.ltx"}, 1, unknown + "--bogus'\n" + usage, "  -h, --help ", false},
        {{"--help", "--helpme"}, 1, unknown + "--helpme'\n" + usage, "  --version ", false},
        {{"-v"}, 1, unknown + "-v'\n" + usage, "  --version ", false},
        {{"--Help"}, 1, unknown + "--Help'\n" + usage, "  --version ", false},
        {{"-"}, 1, unknown + "-'\n" + usage, "  --version ", false},
        {{"--"}, 1, no_files, "", false},
        {{"--help"}, 0, usage, "  --jobs N ", false},
        {{"--jobs", "0", "items.ltx"}, 1, jobs + "0'" + range + usage, "  --jobs N ", false},
        {{"--jobs", "65", "items.ltx"}, 1, jobs + "65'" + range + usage, "  --jobs N ", false},
        {{"--jobs", "2x", "items.ltx"}, 1, jobs + "2x'" + range + usage, "  --jobs N ", false},
        {{"--jobs", "-1", "items.ltx"}, 1, jobs + "-1'" + range + usage, "  --jobs N ", false},
        {{"--jobs"}, 1, jobs + "'" + range + usage, "  --jobs N ", false},
        {{"--jobs", "99999999999", "items.ltx"},
         1,
         jobs + "99999999999'" + range + usage,
         "  --jobs N ",
         false},
        {{"--jobs", "3"}, 1, no_files, "", false},
        // A dry run has nothing to say about undoing a run: the pair is refused, in either
        // order, and the backup stays where it is.
        {{"--dry-run", "--restore", "items.ltx"}, 1, together + usage, "  --restore ", false},
        {{"--restore", "--dry-run", "items.ltx"}, 1, together + usage, "  --restore ", false},
        {{"items.ltx", "--help"},
         1,
         "Error opening file '--help': No such file or directory\nError loading --help\n",
         "",
         true},
        {{"--", "--version"},
         1,
         "Error opening file '--version': No such file or directory\nError loading --version\n",
         "",
         true},
    };
    e2e_write(&tree, "items.ltx", items_text);
    e2e_write(&tree, "items.ltx.bak", "; a backup that a restore would put back\n");
    auto before = e2e_snapshot(&tree);
    for (bool settings : {true, false}) {
        if (!settings) {
            ASSERT_EQ(0, remove((tree.dir + "/fixer.ltx").c_str()));
            before = e2e_snapshot(&tree);
        }
        for (const auto &c : cases) {
            if (!settings && c.loads)
                continue;
            std::string what = c.args[0] + (settings ? "" : ", no settings file");
            e2e_result r = e2e_run(&tree, c.args);
            EXPECT_EQ(c.status, r.status) << what << "\n" << r.out << r.err;
            if (c.out_has.empty()) {
                EXPECT_EQ(c.out_start, r.out) << what;
            } else {
                EXPECT_EQ(c.out_start, r.out.substr(0, c.out_start.size())) << what;
                EXPECT_NE(std::string::npos, r.out.find(c.out_has)) << what << "\n" << r.out;
            }
            EXPECT_EQ("", r.err) << what;
            EXPECT_EQ(before, e2e_snapshot(&tree)) << what;
        }
    }
    // A longer word that starts like an option is no request for help (it is a file name, or
    // an option the tool does not know).
    e2e_result r = e2e_run(&tree, {"--helpme"});
    EXPECT_EQ(1, r.status) << r.out << r.err;
    EXPECT_EQ(std::string::npos, r.out.find("\nSettings: ")) << r.out;
}

// After "--", a name that starts with "-" is a file like any other, and is rewritten.
TEST_F(driver, a_file_named_like_an_option_after_the_end_of_the_options) {
    e2e_write(&tree, "-x.ltx", items_text);
    e2e_result r = e2e_run(&tree, {"--", "-x.ltx"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("Modifying -x\n", r.out);
    EXPECT_EQ(items_text, e2e_read(&tree, "-x.ltx.bak"));
    EXPECT_NE(std::string::npos, e2e_read(&tree, "-x.ltx").find("[coat_v0]:coat"));
}

TEST_F(driver, a_missing_settings_file_fails_before_any_named_file_is_read) {
    e2e_tree_destroy(&tree);
    e2e_tree_create(&tree);
    e2e_write(&tree, "items.ltx", items_text);
    e2e_result r = e2e_run(&tree, {"items.ltx", "none.ltx"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("Error opening file './fixer.ltx': No such file or directory\n"
              "Error loading ./fixer.ltx\n",
              r.out);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(items_text, e2e_read(&tree, "items.ltx"));
    EXPECT_FALSE(e2e_exists(&tree, "items.ltx.bak"));
}

TEST_F(driver, modifying_shows_the_file_name_without_folder_or_extension) {
    e2e_write(&tree, "sub/items.ltx", items_text);
    // On POSIX a backslash is part of a file name, yet the tool still takes it as a separator
    // when it shows the name.
    e2e_write(&tree, "sub\\weapons.v2.ltx", "[gun]\n");
    e2e_result r = e2e_run(&tree, {"sub/items.ltx", "sub\\weapons.v2.ltx"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("Modifying items\nModifying weapons.v2\n", r.out);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(items_text, e2e_read(&tree, "sub/items.ltx.bak"));
    EXPECT_EQ("[gun]\n", e2e_read(&tree, "sub\\weapons.v2.ltx.bak"));
}

// No shell stands between the harness and the tool, so the tool itself expands the pattern.
TEST_F(driver, expands_wildcards_itself_in_byte_order) {
    if (e2e_windows())
        GTEST_SKIP() << "B.ltx and b.ltx are one file on Windows (see windows_test.cpp)";
    for (const char *name : {"items/b.ltx", "items/a.ltx", "items/B.ltx", "items/_c.ltx"})
        e2e_write(&tree, name, std::string("[") + name + "]\n");
    e2e_write(&tree, "items/note.txt", "not matched");
    e2e_result r = e2e_run(&tree, {"items/?.ltx", "items/_*"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("Modifying B\nModifying a\nModifying b\nModifying _c\n", r.out);
    for (const char *bak : {"items/a.ltx.bak", "items/b.ltx.bak", "items/B.ltx.bak"})
        EXPECT_TRUE(e2e_exists(&tree, bak)) << bak;
    EXPECT_FALSE(e2e_exists(&tree, "items/note.txt.bak"));
}

// A rewrite failure stops the run at that file: the files before it are rewritten, those after
// it are untouched.
TEST_F(driver, a_rewrite_failure_stops_the_run_at_that_file) {
    e2e_write(&tree, "a.ltx", "[a]\n");
    e2e_write(&tree, "b.ltx", "[b]\n");
    e2e_write(&tree, "b.ltx.bak", "old backup\n");
    e2e_write(&tree, "c.ltx", "[c]\n");
    e2e_result r = e2e_run(&tree, {"a.ltx", "b.ltx", "c.ltx"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("Modifying a\nModifying b\nError renaming b.ltx to b.ltx.bak: File exists\n"
              "Error adjusting b.ltx\n",
              r.out);
    EXPECT_EQ("", r.err);
    std::map<std::string, std::string> want = {{"fixer.ltx", e2e_settings()}, {"a.ltx", "[a]\n"},
                                               {"a.ltx.bak", "[a]\n"},        {"b.ltx", "[b]\n"},
                                               {"b.ltx.bak", "old backup\n"}, {"c.ltx", "[c]\n"}};
    EXPECT_EQ(want, e2e_snapshot(&tree));
}

// Started through PATH, argv[0] holds no folder: the tool asks the OS where it is and reads
// the settings beside itself, named by their full path.
TEST_F(driver, a_tool_found_through_path_reads_the_settings_beside_itself) {
    if (!e2e_native())
        GTEST_SKIP() << "needs the native binary";
    e2e_write(&tree, "items.ltx", items_text);
    e2e_options opts;
    opts.via_path = true;
    opts.copy_tool = true; // a symbolic link would lead the OS to the build folder
    e2e_write(&tree, "fixer.ltx", e2e_settings("_w%d", "0"));
    e2e_result r = e2e_run(&tree, {"items.ltx"}, opts);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("Modifying items\n", r.out);
    EXPECT_NE(std::string::npos, e2e_read(&tree, "items.ltx").find("[coat_w0]:coat"));

    e2e_write(&tree, "items.ltx", items_text);
    ASSERT_EQ(0, remove((tree.dir + "/fixer.ltx").c_str()));
    r = e2e_run(&tree, {"items.ltx"}, opts);
    std::string settings = tree.dir + "/fixer.ltx";
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("Error opening file '" + settings + "': No such file or directory\nError loading " +
                  settings + "\n",
              r.out);
}

} // namespace
