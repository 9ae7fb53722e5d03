// Frame allocator, identity-map growth and kernel heap on a fake physical
// arena: low host memory mapped at a fixed address, so the "physical"
// addresses the loader's records name are real, writable host addresses
// that the start-up bitmap (the first 512 MiB) covers.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "kernel/start/kmain.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/modewords.hpp"
#include "kernel/serial.hpp"
#include "kernel/sync/atomic.hpp"
#include "tests/host/fake/arena.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

using fake::Arena;
using fake::r64;
using fake::w32;
using fake::w64;

// Byte sizes. F is the frame size that every frame address and frame count below is built from.
constexpr u64 KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;
constexpr u64 F = 4096;


// One memory-map entry. Bases are offsets into the arena unless `absolute`.
struct Region {
    u64 base;
    u64 len;
    // Type 1 is the available kind in these maps. The cases that use type 2 expect its frames to
    // stay used.
    u32 type = 1;
    bool absolute = false;
    // The record's size word. write_mbi still steps 24 bytes per record whatever it holds, so a 0
    // here tests how the scan ends its walk.
    u32 size = 20;
};


class Mem : public ::testing::Test {
protected:
    static constexpr u64 ARENA_SIZE = 64 * MiB;
    // Where the loader's records and the boot page tables lie in the arena;
    // all below the kernel end, as under QEMU.
    static constexpr u64 PML4 = 0x3000, PDPT = 0x4000, KERNEL_END = 0x10000;
    // Frames above the kernel end: (64 MiB - 64 KiB) / 4096 = 16384 - 16 = 16368. This is the free
    // count after booting the whole arena.
    static constexpr u64 ARENA_FREE = (ARENA_SIZE - KERNEL_END) / F;

    // Arena offsets of the information record, the map, the module list and the command line.
    // Tests move them before calling write_mbi.
    u64 mbi_at = 0x0, mmap_at = 0x1000, mods_at = 0x2000, cmd_at = 0x5000;

    // Tests that loop over cases call this again per case, so each case starts from zeroed kernel
    // data, a fresh machine and fresh page tables.
    void SetUp() override {
        fake::reset();
        serial::state_reset();
        std::memset(k.mem, 0, layout::KDATA_SIZE);
        fake::m().kdata = k.kd();
        ASSERT_NE(arena.base(), 0u) << "no low host address range for the fake physical arena";
        // The boot stub's tables: PML4[0] -> PDPT, PDPT[0] = GiB 0 (present).
        fake::m().cr3 = a(PML4);
        // The PDPT is zeroed, so later tests can read entries 1 to 3 as empty unless growth wrote
        // them.
        std::memset(reinterpret_cast<void*>(a(PDPT)), 0, F);
        w64(a(PML4), a(PDPT) | 3);
        w64(a(PDPT), 0x5000 | 3);
    }

    // Arena offset to host address. That address is also what the kernel code treats as physical.
    u64 a(u64 off) const { return arena.base() + off; }
    Kd kd() const { return k.kd(); }
    // Reads one word of kernel state at a layout offset.
    u64 word(u64 off) const { return kstate::get(kd(), off); }
    u64 bitmap() const { return word(layout::MEM_BITMAP); }
    // Whether the bitmap marks the frame that holds addr as used.
    bool used(u64 addr) const { return mem::bit_get(bitmap(), addr / F); }
    // Counts free bits over frames_total on its own, apart from the kept free counter. Tests
    // compare the two after every change.
    u64 recount() const { return mem::count_free(bitmap(), mem::frames_total(kd())); }

    // The multiboot record: flags, memory map, command line, modules.
    void write_mbi(const std::vector<Region>& map, u32 flags = 0x40) {
        // The record lies at mbi_at. Its first 120 bytes are zeroed so only the fields written
        // here are set.
        u64 mbi = a(mbi_at);
        std::memset(reinterpret_cast<void*>(mbi), 0, 120);
        // The flags word. 0x40 marks the map fields valid under the multiboot layout, 0x04 the
        // command line and 0x08 the modules.
        w32(mbi, flags);
        u64 p = a(mmap_at);
        for (const Region& r : map) {
            // Each record holds a size word, the base at +4, the length at +12 and the type at
            // +20, 24 bytes in all.
            w32(p, r.size);
            w64(p + 4, r.absolute ? r.base : a(r.base));
            w64(p + 12, r.len);
            w32(p + 20, r.type);
            p += 24;
        }
        // The map length at +44 and its address at +48. Both are 32-bit, so the arena must lie
        // below 4 GiB.
        w32(mbi + 44, static_cast<u32>(p - a(mmap_at)));
        w32(mbi + 48, static_cast<u32>(a(mmap_at)));
    }
    // Returns the number of map records walked. The kernel end defaults to the arena's KERNEL_END.
    u64 scan(u64 kernel_end_off = KERNEL_END) { return mem::scan(kd(), a(mbi_at), a(kernel_end_off)); }
    void boot(const std::vector<Region>& map, u32 flags = 0x40) {
        write_mbi(map, flags);
        scan();
        // reserve_init sets the user reserve from the frames the scan covered, so it must come
        // after the scan.
        mem::reserve_init(kd());
    }
    void boot_arena() { boot({{0, ARENA_SIZE}}); }

    // Called after allocator work: the memory lock must be released and the free counter must
    // still match the bitmap.
    void expect_unlocked() {
        EXPECT_EQ(atomic::lock_owner(atomic::LOCK_MEM), 0u);
        EXPECT_EQ(recount(), mem::frames_free(kd()));
    }

    // Declared before k and built first. Its constructor picks the low host range whose base SetUp
    // checks.
    Arena arena{ARENA_SIZE};
    fake::Kdata k;
};

// ---- The scan of the memory map ----

struct ScanCase {
    const char* name;
    std::vector<Region> map;
    u32 flags;
    // usable adds the lengths of available records; top is the highest end among them.
    u64 entries, usable, top_off;  // top as an arena offset (0: none)
    u64 free;
    std::vector<u64> used_at, free_at;  // arena offsets
};

