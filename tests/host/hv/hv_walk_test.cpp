// The guest page walk against a Python model of the four paging modes on
// random tables, and its worked examples.
#include "kernel/hv/hv_walk.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

struct Guest {
    std::vector<u8> bytes;
    explicit Guest(u64 len) : bytes(len, 0) {}
    u64 mem() const { return reinterpret_cast<u64>(bytes.data()); }
    u64 len() const { return bytes.size(); }
    void put64(u64 off, u64 v) { std::memcpy(&bytes[off], &v, 8); }
    void put32(u64 off, u32 v) { std::memcpy(&bytes[off], &v, 4); }
    u64 walk(u64 cr3, u64 mode, u64 va) const { return gwalk::walk(mem(), len(), cr3, mode, va); }
};

void write_file(const std::string& path, const void* p, u64 n) {
    std::ofstream f(path, std::ios::binary);
    f.write(static_cast<const char*>(p), static_cast<std::streamsize>(n));
}

// Table pages full of entries that are absent, point at other pages inside
// or just beyond guest memory, or map large pages; most walks go deep.
std::vector<u8> random_tables(std::mt19937_64& rng, u64 pages, u64 tail) {
    std::vector<u8> m(pages * 4096 + tail);
    for (u64 off = 0; off + 4 <= m.size(); off += 4) {
        u64 r = rng();
        u32 v;
        bool high_half = (off / 4) % 2 == 1;
        if (high_half && r % 10 != 0) v = 0;
        else if (r % 8 == 0) v = static_cast<u32>(r >> 8) & ~1u;  // absent
        else {
            u64 page = (r >> 8) % (pages + 4);  // some just beyond the end
            v = static_cast<u32>((page << 12) | ((r >> 20) & 0xFFF) | 1);
            if ((r >> 40) % 4 != 0) v &= ~0x80u;  // mostly no large page
            if ((r >> 44) % 16 == 0) v |= static_cast<u32>(r >> 48) << 16;  // far away
        }
        std::memcpy(&m[off], &v, 4);
    }
    return m;
}

TEST(GuestWalk, FourModesAgreeWithThePythonModel) {
    std::mt19937_64 rng(22107);
    std::string dir = testing::TempDir();
    std::string mf = dir + "vesk_walk_mem.bin", qf = dir + "vesk_walk_q.bin", rf = dir + "vesk_walk_r.bin";
    u64 compared = 0, translated[4] = {0, 0, 0, 0};
    for (u64 round = 0; round < 6; ++round) {
        u64 pages = 16 + round * 8, tail = (round % 3) * 5;  // odd lengths too
        std::vector<u8> m = random_tables(rng, pages, tail);
        write_file(mf, m.data(), m.size());
        std::vector<u64> q;
        for (u64 i = 0; i < 4000; ++i) {
            u64 mode = i % 4, r = rng();
            u64 cr3 = ((r % (pages + 2)) << 12) | ((r >> 50) & 0xFFF);
            u64 va = rng();
            if (mode != 3) va &= 0xFFFFFFFF;
            if (mode == 0 && (r >> 40) % 2) va %= m.size() + 8;
            q.insert(q.end(), {mode, cr3, va});
        }
        write_file(qf, q.data(), q.size() * 8);
        std::string cmd = "/usr/bin/python3 " + std::string(VESK_SOURCE_DIR) + "/tests/host/hv/walk_model.py " + mf +
                          " " + qf + " " + rf;
        ASSERT_EQ(std::system(cmd.c_str()), 0) << "python3 is needed";
        std::vector<u64> want(q.size() / 3 * 2);
        std::ifstream f(rf, std::ios::binary);
        f.read(reinterpret_cast<char*>(want.data()), static_cast<std::streamsize>(want.size() * 8));
        ASSERT_TRUE(f);
        u64 mem = reinterpret_cast<u64>(m.data());
        for (u64 i = 0; i < q.size() / 3; ++i) {
            u64 mode = q[3 * i], cr3 = q[3 * i + 1], va = q[3 * i + 2];
            u64 pa = gwalk::walk(mem, m.size(), cr3, mode, va);
            ASSERT_EQ(pa, want[2 * i]) << "mode " << mode << std::hex << " cr3 " << cr3 << " va " << va;
            ASSERT_EQ(gwalk::fetch(mem, m.size(), cr3, mode, va), want[2 * i + 1]) << "mode " << mode;
            if (pa != gwalk::NO_TRANSLATION) ++translated[mode];
            ++compared;
        }
    }
    EXPECT_EQ(compared, 24000u);
    // The random tables must exercise real translations in every mode.
    for (u64 mode = 0; mode < 4; ++mode) EXPECT_GT(translated[mode], 300u) << mode;
}

