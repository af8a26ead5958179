// The chunked rewriter: rewrites one named LTX file in place and keeps its old text as the
// backup "<path>.bak". Text before the first header is copied as it stands; from each header on
// the raw lines of the section are gathered in a chunk and handed to process_chunk when the
// section's text ends. Nothing here interprets key lines, comments or directives.
//
// Invariants:
// - Nothing is lost: the backup is made by a rename that never replaces an existing file, the
//   new file is created exclusively, and every failure after the rename (open, read, write,
//   flush, close, out of memory) moves the backup back under the file's own name. Only when
//   that move fails itself do the original bytes stay under the backup name, and the tool says so.
// - At most one chunk is open at a time (the chunk and the output live in chunk.h).
#ifndef TARNVEL_REWRITE_H
#define TARNVEL_REWRITE_H

#include "ltx/ltx_store.h"
#include "tarnvel/chunk.h"

// Rewrites one file with its backup. 0 on success, 1 on failure (message printed).
int modify_file(const char *path, const ltx_data *data);

#endif