TEST_F(Mem, ScanOfTheMemoryMap) {
    // Worked numbers. The holes case frees 256 frames per MiB region, 512 in all, with the top at
    // 5 MiB. In the unsorted case the 4 MiB and 1 MiB regions give 1280 frames, and the 8 type-2
    // frames inside them stay used though listed first: 1272. Usable counts the overlap twice. The
    // straddling region frees only its 2 whole frames. Below the kernel end, 512 - 16 = 496.
    const ScanCase cases[] = {
        {"whole arena", {{0, ARENA_SIZE}}, 0x40, 1, ARENA_SIZE, ARENA_SIZE, ARENA_FREE,
         {0, KERNEL_END - F}, {KERNEL_END, ARENA_SIZE - F}},
        {"holes between regions",
         {{1 * MiB, 1 * MiB}, {4 * MiB, 1 * MiB}}, 0x40, 2, 2 * MiB, 5 * MiB, 512,
         {1 * MiB - F, 2 * MiB, 3 * MiB, 5 * MiB}, {1 * MiB, 2 * MiB - F, 4 * MiB, 5 * MiB - F}},
        {"unsorted, overlapping, unavailable inside available",
         {{5 * MiB, 8 * F, 2}, {4 * MiB, 4 * MiB}, {1 * MiB, 1 * MiB}, {1 * MiB + 0x800, 16 * F}},
         0x40, 4, 5 * MiB + 16 * F, 8 * MiB, 1280 - 8,
         {5 * MiB, 5 * MiB + 7 * F, 3 * MiB}, {5 * MiB - F, 5 * MiB + 8 * F, 1 * MiB, 2 * MiB - F}},
        {"region straddling frame boundaries",
         {{1 * MiB + 0x800, 3 * F}}, 0x40, 1, 3 * F, 1 * MiB + 0x800 + 3 * F, 2,
         {1 * MiB, 1 * MiB + 3 * F}, {1 * MiB + F, 1 * MiB + 2 * F}},
        {"available memory below the kernel end stays used",
         {{2 * MiB, 1 * MiB}, {0, 1 * MiB}}, 0x40, 2, 2 * MiB, 3 * MiB, 512 - KERNEL_END / F,
         {0, KERNEL_END - F}, {KERNEL_END, 2 * MiB}},
        {"a size word of 0 ends the walk",
         {{1 * MiB, 1 * MiB}, {2 * MiB, 1 * MiB, 1, false, 0}, {3 * MiB, 1 * MiB}}, 0x40, 2, 2 * MiB,
         3 * MiB, 512, {3 * MiB}, {1 * MiB, 2 * MiB}},
        {"no memory map", {{0, ARENA_SIZE}}, 0, 0, 0, 0, 0, {}, {}},
    };
    // The size-0 case still counts its record (usable 2 MiB, top 3 MiB), but the region after it
    // at 3 MiB is never reached.
    for (const ScanCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        write_mbi(c.map, c.flags);
        EXPECT_EQ(scan(), c.entries);
        EXPECT_EQ(word(layout::MEM_USABLE), c.usable);
        EXPECT_EQ(word(layout::MEM_TOP), c.top_off ? a(c.top_off) : 0);
        // Whatever the map says, these maps stay within the start-up state: 512 MiB of frames, the
        // bitmap inside kernel data, 1 GiB mapped.
        EXPECT_EQ(mem::frames_total(kd()), mem::BOOT_FRAMES);
        EXPECT_EQ(mem::bitmap_octets(kd()), mem::BOOT_BITMAP_BYTES);
        EXPECT_EQ(mem::mapped_gib(kd()), 1u);
        EXPECT_EQ(bitmap(), kd() + layout::FRAME_BITMAP);
        EXPECT_EQ(mem::frames_free(kd()), c.free);
        EXPECT_EQ(recount(), c.free);
        for (u64 off : c.used_at) EXPECT_TRUE(used(a(off))) << std::hex << off;
        for (u64 off : c.free_at) EXPECT_FALSE(used(a(off))) << std::hex << off;
        // Without the map flag nothing is free, so even the first allocation fails.
        if (c.free == 0) EXPECT_EQ(mem::frame_alloc(kd()), 0u);
    }
}

TEST_F(Mem, FrameZeroIsNeverHandedOutEvenWithoutAKernelBelowIt) {
    // Address 0 is "no frame"; a map that offers it must not make it one.
    mbi_at = 0x1000;
    // The records move off frame 0, and the kernel end passed below is 0, so nothing else claims
    // the low frames.
    mmap_at = 0x2000;
    write_mbi({{0, 1 * MiB}});
    u64 entry = a(mmap_at);
    // Rewrites the record as an absolute range, physical 0 to 64 KiB, that is 16 frames.
    w64(entry + 4, 0);  // the region starts at physical 0
    w64(entry + 12, 16 * F);
    mem::scan(kd(), a(mbi_at), 0);
    EXPECT_TRUE(mem::bit_get(bitmap(), 0));
    // The AP start page and the ACPI mailbox page stay used as well.
    EXPECT_TRUE(used(0x8000));
    EXPECT_TRUE(used(0x9000));
    // 16 frames minus frame 0, 0x8000 and 0x9000 leave 13.
    EXPECT_EQ(mem::frames_free(kd()), 13u);
    for (int i = 0; i < 13; ++i) {
        u64 f = mem::frame_alloc(kd());
        EXPECT_NE(f, 0u);
        EXPECT_NE(f, 0x8000u);
        EXPECT_NE(f, 0x9000u);
    }
    // After the 13, the pool is empty, and the three kept frames were never among them.
    EXPECT_EQ(mem::frame_alloc(kd()), 0u);
    EXPECT_EQ(mem::frames_free(kd()), 0u);
}

TEST_F(Mem, LoaderRecordsModulesAndCommandLineStayUsed) {
    // QEMU puts the module list, the strings and the modules after the kernel.
    mods_at = 2 * MiB + 0x800;
    cmd_at = 1 * MiB + 0xFFC;  // "k vesk" crosses into the next frame
    mmap_at = 6 * MiB;
    mbi_at = 5 * MiB + 0x800;  // not frame-aligned: its 4096 bytes touch two frames
    // The flags set map, command line and module list valid, so the scan reserves all three
    // besides the record and the map.
    write_mbi({{0, ARENA_SIZE}}, 0x40 | 0x08 | 0x04);
    u64 mbi = a(mbi_at);
    std::strcpy(reinterpret_cast<char*>(a(cmd_at)), "k vesk");
    // Command line address at +16, module count at +20, module list address at +24. Each module
    // entry is 16 bytes: start, end, string.
    w32(mbi + 16, static_cast<u32>(a(cmd_at)));
    w32(mbi + 20, 2);
    w32(mbi + 24, static_cast<u32>(a(mods_at)));
    u64 m0 = a(mods_at), m1 = m0 + 16;
    w32(m0, static_cast<u32>(a(3 * MiB + 0x100)));
    w32(m0 + 4, static_cast<u32>(a(3 * MiB + 0x100 + 5 * F)));
    w32(m0 + 8, static_cast<u32>(a(4 * MiB - 3)));  // module string across a frame boundary
    std::strcpy(reinterpret_cast<char*>(a(4 * MiB - 3)), "rootfs");
    w32(m1, static_cast<u32>(a(7 * MiB)));  // start not below end: nothing reserved
    w32(m1 + 4, static_cast<u32>(a(7 * MiB)));
    // A string address of 0 reserves no string frame either.
    w32(m1 + 8, 0);
    scan();

    const u64 used_at[] = {1 * MiB, 1 * MiB + F, 2 * MiB, 3 * MiB, 3 * MiB + 5 * F,
                           4 * MiB - F, 4 * MiB, 5 * MiB, 5 * MiB + F, 6 * MiB};
    const u64 free_at[] = {1 * MiB - F, 1 * MiB + 2 * F, 2 * MiB - F, 2 * MiB + F, 3 * MiB - F,
                           3 * MiB + 6 * F, 4 * MiB + F, 5 * MiB + 2 * F, 6 * MiB + F, 7 * MiB};
    for (u64 off : used_at) EXPECT_TRUE(used(a(off))) << std::hex << off;
    for (u64 off : free_at) EXPECT_FALSE(used(a(off))) << std::hex << off;
    // cmdline 2 + list 1 + module 6 + string 2 + information 2 + map 1
    EXPECT_EQ(mem::frames_free(kd()), ARENA_FREE - 14);
    EXPECT_EQ(recount(), mem::frames_free(kd()));

    // The command line and modules are read back from the same record the scan used.
    EXPECT_EQ(mem::cmdline(mbi), a(cmd_at));
    EXPECT_EQ(mem::mods(mbi), 2u);
    EXPECT_EQ(mem::mod_start(mbi, 0), a(3 * MiB + 0x100));
    EXPECT_EQ(mem::mod_end(mbi, 0), a(3 * MiB + 0x100 + 5 * F));
    // Index 2 is past the count of 2, so both accessors give 0.
    EXPECT_EQ(mem::mod_start(mbi, 2), 0u);
    EXPECT_EQ(mem::mod_end(mbi, 2), 0u);
    // With the command line and module bits cleared, the accessors give 0 though the fields still
    // hold their values.
    w32(mbi, 0x40);
    EXPECT_EQ(mem::cmdline(mbi), 0u);
    EXPECT_EQ(mem::mods(mbi), 0u);
    EXPECT_EQ(mem::mod_start(mbi, 0), 0u);
    EXPECT_EQ(mem::mod_end(mbi, 0), 0u);
}

