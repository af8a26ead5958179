// The parts of the platform layer that are the same on every OS: the fault hook, the tool's
// allocation wrappers with their out-of-memory exit, and the system's error text.
//
// Every allocation asks the hook first, so a test build can fail the N-th one; an injected
// failure and a real one both end in plat_out_of_memory, which never returns.
#include "platform/console.h"
#include "platform/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

plat_fault_fn plat_fault_hook = nullptr;

static plat_cleanup_fn oom_cleanup = nullptr;

static void check_alloc_hook(void) {
    if (plat_fault_hook && plat_fault_hook(PLAT_OP_ALLOC, nullptr) != 0)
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

void plat_set_oom_cleanup(plat_cleanup_fn fn) {
    oom_cleanup = fn;
}

// Nothing here allocates: the cleanup is taken out of its slot before it runs, so a cleanup
// that itself runs out of memory ends here once more without looping, and standard output
// already has its buffer.
void plat_out_of_memory(void) {
    plat_cleanup_fn fn = oom_cleanup;
    oom_cleanup = nullptr;
    if (fn)
        fn();
    static const char message[] = "ERROR: out of memory\n";
    plat_put_text(stdout, message, sizeof message - 1);
    fflush(stdout);
    exit(1);
}

static void on_new_failure(void) {
    plat_out_of_memory();
}

void plat_init(void) {
    std::set_new_handler(on_new_failure);
    plat_console_init();
}

void plat_perror(void) {
    int err = errno;
    fflush(stdout);
    const char *text = strerror(err);
    plat_put_text(stderr, text, strlen(text));
    plat_put_text(stderr, "\n", 1);
    fflush(stderr);
    errno = err;
}

void plat_stop_interrupted(void) {
    plat_printf("ERROR: interrupted\n");
    plat_die_interrupted();
}
