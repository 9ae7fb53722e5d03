// Partition tables made by Debian's sfdisk and sgdisk, scanned through the
// RAM disk and through the fake ATA drive, plus tables damaged on purpose.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kernel/arch/cpu.hpp"
#include "kernel/arch/machine.hpp"
#include "kernel/block/blk.hpp"
#include "kernel/block/part.hpp"
#include "kernel/serial.hpp"
#include "kernel/sync/atomic.hpp"
#include "kernel/sync/fslock.hpp"
#include "tests/host/fake/two_cpus.hpp"
#include "tests/host/fake/ata_fake.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

// The tool counts as present when it is on PATH or is executable in /usr/sbin or /sbin, which an
// ordinary user's PATH may lack.
bool have(const char* tool) {
    std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1 || test -x /usr/sbin/" + tool +
                      " || test -x /sbin/" + tool;
    return std::system(cmd.c_str()) == 0;
}

// An image of the given size partitioned by a shell command that gets the
// image path as $1; empty when the tool failed.
std::vector<u8> image(u64 sectors, const std::string& tool_cmd) {
    char path[] = "/tmp/vesk-part-XXXXXX";
    // mkstemp replaces the Xs with a unique name and creates the file; only the name is needed, so
    // the descriptor is closed at once.
    int fd = mkstemp(path);
    if (fd < 0) return {};
    close(fd);
    // truncate sizes the file to sectors * 512 bytes. The tool command runs inside single quotes
    // with the path as $1, so tool_cmd must not contain single quotes. All output is discarded.
    std::string cmd = "truncate -s " + std::to_string(sectors * 512) + " " + path +
                      " && PATH=$PATH:/usr/sbin:/sbin sh -c '" + tool_cmd + "' sh " + path + " >/dev/null 2>&1";
    std::vector<u8> out;
    // The image is read back only if the whole command chain exits 0; otherwise out stays empty
    // and the tests stop on ASSERT_FALSE(img.empty()).
    if (std::system(cmd.c_str()) == 0) {
        std::ifstream f(path, std::ios::binary);
        out.assign(std::istreambuf_iterator<char>(f), {});
    }
    // The temporary file is removed whether or not the tool succeeded.
    std::remove(path);
    return out;
}

std::vector<u8> sfdisk(u64 sectors, const std::string& script) {
    // The script's \\n escapes reach the shell as \n, which printf turns into newlines for sfdisk.
    // --no-reread and --no-tell-kernel stop sfdisk from asking the kernel about a plain file.
    return image(sectors, "printf \"" + script + "\" | sfdisk --no-reread --no-tell-kernel -q \"$1\"");
}

// Bitwise reflected CRC-32 with polynomial 0xEDB88320, starting from all ones and inverted at the
// end, which is the checksum GPT headers and entry arrays use.
u32 crc32(const u8* p, size_t n) {
    u32 c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c & 1u) != 0 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
    return ~c;
}

// memcpy avoids unaligned access; values are stored in host byte order, which matches GPT's
// little-endian fields on little-endian hosts.
template <typename T> void put(std::vector<u8>& img, size_t at, T v) { std::memcpy(img.data() + at, &v, sizeof v); }
template <typename T> T get(const std::vector<u8>& img, size_t at) {
    T v;
    std::memcpy(&v, img.data() + at, sizeof v);
    return v;
}

// Recomputes the primary GPT's array and header checksums after an edit.
void fix_gpt(std::vector<u8>& img, bool array = true) {
    // The primary GPT header is sector 1. Field offsets: 12 header size, 16 header CRC, 72
    // entry-array LBA, 80 entry count, 84 entry size, 88 array CRC.
    const size_t h = 512;
    u64 a = get<u64>(img, h + 72);
    u32 n = get<u32>(img, h + 80), sz = get<u32>(img, h + 84);
    // For gpt4 images a = 2, n = 128 and sz = 128, so the array CRC covers 16384 bytes, sectors 2
    // to 33.
    if (array) put<u32>(img, h + 88, crc32(img.data() + a * 512, size_t(n) * sz));
    u32 hs = get<u32>(img, h + 12);
    // The header CRC is defined over the header with its own field zero, so the field is cleared
    // before it is recomputed.
    put<u32>(img, h + 16, 0);
    put<u32>(img, h + 16, crc32(img.data() + h, hs));
}