TEST_F(Mem, HostileSumsInTheMapStopNothing) {
    // Overflowing ends saturate; a top beyond 512 GiB maps 512 GiB and the
    // bitmap then covers 134,217,728 frames from a 4,096-frame run.
    boot({{0, ARENA_SIZE},
          {~0ull - 0xFFF, 0x2000, 1, true},
          {1ull << 63, 1ull << 63, 1, true},
          {1ull << 63, 1ull << 63, 1, true},
          {~0ull - 0xFFF, ~0ull, 2, true}});
    // The 1<<63 lengths summed twice would wrap; the sums saturate at the top value.
    EXPECT_EQ(word(layout::MEM_USABLE), ~0ull);
    EXPECT_EQ(word(layout::MEM_TOP), ~0ull);
    EXPECT_EQ(mem::mapped_gib(kd()), 512u);
    // 512 GiB / 4 KiB = 134217728 frames. The bitmap is that / 8 = 16 MiB, which is 4096 frames.
    EXPECT_EQ(mem::frames_total(kd()), 134217728u);
    EXPECT_EQ(mem::bitmap_octets(kd()), 16u * MiB);
    // The arena pays 511 page directories (GiB 1 to 511) and the 4096-frame bitmap. The regions
    // near 2^63 and the top lie past 512 GiB, outside the bitmap, so they add no free frames.
    EXPECT_EQ(mem::frames_free(kd()), ARENA_FREE - 511 - 4096);
    EXPECT_EQ(recount(), mem::frames_free(kd()));
    // The device windows lie in GiB 0: their frames are not handed out.
    EXPECT_TRUE(mem::bit_get(bitmap(), mem::DEVICE_WINDOWS / F));
}

// ---- Growing the identity map and the bitmap ----

TEST_F(Mem, GrowthToThreeGibMapsAndCoversItAndKeepsTheDeviceWindowsUsed) {
    // Available memory: the arena, 512 MiB to 1 GiB, and 2 to 3 GiB. 1 to 2 GiB is absent.
    boot({{0, ARENA_SIZE}, {512 * MiB, 512 * MiB, 1, true}, {2 * GiB, 1 * GiB, 1, true}});
    EXPECT_EQ(word(layout::MEM_TOP), 3 * GiB);
    EXPECT_EQ(mem::mapped_gib(kd()), 3u);
    // 3 GiB / 4 KiB = 786432 frames. The bitmap is 98304 bytes, which is 24 frames.
    EXPECT_EQ(mem::frames_total(kd()), 786432u);
    EXPECT_EQ(mem::bitmap_octets(kd()), 98304u);

    // Two page directories by next fit, then the 24-frame run by first fit.
    u64 pd1 = a(KERNEL_END), pd2 = a(KERNEL_END + F);
    // PDPT entries 1 and 2 receive the new directories. Entry 3 stays empty, because nothing
    // reaches beyond 3 GiB.
    EXPECT_EQ(r64(a(PDPT) + 8), pd1 | 3);
    EXPECT_EQ(r64(a(PDPT) + 16), pd2 | 3);
    EXPECT_EQ(r64(a(PDPT) + 24), 0u);
    EXPECT_EQ(r64(pd1), 1 * GiB | 0x83);
    EXPECT_EQ(r64(pd1 + 8), (1 * GiB + 2 * MiB) | 0x83);
    // The last entry of the second directory maps 3 GiB - 2 MiB, so each directory fills all 512
    // entries of its GiB in 2 MiB steps.
    EXPECT_EQ(r64(pd2 + 511 * 8), (3 * GiB - 2 * MiB) | 0x83);
    EXPECT_EQ(fake::m().cr3, a(PML4));
    // The grown bitmap follows the two directories at the kernel end.
    EXPECT_EQ(bitmap(), a(KERNEL_END + 2 * F));

    // Old allocations carried over; memory above 512 MiB released, except
    // the 32 MiB under the device windows.
    for (u64 x : {pd1, pd2, bitmap(), bitmap() + 23 * F}) EXPECT_TRUE(used(x));
    // Frame 24 from the bitmap start is past its 24-frame run.
    EXPECT_FALSE(used(bitmap() + 24 * F));
    EXPECT_FALSE(used(512 * MiB));
    EXPECT_FALSE(used(mem::DEVICE_WINDOWS - F));
    EXPECT_TRUE(used(mem::DEVICE_WINDOWS));
    EXPECT_TRUE(used(mem::DEVICE_WINDOWS_END - F));
    // 1 to 2 GiB is not in the map, so it stays used though now covered.
    EXPECT_TRUE(used(1 * GiB));
    EXPECT_FALSE(used(2 * GiB));
    EXPECT_FALSE(used(3 * GiB - F));
    u64 window_free = (mem::DEVICE_WINDOWS - 512 * MiB) / F;
    // The arena loses 2 directories and 24 bitmap frames. It gains the frames from 512 MiB up to
    // the device windows, plus 262144 frames for 2 to 3 GiB.
    EXPECT_EQ(mem::frames_free(kd()), ARENA_FREE - 2 - 24 + window_free + 262144);
    EXPECT_EQ(recount(), mem::frames_free(kd()));
    // The reserve is set from the frames now covered, not the start-up 131072.
    EXPECT_EQ(word(layout::MEM_USER_RESERVE), 512u);
}

