// The buffered, sticky-error write path of both OS implementations (see write_buffer.h).
#include "platform/write_buffer.h"

#include "platform/file.h"

#include <cerrno>
#include <cstring>

enum { WRITE_BUFFER_SIZE = 64 * 1024 };

void plat_buffer_init(plat_write_buffer *b) {
    b->buf = (char *)plat_alloc(WRITE_BUFFER_SIZE);
    b->used = 0;
    b->err = 0;
}

void plat_buffer_free(plat_write_buffer *b) {
    plat_free(b->buf);
    b->buf = nullptr;
}

// One run of bytes reaching the OS, asked of the hook as `op`; a failure becomes sticky.
static int put_bytes(plat_write_buffer *b, plat_file *f, const char *path, plat_op op,
                     const char *p, size_t n) {
    if (plat_hook_fails(op, path) || plat_os_write_all(f, p, n) != 0) {
        b->err = errno;
        return 1;
    }
    return 0;
}

int plat_buffer_write(plat_write_buffer *b, plat_file *f, const char *path, const void *data,
                      size_t len) {
    if (b->err)
        return plat_fail_with(b->err);
    const char *p = (const char *)data;
    if (len <= WRITE_BUFFER_SIZE - b->used) {
        memcpy(b->buf + b->used, p, len);
        b->used += len;
        return 0;
    }
    if (b->used > 0) {
        size_t used = b->used;
        b->used = 0;
        if (put_bytes(b, f, path, PLAT_OP_WRITE, b->buf, used) != 0)
            return 1;
    }
    // A run as large as the buffer goes straight through.
    if (len >= WRITE_BUFFER_SIZE)
        return put_bytes(b, f, path, PLAT_OP_WRITE, p, len);
    memcpy(b->buf, p, len);
    b->used = len;
    return 0;
}

int plat_buffer_flush(plat_write_buffer *b, plat_file *f, const char *path) {
    if (!b->err && b->used > 0) {
        size_t used = b->used;
        b->used = 0;
        put_bytes(b, f, path, PLAT_OP_FLUSH, b->buf, used);
    }
    return b->err ? plat_fail_with(b->err) : 0;
}
