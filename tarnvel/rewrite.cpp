// The chunked rewriter: one named file is read in pieces and written anew, section by section,
// under a temporary name; only when that text is complete does the file get its backup and the
// new text its name. The states a file passes through, and the step that leads to each, are laid
// out in rewrite.h; every way out before the last rename leads back to the first.
#include "tarnvel/rewrite.h"

#include "ltx/ltx_text.h"
#include "platform/platform.h"
#include "tarnvel/variants.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

// The header rule on a raw piece: past all leading white space (a stray CR included), and up
// to the first CR, LF or NUL after it, so that the name is the one the reader gives the same
// line when nothing but the line break follows it. The piece itself is left as read.
static int piece_header(const char *piece, size_t len, const char **name, size_t *name_len) {
    const char *end = piece + len;
    const char *p = piece;
    while (p < end && ltx_is_space(*p)) {
        p++;
    }
    if (p == end || *p != '[') {
        return 0;
    }
    const char *stop = p;
    while (stop < end && *stop != '\r' && *stop != '\n' && *stop != '\0') {
        stop++;
    }
    return ltx_header_name(p, stop, name, name_len);
}

// Set when a run gives up its later files, or the whole run ends: every prepare in progress
// stops as for a request to stop.
static std::atomic<int> cancelled{0};

static int stop_asked(void) {
    return plat_interrupted() || cancelled.load(std::memory_order_relaxed);
}

int rewrite_reads_kept = 1;
int rewrite_keep_backups = 0;

// Prints a file error: the message and name, then the system's text for err, as one line.
static void report(const char *message, const char *name, int err) {
    plat_print_error(err, "%s %s", message, name);
}

static void report_rename(const char *from, const char *to, int err) {
    plat_print_error(err, "Error renaming %s to %s", from, to);
}

// Removes a name this rewrite made; 1 when it still stands there. Nothing standing there is no
// failure: running out of memory inside a create can come before the file exists.
static int remove_ours(const char *name) {
    if (plat_remove(name) != 0 && errno != ENOENT) {
        report("Error removing file", name, errno);
        return 1;
    }
    return 0;
}

// Removes the temporary file and undoes the backup if they were made. A linked backup is only a
// second name: removing it leaves the file exactly as it was. A backup made by a rename is moved
// back without replacing whatever may have appeared at the name since; when that fails, the
// original bytes stay under the backup name and the tool says so. A temporary file that could
// not be removed is marked as left (tmp_left), for rewrite_drop.
static void undo_names(rewrite_job *job) {
    if (job->created) {
        job->tmp_left = remove_ours(job->tmp.c_str());
        job->created = 0;
    }
    if (!job->backed_up) {
        return;
    }
    job->backed_up = 0;
    if (job->linked) {
        remove_ours(job->bak.c_str());
    } else if (plat_rename_noreplace(job->bak.c_str(), job->path) != 0) {
        report_rename(job->bak.c_str(), job->path, errno);
        plat_printf("ERROR: the original text of %s is in %s\n", job->path, job->bak.c_str());
    }
}

// Closes what is open, then undoes the file's names.
static void abandon(rewrite_job *job) {
    plat_unpin(job->pin);
    job->pin = nullptr;
    if (job->out.file != nullptr) {
        plat_discard(job->out.file);
        job->out.file = nullptr;
    }
    if (job->in_open) {
        ltx_pieces_close(&job->in);
        job->in_open = 0;
    }
    undo_names(job);
}

// Gives up the open chunk and restores the file; the rewrite's result. For a request to stop
// nothing is printed here: the driver says it.
static int give_up(rewrite_job *job, chunk *open) {
    if (open != nullptr) {
        destroy_chunk(open);
    }
    abandon(job);
    return 1;
}

// Reports the failure, then gives up.
static int fail(rewrite_job *job, const char *message, const char *name, int err, chunk *open) {
    report(message, name, err);
    return give_up(job, open);
}

