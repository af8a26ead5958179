// The command line's options: one struct filled by one parse function, and the option list
// that --help and an unknown option print.
//
// Options come before the file names. The file names start at the first argument that does
// not start with "-", or right after an argument "--" (so that a file named "-x.ltx" can be
// given after it); every argument from there on is a file name, whatever it starts with. An
// option matches only exactly as listed ("--helpme" is no "--help"), and options can be given
// together in any order.
//
// A new option is a field of tarnvel_options and a row of the table in options.cpp, which
// also gives --help its line. An option that takes a value ("--jobs N", "--load FILE") takes
// the next argument, whatever it starts with, and fails, with its own message, when it is
// missing or malformed.
#ifndef TARNVEL_OPTIONS_H
#define TARNVEL_OPTIONS_H

#include <string>
#include <vector>

// What the command line asks for. Every flag is 0 unless its option was given.
struct tarnvel_options {
    int help;    // -h, --help
    int version; // --version
    int dry_run; // --dry-run: load and check as a run does, say what would change, write nothing
    int restore; // --restore: put each file's original back from its backup
    int keep_backups; // --keep-backups: a file whose backup exists is rewritten, the backup kept
    int jobs;         // --jobs N: threads that write new texts, 1..JOBS_MAX; 0 when not given
    std::vector<std::string> loads;    // --load FILE, each time given: context, loaded first
    std::vector<std::string> settings; // --settings FILE: the last one given counts
    int first_file;                    // argv index of the first file name; argc when none is named
};

// The most threads --jobs takes, and the most a run uses without it.
enum { JOBS_MAX = 64, JOBS_DEFAULT_MAX = 8 };

// Fills *opts from argv[1..argc-1]. Returns 0, or 1 after printing the message and the usage
// with the option list (tool is the tool's name for the usage line): at the first unknown
// option "ERROR: unknown option '<arg>'", and for options that exclude each other
// "ERROR: options '<a>' and '<b>' cannot be given together", and for a --jobs without a whole
// number from 1 to JOBS_MAX after it "ERROR: invalid --jobs '<value>': give a number from 1 to
// 64" (a missing value shows as ''), and for a --load or --settings at the end of the command
// line "ERROR: option '--load' needs a file name after it".
int parse_options(int argc, char **argv, const char *tool, tarnvel_options *opts);

// The usage line with options, and one line per option, as --help shows them.
void print_usage(const char *tool);

#endif
