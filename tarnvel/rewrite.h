// The chunked rewriter: rewrites one named LTX file in place and keeps its old text as the
// backup "<path>.bak". Text before the first header is copied as it stands; from each header on
// the raw lines of the section are gathered in a chunk and handed to process_chunk when the
// section's text ends. Nothing here interprets key lines, comments or directives.
//
// Invariants:
// - One rewrite of a file at a time: a rewrite holds the file's lock throughout, and one that
//   finds the lock taken fails at once, touching nothing.
// - Nothing is lost, and no name ever holds a partial file: every failure leaves the file as it
//   was, or, where even moving its backup back fails, its original bytes under the backup name,
//   and the tool says so. The states a file passes through on the way, and what each way out
//   undoes, are set out once, in rewrite.cpp.
// - At most one chunk is open at a time (the chunk and the output live in chunk.h).
#ifndef TARNVEL_REWRITE_H
#define TARNVEL_REWRITE_H

#include "ltx/ltx_store.h"
#include "tarnvel/chunk.h"

// What the new text of "<path>" is written under until it is complete. A file of this name is
// never a user's. A run holds the file's lock (plat_lock_file) for as long as its temporary
// file exists, so one found by a run that holds the lock was left by a killed run: it is
// removed.
const char *const REWRITE_TEMP_SUFFIX = ".tv~";

// 1 (the tool): a rewrite reads the file's text from the bytes its load kept when the file is
// unchanged since (the same stamp); 0: it always reads the file. The test build can turn it off,
// so that tests reach the rewrite's own reads.
extern int rewrite_reads_kept;

// Rewrites one file with its backup, holding the file's lock throughout; another run holding
// it makes the rewrite fail at once with nothing touched. 0 on success, 1 on failure (message
// printed; none when a request to stop made it give up: plat_interrupted then tells, and the
// file is as it was).
int modify_file(const char *path, const ltx_data *data);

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

#endif
