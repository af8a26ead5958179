// The rewrite of every named file (see pipeline.h).
#include "tarnvel/pipeline.h"

#include "platform/platform.h"
#include "platform/threads.h"
#include "tarnvel/names.h"
#include "tarnvel/rewrite.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

// One named file of the run.
enum turn_state {
    TURN_WAITING, // not handed out, or handed out and not yet prepared
    TURN_READY,   // its new text is complete (under the temporary name, or nowhere for a dry run)
    TURN_FAILED,  // failed, with nothing of it left but its messages (and its lock, if taken)
};

struct file_turn {
    rewrite_job job;
    plat_capture messages; // what its rewrite printed, held back until its turn
    turn_state state;
    int looked; // what the files before it tell of it is known (job.backed_up_earlier, same_as)
    int said;   // its messages have been printed (at once on the main thread alone, or emitted)
};

// What the workers and the main thread share, guarded by `m`. Each wait has a signal of its
// own, and each event wakes only the one thread it concerns: a file handled every few
// microseconds would otherwise wake every thread every time.
struct rewrite_run {
    std::mutex m;
    std::condition_variable work;     // a file handed out, or the run stops (workers wait)
    std::condition_variable prepared; // the awaited file is prepared, or a worker ran out of
                                      // memory (the main thread waits)
    std::condition_variable quiet;    // a worker ended or stopped for good (the main thread waits)
    std::vector<std::unique_ptr<file_turn>> turns;
    size_t handed;     // files before this one are handed out
    size_t next;       // the next file a worker takes
    size_t awaited;    // the file the main thread waits for
    size_t first_open; // files before this one are finished
    int stopping;      // later files are given up: workers end
    int idle_workers;  // workers waiting for a file
    int started;       // workers whose start the main thread saw succeed
    int registered;    // workers that began running (each counts itself)
    int ended;         // workers that ended
    int stuck_workers; // workers that ran out of memory and wait for the end of the process
    int on_main;       // no workers: the main thread prepares each file itself
    std::set<std::string> backups; // a dry run: the backups a run would have made
    std::map<std::pair<uint64_t, uint64_t>, size_t> loaded; // the files begun, by the identity
                                                            // their load found
};

// The run in progress, for the out-of-memory cleanup; null outside the rewrite.
static rewrite_run *current_run = nullptr;

// 1 on a worker thread.
static thread_local int on_worker = 0;

// A worker that ran out of memory: nothing it touched is touched again by it, and the main
// thread is told; it waits here for the end of the process. Takes no lock that the main thread
// could wait for.
[[noreturn]] static void stop_for_good(rewrite_run *run) {
    {
        std::lock_guard<std::mutex> hold(run->m);
        run->stuck_workers++;
        run->prepared.notify_one();
        run->quiet.notify_one();
    }
    static std::mutex never;
    static std::condition_variable nothing;
    std::unique_lock<std::mutex> wait(never);
    for (;;)
        nothing.wait(wait);
}

// Makes every worker end, or stop for good, and waits until each has; 1 when one ran out of
// memory.
static int settle_workers(rewrite_run *run) {
    rewrite_cancel(1);
    std::unique_lock<std::mutex> hold(run->m);
    run->stopping = 1;
    run->work.notify_all();
    run->quiet.wait(hold, [&] {
        return run->registered == run->started &&
               run->registered == run->ended + run->stuck_workers;
    });
    return run->stuck_workers > 0;
}

// Gives up file k: its messages printed already, or never to be.
static void drop_turn(rewrite_run *run, size_t k) {
    file_turn *turn = run->turns[k].get();
    rewrite_drop(&turn->job, turn->said || run->on_main);
}

// Puts out file k's held-back messages, when its turn comes.
static void emit_turn(rewrite_run *run, size_t k) {
    plat_capture_emit(&run->turns[k]->messages);
    run->turns[k]->said = 1;
}

// The out-of-memory cleanup of the rewrite, on whichever thread ran out. On the main thread: the
// workers settled, every file in flight is put back (a second run-out during that ends the
// process with what is done: plat_out_of_memory runs a cleanup once).
static void put_back_after_out_of_memory(void) {
    rewrite_run *run = current_run;
    if (run == nullptr)
        return;
    if (on_worker)
        stop_for_good(run);
    settle_workers(run);
    for (size_t k = run->first_open; k < run->handed; k++)
        drop_turn(run, k);
}

