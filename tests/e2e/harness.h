// End-to-end harness: runs the built tool as a user would, in a fresh temporary folder that
// holds the tool (as "fixer", beside its settings file "fixer.ltx") and the case's LTX files,
// and captures the exact standard output, standard error and exit status.
//
// The tool under test is the shipped binary unless a case asks for the test build (fault
// injection, tiny line pieces). In the environment of the test run, TARNVEL_E2E_TOOL and
// TARNVEL_E2E_TEST_TOOL point the suite at other binaries, and TARNVEL_E2E_RUNNER (for example
// "wine", or "valgrind -q --error-exitcode=99"; split at spaces) runs the tool through another
// program. TARNVEL_E2E_TIMEOUT (seconds, default 120) bounds each run; a run that writes more
// than 16 MB to standard output or standard error is killed and fails its case, and no run can
// write a file of more than 256 MB.
#ifndef TARNVEL_TESTS_E2E_HARNESS_H
#define TARNVEL_TESTS_E2E_HARNESS_H

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

// A temporary folder, removed when the tree is destroyed.
struct e2e_tree {
    std::string dir; // absolute, without trailing "/"
};

void e2e_tree_create(e2e_tree *t);
void e2e_tree_destroy(e2e_tree *t);

// A tree of a case's own, made where it is declared and removed when it goes out of scope, so
// that a failed ASSERT, which returns from the test, leaves nothing behind.
struct e2e_scratch : e2e_tree {
    e2e_scratch() { e2e_tree_create(this); }
    ~e2e_scratch() { e2e_tree_destroy(this); }
    e2e_scratch(const e2e_scratch &) = delete;
    e2e_scratch &operator=(const e2e_scratch &) = delete;
};

struct e2e_result {
    int status = -1;                    // exit status, or -1 when the tool did not exit normally
    int signal = 0;                     // the signal that ended the tool, 0 when it exited
    std::string out;                    // standard output, byte for byte
    std::string err;                    // standard error, byte for byte
    std::map<std::string, long> counts; // count_ops: operations per kind ("open", ..., "alloc")
    bool wine_start_failed = false;     // under Wine: a program the tool started (spawn) failed
                                        // to start in Wine itself; the tool ran (see e2e_run)
};

