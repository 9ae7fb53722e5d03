/*
 * Supplies each badge's twelve row masks and splits a row's set pixels into the shared ring role
 * or the badge's own symbol role. icon_of picks the badge for a task from its network view.
 */
#include "kernel/net/netmark.hpp"

#include "kernel/net/netview.hpp"

namespace netmark {

namespace {

constexpr u16 ROWS[ICONS][SIZE] = {
    {0x0F0, 0x30C, 0x402, 0xBFD, 0x9F9, 0x8F1, 0x861, 0x861, 0x801, 0x402, 0x30C, 0x0F0},
    {0x0F0, 0x30C, 0x402, 0x801, 0x985, 0xBCD, 0xA7D, 0x831, 0x801, 0x402, 0x30C, 0x0F0},
    {0x0F0, 0x31C, 0x43A, 0x871, 0x8E1, 0x9C1, 0xB81, 0xB01, 0xE01, 0x402, 0x30C, 0x0F0},
};
// The ring all three share; in the funnel badge the symbol is drawn as ring.
constexpr u16 RING[SIZE] = {0x0F0, 0x30C, 0x402, 0x801, 0x801, 0x801, 0x801, 0x801, 0x801, 0x402, 0x30C, 0x0F0};
constexpr u64 SYMBOL[ICONS] = {R_RING, R_WAVE, R_SLASH};

static_assert(ROWS[0][0] == RING[0] && ROWS[1][11] == RING[11]);

}  // namespace

u64 mask_at(u64 icon, u64 row) { return icon < ICONS && row < SIZE ? ROWS[icon][row] : 0; }

// A pixel set in both the badge row and RING gets R_RING, and any other set pixel gets the badge's
// symbol role; pixel x is mask bit 11 - x and result nibble x.
u64 role_at(u64 icon, u64 row) {
    u64 m = mask_at(icon, row), out = 0;
    for (u64 x = 0; x < SIZE; ++x) {
        u64 bit = 1ull << (SIZE - 1 - x);
        if ((m & bit) == 0) continue;
        u64 role = (RING[row] & bit) != 0 ? u64(R_RING) : SYMBOL[icon];
        out |= role << (4 * x);
    }
    return out;
}

// View 1 yields badge 0 (ALLOW_LIST), view 2 badge 1, view 3 badge 2.
u64 icon_of(Kd kd, u64 task) {
    u64 v = netview::view_of(kd, task);
    return v == netview::FULL ? u64(NO_MARK) : v - 1;
}

}  // namespace netmark
