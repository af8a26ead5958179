// Suffix templates and the stale-name matcher.
#include "tarnvel/suffixes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// A template may hold at most one integer conversion, without precision, length modifier, "*" or
// position, and may render at most 55 characters for the numbers 0 to 999. "%-055d" just fits,
// while "_%55d" makes 56. "#" goes with o, x and X but not with d, for which C leaves it
// undefined.
TEST(suffix_format_valid, accepts_one_plain_integer_conversion) {
    const std::string x52(52, 'x');
    const std::string x50(50, 'x');
    struct {
        std::string format;
        int valid;
    } cases[] = {
        {"_v%d", 1},
        {"_q", 1},
        {"%%%d", 1},
        {"a%%b%ic%%", 1},
        {"%05x", 1},
        {"%-3d", 1},
        {"%+ u", 1},
        {"%#o", 1},
        {"%#X", 1},
        {"%-055d", 1},
        {x52 + "%d", 1},  // 999 renders 55 characters
        {x50 + "%#x", 1}, // "0x3e7": 55
        {"%s", 0},
        {"%n", 0},
        {"%c", 0},
        {"%f", 0},
        {"%d%d", 0},
        {"%d%%%x", 0},
        {"%.0d", 0},
        {"%ld", 0},
        {"%hhd", 0},
        {"%*d", 0},
        {"%1$d", 0},
        {"%#d", 0},
        {"%", 0},
        {"_v%", 0},
        {"%-", 0},
        {"%100d", 0},
        {"%56d", 0},
        {"_%55d", 0},
        {x52 + "x%d", 0},                   // 100 renders 56
        {x50 + "x%#x", 0},                  // "0x3e7" at 999: 56
        {std::string(58, 'x') + "%02d", 0}, // 60 for every number
        {std::string(56, 'x'), 0},
        {"_v%d]", 0}, // "]" would end a variant's header name early
        {"]", 0},
        {"%%]%o", 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(suffix_format_valid(c.format.c_str()), c.valid) << "'" << c.format << "'";
    }
}

// The limit of 55 covers numbers up to 999 only, so a valid template can render longer and
// SUFFIX_BUF must have room for it: 52 letters and the 10 digits of 2147483647 make 62. In octal
// that number has 11 digits, which with "%" and the leading 0 makes 13.
TEST(render_suffix, numbers_past_999_are_rendered_in_full) {
    char buf[SUFFIX_BUF];
    std::string format = std::string(52, 'x') + "%d";
    ASSERT_TRUE(suffix_format_valid(format.c_str()));
    EXPECT_EQ(render_suffix(format.c_str(), 2147483647, buf), 62u);
    EXPECT_EQ(std::string(buf), std::string(52, 'x') + "2147483647");
    ASSERT_TRUE(suffix_format_valid("%%%#o"));
    EXPECT_EQ(render_suffix("%%%#o", 2147483647, buf), 13u);
    EXPECT_STREQ(buf, "%017777777777");
}

// The plain stale test the matcher must agree with: render all 1000 suffixes, search each.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
std::vector<std::string> render_all(const char *format) {
    std::vector<std::string> out;
    for (int n = 0; n < STALE_SUFFIXES; n++) {
        char buf[256];
        // The format must have passed suffix_format_valid, since it is handed to snprintf with a
        // single int. A template without a conversion ignores n and gives the same string each
        // time.
        snprintf(buf, sizeof buf, format, n);
        out.push_back(buf);
    }
    return out;
}
#pragma GCC diagnostic pop

bool plain_hit(const std::vector<std::string> &suffixes, const std::string &name) {
    for (const auto &s : suffixes) {
        // strstr finds an empty suffix in every name, even an empty one, so an empty template
        // always hits.
        if (strstr(name.c_str(), s.c_str()) != nullptr) {
            return true;
        }
    }
    return false;
}

// A hit may lie anywhere in the name and case counts. "%03d" renders 99 as "099", so "ab99c" has
// no hit, and "_v_v_v9" makes the matcher start over after two broken beginnings. The name with
// \xe9 is split in two literals because the hex escape would otherwise take in the 7.
TEST(suffix_matcher, examples) {
    struct {
        const char *format;
        const char *name;
        int hit;
    } cases[] = {
        {"_v%d", "hood_v12", 1},
        {"_v%d", "scope_v0_mount", 1},
        {"_v%d", "coat", 0},
        {"_v%d", "coat_v", 0},
        {"_v%d", "coat_V1", 0},
        {"_v%d", "_v_v_v9", 1},
        {"_q", "a_q", 1},
        {"_q", "a_Q", 0},
        {"%03d", "ab99c", 0},
        {"%03d", "ab099c", 1},
        {"\xe9%d",
         "x\xe9"
         "7",
         1},
        {"\xe9%d", "x\xe9", 0},
        {"", "", 1},
        {"", "coat", 1},
    };
    for (const auto &c : cases) {
        suffix_matcher m;
        suffix_matcher_build(&m, c.format);
        EXPECT_EQ(suffix_matcher_hit(&m, c.name, strlen(c.name)), c.hit)
            << "'" << c.format << "' in '" << c.name << "'";
        suffix_matcher_destroy(&m);
    }
}

// Random templates from pieces that make suffixes share prefixes, overlap and contain each other,
// and random names that often hold a rendered suffix, a part of one, or two run together.
TEST(suffix_matcher, agrees_with_the_plain_loop) {
    // The fixed seed gives the same templates and names on each run, so a failure can be repeated.
    std::mt19937 rng(20261222);
    const char *literals[] = {"_", "v", "_v", "1", "0", "x", " ", "%%", "\xe9", "ab"};
    const char *flags[] = {"", "-", "0", "+", " ", "#", "-0", "0+"};
    const char *widths[] = {"", "1", "2", "3", "5", "12"};
    const char *convs = "diuoxX";
    const std::string alphabet = "_v01923x aAbX%\xe9";
    int built = 0;
    while (built < 150) {
        std::string format;
        int pieces = (int)(rng() % 4);
        // The value runs from -1 to 3 and the loop below includes i == pieces, so the conversion
        // can also come last. With 2 pieces, 2 puts it after both literals, 1 puts it in place of
        // the second, and 3 or -1 gives none.
        int conversion_at = (int)(rng() % 5) - 1; // -1 or past the end: none
        for (int i = 0; i <= pieces; i++) {
            if (i == conversion_at) {
                format += "%";
                format += flags[rng() % 8];
                format += widths[rng() % 6];
                format += convs[rng() % 6];
            } else if (i < pieces) {
                format += literals[rng() % 10];
            }
        }
        // Some combinations, such as "%#d", are not valid. They are skipped before render_all
        // could use them as a format and do not count towards the 150.
        if (!suffix_format_valid(format.c_str())) {
            continue;
        }
        built++;
        std::vector<std::string> suffixes = render_all(format.c_str());
        suffix_matcher m;
        suffix_matcher_build(&m, format.c_str());
        for (int k = 0; k < 100; k++) {
            std::string name;
            int parts = (int)(rng() % 4);
            for (int p = 0; p < parts; p++) {
                switch (rng() % 3) {
                case 0:
                    name += suffixes[rng() % STALE_SUFFIXES];
                    break;
                case 1: {
                    const std::string &s = suffixes[rng() % STALE_SUFFIXES];
                    // Leaves off the last character to make a near miss, which may still hit
                    // through a shorter suffix: "_v12" becomes "_v1". The test for empty keeps 0 -
                    // 1 from wrapping around.
                    name += s.substr(0, s.size() - (s.empty() ? 0 : 1));
                    break;
                }
                default:
                    for (int n = (int)(rng() % 6); n > 0; n--) {
                        name += alphabet[rng() % alphabet.size()];
                    }
                }
            }
            // The matcher returns an int, so it is reduced to a bool before it is compared with
            // the plain search.
            ASSERT_EQ(suffix_matcher_hit(&m, name.data(), name.size()) != 0,
                      plain_hit(suffixes, name))
                << "'" << format << "' in '" << name << "'";
        }
        suffix_matcher_destroy(&m);
    }
}

} // namespace
