// The load of a run (see load.h).
#include "tarnvel/load.h"

#include "ltx/ltx_reader.h"
#include "platform/platform.h"

#include <map>
#include <utility>

typedef std::pair<uint64_t, uint64_t> file_key;

static void stop_if_asked(void) {
    if (plat_interrupted()) {
        plat_stop_interrupted();
    }
}

static int load_one(ltx_data *data, const std::string &file) {
    stop_if_asked();
    if (ltx_load_file(data, file.c_str()) != 0) {
        plat_printf("Error loading %s\n", file.c_str());
        return 1;
    }
    return 0;
}

// The kept bytes of the file the load would read for `file`, when the store holds them
// already; else null. The file is opened to tell which file it is, links followed, as a load
// opens it; a file that cannot be opened was not read.
static ltx_kept *read_already(ltx_data *data, const std::map<file_key, ltx_kept *> &read,
                              const std::string &file) {
    std::string instead = file;
    if (data->open_instead && !data->open_instead(data->open_instead_ctx, file.c_str(), &instead)) {
        instead = file;
    }
    plat_file *f;
    if (plat_open_read(instead.c_str(), &f) != 0) {
        return nullptr;
    }
    plat_file_stamp stamp;
    plat_file_stamp_of(f, &stamp);
    plat_discard(f);
    auto it = read.find(file_key(stamp.id.dev, stamp.id.ino));
    return it == read.end() ? nullptr : it->second;
}

int load_all(ltx_data *data, const std::string &settings, const std::vector<std::string> &loads,
             const std::vector<std::string> &files) {
    if (load_one(data, settings) != 0) {
        return 1;
    }
    for (const std::string &file : loads) {
        if (load_one(data, file) != 0) {
            return 1;
        }
    }
    // Every file the context read, by identity (the newest bytes of each).
    std::map<file_key, ltx_kept *> read;
    if (!loads.empty()) {
        for (ltx_kept *k = data->kept; k != nullptr; k = k->next) {
            read.emplace(file_key(k->stamp.id.dev, k->stamp.id.ino), k);
        }
    }
    for (const std::string &file : files) {
        ltx_kept *k = read.empty() ? nullptr : read_already(data, read, file);
        if (k != nullptr) {
            ltx_alias_kept(data, file.c_str(), k);
            continue;
        }
        if (load_one(data, file) != 0) {
            return 1;
        }
    }
    return 0;
}
