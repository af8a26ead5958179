// The load of a run (see load.h).
#include "tarnvel/load.h"

#include "ltx/ltx_reader.h"
#include "platform/platform.h"
#include "platform/threads.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <utility>

typedef std::pair<uint64_t, uint64_t> file_key;

// --- files read ahead on workers --------------------------------------------------------------
//
// Workers read the files the load will open, in the order it will open them as far as it is
// known (the settings file, the context files, the named files, and each include as soon as
// the scan of its including file finds it), and cut each into lines: no store is touched off
// the main thread, and nothing is printed there. The main thread loads as on one thread and
// takes each file's lines from here when a worker read the very path it opens; else, or when
// the file is still waiting for a worker, it reads the file itself. So every decision (includes,
// cycles, sections, parents, duplicates) and every message stays the main thread's, in load
// order.

enum ahead_state {
    AHEAD_QUEUED,        // waiting for a worker
    AHEAD_READING,       // a worker reads it
    AHEAD_READ,          // its lines are ready
    AHEAD_OUT_OF_MEMORY, // its worker ran out of memory and stopped for good
};

struct ahead_file {
    std::string path;      // the path the load opens
    std::string said_path; // the path its includes are found next to (as the load names it)
    ahead_state state;
    ltx_scanned scanned;
};

// What the workers and the main thread share, guarded by m.
struct ahead_run {
    std::mutex m;
    std::condition_variable work;   // a file queued, a window slot freed or the run ends
    std::condition_variable ready;  // a file read, or a worker ran out of memory
    std::condition_variable quiet;  // a worker ended or stopped for good
    std::deque<ahead_file *> queue; // next to read, first first
    std::map<std::string, ahead_file *> by_path; // every file queued or read and not taken
    std::set<std::string> ever;                  // every path ever queued: none twice
    size_t in_hand;                              // files reading or read and not taken
    size_t window;                               // the most of those at once
    int full; // in_hand reached the window: workers wait for half of it to be free
    int stopping;
    int started; // workers whose start the main thread saw succeed
    int ended;   // workers that ended
    int stuck;   // workers that ran out of memory and wait for the end of the process
    std::vector<plat_thread *> threads;
    // One arena a worker, which the sections its scans make live in (ltx_scan_file); given to
    // the store at the end of the read-ahead. Sized before the workers start, never after.
    std::vector<ltx_arena> arenas;
    size_t arenas_taken; // arenas handed to workers, under m
    // A block of LTX_ARENA_BLOCK_MAX bytes whose pages a worker touched already, for the store's
    // arena on the main thread to take (ltx_arena.take_block), or null; one is being made.
    void *ready_block;
    int making_block;
    // Record lists the main thread is done with, kept with their memory for the next files: a
    // list freed on the main thread and made anew on a worker would cost a map and an unmap
    // (with its flush of every core's view of the memory) for each large file.
    std::vector<std::vector<ltx_scan_line>> spare;
};

// The read-ahead in progress, for the out-of-memory cleanup; null outside the load.
static ahead_run *current_ahead = nullptr;

// On a worker: the lock it holds or waits with, and the file in its hands.
static thread_local std::unique_lock<std::mutex> *worker_hold = nullptr;
static thread_local ahead_file *worker_file = nullptr;

// Queues the path under `said` unless it was queued before; under the lock. At the front for an
// include (the load needs it next), else at the back.
static int queue_file(ahead_run *run, const std::string &path, const std::string &said, int front) {
    if (!run->ever.insert(path).second) {
        return 0;
    }
    ahead_file *f = new ahead_file;
    f->path = path;
    f->said_path = said;
    f->state = AHEAD_QUEUED;
    ltx_init_scanned(&f->scanned);
    run->by_path[path] = f;
    if (front) {
        run->queue.push_front(f);
    } else {
        run->queue.push_back(f);
    }
    return 1;
}

// A worker that ran out of memory: its file is marked so, the main thread is told and ends the
// run when it comes to that file or to the end of the load; the worker waits for the end of the
// process. An allocation fails before a container changes, so what the lock guards is whole.
[[noreturn]] static void ahead_stop_for_good(ahead_run *run) {
    std::unique_lock<std::mutex> *hold = worker_hold;
    if (!hold->owns_lock()) {
        hold->lock();
    }
    if (worker_file) {
        worker_file->state = AHEAD_OUT_OF_MEMORY;
    }
    run->stuck++;
    run->ready.notify_all();
    run->quiet.notify_one();
    hold->unlock();
    static std::mutex never;
    static std::condition_variable nothing;
    std::unique_lock<std::mutex> wait(never);
    for (;;)
        nothing.wait(wait);
}