// Copies the preamble and hands each section's chunk to process_chunk. Returns 0 at the end of
// the input; 1 when reading failed (errno kept), a write failed (out->failed) or a request to
// stop arrived (*stopped set). A byte-order mark at the start of the file comes as a piece of its
// own: it is copied as preamble, and the header rule meets the first line without it.
static int rewrite_pieces(ltx_pieces *in, const ltx_data *data, const tarnvel_settings *settings,
                          rewrite_out *out, chunk **open, int *stopped) {
    *stopped = 0;
    for (;;) {
        const char *piece;
        size_t len;
        if (ltx_pieces_next(in, &piece, &len) != 0) {
            return 1;
        }
        if (len == 0) {
            return 0;
        }
        if (stop_asked()) {
            *stopped = 1;
            return 1;
        }
        const char *name;
        size_t name_len;
        if (piece_header(piece, len, &name, &name_len)) {
            if (*open != nullptr) {
                process_chunk(*open, data, settings, out);
                restart_chunk(*open, name, name_len);
            } else {
                *open = create_chunk(name, name_len);
            }
        }
        if (*open != nullptr) {
            add_line_to_chunk(*open, piece, len);
        } else {
            rewrite_write(out, piece, len);
        }
        if (out->failed) {
            return 1;
        }
    }
}

// Makes the backup: a second name of the file where the file system allows it, so that the file
// keeps its own name throughout; else the file is renamed to it. Neither ever replaces an
// existing backup. Sets *linked to which of the two it did.
static int make_backup(const char *path, const char *bak, int *linked) {
    *linked = 1;
    if (plat_link_noreplace(path, bak) == 0) {
        return 0;
    }
    if (errno == ENOTSUP) {
        *linked = 0;
        if (plat_rename_noreplace(path, bak) == 0) {
            return 0;
        }
    }
    report_rename(path, bak, errno);
    return 1;
}

// What a rewrite checks before it writes anything, so that every failure that can be known in
// advance is found while nothing has been made: an existing backup, and a file this process may
// not rename or replace. Reported as the rename to the backup that would fail. A look that
// fails tells nothing: the rewrite goes on, and the operation itself meets what stands there.
static int check_replaceable(rewrite_job *job) {
    const char *path = job->path;
    const char *bak = job->bak.c_str();
    plat_file_id id;
    job->keeps_backup = 0;
    if (plat_path_identity(bak, &id) == 0) {
        if (!rewrite_keep_backups) {
            report_rename(path, bak, EEXIST);
            return 1;
        }
        job->keeps_backup = 1;
    }
    if (plat_check_replace(path) != 0) {
        report_rename(path, bak, errno);
        return 1;
    }
    return 0;
}

// Opens the file to be read for its rewrite (see ltx_pieces_open). Its text comes from the bytes
// the load kept when the file is still as the load found it, which spares reading it again;
// the file stays open all the same, for the new file's permission bits and its close. The text
// read is the one the backup will hold, and messages name it so. A file changed since its load
// is not rewritten: its variants would come from the weights the load read, and reading it
// again alone cannot be right either, since other sections may inherit from it.
static int open_input(rewrite_job *job) {
    if (ltx_pieces_open(&job->in, job->path) != 0) {
        return fail(job, "Error opening file", job->bak.c_str(), errno, nullptr);
    }
    job->in_open = 1;
    const char *bytes;
    size_t len;
    int kept = ltx_kept_file(job->data, job->path, &job->in.stamp, &bytes, &len);
    if (kept == 2) {
        plat_printf("ERROR: '%s' changed after it was loaded; run again\n", job->path);
        return give_up(job, nullptr);
    }
    if (rewrite_reads_kept && kept == 0) {
        ltx_pieces_use_bytes(&job->in, bytes, len);
    }
    return 0;
}

