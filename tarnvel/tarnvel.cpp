// The command-line driver. The run has three phases: load (the settings file, then every named
// file, in command-line order, into one store), complete (ordered lists), rewrite (each named
// file in turn). No file is rewritten before every file has loaded, so a load failure leaves
// every named file untouched; a rewrite failure stops the run at that file.
//
// With more than one job the new texts are written on worker threads: the main thread hands the
// files out in command-line order (taking each one's lock and making its early checks), at most
// a small window ahead of the file it is putting in place (smaller where the limit on open files
// leaves room for fewer files in flight); a worker writes each one's new text
// under its temporary name, holding its messages back; the main thread, in that same order,
// prints each one's messages when its turn comes and puts its new text in place (backup,
// rename). So the output is that of one thread, byte for byte, and files are finished in order.
// When a file fails, or a request to stop arrives, every later file is given up: its worker
// stops, its temporary file is removed, its lock released, and its messages never printed.
//
// On a failure the run ends with 1 at once and the store is left to the end of the process.
// The store is a static rather than a local, so that it stays reachable to that end: a leak
// checker then sees memory still in use, not memory lost.
#include "tarnvel/tarnvel.h"

#include "ltx/ltx_reader.h"
#include "ltx/ltx_store.h"
#include "platform/platform.h"
#include "tarnvel/load.h"
#include "tarnvel/names.h"
#include "tarnvel/options.h"
#include "tarnvel/restore.h"
#include "tarnvel/rewrite.h"
#include "tarnvel/variants.h"

#include "platform/threads.h"

#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

int tarnvel_default_jobs = 0;

// Ends the run for a request to stop (Ctrl-C, a kill from outside, a closed terminal) once no
// file is half done: the file being rewritten has been finished or put back, and no later file
// is touched.
[[noreturn]] static void stop_interrupted(void) {
    plat_stop_interrupted();
}

// 1 when the name ends in the rewriter's temporary suffix (ASCII case ignored, as Windows names
// are): such a file is what a killed run left behind, never a user's file to rewrite.
static int is_temporary(const std::string &file) {
    size_t n = strlen(REWRITE_TEMP_SUFFIX);
    if (file.size() < n) {
        return 0;
    }
    for (size_t i = 0; i < n; i++) {
        if (tolower((unsigned char)file[file.size() - n + i]) != REWRITE_TEMP_SUFFIX[i]) {
            return 0;
        }
    }
    return 1;
}

static int rewrite_all(const ltx_data *data, const std::vector<std::string> &files) {
    for (const std::string &file : files) {
        if (plat_interrupted()) {
            stop_interrupted();
        }
        plat_printf("Modifying %s\n", get_fname(file.c_str()));
        int failed = modify_file(file.c_str(), data);
        if (plat_interrupted()) {
            stop_interrupted();
        }
        if (failed) {
            plat_printf("Error adjusting %s\n", file.c_str());
            return 1;
        }
    }
    return 0;
}

// One named file in a run on several threads.
enum turn_state {
    TURN_WAITING, // not handed out, or handed out and not yet prepared
    TURN_READY,   // its new text is complete under the temporary name
    TURN_FAILED,  // failed, with nothing of it left but its messages (and its lock, if taken)
};

struct file_turn {
    rewrite_job job;
    plat_capture messages; // what its rewrite printed, held back until its turn
    turn_state state;
};

// What the workers and the main thread share, guarded by `m`. Each wait has a signal of its
// own, and each event wakes only the one thread it concerns: a file handled every few
// microseconds would otherwise wake every thread every time.
struct rewrite_run {
    std::mutex m;
    std::condition_variable work;     // a file handed out, or the run stops (workers wait)
    std::condition_variable prepared; // the file the main thread waits for is prepared
    std::vector<std::unique_ptr<file_turn>> turns;
    size_t handed;    // files before this one are handed out
    size_t next;      // the next file a worker takes
    size_t awaited;   // the file the main thread waits for
    int stopping;     // later files are given up
    int idle_workers; // workers waiting for a file
};

static void worker(void *arg) {
    rewrite_run *run = (rewrite_run *)arg;
    std::unique_lock<std::mutex> hold(run->m);
    for (;;) {
        run->idle_workers++;
        run->work.wait(hold, [&] { return run->stopping || run->next < run->handed; });
        run->idle_workers--;
        if (run->stopping)
            return;
        file_turn *turn = run->turns[run->next++].get();
        if (turn->state != TURN_WAITING)
            continue; // failed as it was handed out
        hold.unlock();
        plat_capture_to(&turn->messages);
        int failed = rewrite_prepare(&turn->job);
        plat_capture_to(nullptr);
        hold.lock();
        turn->state = failed ? TURN_FAILED : TURN_READY;
        if (run->awaited < run->turns.size() && run->turns[run->awaited].get() == turn)
            run->prepared.notify_one();
    }
}

