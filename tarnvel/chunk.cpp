// The chunk and the output buffer: a section's raw lines in one growing run of bytes, and the
// writes to the new file with their sticky error.
#include "tarnvel/chunk.h"

#include "ltx/ltx_text.h"
#include "platform/platform.h"

#include <cerrno>
#include <cstring>

enum { CHUNK_TEXT_MIN = 512 };

// A copy of the name in a buffer that any header name (at most LTX_NAME_MAX bytes) fits, so
// that restart_chunk can reuse it.
static char *name_copy(const char *name, size_t len) {
    char *copy = (char *)plat_alloc((len > LTX_NAME_MAX ? len : (size_t)LTX_NAME_MAX) + 1);
    memcpy(copy, name, len);
    copy[len] = '\0';
    return copy;
}

chunk *create_chunk(const char *name, size_t len) {
    chunk *c = (chunk *)plat_zalloc(sizeof *c);
    c->name = name_copy(name, len);
    c->name_len = len;
    return c;
}

void restart_chunk(chunk *c, const char *name, size_t len) {
    if (len > LTX_NAME_MAX) {
        plat_free(c->name);
        c->name = name_copy(name, len);
    } else {
        memcpy(c->name, name, len);
        c->name[len] = '\0';
    }
    c->name_len = len;
    c->count = 0;
    c->text_len = 0;
}

chunk *add_line_to_chunk(chunk *c, const char *line, size_t len) {
    if (c->text_cap - c->text_len < len) {
        size_t cap = c->text_cap != 0 ? c->text_cap : (size_t)CHUNK_TEXT_MIN;
        while (cap - c->text_len < len) {
            cap *= 2;
        }
        c->text = (char *)plat_realloc(c->text, cap);
        c->text_cap = cap;
    }
    memcpy(c->text + c->text_len, line, len);
    c->text_len += len;
    c->count++;
    return c;
}

int32_t write_chunk(const chunk *c, rewrite_out *out) {
    rewrite_write(out, c->text, c->text_len);
    return c->count;
}

void destroy_chunk(chunk *c) {
    plat_free(c->text);
    plat_free(c->name);
    plat_free(c);
}

void rewrite_write(rewrite_out *out, const void *data, size_t len) {
    if (out->failed || len == 0) {
        return;
    }
    if (out->file == nullptr) {
        if (out->text != nullptr) {
            out->text->append((const char *)data, len);
        }
        return;
    }
    if (plat_write(out->file, data, len) != 0) {
        out->failed = 1;
        out->err = errno;
    }
}
