// bench_floor: the least any in-place rewriter must do, as the benchmark's baseline. It reads
// every named file whole and writes the same bytes to a new file beside it ("<path>.floor"),
// with plain system calls and one buffer for the whole run.
//
//   bench_floor file1 [file2 ...]
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

static int copy_file(const char *path, char **buf, size_t *cap) {
    int in = open(path, O_RDONLY);
    struct stat st;
    if (in < 0 || fstat(in, &st) != 0) {
        perror(path);
        return 1;
    }
    size_t size = (size_t)st.st_size;
    if (size > *cap) {
        free(*buf);
        *cap = size * 2;
        *buf = (char *)malloc(*cap);
        if (!*buf) {
            perror(path);
            return 1;
        }
    }
    size_t got = 0;
    while (got < size) {
        ssize_t n = read(in, *buf + got, size - got);
        if (n <= 0) {
            perror(path);
            return 1;
        }
        got += (size_t)n;
    }
    close(in);

    std::string target = std::string(path) + ".floor";
    int out = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL, st.st_mode & 07777);
    if (out < 0) {
        perror(target.c_str());
        return 1;
    }
    size_t put = 0;
    while (put < size) {
        ssize_t n = write(out, *buf + put, size - put);
        if (n <= 0) {
            perror(target.c_str());
            return 1;
        }
        put += (size_t)n;
    }
    if (close(out) != 0) {
        perror(target.c_str());
        return 1;
    }
    return 0;
}

int main(int argc, char **argv) {
    char *buf = nullptr;
    size_t cap = 0;
    for (int i = 1; i < argc; i++)
        if (copy_file(argv[i], &buf, &cap))
            return 1;
    free(buf);
    return 0;
}
