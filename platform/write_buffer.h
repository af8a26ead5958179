// The write buffer of a file being written, shared by both OS implementations. Bytes gather in
// a 64 KiB buffer and reach the OS in runs through the OS's own plat_os_write_all, each run
// first asked of the fault hook (PLAT_OP_WRITE, or PLAT_OP_FLUSH for the last one). The first
// failure is kept with its errno (sticky) and returned again by every later call, so a caller
// that checks only at close still learns of a write that failed earlier.
#ifndef TARNVEL_PLATFORM_WRITE_BUFFER_H
#define TARNVEL_PLATFORM_WRITE_BUFFER_H

#include <cstddef>

struct plat_file;

// Hands a run of bytes to the OS, through short writes and interruptions. 0, or 1 with errno
// set to the failure. Each OS implementation defines it for its own plat_file.
int plat_os_write_all(plat_file *f, const char *p, size_t n);

struct plat_write_buffer {
    char *buf;   // the buffer, allocated by plat_buffer_init
    size_t used; // bytes waiting in buf
    int err;     // the first failure's errno, 0 while none
};

void plat_buffer_init(plat_write_buffer *b);
void plat_buffer_free(plat_write_buffer *b);

// Appends bytes. 0, or 1 with errno set to the (first) failure.
int plat_buffer_write(plat_write_buffer *b, plat_file *f, const char *path, const void *data,
                      size_t len);

// Hands what waits in the buffer to the OS. 0, or 1 with errno set to the (first) failure.
int plat_buffer_flush(plat_write_buffer *b, plat_file *f, const char *path);

#endif
