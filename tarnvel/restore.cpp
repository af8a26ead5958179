// Undoing a run and trying one without writing.
//
// What a restore finds, and does, for a file with a backup (a stale temporary file is removed
// first in every case but the last):
//   the file and its backup are two names of one file -> the backup name is removed;
//   nothing stands under the file's name               -> the backup is renamed to it;
//   the file holds what a run makes of the backup      -> the backup is renamed over it;
//   the file holds anything else (edited since the run, or a backup older than the run, which
//   stopped at it)                                     -> nothing is changed, and the message
//                                                         says how to put the backup back anyway.
// A file without a backup was never reached by a run (or its backup was moved away): it is left
// as it is.
#include "tarnvel/restore.h"

#include "platform/platform.h"
#include "tarnvel/load.h"
#include "tarnvel/names.h"
#include "tarnvel/rewrite.h"

#include "platform/threads.h"

#include <cerrno>
#include <map>
#include <utility>

// Takes the file's lock, or its backup's when the file is not there (a run on a file system
// without hard links had moved it there). 0, or 1 with the failure reported.
static int lock_for_restore(const std::string &file, const std::string &bak, plat_lock **lock) {
    int r = plat_lock_file(file.c_str(), lock);
    if (r != 0 && errno == ENOENT) {
        r = plat_lock_file(bak.c_str(), lock);
    }
    if (r == 0 || errno == ENOENT || errno == ENOLCK) {
        // Nothing to lock (the restore finds nothing there either), or a file system without
        // locks, where a rewrite goes on without one too.
        return 0;
    }
    if (errno == EAGAIN) {
        plat_printf("ERROR: '%s' is locked by another run\n", file.c_str());
    } else {
        plat_print_error(errno, "Error opening file %s", file.c_str());
    }
    return 1;
}

// Removes a temporary file a killed run left; *removed says whether there was one. Only a
// regular file or a symbolic link is what a run leaves: anything else there is reported, as a
// folder is, and stays. A name too long to be made cannot hold a temporary file.
static int remove_dead_run_file(const std::string &tmp, int *removed) {
    *removed = 0;
    plat_path_kind_t kind = plat_path_kind(tmp.c_str());
    if (kind == PLAT_PATH_NONE || (kind == PLAT_PATH_FAILED && errno == ENAMETOOLONG)) {
        return 0;
    }
    if (kind != PLAT_PATH_FILE || plat_remove(tmp.c_str()) != 0) {
        plat_print_error(errno, "Error removing file %s", tmp.c_str());
        return 1;
    }
    *removed = 1;
    return 0;
}

// What a run makes of the named files' originals: the settings and each named file's original
// (its backup where it has one, else the file itself) loaded in command-line order, as the run
// loaded them. A backup replaces a file only when the file holds exactly what a run made of
// that backup, so that no text that exists nowhere else is lost. Loaded at the first file that
// needs it; static, so that an early end leaves it to the end of the process, as the run's
// store is.
struct originals {
    int state; // 0: not loaded yet; 1: loaded; 2: could not be loaded
    ltx_data store;
    tarnvel_settings settings;
    std::string says_settings; // the text read for the file whose rewrite meets the first known
                               // chunk, where the settings say something once
    std::string why_not;       // state 2: what the load said as it failed; printed once
};
static originals proof;

typedef std::pair<uint64_t, uint64_t> file_key;

// The backups the proof load reads in place of their files: by the file's identity (however an
// include names it) and by the name the command line gives it (a file the run had moved to its
// backup, on a file system without hard links, has no identity of its own).
struct backups {
    std::map<file_key, std::string> by_id;
    std::map<std::string, std::string> by_name;
    std::map<file_key, std::string> by_backup_id; // a missing file is found by its backup
};
static backups originals_of;

// The identity of the file at the path, links followed, as a load opens it; 1 when it cannot
// be opened.
static int identity_of(const char *path, file_key *key) {
    plat_file *f;
    if (plat_open_read(path, &f) != 0) {
        return 1;
    }
    plat_file_stamp stamp;
    plat_file_stamp_of(f, &stamp);
    plat_discard(f);
    *key = file_key(stamp.id.dev, stamp.id.ino);
    return 0;
}

