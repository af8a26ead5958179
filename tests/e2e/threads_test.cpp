// A run on several threads, end to end: the same tree, output and exit status as on one thread,
// whatever the number of threads; a failure in one file, a request to stop or running out of
// memory leaves the files before it finished, every later one untouched and no temporary file.
#include "tests/e2e/harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

const int file_count = 24;

std::string name_of(int i) {
    char name[16];
    snprintf(name, sizeof name, "f%02d.ltx", i);
    return name;
}

// The first file holds the base item; every other file's items inherit from it or from the
// file before. Some files are large (so that several are written at once), some use CR LF, some
// hold variants of an earlier run, and some an item that gets no variants, with its warning.
std::string text_of(int i) {
    const char *eol = i % 4 == 1 ? "\r\n" : "\n";
    std::string text = "; file " + std::to_string(i) + eol;
    if (i == 0) {
        text += std::string("[outfit_base]") + eol + "class = E_STLK" + eol +
                "additional_inventory_weight = 1" + eol + "additional_inventory_weight2 = 2" + eol;
        return text;
    }
    int items = i % 3 == 0 ? 400 : 3;
    for (int k = 0; k < items; k++) {
        std::string item = "item_" + std::to_string(i) + "_" + std::to_string(k);
        std::string parent =
            i > 1 && k == 0 ? "item_" + std::to_string(i - 1) + "_0" : "outfit_base";
        text += "[" + item + "]:" + parent + eol +
                "additional_inventory_weight = " + std::to_string(k % 7) + eol + "; note" + eol;
        if (k % 5 == 2)
            text += "[" + item + "_v1]:" + item + eol + "quest_item = true" + eol;
        text += std::string("[plain_") + std::to_string(i) + "_" + std::to_string(k) + "]" + eol +
                "k = v" + eol;
    }
    if (i % 5 == 4)
        text += "[odd_" + std::to_string(i) + ",x]:outfit_base" + eol;
    return text;
}

std::vector<std::string> all_files() {
    std::vector<std::string> files;
    for (int i = 0; i < file_count; i++)
        files.push_back(name_of(i));
    return files;
}

void plant(const e2e_tree *t) {
    e2e_write(t, "fixer.ltx", e2e_settings());
    for (int i = 0; i < file_count; i++)
        e2e_write(t, name_of(i), text_of(i));
}

std::vector<std::string> with_jobs(int jobs, const std::vector<std::string> &files) {
    std::vector<std::string> args = {"--jobs", std::to_string(jobs)};
    args.insert(args.end(), files.begin(), files.end());
    return args;
}

// A run on a fresh tree: its result and the tree it left.
struct outcome {
    e2e_result r;
    std::map<std::string, std::string> tree;
};

outcome run_on_fresh_tree(const std::vector<std::string> &args, const e2e_options &opts,
                          void (*prepare)(const e2e_tree *) = nullptr) {
    e2e_scratch t;
    plant(&t);
    if (prepare)
        prepare(&t);
    outcome o{e2e_run(&t, args, opts), e2e_snapshot(&t)};
    return o;
}

// An undisturbed run on one thread, the outcome every other run is held against.
const outcome &undisturbed() {
    static const outcome ref = [] {
        e2e_reference u = e2e_undisturbed(plant, with_jobs(1, all_files()));
        return outcome{u.r, u.tree};
    }();
    return ref;
}

bool same(const outcome &a, const outcome &b) {
    return a.r.status == b.r.status && a.r.signal == b.r.signal && a.r.out == b.r.out &&
           a.r.err == b.r.err && a.tree == b.tree;
}

