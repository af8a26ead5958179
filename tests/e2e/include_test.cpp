// Includes and inheritance through the whole tool: sections from included files and from
// parents decide which sections of the named files get variants, and include trouble is
// reported without ending the run.
#include "tests/e2e/harness.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

std::string variant(const std::string &name, const char *w1 = "10.0", const char *w2 = "20.0") {
    return e2e_variant(name, "_v0", w1, w2);
}

// One variant per item (num_sections = 0) keeps the expected texts short.
class includes : public e2e_fixture {
  protected:
    includes() { settings = e2e_settings("_v%d", "0"); }
};

// Includes written on Windows, two folders deep, with backslashes and another case than the
// files have; the class and weights come from the top of a chain of three.
TEST_F(includes, nested_includes_and_a_chain_of_parents_give_variants) {
    e2e_write(&tree, "configs/Items/base.ltx",
              "#include \"Outfits\\Top.LTX\"\n[mid]:top\nadditional_inventory_weight2 = 30\n");
    e2e_write(&tree, "configs/Items/outfits/top.ltx",
              "[top]\nclass = E_STLK\nadditional_inventory_weight = 10\n"
              "additional_inventory_weight2 = 20\n");
    const std::string main = "#include \"items\\BASE.ltx\"\n[coat]:mid\n[plain]\n";
    e2e_write(&tree, "configs/main.ltx", main);
    auto included = e2e_snapshot(&tree);
    included.erase("configs/main.ltx");

    e2e_result r = e2e_run(&tree, {"configs/main.ltx"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("Modifying main\n", r.out);
    EXPECT_EQ("", r.err);
    EXPECT_EQ("#include \"items\\BASE.ltx\"\n[coat]:mid\n" + variant("coat", "10.0", "30.0") +
                  "[plain]\n",
              e2e_read(&tree, "configs/main.ltx"));
    auto after = e2e_snapshot(&tree);
    for (const auto &f : included) {
        EXPECT_EQ(f.second, after[f.first]) << f.first;
    }
    EXPECT_FALSE(e2e_exists(&tree, "configs/Items/base.ltx.bak"));
}

TEST_F(includes, trouble_in_an_include_is_reported_and_the_run_goes_on) {
    struct {
        const char *name;
        std::map<std::string, std::string> files;
        int status;
        std::string out;
    } cases[] = {
        {"missing",
         {{"main.ltx", "[a]\n#include \"sub\\nope.ltx\"\n"}},
         0,
         "Error opening file 'sub\\nope.ltx': No such file or directory\nModifying main\n"},
        {"folder",
         {{"main.ltx", "#include \"sub\"\n"}, {"sub/x.ltx", ""}},
         0,
         "Error opening file 'sub': Is a directory\nModifying main\n"},
        {"self",
         {{"main.ltx", "[a]\n#include \"main.ltx\"\n"}},
         0,
         "ERROR: include cycle: 'main.ltx' is already being loaded\nModifying main\n"},
        {"two-file cycle",
         {{"main.ltx", "#include \"sub/b.ltx\"\n"}, {"sub/b.ltx", "#include \"..\\main.ltx\"\n"}},
         0,
         "ERROR: include cycle: 'sub/..\\main.ltx' is already being loaded\nModifying main\n"},
        {"duplicate inside the include",
         {{"main.ltx", "#include \"inc.ltx\"\n[after]\n"}, {"inc.ltx", "[x]\n[x]\n"}},
         0,
         "ERROR: duplicate section 'x' found while loading inc.ltx\nModifying main\n"},
        {"duplicate at the directive",
         {{"main.ltx", "[a]\n[a]\n#include \"inc.ltx\"\n"}, {"inc.ltx", "[a]:none\n"}},
         1,
         "ERROR: duplicate section 'a' found while loading main.ltx\nError loading main.ltx\n"},
    };
    for (const auto &c : cases) {
        e2e_tree_destroy(&tree);
        SetUp();
        for (const auto &f : c.files) {
            e2e_write(&tree, f.first, f.second);
        }
        e2e_result r = e2e_run(&tree, {"main.ltx"});
        EXPECT_EQ(c.status, r.status) << c.name;
        EXPECT_EQ(c.out, r.out) << c.name;
        EXPECT_EQ("", r.err) << c.name;
    }
}

// Lines after a directive go to the section current before it. Its new class must not reach a
// child that inherited inside the include, nor free the value that child borrowed (the
// grandchild reads it at rewrite time).
TEST_F(includes, lines_after_a_directive_leave_borrowed_values_intact) {
    e2e_write(&tree, "kid.ltx", "[kid]:base\n");
    const std::string main = "[base]\nclass = E_STLK\nadditional_inventory_weight = 10\n"
                             "additional_inventory_weight2 = 20\n#include \"kid.ltx\"\n"
                             "class = none\n[grand]:kid\n";
    e2e_write(&tree, "main.ltx", main);
    e2e_result r = e2e_run(&tree, {"main.ltx"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("Modifying main\n", r.out);
    EXPECT_EQ(main + variant("grand"), e2e_read(&tree, "main.ltx"));
}

// An included section loads between two of the file's own: the section after [a] in load order
// is [abc], whose name starts like the next chunk's, [ab], but is not it. Only the included
// file's item has variants, and they belong in no named file.
TEST_F(includes, an_included_section_between_two_of_the_files_own_is_not_taken_for_the_next) {
    e2e_write(&tree, "y.ltx",
              "[abc]\nclass = E_STLK\nadditional_inventory_weight = 10\n"
              "additional_inventory_weight2 = 20\n");
    const std::string main = "[a]\n#include \"y.ltx\"\n[ab]\nk = v\n";
    e2e_write(&tree, "x.ltx", main);
    e2e_result r = e2e_run(&tree, {"x.ltx"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("Modifying x\n", r.out);
    EXPECT_EQ(main, e2e_read(&tree, "x.ltx"));
}

} // namespace

// A chain of 10 000 includes, each file including the next, under a stack of 1 MB: the tool
// stops at the limit with its message before it can run out of stack or open files, and no
// file is touched. A chain at the limit loads in full.
TEST_F(includes, a_chain_too_deep_stops_the_load_and_one_at_the_limit_loads) {
    auto chain = [this](int length) {
        for (int i = 0; i < length; i++) {
            std::string next =
                i + 1 < length ? "#include \"c" + std::to_string(i + 1) + ".ltx\"\n" : "";
            e2e_write(&tree, "c" + std::to_string(i) + ".ltx",
                      next + "[s" + std::to_string(i) + "]\nk = v\n");
        }
    };
    chain(10000);
    auto before = e2e_snapshot(&tree);
    e2e_options opts;
    opts.stack_limit = 1024 * 1024;
    e2e_result r = e2e_run(&tree, {"c0.ltx"}, opts);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "ERROR: includes nested more than 256 deep at 'c256.ltx'\n"
                     "Error loading c0.ltx\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(e2e_snapshot(&tree) == before);

    e2e_tree_destroy(&tree);
    SetUp();
    chain(256);
    e2e_write(&tree, "last.ltx",
              "[coat]:s255\nclass = E_STLK\nadditional_inventory_weight = 10\n"
              "additional_inventory_weight2 = 20\n");
    r = e2e_run(&tree, {"c0.ltx", "last.ltx"}, opts);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "Modifying c0\nModifying last\n");
    EXPECT_EQ(e2e_read(&tree, "last.ltx"), e2e_read(&tree, "last.ltx.bak") + variant("coat"));
}