TEST_F(Mem, GrowthStopsWhereFramesRunOut) {
    // Two free frames: GiB 1 and 2 get directories, GiB 3 none; no frames are
    // left for a grown bitmap, so the start-up bitmap stays.
    boot({{KERNEL_END, 2 * F}, {3 * GiB, 1 * GiB, 1, true}});
    // Counted as GiB 0 to 2. The region at 3 GiB gets no directory, since the two frames went to
    // GiB 1 and 2.
    EXPECT_EQ(mem::mapped_gib(kd()), 3u);
    EXPECT_EQ(r64(a(PDPT) + 24), 0u);
    EXPECT_EQ(mem::frames_total(kd()), mem::BOOT_FRAMES);
    EXPECT_EQ(mem::bitmap_octets(kd()), mem::BOOT_BITMAP_BYTES);
    EXPECT_EQ(bitmap(), kd() + layout::FRAME_BITMAP);
    // Both free frames went into directories, so nothing is left to hand out.
    EXPECT_EQ(mem::frames_free(kd()), 0u);
    EXPECT_EQ(mem::frame_alloc(kd()), 0u);
}

TEST_F(Mem, AnIdentityMapWithoutTableStaysOneGib) {
    // Clearing PML4[0] leaves no PDPT to grow into, so the region at 2 GiB is never mapped.
    w64(a(PML4), 0);
    boot({{0, ARENA_SIZE}, {2 * GiB, 1 * GiB, 1, true}});
    EXPECT_EQ(mem::mapped_gib(kd()), 1u);
    // The bitmap never describes memory the kernel cannot reach: 1 GiB.
    EXPECT_EQ(mem::frames_total(kd()), 262144u);
    // The 1 GiB bitmap is 262144 / 8 = 32768 bytes. It takes 8 arena frames.
    EXPECT_EQ(mem::frames_free(kd()), ARENA_FREE - 8);
}

// ---- The kernel's address of physical memory ----

TEST_F(Mem, KvaIsTheIdentityInTheFirstGibAndTheDirectMapAbove) {
    constexpr u64 D = mem::DIRECT_BASE, LOW = mem::LOW_END;
    struct Case {
        u64 phys, len, want;
    };
    // A range lies in the identity part only if it ends within the first GiB. Otherwise it goes
    // whole through the direct map, or gives 0 if it passes DIRECT_SPAN or its end wraps.
    const Case with_direct[] = {
        {0, 1, 0},
        {0x1000, 1, 0x1000},
        {LOW - 8, 8, LOW - 8},               // last word of the first GiB
        {LOW - 8, 9, D + LOW - 8},           // a range reaching past it goes whole through the direct map
        {LOW, 1, D + LOW},
        {LOW, F, D + LOW},                   // GiB 1: the user window's identity addresses
        {5 * GiB + 0x123, 8, D + 5 * GiB + 0x123},
        {mem::DIRECT_SPAN - F, F, D + mem::DIRECT_SPAN - F},
        {mem::DIRECT_SPAN - F, F + 1, 0},    // past the one table of the direct map
        {0xFD00000000ull, 1, 0},
        {~0ull - 3, 8, 0},                   // the end would wrap
    };
    // A nonzero direct base on the fake machine switches kva to the direct-map rules.
    fake::m().direct = D;
    for (const Case& c : with_direct) EXPECT_EQ(mem::kva(c.phys, c.len), c.want) << std::hex << c.phys << "+" << c.len;
    // Without a direct map (the host), physical addresses are the kernel's own.
    fake::m().direct = 0;
    for (u64 p : {u64{0x1000}, LOW, 5 * GiB, u64{0x7FFF12345000}}) EXPECT_EQ(mem::kva(p, F), p);
}

// Kernel frames come from the first GiB only, which every space maps by
// identity; user frames from above it first.
TEST_F(Mem, KernelFramesStayLowAndUserFramesGoAbove) {
    // A hand-built bitmap at arena offset 1 MiB covers two GiB of frames, all marked used. The
    // reserve is 0, so no floor interferes.
    constexpr u64 LOW = mem::LOW_END / F, COVERED = 2 * LOW;
    u64 bm = a(0x100000);
    mem::fill8(bm, COVERED / 8, 0xFF);
    kstate::set(kd(), layout::MEM_BITMAP, bm);
    kstate::set(kd(), layout::MEM_COVERED, COVERED);
    kstate::set(kd(), layout::MEM_USER_RESERVE, 0);
    // Low free frames: 100, 101, 103 and LOW-1. High free frames: LOW+5, LOW+6 and COVERED-1. 102
    // stays used, so no two low frames are adjacent.
    const u64 free_at[] = {100, 101, 103, LOW - 1, LOW + 5, LOW + 6, COVERED - 1};
    for (u64 f : free_at) mem::bit_clear(bm, f);
    // The free counter is set by hand to match the seven cleared bits.
    kstate::set(kd(), layout::MEM_FREE, 7);

    EXPECT_EQ(mem::frame_alloc(kd()), 100 * F);
    // A user frame comes from above the first GiB while any is free there.
    EXPECT_EQ(mem::frame_alloc_user(kd(), mem::For::user), (LOW + 5) * F);
    EXPECT_EQ(mem::frame_alloc_high(kd()), (LOW + 6) * F);
    // A freed high frame comes back first; the low hint stays where it was.
    u64 low_hint = word(layout::MEM_HINT);
    mem::frame_free(kd(), (LOW + 5) * F);
    // Freeing a high frame moves only the high hint, so the next user request takes it again.
    EXPECT_EQ(word(layout::MEM_HINT_HIGH), LOW + 5);
    EXPECT_EQ(word(layout::MEM_HINT), low_hint);
    EXPECT_EQ(mem::frame_alloc_user(kd(), mem::For::user), (LOW + 5) * F);
    EXPECT_EQ(mem::frame_alloc_high(kd()), (COVERED - 1) * F);
    // Runs never reach above the first GiB, even where a long one is free.
    EXPECT_EQ(mem::frame_run(kd(), 2), 0u);
    // Ten adjacent high frames are freed, but run searches stay low, and no two low frames are
    // adjacent.
    for (u64 f = LOW + 100; f < LOW + 110; ++f) mem::frame_free(kd(), f * F);
    EXPECT_EQ(mem::frame_run(kd(), 2), 0u);
    // First fit from frame 0: 100 was taken above, so 101.
    EXPECT_EQ(mem::frame_run(kd(), 1), 101 * F);
    // With the high frames gone, user frames fall back to the first GiB.
    for (u64 i = 0; i < 10; ++i) EXPECT_GE(mem::frame_alloc_user(kd(), mem::For::user), LOW * F);
    // The ten user requests took the freed high run LOW+100 to LOW+109. Now none is left above,
    // and the user gets low frame 103.
    EXPECT_EQ(mem::frame_alloc_user(kd(), mem::For::user), 103 * F);
    // With only high frames left, the kernel gets none.
    mem::frame_free(kd(), (LOW + 7) * F);
    // LOW-1 is the last low frame. After it the kernel gets 0 though LOW+7 is free.
    EXPECT_EQ(mem::frame_alloc(kd()), (LOW - 1) * F);
    EXPECT_EQ(mem::frame_alloc(kd()), 0u);
    EXPECT_EQ(mem::frames_free(kd()), 1u);
    EXPECT_EQ(mem::frame_alloc_high(kd()), (LOW + 7) * F);
    EXPECT_EQ(mem::frames_free(kd()), 0u);
    expect_unlocked();
}

// ---- Single frames, runs, freeing ----

