// Recovery, end to end: two runs on one file never both rewrite it; a temporary file made anew
// by someone else during a run is never put in place; --restore brings back every file of an
// interrupted run, after which the same command gives exactly an undisturbed run's tree;
// --restore in each state a file can be left in (and those it must refuse), and beside a run
// that holds the file; a
// temporary file the run cannot tell for its own is left alone; a stop during the load; a file
// another program holds open (Windows), and what its folder forbids the user (a sticky folder,
// one the user may not write), fail before anything is made, while root may rewrite a file in
// anyone's sticky folder.
#include "tests/e2e/harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Three files whose items inherit across files: the second and third need the first loaded.
const std::vector<std::string> named = {"base.ltx", "gear.ltx", "extra.ltx"};

std::map<std::string, std::string> originals() {
    return {
        {"fixer.ltx", e2e_settings()},
        {"base.ltx", "; base sections\n"
                     "[outfit_base]\n"
                     "class = E_STLK\n"
                     "additional_inventory_weight = 1\n"
                     "additional_inventory_weight2 = 2\n"},
        {"gear.ltx", "[vest]:outfit_base\r\n"
                     "additional_inventory_weight = 4\r\n"
                     "[vest_v1]:vest\r\n"
                     "quest_item = true\r\n"},
        {"extra.ltx", "[hat]:vest\nadditional_inventory_weight2 = 9\n[plain]\nk = v\n"},
    };
}

void plant(const e2e_tree *t) {
    for (const auto &f : originals())
        e2e_write(t, f.first, f.second);
}

// An undisturbed run of the three files: its tree, output and operation counts.
const e2e_reference &undisturbed() {
    static const e2e_reference ref = e2e_undisturbed(plant, named);
    return ref;
}

long file_ops(const std::map<std::string, long> &counts) {
    long n = 0;
    for (const auto &c : counts)
        n += c.first == "alloc" ? 0 : c.second;
    return n;
}

// Through a runner (Wine, valgrind) every 5th operation: still each kind and each file.
long stride() {
    return e2e_native() ? 1 : 5;
}

std::vector<std::string> with_option(const std::string &option) {
    std::vector<std::string> args = {option};
    args.insert(args.end(), named.begin(), named.end());
    return args;
}

// A run killed, or asked to stop, at any file operation; then --restore and the same command
// again give exactly the tree of an undisturbed run, also where the file system has no hard
// links (the files of a killed run may then be missing, their originals in their backups).
TEST(recovery, restore_then_the_same_command_after_a_kill_or_stop_anywhere) {
    const e2e_reference &ref = undisturbed();
    long total = ref.file_ops();
    ASSERT_GT(total, 20);
    const struct {
        const char *what;
        bool kill;
        int sig;
        bool no_links;
    } modes[] = {
        {"kill", true, 0, false},
        {"kill without hard links", true, 0, true},
        {"SIGTERM", false, SIGTERM, false},
        {"SIGINT without hard links", false, SIGINT, true},
    };
    long runs = 0;
    for (const auto &m : modes) {
        for (long k = 1; k <= total; k += stride()) {
            std::string what = std::string(m.what) + " at operation " + std::to_string(k);
            e2e_scratch t;
            plant(&t);
            e2e_options opts;
            opts.test_build = true;
            opts.fail_op = (int)k;
            opts.kill = m.kill;
            opts.raise_signal = m.sig;
            opts.no_links = m.no_links;
            e2e_result cut = e2e_run(&t, named, opts);
            EXPECT_NE(cut.status, 0) << what << "\n" << cut.out;
            e2e_result back = e2e_run(&t, with_option("--restore"));
            EXPECT_EQ(back.status, 0) << what << "\n" << back.out << back.err;
            ASSERT_TRUE(e2e_snapshot(&t) == originals()) << what << "\n" << back.out;
            e2e_result again = e2e_run(&t, named);
            EXPECT_EQ(again.status, 0) << what;
            EXPECT_EQ(again.out, ref.r.out) << what;
            ASSERT_TRUE(e2e_snapshot(&t) == ref.tree) << what;
            runs++;
        }
    }
    printf("[ figures ] %ld interrupted runs restored and run again\n", runs);
}