// Begins file j on the main thread, 0 when it was begun (or failed as it was: its turn tells),
// 1 when it is to wait until the files before it are finished (one of them may be the same
// file). Workers see it once it is published.
static int begin_turn(rewrite_run *run, size_t j, size_t finished) {
    file_turn *turn = run->turns[j].get();
    plat_capture_to(&turn->messages);
    plat_printf("Modifying %s\n", get_fname(turn->job.path));
    int r = rewrite_begin(&turn->job, j > finished);
    plat_capture_to(nullptr);
    if (r == 2) {
        turn->messages.text.clear();
        return 1;
    }
    if (r != 0) {
        std::lock_guard<std::mutex> hold(run->m);
        turn->state = TURN_FAILED;
    }
    return 0;
}

// Hands the files from run->handed on out, up to `end` (and up to the first that failed as it
// was, which sets *last), and wakes as many waiting workers as there are new files, at most.
// Files are handed out in batches of half the window, so that one wake-up serves several.
static void hand_out(rewrite_run *run, size_t i, size_t end, size_t *last) {
    size_t j = run->handed;
    size_t to_work = 0;
    while (j < end && j < *last && !plat_interrupted()) {
        // A file begun without a lock may be a later file under another name: none is begun
        // before it is finished.
        if (j > i && run->turns[j - 1]->job.lock == nullptr)
            break;
        if (begin_turn(run, j, i) != 0)
            break;
        if (run->turns[j]->state == TURN_FAILED)
            *last = j + 1;
        else
            to_work++;
        j++;
    }
    std::lock_guard<std::mutex> hold(run->m);
    run->handed = j;
    if (to_work == 1 && run->idle_workers > 0)
        run->work.notify_one();
    else if (to_work > 1 && run->idle_workers > 0)
        run->work.notify_all();
}

// Gives up every file from i on that is not finished: the workers stop and are waited for, the
// files they had prepared are dropped and every lock is released. With `emit`, the messages of
// file i, the one in hand, are printed as far as it got.
static void stop_workers(rewrite_run *run, std::vector<plat_thread *> *threads, size_t i,
                         int emit) {
    rewrite_cancel();
    {
        std::lock_guard<std::mutex> hold(run->m);
        run->stopping = 1;
        run->work.notify_all();
    }
    for (plat_thread *t : *threads)
        plat_thread_join(t);
    threads->clear();
    if (emit && i < run->handed)
        plat_capture_emit(&run->turns[i]->messages);
    for (size_t k = i; k < run->handed; k++)
        rewrite_drop(&run->turns[k]->job);
    rewrite_guard(nullptr, 0);
}

// What one file in flight holds open at most: its lock, the file read, the new file written and
// the pin that keeps the new file until its rename.
const size_t FILES_PER_TURN = 4;
// Descriptors left free for what else the process opens meanwhile (the system's libraries, a
// sanitizer's reports).
const size_t FILES_KEPT_FREE = 8;

// How many files may be in flight at once: a few ahead of the one being put in place, enough to
// keep every worker busy and few temporary files at once; fewer where the process may not open
// files enough for them (at least one, which is what a run on one thread holds too).
static size_t window_for(size_t workers) {
    size_t window = 2 * workers + 2;
    size_t spare = plat_spare_files();
    size_t fit = spare > FILES_KEPT_FREE ? (spare - FILES_KEPT_FREE) / FILES_PER_TURN : 0;
    if (window > fit)
        window = fit > 0 ? fit : 1;
    return window;
}

