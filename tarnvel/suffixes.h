// Variant suffixes: rendering the user's suffix template, and the stale-name matcher.
//
// A template is checked once (suffix_format_valid) before anything renders it; only a checked
// template reaches snprintf, and it then holds at most one integer conversion, so one int argument
// is exactly what it reads.
//
// The matcher answers "does this name contain any suffix rendered for 0..999" in one pass over
// the name: an Aho-Corasick automaton over the distinct suffixes, with every failure link folded
// into a dense transition table (one row per state, one column per byte class), so each byte of
// the name costs one table look-up.
//
// Invariants:
// - A checked template renders at most SUFFIX_MAX characters for 0..999 and fewer than
//   SUFFIX_BUF for any non-negative int: its literal text and width fit in SUFFIX_MAX, and its
//   conversion is never longer than the width or 14 characters (sign, "0x", 11 octal digits).
// - The automaton has at most 1 + 1000 * SUFFIX_MAX states, which fits its 16-bit entries.
// - accept[s] is 1 when some suffix ends at s or at any state on its failure chain; the empty
//   suffix makes the start state accepting, so every name matches.
#ifndef TARNVEL_SUFFIXES_H
#define TARNVEL_SUFFIXES_H

#include <cstddef>
#include <cstdint>

// The longest suffix a template may render for a number of the stale range, and that range:
// a name holding the suffix of any number below STALE_SUFFIXES is a variant of an earlier run.
enum { SUFFIX_MAX = 55, STALE_SUFFIXES = 1000, SUFFIX_BUF = 128 };

// 1 when the template holds at most one integer conversion of the accepted form (and "%%"),
// and every suffix it renders for 0..999 has at most SUFFIX_MAX characters and no "]".
int suffix_format_valid(const char *format);

// Renders the suffix for n (n >= 0) of a template suffix_format_valid accepted, into buf of at
// least SUFFIX_BUF bytes, NUL-terminated. Returns its length.
size_t render_suffix(const char *format, int32_t n, char *buf);

// 1 when a template suffix_format_valid accepted renders a different suffix for every number
// (it holds a conversion), 0 when it renders the same text for all.
int suffixes_differ(const char *format);

// Created by suffix_matcher_build, freed by suffix_matcher_destroy.
struct suffix_matcher {
    unsigned char byte_class[256]; // column of each byte; 0 for bytes no suffix holds
    uint32_t classes;              // columns per row
    uint32_t states;               // rows
    uint16_t *next;                // states * classes transitions
    unsigned char *accept;         // per state: a suffix ends here
};

// Builds the matcher over the suffixes a checked template renders for 0..999.
void suffix_matcher_build(suffix_matcher *m, const char *format);

// 1 when the name [name, name + len) contains any of the suffixes.
int suffix_matcher_hit(const suffix_matcher *m, const char *name, size_t len);

void suffix_matcher_destroy(suffix_matcher *m);

#endif
