// Cores, the print lock and the held-back messages; see threads.h.
#include "platform/threads.h"

#include "platform/console.h"
#include "platform/platform.h"

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <thread>
#if defined(_WIN32)
#include <process.h>
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#endif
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

plat_thread_fault_fn plat_thread_fault_hook = nullptr;

struct plat_thread {
#if defined(_WIN32)
    HANDLE handle;
#else
    pthread_t id;
#endif
    void (*fn)(void *);
    void *arg;
};

#if defined(_WIN32)
static unsigned __stdcall thread_main(void *t) {
    ((plat_thread *)t)->fn(((plat_thread *)t)->arg);
    return 0;
}
#else
static void *thread_main(void *t) {
    ((plat_thread *)t)->fn(((plat_thread *)t)->arg);
    return nullptr;
}
#endif

int plat_thread_start(void (*fn)(void *), void *arg, plat_thread **out) {
    int err = plat_thread_fault_hook != nullptr ? plat_thread_fault_hook() : 0;
    if (err != 0) {
        errno = err;
        return 1;
    }
    plat_thread *t = (plat_thread *)plat_alloc(sizeof(plat_thread));
    t->fn = fn;
    t->arg = arg;
#if defined(_WIN32)
    uintptr_t h = _beginthreadex(nullptr, 0, thread_main, t, 0, nullptr);
    if (h == 0) {
        err = errno != 0 ? errno : EAGAIN;
        plat_free(t);
        errno = err;
        return 1;
    }
    t->handle = (HANDLE)h;
#else
    err = pthread_create(&t->id, nullptr, thread_main, t);
    if (err != 0) {
        plat_free(t);
        errno = err;
        return 1;
    }
#endif
    *out = t;
    return 0;
}

void plat_thread_join(plat_thread *t) {
#if defined(_WIN32)
    WaitForSingleObject(t->handle, INFINITE);
    CloseHandle(t->handle);
#else
    pthread_join(t->id, nullptr);
#endif
    plat_free(t);
}

#if defined(_WIN32)
size_t plat_spare_files(void) {
    return SIZE_MAX;
}
#else
// The descriptors open now: listed in /proc/self/fd (less the one that lists them), else each
// one below the limit asked for.
static size_t files_in_use(rlim_t limit) {
    if (DIR *d = opendir("/proc/self/fd")) {
        size_t n = 0;
        while (struct dirent *e = readdir(d)) {
            if (e->d_name[0] != '.')
                n++;
        }
        closedir(d);
        return n > 0 ? n - 1 : 0;
    }
    size_t n = 0;
    for (rlim_t fd = 0; fd < limit; fd++) {
        if (fcntl((int)fd, F_GETFD) != -1)
            n++;
    }
    return n;
}

size_t plat_spare_files(void) {
    struct rlimit lim;
    // Past this many, what the process holds besides its own files in flight does not matter.
    const rlim_t large = 1 << 16;
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY ||
        lim.rlim_cur >= large)
        return SIZE_MAX;
    size_t used = files_in_use(lim.rlim_cur);
    return (size_t)lim.rlim_cur > used ? (size_t)lim.rlim_cur - used : 0;
}
#endif

static std::recursive_mutex print_mutex;

void plat_print_lock(void) {
    print_mutex.lock();
}

void plat_print_unlock(void) {
    print_mutex.unlock();
}

static thread_local plat_capture *capture = nullptr;

void plat_capture_to(plat_capture *c) {
    capture = c;
}

int plat_captured(const char *text, size_t len) {
    if (capture == nullptr)
        return 0;
    capture->text.append(text, len);
    return 1;
}

void plat_capture_emit(plat_capture *c) {
    plat_print_lock();
    plat_put_text(c->text.data(), c->text.size());
    plat_print_unlock();
    c->text.clear();
}