static void worker(void *arg) {
    rewrite_run *run = (rewrite_run *)arg;
    on_worker = 1;
    std::unique_lock<std::mutex> hold(run->m);
    run->registered++;
    for (;;) {
        run->idle_workers++;
        run->work.wait(hold, [&] { return run->stopping || run->next < run->handed; });
        run->idle_workers--;
        if (run->stopping)
            break;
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
    run->ended++;
    run->quiet.notify_one();
}

// The folder part of a path as the tool names it ("." for a bare name), and the file's name
// with ASCII letters folded, which is how two names of one folder are told to be the same name on
// every system the tool runs on.
static void split_name(const char *path, std::string *folder, std::string *name) {
    const char *slash = nullptr;
    for (const char *p = path; *p; p++) {
        if (*p == '/' || *p == '\\')
            slash = p;
    }
    *folder = slash ? std::string(path, (size_t)(slash - path + 1)) : std::string(".");
    name->clear();
    for (const char *p = slash ? slash + 1 : path; *p; p++)
        name->push_back(*p >= 'A' && *p <= 'Z' ? (char)(*p - 'A' + 'a') : *p);
}

// 1 when a run would have made this file's backup already: an earlier named file is the same file
// under the same name in the same folder ("notes.ltx" and "./notes.ltx"). For a dry run, which
// makes none; files are begun in order, each once.
static int backup_made_before(rewrite_run *run, size_t j) {
    plat_file_id id, folder_id;
    std::string folder, name;
    split_name(run->turns[j]->job.path, &folder, &name);
    if (plat_path_identity(run->turns[j]->job.path, &id) != 0 ||
        plat_path_identity(folder.c_str(), &folder_id) != 0)
        return 0;
    std::string key = std::to_string(id.dev) + ":" + std::to_string(id.ino) + ":" +
                      std::to_string(folder_id.dev) + ":" + std::to_string(folder_id.ino) + ":" +
                      name;
    return !run->backups.insert(key).second;
}

// The earlier named file that is the same file as file j, as the load found them (two names of
// one file, one of them read by the context or both without sections), or null. Rewriting it
// again would rewrite the first one's new text, which its load never read; it is refused. Each
// file is recorded once, when it was begun.
static const char *same_file_before(rewrite_run *run, size_t j) {
    const ltx_kept *k = ltx_kept_of(run->turns[j]->job.data, run->turns[j]->job.path);
    if (k == nullptr)
        return nullptr;
    auto at = run->loaded.emplace(std::make_pair(k->stamp.id.dev, k->stamp.id.ino), j);
    return at.second ? nullptr : run->turns[at.first->second]->job.path;
}

// Begins file j on the main thread, 0 when it was begun (or failed as it was: its turn tells),
// 1 when it is to wait until the files before it are finished (one of them may be the same
// file). Workers see it once it is published. On the main thread alone its messages are printed
// at once; else held back for its turn.
static int begin_turn(rewrite_run *run, size_t j, size_t finished) {
    file_turn *turn = run->turns[j].get();
    rewrite_job *job = &turn->job;
    if (!run->on_main)
        plat_capture_to(&turn->messages);
    plat_printf("Modifying %s\n", get_fname(job->path));
    int r = rewrite_begin(job, j > finished);
    if (r == 0) {
        // What the checks of its prepare need to know of the files before it, known here, where
        // files are begun in order.
        if (!turn->looked) {
            job->backed_up_earlier = job->dry && backup_made_before(run, j);
            job->same_as = same_file_before(run, j);
            turn->looked = 1; // each file recorded once, however often it is begun again
        }
        // A second name of an earlier file waits for the files before it to finish, as its lock
        // makes it wait in a run: else its checks would meet the earlier one still open (on
        // Windows, a file held open may not be replaced), which no run does. A dry run takes no
        // locks, and a lock by name (Windows) does not see a second name.
        if ((job->same_as != nullptr || job->backed_up_earlier) && j > finished) {
            plat_unlock_file(job->lock);
            job->lock = nullptr;
            r = 2;
        }
    }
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
        // before it is finished. A dry run takes no locks and makes nothing.
        const rewrite_job *before = j > 0 ? &run->turns[j - 1]->job : nullptr;
        if (j > i && !before->dry && before->lock == nullptr)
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

// Gives up every file from i on that is not finished: the workers end and are waited for, the
// files they had prepared are dropped and every lock is released. With `emit`, the messages of
// file i, the one in hand, are printed as far as it got. A worker that ran out of memory
// meanwhile ends the run as such.
static void stop_workers(rewrite_run *run, std::vector<plat_thread *> *threads, size_t i,
                         int emit) {
    if (settle_workers(run))
        plat_out_of_memory();
    for (plat_thread *t : *threads)
        plat_thread_join(t);
    threads->clear();
    if (emit && i < run->handed)
        emit_turn(run, i);
    for (size_t k = i; k < run->handed; k++)
        drop_turn(run, k);
}

// What one file in flight holds open at most: its lock, the file read, the new file written and
// the pin that keeps the new file until its rename.
const size_t FILES_PER_TURN = 4;
// Descriptors left free for what else the process opens meanwhile (the system's libraries, a
// sanitizer's reports).
const size_t FILES_KEPT_FREE = 8;

// How many files may be in flight at once: enough ahead of the one being put in place to keep
// every worker busy, and to hand them out in batches (half the window) of several files for each
// worker a batch wakes, since waking a thread costs the main thread about as much as a rename;
// fewer where the process may not open files enough for them (at least one, which is what a run
// on one thread holds too).
static size_t window_for(size_t workers) {
    if (workers == 0)
        return 1;
    size_t window = 8 * workers + 8;
    size_t spare = plat_spare_files();
    size_t fit = spare > FILES_KEPT_FREE ? (spare - FILES_KEPT_FREE) / FILES_PER_TURN : 0;
    if (window > fit)
        window = fit > 0 ? fit : 1;
    return window;
}

// The dry run's line for a file it got through.
static void say_what_would_change(const rewrite_job *job, rewrite_totals *totals) {
    const rewrite_out *out = &job->out;
    if (out->added == 0 && out->dropped == 0) {
        totals->unchanged++;
        plat_printf("Would leave %s unchanged\n", job->path);
    } else {
        totals->rewritten++;
        plat_printf("Would rewrite %s: %ld variants generated, %ld stale variants dropped\n",
                    job->path, out->added, out->dropped);
    }
}

// The file whose rewrite meets the run's first known chunk says what reading the settings said,
// when that is said once: the first named file that holds such a chunk.
static void mark_first_known(rewrite_run *run, const tarnvel_settings *settings) {
    if (!settings->usable || settings->message.empty())
        return;
    for (std::unique_ptr<file_turn> &turn : run->turns) {
        if (rewrite_meets_known_chunk(turn->job.data, turn->job.path)) {
            turn->job.out.says_settings = 1;
            return;
        }
    }
}

// Starts as many of `jobs` workers as the system lets start and the window allows; none for one
// job. Returns the window of files in flight.
static size_t start_workers(rewrite_run *run, unsigned jobs, std::vector<plat_thread *> *threads) {
    size_t window = window_for(jobs > 1 ? jobs : 0);
    threads->reserve(jobs);
    for (unsigned t = 0; jobs > 1 && t < jobs && t < window; t++) {
        plat_thread *started;
        if (plat_thread_start(worker, run, &started) != 0)
            break;
        {
            std::lock_guard<std::mutex> hold(run->m);
            run->started++;
        }
        threads->push_back(started);
    }
    run->on_main = threads->empty();
    return window_for(threads->size());
}

int rewrite_files(const ltx_data *data, const tarnvel_settings *settings,
                  const std::vector<std::string> &files, unsigned jobs, int dry,
                  rewrite_totals *totals) {
    *totals = rewrite_totals();
    rewrite_run *run = new rewrite_run();
    size_t n = files.size();
    for (size_t i = 0; i < n; i++) {
        run->turns.emplace_back(new file_turn());
        rewrite_job_init(&run->turns[i]->job, files[i].c_str(), data, settings, dry);
        run->turns[i]->state = TURN_WAITING;
        run->turns[i]->looked = 0;
        run->turns[i]->said = 0;
    }
    run->handed = 0;
    run->next = 0;
    run->awaited = n;
    run->first_open = 0;
    run->stopping = 0;
    run->idle_workers = 0;
    run->started = 0;
    run->registered = 0;
    run->ended = 0;
    run->stuck_workers = 0;
    mark_first_known(run, settings);
    rewrite_cancel(0);
    current_run = run;
    plat_set_oom_cleanup(put_back_after_out_of_memory);
    std::vector<plat_thread *> threads;
    size_t window = start_workers(run, jobs, &threads);

    size_t last = n; // no file is handed out after one that failed as it was
    for (size_t i = 0; i < n; i++) {
        run->first_open = i;
        if (run->handed <= i + window / 2)
            hand_out(run, i, i + window, &last);
        if (plat_interrupted()) {
            stop_workers(run, &threads, i, 1);
            plat_stop_interrupted();
        }
        file_turn *turn = run->turns[i].get();
        if (run->on_main && turn->state == TURN_WAITING) {
            turn->state = rewrite_prepare(&turn->job) != 0 ? TURN_FAILED : TURN_READY;
        } else {
            std::unique_lock<std::mutex> hold(run->m);
            run->awaited = i;
            run->prepared.wait(
                hold, [&] { return turn->state != TURN_WAITING || run->stuck_workers > 0; });
            run->awaited = n;
            if (run->stuck_workers > 0) {
                hold.unlock();
                plat_out_of_memory();
            }
        }
        emit_turn(run, i);
        int failed = turn->state == TURN_FAILED || rewrite_commit(&turn->job) != 0;
        if (plat_interrupted()) {
            stop_workers(run, &threads, i, 0);
            plat_stop_interrupted();
        }
        if (failed) {
            stop_workers(run, &threads, i, 0);
            plat_set_oom_cleanup(nullptr);
            plat_printf("Error adjusting %s\n", turn->job.path);
            return 1; // the run stays reachable to the end of the process, as the store does
        }
        if (dry)
            say_what_would_change(&turn->job, totals);
        totals->added += turn->job.out.added;
        totals->dropped += turn->job.out.dropped;
    }
    stop_workers(run, &threads, n, 0);
    plat_set_oom_cleanup(nullptr);
    current_run = nullptr;
    delete run;
    return 0;
}