// How to run the tool for one case.
struct e2e_options {
    bool test_build = false; // run the test build (hooks below) instead of the shipped tool
    int piece_size = 0;      // test build: line-piece size (0: 999)
    int fail_op = 0;         // test build: fail the N-th file operation (0: none)
    int fail_errno = 0;      // ... with this errno (0: EIO)
    int fail_op_also = 0;    // ... and this one of the same count too (0: none)
    std::string fail_kind;   // ... counting only operations of this kind ("write", "rename", ...)
    std::string fail_path;   // ... and only operations on this path, as the tool names it
    int fail_alloc = 0;      // test build: fail the N-th allocation (0: none)
    int fail_alloc_from = 0; // test build: fail every allocation from the N-th on (0: none)
    bool count_ops = false;  // test build: count operations (a run without a complete count
                             // of every kind fails the case)
    long fsize_limit = -1;   // RLIMIT_FSIZE for the tool (-1: the harness's cap of 256 MB);
                             // under a runner with SIGXFSZ ignored, so that the limit meets the
                             // tool, not the runner
    long stack_limit = -1;   // RLIMIT_STACK for the tool, in bytes (-1: as inherited)
    long nofile_limit = -1;  // RLIMIT_NOFILE for the tool: the most files it may have open at
                             // once (-1: as inherited)
    int fail_threads = 0;    // test build: every thread start from the N-th on fails (0: none)
    bool stdout_closed = false;      // standard output is a pipe whose reading end is closed
    int raise_signal = 0;            // test build: fail_op/fail_kind deliver this signal instead
    bool no_links = false;           // test build: the file system has no hard links
    std::string plant;               // test build: "planted\n" put here as that operation fails
    std::string remove;              // test build: the file here removed at that operation
    bool pass = false;               // test build: that operation then runs, instead of failing
    int raise_also = 0;              // test build: fail_op_also delivers this signal and runs
    int ignored_signal = 0;          // the tool starts with this signal ignored (as under nohup)
    int umask = -1;                  // the tool's umask (-1: the suite's)
    bool kill = false;               // test build: that operation kills the tool (SIGKILL)
    std::string spawn;               // test build: that operation first runs this command
    std::string replace;             // test build: that operation first makes this file anew
    std::string hold;                // test build, Windows: this file is held open throughout
    std::string edit;                // test build: that operation first writes this file over
    std::string edit_text;           // ... in place with these bytes from its start
    bool edit_keep_time = false;     // ... and its modification time put back afterwards
    bool reread = false;             // test build: a rewrite reads its file, not the kept bytes
    std::string tool_name = "fixer"; // name of the tool in the tree; its settings are <name>.ltx
    std::string tool_dir;            // folder of the tree the tool is put in (empty: the tree)
    std::string argv0;               // argv[0] the tool sees (empty: "./" + tool_name)
    bool via_path = false;           // run as the bare tool_name, found through PATH (tree first)
    bool copy_tool = false;          // put a copy of the binary in the tree, not a symbolic link
    bool console = false;            // standard output is a terminal (under Wine: a console)
    bool console_input = false;      // standard input is a terminal: the one of standard output
                                     // when `console`, else one of its own (empty: /dev/null)
    std::string key_after;           // with console_input: a key is typed on the terminal once
                                     // standard output shows this text (one line, without its
                                     // line break)
    bool from_shell = false;         // a Windows build: started by the system's shell (cmd /c),
                                     // as from a console window that is open already
    int timeout_s = 0;               // the longest the run may take (0: TARNVEL_E2E_TIMEOUT)
    std::string locale;              // a Windows build: LANG and LC_ALL, by which Wine sets the
                                     // ANSI code page (empty: the suite's own)
};

// Writes a file (parent folders made as needed), relative to the tree.
void e2e_write(const e2e_tree *t, const std::string &rel, const std::string &bytes);
// Reads a file relative to the tree; *exists is false (and the result empty) when it is missing.
std::string e2e_read(const e2e_tree *t, const std::string &rel, bool *exists = nullptr);
// True when anything (a dangling symbolic link included) stands at the path.
bool e2e_exists(const e2e_tree *t, const std::string &rel);
// Every regular file below the tree, relative path -> bytes (the tool itself excluded).
std::map<std::string, std::string> e2e_snapshot(const e2e_tree *t);

// Runs the tool in the tree's folder with the given arguments (after the tool's own path).
// The tool is put in the tree for the run only, so snapshots and checks never see it.
// Under Wine, a start that Wine itself failed (it exits 1 before any of the tool's code runs,
// with its own line on standard error) touched nothing: the tool is started once more, with a
// "[ wine ]" line on the suite's standard error, and a second such start ends the case with
// "Wine failed to start the tool". Wine's lines never reach the result's `err`.
e2e_result e2e_run(const e2e_tree *t, const std::vector<std::string> &args,
                   const e2e_options &opts = e2e_options());

// The path of the binary a run with these options executes (after any environment override).
std::string e2e_tool_binary(const e2e_options &opts = e2e_options());
// True when the suite runs the binaries it was built with, natively (no override, no runner).
bool e2e_native(void);

