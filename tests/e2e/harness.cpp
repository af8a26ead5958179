// The end-to-end harness: temporary trees, and the tool run in one with fork and exec (no
// shell, so wildcard arguments reach the tool unexpanded), both output streams captured.
#include "tests/e2e/harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <locale.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char **environ;

#ifndef TARNVEL_TOOL
#define TARNVEL_TOOL ""
#endif
#ifndef TARNVEL_TEST_TOOL
#define TARNVEL_TEST_TOOL ""
#endif

static std::string env_or(const char *name, const char *fallback) {
    const char *v = getenv(name);
    return v && *v ? v : fallback;
}

std::string e2e_tool_binary(const e2e_options &opts) {
    if (opts.test_build)
        return env_or("TARNVEL_E2E_TEST_TOOL", TARNVEL_TEST_TOOL);
    return env_or("TARNVEL_E2E_TOOL", TARNVEL_TOOL);
}

bool e2e_native(void) {
    return env_or("TARNVEL_E2E_TOOL", "").empty() && env_or("TARNVEL_E2E_TEST_TOOL", "").empty() &&
           env_or("TARNVEL_E2E_RUNNER", "").empty();
}

// --- A Windows build -------------------------------------------------------------------------
// Every way in which a Windows build of the tool rightly differs from the native one is made
// up for here and nowhere else, so that a case states one expectation (see harness.h).

bool e2e_windows(void) {
    std::string tool = e2e_tool_binary();
    return tool.size() > 4 && tool.compare(tool.size() - 4, 4, ".exe") == 0;
}

// A path of the tree: a relative Windows path names the file the tool opens for it.
static std::string tree_path(const e2e_tree *t, const std::string &rel) {
    std::string path = t->dir + "/" + rel;
    if (e2e_windows())
        std::replace(path.begin() + (long)t->dir.size(), path.end(), '\\', '/');
    return path;
}

