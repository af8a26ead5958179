// Whole trees as modders keep them: a root file that includes base files and outfit files, an
// outfit file that includes its neighbours. --load gives the context, the dry run's summary says
// why sections get no variants, --keep-backups lets a second run follow an edit, --settings and
// a linked tool choose the settings.
#include "tests/e2e/harness.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

// The three variants «_v%d», 2, 5 give an item, with its two weights.
std::string variants(const std::string &name, int w1, int w2) {
    std::string text;
    for (int n = 0; n < 3; n++)
        text += e2e_variant(name, "_v" + std::to_string(n), std::to_string(w1 + 5 * n) + ".0",
                            std::to_string(w2 + 5 * n) + ".0");
    return text;
}

const std::string root = "#include \"base.ltx\"\n#include \"outfits\\all.ltx\"\n";
const std::string base = "[outfit_base]\nclass = E_STLK\n[guard_base]\nclass = EQU_GUARD\n";
const std::string all = "; every outfit\n#include \"coats.ltx\"\n#include \"vests.ltx\"\n";
const std::string coats = "[coat]:outfit_base\nadditional_inventory_weight = 10\n"
                          "additional_inventory_weight2 = 20\n";
const std::string vests = "[vest]:outfit_base\nadditional_inventory_weight = 1\n"
                          "additional_inventory_weight2 = 2\n"
                          "[guard_vest]:guard_base\nadditional_inventory_weight = 3\n"
                          "additional_inventory_weight2 = 4\n";

void plant(const e2e_tree *t) {
    e2e_write(t, "fixer.ltx", e2e_settings());
    e2e_write(t, "mod/root.ltx", root);
    e2e_write(t, "mod/base.ltx", base);
    e2e_write(t, "mod/outfits/all.ltx", all);
    e2e_write(t, "mod/outfits/coats.ltx", coats);
    e2e_write(t, "mod/outfits/vests.ltx", vests);
}

// The context is loaded first and never rewritten; a named file it read already is rewritten
// with every parent known; a named file it did not read is loaded after it. Without --load the
// outfit files alone lose their parents, as before.
TEST(trees, load_gives_the_named_files_their_context) {
    const std::string coats_done = coats + variants("coat", 10, 20);
    const std::string vests_done = vests.substr(0, vests.find("[guard_vest]")) +
                                   variants("vest", 1, 2) +
                                   vests.substr(vests.find("[guard_vest]"));
    const struct {
        const char *what;
        std::vector<std::string> args;
        int status;
        std::string out;
        std::map<std::string, std::string> rewritten; // the named files rewritten, new texts
    } cases[] = {
        {"the root as context, the outfit files named",
         {"--load", "mod/root.ltx", "mod/outfits/coats.ltx", "mod/outfits/vests.ltx"},
         0,
         "Modifying coats\nModifying vests\n",
         {{"mod/outfits/coats.ltx", coats_done}, {"mod/outfits/vests.ltx", vests_done}}},
        {"a named file the context does not read is loaded after it",
         {"--load", "mod/base.ltx", "mod/outfits/coats.ltx"},
         0,
         "Modifying coats\n",
         {{"mod/outfits/coats.ltx", coats_done}}},
        {"two contexts, a file named that includes its neighbours",
         {"--load", "mod/base.ltx", "--load", "mod/outfits/all.ltx", "mod/outfits/all.ltx",
          "mod/outfits/coats.ltx"},
         0,
         "Modifying all\nModifying coats\n",
         {{"mod/outfits/all.ltx", all}, {"mod/outfits/coats.ltx", coats_done}}},
        {"without --load the parents are unknown",
         {"mod/outfits/coats.ltx"},
         0,
         "ERROR: 'coat' inherits from unknown section 'outfit_base'\nModifying coats\n",
         {{"mod/outfits/coats.ltx", coats}}},
    };
    for (const auto &c : cases) {
        e2e_scratch t;
        plant(&t);
        std::map<std::string, std::string> expect = e2e_snapshot(&t);
        for (const auto &f : c.rewritten) {
            expect[f.first + ".bak"] = expect[f.first];
            expect[f.first] = f.second;
        }
        e2e_result r = e2e_run(&t, c.args);
        EXPECT_EQ(c.status, r.status) << c.what << "\n" << r.out;
        EXPECT_EQ(c.out, r.out) << c.what;
        EXPECT_EQ("", r.err) << c.what;
        EXPECT_TRUE(e2e_snapshot(&t) == expect) << c.what;
    }
}

