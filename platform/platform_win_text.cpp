// The text half of the Windows implementation: names between UTF-8 and UTF-16 (win_text.h),
// the command line and its wildcards, and the console.
//
// The C runtime's ANSI argv is not used: the arguments come from the wide command line, and
// wildcards are expanded here with FindFirstFileW. Text for the console goes through
// plat_put_text: on a console through WriteConsoleW, to a file or a pipe as the UTF-8 bytes
// themselves (with the CR LF of text mode).
#include "platform/console.h"
#include "platform/file.h"
#include "platform/win_text.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <vector>
// After windows.h, which it needs.
#include <shellapi.h>

// --- names in UTF-8 and UTF-16 ---------------------------------------------------------------

int plat_to_wide(const char *s, size_t n, UINT cp, std::wstring *out) {
    out->clear();
    if (n == 0)
        return 0;
    if (n > (size_t)INT_MAX)
        return plat_fail_with(EILSEQ);
    int len = MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, s, (int)n, nullptr, 0);
    if (len <= 0)
        return plat_fail_with(EILSEQ);
    out->resize((size_t)len);
    MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, s, (int)n, &(*out)[0], len);
    return 0;
}

int plat_wide_path(const char *path, std::wstring *out) {
    return plat_to_wide(path, strlen(path), CP_UTF8, out);
}

int plat_from_wide(const wchar_t *w, size_t n, std::string *out, int lossy) {
    out->clear();
    if (n == 0)
        return 0;
    if (n > (size_t)INT_MAX)
        return plat_fail_with(EILSEQ);
    DWORD flags = lossy ? 0 : WC_ERR_INVALID_CHARS;
    int len = WideCharToMultiByte(CP_UTF8, flags, w, (int)n, nullptr, 0, nullptr, nullptr);
    if (len <= 0)
        return plat_fail_with(EILSEQ);
    out->resize((size_t)len);
    WideCharToMultiByte(CP_UTF8, flags, w, (int)n, &(*out)[0], len, nullptr, nullptr);
    return 0;
}

// The message for a name the system gave that has no UTF-8 form (an unpaired surrogate, which
// NTFS allows): the tool cannot name it, so the run stops before it loads anything.
static int refuse_name(const wchar_t *name) {
    std::string shown;
    plat_from_wide(name, wcslen(name), &shown, 1);
    plat_printf("ERROR: file name '%s' is not valid Unicode\n", shown.c_str());
    return 1;
}

// The arguments split by the system's own rules, in UTF-8, for the whole run.
static std::vector<std::string> arg_text;
static std::vector<char *> arg_list;

int plat_args(int *argc, char ***argv) {
    int n = 0;
    LPWSTR *wide = CommandLineToArgvW(GetCommandLineW(), &n);
    if (!wide)
        plat_out_of_memory();
    arg_text.assign((size_t)n, std::string());
    int failed = 0;
    for (int i = 0; i < n && !failed; i++) {
        if (plat_from_wide(wide[i], wcslen(wide[i]), &arg_text[(size_t)i]))
            failed = refuse_name(wide[i]);
    }
    LocalFree(wide);
    if (failed)
        return 1;
    arg_list.clear();
    for (std::string &arg : arg_text)
        arg_list.push_back(&arg[0]);
    arg_list.push_back(nullptr);
    *argc = n;
    *argv = arg_list.data();
    return 0;
}

// A pattern is expanded as the C runtime's start-up did it: the names FindFirstFileW lists for
// it, "." and ".." left out, each after the pattern's folder as written, in the file system's
// order (on NTFS: alphabetical, ignoring case).
int plat_expand_args(int argc, char **argv, std::vector<std::string> *out) {
    out->clear();
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        std::wstring pattern;
        if (!strpbrk(arg, "*?") || plat_ask_hook(PLAT_OP_STAT, arg) != 0 ||
            plat_wide_path(arg, &pattern)) {
            out->push_back(arg);
            continue;
        }
        plat_path_parts parts;
        plat_split_path(arg, &parts);
        const std::string dir(arg, parts.dir_end);
        size_t first = out->size();
        WIN32_FIND_DATAW found;
        HANDLE h = FindFirstFileW(pattern.c_str(), &found);
        if (h != INVALID_HANDLE_VALUE) {
            std::string name;
            do {
                const wchar_t *w = found.cFileName;
                if (wcscmp(w, L".") == 0 || wcscmp(w, L"..") == 0)
                    continue;
                if (plat_from_wide(w, wcslen(w), &name)) {
                    FindClose(h);
                    return refuse_name(w);
                }
                out->push_back(dir + name);
            } while (FindNextFileW(h, &found));
            FindClose(h);
        }
        if (out->size() == first)
            out->push_back(arg);
    }
    return 0;
}