// True when the tool under test is a Windows build (an .exe, run through the runner, Wine).
// The harness then makes up for every way in which the two builds rightly differ, in one
// place (harness.cpp, "A Windows build"), so that each case keeps one expectation:
// - the tree's relative paths are Windows paths: "\\" separates folders, as the tool takes it;
// - the tool is put in the tree as "<tool_name>.exe", and the runtime gives it its full
//   Windows path as argv[0] (Z:\tmp\...\fixer.exe): the settings path it derives reads as
//   "./fixer.ltx" in the result;
// - console text is in text mode: every line break of both streams must be CR LF, and reads
//   as LF in the result;
// - the system's error texts are the runtime's: Wine's words them as glibc does (Windows'
//   own msvcrt words a few otherwise, "Not enough space" for ENOMEM), but numbers the errors
//   above ERANGE in its own way: injected errno values are passed as the runtime's numbers;
// - Wine reports a write over RLIMIT_FSIZE (fsize_limit) as EACCES: it reads as EFBIG.
// What cannot be made up for (names that differ only by case are one file; device names
// such as "nul.ltx" are no files; wildcards are expanded by the runtime's start-up, in the
// file system's order; no permission bits; no argv[0] of the harness's choosing) is for a case
// to test with e2e_windows(), or with one of the two expectations below.
bool e2e_windows(void);

// The absolute path of a file of the tree as the tool's OS writes it: on Windows with its drive
// and "\\" (as Explorer passes a file dropped onto the tool), else the POSIX path.
std::string e2e_abs_path(const e2e_tree *t, const std::string &rel);

// True when the C library knows the locale (under Wine, a locale that is not installed leaves
// the ANSI code page at 1252).
bool e2e_locale_installed(const std::string &name);

// How a message with the system's text for err ends, as the tool prints it on standard
// output: ": <text>" and the line break.
std::string e2e_reason(int err);

// e2e_reason for a wildcard argument that matched nothing and so reached the tool as it
// stands: POSIX finds no such file, Windows refuses a name holding "*" or "?" as invalid.
std::string e2e_unmatched_pattern_text(void);

// One generated variant section exactly as the tool writes it: "[<name><suffix>]:<name>", both
// weights with their "=" in the 30th column, quest_item, and an empty line, each line ending in
// eol.
std::string e2e_variant(const std::string &name, const std::string &suffix, const std::string &w1,
                        const std::string &w2, const std::string &eol = "\n");

// A dry run's output without its closing summary (from the line that starts "Dry run: " to the
// end, which a dry run that went through every file prints), and the summary into *summary.
std::string e2e_without_summary(const std::string &out, std::string *summary = nullptr);

// Runs the tool with --dry-run on one named file of the tree, before the case's real run. Returns
// what is wrong, or "" when all is as it must be: the tree is as it was, the exit status is 0,
// and standard output is `out` (what the case expects of the real run, its "Modifying" line
// included) and then one line: "Would leave <file> unchanged" when `changes` is false, else
// "Would rewrite <file>: ..." with the counts; then its closing summary.
std::string e2e_dry_run_problem(const e2e_tree *t, const std::string &file, const std::string &out,
                                bool changes);

// The settings file text used by most cases.
std::string e2e_settings(const std::string &suffix = "_v%d", const std::string &num = "2",
                         const std::string &inc = "5");

// An undisturbed run, which the crash and recovery cases hold a disturbed one against: the test
// build with its operations counted, run once with `args` on a fresh tree that `plant` fills. A
// run that does not exit with 0 fails the case.
struct e2e_reference {
    std::map<std::string, std::string> before; // the tree as planted
    std::map<std::string, std::string> tree;   // the tree the run left
    e2e_result r;                              // its exit status, output and operation counts
    long file_ops() const;                     // the file operations counted (allocations not)
};
e2e_reference e2e_undisturbed(const std::function<void(const e2e_tree *)> &plant,
                              const std::vector<std::string> &args);

// The fixture of most end-to-end cases: a fresh tree per test holding the settings file
// "fixer.ltx" (`settings`, which a suite's constructor may change; empty: none), removed when
// the test ends.
class e2e_fixture : public ::testing::Test {
  protected:
    e2e_tree tree;
    std::string settings = e2e_settings();

    void SetUp() override {
        e2e_tree_create(&tree);
        if (!settings.empty())
            e2e_write(&tree, "fixer.ltx", settings);
    }
    void TearDown() override { e2e_tree_destroy(&tree); }
};

#endif
