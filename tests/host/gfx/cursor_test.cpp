#include <gtest/gtest.h>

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
