// What a chunk becomes: copied, copied with its variants after it, or dropped, with the messages
// that go with each.
#include "ltx/ltx_reader.h"
#include "ltx/ltx_store.h"
#include "platform/platform.h"
#include "tarnvel/variants.h"
#include "tests/unit/scratch_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// With num_sections = 1 the tests expect two variants, numbered 0 and 1, so the count runs up to
// and including that value. Kept apart from the items so that the last case can put a bare
// [tarnvel] in its place.
const std::string settings = "[tarnvel]\n"
                             "suffix_format = _v%d\n"
                             "num_sections = 1\n"
                             "weight_increment = 0.5\n";

// Each section leads to a different outcome. [coat] has the class and both weights; [rope] has the
// weights but another class; [vest] lacks the second weight. [coat_v4] takes its class and weights
// from [coat], so only its name marks it for dropping, and 4 is above the highest number these
// settings make. [a,b] differs from a normal item only in its name.
const std::string items = "[coat]\n"
                          "class = E_STLK\n"
                          "additional_inventory_weight = 10\n"
                          "additional_inventory_weight2 = 2.5\n"
                          "[rope]\n"
                          "class = misc\n"
                          "additional_inventory_weight = 1\n"
                          "additional_inventory_weight2 = 1\n"
                          "[vest]\n"
                          "class = EQU_MLTR\n"
                          "additional_inventory_weight = 3\n"
                          "[coat_v4]:coat\n"
                          "[a,b]\n"
                          "class = E_STLK\n"
                          "additional_inventory_weight = 1\n"
                          "additional_inventory_weight2 = 1\n";

// The two variants of [coat] under the settings above, with the given line break.
std::string coat_variants(const std::string &eol) {
    std::string text;
    // Row n is the base weight plus n * 0.5, written with one decimal: 10 becomes 10.0 and then
    // 10.5, 2.5 stays 2.5 and then becomes 3.0.
    const char *weights[][2] = {{"10.0", "2.5"}, {"10.5", "3.0"}};
    for (int n = 0; n < 2; n++) {
        text += "[coat_v" + std::to_string(n) + "]:coat" + eol;
        text += "additional_inventory_weight  = " + std::string(weights[n][0]) + eol;
        text += "additional_inventory_weight2 = " + std::string(weights[n][1]) + eol;
        // The second break leaves an empty line after each variant, the last one included.
        text += "quest_item                   = true" + eol + eol;
    }
    return text;
}

// The store and the chunk's text are separate inputs: [coat] has its weights only in the store,
// while the "; x" line of [rope] is only in the text and must still come through.
struct chunk_case {
    const char *what;
    std::string store; // the text loaded into the store
    const char *name;  // the chunk's section
    std::string text;  // the chunk's lines
    const char *eol;   // the file's line break
    std::string output;
    std::string printed;
    long added;
    long dropped;
};

// Binary mode keeps "\r\n" as two bytes, so a wrong line break shows up in the comparison.
std::string file_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Loads the store, hands the chunk to process_chunk with the output going to a file, and checks
// the bytes written, the messages and the counts.
void check(const chunk_case &c, const std::string &dir) {
    std::string store_path = dir + "/store.ltx";
    // The unnamed stream is closed at the end of this statement, so the whole text is on disk
    // before it is loaded.
    std::ofstream(store_path, std::ios::binary) << c.store;
    ltx_data data;
    ltx_init_data(&data);
    ASSERT_EQ(0, ltx_load_file(&data, store_path.c_str())) << c.what;
    ltx_complete_data(&data);

    chunk *ch = create_chunk(c.name, strlen(c.name));
    for (size_t at = 0; at < c.text.size();) {
        size_t end = c.text.find('\n', at);
        // Each line keeps its '\n'; a last line without one runs to the end of the text.
        // "[coat]\nclass = E_STLK" gives bytes 0 to 6, then 7 to 20.
        end = end == std::string::npos ? c.text.size() : end + 1;
        add_line_to_chunk(ch, c.text.data() + at, end - at);
        at = end;
    }
    std::string out_path = dir + "/out.ltx";
    // The cases share one folder, so the output of the case before is removed before the file is
    // created anew. On the first case there is nothing to remove, which is no error.
    std::filesystem::remove(out_path);
    // Zeroed so that the counts and the failed flag start at 0 for every case.
    rewrite_out out = {};
    out.eol = c.eol;
    out.eol_len = strlen(c.eol);
    ASSERT_EQ(0, plat_create_excl(out_path.c_str(), nullptr, &out.file)) << c.what;

    tarnvel_settings settings;
    settings_read(&data, &settings);
    out.says_settings = 1;
    ::testing::internal::CaptureStdout();
    process_chunk(ch, &data, &settings, &out);
    fflush(stdout);
    std::string printed = ::testing::internal::GetCapturedStdout();

    // Closed before file_bytes reads it back. From here on the checks are EXPECTs, so a mismatch
    // still reaches the cleanup below.
    EXPECT_EQ(0, plat_close(out.file)) << c.what;
    EXPECT_EQ(0, out.failed) << c.what;
    EXPECT_EQ(c.output, file_bytes(out_path)) << c.what;
    EXPECT_EQ(c.printed, printed) << c.what;
    EXPECT_EQ(c.added, out.added) << c.what;
    EXPECT_EQ(c.dropped, out.dropped) << c.what;
    destroy_chunk(ch);
    settings_destroy(&settings);
    ltx_clear_data(&data);
}

TEST(process_chunk, copies_adds_variants_or_drops_each_chunk) {
    const std::string coat = "[coat]\nclass = E_STLK\n";
    const chunk_case cases[] = {
        {"an item is followed by its variants", settings + items, "coat", coat, "\n",
         coat + coat_variants("\n"), "", 2, 0},
        {"generated lines end in the file's line break", settings + items, "coat", coat, "\r\n",
         coat + coat_variants("\r\n"), "", 2, 0},
        {"a last line without a break gets one before the variants", settings + items, "coat",
         "[coat]\nclass = E_STLK", "\n", "[coat]\nclass = E_STLK\n" + coat_variants("\n"), "", 2,
         0},
        {"a section of another class is copied", settings + items, "rope", "[rope]\n; x\n", "\n",
         "[rope]\n; x\n", "", 0, 0},
        {"an item without its second weight is copied", settings + items, "vest", "[vest]\n", "\n",
         "[vest]\n", "", 0, 0},
        {"a variant of an earlier run is dropped", settings + items, "coat_v4",
         "[coat_v4]:coat\nk = 1\n", "\n", "", "", 0, 1},
        {"a section the store does not know is copied after a warning", settings + items, "ghost",
         "[ghost]\n", "\n", "[ghost]\n", "WARNING: can't find section [ghost]\n", 0, 0},
        {"an item whose variant headers would not read back gets none", settings + items, "a,b",
         "[a,b]\n", "\n", "[a,b]\n",
         "WARNING: no variants for section [a,b]: its variant headers would not read back\n", 0, 0},
        {"settings that cannot be read leave the chunk as it is", "[tarnvel]\n" + items, "coat",
         coat, "\n", coat, "ERROR: can't find suffix_format\n", 0, 0},
    };
    std::string dir = make_scratch_dir("variants");
    // With an empty path the files would be created directly under "/".
    ASSERT_NE("", dir);
    // A failed ASSERT in check ends only that call, so the remaining cases still run and the
    // folder is still removed.
    for (const chunk_case &c : cases)
        check(c, dir);
    std::filesystem::remove_all(dir);
}

} // namespace
