// The record of an open file and the fault hook, shared by both OS implementations and by
// nothing above the platform layer. The record is the same on every OS but for plat_os_file,
// what the OS knows the file by; everything done with it alike on both systems (making and
// freeing it, buffered writes, closing, the hook's questions) is written once, in file.cpp, and
// each OS supplies only plat_os_close, plat_os_write_all and plat_os_start_writeback.
//
// Invariants:
// - Every file operation asks the hook first (plat_hook_fails) and, when the hook names an
//   errno, fails with it exactly as a real failure would, without touching the file system.
// - A record holds its own copy of the path (handed to the hook) and, for a file being
//   written, the write buffer; plat_free_file frees both, plat_close and plat_discard close the
//   OS's file first.
#ifndef TARNVEL_PLATFORM_FILE_H
#define TARNVEL_PLATFORM_FILE_H

#include "platform/platform.h"
#include "platform/write_buffer.h"

#if defined(_WIN32)
// A Win32 HANDLE, kept as the pointer it is so that this header needs no windows.h.
struct plat_os_file {
    void *h;
};
#else
#include <sys/types.h>

// A descriptor, and what the open learned of the file: its permission bits and owner for
// plat_create_excl's `like`, and its size, by which a read that reaches it ends the file.
struct plat_os_file {
    int fd;
    mode_t mode; // st_mode at open
    uid_t uid;   // owner at open
    gid_t gid;
    off_t size; // st_size at open (reading only)
    off_t pos;  // bytes read so far
    int at_end; // a short read reached the size the file had at open: the next read gives 0
};
#endif

struct plat_file {
    plat_os_file os;
    int writing;           // 1: opened by plat_create_excl
    char *path;            // own copy, handed to the fault hook
    plat_file_stamp stamp; // reading only: the file as its open found it
    plat_write_buffer out; // writing only: the buffer and its sticky error
};

// 0 to go ahead, or the errno the operation is to fail with.
int plat_ask_hook(plat_op op, const char *path);

// 1, with errno set, when the hook fails the operation; else 0.
int plat_hook_fails(plat_op op, const char *path);

// Sets errno to err and returns 1: the failure result of every operation.
int plat_fail_with(int err);

// A new record for the path, its OS part zeroed (the OS sets it); with a write buffer when
// `writing` is set.
plat_file *plat_new_file(const char *path, int writing);
void plat_free_file(plat_file *f);

// Closes the OS's file of the record, without freeing it. 0, or 1 with errno set.
int plat_os_close(plat_file *f);

// Starts the writeback of every byte written to the file, without waiting for it, where the
// system has a call for that (Linux); elsewhere does nothing. A hint: it never fails, and errno
// is left as it was. plat_close calls it on a written file once its last bytes reached the OS,
// before the close, so that the thread that wrote the text also starts its writeback and a later
// rename over another file finds nothing left to flush.
void plat_os_start_writeback(plat_file *f);

// The errors with which a system says that this file cannot be given another name there (no
// hard links on the file system, links refused to this user, too many links already), as opposed
// to saying that this link fails.
int plat_link_unsupported(int err);

#endif
