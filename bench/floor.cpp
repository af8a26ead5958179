// bench_floor: the least any in-place rewriter must do, as the benchmark's baseline.
//
//   bench_floor LIST           the fair floor
//   bench_floor --safe LIST    the safe floor
//   bench_floor --copy FILE... the old, lighter floor
//
// LIST names the work of one run of the tool, one file a line: "R PATH" for a file the tool
// only loads, "W BYTES PATH" for a named file that it loads and rewrites, where BYTES is the
// size of the text the tool writes for it. The fair floor reads every listed file whole, then,
// for each W file, renames it to "PATH.bak" without replacing, creates PATH exclusively with
// the original's permission bits and writes BYTES bytes to it: the work the job cannot avoid,
// with plain system calls and one buffer for the whole run.
//
// The safe floor is the least a rewrite must do so that a crash at any moment leaves under the
// file's name either its old text or its whole new text: it reads every listed file once, then,
// for each W file, creates "PATH.tv~" exclusively with the original's permission bits, writes
// BYTES bytes to it and closes it, links the backup "PATH.bak" to the file (a second name, never
// replacing one), and renames the temporary file over PATH.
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

// The fair floor's last step for one file: the backup by a rename, the file written anew.
static int rename_and_write(const rewrite_job &job, const buffer *b) {
    std::string bak = job.path + ".bak";
    if (renameat2(AT_FDCWD, job.path.c_str(), AT_FDCWD, bak.c_str(), RENAME_NOREPLACE) != 0) {
        perror(bak.c_str());
        return 1;
    }
    return write_new(job.path.c_str(), job.mode, b, job.bytes);
}

// The safe floor's: the new text complete under a temporary name, the backup as a second name
// of the file, then one rename shows the new text.
static int write_link_rename(const rewrite_job &job, const buffer *b) {
    std::string tmp = job.path + ".tv~", bak = job.path + ".bak";
    if (write_new(tmp.c_str(), job.mode, b, job.bytes))
        return 1;
    if (link(job.path.c_str(), bak.c_str()) != 0) {
        perror(bak.c_str());
        return 1;
    }
    if (rename(tmp.c_str(), job.path.c_str()) != 0) {
        perror(job.path.c_str());
        return 1;
    }
    return 0;
}

static int run_floor(const char *list_path, int safe, buffer *b) {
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
        if (safe ? write_link_rename(job, b) : rename_and_write(job, b))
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
    } else if (argc == 3 && strcmp(argv[1], "--safe") == 0) {
        failed = run_floor(argv[2], 1, &b);
    } else if (argc == 2) {
        failed = run_floor(argv[1], 0, &b);
    } else {
        fprintf(stderr, "usage: bench_floor [--safe] LIST | bench_floor --copy FILE...\n");
        failed = 2;
    }
    free(b.data);
    return failed;
}
