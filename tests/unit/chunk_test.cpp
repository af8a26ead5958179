// Chunks: lines kept byte for byte while the slots and the text grow, written in one run.
#include "platform/platform.h"
#include "tarnvel/chunk.h"
#include "tests/unit/scratch_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

std::string read_all(const std::string &path) {
    plat_file *f = nullptr;
    EXPECT_EQ(plat_open_read(path.c_str(), &f), 0);
    std::string bytes;
    char buf[4096];
    size_t got = 0;
    while (f != nullptr && plat_read(f, buf, sizeof buf, &got) == 0 && got > 0) {
        bytes.append(buf, got);
    }
    plat_close(f);
    return bytes;
}

TEST(chunk, keeps_lines_byte_for_byte_and_writes_them_in_one_run) {
    chunk *c = create_chunk("coat]:base", 4);
    EXPECT_STREQ(c->name, "coat");
    EXPECT_EQ(c->count, 0);

    // Lines of many lengths (past any first text buffer), NUL bytes inside, both line breaks,
    // and a last line without one.
    std::vector<std::string> lines;
    for (int i = 0; i < 100; i++) {
        std::string line = "k" + std::to_string(i) + std::string((size_t)(i * 37 % 999), 'x');
        if (i % 7 == 0) {
            line += std::string("a\0b", 3);
        }
        line += i % 2 ? "\r\n" : "\n";
        lines.push_back(line);
    }
    lines.push_back(std::string("tail\0", 5));
    std::string all;
    for (const std::string &line : lines) {
        EXPECT_EQ(add_line_to_chunk(c, line.data(), line.size()), c);
        all += line;
    }
    ASSERT_EQ(c->count, 101);

    std::string dir = make_scratch_dir("chunk");
    ASSERT_NE(dir, "");
    std::string path = dir + "/out.ltx";
    rewrite_out out = {};
    ASSERT_EQ(plat_create_excl(path.c_str(), nullptr, &out.file), 0);
    EXPECT_EQ(write_chunk(c, &out), 101);
    EXPECT_EQ(out.failed, 0);
    EXPECT_EQ(plat_close(out.file), 0);
    EXPECT_EQ(read_all(path), all);
    std::filesystem::remove_all(dir);
    destroy_chunk(c);
}

} // namespace