// The dry run's closing summary: the totals, then why sections with both weight keys get no
// variants (a class not in force, each counted; a file loaded but not named), and the parents
// no section had, with those that begin with a blank.
TEST(trees, the_dry_run_says_why_sections_get_no_variants) {
    const struct {
        const char *what;
        std::vector<std::string> args;
        std::string summary;
    } cases[] = {
        {"every outfit named",
         {"--load", "mod/root.ltx", "mod/outfits/coats.ltx", "mod/outfits/vests.ltx"},
         "Dry run: 2 files would be rewritten, 0 left unchanged; 6 variants generated, 0 stale "
         "variants dropped\n"
         "No variants for 1 sections with both weight keys: their class is not one of the "
         "default classes (E_STLK, EQU_MLTR): EQU_GUARD 1\n"},
        // A file an include found is named as the load named it: the including file's folder as
        // given, then the include as written (Windows keeps its backslash).
        {"an outfit file loaded but not named",
         {"--load", "mod/root.ltx", "mod/outfits/coats.ltx"},
         "Dry run: 1 files would be rewritten, 0 left unchanged; 3 variants generated, 0 stale "
         "variants dropped\n"
         "No variants for 1 sections with both weight keys: their class is not one of the "
         "default classes (E_STLK, EQU_MLTR): EQU_GUARD 1\n"
         "No variants for 1 sections with both weight keys: they stand in files loaded but not "
         "named (give those files too): " +
             std::string(e2e_windows() ? "mod/outfits\\vests.ltx" : "mod/outfits/vests.ltx") +
             "\n"},
        {"no context: unknown parents, and no class",
         {"mod/outfits/vests.ltx"},
         "Dry run: 0 files would be rewritten, 1 left unchanged; 0 variants generated, 0 stale "
         "variants dropped\n"
         "No variants for 2 sections with both weight keys: their class is not one of the "
         "default classes (E_STLK, EQU_MLTR): (no class) 2\n"
         "Unknown parents: 2, 0 of them names that begin with a blank ('[a]:b, c' names the "
         "parents 'b' and ' c')\n"},
    };
    for (const auto &c : cases) {
        e2e_scratch t;
        plant(&t);
        std::map<std::string, std::string> before = e2e_snapshot(&t);
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "--dry-run");
        e2e_result r = e2e_run(&t, args);
        EXPECT_EQ(0, r.status) << c.what << "\n" << r.out;
        std::string summary;
        e2e_without_summary(r.out, &summary);
        EXPECT_EQ(c.summary, summary) << c.what << "\n" << r.out;
        EXPECT_TRUE(e2e_snapshot(&t) == before) << c.what;
    }
    // A parent list written with blanks after its commas names parents that begin with one.
    e2e_scratch t;
    e2e_write(&t, "fixer.ltx", e2e_settings("_v%d", "2", "5") + "item_classes = EQU_GUARD\n");
    e2e_write(&t, "a.ltx", "[b]\n[c]\n[a]:b, c\nk = 1\n" + coats);
    e2e_result r = e2e_run(&t, {"--dry-run", "a.ltx"});
    std::string summary;
    e2e_without_summary(r.out, &summary);
    EXPECT_EQ("Dry run: 0 files would be rewritten, 1 left unchanged; 0 variants generated, 0 "
              "stale variants dropped\n"
              "No variants for 1 sections with both weight keys: their class is not in "
              "item_classes (EQU_GUARD): (no class) 1\n"
              "Unknown parents: 2, 1 of them names that begin with a blank ('[a]:b, c' names the "
              "parents 'b' and ' c')\n",
              summary)
        << r.out;
}