// Reads the file and writes its new text, ready to be closed; 0, or 1 with the failure reported
// (nothing printed for a request to stop). For a dry run out->file is null.
static int write_new_text(rewrite_job *job) {
    rewrite_out *out = &job->out;
    int crlf = 0;
    if (ltx_pieces_first_break(&job->in, &crlf) != 0) {
        return fail(job, "Error reading file", job->bak.c_str(), errno, nullptr);
    }
    out->eol = crlf ? "\r\n" : "\n";
    out->eol_len = crlf ? 2 : 1;

    chunk *open = nullptr;
    int stopped;
    if (rewrite_pieces(&job->in, job->data, job->settings, out, &open, &stopped) != 0) {
        if (stopped) {
            return give_up(job, open);
        }
        if (out->failed) {
            return fail(job, "Error writing file", job->path, out->err, open);
        }
        return fail(job, "Error reading file", job->bak.c_str(), errno, open);
    }
    if (open != nullptr) {
        process_chunk(open, job->data, job->settings, out);
        destroy_chunk(open);
    }
    if (out->failed) {
        return fail(job, "Error writing file", job->path, out->err, nullptr);
    }
    return 0;
}

// Takes the file's lock. 0 with the lock held, or with none where the file system keeps no
// locks (ENOLCK): the rewrite goes on without it. Else 1, with errno kept, for the caller to say
// (lock_failed): another holder has it (EAGAIN), the file has gone since the load (ENOENT), or
// it could not be opened to be locked.
static int lock_for_rewrite(const char *path, plat_lock **lock) {
    *lock = nullptr;
    if (plat_lock_file(path, lock) == 0 || errno == ENOLCK) {
        return 0;
    }
    return 1;
}

// Says why the lock could not be taken (err, from lock_for_rewrite), after the checks that come
// first; 1. A file gone since the load is said as its rewrite's own open says it (by the name
// of the text it reads, which the backup would hold), with nothing made.
static int lock_failed(rewrite_job *job, int err) {
    if (err == EAGAIN) {
        plat_printf("ERROR: '%s' is locked by another run\n", job->path);
    } else if (err == ENOENT) {
        if (check_replaceable(job) == 0) {
            report("Error opening file", job->bak.c_str(), ENOENT);
        }
    } else {
        report("Error opening file", job->path, err);
    }
    return 1;
}

// A temporary file found while the file's lock is held is no live run's: a run holds the lock
// for as long as its temporary file exists. It is removed when it is what a run leaves (a
// regular file, or a symbolic link); 1 when it was. Anything else standing there (a folder, a
// FIFO, a device) is no run's and stays; the create then says so (File exists).
static int clear_stale_temporary(const char *tmp) {
    int saved = errno;
    if (plat_path_kind(tmp) == PLAT_PATH_FILE && plat_remove(tmp) == 0) {
        return 1;
    }
    errno = saved;
    return 0;
}

// The temporary name shows another file than the one written: it is not ours to remove or to
// put in place. Gives up the rewrite.
static int not_ours(rewrite_job *job) {
    plat_printf("ERROR: '%s' was removed or replaced by another program\n", job->tmp.c_str());
    job->created = 0;
    abandon(job);
    return 1;
}

// Another program's file was moved under the temporary name between its last look and the
// rename (POSIX, where the two are two steps), so that the rename put that file under the file's
// name, and the original is the backup's alone. Gives up the rewrite: that file goes back to the
// temporary name, without replacing anything that has appeared there since, and the backup back
// to the file's name, free again then; where a step fails, the tool says where the original is.
static int foreign_put_in_place(rewrite_job *job) {
    // A backup kept from an earlier run is not this file's original: it stays where it is.
    job->backed_up = !job->keeps_backup;
    job->linked = 0;
    plat_printf("ERROR: '%s' was removed or replaced by another program\n", job->tmp.c_str());
    if (plat_rename_noreplace(job->path, job->tmp.c_str()) != 0) {
        report_rename(job->path, job->tmp.c_str(), errno);
    }
    abandon(job);
    return 1;
}

void rewrite_job_init(rewrite_job *job, const char *path, const ltx_data *data,
                      const tarnvel_settings *settings, int dry) {
    job->path = path;
    job->data = data;
    job->settings = settings;
    job->dry = dry;
    job->bak = std::string(path) + ".bak";
    job->tmp = std::string(path) + REWRITE_TEMP_SUFFIX;
    memset(&job->in, 0, sizeof job->in);
    job->in_open = 0;
    memset(&job->out, 0, sizeof job->out);
    job->created = 0;
    job->backed_up = 0;
    job->linked = 0;
    job->keeps_backup = 0;
    job->pin = nullptr;
    job->lock = nullptr;
    job->backed_up_earlier = 0;
    job->same_as = nullptr;
    job->tmp_left = 0;
}

