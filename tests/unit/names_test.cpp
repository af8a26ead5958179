/*
 * Holds settings_path and get_fname to tables of paths in which slash and backslash both end a
 * folder and only the last dot of the final part starts an extension.
 */
#include "tarnvel/names.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A dot in a folder name must not count: dir.v2/fixer has no extension, so .ltx is added, while
// fixer.tar.exe loses only .exe and becomes fixer.tar.ltx.
TEST(settings_path, replaces_only_the_file_names_extension) {
    const struct {
        const char *tool;
        const char *settings;
    } cases[] = {
        {"fixer.exe", "fixer.ltx"},
        {"fixer", "fixer.ltx"},
        {"C:\\tools\\fixer.exe", "C:\\tools\\fixer.ltx"},
        {"..\\bin\\fixer", "..\\bin\\fixer.ltx"},
        {"./fixer", "./fixer.ltx"},
        {"dir.v2/fixer", "dir.v2/fixer.ltx"},
        {"/opt/tarnvel-1.0/bin/tarnvel", "/opt/tarnvel-1.0/bin/tarnvel.ltx"},
        {"fixer.tar.exe", "fixer.tar.ltx"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.settings, settings_path(c.tool)) << c.tool;
}

TEST(get_fname, drops_directory_and_extension) {
    const struct {
        const char *path;
        const char *name;
    } cases[] = {
        {"C:\\tools\\fixer.exe", "fixer"},
        {"C:\\game\\config\\items.ltx", "items"},
        {"sub/items.ltx", "items"},
        {"sub\\items.ltx", "items"},
        {"dir.v2/items", "items"},
        {"weapons.old.ltx", "weapons.old"},
        {"./fixer", "fixer"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(c.name, get_fname(c.path)) << c.path;
}

} // namespace
