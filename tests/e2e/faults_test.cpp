// Failure loops over a whole run. A small tree (four named files: one CR LF without a final
// line break, one larger than the I/O buffers; an include in a sub-folder, items with variants,
// stale variants) is rewritten once by the test build to count its file operations and
// allocations, then once for every N with the N-th of them failing. After each run the outcome is
// checked against what a failure at that point may leave:
// - the messages are the tool's own, each file error one line with the system's text, nothing on
//   standard error, and a failed run ends in the driver's line;
// - every named file holds its original bytes under its own name; or, when its rewrite had
//   finished, the new bytes under its name and the original under its backup; or, only on a
//   file system without hard links, when moving the backup back failed and the tool said so,
//   the original bytes under its backup;
// - no other file appears (no temporary file stays) and none of the others changes.
// A run may succeed only where the tool works around the failure by design (a lookup that
// fails, an include that cannot be read, a file system that refuses a no-replace rename): then
// the tree is exactly that of an undisturbed run, or of a run without the include.
#include "tests/e2e/harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

const std::vector<std::string> named = {"items.ltx", "outfits.ltx", "misc.ltx", "bulk.ltx"};
const char settings_file[] = "fixer.ltx";
const char include_file[] = "sub/common.ltx";

// Larger than the write buffer and the read buffer, so that writes and reads happen part way
// through a file; comments only, so that it adds few allocations.
std::string bulk_file() {
    std::string text = "[bulk]\n";
    while (text.size() < 150000)
        text +=
            "; filler " + std::to_string(text.size()) + " to make the file span several buffers\n";
    return text + "k = v\n";
}

std::map<std::string, std::string> tree_files(bool with_include) {
    std::map<std::string, std::string> files = {
        {settings_file, e2e_settings()},
        {"items.ltx", "; items, with an include from a sub-folder\n"
                      "#include \"sub\\common.ltx\"\n"
                      "[base]:common_base\n"
                      "class = E_STLK\n"
                      "[coat]:base\n"
                      "additional_inventory_weight = 10\n"
                      "additional_inventory_weight2 = 20\n"
                      "\n"
                      "[coat_v0]:coat\n"
                      "additional_inventory_weight  = 10.0\n"
                      "quest_item                   = true\n"
                      "\n"
                      "[plain]\n"
                      "x = 1\n"},
        // The second weight comes from the included file: without it, no variants.
        {"outfits.ltx", "[vest]:common_base\r\n"
                        "class = EQU_MLTR\r\n"
                        "additional_inventory_weight = 2.5\r\n"
                        "[vest_v3]:vest\r\n"
                        "[helmet]\r\n"
                        "class = E_STLK"},
        {"misc.ltx", "; nothing but a preamble\nk = v\n"},
        {"bulk.ltx", bulk_file()},
    };
    if (with_include)
        files[include_file] = "[common_base]\ncost = 100\nadditional_inventory_weight2 = 1\n";
    return files;
}

void plant(const e2e_tree *t, const std::map<std::string, std::string> &files) {
    for (const auto &f : files)
        e2e_write(t, f.first, f.second);
}

// An undisturbed run of the test build: the tree it leaves, its output and its counts.
e2e_reference run_reference(bool with_include) {
    return e2e_undisturbed(
        [with_include](const e2e_tree *t) { plant(t, tree_files(with_include)); }, named);
}

const e2e_reference &full_ref() {
    static const e2e_reference ref = run_reference(true);
    return ref;
}

const e2e_reference &no_include_ref() {
    static const e2e_reference ref = run_reference(false);
    return ref;
}

// --- reading the tool's output ---------------------------------------------------------------

// KEPT: the line saying which file holds an original that could not be moved back.
enum token_kind { PROGRESS, NOTE, FILE_ERROR, KEPT, DRIVER, OUT_OF_MEMORY };

struct token {
    token_kind kind;
    std::string text;   // the whole message (a file error's without its system text)
    std::string path;   // the file it names (the first, for a rename)
    std::string reason; // a file error's system text
};

bool starts(const std::string &s, size_t at, const std::string &with) {
    return s.compare(at, with.size(), with) == 0;
}

