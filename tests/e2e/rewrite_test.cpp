// The rewrite as a user sees it: where chunks start, every byte kept, the backup, and what
// happens to links and permission bits.
#include "tests/e2e/harness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class rewrite : public e2e_fixture {
  protected:
    // Rewrites a.ltx holding the input; checks the backup and the result.
    void check(const std::string &what, const std::string &input, const std::string &output,
               const std::string &messages = "") {
        e2e_write(&tree, "a.ltx", input);
        EXPECT_EQ(e2e_dry_run_problem(&tree, "a.ltx", "Modifying a\n" + messages, output != input),
                  "")
            << what;
        e2e_result r = e2e_run(&tree, {"a.ltx"});
        EXPECT_EQ(r.status, 0) << what;
        EXPECT_EQ(r.out, "Modifying a\n" + messages) << what;
        EXPECT_EQ(r.err, "") << what;
        EXPECT_EQ(e2e_read(&tree, "a.ltx"), output) << what;
        EXPECT_EQ(e2e_read(&tree, "a.ltx.bak"), input) << what;
        std::remove((tree.dir + "/a.ltx.bak").c_str());
    }
};

// Files that generate nothing come out byte for byte: preamble, NUL bytes, bytes past 0x7f,
// both line breaks, lone CRs, lines longer than a piece, no break at the end.
TEST_F(rewrite, copies_every_byte) {
    const std::string nul_line("k = v\0after the NUL\n", 20);
    const std::string long_line = "; " + std::string(1500, 'x') + "\r\n";
    const struct {
        const char *what;
        std::string input;
    } cases[] = {
        {"empty file", ""},
        {"preamble only", "; only a preamble\nkey = 1\r\n" + nul_line + "\xe9\xff\r  no break"},
        {"sections", "; top\n[a]\n" + nul_line + long_line + "\r\n\n[b]\r\n\t;c\r\n\xe9=\xe8"},
        {"header with a NUL", std::string("[x\0y]\nk = 1\n", 12)},
    };
    for (const auto &c : cases) {
        check(c.what, c.input, c.input);
    }
}

// Where a chunk starts shows in what the stale chunk [old_v1] takes with it when it is dropped:
// everything up to the next header.
TEST_F(rewrite, a_chunk_starts_at_each_header_line) {
    const std::string a207(207, 'a');
    const std::string b208(208, 'b');
    const std::string long_line = std::string(999, 'x') + "[x]" + std::string(498, 'y') + "\n";
    const struct {
        const char *what;
        std::string line;
        std::string kept; // what of the line stays: all of it from where a chunk starts
        const char *messages;
    } cases[] = {
        {"comment", ";[x]\n", "", ""},
        {"blanks and a comment", "  [x] ; note\n", "  [x] ; note\n", ""},
        {"empty brackets", "[]\n", "", ""},
        {"lone bracket", "[\n", "", ""},
        {"lone bracket, CR LF", "[\r\n", "", ""},
        {"comment in the name", "[a;b]\n", "[a;b]\n", "WARNING: can't find section [a;b]\n"},
        {"no closing bracket", "[coat\n", "[coat\n", ""},
        {"no closing bracket, CR LF", "[coat\r\n", "[coat\r\n", ""},
        {"name at the limit", "[" + a207 + "]\n", "[" + a207 + "]\n", ""},
        {"name past the limit", "[" + b208 + "]\n", "[" + b208 + "]\n", ""},
        {"CR before the bracket", "\r[x]\n", "\r[x]\n", "WARNING: can't find section [x]\n"},
        {"every other white-space byte before the bracket", "\t\v\f [x]\n", "\t\v\f [x]\n", ""},
        // The line ends at its first NUL for the header rule; the bytes after it are kept.
        {"NUL before the bracket", std::string(" \0[x]\n", 6), "", ""},
        {"NUL right after the bracket", std::string("[\0x]\n", 5), "", ""},
        {"NUL in the name", std::string("[x\0y]\n", 6), std::string("[x\0y]\n", 6), ""},
        {"header in a line's second piece", long_line, long_line.substr(999), ""},
    };
    for (const auto &c : cases) {
        const std::string rest = "z = 2\n";
        std::string output = "; top\n" + (c.kept.empty() ? "" : c.kept + rest);
        check(c.what, "; top\n[old_v1]\nk = 1\n" + c.line + rest, output, c.messages);
    }
}

mode_t mode_of(const std::string &path) {
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode;
}

// The new file is a regular file with the permission bits of the file it replaces, execute
// bits included, whatever the umask; a named link is moved to the backup as a link, and its target
// is left alone.
TEST_F(rewrite, keeps_permission_bits_and_leaves_link_targets_alone) {
    if (e2e_windows())
        GTEST_SKIP() << "symbolic links and permission bits are POSIX files' own";
    const std::string linked = "[old_v0]\n[keep]\n";
    const std::string plain = "[plain]\n";
    e2e_write(&tree, "store/a.ltx", linked);
    ASSERT_EQ(chmod((tree.dir + "/store/a.ltx").c_str(), 0640), 0);
    ASSERT_EQ(symlink("store/a.ltx", (tree.dir + "/link.ltx").c_str()), 0);
    e2e_write(&tree, "plain.ltx", plain);
    ASSERT_EQ(chmod((tree.dir + "/plain.ltx").c_str(), 0604), 0);
    e2e_write(&tree, "run.ltx", "[run]\n");
    ASSERT_EQ(chmod((tree.dir + "/run.ltx").c_str(), 0751), 0);

    // A umask that takes away every bit but the owner's must not reach the new files.
    e2e_options opts;
    opts.umask = 077;
    e2e_result r = e2e_run(&tree, {"link.ltx", "plain.ltx", "run.ltx"}, opts);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Modifying link\nModifying plain\nModifying run\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(e2e_read(&tree, "link.ltx"), "[keep]\n");
    EXPECT_EQ(mode_of(tree.dir + "/link.ltx"), (mode_t)(S_IFREG | 0640));
    EXPECT_TRUE(S_ISLNK(mode_of(tree.dir + "/link.ltx.bak")));
    EXPECT_EQ(e2e_read(&tree, "link.ltx.bak"), linked);
    EXPECT_EQ(e2e_read(&tree, "store/a.ltx"), linked);
    EXPECT_EQ(e2e_read(&tree, "plain.ltx"), plain);
    EXPECT_EQ(mode_of(tree.dir + "/plain.ltx"), (mode_t)(S_IFREG | 0604));
    EXPECT_EQ(e2e_read(&tree, "plain.ltx.bak"), plain);
    EXPECT_EQ(mode_of(tree.dir + "/run.ltx"), (mode_t)(S_IFREG | 0751));
}

} // namespace
