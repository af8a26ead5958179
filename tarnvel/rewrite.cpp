// The chunked rewriter: one named file is read in pieces and written anew, section by section,
// under a temporary name; only when that text is complete does the file get its backup and the
// new text its name.
//
// A rewrite holds the file's lock from its start to its end, so two runs never work on one file
// at once; and it first checks what can be known before anything is made (an existing backup, a
// file it may not rename or replace), so that such a failure leaves nothing behind.
//
// States of one file: untouched -> new text being written under the temporary name (a kill
// here leaves the file as it was, and at most the temporary file, which the next rewrite or
// restore of the file removes: holding the lock, it knows no live run is writing it)
// -> complete there -> backed up (a hard link "<file>.bak" of the file, which keeps its own
// name; where the file system has no hard links, the file renamed to it) -> the temporary file
// renamed over the file, once its name is seen to still show the file written. Under the file's
// name there is at every moment either its original text or its complete new text (without hard
// links: nothing, for the span between the two renames). Every way out before the last rename
// (open, read, write, flush, close or rename failure, out of memory, a request to stop, another
// file found under the temporary name) closes what is open, removes the temporary file if it is
// still the one written, and undoes the backup if it was made, so the disk is as it was before
// the run; the out-of-memory way runs through the cleanup that is registered for exactly that
// span.
#include "tarnvel/rewrite.h"

#include "ltx/ltx_text.h"
#include "platform/platform.h"
#include "tarnvel/variants.h"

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

// The file between the start and the end of its rewrite: what has to be closed, removed and put
// back when the rewrite cannot finish.
struct rewrite_state {
    const char *path;
    const char *bak;
    const char *tmp;
    ltx_lines *in;
    int in_open;
    rewrite_out *out;
    int created;   // the temporary file exists (open or already closed)
    int backed_up; // the backup has been made
    int linked;    // ... as a second name of the file, which never left its own name
    plat_pin *pin; // the hold on the written temporary file until its rename, or null
};

static rewrite_state active;

int rewrite_reads_kept = 1;

// Opens the file to be read for its rewrite (see ltx_lines_open). Its text comes from the bytes
// the load kept when the file is still as the load found it, which spares reading it again;
// the file stays open all the same, for the new file's permission bits and its close.
static int open_input(const char *path, const ltx_data *data, ltx_lines *in) {
    if (ltx_lines_open(in, path) != 0) {
        return 1;
    }
    const char *bytes;
    size_t len;
    if (rewrite_reads_kept && ltx_kept_file(data, path, &in->stamp, &bytes, &len) == 0) {
        ltx_lines_use_bytes(in, bytes, len);
    }
    return 0;
}

// Prints a file error: the message and name without a line break, then the system's text for
// err.
static void report(const char *message, const char *name, int err) {
    plat_print_error(err, "%s %s", message, name);
}

static void report_rename(const char *from, const char *to, int err) {
    plat_print_error(err, "Error renaming %s to %s", from, to);
}

// Removes a name this rewrite made. Nothing standing there is no failure: running out of memory
// inside a create can come before the file exists.
static void remove_ours(const char *name) {
    if (plat_remove(name) != 0 && errno != ENOENT) {
        report("Error removing file", name, errno);
    }
}

// Closes what is open, removes the temporary file and undoes the backup if it was made. A
// linked backup is only a second name: removing it leaves the file exactly as it was. A backup
// made by a rename is moved back without replacing whatever may have appeared at the name
// since; when that fails, the original bytes stay under the backup name and the tool says so.
static void abandon(void) {
    plat_set_oom_cleanup(nullptr);
    plat_unpin(active.pin);
    active.pin = nullptr;
    if (active.out->file != nullptr) {
        plat_discard(active.out->file);
        active.out->file = nullptr;
    }
    if (active.in_open) {
        ltx_lines_close(active.in);
        active.in_open = 0;
    }
    if (active.created) {
        remove_ours(active.tmp);
    }
    if (!active.backed_up) {
        return;
    }
    if (active.linked) {
        remove_ours(active.bak);
    } else if (plat_rename_noreplace(active.bak, active.path) != 0) {
        report_rename(active.bak, active.path, errno);
        plat_printf("ERROR: the original text of %s is in %s\n", active.path, active.bak);
    }
}

// Gives up the open chunk and restores the file; the rewrite's result. For a request to stop
// nothing is printed here: the driver says it.
static int give_up(chunk *open) {
    if (open != nullptr) {
        destroy_chunk(open);
    }
    abandon();
    return 1;
}