// Each state a file can be left in, and what --restore makes of it: the states it puts the
// original back in (afterwards no backup and no temporary file is left, and the file holds its
// original), and those it must refuse, changing nothing, since the file holds text that exists
// nowhere else (edited since the run, or a backup older than the run, which stopped at it).
TEST(recovery, restore_in_every_state) {
    const std::string orig = "[coat]\nclass = E_STLK\nadditional_inventory_weight = 1\n"
                             "additional_inventory_weight2 = 2\n";
    const std::string made = orig + e2e_variant("coat", "_v0", "1.0", "2.0") +
                             e2e_variant("coat", "_v1", "6.0", "7.0") +
                             e2e_variant("coat", "_v2", "11.0", "12.0");
    const std::string refused = "ERROR: can't restore a.ltx: it is not what a run made of "
                                "a.ltx.bak (edited since, or the backup is older than the run); "
                                "to put the backup back anyway: " +
                                std::string(e2e_windows() ? "move /y" : "mv -f") +
                                " a.ltx.bak a.ltx\n";
    e2e_options planting; // a file put at a.ltx as the backup is renamed to it
    planting.test_build = true;
    planting.fail_kind = "rename";
    planting.fail_op = 1;
    planting.plant = "a.ltx";
    planting.pass = true;
    const struct {
        const char *what;
        std::function<void(const e2e_tree *)> setup;
        int status;
        std::string out; // standard error stays empty
        // a.ltx holds orig afterwards, and nothing else is left; else nothing changes
        bool restores;
        e2e_options opts = e2e_options();
        std::map<std::string, std::string> after = {}; // the files afterwards, when not as above
    } cases[] = {
        {"what a run made of the backup",
         [&](const e2e_tree *t) {
             e2e_write(t, "a.ltx", made);
             e2e_write(t, "a.ltx.bak", orig);
         },
         0, "Restored a.ltx from a.ltx.bak\n", true},
        {"backup a second name of the file",
         [&](const e2e_tree *t) {
             e2e_write(t, "a.ltx", orig);
             ASSERT_EQ(0, link((t->dir + "/a.ltx").c_str(), (t->dir + "/a.ltx.bak").c_str()));
         },
         0, "Restored a.ltx: a.ltx.bak was a second name of it\n", true},
        {"backup a second name of the file, and a stale temporary file",
         [&](const e2e_tree *t) {
             e2e_write(t, "a.ltx", orig);
             ASSERT_EQ(0, link((t->dir + "/a.ltx").c_str(), (t->dir + "/a.ltx.bak").c_str()));
             e2e_write(t, "a.ltx.tv~", "[a]\nk =");
         },
         0, "Restored a.ltx: a.ltx.bak was a second name of it (removed a.ltx.tv~)\n", true},
        {"file missing, original in the backup",
         [&](const e2e_tree *t) { e2e_write(t, "a.ltx.bak", orig); }, 0,
         "Restored a.ltx from a.ltx.bak\n", true},
        {"file missing, another file put there as the backup is renamed: never replaced",
         [&](const e2e_tree *t) { e2e_write(t, "a.ltx.bak", orig); },
         1,
         "Error renaming a.ltx.bak to a.ltx: File exists\n",
         false,
         planting,
         {{"fixer.ltx", e2e_settings()}, {"a.ltx", "planted\n"}, {"a.ltx.bak", orig}}},
        {"a stale temporary file too",
         [&](const e2e_tree *t) {
             e2e_write(t, "a.ltx", made);
             e2e_write(t, "a.ltx.bak", orig);
             e2e_write(t, "a.ltx.tv~", "[coat]\nk =");
         },
         0, "Restored a.ltx from a.ltx.bak (removed a.ltx.tv~)\n", true},
        {"no backup", [&](const e2e_tree *t) { e2e_write(t, "a.ltx", orig); }, 0,
         "Left a.ltx as it is: no a.ltx.bak\n", true},
        {"neither file nor backup", [](const e2e_tree *) {}, 1,
         "ERROR: can't restore a.ltx: neither it nor a.ltx.bak exists\n", false},
        {"edited after the run",
         [&](const e2e_tree *t) {
             e2e_write(t, "a.ltx", made + "; a note of the user's\n");
             e2e_write(t, "a.ltx.bak", orig);
         },
         1, refused, false},
        {"a backup older than the run",
         [&](const e2e_tree *t) {
             e2e_write(t, "a.ltx", "[coat]\nk = current\n");
             e2e_write(t, "a.ltx.bak", "[coat]\nk = old\n");
         },
         1, refused, false},
        {"what a run made, with a stale temporary file: refused, the temporary file kept",
         [&](const e2e_tree *t) {
             e2e_write(t, "a.ltx", made + "k = 2\n");
             e2e_write(t, "a.ltx.bak", orig);
             e2e_write(t, "a.ltx.tv~", "[coat]\nk =");
         },
         1, refused, false},
        {"a folder at the temporary name",
         [&](const e2e_tree *t) {
             e2e_write(t, "a.ltx", made);
             e2e_write(t, "a.ltx.bak", orig);
             e2e_write(t, "a.ltx.tv~/x", "x\n");
         },
         1, "Error removing file a.ltx.tv~" + e2e_reason(EISDIR), false},
    };
    for (const auto &c : cases) {
        e2e_scratch t;
        e2e_write(&t, "fixer.ltx", e2e_settings());
        c.setup(&t);
        std::map<std::string, std::string> expect = e2e_snapshot(&t);
        if (c.restores)
            expect = {{"fixer.ltx", e2e_settings()}, {"a.ltx", orig}};
        if (!c.after.empty())
            expect = c.after;
        e2e_result r = e2e_run(&t, {"--restore", "a.ltx"}, c.opts);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.out, c.out) << c.what;
        EXPECT_EQ(r.err, "") << c.what;
        EXPECT_TRUE(e2e_snapshot(&t) == expect) << c.what;
    }
}

