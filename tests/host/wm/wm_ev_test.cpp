// Window event rings: the 16-byte layout, the merge of pointer moves, the
// drop order at a full ring and its loss line, terminal windows, resets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/wm/wm.hpp"
#include "tests/host/wm/wm_bed.hpp"

using wmtest::Bed;
using wmtest::drain;
using wmtest::Ev;

namespace {

// A window with an empty ring: the focus event of its creation taken out.
u64 fresh(Bed& b) {
    u64 s = b.create(10, 30, 100, 60);
    // Creating queues a focus event; draining it and clearing the log leave an empty ring and a
    // log that holds only what the caller does next.
    drain(b, s);
    b.clear_log();
    return s;
}

size_t count_of(const std::string& log, const std::string& what) {
    size_t n = 0;
    // Each search restarts one past the last hit, so overlapping matches each count.
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
}

struct Push {
    u64 type, a, b, c;
};
// merged and lost are the expected rises of evkoal and evdrops; lost is also how many loss lines
// the log must hold.
struct RingCase {
    const char* name;
    std::vector<Push> pushes;
    std::vector<Ev> left;
    u64 merged, lost;
};

}  // namespace

TEST(WmEvents, RingTable) {
    std::vector<Push> keys31_move;
    // 15 keys, a move and 16 more keys fill the 32 records; key 99 then takes the pending move's
    // place, counted as one merge, so 32 keys remain in order.
    for (u64 i = 0; i < 15; ++i) keys31_move.push_back({1, i, 0, 0});
    keys31_move.push_back({4, 7, 8, 0});
    for (u64 i = 15; i < 31; ++i) keys31_move.push_back({1, i, 0, 0});
    keys31_move.push_back({1, 99, 0, 0});
    std::vector<Ev> keys31_left;
    for (u64 i = 0; i < 31; ++i) keys31_left.push_back({1, i, 0, 0});
    keys31_left.push_back({1, 99, 0, 0});

    std::vector<Push> keys33;
    std::vector<Ev> keys33_left;
    for (u64 i = 0; i < 33; ++i) keys33.push_back({1, 0x100 + i, 0, 0});
    // The kept keys start at i = 1: with no move pending, a push into a full ring drops the oldest
    // record.
    for (u64 i = 1; i < 33; ++i) keys33_left.push_back({1, 0x100 + i, 0, 0});

    // Cut example: u64(-1) keeps 0xFFFF, 70000 - 65536 = 4464, and 0x1234567 keeps 0x4567. A move
    // merges only into a move that is the newest record, so a key between two moves keeps both.
    const std::vector<RingCase> cases = {
        {"moves merge into the newest pending move", {{4, 1, 2, 0}, {4, 3, 4, 1}, {4, 5, 6, 2}}, {{4, 5, 6, 2}}, 2, 0},
        {"press, move, move", {{2, 1, 1, 1}, {4, 2, 2, 1}, {4, 3, 3, 1}}, {{2, 1, 1, 1}, {4, 3, 3, 1}}, 1, 0},
        {"a move after a key is stored", {{4, 1, 1, 0}, {1, 65, 0, 0}, {4, 2, 2, 0}},
         {{4, 1, 1, 0}, {1, 65, 0, 0}, {4, 2, 2, 0}}, 0, 0},
        {"values are cut to 16 bits", {{3, u64(-1), 70000, 0x1234567}}, {{3, 0xFFFF, 4464, 0x4567}}, 0, 0},
        {"a full ring gives up its pending move", keys31_move, keys31_left, 1, 0},
        {"33 keys lose the first", keys33, keys33_left, 0, 1},
    };
    for (const RingCase& k : cases) {
        Bed b(320, 200);
        u64 s = fresh(b);
        // The counters are kernel-wide, so each row checks only how much they rise from here.
        u64 m0 = wm::evkoal(b.kd()), l0 = wm::evdrops(b.kd());
        for (const Push& p : k.pushes) wm::ev_push(b.kd(), s, p.type, p.a, p.b, p.c);
        EXPECT_EQ(wm::ev_waiting(b.kd(), s), k.left.size()) << k.name;
        EXPECT_EQ(drain(b, s), k.left) << k.name;
        EXPECT_EQ(wm::evkoal(b.kd()) - m0, k.merged) << k.name;
        EXPECT_EQ(wm::evdrops(b.kd()) - l0, k.lost) << k.name;
        EXPECT_EQ(count_of(b.log(), "wm: RINGVERLUST"), k.lost) << k.name << b.log();
    }
}

