// The chunked rewriter: rewrites one named LTX file in place and keeps its old text as the
// backup "<path>.bak". Text before the first header is copied as it stands; from each header on
// the raw lines of the section are gathered in a chunk and handed to process_chunk when the
// section's text ends. Nothing here interprets key lines, comments or directives.
//
// Invariants:
// - Nothing is lost, and no name ever holds a partial file: the new text is written completely
//   under "<path>.tv~", created exclusively; only then is the backup made, as a hard
//   link of the file (or, where the file system has none, by renaming the file to it), never
//   replacing an existing backup; and one rename puts the new text under the file's name. Every
//   failure before that rename (open, read, write, flush, close, rename, out of memory, a request
//   to stop) removes the temporary file and undoes the backup if it was made. Only when moving a
//   renamed backup back fails do the original bytes stay under the backup name alone, and the
//   tool says so.
// - At most one chunk is open at a time (the chunk and the output live in chunk.h).
#ifndef TARNVEL_REWRITE_H
#define TARNVEL_REWRITE_H

#include "ltx/ltx_store.h"
#include "tarnvel/chunk.h"

// What the new text of "<path>" is written under until it is complete. A file of this name is
// never a user's. One standing there already belongs to another run, still writing or killed:
// the rewrite of that file then fails with "Error opening file <path>.tv~" (File exists) and
// leaves it alone.
const char *const REWRITE_TEMP_SUFFIX = ".tv~";

// Rewrites one file with its backup. 0 on success, 1 on failure (message printed; none when a
// request to stop made it give up: plat_interrupted then tells, and the file is as it was).
int modify_file(const char *path, const ltx_data *data);

#endif