// The checks that come before anything is made, with the messages of the step that would fail:
// for a dry run, the backup a run would have made already (the same file named before); an
// existing backup, a file that may not be replaced (check_replaceable); a second name of a file
// rewritten earlier in the run, which would read that file's new text, which no load read.
static int check_before_anything(rewrite_job *job) {
    if (job->dry && job->backed_up_earlier && !rewrite_keep_backups) {
        report_rename(job->path, job->bak.c_str(), EEXIST);
        return 1;
    }
    if (check_replaceable(job) != 0) {
        return 1;
    }
    if (job->same_as != nullptr) {
        plat_printf("ERROR: '%s' is the same file as '%s', named before it\n", job->path,
                    job->same_as);
        return 1;
    }
    return 0;
}

// What the create would meet at the temporary name, for a dry run: a name the new text cannot
// have (too long, say), or something in the way that is no run's temporary file (a folder, a
// FIFO), fails the run there, with the create's message; a stale temporary file standing there
// would be removed.
static int look_at_temporary(rewrite_job *job) {
    plat_path_kind_t at_tmp = plat_path_kind(job->tmp.c_str());
    if (at_tmp == PLAT_PATH_FAILED) {
        return fail(job, "Error opening file", job->tmp.c_str(), errno, nullptr);
    }
    if (at_tmp == PLAT_PATH_OTHER) {
        return fail(job, "Error opening file", job->tmp.c_str(), EEXIST, nullptr);
    }
    return 0;
}

static int finish_dry(rewrite_job *job) {
    ltx_pieces_close(&job->in);
    job->in_open = 0;
    return 0;
}

// Writes the new text under the temporary name, closed and pinned; 0, or 1 with the file put
// back (message printed; none for a request to stop).
static int prepare(rewrite_job *job) {
    if (check_before_anything(job) != 0 || open_input(job) != 0) {
        return 1;
    }
    if (job->dry) {
        return look_at_temporary(job) != 0 || write_new_text(job) != 0 ? 1 : finish_dry(job);
    }
    // Counted as created already while the call runs: running out of memory inside it leaves
    // the new, empty file behind. A create that fails leaves nothing there.
    job->created = 1;
    int made = plat_create_excl(job->tmp.c_str(), job->in.file, &job->out.file) == 0;
    if (!made && errno == EEXIST && job->lock != nullptr &&
        clear_stale_temporary(job->tmp.c_str())) {
        made = plat_create_excl(job->tmp.c_str(), job->in.file, &job->out.file) == 0;
    }
    if (!made) {
        job->out.file = nullptr;
        job->created = 0;
        return fail(job, "Error opening file", job->tmp.c_str(), errno, nullptr);
    }
    if (write_new_text(job) != 0) {
        return 1;
    }
    // Only the file written here is ever put in place: anything else found under its name
    // (the file removed and another made there) is left alone.
    if (plat_pin_file(job->out.file, &job->pin) != 0) {
        job->pin = nullptr;
        return fail(job, "Error writing file", job->path, errno, nullptr);
    }
    plat_file *done = job->out.file;
    job->out.file = nullptr;
    if (plat_close(done) != 0) {
        return fail(job, "Error writing file", job->path, errno, nullptr);
    }
    ltx_pieces_close(&job->in);
    job->in_open = 0;
    return 0;
}