// The EFI system, Linux file system and basic data type GUIDs, plus the root type the tests expect
// to classify as kind 5.
const char* GUID_EFI = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
const char* GUID_LINUX = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";
const char* GUID_BASIC = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
const char* GUID_ROOT = "5645534B-524F-4F54-9A3C-000000000001";

struct Part : ::testing::Test {
    fake::Kdata k;
    Kd kd = k.kd();
    std::vector<u8> img;
    void SetUp() override {
        fake::reset();
        fake::m().kdata = kd;  // reset forgets the state block
        serial::state_reset();
        if (!have("sfdisk")) GTEST_SKIP() << "sfdisk (package fdisk) is not installed";
    }
    std::string& sent() { return fake::m().com1.sent; }
    // The block count is the image size rounded down to whole 512-byte blocks.
    void ram(std::vector<u8>& v) { blk::ram_init(kd, reinterpret_cast<u64>(v.data()), v.size() / 512); }
    u64 scan_ram(std::vector<u8>& v) {
        ram(v);
        // COM1 output is cleared so each comparison sees only this scan's lines; device 0 is the
        // RAM disk.
        sent().clear();
        return part::scan(kd, 0);
    }
    // A 16384-sector GPT disk with one partition of each type above, in that order, so the
    // expected kinds are 2, 3, 4, 5.
    std::vector<u8> gpt4() {
        return sfdisk(16384, std::string("label: gpt\\nstart=2048, size=2048, type=") + GUID_EFI +
                                 "\\nstart=4096, size=2048, type=" + GUID_LINUX + "\\nstart=6144, size=2048, type=" +
                                 GUID_BASIC + "\\nstart=8192, size=4096, type=" + GUID_ROOT + "\\n");
    }
};

TEST_F(Part, MbrPrimaryEntriesInOrder) {
    img = sfdisk(16384,
                 "label: dos\\nstart=2048, size=2048, type=c\\nstart=4096, size=1024, type=83\\n"
                 "start=6144, size=512, type=7\\nstart=8192, size=100, type=ef\\n");
    ASSERT_FALSE(img.empty());
    EXPECT_EQ(scan_ram(img), 4u);
    EXPECT_EQ(sent(), "part: mbr=1  gpt=0  parts=4\n");
    // MBR types c, 83, 7 and ef are expected as kinds 1, 3, 0 and 2; type 7 has no kind of its
    // own.
    const u64 first[] = {2048, 4096, 6144, 8192}, n[] = {2048, 1024, 512, 100}, kind[] = {1, 3, 0, 2};
    for (u64 i = 0; i < 4; ++i) {
        EXPECT_EQ(part::start(kd, i), first[i]);
        EXPECT_EQ(part::blocks(kd, i), n[i]);
        EXPECT_EQ(part::kind(kd, i), kind[i]);
        EXPECT_EQ(part::scheme(kd, i), 1u);
        EXPECT_EQ(part::dev_of(kd, i), 0u);
        // index_of gives the 1-based partition number and gives 0 past the last row.
        EXPECT_EQ(part::index_of(kd, i), i + 1);
    }
    EXPECT_EQ(part::index_of(kd, 4), 0u);
    // find_kind(kd, device, kind) returns the row index, or 16 when nothing matches, including for
    // device 1, which was not scanned.
    EXPECT_EQ(part::find_kind(kd, 0, 3), 1u);
    EXPECT_EQ(part::find_kind(kd, 0, 5), 16u);
    EXPECT_EQ(part::find_kind(kd, 1, 3), 16u);
    EXPECT_EQ(part::start(kd, 16), 0u);
    EXPECT_EQ(part::kind(kd, 99), 0u);
}

TEST_F(Part, MbrEmptySlotAndExtendedPartition) {
    img = sfdisk(16384, "label: dos\\nstart=2048, size=2048, type=b\\nstart=4096, size=8192, type=5\\n");
    ASSERT_FALSE(img.empty());
    // Clear the first entry: a free slot ahead of used ones is skipped.
    std::memset(img.data() + 446, 0, 16);
    EXPECT_EQ(scan_ram(img), 1u);
    EXPECT_EQ(part::kind(kd, 0), 0u);  // extended: listed, not followed
    EXPECT_EQ(part::start(kd, 0), 4096u);
}