std::string e2e_abs_path(const e2e_tree *t, const std::string &rel) {
    if (!e2e_windows())
        return t->dir + "/" + rel;
    // Wine's drive Z: is the root of the file system.
    std::string path = "Z:" + t->dir + "\\" + rel;
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

bool e2e_locale_installed(const std::string &name) {
    locale_t loc = newlocale(LC_ALL_MASK, name.c_str(), (locale_t)0);
    if (loc)
        freelocale(loc);
    return loc != (locale_t)0;
}

std::string e2e_reason(int err) {
    return std::string(": ") + strerror(err) + "\n";
}

std::string e2e_unmatched_pattern_text(void) {
    return e2e_reason(e2e_windows() ? EINVAL : ENOENT);
}

// An absolute path of this machine as the tool under test writes it: on Windows Wine's drive
// Z:, the root of the file system, with "\\".
static std::string tool_path_of(const std::string &path) {
    if (!e2e_windows())
        return path;
    std::string out = "Z:" + path;
    std::replace(out.begin(), out.end(), '/', '\\');
    return out;
}

// Where the test build writes its operation counts: beside the tree, so that no snapshot of
// the tree sees it.
static std::string count_file(const e2e_tree *t) {
    return t->dir + ".counts";
}

// The tool's file in the tree, relative to it: Windows runs programs by their ".exe" name.
static std::string tool_file(const e2e_options &opts) {
    std::string dir = opts.tool_dir.empty() ? "" : opts.tool_dir + "/";
    return dir + (e2e_windows() ? opts.tool_name + ".exe" : opts.tool_name);
}

// The runtime numbers the errors above ERANGE (34) in its own way; up to there both agree.
static long runtime_errno(long err) {
    switch (err) {
    case EDEADLK:
        return 36;
    case ENAMETOOLONG:
        return 38;
    case ENOLCK:
        return 39;
    case ENOSYS:
        return 40;
    case ENOTEMPTY:
        return 41;
    case EILSEQ:
        return 42;
    default:
        return err;
    }
}

static void replace_all(std::string *s, const std::string &from, const std::string &to) {
    for (size_t at = s->find(from); at != std::string::npos; at = s->find(from, at + to.size()))
        s->replace(at, from.size(), to);
}

// A stream written in text mode: each LF must have come as CR LF; the result keeps the LF.
static void from_text_mode(std::string *s, const char *stream) {
    std::string lf;
    bool bare_lf = false;
    for (size_t i = 0; i < s->size(); i++) {
        char c = (*s)[i];
        if (c == '\r' && i + 1 < s->size() && (*s)[i + 1] == '\n')
            continue;
        if (c == '\n' && (i == 0 || (*s)[i - 1] != '\r'))
            bare_lf = true;
        lf += c;
    }
    EXPECT_FALSE(bare_lf) << stream << " has a line break without CR: " << *s;
    *s = lf;
}

// Wine draws a console on a terminal with control sequences of its own (the cursor hidden and
// shown around each write): they are no text of the tool's.
static void drop_terminal_controls(std::string *s) {
    std::string text;
    for (size_t i = 0; i < s->size(); i++) {
        if ((*s)[i] != '\x1b' || i + 1 == s->size()) {
            text += (*s)[i];
        } else if ((*s)[i + 1] == '[') { // CSI: parameters up to a final byte in @ ... ~
            i += 2;
            while (i < s->size() && ((*s)[i] < 0x40 || (*s)[i] > 0x7e))
                i++;
        } else if ((*s)[i + 1] == ']') { // OSC: up to BEL
            i = s->find('\a', i);
            if (i == std::string::npos)
                i = s->size();
        } else {
            i++;
        }
    }
    *s = text;
}

// Reads a Windows run's streams as the native build writes them.
static void from_windows(const e2e_tree *t, const e2e_options &opts, e2e_result *r) {
    if (opts.console)
        drop_terminal_controls(&r->out);
    from_text_mode(&r->out, "standard output");
    from_text_mode(&r->err, "standard error");
    // The settings path comes from the tool's own path, which the runtime makes absolute.
    std::string settings =
        (opts.tool_dir.empty() ? "" : opts.tool_dir + "/") + opts.tool_name + ".ltx";
    replace_all(&r->out, e2e_abs_path(t, settings), "./" + settings);
    replace_all(&r->err, e2e_abs_path(t, settings), "./" + settings);
    // Wine turns a write over RLIMIT_FSIZE into ERROR_GEN_FAILURE, which the runtime counts as
    // EACCES; Windows itself has no such limit. The system's text ends its message's line on
    // standard output.
    std::string refused = e2e_reason(EACCES);
    size_t at = r->out.find(refused);
    if (opts.fsize_limit >= 0 && at != std::string::npos)
        r->out.replace(at, refused.size(), e2e_reason(EFBIG));
}

void e2e_tree_create(e2e_tree *t) {
    std::string tmpl = env_or("TMPDIR", "/tmp") + "/tarnvel-e2e-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(&tmpl[0])) << strerror(errno);
    char *real = realpath(tmpl.c_str(), nullptr);
    ASSERT_NE(nullptr, real);
    t->dir = real;
    free(real);
}

static int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    return remove(path);
}

void e2e_tree_destroy(e2e_tree *t) {
    if (t->dir.empty())
        return;
    nftw(t->dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    t->dir.clear();
}

static void make_parents(const std::string &path) {
    for (size_t i = 1; i < path.size(); i++) {
        if (path[i] == '/')
            mkdir(path.substr(0, i).c_str(), 0755);
    }
}

static void write_file(const std::string &path, const std::string &bytes, mode_t mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
    ASSERT_EQ((ssize_t)bytes.size(), write(fd, bytes.data(), bytes.size())) << path;
    close(fd);
}

void e2e_write(const e2e_tree *t, const std::string &rel, const std::string &bytes) {
    std::string path = tree_path(t, rel);
    make_parents(path);
    write_file(path, bytes, 0644);
}

std::string e2e_read(const e2e_tree *t, const std::string &rel, bool *exists) {
    std::string bytes;
    int fd = open(tree_path(t, rel).c_str(), O_RDONLY | O_CLOEXEC);
    if (exists)
        *exists = fd >= 0;
    if (fd < 0)
        return bytes;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        bytes.append(buf, (size_t)n);
    close(fd);
    return bytes;
}

bool e2e_exists(const e2e_tree *t, const std::string &rel) {
    struct stat st;
    return lstat(tree_path(t, rel).c_str(), &st) == 0;
}

static void snapshot_dir(const e2e_tree *t, const std::string &rel,
                         std::map<std::string, std::string> *out) {
    std::string path = rel.empty() ? t->dir : t->dir + "/" + rel;
    DIR *d = opendir(path.c_str());
    if (!d)
        return;
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    }
    closedir(d);
    for (const std::string &name : names) {
        std::string child = rel.empty() ? name : rel + "/" + name;
        struct stat st;
        if (lstat((t->dir + "/" + child).c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode))
            snapshot_dir(t, child, out);
        else if (S_ISREG(st.st_mode))
            (*out)[child] = e2e_read(t, child);
    }
}

