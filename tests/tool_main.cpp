// The test build of the tool: the shipped tool's main, plus hooks taken from the environment,
// so end-to-end tests can reach failure paths and piece boundaries without special files.
//
//   TARNVEL_TEST_PIECE_SIZE=N   line pieces of at most N bytes (instead of 999)
//   TARNVEL_TEST_FAIL_OP=N      fail the N-th file operation (counting from 1) ...
//   TARNVEL_TEST_FAIL_KIND=K    ... counting only operations of kind K (open, read, ...)
//   TARNVEL_TEST_FAIL_ERRNO=E   ... with errno E (default EIO)
//   TARNVEL_TEST_FAIL_OP_ALSO=M ... and the M-th of the same count as well (a second failure)
//   TARNVEL_TEST_FAIL_ALLOC=N   fail the N-th allocation (out of memory)
//   TARNVEL_TEST_FAIL_ALLOC_FROM=N  fail every allocation from the N-th on (memory gone for
//                               good, so that several threads run out at once)
//   TARNVEL_TEST_KILL=1         the operation FAIL_OP and FAIL_KIND select kills the process
//                               with SIGKILL instead of failing, before it runs (crash tests)
//   TARNVEL_TEST_COUNT_FILE=F   at exit, write the operations of each kind to the new file F,
//                               as one line "open=3 read=5 ... alloc=40" and its line break
//                               (a file of its own, not standard error, so that nothing the
//                               tool or a runner prints can hide or garble the counts)
//   TARNVEL_TEST_RAISE=S        the operation FAIL_OP and FAIL_KIND select delivers the request
//                               to stop S (a signal number: 2, 15, 1) and then runs as usual
//   TARNVEL_TEST_NO_LINKS=1     every hard link fails with ENOTSUP, as on a file system without
//                               them (a FAIL_OP of kind link still counts these)
//   TARNVEL_TEST_PLANT=P        right before the operation FAIL_OP and FAIL_KIND select fails,
//                               a file holding "planted\n" is put at the path P (relative to
//                               the working folder), as if another program had made it then
//   TARNVEL_TEST_REMOVE=P       likewise, the file at P is removed, as if another program had
//                               removed it then
//   TARNVEL_TEST_PASS=1         the operation FAIL_OP and FAIL_KIND select runs as usual after
//                               the planting or removal, instead of failing
//   TARNVEL_TEST_RAISE_ALSO=S   the operation FAIL_OP_ALSO selects delivers the request to stop
//                               S and then runs as usual (a second request after RAISE's)
//   TARNVEL_TEST_SPAWN=C        at the operation FAIL_OP and FAIL_KIND select, the command C is
//                               run (through the system's shell, with no TARNVEL_TEST_ variable)
//                               and waited for, then the operation runs as usual: a second run
//                               of the tool at that very moment
//   TARNVEL_TEST_REPLACE=P      at that operation, the file at P (relative to the working
//                               folder) is removed and a new one holding "planted\n" made there,
//                               then the operation runs as usual
//   TARNVEL_TEST_HOLD=P         Windows: from the start, the file P is held open as an editor
//                               holds it, sharing reading and writing but not deletion
//   TARNVEL_TEST_EDIT=P         at that operation, the file at P is written over in place (the
//   TARNVEL_TEST_EDIT_TEXT=T    same file, not truncated) with the bytes T from its start, as
//                               an editor saving in place would, then the operation runs as
//                               usual
//   TARNVEL_TEST_EDIT_KEEP_TIME=1  ... and then its modification time is put back, as a
//                               program that keeps file times does
//   TARNVEL_TEST_REREAD=1       a rewrite always reads its file, never the bytes the load kept
//   TARNVEL_TEST_FAIL_PATH=P    FAIL_OP and FAIL_OP_ALSO count only operations on the path P
//                               (as the tool names it), so that one file's operations can be
//                               chosen while several threads work on several files
//   TARNVEL_TEST_FAIL_THREADS=N every start of a thread from the N-th on (counting from 1)
//                               fails with EAGAIN, as where the system has no memory for more
//                               thread stacks or allows no more threads
//
// Without --jobs the test build writes on one thread, so that the N-th operation is the same at
// every run and every count above means what it meant on one thread.
//
// Only the operations chosen fail: those after them (moving a backup back, say) run as usual. The
// shipped tool reads no environment variable at all.
#include "ltx/ltx_text.h"
#include "platform/platform.h"
#include "platform/threads.h"
#include "tarnvel/rewrite.h"
#include "tarnvel/tarnvel.h"

