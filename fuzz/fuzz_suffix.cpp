// Any bytes as suffix_format (up to the first NUL; the bytes after it make test names). The
// check of the template must agree with this target's own reading of what a template may be,
// and never read out of bounds. For a template it accepts, every rendered suffix must be
// snprintf's, and the stale-name matcher must answer, for names built around the suffixes,
// exactly what rendering all 1000 suffixes and searching the name for each one answers.
#include "fuzz/fuzz_util.h"

#include "tarnvel/suffixes.h"

#include <cstdint>
#include <vector>

// One integer conversion at most: "%", flags from "-+ #0", width digits, one of "diuoxX" ("#"
// only with o, x, X); "%%" anywhere; and no suffix for 0..999 longer than 55 characters or
// holding "]".
static bool template_ok(const std::string &f) {
    int conversions = 0;
    for (size_t i = 0; i < f.size(); i++) {
        if (f[i] != '%')
            continue;
        if (i + 1 < f.size() && f[i + 1] == '%') {
            i++;
            continue;
        }
        bool alt = false;
        for (i++; i < f.size() && strchr("-+ #0", f[i]); i++)
            alt = alt || f[i] == '#';
        size_t width = 0; // a render is at least this long: snprintf is not asked past 55
        while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
            width = width * 10 + (size_t)(f[i] - '0');
            if (width > SUFFIX_MAX)
                return false;
            i++;
        }
        if (i == f.size() || !strchr("diuoxX", f[i]))
            return false;
        if (alt && !strchr("oxX", f[i]))
            return false;
        conversions++;
    }
    if (conversions > 1)
        return false;
    for (int n = 0; n < 1000; n++) {
        char buf[SUFFIX_BUF];
        int len = snprintf(buf, sizeof buf, f.c_str(), n);
        if (len < 0 || len > SUFFIX_MAX || strchr(buf, ']'))
            return false;
    }
    return true;
}

static bool naive_hit(const std::vector<std::string> &suffixes, const std::string &name) {
    for (const std::string &s : suffixes) {
        if (memmem(name.data(), name.size(), s.data(), s.size()))
            return true;
    }
    return false;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_setup_output();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string input((const char *)data, size);
    size_t nul = input.find('\0');
    std::string format = input.substr(0, nul);
    std::string rest = nul == std::string::npos ? "" : input.substr(nul + 1);

    bool valid = suffix_format_valid(format.c_str()) != 0;
    FUZZ_CHECK(valid == template_ok(format));
    if (!valid)
        return 0;

    std::vector<std::string> suffixes;
    char mine[SUFFIX_BUF], theirs[SUFFIX_BUF];
    for (int n = 0; n < 1000; n++) {
        int len = snprintf(mine, sizeof mine, format.c_str(), n);
        FUZZ_CHECK(render_suffix(format.c_str(), n, theirs) == (size_t)len);
        FUZZ_CHECK(strcmp(mine, theirs) == 0);
        suffixes.push_back(mine);
    }

    // Names: the rest as it is, and the rest around a suffix, whole, cut short by one byte or
    // with one byte changed, so that near misses are tried as often as hits.
    std::string base;
    for (char c : rest)
        base += c ? c : '_';
    std::vector<std::string> names = {base};
    for (size_t k = 0; k + 1 < base.size() && k < 12; k += 2) {
        const std::string &s =
            suffixes[((unsigned char)base[k] | (unsigned char)base[k + 1] << 8) % 1000];
        size_t cut = (unsigned char)base[k] % (base.size() + 1);
        std::string head = base.substr(0, cut), tail = base.substr(cut);
        names.push_back(head + s + tail);
        if (!s.empty()) {
            names.push_back(head + s.substr(0, s.size() - 1) + tail);
            std::string changed = s;
            changed[(unsigned char)base[k + 1] % s.size()] ^= (char)(1 + k);
            names.push_back(head + changed + tail);
        }
    }

    suffix_matcher m;
    suffix_matcher_build(&m, format.c_str());
    for (const std::string &name : names)
        FUZZ_CHECK((suffix_matcher_hit(&m, name.data(), name.size()) != 0) ==
                   naive_hit(suffixes, name));
    suffix_matcher_destroy(&m);
    return 0;
}
