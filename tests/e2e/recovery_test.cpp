// Recovery, end to end: two runs on one file never both rewrite it; a temporary file made anew
// by someone else during a run is never put in place; --restore brings back every file of an
// interrupted run, after which the same command gives exactly an undisturbed run's tree;
// --restore in each state a file can be left in; a stop during the load; a file another
// program holds open (Windows) and a sticky folder (a user other than root) fail before
// anything is made.
#include "tests/e2e/harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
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

std::string text_of(int err) {
    return std::string(strerror(err)) + "\n";
}

// An undisturbed run of the three files: its tree, output and operation counts.
struct reference {
    std::map<std::string, std::string> tree;
    std::string out;
    std::map<std::string, long> counts;
};

const reference &undisturbed() {
    static const reference ref = [] {
        e2e_tree t;
        e2e_tree_create(&t);
        plant(&t);
        e2e_options opts;
        opts.test_build = true;
        opts.count_ops = true;
        e2e_result r = e2e_run(&t, named, opts);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        reference out{e2e_snapshot(&t), r.out, r.counts};
        e2e_tree_destroy(&t);
        return out;
    }();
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
    const reference &ref = undisturbed();
    long total = file_ops(ref.counts);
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
            e2e_tree t;
            e2e_tree_create(&t);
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
            EXPECT_EQ(again.out, ref.out) << what;
            ASSERT_TRUE(e2e_snapshot(&t) == ref.tree) << what;
            e2e_tree_destroy(&t);
            runs++;
        }
    }
    printf("[ figures ] %ld interrupted runs restored and run again\n", runs);
}