// Reports the failure, then gives up.
static int fail(const char *message, const char *name, int err, chunk *open) {
    report(message, name, err);
    return give_up(open);
}

// Copies the preamble and hands each section's chunk to process_chunk. Returns 0 at the end of
// the input; 1 when reading failed (errno kept), a write failed (out->failed) or a request to
// stop arrived (*stopped set). A byte-order mark at the start of the file comes as a piece of its
// own: it is copied as preamble, and the header rule meets the first line without it.
static int rewrite_pieces(ltx_lines *in, const ltx_data *data, rewrite_out *out, chunk **open,
                          int *stopped) {
    *stopped = 0;
    for (;;) {
        const char *piece;
        size_t len;
        if (ltx_lines_next(in, &piece, &len) != 0) {
            return 1;
        }
        if (len == 0) {
            return 0;
        }
        if (plat_interrupted()) {
            *stopped = 1;
            return 1;
        }
        const char *name;
        size_t name_len;
        if (piece_header(piece, len, &name, &name_len)) {
            if (*open != nullptr) {
                process_chunk(*open, data, out);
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
static int check_replaceable(const char *path, const char *bak) {
    plat_file_id id;
    if (plat_path_identity(bak, &id) == 0) {
        report_rename(path, bak, EEXIST);
        return 1;
    }
    if (plat_check_replace(path) != 0) {
        report_rename(path, bak, errno);
        return 1;
    }
    return 0;
}

// Reads the file and writes its new text, ready to be closed; 0, or 1 with the failure reported
// (nothing printed for a request to stop). For a dry run out->file is null.
static int write_new_text(ltx_lines *in, const ltx_data *data, rewrite_out *out) {
    const char *path = active.path;
    int crlf = 0;
    if (ltx_lines_first_break(in, &crlf) != 0) {
        return fail("Error reading file", active.bak, errno, nullptr);
    }
    out->eol = crlf ? "\r\n" : "\n";
    out->eol_len = crlf ? 2 : 1;

    chunk *open = nullptr;
    int stopped;
    if (rewrite_pieces(in, data, out, &open, &stopped) != 0) {
        if (stopped) {
            return give_up(open);
        }
        if (out->failed) {
            return fail("Error writing file", path, out->err, open);
        }
        return fail("Error reading file", active.bak, errno, open);
    }
    if (open != nullptr) {
        process_chunk(open, data, out);
        destroy_chunk(open);
    }
    if (out->failed) {
        return fail("Error writing file", path, out->err, nullptr);
    }
    return 0;
}

// Takes the file's lock; 1 only when another run holds it, said as such. A file that cannot
// be opened to be locked is left to the rewrite's own open, which reports it; a look that fails
// for another reason tells nothing, and the rewrite goes on without the lock.
static int lock_for_rewrite(const char *path, plat_lock **lock) {
    *lock = nullptr;
    if (plat_lock_file(path, lock) == 0 || errno != EAGAIN) {
        return 0;
    }
    plat_printf("ERROR: '%s' is locked by another run\n", path);
    return 1;
}

// A temporary file found while the file's lock is held is no live run's: a run holds the lock
// for as long as its temporary file exists. It is removed; 1 when it was. When it cannot be, the
// create says so (File exists).
static int remove_stale(const char *tmp) {
    int saved = errno;
    if (plat_remove(tmp) == 0) {
        return 1;
    }
    errno = saved;
    return 0;
}

// The temporary name shows another file than the one written: it is not ours to remove or to
// put in place. Gives up the rewrite.
static int not_ours(const char *tmp) {
    plat_printf("ERROR: '%s' was removed or replaced by another program\n", tmp);
    active.created = 0;
    abandon();
    return 1;
}

// The names and files of one file's rewrite or dry run; `active` refers into it while it runs.
struct rewrite_files {
    std::string bak;
    std::string tmp;
    ltx_lines in;
    rewrite_out out;
};

static void begin_rewrite(const char *path, rewrite_files *f) {
    f->bak = std::string(path) + ".bak";
    f->tmp = std::string(path) + REWRITE_TEMP_SUFFIX;
    memset(&f->in, 0, sizeof f->in);
    memset(&f->out, 0, sizeof f->out);
    active =
        rewrite_state{path, f->bak.c_str(), f->tmp.c_str(), &f->in, 0, &f->out, 0, 0, 0, nullptr};
}

// The rewrite, with the file's lock held when `locked` is set. Only then is a temporary file
// found in the way known to be stale; without the lock one is left for the create to report.
static int modify_locked(const char *path, const ltx_data *data, int locked) {
    rewrite_files f;
    begin_rewrite(path, &f);

    if (check_replaceable(path, f.bak.c_str()) != 0) {
        return 1;
    }
    plat_set_oom_cleanup(abandon);
    // The text read is the one the backup will hold, and messages name it so.
    if (open_input(path, data, &f.in) != 0) {
        return fail("Error opening file", f.bak.c_str(), errno, nullptr);
    }
    active.in_open = 1;
    // Counted as created already while the call runs: running out of memory inside it leaves
    // the new, empty file behind. A create that fails leaves nothing there.
    active.created = 1;
    int made = plat_create_excl(f.tmp.c_str(), f.in.file, &f.out.file) == 0;
    if (!made && errno == EEXIST && locked && remove_stale(f.tmp.c_str())) {
        made = plat_create_excl(f.tmp.c_str(), f.in.file, &f.out.file) == 0;
    }
    if (!made) {
        f.out.file = nullptr;
        active.created = 0;
        return fail("Error opening file", f.tmp.c_str(), errno, nullptr);
    }
    if (write_new_text(&f.in, data, &f.out) != 0) {
        return 1;
    }
    // Only the file written here is ever put in place: anything else found under its name
    // (the file removed and another made there) is left alone.
    if (plat_pin_file(f.out.file, &active.pin) != 0) {
        active.pin = nullptr;
        return fail("Error writing file", path, errno, nullptr);
    }
    plat_file *done = f.out.file;
    f.out.file = nullptr;
    if (plat_close(done) != 0) {
        return fail("Error writing file", path, errno, nullptr);
    }
    ltx_lines_close(&f.in);
    active.in_open = 0;
    if (plat_interrupted()) {
        return give_up(nullptr);
    }
    if (plat_pin_hold(active.pin, f.tmp.c_str()) != 0 && errno == ESTALE) {
        return not_ours(f.tmp.c_str());
    }
    // The new text is complete under the temporary name. The backup now, then one rename shows
    // the new text under the file's own name: over the file itself when the backup is a second
    // name of it; else nothing should stand at the name, and whatever has appeared there is kept.
    if (make_backup(path, f.bak.c_str(), &active.linked) != 0) {
        abandon();
        return 1;
    }
    active.backed_up = 1;
    int failed = plat_rename_pinned(active.pin, f.tmp.c_str(), path, active.linked);
    if (failed && errno == ESTALE) {
        return not_ours(f.tmp.c_str());
    }
    if (failed) {
        report_rename(f.tmp.c_str(), path, errno);
        abandon();
        return 1;
    }
    plat_set_oom_cleanup(nullptr);
    plat_unpin(active.pin);
    active.pin = nullptr;
    return 0;
}

int modify_file(const char *path, const ltx_data *data) {
    plat_lock *lock = nullptr;
    if (lock_for_rewrite(path, &lock) != 0) {
        return 1;
    }
    int failed = modify_locked(path, data, lock != nullptr);
    plat_unlock_file(lock);
    return failed;
}

int dry_run_file(const char *path, const ltx_data *data, int backed_up, rewrite_counts *counts) {
    rewrite_files f;
    begin_rewrite(path, &f);
    if (backed_up) {
        report_rename(path, f.bak.c_str(), EEXIST);
        return 1;
    }
    if (check_replaceable(path, f.bak.c_str()) != 0) {
        return 1;
    }
    if (open_input(path, data, &f.in) != 0) {
        return fail("Error opening file", f.bak.c_str(), errno, nullptr);
    }
    active.in_open = 1;
    // A name the new text could not be created under (too long, say) is known by looking at it;
    // a stale temporary file standing there would be removed.
    plat_file_id id;
    if (plat_path_identity(f.tmp.c_str(), &id) != 0 && errno != ENOENT) {
        return fail("Error opening file", f.tmp.c_str(), errno, nullptr);
    }
    if (write_new_text(&f.in, data, &f.out) != 0) {
        return 1;
    }
    ltx_lines_close(&f.in);
    active.in_open = 0;
    counts->added = f.out.added;
    counts->dropped = f.out.dropped;
    return 0;
}
