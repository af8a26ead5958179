// The dry run's closing summary (see dry_run.h).
#include "tarnvel/dry_run.h"

#include "platform/platform.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

// A kept file's bytes and the path it was loaded under, for finding the file a section's name
// stands in.
struct file_span {
    // Address of the file's first kept byte. It also identifies the file: dry_run_summary compares
    // it with the address ltx_kept_bytes returns.
    const char *start;
    size_t len;
    std::string path;
};

// The kept files by where their bytes start; one path each.
static std::vector<file_span> spans_of(const ltx_data *data) {
    std::vector<std::pair<const ltx_kept *, std::string>> kept;
    ltx_kept_paths(data, &kept);
    // Keyed by start address, so that paths sharing the same bytes meet in one entry and the spans
    // come out in ascending order, which the binary search in span_holding depends on.
    std::map<const char *, file_span> by_start;
    for (const auto &k : kept) {
        file_span span = {k.first->bytes, k.first->len, k.second};
        // On paths of equal length the one met first stays.
        auto it = by_start.find(span.start);
        // A file found under two paths (a named file an include read first) is named by the
        // shorter, which is the one the command line gave more often than not.
        if (it == by_start.end() || span.path.size() < it->second.path.size())
            by_start[span.start] = span;
    }
    std::vector<file_span> spans;
    for (const auto &s : by_start)
        spans.push_back(s.second);
    return spans;
}

// The span whose bytes hold p, or null (a name the store had to copy).
static const file_span *span_holding(const std::vector<file_span> &spans, const char *p) {
    // Finds the first span that starts after p, so only the one before it can hold p. With spans
    // 100 to 150 and 200 to 230, both 120 and 170 step back to the first; 120 lies inside it, 170
    // is past its end and gives null.
    auto it =
        std::upper_bound(spans.begin(), spans.end(), p, [](const char *q, const file_span &s) {
            // The spans lie in separate buffers; std::less orders such pointers consistently,
            // which a plain < does not promise.
            return std::less<const char *>()(q, s.start);
        });
    // No span starts at or before p, or there are none at all; stepping back from begin() would be
    // undefined.
    if (it == spans.begin())
        return nullptr;
    --it;
    // The end is exclusive, so an empty file holds nothing. The result points into the caller's
    // vector and lasts only while that is unchanged.
    return !std::less<const char *>()(p, it->start + it->len) ? nullptr : &*it;
}

// A key that stands without a value counts as missing.
static int has_value(const ltx_sect *sect, const char *key) {
    const ltx_line *line = ltx_find_line(sect, key);
    return line != nullptr && ltx_line_value(line) != nullptr;
}

static void say_classes(const tarnvel_settings *settings,
                        const std::map<std::string, long> &by_class, long count) {
    std::string in_force;
    for (const class_name &c : settings->item_classes)
        in_force += (in_force.empty() ? "" : ", ") + std::string(c.text, c.len);
    std::string found;
    // The map yields the classes in byte order, so the same data always prints the same line.
    for (const auto &c : by_class)
        found += (found.empty() ? "" : ", ") + c.first + " " + std::to_string(c.second);
    plat_printf("No variants for %ld sections with both weight keys: their class is not %s (%s): "
                "%s\n",
                count, settings->classes_given ? "in item_classes" : "one of the default classes",
                in_force.c_str(), found.c_str());
}

static void say_files(const std::map<std::string, long> &by_file, long count) {
    std::string named;
    size_t shown = 0;
    for (const auto &f : by_file) {
        if (shown == 5)
            break;
        named += (named.empty() ? "" : ", ") + f.first;
        shown++;
    }
    // With 7 files, five are named and " and 2 more" follows; with 5 or fewer nothing is added.
    if (by_file.size() > shown)
        named += " and " + std::to_string(by_file.size() - shown) + " more";
    plat_printf("No variants for %ld sections with both weight keys: they stand in files loaded "
                "but not named (give those files too): %s\n",
                count, named.c_str());
}

void dry_run_summary(const ltx_data *data, const tarnvel_settings *settings,
                     const std::vector<std::string> &files, const rewrite_totals *totals) {
    plat_printf("Dry run: %ld files would be rewritten, %ld left unchanged; %ld variants "
                "generated, %ld stale variants dropped\n",
                totals->rewritten, totals->unchanged, totals->added, totals->dropped);
    if (settings->usable) {
        std::vector<file_span> spans = spans_of(data);
        // Named files by the address of their bytes rather than by path, since a span may carry
        // another path than the command line gave.
        std::set<const char *> named;
        for (const std::string &file : files) {
            const char *bytes;
            size_t len;
            if (ltx_kept_bytes(data, file.c_str(), &bytes, &len) == 0)
                named.insert(bytes);
        }
        std::map<std::string, long> by_class, by_file;
        long other_class = 0, unnamed = 0;
        for (int32_t i = 0; i < data->ordered_count; i++) {
            const ltx_sect *sect = data->ordered[i];
            if (!has_value(sect, "additional_inventory_weight") ||
                !has_value(sect, "additional_inventory_weight2") ||
                settings_stale(settings, sect->name, sect->name_len))
                continue;
            const ltx_line *cls = ltx_find_line(sect, "class");
            const char *value = cls != nullptr ? ltx_line_value(cls) : nullptr;
            if (value == nullptr || !settings_item_class(settings, value, cls->value_len)) {
                // A section without a class line and one whose class line has no value are counted
                // together.
                by_class[value != nullptr ? std::string(value, cls->value_len) : "(no class)"]++;
                other_class++;
                // Each section is counted for one reason at most: one with the wrong class in an
                // unnamed file appears under its class only.
                continue;
            }
            // The name's own address tells the file, as names normally point into the kept bytes.
            // A copied name has no span and is left out of the count.
            const file_span *span = span_holding(spans, sect->name);
            if (span != nullptr && !named.count(span->start)) {
                by_file[span->path]++;
                unnamed++;
            }
        }
        if (other_class > 0)
            say_classes(settings, by_class, other_class);
        if (unnamed > 0)
            say_files(by_file, unnamed);
    }
    // Stands outside the check of the settings, so unknown parents are reported even when those
    // are not usable.
    if (data->unknown_parents > 0)
        plat_printf("Unknown parents: %ld, %ld of them names that begin with a blank ('[a]:b, c' "
                    "names the parents 'b' and ' c')\n",
                    data->unknown_parents, data->unknown_parents_blank);
}