// The out-of-memory cleanup of the load. On the main thread nothing is to be put back: the
// load has changed no file, and the workers only read.
static void ahead_out_of_memory(void) {
    if (current_ahead && worker_hold) {
        ahead_stop_for_good(current_ahead);
    }
}

static void ahead_worker(void *arg) {
    ahead_run *run = (ahead_run *)arg;
    std::unique_lock<std::mutex> hold(run->m);
    worker_hold = &hold;
    ltx_arena *arena = &run->arenas[run->arenas_taken++];
    std::vector<std::pair<std::string, std::string>> includes;
    for (;;) {
        // A worker that found the window full waits until half of it is free again.
        run->work.wait(hold, [&] {
            return run->stopping ||
                   (!run->queue.empty() &&
                    run->in_hand < (run->full ? run->window / 2 + 1 : run->window));
        });
        if (run->stopping) {
            break;
        }
        ahead_file *f = run->queue.front();
        run->queue.pop_front();
        f->state = AHEAD_READING;
        run->full = ++run->in_hand >= run->window;
        worker_file = f;
        if (!run->spare.empty()) {
            f->scanned.recs.swap(run->spare.back());
            run->spare.pop_back();
        }
        hold.unlock();
        ltx_scan_file(f->path.c_str(), &f->scanned, arena);
        // The includes it names, found as the load finds them, to be read next; what was found
        // of them, and the file's own canonical path, go to the load with the lines, which then
        // need not look again.
        includes.clear();
        for (const ltx_scan_line &rec : f->scanned.recs) {
            if (rec.kind == LTX_SCAN_INCLUDE) {
                f->scanned.includes.emplace_back();
                ltx_found_include *known = &f->scanned.includes.back();
                ltx_find_include(ltx_include_path(f->said_path.c_str(), rec.start, rec.len), known);
                includes.emplace_back(known->found, known->inc);
            }
        }
        if (!f->scanned.includes.empty()) {
            f->scanned.real = ltx_real_path_of(f->path.c_str());
            f->scanned.real_known = 1;
        }
        hold.lock();
        worker_file = nullptr;
        f->state = AHEAD_READ;
        run->ready.notify_all();
        // The store's next block, made here: asking for its pages is 7 % of the main thread's
        // load where it makes them itself.
        if (run->ready_block == nullptr && !run->making_block && !run->stopping) {
            run->making_block = 1;
            hold.unlock();
            void *block = plat_alloc(LTX_ARENA_BLOCK_MAX);
            plat_prefault(block, LTX_ARENA_BLOCK_MAX);
            hold.lock();
            run->ready_block = block;
            run->making_block = 0;
        }
        int queued = 0;
        for (size_t i = includes.size(); i-- > 0;) {
            queued += queue_file(run, includes[i].first, includes[i].second, 1);
        }
        if (queued > 0) {
            run->work.notify_all();
        }
    }
    run->ended++;
    run->quiet.notify_one();
    worker_hold = nullptr;
}

// The lines of read_path when a worker read that path: 1 with them in *sc; 0 when the load is
// to read the file itself (never queued, taken before, or still waiting for a worker).
static int ahead_take(void *ctx, const char *read_path, ltx_scanned *sc) {
    ahead_run *run = (ahead_run *)ctx;
    std::unique_lock<std::mutex> hold(run->m);
    auto it = run->by_path.find(read_path);
    if (it == run->by_path.end()) {
        return 0;
    }
    ahead_file *f = it->second;
    if (f->state == AHEAD_QUEUED) {
        for (auto q = run->queue.begin(); q != run->queue.end(); ++q) {
            if (*q == f) {
                run->queue.erase(q);
                break;
            }
        }
        run->by_path.erase(it);
        delete f;
        return 0;
    }
    run->ready.wait(hold, [&] { return f->state != AHEAD_READING; });
    if (f->state == AHEAD_OUT_OF_MEMORY) {
        hold.unlock();
        plat_out_of_memory();
    }
    run->by_path.erase(it);
    // The workers are woken once half the window is free, all at once: waking a worker for
    // every file taken costs the main thread more than reading the file would.
    if (run->in_hand-- == run->window / 2 + 1) {
        run->work.notify_all();
    }
    hold.unlock();
    sc->lines = f->scanned.lines;
    memset(&f->scanned.lines, 0, sizeof f->scanned.lines);
    sc->opened = f->scanned.opened;
    sc->open_errno = f->scanned.open_errno;
    sc->read_failed = f->scanned.read_failed;
    sc->read_errno = f->scanned.read_errno;
    sc->pieces = f->scanned.pieces;
    sc->recs.swap(f->scanned.recs);
    sc->first_section = f->scanned.first_section;
    sc->headers = f->scanned.headers;
    sc->includes.swap(f->scanned.includes);
    sc->real.swap(f->scanned.real);
    sc->real_known = f->scanned.real_known;
    ltx_destroy_scanned(&f->scanned);
    delete f;
    return 1;
}