// The states that need no proof are restored without a settings file: nothing but the backup
// holds the original there. One that needs it is refused without one, and the restore says why:
// the load's own messages, then the refusal.
TEST(recovery, restore_without_settings) {
    const std::string orig = "[a]\nk = 1\n";
    e2e_scratch t;
    e2e_write(&t, "a.ltx.bak", orig);
    e2e_write(&t, "b.ltx", orig);
    ASSERT_EQ(0, link((t.dir + "/b.ltx").c_str(), (t.dir + "/b.ltx.bak").c_str()));
    e2e_write(&t, "c.ltx", orig);
    e2e_write(&t, "c.ltx.bak", orig);
    e2e_result r = e2e_run(&t, {"--restore", "a.ltx", "b.ltx", "c.ltx"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "Restored a.ltx from a.ltx.bak\n"
              "Restored b.ltx: b.ltx.bak was a second name of it\n"
              "Error opening file './fixer.ltx': No such file or directory\n"
              "Error loading ./fixer.ltx\n"
              "ERROR: can't restore c.ltx: what a run made of c.ltx.bak cannot be known, since "
              "the files a run loads do not load now; to put the backup back anyway: " +
                  std::string(e2e_windows() ? "move /y" : "mv -f") + " c.ltx.bak c.ltx\n");
    std::map<std::string, std::string> expect = {
        {"a.ltx", orig}, {"b.ltx", orig}, {"c.ltx", orig}, {"c.ltx.bak", orig}};
    EXPECT_TRUE(e2e_snapshot(&t) == expect);
}

// A run that stops at a file whose backup is older than the run, then the restore the README
// gives for a failed run: the file rewritten before it gets its original back; the file the run
// stopped at keeps its current text, which exists nowhere else, and the restore says how to put
// the backup back by hand; the files are proven against their originals loaded together, as the
// run loaded them (the second file's item inherits from the first's).
TEST(recovery, a_restore_after_a_run_stopped_at_an_old_backup_keeps_the_current_text) {
    e2e_scratch t;
    e2e_write(&t, "fixer.ltx", e2e_settings());
    const std::string a = "[base]\nclass = E_STLK\nadditional_inventory_weight = 1\n"
                          "additional_inventory_weight2 = 2\n";
    const std::string b = "[o]:base\nk = current\n";
    e2e_write(&t, "a.ltx", a);
    e2e_write(&t, "b.ltx", b);
    e2e_write(&t, "b.ltx.bak", "[o]:base\nk = old\n");
    e2e_result run = e2e_run(&t, {"a.ltx", "b.ltx"});
    ASSERT_EQ(run.status, 1) << run.out;
    e2e_result back = e2e_run(&t, {"--restore", "a.ltx", "b.ltx"});
    EXPECT_EQ(back.status, 1);
    EXPECT_EQ(back.out,
              "Restored a.ltx from a.ltx.bak\n"
              "ERROR: can't restore b.ltx: it is not what a run made of b.ltx.bak (edited "
              "since, or the backup is older than the run); to put the backup back "
              "anyway: " +
                  std::string(e2e_windows() ? "move /y" : "mv -f") + " b.ltx.bak b.ltx\n");
    std::map<std::string, std::string> expect = {{"fixer.ltx", e2e_settings()},
                                                 {"a.ltx", a},
                                                 {"b.ltx", b},
                                                 {"b.ltx.bak", "[o]:base\nk = old\n"}};
    EXPECT_TRUE(e2e_snapshot(&t) == expect);
    // A run of both that finished is undone whole: b's variants inherit from a's item.
    e2e_write(&t, "b.ltx", "[o]:base\nk = old\n");
    unlink((t.dir + "/b.ltx.bak").c_str());
    ASSERT_EQ(e2e_run(&t, {"a.ltx", "b.ltx"}).status, 0);
    back = e2e_run(&t, {"--restore", "a.ltx", "b.ltx"});
    EXPECT_EQ(back.status, 0) << back.out;
    EXPECT_EQ(back.out, "Restored a.ltx from a.ltx.bak\nRestored b.ltx from b.ltx.bak\n");
    expect = {{"fixer.ltx", e2e_settings()}, {"a.ltx", a}, {"b.ltx", "[o]:base\nk = old\n"}};
    EXPECT_TRUE(e2e_snapshot(&t) == expect);
}

// What stands at the temporary name and is no run's (a FIFO) stays, and the restore says so; a
// file whose temporary and backup names would be too long to exist was never reached by a run.
TEST(recovery, a_restore_removes_only_what_a_run_leaves) {
    if (e2e_windows())
        GTEST_SKIP() << "a FIFO, and POSIX's error for a name too long";
    e2e_scratch t;
    e2e_write(&t, "fixer.ltx", e2e_settings());
    e2e_write(&t, "a.ltx", "[a]\nk = 1\n");
    ASSERT_EQ(0, mkfifo((t.dir + "/a.ltx.tv~").c_str(), 0644));
    const std::string long_name = std::string(248, 'n') + ".ltx";
    e2e_write(&t, long_name, "[b]\nk = 1\n");
    e2e_result r = e2e_run(&t, {"--restore", "a.ltx", long_name});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Error removing file a.ltx.tv~" + e2e_reason(EINVAL) + "Left " + long_name +
                         " as it is: no " + long_name + ".bak\n");
    EXPECT_EQ(r.err, "");
    struct stat st;
    EXPECT_EQ(0, lstat((t.dir + "/a.ltx.tv~").c_str(), &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    r = e2e_run(&t, {"--restore", long_name});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// A restore leaves alone a file that a run (or another restore) is working on, says so and goes
// on with the next file; a run without hard links holds its lock on the file's backup, where the
// file's original is while no file stands at its name, and a restore then takes the lock there.
TEST(recovery, a_restore_leaves_a_file_that_a_run_holds_alone) {
    const std::string orig = "[a]\nk = 1\n";
    // Another run holds a.ltx's lock: the test process, by flock(2) on a descriptor of its own
    // (which a Windows build, locking by name, does not see).
    if (!e2e_windows()) {
        e2e_scratch t;
        // b.ltx holds what a run makes of its backup (an item-less text: the same).
        e2e_write(&t, "fixer.ltx", e2e_settings());
        e2e_write(&t, "a.ltx", "new text\n");
        e2e_write(&t, "a.ltx.bak", orig);
        e2e_write(&t, "b.ltx", "[b]\nk = 1\n");
        e2e_write(&t, "b.ltx.bak", "[b]\nk = 1\n");
        int fd = open((t.dir + "/a.ltx").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(0, flock(fd, LOCK_EX | LOCK_NB));
        e2e_result r = e2e_run(&t, {"--restore", "a.ltx", "b.ltx"});
        close(fd);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "ERROR: 'a.ltx' is locked by another run\n"
                         "Restored b.ltx from b.ltx.bak\n");
        EXPECT_EQ(r.err, "");
        std::map<std::string, std::string> expect = {{"fixer.ltx", e2e_settings()},
                                                     {"a.ltx", "new text\n"},
                                                     {"a.ltx.bak", orig},
                                                     {"b.ltx", "[b]\nk = 1\n"}};
        EXPECT_TRUE(e2e_snapshot(&t) == expect) << r.out;
    }
    // A restore started by a run without hard links between its two renames (at its look at the
    // temporary file before the second; on Windows, before the first): the file is missing, its
    // original in the backup, and the run finishes.
    e2e_scratch t;
    e2e_write(&t, "fixer.ltx", e2e_settings());
    e2e_write(&t, "base.ltx", originals()["base.ltx"]);
    e2e_options opts;
    opts.test_build = true;
    opts.no_links = true;
    opts.fail_kind = "stat";
    opts.fail_path = "base.ltx.tv~";
    opts.fail_op = 1;
    opts.spawn = e2e_windows() ? "fixer.exe --restore base.ltx" : "./fixer --restore base.ltx";
    e2e_result r = e2e_run(&t, {"base.ltx"}, opts);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "Modifying base\nERROR: 'base.ltx' is locked by another run\n");
    std::map<std::string, std::string> expect = {
        {"fixer.ltx", e2e_settings()},
        {"base.ltx", undisturbed().tree.at("base.ltx")},
        {"base.ltx.bak", originals()["base.ltx"]},
    };
    EXPECT_TRUE(e2e_snapshot(&t) == expect) << r.out;
}

// A temporary file a run cannot tell for its own is neither removed nor put in place: one found
// in the way when the file's lock could not be taken (a look at the file failing as the lock is
// taken, as on a file system without locks) may be a live run's, and the create says it exists;
// the run's own one gone before the last rename (a look at it finds nothing) is no file of the
// run's to put in place.
TEST(recovery, a_temporary_file_the_run_cannot_tell_for_its_own_is_left_alone) {
    const std::string orig = originals()["base.ltx"];
    const struct {
        const char *what;
        const char *look_at; // the path whose first look fails, or lets `removed` go
        const char *removed; // removed at that look, which then runs
        bool stale;          // a temporary file stands there before the run
        std::string out;     // standard error stays empty
        bool posix; // the look before the last rename, which a Windows build makes otherwise
        int err_no; // the look fails so (0: EIO)
    } cases[] = {
        {"no lock, a temporary file in the way", "base.ltx", "", true,
         "Error opening file base.ltx.tv~: File exists\nError adjusting base.ltx\n", false, ENOLCK},
        {"the temporary file removed before the last rename", "base.ltx.tv~", "base.ltx.tv~", false,
         "ERROR: 'base.ltx.tv~' was removed or replaced by another program\n"
         "Error adjusting base.ltx\n",
         true, 0},
    };
    for (const auto &c : cases) {
        if (c.posix && e2e_windows())
            continue;
        e2e_scratch t;
        e2e_write(&t, "fixer.ltx", e2e_settings());
        e2e_write(&t, "base.ltx", orig);
        if (c.stale)
            e2e_write(&t, "base.ltx.tv~", "[outfit_base]\ncla");
        std::map<std::string, std::string> before = e2e_snapshot(&t);
        e2e_options opts;
        opts.test_build = true;
        opts.fail_kind = "stat";
        opts.fail_path = c.look_at;
        opts.fail_op = 1;
        opts.fail_errno = c.err_no;
        opts.remove = c.removed;
        opts.pass = *c.removed != '\0';
        e2e_result r = e2e_run(&t, {"base.ltx"}, opts);
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.out, "Modifying base\n" + c.out) << c.what;
        EXPECT_EQ(r.err, "") << c.what;
        EXPECT_TRUE(e2e_snapshot(&t) == before) << c.what << "\n" << r.out;
    }
}

// A second run started at every file operation of a first one on the same file: exactly one of
// them rewrites it, the other fails (the lock taken, or the backup made already) and touches
// nothing.
TEST(recovery, two_runs_on_one_file_never_both_rewrite_it) {
    const std::string orig = originals()["base.ltx"];
    std::map<std::string, std::string> expect = {
        {"fixer.ltx", e2e_settings()},
        {"base.ltx", undisturbed().tree.at("base.ltx")},
        {"base.ltx.bak", orig},
    };
    long total = 0;
    {
        e2e_scratch t;
        e2e_write(&t, "fixer.ltx", e2e_settings());
        e2e_write(&t, "base.ltx", orig);
        e2e_options count;
        count.test_build = true;
        count.count_ops = true;
        total = file_ops(e2e_run(&t, {"base.ltx"}, count).counts);
    }
    ASSERT_GT(total, 5);
    const std::string locked = "ERROR: 'base.ltx' is locked by another run\n";
    long refused = 0;
    for (long k = 1; k <= total; k++) {
        std::string what = "second run at operation " + std::to_string(k);
        e2e_scratch t;
        e2e_options opts;
        opts.test_build = true;
        opts.fail_op = (int)k;
        opts.spawn = e2e_windows() ? "fixer.exe base.ltx" : "./fixer base.ltx";
        e2e_result r;
        // Under Wine the second run, started by the first, may be one that Wine fails to start
        // (see e2e_run): then the round, which had no second run, is run again in a new tree.
        for (int attempt = 0; attempt < 2 && (attempt == 0 || r.wine_start_failed); attempt++) {
            if (attempt > 0) {
                e2e_tree_destroy(&t);
                e2e_tree_create(&t);
            }
            e2e_write(&t, "fixer.ltx", e2e_settings());
            e2e_write(&t, "base.ltx", orig);
            r = e2e_run(&t, {"base.ltx"}, opts);
        }
        ASSERT_FALSE(r.wine_start_failed) << what << ": Wine failed to start the second run, "
                                          << "twice in a row";
        // The first run's output so far comes first, then the second run's, which ends while
        // the first one waits for it.
        size_t failures = 0;
        for (size_t at = r.out.find("Error adjusting base.ltx\n"); at != std::string::npos;
             at = r.out.find("Error adjusting base.ltx\n", at + 1))
            failures++;
        EXPECT_EQ(failures, 1u) << what << "\n" << r.out;
        if (r.out.find(locked) != std::string::npos) {
            refused++;
            EXPECT_EQ(r.out,
                      "Modifying base\nModifying base\n" + locked + "Error adjusting base.ltx\n")
                << what;
            EXPECT_EQ(r.status, 0) << what;
        } else if (r.status == 1 || (k == total && !e2e_windows())) {
            // The second run finished first; the first then finds its backup. Or (POSIX, at the
            // first run's look at the name after its rename) the first run's new text is in
            // place and the second finds the backup.
            EXPECT_EQ(r.out, "Modifying base\nModifying base\nError renaming base.ltx to "
                             "base.ltx.bak: File exists\nError adjusting base.ltx\n")
                << what;
            EXPECT_EQ(r.err, "") << what;
        } else {
            // Windows: the first run is reading the file, so the second cannot replace it and
            // says so before it makes anything.
            EXPECT_TRUE(e2e_windows()) << what << "\n" << r.out;
            EXPECT_EQ(r.out, "Modifying base\nError renaming base.ltx to base.ltx.bak: Permission "
                             "denied\nError adjusting base.ltx\nModifying base\n")
                << what;
            EXPECT_EQ(r.err, "") << what;
        }
        EXPECT_TRUE(e2e_snapshot(&t) == expect) << what << "\n" << r.out;
    }
    EXPECT_GT(refused, 0);
    printf("[ figures ] %ld second runs, %ld refused by the lock\n", total, refused);
}

// Starts the shipped tool in the tree on one file, its standard output to `out`; returns its
// process id.
pid_t start_run(const e2e_tree *t, const std::string &file, const std::string &out) {
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || chdir(t->dir.c_str()) != 0)
            _exit(126);
        dup2(fd, 1);
        dup2(fd, 2);
        execl("./fixer", "./fixer", file.c_str(), (char *)nullptr);
        _exit(127);
    }
    return pid;
}