std::map<std::string, std::string> e2e_snapshot(const e2e_tree *t) {
    std::map<std::string, std::string> out;
    snapshot_dir(t, "", &out);
    return out;
}

std::string e2e_settings(const std::string &suffix, const std::string &num,
                         const std::string &inc) {
    return "[tarnvel]\nsuffix_format = " + suffix + "\nnum_sections = " + num +
           "\nweight_increment = " + inc + "\n";
}

// --- running the tool ------------------------------------------------------------------------

static std::vector<std::string> split_words(const std::string &s) {
    std::vector<std::string> words;
    std::istringstream in(s);
    std::string w;
    while (in >> w)
        words.push_back(w);
    return words;
}

static std::vector<std::string> child_environment(const e2e_tree *t, const e2e_options &opts) {
    std::vector<std::string> env;
    // The native tool reads no locale, and a runner's shell would only warn of one it lacks.
    bool windows_locale = !opts.locale.empty() && e2e_windows();
    for (char **e = environ; *e; e++) {
        if (strncmp(*e, "TARNVEL_TEST_", 13) == 0)
            continue;
        if (opts.via_path && strncmp(*e, "PATH=", 5) == 0)
            continue;
        if (windows_locale && (strncmp(*e, "LANG=", 5) == 0 || strncmp(*e, "LC_ALL=", 7) == 0))
            continue;
        env.push_back(*e);
    }
    if (opts.via_path)
        env.push_back("PATH=" + t->dir + ":" + env_or("PATH", "/usr/bin:/bin"));
    auto set_number = [&env](const char *name, long v) {
        if (v)
            env.push_back(std::string(name) + "=" + std::to_string(v));
    };
    set_number("TARNVEL_TEST_PIECE_SIZE", opts.piece_size);
    set_number("TARNVEL_TEST_FAIL_OP", opts.fail_op);
    set_number("TARNVEL_TEST_FAIL_OP_ALSO", opts.fail_op_also);
    set_number("TARNVEL_TEST_FAIL_ERRNO",
               e2e_windows() ? runtime_errno(opts.fail_errno) : opts.fail_errno);
    set_number("TARNVEL_TEST_FAIL_ALLOC", opts.fail_alloc);
    set_number("TARNVEL_TEST_FAIL_ALLOC_FROM", opts.fail_alloc_from);
    set_number("TARNVEL_TEST_RAISE", opts.raise_signal);
    set_number("TARNVEL_TEST_NO_LINKS", opts.no_links);
    set_number("TARNVEL_TEST_PASS", opts.pass);
    set_number("TARNVEL_TEST_RAISE_ALSO", opts.raise_also);
    set_number("TARNVEL_TEST_FAIL_THREADS", opts.fail_threads);
    if (!opts.fail_kind.empty())
        env.push_back("TARNVEL_TEST_FAIL_KIND=" + opts.fail_kind);
    if (!opts.fail_path.empty())
        env.push_back("TARNVEL_TEST_FAIL_PATH=" + opts.fail_path);
    if (!opts.plant.empty())
        env.push_back("TARNVEL_TEST_PLANT=" + opts.plant);
    if (!opts.remove.empty())
        env.push_back("TARNVEL_TEST_REMOVE=" + opts.remove);
    set_number("TARNVEL_TEST_KILL", opts.kill);
    if (!opts.spawn.empty())
        env.push_back("TARNVEL_TEST_SPAWN=" + opts.spawn);
    if (!opts.replace.empty())
        env.push_back("TARNVEL_TEST_REPLACE=" + opts.replace);
    if (!opts.hold.empty())
        env.push_back("TARNVEL_TEST_HOLD=" + opts.hold);
    if (!opts.edit.empty()) {
        env.push_back("TARNVEL_TEST_EDIT=" + opts.edit);
        env.push_back("TARNVEL_TEST_EDIT_TEXT=" + opts.edit_text);
        if (opts.edit_keep_time)
            env.push_back("TARNVEL_TEST_EDIT_KEEP_TIME=1");
    }
    if (opts.reread)
        env.push_back("TARNVEL_TEST_REREAD=1");
    if (opts.count_ops)
        env.push_back("TARNVEL_TEST_COUNT_FILE=" + tool_path_of(count_file(t)));
    if (windows_locale) {
        for (const char *name : {"LANG=", "LC_ALL="})
            env.push_back(name + opts.locale);
    }
    return env;
}