// A second run after an edit: refused while the backups stand, as before; with --keep-backups
// each file is rewritten from its current text and its backup keeps the text from before the
// first run. A restore then refuses the edited file (its edit is in no backup) and says how to
// put the backup back by hand.
TEST(trees, keep_backups_lets_a_second_run_follow_an_edit) {
    const std::string named = "mod/outfits/coats.ltx";
    e2e_scratch t;
    plant(&t);
    ASSERT_EQ(0, e2e_run(&t, {"--load", "mod/root.ltx", named}).status);
    const std::string first = e2e_read(&t, named);
    ASSERT_EQ(coats + variants("coat", 10, 20), first);

    // Unchanged: the same text again, the backup as it was.
    e2e_result r = e2e_run(&t, {"--keep-backups", "--load", "mod/root.ltx", named});
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ(first, e2e_read(&t, named));
    EXPECT_EQ(coats, e2e_read(&t, named + ".bak"));

    // The weight edited: without the option the backup stops the run; with it, the variants
    // follow the new weight.
    std::string edited = first;
    edited.replace(edited.find("= 10\n"), 5, "= 70\n");
    e2e_write(&t, named, edited);
    r = e2e_run(&t, {"--load", "mod/root.ltx", named});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(edited, e2e_read(&t, named));
    r = e2e_run(&t, {"--keep-backups", "--dry-run", "--load", "mod/root.ltx", named});
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ(edited, e2e_read(&t, named));
    r = e2e_run(&t, {"--keep-backups", "--load", "mod/root.ltx", named});
    EXPECT_EQ(0, r.status) << r.out;
    std::string second = edited.substr(0, edited.find("[coat_v0]")) + variants("coat", 70, 20);
    EXPECT_EQ(second, e2e_read(&t, named));
    EXPECT_EQ(coats, e2e_read(&t, named + ".bak"));

    r = e2e_run(&t, {"--restore", "--load", "mod/root.ltx", named});
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.out.find("ERROR: can't restore " + named)) << r.out;
    EXPECT_EQ(second, e2e_read(&t, named));
    EXPECT_EQ(coats, e2e_read(&t, named + ".bak"));
}

// A rerun with --keep-backups killed at any file operation leaves the file with its edited text
// or its complete new text, and its backup as it was; the same command again finishes it.
TEST(trees, keep_backups_rerun_killed_anywhere) {
    const std::string named = "mod/outfits/coats.ltx";
    const std::vector<std::string> args = {"--keep-backups", "--load", "mod/root.ltx", named};
    std::string edited = coats + variants("coat", 10, 20);
    edited.replace(edited.find("= 10\n"), 5, "= 70\n");
    const std::string done = edited.substr(0, edited.find("[coat_v0]")) + variants("coat", 70, 20);
    auto prepare = [&](const e2e_tree *t) {
        plant(t);
        e2e_write(t, named, edited);
        e2e_write(t, named + ".bak", coats);
    };
    e2e_reference ref = e2e_undisturbed(prepare, args);
    ASSERT_EQ(done, ref.tree.at(named));
    long total = ref.file_ops();
    long stride = e2e_native() ? 1 : 5;
    for (long k = 1; k <= total; k += stride) {
        std::string what = "killed at operation " + std::to_string(k);
        e2e_scratch t;
        prepare(&t);
        e2e_options opts;
        opts.test_build = true;
        opts.fail_op = (int)k;
        opts.kill = true;
        e2e_result cut = e2e_run(&t, args, opts);
        std::string now = e2e_read(&t, named);
        EXPECT_TRUE(now == edited || now == done) << what;
        EXPECT_EQ(coats, e2e_read(&t, named + ".bak")) << what;
        e2e_result again = e2e_run(&t, args);
        EXPECT_EQ(0, again.status) << what << "\n" << again.out;
        EXPECT_TRUE(e2e_snapshot(&t) == ref.tree) << what;
    }
}

