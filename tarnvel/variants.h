// Weight variant generation: decides, for each chunk the rewriter hands over, what goes into the
// rewritten file: the chunk unchanged; the chunk followed by generated variant sections (item
// sections of a class named in item_classes, by default "E_STLK" or "EQU_MLTR", with both
// weights); or nothing, for a variant left by an earlier run (a section whose name contains any
// suffix rendered for 0..999).
//
// Invariants:
// - The settings are read from the section "tarnvel" once per run, after the load, into one
//   tarnvel_settings value that every file and every thread of the run only reads.
// - The settings are usable only with a valid suffix_format, a num_sections of at most
//   NUM_SECTIONS_MAX (or none) and a valid item_classes (or none); else every known chunk is
//   copied unchanged after the reading's message, as if the settings were read there anew.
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

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A run writes variants 0..num_sections, so a num_sections above NUM_SECTIONS_MAX would write
// variants that the next run's stale test does not recognise; it is refused.
enum { NUM_SECTIONS_MAX = STALE_SUFFIXES - 1 };

// One class name an item may have to get variants, borrowed from the store (or a literal).
struct class_name {
    const char *text;
    size_t len;
};

// The settings of a run. Made by settings_read once the store is complete, freed by
// settings_destroy; read only in between, by any thread.
struct tarnvel_settings {
    int usable;              // the variant rules apply: a valid template, count and class list
    std::string message;     // what reading them printed: said at the first known chunk of the run
                             // (at every known chunk when they are not usable); empty: nothing
    std::string format_text; // suffix_format, NUL-terminated
    const char *suffix_format; // format_text when usable, else null
    int32_t num_sections;      // variants 0..num_sections are written
    float weight_increment;
    suffix_matcher stale;                 // built when usable
    std::vector<class_name> item_classes; // the classes that get variants, when usable
    int classes_given;                    // item_classes comes from the settings (else the two
                                          // defaults)
};

// Reads the settings from the store's section "tarnvel", printing nothing: what a first known
// chunk prints is kept in s->message.
void settings_read(const ltx_data *data, tarnvel_settings *s);
void settings_destroy(tarnvel_settings *s);

// 1 when the class (of len bytes) gets variants under usable settings.
int settings_item_class(const tarnvel_settings *s, const char *cls, size_t len);

// 1 when the name holds a suffix of an earlier run's variants under usable settings.
int settings_stale(const tarnvel_settings *s, const char *name, size_t len);

// Writes what the chunk becomes to the output, under the run's settings. The chunk is read only.
// At the run's first known chunk (out->says_settings set on the file that holds it), and at every
// known chunk when the settings are not usable, the settings' message is printed and the chunk
// copied unchanged.
void process_chunk(const chunk *c, const ltx_data *data, const tarnvel_settings *settings,
                   rewrite_out *out);

#endif
