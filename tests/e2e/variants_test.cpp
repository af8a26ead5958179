// Weight variants as a user sees them in the rewritten file: which sections get variants, the
// exact generated text, stale variants dropped, and the settings messages.
#include "tests/e2e/harness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

const std::string coat = "[coat]\n"
                         "class = E_STLK\n"
                         "additional_inventory_weight = 10\n"
                         "additional_inventory_weight2 = 20\n";

// One generated variant section, as it must appear in the file.
std::string variant(const std::string &name, const std::string &suffix, const std::string &w1,
                    const std::string &w2, const std::string &eol = "\n") {
    return e2e_variant(name, suffix, w1, w2, eol);
}

std::string crlf(std::string s) {
    std::string out;
    for (char c : s) {
        out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    return out;
}

struct golden {
    const char *what;
    std::string settings;
    std::string input;  // items.ltx before the run (and its backup after)
    std::string output; // items.ltx after the run
    std::string out;    // standard output after "Modifying items\n"
};

void check_golden(const golden &g) {
    e2e_tree t;
    e2e_tree_create(&t);
    e2e_write(&t, "fixer.ltx", g.settings);
    e2e_write(&t, "items.ltx", g.input);
    EXPECT_EQ(
        e2e_dry_run_problem(&t, "items.ltx", "Modifying items\n" + g.out, g.output != g.input), "")
        << g.what;
    e2e_result r = e2e_run(&t, {"items.ltx"});
    EXPECT_EQ(r.status, 0) << g.what;
    EXPECT_EQ(r.out, "Modifying items\n" + g.out) << g.what;
    EXPECT_EQ(r.err, "") << g.what;
    EXPECT_EQ(e2e_read(&t, "items.ltx"), g.output) << g.what;
    EXPECT_EQ(e2e_read(&t, "items.ltx.bak"), g.input) << g.what;
    e2e_tree_destroy(&t);
}

TEST(variants, the_coat_example_byte_for_byte) {
    const std::string expected = "[coat]\n"
                                 "class = E_STLK\n"
                                 "additional_inventory_weight = 10\n"
                                 "additional_inventory_weight2 = 20\n"
                                 "[coat_v0]:coat\n"
                                 "additional_inventory_weight  = 10.0\n"
                                 "additional_inventory_weight2 = 20.0\n"
                                 "quest_item                   = true\n"
                                 "\n"
                                 "[coat_v1]:coat\n"
                                 "additional_inventory_weight  = 15.0\n"
                                 "additional_inventory_weight2 = 25.0\n"
                                 "quest_item                   = true\n"
                                 "\n"
                                 "[coat_v2]:coat\n"
                                 "additional_inventory_weight  = 20.0\n"
                                 "additional_inventory_weight2 = 30.0\n"
                                 "quest_item                   = true\n"
                                 "\n";
    const std::string generated = expected.substr(coat.size());
    const std::string no_break = coat.substr(0, coat.size() - 1);
    const std::string bom = "\xEF\xBB\xBF";
    const golden cases[] = {
        {"LF", e2e_settings(), coat, expected, ""},
        {"CR LF", e2e_settings(), crlf(coat), crlf(expected), ""},
        {"last line without break", e2e_settings(), no_break, expected, ""},
        {"last line without break, CR LF", e2e_settings(), crlf(no_break), crlf(expected), ""},
        // A lone CR is no line break: the first header still needs one of its own.
        {"last line ending in a lone CR", e2e_settings(), no_break + "\r",
         no_break + "\r" + expected.substr(no_break.size()), ""},
        // The file's first line break decides what generated lines end in; copied lines keep
        // theirs.
        {"first break CR LF", e2e_settings(), "; items\r\n" + coat,
         "; items\r\n" + coat + crlf(generated), ""},
        // A byte-order mark at the start of a file is read past and kept; later on, its bytes
        // are text (here they keep a stale header from being one).
        {"settings with a BOM", bom + e2e_settings(), coat, expected, ""},
        {"BOM, header first", e2e_settings(), bom + coat, bom + expected, ""},
        {"BOM, header first, CR LF", e2e_settings(), bom + crlf(coat), bom + crlf(expected), ""},
        {"BOM, comment first, CR LF", e2e_settings(), bom + "; items\r\n" + crlf(coat),
         bom + "; items\r\n" + crlf(expected), ""},
        {"BOM bytes inside", e2e_settings(), coat + bom + "[coat_v9]\n",
         coat + bom + "[coat_v9]\n" + generated, ""},
    };
    for (const golden &g : cases) {
        check_golden(g);
    }
}

TEST(variants, which_sections_get_variants) {
    const std::string boot = "[base]\n"
                             "class = EQU_MLTR\n"
                             "\n"
                             "[boot]:base\n"
                             "additional_inventory_weight = 1.5\n"
                             "additional_inventory_weight2 = 2\n"
                             "; boots end here\n"
                             "\n";
    const std::string plain = "[lower]\n"
                              "class = e_stlk\n"
                              "additional_inventory_weight = 1\n"
                              "additional_inventory_weight2 = 2\n"
                              "[one_weight]\n"
                              "class = E_STLK\n"
                              "additional_inventory_weight = 1\n"
                              "[empty_weight]\n"
                              "class = E_STLK\n"
                              "additional_inventory_weight = 1\n"
                              "additional_inventory_weight2 =\n"
                              "[no_class]\n"
                              "class =\n"
                              "additional_inventory_weight = 1\n"
                              "additional_inventory_weight2 = 2\n";
    const std::string stale = "[hood_v12]\n" + coat.substr(coat.find('\n') + 1) +
                              "[scope_v0_mount]\n"
                              "k = v\n";
    const std::string odd_weights = "[coat]\n"
                                    "class = E_STLK\n"
                                    "additional_inventory_weight = heavy\n"
                                    "additional_inventory_weight2 = 0.45\n";
    auto item = [](const std::string &w1, const std::string &w2) {
        return "[coat]\nclass = E_STLK\nadditional_inventory_weight = " + w1 +
               "\nadditional_inventory_weight2 = " + w2 + "\n";
    };
    std::string sums;
    const char *w2[] = {"0.4", "0.6", "0.7", "0.8", "0.9", "1.0"};
    for (int n = 0; n <= 5; n++) {
        sums += variant("coat", "_v" + std::to_string(n), "0." + std::to_string(n), w2[n]);
    }
    std::string up_to_999;
    for (int n = 0; n <= 999; n++) {
        up_to_999 += variant("coat", "_" + std::to_string(n), std::to_string(10 + n) + ".0",
                             std::to_string(20 + n) + ".0");
    }
    const golden cases[] = {
        // Inherited class; the variants follow the chunk's blank and comment lines.
        {"inherited class", e2e_settings("_v%d", "1", "5"), boot,
         boot + variant("boot", "_v0", "1.5", "2.0") + variant("boot", "_v1", "6.5", "7.0"), ""},
        {"no item", e2e_settings(), plain, plain, ""},
        {"stale variants dropped", e2e_settings(), stale + coat,
         coat + variant("coat", "_v0", "10.0", "20.0") + variant("coat", "_v1", "15.0", "25.0") +
             variant("coat", "_v2", "20.0", "30.0"),
         ""},
        {"num_sections -1", e2e_settings("_v%d", "-1"), coat, coat, ""},
        {"num_sections 0", e2e_settings("_v%d", "0"), coat,
         coat + variant("coat", "_v0", "10.0", "20.0"), ""},
        {"negative increment", e2e_settings("_v%d", "2", "-5"), coat,
         coat + variant("coat", "_v0", "10.0", "20.0") + variant("coat", "_v1", "5.0", "15.0") +
             variant("coat", "_v2", "0.0", "10.0"),
         ""},
        // Weights scanned into and summed in single precision: 0.45 prints 0.4, and so on.
        {"single-precision sums", e2e_settings("_v%d", "5", "0.1"), odd_weights, odd_weights + sums,
         ""},
        // Numbers are what a "%f" scan makes of them: a leading number, a signed zero, a value
        // past the float range as infinity, NaN and infinity by name, an unscannable increment
        // as no increment.
        {"scanned like %f", e2e_settings("_v%d", "1", "1e40"), item("5abc", "-0"),
         item("5abc", "-0") + variant("coat", "_v0", "5.0", "-0.0") +
             variant("coat", "_v1", "inf", "inf"),
         ""},
        {"scanned like %f, NaN", e2e_settings("_v%d", "1", "abc"), item("nan", "-inf"),
         item("nan", "-inf") + variant("coat", "_v0", "nan", "-inf") +
             variant("coat", "_v1", "nan", "-inf"),
         ""},
        // No conversion: every variant has the same name, and any name holding "_q" is stale.
        {"template without conversion", e2e_settings("_q", "1"), coat + "[old_q_x]\nk = v\n",
         coat + variant("coat", "_q", "10.0", "20.0") + variant("coat", "_q", "15.0", "25.0"), ""},
        {"other conversion", e2e_settings("-%03X", "0"), "[c-3E7]\n" + coat,
         coat + variant("coat", "-000", "10.0", "20.0"), ""},
        // The most variants a run writes: numbers 0 to 999, every one of them stale to the next.
        {"num_sections 999", e2e_settings("_%d", "999", "1"), coat, coat + up_to_999, ""},
    };
    for (const golden &g : cases) {
        check_golden(g);
    }
}

TEST(variants, a_second_run_on_the_result_gives_the_same_bytes) {
    e2e_tree t;
    e2e_tree_create(&t);
    e2e_write(&t, "fixer.ltx", e2e_settings("_v%d", "3", "2.5"));
    e2e_write(&t, "items.ltx", "; top\r\n" + crlf(coat) + "[hat]\r\nk = v");
    ASSERT_EQ(e2e_run(&t, {"items.ltx"}).status, 0);
    std::string first = e2e_read(&t, "items.ltx");
    ASSERT_EQ(std::remove((t.dir + "/items.ltx.bak").c_str()), 0);
    e2e_result r = e2e_run(&t, {"items.ltx"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Modifying items\n");
    EXPECT_EQ(e2e_read(&t, "items.ltx"), first);
    EXPECT_EQ(e2e_read(&t, "items.ltx.bak"), first);
    e2e_tree_destroy(&t);
}

// Each settings message is printed as often as the settings stay unread, and the chunk that
// caused it is copied unchanged. A missing num_sections or weight_increment is reported once:
// the rest of the run goes on without it (0 variants past number 0, or no increment).
TEST(variants, settings_messages_keep_the_chunk) {
    const std::string hat = "[hat]\n"
                            "class = EQU_MLTR\n"
                            "additional_inventory_weight = 1\n"
                            "additional_inventory_weight2 = 2\n";
    const std::string input = coat + "[a;b]\n" + hat;
    const std::string warning = "WARNING: can't find section [a;b]\n";
    auto twice = [&](const std::string &line) { return line + warning + line; };
    struct {
        const char *what;
        std::string settings;
        std::string output;
        std::string out;
    } cases[] = {
        {"no settings section", "[other]\nsuffix_format = _v%d\n", input,
         twice("ERROR: can't find setting config section\n")},
        {"no suffix_format", "[tarnvel]\nnum_sections = 2\nweight_increment = 5\n", input,
         twice("ERROR: can't find suffix_format\n")},
        {"suffix_format without value", e2e_settings(""), input,
         twice("ERROR: can't find suffix_format\n")},
        {"no num_sections", "[tarnvel]\nsuffix_format = _v%d\nweight_increment = 5\n",
         input + variant("hat", "_v0", "1.0", "2.0"), "ERROR: can't find num_sections\n" + warning},
        {"no weight_increment", "[tarnvel]\nsuffix_format = _v%d\nnum_sections = 1\n",
         input + variant("hat", "_v0", "1.0", "2.0") + variant("hat", "_v1", "1.0", "2.0"),
         "ERROR: can't find weight_increment\n" + warning},
    };
    for (const auto &c : cases) {
        check_golden({c.what, c.settings, input, c.output, c.out});
    }

    // More variants than the stale test recognises (numbers past 999) are refused like an
    // invalid template, the value shown as written.
    for (const char *count : {"1000", "2147483647", "40000000x", "-99999999999"}) {
        std::string line = "ERROR: invalid num_sections '" + std::string(count) + "'\n";
        check_golden({count, e2e_settings("_v%d", count), input, input, twice(line)});
    }

    // Templates that would read past their argument, write through a pointer, or render more
    // than 55 characters are refused like a missing one.
    const std::string refused[] = {
        "%s", "%n", "%d%d", "%.0d", "%ld", "%*d", "%#d", "100%", std::string(58, 'x') + "%02d"};
    for (const std::string &format : refused) {
        std::string line = "ERROR: invalid suffix_format '" + format + "'\n";
        check_golden({format.c_str(), e2e_settings(format), input, input, twice(line)});
    }
}

} // namespace
