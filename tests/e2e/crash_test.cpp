// Crash tests: the tool is killed with SIGKILL in the middle of rewriting a tree of large files,
// at chosen file operations (the test build stops itself there) and after growing delays (the
// shipped tool, killed from outside). After every kill each named file's name holds its whole
// original bytes or its whole new bytes, the original is whole under the backup whenever it is
// not under the name, files are taken strictly in order, and nothing else is left behind but a
// temporary file of the rewrite. Then the user's way back (move every backup over its file) and a
// second run must give exactly the tree of an undisturbed run.
#include "tests/e2e/harness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace {

const std::vector<std::string> named = {"weapons.ltx", "outfits.ltx", "misc.ltx"};

// A config file of about `size` bytes: item sections with variants, stale variants of an
// earlier run, plain sections, comments and blank lines, with LF or CR LF line breaks.
std::string big_file(const std::string &prefix, size_t size, const char *eol, uint32_t seed) {
    std::string text = "; generated " + prefix + eol;
    uint32_t x = seed;
    auto next = [&x]() {
        x = x * 1664525u + 1013904223u;
        return x >> 8;
    };
    for (int n = 0; text.size() < size; n++) {
        std::string name = prefix + "_" + std::to_string(n);
        switch (next() % 4) {
        case 0:
            text += "[" + name + "]" + eol + "class = " + (n % 2 ? "E_STLK" : "EQU_MLTR") + eol +
                    "additional_inventory_weight = " + std::to_string(next() % 50) + eol +
                    "additional_inventory_weight2 = " + std::to_string(next() % 90) + ".5" + eol +
                    eol;
            break;
        case 1:
            text += "[" + name + "_v" + std::to_string(next() % 5) + "]:" + prefix + "_0" + eol +
                    "quest_item = true" + eol + eol;
            break;
        case 2:
            text += "[" + name + "]" + eol;
            for (uint32_t k = next() % 12; k > 0; k--)
                text += "key_" + std::to_string(k) + " = value " + std::to_string(next()) + eol;
            break;
        default:
            text += "; a comment line of some length, " + std::to_string(next()) + eol + eol;
            break;
        }
    }
    return text;
}

const std::map<std::string, std::string> &originals() {
    static const std::map<std::string, std::string> files = {
        {"fixer.ltx", e2e_settings()},
        {"weapons.ltx", big_file("wpn", 1000000, "\n", 1)},
        {"outfits.ltx", big_file("outfit", 700000, "\r\n", 2)},
        {"misc.ltx", big_file("misc", 300000, "\n", 3) + "last = line without a break"},
    };
    return files;
}

void plant(const e2e_tree *t) {
    for (const auto &f : originals())
        e2e_write(t, f.first, f.second);
}

// The tree an undisturbed run leaves, and the counts of its operations.
const e2e_reference &undisturbed() {
    static const e2e_reference ref = e2e_undisturbed(plant, named);
    return ref;
}

// Starts the tool in the tree (as the harness places it, with output to /dev/null) with extra
// environment entries; the caller kills it or waits for it.
pid_t start_tool(const e2e_tree *t, const std::string &binary,
                 const std::vector<std::string> &extra_env) {
    std::string at = t->dir + "/fixer";
    unlink(at.c_str());
    // A second name, as the harness places it: through a symbolic link the tool would look for
    // its settings beside the binary it leads to.
    if (link(binary.c_str(), at.c_str()) != 0) {
        ADD_FAILURE() << "link " << at << ": " << strerror(errno);
        return -1;
    }
    std::vector<std::string> env_s;
    for (char **e = environ; *e; e++) {
        if (strncmp(*e, "TARNVEL_TEST_", 13) != 0)
            env_s.push_back(*e);
    }
    env_s.insert(env_s.end(), extra_env.begin(), extra_env.end());
    std::vector<std::string> argv_s = {"./fixer"};
    argv_s.insert(argv_s.end(), named.begin(), named.end());
    std::vector<char *> argv_c, env_c;
    for (std::string &s : argv_s)
        argv_c.push_back(&s[0]);
    argv_c.push_back(nullptr);
    for (std::string &s : env_s)
        env_c.push_back(&s[0]);
    env_c.push_back(nullptr);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(null_fd, 1) < 0 || dup2(null_fd, 2) < 0 ||
            chdir(t->dir.c_str()) != 0)
            _exit(127);
        execve("./fixer", argv_c.data(), env_c.data());
        _exit(127);
    }
    if (pid < 0)
        ADD_FAILURE() << "fork: " << strerror(errno);
    return pid;
}

// The wait status of the process (for WIFSIGNALED and the like).
int finish(const e2e_tree *t, pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    unlink((t->dir + "/fixer").c_str());
    return status;
}