static std::vector<char *> c_strings(std::vector<std::string> &v) {
    std::vector<char *> out;
    for (std::string &s : v)
        out.push_back(&s[0]);
    out.push_back(nullptr);
    return out;
}

static void place_tool(const e2e_tree *t, const e2e_options &opts) {
    std::string binary = e2e_tool_binary(opts);
    ASSERT_FALSE(binary.empty()) << "no tool binary to run";
    std::string at = t->dir + "/" + tool_file(opts);
    make_parents(at);
    unlink(at.c_str());
    // A second name of the binary, not a symbolic link: the tool follows a link to its
    // executable to find its settings. Where the tree is on another file system, a copy.
    if (!opts.copy_tool && link(binary.c_str(), at.c_str()) == 0)
        return;
    int in = open(binary.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(in, 0) << binary << ": " << strerror(errno);
    std::string bytes;
    char buf[65536];
    ssize_t n;
    while ((n = read(in, buf, sizeof buf)) > 0)
        bytes.append(buf, (size_t)n);
    close(in);
    write_file(at, bytes, 0755);
}

// Reads the test build's count file into the result's counts and removes it. Counts that are
// missing or incomplete (a kind left out, a line cut short) fail the case here, with the raw
// output of the run, rather than reading as zeros and sending a fault to the wrong operation.
static void take_counts(const e2e_tree *t, e2e_result *r) {
    static const char *const kinds[] = {"open",   "read", "create", "write", "flush", "close",
                                        "rename", "link", "remove", "stat",  "alloc"};
    std::string path = count_file(t);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string text;
    char buf[4096];
    ssize_t n;
    while (fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, (size_t)n);
    if (fd >= 0)
        close(fd);
    unlink(path.c_str());
    bool complete = !text.empty() && text.back() == '\n';
    std::istringstream in(text);
    std::string pair;
    while (in >> pair) {
        size_t eq = pair.find('=');
        char *end = nullptr;
        long v = eq == std::string::npos ? -1 : strtol(pair.c_str() + eq + 1, &end, 10);
        if (v < 0 || end == pair.c_str() + eq + 1 || *end)
            complete = false;
        else
            r->counts[pair.substr(0, eq)] = v;
    }
    for (const char *kind : kinds)
        complete = complete && r->counts.count(kind) == 1;
    if (!complete) {
        ADD_FAILURE() << "no complete operation counts from the test build"
                      << (fd < 0 ? " (no count file)" : "") << "\ncount file: '" << text
                      << "'\nexit status: " << r->status << "\nstandard output: '" << r->out
                      << "'\nstandard error: '" << r->err << "'";
        r->counts.clear();
    }
}

// A terminal for standard output, as a pipe's two ends: [0] the side the harness reads, [1] the
// terminal the tool writes to. Its output is raw, so that line breaks arrive as they were
// written, and it does not echo the keys the harness types, which are no output of the tool's.
static int open_terminal(int ends[2]) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0)
        return -1;
    const char *name = grantpt(master) == 0 && unlockpt(master) == 0 ? ptsname(master) : nullptr;
    int slave = name ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    struct termios mode;
    if (slave < 0 || tcgetattr(slave, &mode) != 0) {
        close(master);
        if (slave >= 0)
            close(slave);
        return -1;
    }
    mode.c_oflag &= ~(tcflag_t)OPOST;
    mode.c_lflag &= ~(tcflag_t)ECHO;
    tcsetattr(slave, TCSANOW, &mode);
    ends[0] = master;
    ends[1] = slave;
    return 0;
}

// What one run of the tool may write, so that a runaway loop fails its case at once instead of
// filling the suite's memory or the disk: each output stream, and each file (the file-size
// limit of a run whose case sets none of its own).
static const size_t output_cap = (size_t)16 << 20;
static const rlim_t file_cap = (rlim_t)256 << 20;

