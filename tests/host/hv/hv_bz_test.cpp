// The bzImage loader: its check, load plan, copy and zero page on hand-made
// headers, and on Debian's own x86-64 kernel against the header as Python's
// struct reads it.
#include "kernel/hv/hv_bz.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Builds a minimal image that passes every check: setup_sects 1 (protected-mode part at 0x400),
// the 0xAA55 boot flag, the header magic, version 0x20F, xloadflags 0xF and init_size 0x400000;
// every other byte stays zero.
struct Image {
    std::vector<u8> b;
    explicit Image(u64 len = 4096) : b(len, 0) {
        b[0x1F1] = 1;
        put(0x1FE, 0xAA55, 2);
        put(0x202, 0x53726448, 4);
        put(0x206, 0x20F, 2);
        put(0x236, 0xF, 2);
        put(0x260, 0x400000, 4);
    }
    // Stores v little-endian in n bytes at off.
    void put(u64 off, u64 v, u64 n) {
        for (u64 i = 0; i < n; ++i) b[off + i] = static_cast<u8>(v >> (8 * i));
    }
    u64 at() const { return reinterpret_cast<u64>(b.data()); }
    u64 len() const { return b.size(); }
    u64 check() const { return bzload::check(at(), len()); }
    u64 plan() const { return bzload::plan(at(), len()); }
};

// Check codes name the first failed test: 1 for an image under 0x400 bytes, 2 for the boot flag, 3
// for the magic, 4 for version 0x20B, 6 for xloadflags 0xE, 7 for init_size 0; every refused image
// also yields 0 from the plan, size and entry functions.
TEST(BzImage, CheckCodesInOrder) {
    EXPECT_EQ(bzload::check(Image(0x3FF).at(), 0x3FF), 1u);
    Image ok;
    EXPECT_EQ(ok.check(), 0u);
    EXPECT_TRUE(bzload::hdr_ok(ok.at(), ok.len()));
    struct {
        u64 off, v, n, code;
    } cases[] = {{0x1FE, 0xAA56, 2, 2}, {0x202, 0x53726400, 4, 3}, {0x206, 0x20B, 2, 4},
                 {0x236, 0xE, 2, 6},    {0x260, 0, 4, 7},           {0x1FE, 0, 2, 2}};
    for (auto c : cases) {
        Image i;
        i.put(c.off, c.v, c.n);
        EXPECT_EQ(i.check(), c.code) << std::hex << c.off;
        EXPECT_FALSE(bzload::hdr_ok(i.at(), i.len()));
        EXPECT_EQ(i.plan(), 0u);
        EXPECT_EQ(bzload::need_bytes(i.at(), i.len()), 0u);
        EXPECT_EQ(bzload::want_bytes(i.at(), i.len()), 0u);
        EXPECT_EQ(bzload::entry_of(i.at(), i.len()), 0u);
    }
    // Version 0x20B and a bad boot flag: the boot flag is tested first.
    Image both;
    both.put(0x206, 0x20B, 2);
    both.put(0x1FE, 0, 2);
    EXPECT_EQ(both.check(), 2u);
    // setup_sects 0 reads as 4: the protected-mode part starts at 0xA00.
    Image z(0xA00);
    // setup_sects 0 is read as 4, so the part begins at (4 + 1) * 512 = 0xA00; an image of exactly
    // 0xA00 bytes has no protected-mode bytes and gives code 5, while one byte more passes.
    z.b[0x1F1] = 0;
    EXPECT_EQ(bzload::hdr_setup_sects(z.at()), 4u);
    EXPECT_EQ(bzload::pm_offset(z.at()), 0xA00u);
    EXPECT_EQ(z.check(), 5u);
    EXPECT_EQ(bzload::pm_bytes(z.at(), 0xA01), 1u);
    EXPECT_EQ(bzload::check(z.at(), 0xA01), 0u);
}