std::string read_all(const std::string &path) {
    std::string text;
    if (FILE *f = fopen(path.c_str(), "rb")) {
        char buf[4096];
        while (size_t n = fread(buf, 1, sizeof buf, f))
            text.append(buf, n);
        fclose(f);
    }
    return text;
}

// Two runs started together on one large file, many times over: in every round exactly one
// rewrites it, and the other fails with the lock's message (or, when it came late, the
// backup's) and touches nothing.
TEST(recovery, two_runs_started_together_never_both_rewrite_a_file) {
    if (e2e_windows() || !e2e_native())
        GTEST_SKIP() << "started by fork, natively";
    std::string orig = "; many items\n";
    for (int i = 0; orig.size() < 2000000; i++)
        orig += "[item" + std::to_string(i) +
                "]\nclass = E_STLK\nadditional_inventory_weight = 1\n"
                "additional_inventory_weight2 = 2\n\n";
    std::string expected;
    {
        e2e_scratch t;
        e2e_write(&t, "fixer.ltx", e2e_settings());
        e2e_write(&t, "a.ltx", orig);
        ASSERT_EQ(e2e_run(&t, {"a.ltx"}).status, 0);
        expected = e2e_read(&t, "a.ltx");
    }
    const std::string locked = "Modifying a\nERROR: 'a.ltx' is locked by another run\n"
                               "Error adjusting a.ltx\n";
    const std::string late = "Modifying a\nError renaming a.ltx to a.ltx.bak: File exists\n"
                             "Error adjusting a.ltx\n";
    const int rounds = 30;
    int refused = 0;
    for (int round = 0; round < rounds; round++) {
        e2e_scratch t;
        e2e_write(&t, "fixer.ltx", e2e_settings());
        e2e_write(&t, "a.ltx", orig);
        ASSERT_EQ(0, link(e2e_tool_binary().c_str(), (t.dir + "/fixer").c_str()));
        e2e_scratch outs;
        pid_t pids[2];
        std::string out[2];
        int status[2];
        for (int i = 0; i < 2; i++)
            pids[i] = start_run(&t, "a.ltx", outs.dir + "/" + std::to_string(i));
        for (int i = 0; i < 2; i++) {
            int ws = 0;
            waitpid(pids[i], &ws, 0);
            status[i] = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
            out[i] = read_all(outs.dir + "/" + std::to_string(i));
        }
        unlink((t.dir + "/fixer").c_str());
        int won = status[0] == 0 ? 0 : 1;
        std::string what = "round " + std::to_string(round);
        EXPECT_EQ(status[won], 0) << what << "\n" << out[0] << out[1];
        EXPECT_EQ(status[1 - won], 1) << what;
        EXPECT_EQ(out[won], "Modifying a\n") << what;
        EXPECT_TRUE(out[1 - won] == locked || out[1 - won] == late) << what << "\n" << out[1 - won];
        refused += out[1 - won] == locked;
        std::map<std::string, std::string> tree = e2e_snapshot(&t);
        EXPECT_EQ(tree.size(), 3u) << what;
        EXPECT_TRUE(tree["a.ltx"] == expected) << what;
        EXPECT_TRUE(tree["a.ltx.bak"] == orig) << what;
    }
    printf("[ figures ] %d pairs of runs started together, %d refused by the lock\n", rounds,
           refused);
}