TEST_F(Part, NoBootSignature) {
    // All zeros: there is no boot signature in the last bytes of sector 0.
    img.assign(64 * 512, 0);
    EXPECT_EQ(scan_ram(img), 0u);
    EXPECT_EQ(sent(), "part: mbr=0  gpt=0  parts=0\n");
    // Device 2 has no controller in the fake, so sector 0 cannot be read; the summary is the same
    // as for an unsigned disk.
    blk::use_at(kd, 2, 0, 64);  // unreadable sector 0
    sent().clear();
    EXPECT_EQ(part::scan(kd, 2), 0u);
    EXPECT_EQ(sent(), "part: mbr=0  gpt=0  parts=0\n");
}

TEST_F(Part, GptKindsFromSfdisk) {
    img = gpt4();
    ASSERT_FALSE(img.empty());
    EXPECT_EQ(scan_ram(img), 4u);
    // mbr=2 marks the protective MBR that sfdisk writes in front of a GPT.
    EXPECT_EQ(sent(), "part: mbr=2  gpt=1  parts=4\n");
    const u64 kind[] = {2, 3, 4, 5};
    for (u64 i = 0; i < 4; ++i) {
        EXPECT_EQ(part::kind(kd, i), kind[i]);
        EXPECT_EQ(part::scheme(kd, i), 2u);
    }
    EXPECT_EQ(part::start(kd, 3), 8192u);
    EXPECT_EQ(part::blocks(kd, 3), 4096u);
    EXPECT_EQ(part::find_kind(kd, 0, 5), 3u);
}

TEST_F(Part, GptThroughTheAtaDriveReadsTheArrayOnce) {
    img = gpt4();
    ASSERT_FALSE(img.empty());
    fake::ata_disk(0, 16384);
    fake::ata().drive[0].disk = img;
    ASSERT_EQ(blk::probe_ata0(kd), 16384u);
    // The cache's command count starts at zero, so the count below covers only the scan.
    blk::cache_reset(kd);
    EXPECT_EQ(part::scan(kd, 1), 4u);
    EXPECT_EQ(part::dev_of(kd, 0), 1u);
    // Sectors 0..33 in five runs of 8: the array parse hits what the checksum pass read.
    EXPECT_EQ(blk::cache_cmds(kd), 5u);
    // Scanning another device leaves nothing of this one.
    blk::use_at(kd, 2, 0, 10);
    part::scan(kd, 2);
    EXPECT_EQ(part::count(kd), 0u);
    EXPECT_EQ(part::find_kind(kd, 1, 5), 16u);
}

TEST_F(Part, GptWithTwentyEntriesListsSixteen) {
    if (!have("sgdisk")) GTEST_SKIP() << "sgdisk (package gdisk) is not installed";
    // sgdisk -o writes a fresh GPT. Each -n i:0:+8 places partition i at the next free spot with 8
    // sectors, and -t i:8300 gives it the Linux type, kind 3.
    std::string cmd = "sgdisk -o";
    for (int i = 1; i <= 20; ++i) cmd += " -n " + std::to_string(i) + ":0:+8 -t " + std::to_string(i) + ":8300";
    img = image(16384, cmd + " \"$1\"");
    ASSERT_FALSE(img.empty());
    // Twenty entries exist but the table holds 16 rows; one more add on the full table returns 0.
    EXPECT_EQ(scan_ram(img), 16u);
    EXPECT_EQ(part::kind(kd, 15), 3u);
    EXPECT_EQ(part::blocks(kd, 0), 8u);
    EXPECT_EQ(part::add(kd, 0, 1, 1, 1, 1), 0u);
}

TEST_F(Part, GptEntryCountZeroReadsAs128) {
    img = gpt4();
    ASSERT_FALSE(img.empty());
    ASSERT_EQ(get<u32>(img, 512 + 80), 128u);
    // Offset 80 is the entry count; the test expects both 0 and all ones to read as 128, and the
    // scan still finds four partitions.
    put<u32>(img, 512 + 80, 0);
    fix_gpt(img, false);  // the array checksum still covers 128 entries
    EXPECT_EQ(scan_ram(img), 4u);
    put<u32>(img, 512 + 80, 0xFFFFFFFF);
    fix_gpt(img, false);
    EXPECT_EQ(scan_ram(img), 4u);
}