// Rows set relocatable, kernel_alignment, pref_address and init_size; a relocatable image loads at
// 0x1000000 whatever its alignment, otherwise pref is raised to the alignment (0x1080000 becomes
// 0x1200000) and a pref of 0 gives no plan. need is pref (0 counted as 0x1000000) + init_size +
// 0x100000, e.g. 0x1080000 + 0x400000 + 0x100000 = 0x1580000; want is twice need but at least
// 0xC000000, e.g. 2 * 0x9100000 = 0x12200000.
TEST(BzImage, LoadPlanAndMemoryNeed) {
    struct {
        u64 reloc, align, pref, init, addr, need, want;
    } cases[] = {
        {1, 0x200000, 0, 0x400000, 0x1000000, 0x1500000, 0xC000000},
        {1, 0x3000000, 0, 0x400000, 0x1000000, 0x1500000, 0xC000000},
        {0, 0x200000, 0x1080000, 0x400000, 0x1200000, 0x1580000, 0xC000000},
        {0, 0x200000, 0, 0x400000, 0, 0x1500000, 0xC000000},
        {0, 0x200000, 0x1000000, 0x400000, 0x1000000, 0x1500000, 0xC000000},
        {1, 0, 0, 0x8000000, 0x1000000, 0x9100000, 0x12200000},
        {0, 1, 0x1234567, 0x1000, 0x1234567, 0x1335567, 0xC000000},
    };
    for (auto c : cases) {
        Image i;
        i.b[0x234] = static_cast<u8>(c.reloc);
        i.put(0x230, c.align, 4);
        i.put(0x258, c.pref, 8);
        i.put(0x260, c.init, 4);
        EXPECT_EQ(i.plan(), c.addr) << std::hex << c.pref;
        // The entry is the load address plus 0x200, and 0 when there is no plan.
        EXPECT_EQ(bzload::entry_of(i.at(), i.len()), c.addr ? c.addr + 0x200 : 0);
        EXPECT_EQ(bzload::need_bytes(i.at(), i.len()), c.need) << std::hex << c.pref;
        EXPECT_EQ(bzload::want_bytes(i.at(), i.len()), c.want);
    }
    // 0x1500000 is 21 MiB.
    EXPECT_EQ(0x1500000u, 22020096u);
}

TEST(BzImage, HeaderSumsThatWrapAreRefused) {
    Image i;
    // pref + init_size passes 2^64 and wraps; the header check still passes, but both size
    // functions return 0.
    i.put(0x258, 0xFFFFFFFFFFFFF000, 8);  // pref + init wraps
    EXPECT_EQ(i.check(), 0u);
    EXPECT_EQ(bzload::need_bytes(i.at(), i.len()), 0u);
    EXPECT_EQ(bzload::want_bytes(i.at(), i.len()), 0u);
    // Raising to the alignment wraps.
    i.put(0x230, 0x200000, 4);
    // With alignment 0x200000, rounding 0xFFFFFFFFFFFFF000 up wraps, so there is no plan and no
    // entry.
    EXPECT_EQ(i.plan(), 0u);
    EXPECT_EQ(bzload::entry_of(i.at(), i.len()), 0u);
    // The plan fits but the entry would wrap.
    i.put(0x230, 0, 4);
    i.put(0x258, 0xFFFFFFFFFFFFFF00, 8);
    // With alignment 0 the plan is pref itself, but adding 0x200 for the entry wraps, so the entry
    // and the load give 0.
    EXPECT_EQ(i.plan(), 0xFFFFFFFFFFFFFF00u);
    EXPECT_EQ(bzload::entry_of(i.at(), i.len()), 0u);
    std::vector<u8> guest(0x100000);
    EXPECT_EQ(bzload::load(reinterpret_cast<u64>(guest.data()), guest.size(), i.at(), i.len()), 0u);
    // Twice the need wraps.
    i.put(0x258, 0x8000000000000000, 8);
    // need is just above 2^63 here, so doubling it for want wraps.
    EXPECT_EQ(bzload::want_bytes(i.at(), i.len()), 0u);
}