// What a run that ended early may leave: the files before some file m finished exactly as in an
// undisturbed run (with their backups), every later file as it was without a backup, and no
// temporary file; its output is the start of the undisturbed run's, then `last`.
testing::AssertionResult ended_after_a_prefix(const outcome &o, const std::string &last) {
    const auto &full = undisturbed().tree;
    int m = 0;
    while (m < file_count && o.tree.count(name_of(m) + ".bak"))
        m++;
    for (const auto &f : o.tree) {
        if (f.first.size() > 4 && f.first.compare(f.first.size() - 4, 4, ".tv~") == 0)
            return testing::AssertionFailure() << "temporary file left: " << f.first;
    }
    for (int i = 0; i < file_count; i++) {
        std::string name = name_of(i);
        bool done = i < m;
        auto it = o.tree.find(name);
        const std::string &want = done ? full.at(name) : text_of(i);
        if (it == o.tree.end() || it->second != want)
            return testing::AssertionFailure() << name << " is neither finished nor untouched";
        if (done && o.tree.at(name + ".bak") != text_of(i))
            return testing::AssertionFailure() << name << ".bak is not the original";
        if (!done && o.tree.count(name + ".bak"))
            return testing::AssertionFailure() << name << " has a backup after an unfinished one";
    }
    const std::string &out = o.r.out;
    if (out.size() < last.size() || out.compare(out.size() - last.size(), last.size(), last) != 0)
        return testing::AssertionFailure() << "output does not end in " << last << out;
    // Up to the line of the file in hand: its failure's own message is no undisturbed run's.
    std::string start = out.substr(0, out.size() - last.size());
    size_t in_hand = start.rfind("Modifying ");
    if (in_hand != std::string::npos)
        start.resize(start.find('\n', in_hand) + 1);
    if (undisturbed().r.out.compare(0, start.size(), start) != 0)
        return testing::AssertionFailure() << "output is not the undisturbed run's start:\n" << out;
    return testing::AssertionSuccess() << m << " files finished";
}

// How a stopped run ends: by the signal (POSIX; a runner's shell reports it as its exit status)
// or with 1 (Windows).
bool died_of(const e2e_result &r, int sig) {
    bool through_shell = !e2e_native() && !e2e_windows();
    return e2e_windows() ? r.status == 1
                         : r.signal == sig || (through_shell && r.status == 128 + sig);
}

} // namespace

// Every number of threads gives the tree, output and exit status of one thread, round after
// round.
TEST(threads, any_number_of_threads_gives_the_one_thread_run) {
    const outcome &ref = undisturbed();
    ASSERT_NE(std::string::npos, ref.r.out.find("WARNING: no variants for section [odd_4,x]"));
    e2e_options shipped;
    e2e_options test_build;
    test_build.test_build = true;
    test_build.piece_size = 16;
    outcome tiny = run_on_fresh_tree(with_jobs(1, all_files()), test_build);
    int rounds = e2e_native() ? 4 : 1;
    for (int round = 0; round < rounds; round++) {
        EXPECT_TRUE(same(ref, run_on_fresh_tree(all_files(), shipped))) << "default, " << round;
        for (int jobs : {2, 8}) {
            outcome o = run_on_fresh_tree(with_jobs(jobs, all_files()), shipped);
            EXPECT_TRUE(same(ref, o)) << jobs << " jobs, round " << round << "\n" << o.r.out;
        }
        // Tiny line pieces (which cut the long lines the load reads): many more reads and
        // writes in flight at once.
        outcome o = run_on_fresh_tree(with_jobs(5, all_files()), test_build);
        EXPECT_TRUE(same(tiny, o)) << "tiny pieces, round " << round << "\n" << o.r.out;
    }
}

// Files in many folders, each folder met first on whichever thread prepares its first file: the
// threads share what they learn of each folder (a run on threads once raced there), and the run is
// that of one thread.
TEST(threads, files_in_many_folders_give_the_one_thread_run) {
    auto plant_folders = [](const e2e_tree *t) {
        e2e_write(t, "fixer.ltx", e2e_settings());
        e2e_write(t, "d0/base.ltx", text_of(0));
        for (int i = 1; i < 24; i++)
            e2e_write(t, "d" + std::to_string(i % 12) + "/" + name_of(i), text_of(i));
    };
    std::vector<std::string> files = {"d0/base.ltx"};
    for (int i = 1; i < 24; i++)
        files.push_back("d" + std::to_string(i % 12) + "/" + name_of(i));
    outcome one = run_on_fresh_tree(with_jobs(1, files), e2e_options(), plant_folders);
    EXPECT_EQ(0, one.r.status) << one.r.out;
    for (int round = 0; round < (e2e_native() ? 3 : 1); round++) {
        outcome many = run_on_fresh_tree(with_jobs(8, files), e2e_options(), plant_folders);
        EXPECT_TRUE(same(one, many)) << round << "\n" << many.r.out;
    }
}