#include <cerrno>
#include <cstdio>
#if defined(_WIN32)
#include <windows.h>
#endif
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

static const char *const op_names[PLAT_OP_COUNT] = {
    "open",   "read", "create", "write", "flush", "close",
    "rename", "link", "remove", "stat",  "alloc",
};

static std::atomic<long> op_counts[PLAT_OP_COUNT]; // operations of each kind so far
static long file_ops;         // file operations of any kind (allocations excluded)
static long path_ops;         // file operations on fail_path
static const char *fail_path; // count only operations on this path, or null
static std::mutex hook_lock;  // several threads ask the hook at once
static long fail_op;          // 0: none
static long fail_op_also;     // a second one to fail, 0: none
static int fail_kind = -1;    // -1: any kind of file operation
static int fail_errno = EIO;
static long fail_alloc;      // 0: none
static long fail_alloc_from; // 0: none; else every allocation from this one on fails
static int kill_instead;     // the selected operation raises SIGKILL
static int raise_signal;     // the selected operation delivers this request to stop, 0: none
static int no_links;         // every link fails with ENOTSUP
static char *plant_at;       // a file to put here right before the selected operation fails
static char *remove_at;      // a file to remove there
static int pass_op;          // the selected operation runs as usual after planting or removing
static int raise_also;       // the operation FAIL_OP_ALSO selects delivers this request to stop
static char *spawn_cmd;      // a command to run at the selected operation
static char *replace_at;     // a file to make anew at the selected operation
static char *edit_at;        // a file to write over in place at the selected operation
static int edit_keep_time;   // ... and its modification time is put back afterwards
static char *edit_text;      // ... with these bytes

// Takes a variable out of the environment, so that a command the hooks run is an ordinary run.
static void clear_env(const char *name) {
#if defined(_WIN32)
    _putenv((std::string(name) + "=").c_str());
#else
    unsetenv(name);
#endif
}

// Runs the command as a second run of the tool would be started while this one is working.
static void spawn_now(void) {
    static const char *const names[] = {
        "TARNVEL_TEST_PIECE_SIZE",
        "TARNVEL_TEST_FAIL_OP",
        "TARNVEL_TEST_FAIL_KIND",
        "TARNVEL_TEST_FAIL_ERRNO",
        "TARNVEL_TEST_FAIL_OP_ALSO",
        "TARNVEL_TEST_FAIL_ALLOC",
        "TARNVEL_TEST_KILL",
        "TARNVEL_TEST_COUNT_FILE",
        "TARNVEL_TEST_RAISE",
        "TARNVEL_TEST_NO_LINKS",
        "TARNVEL_TEST_PLANT",
        "TARNVEL_TEST_SPAWN",
        "TARNVEL_TEST_REPLACE",
        "TARNVEL_TEST_HOLD",
        "TARNVEL_TEST_REMOVE",
        "TARNVEL_TEST_PASS",
        "TARNVEL_TEST_RAISE_ALSO",
        "TARNVEL_TEST_FAIL_PATH",
        "TARNVEL_TEST_FAIL_ALLOC_FROM",
        "TARNVEL_TEST_EDIT",
        "TARNVEL_TEST_EDIT_TEXT",
        "TARNVEL_TEST_EDIT_KEEP_TIME",
        "TARNVEL_TEST_REREAD",
        "TARNVEL_TEST_FAIL_THREADS",
    };
    for (const char *name : names)
        clear_env(name);
    fflush(stdout);
    fflush(stderr);
    (void)!system(spawn_cmd);
}

