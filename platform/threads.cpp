// Cores, the print lock and the held-back messages; see threads.h.
#include "platform/threads.h"

#include "platform/console.h"

#include <chrono>
#include <mutex>
#include <thread>
#if defined(__linux__)
#include <sched.h>
#endif

// On Linux the processors this process may run on (taskset, a container's share), which may be
// fewer than the machine has; elsewhere the machine's.
unsigned plat_cores(void) {
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return (unsigned)CPU_COUNT(&set);
#endif
    unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1;
}

static std::recursive_timed_mutex print_mutex;

void plat_print_lock(void) {
    print_mutex.lock();
}

int plat_print_lock_at_exit(void) {
    return print_mutex.try_lock_for(std::chrono::milliseconds(500)) ? 1 : 0;
}

void plat_print_unlock(void) {
    print_mutex.unlock();
}

static thread_local plat_capture *capture = nullptr;

void plat_capture_to(plat_capture *c) {
    capture = c;
}

int plat_captured(FILE *stream, const char *text, size_t len) {
    if (capture == nullptr)
        return 0;
    std::vector<plat_message_part> &parts = capture->parts;
    if (parts.empty() || parts.back().stream != stream)
        parts.push_back(plat_message_part{stream, std::string()});
    parts.back().text.append(text, len);
    return 1;
}

// Standard output is flushed before a part for standard error and standard error after it, as
// plat_perror does, so that the two streams interleave as they did when printed at once.
void plat_capture_emit(plat_capture *c) {
    plat_print_lock();
    for (const plat_message_part &part : c->parts) {
        if (part.stream == stderr)
            fflush(stdout);
        plat_put_text(part.stream, part.text.data(), part.text.size());
        if (part.stream == stderr)
            fflush(stderr);
    }
    plat_print_unlock();
    c->parts.clear();
}
