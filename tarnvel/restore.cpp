// Undoing a run and trying one without writing.
//
// What a restore finds, and does, for a file with a backup (a stale temporary file is removed
// first in every case):
//   the file and its backup are two names of one file -> the backup name is removed;
//   the file holds other text (the new one)            -> the backup is renamed over it;
//   nothing stands under the file's name               -> the backup is renamed to it.
// A file without a backup was never reached by a run (or its backup was moved away): it is left
// as it is.
#include "tarnvel/restore.h"

#include "platform/platform.h"
#include "tarnvel/names.h"
#include "tarnvel/rewrite.h"

#include <cerrno>

// Takes the file's lock, or its backup's when the file is not there (a run on a file system
// without hard links had moved it there). 0, or 1 with the failure reported.
static int lock_for_restore(const std::string &file, const std::string &bak, plat_lock **lock) {
    int r = plat_lock_file(file.c_str(), lock);
    if (r != 0 && errno == ENOENT) {
        r = plat_lock_file(bak.c_str(), lock);
    }
    if (r == 0 || errno == ENOENT) {
        return 0; // nothing to lock: the restore finds nothing there either
    }
    if (errno == EAGAIN) {
        plat_printf("ERROR: '%s' is locked by another run\n", file.c_str());
    } else {
        plat_print_error(errno, "Error opening file %s", file.c_str());
    }
    return 1;
}

// Removes a temporary file a killed run left; *removed says whether there was one.
static int remove_stale(const std::string &tmp, int *removed) {
    plat_file_id id;
    *removed = 0;
    if (plat_path_identity(tmp.c_str(), &id) != 0) {
        if (errno == ENOENT) {
            return 0;
        }
        plat_print_error(errno, "Error removing file %s", tmp.c_str());
        return 1;
    }
    if (plat_remove(tmp.c_str()) != 0) {
        plat_print_error(errno, "Error removing file %s", tmp.c_str());
        return 1;
    }
    *removed = 1;
    return 0;
}

// The restore of one file with its lock held; 0 when the file holds its original afterwards.
static int restore_locked(const std::string &file, const std::string &bak) {
    std::string tmp = file + REWRITE_TEMP_SUFFIX;
    int removed;
    if (remove_stale(tmp, &removed) != 0) {
        return 1;
    }
    std::string also = removed ? " (removed " + tmp + ")" : "";
    plat_file_id at_bak, at_file;
    int file_there = plat_path_identity(file.c_str(), &at_file) == 0;
    if (!file_there && errno != ENOENT) {
        plat_print_error(errno, "Error opening file %s", file.c_str());
        return 1;
    }
    if (plat_path_identity(bak.c_str(), &at_bak) != 0) {
        if (errno != ENOENT) {
            plat_print_error(errno, "Error opening file %s", bak.c_str());
            return 1;
        }
        if (!file_there) {
            plat_printf("ERROR: can't restore %s: neither it nor %s exists%s\n", file.c_str(),
                        bak.c_str(), also.c_str());
            return 1;
        }
        plat_printf("Left %s as it is: no %s%s\n", file.c_str(), bak.c_str(), also.c_str());
        return 0;
    }
    if (file_there && at_file.dev == at_bak.dev && at_file.ino == at_bak.ino) {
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

int restore_files(const std::vector<std::string> &files) {
    int status = 0;
    for (const std::string &file : files) {
        std::string bak = file + ".bak";
        plat_lock *lock = nullptr;
        if (lock_for_restore(file, bak, &lock) != 0) {
            status = 1;
            continue;
        }
        if (restore_locked(file, bak) != 0) {
            status = 1;
        }
        plat_unlock_file(lock);
    }
    return status;
}

// Whether the file was rewritten earlier in the run: a real run would have made its backup.
static int seen_before(const std::vector<plat_file_id> &done, const plat_file_id &id) {
    for (const plat_file_id &d : done) {
        if (d.dev == id.dev && d.ino == id.ino) {
            return 1;
        }
    }
    return 0;
}

int dry_run_files(const ltx_data *data, const std::vector<std::string> &files) {
    std::vector<plat_file_id> done;
    for (const std::string &file : files) {
        if (plat_interrupted()) {
            plat_stop_interrupted();
        }
        plat_printf("Modifying %s\n", get_fname(file.c_str()));
        rewrite_counts counts;
        plat_file_id id;
        int known = plat_path_identity(file.c_str(), &id) == 0;
        int failed = dry_run_file(file.c_str(), data, known && seen_before(done, id), &counts);
        if (known) {
            done.push_back(id);
        }
        if (plat_interrupted()) {
            plat_stop_interrupted();
        }
        if (failed) {
            plat_printf("Error adjusting %s\n", file.c_str());
            return 1;
        }
        if (counts.added == 0 && counts.dropped == 0) {
            plat_printf("Would leave %s unchanged\n", file.c_str());
        } else {
            plat_printf("Would rewrite %s: %ld variants generated, %ld stale variants dropped\n",
                        file.c_str(), counts.added, counts.dropped);
        }
    }
    return 0;
}
