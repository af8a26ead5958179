// The chunked rewriter: rewrites one named LTX file in place and keeps its old text as the
// backup "<path>.bak". Text before the first header is copied as it stands; from each header on
// the raw lines of the section are gathered in a chunk and handed to process_chunk when the
// section's text ends. Nothing here interprets key lines, comments or directives.
//
// Invariants:
// - One rewrite of a file at a time: a rewrite holds the file's lock throughout, and one that
//   finds the lock taken, or cannot take it for any reason but a file system without locks,
//   fails at once, touching nothing.
// - Nothing is lost, and no name ever holds a partial file: every failure leaves the file as it
//   was, or, where even moving its backup back fails, its original bytes under the backup name,
//   and the tool says so. The states a file passes through on the way, and what each way out
//   undoes, are set out once, in rewrite.cpp.
// - At most one chunk is open at a time (the chunk and the output live in chunk.h).
#ifndef TARNVEL_REWRITE_H
#define TARNVEL_REWRITE_H

#include "ltx/ltx_store.h"
#include "ltx/ltx_text.h"
#include "platform/platform.h"
#include "tarnvel/chunk.h"

#include <mutex>
#include <string>

// What the new text of "<path>" is written under until it is complete. A file of this name is
// never a user's. A run holds the file's lock (plat_lock_file) for as long as its temporary
// file exists, so one found by a run that holds the lock was left by a killed run: it is
// removed.
const char *const REWRITE_TEMP_SUFFIX = ".tv~";

// 1 (the tool): a rewrite reads the file's text from the bytes its load kept when the file is
// unchanged since (the same stamp); 0: it always reads the file. The test build can turn it off,
// so that tests reach the rewrite's own reads.
extern int rewrite_reads_kept;

// 1 (--keep-backups): a file whose backup exists already is rewritten all the same, and the
// backup, the text from before the first run, is kept as it is; the new text replaces the
// file's in one rename. 0: an existing backup stops the rewrite before anything is made.
extern int rewrite_keep_backups;

// Rewrites one file with its backup, holding the file's lock throughout; another run holding
// it makes the rewrite fail at once with nothing touched. 0 on success, 1 on failure (message
// printed; none when a request to stop made it give up: plat_interrupted then tells, and the
// file is as it was).
int modify_file(const char *path, const ltx_data *data);

// One file's rewrite, cut for a run on several threads: rewrite_begin on the main thread as the
// file is handed out (in command-line order), rewrite_prepare on a worker, rewrite_commit (or
// rewrite_drop) on the main thread again, in command-line order. The file's lock is taken and
// released on the main thread, since on some systems it belongs to the thread that took it.
struct rewrite_job {
    const char *path;
    const ltx_data *data;
    std::string bak;
    std::string tmp;
    ltx_lines in;
    int in_open;
    rewrite_out out;
    int created;      // the temporary file exists (open or already closed)
    int backed_up;    // the backup has been made
    int linked;       // ... as a second name of the file, which never left its own name
    int keeps_backup; // the backup of an earlier run stays, and no backup is made
    plat_pin *pin;    // the hold on the written temporary file until its rename, or null
    plat_lock *lock;
    int threaded; // cut in three: the out-of-memory cleanup is the run's, not the file's
    // Held around each change of the file's names and of `created` and `backed_up`.
    std::recursive_timed_mutex names;
};

void rewrite_job_init(rewrite_job *job, const char *path, const ltx_data *data);

// The files of a run on several threads, which the out-of-memory cleanup puts back from here on,
// whichever thread runs out; null and 0 when the run is over.
void rewrite_guard(rewrite_job *const *jobs, size_t count);

// Takes the file's lock and makes the checks that come before anything is made. 0 to go on
// (without a lock only where the file system keeps none); 1 when the rewrite failed there
// (message printed, nothing made, no lock held), the lock failing for any other reason
// included; 2, with nothing printed or held, when `earlier_pending` is set and the lock is
// taken, the file system keeps no locks or the file is not there: an earlier file of this run
// may be the same file, so this one is to be begun again once those are finished.
int rewrite_begin(rewrite_job *job, int earlier_pending);

// Writes the new text under the temporary name. 0, or 1 with the temporary file removed
// (message printed; none when a request to stop or rewrite_cancel made it give up).
int rewrite_prepare(rewrite_job *job);

// Puts a prepared file's new text in place and releases its lock: 0, or 1 with the file as it
// was (message printed; none for a request to stop).
int rewrite_commit(rewrite_job *job);

// Gives up a begun or prepared file: its temporary file removed, its lock released.
void rewrite_drop(rewrite_job *job);

// Makes every rewrite_prepare in progress, on every thread, give up as for a request to stop.
void rewrite_cancel(void);

// What the rewrite of a file would make of it.
struct rewrite_counts {
    long added;   // variant sections that would be written
    long dropped; // variant sections of an earlier run that would be left out
};

// Everything modify_file does but writing, creating, locking and renaming: the same checks, the
// same reading and the same messages. backed_up tells that the run would have made the file's
// backup already (the same file named before). 0 with the counts when the rewrite would
// succeed, else 1.
int dry_run_file(const char *path, const ltx_data *data, int backed_up, rewrite_counts *counts);

// The new text a rewrite makes of the file at `path` with this store, into *text (appended),
// with the rewrite's messages; writes nothing. 0, or 1 when reading the file failed.
int rewrite_text_of(const char *path, const ltx_data *data, std::string *text);

#endif