// The temporary file removed and another one made under its name after the new text was
// written (the user cleaning up, another program): that file is never put in place, and not
// removed either; the user's file stays as it was. On Windows the run holds its temporary file
// so that no one else can remove or write it: the run then ends as usual. Made anew at the very
// rename into place (after the last look at the name, on POSIX a step of its own), the other file
// is put under the file's name by that rename: it goes back to the temporary name, and the
// original back from the backup.
TEST(recovery, a_temporary_file_made_anew_during_the_run_is_never_put_in_place) {
    const std::string orig = originals()["base.ltx"];
    const struct {
        const char *kind; // the operation at which the temporary file is made anew
        const char *path; // ... counting only those on this path (empty: all)
        bool no_links;
    } cases[] = {
        {"link", "", false}, // the backup, made once the new text is complete
        {"link", "", true},
        {"rename", "base.ltx.tv~", false}, // the rename into place
        {"rename", "base.ltx.tv~", true},
    };
    for (const auto &c : cases) {
        std::string what = std::string(c.kind) + (c.no_links ? " without hard links" : "");
        bool no_links = c.no_links;
        e2e_scratch t;
        e2e_write(&t, "fixer.ltx", e2e_settings());
        e2e_write(&t, "base.ltx", orig);
        e2e_options opts;
        opts.test_build = true;
        opts.no_links = no_links;
        opts.fail_kind = c.kind;
        opts.fail_path = c.path;
        opts.fail_op = 1;
        opts.replace = "base.ltx.tv~";
        e2e_result r = e2e_run(&t, {"base.ltx"}, opts);
        std::map<std::string, std::string> expect = {{"fixer.ltx", e2e_settings()}};
        if (e2e_windows()) {
            EXPECT_EQ(r.status, 0) << what;
            EXPECT_EQ(r.out, "Modifying base\n") << what;
            expect["base.ltx"] = undisturbed().tree.at("base.ltx");
            expect["base.ltx.bak"] = orig;
        } else {
            EXPECT_EQ(r.status, 1) << what;
            EXPECT_EQ(r.out, "Modifying base\nERROR: 'base.ltx.tv~' was removed or replaced by "
                             "another program\nError adjusting base.ltx\n")
                << what;
            expect["base.ltx"] = orig;
            expect["base.ltx.tv~"] = "planted\n";
        }
        EXPECT_TRUE(e2e_snapshot(&t) == expect) << what << "\n" << r.out;
    }
}

