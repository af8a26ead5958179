// What a dry run says at its end: the totals of the files it went through, and why sections
// that carry both weight keys get no variants, so that a run that would change nothing says
// what is missing.
#ifndef TARNVEL_DRY_RUN_H
#define TARNVEL_DRY_RUN_H

#include "ltx/ltx_store.h"
#include "tarnvel/pipeline.h"
#include "tarnvel/variants.h"

#include <string>
#include <vector>

// Prints the closing summary of a dry run that went through every named file:
//   "Dry run: <n> files would be rewritten, <m> left unchanged; <v> variants generated, <s>
//    stale variants dropped"
// then, each when it applies, the sections with both weight keys that get no variants because
// their class is not one that gets them (each class with its count), and those that stand in
// files loaded but not named (up to five files named), and the parents no section had.
void dry_run_summary(const ltx_data *data, const tarnvel_settings *settings,
                     const std::vector<std::string> &files, const rewrite_totals *totals);

#endif