TEST_F(Mem, NextFitFromTheHintAndFreedFramesComeBackFirst) {
    boot_arena();
    u64 ke = a(KERNEL_END);
    // The scan leaves the hint so the search begins at the kernel end, and three allocations come
    // out in order.
    u64 x = mem::frame_alloc(kd()), y = mem::frame_alloc(kd()), z = mem::frame_alloc(kd());
    EXPECT_EQ(x, ke);
    EXPECT_EQ(y, ke + F);
    EXPECT_EQ(z, ke + 2 * F);
    // The hint records the frame index last handed out.
    EXPECT_EQ(word(layout::MEM_HINT), z / F);
    mem::frame_free(kd(), x);
    // A free pulls the hint back to the freed frame, so it is handed out first.
    EXPECT_EQ(word(layout::MEM_HINT), x / F);
    EXPECT_EQ(mem::frame_alloc(kd()), x);
    EXPECT_EQ(mem::frame_alloc(kd()), ke + 3 * F);
    // An address inside a frame frees that frame.
    mem::frame_free(kd(), y + 123);
    // Rounding down: y + 123 freed y's frame.
    EXPECT_FALSE(used(y));
    // With nothing free from the hint on, the search wraps to frame 0.
    for (u64 f = a(ARENA_SIZE / 2); f < a(ARENA_SIZE); f += F) mem::reserve_frame(kd(), f);
    // The top half of the arena is reserved and the hint points into it. The search wraps to frame
    // 0 and finds y, the lowest free frame.
    kstate::set(kd(), layout::MEM_HINT, a(ARENA_SIZE / 2) / F);
    EXPECT_EQ(mem::frame_alloc(kd()), y);
    // A hint past the bitmap also restarts at frame 0. y is taken again, so the next free frame is
    // ke + 4F.
    kstate::set(kd(), layout::MEM_HINT, ~0ull);
    EXPECT_EQ(mem::frame_alloc(kd()), ke + 4 * F);
    expect_unlocked();
}

TEST_F(Mem, RunsAreFirstFitFromFrameZeroAndLeaveTheHint) {
    boot_arena();
    u64 ke = a(KERNEL_END);
    std::vector<u64> f;
    for (int i = 0; i < 8; ++i) f.push_back(mem::frame_alloc(kd()));
    // Holes at f[1], f[2] and f[5]. f[1] and f[2] sit together but are taken singly below.
    mem::frame_free(kd(), f[1]);
    mem::frame_free(kd(), f[2]);
    mem::frame_free(kd(), f[5]);
    u64 hint = word(layout::MEM_HINT);
    u64 before = mem::frames_free(kd());
    EXPECT_EQ(mem::frame_run(kd(), 1), f[1]);
    EXPECT_EQ(mem::frame_run(kd(), 1), f[2]);
    // After f[1] and f[2] are gone, only the one-frame hole f[5] lies below the untouched frames,
    // so the run starts after the eight allocations.
    EXPECT_EQ(mem::frame_run(kd(), 2), ke + 8 * F);  // the one-frame hole is too small
    EXPECT_EQ(mem::frame_run(kd(), 1), f[5]);
    EXPECT_EQ(word(layout::MEM_HINT), hint);
    // 1 + 1 + 2 + 1 = 5 frames taken.
    EXPECT_EQ(mem::frames_free(kd()), before - 5);

    before = mem::frames_free(kd());
    // Zero, more than the bitmap, the top value, and one more than is free: each request is
    // refused without taking anything.
    EXPECT_EQ(mem::frame_run(kd(), 0), 0u);
    EXPECT_EQ(mem::frame_run(kd(), mem::frames_total(kd()) + 1), 0u);
    EXPECT_EQ(mem::frame_run(kd(), ~0ull), 0u);
    EXPECT_EQ(mem::frame_run(kd(), before + 1), 0u);
    EXPECT_EQ(mem::frames_free(kd()), before);
    // Exactly the rest of the arena, in one piece.
    EXPECT_EQ(mem::frame_run(kd(), before), ke + 10 * F);
    EXPECT_EQ(mem::frames_free(kd()), 0u);
    expect_unlocked();
}

TEST_F(Mem, FreeingWhatIsNotHeldChangesNothing) {
    boot_arena();
    u64 x = mem::frame_alloc(kd());
    mem::frame_free(kd(), x);
    u64 free = mem::frames_free(kd()), hint = word(layout::MEM_HINT);
    struct Bad {
        const char* what;
        void (*act)(Kd, u64);
    };
    // x was freed above and every frame after it is free, so the "free run" case frees only frames
    // already free. 600 MiB lies past the 512 MiB bitmap.
    const Bad bad[] = {
        {"double free", [](Kd kd, u64 x) { mem::frame_free(kd, x); }},
        {"address 0", [](Kd kd, u64) { mem::frame_free(kd, 0); }},
        {"inside frame 0", [](Kd kd, u64) { mem::frame_free(kd, 100); }},
        {"beyond the bitmap", [](Kd kd, u64) { mem::frame_free(kd, 600 * MiB); }},
        {"top address", [](Kd kd, u64) { mem::frame_free(kd, ~0ull); }},
        {"run at 0", [](Kd kd, u64) { mem::frame_free_run(kd, 0, 5); }},
        {"run of 0", [](Kd kd, u64) { mem::frame_free_run(kd, 0x7000, 0); }},
        {"free run", [](Kd kd, u64 x) { mem::frame_free_run(kd, x, 4); }},
        {"endless run", [](Kd kd, u64) { mem::frame_free_run(kd, 600 * MiB, ~0ull); }},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        // Each bad call must leave the counter, the hint and frame 0 untouched.
        b.act(kd(), x);
        EXPECT_EQ(mem::frames_free(kd()), free);
        EXPECT_EQ(word(layout::MEM_HINT), hint);
        EXPECT_TRUE(mem::bit_get(bitmap(), 0));
    }
    expect_unlocked();
}

TEST_F(Mem, FreeRunGivesBackEveryFrameAndStopsAtTheBitmapEnd) {
    // An absolute region of 4 frames just below BOOT_FRAMES, the last frames the start-up bitmap
    // covers.
    boot({{0, ARENA_SIZE}, {mem::BOOT_FRAMES * F - 4 * F, 4 * F, 1, true}});
    u64 run = mem::frame_run(kd(), 6);
    u64 free = mem::frames_free(kd());
    // An address inside the run's first frame frees from that frame on, all 6.
    mem::frame_free_run(kd(), run + 5, 6);  // an address inside its first frame
    EXPECT_EQ(mem::frames_free(kd()), free + 6);
    u64 last = mem::BOOT_FRAMES * F - 2 * F;
    // Reserving returns 1 here because the map made these two frames available.
    EXPECT_EQ(mem::reserve_frame(kd(), last), 1u);
    EXPECT_EQ(mem::reserve_frame(kd(), last + F), 1u);
    // A count of 1000 runs past the bitmap end. Only the 2 frames up to the end are freed.
    mem::frame_free_run(kd(), last, 1000);
    EXPECT_FALSE(used(last));
    EXPECT_FALSE(used(last + F));
    expect_unlocked();
}