// A request to stop while a named file loads ends the run at the next line: the include after
// it is never opened.
TEST(recovery, a_stop_during_the_load_ends_the_run_at_once) {
    e2e_scratch t;
    e2e_write(&t, "fixer.ltx", e2e_settings());
    e2e_write(&t, "a.ltx", "[a]\nk = 1\n#include \"gone.ltx\"\n[b]\n");
    e2e_options opts;
    opts.test_build = true;
    opts.fail_kind = "read";
    opts.fail_op = 3; // the settings file takes two reads, the data and its end
    opts.raise_signal = SIGTERM;
    e2e_result r = e2e_run(&t, {"a.ltx"}, opts);
    EXPECT_EQ(r.out, "ERROR: interrupted\n");
    // A runner's shell (valgrind's) says how the tool ended.
    if (e2e_native() || e2e_windows()) {
        EXPECT_EQ(r.err, "");
    }
    EXPECT_FALSE(e2e_exists(&t, "a.ltx.bak"));
}

// Windows: a file another program holds open without sharing deletion cannot be replaced; the
// run says so before any backup or temporary file exists.
TEST(recovery, a_file_held_open_by_another_program_fails_before_anything_is_made) {
    if (!e2e_windows())
        GTEST_SKIP() << "Windows share modes";
    e2e_scratch t;
    e2e_write(&t, "fixer.ltx", e2e_settings());
    e2e_write(&t, "a.ltx", originals()["base.ltx"]);
    std::map<std::string, std::string> before = e2e_snapshot(&t);
    e2e_options opts;
    opts.test_build = true;
    opts.hold = "a.ltx";
    e2e_result r = e2e_run(&t, {"a.ltx"}, opts);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Modifying a\nError renaming a.ltx to a.ltx.bak: Permission denied\n"
                     "Error adjusting a.ltx\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(e2e_snapshot(&t) == before);
}