// The image is 0x5000 bytes, so its protected-mode part from 0x400 is 0x4C00 bytes; guest memory
// must reach the load address 0x1000000 plus the larger of that and init_size.
TEST(BzImage, CopyStaysInsideGuestMemory) {
    Image i(0x5000);
    for (u64 k = 0x400; k < i.len(); ++k) i.b[k] = static_cast<u8>(k * 7);
    i.b[0x234] = 1;
    i.put(0x260, 0x2000, 4);  // init_size below the protected-mode size 0x4C00
    std::vector<u8> guest(0x1004C00 + 16, 0xEE);
    u64 g = reinterpret_cast<u64>(guest.data());
    // Fits load address + init_size but not the whole protected-mode part.
    EXPECT_EQ(bzload::load(g, 0x1004000, i.at(), i.len()), 0u);
    // A refused load must not have written any byte of the target range.
    for (u64 k = 0x1000000; k < 0x1004C00; ++k) ASSERT_EQ(guest[k], 0xEE) << k;
    EXPECT_EQ(bzload::load(g, 0x1004BFF, i.at(), i.len()), 0u);
    // 0x1004C00 is exactly 0x1000000 + 0x4C00, so the copy fits; the bytes just past it and just
    // before the load address stay 0xEE.
    EXPECT_EQ(bzload::load(g, 0x1004C00, i.at(), i.len()), 0x4C00u);
    EXPECT_EQ(std::memcmp(&guest[0x1000000], &i.b[0x400], 0x4C00), 0);
    EXPECT_EQ(guest[0x1004C00], 0xEE);
    EXPECT_EQ(guest[0xFFFFFF], 0xEE);
    // init_size larger than the part: init_size decides, odd tail bytes copied.
    Image j(0x1403);
    // Here the part is 0x1403 - 0x400 = 0x1003 bytes, below init_size 0x3000, so memory must reach
    // 0x1003000; all 0x1003 bytes, tail included, are copied.
    j.b[0x234] = 1;
    for (u64 k = 0x400; k < j.len(); ++k) j.b[k] = static_cast<u8>(k ^ 0x5A);
    j.put(0x260, 0x3000, 4);
    std::fill(guest.begin(), guest.end(), 0xEE);
    EXPECT_EQ(bzload::load(g, 0x1002FFF, j.at(), j.len()), 0u);
    EXPECT_EQ(bzload::load(g, 0x1003000, j.at(), j.len()), 0x1003u);
    EXPECT_EQ(std::memcmp(&guest[0x1000000], &j.b[0x400], 0x1003), 0);
    EXPECT_EQ(guest[0x1001003], 0xEE);
    // A refused image leaves memory alone.
    j.put(0x1FE, 0, 2);
    // Even with memory large enough, a broken boot flag gives 0.
    EXPECT_EQ(bzload::load(g, guest.size(), j.at(), j.len()), 0u);
}

// Guest memory pre-filled with 0xCC so untouched bytes show; u reads n bytes little-endian at an
// offset inside the zero page, and cmdline reads the NUL-terminated line at bzload::CMDLINE.
struct ZeroPage {
    std::vector<u8> g;
    explicit ZeroPage(u64 size) : g(size, 0xCC) {}
    u64 at() const { return reinterpret_cast<u64>(g.data()); }
    u64 zp() const { return at() + bzload::ZERO_PAGE; }
    u64 u(u64 off, u64 n) const {
        u64 v = 0;
        for (u64 k = n; k > 0; --k) v = (v << 8) | g[bzload::ZERO_PAGE + off + k - 1];
        return v;
    }
    std::string cmdline() const { return std::string(reinterpret_cast<const char*>(&g[bzload::CMDLINE])); }
};

