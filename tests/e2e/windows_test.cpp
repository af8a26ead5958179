// What a Windows user does that a Linux user rarely does: a wildcard left for the tool to
// expand, paths written with "\\", files dropped onto the tool (absolute paths with a drive),
// and files with bytes that a text-mode runtime would change. Every case runs against both
// builds with one expectation; the harness makes up for the ways the two rightly differ.
#include "tests/e2e/harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

std::string item(const std::string &name, const std::string &eol = "\n") {
    return "[" + name + "]" + eol + "class = E_STLK" + eol + "additional_inventory_weight = 1" +
           eol + "additional_inventory_weight2 = 2" + eol;
}

// The variants of item() under e2e_settings("_v%d", "0"): variant 0 only.
std::string variant0(const std::string &name, const std::string &eol = "\n") {
    return e2e_variant(name, "_v0", "1.0", "2.0", eol);
}

// One variant per item (num_sections = 0) keeps the expected texts short.
class windows : public e2e_fixture {
  protected:
    windows() { settings = e2e_settings("_v%d", "0"); }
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

// Started from Explorer, the tool has a console window of its own, which would close at its
// end before its messages could be read: it waits for a key, with a line saying so, whether the
// run succeeded or failed. From a console that is open already, or with its input or its
// output redirected, it never waits (a row that waited would run into its time limit, as no
// key is typed). A terminal on Linux stays open after the tool: it never waits there.
TEST_F(windows, waits_for_a_key_only_in_a_console_window_of_its_own) {
    const std::string wait_line = "Press a key to close this window.\n";
    e2e_write(&tree, "items.ltx", item("a"));
    const struct {
        const char *name;
        std::vector<std::string> args;
        bool console, console_input, from_shell, waits;
        int status;
        std::string out;
    } cases[] = {
        {"a window of its own", {"items.ltx"}, true, true, false, true, 0, "Modifying items\n"},
        {"a window of its own, a failed run",
         {"none.ltx"},
         true,
         true,
         false,
         true,
         1,
         "Error opening file 'none.ltx': No such file or directory\nError loading none.ltx\n"},
        {"an open console", {"items.ltx"}, true, true, true, false, 0, "Modifying items\n"},
        {"output redirected", {"items.ltx"}, false, true, false, false, 0, "Modifying items\n"},
        {"input redirected", {"items.ltx"}, true, false, false, false, 0, "Modifying items\n"},
    };
    for (const auto &c : cases) {
        e2e_write(&tree, "items.ltx", item("a"));
        remove((tree.dir + "/items.ltx.bak").c_str());
        e2e_options opts;
        opts.console = c.console;
        opts.console_input = c.console_input;
        opts.from_shell = c.from_shell;
        bool waits = c.waits && e2e_windows();
        if (waits)
            opts.key_after = wait_line.substr(0, wait_line.size() - 1);
        opts.timeout_s = 30;
        e2e_result r = e2e_run(&tree, c.args, opts);
        EXPECT_EQ(c.status, r.status) << c.name << "\n" << r.out << r.err;
        EXPECT_EQ(c.out + (waits ? wait_line : ""), r.out) << c.name;
        if (c.status == 0) {
            EXPECT_EQ(item("a") + variant0("a"), e2e_read(&tree, "items.ltx")) << c.name;
        }
    }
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

// A file without write permission (on Windows: with the read-only flag) is rewritten like any
// other, its original kept in the backup. On Windows it takes the way without hard links: no
// rename could replace a read-only file, nor could its second name be removed again.
TEST_F(windows, a_read_only_file_is_rewritten_with_its_backup) {
    e2e_write(&tree, "items.ltx", item("coat"));
    ASSERT_EQ(0, chmod((tree.dir + "/items.ltx").c_str(), 0444));
    e2e_result r = e2e_run(&tree, {"items.ltx"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("Modifying items\n", r.out);
    EXPECT_EQ(item("coat") + variant0("coat"), e2e_read(&tree, "items.ltx"));
    EXPECT_EQ(item("coat"), e2e_read(&tree, "items.ltx.bak"));
    EXPECT_FALSE(e2e_exists(&tree, "items.ltx.tv~"));
}

// Names in any script, as named files and through a wildcard: each is the file rewritten, and
// none of the look-alikes beside them (what a best-fit mapping to the ANSI code page would
// turn "Łuk" and the fullwidth "Ｆｕｌｌ" into) is touched. The names sort alike by UTF-8 bytes
// and as the file system lists them.
TEST(windows_names, every_name_opens_its_own_file_and_no_other) {
    const char *const names[] = {"plain", "é", "Łuk", "броня", "道具", "Ｆｕｌｌ"};
    const char *const look_alikes[] = {"Luk.ltx", "Full.ltx", "e.ltx", "?????.ltx"};
    const struct {
        const char *what;
        std::vector<std::string> args;
    } runs[] = {
        {"named",
         {"names/plain.ltx", "names/é.ltx", "names/Łuk.ltx", "names/броня.ltx", "names/道具.ltx",
          "names/Ｆｕｌｌ.ltx"}},
        {"wildcard", {"names/*.ltx"}},
    };
    for (const auto &run : runs) {
        e2e_scratch tree;
        e2e_write(&tree, "fixer.ltx", e2e_settings("_v%d", "0"));
        std::string out;
        for (const char *name : names) {
            e2e_write(&tree, std::string("names/") + name + ".ltx", item(name));
            out += std::string("Modifying ") + name + "\n";
        }
        for (const char *other : look_alikes) {
            if (run.args.size() > 1) // beside the named files, where the wildcard would match
                e2e_write(&tree, std::string("names/") + other, item("other"));
        }
        auto want = e2e_snapshot(&tree);
        e2e_result r = e2e_run(&tree, run.args);
        EXPECT_EQ(0, r.status) << run.what << "\n" << r.out << r.err;
        EXPECT_EQ(out, r.out) << run.what;
        EXPECT_EQ("", r.err) << run.what;
        for (const char *name : names) {
            std::string path = std::string("names/") + name + ".ltx";
            want[path + ".bak"] = want[path];
            want[path] += variant0(name);
        }
        EXPECT_EQ(want, e2e_snapshot(&tree)) << run.what;
    }
}

// Unpacked into a folder with such a name, the tool finds its settings beside itself.
TEST(windows_names, the_tool_in_a_folder_named_in_any_script_reads_its_settings) {
    e2e_scratch tree;
    e2e_write(&tree, "инструменты Łuk 道具/fixer.ltx", e2e_settings("_w%d", "0"));
    e2e_write(&tree, "items.ltx", item("coat"));
    e2e_options opts;
    opts.tool_dir = "инструменты Łuk 道具";
    e2e_result r = e2e_run(&tree, {"items.ltx"}, opts);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("Modifying items\n", r.out);
    EXPECT_EQ(item("coat") + e2e_variant("coat", "_w0", "1.0", "2.0"),
              e2e_read(&tree, "items.ltx"));
}

// An include name is bytes in its LTX file's encoding. Written in UTF-8, it is read as UTF-8;
// written in Windows-1251 (not UTF-8), it is read in the ANSI code page, which a Russian
// Windows has at 1251. A file in such a folder includes its neighbour by a bare name. Messages
// show the name as written. On Linux the same bytes name a folder of those bytes.
TEST(windows_names, include_names_in_utf8_and_in_the_ansi_code_page) {
    const std::string cp1251_name = "\xE1\xF0\xEE\xED\xFF"; // "броня" in Windows-1251
    const struct {
        const char *what;
        std::string locale;  // under Wine: the ANSI code page
        std::string written; // the folder's name in the include
        std::string on_disk; // the folder as the build's OS names it
    } cases[] = {
        {"UTF-8", "", "броня", "броня"},
        {"Windows-1251", "ru_RU.UTF-8", cp1251_name, e2e_windows() ? "броня" : cp1251_name},
    };
    for (const auto &c : cases) {
        if (e2e_windows() && !c.locale.empty() && !e2e_locale_installed(c.locale)) {
            ADD_FAILURE() << "locale " << c.locale << " is not installed (LOCPATH: "
                          << (getenv("LOCPATH") ? getenv("LOCPATH") : "") << ")";
            continue;
        }
        e2e_scratch tree;
        e2e_write(&tree, "fixer.ltx", e2e_settings("_v%d", "0"));
        const std::string items = "#include \"" + c.written + "\\base.ltx\"\n#include \"" +
                                  c.written + "\\none.ltx\"\n[coat]:hood\n";
        e2e_write(&tree, "items.ltx", items);
        e2e_write(&tree, c.on_disk + "/base.ltx", "#include \"hood.ltx\"\n[base]\n");
        e2e_write(&tree, c.on_disk + "/hood.ltx", item("hood"));
        auto want = e2e_snapshot(&tree);
        e2e_options opts;
        opts.locale = c.locale;
        e2e_result r = e2e_run(&tree, {"items.ltx"}, opts);
        EXPECT_EQ(0, r.status) << c.what << "\n" << r.out << r.err;
        EXPECT_EQ("Error opening file '" + c.written +
                      "\\none.ltx': No such file or directory\nModifying items\n",
                  r.out)
            << c.what;
        EXPECT_EQ("", r.err) << c.what;
        want["items.ltx.bak"] = items;
        want["items.ltx"] = items + variant0("coat");
        EXPECT_EQ(want, e2e_snapshot(&tree)) << c.what;
    }
}

// An include name that is neither UTF-8 nor valid in the ANSI code page (here a Japanese
// Windows, 932, where 0x81 starts a two-byte character that "." cannot end) has no exact name
// on Windows: its open fails with its message, and the file that a replacement character
// would name is not opened. On Linux the bytes name a file that is not there.
TEST(windows_names, an_include_name_without_exact_conversion_opens_nothing) {
    const std::string locale = "ja_JP.UTF-8";
    if (e2e_windows() && !e2e_locale_installed(locale))
        FAIL() << "locale " << locale << " is not installed";
    e2e_scratch tree;
    e2e_write(&tree, "fixer.ltx", e2e_settings("_v%d", "0"));
    const std::string items = item("hood") + "#include \"x\x81.ltx\"\n[coat]:hood\n";
    e2e_write(&tree, "items.ltx", items);
    for (const char *other : {"x・.ltx", "x?.ltx", "x\xEF\xBF\xBD.ltx", "x.ltx"})
        e2e_write(&tree, other, "[coat]\n");
    auto want = e2e_snapshot(&tree);
    e2e_options opts;
    opts.locale = locale;
    e2e_result r = e2e_run(&tree, {"items.ltx"}, opts);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("Error opening file 'x\x81.ltx'" + e2e_reason(e2e_windows() ? EILSEQ : ENOENT) +
                  "Modifying items\n",
              r.out);
    EXPECT_EQ("", r.err);
    want["items.ltx.bak"] = items;
    want["items.ltx"] = item("hood") + "#include \"x\x81.ltx\"\n" + variant0("hood") +
                        "[coat]:hood\n" + variant0("coat");
    EXPECT_EQ(want, e2e_snapshot(&tree));
}

// On a console, names read as they do in Explorer: UTF-8 names as themselves, and bytes of a
// file that are not UTF-8 (an include name written in Windows-1251) in the ANSI code page.
// The system's text is on the same line, in the console too. On Linux the terminal gets the
// bytes as they are.
TEST(windows_names, a_console_shows_names_as_explorer_does) {
    const std::string locale = "ru_RU.UTF-8";
    if (e2e_windows() && !e2e_locale_installed(locale))
        FAIL() << "locale " << locale << " is not installed";
    const std::string cp1251_name = "\xE1\xF0\xEE\xED\xFF"; // "броня" in Windows-1251
    e2e_scratch tree;
    e2e_write(&tree, "fixer.ltx", e2e_settings("_v%d", "0"));
    e2e_write(&tree, "Łuk 道具.ltx",
              "#include \"" + cp1251_name + ".ltx\"\n#include \"броня.ltx\"\n" + item("a"));
    e2e_options opts;
    opts.console = true;
    opts.locale = locale;
    e2e_result r = e2e_run(&tree, {"Łuk 道具.ltx"}, opts);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    const std::string shown = e2e_windows() ? "броня" : cp1251_name;
    EXPECT_EQ("Error opening file '" + shown +
                  ".ltx': No such file or directory\nError opening file 'броня.ltx': No such file "
                  "or directory\nModifying Łuk 道具\n",
              r.out);
    EXPECT_EQ("", r.err);
}

} // namespace