// Removes the file and makes a new one under its name: another program's file, not the run's.
static void replace_now(void) {
    remove(replace_at);
    if (FILE *f = fopen(replace_at, "wb")) {
        fputs("planted\n", f);
        fclose(f);
    }
}

// Writes the bytes over the start of the file, keeping the file and any bytes past them.
static void edit_now(void) {
    std::error_code ec;
    std::filesystem::file_time_type written = std::filesystem::last_write_time(edit_at, ec);
    if (FILE *f = fopen(edit_at, "r+b")) {
        fputs(edit_text, f);
        fclose(f);
    }
    if (edit_keep_time && !ec)
        std::filesystem::last_write_time(edit_at, written, ec);
}

// Opens the file as an editor on Windows does, for the rest of the run: others may read and
// write it, but no one may delete, rename or replace it.
static void hold_open(const char *path) {
#if defined(_WIN32)
    int n = MultiByteToWideChar(CP_UTF8, 0, path, -1, nullptr, 0);
    std::wstring wide(n > 0 ? (size_t)n : 1, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, path, -1, &wide[0], n);
    (void)CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_EXISTING, 0, nullptr);
#else
    (void)path;
#endif
}

static long env_number(const char *name) {
    const char *v = getenv(name);
    return v ? strtol(v, nullptr, 10) : 0;
}

// Another program's file appearing at plant_at.
static void plant_file(void) {
    if (FILE *f = fopen(plant_at, "wb")) {
        fputs("planted\n", f);
        fclose(f);
    }
}

// What the hooks do at the operation FAIL_OP selects, before it fails or runs; 1 when it runs.
static int act_at_selected(void) {
    if (kill_instead)
        plat_kill_self();
    if (spawn_cmd || replace_at || edit_at) {
        if (spawn_cmd)
            spawn_now();
        if (replace_at)
            replace_now();
        if (edit_at)
            edit_now();
        return 1;
    }
    if (raise_signal) {
        plat_raise_interrupt(raise_signal);
        return 1;
    }
    if (plant_at)
        plant_file();
    if (remove_at)
        remove(remove_at);
    return pass_op;
}

// What the hooks do at the operation FAIL_OP_ALSO selects; 1 when it runs.
static int act_at_also(void) {
    if (raise_also) {
        plat_raise_interrupt(raise_also);
        return 1;
    }
    return 0;
}

// Counts the operation; the number FAIL_OP is compared with, 0 for one not counted.
static long count_op(plat_op op, const char *path, long n) {
    std::lock_guard<std::mutex> hold(hook_lock);
    file_ops++;
    if (fail_path) {
        if (!path || strcmp(path, fail_path) != 0 || (fail_kind >= 0 && op != fail_kind))
            return 0;
        return ++path_ops;
    }
    return fail_kind < 0 ? file_ops : (op == fail_kind ? n : 0);
}

static int test_hook(plat_op op, const char *path) {
    long n = ++op_counts[op];
    if (op == PLAT_OP_ALLOC)
        return (fail_alloc && n == fail_alloc) || (fail_alloc_from && n >= fail_alloc_from) ? ENOMEM
                                                                                            : 0;
    long counted = count_op(op, path, n);
    int as_usual = no_links && op == PLAT_OP_LINK ? ENOTSUP : 0;
    if (fail_op && counted == fail_op)
        return act_at_selected() ? as_usual : fail_errno;
    if (fail_op_also && counted == fail_op_also)
        return act_at_also() ? as_usual : fail_errno;
    return as_usual;
}

static long fail_threads_from;          // 0: none; else every thread start from this one on fails
static std::atomic<long> thread_starts; // thread starts asked so far

static int thread_hook(void) {
    return ++thread_starts >= fail_threads_from ? EAGAIN : 0;
}

