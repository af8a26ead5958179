#include "ltx/ltx_text.h"

#include "ltx_test_files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(ltx_is_space, is_exactly_the_six_ascii_white_space_bytes) {
    const std::string six = "\t\n\v\f\r ";
    for (int c = 0; c < 256; c++) {
        EXPECT_EQ(six.find((char)c) != std::string::npos, ltx_is_space((char)c) != 0) << c;
    }
}

// Restores the piece size a test changed.
struct piece_size_guard {
    size_t saved = ltx_piece_size;
    ~piece_size_guard() { ltx_piece_size = saved; }
};

class ltx_pieces_test : public ltx_files {
  protected:
    std::vector<std::string> pieces(const std::string &bytes, size_t piece_size = LTX_PIECE_MAX) {
        piece_size_guard guard;
        ltx_piece_size = piece_size;
        std::string path = write("f.ltx", bytes);
        ltx_pieces r;
        std::vector<std::string> got;
        EXPECT_EQ(0, ltx_pieces_open(&r, path.c_str()));
        for (;;) {
            const char *p;
            size_t len;
            EXPECT_EQ(0, ltx_pieces_next(&r, &p, &len));
            if (len == 0) {
                break;
            }
            got.emplace_back(p, len);
        }
        ltx_pieces_close(&r);
        return got;
    }

    // Pieces as a 1000-byte fgets buffer cuts them: up to and including the first LF, at most
    // piece_size bytes.
    static std::vector<std::string> expected(const std::string &bytes, size_t piece_size) {
        std::vector<std::string> out;
        for (size_t pos = 0; pos < bytes.size();) {
            size_t lf = bytes.find('\n', pos);
            size_t n = lf == std::string::npos ? bytes.size() - pos : lf + 1 - pos;
            n = n < piece_size ? n : piece_size;
            out.push_back(bytes.substr(pos, n));
            pos += n;
        }
        return out;
    }
};

TEST_F(ltx_pieces_test, cuts_pieces_at_line_feeds_and_at_the_piece_size) {
    using v = std::vector<std::string>;
    const std::string nul("a\0b\nc", 5);
    const std::string bom = "\xEF\xBB\xBF";
    struct {
        std::string bytes;
        size_t piece_size;
        v pieces;
    } cases[] = {
        {"", 999, {}},
        {"a\nb\n", 999, {"a\n", "b\n"}},
        {"a\r\nb", 999, {"a\r\n", "b"}},
        {"\n\n", 999, {"\n", "\n"}},
        {nul, 999, {std::string("a\0b\n", 4), "c"}},
        {std::string(1500, 'x') + "\n", 999, {std::string(999, 'x'), std::string(501, 'x') + "\n"}},
        {std::string(999, 'x') + "\n", 999, {std::string(999, 'x'), "\n"}},
        {std::string(998, 'x') + "\n", 999, {std::string(998, 'x') + "\n"}},
        {"abcdefghij\n", 8, {"abcdefgh", "ij\n"}},
        {"abcdefgh", 8, {"abcdefgh"}},
        // A byte-order mark at the start is a piece of its own, and the line after it is cut as
        // if it were not there; the same bytes later on are ordinary.
        {bom + "abcdefghij\n", 8, {bom, "abcdefgh", "ij\n"}},
        {bom, 999, {bom}},
        {"\xEF\xBB", 999, {"\xEF\xBB"}},
        {"abcdefgh" + bom + "x\n", 8, {"abcdefgh", bom + "x\n"}},
        // A start that differs from the mark in any one of its three bytes is ordinary text.
        {"\xEF\xBB [s]\n", 999, {"\xEF\xBB [s]\n"}},
        {"\xEF \xBF[s]\n", 999, {"\xEF \xBF[s]\n"}},
        {" \xBB\xBF[s]\n", 999, {" \xBB\xBF[s]\n"}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.pieces, pieces(c.bytes, c.piece_size)) << c.bytes;
    }
}

// Lines of every length from 0 to 2200 bytes, so pieces straddle the read blocks at every
// offset.
TEST_F(ltx_pieces_test, pieces_across_read_blocks_cover_the_file_exactly) {
    std::string bytes;
    for (size_t i = 0; bytes.size() < 300000; i++) {
        bytes.append(i * 37 % 2200, (char)('a' + i % 26));
        bytes += i % 3 ? "\n" : "\r\n";
    }
    bytes += "tail";
    for (size_t piece_size : {(size_t)999, (size_t)8}) {
        EXPECT_EQ(expected(bytes, piece_size), pieces(bytes, piece_size)) << piece_size;
    }
}

TEST_F(ltx_pieces_test, first_break_tells_crlf_also_far_into_the_file) {
    const std::string long_line(200000, 'x');
    struct {
        std::string bytes;
        int crlf;
    } cases[] = {
        {"abc\r\nx\n", 1}, {"abc\nx\r\n", 0}, {"no break", 0}, {"\r", 0},
        {"\n", 0},         {"\r\n", 1},       {"", 0},         {long_line + "\r\n[a]\n", 1},
    };
    for (const auto &c : cases) {
        std::string path = write("f.ltx", c.bytes);
        ltx_pieces r;
        ASSERT_EQ(0, ltx_pieces_open(&r, path.c_str()));
        int crlf = -1;
        EXPECT_EQ(0, ltx_pieces_first_break(&r, &crlf));
        EXPECT_EQ(c.crlf, crlf) << c.bytes.substr(0, 20);
        // Reading on afterwards yields the same pieces as without the look ahead.
        std::string all;
        const char *p;
        size_t len;
        while (ltx_pieces_next(&r, &p, &len) == 0 && len > 0) {
            EXPECT_LE(len, ltx_piece_size);
            all.append(p, len);
        }
        EXPECT_EQ(c.bytes, all);
        ltx_pieces_close(&r);
    }
}

TEST(ltx_header_name, follows_the_header_rule_and_cuts_at_207) {
    const std::string x207(207, 'x');
    struct {
        std::string line;
        size_t end;       // bytes of line the caller passes; npos: all
        const char *name; // null: no header
    } cases[] = {
        {"[a]", std::string::npos, "a"},
        {"[a]:b,c", std::string::npos, "a"},
        {"[a]b]", std::string::npos, "a"},
        {"[ a ] junk", std::string::npos, " a "},
        {"[open", std::string::npos, "open"},
        {"[a]", 2, "a"},
        {"[]", std::string::npos, nullptr},
        {"[]x", std::string::npos, nullptr},
        {"[", std::string::npos, nullptr},
        {"[a", 1, nullptr},
        {"a]", std::string::npos, nullptr},
        {" [a]", std::string::npos, nullptr},
        {"[" + x207 + "]", std::string::npos, x207.c_str()},
        {"[" + x207 + "y]", std::string::npos, x207.c_str()},
        {"[" + x207 + "yyyy", std::string::npos, x207.c_str()},
    };
    for (const auto &c : cases) {
        size_t n = c.end == std::string::npos ? c.line.size() : c.end;
        const char *name = nullptr;
        size_t len = 0;
        int is_header = ltx_header_name(c.line.data(), c.line.data() + n, &name, &len);
        EXPECT_EQ(c.name != nullptr, is_header != 0) << c.line;
        if (c.name && is_header) {
            EXPECT_EQ(c.name, std::string(name, len)) << c.line;
        }
    }
}

} // namespace