// Splits standard output into the tool's messages; false (with the rest in *bad) at anything
// that is none of them. A file error's path is matched against the names the tool can print,
// and must be followed by ": " and the system's text up to the line break.
bool parse_messages(const std::string &out, std::vector<token> *tokens, std::string *bad) {
    std::vector<std::string> paths = {"./fixer.ltx", "sub\\common.ltx"};
    for (const std::string &f : named) {
        paths.push_back(f + ".bak");
        paths.push_back(f + ".tv~");
        paths.push_back(f);
    }
    size_t at = 0;
    while (at < out.size()) {
        auto line = [&](token_kind kind, size_t prefix) {
            size_t end = out.find('\n', at);
            if (end == std::string::npos)
                return false;
            tokens->push_back({kind, out.substr(at, end + 1 - at),
                               out.substr(at + prefix, end - at - prefix), ""});
            at = end + 1;
            return true;
        };
        auto file_error = [&](const std::string &prefix) {
            bool rename = prefix == "Error renaming ";
            for (const std::string &p : paths) {
                std::vector<std::string> texts;
                size_t dot = p.rfind('.');
                std::string ext = p.substr(dot);
                if (rename && (ext == ".bak" || ext == ".tv~"))
                    texts = {prefix + p + " to " + p.substr(0, dot)};
                else if (rename)
                    texts = {prefix + p + " to " + p + ".bak"};
                else
                    texts = {prefix + "'" + p + "'", prefix + p};
                for (const std::string &text : texts) {
                    size_t from = at + text.size() + 2;
                    size_t end = out.find('\n', from);
                    if (starts(out, at, text + ": ") && end != std::string::npos) {
                        tokens->push_back({FILE_ERROR, text, p, out.substr(from, end - from)});
                        at = end + 1;
                        return true;
                    }
                }
            }
            return false;
        };
        bool ok = false;
        if (starts(out, at, "Modifying "))
            ok = line(PROGRESS, 10);
        else if (starts(out, at, "ERROR: out of memory\n"))
            ok = line(OUT_OF_MEMORY, 0);
        else if (starts(out, at, "ERROR: '") || starts(out, at, "WARNING: "))
            ok = line(NOTE, 0);
        else if (starts(out, at, "ERROR: the original text of "))
            ok = line(KEPT, 28);
        else if (starts(out, at, "Error loading "))
            ok = line(DRIVER, 14);
        else if (starts(out, at, "Error adjusting "))
            ok = line(DRIVER, 16);
        else
            for (const char *prefix :
                 {"Error opening file ", "Error reading file ", "Error writing file ",
                  "Error renaming ", "Error removing file "})
                if (!ok && starts(out, at, prefix))
                    ok = file_error(prefix);
        if (!ok) {
            *bad = out.substr(at);
            return false;
        }
    }
    return true;
}

std::string without_file_errors(const std::vector<token> &tokens) {
    std::string text;
    for (const token &tk : tokens)
        text += tk.kind == FILE_ERROR ? "" : tk.text;
    return text;
}

// --- judging one run -------------------------------------------------------------------------

// What one faulted run is checked against.
struct fault {
    std::string what;              // for messages: "read 7 (Input/output error)"
    std::string kind;              // the kind of operation that fails ("" when not known)
    std::vector<int> errnos;       // the system errors the run may report
    bool out_of_memory = false;    // an allocation failed, not a file operation
    bool restore_may_fail = false; // a second failure can hit moving a backup back
};

