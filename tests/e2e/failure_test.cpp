// A rewrite that fails loses nothing: each failure after the backup is made prints its message
// with the system's text and undoes the backup, so the user's files are as they were before the
// run.
// Failures are made by the test build's fault hook (one chosen operation fails), or by a small
// file-size limit, never by permission bits (tests may run as root).
#include "tests/e2e/harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

namespace {

// Big enough that reading takes several blocks and writing several buffers. (Compared with
// EXPECT_TRUE(a == b): a failing EXPECT_EQ would diff megabytes line by line.)
std::string big_file() {
    std::string text = "; items\n";
    for (int i = 0; i < 2500; i++) {
        std::string n = std::to_string(i);
        text += "[item" + n + "]\nclass = E_STLK\nadditional_inventory_weight = " + n +
                "\nadditional_inventory_weight2 = 1\n; end of item " + n + "\n\n";
    }
    return text;
}

const std::string small_file = "; items\n"
                               "[coat]\n"
                               "class = E_STLK\n"
                               "additional_inventory_weight = 10\n"
                               "additional_inventory_weight2 = 20\n"
                               "[coat_v7]\n"
                               "[hat]\n";

class failure : public e2e_fixture {
  protected:
    std::string original;
    std::map<std::string, std::string> before;

    // Puts the user's files in place: settings and a.ltx, no backup.
    void reset(const std::string &input) {
        original = input;
        e2e_write(&tree, "fixer.ltx", e2e_settings());
        e2e_write(&tree, "a.ltx", input);
        std::remove((tree.dir + "/a.ltx.bak").c_str());
        before = e2e_snapshot(&tree);
    }

    // Operations of each kind before the rewrite starts: those of a run that loads a.ltx and
    // then stops at a second named file that cannot be opened, less that open.
    std::map<std::string, long> counts_before_rewrite() {
        e2e_options opts;
        opts.test_build = true;
        opts.count_ops = true;
        e2e_result r = e2e_run(&tree, {"a.ltx", "missing.ltx"}, opts);
        EXPECT_EQ(r.status, 1);
        r.counts["open"]--;
        return r.counts;
    }

