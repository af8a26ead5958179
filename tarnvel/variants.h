// Weight variant generation: decides, for each chunk the rewriter hands over, what goes into the
// rewritten file: the chunk unchanged; the chunk followed by generated variant sections (item
// sections of a class named in item_classes, by default "E_STLK" or "EQU_MLTR", with both
// weights); or nothing, for a variant left by an earlier run (a section whose name contains any
// suffix rendered for 0..999).
//
// Invariants:
// - The settings are read from the section "tarnvel" at most once per run, at the first chunk
//   of a section the store knows, and are shared by every file of the run.
// - The settings count as read only with a valid suffix_format, a num_sections of at most
//   NUM_SECTIONS_MAX (or none) and a valid item_classes (or none); until then every known chunk
//   is copied unchanged after the message.
// - suffix_format comes from the user's file and reaches a printf-style call only after it has
//   been checked (suffix_format_valid).
// - The stale test answers exactly as rendering and searching all 1000 suffixes would, in time
//   proportional to the name's length.
// - Every variant header written reads back, by the reader's own functions, as the variant's
//   name with the item as its one parent; an item whose headers would not gets no variants.
#ifndef TARNVEL_VARIANTS_H
#define TARNVEL_VARIANTS_H

#include "ltx/ltx_store.h"
#include "tarnvel/chunk.h"
#include "tarnvel/suffixes.h"

#include <cstdint>

// A run writes variants 0..num_sections, so a num_sections above NUM_SECTIONS_MAX would write
// variants that the next run's stale test does not recognise; it is refused.
enum { NUM_SECTIONS_MAX = STALE_SUFFIXES - 1 };

extern const char *suffix_format; // a copy of the setting; null until the settings are read
extern int32_t num_sections;
extern float weight_increment;

// Writes what the chunk becomes to the output. The chunk is read only.
void process_chunk(const chunk *c, const ltx_data *data, rewrite_out *out);

// Reads the settings now, when that prints nothing: then 1, and every later chunk, on any
// thread, only reads them. Else (a message would be printed) 0, with the settings left unread
// and nothing printed, so that the first known chunk reads them and prints it as always.
int settings_read_quietly(const ltx_data *data);

// Puts the settings back to unread (and frees what was built from them), so that the next
// known chunk reads them again. For tests; a run reads them once.
void reset_settings(void);

#endif