TEST_F(Mem, ReserveFrameClaimsOnlyFreeFrames) {
    boot_arena();
    u64 free = mem::frames_free(kd()), hint = word(layout::MEM_HINT);
    u64 f = a(ARENA_SIZE / 2);
    // Returns 1 only for a frame that was free. It takes the frame off the free count without
    // moving the hint.
    EXPECT_EQ(mem::reserve_frame(kd(), f), 1u);
    EXPECT_EQ(mem::frames_free(kd()), free - 1);
    EXPECT_EQ(mem::reserve_frame(kd(), f), 0u);
    // a(0) lies below the kernel end, so it is already used. 600 MiB lies past the bitmap. Both
    // return 0.
    EXPECT_EQ(mem::reserve_frame(kd(), a(0)), 0u);
    EXPECT_EQ(mem::reserve_frame(kd(), 600 * MiB), 0u);
    EXPECT_EQ(mem::frames_free(kd()), free - 1);
    EXPECT_EQ(word(layout::MEM_HINT), hint);
    expect_unlocked();
}

TEST_F(Mem, UserReserveFromTheFramesCovered) {
    struct Case {
        u64 covered;
        bool noreserve;
        u64 reserve;
    };
    // The reserve is 64 for small counts, 100 at 5200 frames, and 512 from 26624 frames on.
    // noreserve gives 0.
    const Case cases[] = {{0, false, 64},         {3328, false, 64},    {5200, false, 100},
                          {26624, false, 512},    {131072, false, 512}, {786432, false, 512},
                          {131072, true, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.covered);
        kstate::set(kd(), layout::MEM_COVERED, c.covered);
        // A nonzero refusal count shows that reserve_init clears it.
        kstate::set(kd(), layout::MEM_USER_REFUSALS, 7);
        if (c.noreserve) kstate::mode_add(kd(), mode::noreserve);
        mem::reserve_init(kd());
        EXPECT_EQ(word(layout::MEM_USER_RESERVE), c.reserve);
        EXPECT_EQ(word(layout::MEM_USER_REFUSALS), 0u);
    }
}

// A user's work stops at the reserve, whichever way it takes frames; the
// host root's goes on into the reserve down to the quarter the kernel keeps,
// and the kernel itself takes the rest.
TEST_F(Mem, RingThreeRequestsLeaveTheReserve) {
    struct Case {
        bool noreserve;
        u64 frames, reserve, floor;
    };
    // 600 frames: the reserve is 512, and root may go down to 128, a quarter. With noreserve all
    // 40 frames are open.
    for (const Case& c : {Case{false, 600, 512, 128}, Case{true, 40, 0, 0}}) {
        SCOPED_TRACE(c.noreserve);
        SetUp();
        if (c.noreserve) kstate::mode_add(kd(), mode::noreserve);
        boot({{KERNEL_END, c.frames * F}});
        ASSERT_EQ(word(layout::MEM_USER_RESERVE), c.reserve);
        EXPECT_EQ(mem::floor_for(kd(), mem::For::user), c.reserve);
        EXPECT_EQ(mem::floor_for(kd(), mem::For::root), c.floor);
        u64 got = 0;
        while (mem::frame_alloc_user(kd(), mem::For::user) != 0) ++got;
        // 600 - 512 = 88 user frames before the reserve stops them.
        EXPECT_EQ(got, c.frames - c.reserve);
        // Only the failing request counts as a refusal; the 88 that succeeded do not.
        EXPECT_EQ(word(layout::MEM_USER_REFUSALS), 1u);
        EXPECT_EQ(mem::frame_alloc_for(kd(), mem::For::user), 0u);
        EXPECT_EQ(mem::frame_run_for(kd(), 1, mem::For::user), 0u);
        // Each refused way of taking a frame adds one more.
        EXPECT_EQ(word(layout::MEM_USER_REFUSALS), 3u);
        // Root's run is refused whole when it would pass the floor.
        u64 room = c.reserve - c.floor;
        // room is 384 in the first case and 0 with noreserve. One frame more than room is refused
        // with nothing taken.
        EXPECT_EQ(mem::frame_run_for(kd(), room + 1, mem::For::root), 0u);
        u64 taken = 0;
        if (room >= 2) {
            EXPECT_NE(mem::frame_run_for(kd(), 2, mem::For::root), 0u);
            taken = 2;
        }
        // Root alternates its two single-frame paths, so both count against the same floor.
        for (bool user_page = true;; user_page = !user_page) {
            u64 f = user_page ? mem::frame_alloc_user(kd(), mem::For::root) : mem::frame_alloc_for(kd(), mem::For::root);
            if (f == 0) break;
            ++taken;
        }
        EXPECT_EQ(taken, room);
        // The frames left are exactly those the kernel keeps below root's floor.
        EXPECT_EQ(mem::frames_free(kd()), c.floor);
        for (u64 i = 0; i < c.floor; ++i) EXPECT_NE(mem::frame_alloc(kd()), 0u);
        EXPECT_EQ(mem::frame_alloc(kd()), 0u);
        expect_unlocked();
    }
}

TEST_F(Mem, FreeCountMatchesTheBitmapAfterAnyMix) {
    boot({{0, 4 * MiB}, {5 * MiB + 0x800, 3 * MiB}, {9 * MiB, 2 * MiB}});
    // A fixed seed, so a failing step repeats.
    std::mt19937_64 rng(1234);
    std::vector<std::pair<u64, u64>> held;  // address, frames
    for (int step = 0; step < 3000; ++step) {
        // Picks 0 to 2 single frames, 3 a run, 4 a user frame, 5 a reserve of a random frame, and
        // 6 to 7 a release.
        u64 pick = rng() % 8;
        if (pick < 3) {
            if (u64 f = mem::frame_alloc(kd())) held.push_back({f, 1});
        } else if (pick == 3) {
            u64 n = rng() % 40;
            // A run of 0 returns 0 and is not recorded.
            if (u64 f = mem::frame_run(kd(), n); f != 0 && n != 0) held.push_back({f, n});
        } else if (pick == 4) {
            if (u64 f = mem::frame_alloc_user(kd(), rng() % 2 ? mem::For::user : mem::For::root)) held.push_back({f, 1});
        } else if (pick == 5) {
            // A random arena address rounded down to its frame start. It may be used already or
            // lie below the kernel end, and then reserve_frame returns 0.
            u64 f = a(rng() % ARENA_SIZE) / F * F;
            if (mem::reserve_frame(kd(), f)) held.push_back({f, 1});
        } else if (!held.empty()) {
            u64 i = rng() % held.size();
            auto [f, n] = held[i];
            if (n == 1) mem::frame_free(kd(), f);
            else mem::frame_free_run(kd(), f, n);
            // A free of an address already given back, which must change nothing.
            if (rng() % 4 == 0) mem::frame_free(kd(), f);  // a second free
            held.erase(held.begin() + static_cast<long>(i));
        }
        // The counter must match the bitmap after every step, not just at the end.
        ASSERT_EQ(recount(), mem::frames_free(kd())) << "step " << step;
    }
    EXPECT_EQ(atomic::lock_owner(atomic::LOCK_MEM), 0u);
}

