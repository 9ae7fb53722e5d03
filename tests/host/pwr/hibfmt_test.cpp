// The hibernation image format: block arithmetic against the area and its
// task reserve, the machine signature against a bitwise CRC-32 written here,
// the register and header checks, the keyed seal, and the address checks a
// rebuilt task must pass.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kernel/pwr/hibfmt.hpp"
#include "lib/crypto/blake2b.hpp"

namespace {

using namespace hibfmt;

// IEEE CRC-32 bit by bit: reflected 0xEDB88320, all-ones start and end.
u32 crc_ref(const u8* p, size_t n) {
    u32 c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ ((c & 1) ? 0xEDB88320u : 0u);
    }
    return ~c;
}

TEST(Hibfmt, ImageBlocksAgainstTheArea) {
    struct Row {
        u64 frames, fpu, blocks;
        bool fits;
    } rows[] = {
        {0, 0, 2, true},         {64, 0, 515, true},     {65, 0, 524, true},     {114, 4096, 924, true},
        {115, 4096, 932, false}, {115, 512, 925, true},  {116, 512, 933, false}, {0, 4097, 11, false},
        {1, 1, 12, true},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(img_blocks(r.frames, r.fpu), r.blocks) << r.frames << " frames, fpu " << r.fpu;
        EXPECT_EQ(fits(r.frames, r.fpu), r.fits) << r.frames << " frames, fpu " << r.fpu;
    }
    // A header count no writer produces must not wrap the arithmetic into "fits".
    EXPECT_FALSE(fits(~0ull / 8, 0));
    EXPECT_FALSE(fits(1ull << 61, 0));
}

TEST(Hibfmt, TaskPartBlocks) {
    EXPECT_EQ(part_blocks(0, 0), 1u);
    EXPECT_EQ(part_blocks(1, 1), 1u + 1 + 1 + 136);
    EXPECT_EQ(part_blocks(3, 30), 1u + 1 + 1 + 3 * 136);
    EXPECT_EQ(part_blocks(8, 448), 1106u);
    EXPECT_LE(part_blocks(MAX_TASKS, MAX_PAGES), TASK_RESERVE);
}

TEST(Hibfmt, SignatureIsTheCrcOfFiveWords) {
    const u64 w[5] = {0x12345678, 0x40000, 0x000806F1, 0x078BFBFD, 0x20000};
    u8 b[40];
    for (int i = 0; i < 5; ++i)
        for (int k = 0; k < 8; ++k) b[8 * i + k] = static_cast<u8>(w[i] >> (8 * k));
    EXPECT_EQ(hwsig(w[0], w[1], w[2], w[3], w[4]), crc_ref(b, sizeof b));
    // Each word counts: another amount of memory, disk or processor differs.
    EXPECT_NE(hwsig(w[0], w[1], w[2], w[3], w[4] + 1), hwsig(w[0], w[1], w[2], w[3], w[4]));
    EXPECT_NE(hwsig(0, w[1], w[2], w[3], w[4]), hwsig(w[0], w[1], w[2], w[3], w[4]));
    EXPECT_NE(hwsig(w[0], w[1], w[2] + 1, w[3], w[4]), hwsig(w[0], w[1], w[2], w[3], w[4]));
}

std::vector<u8> good_regs() {
    std::vector<u8> r(r::SIZE, 0);
    put64(r.data() + r::rsp, 0x7F000);
    put64(r.data() + r::ret, 0x101234);
    put64(r.data() + r::cr3, 0x5000);
    put64(r.data() + r::magic, REG_MAGIC);
    return r;
}

TEST(Hibfmt, RegisterBlockPlausibility) {
    EXPECT_TRUE(regs_valid(good_regs().data()));
    struct Row {
        u64 off, value;
    } bad[] = {{r::magic, REG_MAGIC ^ 1}, {r::cr3, 0x5008}, {r::rsp, 0}, {r::ret, 0}};
    for (const Row& b : bad) {
        auto r = good_regs();
        put64(r.data() + b.off, b.value);
        EXPECT_FALSE(regs_valid(r.data())) << "offset " << b.off;
    }
}

std::vector<u8> header(u64 frames, u64 fpu) {
    std::vector<u8> h(BLOCK, 0);
    std::memcpy(h.data(), "VESKHIB", 8);
    put64(h.data() + h::version, VERSION);
    put64(h.data() + h::frames, frames);
    put64(h.data() + h::fpu_size, fpu);
    return h;
}

TEST(Hibfmt, HeaderChecks) {
    EXPECT_EQ(get64(header(0, 0).data()), MAGIC);
    EXPECT_EQ(check_header(header(3, 512).data()), WHY_OK);
    std::vector<u8> blank(BLOCK, 0);
    EXPECT_EQ(check_header(blank.data()), WHY_NONE);
    auto v1 = header(3, 512);
    put64(v1.data() + h::version, 1);
    EXPECT_EQ(check_header(v1.data()), WHY_VERSION);
    // Sizes the reader must never follow: more than the area, an FPU area
    // larger than its copy.
    EXPECT_EQ(check_header(header(116, 512).data()), WHY_CRC);
    EXPECT_EQ(check_header(header(1, 4097).data()), WHY_CRC);
    EXPECT_EQ(check_header(header(~0ull, 0).data()), WHY_CRC);
}

// Two machines' secrets.
const u8 KEY_A[KEY_LEN] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                           17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const u8 KEY_B[KEY_LEN] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                           17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 33};