// Where the system gives the run fewer threads or open files than it asks for (no memory for more
// thread stacks, a low limit on open files), it writes on the threads it has, down to none but
// its own, and with no more files in flight than it may open: the tree, output and exit status
// of one thread.
TEST(threads, fewer_threads_or_open_files_than_asked_give_the_one_thread_run) {
    const struct {
        const char *what;
        int fail_threads; // thread starts from this one on fail (0: none)
        long nofile;      // RLIMIT_NOFILE (-1: as inherited)
    } cases[] = {
        {"no thread starts", 1, -1},
        {"two threads start", 3, -1},
        {"32 open files", 0, 32},
        {"20 open files", 0, 20},
    };
    for (const auto &c : cases) {
        // A runner (valgrind, Wine) needs descriptors of its own.
        if (c.nofile >= 0 && !e2e_native())
            continue;
        e2e_options opts;
        opts.test_build = true;
        opts.fail_threads = c.fail_threads;
        opts.nofile_limit = c.nofile;
        for (int jobs : {2, 8}) {
            outcome o = run_on_fresh_tree(with_jobs(jobs, all_files()), opts);
            EXPECT_TRUE(same(undisturbed(), o)) << c.what << ", " << jobs << " jobs\n"
                                                << o.r.out << o.r.err;
        }
    }
}

// A file named twice, or under two names, is this run's own lock holder: its second rewrite
// waits for the first and then fails on the backup the first made, as on one thread. (A file
// of sections cannot be named twice: its second load finds them all again.)
TEST(threads, a_file_named_twice_fails_as_on_one_thread) {
    std::vector<std::string> files = {"f00.ltx", "notes.ltx", "f01.ltx", "./notes.ltx", "f02.ltx"};
    auto notes = [](const e2e_tree *t) { e2e_write(t, "notes.ltx", "; only notes\n"); };
    e2e_options opts;
    outcome one = run_on_fresh_tree(with_jobs(1, files), opts, notes);
    EXPECT_EQ(1, one.r.status);
    EXPECT_NE(std::string::npos, one.r.out.find("Error renaming ./notes.ltx to ./notes.ltx.bak: "
                                                "File exists\nError adjusting ./notes.ltx\n"))
        << one.r.out;
    for (int round = 0; round < (e2e_native() ? 5 : 1); round++) {
        outcome many = run_on_fresh_tree(with_jobs(4, files), opts, notes);
        EXPECT_TRUE(same(one, many)) << many.r.out << many.r.err;
    }
    // Where a name cannot be locked at all (a look at the file fails as the lock is taken, as on
    // a file system without locks), its rewrite waits for the earlier files and no later file
    // starts before it ends, so the two names of one large file are never written at once. The
    // look fails once, or also at the second try to lock that name (the first try, made while
    // earlier files are in flight, only finds that it must wait).
    auto large = [](const e2e_tree *t) {
        std::string text;
        while (text.size() < (2u << 20))
            text += "; a line of notes that makes the file large enough to take a while\n";
        e2e_write(t, "notes.ltx", text);
    };
    for (const char *name : {"notes.ltx", "./notes.ltx"}) {
        for (int also : {0, 2}) {
            std::string what = std::string(name) + (also ? ", twice" : "");
            e2e_options unlocked;
            unlocked.test_build = true;
            unlocked.fail_kind = "stat";
            unlocked.fail_path = name;
            unlocked.fail_op = 1;
            unlocked.fail_op_also = also;
            unlocked.fail_errno = ENOLCK;
            outcome one_unlocked = run_on_fresh_tree(with_jobs(1, files), unlocked, large);
            EXPECT_EQ(1, one_unlocked.r.status) << what;
            for (int round = 0; round < (e2e_native() ? 3 : 1); round++) {
                outcome many = run_on_fresh_tree(with_jobs(2, files), unlocked, large);
                EXPECT_TRUE(same(one_unlocked, many)) << what << "\n"
                                                      << one_unlocked.r.out << "---\n"
                                                      << many.r.out;
            }
        }
    }
}

