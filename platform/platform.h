// The platform layer: every service that differs between POSIX and Windows, every file
// operation and every allocation of the tool. Code above this layer never asks which OS it is
// on; the choice of implementation (platform_posix.cpp, or platform_win.cpp with its text half
// platform_win_text.cpp) is made once, by the build. What both systems do alike with an open
// file (its record, the buffered writes, the fault hook) is written once, in file.h.
//
// Invariants:
// - File operations return 0 on success and 1 on failure, with errno set to the cause, so
//   that plat_print_error can print the system's text after the tool's own message.
// - Names are bytes. On Windows they are UTF-8, converted to the system's UTF-16 here and
//   nowhere else, exactly or not at all: a name without an exact form fails with EILSEQ and
//   never opens another file.
// - Files are bytes: nothing is translated on read or write, on any OS.
// - An open file for writing is buffered; the first write or flush error is kept (sticky) and
//   reported again by every later write and by plat_close, with the same errno.
// - Every file operation and every allocation first asks plat_fault_hook, which is empty in
//   the shipped tool and lets a test build fail the N-th call with a chosen errno.
// - Allocations never return null: on failure plat_out_of_memory runs the registered cleanup
//   (a rewrite in progress puts the user's file back), prints "ERROR: out of memory" and
//   exits with status 1.
#ifndef TARNVEL_PLATFORM_H
#define TARNVEL_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// An open file: read-only (from plat_open_read) or write-only (from plat_create_excl).
// Created by those two functions, freed by plat_close or plat_discard.
struct plat_file;

// The operations a fault hook is asked about.
enum plat_op {
    PLAT_OP_OPEN,   // plat_open_read
    PLAT_OP_READ,   // plat_read
    PLAT_OP_CREATE, // plat_create_excl
    PLAT_OP_WRITE,  // a buffer reaching the OS during plat_write
    PLAT_OP_FLUSH,  // the final buffer reaching the OS in plat_close
    PLAT_OP_CLOSE,  // the close itself in plat_close
    PLAT_OP_RENAME, // plat_rename_noreplace, plat_rename_replace
    PLAT_OP_LINK,   // plat_link_noreplace and the link step of the no-replace fallback
    PLAT_OP_REMOVE, // plat_remove and the unlink step of the fallback
    PLAT_OP_STAT,   // plat_real_path, plat_find_file and every other look at the file system
    PLAT_OP_ALLOC,  // plat_alloc, plat_zalloc, plat_realloc, plat_strndup
    PLAT_OP_COUNT
};

// Asked before each operation. Returns 0 to let it run, or an errno value with which the
// operation then fails without touching the file system. Empty (no hook) in the shipped tool.
typedef int (*plat_fault_fn)(plat_op op, const char *path);
extern plat_fault_fn plat_fault_hook;

// --- files -----------------------------------------------------------------------------------

// Opens a regular file for reading. A folder fails with EISDIR, any other file that is not a
// regular file (FIFO, device) with EINVAL, and nothing is read from it.
int plat_open_read(const char *path, plat_file **out);

// Reads up to cap bytes; *got is 0 at the end of the file.
int plat_read(plat_file *f, char *buf, size_t cap, size_t *got);

// Creates a new file for writing, exclusively: fails with EEXIST when anything (a file, a
// link, a dangling link) stands at the path. On POSIX the new file gets the permission bits of
// the file that `like` has open (pass null for the default).
int plat_create_excl(const char *path, const plat_file *like, plat_file **out);

// Appends bytes to a file opened by plat_create_excl (buffered).
int plat_write(plat_file *f, const void *data, size_t len);

// Flushes (for a written file), closes and frees the file. Returns 1 when the flush, any
// earlier write or the close failed; the file is freed in every case.
int plat_close(plat_file *f);

// Closes and frees without reporting anything, for failure paths; keeps errno.
void plat_discard(plat_file *f);

// Renames, failing with EEXIST when the target exists; never replaces it, on any OS.
int plat_rename_noreplace(const char *from, const char *to);

// Renames, replacing the target in one step.
int plat_rename_replace(const char *from, const char *to);

// Gives the file at `from` a second name `to` (a hard link), failing with EEXIST when anything
// stands at `to`; never replaces it. Fails with ENOTSUP when the file system cannot give this
// file another name (no hard links there, or the file has as many as it may have), so that the
// caller can fall back to a rename.
int plat_link_noreplace(const char *from, const char *to);

