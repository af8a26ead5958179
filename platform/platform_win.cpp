// The Windows implementation of the platform layer's OS services.
//
// Files are Win32 handles, read and written as bytes: nothing is translated, so a rewritten
// file holds the same bytes as on POSIX (the C runtime's text mode would stop reading at a
// Ctrl-Z byte and turn every LF into CR LF). Only the console streams stay in text mode.
// Handles are opened with every share mode, delete included, so that a file the tool still
// has open can be renamed, as a rewrite that puts a backup back needs.
//
// A file being written goes through the shared write buffer (write_buffer.h), whose first
// error is returned by every later plat_write and by plat_close. Win32 errors become the errno
// values the C runtime gives them, so plat_perror prints the runtime's own texts. Every operation
// asks plat_fault_hook first and, when the hook names an errno, fails with it exactly as a real
// failure would, without touching the file system.
//
// Wildcard arguments are expanded by the C runtime's start-up before main runs (_dowildcard);
// the file system takes "\\" and "/" alike and ignores case, so include paths need no search.
#include "platform/platform.h"
#include "platform/write_buffer.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <windows.h>

// Asks the MinGW start-up to expand wildcard arguments as the home platform's runtime does:
// a pattern becomes the names of the matching files, and one that matches nothing stays.
extern "C" {
int _dowildcard = -1;
}

struct plat_file {
    HANDLE h;
    int writing;           // 1: opened by plat_create_excl
    char *path;            // own copy, handed to the fault hook
    plat_write_buffer out; // writing only: the buffer and its sticky error
};

// 0 to go ahead, or the errno the operation is to fail with.
static int ask_hook(plat_op op, const char *path) {
    return plat_fault_hook ? plat_fault_hook(op, path) : 0;
}

static int fail_with(int err) {
    errno = err;
    return 1;
}

// The errno the C runtime gives a Win32 error code (its own mapping, which its texts
// describe); EINVAL for codes it does not list.
static int errno_of(DWORD code) {
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_NO_MORE_FILES:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
        return ENOENT;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    case ERROR_ACCESS_DENIED:
    case ERROR_CURRENT_DIRECTORY:
    case ERROR_LOCK_VIOLATION:
    case ERROR_NETWORK_ACCESS_DENIED:
    case ERROR_CANNOT_MAKE:
    case ERROR_FAIL_I24:
    case ERROR_DRIVE_LOCKED:
    case ERROR_SEEK_ON_DEVICE:
    case ERROR_NOT_LOCKED:
    case ERROR_LOCK_FAILED:
        return EACCES;
    case ERROR_INVALID_HANDLE:
    case ERROR_INVALID_TARGET_HANDLE:
    case ERROR_DIRECT_ACCESS_HANDLE:
        return EBADF;
    case ERROR_ARENA_TRASHED:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_INVALID_BLOCK:
    case ERROR_NOT_ENOUGH_QUOTA:
        return ENOMEM;
    case ERROR_NOT_SAME_DEVICE:
        return EXDEV;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_BROKEN_PIPE:
        return EPIPE;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_DIR_NOT_EMPTY:
        return ENOTEMPTY;
    default:
        // Write protection through sharing-buffer overflow: the runtime's "access" range.
        if (code >= ERROR_WRITE_PROTECT && code <= ERROR_SHARING_BUFFER_EXCEEDED)
            return EACCES;
        return EINVAL;
    }
}

// Fails with the errno of the calling thread's last Win32 error.
static int fail_last_error(void) {
    return fail_with(errno_of(GetLastError()));
}

// The record is made before the file is opened: running out of memory must not leave an open
// handle behind, for Windows cannot move a backup over a file that is still open.
static plat_file *new_file(const char *path, int writing) {
    plat_file *f = (plat_file *)plat_zalloc(sizeof(plat_file));
    f->h = INVALID_HANDLE_VALUE;
    f->writing = writing;
    f->path = plat_strndup(path, strlen(path));
    if (writing)
        plat_buffer_init(&f->out);
    return f;
}

static void free_file(plat_file *f) {
    plat_buffer_free(&f->out);
    plat_free(f->path);
    plat_free(f);
}

// Frees a record whose open failed, keeping err for the caller.
static int fail_open(plat_file *f, int err) {
    free_file(f);
    return fail_with(err);
}

static const DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// --- reading ---------------------------------------------------------------------------------

// 0 when the open handle is a regular file, else the errno to refuse it with: EISDIR for a
// folder, EINVAL for a device or a pipe ("CON", "NUL", "\\.\pipe\...").
static int regular_file_check(HANDLE h) {
    if (GetFileType(h) != FILE_TYPE_DISK)
        return EINVAL;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info))
        return errno_of(GetLastError());
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return EISDIR;
    return 0;
}

