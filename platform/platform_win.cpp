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
// Names are UTF-8 inside the tool and UTF-16 to the system: every call here is the wide form,
// and every conversion is exact or fails (EILSEQ), so that no name is ever mapped to a look-alike
// that would open another file. The C runtime's ANSI argv is not used: the arguments come from
// the wide command line, and wildcards are expanded here with FindFirstFileW. The file system
// takes "\\" and "/" alike and ignores case, so include paths need no search, only their
// names' conversion.
//
// Text for the console goes through plat_put_text: on a console through WriteConsoleW, to a
// file or a pipe as the UTF-8 bytes themselves (with the CR LF of text mode).
#include "platform/console.h"
#include "platform/platform.h"
#include "platform/write_buffer.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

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

// --- names in UTF-8 and UTF-16 ---------------------------------------------------------------

// n bytes in code page cp as UTF-16, exactly: 1 (errno EILSEQ) when they are not valid in it.
static int to_wide(const char *s, size_t n, UINT cp, std::wstring *out) {
    out->clear();
    if (n == 0)
        return 0;
    if (n > (size_t)INT_MAX)
        return fail_with(EILSEQ);
    int len = MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, s, (int)n, nullptr, 0);
    if (len <= 0)
        return fail_with(EILSEQ);
    out->resize((size_t)len);
    MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, s, (int)n, &(*out)[0], len);
    return 0;
}

// A path of the tool (UTF-8) as the system takes it.
static int wide_path(const char *path, std::wstring *out) {
    return to_wide(path, strlen(path), CP_UTF8, out);
}

// n UTF-16 units as UTF-8, exactly: 1 (errno EILSEQ) at an unpaired surrogate. With lossy set,
// for messages only, such a unit becomes U+FFFD instead.
static int from_wide(const wchar_t *w, size_t n, std::string *out, int lossy = 0) {
    out->clear();
    if (n == 0)
        return 0;
    if (n > (size_t)INT_MAX)
        return fail_with(EILSEQ);
    DWORD flags = lossy ? 0 : WC_ERR_INVALID_CHARS;
    int len = WideCharToMultiByte(CP_UTF8, flags, w, (int)n, nullptr, 0, nullptr, nullptr);
    if (len <= 0)
        return fail_with(EILSEQ);
    out->resize((size_t)len);
    WideCharToMultiByte(CP_UTF8, flags, w, (int)n, &(*out)[0], len, nullptr, nullptr);
    return 0;
}

