// Scanning and writing the variants' numbers. The scan leaves the conversion itself to strtof
// (which rounds as the "%f" scan does) and refuses first the two prefixes that strtof takes in
// part but the scan does not take at all: "0x" before anything but a hex digit or ".", and the
// first letters of "infinity" after "inf". Writing works on the exact value: a float has at
// most 24 significant bits, so its fraction times ten is exact in a double, and the one decimal
// is rounded half to even on that exact value, as the formatter does.
//
// Every build runs this same code, so a rewritten file has the same bytes on every OS: the
// sign of a NaN is written, and "0x" before a "p" is no number, also where the C library's own
// scanner and formatter (MinGW's on Windows) would answer otherwise.
#include "tarnvel/numbers.h"

#include "ltx/ltx_text.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

static int lower(char c) {
    return (unsigned char)c | 0x20;
}

static int is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (lower(c) >= 'a' && lower(c) <= 'f');
}

int scan_float(const char *text, size_t len, float *out) {
    // The prefix checks and strtof read up to a NUL: they read a terminated copy.
    std::string copy(text, len);
    const char *p = copy.c_str();
    while (ltx_is_space(*p)) {
        p++;
    }
    const char *q = p + (*p == '+' || *p == '-');
    if (q[0] == '0' && lower(q[1]) == 'x' && !is_hex_digit(q[2]) && q[2] != '.') {
        return 0;
    }
    if (lower(q[0]) == 'i' && lower(q[1]) == 'n' && lower(q[2]) == 'f' && lower(q[3]) == 'i') {
        static const char rest[] = "nity";
        for (int i = 0; i < 4; i++) {
            if (lower(q[4 + i]) != rest[i]) {
                return 0;
            }
        }
    }
    char *end = nullptr;
    float value = strtof(p, &end);
    if (end == p) {
        return 0;
    }
    *out = value;
    return 1;
}

// Writes the decimal digits of v, most significant first; returns their count.
static size_t put_u64(uint64_t v, char *buf) {
    char digits[20];
    size_t n = 0;
    do {
        digits[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v != 0);
    for (size_t i = 0; i < n; i++) {
        buf[i] = digits[n - 1 - i];
    }
    return n;
}

// Writes the digits of the integer mantissa * 2^exponent (mantissa < 2^24, exponent < 128) in
// base 10^9 limbs, for the values past 2^63.
static size_t put_big(uint32_t mantissa, int exponent, char *buf) {
    uint32_t limbs[6] = {mantissa % 1000000000u, mantissa / 1000000000u};
    size_t used = 2;
    for (int i = 0; i < exponent; i++) {
        uint32_t carry = 0;
        for (size_t j = 0; j < used; j++) {
            uint32_t v = limbs[j] * 2 + carry;
            carry = v >= 1000000000u;
            limbs[j] = carry ? v - 1000000000u : v;
        }
        if (carry) {
            limbs[used++] = 1;
        }
    }
    while (used > 1 && limbs[used - 1] == 0) {
        used--;
    }
    size_t n = put_u64(limbs[used - 1], buf);
    for (size_t j = used - 1; j-- > 0;) {
        for (int k = 8; k >= 0; k--) {
            uint32_t v = limbs[j];
            for (int d = 0; d < k; d++) {
                v /= 10;
            }
            buf[n++] = (char)('0' + v % 10);
        }
    }
    return n;
}

size_t format_tenths(float value, char *buf) {
    size_t n = 0;
    if (std::signbit(value)) {
        buf[n++] = '-';
    }
    if (std::isnan(value)) {
        memcpy(buf + n, "nan", 3);
        return n + 3;
    }
    if (std::isinf(value)) {
        memcpy(buf + n, "inf", 3);
        return n + 3;
    }
    double a = std::fabs((double)value);
    if (a >= 9223372036854775808.0) {
        // An integer: the mantissa's 24 bits shifted left by at least 40.
        int exponent = 0;
        double m = std::frexp(a, &exponent); // a = m * 2^exponent, 0.5 <= m < 1
        uint32_t mantissa = (uint32_t)std::ldexp(m, 24);
        n += put_big(mantissa, exponent - 24, buf + n);
        memcpy(buf + n, ".0", 2);
        return n + 2;
    }
    uint64_t whole = (uint64_t)a;
    double tenths = (a - (double)whole) * 10.0; // exact: at most 28 significant bits
    int digit = (int)tenths;
    double rest = tenths - digit;
    if (rest > 0.5 || (rest == 0.5 && (digit & 1) != 0)) {
        digit++;
    }
    if (digit == 10) {
        digit = 0;
        whole++;
    }
    n += put_u64(whole, buf + n);
    buf[n++] = '.';
    buf[n++] = (char)('0' + digit);
    return n;
}