testing::AssertionResult judge(const e2e_tree *t, const e2e_result &r, const fault &f) {
    auto fail = [&](const std::string &why) {
        return testing::AssertionFailure()
               << f.what << ": " << why << "\n--- exit status " << r.status << "\n--- stdout\n"
               << r.out << "\n--- stderr\n"
               << r.err;
    };
    std::vector<token> tokens;
    std::string bad;
    if (!parse_messages(r.out, &tokens, &bad))
        return fail("not the tool's message: " + bad);

    // Every file error ends in the system's text for one of the expected errors, and nothing
    // goes to standard error.
    if (!r.err.empty())
        return fail("standard error is not empty");
    size_t file_errors = 0;
    for (const token &tk : tokens) {
        if (tk.kind != FILE_ERROR)
            continue;
        file_errors++;
        bool known = false;
        for (int e : f.errnos)
            known = known || tk.reason == strerror(e);
        if (!known)
            return fail("unexpected system text: " + tk.reason);
    }

    // The first file error is the failed operation's own message. A failed look at the file
    // system is worked around in every case, and so is a failed close of a file that was read.
    const std::map<std::string, std::string> message_of = {
        {"open", "Error opening file "},   {"read", "Error reading file "},
        {"create", "Error opening file "}, {"write", "Error writing file "},
        {"flush", "Error writing file "},  {"close", "Error writing file "},
        {"rename", "Error renaming "},     {"link", "Error renaming "},
        {"remove", "Error renaming "},     {"stat", ""}};
    if (!f.kind.empty()) {
        const std::string &expected = message_of.at(f.kind);
        for (const token &tk : tokens) {
            if (tk.kind != FILE_ERROR)
                continue;
            if (expected.empty() || !starts(tk.text, 0, expected))
                return fail("the message is not the one for a failed " + f.kind);
            break;
        }
    }

    std::map<std::string, std::string> tree = e2e_snapshot(t);
    std::map<std::string, std::string> original = tree_files(true);

    if (r.status == 0) {
        for (const token &tk : tokens) {
            if (tk.kind == DRIVER || tk.kind == OUT_OF_MEMORY)
                return fail("exit status 0 after a failure message");
            if (tk.kind == FILE_ERROR && tk.path != "sub\\common.ltx")
                return fail("exit status 0 after a failure of a named file");
        }
        if (tree == full_ref().tree && r.out == full_ref().r.out)
            return testing::AssertionSuccess();
        // The include could not be read: the run is one without it, with the include kept,
        // and says the same but for the file error itself.
        std::map<std::string, std::string> without = no_include_ref().tree;
        without[include_file] = original[include_file];
        std::vector<token> theirs;
        parse_messages(no_include_ref().r.out, &theirs, &bad);
        if (file_errors == 1 && tree == without &&
            without_file_errors(tokens) == without_file_errors(theirs))
            return testing::AssertionSuccess();
        return fail("a successful run left a tree unlike an undisturbed one");
    }
    if (r.status != 1)
        return fail("exit status neither 0 nor 1");

    // The run ends in the driver's line, right after the failure's own message(s).
    const token &last = tokens.empty() ? token{NOTE, "", "", ""} : tokens.back();
    if (f.out_of_memory) {
        if (last.kind != OUT_OF_MEMORY)
            return fail("an allocation failed without \"ERROR: out of memory\" at the end");
    } else {
        size_t before = tokens.size() >= 2 ? tokens.size() - 2 : 0;
        if (tokens.size() >= 3 && tokens[before].kind == KEPT)
            before--;
        if (last.kind != DRIVER || tokens.size() < 2 || tokens[before].kind != FILE_ERROR)
            return fail("a failed run must end in a file error and the driver's line");
    }

    // Which files had their rewrite started, and which one failed.
    std::vector<std::string> started;
    for (const token &tk : tokens) {
        if (tk.kind == PROGRESS)
            started.push_back(tk.path);
    }
    std::string failing; // the named file whose rewrite failed, if any
    if (last.kind == DRIVER && starts(last.text, 0, "Error adjusting "))
        failing = last.path;
    if (f.out_of_memory && !started.empty())
        failing = named[started.size() - 1];
    if (!failing.empty() && (started.empty() || failing != named[started.size() - 1]))
        return fail("the failing file is not the one last started");

    std::map<std::string, std::string> expect = original;
    for (size_t i = 0; i < named.size(); i++) {
        const std::string &file = named[i];
        const std::string bak = file + ".bak";
        bool finished = i < started.size() && file != failing;
        if (file == failing) {
            bool said = false, kept = false;
            for (const token &tk : tokens) {
                said = said || tk.text == "Error renaming " + bak + " to " + file;
                kept = kept ||
                       tk.text == "ERROR: the original text of " + file + " is in " + bak + "\n";
            }
            if (said != kept)
                return fail("a backup that was not moved back must be named as the original's");
            if (said && !f.restore_may_fail)
                return fail("a backup was not moved back though nothing made it fail");
            if (said) {
                // The original bytes stay under the backup; nothing is left under the name.
                expect.erase(file);
                expect[bak] = original[file];
                continue;
            }
            // Out of memory may come after the file's rewrite has finished.
            if (f.out_of_memory && tree.count(bak))
                finished = true;
        }
        if (finished) {
            expect[file] = full_ref().tree.at(file);
            expect[bak] = original[file];
        }
    }
    if (tree != expect) {
        std::string diff;
        for (const auto &e : expect) {
            auto it = tree.find(e.first);
            if (it == tree.end())
                diff += "  missing: " + e.first + "\n";
            else if (it->second != e.second)
                diff += "  changed: " + e.first + "\n";
        }
        for (const auto &e : tree) {
            if (!expect.count(e.first))
                diff += "  stray: " + e.first + "\n";
        }
        return fail("files not as a failure there may leave them:\n" + diff);
    }
    return testing::AssertionSuccess();
}

e2e_result run_faulted(const e2e_options &opts, const e2e_tree *t) {
    plant(t, tree_files(true));
    return e2e_run(t, named, opts);
}

// Through a runner (valgrind, Wine) a run costs a hundred times more: there the loops take
// every 7th N, which still meets every kind of operation and every file of the tree.
long stride() {
    return e2e_native() ? 1 : 7;
}