// The message for a name the system gave that has no UTF-8 form (an unpaired surrogate, which
// NTFS allows): the tool cannot name it, so the run stops before it loads anything.
static int refuse_name(const wchar_t *name) {
    std::string shown;
    from_wide(name, wcslen(name), &shown, 1);
    plat_printf("ERROR: file name '%s' is not valid Unicode\n", shown.c_str());
    return 1;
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
    std::wstring wide;
    if (wide_path(path, &wide))
        return 1;
    plat_file *f = new_file(path, 0);
    // Backup semantics let a folder open too, so that it is told apart by its attributes
    // below rather than by a bare "access denied".
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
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
    std::wstring wide;
    if (wide_path(path, &wide))
        return 1;
    plat_file *f = new_file(path, 1);
    // CREATE_NEW fails when anything stands at the name, a link included, instead of
    // writing through it.
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, SHARE_ALL, nullptr, CREATE_NEW,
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

// A move of `from` to `to` with MoveFileExW's flags.
static int move_file(const char *from, const char *to, DWORD flags) {
    std::wstring wide_from, wide_to;
    if (wide_path(from, &wide_from) || wide_path(to, &wide_to))
        return 1;
    if (!MoveFileExW(wide_from.c_str(), wide_to.c_str(), flags))
        return fail_last_error();
    return 0;
}

// Without MOVEFILE_REPLACE_EXISTING the move fails when the target exists, in one step, as the
// runtime's rename does; a link is moved as itself.
int plat_rename_noreplace(const char *from, const char *to) {
    int err = ask_hook(PLAT_OP_RENAME, from);
    if (err)
        return fail_with(err);
    return move_file(from, to, 0);
}

int plat_rename_replace(const char *from, const char *to) {
    int err = ask_hook(PLAT_OP_RENAME, from);
    if (err)
        return fail_with(err);
    return move_file(from, to, MOVEFILE_REPLACE_EXISTING);
}

int plat_link_noreplace(const char *from, const char *to) {
    int err = ask_hook(PLAT_OP_LINK, to);
    if (err) {
        bool unsupported =
            err == EPERM || err == EMLINK || err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP;
        return fail_with(unsupported ? ENOTSUP : err);
    }
    std::wstring wide_from, wide_to;
    if (wide_path(from, &wide_from) || wide_path(to, &wide_to))
        return 1;
    // A read-only file could get its second name, but no rename could then replace it, nor
    // could the second name be removed again: it takes the way without links, where the file
    // is moved to its backup, which the read-only flag does not stop.
    DWORD attributes = GetFileAttributesW(wide_from.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
        return fail_with(ENOTSUP);
    if (CreateHardLinkW(wide_to.c_str(), wide_from.c_str(), nullptr))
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
    std::wstring wide;
    if (wide_path(path, &wide))
        return 1;
    if (!DeleteFileW(wide.c_str()))
        return fail_last_error();
    return 0;
}

// Upper-cases the path as the file system compares names (every script's letters), so that two
// spellings of one file give one text.
static void fold_case(std::wstring *path) {
    if (!path->empty())
        CharUpperBuffW(&(*path)[0], (DWORD)path->size());
}

// The path the file system gives an open file: absolute, links, short names, "." and ".."
// resolved. 1 when it cannot tell (some network file systems).
static int final_path(HANDLE h, std::wstring *out) {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetFinalPathNameByHandleW(h, &buf[0], (DWORD)buf.size(),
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
    if (buf.compare(0, 8, L"\\\\?\\UNC\\") == 0)
        buf.replace(0, 8, L"\\\\");
    else if (buf.compare(0, 4, L"\\\\?\\") == 0)
        buf.erase(0, 4);
    *out = buf;
    return 0;
}

// The absolute form of a path as written, "." and ".." resolved, "/" made "\\".
static int full_path(const wchar_t *path, std::wstring *out) {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetFullPathNameW(path, (DWORD)buf.size(), &buf[0], nullptr);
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
    std::wstring wide;
    if (wide_path(path, &wide))
        return 1;
    HANDLE h = CreateFileW(wide.c_str(), 0, SHARE_ALL, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return fail_last_error();
    std::wstring real;
    int failed = final_path(h, &real);
    CloseHandle(h);
    if (failed && full_path(wide.c_str(), &real) != 0)
        return 1;
    fold_case(&real);
    return from_wide(real.data(), real.size(), out);
}

static void identity_of(const BY_HANDLE_FILE_INFORMATION &info, plat_file_id *id) {
    id->dev = info.dwVolumeSerialNumber;
    id->ino = ((uint64_t)info.nFileIndexHigh << 32) | info.nFileIndexLow;
}

// The written file's identity, taken from its handle before it is closed. Once it is closed,
// plat_pin_hold opens it again with the right to rename it, sharing only reading, so that no
// one else can remove, rename or write it meanwhile; the rename into place is made through that
// handle, so that no other file can be moved instead.
struct plat_pin {
    plat_file_id id;
    HANDLE h; // the hold, or INVALID_HANDLE_VALUE
};

int plat_pin_file(const plat_file *f, plat_pin **out) {
    plat_pin *pin = (plat_pin *)plat_alloc(sizeof(plat_pin));
    pin->h = INVALID_HANDLE_VALUE;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(f->h, &info)) {
        DWORD code = GetLastError();
        plat_free(pin);
        return fail_with(errno_of(code));
    }
    identity_of(info, &pin->id);
    *out = pin;
    return 0;
}

// Opens the file at the path for renaming and checks that it is the pinned one; the handle, or
// INVALID_HANDLE_VALUE with errno (ESTALE for another file or none).
static HANDLE open_pinned(const plat_pin *pin, const char *path) {
    std::wstring wide;
    if (wide_path(path, &wide))
        return INVALID_HANDLE_VALUE;
    HANDLE h =
        CreateFileW(wide.c_str(), DELETE | SYNCHRONIZE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ,
                    nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        errno = code == ERROR_FILE_NOT_FOUND ? ESTALE : errno_of(code);
        return INVALID_HANDLE_VALUE;
    }
    BY_HANDLE_FILE_INFORMATION info;
    plat_file_id held;
    int err = 0;
    if (!GetFileInformationByHandle(h, &info)) {
        err = errno_of(GetLastError());
    } else {
        identity_of(info, &held);
        if (held.dev != pin->id.dev || held.ino != pin->id.ino)
            err = ESTALE;
    }
    if (err) {
        CloseHandle(h);
        errno = err;
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

int plat_pin_hold(plat_pin *pin, const char *path) {
    int err = ask_hook(PLAT_OP_STAT, path);
    if (err)
        return fail_with(err);
    pin->h = open_pinned(pin, path);
    return pin->h == INVALID_HANDLE_VALUE;
}

int plat_rename_pinned(plat_pin *pin, const char *from, const char *to, int replace) {
    if (pin->h == INVALID_HANDLE_VALUE && ask_hook(PLAT_OP_STAT, from) != 0)
        return replace ? plat_rename_replace(from, to) : plat_rename_noreplace(from, to);
    int err = ask_hook(PLAT_OP_RENAME, from);
    if (err)
        return fail_with(err);
    std::wstring wide, full;
    if (wide_path(to, &wide) || full_path(wide.c_str(), &full))
        return 1;
    size_t name_bytes = full.size() * sizeof(wchar_t);
    size_t size = sizeof(FILE_RENAME_INFO) + name_bytes;
    // Allocated before the handle is opened: running out of memory must not leave a handle
    // that keeps the file from being removed.
    FILE_RENAME_INFO *info = (FILE_RENAME_INFO *)plat_zalloc(size);
    info->ReplaceIfExists = replace ? TRUE : FALSE;
    info->RootDirectory = nullptr;
    info->FileNameLength = (DWORD)name_bytes;
    memcpy(info->FileName, full.data(), name_bytes);
    HANDLE h = pin->h != INVALID_HANDLE_VALUE ? pin->h : open_pinned(pin, from);
    pin->h = INVALID_HANDLE_VALUE;
    if (h == INVALID_HANDLE_VALUE) {
        plat_free(info);
        return 1;
    }
    BOOL ok = SetFileInformationByHandle(h, FileRenameInfo, info, (DWORD)size);
    DWORD code = GetLastError();
    CloseHandle(h);
    plat_free(info);
    if (!ok)
        return fail_with(errno_of(code));
    return 0;
}

void plat_unpin(plat_pin *pin) {
    if (pin == nullptr)
        return;
    int saved = errno;
    if (pin->h != INVALID_HANDLE_VALUE)
        CloseHandle(pin->h);
    plat_free(pin);
    errno = saved;
}

int plat_path_identity(const char *path, plat_file_id *id) {
    int err = ask_hook(PLAT_OP_STAT, path);
    if (err)
        return fail_with(err);
    std::wstring wide;
    if (wide_path(path, &wide))
        return 1;
    // No access asked: only the file's identity is read, and no share mode of another program
    // stands in the way.
    HANDLE h = CreateFileW(wide.c_str(), 0, SHARE_ALL, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return fail_last_error();
    BY_HANDLE_FILE_INFORMATION info;
    BOOL ok = GetFileInformationByHandle(h, &info);
    DWORD code = GetLastError();
    CloseHandle(h);
    if (!ok)
        return fail_with(errno_of(code));
    identity_of(info, id);
    return 0;
}

// A rename of the file needs it opened for deletion, and a rename over it needs, besides, that
// no one has it open at all (sharing deletion or not): an open for deletion that shares nothing
// asks both at once, and fails with a sharing violation while any other handle of the file is
// open, as editors and mod managers keep them. The tool itself holds none at this point.
int plat_check_replace(const char *path) {
    if (ask_hook(PLAT_OP_STAT, path) != 0)
        return 0;
    std::wstring wide;
    if (wide_path(path, &wide))
        return 0;
    HANDLE h = CreateFileW(wide.c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        if (code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED ||
            code == ERROR_WRITE_PROTECT)
            return fail_with(errno_of(code));
        return 0;
    }
    CloseHandle(h);
    return 0;
}

// A named mutex per file, named after the file's full path with its case folded: it holds no
// handle of the file, which Windows would not let a rename replace, and it covers the name even
// while nothing stands there. A mutex whose owner died is taken over, so a kill leaves no lock.
struct plat_lock {
    HANDLE mutex;
};

// 64-bit FNV-1a of the path's UTF-16 units: mutex names are short and hold no "\\".
static uint64_t name_hash(const std::wstring &s) {
    uint64_t h = 1469598103934665603ull;
    for (wchar_t c : s) {
        h ^= (uint64_t)(uint16_t)c;
        h *= 1099511628211ull;
    }
    return h;
}

int plat_lock_file(const char *path, plat_lock **out) {
    int err = ask_hook(PLAT_OP_STAT, path);
    if (err)
        return fail_with(err);
    std::wstring wide, full;
    if (wide_path(path, &wide) || full_path(wide.c_str(), &full))
        return 1;
    fold_case(&full);
    static const wchar_t digits[] = L"0123456789abcdef";
    std::wstring id = L"tarnvel-lock-";
    uint64_t h = name_hash(full);
    for (int shift = 60; shift >= 0; shift -= 4)
        id += digits[(h >> shift) & 15];
    HANDLE m = CreateMutexW(nullptr, FALSE, (L"Global\\" + id).c_str());
    if (m == nullptr)
        m = CreateMutexW(nullptr, FALSE, (L"Local\\" + id).c_str());
    if (m == nullptr)
        return fail_last_error();
    DWORD r = WaitForSingleObject(m, 0);
    if (r != WAIT_OBJECT_0 && r != WAIT_ABANDONED) {
        CloseHandle(m);
        return fail_with(EAGAIN);
    }
    plat_lock *lock = (plat_lock *)plat_alloc(sizeof(plat_lock));
    lock->mutex = m;
    *out = lock;
    return 0;
}

void plat_unlock_file(plat_lock *lock) {
    if (lock == nullptr)
        return;
    int saved = errno;
    ReleaseMutex(lock->mutex);
    CloseHandle(lock->mutex);
    plat_free(lock);
    errno = saved;
}

// One name of an include path, from p up to the next separator, in UTF-16: read as UTF-8 when
// it is valid UTF-8, else in the ANSI code page, where the second byte of a double-byte
// character may be "\\" and then ends nothing. Returns the name's length in bytes, or 0 when it
// is valid in neither.
static size_t include_name(const char *p, std::wstring *out) {
    size_t n = strcspn(p, "\\/");
    if (to_wide(p, n, CP_UTF8, out) == 0)
        return n;
    n = 0;
    while (p[n] && p[n] != '\\' && p[n] != '/')
        n += IsDBCSLeadByteEx(CP_ACP, (BYTE)p[n]) && p[n + 1] ? 2 : 1;
    return to_wide(p, n, CP_ACP, out) == 0 ? n : 0;
}

// The file system takes "\\" and "/" alike and ignores the case of names: the path to open is
// the path as written, in UTF-8. An include name comes in the bytes of its LTX file, which in a
// file written in an 8-bit code page are not UTF-8: each name of the path is converted on its
// own, so that the folders of a named file (UTF-8) and of an include (the code page) each read
// right. The hook is still asked, as for every look at the file system.
void plat_find_file(const char *path, std::string *out) {
    (void)ask_hook(PLAT_OP_STAT, path);
    int saved = errno;
    std::wstring wide, name;
    const char *p = path;
    int failed = 0;
    while (*p && !failed) {
        if (*p == '\\' || *p == '/') {
            wide.push_back((wchar_t)*p++);
            continue;
        }
        size_t n = include_name(p, &name);
        failed = n == 0;
        wide += name;
        p += n;
    }
    // A name valid in neither stays as written: its open fails with EILSEQ.
    if (failed || from_wide(wide.data(), wide.size(), out))
        out->assign(path);
    errno = saved;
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
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, &buf[0], (DWORD)buf.size());
        if (n == 0)
            return argv0;
        // A name that does not fit is cut to the buffer's size.
        if (n < buf.size()) {
            buf.resize(n);
            break;
        }
        buf.resize(buf.size() * 2);
    }
    std::string path;
    if (from_wide(buf.data(), buf.size(), &path))
        return argv0;
    return path;
}

// The arguments split by the system's own rules, in UTF-8, for the whole run.
static std::vector<std::string> arg_text;
static std::vector<char *> arg_list;

int plat_args(int *argc, char ***argv) {
    int n = 0;
    LPWSTR *wide = CommandLineToArgvW(GetCommandLineW(), &n);
    if (!wide)
        plat_out_of_memory();
    arg_text.assign((size_t)n, std::string());
    int failed = 0;
    for (int i = 0; i < n && !failed; i++) {
        if (from_wide(wide[i], wcslen(wide[i]), &arg_text[(size_t)i]))
            failed = refuse_name(wide[i]);
    }
    LocalFree(wide);
    if (failed)
        return 1;
    arg_list.clear();
    for (std::string &arg : arg_text)
        arg_list.push_back(&arg[0]);
    arg_list.push_back(nullptr);
    *argc = n;
    *argv = arg_list.data();
    return 0;
}

// A pattern is expanded as the C runtime's start-up did it: the names FindFirstFileW lists for
// it, "." and ".." left out, each after the pattern's folder as written, in the file system's
// order (on NTFS: alphabetical, ignoring case).
int plat_expand_args(int argc, char **argv, std::vector<std::string> *out) {
    out->clear();
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        std::wstring pattern;
        if (!strpbrk(arg, "*?") || ask_hook(PLAT_OP_STAT, arg) != 0 || wide_path(arg, &pattern)) {
            out->push_back(arg);
            continue;
        }
        plat_path_parts parts;
        plat_split_path(arg, &parts);
        const std::string dir(arg, parts.dir_end);
        size_t first = out->size();
        WIN32_FIND_DATAW found;
        HANDLE h = FindFirstFileW(pattern.c_str(), &found);
        if (h != INVALID_HANDLE_VALUE) {
            std::string name;
            do {
                const wchar_t *w = found.cFileName;
                if (wcscmp(w, L".") == 0 || wcscmp(w, L"..") == 0)
                    continue;
                if (from_wide(w, wcslen(w), &name)) {
                    FindClose(h);
                    return refuse_name(w);
                }
                out->push_back(dir + name);
            } while (FindNextFileW(h, &found));
            FindClose(h);
        }
        if (out->size() == first)
            out->push_back(arg);
    }
    return 0;
}

// --- console ---------------------------------------------------------------------------------

// The length of the UTF-8 character at s (n bytes there), or 0 when they are not valid UTF-8:
// overlong forms, surrogates and values past U+10FFFF included.
static size_t utf8_char(const unsigned char *s, size_t n) {
    unsigned c = s[0];
    if (c < 0x80)
        return 1;
    size_t len;
    unsigned lo = 0x80, hi = 0xBF; // the second byte's range
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        lo = c == 0xE0 ? 0xA0 : 0x80;
        hi = c == 0xED ? 0x9F : 0xBF;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        lo = c == 0xF0 ? 0x90 : 0x80;
        hi = c == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (n < len || s[1] < lo || s[1] > hi)
        return 0;
    for (size_t k = 2; k < len; k++) {
        if ((s[k] & 0xC0) != 0x80)
            return 0;
    }
    return len;
}

// Writes text to a console in UTF-16, each line break as CR LF as text mode writes it. Bytes
// that are not UTF-8 (a name from an LTX file written in an 8-bit code page) are read in the
// ANSI code page, as Explorer shows such a name. Nothing is allocated: the text goes out in
// pieces of a fixed buffer.
static void console_write(HANDLE h, const char *text, size_t len) {
    const unsigned char *s = (const unsigned char *)text;
    wchar_t buf[512];
    size_t used = 0;
    DWORD done;
    for (size_t i = 0; i < len;) {
        if (used + 2 > sizeof buf / sizeof buf[0]) {
            WriteConsoleW(h, buf, (DWORD)used, &done, nullptr);
            used = 0;
        }
        if (s[i] < 0x80) {
            if (s[i] == '\n')
                buf[used++] = L'\r';
            buf[used++] = s[i++];
            continue;
        }
        size_t n = utf8_char(s + i, len - i);
        UINT cp = CP_UTF8;
        if (n == 0) {
            cp = CP_ACP;
            n = IsDBCSLeadByteEx(CP_ACP, s[i]) && i + 1 < len ? 2 : 1;
        }
        int got = MultiByteToWideChar(cp, 0, text + i, (int)n, buf + used, 2);
        if (got > 0)
            used += (size_t)got;
        else
            buf[used++] = 0xFFFD;
        i += n;
    }
    if (used)
        WriteConsoleW(h, buf, (DWORD)used, &done, nullptr);
}

// The console handle behind stdout or stderr, or null when the stream goes to a file or a pipe.
// Asked once per stream: the tool never moves its streams.
static HANDLE console_of(FILE *stream) {
    static int known[2];
    static HANDLE console[2];
    int i = stream == stderr;
    if (!known[i]) {
        HANDLE h = GetStdHandle(i ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
        DWORD mode;
        console[i] = h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) ? h : nullptr;
        known[i] = 1;
    }
    return console[i];
}

void plat_put_text(FILE *stream, const char *text, size_t len) {
    HANDLE console = console_of(stream);
    if (!console) {
        fwrite(text, 1, len, stream);
        return;
    }
    fflush(stream);
    console_write(console, text, len);
}

// A console window of its own: the tool is the only process attached to its console (a shell
// that started it would be attached too), and both its input and its output are that console
// (redirected, someone else reads the output or feeds the input).
static int console_of_its_own(void) {
    DWORD list[2];
    DWORD mode;
    return GetConsoleProcessList(list, 2) == 1 && console_of(stdout) &&
           GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode);
}

// Keys pressed while the tool ran are dropped first, so that only a key pressed after the line
// closes the window. Ctrl-C is read as a key too, not as a request to stop.
static void wait_for_key(void) {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    SetConsoleMode(in, 0);
    FlushConsoleInputBuffer(in);
    static const char line[] = "Press a key to close this window.\n";
    plat_put_text(stdout, line, sizeof line - 1);
    INPUT_RECORD rec;
    DWORD got;
    while (ReadConsoleInputW(in, &rec, 1, &got) && got == 1) {
        if (rec.EventType == KEY_EVENT && rec.Event.KeyEvent.bKeyDown)
            break;
    }
}

// Ends through ExitProcess or TerminateProcess (a request to stop, a kill) skip the wait.
void plat_console_init(void) {
    if (console_of_its_own())
        atexit(wait_for_key);
}

void plat_printf(const char *format, ...) {
    char local[1024];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(local, sizeof local, format, ap);
    va_end(ap);
    if (n < 0)
        return;
    if ((size_t)n < sizeof local) {
        plat_put_text(stdout, local, (size_t)n);
        return;
    }
    // A long path or section name: formatted again at full length. Printing is no operation
    // of the tool's to count or to fail, so the memory is not taken through plat_alloc.
    char *text = (char *)malloc((size_t)n + 1);
    if (!text)
        plat_out_of_memory();
    va_start(ap, format);
    vsnprintf(text, (size_t)n + 1, format, ap);
    va_end(ap);
    plat_put_text(stdout, text, (size_t)n);
    free(text);
}
