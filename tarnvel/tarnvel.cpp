// The command-line driver. The run has three phases: load (the settings file, the context
// files, then every named file, in command-line order, into one store), complete (ordered
// lists), rewrite (each named file in turn, through the pipeline of pipeline.h, which a dry run
// goes through too). No file is rewritten before every file has loaded, so a load failure
// leaves every named file untouched; a rewrite failure stops the run at that file.
//
// On a failure the run ends with 1 at once and the store is left to the end of the process.
// The store is a static rather than a local, so that it stays reachable to that end: a leak
// checker then sees memory still in use, not memory lost.
#include "tarnvel/tarnvel.h"

#include "ltx/ltx_reader.h"
#include "ltx/ltx_store.h"
#include "platform/platform.h"
#include "tarnvel/dry_run.h"
#include "tarnvel/load.h"
#include "tarnvel/names.h"
#include "tarnvel/options.h"
#include "tarnvel/pipeline.h"
#include "tarnvel/restore.h"
#include "tarnvel/rewrite.h"
#include "tarnvel/variants.h"

#include "platform/threads.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

int tarnvel_default_jobs = 0;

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

// The threads a run of these files writes on: as asked, else as many as the cores the tool may
// run on (at most JOBS_DEFAULT_MAX); never more than the files.
static unsigned jobs_for(int asked, size_t files) {
    unsigned jobs = (unsigned)asked;
    if (jobs == 0) {
        jobs = tarnvel_default_jobs > 0 ? (unsigned)tarnvel_default_jobs : plat_cores();
        if (tarnvel_default_jobs == 0 && jobs > JOBS_DEFAULT_MAX)
            jobs = JOBS_DEFAULT_MAX;
    }
    if (jobs > files)
        jobs = (unsigned)files;
    return jobs;
}

// The settings in force, as the settings file gives them (read alone, quietly), or why there
// are none.
static void describe_settings(const std::string &path) {
    ltx_data data;
    ltx_init_data(&data);
    plat_capture said;
    plat_capture_to(&said);
    int failed = ltx_load_file(&data, path.c_str()) != 0;
    plat_capture_to(nullptr);
    tarnvel_settings s;
    settings_read(&data, &s);
    if (failed) {
        plat_printf("  not read: %s", said.text.c_str());
    } else if (!s.usable) {
        plat_printf("  not usable: %s", s.message.c_str());
    } else {
        std::string classes;
        for (const class_name &c : s.item_classes)
            classes += (classes.empty() ? "" : ", ") + std::string(c.text, c.len);
        plat_printf("  suffix_format %s, num_sections %d (variants 0 to %d), weight_increment %g\n"
                    "  classes that get variants: %s%s\n"
                    "  weight keys: additional_inventory_weight, additional_inventory_weight2\n",
                    s.suffix_format, (int)s.num_sections, (int)s.num_sections,
                    (double)s.weight_increment, classes.c_str(),
                    s.classes_given ? " (item_classes)" : " (the default; item_classes sets them)");
        if (!s.message.empty())
            plat_printf("  %s", s.message.c_str());
    }
    settings_destroy(&s);
    ltx_clear_data(&data);
}

// The usage line, what the tool does, the options, and where it reads its settings.
static void print_help(const char *tool, const std::string &settings) {
    print_usage(tool);
    plat_printf("\n"
                "Rewrites each named LTX file in place, keeping the old text as <file>.bak. Every\n"
                "section is copied as it stands; each outfit section (a class of item_classes,\n"
                "with both weight keys) is followed by generated weight variants, and variants\n"
                "left by an earlier run are made afresh. A name with * or ? stands for the\n"
                "matching files. Every file is loaded before any is rewritten, and the first\n"
                "failure ends the run with status 1. For a tree built from includes, give its\n"
                "root with --load and name the files that hold the outfits.\n"
                "\n"
                "Settings: %s\n",
                settings.c_str());
    describe_settings(settings);
}

static ltx_data store;

int tarnvel_main(int argc, char **argv) {
    const std::string tool = get_fname(argc > 0 ? argv[0] : "");
    tarnvel_options opts;
    if (parse_options(argc, argv, tool.c_str(), &opts) != 0)
        return 1;
    if (opts.help) {
        print_help(tool.c_str(), opts.settings.empty()
                                     ? settings_path(plat_self_path(argv[0]).c_str())
                                     : opts.settings.back());
        return 0;
    }
    if (opts.version) {
        plat_printf("tarnvel %s\n", TARNVEL_VERSION);
        return 0;
    }
    if (opts.first_file >= argc) {
        plat_printf("USAGE: %s file1 [file2 ...]\n", tool.c_str());
        plat_printf("Run '%s --help' for the options.\n", tool.c_str());
        return 1;
    }
    std::string settings = opts.settings.empty() ? settings_path(plat_self_path(argv[0]).c_str())
                                                 : opts.settings.back();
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
    rewrite_keep_backups = opts.keep_backups;
    if (opts.restore)
        return restore_files(settings, opts.loads, files);

    ltx_init_data(&store);
    // The load reads the settings file, the context files and the named files, and what they
    // include: with a context, any number of files.
    size_t load_files = opts.loads.empty() ? 1 + files.size() : (size_t)-1;
    if (load_all(&store, settings, opts.loads, files, jobs_for(opts.jobs, load_files)) != 0)
        return 1;
    if (plat_interrupted())
        stop_interrupted();
    ltx_complete_data(&store);
    // Read once, and left to the end of the process on an early end, as the store is.
    static tarnvel_settings run_settings;
    settings_read(&store, &run_settings);
    rewrite_totals totals;
    if (rewrite_files(&store, &run_settings, files, jobs_for(opts.jobs, files.size()), opts.dry_run,
                      &totals) != 0)
        return 1;
    if (opts.dry_run)
        dry_run_summary(&store, &run_settings, files, &totals);
    settings_destroy(&run_settings);
    ltx_clear_data(&store);
    return 0;
}
