// The Windows implementation of the platform layer's OS services: files, names and the
// process. Its text half (conversion, console, arguments) is platform_win_text.cpp.
//
// Files are Win32 handles, read and written as bytes: nothing is translated, so a rewritten
// file holds the same bytes as on POSIX (the C runtime's text mode would stop reading at a
// Ctrl-Z byte and turn every LF into CR LF). Only the console streams stay in text mode.
// Handles are opened with every share mode, delete included, so that a file the tool still
// has open can be renamed, as a rewrite that puts a backup back needs. The record, the write
// buffer and the hook's questions are shared with the POSIX implementation (file.h).
//
// Win32 errors become the errno values the C runtime gives them, so plat_print_error prints the
// runtime's own texts. Names are UTF-8 inside the tool and UTF-16 to the system: every call here
// is the wide form, through the exact conversions of win_text.h. The file system takes "\\" and
// "/" alike and ignores case, so include paths need no search, only their names' conversion.
#include "platform/file.h"
#include "platform/win_text.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <mutex>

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
    return plat_fail_with(errno_of(GetLastError()));
}

static const DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens a file for plat_open_read (op PLAT_OP_OPEN) or plat_create_excl (PLAT_OP_CREATE) with
// CreateFileW's access, disposition and flags, into a new record. The record is made before the
// file is opened: running out of memory must not leave an open handle behind, for Windows cannot
// move a backup over a file that is still open.
static int open_file(plat_op op, const char *path, DWORD access, DWORD disposition, DWORD flags,
                     plat_file **out) {
    if (plat_hook_fails(op, path))
        return 1;
    std::wstring wide;
    if (plat_wide_path(path, &wide))
        return 1;
    plat_file *f = plat_new_file(path, op == PLAT_OP_CREATE);
    HANDLE h = CreateFileW(wide.c_str(), access, SHARE_ALL, nullptr, disposition, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        int err = errno_of(GetLastError());
        plat_free_file(f);
        return plat_fail_with(err);
    }
    f->os.h = h;
    *out = f;
    return 0;
}

// --- reading ---------------------------------------------------------------------------------

// 0 when the open handle is a regular file, else 1 with errno EISDIR for a folder, EINVAL for a
// device or a pipe ("CON", "NUL", "\\.\pipe\...").
// What it learns of the file is kept as the record's stamp.
static int check_regular_file(plat_file *f) {
    HANDLE h = f->os.h;
    if (GetFileType(h) != FILE_TYPE_DISK)
        return plat_fail_with(EINVAL);
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info))
        return fail_last_error();
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return plat_fail_with(EISDIR);
    f->stamp.id.dev = info.dwVolumeSerialNumber;
    f->stamp.id.ino = ((uint64_t)info.nFileIndexHigh << 32) | info.nFileIndexLow;
    f->stamp.size = ((uint64_t)info.nFileSizeHigh << 32) | info.nFileSizeLow;
    uint64_t written =
        ((uint64_t)info.ftLastWriteTime.dwHighDateTime << 32) | info.ftLastWriteTime.dwLowDateTime;
    f->stamp.mtime_sec = (int64_t)(written / 10000000u);
    f->stamp.mtime_nsec = (int64_t)(written % 10000000u) * 100;
    // A file system that keeps no change time leaves it 0, and the other parts decide.
    FILE_BASIC_INFO basic;
    if (GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) {
        uint64_t changed = (uint64_t)basic.ChangeTime.QuadPart;
        f->stamp.ctime_sec = (int64_t)(changed / 10000000u);
        f->stamp.ctime_nsec = (int64_t)(changed % 10000000u) * 100;
    }
    return 0;
}

int plat_open_read(const char *path, plat_file **out) {
    // Backup semantics let a folder open too, so that it is told apart by its attributes
    // below rather than by a bare "access denied".
    plat_file *f = nullptr;
    if (open_file(PLAT_OP_OPEN, path, GENERIC_READ, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN, &f) != 0)
        return 1;
    if (check_regular_file(f) != 0) {
        plat_discard(f);
        return 1;
    }
    *out = f;
    return 0;
}