int plat_open_read(const char *path, plat_file **out) {
    int err = ask_hook(PLAT_OP_OPEN, path);
    if (err)
        return fail_with(err);
    plat_file *f = new_file(path, 0);
    // Backup semantics let a folder open too, so that it is told apart by its attributes
    // below rather than by a bare "access denied".
    HANDLE h = CreateFileA(path, GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return fail_open(f, errno_of(GetLastError()));
    err = regular_file_check(h);
    if (err) {
        CloseHandle(h);
        return fail_open(f, err);
    }
    f->h = h;
    *out = f;
    return 0;
}

int plat_read(plat_file *f, char *buf, size_t cap, size_t *got) {
    *got = 0;
    int err = ask_hook(PLAT_OP_READ, f->path);
    if (err)
        return fail_with(err);
    DWORD n = 0;
    DWORD want = cap > (size_t)INT_MAX ? (DWORD)INT_MAX : (DWORD)cap;
    if (!ReadFile(f->h, buf, want, &n, nullptr))
        return fail_last_error();
    *got = n;
    return 0;
}

// --- writing ---------------------------------------------------------------------------------

// `like` is not used: Windows files carry no permission bits, and the new file gets the
// default attributes, so that a backup can always be moved back over it.
int plat_create_excl(const char *path, const plat_file *like, plat_file **out) {
    (void)like;
    int err = ask_hook(PLAT_OP_CREATE, path);
    if (err)
        return fail_with(err);
    plat_file *f = new_file(path, 1);
    // CREATE_NEW fails when anything stands at the name, a link included, instead of
    // writing through it.
    HANDLE h = CreateFileA(path, GENERIC_WRITE, SHARE_ALL, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return fail_open(f, errno_of(GetLastError()));
    f->h = h;
    *out = f;
    return 0;
}

// Hands bytes to the OS, through short writes. Returns 0 or the errno of the failure.
int plat_os_write_all(plat_file *f, const char *p, size_t n) {
    while (n > 0) {
        DWORD want = n > (size_t)INT_MAX ? (DWORD)INT_MAX : (DWORD)n;
        DWORD w = 0;
        if (!WriteFile(f->h, p, want, &w, nullptr))
            return errno_of(GetLastError());
        if (w == 0)
            return ENOSPC;
        p += w;
        n -= w;
    }
    return 0;
}

int plat_write(plat_file *f, const void *data, size_t len) {
    return plat_buffer_write(&f->out, f, f->path, data, len);
}

int plat_close(plat_file *f) {
    int err = f->writing ? plat_buffer_flush(&f->out, f, f->path) : 0;
    // The handle is closed in every case; a hooked failure only changes the report.
    int close_err = ask_hook(PLAT_OP_CLOSE, f->path);
    if (!CloseHandle(f->h) && !close_err)
        close_err = errno_of(GetLastError());
    if (!err)
        err = close_err;
    free_file(f);
    if (err)
        return fail_with(err);
    return 0;
}

void plat_discard(plat_file *f) {
    int saved = errno;
    CloseHandle(f->h);
    free_file(f);
    errno = saved;
}

// --- memory --------------------------------------------------------------------------------

// Windows commits the pages of a heap block as it sees fit; there is nothing to ask for here.
void plat_prefault(void *p, size_t n) {
    (void)p;
    (void)n;
}

// --- names -----------------------------------------------------------------------------------

// Without MOVEFILE_REPLACE_EXISTING the move fails when the target exists, in one step, as the
// runtime's rename does; a link is moved as itself.
int plat_rename_noreplace(const char *from, const char *to) {
    int err = ask_hook(PLAT_OP_RENAME, from);
    if (err)
        return fail_with(err);
    if (!MoveFileExA(from, to, 0))
        return fail_last_error();
    return 0;
}

int plat_rename_replace(const char *from, const char *to) {
    int err = ask_hook(PLAT_OP_RENAME, from);
    if (err)
        return fail_with(err);
    if (!MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING))
        return fail_last_error();
    return 0;
}

int plat_link_noreplace(const char *from, const char *to) {
    int err = ask_hook(PLAT_OP_LINK, to);
    if (err)
        return fail_with(err == EPERM || err == EMLINK || err == ENOSYS ? ENOTSUP : err);
    if (CreateHardLinkA(to, from, nullptr))
        return 0;
    DWORD code = GetLastError();
    // FAT and exFAT volumes, and some network shares, have no hard links; NTFS allows 1023
    // names a file.
    if (code == ERROR_INVALID_FUNCTION || code == ERROR_NOT_SUPPORTED ||
        code == ERROR_TOO_MANY_LINKS || code == ERROR_ACCESS_DENIED)
        return fail_with(ENOTSUP);
    return fail_with(errno_of(code));
}

int plat_remove(const char *path) {
    int err = ask_hook(PLAT_OP_REMOVE, path);
    if (err)
        return fail_with(err);
    if (!DeleteFileA(path))
        return fail_last_error();
    return 0;
}

// Upper-cases the path as the file system compares names (the ANSI code page's letters too), so
// that two spellings of one file give one text.
static void fold_case(std::string *path) {
    if (!path->empty())
        CharUpperBuffA(&(*path)[0], (DWORD)path->size());
}

// The path the file system gives an open file: absolute, links, short names, "." and ".."
// resolved. 1 when it cannot tell (some network file systems).
static int final_path(HANDLE h, std::string *out) {
    std::string buf(MAX_PATH, '\0');
    for (;;) {
        DWORD n = GetFinalPathNameByHandleA(h, &buf[0], (DWORD)buf.size(),
                                            FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0)
            return 1;
        if (n < buf.size()) {
            buf.resize(n);
            break;
        }
        buf.resize(n);
    }
    // "\\?\C:\dir" is "C:\dir", and "\\?\UNC\server\share" is "\\server\share".
    if (buf.compare(0, 8, "\\\\?\\UNC\\") == 0)
        buf.replace(0, 8, "\\\\");
    else if (buf.compare(0, 4, "\\\\?\\") == 0)
        buf.erase(0, 4);
    *out = buf;
    return 0;
}

// The absolute form of a path as written, "." and ".." resolved, "/" made "\\".
static int full_path(const char *path, std::string *out) {
    std::string buf(MAX_PATH, '\0');
    for (;;) {
        DWORD n = GetFullPathNameA(path, (DWORD)buf.size(), &buf[0], nullptr);
        if (n == 0)
            return fail_last_error();
        if (n < buf.size()) {
            buf.resize(n);
            break;
        }
        buf.resize(n);
    }
    *out = buf;
    return 0;
}

// The result is for telling whether two paths name one file, so its case is folded.
int plat_real_path(const char *path, std::string *out) {
    int err = ask_hook(PLAT_OP_STAT, path);
    if (err)
        return fail_with(err);
    HANDLE h = CreateFileA(path, 0, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return fail_last_error();
    std::string real;
    int failed = final_path(h, &real);
    CloseHandle(h);
    if (failed && full_path(path, &real) != 0)
        return 1;
    fold_case(&real);
    *out = real;
    return 0;
}

// The file system takes "\\" and "/" alike and ignores the case of names: the path as written
// is the file to open. The hook is still asked, as for every look at the file system.
void plat_find_file(const char *path, std::string *out) {
    (void)ask_hook(PLAT_OP_STAT, path);
    out->assign(path);
}

// --- process ---------------------------------------------------------------------------------

static volatile LONG stop_requested; // 1 once a console control event has arrived

// Runs on a thread of its own. Ctrl-C and Ctrl-Break only set the flag. When the console window
// closes (or the user logs off), Windows ends the process as soon as this handler returns, so
// the handler waits instead, and the main thread ends the process once the file being rewritten
// is finished or put back.
static BOOL WINAPI on_console_event(DWORD type) {
    InterlockedExchange(&stop_requested, 1);
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT)
        Sleep(INFINITE);
    return TRUE;
}

void plat_catch_interrupts(void) {
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

int plat_interrupted(void) {
    return stop_requested != 0;
}

void plat_die_interrupted(void) {
    fflush(stdout);
    fflush(stderr);
    ExitProcess(1);
}

void plat_raise_interrupt(int sig) {
    on_console_event(sig == SIGINT ? CTRL_C_EVENT : CTRL_BREAK_EVENT);
}

// Windows has no signals: the process is terminated with the status a shell gives a SIGKILL.
void plat_kill_self(void) {
    TerminateProcess(GetCurrentProcess(), 128 + 9);
    ExitProcess(128 + 9); // not reached
}

std::string plat_self_path(const char *argv0) {
    if (strchr(argv0, '/') || strchr(argv0, '\\'))
        return argv0;
    if (ask_hook(PLAT_OP_STAT, argv0) != 0)
        return argv0;
    std::string buf(MAX_PATH, '\0');
    for (;;) {
        DWORD n = GetModuleFileNameA(nullptr, &buf[0], (DWORD)buf.size());
        if (n == 0)
            return argv0;
        // A name that does not fit is cut to the buffer's size.
        if (n < buf.size()) {
            buf.resize(n);
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

// The runtime's start-up has expanded the wildcards already.
void plat_expand_args(int argc, char **argv, std::vector<std::string> *out) {
    out->clear();
    for (int i = 1; i < argc; i++)
        out->push_back(argv[i]);
}