TEST(BzImage, ZeroPageFields) {
    Image i;
    // Fills the setup header with the low byte of its own offsets, except bytes the check needs,
    // so each copied byte shows where it came from.
    for (u64 k = 0x1F1; k < 0x400; ++k)
        if (k != 0x1F1 && k != 0x1FE && k != 0x1FF && (k < 0x202 || k > 0x207) && k != 0x236 && k != 0x260 &&
            k != 0x261 && k != 0x262)
            i.b[k] = static_cast<u8>(k);
    // The header ends at 0x202 plus the byte at 0x201: 0x202 + 0x6A = 0x26C, so 0x26B is the last
    // byte copied.
    i.b[0x201] = 0x6A;
    // A cmdline_size of 0 lets the line run up to 0x7FF bytes.
    i.put(0x238, 0, 4);
    ZeroPage z(0x24000);
    std::string line = "console=ttyS0 earlyprintk=serial";
    // The arguments after the command line are a ramdisk address and size; the result is the
    // number of e820 entries written.
    EXPECT_EQ(bzload::zeropage(z.at(), z.g.size(), i.at(), reinterpret_cast<u64>(line.c_str()), 0x12345678abcd, 7),
              3u);
    EXPECT_EQ(bzload::zp_e820_entries(z.zp()), 3u);
    EXPECT_EQ(bzload::zp_loader(z.zp()), 0xFFu);
    // The command line pointer holds 0x11000, where the line is copied.
    EXPECT_EQ(bzload::zp_cmdline_ptr(z.zp()), 0x11000u);
    // Only the low 32 bits of the ramdisk address 0x12345678abcd fit in the field.
    EXPECT_EQ(z.u(0x218, 4), 0x5678abcdu);
    EXPECT_EQ(z.u(0x21C, 4), 7u);
    EXPECT_EQ(z.cmdline(), line);
    // Header copied 0x1F1..0x26B, zero around it.
    EXPECT_EQ(z.u(0x26B, 1), 0x6Bu);
    EXPECT_EQ(z.u(0x26C, 1), 0u);
    EXPECT_EQ(z.u(0x1F0, 1), 0u);
    EXPECT_EQ(z.u(0x1F1, 1), 1u);
    EXPECT_EQ(z.u(0x211, 1), 0x11u);
    EXPECT_EQ(z.u(0, 8), 0u);
    EXPECT_EQ(z.u(0xFF8, 8), 0u);
    // The e820 map; guest memory of 0x24000 gives a third entry of length 0.
    struct {
        u64 start, len, type;
    } e820[] = {{0, 0xA0000, 1}, {0xA0000, 0x60000, 2}, {0x100000, 0, 1}};
    // Entries are 20 bytes each from 0x2D0: 8-byte start, 8-byte length and 4-byte type.
    for (u64 k = 0; k < 3; ++k) {
        EXPECT_EQ(z.u(0x2D0 + 20 * k, 8), e820[k].start);
        EXPECT_EQ(z.u(0x2D0 + 20 * k + 8, 8), e820[k].len);
        EXPECT_EQ(z.u(0x2D0 + 20 * k + 16, 4), e820[k].type);
    }
    // After the three entries the fourth slot stays zero.
    EXPECT_EQ(z.u(0x2D0 + 60, 8), 0u);
    // Past the zero page and the line, guest memory is untouched.
    EXPECT_EQ(z.g[bzload::ZERO_PAGE - 1], 0xCC);
    EXPECT_EQ(z.g[bzload::CMDLINE + line.size() + 1], 0xCC);
    // A larger guest: the third entry covers everything above 1 MiB.
    ZeroPage big(0x200000);
    bzload::zeropage(big.at(), big.g.size(), i.at(), 0, 0, 0);
    // The third entry's length is 0x200000 - 0x100000 = 0x100000; a null line pointer leaves an
    // empty string.
    EXPECT_EQ(big.u(0x2D0 + 48, 8), 0x100000u);
    EXPECT_EQ(big.cmdline(), "");
    // Too small for the zero page and the line: nothing written.
    ZeroPage tiny(0x117FF);
    // 0x117FF is one byte short of 0x11800, the end of the 0x800-byte line area at 0x11000, so 0
    // is returned and even the entry count byte at 0x1E8 keeps its 0xCC.
    EXPECT_EQ(bzload::zeropage(tiny.at(), tiny.g.size(), i.at(), 0, 0, 0), 0u);
    EXPECT_EQ(tiny.u(0x1E8, 1), 0xCCu);
}

TEST(BzImage, HeaderEndAndCommandLineLimit) {
    // The e820 table from 0x2D0 on hides what the copy brought there, so the
    // longest header shows up to 0x2CF and its end stays unseen.
    struct {
        u64 b201, last_copied;
    } ends[] = {{0x6A, 0x26B}, {0x00, 0x267}, {0xFF, 0x2CF}, {0x80, 0x281}, {0xCD, 0x2CE}};
    for (auto e : ends) {
        Image i;
        for (u64 k = 0x208; k < 0x400; ++k) i.b[k] = 0xAB;
        i.b[0x201] = static_cast<u8>(e.b201);
        i.put(0x236, 0xF, 2);
        i.put(0x238, 0, 4);
        ZeroPage z(0x24000);
        bzload::zeropage(z.at(), z.g.size(), i.at(), 0, 0, 0);
        EXPECT_EQ(z.u(e.last_copied, 1), 0xABu) << std::hex << e.b201;
        // For the 0xFF header the next byte is 0x2D0, the start of the e820 table, so it is not
        // checked.
        if (e.last_copied != 0x2CF) EXPECT_EQ(z.u(e.last_copied + 1, 1), 0u) << std::hex << e.b201;
        EXPECT_EQ(z.u(0x30C, 1), 0u);  // nothing from beyond 0x300
        EXPECT_EQ(z.u(0x3FF, 1), 0u);
    }
    std::string longline(0x900, 'q');
    struct {
        u64 size, copied;
    } limits[] = {{0, 0x7FF}, {0x10000, 0x7FF}, {10, 10}, {0x7FF, 0x7FF}, {0x7FE, 0x7FE}};
    for (auto l : limits) {
        Image i;
        i.put(0x238, l.size, 4);
        ZeroPage z(0x24000);
        bzload::zeropage(z.at(), z.g.size(), i.at(), reinterpret_cast<u64>(longline.c_str()), 0, 0);
        EXPECT_EQ(z.cmdline().size(), l.copied) << l.size;
    }
    ZeroPage z(0x24000);
    Image i;
    // Index 128 lies past the table and writes nothing; 127 is the last slot written.
    bzload::e820_set(z.zp(), 128, 1, 2, 3);
    bzload::e820_set(z.zp(), 127, 0x1122, 0x3344, 0x55);
    EXPECT_EQ(z.u(0x2D0 + 20 * 127, 8), 0x1122u);
    EXPECT_EQ(z.u(0x2D0 + 20 * 127 + 16, 4), 0x55u);
    EXPECT_EQ(z.g[bzload::ZERO_PAGE + 0x2D0 + 20 * 128], 0xCC);
}