int plat_read(plat_file *f, char *buf, size_t cap, size_t *got) {
    *got = 0;
    if (plat_hook_fails(PLAT_OP_READ, f->path))
        return 1;
    DWORD n = 0;
    DWORD want = cap > (size_t)INT_MAX ? (DWORD)INT_MAX : (DWORD)cap;
    if (!ReadFile(f->os.h, buf, want, &n, nullptr))
        return fail_last_error();
    *got = n;
    return 0;
}

// --- writing ---------------------------------------------------------------------------------

// `like` is not used: Windows files carry no permission bits, and the new file gets the
// default attributes, so that a backup can always be moved back over it. CREATE_NEW fails when
// anything stands at the name, a link included, instead of writing through it.
int plat_create_excl(const char *path, const plat_file *like, plat_file **out) {
    (void)like;
    return open_file(PLAT_OP_CREATE, path, GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, out);
}

int plat_os_write_all(plat_file *f, const char *p, size_t n) {
    while (n > 0) {
        DWORD want = n > (size_t)INT_MAX ? (DWORD)INT_MAX : (DWORD)n;
        DWORD w = 0;
        if (!WriteFile(f->os.h, p, want, &w, nullptr))
            return fail_last_error();
        if (w == 0)
            return plat_fail_with(ENOSPC);
        p += w;
        n -= w;
    }
    return 0;
}

int plat_os_close(plat_file *f) {
    return CloseHandle(f->os.h) ? 0 : fail_last_error();
}

// Windows has no call that starts a file's writeback without waiting for it (FlushFileBuffers
// waits for the disk), and NTFS keeps a rename after the writes before it: nothing to do.
void plat_os_start_writeback(plat_file *f) {
    (void)f;
}

// --- memory --------------------------------------------------------------------------------

// Windows commits the pages of a heap block as it sees fit; there is nothing to ask for here.
void plat_prefault(void *p, size_t n) {
    (void)p;
    (void)n;
}

// The process heap grows as it sees fit too.
void plat_allocator_init(void) {}

// --- names -----------------------------------------------------------------------------------

// A move of `from` to `to` with MoveFileExW's flags.
static int move_file(const char *from, const char *to, DWORD flags) {
    std::wstring wide_from, wide_to;
    if (plat_wide_path(from, &wide_from) || plat_wide_path(to, &wide_to))
        return 1;
    if (!MoveFileExW(wide_from.c_str(), wide_to.c_str(), flags))
        return fail_last_error();
    return 0;
}

// Without MOVEFILE_REPLACE_EXISTING the move fails when the target exists, in one step, as the
// runtime's rename does; a link is moved as itself.
int plat_rename_noreplace(const char *from, const char *to) {
    if (plat_hook_fails(PLAT_OP_RENAME, from))
        return 1;
    return move_file(from, to, 0);
}

int plat_rename_replace(const char *from, const char *to) {
    if (plat_hook_fails(PLAT_OP_RENAME, from))
        return 1;
    return move_file(from, to, MOVEFILE_REPLACE_EXISTING);
}