enum drain_end { DRAINED, TIMED_OUT, TOO_MUCH_OUTPUT };

// Whether the text written to a terminal so far shows `what`, without the terminal's controls.
static bool shows(const std::string &written, const std::string &what) {
    std::string text = written;
    drop_terminal_controls(&text);
    return text.find(what) != std::string::npos;
}

// Reads both pipes until both are closed, so neither stream can fill up and stall the tool;
// stops early when the deadline passes or a stream passes output_cap. Once standard output
// holds key_after (when not empty), a key is typed on the terminal key_fd.
static drain_end drain(int out_fd, int err_fd, e2e_result *r, int timeout_s, int key_fd,
                       const std::string &key_after) {
    bool typed = key_after.empty();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string *sinks[2] = {&r->out, &r->err};
    int open_count = 2;
    char buf[65536];
    while (open_count > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return TIMED_OUT;
        int ready = poll(fds, 2, (int)left.count());
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return TIMED_OUT;
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || !fds[i].revents)
                continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, (size_t)n);
                if (sinks[i]->size() > output_cap)
                    return TOO_MUCH_OUTPUT;
                if (!typed && shows(r->out, key_after))
                    typed = write(key_fd, "x", 1) == 1;
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
                open_count--;
            }
        }
    }
    return DRAINED;
}

