// tarnvel_bench: measures the tool on generated trees against baselines timed in the same run,
// and prints each figure as a ratio with its target.
//
//   tarnvel_bench [--runs N] [--scaling DIV | --no-scaling] [--no-verdict] --tool PATH
//                 --floor PATH FACTOR:DIR [FACTOR:DIR ...]
//
// --no-verdict shows each figure beside its target without judging it, for runs at sizes where
// the figures mean nothing (a check that the benchmark still works).
//
// Each DIR is the output of gen_tree (tree/, files.txt, tarnvel.ltx). For every tree, an
// untimed run of the tool first tells how many bytes it writes for each named file; then each
// of N rounds runs, in an order that rotates from round to round:
//   tool    the built tool as a process, on a fresh copy of the tree (the copy is not timed);
//           wall time and peak resident set (wait4); with its default threads
//   tool1   the same with --jobs 1: everything on one thread
//   fair    bench_floor's fair floor as a process on a fresh copy: read every file the tool
//           loads, rename each named file to its backup without replacing, create it anew
//           exclusively with its permission bits and write as many bytes as the tool wrote
//   safe    bench_floor's safe floor as a process on a fresh copy: read every file the tool
//           loads once, write each named file's new text (as many bytes as the tool wrote) to a
//           temporary file created exclusively with its permission bits, close it, link the
//           backup, rename the temporary file over the name
//   copy    bench_floor's old floor on a fresh copy: read every named file, write its bytes
//           to a new file beside it
//   phases  the tool's library in a forked child on a fresh copy, doing what the driver does
//           with --jobs 1: load, complete, rewrite and clear, each timed with steady_clock
//   phasesN the same with the tool's default threads (as many as the cores it may run on, at
//           most JOBS_DEFAULT_MAX): the load's time with those threads beside its time on one
//   inih    libinih parsing every file of the tree with a handler that keeps nothing
// Then, once, on the names of the factor-1 tree (or the first tree): the stale-variant test,
// the suffix matcher against rendering and searching all 1000 suffixes for each name.
// Last, the scaling table: the tool on one generated file of one large section, and on one
// of many small sections, at three sizes each (divided by DIV, default 1); the cost per key
// or per section at each size against that at the smallest.
// Figures are medians over the rounds. The exit status is 1 when something failed (a run,
// outputs that differ, a stale answer that differs), not when a speed target is missed.
#include "ltx/ltx_reader.h"
#include "ltx/ltx_store.h"
#include "platform/platform.h"
#include "platform/threads.h"
#include "tarnvel/load.h"
#include "tarnvel/names.h"
#include "tarnvel/options.h"
#include "tarnvel/pipeline.h"
#include "tarnvel/rewrite.h"
#include "tarnvel/suffixes.h"
#include "tarnvel/variants.h"

#include <ini.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

struct tree_info {
    double factor;
    std::string dir;                // gen_tree's output folder
    std::vector<std::string> named; // relative to tree/, in load order
    std::vector<std::string> all;   // every file of tree/, absolute
    long long bytes;                // of every file the tool loads (tree/ and the settings)
};

// The medians of the phases child's four phases.
struct phase_medians {
    double load, complete, rewrite, clear;
};

struct tree_result {
    double tool_ms, tool1_ms, floor_ms, safe_ms, copy_ms, inih_ms;
    phase_medians phases1; // with --jobs 1
    phase_medians phasesN; // with the default threads
    unsigned default_jobs; // the threads a run of the tool with no --jobs starts here
    double peak_rss_bytes;
    long sections;
    int failed;
};