static int rewrite_threaded(const ltx_data *data, const std::vector<std::string> &files,
                            unsigned jobs) {
    // Left to the end of the process on an early end, as the store is.
    static rewrite_run *run = nullptr;
    static std::vector<rewrite_job *> guard;
    run = new rewrite_run();
    size_t n = files.size();
    for (size_t i = 0; i < n; i++) {
        run->turns.emplace_back(new file_turn());
        rewrite_job_init(&run->turns[i]->job, files[i].c_str(), data);
        run->turns[i]->state = TURN_WAITING;
        guard.push_back(&run->turns[i]->job);
    }
    run->handed = 0;
    run->next = 0;
    run->awaited = n;
    run->stopping = 0;
    run->idle_workers = 0;
    // No more workers than files that may be in flight; as many as the system lets start. With
    // none the run is one on this thread.
    size_t window = window_for(jobs);
    std::vector<plat_thread *> threads;
    for (unsigned t = 0; t < jobs && t < window; t++) {
        plat_thread *started;
        if (plat_thread_start(worker, run, &started) != 0)
            break;
        threads.push_back(started);
    }
    if (threads.empty()) {
        delete run;
        run = nullptr;
        guard.clear();
        return rewrite_all(data, files);
    }
    window = window_for(threads.size());
    rewrite_guard(guard.data(), n);

    size_t last = n; // no file is handed out after one that failed as it was
    for (size_t i = 0; i < n; i++) {
        if (run->handed <= i + window / 2)
            hand_out(run, i, i + window, &last);
        if (plat_interrupted()) {
            stop_workers(run, &threads, i, 1);
            stop_interrupted();
        }
        file_turn *turn = run->turns[i].get();
        {
            std::unique_lock<std::mutex> hold(run->m);
            run->awaited = i;
            run->prepared.wait(hold, [&] { return turn->state != TURN_WAITING; });
            run->awaited = n;
        }
        plat_capture_emit(&turn->messages);
        int failed = turn->state == TURN_FAILED || rewrite_commit(&turn->job) != 0;
        if (plat_interrupted()) {
            stop_workers(run, &threads, i, 0);
            stop_interrupted();
        }
        if (failed) {
            stop_workers(run, &threads, i, 0);
            plat_printf("Error adjusting %s\n", turn->job.path);
            return 1;
        }
    }
    stop_workers(run, &threads, n, 0);
    delete run;
    run = nullptr;
    guard.clear();
    return 0;
}

// The threads a run of these files writes on: one when asked, when there is one file, or when
// the settings would print a message at the first section that reads them (it must come out in
// its file's place, and only one thread knows which that is).
static unsigned jobs_for(int asked, const ltx_data *data, size_t files) {
    unsigned jobs = (unsigned)asked;
    if (jobs == 0) {
        jobs = tarnvel_default_jobs > 0 ? (unsigned)tarnvel_default_jobs : plat_cores();
        if (tarnvel_default_jobs == 0 && jobs > JOBS_DEFAULT_MAX)
            jobs = JOBS_DEFAULT_MAX;
    }
    if (jobs > files)
        jobs = (unsigned)files;
    if (jobs > 1 && !settings_read_quietly(data))
        jobs = 1;
    return jobs;
}

// The usage line, what the tool does, the options, and where it reads its settings.
static void print_help(const char *tool, const std::string &settings) {
    print_usage(tool);
    plat_printf("\n"
                "Rewrites each named LTX file in place, keeping the old text as <file>.bak. Every\n"
                "section is copied as it stands; each outfit section is followed by generated\n"
                "weight variants, and variants left by an earlier run are made afresh. A name\n"
                "with * or ? stands for the matching files. Every file is loaded before any is\n"
                "rewritten, and the first failure ends the run with status 1.\n"
                "\n"
                "Settings: %s\n",
                settings.c_str());
}

static ltx_data store;

int tarnvel_main(int argc, char **argv) {
    const std::string tool = get_fname(argc > 0 ? argv[0] : "");
    tarnvel_options opts;
    if (parse_options(argc, argv, tool.c_str(), &opts) != 0)
        return 1;
    if (opts.help) {
        print_help(tool.c_str(), settings_path(plat_self_path(argv[0]).c_str()));
        return 0;
    }
    if (opts.version) {
        plat_printf("tarnvel %s\n", TARNVEL_VERSION);
        return 0;
    }
    if (opts.first_file >= argc) {
        plat_printf("USAGE: %s file1 [file2 ...]\n", tool.c_str());
        plat_printf("Run '%s --help' for the options.\n", tool.c_str());
        return 1;
    }
    std::string settings = opts.settings.empty() ? settings_path(plat_self_path(argv[0]).c_str())
                                                 : opts.settings.back();
    std::vector<std::string> files;
    // The expansion takes the files as argv[1..]: the element before the first file stands in
    // for the tool's path.
    if (plat_expand_args(argc - opts.first_file + 1, argv + opts.first_file - 1, &files) != 0)
        return 1;
    for (const std::string &file : files) {
        if (is_temporary(file)) {
            plat_printf("ERROR: '%s' is a temporary file left by an interrupted run\n",
                        file.c_str());
            return 1;
        }
    }
    rewrite_keep_backups = opts.keep_backups;
    if (opts.restore)
        return restore_files(settings, opts.loads, files);

    ltx_init_data(&store);
    if (load_all(&store, settings, opts.loads, files) != 0)
        return 1;
    if (plat_interrupted())
        stop_interrupted();
    ltx_complete_data(&store);
    if (opts.dry_run) {
        if (dry_run_files(&store, files))
            return 1;
    } else {
        unsigned jobs = jobs_for(opts.jobs, &store, files.size());
        if (jobs > 1 ? rewrite_threaded(&store, files, jobs) : rewrite_all(&store, files))
            return 1;
    }
    ltx_clear_data(&store);
    return 0;
}
