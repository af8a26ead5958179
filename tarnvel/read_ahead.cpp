// The named files read ahead of the load; see read_ahead.h.
#include "tarnvel/read_ahead.h"

#include "ltx/ltx_text.h"
#include "platform/platform.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

enum slot_state { SLOT_WAITING, SLOT_READING, SLOT_READ, SLOT_NONE };

struct slot {
    slot_state state;
    char *bytes; // SLOT_READ: the whole file, until the load takes it
    size_t len;
};

} // namespace

// Guarded by `m`.
struct read_ahead {
    const std::vector<std::string> *files;
    std::vector<slot> slots;
    std::mutex m;
    std::condition_variable room; // the load moved on: a reader may read one more (readers wait)
    std::condition_variable read; // the file in turn is read (the load waits)
    size_t next;                  // the next file a reader takes
    size_t turn;                  // the file being loaded
    size_t window;                // how far past `turn` a reader may take a file
    int stopping;
    std::vector<std::thread> threads;
};

static read_ahead *active;

// A reader's own whole-file reads must not be answered from the read-ahead.
static thread_local int reading_ahead = 0;

static void reader(read_ahead *ra) {
    reading_ahead = 1;
    std::unique_lock<std::mutex> hold(ra->m);
    for (;;) {
        ra->room.wait(hold, [&] {
            return ra->stopping || ra->next >= ra->slots.size() || ra->next < ra->turn + ra->window;
        });
        if (ra->stopping || ra->next >= ra->slots.size())
            return;
        size_t i = ra->next++;
        if (ra->slots[i].state != SLOT_WAITING)
            continue; // its turn came first: the load reads it itself
        ra->slots[i].state = SLOT_READING;
        hold.unlock();
        ltx_lines lines;
        char *bytes = nullptr;
        size_t len = 0;
        if (ltx_lines_open_whole(&lines, (*ra->files)[i].c_str()) == 0) {
            if (lines.read_err == 0) {
                len = lines.end;
                bytes = ltx_lines_keep(&lines);
            }
            ltx_lines_close(&lines);
        }
        hold.lock();
        ra->slots[i].bytes = bytes;
        ra->slots[i].len = len;
        ra->slots[i].state = bytes != nullptr ? SLOT_READ : SLOT_NONE;
        if (i == ra->turn)
            ra->read.notify_one();
    }
}

// The load's whole-file read: the bytes of the named file in turn, when they were read ahead.
static int take(const char *path, char **bytes, size_t *len) {
    read_ahead *ra = active;
    if (ra == nullptr || reading_ahead)
        return 0;
    std::unique_lock<std::mutex> hold(ra->m);
    size_t i = ra->turn;
    if (i >= ra->slots.size() || path != (*ra->files)[i].c_str())
        return 0;
    slot *s = &ra->slots[i];
    if (s->state == SLOT_WAITING) {
        s->state = SLOT_NONE; // no reader has come to it: the load reads it itself
        return 0;
    }
    ra->read.wait(hold, [&] { return s->state != SLOT_READING; });
    if (s->state != SLOT_READ)
        return 0;
    *bytes = s->bytes;
    *len = s->len;
    s->bytes = nullptr;
    s->state = SLOT_NONE;
    return 1;
}

read_ahead *read_ahead_start(const std::vector<std::string> *files, unsigned threads) {
    read_ahead *ra = new read_ahead();
    ra->files = files;
    ra->slots.assign(files->size(), slot{SLOT_WAITING, nullptr, 0});
    ra->next = 0;
    ra->turn = 0;
    ra->window = 2 * (size_t)threads + 2;
    ra->stopping = 0;
    active = ra;
    ltx_whole_source = take;
    for (unsigned t = 0; t < threads; t++)
        ra->threads.emplace_back(reader, ra);
    return ra;
}

void read_ahead_turn(read_ahead *ra, size_t i) {
    std::lock_guard<std::mutex> hold(ra->m);
    ra->turn = i;
    // The window moved by one file: one reader may take one more.
    ra->room.notify_one();
}

void read_ahead_stop(read_ahead *ra) {
    if (ra == nullptr)
        return;
    {
        std::lock_guard<std::mutex> hold(ra->m);
        ra->stopping = 1;
        ra->room.notify_all();
    }
    for (std::thread &t : ra->threads)
        t.join();
    ltx_whole_source = nullptr;
    active = nullptr;
    for (slot &s : ra->slots)
        plat_free(s.bytes);
    delete ra;
}
