// The rewrite of every named file, in one pipeline for every thread count and for the dry run:
// each file goes through rewrite_begin, rewrite_prepare and rewrite_commit (rewrite.h) in
// command-line order, its new text prepared on a worker thread or, with no workers, on the main
// thread as it comes to the file.
//
// The main thread hands the files out in command-line order (taking each one's lock and making
// its early checks), at most a window ahead of the file it is putting in place; a worker
// writes each one's new text under its temporary name, holding its messages back; the main
// thread, in that same order, prints each one's messages when its turn comes and puts its new
// text in place. So the output is that of one thread, byte for byte, and files are finished in
// order. When a file fails, or a request to stop arrives, every later file is given up: its
// worker stops, its temporary file is removed, its lock released, and its messages never
// printed.
//
// Locks, in the only order they are ever taken: the run's mutex (what the main thread and the
// workers share: which files are handed out, taken, prepared; the counts of workers), then the
// print lock (platform/threads.h), never the other way round; nothing allocates while holding
// the run's mutex. A job is touched by one thread at a time, handed over under the run's mutex,
// and has no lock of its own.
//
// Out of memory: a worker that runs out stops where it is and waits for the end of the process;
// the main thread, which sees it at its next wait, or runs out itself, stops the other workers,
// waits until each has finished or stopped so, puts back every file in flight (its open files
// closed, its temporary file removed, its backup undone, its lock released) and ends the run with
// "ERROR: out of memory". No lock is waited for with a time limit: every thread that holds one
// lets it go or never touches a job again.
#ifndef TARNVEL_PIPELINE_H
#define TARNVEL_PIPELINE_H

#include "ltx/ltx_store.h"
#include "tarnvel/variants.h"

#include <string>
#include <vector>

// What a run did, or a dry run would do, to the files it got through.
struct rewrite_totals {
    long rewritten; // files whose text changes
    long unchanged; // files whose new text is their old one
    long added;     // variant sections written
    long dropped;   // variant sections of an earlier run left out
};

// Rewrites every named file (a dry run: goes through every file as a run does, writing nothing,
// and says after each what would change). `jobs` threads prepare the new texts (as many of them
// as the system lets start and the open-file limit leaves room for; with one, or none started,
// the main thread prepares them). 0 when every file went through; 1 after the first failure,
// "Error adjusting <file>" printed. A request to stop ends the process once no file is half
// done.
int rewrite_files(const ltx_data *data, const tarnvel_settings *settings,
                  const std::vector<std::string> &files, unsigned jobs, int dry,
                  rewrite_totals *totals);

#endif