// The exit status of a command, its output dropped; -1 when it could not run.
int quiet_status(const std::string &cmd) {
    int s = system((cmd + " >/dev/null 2>&1").c_str());
    return s != -1 && WIFEXITED(s) ? WEXITSTATUS(s) : -1;
}

// What the folder allows is found before anything is made: a file of root's in a sticky folder,
// rewritten by another user, who may neither rename nor replace it; a folder of root's that the
// user may not write. Root may rename any file in a sticky folder, whoever owns it and the
// folder: its run rewrites the file.
TEST(recovery, what_the_folder_allows_is_found_before_anything_is_made) {
    if (e2e_windows() || !e2e_native())
        GTEST_SKIP() << "POSIX users, run natively";
    if (geteuid() != 0 || quiet_status("setpriv --version") != 0)
        GTEST_SKIP() << "needs root and setpriv to run the tool as another user";
    const std::string as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    const struct {
        const char *what;
        mode_t folder_mode;
        uid_t folder_owner, file_owner;
        bool nobody; // the tool runs as nobody, else as root
        int err;     // the rename to the backup fails so, 0: the file is rewritten
    } cases[] = {
        {"another user's file in a sticky folder", 01777, 0, 0, true, EPERM},
        {"a folder the user may not write", 0755, 0, 0, true, EACCES},
        {"root, in a sticky folder of another user's", 01777, 65534, 65533, false, 0},
    };
    for (const auto &c : cases) {
        e2e_scratch t;
        e2e_write(&t, "box/fixer.ltx", e2e_settings());
        e2e_write(&t, "box/a.ltx", originals()["base.ltx"]);
        // The tree is root's; the file is writable by everyone.
        ASSERT_EQ(0, chmod(t.dir.c_str(), 0755));
        ASSERT_EQ(0, chmod((t.dir + "/box/a.ltx").c_str(), 0666));
        ASSERT_EQ(0, chown((t.dir + "/box/a.ltx").c_str(), c.file_owner, c.file_owner));
        ASSERT_EQ(0, chown((t.dir + "/box").c_str(), c.folder_owner, c.folder_owner));
        std::map<std::string, std::string> before = e2e_snapshot(&t);
        std::string tool = t.dir + "/box/fixer";
        std::string copy =
            "cp '" + e2e_tool_binary() + "' '" + tool + "' && chmod 755 '" + tool + "'";
        ASSERT_EQ(0, quiet_status(copy));
        ASSERT_EQ(0, chmod((t.dir + "/box").c_str(), c.folder_mode));
        if (c.nobody && quiet_status(as_nobody + "'" + tool + "' --version") != 0)
            GTEST_SKIP()
                << "the tool cannot run as another user here (a folder above it is closed)";
        std::string run =
            "cd '" + t.dir + "/box' && " + (c.nobody ? as_nobody : "") + "./fixer a.ltx";
        FILE *p = popen((run + " 2>&1").c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        char buf[512];
        while (size_t n = fread(buf, 1, sizeof buf, p))
            out.append(buf, n);
        int status = pclose(p);
        unlink(tool.c_str());
        std::map<std::string, std::string> expect = before;
        if (c.err) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << c.what << "\n" << out;
            EXPECT_EQ(out, "Modifying a\nError renaming a.ltx to a.ltx.bak" + e2e_reason(c.err) +
                               "Error adjusting a.ltx\n")
                << c.what;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what << "\n" << out;
            EXPECT_EQ(out, "Modifying a\n") << c.what;
            expect["box/a.ltx"] = undisturbed().tree.at("base.ltx");
            expect["box/a.ltx.bak"] = originals()["base.ltx"];
        }
        EXPECT_TRUE(e2e_snapshot(&t) == expect) << c.what;
    }
}

} // namespace
