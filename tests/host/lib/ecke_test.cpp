#include <gtest/gtest.h>

#include <cmath>

#include "lib/ecke.hpp"

TEST(Ecke, CoverageOfCornerPixels) {
    ecke::aa_reset();
    EXPECT_EQ(ecke::corner_cov(0, 0, 0), 255u);
    EXPECT_EQ(ecke::corner_cov(0, 0, 1), 207u);  // 13 of 16 samples
    EXPECT_EQ(ecke::corner_cov(0, 0, 2), 255u);
    EXPECT_EQ(ecke::corner_cov(1, 0, 2), 239u);
    EXPECT_EQ(ecke::corner_cov(1, 1, 2), 95u);
    // The outermost row of a radius-4 corner, from the outer edge inwards.
    u64 row[4];
    for (u64 i = 0; i < 4; ++i) row[i] = ecke::corner_cov(3 - i, 3, 4);
    EXPECT_EQ(row[0], 0u);
    EXPECT_EQ(row[1], 47u);
    EXPECT_EQ(row[2], 175u);
    EXPECT_EQ(row[3], 255u);
    // Sampled only where the circle crosses the pixel: all but (0,0,2) and (3,3,4);
    // (0,3,4) is sampled although all its samples turn out inside.
    EXPECT_EQ(ecke::aa_px(), 6u);
    ecke::aa_reset();
    EXPECT_EQ(ecke::aa_px(), 0u);
}

TEST(Ecke, RowSkips) {
    const u64 r4[] = {4, 2, 1, 1}, r8[] = {8, 5, 3, 2, 2, 1, 1, 1};
    for (u64 i = 0; i < 4; ++i) EXPECT_EQ(ecke::corner_skip(4, i), r4[i]) << i;
    for (u64 i = 0; i < 8; ++i) EXPECT_EQ(ecke::corner_skip(8, i), r8[i]) << i;
    EXPECT_EQ(ecke::corner_skip(1, 0), 1u);
    EXPECT_EQ(ecke::corner_skip(0, 0), 0u);
    EXPECT_EQ(ecke::corner_skip(4, 4), 0u);
}

// Against the exact area of the disc inside each pixel: 4x4 sampling stays
// within 3/16 of a pixel, and a pixel the skip leaves out is never fully inside.
TEST(Ecke, CloseToTheExactAreaForManyRadii) {
    for (u64 r = 1; r <= 24; ++r) {
        double worst = 0;
        for (u64 dy = 0; dy < r; ++dy)
            for (u64 dx = 0; dx < r; ++dx) {
                double area = 0;
                const int n = 200;
                for (int i = 0; i < n; ++i)
                    for (int j = 0; j < n; ++j) {
                        double x = dx + (i + 0.5) / n, y = dy + (j + 0.5) / n;
                        area += x * x + y * y <= double(r * r);
                    }
                area /= n * n;
                worst = std::max(worst, std::fabs(ecke::corner_cov(dx, dy, r) / 255.0 - area));
            }
        EXPECT_LE(worst, 3.0 / 16 + 0.01) << "r=" << r;
        for (u64 row = 0; row < r; ++row) {
            u64 k = ecke::corner_skip(r, row);
            u64 dy = r - 1 - row;
            // Left out: the pixel's far corner lies outside; the first kept pixel is whole.
            for (u64 i = 0; i < k; ++i) EXPECT_GT((r - i) * (r - i) + (dy + 1) * (dy + 1), r * r) << r << " " << row;
            if (k < r) EXPECT_EQ(ecke::corner_cov(r - 1 - k, dy, r), 255u) << r << " " << row;
        }
    }
}