// The block a worker made for the store's arena (see ahead_run.ready_block), or null.
static void *ahead_take_block(void *ctx, size_t size) {
    ahead_run *run = (ahead_run *)ctx;
    if (size != LTX_ARENA_BLOCK_MAX) {
        return nullptr;
    }
    std::lock_guard<std::mutex> hold(run->m);
    void *block = run->ready_block;
    run->ready_block = nullptr;
    return block;
}

// Keeps the memory of a record list for a worker's next file, as many as the window holds.
static void ahead_give_back(void *ctx, std::vector<ltx_scan_line> *recs) {
    ahead_run *run = (ahead_run *)ctx;
    if (recs->capacity() == 0) {
        return;
    }
    recs->clear();
    std::lock_guard<std::mutex> hold(run->m);
    if (run->spare.size() < run->window) {
        run->spare.emplace_back();
        run->spare.back().swap(*recs);
    }
}

// Before a request to stop ends the process during the load: every worker finishes the file in
// its hands and ends (one that ran out of memory waits where it is, holding nothing), so that
// none is stopped in the middle of a read or an allocation, which can keep the end of the
// process waiting for ever on Windows. On the main thread, the one thread that stops a load.
static void ahead_settle_for_stop(void) {
    ahead_run *run = current_ahead;
    if (run == nullptr || worker_hold != nullptr) {
        return;
    }
    std::unique_lock<std::mutex> hold(run->m);
    run->stopping = 1;
    run->work.notify_all();
    run->quiet.wait(hold, [&] { return run->ended + run->stuck == run->started; });
}

// Starts up to `workers` workers (fewer when the system starts fewer; none is no failure: the
// main thread reads every file) over the files queued.
static void ahead_start(ahead_run *run, unsigned workers) {
    run->in_hand = 0;
    run->window = 8 * (size_t)workers + 8;
    run->full = 0;
    run->stopping = 0;
    run->started = 0;
    run->ended = 0;
    run->stuck = 0;
    // Smaller blocks than the store's: each worker's newest block is partly unused at the end.
    ltx_arena worker_arena = ltx_arena();
    worker_arena.block_max = 256 * 1024;
    run->arenas.assign(workers, worker_arena);
    run->arenas_taken = 0;
    run->ready_block = nullptr;
    run->making_block = 0;
    current_ahead = run;
    plat_set_oom_cleanup(ahead_out_of_memory);
    plat_set_stop_cleanup(ahead_settle_for_stop);
    for (unsigned t = 0; t < workers; t++) {
        plat_thread *started;
        if (plat_thread_start(ahead_worker, run, &started) != 0) {
            break;
        }
        std::lock_guard<std::mutex> hold(run->m);
        run->started++;
        run->threads.push_back(started);
    }
}

// Ends the workers and frees what was read and not taken; a worker that ran out of memory ends
// the run here. The sections the workers made go to the store with their arenas, taken by the
// load or not.
static void ahead_end(ahead_run *run, ltx_data *data) {
    {
        std::unique_lock<std::mutex> hold(run->m);
        run->stopping = 1;
        run->work.notify_all();
        run->quiet.wait(hold, [&] { return run->ended + run->stuck == run->started; });
        if (run->stuck > 0) {
            hold.unlock();
            plat_out_of_memory();
        }
    }
    for (plat_thread *t : run->threads) {
        plat_thread_join(t);
    }
    run->threads.clear();
    for (ltx_arena &arena : run->arenas) {
        ltx_arena_give(&data->arena, &arena);
    }
    plat_set_stop_cleanup(nullptr);
    data->arena.take_block = nullptr;
    data->arena.take_ctx = nullptr;
    plat_free(run->ready_block);
    run->ready_block = nullptr;
    plat_set_oom_cleanup(nullptr);
    current_ahead = nullptr;
    for (auto &entry : run->by_path) {
        ltx_destroy_scanned(&entry.second->scanned);
        delete entry.second;
    }
    run->by_path.clear();
    run->queue.clear();
}

