#include <gtest/gtest.h>

#include <vector>

#include "kernel/gfx/cursor.hpp"

TEST(Cursor, SizesAndHotspots) {
    EXPECT_EQ(cursor::size(0), 24u);
    EXPECT_EQ(cursor::size(1), 24u);
    EXPECT_EQ(cursor::size(2), 48u);
    EXPECT_EQ(cursor::size(3), 48u);
    EXPECT_EQ(cursor::griff_x(2, 24), 8u);
    EXPECT_EQ(cursor::griff_y(2, 24), 2u);
    EXPECT_EQ(cursor::griff_x(0, 48), 4u);
    EXPECT_EQ(cursor::griff_x(9, 48), 0u);
    EXPECT_EQ(cursor::ecken(9), 0u);
}

TEST(Cursor, InsideTestFollowsTheOutline) {
    // The text cursor's stem spans x 44..52 on the design grid.
    EXPECT_TRUE(cursor::drin(1, 48, 48, 1));
    EXPECT_FALSE(cursor::drin(1, 40, 48, 1));
    EXPECT_TRUE(cursor::drin(1, 40, 17, 1));  // the top bar
    EXPECT_FALSE(cursor::drin(0, 90, 10, 1));
}

TEST(Cursor, CoverageMapCoreRingAndShadow) {
    u64 before = cursor::bauten();
    cursor::karte_bauen(1, 48);
    cursor::karte_bauen(1, 48);
    EXPECT_EQ(cursor::bauten(), before + 1);
    EXPECT_EQ(cursor::karte_form(), 1u);
    // The middle of the stem is core; just beside it lies the white ring.
    EXPECT_EQ(cursor::deck(48, 24, 24), 255u << 16);
    u64 ring = cursor::deck(48, 21, 24);
    EXPECT_EQ(ring >> 16, 0u);
    EXPECT_EQ(ring >> 8 & 255, 255u);
    // The shadow lies on the top and left side, beyond the ring.
    u64 shadow_left = 0;
    for (u64 x = 0; x < 21; ++x) shadow_left |= cursor::deck(48, x, 24) & 255;
    EXPECT_NE(shadow_left, 0u);
    u64 below = 0;
    for (u64 y = 44; y < 48; ++y) below |= cursor::deck(48, 24, y) & 255;
    EXPECT_EQ(below, 0u);
    EXPECT_EQ(cursor::deck(49, 0, 0), 0u);
    u64 n = cursor::bauten();
    cursor::karte_bauen(9, 24);
    cursor::karte_bauen(1, 0);
    cursor::karte_bauen(1, 49);
    EXPECT_EQ(cursor::bauten(), n);
}

namespace {

// The map as its definition reads: each 4x4 block of samples tested against
// the outline one by one, the shadow the samples within 2d to the right and
// below of the shape, the ring those within d of it, each window's maximum
// taken sample by sample.
std::vector<u8> reference_map(u64 shape, u64 sz) {
    u64 n = 4 * sz, s = 8 * sz, d = n / 18 == 0 ? 1 : n / 18;
    std::vector<u8> in(n * n), cls(n * n);
    for (u64 r = 0; r < n; ++r)
        for (u64 c = 0; c < n; ++c) in[r * n + c] = cursor::drin(shape, (2 * c + 1) * 96, (2 * r + 1) * 96, s);
    // The box's maximum: along the rows, then down the columns.
    auto grown = [&](u64 before, u64 after) {
        std::vector<u8> across(n * n), out(n * n);
        for (u64 y = 0; y < n; ++y)
            for (u64 x = 0; x < n; ++x)
                for (u64 k = x >= before ? x - before : 0; k <= x + after && k < n; ++k) across[y * n + x] |= in[y * n + k];
        for (u64 y = 0; y < n; ++y)
            for (u64 x = 0; x < n; ++x)
                for (u64 k = y >= before ? y - before : 0; k <= y + after && k < n; ++k) out[y * n + x] |= across[k * n + x];
        return out;
    };
    std::vector<u8> shadow = grown(0, 2 * d), ring = grown(d, d);
    for (u64 i = 0; i < n * n; ++i) cls[i] = in[i] ? 3 : ring[i] ? 2 : shadow[i] ? 1 : 0;
    std::vector<u8> out;
    for (u64 y = 0; y < sz; ++y)
        for (u64 x = 0; x < sz; ++x) {
            u64 count[4] = {0, 0, 0, 0};
            for (u64 r = 4 * y; r < 4 * y + 4; ++r)
                for (u64 c = 4 * x; c < 4 * x + 4; ++c) ++count[cls[r * n + c]];
            out.push_back(static_cast<u8>((count[3] * 255) >> 4));
            out.push_back(static_cast<u8>((count[2] * 255) >> 4));
            out.push_back(static_cast<u8>((count[1] * 255) >> 4));
        }
    return out;
}

}  // namespace

// The map built row by row is the one the definition gives, for every shape
// at the sizes the screen scales use and at odd ones between.
TEST(Cursor, CoverageMapMatchesTheOutlineSampleBySample) {
    for (u64 sz : {1u, 2u, 7u, 17u, 24u, 31u, 47u, 48u})
        for (u64 shape = 0; shape < cursor::SHAPES; ++shape) {
            cursor::karte_bauen(shape, sz);
            ASSERT_EQ(cursor::karte_form(), shape);
            ASSERT_EQ(cursor::karte_gr(), sz);
            std::vector<u8> want = reference_map(shape, sz);
            u64 differ = 0, first = 0;
            for (u64 y = 0; y < sz; ++y)
                for (u64 x = 0; x < sz; ++x) {
                    u64 i = (y * sz + x) * 3;
                    u64 w = u64{want[i]} << 16 | u64{want[i + 1]} << 8 | want[i + 2];
                    if (cursor::deck(sz, x, y) != w && differ++ == 0) first = y * sz + x;
                }
            EXPECT_EQ(differ, 0u) << "shape " << shape << " size " << sz << " first at x=" << first % sz
                                  << " y=" << first / sz;
        }
}