TEST_F(Part, GptBadChecksums) {
    img = gpt4();
    ASSERT_FALSE(img.empty());
    std::vector<u8> bad = img;
    // Offset 40 is the first usable LBA. Flipping it leaves the header CRC stale, so the scan
    // reports a mismatch and lists nothing.
    bad[512 + 40] ^= 1;  // header field, checksum not fixed
    EXPECT_EQ(scan_ram(bad), 0u);
    EXPECT_EQ(sent(), "part: gpt crc mismatch\npart: mbr=2  gpt=1  parts=0\n");
    bad = img;
    // The array starts at sector 2. Entry 1 begins 128 bytes in and its name at byte 56, so +60
    // changes a name byte and the array CRC no longer matches.
    bad[2 * 512 + 128 + 60] ^= 1;  // name of entry 1
    EXPECT_EQ(scan_ram(bad), 0u);
    EXPECT_EQ(sent(), "part: gpt crc mismatch\npart: mbr=2  gpt=1  parts=0\n");
    bad = img;
    // With the signature changed, no mismatch line is printed; the header is not taken as GPT at
    // all, though the summary still shows gpt=1.
    std::memcpy(bad.data() + 512, "EFI PARX", 8);
    EXPECT_EQ(scan_ram(bad), 0u);
    EXPECT_EQ(sent(), "part: mbr=2  gpt=1  parts=0\n");
}

TEST_F(Part, GptHostileHeaderFields) {
    img = gpt4();
    ASSERT_FALSE(img.empty());
    struct Edit {
        size_t at;
        u64 v;
        int width;
    };
    const Edit edits[] = {
        {512 + 12, 0xFFFFFFFF, 4}, {512 + 12, 91, 4},          // header size
        {512 + 84, 0xFFFFFFFF, 4}, {512 + 84, 0, 4},           // entry size
        {512 + 84, 384, 4}, {512 + 84, 127, 4},                // entry size that is no power of two
        {512 + 72, ~0ull, 8}, {512 + 72, ~0ull - 3, 8},        // array beyond every device
        {512 + 72, 1ull << 40, 8},
    };
    for (const Edit& e : edits) {
        std::vector<u8> bad = img;
        if (e.width == 4) put<u32>(bad, e.at, static_cast<u32>(e.v));
        else put<u64>(bad, e.at, e.v);
        // Header CRCs are recomputed, except for header-size edits other than 91: fix_gpt hashes
        // hs bytes and could not hash 0xFFFFFFFF of them. A size of 91, one below the 92-byte GPT
        // header, thus carries a valid CRC and must be refused on its own merits.
        if (e.at != 512 + 12 || e.v == 91) fix_gpt(bad, false);
        EXPECT_EQ(scan_ram(bad), 0u) << e.at << " " << e.v;
        // Only the text from the summary on is compared, since a mismatch line may or may not come
        // first.
        EXPECT_EQ(sent().substr(sent().find("part: mbr")), "part: mbr=2  gpt=1  parts=0\n");
    }
}

TEST_F(Part, GptHostileEntries) {
    img = gpt4();
    ASSERT_FALSE(img.empty());
    // Entries are 128 bytes from sector 2; offset 32 is the first LBA and 40 the inclusive last
    // LBA.
    const size_t arr = 2 * 512;
    // Entry 0: the whole number range (its end cannot be represented).
    put<u64>(img, arr + 32, 0);
    put<u64>(img, arr + 40, ~0ull);
    // Entry 1: last below first.
    put<u64>(img, arr + 128 + 32, 5000);
    put<u64>(img, arr + 128 + 40, 4999);
    // Entry 2: far past the end of the disk; entry 3 overlaps it.
    put<u64>(img, arr + 256 + 32, 6144);
    put<u64>(img, arr + 256 + 40, (1ull << 62));
    put<u64>(img, arr + 384 + 32, 7000);
    put<u64>(img, arr + 384 + 40, 7999);
    fix_gpt(img);
    // Entries 0 and 1 are refused. Entry 2 is kept although it runs far past the disk, and entry 3
    // is kept although it overlaps entry 2, so the scan checks neither the disk end nor overlaps.
    EXPECT_EQ(scan_ram(img), 2u);
    EXPECT_EQ(part::start(kd, 0), 6144u);
    // Blocks are last - first + 1: (1 << 62) - 6144 + 1 here, and 7999 - 7000 + 1 = 1000 below.
    EXPECT_EQ(part::blocks(kd, 0), (1ull << 62) - 6144 + 1);
    EXPECT_EQ(part::start(kd, 1), 7000u);
    EXPECT_EQ(part::blocks(kd, 1), 1000u);
    EXPECT_EQ(part::kind(kd, 1), 5u);
}

