// The sleep measurement on QEMU's pc DSDT and on hand-built FADTs, FACSs and
// sleep packages; the place of a sleep image on MBR and GPT disks; the disk
// test image written, read back, damaged and refused on a fake ATA drive.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/acpi/aml.hpp"
#include "kernel/block/blk.hpp"
#include "kernel/pwr/susp.hpp"
#include "kernel/serial.hpp"
#include "tests/host/acpi/firmware.hpp"
#include "tests/host/fake/ata_fake.hpp"

namespace {

// FACS and FACS2 are two separate FACS places, so a case can tell from the chosen address, and
// from the hardware signature written at each, which FADT pointer the measurement followed.
constexpr u64 DSDT = 0x7FE0040, FACS = 0x7FD0000, FACS2 = 0x7FD1000;

// Everything the kernel wrote to the fake COM1 since the last serial reset; tests search it for
// report lines.
std::string out() { return fake::m().com1.sent; }

// CRC-32 of IEEE 802.3, bit by bit.
u64 crc32(u64, const u8* p, u64 n) {
    // Reflected CRC-32 with polynomial 0xEDB88320, all-ones start and a final inversion; the first
    // parameter is ignored, so every call is a fresh CRC of p[0..n), e.g. "123456789" gives
    // 0xCBF43926.
    u32 c = 0xFFFFFFFF;
    for (u64 i = 0; i < n; ++i) {
        c ^= p[i];
        // One step per bit: shift right, and fold in the polynomial whenever the bit shifted out
        // was 1.
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
    return c ^ 0xFFFFFFFF;
}

// A DSDT of the given AML body, at DSDT.
std::vector<u8> dsdt_of(const std::vector<u8>& body) {
    // A zeroed 36-byte ACPI header: signature, revision 2 at byte 8, the body behind it, then the
    // length at byte 4 once the final size is known.
    std::vector<u8> t(36, 0);
    std::memcpy(t.data(), "DSDT", 4);
    t[8] = 2;
    t.insert(t.end(), body.begin(), body.end());
    u32 len = static_cast<u32>(t.size());
    std::memcpy(t.data() + 4, &len, 4);
    u8 sum = 0;
    for (u8 b : t) sum = static_cast<u8>(sum + b);
    // Byte 9 was still zero when summed, so storing the negated sum makes all bytes add to zero
    // mod 256; a sum of 0x37 stores 0xC9.
    t[9] = static_cast<u8>(-sum);
    return t;
}

// Name (nm, Package (n) {elements as ByteConst}).
std::vector<u8> pkg(const char* nm, const std::vector<u8>& elems) {
    // NameOp 0x08, the four name characters, then PackageOp 0x12.
    std::vector<u8> a = {0x08, u8(nm[0]), u8(nm[1]), u8(nm[2]), u8(nm[3]), 0x12};
    std::vector<u8> inner = {static_cast<u8>(elems.size())};
    for (u8 e : elems) {
        inner.push_back(0x0A);
        inner.push_back(e);
    }
    // A one-byte PkgLength counts itself plus NumElements and the elements, so it only fits while
    // that total stays below 64; {2, 2, 0, 0} gives 1 + 8 inner bytes and a length of 10.
    a.push_back(static_cast<u8>(inner.size() + 1));
    a.insert(a.end(), inner.begin(), inner.end());
    return a;
}

// Fake firmware memory plus an AML state block; the constructor points the fake machine at that
// block and empties the serial log, so each instance starts clean.
struct Firmware {
    fw::Memory mem;
    fw::Aml aml;
    Kd kd() const { return aml.kd(); }

    Firmware() {
        fake::m().kdata = aml.kd();
        serial::state_reset();
    }
    // RSDT -> FADT of len bytes -> the DSDT; the FADT's PM1 ports, the
    // 32-bit and 64-bit FACS pointers as given.
    void tables(const std::vector<u8>& dsdt, u64 fadt_len, u64 pm1a, u64 pm1b, u64 ctrl, u64 xctrl) {
        mem.put(DSDT, dsdt);
        mem.firmware(DSDT, {});
        u64 f = fw::Memory::FADT;
        mem.header(f, "FACP", fadt_len);
        // Offset 40 is the FADT's DSDT pointer, 0x24 FIRMWARE_CTRL, 0x40 and 0x44 the PM1a and
        // PM1b control blocks.
        mem.put32(f + 40, DSDT);
        mem.put32(f + 0x24, ctrl);
        mem.put32(f + 0x40, pm1a);
        mem.put32(f + 0x44, pm1b);
        // X_FIRMWARE_CTRL is only written when the FADT is long enough to hold its eight bytes at
        // 0x84, so a 0x74-byte FADT carries just the 32-bit pointer.
        if (fadt_len >= 0x8C) mem.put64(f + 0x84, xctrl);
        // Runs after every field is written, so it covers the FADT's final contents.
        mem.seal(f, fadt_len, 9);
    }
    void facs(u64 at, const char* sig, u64 len, u64 hwsig, u64 wake) {
        // FACS fields: signature, length at 4, hardware signature at 8, firmware waking vector at
        // 12.
        mem.sig(at, sig);
        mem.put32(at + 4, len);
        mem.put32(at + 8, hwsig);
        mem.put32(at + 12, wake);
    }
    // Loads the DSDT and keeps its namespace, as the kernel's first user would.
    void hold() {
        aml::load_all(kd());
        // A nonzero error count means the DSDT did not load, and the measurement would then find
        // no sleep packages.
        ASSERT_EQ(amlns::err(kd()), 0u);
        amlns::st(kd()).kept_arena = aml.base();
    }
};

TEST(SuspMeasure, QemuPcFirmwareGivesEveryValue) {
    Firmware fw;
    // Only the 32-bit FACS pointer is set and PM1b is 0, matching what the test expects back.
    fw.tables(fw::file("tests/host/acpi/data/pc_dsdt.aml"), 0xF4, 0x604, 0, FACS, 0);
    fw.facs(FACS, "FACS", 64, 0x1234ABCD, 0x9F000);
    fw.hold();
    susp::measure(fw.kd());
    const susp::Measurement& m = susp::rec(fw.kd());
    EXPECT_TRUE(susp::ready(fw.kd()));
    EXPECT_EQ(m.why, susp::miss::ok);
    EXPECT_EQ(m.fadt, fw::Memory::FADT);
    EXPECT_EQ(m.facs, FACS);
    EXPECT_EQ(m.facs_len, 64u);
    EXPECT_EQ(m.hwsig, 0x1234ABCDu);
    EXPECT_EQ(m.waking, 0x9F000u);
    EXPECT_EQ(m.pm1a, 0x604u);
    EXPECT_EQ(m.pm1b, 0u);
    // QEMU's pc: _S3_ = {1, 1, 0, 0}; _S4_ = {2, 2, 0, 0}.
    EXPECT_TRUE(susp::s3_ok(fw.kd()));
    EXPECT_EQ(m.s3_a, 1u);
    EXPECT_EQ(m.s3_b, 1u);
    EXPECT_EQ(m.s4_ok, 1u);
    EXPECT_EQ(m.s4_a, 2u);
    EXPECT_EQ(m.s4_b, 2u);
    // Reading field i through g must give the i-th u64 of the record, so the Measurement is COUNT
    // consecutive u64 fields in the order g indexes them.
    for (u64 i = 0; i < susp::f::COUNT; ++i)
        EXPECT_EQ(susp::g(fw.kd(), i), reinterpret_cast<const u64*>(&m)[i]) << i;
}

// why holds the numeric miss code expected; in this table 0 is complete, 2 a bad or absent FACS, 3
// no PM1a, 4 no namespace, 5 an unusable _S3_.
struct Case {
    const char* what;
    u64 fadt_len, pm1a, ctrl, xctrl;
    const char* facs_sig;
    u64 facs_len;
    std::vector<u8> body;
    bool ns;
    u64 why, facs, s3_ok, s3_a, s3_b;
};

TEST(SuspMeasure, FirstMissingItemWins) {
    std::vector<u8> s3 = pkg("_S3_", {2, 2, 0, 0});
    // The codes fix the check order PM1a, FACS, namespace, _S3_; _S3_ is still read when PM1a is
    // missing, and types are masked to three bits, so 0x0D becomes 5 and 0xFF becomes 7.
    const Case cases[] = {
        {"all there", 0xF4, 0x604, FACS, 0, "FACS", 64, s3, true, 0, FACS, 1, 2, 2},
        {"no PM1a and no FACS: PM1a is named", 0xF4, 0, 0, 0, "FACS", 64, s3, true, 3, 0, 1, 2, 2},
        {"short FADT: only FIRMWARE_CTRL counts", 0x74, 0x604, FACS, FACS2, "FACS", 64, s3, true, 0, FACS, 1, 2, 2},
        {"X_FIRMWARE_CTRL wins over FIRMWARE_CTRL", 0xF4, 0x604, FACS, FACS2, "FACS", 64, s3, true, 0, FACS2, 1, 2,
         2},
        {"X_FIRMWARE_CTRL 0 falls back", 0xF4, 0x604, FACS, 0, "FACS", 64, s3, true, 0, FACS, 1, 2, 2},
        {"FACS with a wrong signature", 0xF4, 0x604, FACS, 0, "FACX", 64, s3, true, 2, 0, 1, 2, 2},
        {"FACS shorter than 64 bytes", 0xF4, 0x604, FACS, 0, "FACS", 63, s3, true, 2, 0, 1, 2, 2},
        {"no namespace", 0xF4, 0x604, FACS, 0, "FACS", 64, s3, false, 4, FACS, 0, 0, 0},
        {"_S3_ of one element", 0xF4, 0x604, FACS, 0, "FACS", 64, pkg("_S3_", {5}), true, 5, FACS, 0, 0, 0},
        {"no _S3_", 0xF4, 0x604, FACS, 0, "FACS", 64, pkg("_S4_", {5, 5}), true, 5, FACS, 0, 0, 0},
        {"types above 7 keep three bits", 0xF4, 0x604, FACS, 0, "FACS", 64, pkg("_S3_", {0x0D, 0xFF}), true, 0,
         FACS, 1, 5, 7},
        {"missing FACS named before _S3_", 0xF4, 0x604, 0, 0, "FACS", 64, pkg("_S5_", {1, 1}), true, 2, 0, 0, 0, 0},
    };
    // A fresh Firmware per case; both FACS places get the same signature and length but hardware
    // signatures 7 and 9.
    for (const Case& c : cases) {
        Firmware fw;
        fw.tables(dsdt_of(c.body), c.fadt_len, c.pm1a, 0, c.ctrl, c.xctrl);
        fw.facs(FACS, c.facs_sig, c.facs_len, 7, 0);
        fw.facs(FACS2, c.facs_sig, c.facs_len, 9, 0);
        if (c.ns) fw.hold();
        // A zero namespace base stands for a DSDT that was never loaded, which the no-namespace
        // case expects as code 4.
        susp::measure_with(fw.kd(), fw::Memory::FADT, c.ns ? fw.aml.base() : 0);
        const susp::Measurement& m = susp::rec(fw.kd());
        EXPECT_EQ(m.measured, 1u) << c.what;
        EXPECT_EQ(m.why, c.why) << c.what;
        EXPECT_EQ(m.facs, c.facs) << c.what;
        // The hardware signature must come from whichever FACS was accepted, and stay 0 when none
        // was.
        EXPECT_EQ(m.hwsig, c.facs == FACS2 ? 9u : c.facs == FACS ? 7u : 0u) << c.what;
        EXPECT_EQ(m.s3_ok, c.s3_ok) << c.what;
        EXPECT_EQ(m.s3_a, c.s3_a) << c.what;
        EXPECT_EQ(m.s3_b, c.s3_b) << c.what;
    }
}

TEST(SuspMeasure, NoFadtLeavesTheRecordUnmeasured) {
    Firmware fw;
    // No FADT address at all: the record must not count as ready.
    susp::measure_with(fw.kd(), 0, 0);
    EXPECT_FALSE(susp::ready(fw.kd()));
    EXPECT_EQ(susp::why(fw.kd()), susp::miss::no_fadt);
    susp::why_name(susp::why(fw.kd()));
    susp::why_name(99);
    // The log holds only the name for no_fadt, so naming the unknown code 99 writes nothing.
    EXPECT_EQ(out(), "keine FADT");
}

// ---- disks ----

struct Disk : ::testing::Test {
    fake::Kdata k;
    Kd kd = k.kd();
    void SetUp() override {
        fake::reset();
        fake::m().kdata = kd;
        fake::ata_reset();
        serial::state_reset();
    }
    std::vector<u8>& disk(int which) { return fake::ata().drive[which].disk; }
    // Boot signature at 510; 16-byte entries from 446 with the type at 4, first LBA at 8 and block
    // count at 12.
    void mbr(int which, std::vector<std::pair<u32, u32>> parts, u8 type = 0x83) {
        std::vector<u8>& d = disk(which);
        d[510] = 0x55;
        d[511] = 0xAA;
        for (size_t i = 0; i < parts.size(); ++i) {
            u8* e = d.data() + 446 + 16 * i;
            e[4] = type;
            std::memcpy(e + 8, &parts[i].first, 4);
            std::memcpy(e + 12, &parts[i].second, 4);
        }
    }
    // A GPT as sgdisk lays it out: entries at LBA 2 (128 x 128 bytes),
    // usable 34 .. n - 34, backup entries and header behind.
    void gpt(int which, std::vector<std::pair<u64, u64>> parts) {
        std::vector<u8>& d = disk(which);
        u64 n = d.size() / 512;
        // A protective MBR of type 0xEE covering LBA 1 to the end, as a GPT disk carries.
        mbr(which, {{1, static_cast<u32>(n - 1)}}, 0xEE);
        u8* ent = d.data() + 2 * 512;
        for (size_t i = 0; i < parts.size(); ++i) {
            u8* e = ent + 128 * i;
            e[0] = 0xAF;  // a type GUID that is not zero
            // A unique GUID that differs per entry; the entry's first and last LBA follow at 32
            // and 40.
            e[16] = static_cast<u8>(i + 1);
            std::memcpy(e + 32, &parts[i].first, 8);
            std::memcpy(e + 40, &parts[i].second, 8);
        }
        u8* h = d.data() + 512;
        std::memcpy(h, "EFI PART", 8);
        u32 v = 0x10000, hs = 92, cnt = 128, es = 128;
        std::memcpy(h + 8, &v, 4);
        std::memcpy(h + 12, &hs, 4);
        // Header at LBA 1, backup header at the last block, usable range 34 to n - 34, entries
        // starting at LBA 2.
        u64 cur = 1, back = n - 1, first = 34, last = n - 34, elba = 2;
        std::memcpy(h + 24, &cur, 8);
        std::memcpy(h + 32, &back, 8);
        std::memcpy(h + 40, &first, 8);
        std::memcpy(h + 48, &last, 8);
        std::memcpy(h + 72, &elba, 8);
        std::memcpy(h + 80, &cnt, 4);
        std::memcpy(h + 84, &es, 4);
        // The entry array's CRC goes into the header before the header CRC is taken over its 92
        // bytes.
        u32 ecrc = static_cast<u32>(crc32(0, ent, 128 * 128));
        std::memcpy(h + 88, &ecrc, 4);
        u32 hcrc = static_cast<u32>(crc32(0, h, 92));
        std::memcpy(h + 16, &hcrc, 4);
    }
    void measure_disk(int which, u64 sectors) {
        fake::ata_disk(which, sectors);
        // Drive 0 is probed as ATA0; drive 1 as ATA1, which is also given the sector count.
        if (which == 0)
            blk::probe_ata0(kd);
        else
            blk::probe_ata1(kd, sectors);
        susp::disk_measure(kd);
    }
};

TEST_F(Disk, MasterFirstThenSlave) {
    measure_disk(1, 100000);
    EXPECT_EQ(susp::diskok(kd), 1u);
    // With only the slave present its values are measured; a master measured later replaces them.
    EXPECT_EQ(susp::disk(kd), 3u);
    EXPECT_EQ(susp::blocks(kd), 100000u);
    EXPECT_EQ(susp::rec(kd).block_size, 512u);
    EXPECT_EQ(susp::why(kd), 0u);
    measure_disk(0, 5000);
    EXPECT_EQ(susp::disk(kd), 1u);
    EXPECT_EQ(susp::blocks(kd), 5000u);
}

TEST_F(Disk, NoDiskIsNamedAndReported) {
    // No drive is probed here, so only the disk half of the report is missing.
    susp::rec(kd).measured = 1;  // firmware values present
    susp::rec(kd).s3_ok = 1;
    susp::report(kd);
    EXPECT_EQ(susp::diskok(kd), 0u);
    EXPECT_EQ(susp::why(kd), susp::miss::no_disk);
    std::string o = out();
    EXPECT_NE(o.find("susp: vorabmessung -- disk=NEIN bloecke=0 why=keine Platte\n"), std::string::npos) << o;
    EXPECT_NE(o.find("susp: vorabmessung -- pm1a=0x0 pm1b=0x0 s3=0,0 s4=NEIN\n"), std::string::npos) << o;
}

TEST_F(Disk, ImagePlaceStaysOutsidePartitionsAndTables) {
    struct P {
        const char* what;
        int scheme;  // 0 bare, 1 MBR, 2 GPT
        std::vector<std::pair<u64, u64>> parts;  // MBR (first, count), GPT (first, last)
        u64 want;
    };
    // The image takes the last 64 blocks: 4096 - 64 = 4032, and a place of 0 means there is none.
    const u64 n = 4096;
    // MBR 2048 + 1985 ends at block 4032 and overlaps, while + 1984 ends at 4031 and fits; on GPT
    // the 33 backup blocks sit behind, so the place is 4096 - 97 = 3999, and a partition ending at
    // 4062 or 4002 leaves none.
    const P cases[] = {
        {"bare disk: a file system may lie anywhere", 0, {}, 0},
        {"MBR, partition ends early", 1, {{2048, 1024}}, n - 64},
        {"MBR, partition reaches into the last 64", 1, {{2048, n - 2048 - 63}}, 0},
        {"MBR, partition ends right before", 1, {{2048, n - 2048 - 64}}, n - 64},
        {"GPT: ends before the backup entries", 2, {{34, 2047}}, n - 33 - 64},
        {"GPT: a partition up to the last usable block", 2, {{34, n - 34}}, 0},
        {"GPT: second partition reaches in", 2, {{34, 100}, {200, n - 34 - 60}}, 0},
    };
    for (const P& c : cases) {
        // A fresh state block: the drive's read-ahead would keep the last case's blocks.
        std::memset(k.mem, 0, layout::KDATA_SIZE);
        // Resets the fakes and the serial log, as before each test.
        SetUp();
        fake::ata_disk(0, n);
        if (c.scheme == 1) {
            std::vector<std::pair<u32, u32>> mp;
            for (auto& p : c.parts) mp.push_back({static_cast<u32>(p.first), static_cast<u32>(p.second)});
            mbr(0, mp);
        } else if (c.scheme == 2) {
            gpt(0, c.parts);
        }
        blk::probe_ata0(kd);
        susp::disk_measure(kd);
        EXPECT_EQ(susp::img_lba(kd), c.want) << c.what;
    }
}

TEST_F(Disk, DamagedGptGivesNoPlace) {
    fake::ata_disk(0, 4096);
    gpt(0, {{34, 1000}});
    // A changed header field with the old header CRC must be refused as a whole.
    disk(0)[512 + 48] ^= 1;  // last usable LBA without a new header checksum
    blk::probe_ata0(kd);
    susp::disk_measure(kd);
    EXPECT_EQ(susp::img_lba(kd), 0u);
    gpt(0, {{34, 1000}});
    // This time the header is valid but an entry's first LBA no longer matches the array CRC.
    disk(0)[2 * 512 + 40] ^= 1;  // an entry without a new array checksum
    EXPECT_EQ(susp::img_lba(kd), 0u);
}

TEST_F(Disk, MountedWindowIsNotFree) {
    fake::ata_disk(0, 4096);
    mbr(0, {{2048, 100}});
    blk::probe_ata0(kd);
    susp::disk_measure(kd);
    // A partition at 2048 of 100 blocks leaves the end free.
    EXPECT_EQ(susp::img_lba(kd), 4096u - 64);
    blk::use_at(kd, blk::DEV_ATA0, 0, 4096);  // a file system on the whole disk
    // A mounted window over the whole disk makes the same place unavailable without measuring
    // again.
    EXPECT_EQ(susp::img_lba(kd), 0u);
}

TEST(SuspImage, DataFormulaMatchesTheFirstBytes) {
    // Counter 1007, pattern 0xA5A5 + 0x1111.
    const u64 c = 1007, p = 0xA5A5 + 0x1111;
    // Byte = (p + 31*block + 7*i + 131*c) & 0xFF: 46774 + 131917 = 178691, which is 3 mod 256;
    // each i adds 7 and each block adds 31, e.g. 0x22.
    EXPECT_EQ(susp::data_byte(c, p, 0, 0), 0x03u);
    EXPECT_EQ(susp::data_byte(c, p, 0, 1), 0x0Au);
    EXPECT_EQ(susp::data_byte(c, p, 0, 2), 0x11u);
    EXPECT_EQ(susp::data_byte(c, p, 1, 0), 0x22u);
    EXPECT_EQ(susp::data_byte(c, p, 1, 1), 0x29u);
    EXPECT_EQ(susp::data_byte(c, p, 1, 2), 0x30u);
}

struct Image : Disk {
    // 2048 blocks with one partition from 1 to 1000, so the image lies at 1984 to 2047.
    static constexpr u64 N = 2048;
    void SetUp() override {
        Disk::SetUp();
        fake::ata_disk(0, N);
        mbr(0, {{1, 1000}});
        blk::probe_ata0(kd);
        susp::rec(kd).measured = 1;
        susp::rec(kd).hwsig = 0xFEED;
        susp::disk_measure(kd);
    }
    const u8* block(u64 lba) { return disk(0).data() + 512 * lba; }
    u64 le64(u64 lba, u64 off) {
        u64 v;
        std::memcpy(&v, block(lba) + off, 8);
        return v;
    }
    void values(u64 cycle, u64 counter, u64 pattern) {
        susp::rec(kd).cycle = cycle;
        susp::rec(kd).counter = counter;
        susp::rec(kd).pattern = pattern;
    }
};

TEST_F(Image, SaveWritesHeaderAndDataAsDescribed) {
    values(1, 1007, 0xA5A5 + 0x1111);
    ASSERT_TRUE(susp::save(kd));
    // Header fields: magic, version 1, 63 data blocks, CRC at 0x18, counter, pattern, hardware
    // signature and cycle; the rest of the block is zero.
    const u64 lba = N - 64;
    EXPECT_EQ(std::memcmp(block(lba), "VESKHIB\0", 8), 0);
    EXPECT_EQ(le64(lba, 0x08), 1u);
    EXPECT_EQ(le64(lba, 0x10), 63u);
    EXPECT_EQ(le64(lba, 0x20), 1007u);
    EXPECT_EQ(le64(lba, 0x28), 0xA5A5u + 0x1111);
    EXPECT_EQ(le64(lba, 0x30), 0xFEEDu);
    EXPECT_EQ(le64(lba, 0x38), 1u);
    for (u64 i = 0x40; i < 512; ++i) EXPECT_EQ(block(lba)[i], 0) << i;
    for (u64 b = 0; b < 63; ++b)
        for (u64 i = 0; i < 512; ++i)
            ASSERT_EQ(block(lba + 1 + b)[i], (0xA5A5 + 0x1111 + 31 * b + 7 * i + 131 * 1007) & 0xFF) << b << " " << i;
    u64 crc = crc32(0, block(lba + 1), 63 * 512);
    // The CRC covers all 63 data blocks behind the header.
    EXPECT_EQ(le64(lba, 0x18), crc);
    EXPECT_EQ(susp::rec(kd).crc_computed, crc);
    EXPECT_EQ(susp::rec(kd).blocks_saved, 63u);
    EXPECT_GE(fake::ata().drive[0].flushes, 1u);
    // Nothing outside the last 64 blocks was touched but the table.
    for (u64 b = 1; b < lba; ++b)
        for (u64 i = 0; i < 512; ++i) ASSERT_EQ(block(b)[i], 0) << b;
}

TEST_F(Image, ReadBackAndRefusals) {
    values(2, 1014, 0xA5A5 + 0x2222);
    ASSERT_TRUE(susp::save(kd));
    values(0, 0, 0);
    // Values cleared first, so the ones seen afterwards can only come from the disk.
    ASSERT_TRUE(susp::restore(kd));
    EXPECT_EQ(susp::rec(kd).cycle, 2u);
    EXPECT_EQ(susp::rec(kd).counter, 1014u);
    EXPECT_EQ(susp::rec(kd).pattern, 0xA5A5u + 0x2222);
    EXPECT_EQ(susp::rec(kd).restored, 1u);
    EXPECT_EQ(susp::rec(kd).ever_restored, 1u);
    EXPECT_EQ(susp::rec(kd).crc_stored, susp::rec(kd).crc_computed);

    // Inverted first data byte: CRC refused, values as before the read.
    ASSERT_TRUE(susp::corrupt(kd));
    values(5, 6, 7);
    EXPECT_FALSE(susp::restore(kd));
    EXPECT_EQ(susp::rec(kd).image_why, susp::img::crc);
    EXPECT_EQ(susp::rec(kd).restored, 0u);
    EXPECT_EQ(susp::rec(kd).counter, 6u);
    EXPECT_EQ(susp::rec(kd).cycle, 5u);
    EXPECT_EQ(susp::rec(kd).ever_restored, 1u);

    const u64 lba = N - 64;
    auto put64 = [&](u64 off, u64 v) { std::memcpy(disk(0).data() + 512 * lba + off, &v, 8); };
    ASSERT_TRUE(susp::save(kd));
    put64(0x08, 2);  // the hibernation writer's version
    EXPECT_FALSE(susp::restore(kd));
    EXPECT_EQ(susp::rec(kd).image_why, susp::img::version);
    // 63 data blocks fit behind the header, so counts of 0, 64 and more are refused as no image at
    // all.
    for (u64 count : {0ull, 64ull, 1000ull}) {
        ASSERT_TRUE(susp::save(kd));
        put64(0x10, count);
        EXPECT_FALSE(susp::restore(kd)) << count;
        EXPECT_EQ(susp::rec(kd).image_why, susp::img::none) << count;
    }
    // Count 10: only ten blocks are checked, so damage behind them passes.
    ASSERT_TRUE(susp::save(kd));
    put64(0x10, 10);
    // The stored CRC is rewritten to match the shortened count, so the check passes.
    put64(0x18, crc32(0, block(lba + 1), 10 * 512));
    disk(0)[512 * (lba + 20)] ^= 0xFF;
    EXPECT_TRUE(susp::restore(kd));
    // A read error in the data.
    ASSERT_TRUE(susp::save(kd));
    // Reading this block from the fake drive now fails, which must surface as a read error.
    fake::ata().drive[0].bad.insert(lba + 5);
    EXPECT_FALSE(susp::restore(kd));
    EXPECT_EQ(susp::rec(kd).image_why, susp::img::read);
    fake::ata().drive[0].bad.clear();
    // Wiped header.
    susp::invalidate(kd);
    // invalidate zeroes the whole header block.
    for (u64 i = 0; i < 512; ++i) ASSERT_EQ(block(lba)[i], 0);
    EXPECT_FALSE(susp::restore(kd));
    EXPECT_EQ(susp::rec(kd).image_why, susp::img::none);
}

TEST_F(Image, SmallDiskHasNoImage) {
    SetUp();
    fake::ata_reset();
    // On 64 blocks the image would start at LBA 0, the MBR, so there is no place, and save,
    // restore and corrupt all refuse.
    fake::ata_disk(0, 64);
    mbr(0, {});
    blk::probe_ata0(kd);
    susp::disk_measure(kd);
    EXPECT_EQ(susp::diskok(kd), 1u);
    EXPECT_EQ(susp::img_lba(kd), 0u);
    EXPECT_FALSE(susp::save(kd));
    EXPECT_FALSE(susp::restore(kd));
    EXPECT_EQ(susp::rec(kd).image_why, susp::img::none);
    EXPECT_FALSE(susp::corrupt(kd));
}

TEST_F(Image, SelftestPrintsItsVerdicts) {
    susp::selftest(kd);
    std::string o = out();
    // 0xb6b6 is 0xA5A5 + 0x1111, the first cycle's pattern; both cycles must report equal data and
    // frame, then a cold start after a checksum failure.
    EXPECT_NE(o.find("susp: == zyklus 1\nsusp: vorher zyklus=1 cnt=1007 pat=0xb6b6"), std::string::npos) << o;
    EXPECT_NE(o.find("susp: == zyklus 2\n"), std::string::npos) << o;
    size_t n = 0;
    for (size_t p = o.find("susp: gleich\nsusp: rahmen gleich\n"); p != std::string::npos;
         p = o.find("susp: gleich\nsusp: rahmen gleich\n", p + 1))
        ++n;
    EXPECT_EQ(n, 2u) << o;
    EXPECT_NE(o.find("susp: KALTSTART, sauber why=Pruefsumme falsch\n"), std::string::npos) << o;
    // The selftest leaves the header wiped behind it.
    for (u64 i = 0; i < 512; ++i) ASSERT_EQ(block(N - 64)[i], 0);
}

}  // namespace
