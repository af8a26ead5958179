// The variants' numbers: format_tenths writes what "%.1f" writes, scan_float stores what a "%f"
// scan stores, both held against the C library itself.
#include "tarnvel/numbers.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace {

std::string printf_tenths(float v) {
    char buf[64];
    snprintf(buf, sizeof buf, "%.1f", (double)v);
    return buf;
}

std::string tenths(float v) {
    char buf[TENTHS_BUF];
    size_t n = format_tenths(v, buf);
    return std::string(buf, n);
}

float from_bits(uint32_t bits) {
    float f;
    memcpy(&f, &bits, sizeof f);
    return f;
}

TEST(format_tenths, writes_what_printf_writes) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Signed zeros, NaN and infinity by name, halves that round to even, values that round up
    // into the next integer, the largest and smallest floats, both sides of 2^63 and 2^64, whole
    // numbers past 2^63 that end in a run of zeros (10^10 * 2^30); each also negated.
    const float cases[] = {
        0.0f,         -0.0f,         nan,          -nan,          inf,           -inf,
        0.05f,        0.15f,         0.25f,        0.35f,         0.45f,         0.75f,
        -0.04f,       -0.05f,        0.95f,        9.95f,         99.95f,        999999.94f,
        16777215.0f,  1e10f,         FLT_MAX,      -FLT_MAX,      FLT_MIN,       -FLT_MIN,
        FLT_TRUE_MIN, 9.2233715e18f, 9.223372e18f, 9.2233730e18f, 1.8446744e19f, 1.8446746e19f,
        1e19f,        1.0737418e19f, 1e38f,        12.5f,         13.5f,         -2.25f,
        1.0f / 3.0f,  123456.78f};
    for (float c : cases) {
        for (float v : {c, -c}) {
            EXPECT_EQ(printf_tenths(v), tenths(v)) << "bits " << std::hex << [&] {
                uint32_t b;
                memcpy(&b, &v, sizeof b);
                return b;
            }();
        }
    }
}

// Weights the tool can make: scanned starting values raised by scanned increments, in single
// precision, as far as a run of variants goes; and a spread of bit patterns over every
// exponent, sign and NaN payload.
TEST(format_tenths, agrees_with_printf_over_runs_and_bit_patterns) {
    const float starts[] = {0.0f, -0.0f, 0.1f, 2.5f, -7.3f, 1e-3f, 0.05f, 3.4e38f, -1e20f};
    const float steps[] = {5.0f, 0.1f, 0.05f, -0.3f, 1e-7f, 2.5e37f, 0.0f};
    for (float start : starts) {
        for (float step : steps) {
            float w = start;
            for (int n = 0; n < 1000; n++) {
                ASSERT_EQ(printf_tenths(w), tenths(w)) << start << " + " << n << " * " << step;
                w = w + step;
            }
        }
    }
    for (uint64_t bits = 0; bits < (1ull << 32); bits += 65519) {
        float v = from_bits((uint32_t)bits);
        ASSERT_EQ(printf_tenths(v), tenths(v)) << std::hex << bits;
    }
}

// Every float from 2^63 up that is a whole multiple of 10^6 (its 24-bit mantissa a multiple of
// 5^6), at every exponent: their digits end in runs of zeros, where the digit groups of the
// wide integers meet their bounds exactly. A spread of bit patterns steps over every one.
TEST(format_tenths, agrees_with_printf_on_large_multiples_of_a_million) {
    const uint32_t step = 15625; // 5^6
    for (int exponent = 63; exponent <= 127; exponent++) {
        for (uint32_t m = ((1u << 23) + step - 1) / step * step; m < (1u << 24); m += step) {
            float v = std::ldexp((float)m, exponent - 23);
            ASSERT_EQ(printf_tenths(v), tenths(v)) << m << " * 2^" << exponent - 23;
        }
    }
}

// What the scan stores, or 12345 when it stores nothing.
float sscanf_float(const char *text) {
    float f = 12345.0f;
    if (sscanf(text, "%f", &f) != 1) {
        f = 12345.0f;
    }
    return f;
}

float scanned(const char *text) {
    float f = 12345.0f;
    if (!scan_float(text, strlen(text), &f)) {
        EXPECT_EQ(f, 12345.0f) << "'" << text << "' changed the value without a number";
    }
    return f;
}

// Equal as the variants would write them: the same bits, or both NaN of the same sign.
bool same(float a, float b) {
    if (std::isnan(a) || std::isnan(b)) {
        return std::isnan(a) && std::isnan(b) && std::signbit(a) == std::signbit(b);
    }
    return memcmp(&a, &b, sizeof a) == 0;
}

TEST(scan_float, stores_what_a_percent_f_scan_stores) {
    const char *cases[] = {
        "5",
        "  -3.25",
        "\t\n\v\f\r7",
        "5abc",
        "-0",
        "+0.5",
        ".5",
        "5.",
        "-.",
        ".",
        "",
        "+",
        "abc",
        "1e",
        "1e+",
        "1.5e-x",
        "1e40",
        "-1e40",
        "1e-50",
        "7e-46",
        "3.4028235e38",
        "3.40282357e38",
        "0x1.8p3",
        "0X1P-3",
        "0x",
        "0xg",
        "-0x",
        "0x.",
        "0x.8",
        "0x.p1",
        "nan",
        "-nan",
        "NaN(12)",
        "nan(",
        "inf",
        "-Inf",
        "infinity",
        "INFINITYx",
        "infin",
        "infinit",
        "infx",
        "1,5",
        "00012",
        "+-1",
    };
    for (const char *c : cases) {
        EXPECT_TRUE(same(sscanf_float(c), scanned(c))) << "'" << c << "'";
        // Bytes past the length are no part of the text, though a scan would take them.
        std::string longer = std::string(c) + "9e9";
        float alone = 12345.0f;
        float followed = 12345.0f;
        EXPECT_EQ(scan_float(c, strlen(c), &alone), scan_float(longer.data(), strlen(c), &followed))
            << "'" << c << "'";
        EXPECT_TRUE(same(alone, followed)) << "'" << c << "' followed by more";
    }
}

// Short random texts over the bytes that steer a scan: digits, signs, points, exponents, hex
// prefixes, the letters of "nan" and "infinity", brackets and white space.
TEST(scan_float, agrees_with_sscanf_on_random_texts) {
    std::mt19937 rng(20261224);
    const std::string alphabets[] = {"0123456789.eE+-xXpPnaifAN() \t", "0x1.fp+-3 ", "infINFity ",
                                     "nanNAN(_)1a- ", "0123456789abcdefxXpP.+-"};
    for (const std::string &alphabet : alphabets) {
        for (int i = 0; i < 40000; i++) {
            char text[16];
            int len = (int)(rng() % 12);
            for (int j = 0; j < len; j++) {
                text[j] = alphabet[rng() % alphabet.size()];
            }
            text[len] = '\0';
            ASSERT_TRUE(same(sscanf_float(text), scanned(text))) << "'" << text << "'";
        }
    }
}

} // namespace