static double now_ms(void) {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

static double median(std::vector<double> v) {
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

static int read_tree(tree_info *t) {
    std::ifstream list(t->dir + "/files.txt");
    std::string line;
    while (std::getline(list, line))
        if (!line.empty())
            t->named.push_back(line);
    if (t->named.empty()) {
        fprintf(stderr, "tarnvel_bench: no named files in %s/files.txt\n", t->dir.c_str());
        return 1;
    }
    std::error_code ec;
    t->bytes = (long long)fs::file_size(t->dir + "/tarnvel.ltx", ec);
    for (const auto &e : fs::recursive_directory_iterator(t->dir + "/tree")) {
        if (!e.is_regular_file())
            continue;
        t->all.push_back(e.path().string());
        t->bytes += (long long)e.file_size();
    }
    std::sort(t->all.begin(), t->all.end());
    return 0;
}

// A fresh copy of the tree at dst (whatever stood there is removed first), written back to
// the disk before the timed run starts, so that no run pays for the copy's write-back.
static void fresh_copy(const tree_info *t, const std::string &dst) {
    fs::remove_all(dst);
    fs::copy(t->dir + "/tree", dst, fs::copy_options::recursive);
    int fd = open(dst.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        syncfs(fd);
        close(fd);
    }
}

// Lines of a captured output that start with "ERROR" or "WARNING".
static int count_complaints(const std::string &path, int show) {
    std::ifstream in(path);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        if (line.compare(0, 5, "ERROR") == 0 || line.compare(0, 7, "WARNING") == 0) {
            if (n++ < show)
                fprintf(stderr, "  %s: %s\n", path.c_str(), line.c_str());
        }
    }
    return n;
}

// Runs a program in cwd with its standard output and error in out_path. Returns its exit
// status (-1 when it did not exit), with its wall time and peak resident set.
static int spawn(const std::vector<std::string> &args, const std::string &cwd,
                 const std::string &out_path, double *ms, long *maxrss_kb) {
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    fflush(stdout);
    double start = now_ms();
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || chdir(cwd.c_str()) != 0)
            _exit(127);
        dup2(fd, 1);
        dup2(fd, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage ru;
    memset(&ru, 0, sizeof ru);
    if (pid < 0 || wait4(pid, &status, 0, &ru) != pid)
        return -1;
    *ms = now_ms() - start;
    *maxrss_kb = ru.ru_maxrss;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// --- the tool's phases, in a child process ----------------------------------------------------

struct phase_times {
    double load, complete, rewrite, clear;
    int failed;
};

// The threads the tool starts with no --jobs for this many files: as many as the cores it may
// run on, at most JOBS_DEFAULT_MAX, never more than the files (as the driver reckons them).
static unsigned default_jobs(size_t files) {
    unsigned jobs = plat_cores();
    if (jobs > JOBS_DEFAULT_MAX)
        jobs = JOBS_DEFAULT_MAX;
    if (jobs > files)
        jobs = (unsigned)files;
    return jobs ? jobs : 1;
}

// Does what the tool's driver does, phase by phase, in cwd, with `jobs` threads: the tool's
// load, completion, the rewrite pipeline and the clear. Runs in a forked child so that every
// round starts with the tool's process-wide settings unread, as a run of the tool does.
static phase_times run_phases(const tree_info *t, const std::string &settings, unsigned jobs) {
    phase_times pt = {};
    ltx_data data;
    double t0 = now_ms();
    ltx_init_data(&data);
    pt.failed = load_all(&data, settings, std::vector<std::string>(), t->named, jobs);
    double t1 = now_ms();
    ltx_complete_data(&data);
    double t2 = now_ms();
    tarnvel_settings run_settings;
    settings_read(&data, &run_settings);
    rewrite_totals totals;
    pt.failed |= rewrite_files(&data, &run_settings, t->named, jobs, 0, &totals);
    settings_destroy(&run_settings);
    fflush(stdout);
    double t3 = now_ms();
    ltx_clear_data(&data);
    double t4 = now_ms();
    pt.load = t1 - t0;
    pt.complete = t2 - t1;
    pt.rewrite = t3 - t2;
    pt.clear = t4 - t3;
    return pt;
}

// Runs fn(arg, result) in a forked child in cwd, with its standard output in out_path, and
// hands its result back through a pipe. Returns 0 when the child delivered it.
static int in_child(void (*fn)(const void *, void *), const void *arg, void *result, size_t size,
                    const std::string &cwd, const std::string &out_path) {
    int fds[2];
    if (pipe(fds) != 0)
        return 1;
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || chdir(cwd.c_str()) != 0)
            _exit(127);
        dup2(fd, 1);
        plat_init();
        std::vector<char> buf(size);
        fn(arg, buf.data());
        fflush(stdout);
        ssize_t put = write(fds[1], buf.data(), size);
        _exit(put == (ssize_t)size ? 0 : 1);
    }
    close(fds[1]);
    size_t got = 0;
    while (pid > 0 && got < size) {
        ssize_t n = read(fds[0], (char *)result + got, size - got);
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    close(fds[0]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return 1;
    return got == size && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

struct phases_arg {
    const tree_info *t;
    std::string settings;
    unsigned jobs;
};

static void phases_child(const void *arg, void *result) {
    const phases_arg *a = (const phases_arg *)arg;
    *(phase_times *)result = run_phases(a->t, a->settings, a->jobs);
}

// --- libinih -------------------------------------------------------------------------------

static int inih_keep_nothing(void *, const char *, const char *, const char *) {
    return 1;
}

static double run_inih(const tree_info *t) {
    double start = now_ms();
    ini_parse((t->dir + "/tarnvel.ltx").c_str(), inih_keep_nothing, nullptr);
    for (const std::string &f : t->all)
        ini_parse(f.c_str(), inih_keep_nothing, nullptr);
    return now_ms() - start;
}

// --- comparing two trees -------------------------------------------------------------------

static int same_trees(const std::string &a, const std::string &b) {
    std::vector<std::string> files;
    for (const auto &e : fs::recursive_directory_iterator(a))
        if (e.is_regular_file())
            files.push_back(fs::relative(e.path(), a).string());
    size_t count_b = 0;
    for (const auto &e : fs::recursive_directory_iterator(b))
        count_b += e.is_regular_file();
    if (count_b != files.size())
        return 0;
    for (const std::string &f : files) {
        std::ifstream fa(a + "/" + f, std::ios::binary), fb(b + "/" + f, std::ios::binary);
        std::string da((std::istreambuf_iterator<char>(fa)), std::istreambuf_iterator<char>());
        std::string db((std::istreambuf_iterator<char>(fb)), std::istreambuf_iterator<char>());
        if (!fb || da != db) {
            fprintf(stderr, "  outputs differ: %s\n", f.c_str());
            return 0;
        }
    }
    return 1;
}

// --- one tree ------------------------------------------------------------------------------

// Runs the tool once, untimed, on a fresh copy in run, and writes the fair floor's list of the
// same work: every file the tool loads read, every named file rewritten with as many bytes as
// the tool wrote for it.
static int write_floor_list(const tree_info *t, const std::vector<std::string> &tool_args,
                            const std::string &run, const std::string &list) {
    fresh_copy(t, run);
    double ms = 0;
    long kb = 0;
    int rc = spawn(tool_args, run, t->dir + "/tool.out", &ms, &kb);
    if (rc != 0) {
        fprintf(stderr, "tarnvel_bench: the tool exited with %d (see %s/tool.out)\n", rc,
                t->dir.c_str());
        return 1;
    }
    std::ofstream out(list);
    out << "R " << t->dir << "/tarnvel.ltx\n";
    std::vector<std::string> named_abs;
    for (const std::string &f : t->named)
        named_abs.push_back(fs::path(t->dir + "/tree/" + f).lexically_normal().string());
    std::sort(named_abs.begin(), named_abs.end());
    for (const std::string &f : t->all) {
        std::string abs = fs::path(f).lexically_normal().string();
        if (!std::binary_search(named_abs.begin(), named_abs.end(), abs))
            out << "R " << fs::relative(f, t->dir + "/tree").string() << "\n";
    }
    for (const std::string &f : t->named) {
        std::error_code ec;
        uintmax_t bytes = fs::file_size(run + "/" + f, ec);
        if (ec) {
            fprintf(stderr, "tarnvel_bench: no output %s\n", f.c_str());
            return 1;
        }
        out << "W " << bytes << " " << f << "\n";
    }
    out.close();
    return out ? 0 : 1;
}

// The median of each phase over the rounds.
static phase_medians phase_medians_of(const std::vector<phase_times> &runs) {
    std::vector<double> load, complete, rewrite, clear;
    for (const phase_times &pt : runs) {
        load.push_back(pt.load);
        complete.push_back(pt.complete);
        rewrite.push_back(pt.rewrite);
        clear.push_back(pt.clear);
    }
    return {median(load), median(complete), median(rewrite), median(clear)};
}

static void bench_tree(const tree_info *t, int runs, const std::string &tool_src,
                       const std::string &floor_bin, tree_result *res) {
    std::string bin = t->dir + "/bin";
    fs::create_directories(bin);
    std::string tool = bin + "/tarnvel";
    fs::copy_file(tool_src, tool, fs::copy_options::overwrite_existing);
    fs::copy_file(t->dir + "/tarnvel.ltx", bin + "/tarnvel.ltx",
                  fs::copy_options::overwrite_existing);
    std::vector<std::string> tool_args = {tool}, copy_args = {floor_bin, "--copy"};
    std::vector<std::string> tool1_args = {tool, "--jobs", "1"};
    for (const std::string &f : t->named) {
        tool_args.push_back(f);
        tool1_args.push_back(f);
        copy_args.push_back(f);
    }
    res->default_jobs = default_jobs(t->named.size());
    phases_arg pa1 = {t, t->dir + "/tarnvel.ltx", 1};
    phases_arg paN = {t, t->dir + "/tarnvel.ltx", res->default_jobs};
    std::string tool_run = t->dir + "/run_tool", floor_run = t->dir + "/run_floor";
    std::string phases_run = t->dir + "/run_phases", phasesN_run = t->dir + "/run_phasesN";
    std::string list = t->dir + "/floor.list";
    std::vector<std::string> floor_args = {floor_bin, list};
    std::vector<std::string> safe_args = {floor_bin, "--safe", list};
    if (write_floor_list(t, tool_args, tool_run, list) != 0) {
        res->failed = 1;
        return;
    }

    std::vector<double> tool_ms, tool1_ms, floor_ms, safe_ms, copy_ms, rss, inih;
    std::vector<phase_times> phases1, phasesN;
    // One run of a floor (the fair one or the old one) on a fresh copy of the tree.
    auto run_floor = [&](const std::vector<std::string> &args, const char *what,
                         std::vector<double> *times) {
        double ms = 0;
        long kb = 0;
        fresh_copy(t, floor_run);
        int rc = spawn(args, floor_run, t->dir + "/floor.out", &ms, &kb);
        if (rc != 0) {
            fprintf(stderr, "tarnvel_bench: the %s exited with %d\n", what, rc);
            res->failed = 1;
        }
        times->push_back(ms);
    };
    // One run of the phases child with pa's threads on a fresh copy in `dir`.
    auto run_phases_child = [&](const phases_arg *pa, const std::string &dir,
                                std::vector<phase_times> *times) {
        fresh_copy(t, dir);
        phase_times pt = {};
        if (in_child(phases_child, pa, &pt, sizeof pt, dir, t->dir + "/phases.out") != 0 ||
            pt.failed) {
            fprintf(stderr, "tarnvel_bench: the phases (%u threads) failed (see %s/phases.out)\n",
                    pa->jobs, t->dir.c_str());
            res->failed = 1;
        }
        times->push_back(pt);
    };
    for (int round = 0; round < runs; round++) {
        for (int step = 0; step < 8; step++) {
            double ms = 0;
            long kb = 0;
            switch ((step + round) % 8) {
            case 7:
                run_phases_child(&paN, phasesN_run, &phasesN);
                break;
            case 6: {
                fresh_copy(t, tool_run);
                int rc = spawn(tool1_args, tool_run, t->dir + "/tool.out", &ms, &kb);
                if (rc != 0) {
                    fprintf(stderr, "tarnvel_bench: the tool (--jobs 1) exited with %d\n", rc);
                    res->failed = 1;
                }
                tool1_ms.push_back(ms);
                break;
            }
            case 0: {
                fresh_copy(t, tool_run);
                int rc = spawn(tool_args, tool_run, t->dir + "/tool.out", &ms, &kb);
                if (rc != 0) {
                    fprintf(stderr, "tarnvel_bench: the tool exited with %d (see %s/tool.out)\n",
                            rc, t->dir.c_str());
                    res->failed = 1;
                }
                tool_ms.push_back(ms);
                rss.push_back((double)kb * 1024.0);
                break;
            }
            case 1:
                run_floor(floor_args, "floor", &floor_ms);
                break;
            case 2:
                run_floor(copy_args, "old floor", &copy_ms);
                break;
            case 4:
                run_floor(safe_args, "safe floor", &safe_ms);
                break;
            case 3:
                run_phases_child(&pa1, phases_run, &phases1);
                break;
            default:
                inih.push_back(run_inih(t));
                break;
            }
        }
        if (round == 0) {
            // The library run must have done exactly what the tool did, and the tool must
            // have had nothing to complain about on a generated tree.
            if (!same_trees(tool_run, phases_run) || !same_trees(tool_run, phasesN_run)) {
                fprintf(stderr, "tarnvel_bench: the tool and the phases wrote different trees\n");
                res->failed = 1;
            }
            int complaints = count_complaints(t->dir + "/tool.out", 5);
            if (complaints) {
                fprintf(stderr, "tarnvel_bench: the tool printed %d errors or warnings\n",
                        complaints);
                res->failed = 1;
            }
        }
    }
    res->tool_ms = median(tool_ms);
    res->tool1_ms = median(tool1_ms);
    res->floor_ms = median(floor_ms);
    res->safe_ms = median(safe_ms);
    res->copy_ms = median(copy_ms);
    res->peak_rss_bytes = median(rss);
    res->phases1 = phase_medians_of(phases1);
    res->phasesN = phase_medians_of(phasesN);
    res->inih_ms = median(inih);
    fs::remove_all(tool_run);
    fs::remove_all(floor_run);
    fs::remove_all(phases_run);
    fs::remove_all(phasesN_run);
}

// --- the stale-variant test ----------------------------------------------------------------

struct stale_result {
    long names;
    long stale;
    long differ;
    double loop_ms;
    double fast_ms;
    int max_chain;
    double mean_chain;
    int empty_buckets;
    int table_size;
    // What the loaded store holds, and the heap it takes.
    long own_lines;       // records of lines read from a file
    long inherited_lines; // records that borrow them from a parent's line
    long seen_lines;      // lines seen through a first parent, without a record
    double string_bytes;
    double heap_bytes;
    int failed;
};

// The plain test: render every suffix and search the name for it. The template has passed
// suffix_format_valid, so it reads exactly one int.
static int stale_by_loop(const char *name, const char *format) {
    char suffix[SUFFIX_BUF];
    for (int n = 0; n < STALE_SUFFIXES; n++) {
        snprintf(suffix, sizeof suffix, format, n);
        if (strstr(name, suffix) != nullptr)
            return 1;
    }
    return 0;
}

struct stale_arg {
    const tree_info *t;
    int runs;
};

static void stale_child(const void *arg, void *result) {
    const stale_arg *a = (const stale_arg *)arg;
    stale_result *r = (stale_result *)result;
    memset(r, 0, sizeof *r);
    size_t heap_before = mallinfo2().uordblks + mallinfo2().hblkhd;
    ltx_data data;
    ltx_init_data(&data);
    r->failed = ltx_load_file(&data, (a->t->dir + "/tarnvel.ltx").c_str());
    for (const std::string &f : a->t->named)
        r->failed |= ltx_load_file(&data, f.c_str());
    ltx_complete_data(&data);
    r->heap_bytes = (double)(mallinfo2().uordblks + mallinfo2().hblkhd - heap_before);
    for (int32_t i = -1; i < data.count; i++) {
        const ltx_sect *s = i < 0 ? data.global : data.ordered[i];
        r->seen_lines += s->line_count - s->own_count;
        for (uint32_t j = 0; j < s->bucket_count; j++) {
            for (const ltx_line *l = ltx_sect_chains(s)[j]; l; l = l->next) {
                if (l->inherited) {
                    r->inherited_lines++;
                } else {
                    r->own_lines++;
                    r->string_bytes += l->name_len + l->value_len;
                }
            }
        }
    }

    // Every registered name, and how far each lies from its home slot in the section table
    // (probes a look-up of it makes, less one).
    std::vector<std::string> names; // terminated copies: the store's names are not
    std::vector<size_t> lens;
    double probes = 0;
    uint32_t mask = data.slot_count - 1;
    for (uint32_t i = 0; i < data.slot_count; i++) {
        const ltx_sect_slot *s = &data.slots[i];
        if (s->index == 0)
            continue;
        const ltx_sect *sect = data.ordered[s->index - 1];
        names.emplace_back(sect->name, sect->name_len);
        lens.push_back(sect->name_len);
        uint32_t home = (s->hash * 2654435769u) >> data.slot_shift;
        int away = (int)((i - home) & mask);
        r->max_chain = std::max(r->max_chain, away + 1);
        probes += away + 1;
    }
    r->names = (long)names.size();
    r->mean_chain = names.empty() ? 0.0 : probes / (double)names.size();
    r->empty_buckets = (int)(data.slot_count - names.size());
    r->table_size = (int)data.slot_count;

    const ltx_sect *settings = ltx_find_sect(&data, "tarnvel");
    const ltx_line *line = settings ? ltx_find_line(settings, "suffix_format") : nullptr;
    // The store's values are not terminated: the format is taken as text of its own.
    std::string format_text =
        line && ltx_line_value(line) ? std::string(ltx_line_value(line), line->value_len) : "";
    const char *format = format_text.c_str();
    if (line == nullptr || ltx_line_value(line) == nullptr || !suffix_format_valid(format)) {
        r->failed = 1;
        return;
    }
    suffix_matcher m;
    suffix_matcher_build(&m, format);

    std::vector<char> loop_answer(names.size()), fast_answer(names.size());
    std::vector<double> loop_ms, fast_ms;
    for (int run = 0; run < a->runs; run++) {
        double start = now_ms();
        for (size_t i = 0; i < names.size(); i++)
            loop_answer[i] = (char)stale_by_loop(names[i].c_str(), format);
        loop_ms.push_back(now_ms() - start);

        // One pass of the matcher is too short to time alone: time many and divide.
        enum { PASSES = 50 };
        start = now_ms();
        for (int pass = 0; pass < PASSES; pass++)
            for (size_t i = 0; i < names.size(); i++)
                fast_answer[i] = (char)suffix_matcher_hit(&m, names[i].data(), lens[i]);
        fast_ms.push_back((now_ms() - start) / PASSES);

        for (size_t i = 0; i < names.size(); i++) {
            if (loop_answer[i] != fast_answer[i]) {
                if (r->differ++ < 5)
                    fprintf(stderr, "  stale test differs for '%s': loop %d, matcher %d\n",
                            names[i].c_str(), loop_answer[i], fast_answer[i]);
            }
        }
    }
    for (char hit : loop_answer)
        r->stale += hit;
    r->loop_ms = median(loop_ms);
    r->fast_ms = median(fast_ms);
    suffix_matcher_destroy(&m);
    ltx_clear_data(&data);
}

// --- scaling -------------------------------------------------------------------------------

// One file of one section of n keys (kind 0), or of n sections of one key each (kind 1).
static std::string scaling_text(int kind, long n) {
    std::string s;
    s.reserve((size_t)n * 20 + 16);
    char line[64];
    if (kind == 0)
        s += "[big_section]\n";
    for (long i = 0; i < n; i++) {
        int len = kind == 0 ? snprintf(line, sizeof line, "key_%ld = %ld\n", i, i * 7)
                            : snprintf(line, sizeof line, "[sect_%ld]\nkey = %ld\n", i, i * 7);
        s.append(line, (size_t)len);
    }
    return s;
}

struct scaling_row {
    int kind;
    long n;
    double ms;        // median wall time; negative when not run
    double rss_bytes; // median peak resident set
    double file_bytes;
};

// The tool on each scaling file, rounds times each, on a fresh copy. A size is skipped when
// the one before it took longer than 10 s (the next, ten times larger, would take minutes).
static int run_scaling(const std::string &dir, const std::string &tool_src,
                       const std::string &settings, int rounds, long div,
                       std::vector<scaling_row> *rows) {
    static const long keys[] = {20000, 200000, 2000000};
    static const long sects[] = {100000, 1000000, 4000000};
    fs::create_directories(dir + "/bin");
    fs::copy_file(tool_src, dir + "/bin/tarnvel", fs::copy_options::overwrite_existing);
    fs::copy_file(settings, dir + "/bin/tarnvel.ltx", fs::copy_options::overwrite_existing);
    int failed = 0;
    for (int kind = 0; kind < 2; kind++) {
        double before = 0;
        for (int i = 0; i < 3; i++) {
            long n = (kind == 0 ? keys[i] : sects[i]) / div;
            scaling_row row = {kind, n, -1.0, 0.0, 0.0};
            if (before > 10000.0) {
                rows->push_back(row);
                continue;
            }
            std::string text = scaling_text(kind, n);
            std::vector<double> times, rss;
            row.file_bytes = (double)text.size();
            for (int r = 0; r < rounds && !failed; r++) {
                std::string run = dir + "/run";
                fs::remove_all(run);
                fs::create_directories(run);
                {
                    std::ofstream f(run + "/one.ltx", std::ios::binary);
                    f.write(text.data(), (std::streamsize)text.size());
                }
                int fd = open(run.c_str(), O_RDONLY | O_DIRECTORY);
                if (fd >= 0) {
                    syncfs(fd);
                    close(fd);
                }
                double ms = 0;
                long kb = 0;
                int rc = spawn({dir + "/bin/tarnvel", "one.ltx"}, run, dir + "/tool.out", &ms, &kb);
                if (rc != 0 || count_complaints(dir + "/tool.out", 3) != 0) {
                    fprintf(stderr, "tarnvel_bench: the scaling run of %ld failed\n", n);
                    failed = 1;
                }
                times.push_back(ms);
                rss.push_back((double)kb * 1024.0);
                printf(".");
                fflush(stdout);
            }
            row.ms = median(times);
            row.rss_bytes = median(rss);
            before = row.ms;
            rows->push_back(row);
        }
    }
    printf("\n");
    fs::remove_all(dir);
    return failed;
}

// --- report --------------------------------------------------------------------------------

static int misses = 0;
static bool verdicts = true; // false: figures are information, no target is judged

static void figure(const char *what, double value, const char *unit, const char *cmp,
                   double target) {
    bool pass = cmp[0] == '<' ? value <= target : value >= target;
    misses += !pass;
    const char *verdict = pass ? "PASS" : "MISS";
    if (verdicts)
        printf("  %-44s %9.2f%-2s %s %6.2f%-2s %s\n", what, value, unit, cmp, target, unit,
               verdict);
    else
        printf("  %-44s %9.2f%-2s %s %6.2f%s\n", what, value, unit, cmp, target, unit);
}

// A figure shown for comparison, without a target.
static void info(const char *what, double value) {
    printf("  %-44s %9.2f\n", what, value);
}

static void usage(void) {
    fprintf(stderr, "usage: tarnvel_bench [--runs N] [--scaling DIV | --no-scaling] "
                    "[--no-verdict] --tool PATH --floor PATH FACTOR:DIR [FACTOR:DIR ...]\n");
    exit(2);
}

// What the command line asks for.
struct bench_args {
    int runs = 5;
    long scaling_div = 1; // 0: no scaling table
    std::string tool, floor_bin;
    std::vector<tree_info> trees;
};

static void parse_args(int argc, char **argv, bench_args *a) {
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--runs" && i + 1 < argc) {
            a->runs = atoi(argv[++i]);
        } else if (arg == "--scaling" && i + 1 < argc) {
            a->scaling_div = atol(argv[++i]);
            if (a->scaling_div < 1)
                usage();
        } else if (arg == "--no-scaling") {
            a->scaling_div = 0;
        } else if (arg == "--no-verdict") {
            verdicts = false;
        } else if (arg == "--tool" && i + 1 < argc) {
            a->tool = fs::absolute(argv[++i]).string();
        } else if (arg == "--floor" && i + 1 < argc) {
            a->floor_bin = fs::absolute(argv[++i]).string();
        } else if (arg.find(':') != std::string::npos && arg[0] != '-') {
            tree_info t = {};
            t.factor = atof(arg.substr(0, arg.find(':')).c_str());
            t.dir = fs::absolute(arg.substr(arg.find(':') + 1)).string();
            a->trees.push_back(t);
        } else {
            usage();
        }
    }
    if (a->runs < 1 || a->tool.empty() || a->floor_bin.empty() || a->trees.empty())
        usage();
}

// One row of the phases child's medians.
static void print_phases(const char *what, const phase_medians *p) {
    double whole = p->load + p->complete + p->rewrite + p->clear;
    printf("  %-8s %9.1f ms: load %.1f (%.0f%%), complete %.1f (%.0f%%), "
           "rewrite %.1f (%.0f%%), clear %.1f (%.0f%%)\n",
           what, whole, p->load, 100 * p->load / whole, p->complete, 100 * p->complete / whole,
           p->rewrite, 100 * p->rewrite / whole, p->clear, 100 * p->clear / whole);
}

static void print_tree_result(const tree_result *r, double mb) {
    printf("  tool     %9.1f ms  %6.2f ms/MB  peak RSS %.1f MB (%u threads: the default)\n",
           r->tool_ms, r->tool_ms / mb, r->peak_rss_bytes / 1e6, r->default_jobs);
    printf("  tool -j1 %9.1f ms  %6.2f ms/MB (--jobs 1: one thread)\n", r->tool1_ms,
           r->tool1_ms / mb);
    printf("  floor    %9.1f ms  %6.2f ms/MB (fair: reads all, backs up, writes as much)\n",
           r->floor_ms, r->floor_ms / mb);
    printf("  safe floor%8.1f ms  %6.2f ms/MB (reads all once; temporary file, backup link, "
           "rename)\n",
           r->safe_ms, r->safe_ms / mb);
    printf("  old floor%9.1f ms  %6.2f ms/MB (reads and copies the named files)\n", r->copy_ms,
           r->copy_ms / mb);
    printf("  libinih  %9.1f ms  %6.2f ms/MB\n", r->inih_ms, r->inih_ms / mb);
    print_phases("phases", &r->phases1);
    char what[32];
    snprintf(what, sizeof what, "phases%u", r->default_jobs);
    print_phases(what, &r->phasesN);
    printf("  load     %9.1f ms with --jobs 1, %.1f ms with %u threads (timed inside the phases "
           "child)\n",
           r->phases1.load, r->phasesN.load, r->default_jobs);
    printf("  whole run%9.1f ms with --jobs 1, %.1f ms with %u threads (the tool as a process: "
           "tool -j1 and tool above)\n",
           r->tool1_ms, r->tool_ms, r->default_jobs);
    printf("\n");
}

// The first phase: each tree read, the tool, the floors and libinih timed on it. 1 when a tree
// could not be read or a run failed.
static int time_trees(bench_args *a, std::vector<tree_result> *results) {
    int failed = 0;
    results->assign(a->trees.size(), tree_result{});
    for (size_t i = 0; i < a->trees.size(); i++) {
        tree_info *t = &a->trees[i];
        tree_result *r = &(*results)[i];
        if (read_tree(t)) {
            failed = 1;
            continue;
        }
        double mb = (double)t->bytes / 1e6;
        printf("factor %g: %zu files (%zu named), %.1f MB\n", t->factor, t->all.size(),
               t->named.size(), mb);
        fflush(stdout);
        bench_tree(t, a->runs, a->tool, a->floor_bin, r);
        failed |= r->failed;
        print_tree_result(r, mb);
    }
    return failed;
}

// The second phase: the stale test, the section table and the store, on the names of the
// factor-1 tree, else of the first. 1 when it failed to run.
static int time_stale_test(const bench_args &a, stale_result *sr) {
    size_t pick = 0;
    for (size_t i = 0; i < a.trees.size(); i++)
        if (a.trees[i].factor == 1.0)
            pick = i;
    const tree_info &t = a.trees[pick];
    stale_arg sa = {&t, std::min(a.runs, 3)};
    int failed = 0;
    if (in_child(stale_child, &sa, sr, sizeof *sr, t.dir + "/tree", t.dir + "/stale.out") ||
        sr->failed) {
        fprintf(stderr, "tarnvel_bench: the stale test failed to run\n");
        failed = 1;
    }
    printf("stale test, factor %g: %ld names (%ld stale): loop %.1f ms, matcher %.3f ms\n",
           t.factor, sr->names, sr->stale, sr->loop_ms, sr->fast_ms);
    printf("section table: %d slots, %d empty; probes to find a name: mean %.2f, most %d\n",
           sr->table_size, sr->empty_buckets, sr->mean_chain, sr->max_chain);
    printf("store after load: %.1f MB of heap (%.2f per tree byte); %ld own lines "
           "(%.1f MB of keys and values), %ld inherited lines with a record, %ld seen "
           "through a first parent\n\n",
           sr->heap_bytes / 1e6, sr->heap_bytes / (double)t.bytes, sr->own_lines,
           sr->string_bytes / 1e6, sr->inherited_lines, sr->seen_lines);
    return failed;
}

// The third phase: the scaling table on generated files of one large section and of many
// small ones. 1 when a run failed.
static int time_scaling(const bench_args &a, std::vector<scaling_row> *rows) {
    printf("scaling (sizes / %ld): ", a.scaling_div);
    const std::string &dir = a.trees[0].dir;
    int failed = run_scaling(dir + "/scaling", a.tool, dir + "/tarnvel.ltx", std::min(a.runs, 3),
                             a.scaling_div, rows);
    for (const scaling_row &row : *rows) {
        const scaling_row &first = (*rows)[row.kind == 0 ? 0 : 3];
        const char *unit = row.kind == 0 ? "keys in one section" : "sections of one key";
        if (row.ms < 0) {
            printf("  %8ld %-20s skipped: the size before took over 10 s\n", row.n, unit);
            continue;
        }
        printf("  %8ld %-20s %10.1f ms  %8.3f us each  %6.2f x the smallest's cost each  "
               "peak RSS %.1f MB (%.2f x the file)\n",
               row.n, unit, row.ms, 1000.0 * row.ms / (double)row.n,
               (row.ms / (double)row.n) / (first.ms / (double)first.n), row.rss_bytes / 1e6,
               row.rss_bytes / row.file_bytes);
    }
    printf("\n");
    return failed;
}

// The figures of each tree against their targets.
static void tree_figures(const bench_args &a, const std::vector<tree_result> &results) {
    const std::vector<tree_info> &trees = a.trees;
    for (size_t i = 0; i < trees.size(); i++) {
        const tree_result *r = &results[i];
        char what[80];
        // The first target is meant for a machine of 4 or more cores.
        snprintf(what, sizeof what, "tool / safe floor, factor %g", trees[i].factor);
        figure(what, r->tool_ms / r->safe_ms, "", "<=", 1.0);
        snprintf(what, sizeof what, "tool / safe floor (--jobs 1), factor %g", trees[i].factor);
        figure(what, r->tool1_ms / r->safe_ms, "", "<=", 1.6);
        snprintf(what, sizeof what, "tool / fair floor, factor %g", trees[i].factor);
        info(what, r->tool_ms / r->floor_ms);
        snprintf(what, sizeof what, "tool / old floor, factor %g", trees[i].factor);
        info(what, r->tool_ms / r->copy_ms);
        snprintf(what, sizeof what, "load / libinih, factor %g", trees[i].factor);
        figure(what, r->phasesN.load / r->inih_ms, "", "<=", 0.5);
        snprintf(what, sizeof what, "peak RSS / tree bytes, factor %g", trees[i].factor);
        figure(what, r->peak_rss_bytes / (double)trees[i].bytes, "", "<=", 2.0);
    }
}

// The figures of scaling against their targets: the larger trees, then the scaling table.
static void scaling_figures(const bench_args &a, const std::vector<tree_result> &results,
                            const std::vector<scaling_row> &rows) {
    const std::vector<tree_info> &trees = a.trees;
    // Scaling: time per MB of every larger tree against factor 1's.
    for (size_t i = 0; i < trees.size(); i++) {
        if (trees[i].factor != 1.0)
            continue;
        double base = results[i].tool_ms / (double)trees[i].bytes;
        for (size_t j = 0; j < trees.size(); j++) {
            if (trees[j].factor <= 1.0)
                continue;
            char what[80];
            snprintf(what, sizeof what, "time per MB, factor %g / factor 1", trees[j].factor);
            figure(what, results[j].tool_ms / (double)trees[j].bytes / base, "", "<=", 1.5);
        }
    }
    // Scaling: the cost of each key or section at each larger size against the smallest's.
    for (const scaling_row &row : rows) {
        const scaling_row &first = rows[row.kind == 0 ? 0 : 3];
        if (&row == &first)
            continue;
        char what[80];
        snprintf(what, sizeof what, "cost each, %ld %s / %ld", row.n,
                 row.kind == 0 ? "keys" : "sections", first.n);
        if (row.ms < 0) {
            printf("  %-44s   skipped%s\n", what, verdicts ? " MISS" : "");
            misses++;
            continue;
        }
        figure(what, (row.ms / (double)row.n) / (first.ms / (double)first.n), "", "<=", 1.5);
    }
    // Memory on the hostile shapes: the largest section and a million small ones.
    for (const scaling_row &row : rows) {
        if (row.ms < 0 || row.n * a.scaling_div != (row.kind == 0 ? 2000000 : 1000000))
            continue;
        char what[80];
        snprintf(what, sizeof what, "peak RSS / file, %ld %s", row.n,
                 row.kind == 0 ? "keys" : "sections");
        figure(what, row.rss_bytes / row.file_bytes, "", "<=", 4.0);
    }
}

// The last phase: every figure against its target, and the verdict.
static void print_figures(const bench_args &a, const std::vector<tree_result> &results,
                          const stale_result &sr, const std::vector<scaling_row> &rows) {
    printf("figures (targets apply at factor 1)\n");
    tree_figures(a, results);
    figure("stale test: loop / matcher", sr.loop_ms / sr.fast_ms, "x", ">=", 100.0);
    figure("stale test: names answered differently", (double)sr.differ, "", "<=", 0.0);
    scaling_figures(a, results, rows);
    if (!verdicts)
        printf("\nfigures for information only: at this size they mean nothing, and no target "
               "is checked\n");
    else
        printf("\n%s\n", misses ? "some targets MISSED" : "all targets met");
}

int main(int argc, char **argv) {
    bench_args a;
    parse_args(argc, argv, &a);
    printf("tarnvel benchmark: %d round%s per figure, medians\n\n", a.runs, a.runs == 1 ? "" : "s");
    std::vector<tree_result> results;
    int failed = time_trees(&a, &results);
    stale_result sr = {};
    if (!failed)
        failed = time_stale_test(a, &sr);
    std::vector<scaling_row> rows;
    if (!failed && a.scaling_div > 0)
        failed |= time_scaling(a, &rows);
    if (failed) {
        printf("benchmark FAILED: see the messages above\n");
        return 1;
    }
    print_figures(a, results, sr, rows);
    return sr.differ ? 1 : 0;
}