std::vector<u8> seal_of(const std::vector<std::vector<u8>>& blocks, std::vector<u8> hdr, const u8* key = KEY_A) {
    blake2b_state st;
    seal_start(&st, key);
    for (const auto& b : blocks) seal_feed(&st, b.data());
    seal_header(&st, hdr.data(), h::seal);
    std::vector<u8> out(h::SEAL_LEN);
    seal_end(&st, out.data());
    return out;
}

bool holds(const std::vector<std::vector<u8>>& blocks, const std::vector<u8>& hdr, const u8* key = KEY_A) {
    blake2b_state st;
    seal_start(&st, key);
    for (const auto& b : blocks) seal_feed(&st, b.data());
    seal_header(&st, hdr.data(), h::seal);
    return seal_holds(&st, hdr.data() + h::seal);
}

TEST(Hibfmt, SealCoversBlocksAndHeader) {
    std::vector<std::vector<u8>> blocks(3, std::vector<u8>(BLOCK));
    for (size_t i = 0; i < 3; ++i)
        for (size_t k = 0; k < BLOCK; ++k) blocks[i][k] = static_cast<u8>(i * 31 + k);
    auto hdr = header(0, 0);
    auto seal = seal_of(blocks, hdr);
    std::memcpy(hdr.data() + h::seal, seal.data(), seal.size());
    EXPECT_TRUE(holds(blocks, hdr));

    // One bit anywhere, in a block or in the header, breaks it.
    for (size_t i = 0; i < 3; ++i) {
        auto b = blocks;
        b[i][200] ^= 0x04;
        EXPECT_FALSE(holds(b, hdr)) << "block " << i;
    }
    auto h2 = hdr;
    h2[h::hwsig] ^= 1;
    EXPECT_FALSE(holds(blocks, h2));
    auto h3 = hdr;
    h3[h::seal + 5] ^= 0x80;
    EXPECT_FALSE(holds(blocks, h3));
    // Blocks in another order are another image.
    std::vector<std::vector<u8>> swapped = {blocks[1], blocks[0], blocks[2]};
    EXPECT_FALSE(holds(swapped, hdr));
    // Another machine's secret, one bit apart, neither makes nor takes it.
    EXPECT_FALSE(holds(blocks, hdr, KEY_B));
    EXPECT_NE(seal_of(blocks, header(0, 0), KEY_B), seal);
    // The image's number is sealed like any header word.
    auto h4 = hdr;
    h4[h::serial] ^= 1;
    EXPECT_FALSE(holds(blocks, h4));

    // The seal is keyed: anyone can compute the plain hash, not this.
    blake2b_state st;
    blake2b::blake2b_new_keyed(&st, nullptr, 0, h::SEAL_LEN);
    for (const auto& b : blocks) blake2b::blake2b_update(&st, b.data(), BLOCK);
    auto z = header(0, 0);
    blake2b::blake2b_update(&st, z.data(), BLOCK);
    u8 plain[32];
    blake2b::blake2b_final(&st, plain);
    EXPECT_NE(std::memcmp(plain, seal.data(), 32), 0);
    // And it is the keyed BLAKE2b-256 of the blocks and the zero-sealed header.
    u8 key_check[32];
    std::vector<u8> all;
    for (const auto& b : blocks) all.insert(all.end(), b.begin(), b.end());
    all.insert(all.end(), z.begin(), z.end());
    blake2b::blake2b_keyed(KEY_A, 32, all.data(), all.size(), key_check, 32);
    EXPECT_EQ(std::memcmp(key_check, seal.data(), 32), 0);
}

TEST(Hibfmt, KernelStackChecks) {
    const u64 kend = 0x400000, ram = 0x10000000;
    struct Row {
        u64 low, top, sp;
        bool ok;
    } rows[] = {
        {0x800000, 0x810000, 0x80FF00, true},
        {0x800000, 0x810000, 0x800000, true},
        {0x800000, 0x810000, 0x810000, false},   // sp at the top: nothing was saved
        {0x800000, 0x810000, 0x80FF04, false},   // unaligned sp
        {0x800008, 0x810008, 0x80FF00, false},   // unaligned stack
        {0x800000, 0x820000, 0x80FF00, false},   // not the 64 KiB of a kernel stack
        {0x400000, 0x410000, 0x40FF00, false},   // guard page inside the kernel
        {0x401000, 0x411000, 0x410F00, true},    // guard page just above it
        {0xFFF0000, 0x10000000, 0xFFFFF00, true},
        {0xFFF1000, 0x10001000, 0x10000F00, false},  // runs past RAM
        {0, 0x10000, 0x8000, false},
        {0xFFFFFFFFFFFF0000ull, 0, 0xFFFFFFFFFFFF0100ull, false},
    };
    for (const Row& r : rows) EXPECT_EQ(kstack_ok(r.low, r.top, r.sp, kend, ram), r.ok) << std::hex << r.low;
}

TEST(Hibfmt, PageChecks) {
    const u64 ram = 0x10000000;
    struct Row {
        u64 va, frame;
        bool ok;
    } rows[] = {
        {0x40000000, 0x2000000, true},  {0x4C5FF000, 0x2000000, true},  {0x4C600000, 0x2000000, false},
        {0x3FFFF000, 0x2000000, false}, {0x40000800, 0x2000000, false}, {0x40000000, 0x2000800, false},
        {0x40000000, 0, false},         {0x40000000, ram, false},       {0x40000000, ram - 4096, true},
        {0xFFFF800000000000ull, 0x2000000, false},
    };
    for (const Row& r : rows) EXPECT_EQ(page_ok(r.va, r.frame, ram), r.ok) << std::hex << r.va << " " << r.frame;
}

}  // namespace