TEST_F(Mem, LockSavesAndRestoresTheInterruptFlag) {
    boot_arena();
    fake::m().irq = true;
    // Returns the saved interrupt state with interrupts off and the memory lock held.
    u64 saved = mem::lock(kd());
    EXPECT_FALSE(fake::m().irq);
    EXPECT_EQ(atomic::lock_owner(atomic::LOCK_MEM), 1u);
    // The saved value restores the interrupt flag that was on before.
    mem::unlock(kd(), saved);
    EXPECT_TRUE(fake::m().irq);
    // An allocation takes and drops the lock itself and leaves the interrupt flag as it found it.
    EXPECT_NE(mem::frame_alloc(kd()), 0u);
    EXPECT_TRUE(fake::m().irq);
    EXPECT_EQ(atomic::lock_owner(atomic::LOCK_MEM), 0u);
}

TEST_F(Mem, BeforeTheScanNothingIsHandedOut) {
    // The bitmap word is still zero, so every call refuses or does nothing.
    EXPECT_EQ(mem::frame_alloc(kd()), 0u);
    EXPECT_EQ(mem::frame_run(kd(), 1), 0u);
    mem::frame_free(kd(), 0x10000);
    EXPECT_EQ(mem::reserve_frame(kd(), 0x10000), 0u);
    EXPECT_EQ(mem::frames_free(kd()), 0u);
    // No heap has been set up, so kalloc returns 0.
    EXPECT_EQ(mem::kalloc(kd(), 16), 0u);
}

// ---- Heap ----

class Heap : public Mem {
protected:
    void SetUp() override {
        Mem::SetUp();
        boot_arena();
        // The heap lies in a 64-frame run taken first fit, right at the kernel end.
        base = mem::frame_run(kd(), 64);
        mem::heap_init(kd(), base, 64 * F);
    }
    // A block's 16-byte header lies just below the address kalloc returns.
    u64 block(u64 p) const { return p - 16; }
    u64 base = 0;
};

TEST_F(Heap, BlockSizesRoundUpToSixteenPlusTheHeader) {
    // Size needed is n rounded up to 16 plus the 16-byte header, at least 32. For example, 100
    // needs 112 + 16 = 128.
    const std::pair<u64, u64> cases[] = {{0, 32}, {1, 32}, {16, 32}, {17, 48}, {24, 48}, {100, 128}, {4096, 4112}};
    for (auto [n, size] : cases) {
        u64 p = mem::kalloc(kd(), n);
        EXPECT_EQ(mem::block_size(block(p)), size) << n;
        EXPECT_EQ(mem::block_used(block(p)), 1u);
        EXPECT_EQ(p % 16, 0u);
        mem::kfree(kd(), p);
        // Each free merges the block back into the rest, leaving one block.
        EXPECT_EQ(mem::heap_blocks(kd(), false), 1u);
    }
}

TEST_F(Heap, SlackBelowAMinimalBlockStaysInside) {
    // need 80: a 96-byte block is taken whole, a 112-byte block is split.
    mem::heap_init(kd(), base, 96);
    // 64 + 16 = 80 needed. 96 - 80 = 16 is below a minimal 32-byte block, so the whole 96 is used.
    u64 p = mem::kalloc(kd(), 64);
    EXPECT_EQ(mem::block_size(block(p)), 96u);
    EXPECT_EQ(mem::heap_blocks(kd(), false), 1u);
    mem::heap_init(kd(), base, 112);
    p = mem::kalloc(kd(), 64);
    // 112 - 80 = 32 is one minimal block. It is split off free, right after the 80-byte block.
    EXPECT_EQ(mem::block_size(block(p)), 80u);
    EXPECT_EQ(mem::block_size(base + 80), 32u);
    EXPECT_EQ(mem::block_used(base + 80), 0u);
    EXPECT_EQ(mem::heap_blocks(kd(), false), 2u);
}

TEST_F(Heap, SplitReuseAndMergeInEveryOrder) {
    // Every order of the three frees must merge back to one block, so a block joins both its
    // neighbours.
    int order[3] = {0, 1, 2};
    do {
        mem::heap_init(kd(), base, 64 * F);
        // The blocks are 48, 128 and 48 bytes, laid out from the heap base, and the rest of the
        // heap is a fourth, free block.
        u64 p[3] = {mem::kalloc(kd(), 24), mem::kalloc(kd(), 100), mem::kalloc(kd(), 24)};
        EXPECT_EQ(p[0], base + 16);
        EXPECT_EQ(p[1], base + 48 + 16);
        EXPECT_EQ(p[2], base + 48 + 128 + 16);
        EXPECT_EQ(mem::heap_blocks(kd(), false), 4u);
        mem::kfree(kd(), p[1]);
        // A freed block of the right size is reused at the same address.
        EXPECT_EQ(mem::kalloc(kd(), 100), p[1]);
        for (int i : order) mem::kfree(kd(), p[i]);
        EXPECT_EQ(mem::heap_blocks(kd(), false), 1u);
        EXPECT_EQ(mem::heap_blocks(kd(), true), 0u);
        EXPECT_EQ(mem::block_size(base), 64 * F);
    } while (std::next_permutation(order, order + 3));
}

TEST_F(Heap, ExhaustionAndOversizedRequestsReturnZero) {
    std::vector<u64> got;
    while (u64 p = mem::kalloc(kd(), 4096 - 16)) got.push_back(p);
    // 4080 + 16 is one frame per block, so 64 fill the heap.
    EXPECT_EQ(got.size(), 64u);
    EXPECT_EQ(mem::heap_blocks(kd(), true), 64u);
    for (u64 p : got) mem::kfree(kd(), p);
    EXPECT_EQ(mem::kalloc(kd(), 1 * MiB), 0u);
    EXPECT_EQ(mem::kalloc(kd(), 64 * F - 16 + 1), 0u);
    // Sizes whose rounding would overflow are refused instead of wrapping into a small block.
    EXPECT_EQ(mem::kalloc(kd(), ~0ull), 0u);
    EXPECT_EQ(mem::kalloc(kd(), ~0ull - 20), 0u);
    // The largest request that fits the 64-frame block once its header is counted.
    EXPECT_EQ(mem::kalloc(kd(), 64 * F - 16), base + 16);  // the whole heap in one block
    // Freeing 0 does nothing.
    mem::kfree(kd(), 0);
    EXPECT_EQ(mem::heap_blocks(kd(), true), 1u);
    expect_unlocked();
}