static int open_backup_instead(void *ctx, const char *path, std::string *instead) {
    const backups *b = (const backups *)ctx;
    auto named = b->by_name.find(path);
    if (named != b->by_name.end()) {
        *instead = named->second;
        return 1;
    }
    file_key key;
    if (identity_of(path, &key) == 0) {
        auto it = b->by_id.find(key);
        if (it == b->by_id.end()) {
            return 0;
        }
        *instead = it->second;
        return 1;
    }
    // Nothing there: a named file that a run without hard links had moved to its backup, which
    // an include names otherwise than the command line does.
    std::string bak = std::string(path) + ".bak";
    auto it =
        identity_of(bak.c_str(), &key) == 0 ? b->by_backup_id.find(key) : b->by_backup_id.end();
    if (it == b->by_backup_id.end()) {
        return 0;
    }
    *instead = it->second;
    return 1;
}

static void load_originals(const std::string &settings, const std::vector<std::string> &loads,
                           const std::vector<std::string> &files) {
    std::vector<std::string> there;
    for (const std::string &file : files) {
        std::string bak = file + ".bak";
        file_key key;
        if (plat_path_kind(bak.c_str()) != PLAT_PATH_NONE) {
            originals_of.by_name[file] = bak;
            if (identity_of(file.c_str(), &key) == 0) {
                originals_of.by_id[key] = bak;
            }
            if (identity_of(bak.c_str(), &key) == 0) {
                originals_of.by_backup_id[key] = bak;
            }
            there.push_back(file);
        } else if (plat_path_kind(file.c_str()) != PLAT_PATH_NONE) {
            there.push_back(file);
        }
    }
    // The load's messages are the run's, said when it ran: none of them is the restore's, but
    // for those of a load that fails now, which say why nothing can be proven.
    plat_capture quiet;
    plat_capture_to(&quiet);
    ltx_init_data(&proof.store);
    proof.store.open_instead = open_backup_instead;
    proof.store.open_instead_ctx = &originals_of;
    int failed = load_all(&proof.store, settings, loads, there, 1) != 0;
    plat_capture_to(nullptr);
    if (failed) {
        proof.why_not = quiet.text;
    }
    if (!failed) {
        ltx_complete_data(&proof.store);
        settings_read(&proof.store, &proof.settings);
        for (const std::string &file : there) {
            auto bak = originals_of.by_name.find(file);
            const std::string &read = bak != originals_of.by_name.end() ? bak->second : file;
            if (rewrite_meets_known_chunk(&proof.store, read.c_str())) {
                proof.says_settings = read;
                break;
            }
        }
    }
    proof.state = failed ? 2 : 1;
}

// All the bytes of the file at the path into *text; 1 when it cannot be read.
static int read_all(const char *path, std::string *text) {
    plat_file *f;
    if (plat_open_read(path, &f) != 0) {
        return 1;
    }
    char buf[65536];
    size_t got;
    int failed;
    while ((failed = plat_read(f, buf, sizeof buf, &got)) == 0 && got > 0) {
        text->append(buf, got);
    }
    plat_discard(f);
    return failed;
}

// 1 when the file holds exactly what a run made of its backup; 0 when it holds anything else,
// or when that cannot be known (the originals do not load, a file cannot be read).
static int made_from_backup(const std::string &file, const std::string &bak,
                            const std::string &settings, const std::vector<std::string> &loads,
                            const std::vector<std::string> &files) {
    if (proof.state == 0) {
        load_originals(settings, loads, files);
    }
    if (proof.state != 1) {
        return 0;
    }
    std::string made, now;
    plat_capture quiet;
    plat_capture_to(&quiet);
    int says =
        proof.settings.usable && !proof.settings.message.empty() && proof.says_settings == bak;
    int failed = rewrite_text_of(bak.c_str(), &proof.store, &proof.settings, says, &made) != 0;
    plat_capture_to(nullptr);
    return !failed && read_all(file.c_str(), &now) == 0 && now == made;
}

