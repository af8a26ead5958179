// Weight variants as a user sees them in the rewritten file: which sections get variants, the
// exact generated text, stale variants dropped, and the settings messages.
#include "tests/e2e/harness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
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
    std::string what;
    std::string settings;
    std::string input;  // items.ltx before the run (and its backup after)
    std::string output; // items.ltx after the run
    std::string out;    // standard output after "Modifying items\n"
};

void check_golden(const golden &g) {
    e2e_scratch t;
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
}

std::vector<golden> coat_example_cases() {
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
    return {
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
}

TEST(variants, the_coat_example_byte_for_byte) {
    for (const golden &g : coat_example_cases()) {
        check_golden(g);
    }
}

std::vector<golden> selection_cases() {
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
    // Settings with item_classes, and items of a class that is no default.
    auto classes = [](const std::string &list) {
        return e2e_settings("_v%d", "0") + "item_classes = " + list + "\n";
    };
    const std::string vest = "[vest]\n"
                             "class = EQU_STLK\n"
                             "additional_inventory_weight = 3\n"
                             "additional_inventory_weight2 = 4\n";
    const std::string suit = "[suit]:suit_base\n"
                             "additional_inventory_weight = 1\n"
                             "additional_inventory_weight2 = 2\n";
    std::string up_to_999;
    for (int n = 0; n <= 999; n++) {
        up_to_999 += variant("coat", "_" + std::to_string(n), std::to_string(10 + n) + ".0",
                             std::to_string(20 + n) + ".0");
    }
    std::vector<golden> cases = {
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
        // No conversion: with one variant only, the template is taken, and any name holding
        // "_q" is stale.
        {"template without conversion", e2e_settings("_q", "0"), coat + "[old_q_x]\nk = v\n",
         coat + variant("coat", "_q", "10.0", "20.0"), ""},
        {"other conversion", e2e_settings("-%03X", "0"), "[c-3E7]\n" + coat,
         coat + variant("coat", "-000", "10.0", "20.0"), ""},
        // The alternate form renders 0 without its prefix: "_0" is the start of "_0x1", and the
        // two names still differ.
        {"alternate form", e2e_settings("_%#x", "2"), coat,
         coat + variant("coat", "_0", "10.0", "20.0") + variant("coat", "_0x1", "15.0", "25.0") +
             variant("coat", "_0x2", "20.0", "30.0"),
         ""},
        // The most variants a run writes: numbers 0 to 999, every one of them stale to the next.
        {"num_sections 999", e2e_settings("_%d", "999", "1"), coat, coat + up_to_999, ""},
        // With item_classes, the classes listed there get variants instead of the two defaults:
        // pieces trimmed of blanks and tabs, compared letter case and all; a class may come from
        // a parent in another file (here the settings file). Without a value, the defaults.
        {"listed class replaces the defaults", classes("EQU_STLK"), vest + coat,
         vest + variant("vest", "_v0", "3.0", "4.0") + coat, ""},
        {"classes with blanks and tabs", classes("\t EQU_STLK \t,\tE_STLK  , x"), vest + coat,
         vest + variant("vest", "_v0", "3.0", "4.0") + coat +
             variant("coat", "_v0", "10.0", "20.0"),
         ""},
        {"classes in other letter case", classes("equ_stlk,e_STLK"), vest + coat, vest + coat, ""},
        {"item_classes without value", classes(""), vest + coat,
         vest + coat + variant("coat", "_v0", "10.0", "20.0"), ""},
        {"listed class from a parent in another file",
         classes("EQU_STLK") + "[suit_base]\nclass = EQU_STLK\n", suit,
         suit + variant("suit", "_v0", "1.0", "2.0"), ""},
        // Every build gives the same bytes: an infinity minus an infinity is a NaN with its
        // sign, "0x" before "p" is no number, and a decimal just past a halfway point between
        // two floats rounds up (not down to even, as a detour through a double would).
        {"NaN of a sum", e2e_settings("_v%d", "1", "-inf"), item("inf", "1e39"),
         item("inf", "1e39") + variant("coat", "_v0", "inf", "inf") +
             variant("coat", "_v1", "-nan", "-nan"),
         ""},
        {"hex prefix before p", e2e_settings("_v%d", "0"), item("-0xp3", "16777217.000000001"),
         item("-0xp3", "16777217.000000001") + variant("coat", "_v0", "0.0", "16777218.0"), ""},
    };
    // Names whose variant headers would not load as written: a parent list splits at a comma
    // and drops a trailing blank; a name past 199 bytes loses bytes as a parent (and past 207
    // with its suffix as a section); "--" and "//" start comments. A leading blank stays part
    // of both names. Every variant's header counts: with ten and more variants only the last
    // one's name grows past 207 bytes.
    const struct {
        std::string name;
        const char *format;
        bool variants;
        const char *count = "1";
    } names[] = {
        {std::string(199, 'n'), "_v%d", true},
        {std::string(200, 'n'), "_v%d", false},
        {std::string(203, 'n'), "_v%d", false},
        {std::string(204, 'n'), "_v%d", false},
        {std::string(205, 'n'), "_v%d", false},
        {std::string(207, 'n'), "_v%d", false},
        {"a,b", "_v%d", false},
        {"coat ", "_v%d", false},
        {" coat", "_v%d", true},
        {"coat-", "-%d", false},
        {"coat/", "/%d", false},
        {std::string(199, 'n'), "_xxxxxx%d", false, "10"},
    };
    for (const auto &n : names) {
        std::string text = "[" + n.name +
                           "]\nclass = E_STLK\n"
                           "additional_inventory_weight = 1\n"
                           "additional_inventory_weight2 = 2\n";
        std::string suffix = std::string(n.format).substr(0, strlen(n.format) - 2); // no "%d"
        if (n.variants) {
            cases.push_back({n.name, e2e_settings(n.format, n.count), text,
                             text + variant(n.name, suffix + "0", "1.0", "2.0") +
                                 variant(n.name, suffix + "1", "6.0", "7.0"),
                             ""});
        } else {
            cases.push_back({n.name, e2e_settings(n.format, n.count), text, text,
                             "WARNING: no variants for section [" + n.name +
                                 "]: its variant headers would not read back\n"});
        }
    }
    // Such a name on a section that gets no variants anyway (one weight only) is no warning.
    const std::string one_weight = "[odd,x]\nclass = E_STLK\nadditional_inventory_weight = 1\n";
    cases.push_back({"odd,x with one weight", e2e_settings(), one_weight, one_weight, ""});
    return cases;
}

TEST(variants, which_sections_get_variants) {
    for (const golden &g : selection_cases()) {
        check_golden(g);
    }
}

TEST(variants, a_second_run_on_the_result_gives_the_same_bytes) {
    e2e_scratch t;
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
}

// Each settings message is printed as often as the settings stay unread, and the chunk that
// caused it is copied unchanged. A missing num_sections or weight_increment is reported once:
// the rest of the run goes on without it (0 variants past number 0, or no increment).
std::vector<golden> settings_cases() {
    const std::string hat = "[hat]\n"
                            "class = EQU_MLTR\n"
                            "additional_inventory_weight = 1\n"
                            "additional_inventory_weight2 = 2\n";
    const std::string input = coat + "[a;b]\n" + hat;
    const std::string warning = "WARNING: can't find section [a;b]\n";
    auto twice = [&](const std::string &line) { return line + warning + line; };
    std::vector<golden> cases = {
        {"no settings section", "[other]\nsuffix_format = _v%d\n", input, input,
         twice("ERROR: can't find setting config section\n")},
        {"no suffix_format", "[tarnvel]\nnum_sections = 2\nweight_increment = 5\n", input, input,
         twice("ERROR: can't find suffix_format\n")},
        {"suffix_format without value", e2e_settings(""), input, input,
         twice("ERROR: can't find suffix_format\n")},
        {"no num_sections", "[tarnvel]\nsuffix_format = _v%d\nweight_increment = 5\n", input,
         input + variant("hat", "_v0", "1.0", "2.0"), "ERROR: can't find num_sections\n" + warning},
        {"no weight_increment", "[tarnvel]\nsuffix_format = _v%d\nnum_sections = 1\n", input,
         input + variant("hat", "_v0", "1.0", "2.0") + variant("hat", "_v1", "1.0", "2.0"),
         "ERROR: can't find weight_increment\n" + warning},
        // Two variants under one suffix would be two sections of one name.
        {"template without conversion, two variants", e2e_settings("_q", "1"), input, input,
         twice("ERROR: invalid suffix_format '_q'\n")},
        // A list with an empty piece leaves the settings unread, its message after the others.
        {"no weight_increment, invalid item_classes",
         "[tarnvel]\nsuffix_format = _v%d\nnum_sections = 1\nitem_classes = ,\n", input, input,
         twice("ERROR: can't find weight_increment\nERROR: invalid item_classes ','\n")},
    };

    // An item_classes with an empty piece is refused like an invalid template, the value shown
    // as the settings hold it (the reader drops the blanks around a value).
    const struct {
        const char *written;
        const char *shown;
    } lists[] = {{"E_STLK,", "E_STLK,"},
                 {",E_STLK", ",E_STLK"},
                 {"E_STLK,,EQU_MLTR", "E_STLK,,EQU_MLTR"},
                 {" , ", ","},
                 {"E_STLK, \t ,EQU_MLTR", "E_STLK, \t ,EQU_MLTR"}};
    for (const auto &l : lists) {
        std::string line = "ERROR: invalid item_classes '" + std::string(l.shown) + "'\n";
        cases.push_back({l.written, e2e_settings() + "item_classes = " + l.written + "\n", input,
                         input, twice(line)});
    }

    // More variants than the stale test recognises (numbers past 999) are refused like an
    // invalid template, the value shown as written.
    for (const char *count : {"1000", "2147483647", "40000000x", "-99999999999"}) {
        std::string line = "ERROR: invalid num_sections '" + std::string(count) + "'\n";
        cases.push_back({count, e2e_settings("_v%d", count), input, input, twice(line)});
    }

    // Templates that would read past their argument, write through a pointer, or render more
    // than 55 characters are refused like a missing one; so are templates whose suffix ends a
    // header name early ("]"), and, with more than one variant (num_sections 2 here), templates
    // that name every variant alike.
    const std::string refused[] = {
        "%s",   "%n",    "%d%d", "%.0d", "%ld", "%*d", "%#d", "100%", std::string(58, 'x') + "%02d",
        "_v%%", "_v%d]", "]%x"};
    for (const std::string &format : refused) {
        std::string line = "ERROR: invalid suffix_format '" + format + "'\n";
        cases.push_back({format, e2e_settings(format), input, input, twice(line)});
    }
    return cases;
}

TEST(variants, settings_messages_keep_the_chunk) {
    for (const golden &g : settings_cases()) {
        check_golden(g);
    }
}

// Every case above, run a second time on its own result with the first run's backup moved
// away: the second run writes the same file and prints the same messages.
TEST(variants, a_second_run_repeats_the_first_in_every_case) {
    std::vector<golden> cases = coat_example_cases();
    for (const std::vector<golden> &more : {selection_cases(), settings_cases()}) {
        cases.insert(cases.end(), more.begin(), more.end());
    }
    for (const golden &g : cases) {
        e2e_scratch t;
        e2e_write(&t, "fixer.ltx", g.settings);
        e2e_write(&t, "items.ltx", g.input);
        e2e_result first = e2e_run(&t, {"items.ltx"});
        std::string first_file = e2e_read(&t, "items.ltx");
        ASSERT_EQ(std::rename((t.dir + "/items.ltx.bak").c_str(), (t.dir + "/first.bak").c_str()),
                  0)
            << g.what;
        e2e_result second = e2e_run(&t, {"items.ltx"});
        EXPECT_EQ(second.status, first.status) << g.what;
        EXPECT_EQ(second.out, first.out) << g.what;
        EXPECT_EQ(second.err, first.err) << g.what;
        EXPECT_EQ(e2e_read(&t, "items.ltx"), first_file) << g.what;
        EXPECT_EQ(e2e_read(&t, "items.ltx.bak"), first_file) << g.what;
    }
}

} // namespace
