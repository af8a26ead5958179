#include "ltx/ltx_inherit.h"
#include "ltx/ltx_store.h"

#include "ltx_probe.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using keys = std::vector<std::string>;

TEST(ltx_hash, matches_known_values_and_takes_bytes_as_signed) {
    struct {
        const char *text;
        size_t len;
        uint32_t hash;
    } cases[] = {
        {"abc", 3, 0x000190A3},
        {"class", 5, 0x066792D3},
        {"additional_inventory_weight", 27, 0x06E46144},
        {"abcdef", 3, 0x000190A3},                   // only len bytes count
        {"ab\0cd", 5, 0x00000C82},                   // stops at a NUL
        {"abcdefghij\0klmnopqrstu", 21, 0x0C943D5A}, // ... also in a long text
        {"abcdefghijklmnopq\xE9rs", 20, 0x02182AF3},
        {"\xE9", 1, 0xFFFFFFE9},  // first byte widened as signed
        {"a\xE9", 2, 0x00000C09}, // (97 << 5) - 23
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
    EXPECT_EQ(nullptr, ltx_find_sect(&data, "GLOBAL"));
    EXPECT_EQ(nullptr, ltx_find_sect(&data, "a"));
    EXPECT_EQ(keys{}, sections_in_order(&data));
    EXPECT_EQ(keys{}, keys_in_order(data.global));
    EXPECT_EQ("", ltx_check_store(&data));
    ltx_clear_data(&data);
}

TEST(ltx_store, registration_refuses_duplicates_and_respects_case) {
    ltx_data data;
    ltx_init_data(&data);
    ltx_sect *a = probe_new_sect(&data, "a");
    probe_add_line(a, "k", "1");
    ASSERT_EQ(0, ltx_insert_sect(&data, a));

    ltx_sect *again = probe_new_sect(&data, "a");
    probe_add_line(again, "k", "2");
    EXPECT_EQ(1, ltx_insert_sect(&data, again));
    EXPECT_EQ(a, ltx_find_sect(&data, "a"));
    EXPECT_EQ("1", value_of(ltx_find_sect(&data, "a"), "k"));
    ltx_destroy_sect(again); // refused: still the caller's

    ltx_sect *upper = probe_new_sect(&data, "A");
    EXPECT_EQ(0, ltx_insert_sect(&data, upper));
    EXPECT_EQ(upper, ltx_find_sect(&data, "A"));
    EXPECT_EQ(a, ltx_find_sect_len(&data, "abc", 1));
    EXPECT_EQ(nullptr, ltx_find_sect(&data, "ab"));
    EXPECT_EQ((keys{"a", "A"}), sections_in_order(&data));
    EXPECT_EQ("", ltx_check_store(&data));
    ltx_clear_data(&data);
}

// More sections than a first table holds, and more than a 16-bit number counts: the order must
// be load order, not table order, and must not wrap.
TEST(ltx_store, sections_follow_load_order_past_65535) {
    ltx_data data;
    ltx_init_data(&data);
    const int n = 70000;
    keys names;
    for (int i = 0; i < n; i++) {
        names.push_back("s" + std::to_string((i * 7919) % n));
        ASSERT_EQ(0, ltx_insert_sect(&data, probe_new_sect(&data, names.back())));
    }
    EXPECT_EQ(names, sections_in_order(&data));
    EXPECT_EQ("", ltx_check_store(&data));
    ltx_clear_data(&data);
}

// Room made ahead for a file's sections (all of them registered, a few, or more than the room)
// leaves the store as registering them one by one does: the same table and list sizes, every
// section found, in load order.
TEST(ltx_store, room_made_ahead_for_sections_changes_nothing_found) {
    const struct {
        int before, expected, registered;
    } cases[] = {{0, 0, 0},          {0, 1, 1},       {3, 1023, 1023}, {0, 1025, 1025},
                 {10, 70000, 70000}, {100, 5000, 10}, {0, 10, 3000}};
    for (const auto &c : cases) {
        ltx_data one, ahead;
        ltx_init_data(&one);
        ltx_init_data(&ahead);
        keys names;
        for (int i = 0; i < c.before + c.registered; i++) {
            names.push_back("s" + std::to_string(i));
        }
        for (int i = 0; i < c.before + c.registered; i++) {
            if (i == c.before) {
                ltx_expect_sects(&ahead, (uint32_t)c.expected);
            }
            ASSERT_EQ(0, ltx_insert_sect(&one, probe_new_sect(&one, names[i])));
            ASSERT_EQ(0, ltx_insert_sect(&ahead, probe_new_sect(&ahead, names[i])));
        }
        EXPECT_EQ(names, sections_in_order(&ahead)) << c.expected;
        for (const std::string &name : names) {
            ASSERT_NE(nullptr, ltx_find_sect(&ahead, name.c_str())) << name;
        }
        EXPECT_EQ("", ltx_check_store(&ahead));
        if (c.expected == c.registered) {
            EXPECT_EQ(one.slot_count, ahead.slot_count) << c.expected;
            EXPECT_EQ(one.ordered_cap, ahead.ordered_cap) << c.expected;
        }
        ltx_clear_data(&one);
        ltx_clear_data(&ahead);
    }
}

// Keys of one hash that differ in length or bytes, and keys that are a prefix or an extension
// of another: a look-up finds each key's own line and nothing for a key no line has.
TEST(ltx_store, lookup_compares_length_and_bytes_not_just_the_hash) {
    ltx_data data;
    ltx_init_data(&data);
    ltx_sect *sect = probe_new_sect(&data, "s");
    const char *same_hash[] = {"abc", "acC", "ad#", "\x03\x04\x05\x03"};
    for (const char *key : same_hash) {
        ASSERT_EQ(ltx_hash("abc", 3), ltx_hash(key, strlen(key))) << key;
    }
    const char *stored[] = {"acC", "ad#", "\x03\x04\x05\x03", "abc", "class2", "clas", "class"};
    for (const char *key : stored) {
        probe_add_line(sect, key, key);
    }
    for (const char *key : stored) {
        EXPECT_EQ(key, value_of(sect, key)) << key;
    }
    for (const char *key : {"ab", "abcd", "acc", "\x03\x04\x05", "cla", "class22", "Class"}) {
        EXPECT_EQ("<no line>", value_of(sect, key)) << key;
    }
    EXPECT_EQ(keys(std::begin(stored), std::end(stored)), keys_in_order(sect));
    ASSERT_EQ(0, ltx_insert_sect(&data, sect));
    EXPECT_EQ("", ltx_check_store(&data));
    ltx_clear_data(&data);
}

TEST(ltx_store, lines_keep_first_position_and_take_later_values) {
    ltx_data data;
    ltx_init_data(&data);
    ltx_sect *sect = probe_new_sect(&data, "s");
    probe_add_line(sect, "x", "1");
    probe_add_line(sect, "y", "2");
    probe_add_line(sect, "x", "3");
    probe_add_line(sect, "z", nullptr);
    probe_add_line(sect, "y", "");
    ASSERT_EQ(0, ltx_insert_sect(&data, sect));
    EXPECT_EQ((keys{"x", "y", "z"}), keys_in_order(sect));
    EXPECT_EQ("3", value_of(sect, "x"));
    EXPECT_EQ("<no value>", value_of(sect, "y")); // a value of length 0 is no value
    EXPECT_EQ("<no value>", value_of(sect, "z"));
    EXPECT_EQ("", ltx_check_store(&data));
    ltx_clear_data(&data);
}

// Past a 16-bit count of lines; lines added after the section was registered (as after an
// #include inside it) come after every earlier line instead of being left out.
TEST(ltx_store, lines_keep_load_order_past_65535_and_after_registration) {
    ltx_data data;
    ltx_init_data(&data);
    ltx_sect *sect = probe_new_sect(&data, "s");
    const uint32_t n = 70000;
    keys expected;
    for (uint32_t i = 0; i < n; i++) {
        expected.push_back("k" + std::to_string(i));
        probe_add_line(sect, expected.back(), "v");
    }
    ASSERT_EQ(0, ltx_insert_sect(&data, sect));
    for (uint32_t i = 0; i < 20; i++) {
        expected.push_back("late" + std::to_string(i));
        probe_add_line(sect, expected.back(), "v");
    }
    probe_add_line(sect, "k0", "changed");
    EXPECT_EQ(expected, keys_in_order(sect));
    EXPECT_EQ("changed", value_of(sect, "k0"));
    EXPECT_EQ("v", value_of(sect, "late19"));
    EXPECT_EQ("", ltx_check_store(&data));
    ltx_clear_data(&data);
}

// Sections large enough for their key tables to grow many times, each line of them reached by
// every way a line gets there: a child that sees a large parent's lines, overrides part of them
// and adds its own; then the parent changes, so the child takes a record for every line it saw.
// Every key is found with its value, keys no line has are not, and order is load order.
TEST(ltx_store, large_sections_find_every_key_through_growth_and_inheritance) {
    ltx_data data;
    ltx_init_data(&data);
    const int n = 3000;
    ltx_sect *parent = probe_new_sect(&data, "parent");
    keys order;
    for (int i = 0; i < n; i++) {
        order.push_back("k" + std::to_string(i));
        probe_add_line(parent, order.back(), std::to_string(i).c_str());
    }
    ASSERT_EQ(0, ltx_insert_sect(&data, parent));
    ltx_sect *child = probe_new_sect(&data, "child");
    ltx_inherit_lines(child, parent);
    for (int i = 0; i < n; i += 2) {
        probe_add_line(child, "k" + std::to_string(i), "child");
    }
    for (int i = 0; i < n; i++) {
        probe_add_line(child, "c" + std::to_string(i), "own");
    }
    ASSERT_EQ(0, ltx_insert_sect(&data, child));
    probe_add_line(parent, "k1", "changed"); // the parent changes after the child's header
    probe_add_line(parent, "late", "1");

    keys child_order = order;
    for (int i = 0; i < n; i++) {
        child_order.push_back("c" + std::to_string(i));
    }
    EXPECT_EQ(child_order, keys_in_order(child));
    order.push_back("late");
    EXPECT_EQ(order, keys_in_order(parent));
    for (int i = 0; i < n; i++) {
        std::string k = "k" + std::to_string(i);
        ASSERT_EQ(i % 2 == 0 ? "child" : std::to_string(i), value_of(child, k)) << k;
        ASSERT_EQ(i == 1 ? "changed" : std::to_string(i), value_of(parent, k)) << k;
        ASSERT_EQ("own", value_of(child, "c" + std::to_string(i))) << i;
    }
    for (int i = n; i < 2 * n; i++) {
        ASSERT_EQ("<no line>", value_of(child, "k" + std::to_string(i))) << i;
        ASSERT_EQ("<no line>", value_of(parent, "c" + std::to_string(i - n))) << i;
    }
    EXPECT_EQ("<no line>", value_of(child, "late"));
    EXPECT_EQ("", ltx_check_store(&data));
    ltx_clear_data(&data);
}

TEST(ltx_store, sections_without_lines_complete_and_tear_down) {
    ltx_data data;
    ltx_init_data(&data);
    ltx_sect *empty = probe_new_sect(&data, "empty");
    ASSERT_EQ(0, ltx_insert_sect(&data, empty));
    EXPECT_EQ(keys{}, keys_in_order(empty));
    probe_add_line(data.global, "g", "1");
    EXPECT_EQ((keys{"empty"}), sections_in_order(&data));
    EXPECT_EQ((keys{"g"}), keys_in_order(data.global));
    EXPECT_EQ("", ltx_check_store(&data));
    ltx_clear_data(&data);
}

} // namespace
