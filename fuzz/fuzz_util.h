// Helpers shared by the fuzz targets: a private folder on a memory file system for the files a
// target writes, and plain whole-file reads and writes for the target's own checks.
#ifndef TARNVEL_FUZZ_UTIL_H
#define TARNVEL_FUZZ_UTIL_H

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

inline std::string fuzz_folder;

inline int fuzz_remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    remove(path);
    return 0;
}

inline void fuzz_remove_folder(void) {
    if (!fuzz_folder.empty())
        nftw(fuzz_folder.c_str(), fuzz_remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// The target's folder, made once per process under TMPDIR, else /dev/shm, else /tmp, and removed
// when the process exits normally.
inline const std::string &fuzz_dir(void) {
    if (!fuzz_folder.empty())
        return fuzz_folder;
    const char *base = getenv("TMPDIR");
    struct stat st;
    if (!base || !*base)
        base = (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode)) ? "/dev/shm" : "/tmp";
    std::string templ = std::string(base) + "/tarnvel-fuzz-XXXXXX";
    if (!mkdtemp(&templ[0])) {
        perror("mkdtemp");
        abort();
    }
    fuzz_folder = templ;
    atexit(fuzz_remove_folder);
    return fuzz_folder;
}

inline void fuzz_write(const std::string &path, const void *data, size_t len) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f || (len && fwrite(data, 1, len, f) != len) || fclose(f) != 0) {
        perror(path.c_str());
        abort();
    }
}

inline void fuzz_write(const std::string &path, const std::string &text) {
    fuzz_write(path, text.data(), text.size());
}

// The file's bytes; false when it cannot be opened.
inline bool fuzz_read(const std::string &path, std::string *out) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    out->clear();
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out->append(buf, n);
    fclose(f);
    return true;
}

// Where a failed check is reported: standard error as it was before libFuzzer closed it
// (-close_fd_mask keeps the tool's own messages out of the log).
inline int fuzz_report_fd = 2;

// Called first from LLVMFuzzerInitialize, before libFuzzer closes anything. The tool prints a
// line for most sections it meets; thousands of runs a second of that only slow the fuzzer
// down, so standard output goes nowhere.
inline void fuzz_setup_output(void) {
    fuzz_report_fd = dup(2);
    if (fuzz_report_fd < 0 || !freopen("/dev/null", "w", stdout))
        abort();
}

// Stops the run with a message when a target's own check fails; libFuzzer saves the input.
#define FUZZ_CHECK(cond)                                                                           \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            dprintf(fuzz_report_fd, "check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__);      \
            abort();                                                                               \
        }                                                                                          \
    } while (0)

#endif
