// The command line's options; see options.h for the rules.
#include "tarnvel/options.h"

#include "platform/platform.h"

#include <cstddef>
#include <cstring>
#include <string>

namespace {

// One option: its names (the short one may be null), the flag it sets, and its --help text.
struct option_row {
    const char *short_name;
    const char *long_name;
    int tarnvel_options::*flag;
    const char *text;
};

const option_row option_table[] = {
    {"-h", "--help", &tarnvel_options::help, "show this text"},
    {nullptr, "--version", &tarnvel_options::version, "show the version"},
    {nullptr, "--dry-run", &tarnvel_options::dry_run,
     "load and check as a run does, say what would change, write nothing"},
    {nullptr, "--restore", &tarnvel_options::restore,
     "put each file's original back from its .bak (no settings needed)"},
};

const option_row *find_option(const char *arg) {
    for (const option_row &row : option_table) {
        if ((row.short_name && strcmp(arg, row.short_name) == 0) || strcmp(arg, row.long_name) == 0)
            return &row;
    }
    return nullptr;
}

} // namespace

void print_usage(const char *tool) {
    plat_printf("USAGE: %s [options] [--] file1 [file2 ...]\n", tool);
    for (const option_row &row : option_table) {
        std::string names = row.short_name ? std::string(row.short_name) + ", " : "";
        names += row.long_name;
        plat_printf("  %-14s %s\n", names.c_str(), row.text);
    }
    plat_printf("  %-14s %s\n", "--", "ends the options: every later argument is a file name");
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
        opts->*row->flag = 1;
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
