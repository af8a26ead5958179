// Runs that end early from outside: a request to stop (SIGINT, SIGTERM, SIGHUP; on Windows
// Ctrl-C and Ctrl-Break) delivered at chosen file operations by the test build, and a closed
// standard output. A request to stop lets the file being rewritten finish or puts it back
// exactly as it was, touches no later file, leaves no temporary file, says "ERROR: interrupted"
// and ends the tool as an interrupted program ends (POSIX: by the same signal; Windows: exit 1).
// A closed output is no reason to stop: the run goes on to its end and rewrites every file.
#include "tests/e2e/harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const std::vector<std::string> named = {"first.ltx", "second.ltx", "third.ltx"};

// Files that take several reads and writes each: items with variants, a stale variant, and
// comment lines.
std::string file_of(const std::string &prefix, int sections) {
    std::string text = "; " + prefix + "\n";
    for (int i = 0; i < sections; i++) {
        std::string name = prefix + std::to_string(i);
        text += "[" + name +
                "]\nclass = E_STLK\nadditional_inventory_weight = " + std::to_string(i % 40) +
                "\nadditional_inventory_weight2 = 2\n" +
                "; a comment line to give the file some length, number " + std::to_string(i) +
                "\n\n[" + name + "_v1]:" + name + "\nquest_item = true\n\n";
    }
    return text;
}

void plant(const e2e_tree *t) {
    e2e_write(t, "fixer.ltx", e2e_settings());
    e2e_write(t, "first.ltx", file_of("alpha", 900));
    e2e_write(t, "second.ltx", file_of("beta", 300));
    e2e_write(t, "third.ltx", file_of("gamma", 600));
}

// The tree before and after an undisturbed run, and the count of its file operations.
const e2e_reference &undisturbed() {
    static const e2e_reference ref = e2e_undisturbed(plant, named);
    return ref;
}

// The files as a run stopped while rewriting file number `current` (0-based; -1 before any)
// must leave them: those before it rewritten with their backups, it either rewritten or as it
// was, those after it as they were; nothing else.
testing::AssertionResult stopped_cleanly(const std::map<std::string, std::string> &tree,
                                         int current) {
    const e2e_reference &ref = undisturbed();
    std::map<std::string, std::string> expect = ref.before;
    for (int i = 0; i < (int)named.size(); i++) {
        const std::string &file = named[i], bak = file + ".bak";
        bool done = i < current || (i == current && tree.count(bak));
        if (done) {
            expect[file] = ref.tree.at(file);
            expect[bak] = ref.tree.at(bak);
        }
    }
    if (tree == expect)
        return testing::AssertionSuccess();
    std::string diff;
    for (const auto &e : expect)
        if (!tree.count(e.first) || tree.at(e.first) != e.second)
            diff += " " + e.first;
    for (const auto &e : tree)
        if (!expect.count(e.first))
            diff += " stray:" + e.first;
    return testing::AssertionFailure() << "files not as a stop there may leave them:" << diff;
}

TEST(interrupted, a_request_to_stop_at_any_file_operation_finishes_or_undoes_the_file) {
    const e2e_reference &ref = undisturbed();
    ASSERT_GT(ref.file_ops(), 30);
    // Every operation natively; through a runner (Wine, valgrind) every 7th.
    long stride = e2e_native() ? 1 : 7;
    long runs = 0, finished_current = 0;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        if (e2e_windows() && sig == SIGHUP)
            continue; // Ctrl-C and Ctrl-Break are the console's two
        for (long n = 1 + (sig % stride); n <= ref.file_ops(); n += stride) {
            std::string what =
                "signal " + std::to_string(sig) + " at operation " + std::to_string(n);
            e2e_scratch t;
            plant(&t);
            e2e_options opts;
            opts.test_build = true;
            opts.fail_op = (int)n;
            opts.raise_signal = sig;
            e2e_result r = e2e_run(&t, named, opts);
            runs++;
            // A runner's shell (valgrind's) reports the signal as its exit status, and may add
            // a line of its own on standard error.
            bool through_shell = !e2e_native() && !e2e_windows();
            if (e2e_windows())
                EXPECT_EQ(r.status, 1) << what;
            else if (through_shell)
                EXPECT_TRUE(r.signal == sig || r.status == 128 + sig) << what << "\n" << r.out;
            else
                EXPECT_EQ(r.signal, sig) << what << "\n" << r.out;
            // The progress lines of the files started, then the one line of the stop.
            std::string progress;
            int current = -1;
            while (current + 1 < (int)named.size()) {
                std::string line = "Modifying " +
                                   named[current + 1].substr(0, named[current + 1].find('.')) +
                                   "\n";
                if (r.out.compare(progress.size(), line.size(), line) != 0)
                    break;
                progress += line;
                current++;
            }
            EXPECT_EQ(r.out, progress + "ERROR: interrupted\n") << what;
            if (!through_shell) {
                EXPECT_EQ(r.err, "") << what;
            }
            std::map<std::string, std::string> tree = e2e_snapshot(&t);
            EXPECT_TRUE(stopped_cleanly(tree, current)) << what << "\n" << r.out;
            finished_current += current >= 0 && tree.count(named[current] + ".bak");
        }
    }
    printf("[ figures ] %ld runs stopped at a file operation, %ld with the file in hand finished\n",
           runs, finished_current);
}

// How a run stopped from outside must end: by the signal (POSIX) or with 1 (Windows); a runner's
// shell (valgrind's) reports the signal as its exit status.
testing::AssertionResult died_of(const e2e_result &r, int sig) {
    bool through_shell = !e2e_native() && !e2e_windows();
    if (e2e_windows() ? r.status == 1 : r.signal == sig || (through_shell && r.status == 128 + sig))
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "exit status " << r.status << ", signal " << r.signal
                                       << ", not signal " << sig << "\n"
                                       << r.out << r.err;
}