// A failure at any step of file 7's rewrite: the same output and tree as on one thread, the
// files before it finished, and every later one untouched, with no backup and no temporary file.
TEST(threads, a_failure_in_one_file_leaves_every_later_file_untouched) {
    const struct {
        const char *name;
        const char *kind; // the operation that fails (null: a backup found in the way)
        const char *path;
        int err;
    } cases[] = {
        {"backup in the way", nullptr, "", 0},
        {"lock", "stat", "f07.ltx", EMFILE}, // the look as the lock is taken
        {"lock", "stat", "f07.ltx", EIO},
        {"create", "create", "f07.ltx.tv~", EACCES},
        {"last write", "flush", "f07.ltx.tv~", ENOSPC},
        {"close", "close", "f07.ltx.tv~", EIO},
        {"backup link", "link", "f07.ltx.bak", EIO},
        {"rename into place", "rename", "f07.ltx.tv~", EIO},
    };
    for (const auto &c : cases) {
        e2e_options opts;
        opts.test_build = true;
        void (*prepare)(const e2e_tree *) = nullptr;
        if (c.kind) {
            opts.fail_kind = c.kind;
            opts.fail_path = c.path;
            opts.fail_op = 1;
            opts.fail_errno = c.err;
        } else {
            prepare = [](const e2e_tree *t) { e2e_write(t, "f07.ltx.bak", "older\n"); };
        }
        outcome one = run_on_fresh_tree(with_jobs(1, all_files()), opts, prepare);
        EXPECT_EQ(1, one.r.status) << c.name << "\n" << one.r.out;
        outcome many = run_on_fresh_tree(with_jobs(6, all_files()), opts, prepare);
        EXPECT_TRUE(same(one, many)) << c.name << "\n" << one.r.out << "---\n" << many.r.out;
        if (!c.kind)
            many.tree.erase("f07.ltx.bak");
        EXPECT_TRUE(ended_after_a_prefix(many, "Error adjusting f07.ltx\n")) << c.name;
    }
}

// A request to stop at a step of one file, on the main thread or a worker: the files before
// the one in hand finished, every later one untouched, no temporary file left.
TEST(threads, a_stop_leaves_every_later_file_untouched) {
    const struct {
        const char *kind;
        const char *path;
    } cases[] = {
        {"link", "f07.ltx.bak"},   // the main thread, putting file 7 in place: it is finished
        {"create", "f03.ltx.tv~"}, // a worker, early in the run
        {"create", "f15.ltx.tv~"}, // a worker, files ahead of the main thread
        {"open", "f12.ltx"},       // a worker opening a large file to read it
        {"flush", "f20.ltx.tv~"},  // a worker finishing a file
    };
    for (const auto &c : cases) {
        std::string what = std::string(c.kind) + " " + c.path;
        e2e_options opts;
        opts.test_build = true;
        opts.fail_kind = c.kind;
        opts.fail_path = c.path;
        opts.fail_op = c.kind == std::string("open") ? 2 : 1; // the first open is the load's
        opts.raise_signal = SIGTERM;
        outcome many = run_on_fresh_tree(with_jobs(6, all_files()), opts);
        EXPECT_TRUE(died_of(many.r, SIGTERM)) << what << "\n" << many.r.out;
        EXPECT_TRUE(ended_after_a_prefix(many, "ERROR: interrupted\n")) << what;
        if (c.kind == std::string("link")) {
            outcome one = run_on_fresh_tree(with_jobs(1, all_files()), opts);
            EXPECT_TRUE(same(one, many)) << what << "\n" << one.r.out << "---\n" << many.r.out;
            EXPECT_TRUE(many.tree.count("f07.ltx.bak")) << what;
        }
    }
}

