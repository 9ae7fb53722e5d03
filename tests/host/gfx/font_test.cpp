/*
 * Checks the built-in bitmap font: font::load copies exactly font::BYTES bytes to an address, the
 * ten teil functions together write the same bytes, and font::row reads one row of a glyph from
 * such a copy. The metric test walks every printable ASCII code and pins down where ink starts and
 * ends for each class of glyph. The last test shows codes outside 0x20..0x7E reading as '?' and
 * row index 16 reading blank.
 */
#include <gtest/gtest.h>

#include <vector>

#include "kernel/gfx/font.hpp"

namespace {

std::vector<u8> loaded() {
    // Sixteen guard bytes of 0xEE follow the font area, so a write past font::BYTES would show up
    // at f[font::BYTES].
    std::vector<u8> f(font::BYTES + 16, 0xEE);
    font::load(reinterpret_cast<u64>(f.data()));
    return f;
}

u64 row(const std::vector<u8>& f, u64 ch, u64 r) { return font::row(reinterpret_cast<u64>(f.data()), ch, r); }

// First and last inked row of a glyph, -1 when empty.
std::pair<int, int> ink(const std::vector<u8>& f, u64 ch) {
    // Scans rows 0 to 15 from the top: ink in rows 3 to 11 gives {3, 11}, and a blank glyph gives
    // {-1, -1}.
    int top = -1, bottom = -1;
    for (int r = 0; r < 16; ++r)
        if (row(f, ch, r) != 0) {
            if (top < 0) top = r;
            bottom = r;
        }
    return {top, bottom};
}

}  // namespace

TEST(Font, LoadWritesExactlyTheFontInTenParts) {
    auto f = loaded();
    EXPECT_EQ(font::glyphs(), 95u);
    EXPECT_EQ(f[font::BYTES], 0xEE);  // nothing past the end
    std::vector<u8> parts(font::BYTES, 0);
    u64 d = reinterpret_cast<u64>(parts.data());
    font::teil0(d), font::teil1(d), font::teil2(d), font::teil3(d), font::teil4(d);
    font::teil5(d), font::teil6(d), font::teil7(d), font::teil8(d), font::teil9(d);
    EXPECT_TRUE(std::equal(parts.begin(), parts.end(), f.begin()));
}

TEST(Font, MetricsOfEveryGlyph) {
    auto f = loaded();
    for (u64 c = 0x20; c <= 0x7E; ++c) {
        SCOPED_TRACE(static_cast<char>(c));
        // For every glyph, rows 0, 1 and 15 stay blank and bit 0 is clear in every row.
        EXPECT_EQ(row(f, c, 0) | row(f, c, 1) | row(f, c, 15), 0u);
        for (u64 r = 0; r < 16; ++r) EXPECT_EQ(row(f, c, r) & 1, 0u) << "row " << r;
        auto [top, bottom] = ink(f, c);
        if (c == ' ') {
            EXPECT_EQ(top, -1);
        } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            EXPECT_EQ(top, 3);
            EXPECT_EQ(bottom, c == 'Q' ? 13 : 11);
        } else if (c >= 'a' && c <= 'z') {
            bool asc = std::string("bdfhkli").find(static_cast<char>(c)) != std::string::npos;
            bool desc = std::string("gjpqy").find(static_cast<char>(c)) != std::string::npos;
            if (asc) EXPECT_EQ(top, 2);
            else if (c != 't') EXPECT_EQ(top, c == 'j' ? 2 : 5);
            EXPECT_EQ(bottom, desc ? 14 : 11);
        } else if (c == '(' || c == ')' || c == '[' || c == ']' || c == '{' || c == '}') {
            EXPECT_EQ(top, 2);
            EXPECT_EQ(bottom, 12);
        } else if (c == '|') {
            EXPECT_EQ(top, 2);
            EXPECT_EQ(bottom, 13);
        } else if (c == '_') {
            EXPECT_EQ(top, 14);
            EXPECT_EQ(bottom, 14);
        }
    }
    EXPECT_EQ(row(f, 'A', 3), 0x18u);
}

TEST(Font, CharactersOutsideTheFontReadAsQuestionMark) {
    auto f = loaded();
    for (u64 c : {0ull, 0x1Full, 0x7Full, 0x80ull, 0xFFull, ~0ull})
        for (u64 r = 0; r < 16; ++r) EXPECT_EQ(row(f, c, r), row(f, '?', r)) << c;
    for (u64 c : {u64{' '}, u64{'A'}, u64{'~'}}) EXPECT_EQ(row(f, c, 16), 0u);
}