TEST_F(Part, HostileMbrEntries) {
    img = sfdisk(16384, "label: dos\\nstart=2048, size=2048, type=83\\n");
    ASSERT_FALSE(img.empty());
    // In an MBR entry, +8 is the start LBA and +12 the sector count; both set to all ones are
    // listed as they are.
    put<u32>(img, 446 + 8, 0xFFFFFFFF);
    put<u32>(img, 446 + 12, 0xFFFFFFFF);
    EXPECT_EQ(scan_ram(img), 1u);
    EXPECT_EQ(part::start(kd, 0), 0xFFFFFFFFu);
    EXPECT_EQ(part::blocks(kd, 0), 0xFFFFFFFFu);
}

TEST_F(Part, GptArrayOnATooSmallDevice) {
    img = gpt4();
    ASSERT_FALSE(img.empty());
    // Twenty sectors cannot hold the array in sectors 2..33, so reading it fails without a
    // checksum line.
    img.resize(20 * 512);  // array sectors 2..33 cut short
    EXPECT_EQ(scan_ram(img), 0u);
    EXPECT_EQ(sent(), "part: mbr=2  gpt=1  parts=0\n");
}

TEST_F(Part, CrcMatchesTheStandardCheckValue) {
    const char* s = "123456789";
    // Start, feed and end are split so data can be fed in pieces; 0xCBF43926 is CRC-32's published
    // check value for "123456789".
    u64 c = part::crc32_feed(part::crc32_start(), reinterpret_cast<u64>(s), 9);
    EXPECT_EQ(part::crc32_end(c), 0xCBF43926u);
}

}  // namespace

TEST_F(Part, AScanHoldsTheFileSystemLockOnce) {
    img = gpt4();
    ASSERT_FALSE(img.empty());
    EXPECT_EQ(scan_ram(img), 4u);
    // The scan takes the file-system lock and leaves it free when done.
    EXPECT_FALSE(fslock::taken(kd));
    // A caller that holds it already (a mount under the file-system lock) scans without waiting.
    u64 t = fslock::enter(kd);
    EXPECT_EQ(scan_ram(img), 4u);
    // The nested scan did not release the caller's hold, which stays in place until the caller's
    // own leave.
    EXPECT_TRUE(fslock::mine(kd));
    fslock::leave(kd, t);
}

// Another CPU's file-system I/O makes a scan wait, for as long as it takes:
// the waiter never gives up with the stuck report that halts its CPU.
TEST_F(Part, AScanWaitsForFileSystemIoOnAnotherCpu) {
    img = gpt4();
    ASSERT_FALSE(img.empty());
    // Lowering the spin limit to 1000 means a waiter that gave up at the limit would do so well
    // within the 20000 pauses below.
    atomic::set_spin_limit(1000);
    fake::TwoCpus cpus(kd);
    // This side holds the lock before the other CPU starts its scan.
    u64 t = fslock::enter(kd);
    u64 found = 0;
    // waits_on_cpu0 runs the scan on the second CPU and reports true when it is blocked waiting.
    EXPECT_TRUE(cpus.waits_on_cpu0([&] { found = scan_ram(img); }));
    for (u64 i = 0; i < 20000; ++i) machine::pause();  // far past the spin limit
    // Releasing the lock lets the waiting scan finish; join then waits for it so found is set
    // before the check.
    fslock::leave(kd, t);
    cpus.join();
    EXPECT_EQ(found, 4u);
    // The spin limit is global, so it is restored for the tests that follow.
    atomic::set_spin_limit(atomic::SPIN_LIMIT);
}
