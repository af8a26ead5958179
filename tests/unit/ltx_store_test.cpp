#include "ltx/ltx_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

ltx_line *add_line(ltx_sect *sect, const char *key, const char *value) {
    ltx_line **slot = ltx_find_line_ex(sect, key, strlen(key));
    if (*slot) {
        ltx_override_line(*slot, value, value ? strlen(value) : 0);
        return *slot;
    }
    ltx_line *line = ltx_create_line(key, strlen(key), value, value ? strlen(value) : 0);
    ltx_attach_line(sect, slot, line);
    return line;
}

ltx_sect *new_sect(const char *name) {
    return ltx_create_sect(name, strlen(name));
}

TEST(ltx_hash, matches_known_values_and_takes_bytes_as_signed) {
    struct {
        const char *text;
        size_t len;
        uint32_t hash;
    } cases[] = {
        {"abc", 3, 0x000190A3},
        {"class", 5, 0x066792D3},
        {"additional_inventory_weight", 27, 0x06E46144},
        {"abcdef", 3, 0x000190A3}, // only len bytes count
        {"ab\0cd", 5, 0x00000C82}, // stops at a NUL
        {"\xE9", 1, 0xFFFFFFE9},   // first byte widened as signed
        {"a\xE9", 2, 0x00000C09},  // (97 << 5) - 23
        {"", 0, 0},
        // The first byte is taken whatever the length; a length of 0 is never reached, so the
        // text runs to its NUL.
        {"abc", 0, 0x000190A3},
        {"\xE9", 0, 0xFFFFFFE9},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.hash, ltx_hash(c.text, c.len)) << c.text;
    }
}

TEST(ltx_store, empty_store_finds_nothing_and_completes_empty) {
    ltx_data data;
    ltx_init_data(&data);
    EXPECT_STREQ("GLOBAL", data.global->name);
    EXPECT_EQ(0u, data.global->index);
    EXPECT_EQ(nullptr, ltx_find_sect(&data, "GLOBAL"));
    EXPECT_EQ(nullptr, ltx_find_sect(&data, "a"));
    ltx_complete_data(&data);
    EXPECT_EQ(0, data.count);
    EXPECT_EQ(1, data.global->completed);
    EXPECT_EQ(0u, data.global->line_count);
    ltx_clear_data(&data);
    EXPECT_EQ(nullptr, data.global);
}

TEST(ltx_store, registration_refuses_duplicates_and_respects_case) {
    ltx_data data;
    ltx_init_data(&data);
    ltx_sect *a = new_sect("a");
    add_line(a, "k", "1");
    ASSERT_EQ(0, ltx_insert_sect(&data, a));
    EXPECT_EQ(1u, a->index);
    EXPECT_EQ(1, a->completed);

    ltx_sect *again = new_sect("a");
    add_line(again, "k", "2");
    EXPECT_EQ(1, ltx_insert_sect(&data, again));
    EXPECT_EQ(0u, again->index);
    EXPECT_EQ(1, data.count);
    EXPECT_EQ(a, ltx_find_sect(&data, "a"));
    ltx_destroy_sect(again); // refused: still the caller's

    ltx_sect *upper = new_sect("A");
    EXPECT_EQ(0, ltx_insert_sect(&data, upper));
    EXPECT_EQ(2u, upper->index);
    EXPECT_EQ(upper, ltx_find_sect(&data, "A"));
    EXPECT_EQ(a, ltx_find_sect_ex(&data, "abc", 1));
    EXPECT_EQ(nullptr, ltx_find_sect(&data, "ab"));
    ltx_clear_data(&data);
}

// More sections than buckets, and more than a 16-bit index holds: the ordered list must follow
// load order, not bucket order, and must not wrap.
TEST(ltx_store, ordered_sections_follow_load_order_past_65535) {
    ltx_data data;
    ltx_init_data(&data);
    const int n = 70000;
    for (int i = 0; i < n; i++) {
        std::string name = "s" + std::to_string((i * 7919) % n);
        ASSERT_EQ(0, ltx_insert_sect(&data, new_sect(name.c_str())));
    }
    ltx_complete_data(&data);
    ASSERT_EQ(n, data.count);
    for (int i = 0; i < n; i++) {
        ASSERT_EQ((uint32_t)i + 1, data.ordered[i]->index);
        ASSERT_EQ("s" + std::to_string((i * 7919) % n), data.ordered[i]->name);
    }
    ltx_clear_data(&data);
}

TEST(ltx_store, lookup_tells_prefixes_and_extensions_apart) {
    ltx_sect *sect = new_sect("s");
    const char *keys[] = {"class2", "clas", "class"};
    for (const char *key : keys) {
        add_line(sect, key, key);
    }
    for (const char *key : keys) {
        const ltx_line *line = ltx_find_line(sect, key);
        ASSERT_NE(nullptr, line) << key;
        EXPECT_STREQ(key, line->value);
    }
    EXPECT_EQ(nullptr, ltx_find_line(sect, "cla"));
    EXPECT_EQ(nullptr, ltx_find_line(sect, "class22"));
    EXPECT_EQ(nullptr, ltx_find_line(sect, "Class"));
    ltx_complete_sect(sect);
    ltx_destroy_sect(sect);
}

