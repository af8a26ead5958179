// The POSIX implementation of the platform layer's OS services.
//
// It needs Linux, for these calls: renameat2 with RENAME_NOREPLACE (a rename that never replaces,
// with a link-and-unlink fallback only where the file system refuses the flag), O_PATH and
// /proc/self/fd (a file's canonical path from one open, with realpath as the fallback where
// /proc is not there), /proc/self/exe (the tool's own path), MADV_POPULATE_WRITE (the
// prefault hint, compiled out where the headers lack it) and sync_file_range (the start of a new
// text's writeback before its close, a hint compiled out elsewhere). The rest is POSIX, but for
// flock, which the BSDs and macOS have as well.
//
// Files are plain descriptors, read and written as bytes; the record, the write buffer and the
// hook's questions are shared with the Windows implementation (file.h).
#include "platform/console.h"
#include "platform/file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <map>
#include <mutex>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// Closes a descriptor and frees the record that held it, keeping errno: for what is given up.
static void close_and_free(int fd, void *record) {
    int saved = errno;
    close(fd);
    plat_free(record);
    errno = saved;
}

// open, again as long as a signal interrupts it.
static int open_retrying(const char *path, int flags, mode_t mode) {
    int fd;
    do {
        fd = open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// --- reading ---------------------------------------------------------------------------------

int plat_open_read(const char *path, plat_file **out) {
    if (plat_hook_fails(PLAT_OP_OPEN, path))
        return 1;
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the file is refused
    // below anyway unless it is a regular file, and reads of a regular file never wait, so the
    // flag is left set (clearing it would cost two more system calls for every file).
    int fd = open_retrying(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0);
    if (fd < 0)
        return 1;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int err = errno;
        close(fd);
        return plat_fail_with(err);
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return plat_fail_with(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    }
    plat_file *f = plat_new_file(path, 0);
    f->os.fd = fd;
    f->os.mode = st.st_mode;
    f->os.size = st.st_size;
    f->os.uid = st.st_uid;
    f->os.gid = st.st_gid;
    f->stamp.id.dev = (uint64_t)st.st_dev;
    f->stamp.id.ino = (uint64_t)st.st_ino;
    f->stamp.size = (uint64_t)st.st_size;
    f->stamp.mtime_sec = (int64_t)st.st_mtim.tv_sec;
    f->stamp.mtime_nsec = (int64_t)st.st_mtim.tv_nsec;
    f->stamp.ctime_sec = (int64_t)st.st_ctim.tv_sec;
    f->stamp.ctime_nsec = (int64_t)st.st_ctim.tv_nsec;
    *out = f;
    return 0;
}

int plat_read(plat_file *f, char *buf, size_t cap, size_t *got) {
    *got = 0;
    if (plat_hook_fails(PLAT_OP_READ, f->path))
        return 1;
    // A regular file read short at or past its size is at its end: the read that would only
    // say so is saved (one system call for every file). Not for a size of 0, which files of
    // the kernel's own (/proc) report whatever they hold.
    plat_os_file *os = &f->os;
    if (os->at_end)
        return 0;
    ssize_t n;
    do {
        n = read(os->fd, buf, cap);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return 1;
    *got = (size_t)n;
    os->pos += n;
    if ((size_t)n < cap && os->size > 0 && os->pos >= os->size)
        os->at_end = 1;
    return 0;
}

// --- writing ---------------------------------------------------------------------------------

// The process's effective ids and umask, asked of the OS once: they do not change during a run.
struct process_ids {
    uid_t euid;
    gid_t egid;
    mode_t umask;
};

static process_ids read_own_ids(void) {
    process_ids ids;
    ids.euid = geteuid();
    ids.egid = getegid();
    ids.umask = umask(0); // the only way to read it is to set it: put it back at once
    umask(ids.umask);
    return ids;
}

// Read once, by the first thread that asks (threads that ask meanwhile wait for it): two
// threads setting the umask to read it at once could leave it 0.
static const process_ids &own_ids(void) {
    static const process_ids ids = read_own_ids();
    return ids;
}

int plat_create_excl(const char *path, const plat_file *like, plat_file **out) {
    if (plat_hook_fails(PLAT_OP_CREATE, path))
        return 1;
    // O_EXCL with O_NOFOLLOW: whatever stands at the path, a dangling link included, makes
    // the create fail instead of being written through.
    mode_t mode = like ? like->os.mode & 0777 : 0666;
    int fd =
        open_retrying(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
    if (fd < 0)
        return 1;
    if (like) {
        // A run as root keeps the user's ownership where it can; the permission bits are set
        // after it, because a change of owner may clear some of them. Without a change of
        // owner, the bits the open gave are already right unless the umask took some away.
        const process_ids &ids = own_ids();
        int chowned = 0;
        if (ids.euid == 0 && (like->os.uid != ids.euid || like->os.gid != ids.egid)) {
            (void)!fchown(fd, like->os.uid, like->os.gid);
            chowned = 1;
        }
        if ((chowned || (mode & ids.umask) != 0) && fchmod(fd, mode) != 0) {
            int err = errno;
            close(fd);
            unlink(path);
            return plat_fail_with(err);
        }
    }
    *out = plat_new_file(path, 1);
    (*out)->os.fd = fd;
    return 0;
}

int plat_os_write_all(plat_file *f, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(f->os.fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        if (w == 0)
            return plat_fail_with(EIO);
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

void plat_os_start_writeback(plat_file *f) {
#if defined(__linux__) && defined(SYNC_FILE_RANGE_WRITE)
    // Submits the file's dirty pages for write and returns; with delayed allocation this is
    // where their blocks are allocated. No wait, no flush of the disk's cache: not an fsync.
    int saved = errno;
    (void)sync_file_range(f->os.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    errno = saved;
#else
    (void)f;
#endif
}

// A close interrupted by a signal has closed the descriptor all the same.
int plat_os_close(plat_file *f) {
    return close(f->os.fd) != 0 && errno != EINTR;
}

// --- memory --------------------------------------------------------------------------------

void plat_prefault(void *p, size_t n) {
#ifdef MADV_POPULATE_WRITE
    uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    uintptr_t start = ((uintptr_t)p + page - 1) & ~(page - 1);
    uintptr_t end = ((uintptr_t)p + n) & ~(page - 1);
    if (end > start) {
        // Fails on kernels before 5.14 (EINVAL): the pages are then faulted in as they are used.
        (void)madvise((void *)start, end - start, MADV_POPULATE_WRITE);
    }
#else
    (void)p;
    (void)n;
#endif
}

// --- names -----------------------------------------------------------------------------------

// The errors with which a file system says it cannot rename without replacing, as opposed to
// saying that this rename fails.
static int noreplace_unsupported(int err) {
    return err == EINVAL || err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP;
}

// The fallback where RENAME_NOREPLACE is refused: a hard link fails with EEXIST when the
// target exists, and unlinking the old name finishes the move. Neither step follows a
// symbolic link, so a link is moved as itself.
static int rename_by_link(const char *from, const char *to) {
    if (plat_hook_fails(PLAT_OP_LINK, to))
        return 1;
    if (link(from, to) != 0)
        return 1;
    if (plat_hook_fails(PLAT_OP_REMOVE, from) || unlink(from) != 0) {
        int err = errno;
        unlink(to);
        return plat_fail_with(err);
    }
    return 0;
}

int plat_rename_noreplace(const char *from, const char *to) {
    int err = plat_ask_hook(PLAT_OP_RENAME, from);
    if (!err) {
        if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
            return 0;
        err = errno;
    }
    if (noreplace_unsupported(err))
        return rename_by_link(from, to);
    return plat_fail_with(err);
}

int plat_rename_replace(const char *from, const char *to) {
    if (plat_hook_fails(PLAT_OP_RENAME, from))
        return 1;
    return rename(from, to) != 0;
}

int plat_link_noreplace(const char *from, const char *to) {
    int err = plat_ask_hook(PLAT_OP_LINK, to);
    if (!err) {
        if (link(from, to) == 0)
            return 0;
        err = errno;
    }
    // No hard links on the file system (FAT, some network shares) among them.
    return plat_fail_with(plat_link_unsupported(err) ? ENOTSUP : err);
}

int plat_remove(const char *path) {
    if (plat_hook_fails(PLAT_OP_REMOVE, path))
        return 1;
    return unlink(path) != 0;
}

static void identity_of(const struct stat &st, plat_file_id *id) {
    id->dev = (uint64_t)st.st_dev;
    id->ino = (uint64_t)st.st_ino;
}

// A second descriptor of the written file keeps its inode in use after the writer's is
// closed, so no new file can be given its number.
struct plat_pin {
    int fd;
    plat_file_id id;
};

int plat_pin_file(const plat_file *f, plat_pin **out) {
    plat_pin *pin = (plat_pin *)plat_alloc(sizeof(plat_pin));
    struct stat st;
    pin->fd = fcntl(f->os.fd, F_DUPFD_CLOEXEC, 0);
    if (pin->fd < 0) {
        plat_free(pin);
        return 1;
    }
    if (fstat(pin->fd, &st) != 0) {
        close_and_free(pin->fd, pin);
        return 1;
    }
    identity_of(st, &pin->id);
    *out = pin;
    return 0;
}

// The second descriptor holds the file already.
int plat_pin_hold(plat_pin *pin, const char *path) {
    (void)pin;
    (void)path;
    return 0;
}

int plat_rename_pinned(plat_pin *pin, const char *from, const char *to, int replace) {
    // There is no rename of an open file by its descriptor: the name is checked instead, at the
    // last moment.
    int err = plat_ask_hook(PLAT_OP_STAT, from);
    struct stat st;
    if (!err && lstat(from, &st) != 0)
        err = errno == ENOENT ? ESTALE : errno;
    if (!err && ((uint64_t)st.st_dev != pin->id.dev || (uint64_t)st.st_ino != pin->id.ino))
        err = ESTALE;
    // A look that fails for another reason tells nothing; the rename goes ahead.
    if (err == ESTALE)
        return plat_fail_with(err);
    return replace ? plat_rename_replace(from, to) : plat_rename_noreplace(from, to);
}

int plat_pin_shown_at(const plat_pin *pin, const char *path) {
    if (plat_hook_fails(PLAT_OP_STAT, path))
        return 1;
    struct stat st;
    if (lstat(path, &st) != 0)
        return 1;
    if ((uint64_t)st.st_dev != pin->id.dev || (uint64_t)st.st_ino != pin->id.ino)
        return plat_fail_with(ESTALE);
    return 0;
}

void plat_unpin(plat_pin *pin) {
    if (pin != nullptr)
        close_and_free(pin->fd, pin);
}

int plat_path_identity(const char *path, plat_file_id *id) {
    if (plat_hook_fails(PLAT_OP_STAT, path))
        return 1;
    struct stat st;
    if (lstat(path, &st) != 0)
        return 1;
    identity_of(st, id);
    return 0;
}

plat_path_kind_t plat_path_kind(const char *path) {
    if (plat_hook_fails(PLAT_OP_STAT, path))
        return PLAT_PATH_FAILED;
    struct stat st;
    if (lstat(path, &st) != 0)
        return errno == ENOENT ? PLAT_PATH_NONE : PLAT_PATH_FAILED;
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))
        return PLAT_PATH_FILE;
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return PLAT_PATH_OTHER;
}

// The folder part of a path, "." for a bare name.
static std::string folder_of(const char *path) {
    const char *slash = strrchr(path, '/');
    if (!slash)
        return ".";
    if (slash == path)
        return "/";
    return std::string(path, (size_t)(slash - path));
}

// What plat_check_replace learned of a folder it looked at. A run names many files of each of
// its folders, often not one after the other, and a folder's permissions do not change under it:
// each folder is looked at once per run.
struct folder_facts {
    int err;    // what writing the folder fails with, 0 when it may be written
    int sticky; // the folder is sticky and neither this process's nor root's to rule
};

int plat_check_replace(const char *path) {
    if (plat_ask_hook(PLAT_OP_STAT, path) != 0)
        return 0;
    // Asked on the threads that prepare files: the folders looked at are shared under a lock,
    // taken only around a look-up and a merge of a node made outside it, so that nothing
    // allocates while it is held.
    static std::mutex known_lock;
    static std::map<std::string, folder_facts> known;
    std::string folder = folder_of(path);
    folder_facts last = {0, 0};
    int found;
    {
        std::lock_guard<std::mutex> hold(known_lock);
        auto it = known.find(folder);
        found = it != known.end();
        if (found)
            last = it->second;
    }
    if (!found) {
        // Renaming a name and making a new one both write the folder.
        if (faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
            last.err = errno == EACCES || errno == EROFS ? errno : 0;
        } else {
            struct stat dir;
            uid_t euid = own_ids().euid;
            last.sticky = stat(folder.c_str(), &dir) == 0 && (dir.st_mode & S_ISVTX) && euid != 0 &&
                          euid != dir.st_uid;
        }
        std::map<std::string, folder_facts> one;
        one.emplace(folder, last);
        std::lock_guard<std::mutex> hold(known_lock);
        known.merge(one);
    }
    if (last.err)
        return plat_fail_with(last.err);
    // In a sticky folder only the file's owner, the folder's owner or root may rename or
    // replace a name.
    struct stat file;
    if (last.sticky && lstat(path, &file) == 0 && file.st_uid != own_ids().euid)
        return plat_fail_with(EPERM);
    return 0;
}

// A flock lock on a descriptor of its own: it belongs to that open file, so no other open of
// the file (the rewrite's own reads included) releases it, and it ends with the process.
struct plat_lock {
    int fd;
};

// What flock fails with where the file system keeps no locks (some network and FUSE file
// systems): all of it is told as ENOLCK.
static int no_locks_here(int err) {
#if ENOTSUP != EOPNOTSUPP
    if (err == ENOTSUP)
        return 1;
#endif
    return err == EOPNOTSUPP || err == ENOLCK || err == EINVAL;
}

int plat_lock_file(const char *path, plat_lock **out) {
    if (plat_hook_fails(PLAT_OP_STAT, path))
        return 1;
    // The name may be given to another file between the open and the lock (a run that has just
    // finished puts its new text there): the lock counts only when the name still shows the
    // file locked, else the new file is tried.
    for (int attempt = 0; attempt < 8; attempt++) {
        int fd = open_retrying(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0);
        if (fd < 0)
            return 1;
        int r;
        do {
            r = flock(fd, LOCK_EX | LOCK_NB);
        } while (r != 0 && errno == EINTR);
        if (r != 0) {
            int err = errno;
            if (err == EWOULDBLOCK)
                err = EAGAIN;
            else if (no_locks_here(err))
                err = ENOLCK;
            close(fd);
            return plat_fail_with(err);
        }
        struct stat held, named;
        if (fstat(fd, &held) == 0 && stat(path, &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            plat_lock *lock = (plat_lock *)plat_alloc(sizeof(plat_lock));
            lock->fd = fd;
            *out = lock;
            return 0;
        }
        close(fd);
    }
    return plat_fail_with(EAGAIN);
}

void plat_unlock_file(plat_lock *lock) {
    if (lock != nullptr)
        close_and_free(lock->fd, lock);
}

int plat_real_path(const char *path, std::string *out) {
    if (plat_hook_fails(PLAT_OP_STAT, path))
        return 1;
    // The kernel names an open file by its canonical path: an open, a readlink and a close,
    // where realpath asks about every component of the path in turn. realpath is the fallback
    // where /proc is not there.
    int fd = open(path, O_PATH | O_CLOEXEC);
    if (fd < 0)
        return 1;
    char link[32];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char buf[4096];
    ssize_t n = readlink(link, buf, sizeof buf);
    close(fd);
    if (n > 0 && (size_t)n < sizeof buf && buf[0] == '/') {
        out->assign(buf, (size_t)n);
        return 0;
    }
    char *real = realpath(path, nullptr);
    if (!real)
        return 1;
    out->assign(real);
    free(real);
    return 0;
}

static int exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

static char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
}

static int same_ignoring_case(const char *a, const std::string &b) {
    size_t i = 0;
    for (; a[i] && i < b.size(); i++) {
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return 0;
    }
    return a[i] == '\0' && i == b.size();
}

// The first entry of the folder, in byte order, whose name equals `name` but for the case of
// ASCII letters. 0 when there is none or the folder cannot be read.
static int match_in_folder(const std::string &folder, const std::string &name, std::string *found) {
    DIR *d = opendir(folder.empty() ? "." : folder.c_str());
    if (!d)
        return 0;
    std::vector<std::string> matches;
    while (struct dirent *e = readdir(d)) {
        if (same_ignoring_case(e->d_name, name))
            matches.push_back(e->d_name);
    }
    closedir(d);
    if (matches.empty())
        return 0;
    *found = *std::min_element(matches.begin(), matches.end());
    return 1;
}

void plat_find_file(const char *path, std::string *out) {
    std::string written(path);
    std::replace(written.begin(), written.end(), '\\', '/');
    *out = written;
    if (plat_ask_hook(PLAT_OP_STAT, path) != 0 || exists(written))
        return;
    // Keep the leading part that exists as written; from the first component that does not,
    // take each one from its folder's listing.
    std::string built;
    size_t pos = 0;
    if (!written.empty() && written[0] == '/') {
        built = "/";
        pos = 1;
    }
    int walking = 0;
    while (pos <= written.size()) {
        size_t slash = written.find('/', pos);
        size_t end = slash == std::string::npos ? written.size() : slash;
        std::string part = written.substr(pos, end - pos);
        if (!part.empty()) {
            if (!walking && exists(built + part)) {
                built += part;
            } else {
                walking = 1;
                std::string found;
                if (!match_in_folder(built, part, &found))
                    return;
                built += found;
            }
        }
        if (slash == std::string::npos)
            break;
        built += '/';
        pos = slash + 1;
    }
    *out = built;
}

// --- process ---------------------------------------------------------------------------------

// The first request to stop, 0 before it. An atomic (lock-free, so safe in a handler) because
// worker threads read it while the handler may run on any thread.
static std::atomic<int> caught_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "a handler may set it");

static void on_stop_signal(int sig) {
    int none = 0;
    caught_signal.compare_exchange_strong(none, sig);
}

void plat_catch_interrupts(void) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        // A signal ignored at start (nohup, a background job) stays ignored, as shells expect.
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        sigaction(sig, &sa, nullptr);
    }
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}

int plat_interrupted(void) {
    return caught_signal != 0;
}

void plat_die_interrupted(void) {
    int sig = caught_signal != 0 ? caught_signal.load() : SIGINT;
    fflush(stdout);
    fflush(stderr);
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    _exit(128 + sig); // not reached: the default action of these signals ends the process
}

void plat_raise_interrupt(int sig) {
    raise(sig);
}

void plat_end_now(int status) {
    _exit(status);
}

void plat_kill_self(void) {
    raise(SIGKILL);
    _exit(128 + SIGKILL); // not reached: SIGKILL cannot be caught
}

const char *plat_move_command(void) {
    return "mv -f";
}

// A path that holds a folder is the tool's own, unless it is a symbolic link: then the system
// tells where the executable is, as for a bare name, so that the settings are found beside the
// executable however it is started. (A look at the tool itself, not at a user's file: no hook.)
std::string plat_self_path(const char *argv0) {
    struct stat st;
    if ((strchr(argv0, '/') || strchr(argv0, '\\')) &&
        (lstat(argv0, &st) != 0 || !S_ISLNK(st.st_mode)))
        return argv0;
    if (plat_ask_hook(PLAT_OP_STAT, "/proc/self/exe") != 0)
        return argv0;
    std::string buf(256, '\0');
    for (;;) {
        ssize_t n = readlink("/proc/self/exe", &buf[0], buf.size());
        if (n < 0)
            return argv0;
        if ((size_t)n < buf.size()) {
            buf.resize((size_t)n);
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

// Text is bytes here: it reaches the terminal, file or pipe as it stands.
void plat_put_text(const char *text, size_t len) {
    fwrite(text, 1, len, stdout);
}

// A terminal's window outlives the process: nothing to wait for.
void plat_console_init(void) {}

void plat_allocator_init(void) {
#if defined(__GLIBC__)
    mallopt(M_TOP_PAD, 16 * 1024 * 1024);
#endif
}

// Arguments are bytes, as the user's shell passed them.
int plat_args(int *argc, char ***argv) {
    (void)argc;
    (void)argv;
    return 0;
}

int plat_expand_args(int argc, char **argv, std::vector<std::string> *out) {
    out->clear();
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        if (!strpbrk(arg, "*?") || plat_ask_hook(PLAT_OP_STAT, arg) != 0) {
            out->push_back(arg);
            continue;
        }
        // A backslash is a directory separator to a Windows user, not an escape.
        glob_t g;
        memset(&g, 0, sizeof g);
        int r = glob(arg, GLOB_NOESCAPE, nullptr, &g);
        if (r == GLOB_NOSPACE)
            plat_out_of_memory();
        if (r != 0 || g.gl_pathc == 0) {
            out->push_back(arg);
        } else {
            size_t first = out->size();
            for (size_t k = 0; k < g.gl_pathc; k++)
                out->push_back(g.gl_pathv[k]);
            // glob sorts by the locale's collation; by bytes is what the tool promises.
            std::sort(out->begin() + (long)first, out->end());
        }
        globfree(&g);
    }
    return 0;
}