// Running out of memory anywhere in a run on several threads: the files before the one in
// hand finished, the rest untouched, no temporary file.
TEST(threads, running_out_of_memory_leaves_every_later_file_untouched) {
    // Under Wine a run on several threads that runs out of memory sometimes never ends after
    // its message (a few runs in a hundred on two cores): Wine's own ending of the process
    // stops, one of its threads waiting in Wine's code for a lock that a thread already ended
    // held. The tool's cleanup has run by then, and it is the same code as natively.
    if (e2e_windows())
        GTEST_SKIP() << "Wine's ending of a process with threads can hang";
    long allocs = undisturbed().r.counts.at("alloc");
    ASSERT_GT(allocs, 100);
    // One allocation failing, on whichever thread makes it; then memory gone for good: every
    // allocation from the N-th on fails, so several threads run out at once, some while they
    // change a file's names, and the run still ends, and soon.
    // And one allocation failing while the cleanup's first removal fails too: the temporary
    // file it could not remove stays, and the cleanup says so on whichever thread ran out,
    // a worker whose messages are held back included.
    const struct {
        const char *what;
        bool from; // every allocation from the N-th on, not the N-th alone
        int jobs;
        int steps;
        bool removal_fails = false;
    } cases[] = {
        {"allocation", false, 6, e2e_native() ? 40 : 8},
        {"allocations from", true, 8, e2e_native() ? 12 : 4},
        // Every point, through a runner too: which run leaves its file depends on which thread
        // makes the one failing removal, and a few points may all miss it (8 did under valgrind).
        {"allocation, removal failing", false, 2, 40, true},
    };
    for (const auto &c : cases) {
        int kept = 0; // runs that left a temporary file
        for (int s = 1; s <= c.steps; s++) {
            long n = allocs * s / (c.steps + 1);
            std::string what = c.what + std::string(" ") + std::to_string(n);
            e2e_options opts;
            opts.test_build = true;
            (c.from ? opts.fail_alloc_from : opts.fail_alloc) = (int)n;
            if (c.from)
                opts.timeout_s = 30; // it used to hang here
            if (c.removal_fails) {
                opts.fail_kind = "remove";
                opts.fail_op = 1;
            }
            outcome many = run_on_fresh_tree(with_jobs(c.jobs, all_files()), opts);
            EXPECT_EQ(1, many.r.status) << what << "\n" << many.r.out;
            // Each temporary file left is the one said so: its message taken out, the rest is
            // as for any run out of memory.
            for (auto f = many.tree.begin(); c.removal_fails && f != many.tree.end();) {
                const std::string &name = f->first;
                if (name.size() < 4 || name.compare(name.size() - 4, 4, ".tv~") != 0) {
                    ++f;
                    continue;
                }
                std::string message = "Error removing file " + name + e2e_reason(EIO);
                size_t at = many.r.out.find(message);
                EXPECT_NE(std::string::npos, at) << what << ": " << name << "\n" << many.r.out;
                if (at != std::string::npos)
                    many.r.out.erase(at, message.size());
                EXPECT_EQ("", many.r.err) << what;
                kept++;
                f = many.tree.erase(f);
            }
            EXPECT_TRUE(ended_after_a_prefix(many, "ERROR: out of memory\n")) << what;
        }
        if (c.removal_fails) {
            EXPECT_GT(kept, 0) << c.what;
        }
    }
}

