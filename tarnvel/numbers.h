// The numbers of the variants, read and written without the stdio scanners and formatters:
// the weights and the increment are scanned as a "%f" scan reads them, and the weights are
// written as "%.1f" writes a float widened to double, byte for byte, for every float value
// (NaN and infinity by name, the sign of -0 and of a negative NaN kept, every digit of the
// largest values), with the same results on every OS.
#ifndef TARNVEL_NUMBERS_H
#define TARNVEL_NUMBERS_H

#include <cstddef>

// What a "%f" scan of the len bytes at text stores (nothing past them is read): 1 and the
// number in *out when the scan converts one, else 0 and *out left as it was.
int scan_float(const char *text, size_t len, float *out);

// Room for any float written with one decimal: a sign, 39 integer digits, the point, a digit.
enum { TENTHS_BUF = 48 };

// Writes value as "%.1f" writes (double)value, into buf of at least TENTHS_BUF bytes, without a
// NUL. Returns the length.
size_t format_tenths(float value, char *buf);

#endif
