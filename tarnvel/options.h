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
// also gives --help its line. An option that takes a value ("--jobs N") would take the next
// argument in parse_options and fail there, with its own message, when it is missing or
// malformed.
#ifndef TARNVEL_OPTIONS_H
#define TARNVEL_OPTIONS_H

// What the command line asks for. Every flag is 0 unless its option was given.
struct tarnvel_options {
    int help;       // -h, --help
    int version;    // --version
    int dry_run;    // --dry-run: load and check as a run does, say what would change, write nothing
    int restore;    // --restore: put each file's original back from its backup
    int first_file; // argv index of the first file name; argc when none is named
};

// Fills *opts from argv[1..argc-1]. Returns 0, or 1 after printing the message and the usage
// with the option list (tool is the tool's name for the usage line): at the first unknown
// option "ERROR: unknown option '<arg>'", and for options that exclude each other
// "ERROR: options '<a>' and '<b>' cannot be given together".
int parse_options(int argc, char **argv, const char *tool, tarnvel_options *opts);

// The usage line with options, and one line per option, as --help shows them.
void print_usage(const char *tool);

#endif
