// The chunked rewriter: rewrites one named LTX file in place and keeps its old text as the
// backup "<path>.bak". Text before the first header is copied as it stands; from each header on
// the raw lines of the section are gathered in a chunk and handed to process_chunk when the
// section's text ends. Nothing here interprets key lines, comments or directives.
//
// One file's rewrite is four steps, whatever thread runs them and whether the run writes at all
// (a dry run makes every check, reads and computes everything, and writes nowhere):
//   rewrite_begin    the file's lock
//   rewrite_prepare  every check that can be made before anything is made, then the new text,
//                    complete under "<path>.tv~" (a dry run: nowhere)
//   rewrite_commit   the backup, the rename that puts the new text in place, the lock released
//   rewrite_drop     instead of a commit: what exists of the file's rewrite undone, lock released
//
// The states of one file, what stands under its three names in each, and what a kill leaves:
//
//   state      <file>       <file>.tv~        <file>.bak       left by            a kill leaves
//   ---------  -----------  ----------------  ---------------  -----------------  --------------
//   untouched  original     (a dead run's)    -                                   as it was
//   begun      original     (a dead run's)    -                rewrite_begin      as it was
//   writing    original     new text, partial -                rewrite_prepare    original, and
//                                                                                 a partial .tv~
//   prepared   original     new text, whole   -                rewrite_prepare    original, and
//                                                                                 a whole .tv~
//   backed up  original     new text, whole   original (link)  commit: backup     both names
//                                                                                 show original
//     or, without hard links:
//              -            new text, whole   original         commit: backup     original in
//                                                                                 .bak alone
//   done       new text     -                 original         commit: rename     done
//
// A "<file>.tv~" found at begin or prepare by a rewrite that holds the file's lock is a dead
// run's (a run holds the lock for as long as its temporary file exists) and is removed when it
// is a regular file or a symbolic link. Every failure, a request to stop and rewrite_drop lead
// back from any state before "done" to "untouched" (less the dead run's file): the temporary
// file removed if it is still the one written, the backup link removed or the renamed backup
// moved back; where even that move fails, the original stays under the backup's name and the
// tool says so. Under the file's name there is at every moment its original text or its
// complete new text (without hard links: nothing, between the two renames).
//
// Threads: rewrite_begin, rewrite_commit and rewrite_drop run on the main thread (the file's
// lock belongs, on some systems, to the thread that took it); rewrite_prepare on any. A job is
// touched by one thread at a time, handed over under the pipeline's own lock (pipeline.h), so
// it needs no lock of its own.
#ifndef TARNVEL_REWRITE_H
#define TARNVEL_REWRITE_H

#include "ltx/ltx_store.h"
#include "ltx/ltx_text.h"
#include "platform/platform.h"
#include "tarnvel/chunk.h"
#include "tarnvel/variants.h"

#include <string>

// What the new text of "<path>" is written under until it is complete. A file of this name is
// never a user's.
const char *const REWRITE_TEMP_SUFFIX = ".tv~";

// 1 (the tool): a rewrite reads the file's text from the bytes its load kept when the file is
// unchanged since (the same stamp); 0: it always reads the file. The test build can turn it off,
// so that tests reach the rewrite's own reads.
extern int rewrite_reads_kept;

// 1 (--keep-backups): a file whose backup exists already is rewritten all the same, and the
// backup, the text from before the first run, is kept as it is; the new text replaces the
// file's in one rename. 0: an existing backup stops the rewrite before anything is made.
extern int rewrite_keep_backups;

// One file's rewrite. Set up by rewrite_job_init; owns nothing once committed or dropped.
struct rewrite_job {
    const char *path;
    const ltx_data *data;
    const tarnvel_settings *settings;
    int dry; // a dry run: nothing is locked, created, linked or renamed
    std::string bak;
    std::string tmp;
    ltx_pieces in;
    int in_open;
    rewrite_out out;
    int created;      // the temporary file exists (open or already closed)
    int backed_up;    // the backup has been made
    int linked;       // ... as a second name of the file, which never left its own name
    int keeps_backup; // the backup of an earlier run stays, and no backup is made
    plat_pin *pin;    // the hold on the written temporary file until its rename, or null
    plat_lock *lock;  // the file's lock, or null (none taken, or none on its file system)
    // What the run knows of the files before this one, set as it is begun, in order: for a dry
    // run, that a run would have made this file's backup already (the same file under the same
    // name named before); the earlier named file that is this same file, or null.
    int backed_up_earlier;
    const char *same_as;
    int tmp_left; // the temporary file could not be removed; the job's messages say so
};

void rewrite_job_init(rewrite_job *job, const char *path, const ltx_data *data,
                      const tarnvel_settings *settings, int dry);

// Takes the file's lock (none for a dry run). 0 to go on; 1 when the rewrite failed there
// (message printed, nothing made, no lock held); 2, with nothing printed or held, when
// `earlier_pending` is set and the lock is taken, cannot be taken at all or finds no file: an
// earlier file of this run may be the same file, so this one is to be begun again once those
// are finished.
int rewrite_begin(rewrite_job *job, int earlier_pending);

// Makes the checks that come before anything is made (the backup, for a dry run also
// `backed_up_earlier`; whether the file may be replaced; `same_as`), then writes the new text
// under the temporary name (a dry run: nowhere, after looking at what the create would meet
// there). 0, or 1 with nothing of the rewrite left but its lock (message printed; none when a
// request to stop or rewrite_cancel made it give up).
int rewrite_prepare(rewrite_job *job);

// Puts a prepared file's new text in place and releases its lock (a dry run: releases nothing
// but the job): 0, or 1 with the file as it was (message printed; none for a request to stop).
int rewrite_commit(rewrite_job *job);

// Gives up a begun or prepared file, or one whose prepare was cut short by the end of the
// process: its open files closed, its temporary file removed, its backup undone, its lock
// released. A temporary file whose removal failed before is tried again when `said` is 0: the
// job's messages, which told of that failure, are never printed (a later file given up with
// its worker), so that this try says it where it fails again; else it stays, said once.
void rewrite_drop(rewrite_job *job, int said);

// 1: every rewrite_prepare in progress, on every thread, gives up as for a request to stop; 0:
// none does.
void rewrite_cancel(int cancel);

// 1 when the text loaded under `path` holds a chunk whose section the store knows: the file
// whose rewrite meets the run's first known chunk.
int rewrite_meets_known_chunk(const ltx_data *data, const char *path);

// The four steps for one file on this thread: 0, or 1 with the message printed.
int modify_file(const char *path, const ltx_data *data, const tarnvel_settings *settings);

// The new text a rewrite makes of the file at `path` with this store, into *text (appended),
// with the rewrite's messages; writes nothing. `says_settings` as for rewrite_out. 0, or 1 when
// reading the file failed.
int rewrite_text_of(const char *path, const ltx_data *data, const tarnvel_settings *settings,
                    int says_settings, std::string *text);

#endif
