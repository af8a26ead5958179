// What a run on several threads needs of the platform: the number of cores, one process-wide
// lock for what is printed, and messages held back per thread until their turn.
//
// Invariants:
// - Every message of the tool goes through plat_printf or plat_print_error, and all of them to
//   standard output; on a thread that holds a capture, they append to it instead of printing,
//   so that emitting the capture later prints exactly what printing at once would have printed.
// - Printing (at once, or a capture emitted) happens under the print lock, which is recursive.
//   Only a thread without a capture prints at once, and a worker thread always has one, so the
//   lock is the main thread's. The out-of-memory exit takes it after its cleanup and keeps it to
//   the end of the process, so that nothing any thread prints comes after "ERROR: out of memory".
#ifndef TARNVEL_PLATFORM_THREADS_H
#define TARNVEL_PLATFORM_THREADS_H

#include <cstddef>
#include <string>

// The processors the system offers this process, at least 1.
unsigned plat_cores(void);

// A thread started by plat_thread_start, which runs fn(arg) on it; 0, or 1 with errno set when
// the system starts no thread (EAGAIN: no memory for its stack, or no more threads allowed).
// plat_thread_join waits for its end and frees the record.
struct plat_thread;
int plat_thread_start(void (*fn)(void *), void *arg, plat_thread **out);
void plat_thread_join(plat_thread *t);

// Asked before each thread start: 0 lets it run, else the errno with which the start fails.
// Empty in the shipped tool; the test build sets it.
typedef int (*plat_thread_fault_fn)(void);
extern plat_thread_fault_fn plat_thread_fault_hook;

// How many more files this process may have open at once: its limit on open descriptors
// (RLIMIT_NOFILE) less those in use; a large number where the limit is large or none (Windows,
// whose file handles have no such small limit).
size_t plat_spare_files(void);

void plat_print_lock(void);
void plat_print_unlock(void);

// The messages printed while capturing, in order.
struct plat_capture {
    std::string text;
};

// From now on this thread's messages go to *c (null: printed again). A capture is filled by one
// thread at a time.
void plat_capture_to(plat_capture *c);

// Appends the text to this thread's capture, if it has one; 1 when it did, 0 when the caller
// prints it.
int plat_captured(const char *text, size_t len);

// Prints what the capture holds, as it would have been printed, and empties it.
void plat_capture_emit(plat_capture *c);

#endif