int plat_remove(const char *path);

// What names a file on its volume (POSIX: device and inode; Windows: volume serial and file
// index): two names with equal identities are one file.
struct plat_file_id {
    uint64_t dev;
    uint64_t ino;
};

// What a file was when it was opened for reading: its identity, its size, the time it was last
// written and the time it last changed in any way (to the nanosecond where the system keeps it
// so; Windows: 100-nanosecond units). The change time is the system's own: a program that puts
// a file's modification time back after writing it cannot put it back. Two equal stamps of one
// name mean, as far as the system can tell, the same bytes.
struct plat_file_stamp {
    plat_file_id id;
    uint64_t size;
    int64_t mtime_sec;
    int64_t mtime_nsec;
    int64_t ctime_sec;
    int64_t ctime_nsec;
};

// The stamp of a file opened by plat_open_read, as its open found it (no call of its own).
void plat_file_stamp_of(const plat_file *f, plat_file_stamp *out);

// 1 when the two stamps are equal in every part.
int plat_same_stamp(const plat_file_stamp *a, const plat_file_stamp *b);

// The errno of a name that shows another file than the one pinned. The Windows runtime has no
// such code; nothing prints its text.
#ifndef ESTALE
#define ESTALE 200
#endif

// What is kept of a written file from before its writer closes it to its rename into place, so
// that only that file is ever moved: its identity, and on POSIX a second descriptor that keeps
// its inode in use, so that no new file can take its number. Created by plat_pin_file (with the
// file still open), freed by plat_unpin.
struct plat_pin;
int plat_pin_file(const plat_file *f, plat_pin **out);

// Called once the writer has closed the file: on Windows opens it again by its name, checked
// against the pinned identity (ESTALE for another file or none), with the right to rename it and
// sharing only reading, so that until the rename no one else can remove, rename or write it.
// Asks the hook as PLAT_OP_STAT; any failure but ESTALE tells nothing (the rename then opens the
// file itself). On POSIX, where the pin's descriptor holds the file already, does nothing.
int plat_pin_hold(plat_pin *pin, const char *path);

// Renames the pinned file from `from` to `to`, replacing `to` when `replace` is set, else failing
// with EEXIST when anything stands there. Fails with ESTALE, moving nothing, when `from` shows
// another file than the pinned one or none: on Windows the file is opened by that name, checked
// and renamed through that very handle; on POSIX the name is looked at right before the rename.
// Asks the hook as PLAT_OP_STAT for the look (whose failure tells nothing: the rename goes
// ahead by name) and as PLAT_OP_RENAME for the rename.
int plat_rename_pinned(plat_pin *pin, const char *from, const char *to, int replace);

// After plat_rename_pinned: 0 when the path shows the pinned file; 1 with ESTALE when it shows
// another one, which on POSIX another program can have put under `from` between the look and the
// rename; else 1 with the errno of a look that failed (ENOENT when nothing stands there), which
// tells nothing. POSIX asks the hook as PLAT_OP_STAT for the look; Windows, which renames through
// the pinned handle, always has the pinned file there and returns 0 without a look.
int plat_pin_shown_at(const plat_pin *pin, const char *path);
void plat_unpin(plat_pin *pin);

// The identity of what stands at the path itself (a symbolic link is not followed); fails with
// ENOENT when nothing does. A look at the file system (PLAT_OP_STAT).
int plat_path_identity(const char *path, plat_file_id *id);

// What stands at a path itself (a symbolic link is not followed), for a run deciding whether a
// file found at a temporary file's name is what a killed run leaves there.
enum plat_path_kind_t {
    PLAT_PATH_NONE,   // nothing stands there (ENOENT)
    PLAT_PATH_FILE,   // a regular file or a symbolic link (a dangling one included)
    PLAT_PATH_OTHER,  // anything else: errno EISDIR for a folder, EINVAL for a FIFO, a socket or
                      // a device
    PLAT_PATH_FAILED, // the look failed (errno set): a name too long, a folder that cannot be read
};
// A look at the file system (PLAT_OP_STAT).
plat_path_kind_t plat_path_kind(const char *path);