TEST_F(Heap, SelfTestsPassAndPrintTheirLines) {
    u64 free = mem::frames_free(kd());
    // The frame self-test returns its frames: the free count is as before.
    EXPECT_EQ(mem::frame_selftest(kd()), 1u);
    EXPECT_EQ(mem::frames_free(kd()), free);
    EXPECT_EQ(mem::heap_selftest(kd()), 1u);
    EXPECT_EQ(mem::heap_blocks(kd(), false), 1u);
    char want[512];
    // The heap's run took the first 64 frames after the kernel end, so the test's frames start
    // past it. b is freed and taken again at the same address.
    u64 a0 = a(KERNEL_END + 64 * F);
    // The heap line: p1 sits at base + 16. p2 sits 48 bytes on, after a 48-byte block. p3 follows
    // a 128-byte block, and p2's block is reused.
    std::snprintf(want, sizeof want,
                  "frame test: a=0x%llx  b=0x%llx  c=0x%llx  again b=0x%llx  free=%llu\n"
                  "heap test: p1=0x%llx  p2=0x%llx  p3=0x%llx  reuse=0x%llx  blocks=4  1M refused=1\n",
                  (unsigned long long)a0, (unsigned long long)(a0 + F), (unsigned long long)(a0 + 2 * F),
                  (unsigned long long)(a0 + F), (unsigned long long)(free - 3), (unsigned long long)(base + 16),
                  (unsigned long long)(base + 64), (unsigned long long)(base + 192), (unsigned long long)(base + 64));
    EXPECT_EQ(fake::m().com1.sent, want);
}

TEST_F(Mem, SelfTestsFailWithoutFramesOrHeapAndWriteNothing) {
    boot({{KERNEL_END, 2 * F}});
    // With only two frames, the test fails and gives back what it took.
    EXPECT_EQ(mem::frame_selftest(kd()), 0u);
    EXPECT_EQ(mem::frames_free(kd()), 2u);
    // No heap: the blocks would be at address 0, which the test must not fill.
    EXPECT_EQ(mem::heap_selftest(kd()), 0u);
    // The heap line is still printed, with zeros, and the 1 MiB refusal is reported.
    EXPECT_NE(fake::m().com1.sent.find("heap test: p1=0x0  p2=0x0  p3=0x0  reuse=0x0  blocks=0  1M refused=1\n"),
              std::string::npos);
}

TEST_F(Mem, MemoryStagePrintsItsLines) {
    const char* cmd = "k vesk";
    mods_at = 0x2000;
    cmd_at = KERNEL_END;  // right after the kernel, as QEMU places it
    // 0 to 0x9FC00 is available, then 0x400 is unavailable, then the whole arena again.
    write_mbi({{0, 0x9FC00}, {0x9FC00, 0x400, 2}, {0, ARENA_SIZE}}, 0x40 | 0x04);
    std::strcpy(reinterpret_cast<char*>(a(cmd_at)), cmd);
    w32(a(mbi_at) + 16, static_cast<u32>(a(cmd_at)));
    // Runs the memory stage as the kernel start does: scan, growth, heap, self-tests, and the
    // printed lines.
    kmain::memory(kd(), a(mbi_at), a(KERNEL_END));

    u64 free = ARENA_FREE - 2;  // the command line's frame, the unavailable one
    // The heap follows the command line's frame at the kernel end and is 64 frames, 262144 bytes.
    u64 heap = a(KERNEL_END + F);
    std::string log = fake::m().com1.sent;
    char want[256];
    // Usable counts the two available records, overlap included: (0x9FC00 + 64 MiB) / 1024 KiB.
    std::snprintf(want, sizeof want, "kernel end: 0x%llx\nmmap: 3 entries, %llu KiB usable, top=0x%llx\n",
                  (unsigned long long)a(KERNEL_END), (unsigned long long)((0x9FC00 + ARENA_SIZE) / 1024),
                  (unsigned long long)a(ARENA_SIZE));
    EXPECT_EQ(log.substr(0, std::strlen(want)), want);
    std::snprintf(want, sizeof want,
                  "frames: 131072 covered, %llu free\nmem: bitmap=16384 octets  mapped=1 GiB  of 1 GiB\n",
                  (unsigned long long)free);
    EXPECT_NE(log.find(want), std::string::npos) << log;
    std::snprintf(want, sizeof want, "heap: 0x%llx  size=262144\n", (unsigned long long)heap);
    EXPECT_NE(log.find(want), std::string::npos) << log;
    EXPECT_NE(log.find("\nframe test: ok\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\nheap test: ok\n"), std::string::npos) << log;
    // The reserved command line must survive the stage untouched.
    EXPECT_STREQ(reinterpret_cast<const char*>(a(cmd_at)), cmd);
    EXPECT_EQ(word(layout::MEM_USER_RESERVE), 512u);
}

// ---- Stress run and high-frame probe ----

TEST_F(Mem, StressRunTakesChecksAndGivesBackEveryFrame) {
    struct Case {
        u64 frames, limit, got;
    };
    // With 300 frames the run stops at the limit of 100. With 50, it takes all 50.
    for (const Case& c : {Case{300, 100, 100}, Case{50, 200, 50}}) {
        SCOPED_TRACE(c.limit);
        SetUp();
        boot({{KERNEL_END, c.frames * F}});
        // Frames come from the kernel end in order, so the highest one taken is KERNEL_END + (got
        // - 1) frames.
        EXPECT_EQ(mem::stress(kd(), c.limit), 1u);
        EXPECT_EQ(word(layout::MEM_STRESS_GOT), c.got);
        EXPECT_EQ(word(layout::MEM_STRESS_HIGH), a(KERNEL_END + (c.got - 1) * F));
        EXPECT_EQ(word(layout::MEM_STRESS_BEFORE), c.frames);
        // The free count at its lowest, while all got frames are held.
        EXPECT_EQ(word(layout::MEM_STRESS_LOW), c.frames - c.got);
        EXPECT_EQ(word(layout::MEM_STRESS_BAD), 0u);
        EXPECT_EQ(word(layout::MEM_STRESS_SEEN), c.got);
        EXPECT_EQ(word(layout::MEM_STRESS_AFTER), c.frames);
        expect_unlocked();
    }
}

TEST_F(Mem, ProbeWritesTheHighestFreeFrameAndLeavesTheBitmap) {
    boot_arena();
    u64 top = a(ARENA_SIZE - F);
    // The top frame is reserved, so the highest free frame is the one below it.
    mem::reserve_frame(kd(), top);
    u64 free = mem::frames_free(kd());
    std::vector<u8> before(mem::bitmap_octets(kd()));
    std::memcpy(before.data(), reinterpret_cast<void*>(bitmap()), before.size());
    // The probe writes into that frame without allocating it. The bitmap copy is compared
    // afterwards.
    EXPECT_EQ(mem::probe_high(kd()), 1u);
    EXPECT_EQ(word(layout::MEM_PROBE_ADDR), top - F);
    // The frame's first word holds a fixed pattern, and its last word holds the frame address
    // combined with a second fixed value.
    EXPECT_EQ(r64(top - F), 0xDEADBEEFCAFEBABEull);
    EXPECT_EQ(r64(top - 8), (top - F) ^ 0x5A5A5A5A5A5A5A5Aull);
    EXPECT_EQ(std::memcmp(before.data(), reinterpret_cast<void*>(bitmap()), before.size()), 0);
    EXPECT_EQ(mem::frames_free(kd()), free);
}

TEST_F(Mem, ProbeFindsNothingWithoutFreeFrames) {
    // A zero-length region leaves no free frame, so the probe writes nothing and stores 0.
    boot({{KERNEL_END, 0}});
    EXPECT_EQ(mem::probe_high(kd()), 0u);
    EXPECT_EQ(word(layout::MEM_PROBE_ADDR), 0u);
}

}  // namespace
