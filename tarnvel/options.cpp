// The command line's options; see options.h for the rules.
#include "tarnvel/options.h"

#include "platform/platform.h"

#include <cstddef>
#include <cstring>
#include <string>

namespace {

// What an option's value is.
enum option_kind {
    OPTION_FLAG,   // none: the option sets its flag to 1
    OPTION_NUMBER, // a whole number from 1 to JOBS_MAX, put in its flag
    OPTION_FILE,   // a file name, appended to its list
};

// One option: its names (the short one may be null), what it sets, and its --help text.
struct option_row {
    const char *short_name;
    const char *long_name;
    option_kind kind;
    int tarnvel_options::*flag;                       // OPTION_FLAG, OPTION_NUMBER
    std::vector<std::string> tarnvel_options::*files; // OPTION_FILE
    const char *value; // the value's name in --help, for an option that takes one; else null
    const char *text;
};

const option_row option_table[] = {
    {"-h", "--help", OPTION_FLAG, &tarnvel_options::help, nullptr, nullptr, "show this text"},
    {nullptr, "--version", OPTION_FLAG, &tarnvel_options::version, nullptr, nullptr,
     "show the version"},
    {nullptr, "--dry-run", OPTION_FLAG, &tarnvel_options::dry_run, nullptr, nullptr,
     "load and check as a run does, say what would change, write nothing"},
    {nullptr, "--restore", OPTION_FLAG, &tarnvel_options::restore, nullptr, nullptr,
     "put each file's original back from its .bak"},
    {nullptr, "--load", OPTION_FILE, nullptr, &tarnvel_options::loads, "FILE",
     "load FILE and its includes first, as context; never rewritten"},
    {nullptr, "--keep-backups", OPTION_FLAG, &tarnvel_options::keep_backups, nullptr, nullptr,
     "rewrite a file that has its .bak, keeping that backup"},
    {nullptr, "--settings", OPTION_FILE, nullptr, &tarnvel_options::settings, "FILE",
     "read the settings from FILE"},
    {nullptr, "--jobs", OPTION_NUMBER, &tarnvel_options::jobs, nullptr, "N",
     "load and write on up to N threads (default: the cores, at most 8)"},
};

const option_row *find_option(const char *arg) {
    for (const option_row &row : option_table) {
        if ((row.short_name && strcmp(arg, row.short_name) == 0) || strcmp(arg, row.long_name) == 0)
            return &row;
    }
    return nullptr;
}

// A whole number from 1 to JOBS_MAX, in decimal digits only; else 0.
int jobs_value(const char *text) {
    int n = 0;
    for (const char *p = text; *p; p++) {
        if (*p < '0' || *p > '9')
            return 0;
        n = n * 10 + (*p - '0');
        if (n > JOBS_MAX)
            return 0;
    }
    return n;
}

} // namespace

void print_usage(const char *tool) {
    plat_printf("USAGE: %s [options] [--] file1 [file2 ...]\n", tool);
    for (const option_row &row : option_table) {
        std::string names = row.short_name ? std::string(row.short_name) + ", " : "";
        names += row.long_name;
        if (row.value)
            names += std::string(" ") + row.value;
        plat_printf("  %-16s %s\n", names.c_str(), row.text);
    }
    plat_printf("  %-16s %s\n", "--", "ends the options: every later argument is a file name");
}

int parse_options(int argc, char **argv, const char *tool, tarnvel_options *opts) {
    *opts = tarnvel_options();
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        if (strcmp(argv[i], "--") == 0) {
            i++;
            break;
        }
        const option_row *row = find_option(argv[i]);
        if (!row) {
            plat_printf("ERROR: unknown option '%s'\n", argv[i]);
            print_usage(tool);
            return 1;
        }
        if (row->kind == OPTION_FLAG) {
            opts->*row->flag = 1;
            continue;
        }
        if (row->kind == OPTION_FILE) {
            if (i + 1 >= argc) {
                plat_printf("ERROR: option '%s' needs a file name after it\n", row->long_name);
                print_usage(tool);
                return 1;
            }
            (opts->*row->files).push_back(argv[++i]);
            continue;
        }
        const char *value = i + 1 < argc ? argv[i + 1] : "";
        int n = jobs_value(value);
        if (n == 0) {
            plat_printf("ERROR: invalid %s '%s': give a number from 1 to %d\n", row->long_name,
                        value, JOBS_MAX);
            print_usage(tool);
            return 1;
        }
        opts->*row->flag = n;
        if (i + 1 < argc)
            i++;
    }
    if (opts->dry_run && opts->restore) {
        // A dry run checks a rewrite; it has nothing to say about undoing one.
        plat_printf("ERROR: options '--dry-run' and '--restore' cannot be given together\n");
        print_usage(tool);
        return 1;
    }
    opts->first_file = i;
    return 0;
}