TEST(WmEvents, LossLineNamesTheRingAndStopsAfter32) {
    Bed b(320, 200);
    u64 s = fresh(b);
    // The 33rd push is the first to find the ring full.
    for (u64 i = 0; i < 33; ++i) wm::ev_push(b.kd(), s, 1, 0x41, 0, 0);
    std::string want = "wm: RINGVERLUST i=" + std::to_string(s) + " id=" + std::to_string(wm::win_id(b.kd(), s)) +
                       " typ=1 kind=0 an=32\n";
    EXPECT_EQ(b.log(), want);
    for (u64 i = 0; i < 40; ++i) wm::ev_push(b.kd(), s, 1, 0x41, 0, 0);
    // The ring stays full, so each of the 40 further pushes drops one: 1 + 40 = 41.
    EXPECT_EQ(wm::evdrops(b.kd()), 41u);
    EXPECT_EQ(count_of(b.log(), "wm: RINGVERLUST"), 32u);
    // A new start of the window manager prints again.
    wm::init(b.kd(), 320, 200, 0, 0);
    // fresh clears the log, so the count below sees only lines printed after the restart.
    s = fresh(b);
    for (u64 i = 0; i < 33; ++i) wm::ev_push(b.kd(), s, 1, 0x41, 0, 0);
    EXPECT_EQ(count_of(b.log(), "wm: RINGVERLUST"), 1u);
}

TEST(WmEvents, RecordIsTypeWordThenDataWord) {
    Bed b(320, 200);
    u64 s = fresh(b);
    wm::ev_push(b.kd(), s, 2, u64(-3), 20, 0x19);
    u8 raw[16];
    // 0xEE marks any byte the pop does not write.
    for (u8& v : raw) v = 0xEE;
    ASSERT_EQ(wm::ev_pop(b.kd(), s, reinterpret_cast<u64>(raw)), 1u);
    // Little-endian: the type fills bytes 0-7; c is in bytes 8-9, b in 10-11, a cut to 16 bits
    // (0xFFFD) in 12-13, and bytes 14-15 are zero.
    const u8 want[16] = {2, 0, 0, 0, 0, 0, 0, 0, 0x19, 0, 20, 0, 0xFD, 0xFF, 0, 0};
    for (int i = 0; i < 16; ++i) EXPECT_EQ(raw[i], want[i]) << i;
    // Empty: 0 and the record untouched.
    for (u8& v : raw) v = 0xEE;
    EXPECT_EQ(wm::ev_pop(b.kd(), s, reinterpret_cast<u64>(raw)), 0u);
    for (u8 v : raw) EXPECT_EQ(v, 0xEE);
}

TEST(WmEvents, TerminalWindowOnATtyGetsNothingButCountsKeys) {
    Bed b(640, 400);
    u64 t = wm::create(b.kd(), 1, 10, 30, 200, 100, 1, reinterpret_cast<u64>("term"));
    ASSERT_LT(t, wm::SLOTS);
    wm::bind_tty(b.kd(), t, 0);
    drain(b, t);
    u64 before = wm::evterm(b.kd()), keys = wm::win_keys(b.kd(), t);
    // None of these pushes reaches the ring; evterm counts all five, and win_keys counts only the
    // two of type 1.
    for (u64 type : {1, 1, 4, 6, 7}) wm::ev_push(b.kd(), t, type, 1, 2, 3);
    EXPECT_EQ(wm::ev_waiting(b.kd(), t), 0u);
    EXPECT_EQ(wm::evterm(b.kd()) - before, 5u);
    EXPECT_EQ(wm::win_keys(b.kd(), t) - keys, 2u);
}

TEST(WmEvents, SlotReuseStartsEmptyAndInvalidSlotsDoNothing) {
    Bed b(320, 200);
    u64 s = fresh(b);
    for (u64 i = 0; i < 5; ++i) wm::ev_push(b.kd(), s, 1, i, 0, 0);
    wm::destroy(b.kd(), s);
    EXPECT_EQ(wm::ev_waiting(b.kd(), s), 0u);
    u64 again = b.create(0, 30, 50, 50);
    ASSERT_EQ(again, s);
    // Only its own focus event.
    EXPECT_EQ(drain(b, again), (std::vector<Ev>{{6, 0, 0, 1}}));
    u64 pushes = wm::evpush(b.kd());
    // Pushes to slots that hold no window here leave the push counter untouched.
    wm::ev_push(b.kd(), 9, 1, 1, 0, 0);
    wm::ev_push(b.kd(), 16, 1, 1, 0, 0);
    EXPECT_EQ(wm::evpush(b.kd()), pushes);
    EXPECT_EQ(wm::ev_waiting(b.kd(), 99), 0u);
}