TEST(GuestWalk, ModeRule) {
    struct {
        u64 cr0, cr4, efer, want;
    } cases[] = {{0, 0, 0, 0},
                 {0x80000000, 0, 0, 1},
                 {0x80000000, 0x20, 0, 2},
                 {0x80000000, 0x20, 0x400, 3},
                 {0, 0x20, 0x400, 0},
                 {0x80000000, 0, 0x400, 3},
                 {0x80000001, 0x10, 0x100, 1},
                 {0x7FFFFFFF, ~u64{0}, ~u64{0}, 0}};
    for (auto c : cases) EXPECT_EQ(gwalk::walk_mode(c.cr0, c.cr4, c.efer), c.want);
}

TEST(GuestWalk, FourLevelExample) {
    Guest g(0x8000);
    g.put64(0x0000, 0x1003);
    g.put64(0x1000 + 8 * 1, 0x2003);
    g.put64(0x2000 + 8 * 1, 0x3003);
    g.put64(0x3000 + 8 * 1, 0x5003);
    EXPECT_EQ(g.walk(0, 3, 0x40201234), 0x5234u);
    g.put64(0x2000 + 8 * 1, 0x400083);
    EXPECT_EQ(g.walk(0, 3, 0x40201234), 0x401234u);
    EXPECT_EQ(g.walk(0, 3, 0x80000000), gwalk::NO_TRANSLATION);
    // A 1 GiB page and a PML4 entry beyond guest memory.
    g.put64(0x1000 + 8 * 3, 0x40000083);
    EXPECT_EQ(g.walk(0, 3, 0xC0012345), 0x40012345u);
    g.put64(0x0008, 0x9003);
    EXPECT_EQ(g.walk(0, 3, 0x8000000000), gwalk::NO_TRANSLATION);
    // The translation is not compared with the memory size; a fetch is.
    EXPECT_EQ(gwalk::fetch(g.mem(), g.len(), 0, 3, 0xC0012345), gwalk::UNREADABLE);
}

TEST(GuestWalk, PaeAndTwoLevel) {
    Guest g(0x8000);
    // PAE: cr3 aligned to 32 bytes; PDPT entry 2 covers 0x80000000.
    g.put64(0x20 + 8 * 2, 0x1001);
    g.put64(0x1000 + 8 * 3, 0x2001);
    g.put64(0x2000 + 8 * 4, 0x6001);
    EXPECT_EQ(g.walk(0x3F, 2, 0x80604ABC), 0x6ABCu);  // low cr3 bits below 32 dropped
    g.put64(0x1000 + 8 * 3, 0x60000081);
    EXPECT_EQ(g.walk(0x20, 2, 0x80604ABC), 0x60004ABCu);
    // Two levels: a 4 MiB page counts with bit 7 alone, base bits 22-31 only.
    g.put32(0x3000 + 4 * 1, 0x00C00083 | 0x3FF000);
    EXPECT_EQ(g.walk(0x3000, 1, 0x00412345), 0xC12345u);
    g.put32(0x3000 + 4 * 2, 0x4001);
    g.put32(0x4000 + 4 * 5, 0x7001);
    EXPECT_EQ(g.walk(0x3000, 1, 0x00805678), 0x7678u);
    // A two-level entry whose last byte lies beyond guest memory.
    Guest small(0x1006);
    small.put32(0x0, 0x1001);
    EXPECT_EQ(small.walk(0, 1, 0x1000), gwalk::NO_TRANSLATION);  // entry at 0x1004..0x1007
    EXPECT_EQ(small.walk(0, 1, 0x0000), gwalk::NO_TRANSLATION);  // entry at 0x1000: 0, absent
    small.put32(0x1000, 0x5001);
    EXPECT_EQ(small.walk(0, 1, 0x0123), 0x5123u);
}

TEST(GuestWalk, FlatModeBoundsAndTableRead) {
    Guest g(0x2000);
    g.bytes[0x1FFF] = 0xAB;
    EXPECT_EQ(gwalk::fetch(g.mem(), g.len(), 0, 0, 0x1FFF), 0xABu);
    EXPECT_EQ(gwalk::fetch(g.mem(), g.len(), 0, 0, 0x2000), gwalk::UNREADABLE);
    EXPECT_EQ(g.walk(0, 0, 0), 0u);
    EXPECT_EQ(g.walk(0, 0, ~u64{0}), gwalk::NO_TRANSLATION);
    g.put64(0x1FF8, 0x1122334455667788);
    EXPECT_EQ(gwalk::tab_read(g.mem(), g.len(), 0x1FF8), 0x1122334455667788u);
    EXPECT_EQ(gwalk::tab_read(g.mem(), g.len(), 0x1FF9), 0u);
    EXPECT_EQ(gwalk::tab_read(g.mem(), g.len(), ~u64{0} - 3), 0u);
    // Modes beyond 3 walk like two levels.
    g.put32(0, 0x83);
    EXPECT_EQ(g.walk(0, 7, 0x123), 0x123u);
}

}  // namespace
