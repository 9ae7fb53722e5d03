// The title-bar badges: every row against the pictures, the roles against
// their own table, and which badge each view gets.
#include "kernel/net/netmark.hpp"

#include <gtest/gtest.h>

#include <string>

#include "kernel/net/netview.hpp"
#include "kernel/sched/sched.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

// Drawn by hand from the badges: '#' a set pixel.
const char* const PICTURES[3][12] = {
    {"....####....", "..##....##..", ".#........#.", "#.########.#", "#..######..#", "#...####...#",
     "#....##....#", "#....##....#", "#..........#", ".#........#.", "..##....##..", "....####...."},
    {"....####....", "..##....##..", ".#........#.", "#..........#", "#..##....#.#", "#.####..##.#",
     "#.#..#####.#", "#.....##...#", "#..........#", ".#........#.", "..##....##..", "....####...."},
    {"....####....", "..##...###..", ".#....###.#.", "#....###...#", "#...###....#", "#..###.....#",
     "#.###......#", "#.##.......#", "###........#", ".#........#.", "..##....##..", "....####...."},
};
// The role of each pixel, left to right: 0 none, 1 ring, 2 slash, 4 wave.
const char* const ROLES[3][12] = {
    {"000011110000", "001100001100", "010000000010", "101111111101", "100111111001", "100011110001",
     "100001100001", "100001100001", "100000000001", "010000000010", "001100001100", "000011110000"},
    {"000011110000", "001100001100", "010000000010", "100000000001", "100440000401", "104444004401",
     "104004444401", "100000440001", "100000000001", "010000000010", "001100001100", "000011110000"},
    {"000011110000", "001100021100", "010000222010", "100002220001", "100022200001", "100222000001",
     "102220000001", "102200000001", "122000000001", "010000000010", "001100001100", "000011110000"},
};

// Each mask row is 12 bits, with bit 11 as the leftmost pixel.
TEST(Netmark, RowsMatchThePictures) {
    for (u64 icon = 0; icon < 3; ++icon)
        for (u64 y = 0; y < 12; ++y) {
            std::string drawn;
            for (u64 x = 0; x < 12; ++x) drawn += (netmark::mask_at(icon, y) >> (11 - x) & 1) != 0 ? '#' : '.';
            EXPECT_EQ(drawn, PICTURES[icon][y]) << "icon " << icon << " row " << y;
        }
    // Row 3 of icon 0 is "#.########.#", read as 1011 1111 1101, which is 0xBFD. Row 8 of icon 2
    // is "###........#", which is 0xE01.
    EXPECT_EQ(netmark::mask_at(0, 3), 0xBFDu);
    EXPECT_EQ(netmark::mask_at(2, 8), 0xE01u);
    // An icon past 2, a row past 11, or the all-ones icon number each give an empty row.
    EXPECT_EQ(netmark::mask_at(3, 0), 0u);
    EXPECT_EQ(netmark::mask_at(0, 12), 0u);
    EXPECT_EQ(netmark::mask_at(~0ull, 0), 0u);
}

// Roles take four bits per pixel, with pixel x at bits 4x. This is the reverse of the mask's
// left-to-right bit order.
TEST(Netmark, RolesMatchTheirTableAndTheMask) {
    for (u64 icon = 0; icon < 3; ++icon)
        for (u64 y = 0; y < 12; ++y) {
            u64 r = netmark::role_at(icon, y), m = netmark::mask_at(icon, y);
            std::string roles;
            for (u64 x = 0; x < 12; ++x) {
                u64 role = r >> (4 * x) & 0xF;
                roles += static_cast<char>('0' + role);
                // A pixel has a nonzero role exactly when its mask bit is set.
                EXPECT_EQ(role != 0, (m >> (11 - x) & 1) != 0) << icon << "," << y << "," << x;
            }
            EXPECT_EQ(roles, ROLES[icon][y]) << "icon " << icon << " row " << y;
            // Twelve nibbles use the low 48 bits, so nothing sits above them.
            EXPECT_EQ(r >> 48, 0u);
        }
    // Row 4 of icon 1 is "100440000401": the wave pixels at 3, 4 and 9 and the ring ends at 0 and
    // 11.
    u64 r = netmark::role_at(1, 4);
    for (u64 x : {3, 4, 9}) EXPECT_EQ(r >> (4 * x) & 0xF, 4u);
    for (u64 x : {0, 11}) EXPECT_EQ(r >> (4 * x) & 0xF, 1u);
    EXPECT_EQ(netmark::role_at(3, 0), 0u);
    EXPECT_EQ(netmark::role_at(1, 12), 0u);
}

TEST(Netmark, EachViewGetsItsBadge) {
    fake::Kdata k;
    Kd kd = k.kd();
    fake::reset();
    fake::m().kdata = kd;
    constexpr u64 T = 5;
    struct Row {
        u64 stored, icon;
    };
    // Stored view words 1 to 3 map to the three badges. Word 0 and the out-of-range word 7 get no
    // badge.
    const Row rows[] = {{0, netmark::NO_MARK}, {1, netmark::ALLOW_LIST}, {2, netmark::FAKE_NET},
                        {3, netmark::NO_NET},  {7, netmark::NO_MARK}};
    for (const Row& r : rows) {
        sched::tset(kd, T, sched::f::net_view, r.stored);
        EXPECT_EQ(netmark::icon_of(kd, T), r.icon) << "view word " << r.stored;
        // A badge is shown exactly when netview::marked reports the task as marked.
        EXPECT_EQ(netmark::icon_of(kd, T) != netmark::NO_MARK, netview::marked(kd, T) != 0);
    }
    for (u64 y = 0; y < 12; ++y) EXPECT_EQ(netmark::mask_at(netmark::NO_MARK, y), 0u) << "nothing to draw";
    // A task index past the scheduler's slots gets no badge.
    EXPECT_EQ(netmark::icon_of(kd, sched::SLOTS + 3), netmark::NO_MARK);
}

}  // namespace
