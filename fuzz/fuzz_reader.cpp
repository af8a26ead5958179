// Any bytes as an LTX file, loaded three ways: as a named file on its own, as a file included
// from a sub-folder in the middle of a section, and as the tool's settings file ahead of a
// fixed item file that is then rewritten. After each load the store must hold together: every
// registered section findable by name and numbered by load order, every line findable by its
// key and numbered by first appearance, and every string (borrowed ones included) still alive,
// which AddressSanitizer checks as the strings are walked.
#include "fuzz/fuzz_util.h"

#include "ltx/ltx_reader.h"
#include "ltx/ltx_store.h"
#include "tarnvel/rewrite.h"
#include "tarnvel/variants.h"
#include "tests/unit/ltx_probe.h"

#include <cstdint>

static bool value_is(const ltx_sect *s, const char *key, const char *value) {
    return value_of(s, key) == value;
}

// Loads the files in order, as the driver does (stopping at the first failure), then checks
// and tears down the store. Returns 1 when every file loaded.
static int load_all(ltx_data *d, const std::string *paths, int n) {
    ltx_init_data(d);
    int ok = 1;
    for (int i = 0; i < n && ok; i++)
        ok = ltx_load_file(d, paths[i].c_str()) == 0;
    std::string fault = ltx_check_store(d);
    if (!fault.empty())
        dprintf(fuzz_report_fd, "store: %s\n", fault.c_str());
    FUZZ_CHECK(fault.empty());
    return ok;
}

static const char include_host[] = "[pre]\n"
                                   "k = 1\n"
                                   "#include \"sub\\inc.ltx\"\n"
                                   "after = 2\n"
                                   "[post]:pre\n"
                                   "k = 3\n";

static const char item_file[] = "; items\n"
                                "[base]\n"
                                "class = E_STLK\n"
                                "[coat]:base\n"
                                "additional_inventory_weight = 10\n"
                                "additional_inventory_weight2 = 20\n"
                                "[coat_v1]:coat\n"
                                "[plain]\n"
                                "x = 1\n";

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_setup_output();
    mkdir((fuzz_dir() + "/sub").c_str(), 0700);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string &dir = fuzz_dir();
    ltx_data d;

    // On its own.
    std::string alone[1] = {dir + "/alone.ltx"};
    fuzz_write(alone[0], data, size);
    load_all(&d, alone, 1);
    ltx_clear_data(&d);
    remove(alone[0].c_str());

    // Included from the middle of a section of another file.
    std::string host[1] = {dir + "/host.ltx"};
    fuzz_write(host[0], include_host);
    fuzz_write(dir + "/sub/inc.ltx", data, size);
    if (load_all(&d, host, 1)) {
        // The host's own sections stand whatever the included file held: the line after the
        // directive belongs to «pre», and «post» inherits it.
        FUZZ_CHECK(value_is(ltx_find_sect(&d, "pre"), "after", "2"));
        FUZZ_CHECK(value_is(ltx_find_sect(&d, "post"), "after", "2"));
        FUZZ_CHECK(value_is(ltx_find_sect(&d, "post"), "k", "3"));
    }
    ltx_clear_data(&d);
    remove(host[0].c_str());
    remove((dir + "/sub/inc.ltx").c_str());

    // As the settings file, followed by an item file that is then rewritten.
    std::string run[2] = {dir + "/fixer.ltx", dir + "/items.ltx"};
    fuzz_write(run[0], data, size);
    fuzz_write(run[1], item_file);
    if (load_all(&d, run, 2)) {
        tarnvel_settings settings;
        settings_read(&d, &settings);
        FUZZ_CHECK(modify_file(run[1].c_str(), &d, &settings) == 0);
        settings_destroy(&settings);
        std::string backup;
        FUZZ_CHECK(fuzz_read(run[1] + ".bak", &backup));
        FUZZ_CHECK(backup == item_file);
        remove((run[1] + ".bak").c_str());
    }
    ltx_clear_data(&d);
    remove(run[0].c_str());
    remove(run[1].c_str());
    return 0;
}