// --- the load ----------------------------------------------------------------------------------

static void stop_if_asked(void) {
    if (plat_interrupted()) {
        plat_stop_interrupted();
    }
}

static int load_one(ltx_data *data, const std::string &file, const ltx_scan_source *source) {
    stop_if_asked();
    if (ltx_load_file_from(data, file.c_str(), source) != 0) {
        plat_printf("Error loading %s\n", file.c_str());
        return 1;
    }
    return 0;
}

// The kept bytes of the file the load would read for `file`, when the store holds them
// already; else null. The file is opened to tell which file it is, links followed, as a load
// opens it; a file that cannot be opened was not read.
static ltx_kept *read_already(ltx_data *data, const std::map<file_key, ltx_kept *> &read,
                              const std::string &file) {
    std::string instead = file;
    if (data->open_instead && !data->open_instead(data->open_instead_ctx, file.c_str(), &instead)) {
        instead = file;
    }
    plat_file *f;
    if (plat_open_read(instead.c_str(), &f) != 0) {
        return nullptr;
    }
    plat_file_stamp stamp;
    plat_file_stamp_of(f, &stamp);
    plat_discard(f);
    auto it = read.find(file_key(stamp.id.dev, stamp.id.ino));
    return it == read.end() ? nullptr : it->second;
}

// The load itself, each file's lines taken from the source where it has them.
static int load_in_order(ltx_data *data, const std::string &settings,
                         const std::vector<std::string> &loads,
                         const std::vector<std::string> &files, ahead_run *run,
                         const ltx_scan_source *source) {
    if (load_one(data, settings, source) != 0) {
        return 1;
    }
    for (const std::string &file : loads) {
        if (load_one(data, file, source) != 0) {
            return 1;
        }
    }
    // Every file the context read, by identity (the newest bytes of each).
    std::map<file_key, ltx_kept *> read;
    if (!loads.empty()) {
        for (ltx_kept *k = data->kept; k != nullptr; k = k->next) {
            read.emplace(file_key(k->stamp.id.dev, k->stamp.id.ino), k);
        }
    }
    // The named files the context did not read, and so the load reads; once the context is
    // loaded they can be told apart, and only those are read ahead.
    std::vector<ltx_kept *> already(files.size(), nullptr);
    if (!read.empty()) {
        for (size_t i = 0; i < files.size(); i++) {
            already[i] = read_already(data, read, files[i]);
        }
        if (run) {
            std::lock_guard<std::mutex> hold(run->m);
            for (size_t i = 0; i < files.size(); i++) {
                if (!already[i]) {
                    queue_file(run, files[i], files[i], 0);
                }
            }
            run->work.notify_all();
        }
    }
    for (size_t i = 0; i < files.size(); i++) {
        if (already[i] != nullptr) {
            ltx_alias_kept(data, files[i].c_str(), already[i]);
            continue;
        }
        if (load_one(data, files[i], source) != 0) {
            return 1;
        }
    }
    return 0;
}

int load_all(ltx_data *data, const std::string &settings, const std::vector<std::string> &loads,
             const std::vector<std::string> &files, unsigned jobs) {
    // A load that reads other files in place of those it opens (the restore's) reads each itself.
    if (jobs <= 1 || data->open_instead) {
        return load_in_order(data, settings, loads, files, nullptr, nullptr);
    }
    ahead_run run;
    {
        std::lock_guard<std::mutex> hold(run.m);
        queue_file(&run, settings, settings, 0);
        for (const std::string &file : loads) {
            queue_file(&run, file, file, 0);
        }
        // Without a context every named file is loaded; with one, those it did not read.
        if (loads.empty()) {
            for (const std::string &file : files) {
                queue_file(&run, file, file, 0);
            }
        }
    }
    // The main thread loads; the others read ahead.
    ahead_start(&run, jobs - 1);
    data->arena.take_block = ahead_take_block;
    data->arena.take_ctx = &run;
    ltx_scan_source source = {ahead_take, ahead_give_back, &run};
    int failed = load_in_order(data, settings, loads, files, &run, &source);
    ahead_end(&run, data);
    return failed;
}