// What a kill may leave, checked file by file: under each name its original bytes or its
// complete new bytes, never anything else; the original whole under the backup whenever it is
// not under the name; files taken strictly in order; nothing else but a temporary file of the
// rewrite. Then the user's way back and a second run.
testing::AssertionResult survived(const e2e_tree *t, const std::string &when) {
    auto fail = [&](const std::string &why) {
        return testing::AssertionFailure() << "killed " << when << ": " << why;
    };
    std::map<std::string, std::string> tree = e2e_snapshot(t);
    const std::map<std::string, std::string> &orig = originals();
    const std::map<std::string, std::string> &done = undisturbed().tree;
    for (const auto &f : tree) {
        const std::string tmp_suffix = ".tv~";
        bool temporary =
            f.first.size() > tmp_suffix.size() &&
            f.first.compare(f.first.size() - tmp_suffix.size(), tmp_suffix.size(), tmp_suffix) == 0;
        if (!done.count(f.first) && !temporary)
            return fail("stray file " + f.first);
    }
    if (tree.at("fixer.ltx") != orig.at("fixer.ltx"))
        return fail("the settings file changed");
    bool later_untouched = false; // a file before this one was not finished
    for (const std::string &file : named) {
        const std::string bak = file + ".bak";
        if (!tree.count(file))
            return fail(file + ": nothing under its name");
        bool is_orig = tree.at(file) == orig.at(file), is_done = tree.at(file) == done.at(file);
        if (!is_orig && !is_done)
            return fail(file + " holds neither its original bytes nor its complete new ones");
        if (tree.count(bak) && tree.at(bak) != orig.at(file))
            return fail(bak + " does not hold the original bytes whole");
        if (!is_orig && !tree.count(bak))
            return fail(file + " was rewritten without a backup");
        if (later_untouched && (!is_orig || tree.count(bak)))
            return fail(file + " was touched before the file ahead of it was finished");
        if (!is_done)
            later_untouched = true;
    }

    // The user deletes the temporary files and puts every backup back in place of its file,
    // then runs the tool again. (Where the
    // kill came before anything changed, that second run is an undisturbed one: skipped.)
    if (tree == orig)
        return testing::AssertionSuccess();
    for (const std::string &file : named) {
        std::string bak = t->dir + "/" + file + ".bak", at = t->dir + "/" + file;
        unlink((at + ".tv~").c_str());
        // A backup can be a second name of the file itself: the file is removed first.
        if (access(bak.c_str(), F_OK) == 0 &&
            (unlink(at.c_str()) != 0 || rename(bak.c_str(), at.c_str()) != 0))
            return fail("cannot restore " + bak);
    }
    e2e_result r = e2e_run(t, named);
    if (r.status != 0)
        return fail("the second run failed: " + r.out + r.err);
    if (e2e_snapshot(t) != done)
        return fail("the second run's tree differs from an undisturbed run's");
    return testing::AssertionSuccess();
}

// Kills the test build at the n-th operation of a kind; false when the run ended without it.
bool kill_at(const std::string &kind, long n, long *kills) {
    e2e_scratch t;
    plant(&t);
    e2e_options test_build;
    test_build.test_build = true;
    pid_t pid = start_tool(&t, e2e_tool_binary(test_build),
                           {"TARNVEL_TEST_KILL=1", "TARNVEL_TEST_FAIL_KIND=" + kind,
                            "TARNVEL_TEST_FAIL_OP=" + std::to_string(n)});
    int status = finish(&t, pid);
    bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    EXPECT_TRUE(killed) << kind << " " << n << ": the run was not killed";
    if (killed) {
        ++*kills;
        EXPECT_TRUE(survived(&t, "at " + kind + " " + std::to_string(n)));
    }
    return killed;
}

// Every rename, create, flush, close and remove of the run, and reads and writes spread over
// the whole run (each of those kinds sampled about a dozen times).
TEST(CrashTest, KilledAtFileOperations) {
    if (!e2e_native())
        GTEST_SKIP() << "the crash test runs the tools it was built with, natively";
    const std::map<std::string, long> &counts = undisturbed().r.counts;
    long kills = 0;
    for (const char *kind :
         {"rename", "create", "flush", "close", "remove", "link", "open", "read", "write"}) {
        long count = counts.count(kind) ? counts.at(kind) : 0;
        long step = std::string(kind) == "read" || std::string(kind) == "write" ? count / 12 : 1;
        for (long n = 1; n <= count; n += step > 0 ? step : 1) {
            if (!kill_at(kind, n, &kills))
                break;
        }
    }
    EXPECT_GT(kills, 30);
    printf("[ figures ] %ld kills at chosen file operations\n", kills);
}

// The shipped tool signalled from outside after delays spread over the length of an undisturbed
// run, so that signals also land between operations. SIGKILL may leave a temporary file; a
// request to stop (SIGINT, SIGTERM, SIGHUP) leaves none, and the tool dies of it unless the run
// had ended first.
void signalled_after_delays(int sig) {
    using clock = std::chrono::steady_clock;
    std::string tool = e2e_tool_binary();
    clock::duration length;
    {
        e2e_scratch t;
        plant(&t);
        auto start = clock::now();
        int status = finish(&t, start_tool(&t, tool, {}));
        length = clock::now() - start;
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    const int signals = 20;
    int landed = 0;
    for (int i = 0; i < signals; i++) {
        e2e_scratch t;
        plant(&t);
        auto delay = length * i / signals;
        pid_t pid = start_tool(&t, tool, {});
        std::this_thread::sleep_for(delay);
        kill(pid, sig);
        int status = finish(&t, pid);
        landed += WIFSIGNALED(status);
        std::string when =
            "after " +
            std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(delay).count()) +
            " us";
        EXPECT_TRUE(WIFSIGNALED(status) ? WTERMSIG(status) == sig : WEXITSTATUS(status) == 0)
            << when;
        if (sig != SIGKILL) {
            for (const auto &f : e2e_snapshot(&t))
                EXPECT_TRUE(f.first.find(".tv~") == std::string::npos) << when << ": " << f.first;
        }
        EXPECT_TRUE(survived(&t, when));
    }
    printf("[ figures ] signal %d sent %d times after delays over a run of %lld ms, %d of them "
           "before its end\n",
           sig, signals,
           (long long)std::chrono::duration_cast<std::chrono::milliseconds>(length).count(),
           landed);
}

TEST(CrashTest, KilledAfterDelays) {
    if (!e2e_native())
        GTEST_SKIP() << "the crash test runs the tools it was built with, natively";
    signalled_after_delays(SIGKILL);
}

TEST(CrashTest, StoppedAfterDelays) {
    if (!e2e_native())
        GTEST_SKIP() << "the crash test runs the tools it was built with, natively";
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        signalled_after_delays(sig);
}

} // namespace