// A restore after a run on a file system without hard links was killed with a later file moved
// to its backup: the proof finds that file's original by its backup, although the context's
// include names it otherwise than the command line, and the earlier finished file is restored.
TEST(trees, a_restore_finds_a_moved_file_the_context_includes) {
    const std::vector<std::string> named = {"./mod/outfits/coats.ltx", "./mod/outfits/vests.ltx"};
    e2e_scratch t;
    plant(&t);
    // The coat inherits its weights from the vest file's base.
    e2e_write(&t, "mod/outfits/all.ltx", "#include \"vests.ltx\"\n#include \"coats.ltx\"\n");
    e2e_write(&t, "mod/outfits/vests.ltx",
              "[vest_base]:outfit_base\n"
              "additional_inventory_weight = 1\n"
              "additional_inventory_weight2 = 2\n");
    e2e_write(&t, "mod/outfits/coats.ltx", "[coat]:vest_base\nadditional_inventory_weight = 10\n");
    std::map<std::string, std::string> before = e2e_snapshot(&t);
    std::vector<std::string> run = {"--load", "mod/root.ltx"};
    run.insert(run.end(), named.begin(), named.end());
    ASSERT_EQ(0, e2e_run(&t, run).status);
    ASSERT_NE(std::string::npos, e2e_read(&t, "mod/outfits/coats.ltx").find("[coat_v0]"));
    // As a run without hard links leaves the second file between its two renames.
    ASSERT_EQ(0, unlink((t.dir + "/mod/outfits/vests.ltx").c_str()));
    run.insert(run.begin(), "--restore");
    e2e_result r = e2e_run(&t, run);
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_TRUE(e2e_snapshot(&t) == before) << r.out;
}

// --settings names the settings file; --help shows the settings in force. A tool started
// through a symbolic link reads the settings beside the executable the link leads to, as one
// found through PATH does.
TEST(trees, the_settings_file_is_chosen_and_shown) {
    e2e_scratch t;
    e2e_write(&t, "a.ltx",
              coats.substr(0, coats.find(':')) + "]\nclass = E_STLK\n" +
                  coats.substr(coats.find('\n') + 1));
    e2e_write(&t, "other.ltx", e2e_settings("_o%d", "0"));
    e2e_result r = e2e_run(&t, {"--settings", "other.ltx", "--help"});
    EXPECT_EQ(0, r.status);
    EXPECT_NE(std::string::npos,
              r.out.find("\nSettings: other.ltx\n  suffix_format _o%d, num_sections 0 (variants 0 "
                         "to 0), weight_increment 5\n  classes that get variants: E_STLK, "
                         "EQU_MLTR (the default; item_classes sets them)\n  weight keys: "
                         "additional_inventory_weight, additional_inventory_weight2\n"))
        << r.out;
    r = e2e_run(&t, {"--settings", "other.ltx", "a.ltx"});
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_NE(std::string::npos, e2e_read(&t, "a.ltx").find("[coat_o0]:coat"));
    r = e2e_run(&t, {"--settings"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(0u, r.out.find("ERROR: option '--settings' needs a file name after it\n")) << r.out;

    if (!e2e_native() || e2e_windows())
        return; // a symbolic link to the tool, and argv[0] of the harness's choosing
    e2e_write(&t, "real/fixer.ltx", e2e_settings("_r%d", "0"));
    e2e_write(&t, "bin/fixer.ltx", e2e_settings("_b%d", "0"));
    ASSERT_EQ(0, symlink("../real/fixer", (t.dir + "/bin/fixer").c_str()));
    e2e_options opts;
    opts.tool_dir = "real";
    opts.argv0 = "bin/fixer";
    r = e2e_run(&t, {"--help"}, opts);
    EXPECT_NE(std::string::npos, r.out.find("/real/fixer.ltx\n  suffix_format _r%d")) << r.out;
}

} // namespace