// One start of the tool: its status and raw output streams, as the runner left them.
static e2e_result run_once(const e2e_tree *t, const std::vector<std::string> &args,
                           const e2e_options &opts) {
    e2e_result r;
    place_tool(t, opts);
    unlink(count_file(t).c_str());
    std::string tool_path = opts.via_path ? opts.tool_name : "./" + tool_file(opts);
    std::vector<std::string> argv_s = split_words(env_or("TARNVEL_E2E_RUNNER", ""));
    bool runner = !argv_s.empty();
    if (opts.from_shell && e2e_windows()) {
        // cmd takes "/" for a switch: the tool goes by its bare name, found in the folder.
        argv_s.insert(argv_s.end(), {"cmd", "/c"});
        tool_path = tool_file(opts);
    }
    argv_s.push_back(runner || opts.argv0.empty() ? tool_path : opts.argv0);
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::string file = runner ? argv_s[0] : tool_path;
    std::vector<std::string> env_s = child_environment(t, opts);
    std::vector<char *> argv_c = c_strings(argv_s);
    std::vector<char *> env_c = c_strings(env_s);
    std::string path_env = opts.via_path ? t->dir + ":" + env_or("PATH", "/usr/bin:/bin") : "";

    int out_pipe[2], err_pipe[2];
    int in_terminal[2] = {-1, -1};
    if ((opts.console ? open_terminal(out_pipe) : pipe2(out_pipe, O_CLOEXEC)) != 0 ||
        pipe2(err_pipe, O_CLOEXEC) != 0 ||
        (opts.console_input && !opts.console && open_terminal(in_terminal) != 0)) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return r;
    }
    if (opts.console_input && opts.console) {
        in_terminal[0] = out_pipe[0];
        in_terminal[1] = out_pipe[1];
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int in_fd = opts.console_input ? in_terminal[1] : open("/dev/null", O_RDONLY);
        if (in_fd < 0 || dup2(in_fd, 0) < 0 || dup2(out_pipe[1], 1) < 0 ||
            dup2(err_pipe[1], 2) < 0 || chdir(t->dir.c_str()) != 0)
            _exit(127);
        // A test run in the background (a shard) would pass on ignored SIGINT and SIGHUP.
        signal(SIGINT, SIG_DFL);
        signal(SIGHUP, SIG_DFL);
        if (opts.ignored_signal)
            signal(opts.ignored_signal, SIG_IGN); // stays ignored across exec
        if (opts.umask >= 0)
            umask((mode_t)opts.umask);
        if (opts.stdout_closed) {
            int closed[2];
            if (pipe(closed) != 0 || close(closed[0]) != 0 || dup2(closed[1], 1) < 0)
                _exit(127);
        }
        {
            rlim_t limit = opts.fsize_limit >= 0 ? (rlim_t)opts.fsize_limit : file_cap;
            struct rlimit lim = {limit, limit};
            if (runner)
                signal(SIGXFSZ, SIG_IGN); // an ignored signal stays ignored across exec
            setrlimit(RLIMIT_FSIZE, &lim);
        }
        if (opts.stack_limit >= 0) {
            struct rlimit lim = {(rlim_t)opts.stack_limit, (rlim_t)opts.stack_limit};
            setrlimit(RLIMIT_STACK, &lim);
        }
        if (opts.nofile_limit >= 0) {
            struct rlimit lim = {(rlim_t)opts.nofile_limit, (rlim_t)opts.nofile_limit};
            setrlimit(RLIMIT_NOFILE, &lim);
        }
        if (opts.via_path)
            setenv("PATH", path_env.c_str(), 1); // execvpe searches the caller's PATH
        execvpe(file.c_str(), argv_c.data(), env_c.data());
        const char *msg = "e2e: exec failed\n";
        (void)!write(2, msg, strlen(msg));
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    // A terminal of its own for standard input stays open on this side until the run ends, so
    // that the tool never reads the end of its input.
    bool own_in_terminal = opts.console_input && !opts.console;
    if (own_in_terminal)
        close(in_terminal[1]);
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << strerror(errno);
        close(out_pipe[0]);
        close(err_pipe[0]);
        if (own_in_terminal)
            close(in_terminal[0]);
        return r;
    }
    int timeout_s = opts.timeout_s > 0
                        ? opts.timeout_s
                        : (int)strtol(env_or("TARNVEL_E2E_TIMEOUT", "120").c_str(), nullptr, 10);
    drain_end end = drain(out_pipe[0], err_pipe[0], &r, timeout_s, in_terminal[0], opts.key_after);
    bool finished = end == DRAINED;
    if (!finished)
        kill(pid, SIGKILL);
    close(out_pipe[0]);
    close(err_pipe[0]);
    if (own_in_terminal)
        close(in_terminal[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.status = finished && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.signal = finished && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    if (end == TIMED_OUT)
        ADD_FAILURE() << "the tool ran longer than " << timeout_s << " s and was killed";
    if (end == TOO_MUCH_OUTPUT)
        ADD_FAILURE() << "the tool wrote more than " << (output_cap >> 20)
                      << " MB to an output stream and was killed";
    return r;
}

// Under load, Wine now and then fails to start a program at all: before any of the program's
// code runs, it cannot map the page of shared user data at its fixed address (Debian's wine64
// has no preloader to reserve it) and exits with status 1, saying so only on the error channel
// of "virtual", which tools/run-tests switches on. Takes every line of that channel out of
// standard error (Wine writes them with a plain LF, beside the tool's own text) and returns the
// first one that tells of such a failed start, or "" when there is none.
static std::string take_wine_lines(std::string *err) {
    static const std::string channel = "err:virtual:";
    static const std::string start_failure =
        "err:virtual:virtual_alloc_first_teb wine: failed to map the shared user data";
    std::string kept, failure;
    for (size_t at = 0; at < err->size();) {
        size_t eol = err->find('\n', at);
        size_t next = eol == std::string::npos ? err->size() : eol + 1;
        std::string line = err->substr(at, next - at);
        // Wine may put its clock, the process and the thread before the class, each as hex
        // digits (the clock with a dot and blanks) and a colon.
        size_t p = 0;
        for (;;) {
            size_t q = line.find_first_not_of("0123456789abcdef. ", p);
            if (q == p || q == std::string::npos || line[q] != ':')
                break;
            p = q + 1;
        }
        if (line.compare(p, channel.size(), channel) != 0) {
            kept += line;
        } else if (failure.empty() && line.compare(p, start_failure.size(), start_failure) == 0) {
            failure = line.substr(p, line.find_last_not_of("\r\n") + 1 - p);
        }
        at = next;
    }
    *err = kept;
    return failure;
}

// Whether a run under Wine is one that Wine failed to start: the line of its failure on
// standard error (taken out by take_wine_lines), status 1 and nothing else on either stream.
static bool wine_did_not_start(const e2e_result &r, const e2e_options &opts,
                               const std::string &failure) {
    std::string out = r.out;
    if (opts.console)
        drop_terminal_controls(&out);
    return !failure.empty() && r.status == 1 && out.empty() && r.err.empty();
}

e2e_result e2e_run(const e2e_tree *t, const std::vector<std::string> &args,
                   const e2e_options &opts) {
    e2e_result r = run_once(t, args, opts);
    if (e2e_windows()) {
        std::string failure = take_wine_lines(&r.err);
        // The tool never ran, so nothing was touched: it is started once more. A second such
        // start ends the case, whose own checks would only say that the tool did nothing.
        if (wine_did_not_start(r, opts, failure)) {
            fprintf(stderr, "[ wine ] the tool did not start under Wine (%s); started again\n",
                    failure.c_str());
            r = run_once(t, args, opts);
            failure = take_wine_lines(&r.err);
            if (wine_did_not_start(r, opts, failure)) {
                unlink((t->dir + "/" + tool_file(opts)).c_str());
                throw std::runtime_error("Wine failed to start the tool, twice in a row (" +
                                         failure + ")");
            }
        }
        // The tool ran, and a program it started (TARNVEL_TEST_SPAWN) is the one that did not.
        r.wine_start_failed = !failure.empty();
        if (r.wine_start_failed)
            fprintf(stderr, "[ wine ] a program the tool started did not start under Wine (%s)\n",
                    failure.c_str());
        from_windows(t, opts, &r);
    }
    // A report of ThreadSanitizer (the tool built with it) fails the case whatever the case
    // expects of the run, since one that stops or kills the tool may accept any exit status.
    for (const std::string *text : {&r.out, &r.err}) {
        if (text->find("ThreadSanitizer:") != std::string::npos)
            ADD_FAILURE() << "ThreadSanitizer reported on the tool's run:\n" << *text;
    }
    if (opts.count_ops)
        take_counts(t, &r);
    unlink((t->dir + "/" + tool_file(opts)).c_str());
    return r;
}

std::string e2e_variant(const std::string &name, const std::string &suffix, const std::string &w1,
                        const std::string &w2, const std::string &eol) {
    return "[" + name + suffix + "]:" + name + eol + "additional_inventory_weight  = " + w1 + eol +
           "additional_inventory_weight2 = " + w2 + eol + "quest_item                   = true" +
           eol + eol;
}

std::string e2e_without_summary(const std::string &out, std::string *summary) {
    size_t at = out.compare(0, 9, "Dry run: ") == 0 ? 0 : out.find("\nDry run: ");
    if (at == std::string::npos) {
        if (summary)
            summary->clear();
        return out;
    }
    if (at > 0)
        at++;
    if (summary)
        *summary = out.substr(at);
    return out.substr(0, at);
}

long e2e_reference::file_ops() const {
    long n = 0;
    for (const auto &c : r.counts)
        n += c.first == "alloc" ? 0 : c.second;
    return n;
}

e2e_reference e2e_undisturbed(const std::function<void(const e2e_tree *)> &plant,
                              const std::vector<std::string> &args) {
    e2e_reference ref;
    e2e_scratch t;
    plant(&t);
    ref.before = e2e_snapshot(&t);
    e2e_options opts;
    opts.test_build = true;
    opts.count_ops = true;
    ref.r = e2e_run(&t, args, opts);
    EXPECT_EQ(ref.r.status, 0) << ref.r.out << ref.r.err;
    ref.tree = e2e_snapshot(&t);
    return ref;
}

std::string e2e_dry_run_problem(const e2e_tree *t, const std::string &file, const std::string &out,
                                bool changes) {
    std::map<std::string, std::string> before = e2e_snapshot(t);
    e2e_result r = e2e_run(t, {"--dry-run", file});
    std::string problem;
    if (e2e_snapshot(t) != before)
        problem += "the dry run changed the tree\n";
    if (r.status != 0)
        problem += "exit status " + std::to_string(r.status) + "\n";
    std::string summary;
    std::string body = e2e_without_summary(r.out, &summary);
    if (summary.compare(0, 9, "Dry run: ") != 0)
        problem += "no closing summary\n";
    std::string tail = body.compare(0, out.size(), out) == 0 ? body.substr(out.size()) : "";
    std::string unchanged = "Would leave " + file + " unchanged\n";
    std::string rewrite = "Would rewrite " + file + ": ";
    bool ok = changes ? tail.compare(0, rewrite.size(), rewrite) == 0 &&
                            tail.find('\n') == tail.size() - 1
                      : tail == unchanged;
    if (!ok)
        problem += "standard output:\n" + r.out;
    return problem;
}