// A stop that arrives while a named file loads ends the run before the next named file is
// opened: that one does not exist, and its open would say so. The stop comes at the open of the
// first named file (the reader meets it at the first line), or after the last line of a named
// file has been read (an include on that line, of an empty file): then only the driver, between
// two named files, meets it.
TEST(interrupted, a_stop_during_the_load_ends_the_run_before_the_next_file_is_opened) {
    const struct {
        const char *what;
        std::string first; // the first named file
        int open;          // the open the stop arrives at (the settings file's is the first)
    } cases[] = {
        {"at the open of the first file", "first.ltx", 2},
        {"after the last line", "last.ltx", 3},
    };
    for (const auto &c : cases) {
        e2e_scratch t;
        plant(&t);
        e2e_write(&t, "last.ltx", "[a]\nk = 1\n#include \"empty.ltx\"\n");
        e2e_write(&t, "empty.ltx", "");
        auto before = e2e_snapshot(&t);
        e2e_options opts;
        opts.test_build = true;
        opts.fail_kind = "open";
        opts.fail_op = c.open;
        opts.raise_signal = SIGTERM;
        e2e_result r = e2e_run(&t, {c.first, "none.ltx", "second.ltx"}, opts);
        EXPECT_TRUE(died_of(r, SIGTERM)) << c.what;
        EXPECT_EQ(r.out, "ERROR: interrupted\n") << c.what;
        EXPECT_TRUE(e2e_snapshot(&t) == before) << c.what;
    }
}

// A stop at the very start (the tool's first look at the file system, for its own path when it
// was started through PATH) still ends with the message and by the signal; one during a
// restore lets the file in hand finish and touches no later file.
TEST(interrupted, a_stop_at_the_start_or_during_a_restore_is_said) {
    if (e2e_windows() || !e2e_native())
        GTEST_SKIP() << "the tool's own path looked up as on Linux, natively";
    e2e_scratch t;
    plant(&t);
    auto before = e2e_snapshot(&t);
    e2e_options opts;
    opts.test_build = true;
    opts.via_path = true;
    opts.copy_tool = true;
    opts.fail_kind = "stat";
    opts.fail_op = 1;
    opts.raise_signal = SIGTERM;
    e2e_result r = e2e_run(&t, named, opts);
    EXPECT_TRUE(died_of(r, SIGTERM));
    EXPECT_EQ(r.out, "ERROR: interrupted\n");
    EXPECT_TRUE(e2e_snapshot(&t) == before);

    for (const char *f : {"first.ltx", "second.ltx"})
        ASSERT_EQ(0, link((t.dir + "/" + f).c_str(), (t.dir + "/" + f + ".bak").c_str()));
    e2e_options restore;
    restore.test_build = true;
    restore.fail_kind = "stat";
    restore.fail_path = "first.ltx";
    restore.fail_op = 1; // the look of the first file's lock
    restore.raise_signal = SIGINT;
    r = e2e_run(&t, {"--restore", "first.ltx", "second.ltx"}, restore);
    EXPECT_TRUE(died_of(r, SIGINT));
    EXPECT_EQ(r.out, "Restored first.ltx: first.ltx.bak was a second name of it\n"
                     "ERROR: interrupted\n");
    EXPECT_TRUE(e2e_exists(&t, "second.ltx.bak"));
}

// Two requests to stop: the first one decides the signal the tool dies of.
TEST(interrupted, the_first_of_two_requests_decides_the_signal) {
    const struct { int first, second; } cases[] = {{SIGTERM, SIGINT}, {SIGINT, SIGHUP}};
    for (const auto &c : cases) {
        e2e_scratch t;
        plant(&t);
        auto before = e2e_snapshot(&t);
        e2e_options opts;
        opts.test_build = true;
        opts.fail_op = 1; // the settings file's open
        opts.raise_signal = c.first;
        opts.fail_op_also = 2; // its first read
        opts.raise_also = c.second;
        e2e_result r = e2e_run(&t, named, opts);
        EXPECT_TRUE(died_of(r, c.first)) << c.first << " then " << c.second;
        EXPECT_EQ(r.out, "ERROR: interrupted\n") << c.first << " then " << c.second;
        EXPECT_TRUE(e2e_snapshot(&t) == before) << c.first << " then " << c.second;
    }
}

// A signal ignored when the tool starts (nohup, a shell's background job) stays ignored: it
// changes nothing, and the run ends as an undisturbed one.
TEST(interrupted, a_signal_ignored_at_start_changes_nothing) {
    if (e2e_windows())
        GTEST_SKIP() << "Windows has no signals to ignore";
    for (int sig : {SIGHUP, SIGINT}) {
        e2e_scratch t;
        plant(&t);
        e2e_options opts;
        opts.test_build = true;
        opts.ignored_signal = sig;
        opts.fail_kind = "write";
        opts.fail_op = 1;
        opts.raise_signal = sig;
        e2e_result r = e2e_run(&t, named, opts);
        EXPECT_EQ(r.status, 0) << sig << "\n" << r.out << r.err;
        EXPECT_EQ(r.out, "Modifying first\nModifying second\nModifying third\n") << sig;
        EXPECT_TRUE(e2e_snapshot(&t) == undisturbed().tree) << sig;
    }
}

// Standard output closed from the start (a pager quit early, "| head -n 0"): every message is
// lost, but the run is the same as with the output open.
TEST(interrupted, a_closed_output_does_not_stop_the_run) {
    e2e_scratch t;
    plant(&t);
    e2e_options opts;
    opts.stdout_closed = true;
    e2e_result r = e2e_run(&t, named, opts);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(e2e_snapshot(&t) == undisturbed().tree);
}

} // namespace