// --- console ---------------------------------------------------------------------------------

// The length of the UTF-8 character at s (n bytes there), or 0 when they are not valid UTF-8:
// overlong forms, surrogates and values past U+10FFFF included.
static size_t utf8_char(const unsigned char *s, size_t n) {
    unsigned c = s[0];
    if (c < 0x80)
        return 1;
    size_t len;
    unsigned lo = 0x80, hi = 0xBF; // the second byte's range
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        lo = c == 0xE0 ? 0xA0 : 0x80;
        hi = c == 0xED ? 0x9F : 0xBF;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        lo = c == 0xF0 ? 0x90 : 0x80;
        hi = c == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (n < len || s[1] < lo || s[1] > hi)
        return 0;
    for (size_t k = 2; k < len; k++) {
        if ((s[k] & 0xC0) != 0x80)
            return 0;
    }
    return len;
}

// Writes text to a console in UTF-16, each line break as CR LF as text mode writes it. Bytes
// that are not UTF-8 (a name from an LTX file written in an 8-bit code page) are read in the
// ANSI code page, as Explorer shows such a name. Nothing is allocated: the text goes out in
// pieces of a fixed buffer.
static void console_write(HANDLE h, const char *text, size_t len) {
    const unsigned char *s = (const unsigned char *)text;
    wchar_t buf[512];
    size_t used = 0;
    DWORD done;
    for (size_t i = 0; i < len;) {
        if (used + 2 > sizeof buf / sizeof buf[0]) {
            WriteConsoleW(h, buf, (DWORD)used, &done, nullptr);
            used = 0;
        }
        if (s[i] < 0x80) {
            if (s[i] == '\n')
                buf[used++] = L'\r';
            buf[used++] = s[i++];
            continue;
        }
        size_t n = utf8_char(s + i, len - i);
        UINT cp = CP_UTF8;
        if (n == 0) {
            cp = CP_ACP;
            n = IsDBCSLeadByteEx(CP_ACP, s[i]) && i + 1 < len ? 2 : 1;
        }
        int got = MultiByteToWideChar(cp, 0, text + i, (int)n, buf + used, 2);
        if (got > 0)
            used += (size_t)got;
        else
            buf[used++] = 0xFFFD;
        i += n;
    }
    if (used)
        WriteConsoleW(h, buf, (DWORD)used, &done, nullptr);
}

// The console handle behind standard output, or null when it goes to a file or a pipe. Asked
// once: the tool never moves its streams.
static HANDLE stdout_console(void) {
    static int known;
    static HANDLE console;
    if (!known) {
        HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
        DWORD mode;
        console = h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) ? h : nullptr;
        known = 1;
    }
    return console;
}

void plat_put_text(const char *text, size_t len) {
    HANDLE console = stdout_console();
    if (!console) {
        fwrite(text, 1, len, stdout);
        return;
    }
    fflush(stdout);
    console_write(console, text, len);
}

// A console window of its own: the tool is the only process attached to its console (a shell
// that started it would be attached too), and both its input and its output are that console
// (redirected, someone else reads the output or feeds the input).
static int console_of_its_own(void) {
    DWORD list[2];
    DWORD mode;
    return GetConsoleProcessList(list, 2) == 1 && stdout_console() &&
           GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode);
}

// Keys pressed while the tool ran are dropped first, so that only a key pressed after the line
// closes the window. Ctrl-C is read as a key too, not as a request to stop.
static void wait_for_key(void) {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    SetConsoleMode(in, 0);
    FlushConsoleInputBuffer(in);
    static const char line[] = "Press a key to close this window.\n";
    plat_put_text(line, sizeof line - 1);
    INPUT_RECORD rec;
    DWORD got;
    while (ReadConsoleInputW(in, &rec, 1, &got) && got == 1) {
        if (rec.EventType == KEY_EVENT && rec.Event.KeyEvent.bKeyDown)
            break;
    }
}

// Ends through ExitProcess or TerminateProcess (a request to stop, a kill) skip the wait.
void plat_console_init(void) {
    if (console_of_its_own())
        plat_at_exit(wait_for_key);
}