// Runs the tool once per N in [1, count] (see stride), failing the N-th operation of `kind` (any
// file operation when empty) with the errno, and judges each run.
void loop_file_ops(const std::string &kind, long count, int err, bool no_links = false) {
    for (long n = 1; n <= count; n += stride()) {
        e2e_options opts;
        opts.test_build = true;
        opts.no_links = no_links;
        opts.fail_op = (int)n;
        opts.fail_kind = kind;
        opts.fail_errno = err;
        e2e_scratch t;
        e2e_result r = run_faulted(opts, &t);
        fault f;
        f.what = (kind.empty() ? "file operation " : kind + " ") + std::to_string(n) + " (" +
                 strerror(err) + ")" + (no_links ? " without hard links" : "");
        f.errnos = {err};
        f.kind = kind;
        EXPECT_TRUE(judge(&t, r, f));
    }
}

long count_of(const std::string &kind) {
    auto it = full_ref().r.counts.find(kind);
    return it == full_ref().r.counts.end() ? 0 : it->second;
}

// Every file operation of the run fails once, kind by kind (the N-th open, the N-th read, ...),
// so that each failure's message can be checked against its kind. The looks fail as on a file
// system without locks (ENOLCK), which the lock, like every other look, works around; a lock
// that fails for another reason fails its file (the failure tests).
TEST(FaultLoops, EveryFileOperationFailingInTurn) {
    long ops = 0, runs = 0;
    for (const auto &c : full_ref().r.counts) {
        if (c.first == "alloc")
            continue;
        loop_file_ops(c.first, c.second, c.first == "stat" ? ENOLCK : EIO);
        ops += c.second;
        runs += (c.second + stride() - 1) / stride();
    }
    EXPECT_GT(ops, 20) << "the count run saw too few operations to mean anything";
    printf("[ figures ] %ld of %ld file operations failed in turn with EIO (looks: ENOLCK)\n", runs,
           ops);
}

// Errors a rename can meet besides EIO: another device, a full disk, and a file system that
// refuses the no-replace flag (where the tool moves the file by a link and an unlink instead).
// The remaining kinds that write get a full disk too.
TEST(FaultLoops, RenamesAndWritesWithOtherErrors) {
    long runs = 0;
    for (int err : {EXDEV, ENOSPC, EINVAL, EEXIST}) {
        loop_file_ops("rename", count_of("rename"), err);
        runs += (count_of("rename") + stride() - 1) / stride();
    }
    for (const char *kind : {"create", "write", "flush", "close"}) {
        loop_file_ops(kind, count_of(kind), ENOSPC);
        runs += (count_of(kind) + stride() - 1) / stride();
    }
    printf("[ figures ] %ld renames and writes failed with EXDEV, ENOSPC, EINVAL, EEXIST\n", runs);
}

// On a file system without hard links the file is renamed to its backup. Two failures: putting
// the new text in place (the second rename) fails, and then moving the backup back (the third).
// The tool must say so; the original bytes stay under the backup.
TEST(FaultLoops, MovingTheBackupBackFails) {
    e2e_options opts;
    opts.test_build = true;
    opts.no_links = true;
    opts.fail_kind = "rename";
    opts.fail_op = 2;
    opts.fail_op_also = 3;
    e2e_scratch t;
    e2e_result r = run_faulted(opts, &t);
    fault f;
    f.what = "putting the new text in place, then the rename back";
    f.errnos = {EIO};
    f.restore_may_fail = true;
    EXPECT_TRUE(judge(&t, r, f));
    EXPECT_EQ("Modifying items\nError renaming items.ltx.tv~ to items.ltx" + e2e_reason(EIO) +
                  "Error renaming items.ltx.bak to items.ltx" + e2e_reason(EIO) +
                  "ERROR: the original text of items.ltx is in items.ltx.bak\n"
                  "Error adjusting items.ltx\n",
              r.out);
    EXPECT_EQ("", r.err);
}

// Where the file system has no hard links, the backup is made by a rename and moved back by
// one: every rename and every operation on the new file fails in turn there too.
TEST(FaultLoops, WithoutHardLinks) {
    long renames = count_of("rename") + count_of("link");
    for (const char *kind : {"rename", "open", "create", "write", "close"}) {
        long count = std::string(kind) == "rename" ? renames : count_of(kind);
        loop_file_ops(kind, count, EIO, true);
    }
}

TEST(FaultLoops, EveryAllocationFailingInTurn) {
    long total = count_of("alloc");
    ASSERT_GT(total, 20);
    for (long n = 1; n <= total; n += stride()) {
        e2e_options opts;
        opts.test_build = true;
        opts.fail_alloc = (int)n;
        e2e_scratch t;
        e2e_result r = run_faulted(opts, &t);
        fault f;
        f.what = "allocation " + std::to_string(n);
        f.out_of_memory = true;
        EXPECT_TRUE(judge(&t, r, f));
        EXPECT_EQ(1, r.status) << f.what << ": every counted allocation is needed by the run";
    }
    printf("[ figures ] %ld allocations failed in turn\n", (total + stride() - 1) / stride());
}

} // namespace