    // The result of a run without faults, with the files put back afterwards.
    std::string clean_result() {
        EXPECT_EQ(e2e_run(&tree, {"a.ltx"}).status, 0);
        std::string out = e2e_read(&tree, "a.ltx");
        reset(original);
        return out;
    }
};

TEST_F(failure, each_failure_reports_and_restores_the_file) {
    reset(big_file());
    std::map<std::string, long> base = counts_before_rewrite();
    const struct {
        const char *kind; // operation that fails ("" for none)
        long nth;         // which one of that kind, counted from the start of the rewrite
        int err;
        long fsize_limit;
        const char *message;
        const char *removed; // removed by another program right before the failure
    } cases[] = {
        // The lock cannot be taken: no more files may be opened, or the file has gone since the
        // load (said as the rewrite's own open says it). The rewrite never goes on unlocked.
        {"stat", 1, EMFILE, -1, "Error opening file a.ltx", ""},
        {"stat", 1, EIO, -1, "Error opening file a.ltx", ""},
        {"stat", 1, ENOENT, -1, "Error opening file a.ltx.bak", ""},
        {"link", 1, EACCES, -1, "Error renaming a.ltx to a.ltx.bak", ""},
        {"rename", 1, EIO, -1, "Error renaming a.ltx.tv~ to a.ltx", ""},
        {"open", 1, EACCES, -1, "Error opening file a.ltx.bak", ""},
        {"create", 1, ENOSPC, -1, "Error opening file a.ltx.tv~", ""},
        {"read", 1, EIO, -1, "Error reading file a.ltx.bak", ""},
        {"read", 3, EIO, -1, "Error reading file a.ltx.bak", ""},
        {"write", 1, ENOSPC, -1, "Error writing file a.ltx", ""},
        {"write", 3, ENOSPC, -1, "Error writing file a.ltx", ""},
        {"flush", 1, EIO, -1, "Error writing file a.ltx", ""},
        {"close", 1, EIO, -1, "Error writing file a.ltx", ""},
        // The temporary file is already gone when the cleanup comes to remove it: nothing more
        // to say.
        {"close", 1, EIO, -1, "Error writing file a.ltx", "a.ltx.tv~"},
        {"", 0, EFBIG, 70000, "Error writing file a.ltx", ""},
    };
    for (const auto &c : cases) {
        std::string what = std::string(c.kind) + " " + std::to_string(c.nth);
        e2e_options opts;
        opts.fsize_limit = c.fsize_limit;
        if (c.kind[0] != '\0') {
            opts.test_build = true;
            opts.fail_kind = c.kind;
            opts.fail_op = (int)(base[c.kind] + c.nth);
            opts.fail_errno = c.err;
            opts.remove = c.removed;
            // The rewrite reads the file only when it changed since the load; here it must.
            opts.reread = std::string(c.kind) == "read";
        }
        e2e_result r = e2e_run(&tree, {"a.ltx"}, opts);
        EXPECT_EQ(r.status, 1) << what;
        EXPECT_EQ(r.out, "Modifying a\n" + std::string(c.message) + e2e_reason(c.err) +
                             "Error adjusting a.ltx\n")
            << what;
        EXPECT_EQ(r.err, "") << what;
        EXPECT_TRUE(e2e_snapshot(&tree) == before) << what;
        reset(original);
    }
}

// Found before anything is read or written: none of the file's own messages (the header below
// would warn), and no temporary file.
TEST_F(failure, an_existing_backup_is_never_replaced) {
    reset(small_file + "[odd;name]\nk = 1\n");
    e2e_write(&tree, "a.ltx.bak", "older backup\n");
    before = e2e_snapshot(&tree);
    e2e_result r = e2e_run(&tree, {"a.ltx"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Modifying a\nError renaming a.ltx to a.ltx.bak: File exists\n"
                     "Error adjusting a.ltx\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(e2e_snapshot(&tree) == before);
}

// On a file system without hard links the file is renamed to its backup. When putting the new
// text in place fails, and moving the backup back fails too, both errors are reported and the
// user's bytes stay under the backup name; the new text is gone. The move back never replaces
// a file that another program put at the name meanwhile.
TEST_F(failure, a_failed_restore_leaves_the_bytes_in_the_backup) {
    const struct {
        const char *what;
        int err;             // of the rename that puts the new text in place
        int fail_also;       // the rename that moves the backup back fails with EACCES too
        const char *plant;   // a file put at this name right before the first of them fails
        int restore_err;     // what moving the backup back fails with
        const char *at_name; // what a.ltx holds afterwards (null: nothing is there)
        bool runs;           // the first rename is not failed: it runs, and meets the file
    } cases[] = {
        {"both renames fail", EACCES, 1, "", EACCES, nullptr, false},
        {"a file appears at the name", EEXIST, 0, "a.ltx", EEXIST, "planted\n", false},
        {"a file appears before the rename", EEXIST, 0, "a.ltx", EEXIST, "planted\n", true},
    };
    for (const auto &c : cases) {
        reset(big_file());
        e2e_options opts;
        opts.no_links = true;
        opts.test_build = true;
        opts.fail_kind = "rename";
        opts.fail_op = 2;
        opts.fail_op_also = c.fail_also ? 3 : 0;
        opts.fail_errno = c.err;
        opts.plant = c.plant;
        opts.pass = c.runs;
        e2e_result r = e2e_run(&tree, {"a.ltx"}, opts);
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.out, "Modifying a\nError renaming a.ltx.tv~ to a.ltx" + e2e_reason(c.err) +
                             "Error renaming a.ltx.bak to a.ltx" + e2e_reason(c.restore_err) +
                             "ERROR: the original text of a.ltx is in a.ltx.bak\n"
                             "Error adjusting a.ltx\n")
            << c.what;
        EXPECT_EQ(r.err, "") << c.what;
        EXPECT_TRUE(e2e_read(&tree, "a.ltx.bak") == original) << c.what;
        EXPECT_EQ(e2e_exists(&tree, "a.ltx"), c.at_name != nullptr) << c.what;
        if (c.at_name) {
            EXPECT_EQ(e2e_read(&tree, "a.ltx"), c.at_name) << c.what;
        }
        EXPECT_FALSE(e2e_exists(&tree, "a.ltx.tv~")) << c.what;
    }
}

// A file system that can give the file no second name (no hard links for this user, or the file
// has as many as it may have) makes the backup by a rename: the run succeeds.
TEST_F(failure, a_file_that_cannot_have_a_second_name_is_renamed_to_its_backup) {
    reset(small_file);
    const std::string expected = clean_result();
    std::map<std::string, long> base = counts_before_rewrite();
    for (int err : {EPERM, EMLINK, ENOSYS}) {
        e2e_options opts;
        opts.test_build = true;
        opts.fail_kind = "link";
        opts.fail_op = (int)(base["link"] + 1);
        opts.fail_errno = err;
        e2e_result r = e2e_run(&tree, {"a.ltx"}, opts);
        EXPECT_EQ(r.status, 0) << strerror(err) << "\n" << r.out << r.err;
        EXPECT_EQ(r.out, "Modifying a\n") << strerror(err);
        EXPECT_EQ(r.err, "") << strerror(err);
        EXPECT_EQ(e2e_read(&tree, "a.ltx"), expected) << strerror(err);
        EXPECT_EQ(e2e_read(&tree, "a.ltx.bak"), original) << strerror(err);
        EXPECT_FALSE(e2e_exists(&tree, "a.ltx.tv~")) << strerror(err);
        reset(original);
    }
}

// What a run whose file operation failed prints: one message with the system's text for the
// failure; the first operation is the look at the file as its lock is taken.
bool op_failure_printed(const e2e_result &r, long k) {
    const std::string reason = e2e_reason(EIO);
    size_t at = r.out.find(reason);
    bool out = k == 1 ? r.out == "Modifying a\nError opening file a.ltx" + reason +
                                     "Error adjusting a.ltx\n"
                      : r.out.rfind("Modifying a\n", 0) == 0 && at != std::string::npos &&
                            r.out.find(reason, at + 1) == std::string::npos;
    return out && r.err == "";
}

// What a run out of memory prints: the first few allocations come before the rewrite, as the
// store is completed, and print no "Modifying" line.
bool alloc_failure_printed(const e2e_result &r, long) {
    return (r.out == "ERROR: out of memory\n" || r.out == "Modifying a\nERROR: out of memory\n") &&
           r.err == "";
}

// Each step of one kind in the rewrite, failed in turn: each failure ends the run with the file
// as it was, until the run gets past the last one and succeeds with the usual result.
struct failure_loop_row {
    const char *name;
    bool alloc; // allocations fail, else file operations
    bool big;   // the input is big_file() (several reads and writes), else small_file
    long most;  // the loop's bound: the run must succeed before it
    bool (*printed)(const e2e_result &r, long k);
};

class failure_loop : public failure, public ::testing::WithParamInterface<failure_loop_row> {};

TEST_P(failure_loop, each_failure_leaves_the_file_as_it_was) {
    const failure_loop_row &row = GetParam();
    reset(row.big ? big_file() : small_file);
    const std::string expected = clean_result();
    long before_rewrite = 0;
    for (const auto &kv : counts_before_rewrite()) {
        if ((kv.first == "alloc") == row.alloc) {
            before_rewrite += kv.second;
        }
    }
    long k = 1;
    for (; k < row.most; k++) {
        std::string what = std::string(row.name) + " " + std::to_string(k);
        e2e_options opts;
        opts.test_build = true;
        (row.alloc ? opts.fail_alloc : opts.fail_op) = (int)(before_rewrite + k);
        e2e_result r = e2e_run(&tree, {"a.ltx"}, opts);
        if (r.status == 0) {
            EXPECT_TRUE(e2e_read(&tree, "a.ltx") == expected) << what;
            EXPECT_TRUE(e2e_read(&tree, "a.ltx.bak") == original) << what;
            break;
        }
        EXPECT_EQ(r.status, 1) << what;
        EXPECT_TRUE(row.printed(r, k)) << what << ": " << r.out << r.err;
        ASSERT_TRUE(e2e_snapshot(&tree) == before) << what << ": " << r.out;
    }
    EXPECT_LT(k, row.most) << "no run got past the last " << row.name;
}

INSTANTIATE_TEST_SUITE_P(
    each_step, failure_loop,
    ::testing::Values(failure_loop_row{"operation", false, true, 200, op_failure_printed},
                      failure_loop_row{"allocation", true, false, 500, alloc_failure_printed}),
    [](const ::testing::TestParamInfo<failure_loop_row> &info) {
        return std::string(info.param.name);
    });

} // namespace