// Lines whose hash is forged to that of "class" stand before it in its bucket and pass the hash
// test, so only the length and the bytes can tell them apart.
TEST(ltx_store, lookup_compares_length_and_bytes_after_the_hash) {
    ltx_sect *sect = new_sect("s");
    uint32_t h = ltx_hash("class", 5);
    ltx_line **slot = &sect->buckets[h % LTX_LINE_HASH_SIZE];
    for (const char *key : {"class2", "clas", "clasS"}) {
        ltx_line *line = ltx_create_line(key, strlen(key), key, strlen(key));
        line->hash = h;
        ltx_attach_line(sect, slot, line);
        slot = &line->next;
    }
    EXPECT_EQ(slot, ltx_find_line_ex(sect, "class", 5));
    add_line(sect, "class", "class");
    EXPECT_STREQ("class", ltx_find_line(sect, "class")->value);
    EXPECT_EQ(4u, ltx_find_line(sect, "class")->index);
    ltx_complete_sect(sect);
    ltx_destroy_sect(sect);
}

TEST(ltx_store, lines_keep_first_position_and_take_later_values) {
    ltx_sect *sect = new_sect("s");
    add_line(sect, "x", "1");
    add_line(sect, "y", "2");
    add_line(sect, "x", "3");
    add_line(sect, "z", nullptr);
    add_line(sect, "y", "");
    ltx_complete_sect(sect);
    ASSERT_EQ(3u, sect->line_count);
    const char *order[] = {"x", "y", "z"};
    for (uint32_t i = 0; i < 3; i++) {
        EXPECT_EQ(i + 1, sect->ordered_lines[i]->index);
        EXPECT_STREQ(order[i], sect->ordered_lines[i]->name);
    }
    EXPECT_STREQ("3", ltx_find_line(sect, "x")->value);
    // A value of length 0 leaves the line without a value.
    EXPECT_EQ(nullptr, ltx_find_line(sect, "y")->value);
    EXPECT_EQ(0u, ltx_find_line(sect, "y")->value_len);
    EXPECT_EQ(nullptr, ltx_find_line(sect, "z")->value);
    ltx_destroy_sect(sect);
}

// Past a 16-bit count, with long chains; lines attached after completion extend the ordered
// list instead of being left out of it.
TEST(ltx_store, ordered_lines_cover_every_line_also_after_completion) {
    ltx_sect *sect = new_sect("s");
    const uint32_t n = 70000;
    ltx_line **tails[LTX_LINE_HASH_SIZE];
    for (int b = 0; b < LTX_LINE_HASH_SIZE; b++) {
        tails[b] = &sect->buckets[b];
    }
    for (uint32_t i = 0; i < n; i++) {
        // Keys are known to be new: attach at the bucket's tail without walking the chain.
        std::string key = "k" + std::to_string(i);
        ltx_line *line = ltx_create_line(key.c_str(), key.size(), "v", 1);
        uint32_t b = line->hash % LTX_LINE_HASH_SIZE;
        ltx_attach_line(sect, tails[b], line);
        tails[b] = &line->next;
    }
    ltx_complete_sect(sect);
    for (uint32_t i = 0; i < 20; i++) {
        add_line(sect, ("late" + std::to_string(i)).c_str(), "v");
    }
    add_line(sect, "k0", "changed");
    ASSERT_EQ(n + 20, sect->line_count);
    for (uint32_t i = 0; i < sect->line_count; i++) {
        ASSERT_EQ(i + 1, sect->ordered_lines[i]->index);
    }
    EXPECT_EQ("k" + std::to_string(n - 1), sect->ordered_lines[n - 1]->name);
    EXPECT_STREQ("late19", sect->ordered_lines[n + 19]->name);
    EXPECT_STREQ("changed", sect->ordered_lines[0]->value);
    ltx_destroy_sect(sect);
}

TEST(ltx_store, sections_without_lines_complete_and_tear_down) {
    ltx_data data;
    ltx_init_data(&data);
    ltx_sect *empty = new_sect("empty");
    ASSERT_EQ(0, ltx_insert_sect(&data, empty));
    EXPECT_EQ(0u, empty->line_count);
    EXPECT_EQ(nullptr, empty->ordered_lines);
    add_line(data.global, "g", "1");
    ltx_complete_data(&data);
    ASSERT_EQ(1u, data.global->line_count);
    EXPECT_STREQ("g", data.global->ordered_lines[0]->name);
    ltx_clear_data(&data);
}

} // namespace