// 1, with the errno a rename would fail with, when the system tells beforehand that this
// process may not rename the file at the path or put another file in its place: EACCES or EROFS
// for a folder it may not write (Windows: EACCES for a file that another program holds open,
// which Windows never lets a rename replace, or a read-only volume), EPERM for a file it does not
// own in a sticky folder it does not own. Else 0, also when it cannot tell (a look that fails, a
// file that is not there): the operations themselves then meet what stands there. Asks the hook as
// PLAT_OP_STAT; a failure there tells nothing either.
int plat_check_replace(const char *path);

// A lock on one file that other runs of the tool respect: at most one process holds the lock of
// a file at a time, and it dies with its process, so a kill never leaves one behind. Created by
// plat_lock_file, freed (and released) by plat_unlock_file.
struct plat_lock;

// Takes the lock of the file at the path without waiting. Fails with EAGAIN when another process
// holds it, or this process does already (under this name or, on POSIX, another name of the same
// file), on any thread; with ENOLCK, and only then, when the file system keeps no locks (POSIX:
// every refusal of flock for want of locks there, EOPNOTSUPP, ENOTSUP, ENOLCK or EINVAL; Windows
// locks a named mutex, which every volume has, and never fails so); else with the errno of opening
// the file (ENOENT when nothing stands there, EMFILE when the process may open no more files;
// Windows locks the name and needs no file there) or of making the mutex. Asks the hook as
// PLAT_OP_STAT, whose failure it returns.
int plat_lock_file(const char *path, plat_lock **out);
void plat_unlock_file(plat_lock *lock);

// The canonical absolute path of an existing file (symbolic links resolved).
int plat_real_path(const char *path, std::string *out);

// Finds the file an include path written on Windows names: "\\" separates directories, and
// when the path as written does not exist each component is matched case-insensitively
// (ASCII letters) in its folder, first match in byte order. *out is the path to open; when
// nothing matches it is the path as written with its separators converted. On Windows, where
// the file system ignores case, it is the path in UTF-8: each of its names is read as UTF-8
// when it is valid UTF-8, else in the ANSI code page (as files written in an 8-bit code page
// name their folders); a name valid in neither stays as written and fails to open.
void plat_find_file(const char *path, std::string *out);

// --- memory ----------------------------------------------------------------------------------

void *plat_alloc(size_t n);
void *plat_zalloc(size_t n);
void *plat_realloc(void *p, size_t n);
// A new NUL-terminated copy of the first n bytes of s.
char *plat_strndup(const char *s, size_t n);
void plat_free(void *p);

// Asks the OS to back the whole pages of [p, p + n) with memory at once, in one call, instead
// of one page fault at a time as they are first written. Only a hint: nothing fails, and
// where the OS has no such call it does nothing.
void plat_prefault(void *p, size_t n);

// Runs the cleanup, prints "ERROR: out of memory\n" on standard output, runs the plat_at_exit
// functions and ends the process with 1.
[[noreturn]] void plat_out_of_memory(void);

// Ends the process at once with the status, running nothing more: no exit functions, no static
// destructors and no teardown of the system's libraries, which other threads may be in the
// middle of (on Windows an ordinary exit detaches every library first and can wait for ever on
// a lock a stopped thread held). Flush what must be written first.
[[noreturn]] void plat_end_now(int status);

// The cleanup plat_out_of_memory runs first, on the thread that ran out; null for none. The
// rewrite sets it for its whole span; a cleanup must not loop when it runs out of memory itself.
typedef void (*plat_cleanup_fn)(void);
void plat_set_oom_cleanup(plat_cleanup_fn fn);

// The cleanup plat_stop_interrupted runs first, on the thread that stops the run; null for none.
// The load sets it while workers read ahead, so that none of them is still at work (in the
// middle of an allocation, say) when the process ends.
void plat_set_stop_cleanup(plat_cleanup_fn fn);

// Runs fn at the end of the process: at exit or a return from main (as atexit does), and also at
// the out-of-memory exit, which ends the process without running static destructors, since other
// threads may still be using what they would destroy. At most four, run last first.
void plat_at_exit(plat_cleanup_fn fn);

// Makes failed C++ allocations (std::string, std::vector) end in plat_out_of_memory too.
void plat_init(void);

// --- console and process ---------------------------------------------------------------------

