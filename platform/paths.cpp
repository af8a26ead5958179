// Path splitting, the same code on every OS, so that the usage line, the "Modifying" line and
// the settings path come out alike whichever system the tool runs on and whichever separator
// the user typed.
#include "platform/platform.h"

#include <cstring>

static int is_separator(char c) {
    return c == '/' || c == '\\';
}

static int is_ascii_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

void plat_split_path(const char *path, plat_path_parts *parts) {
    size_t len = strlen(path);
    size_t dir_end = 0;
    if (len >= 2 && is_ascii_letter(path[0]) && path[1] == ':')
        dir_end = 2;
    for (size_t i = dir_end; i < len; i++) {
        if (is_separator(path[i]))
            dir_end = i + 1;
    }
    // The extension starts at the last dot of the file name; a name made only of a leading
    // dot and more (".hidden") is all extension, as the home platform's splitter has it.
    size_t ext_start = len;
    for (size_t i = len; i > dir_end; i--) {
        if (path[i - 1] == '.') {
            ext_start = i - 1;
            break;
        }
    }
    parts->dir_end = dir_end;
    parts->ext_start = ext_start;
    parts->len = len;
}
