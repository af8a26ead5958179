// The parts of the platform layer that are the same on every OS but the file record: the tool's
// allocation wrappers with their out-of-memory exit, and its messages (each OS's plat_put_text
// takes the text from there).
//
// Every allocation asks the hook first, so a test build can fail the N-th one; an injected
// failure and a real one both end in plat_out_of_memory, which never returns.
#include "platform/console.h"
#include "platform/file.h"
#include "platform/threads.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

static plat_cleanup_fn oom_cleanup = nullptr;
static plat_cleanup_fn stop_cleanup = nullptr;

static void check_alloc_hook(void) {
    if (plat_ask_hook(PLAT_OP_ALLOC, nullptr) != 0)
        plat_out_of_memory();
}

void *plat_alloc(size_t n) {
    check_alloc_hook();
    void *p = malloc(n ? n : 1);
    if (!p)
        plat_out_of_memory();
    return p;
}

void *plat_zalloc(size_t n) {
    check_alloc_hook();
    void *p = calloc(1, n ? n : 1);
    if (!p)
        plat_out_of_memory();
    return p;
}

void *plat_realloc(void *p, size_t n) {
    check_alloc_hook();
    void *q = realloc(p, n ? n : 1);
    if (!q)
        plat_out_of_memory();
    return q;
}

char *plat_strndup(const char *s, size_t n) {
    char *copy = (char *)plat_alloc(n + 1);
    memcpy(copy, s, n);
    copy[n] = '\0';
    return copy;
}

void plat_free(void *p) {
    free(p);
}

void plat_set_stop_cleanup(plat_cleanup_fn fn) {
    stop_cleanup = fn;
}

void plat_set_oom_cleanup(plat_cleanup_fn fn) {
    oom_cleanup = fn;
}

static plat_cleanup_fn exit_fns[4];
static int exit_fn_count = 0;

void plat_at_exit(plat_cleanup_fn fn) {
    if (exit_fn_count < 4)
        exit_fns[exit_fn_count++] = fn;
    atexit(fn);
}

// Taken once the cleanup is done and never given back: a thread that reaches it second waits
// here until the process ends, so that no thread ends the process twice. Recursive, for a
// cleanup that itself runs out of memory on the thread that runs it.
static std::recursive_mutex oom_gate;

// Nothing here allocates. The cleanup runs first, on whichever thread ran out: on a worker of
// the rewrite it never returns (the main thread cleans up); on the main thread it puts the
// files in flight back and returns; running out again meanwhile skips it.
// Then the print lock is taken and kept: no thread prints after the message.
void plat_out_of_memory(void) {
    // What the cleanup says is printed, not held back with a worker's messages that no one
    // will print any more.
    plat_capture_to(nullptr);
    // A cleanup that runs out of memory itself ends here once more: it is not run again.
    static thread_local int cleaning = 0;
    plat_cleanup_fn fn = oom_cleanup;
    if (fn && !cleaning) {
        cleaning = 1;
        fn();
    }
    oom_gate.lock();
    plat_print_lock();
    static const char message[] = "ERROR: out of memory\n";
    plat_put_text(message, sizeof message - 1);
    fflush(stdout);
    for (int i = exit_fn_count - 1; i >= 0; i--)
        exit_fns[i]();
    fflush(stdout);
    fflush(stderr);
    // Not exit: its static destructors would free what other threads may still be reading.
    plat_end_now(1);
}

static void on_new_failure(void) {
    plat_out_of_memory();
}

void plat_init(void) {
    std::set_new_handler(on_new_failure);
    plat_allocator_init();
    plat_console_init();
}

// Puts the text on standard output, or in this thread's capture.
static void put_message(const char *text, size_t len) {
    if (plat_captured(text, len))
        return;
    plat_print_lock();
    plat_put_text(text, len);
    plat_print_unlock();
}

// Formats as printf and puts the text on standard output as one piece; with a reason, the text
// is "<message>: <reason>\n", the one form of a message with the system's text for its error.
static void print_formatted(const char *reason, const char *format, va_list ap) {
    char local[1024];
    va_list again;
    va_copy(again, ap);
    int n = vsnprintf(local, sizeof local, format, ap);
    if (n >= 0) {
        size_t reason_len = reason ? strlen(reason) : 0;
        size_t len = (size_t)n + (reason ? reason_len + 3 : 0);
        char *text = local;
        if (len >= sizeof local) {
            // A long path or section name: formatted again at full length. Printing is no
            // operation of the tool's to count or to fail, so the memory is not taken through
            // plat_alloc.
            text = (char *)malloc(len + 1);
            if (!text)
                plat_out_of_memory();
            vsnprintf(text, (size_t)n + 1, format, again);
        }
        if (reason) {
            memcpy(text + n, ": ", 2);
            memcpy(text + n + 2, reason, reason_len);
            text[len - 1] = '\n';
        }
        put_message(text, len);
        if (text != local)
            free(text);
    }
    va_end(again);
}

void plat_printf(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    print_formatted(nullptr, format, ap);
    va_end(ap);
}

void plat_print_error(int err, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    print_formatted(strerror(err), format, ap);
    va_end(ap);
    errno = err;
}

void plat_stop_interrupted(void) {
    plat_cleanup_fn fn = stop_cleanup;
    stop_cleanup = nullptr;
    if (fn) {
        fn();
    }
    // The process ends here: messages held back on this thread would never be printed, and
    // this one must be.
    plat_capture_to(nullptr);
    plat_printf("ERROR: interrupted\n");
    plat_die_interrupted();
}