// The restore of one file with its lock held; 0 when the file holds its original afterwards.
static int restore_locked(const std::string &file, const std::string &bak,
                          const std::string &settings, const std::vector<std::string> &loads,
                          const std::vector<std::string> &files) {
    std::string tmp = file + REWRITE_TEMP_SUFFIX;
    plat_file_id at_bak, at_file;
    int file_there = plat_path_identity(file.c_str(), &at_file) == 0;
    if (!file_there && errno != ENOENT) {
        plat_print_error(errno, "Error opening file %s", file.c_str());
        return 1;
    }
    // A backup whose name is too long to be made does not exist either.
    int bak_there = plat_path_identity(bak.c_str(), &at_bak) == 0;
    if (!bak_there && errno != ENOENT && errno != ENAMETOOLONG) {
        plat_print_error(errno, "Error opening file %s", bak.c_str());
        return 1;
    }
    int second_name =
        file_there && bak_there && at_file.dev == at_bak.dev && at_file.ino == at_bak.ino;
    if (file_there && bak_there && !second_name &&
        !made_from_backup(file, bak, settings, loads, files)) {
        if (proof.state == 2) {
            // Said once, before the first file it leaves as it is.
            plat_printf("%s", proof.why_not.c_str());
            proof.why_not.clear();
            plat_printf("ERROR: can't restore %s: what a run made of %s cannot be known, since the "
                        "files a run loads do not load now; to put the backup back anyway: %s %s "
                        "%s\n",
                        file.c_str(), bak.c_str(), plat_move_command(), bak.c_str(), file.c_str());
            return 1;
        }
        plat_printf("ERROR: can't restore %s: it is not what a run made of %s (edited since, or "
                    "the backup is older than the run); to put the backup back anyway: %s %s %s\n",
                    file.c_str(), bak.c_str(), plat_move_command(), bak.c_str(), file.c_str());
        return 1;
    }
    int removed;
    if (remove_dead_run_file(tmp, &removed) != 0) {
        return 1;
    }
    std::string also = removed ? " (removed " + tmp + ")" : "";
    if (!bak_there) {
        if (!file_there) {
            plat_printf("ERROR: can't restore %s: neither it nor %s exists%s\n", file.c_str(),
                        bak.c_str(), also.c_str());
            return 1;
        }
        plat_printf("Left %s as it is: no %s%s\n", file.c_str(), bak.c_str(), also.c_str());
        return 0;
    }
    if (second_name) {
        // Both names show the original: only the second one goes.
        if (plat_remove(bak.c_str()) != 0) {
            plat_print_error(errno, "Error removing file %s", bak.c_str());
            return 1;
        }
        plat_printf("Restored %s: %s was a second name of it%s\n", file.c_str(), bak.c_str(),
                    also.c_str());
        return 0;
    }
    int failed = file_there ? plat_rename_replace(bak.c_str(), file.c_str())
                            : plat_rename_noreplace(bak.c_str(), file.c_str());
    if (failed) {
        plat_print_error(errno, "Error renaming %s to %s", bak.c_str(), file.c_str());
        return 1;
    }
    plat_printf("Restored %s from %s%s\n", file.c_str(), bak.c_str(), also.c_str());
    return 0;
}

int restore_files(const std::string &settings, const std::vector<std::string> &loads,
                  const std::vector<std::string> &files) {
    int status = 0;
    for (const std::string &file : files) {
        if (plat_interrupted()) {
            plat_stop_interrupted();
        }
        std::string bak = file + ".bak";
        plat_lock *lock = nullptr;
        if (lock_for_restore(file, bak, &lock) != 0) {
            status = 1;
            continue;
        }
        if (restore_locked(file, bak, settings, loads, files) != 0) {
            status = 1;
        }
        plat_unlock_file(lock);
    }
    return status;
}