#if defined(__MINGW32__)
#define PLAT_PRINTF_FORMAT_AT(fmt, first) __attribute__((format(gnu_printf, fmt, first)))
#else
#define PLAT_PRINTF_FORMAT_AT(fmt, first) __attribute__((format(printf, fmt, first)))
#endif
#define PLAT_PRINTF_FORMAT PLAT_PRINTF_FORMAT_AT(1, 2)

// Prints a message on standard output, formatted as printf formats it. Every message of the
// tool goes through here. The text is UTF-8 (or whatever bytes a file held) and reaches a file
// or a pipe unchanged, on Windows with CR LF line breaks; on a Windows console it is written
// through the console's wide output, so that names read as they do in Explorer.
void plat_printf(const char *format, ...) PLAT_PRINTF_FORMAT;

// A failure and its cause as one line on standard output, "<message>: <system text>": the
// message formatted as plat_printf formats it (without a line break of its own), then ": ",
// the system's text for err and a line break, written as plat_printf writes. errno is err
// afterwards.
void plat_print_error(int err, const char *format, ...) PLAT_PRINTF_FORMAT_AT(2, 3);

// Catches the requests to stop from outside (POSIX: SIGINT, SIGTERM, SIGHUP, unless ignored
// when the process started; Windows: Ctrl-C, Ctrl-Break and the console window closing) so that
// they only set a flag that plat_interrupted reads: the tool finishes or undoes the file it is
// rewriting before it ends. A closed standard output (SIGPIPE) and a file-size limit (SIGXFSZ)
// become ordinary write errors (EPIPE, EFBIG) instead of ending the process.
void plat_catch_interrupts(void);

// Nonzero once a request to stop has arrived.
int plat_interrupted(void);

// Prints "ERROR: interrupted" and ends as plat_die_interrupted does: for a request to stop that
// arrives while nothing is half done.
[[noreturn]] void plat_stop_interrupted(void);

// Ends the process as an interrupted program ends, after flushing standard output: POSIX dies of
// the signal that arrived (so that a calling shell loop stops too); Windows ends with 1, as
// plat_end_now does.
[[noreturn]] void plat_die_interrupted(void);

// Delivers a request to stop as if it came from outside: `sig` is SIGINT, SIGTERM or SIGHUP
// (Windows: SIGINT stands for Ctrl-C, anything else for Ctrl-Break). For the test build.
void plat_raise_interrupt(int sig);

// Ends the process at once, as a kill from outside would: nothing is flushed, cleaned up or
// restored. For the crash tests of the test build.
[[noreturn]] void plat_kill_self(void);

// The command that renames one file over another in one step, as a user types it in this
// system's shell: "mv -f" on POSIX, "move /y" on Windows.
const char *plat_move_command(void);

// The tool's own path: argv0 when it holds a directory separator and is no symbolic link, else
// the running executable's path as the OS reports it, links followed (argv0 when the OS cannot
// tell).
std::string plat_self_path(const char *argv0);

// The command line as the tool reads it, called by main before anything else: on Windows the
// arguments of the wide command line in UTF-8 (the C runtime's argv is in the ANSI code page,
// which has no spelling for most names), elsewhere argc and argv as they are. Returns 1, with
// a message printed, when an argument has no exact UTF-8 form.
int plat_args(int *argc, char ***argv);

// The file arguments (argv[1..]) with wildcard patterns expanded as the home platform's
// start-up expands them: an argument holding "*" or "?" becomes the matching names, on POSIX
// sorted by bytes, on Windows in the order the file system lists them; a pattern that matches
// nothing stays as it is. Returns 1, with a message printed, when a match has no exact UTF-8
// form (Windows).
int plat_expand_args(int argc, char **argv, std::vector<std::string> *out);

// --- paths (the project's own code, the same on every OS) -------------------------------------

// The parts of a path as the home platform's path splitter divides it. Both "\\" and "/"
// separate directories; a leading ASCII letter with ":" is a drive designator.
//   [0, dir_end)          drive and directory, with the trailing separator
//   [dir_end, ext_start)  file name
//   [ext_start, len)      extension: the last "." of the last component and what follows
struct plat_path_parts {
    size_t dir_end;
    size_t ext_start;
    size_t len;
};
void plat_split_path(const char *path, plat_path_parts *parts);

#endif