// The load on several threads: files are read ahead on workers, and every decision and message
// stays in load order. Each tree's output, status and end state with --jobs 4 are those of
// --jobs 1, byte for byte, whatever the load reports on the way.
namespace {

struct load_tree {
    const char *what;
    std::vector<std::pair<const char *, const char *>> files; // name, text
    std::vector<std::string> args;                            // after --jobs N
};

outcome run_load_tree(const load_tree &c, int jobs) {
    e2e_scratch t;
    e2e_write(&t, "fixer.ltx", e2e_settings());
    for (const auto &f : c.files)
        e2e_write(&t, f.first, f.second);
    std::vector<std::string> args = {"--jobs", std::to_string(jobs)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    e2e_options opts;
    return outcome{e2e_run(&t, args, opts), e2e_snapshot(&t)};
}

} // namespace

TEST(threads, the_load_reports_as_on_one_thread) {
    const char *item = "[base]\nclass = E_STLK\nadditional_inventory_weight = 1\n"
                       "additional_inventory_weight2 = 2\n";
    const load_tree cases[] = {
        {"unknown parents",
         {{"a.ltx", "[x]:nowhere\nk = 1\n[y]:x, missing ,x\n"}, {"b.ltx", "[z]:y,gone\n"}},
         {"a.ltx", "b.ltx"}},
        {"duplicate section in a later file",
         {{"a.ltx", item}, {"b.ltx", "[other]\nk = v\n"}, {"c.ltx", "[other]\nk = w\n"}},
         {"a.ltx", "b.ltx", "c.ltx"}},
        {"include cycle",
         {{"a.ltx", "#include \"b.ltx\"\n[a]\nk = 1\n"},
          {"b.ltx", "[b]\n#include \"a.ltx\"\nk = 2\n"}},
         {"a.ltx"}},
        {"missing include, then files after it",
         {{"a.ltx", "[a]\n#include \"nothere.ltx\"\nk = 1\n"}, {"b.ltx", item}},
         {"a.ltx", "b.ltx"}},
        {"an include named twice",
         {{"a.ltx", "#include \"inc.ltx\"\n#include \"inc.ltx\"\n[a]\n"},
          {"inc.ltx", "[from_inc]\nk = 1\n"}},
         {"a.ltx"}},
        {"an include of a named file, named later",
         {{"a.ltx", "#include \"b.ltx\"\n[a]:from_b\n"}, {"b.ltx", "[from_b]\nk = 1\n"}},
         {"a.ltx", "b.ltx"}},
        {"a context with includes, and named files it read",
         {{"root.ltx", "#include \"sub\\\\one.ltx\"\n#include \"sub\\\\two.ltx\"\n"},
          {"sub/one.ltx", "[one]\nk = 1\n"},
          {"sub/two.ltx", "[two]:one,none\n#include \"one.ltx\"\n"},
          {"c.ltx", item}},
         {"--load", "root.ltx", "c.ltx", "sub/one.ltx"}},
        {"an include in another case, nested",
         {{"a.ltx", "#include \"Deep\\\\Inner.LTX\"\n[a]:inner\n"},
          {"deep/inner.ltx", "[inner]\nk = 1\n#include \"more.ltx\"\n"},
          {"deep/more.ltx", "[more]:inner,absent\n"}},
         {"a.ltx"}},
        {"a named file that does not exist, between others",
         {{"a.ltx", item}, {"c.ltx", "[c]:base\n"}},
         {"a.ltx", "b.ltx", "c.ltx"}},
        {"a header of a section with inherited lines, overridden and given twice",
         {{"a.ltx", "[p]\nk = 1\nk = 2\n[q]:p\nk = 3\n[r]:q,p\nk\n= x\n"}, {"b.ltx", "[p]\n"}},
         {"a.ltx", "b.ltx"}},
    };
    for (const auto &c : cases) {
        outcome one = run_load_tree(c, 1);
        for (int round = 0; round < (e2e_native() ? 3 : 1); round++) {
            outcome many = run_load_tree(c, 4);
            EXPECT_TRUE(same(one, many)) << c.what << "\n--- one thread:\n"
                                         << one.r.out << "--- four:\n"
                                         << many.r.out;
        }
    }
}

// A request to stop while the load runs on several threads: the run says so and ends, with
// every file untouched. The stop comes at the open of a file that a worker reads ahead, or
// that the main thread reads itself.
TEST(threads, a_stop_during_the_load_on_threads_leaves_every_file_untouched) {
    for (const char *path : {"f05.ltx", "f11.ltx", "f23.ltx"}) {
        e2e_options opts;
        opts.test_build = true;
        opts.fail_kind = "open";
        opts.fail_path = path;
        opts.fail_op = 1; // the first open of the file is the load's
        opts.raise_signal = SIGTERM;
        e2e_scratch t;
        plant(&t);
        std::map<std::string, std::string> before = e2e_snapshot(&t);
        e2e_result r = e2e_run(&t, with_jobs(4, all_files()), opts);
        EXPECT_TRUE(died_of(r, SIGTERM)) << path << "\n" << r.out;
        EXPECT_NE(std::string::npos, r.out.find("ERROR: interrupted\n")) << path << "\n" << r.out;
        EXPECT_EQ(std::string::npos, r.out.find("Modifying")) << path << "\n" << r.out;
        EXPECT_TRUE(before == e2e_snapshot(&t)) << path;
    }
}