int plat_link_noreplace(const char *from, const char *to) {
    // A failure the hook names is read as the POSIX implementation reads link's errors.
    int err = plat_ask_hook(PLAT_OP_LINK, to);
    if (err)
        return plat_fail_with(plat_link_unsupported(err) ? ENOTSUP : err);
    std::wstring wide_from, wide_to;
    if (plat_wide_path(from, &wide_from) || plat_wide_path(to, &wide_to))
        return 1;
    // A read-only file could get its second name, but no rename could then replace it, nor
    // could the second name be removed again: it takes the way without links, where the file
    // is moved to its backup, which the read-only flag does not stop.
    DWORD attributes = GetFileAttributesW(wide_from.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
        return plat_fail_with(ENOTSUP);
    if (CreateHardLinkW(wide_to.c_str(), wide_from.c_str(), nullptr))
        return 0;
    DWORD code = GetLastError();
    // FAT and exFAT volumes, and some network shares, have no hard links; NTFS allows 1023
    // names a file.
    if (code == ERROR_INVALID_FUNCTION || code == ERROR_NOT_SUPPORTED ||
        code == ERROR_TOO_MANY_LINKS || code == ERROR_ACCESS_DENIED)
        return plat_fail_with(ENOTSUP);
    return plat_fail_with(errno_of(code));
}

int plat_remove(const char *path) {
    if (plat_hook_fails(PLAT_OP_REMOVE, path))
        return 1;
    std::wstring wide;
    if (plat_wide_path(path, &wide))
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

// A look at what stands at the path (PLAT_OP_STAT): a handle that asks no access, so that no
// share mode of another program stands in the way, opened with `flags` besides backup semantics
// (a folder opens too). INVALID_HANDLE_VALUE with errno on failure; *wide is the path as the
// system takes it.
static HANDLE open_to_look(const char *path, DWORD flags, std::wstring *wide) {
    if (plat_hook_fails(PLAT_OP_STAT, path) || plat_wide_path(path, wide))
        return INVALID_HANDLE_VALUE;
    HANDLE h = CreateFileW(wide->c_str(), 0, SHARE_ALL, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        fail_last_error();
    return h;
}

// The result is for telling whether two paths name one file, so its case is folded.
int plat_real_path(const char *path, std::string *out) {
    std::wstring wide;
    HANDLE h = open_to_look(path, 0, &wide);
    if (h == INVALID_HANDLE_VALUE)
        return 1;
    std::wstring real;
    int failed = final_path(h, &real);
    CloseHandle(h);
    if (failed && full_path(wide.c_str(), &real) != 0)
        return 1;
    fold_case(&real);
    return plat_from_wide(real.data(), real.size(), out);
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
    if (!GetFileInformationByHandle(f->os.h, &info)) {
        DWORD code = GetLastError();
        plat_free(pin);
        return plat_fail_with(errno_of(code));
    }
    identity_of(info, &pin->id);
    *out = pin;
    return 0;
}

// Opens the file at the path for renaming and checks that it is the pinned one; the handle, or
// INVALID_HANDLE_VALUE with errno (ESTALE for another file or none).
static HANDLE open_pinned(const plat_pin *pin, const char *path) {
    std::wstring wide;
    if (plat_wide_path(path, &wide))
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
    if (plat_hook_fails(PLAT_OP_STAT, path))
        return 1;
    pin->h = open_pinned(pin, path);
    return pin->h == INVALID_HANDLE_VALUE;
}

int plat_rename_pinned(plat_pin *pin, const char *from, const char *to, int replace) {
    if (pin->h == INVALID_HANDLE_VALUE && plat_ask_hook(PLAT_OP_STAT, from) != 0)
        return replace ? plat_rename_replace(from, to) : plat_rename_noreplace(from, to);
    if (plat_hook_fails(PLAT_OP_RENAME, from))
        return 1;
    std::wstring wide, full;
    if (plat_wide_path(to, &wide) || full_path(wide.c_str(), &full))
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
        return plat_fail_with(errno_of(code));
    return 0;
}

// The rename went through the pinned handle: what it moved is the pinned file.
int plat_pin_shown_at(const plat_pin *pin, const char *path) {
    (void)pin;
    (void)path;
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
    // What stands at the path itself: a link is not followed.
    std::wstring wide;
    HANDLE h = open_to_look(path, FILE_FLAG_OPEN_REPARSE_POINT, &wide);
    if (h == INVALID_HANDLE_VALUE)
        return 1;
    BY_HANDLE_FILE_INFORMATION info;
    BOOL ok = GetFileInformationByHandle(h, &info);
    DWORD code = GetLastError();
    CloseHandle(h);
    if (!ok)
        return plat_fail_with(errno_of(code));
    identity_of(info, id);
    return 0;
}

plat_path_kind_t plat_path_kind(const char *path) {
    std::wstring wide;
    HANDLE h = open_to_look(path, FILE_FLAG_OPEN_REPARSE_POINT, &wide);
    if (h == INVALID_HANDLE_VALUE)
        return errno == ENOENT ? PLAT_PATH_NONE : PLAT_PATH_FAILED;
    BY_HANDLE_FILE_INFORMATION info;
    BOOL ok = GetFileInformationByHandle(h, &info);
    DWORD code = GetLastError();
    DWORD type = GetFileType(h);
    CloseHandle(h);
    if (!ok) {
        plat_fail_with(errno_of(code));
        return PLAT_PATH_FAILED;
    }
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return PLAT_PATH_FILE; // a link: what it points at is not looked at
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        errno = EISDIR;
        return PLAT_PATH_OTHER;
    }
    if (type != FILE_TYPE_DISK) {
        errno = EINVAL;
        return PLAT_PATH_OTHER;
    }
    return PLAT_PATH_FILE;
}

// A rename of the file needs it opened for deletion, and a rename over it needs, besides, that
// no one has it open at all (sharing deletion or not): an open for deletion that shares nothing
// asks both at once, and fails with a sharing violation while any other handle of the file is
// open, as editors and mod managers keep them. The tool itself holds none at this point.
int plat_check_replace(const char *path) {
    if (plat_ask_hook(PLAT_OP_STAT, path) != 0)
        return 0;
    std::wstring wide;
    if (plat_wide_path(path, &wide))
        return 0;
    HANDLE h = CreateFileW(wide.c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        if (code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED ||
            code == ERROR_WRITE_PROTECT)
            return plat_fail_with(errno_of(code));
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
    uint64_t hash;
};

// The locks this process holds. A mutex taken again by the thread that owns it is granted at
// once; a second take of a lock this process holds must fail as another run's take would.
static std::mutex held_mutex;
static std::vector<uint64_t> held;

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
    if (plat_hook_fails(PLAT_OP_STAT, path))
        return 1;
    std::wstring wide, full;
    if (plat_wide_path(path, &wide) || full_path(wide.c_str(), &full))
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
        return plat_fail_with(EAGAIN);
    }
    {
        std::lock_guard<std::mutex> hold(held_mutex);
        if (std::find(held.begin(), held.end(), h) != held.end()) {
            ReleaseMutex(m);
            CloseHandle(m);
            return plat_fail_with(EAGAIN);
        }
        held.push_back(h);
    }
    plat_lock *lock = (plat_lock *)plat_alloc(sizeof(plat_lock));
    lock->mutex = m;
    lock->hash = h;
    *out = lock;
    return 0;
}

void plat_unlock_file(plat_lock *lock) {
    if (lock == nullptr)
        return;
    int saved = errno;
    {
        std::lock_guard<std::mutex> hold(held_mutex);
        auto it = std::find(held.begin(), held.end(), lock->hash);
        if (it != held.end())
            held.erase(it);
    }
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
    if (plat_to_wide(p, n, CP_UTF8, out) == 0)
        return n;
    n = 0;
    while (p[n] && p[n] != '\\' && p[n] != '/')
        n += IsDBCSLeadByteEx(CP_ACP, (BYTE)p[n]) && p[n + 1] ? 2 : 1;
    return plat_to_wide(p, n, CP_ACP, out) == 0 ? n : 0;
}

// The file system takes "\\" and "/" alike and ignores the case of names: the path to open is
// the path as written, in UTF-8. An include name comes in the bytes of its LTX file, which in a
// file written in an 8-bit code page are not UTF-8: each name of the path is converted on its
// own, so that the folders of a named file (UTF-8) and of an include (the code page) each read
// right. The hook is still asked, as for every look at the file system.
void plat_find_file(const char *path, std::string *out) {
    (void)plat_ask_hook(PLAT_OP_STAT, path);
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
    if (failed || plat_from_wide(wide.data(), wide.size(), out))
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

// Not ExitProcess: it detaches every library first, and can wait for ever on a lock that a
// thread it stopped held.
void plat_die_interrupted(void) {
    fflush(stdout);
    fflush(stderr);
    plat_end_now(1);
}

void plat_raise_interrupt(int sig) {
    on_console_event(sig == SIGINT ? CTRL_C_EVENT : CTRL_BREAK_EVENT);
}

void plat_end_now(int status) {
    TerminateProcess(GetCurrentProcess(), (UINT)status);
    ExitProcess((UINT)status); // not reached
}

// Windows has no signals: the process is terminated with the status a shell gives a SIGKILL.
void plat_kill_self(void) {
    TerminateProcess(GetCurrentProcess(), 128 + 9);
    ExitProcess(128 + 9); // not reached
}

const char *plat_move_command(void) {
    return "move /y";
}

std::string plat_self_path(const char *argv0) {
    if (strchr(argv0, '/') || strchr(argv0, '\\'))
        return argv0;
    if (plat_ask_hook(PLAT_OP_STAT, argv0) != 0)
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
    if (plat_from_wide(buf.data(), buf.size(), &path))
        return argv0;
    return path;
}
