// What both OS implementations do alike with an open file (see file.h): the hook's questions,
// the record, buffered writes, closing and discarding.
#include "platform/file.h"

#include <cerrno>
#include <cstring>

plat_fault_fn plat_fault_hook = nullptr;

int plat_ask_hook(plat_op op, const char *path) {
    return plat_fault_hook ? plat_fault_hook(op, path) : 0;
}

// A hook answer of EIO, say, sets errno to EIO and returns 1; an answer of 0 leaves errno
// untouched.
int plat_hook_fails(plat_op op, const char *path) {
    int err = plat_ask_hook(op, path);
    return err ? plat_fail_with(err) : 0;
}

int plat_fail_with(int err) {
    errno = err;
    return 1;
}

plat_file *plat_new_file(const char *path, int writing) {
    plat_file *f = (plat_file *)plat_zalloc(sizeof(plat_file));
    f->writing = writing;
    f->path = plat_strndup(path, strlen(path));
    if (writing)
        plat_buffer_init(&f->out);
    return f;
}

void plat_free_file(plat_file *f) {
    // Runs for readers too, whose `out` was never initialised and is still all zero from
    // plat_zalloc.
    plat_buffer_free(&f->out);
    plat_free(f->path);
    plat_free(f);
}

void plat_file_stamp_of(const plat_file *f, plat_file_stamp *out) {
    *out = f->stamp;
}

int plat_same_stamp(const plat_file_stamp *a, const plat_file_stamp *b) {
    return a->id.dev == b->id.dev && a->id.ino == b->id.ino && a->size == b->size &&
           a->mtime_sec == b->mtime_sec && a->mtime_nsec == b->mtime_nsec &&
           a->ctime_sec == b->ctime_sec && a->ctime_nsec == b->ctime_nsec;
}

int plat_link_unsupported(int err) {
    // EEXIST is not among these, so a name already taken counts as a failure of this link.
    return err == EPERM || err == EMLINK || err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP;
}

int plat_write(plat_file *f, const void *data, size_t len) {
    return plat_buffer_write(&f->out, f, f->path, data, len);
}

int plat_close(plat_file *f) {
    int err = f->writing && plat_buffer_flush(&f->out, f, f->path) != 0 ? errno : 0;
    // The new text's blocks are allocated and under write from here on, before anything can
    // rename the file into place (README: what the tool relies on against a power cut).
    if (f->writing && !err)
        plat_os_start_writeback(f);
    // The OS's file is closed in every case; a hooked failure only changes the report.
    int close_err = plat_ask_hook(PLAT_OP_CLOSE, f->path);
    if (plat_os_close(f) != 0 && !close_err)
        close_err = errno;
    if (!err)
        err = close_err;
    plat_free_file(f);
    return err ? plat_fail_with(err) : 0;
}

void plat_discard(plat_file *f) {
    int saved = errno;
    // No flush comes first, so bytes still in the write buffer are dropped.
    plat_os_close(f);
    plat_free_file(f);
    errno = saved;
}
