// Variant suffixes: the template check, rendering, and the stale-name automaton.
#include "tarnvel/suffixes.h"

#include "platform/platform.h"

#include <cstdio>
#include <cstring>

// Reads one conversion "[flags][width]conv" that follows a "%". Adds its width to *width and
// returns the character after it, or null when it is not an accepted conversion: flags from
// "-+ #0" ("#" only where C defines it, with o, x and X), a width of at most SUFFIX_MAX, no
// precision, no "*", no length modifier, and one of d i u o x X.
static const char *parse_conversion(const char *p, size_t *width) {
    int alternate = 0;
    while (*p != '\0' && strchr("-+ #0", *p) != nullptr) {
        if (*p == '#') {
            alternate = 1;
        }
        p++;
    }
    size_t w = 0;
    for (int digits = 0; *p >= '0' && *p <= '9'; digits++, p++) {
        if (digits == 2) {
            return nullptr; // three digits that do not start with 0 are past SUFFIX_MAX
        }
        w = w * 10 + (size_t)(*p - '0');
    }
    if (*p == '\0' || strchr("diuoxX", *p) == nullptr) {
        return nullptr;
    }
    if (alternate && strchr("oxX", *p) == nullptr) {
        return nullptr;
    }
    *width += w;
    return p + 1;
}

int suffix_format_valid(const char *format) {
    // Literal characters and the width are a lower bound of every render; checking them first
    // keeps even the trial renders below inside their buffer.
    size_t least = 0;
    int conversions = 0;
    for (const char *p = format; *p != '\0';) {
        if (p[0] == '%' && p[1] == '%') {
            least++;
            p += 2;
        } else if (p[0] == '%') {
            p = parse_conversion(p + 1, &least);
            if (p == nullptr || ++conversions > 1) {
                return 0;
            }
        } else {
            least++;
            p++;
        }
        if (least > SUFFIX_MAX) {
            return 0;
        }
    }
    // A "]" would end a variant's header name inside the suffix, and the variant would lose
    // its parent.
    char buf[SUFFIX_BUF];
    for (int32_t n = 0; n < STALE_SUFFIXES; n++) {
        size_t len = render_suffix(format, n, buf);
        if (len > SUFFIX_MAX || memchr(buf, ']', len) != nullptr) {
            return 0;
        }
    }
    return 1;
}

int suffixes_differ(const char *format) {
    // A checked template with a conversion renders different text for 0 and 1; one without
    // renders the same text for every number.
    char zero[SUFFIX_BUF];
    char one[SUFFIX_BUF];
    size_t zero_len = render_suffix(format, 0, zero);
    size_t one_len = render_suffix(format, 1, one);
    return zero_len != one_len || memcmp(zero, one, zero_len) != 0;
}

// The template is checked: at most one conversion, of an int, and a bounded length, so it is a
// safe format for snprintf with one int argument even though it is not a literal.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
size_t render_suffix(const char *format, int32_t n, char *buf) {
    int len = snprintf(buf, SUFFIX_BUF, format, (int)n);
    return len < 0 ? 0 : (size_t)len;
}
#pragma GCC diagnostic pop

// Stride of one suffix in the render table built below (a checked template's renders for
// 0..999 have at most SUFFIX_MAX characters).
enum { SUFFIX_SLOT = SUFFIX_MAX + 1 };

// Inserts one suffix into the trie held in m->next (0: no child yet; no child is the start
// state) and marks where it ends.
static void trie_insert(suffix_matcher *m, const char *s, size_t len) {
    uint32_t state = 0;
    for (size_t i = 0; i < len; i++) {
        uint16_t *slot = &m->next[state * m->classes + m->byte_class[(unsigned char)s[i]]];
        if (*slot == 0) {
            *slot = (uint16_t)m->states++;
        }
        state = *slot;
    }
    m->accept[state] = 1;
}

// Turns the trie into the automaton, in breadth-first order: a missing transition becomes the
// failure state's transition (whose row is complete, being shallower), and a state accepts
// when its failure state does.
static void fold_failures(suffix_matcher *m) {
    uint16_t *fail = (uint16_t *)plat_alloc(m->states * sizeof(uint16_t));
    uint16_t *queue = (uint16_t *)plat_alloc(m->states * sizeof(uint16_t));
    uint32_t head = 0;
    uint32_t tail = 0;
    for (uint32_t c = 0; c < m->classes; c++) {
        uint16_t child = m->next[c];
        if (child != 0) {
            fail[child] = 0;
            m->accept[child] |= m->accept[0];
            queue[tail++] = child;
        }
    }
    while (head < tail) {
        uint32_t u = queue[head++];
        uint16_t *row = &m->next[u * m->classes];
        const uint16_t *fail_row = &m->next[fail[u] * m->classes];
        for (uint32_t c = 0; c < m->classes; c++) {
            if (row[c] == 0) {
                row[c] = fail_row[c];
                continue;
            }
            uint16_t v = row[c];
            fail[v] = fail_row[c];
            m->accept[v] |= m->accept[fail[v]];
            queue[tail++] = v;
        }
    }
    plat_free(queue);
    plat_free(fail);
}

void suffix_matcher_build(suffix_matcher *m, const char *format) {
    memset(m, 0, sizeof *m);
    char *table = (char *)plat_alloc((size_t)STALE_SUFFIXES * SUFFIX_SLOT);
    unsigned char lens[STALE_SUFFIXES];
    size_t total = 0;
    m->classes = 1;
    for (int32_t n = 0; n < STALE_SUFFIXES; n++) {
        char *s = table + (size_t)n * SUFFIX_SLOT;
        char buf[SUFFIX_BUF];
        size_t len = render_suffix(format, n, buf);
        memcpy(s, buf, len);
        lens[n] = (unsigned char)len;
        total += len;
        for (size_t i = 0; i < len; i++) {
            unsigned char b = (unsigned char)s[i];
            if (m->byte_class[b] == 0) {
                m->byte_class[b] = (unsigned char)m->classes++;
            }
        }
    }
    // One state per suffix byte at most, plus the start state; shrunk once the trie is built.
    size_t cap = total + 1;
    m->next = (uint16_t *)plat_zalloc(cap * m->classes * sizeof(uint16_t));
    m->accept = (unsigned char *)plat_zalloc(cap);
    m->states = 1;
    for (int32_t n = 0; n < STALE_SUFFIXES; n++) {
        trie_insert(m, table + (size_t)n * SUFFIX_SLOT, lens[n]);
    }
    plat_free(table);
    m->next = (uint16_t *)plat_realloc(m->next, m->states * m->classes * sizeof(uint16_t));
    m->accept = (unsigned char *)plat_realloc(m->accept, m->states);
    fold_failures(m);
}

int suffix_matcher_hit(const suffix_matcher *m, const char *name, size_t len) {
    uint32_t state = 0;
    if (m->accept[0]) {
        return 1; // the empty suffix is in every name
    }
    for (size_t i = 0; i < len; i++) {
        state = m->next[state * m->classes + m->byte_class[(unsigned char)name[i]]];
        if (m->accept[state]) {
            return 1;
        }
    }
    return 0;
}

void suffix_matcher_destroy(suffix_matcher *m) {
    plat_free(m->next);
    plat_free(m->accept);
    memset(m, 0, sizeof *m);
}