// Each state a file can be left in, and what --restore makes of it. Afterwards no backup and no
// temporary file is left, and the file holds its original.
TEST(recovery, restore_in_every_state) {
    const std::string orig = "[a]\nk = 1\n";
    const struct {
        const char *what;
        std::function<void(const e2e_tree *)> setup;
        int status;
        std::string out;
        bool file_after; // a.ltx holds orig afterwards (else nothing stands there)
    } cases[] = {
        {"new text and backup",
         [&](const e2e_tree *t) {
             e2e_write(t, "a.ltx", "new text\n");
             e2e_write(t, "a.ltx.bak", orig);
         },
         0, "Restored a.ltx from a.ltx.bak\n", true},
        {"backup a second name of the file",
         [&](const e2e_tree *t) {
             e2e_write(t, "a.ltx", orig);
             ASSERT_EQ(0, link((t->dir + "/a.ltx").c_str(), (t->dir + "/a.ltx.bak").c_str()));
         },
         0, "Restored a.ltx: a.ltx.bak was a second name of it\n", true},
        {"file missing, original in the backup",
         [&](const e2e_tree *t) { e2e_write(t, "a.ltx.bak", orig); }, 0,
         "Restored a.ltx from a.ltx.bak\n", true},
        {"a stale temporary file too",
         [&](const e2e_tree *t) {
             e2e_write(t, "a.ltx", orig);
             e2e_write(t, "a.ltx.bak", orig);
             e2e_write(t, "a.ltx.tv~", "[a]\nk =");
         },
         0, "Restored a.ltx from a.ltx.bak (removed a.ltx.tv~)\n", true},
        {"no backup", [&](const e2e_tree *t) { e2e_write(t, "a.ltx", orig); }, 0,
         "Left a.ltx as it is: no a.ltx.bak\n", true},
        {"neither file nor backup", [](const e2e_tree *) {}, 1,
         "ERROR: can't restore a.ltx: neither it nor a.ltx.bak exists\n", false},
    };
    for (const auto &c : cases) {
        e2e_tree t;
        e2e_tree_create(&t);
        c.setup(&t);
        // No settings file: a restore needs none.
        e2e_result r = e2e_run(&t, {"--restore", "a.ltx"});
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.out, c.out) << c.what;
        EXPECT_EQ(r.err, "") << c.what;
        std::map<std::string, std::string> expect;
        if (c.file_after)
            expect["a.ltx"] = orig;
        EXPECT_TRUE(e2e_snapshot(&t) == expect) << c.what;
        e2e_tree_destroy(&t);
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
    e2e_tree t;
    e2e_tree_create(&t);
    e2e_write(&t, "fixer.ltx", e2e_settings());
    e2e_write(&t, "base.ltx", orig);
    e2e_options count;
    count.test_build = true;
    count.count_ops = true;
    long total = file_ops(e2e_run(&t, {"base.ltx"}, count).counts);
    e2e_tree_destroy(&t);
    ASSERT_GT(total, 5);
    const std::string locked = "ERROR: 'base.ltx' is locked by another run\n";
    long refused = 0;
    for (long k = 1; k <= total; k++) {
        std::string what = "second run at operation " + std::to_string(k);
        e2e_options opts;
        opts.test_build = true;
        opts.fail_op = (int)k;
        opts.spawn = e2e_windows() ? "fixer.exe base.ltx" : "./fixer base.ltx";
        e2e_result r;
        // Under Wine the second run, started by the first, may be one that Wine fails to start
        // (see e2e_run): then the round, which had no second run, is run again in a new tree.
        for (int attempt = 0; attempt < 2 && (attempt == 0 || r.wine_start_failed); attempt++) {
            if (attempt > 0)
                e2e_tree_destroy(&t);
            e2e_tree_create(&t);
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
        } else if (r.status == 1) {
            // The second run finished first; the first then finds its backup.
            EXPECT_EQ(r.out, "Modifying base\nModifying base\nError renaming base.ltx to "
                             "base.ltx.bakError adjusting base.ltx\n")
                << what;
            EXPECT_EQ(r.err, text_of(EEXIST)) << what;
        } else {
            // Windows: the first run is reading the file, so the second cannot replace it and
            // says so before it makes anything.
            EXPECT_TRUE(e2e_windows()) << what << "\n" << r.out;
            EXPECT_EQ(r.out, "Modifying base\nError renaming base.ltx to base.ltx.bakError "
                             "adjusting base.ltx\nModifying base\n")
                << what;
            EXPECT_EQ(r.err, text_of(EACCES)) << what;
        }
        EXPECT_TRUE(e2e_snapshot(&t) == expect) << what << "\n" << r.out;
        e2e_tree_destroy(&t);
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
    e2e_tree t;
    e2e_tree_create(&t);
    e2e_write(&t, "fixer.ltx", e2e_settings());
    e2e_write(&t, "a.ltx", orig);
    ASSERT_EQ(e2e_run(&t, {"a.ltx"}).status, 0);
    const std::string expected = e2e_read(&t, "a.ltx");
    e2e_tree_destroy(&t);
    const std::string locked = "Modifying a\nERROR: 'a.ltx' is locked by another run\n"
                               "Error adjusting a.ltx\n";
    const std::string late = "Modifying a\nError renaming a.ltx to a.ltx.bak" + text_of(EEXIST) +
                             "Error adjusting a.ltx\n";
    const int rounds = 30;
    int refused = 0;
    for (int round = 0; round < rounds; round++) {
        e2e_tree_create(&t);
        e2e_write(&t, "fixer.ltx", e2e_settings());
        e2e_write(&t, "a.ltx", orig);
        ASSERT_EQ(0, symlink(e2e_tool_binary().c_str(), (t.dir + "/fixer").c_str()));
        e2e_tree outs;
        e2e_tree_create(&outs);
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
        e2e_tree_destroy(&outs);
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
        e2e_tree_destroy(&t);
    }
    printf("[ figures ] %d pairs of runs started together, %d refused by the lock\n", rounds,
           refused);
}

// The temporary file removed and another one made under its name after the new text was
// written (the user cleaning up, another program): that file is never put in place, and not
// removed either; the user's file stays as it was. On Windows the run holds its temporary file
// so that no one else can remove or write it: the run then ends as usual.
TEST(recovery, a_temporary_file_made_anew_during_the_run_is_never_put_in_place) {
    const std::string orig = originals()["base.ltx"];
    for (bool no_links : {false, true}) {
        e2e_tree t;
        e2e_tree_create(&t);
        e2e_write(&t, "fixer.ltx", e2e_settings());
        e2e_write(&t, "base.ltx", orig);
        e2e_options opts;
        opts.test_build = true;
        opts.no_links = no_links;
        opts.fail_kind = "link"; // the backup, made once the new text is complete
        opts.fail_op = 1;
        opts.replace = "base.ltx.tv~";
        e2e_result r = e2e_run(&t, {"base.ltx"}, opts);
        std::map<std::string, std::string> expect = {{"fixer.ltx", e2e_settings()}};
        if (e2e_windows()) {
            EXPECT_EQ(r.status, 0) << no_links;
            EXPECT_EQ(r.out, "Modifying base\n") << no_links;
            expect["base.ltx"] = undisturbed().tree.at("base.ltx");
            expect["base.ltx.bak"] = orig;
        } else {
            EXPECT_EQ(r.status, 1) << no_links;
            EXPECT_EQ(r.out, "Modifying base\nERROR: 'base.ltx.tv~' was removed or replaced by "
                             "another program\nError adjusting base.ltx\n")
                << no_links;
            expect["base.ltx"] = orig;
            expect["base.ltx.tv~"] = "planted\n";
        }
        EXPECT_TRUE(e2e_snapshot(&t) == expect) << no_links << "\n" << r.out;
        e2e_tree_destroy(&t);
    }
}

// A request to stop while a named file loads ends the run at the next line: the include after
// it is never opened.
TEST(recovery, a_stop_during_the_load_ends_the_run_at_once) {
    e2e_tree t;
    e2e_tree_create(&t);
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
    e2e_tree_destroy(&t);
}

// Windows: a file another program holds open without sharing deletion cannot be replaced; the
// run says so before any backup or temporary file exists.
TEST(recovery, a_file_held_open_by_another_program_fails_before_anything_is_made) {
    if (!e2e_windows())
        GTEST_SKIP() << "Windows share modes";
    e2e_tree t;
    e2e_tree_create(&t);
    e2e_write(&t, "fixer.ltx", e2e_settings());
    e2e_write(&t, "a.ltx", originals()["base.ltx"]);
    std::map<std::string, std::string> before = e2e_snapshot(&t);
    e2e_options opts;
    opts.test_build = true;
    opts.hold = "a.ltx";
    e2e_result r = e2e_run(&t, {"a.ltx"}, opts);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Modifying a\nError renaming a.ltx to a.ltx.bakError adjusting a.ltx\n");
    EXPECT_EQ(r.err, text_of(EACCES));
    EXPECT_TRUE(e2e_snapshot(&t) == before);
    e2e_tree_destroy(&t);
}

// The exit status of a command, its output dropped; -1 when it could not run.
int quiet_status(const std::string &cmd) {
    int s = system((cmd + " >/dev/null 2>&1").c_str());
    return s != -1 && WIFEXITED(s) ? WEXITSTATUS(s) : -1;
}

// A file of root's in a sticky folder, rewritten by another user: that user may neither rename
// nor replace it, and the run says so before any backup or temporary file exists.
TEST(recovery, a_file_of_another_user_in_a_sticky_folder_fails_before_anything_is_made) {
    if (e2e_windows() || !e2e_native())
        GTEST_SKIP() << "POSIX users, run natively";
    if (geteuid() != 0 || quiet_status("setpriv --version") != 0)
        GTEST_SKIP() << "needs root and setpriv to run the tool as another user";
    e2e_tree t;
    e2e_tree_create(&t);
    e2e_write(&t, "box/fixer.ltx", e2e_settings());
    e2e_write(&t, "box/a.ltx", originals()["base.ltx"]);
    // The tree is root's; the folder is everyone's, sticky; the file is writable by everyone.
    ASSERT_EQ(0, chmod(t.dir.c_str(), 0755));
    ASSERT_EQ(0, chmod((t.dir + "/box").c_str(), 01777));
    ASSERT_EQ(0, chmod((t.dir + "/box/a.ltx").c_str(), 0666));
    std::map<std::string, std::string> before = e2e_snapshot(&t);
    std::string tool = t.dir + "/box/fixer";
    std::string copy = "cp '" + e2e_tool_binary() + "' '" + tool + "' && chmod 755 '" + tool + "'";
    ASSERT_EQ(0, quiet_status(copy));
    std::string as_nobody = "cd '" + t.dir + "/box' && setpriv --reuid=65534 --regid=65534 " +
                            "--clear-groups ./fixer a.ltx";
    if (quiet_status("setpriv --reuid=65534 --regid=65534 --clear-groups '" + tool +
                     "' --version") != 0)
        GTEST_SKIP() << "the tool cannot run as another user here (a folder above it is closed)";
    FILE *p = popen((as_nobody + " 2>&1").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p))
        out.append(buf, n);
    int status = pclose(p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << out;
    EXPECT_EQ(out, "Modifying a\nError renaming a.ltx to a.ltx.bak" + text_of(EPERM) +
                       "Error adjusting a.ltx\n");
    unlink(tool.c_str());
    EXPECT_TRUE(e2e_snapshot(&t) == before);
    e2e_tree_destroy(&t);
}

} // namespace
