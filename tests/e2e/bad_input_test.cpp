// Bad input, end to end: garbage, NUL bytes, huge lines, files and sections far past the 16-bit
// limits, deep includes, long headers, weights that are no ordinary numbers, templates that
// must be refused, and named files that are folders, FIFOs, links or given twice. Each case
// gets a clear message or a correct result, never a crash or a hang (the harness bounds every
// run), and loses nothing: every file the case names is either untouched, or rewritten with
// its original bytes in its backup.
#include "tests/e2e/harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::string_literals; // "..."s keeps NUL bytes

namespace {

struct bad_case {
    std::map<std::string, std::string> files; // written into the tree; fixer.ltx by default
    std::vector<std::string> args;
    bool default_settings = true; // add fixer.ltx with the usual settings unless in `files`
    bool exact = true;            // compare status and both streams
    int status = 0;
    std::string out; // exact standard output
    std::string err; // exact standard error
    // Named files that are rewritten, with their new bytes; their backups hold the originals.
    // Every other file of `files` must be left as it was.
    std::map<std::string, std::string> rewritten;
    std::function<void(const e2e_tree *)> setup;                     // folders, links, FIFOs
    std::function<void(const e2e_tree *, const e2e_result &)> check; // anything else afterwards
    // Needs what only a POSIX system gives: symbolic links, permission bits, its own error for
    // a name too long (Windows runtimes report that one as a missing file).
    bool posix_files = false;
};

struct bad_row {
    const char *name;
    std::function<bad_case()> make; // built when the case runs: some inputs are large
};

// The three variants «_v%d», 2, 5 give an item, with the weights each one carries.
std::string variants(const std::string &name, const std::vector<std::string> &w1,
                     const std::vector<std::string> &w2, const std::string &eol = "\n") {
    std::string text;
    for (int n = 0; n < 3; n++) {
        text += e2e_variant(name, "_v" + std::to_string(n), w1[n], w2[n], eol);
    }
    return text;
}

std::string item(const std::string &name, const std::string &w1, const std::string &w2) {
    return "[" + name + "]\nclass = E_STLK\nadditional_inventory_weight = " + w1 +
           "\nadditional_inventory_weight2 = " + w2 + "\n";
}

// A file that is rewritten unchanged, for the cases about the named file itself.
bad_case one_file(const std::string &name, const std::string &text) {
    bad_case c;
    c.files[name] = text;
    c.args = {name};
    c.out = "Modifying " + name.substr(0, name.find('.')) + "\n";
    c.rewritten[name] = text;
    return c;
}

std::string random_bytes(size_t n, uint32_t seed, const std::vector<std::string> &alphabet) {
    std::string text;
    uint32_t x = seed;
    while (text.size() < n) {
        x = x * 1664525u + 1013904223u;
        uint32_t r = x >> 8;
        if (alphabet.empty())
            text += (char)(r & 0xff);
        else
            text += alphabet[r % alphabet.size()];
    }
    return text;
}

bad_case invalid_template(const std::string &format) {
    std::string text = item("coat", "1", "2") + "[plain]\nx = 1\n";
    bad_case c = one_file("items.ltx", text);
    c.files["fixer.ltx"] = e2e_settings(format);
    // Refused like a missing template: the message for each chunk of a known section, and every
    // chunk written as it stands.
    std::string message = "ERROR: invalid suffix_format '" + format + "'\n";
    c.out += message + message;
    return c;
}

mode_t mode_of(const e2e_tree *t, const std::string &rel, bool follow) {
    struct stat st;
    std::string path = t->dir + "/" + rel;
    EXPECT_EQ(0, follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) << rel;
    return st.st_mode;
}

const std::vector<bad_row> &rows() {
    static const std::vector<bad_row> table = {
        {"BinaryGarbage",
         [] {
             // Seeded: nothing in it forms an item or a stale variant, so the file comes out as
             // it went in; what it prints besides is a warning for each chunk whose raw name
             // is not the name the reader gave the section.
             std::string text = random_bytes(1 << 16, 7, {});
             bad_case c = one_file("garbage.ltx", text);
             c.exact = false;
             c.check = [text](const e2e_tree *t, const e2e_result &r) {
                 EXPECT_EQ(0, r.status);
                 EXPECT_EQ(0u, r.out.find("Modifying garbage\n"));
                 for (size_t at = r.out.find('\n') + 1; at < r.out.size();) {
                     const std::string warning = "WARNING: can't find section [";
                     ASSERT_EQ(0, r.out.compare(at, warning.size(), warning)) << at;
                     at = r.out.find('\n', at) + 1;
                     ASSERT_NE(0u, at);
                 }
                 EXPECT_EQ("", r.err);
                 EXPECT_EQ(text, e2e_read(t, "garbage.ltx"));
                 EXPECT_EQ(text, e2e_read(t, "garbage.ltx.bak"));
             };
             return c;
         }},
        {"LtxLikeGarbage",
         [] {
             // The format's own punctuation in random order: sections, parent lists,
             // includes of names that do not exist, comments, NUL bytes, CR without LF.
             bad_case c;
             std::string text =
                 random_bytes(1 << 15, 11, {"[",  "]",    ":",  ",",           "=",
                                            ";",  "//",   "--", "#include \"", "\"",
                                            "\r", "\n",   "\n", "\n",          std::string(1, '\0'),
                                            " ",  "\t",   "a",  "b",           "_v",
                                            "1",  "\xff", "\\", "/",           ".."});
             c.files["junk.ltx"] = text;
             c.args = {"junk.ltx"};
             c.check = [text](const e2e_tree *t, const e2e_result &) {
                 // Whatever the tool made of it, nothing of the file is lost.
                 if (e2e_exists(t, "junk.ltx.bak"))
                     EXPECT_EQ(text, e2e_read(t, "junk.ltx.bak"));
                 else
                     EXPECT_EQ(text, e2e_read(t, "junk.ltx"));
             };
             c.exact = false; // what it makes of the noise is its own; see check
             return c;
         }},
        {"NulBytesInsideLines",
         [] {
             // The content of a line ends at a NUL; the header rule stops there too; every
             // byte is copied.
             std::string text = "[coat]\nclass = E_STLK\0 junk\n"s +
                                "additional_inventory_weight = 1\0.5\n"s +
                                "additional_inventory_weight2 = 2\n" + "[x\0y]\nk = v\n"s;
             bad_case c = one_file("nuls.ltx", text); // "nul.ltx" is a device on Windows
             size_t x = text.find("[x\0y]"s);
             c.rewritten["nuls.ltx"] =
                 text.substr(0, x) +
                 variants("coat", {"1.0", "6.0", "11.0"}, {"2.0", "7.0", "12.0"}) + text.substr(x);
             return c;
         }},
        {"EmptyFile", [] { return one_file("empty.ltx", ""); }},
        {"CarriageReturnsOnly",
         [] {
             // Old Mac line breaks: one line for the tool, read in pieces; each piece that
             // starts with a header opens a section, cut at the first CR by both sides alike.
             std::string text;
             for (int n = 0; text.size() < 5000; n++)
                 text += "[cr" + std::to_string(n) + "]\rclass = E_STLK\rk = " + std::to_string(n) +
                         "\r";
             return one_file("mac.ltx", text);
         }},
        {"PercentSignsInNames",
         [] {
             // User text in every message and in the variants, never taken as a format.
             std::string text = "#include \"%n%s.ltx\"\n" + item("%s%n", "1", "2") + "[a;%n]\n";
             bad_case c = one_file("%s%n.ltx", text);
             c.out = "Error opening file '%n%s.ltx'" + e2e_reason(ENOENT) +
                     "Modifying %s%n\nWARNING: can't find section [a;%n]\n";
             c.rewritten["%s%n.ltx"] =
                 "#include \"%n%s.ltx\"\n" + item("%s%n", "1", "2") +
                 variants("%s%n", {"1.0", "6.0", "11.0"}, {"2.0", "7.0", "12.0"}) + "[a;%n]\n";
             return c;
         }},
        {"MissingFileWithPercentName",
         [] {
             bad_case c;
             c.args = {"%n%n%s.ltx"};
             c.status = 1;
             c.out = "Error opening file '%n%n%s.ltx'" + e2e_reason(ENOENT) +
                     "Error loading %n%n%s.ltx\n";
             return c;
         }},
        {"OneLineOfTenMegabytes",
         [] { return one_file("long.ltx", "k = " + std::string(10 << 20, 'x')); }},
        {"TenMegabytesOfBrackets",
         [] {
             // Every 999-byte piece of the line is a header of the same (cut) name.
             bad_case c;
             c.files["brackets.ltx"] = std::string(10 << 20, '[');
             c.args = {"brackets.ltx"};
             c.status = 1;
             c.out = "ERROR: duplicate section '" + std::string(207, '[') +
                     "' found while loading brackets.ltx\nError loading brackets.ltx\n";
             return c;
         }},
        {"HundredThousandSections",
         [] {
             std::string text, expect;
             for (int n = 0; n < 100000; n++) {
                 std::string s = "[s" + std::to_string(n) + "]\nk = " + std::to_string(n) + "\n";
                 text += s;
                 expect += s;
                 if (n == 5)
                     text += "[s5_v1]:s5\nquest_item = true\n"; // stale: dropped
             }
             text += "[item]:s99999\nclass = E_STLK\nadditional_inventory_weight = 1\n"
                     "additional_inventory_weight2 = 2\n";
             expect += "[item]:s99999\nclass = E_STLK\nadditional_inventory_weight = 1\n"
                       "additional_inventory_weight2 = 2\n" +
                       variants("item", {"1.0", "6.0", "11.0"}, {"2.0", "7.0", "12.0"});
             bad_case c = one_file("many.ltx", text);
             c.rewritten["many.ltx"] = expect;
             return c;
         }},
        {"SectionOfSeventyThousandKeys",
         [] {
             // The weights are the section's 70 002nd and 70 003rd lines, and a child inherits
             // all of them.
             std::string big = "[big]\nclass = E_STLK\n";
             for (int n = 0; n < 70000; n++)
                 big += "k" + std::to_string(n) + " = " + std::to_string(n) + "\n";
             big += "additional_inventory_weight = 3\nadditional_inventory_weight2 = 4\n";
             std::string child = "[child]:big\nadditional_inventory_weight2 = 10\n";
             bad_case c = one_file("keys.ltx", big + child);
             c.rewritten["keys.ltx"] =
                 big + variants("big", {"3.0", "8.0", "13.0"}, {"4.0", "9.0", "14.0"}) + child +
                 variants("child", {"3.0", "8.0", "13.0"}, {"10.0", "15.0", "20.0"});
             return c;
         }},
        {"IncludesNestedTwoHundredDeep",
         [] {
             std::string main = "#include \"deep\\1.ltx\"\n[coat]:base\n"
                                "additional_inventory_weight = 1\n"
                                "additional_inventory_weight2 = 2\n";
             bad_case c = one_file("main.ltx", main);
             for (int n = 1; n < 200; n++)
                 c.files["deep/" + std::to_string(n) + ".ltx"] =
                     "#include \"" + std::to_string(n + 1) + ".ltx\"\n";
             c.files["deep/200.ltx"] = "[base]\nclass = EQU_MLTR\n";
             c.rewritten["main.ltx"] =
                 main + variants("coat", {"1.0", "6.0", "11.0"}, {"2.0", "7.0", "12.0"});
             return c;
         }},
        {"TemporaryFileLeftByAKilledRun",
         [] {
             // No live run holds the file's lock, so the temporary file is a killed run's: the
             // rewrite removes it and goes on.
             bad_case c = one_file("a.ltx", item("coat", "1", "2"));
             c.rewritten["a.ltx"] =
                 item("coat", "1", "2") +
                 variants("coat", {"1.0", "6.0", "11.0"}, {"2.0", "7.0", "12.0"});
             c.setup = [](const e2e_tree *t) { e2e_write(t, "a.ltx.tv~", "[coat]\nclass = E_"); };
             c.check = [](const e2e_tree *t, const e2e_result &) {
                 EXPECT_FALSE(e2e_exists(t, "a.ltx.tv~"));
             };
             return c;
         }},
        {"FolderAtTheTemporaryName",
         [] {
             // No run leaves a folder there: it is not removed, and the new text cannot be
             // created.
             bad_case c = one_file("a.ltx", item("coat", "1", "2"));
             c.rewritten.clear();
             c.posix_files = true;
             c.setup = [](const e2e_tree *t) { e2e_write(t, "a.ltx.tv~/keep.txt", "mine\n"); };
             c.status = 1;
             c.out +=
                 "Error opening file a.ltx.tv~" + e2e_reason(EEXIST) + "Error adjusting a.ltx\n";
             c.check = [](const e2e_tree *t, const e2e_result &) {
                 EXPECT_EQ("mine\n", e2e_read(t, "a.ltx.tv~/keep.txt"));
             };
             return c;
         }},
        {"FifoAtTheTemporaryName",
         [] {
             // Nor a FIFO: only a regular file or a symbolic link there is a killed run's.
             bad_case c = one_file("a.ltx", item("coat", "1", "2"));
             c.rewritten.clear();
             c.posix_files = true;
             c.setup = [](const e2e_tree *t) {
                 ASSERT_EQ(0, mkfifo((t->dir + "/a.ltx.tv~").c_str(), 0644));
             };
             c.status = 1;
             c.out +=
                 "Error opening file a.ltx.tv~" + e2e_reason(EEXIST) + "Error adjusting a.ltx\n";
             c.check = [](const e2e_tree *t, const e2e_result &) {
                 struct stat st;
                 EXPECT_EQ(0, lstat((t->dir + "/a.ltx.tv~").c_str(), &st));
                 EXPECT_TRUE(S_ISFIFO(st.st_mode));
             };
             return c;
         }},
        {"TemporaryFileNamedThroughAWildcard",
         [] {
             // Such a file is never taken for one of the user's, and nothing is loaded.
             bad_case c;
             c.files["a.ltx"] = item("coat", "1", "2");
             c.files["a.ltx.tv~"] = "[coat]\nclass = E_";
             c.args = {"a.ltx*"};
             c.status = 1;
             c.out = "ERROR: 'a.ltx.tv~' is a temporary file left by an interrupted run\n";
             return c;
         }},
        {"TemporaryFileNamedInAnotherCase",
         [] {
             // Windows names ignore case: the suffix is known in any case, on every OS.
             bad_case c;
             c.files["a.ltx"] = item("coat", "1", "2");
             c.files["a.ltx.TV~"] = "[coat]\nclass = E_";
             c.args = {"a.ltx", "a.ltx.TV~"};
             c.status = 1;
             c.out = "ERROR: 'a.ltx.TV~' is a temporary file left by an interrupted run\n";
             return c;
         }},
        {"IncludeOfItself",
         [] {
             bad_case c = one_file("self.ltx", "#include \"self.ltx\"\n[a]\nk = 1\n");
             c.out = "ERROR: include cycle: 'self.ltx' is already being loaded\n" + c.out;
             return c;
         }},
        {"HeaderOfFiveThousandCharacters",
         [] {
             // Read in pieces; the first opens the section under the name cut to 207 bytes,
             // and the rewrite knows its chunk by the same name. Its variants' headers would
             // be cut too, so it gets none.
             std::string text = "[" + std::string(5000, 'a') + "]\nclass = E_STLK\n" +
                                "additional_inventory_weight = 1\n"
                                "additional_inventory_weight2 = 2\n";
             bad_case c = one_file("header.ltx", text);
             c.out += "WARNING: no variants for section [" + std::string(207, 'a') +
                      "]: its variant headers would not read back\n";
             c.rewritten["header.ltx"] = text;
             return c;
         }},
        {"WeightsThatAreNoOrdinaryNumbers",
         [] {
             std::string text = item("w_nan", "nan", "1") + item("w_inf", "inf", "-INFINITY") +
                                item("w_huge", "1e40", "-1e40") + item("w_zero", "-0", "0x10");
             bad_case c = one_file("weights.ltx", text);
             c.rewritten["weights.ltx"] =
                 item("w_nan", "nan", "1") +
                 variants("w_nan", {"nan", "nan", "nan"}, {"1.0", "6.0", "11.0"}) +
                 item("w_inf", "inf", "-INFINITY") +
                 variants("w_inf", {"inf", "inf", "inf"}, {"-inf", "-inf", "-inf"}) +
                 item("w_huge", "1e40", "-1e40") +
                 variants("w_huge", {"inf", "inf", "inf"}, {"-inf", "-inf", "-inf"}) +
                 item("w_zero", "-0", "0x10") +
                 variants("w_zero", {"-0.0", "5.0", "10.0"}, {"16.0", "21.0", "26.0"});
             return c;
         }},
        {"TemplateString", [] { return invalid_template("_%s"); }},
        {"TemplateStore", [] { return invalid_template("%n"); }},
        {"TemplateTwoConversions", [] { return invalid_template("%d%d"); }},
        {"TemplateStoreAfterNumber", [] { return invalid_template("_v%d%n"); }},
        {"TemplatePrecision", [] { return invalid_template("%.0d"); }},
        {"TemplateLong", [] { return invalid_template("%ld"); }},
        {"TemplateLongLong", [] { return invalid_template("%lld"); }},
        {"TemplateShort", [] { return invalid_template("%hd"); }},
        {"TemplateWindowsLength", [] { return invalid_template("%I64d"); }},
        {"TemplateChar", [] { return invalid_template("%c"); }},
        {"TemplateFloat", [] { return invalid_template("%f"); }},
        {"TemplatePointer", [] { return invalid_template("%p"); }},
        {"TemplateStarWidth", [] { return invalid_template("%*d"); }},
        {"TemplatePositional", [] { return invalid_template("%1$d"); }},
        {"TemplateAlternateDecimal", [] { return invalid_template("%#d"); }},
        {"TemplateLonePercent", [] { return invalid_template("_v%"); }},
        {"TemplatePercentAfterLiteral", [] { return invalid_template("%%%"); }},
        {"TemplateWidthPast55", [] { return invalid_template("%056d"); }},
        {"TemplateHugeWidth", [] { return invalid_template("%99999999999d"); }},
        {"TemplateLiteralPast55", [] { return invalid_template(std::string(56, 'q')); }},
        {"TemplateRenderPast55", [] { return invalid_template(std::string(53, 'q') + "%d"); }},
        {"TemplateWidthOf55",
         [] {
             // The longest accepted render: the variants carry 55-character suffixes.
             bad_case c = one_file("items.ltx", item("coat", "1", "2"));
             c.files["fixer.ltx"] = e2e_settings("%055d");
             std::string text;
             for (int n = 0; n < 3; n++) {
                 std::string suffix = std::string(54, '0') + std::to_string(n);
                 text += "[coat" + suffix +
                         "]:coat\nadditional_inventory_weight  = " + std::to_string(1 + 5 * n) +
                         ".0\nadditional_inventory_weight2 = " + std::to_string(2 + 5 * n) +
                         ".0\nquest_item                   = true\n\n";
             }
             c.rewritten["items.ltx"] = item("coat", "1", "2") + text;
             return c;
         }},
        {"NamedFileIsAFolder",
         [] {
             bad_case c;
             c.args = {"folder.ltx"};
             c.setup = [](const e2e_tree *t) {
                 ASSERT_EQ(0, mkdir((t->dir + "/folder.ltx").c_str(), 0755));
             };
             c.status = 1;
             c.out = "Error opening file 'folder.ltx'" + e2e_reason(EISDIR) +
                     "Error loading folder.ltx\n";
             c.check = [](const e2e_tree *t, const e2e_result &) {
                 EXPECT_TRUE(S_ISDIR(mode_of(t, "folder.ltx", false)));
                 EXPECT_FALSE(e2e_exists(t, "folder.ltx.bak"));
             };
             return c;
         }},
        {"SettingsFileIsAFolder",
         [] {
             bad_case c;
             c.files["a.ltx"] = "[a]\n";
             c.default_settings = false;
             c.args = {"a.ltx"};
             c.setup = [](const e2e_tree *t) {
                 ASSERT_EQ(0, mkdir((t->dir + "/fixer.ltx").c_str(), 0755));
             };
             c.status = 1;
             c.out = "Error opening file './fixer.ltx'" + e2e_reason(EISDIR) +
                     "Error loading ./fixer.ltx\n";
             return c;
         }},
        {"NamedFileIsAFifo",
         [] {
             bad_case c;
             c.args = {"pipe.ltx"};
             c.setup = [](const e2e_tree *t) {
                 ASSERT_EQ(0, mkfifo((t->dir + "/pipe.ltx").c_str(), 0644));
             };
             c.status = 1;
             c.out =
                 "Error opening file 'pipe.ltx'" + e2e_reason(EINVAL) + "Error loading pipe.ltx\n";
             c.check = [](const e2e_tree *t, const e2e_result &) {
                 EXPECT_TRUE(S_ISFIFO(mode_of(t, "pipe.ltx", false)));
                 EXPECT_FALSE(e2e_exists(t, "pipe.ltx.bak"));
             };
             return c;
         }},
        {"NamedFileGivenTwice",
         [] {
             bad_case c;
             c.files["twice.ltx"] = item("coat", "1", "2");
             c.args = {"twice.ltx", "twice.ltx"};
             c.status = 1;
             c.out = "ERROR: duplicate section 'coat' found while loading twice.ltx\n"
                     "Error loading twice.ltx\n";
             return c;
         }},
        {"SectionlessFileGivenTwice",
         [] {
             // Both loads succeed; the second rewrite meets the first one's backup and stops.
             std::string text = "; no sections\nk = v\n";
             bad_case c = one_file("plain.ltx", text);
             c.args = {"plain.ltx", "plain.ltx"};
             c.status = 1;
             c.out = "Modifying plain\nModifying plain\nError renaming plain.ltx to plain.ltx.bak" +
                     e2e_reason(EEXIST) + "Error adjusting plain.ltx\n";
             return c;
         }},
        {"SectionlessFileGivenTwiceKeepingBackups",
         [] {
             // The second rewrite would read the first one's new text, which no load read: the
             // same file named again is refused, in the dry run too.
             std::string text = "; no sections\nk = v\n";
             bad_case c = one_file("plain.ltx", text);
             c.args = {"--keep-backups", "plain.ltx", "plain.ltx"};
             c.status = 1;
             c.out = "Modifying plain\nModifying plain\nERROR: 'plain.ltx' is the same file as "
                     "'plain.ltx', named before it\nError adjusting plain.ltx\n";
             return c;
         }},
        {"TwoNamesOfOneFile",
         [] {
             // Two hard links of one file: the first is rewritten, the second refused, and
             // still shows the original.
             std::string text = "; no sections\nk = v\n";
             bad_case c = one_file("a.ltx", text);
             c.args = {"a.ltx", "b.ltx"};
             c.posix_files = true;
             c.setup = [](const e2e_tree *t) {
                 ASSERT_EQ(0, link((t->dir + "/a.ltx").c_str(), (t->dir + "/b.ltx").c_str()));
             };
             c.status = 1;
             c.out = "Modifying a\nModifying b\nERROR: 'b.ltx' is the same file as 'a.ltx', "
                     "named before it\nError adjusting b.ltx\n";
             c.check = [text](const e2e_tree *t, const e2e_result &) {
                 EXPECT_EQ(text, e2e_read(t, "b.ltx"));
                 EXPECT_FALSE(e2e_exists(t, "b.ltx.bak"));
             };
             return c;
         }},
        {"BackupNameTooLong",
         [] {
             // The file's name fits the file system, the names of its new text and its backup
             // (four bytes longer) do not: the new text cannot be created, and the file stays as
             // it is.
             std::string name = std::string(251, 'a') + ".ltx";
             bad_case c = one_file(name, "[x]\nk = 1\n");
             c.rewritten.clear();
             c.posix_files = true;
             c.status = 1;
             c.out += "Error opening file " + name + ".tv~" + e2e_reason(ENAMETOOLONG) +
                      "Error adjusting " + name + "\n";
             return c;
         }},
        {"NamedFileIsASymbolicLink",
         [] {
             std::string text = item("coat", "1", "2");
             bad_case c;
             c.files["real/target.ltx"] = text;
             c.args = {"link.ltx"};
             c.out = "Modifying link\n";
             c.posix_files = true;
             c.setup = [](const e2e_tree *t) {
                 ASSERT_EQ(0, chmod((t->dir + "/real/target.ltx").c_str(), 0640));
                 ASSERT_EQ(0, symlink("real/target.ltx", (t->dir + "/link.ltx").c_str()));
             };
             c.check = [text](const e2e_tree *t, const e2e_result &) {
                 // The link itself moved to the backup and still leads to the untouched target;
                 // the new file is a regular file with the target's permission bits.
                 char to[64] = {0};
                 EXPECT_GT(readlink((t->dir + "/link.ltx.bak").c_str(), to, sizeof to - 1), 0);
                 EXPECT_STREQ("real/target.ltx", to);
                 EXPECT_EQ(text, e2e_read(t, "link.ltx.bak"));
                 mode_t mode = mode_of(t, "link.ltx", false);
                 EXPECT_TRUE(S_ISREG(mode));
                 EXPECT_EQ(0640u, mode & 07777);
                 EXPECT_EQ(text + variants("coat", {"1.0", "6.0", "11.0"}, {"2.0", "7.0", "12.0"}),
                           e2e_read(t, "link.ltx"));
             };
             return c;
         }},
        {"NamedFileIsADanglingLink",
         [] {
             bad_case c;
             c.args = {"gone.ltx"};
             c.setup = [](const e2e_tree *t) {
                 ASSERT_EQ(0, symlink("nowhere.ltx", (t->dir + "/gone.ltx").c_str()));
             };
             c.status = 1;
             c.out =
                 "Error opening file 'gone.ltx'" + e2e_reason(ENOENT) + "Error loading gone.ltx\n";
             c.check = [](const e2e_tree *t, const e2e_result &) {
                 EXPECT_TRUE(S_ISLNK(mode_of(t, "gone.ltx", false)));
                 EXPECT_FALSE(e2e_exists(t, "gone.ltx.bak"));
             };
             return c;
         }},
    };
    return table;
}

class BadInput : public testing::TestWithParam<bad_row> {};

TEST_P(BadInput, ClearMessageOrCorrectResultAndNothingLost) {
    bad_case c = GetParam().make();
    if (c.posix_files && e2e_windows())
        GTEST_SKIP() << "a case of POSIX files";
    if (c.default_settings && !c.files.count("fixer.ltx"))
        c.files["fixer.ltx"] = e2e_settings();
    e2e_scratch t;
    for (const auto &f : c.files)
        e2e_write(&t, f.first, f.second);
    if (c.setup)
        c.setup(&t);
    e2e_result r = e2e_run(&t, c.args);

    if (c.exact) {
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ(c.out, r.out);
        EXPECT_EQ(c.err, r.err);
    } else {
        EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << "\n" << r.out << r.err;
    }
    // Nothing lost: a file the run rewrote holds its new bytes and its backup the original;
    // every other file is as it was. A successful run rewrote every file it names.
    std::map<std::string, std::string> tree = e2e_snapshot(&t);
    for (const auto &f : c.files) {
        if (!c.exact)
            break;
        auto done = c.rewritten.find(f.first);
        bool backed_up = tree.count(f.first + ".bak") != 0;
        if (done != c.rewritten.end() && (backed_up || r.status == 0)) {
            EXPECT_EQ(done->second, tree[f.first]) << f.first << " not rewritten as expected";
            EXPECT_EQ(f.second, tree[f.first + ".bak"]) << f.first << ": backup";
        } else {
            EXPECT_EQ(f.second, tree[f.first]) << f.first << " changed";
            EXPECT_FALSE(backed_up) << f.first << ": stray backup";
        }
    }
    if (c.check)
        c.check(&t, r);
}

// The same case as a dry run: every file byte for byte as it was and no new name, the exit
// status and standard error of a real run, and its standard output with one line more for each
// file that would be rewritten.
TEST_P(BadInput, DryRunSaysWhatARunDoesAndWritesNothing) {
    bad_case c = GetParam().make();
    if (c.posix_files && e2e_windows())
        GTEST_SKIP() << "a case of POSIX files";
    if (c.default_settings && !c.files.count("fixer.ltx"))
        c.files["fixer.ltx"] = e2e_settings();
    e2e_scratch dry, real;
    for (e2e_tree *t : {&dry, &real}) {
        for (const auto &f : c.files)
            e2e_write(t, f.first, f.second);
        if (c.setup)
            c.setup(t);
    }
    std::map<std::string, std::string> before = e2e_snapshot(&dry);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "--dry-run");
    e2e_result d = e2e_run(&dry, args);
    e2e_result r = e2e_run(&real, c.args);
    EXPECT_TRUE(e2e_snapshot(&dry) == before) << "a dry run changed the files";
    EXPECT_EQ(d.status, r.status);
    EXPECT_EQ(d.err, r.err);
    std::string without, summaries, closing;
    std::string body = e2e_without_summary(d.out, &closing);
    // The closing summary comes when, and only when, every file went through.
    EXPECT_EQ(!closing.empty(), d.status == 0) << d.out;
    size_t at = 0;
    while (at < body.size()) {
        size_t end = body.find('\n', at);
        end = end == std::string::npos ? body.size() : end + 1;
        std::string line = body.substr(at, end - at);
        (line.rfind("Would ", 0) == 0 ? summaries : without) += line;
        at = end;
    }
    EXPECT_EQ(without, r.out);
    size_t modified = 0;
    for (at = r.out.find("Modifying "); at != std::string::npos;
         at = r.out.find("Modifying ", at + 1))
        modified++;
    size_t lines = (size_t)std::count(summaries.begin(), summaries.end(), '\n');
    // A failed rewrite gets no line; a run that fails at the load rewrites nothing.
    EXPECT_EQ(lines, r.status == 0 || modified == 0 ? modified : modified - 1) << d.out;
}

INSTANTIATE_TEST_SUITE_P(Table, BadInput, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<bad_row> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