// Runs a shell command and returns its output without trailing newlines and spaces; an empty
// result means the command failed or printed nothing.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

TEST(BzImage, DebianKernelAgreesWithItsHeader) {
    // The script prints a kernel path or nothing, in which case the test skips.
    std::string path = run("sh " + std::string(VESK_SOURCE_DIR) + "/tests/host/hv/vmlinuz.sh " + VESK_BINARY_DIR);
    if (path.empty()) GTEST_SKIP() << "no Debian kernel could be had (no /boot/vmlinuz-*, no download)";
    std::ifstream f(path, std::ios::binary);
    std::vector<u8> img((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_GT(img.size(), 1000000u) << path;
    // The Python oracle prints ten numbers in the order read below; check starts at 99 so missing
    // output fails the assert.
    std::istringstream want(run("/usr/bin/python3 " + std::string(VESK_SOURCE_DIR) +
                                "/tests/host/hv/bzimage_header.py " + path));
    u64 check = 99, pmoff = 0, pmbytes = 0, addr = 0, entry = 0, need = 0, wantb = 0, hdr_end = 0, cmdsize = 0,
        init = 0;
    want >> check >> pmoff >> pmbytes >> addr >> entry >> need >> wantb >> hdr_end >> cmdsize >> init;
    ASSERT_EQ(check, 0u) << path;
    u64 im = reinterpret_cast<u64>(img.data()), n = img.size();
    EXPECT_EQ(bzload::check(im, n), check);
    EXPECT_EQ(bzload::pm_offset(im), pmoff);
    EXPECT_EQ(bzload::pm_bytes(im, n), pmbytes);
    EXPECT_EQ(bzload::plan(im, n), addr);
    EXPECT_EQ(bzload::entry_of(im, n), entry);
    EXPECT_EQ(bzload::need_bytes(im, n), need);
    EXPECT_EQ(bzload::want_bytes(im, n), wantb);
    EXPECT_EQ(bzload::hdr_init_size(im), init);
    EXPECT_GT(init, pmbytes);  // a real kernel decompresses into more than it ships
    // Load into guest memory of the size wanted and build the zero page.
    std::vector<u8> guest(wantb, 0);
    u64 g = reinterpret_cast<u64>(guest.data());
    EXPECT_EQ(bzload::load(g, wantb, im, n), pmbytes);
    EXPECT_EQ(std::memcmp(&guest[addr], &img[pmoff], pmbytes), 0);
    // One byte less than load address plus init_size is refused.
    EXPECT_EQ(bzload::load(g, addr + init - 1, im, n), 0u);
    std::string line = "console=ttyS0 earlyprintk=serial,ttyS0,115200";
    EXPECT_EQ(bzload::zeropage(g, wantb, im, reinterpret_cast<u64>(line.c_str()), 0, 0), 3u);
    u64 zp = bzload::ZERO_PAGE;
    // The header is compared in two ranges because 0x210..0x22F hold values the zero page writes
    // itself, such as the loader type 0xFF.
    EXPECT_EQ(std::memcmp(&guest[zp + 0x1F1], &img[0x1F1], 0x210 - 0x1F1), 0);
    EXPECT_EQ(std::memcmp(&guest[zp + 0x230], &img[0x230], hdr_end - 0x230), 0);
    EXPECT_EQ(guest[zp + 0x210], 0xFF);
    // The line is cut to cmdline_size when that is nonzero and below 0x7FF, else to 0x7FF.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&guest[bzload::CMDLINE])),
              line.substr(0, cmdsize < 0x7FF && cmdsize ? cmdsize : 0x7FF));
    u64 e2len = 0;
    // Offset 0x2D0 + 40 + 8 is the third entry's length, which covers guest memory above 1 MiB.
    std::memcpy(&e2len, &guest[zp + 0x2D0 + 40 + 8], 8);
    EXPECT_EQ(e2len, wantb - 0x100000);
}

}  // namespace
