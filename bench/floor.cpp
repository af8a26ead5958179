// bench_floor: the least any in-place rewriter must do, as the benchmark's baseline.
//
//   bench_floor LIST           the fair floor
//   bench_floor --copy FILE... the old, lighter floor
//
// LIST names the work of one run of the tool, one file a line: "R PATH" for a file the tool
// only loads, "W BYTES PATH" for a named file that it loads and rewrites, where BYTES is the
// size of the text the tool writes for it. The fair floor reads every listed file whole, then,
// for each W file, renames it to "PATH.bak" without replacing, creates PATH exclusively with
// the original's permission bits and writes BYTES bytes to it: the work the job cannot avoid,
// with plain system calls and one buffer for the whole run.
//
// The old floor reads each named FILE whole and writes the same bytes to a new "FILE.floor"
// beside it: no backup, and only as many bytes as were read.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

struct buffer {
    char *data;
    size_t cap;
};

static int reserve(buffer *b, size_t size) {
    if (size <= b->cap)
        return 0;
    free(b->data);
    b->cap = size * 2;
    b->data = (char *)calloc(b->cap, 1);
    return b->data ? 0 : 1;
}

// Reads the whole file into b; its size and permission bits in *size and *mode.
static int read_whole(const char *path, buffer *b, size_t *size, mode_t *mode) {
    int in = open(path, O_RDONLY);
    struct stat st;
    if (in < 0 || fstat(in, &st) != 0) {
        perror(path);
        return 1;
    }
    *size = (size_t)st.st_size;
    *mode = st.st_mode & 07777;
    if (reserve(b, *size)) {
        perror(path);
        return 1;
    }
    size_t got = 0;
    while (got < *size) {
        ssize_t n = read(in, b->data + got, *size - got);
        if (n <= 0) {
            perror(path);
            return 1;
        }
        got += (size_t)n;
    }
    close(in);
    return 0;
}

// Creates path exclusively with the given permission bits and writes size bytes of b to it.
static int write_new(const char *path, mode_t mode, const buffer *b, size_t size) {
    int out = open(path, O_WRONLY | O_CREAT | O_EXCL, mode);
    if (out < 0) {
        perror(path);
        return 1;
    }
    size_t put = 0;
    while (put < size) {
        ssize_t n = write(out, b->data + put, size - put);
        if (n <= 0) {
            perror(path);
            return 1;
        }
        put += (size_t)n;
    }
    if (close(out) != 0) {
        perror(path);
        return 1;
    }
    return 0;
}

static int copy_file(const char *path, buffer *b) {
    size_t size = 0;
    mode_t mode = 0;
    if (read_whole(path, b, &size, &mode))
        return 1;
    return write_new((std::string(path) + ".floor").c_str(), mode, b, size);
}

struct rewrite_job {
    std::string path;
    size_t bytes;
    mode_t mode;
};

static int fair_floor(const char *list_path, buffer *b) {
    FILE *list = fopen(list_path, "r");
    if (!list) {
        perror(list_path);
        return 1;
    }
    std::vector<rewrite_job> jobs;
    char line[4096];
    size_t largest = 1;
    while (fgets(line, sizeof line, list)) {
        line[strcspn(line, "\n")] = '\0';
        unsigned long long bytes = 0;
        int skip = 0;
        if (line[0] == 'W' && sscanf(line, "W %llu %n", &bytes, &skip) == 1 && skip > 0) {
            jobs.push_back({line + skip, (size_t)bytes, 0});
            largest = bytes > largest ? (size_t)bytes : largest;
        } else if (line[0] == 'R' && line[1] == ' ') {
            size_t size = 0;
            mode_t mode = 0;
            if (read_whole(line + 2, b, &size, &mode))
                return 1;
        } else if (line[0] != '\0') {
            fprintf(stderr, "bench_floor: bad line in %s: %s\n", list_path, line);
            return 1;
        }
    }
    fclose(list);
    // One buffer that every new text fits: what it holds past the last file read is written as
    // filler, as only the number of bytes matters here.
    if (reserve(b, largest)) {
        perror("bench_floor");
        return 1;
    }
    for (rewrite_job &job : jobs) {
        size_t size = 0;
        if (read_whole(job.path.c_str(), b, &size, &job.mode))
            return 1;
    }
    for (const rewrite_job &job : jobs) {
        std::string bak = job.path + ".bak";
        if (renameat2(AT_FDCWD, job.path.c_str(), AT_FDCWD, bak.c_str(), RENAME_NOREPLACE) != 0) {
            perror(bak.c_str());
            return 1;
        }
        if (write_new(job.path.c_str(), job.mode, b, job.bytes))
            return 1;
    }
    return 0;
}

int main(int argc, char **argv) {
    buffer b = {nullptr, 0};
    int failed = 0;
    if (argc >= 2 && strcmp(argv[1], "--copy") == 0) {
        for (int i = 2; i < argc && !failed; i++)
            failed = copy_file(argv[i], &b);
    } else if (argc == 2) {
        failed = fair_floor(argv[1], &b);
    } else {
        fprintf(stderr, "usage: bench_floor LIST | bench_floor --copy FILE...\n");
        failed = 2;
    }
    free(b.data);
    return failed;
}
