// Names and text between the tool's UTF-8 and the system's UTF-16, for both halves of the
// Windows implementation (platform_win.cpp: files and names; platform_win_text.cpp: conversion,
// console and arguments). Every conversion is exact or fails with EILSEQ, so that no name is
// ever mapped to a look-alike that would open another file.
#ifndef TARNVEL_PLATFORM_WIN_TEXT_H
#define TARNVEL_PLATFORM_WIN_TEXT_H

#include <cstddef>
#include <string>
#include <windows.h>

// n bytes in code page cp as UTF-16, exactly: 1 (errno EILSEQ) when they are not valid in it.
int plat_to_wide(const char *s, size_t n, UINT cp, std::wstring *out);

// A path of the tool (UTF-8) as the system takes it.
int plat_wide_path(const char *path, std::wstring *out);

// n UTF-16 units as UTF-8, exactly: 1 (errno EILSEQ) at an unpaired surrogate. With lossy set,
// for messages only, such a unit becomes U+FFFD instead.
int plat_from_wide(const wchar_t *w, size_t n, std::string *out, int lossy = 0);

#endif