// Puts the complete new text in place; 0, or 1 with the file put back.
static int commit(rewrite_job *job) {
    if (plat_interrupted()) {
        return give_up(job, nullptr);
    }
    const char *tmp = job->tmp.c_str();
    if (plat_pin_hold(job->pin, tmp) != 0 && errno == ESTALE) {
        return not_ours(job);
    }
    // The new text is complete under the temporary name. The backup now, then one rename shows
    // the new text under the file's own name: over the file itself when the backup is a second
    // name of it; else nothing should stand at the name, and whatever has appeared there is kept.
    if (job->keeps_backup) {
        // The backup of an earlier run stays: the file's text is replaced in one step.
        job->linked = 1;
    } else if (make_backup(job->path, job->bak.c_str(), &job->linked) != 0) {
        abandon(job);
        return 1;
    } else {
        job->backed_up = 1;
    }
    int failed = plat_rename_pinned(job->pin, tmp, job->path, job->linked);
    if (failed && errno == ESTALE) {
        return not_ours(job);
    }
    if (failed) {
        report_rename(tmp, job->path, errno);
        abandon(job);
        return 1;
    }
    job->created = 0;
    job->backed_up = 0;
    if (plat_pin_shown_at(job->pin, job->path) != 0 && errno == ESTALE) {
        return foreign_put_in_place(job);
    }
    plat_unpin(job->pin);
    job->pin = nullptr;
    return 0;
}

int rewrite_begin(rewrite_job *job, int earlier_pending) {
    if (job->dry) {
        return 0;
    }
    // A file whose lock is taken, that cannot be locked (no locks on its file system) or that is
    // not there might be an earlier file under another name, held or (without hard links) moved
    // to its backup for a moment: it waits for every earlier file to finish.
    if (lock_for_rewrite(job->path, &job->lock) != 0) {
        int err = errno;
        if (earlier_pending && (err == EAGAIN || err == ENOENT)) {
            return 2;
        }
        return lock_failed(job, err);
    }
    if (job->lock == nullptr && earlier_pending) {
        return 2;
    }
    return 0;
}

int rewrite_prepare(rewrite_job *job) {
    return prepare(job);
}

int rewrite_commit(rewrite_job *job) {
    int failed = job->dry ? 0 : commit(job);
    plat_unlock_file(job->lock);
    job->lock = nullptr;
    return failed;
}

void rewrite_drop(rewrite_job *job, int said) {
    // A removal that fails here says so at once: only one that failed before is tried again.
    int left_before = job->tmp_left;
    abandon(job);
    if (left_before && !said) {
        job->tmp_left = remove_ours(job->tmp.c_str());
    }
    plat_unlock_file(job->lock);
    job->lock = nullptr;
}

void rewrite_cancel(int cancel) {
    cancelled.store(cancel);
}

int modify_file(const char *path, const ltx_data *data, const tarnvel_settings *settings) {
    rewrite_job job;
    rewrite_job_init(&job, path, data, settings, 0);
    if (rewrite_begin(&job, 0) != 0) {
        return 1;
    }
    if (rewrite_prepare(&job) != 0) {
        plat_unlock_file(job.lock);
        return 1;
    }
    return rewrite_commit(&job);
}

int rewrite_meets_known_chunk(const ltx_data *data, const char *path) {
    const char *bytes;
    size_t len;
    if (ltx_kept_bytes(data, path, &bytes, &len) != 0) {
        return 0;
    }
    ltx_pieces in;
    memset(&in, 0, sizeof in);
    ltx_pieces_use_bytes(&in, bytes, len);
    int known = 0;
    const char *piece;
    size_t piece_len;
    while (!known && ltx_pieces_next(&in, &piece, &piece_len) == 0 && piece_len > 0) {
        const char *name;
        size_t name_len;
        known = piece_header(piece, piece_len, &name, &name_len) &&
                ltx_find_sect_len(data, name, ltx_cut_name(name_len)) != nullptr;
    }
    ltx_pieces_close(&in);
    return known;
}

int rewrite_text_of(const char *path, const ltx_data *data, const tarnvel_settings *settings,
                    int says_settings, std::string *text) {
    rewrite_job job;
    rewrite_job_init(&job, path, data, settings, 1);
    if (open_input(&job) != 0) {
        return 1;
    }
    job.out.text = text;
    job.out.says_settings = says_settings;
    if (write_new_text(&job) != 0) {
        return 1;
    }
    ltx_pieces_close(&job.in);
    job.in_open = 0;
    return 0;
}
