// The command-line driver. The run has three phases: load (the settings file, then every named
// file, in command-line order, into one store), complete (ordered lists), rewrite (each named
// file in turn). No file is rewritten before every file has loaded, so a load failure leaves
// every named file untouched; a rewrite failure stops the run at that file.
//
// On a failure the run ends with 1 at once and the store is left to the end of the process.
// The store is a static rather than a local, so that it stays reachable to that end: a leak
// checker then sees memory still in use, not memory lost.
#include "tarnvel/tarnvel.h"

#include "ltx/ltx_reader.h"
#include "ltx/ltx_store.h"
#include "platform/platform.h"
#include "tarnvel/names.h"
#include "tarnvel/options.h"
#include "tarnvel/restore.h"
#include "tarnvel/rewrite.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

// Ends the run for a request to stop (Ctrl-C, a kill from outside, a closed terminal) once no
// file is half done: the file being rewritten has been finished or put back, and no later file
// is touched.
[[noreturn]] static void stop_interrupted(void) {
    plat_stop_interrupted();
}

// 1 when the name ends in the rewriter's temporary suffix (ASCII case ignored, as Windows names
// are): such a file is what a killed run left behind, never a user's file to rewrite.
static int is_temporary(const std::string &file) {
    size_t n = strlen(REWRITE_TEMP_SUFFIX);
    if (file.size() < n) {
        return 0;
    }
    for (size_t i = 0; i < n; i++) {
        if (tolower((unsigned char)file[file.size() - n + i]) != REWRITE_TEMP_SUFFIX[i]) {
            return 0;
        }
    }
    return 1;
}

// Loads the settings file and every named file; 1 at the first that fails, its message printed.
static int load_all(ltx_data *data, const std::string &settings,
                    const std::vector<std::string> &files) {
    if (ltx_load_file(data, settings.c_str()) != 0) {
        plat_printf("Error loading %s\n", settings.c_str());
        return 1;
    }
    for (const std::string &file : files) {
        if (plat_interrupted()) {
            stop_interrupted();
        }
        if (ltx_load_file(data, file.c_str()) != 0) {
            plat_printf("Error loading %s\n", file.c_str());
            return 1;
        }
    }
    return 0;
}

static int rewrite_all(const ltx_data *data, const std::vector<std::string> &files) {
    for (const std::string &file : files) {
        if (plat_interrupted()) {
            stop_interrupted();
        }
        plat_printf("Modifying %s\n", get_fname(file.c_str()));
        int failed = modify_file(file.c_str(), data);
        if (plat_interrupted()) {
            stop_interrupted();
        }
        if (failed) {
            plat_printf("Error adjusting %s\n", file.c_str());
            return 1;
        }
    }
    return 0;
}

// The usage line, what the tool does, the options, and where it reads its settings.
static void print_help(const char *tool, const std::string &settings) {
    print_usage(tool);
    plat_printf("\n"
                "Rewrites each named LTX file in place, keeping the old text as <file>.bak. Every\n"
                "section is copied as it stands; each outfit section is followed by generated\n"
                "weight variants, and variants left by an earlier run are made afresh. A name\n"
                "with * or ? stands for the matching files. Every file is loaded before any is\n"
                "rewritten, and the first failure ends the run with status 1.\n"
                "\n"
                "Settings: %s\n",
                settings.c_str());
}

static ltx_data store;

int tarnvel_main(int argc, char **argv) {
    const std::string tool = get_fname(argc > 0 ? argv[0] : "");
    tarnvel_options opts;
    if (parse_options(argc, argv, tool.c_str(), &opts) != 0)
        return 1;
    if (opts.help) {
        print_help(tool.c_str(), settings_path(plat_self_path(argv[0]).c_str()));
        return 0;
    }
    if (opts.version) {
        plat_printf("tarnvel %s\n", TARNVEL_VERSION);
        return 0;
    }
    if (opts.first_file >= argc) {
        plat_printf("USAGE: %s file1 [file2 ...]\n", tool.c_str());
        return 1;
    }
    std::string settings = settings_path(plat_self_path(argv[0]).c_str());
    std::vector<std::string> files;
    // The expansion takes the files as argv[1..]: the element before the first file stands in
    // for the tool's path.
    if (plat_expand_args(argc - opts.first_file + 1, argv + opts.first_file - 1, &files) != 0)
        return 1;
    for (const std::string &file : files) {
        if (is_temporary(file)) {
            plat_printf("ERROR: '%s' is a temporary file left by an interrupted run\n",
                        file.c_str());
            return 1;
        }
    }
    if (opts.restore)
        return restore_files(files);
    plat_catch_interrupts();

    ltx_init_data(&store);
    if (load_all(&store, settings, files) != 0)
        return 1;
    if (plat_interrupted())
        stop_interrupted();
    ltx_complete_data(&store);
    if (opts.dry_run ? dry_run_files(&store, files) : rewrite_all(&store, files))
        return 1;
    ltx_clear_data(&store);
    return 0;
}