static const char *count_file; // TARNVEL_TEST_COUNT_FILE, or null

// Written through the platform layer (so by the tool's own name handling on every OS), with
// the hook taken out first: the count file's own operations are not counted.
static void write_counts(void) {
    plat_fault_hook = nullptr;
    std::string line;
    for (int i = 0; i < PLAT_OP_COUNT; i++) {
        line += i ? " " : "";
        line += std::string(op_names[i]) + "=" + std::to_string(op_counts[i].load());
    }
    line += "\n";
    plat_file *f;
    if (plat_create_excl(count_file, nullptr, &f) != 0)
        return;
    plat_write(f, line.data(), line.size());
    plat_close(f);
}

static void install_hooks(void) {
    long piece = env_number("TARNVEL_TEST_PIECE_SIZE");
    if (piece > 0 && piece <= LTX_PIECE_MAX)
        ltx_piece_size = (size_t)piece;
    fail_op = env_number("TARNVEL_TEST_FAIL_OP");
    fail_op_also = env_number("TARNVEL_TEST_FAIL_OP_ALSO");
    fail_alloc = env_number("TARNVEL_TEST_FAIL_ALLOC");
    fail_alloc_from = env_number("TARNVEL_TEST_FAIL_ALLOC_FROM");
    kill_instead = env_number("TARNVEL_TEST_KILL") != 0;
    raise_signal = (int)env_number("TARNVEL_TEST_RAISE");
    no_links = env_number("TARNVEL_TEST_NO_LINKS") != 0;
    plant_at = getenv("TARNVEL_TEST_PLANT");
    remove_at = getenv("TARNVEL_TEST_REMOVE");
    pass_op = env_number("TARNVEL_TEST_PASS") != 0;
    raise_also = (int)env_number("TARNVEL_TEST_RAISE_ALSO");
    if (const char *v = getenv("TARNVEL_TEST_SPAWN"))
        spawn_cmd = plat_strndup(v, strlen(v));
    replace_at = getenv("TARNVEL_TEST_REPLACE");
    edit_at = getenv("TARNVEL_TEST_EDIT");
    edit_text = getenv("TARNVEL_TEST_EDIT_TEXT");
    edit_keep_time = env_number("TARNVEL_TEST_EDIT_KEEP_TIME") != 0;
    if (edit_at && !edit_text)
        edit_at = nullptr;
    if (env_number("TARNVEL_TEST_REREAD") != 0)
        rewrite_reads_kept = 0;
    if (const char *hold = getenv("TARNVEL_TEST_HOLD"))
        hold_open(hold);
    if (long e = env_number("TARNVEL_TEST_FAIL_ERRNO"))
        fail_errno = (int)e;
    if (const char *kind = getenv("TARNVEL_TEST_FAIL_KIND")) {
        for (int i = 0; i < PLAT_OP_COUNT; i++) {
            if (strcmp(kind, op_names[i]) == 0)
                fail_kind = i;
        }
        if (fail_kind < 0 || fail_kind == PLAT_OP_ALLOC) {
            fprintf(stderr, "TARNVEL_TEST_FAIL_KIND: unknown kind '%s'\n", kind);
            exit(2);
        }
    }
    fail_path = getenv("TARNVEL_TEST_FAIL_PATH");
    fail_threads_from = env_number("TARNVEL_TEST_FAIL_THREADS");
    if (fail_threads_from > 0)
        plat_thread_fault_hook = thread_hook;
    count_file = getenv("TARNVEL_TEST_COUNT_FILE");
    if (count_file && *count_file)
        plat_at_exit(write_counts);
    plat_fault_hook = test_hook;
}

int main(int argc, char **argv) {
    plat_catch_interrupts();
    plat_init();
    if (plat_args(&argc, &argv) != 0)
        return 1;
    install_hooks();
    tarnvel_default_jobs = 1;
    return tarnvel_main(argc, argv);
}
