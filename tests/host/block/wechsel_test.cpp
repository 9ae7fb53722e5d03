// Removable media on images made by mkfs.fat and sfdisk, read through the
// RAM-disk path (device numbers 9 and up have no row of their own and reach it),
// with a fake VFS that records the mounts.
#include "kernel/block/wechsel.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "kernel/block/blk.hpp"
#include "kernel/bus/bus.hpp"
#include "kernel/serial.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

// mkstemp only supplies a unique name; the file is removed at once so the make command creates the
// image itself at that path.
std::vector<u8> image(const std::string& make) {
    char path[] = "/tmp/vesk-media-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return {};
    close(fd);
    // The make command runs in single quotes with the path as $1, so it must not contain single
    // quotes; output is discarded and an empty vector means failure.
    std::remove(path);
    std::string cmd = "PATH=$PATH:/usr/sbin:/sbin sh -c '" + make + "' sh " + path + " >/dev/null 2>&1";
    std::vector<u8> out;
    if (std::system(cmd.c_str()) == 0) {
        std::ifstream f(path, std::ios::binary);
        out.assign(std::istreambuf_iterator<char>(f), {});
    }
    std::remove(path);
    return out;
}

// The fake VFS: mount slots 1.. handed out in order, directories and open
// files noted.
struct FakeVfs {
    // root is what the first op reports (1 = a root is mounted); refuse makes every mount fail.
    bool root = true;
    bool refuse = false;
    std::set<std::string> dirs;
    std::vector<std::string> mounts;   // path per mount slot - 1
    // devs runs parallel to mounts: the device of each mount, by mount slot - 1.
    std::vector<u64> devs;
    // gone collects mount slots that were unmounted or dropped.
    std::set<u64> gone;
    // busy names a mount slot whose unmount fails; opens_on is the open-file count reported for
    // it.
    u64 opens_on = 0, busy = 0;
};
// The ops are captureless lambdas, so they reach the current test's state only through this
// pointer, which SetUp sets.
FakeVfs* vfs_now = nullptr;

const wechsel::VfsOps FAKE_OPS = {
    [](Kd) -> u64 { return vfs_now->root ? 1 : 0; },
    [](Kd, const char* p) { vfs_now->dirs.insert(p); },
    [](Kd, u64 fs, u64 dev, u64, u64, const char* path) -> u64 {
        // Only FAT mounts are accepted; anything else, or a refused mount, returns NONE.
        if (vfs_now->refuse || fs != wechsel::FS_FAT) return wechsel::NONE;
        vfs_now->mounts.push_back(path);
        vfs_now->devs.push_back(dev);
        // The n-th mount gets slot 1 + (n - 1) % 7, so the eighth mount gets slot 1 again.
        return 1 + (vfs_now->mounts.size() - 1) % 7;  // slots 1..7; 0 is the root
    },
    [](Kd, u64 m) -> u64 {
        // A busy slot refuses the unmount with 16, and the eject test expects wechsel to return
        // that code unchanged.
        if (m == vfs_now->busy) return 16;
        vfs_now->gone.insert(m);
        return 0;
    },
    [](Kd, u64 m) -> u64 { return m == vfs_now->busy ? vfs_now->opens_on : 0; },
    [](Kd, u64 m, u64 dev) -> u64 {
        // A mount counts as live for a device only when its slot was handed out, it recorded that
        // device, and it has not been marked gone.
        return m >= 1 && m <= vfs_now->devs.size() && vfs_now->devs[m - 1] == dev && !vfs_now->gone.count(m);
    },
    [](Kd, u64 m) { vfs_now->gone.insert(m); },
};

struct Media : ::testing::Test {
    fake::Kdata k;
    Kd kd = k.kd();
    FakeVfs vfs;
    std::vector<u8> img;
    void SetUp() override {
        fake::reset();
        fake::m().kdata = kd;
        serial::state_reset();
        if (std::system("PATH=$PATH:/usr/sbin:/sbin command -v mkfs.fat >/dev/null") != 0)
            GTEST_SKIP() << "mkfs.fat (package dosfstools) is not installed";
        bus::init(kd);
        vfs_now = &vfs;
        // The VFS hooks are process-wide, so TearDown clears them again for other tests.
        wechsel::set_vfs(&FAKE_OPS);
    }
    void TearDown() override { wechsel::set_vfs(nullptr); }
    void use(std::vector<u8>& v) { blk::ram_init(kd, reinterpret_cast<u64>(v.data()), v.size() / 512); }
    std::string& sent() { return fake::m().com1.sent; }
    bool has(const std::string& line) { return sent().find(line + "\n") != std::string::npos; }
    // traeger_pfad returns the address of a slot's mount path as a number.
    std::string path(u64 slot) { return reinterpret_cast<const char*>(wechsel::traeger_pfad(kd, slot)); }
};

// A 40 MiB image with one MBR partition of type c from sector 2048; mkfs.fat --offset 2048 puts
// FAT32 inside that partition.
const char* FAT32_PART =
    "truncate -s 40M \"$1\" && printf \"label: dos\\nstart=2048, type=c\\n\" | sfdisk -q --no-reread "
    "--no-tell-kernel \"$1\" && mkfs.fat -F 32 --offset 2048 \"$1\"";
// mkfs.fat -C creates the file; the count is in 1 KiB blocks, so these images are 34000 KiB and
// 16000 KiB.
const char* FAT32_WHOLE = "mkfs.fat -F 32 -C \"$1\" 34000";
const char* FAT16_WHOLE = "mkfs.fat -F 16 -C \"$1\" 16000";

}  // namespace

TEST_F(Media, AFat32PartitionIsMountedAtItsFirstBlock) {
    img = image(FAT32_PART);
    ASSERT_FALSE(img.empty());
    use(img);
    // Device 9 reaches the RAM disk and lands in table slot 0. The log shows the partition's first
    // block and its size, which is the image's blocks minus 2048, with fs=4 and mount slot 1.
    EXPECT_EQ(wechsel::kommt(kd, 9), 0u);
    EXPECT_TRUE(has("wechsel: kommt dev=9  parts=1  first=2048  blocks=" + std::to_string(img.size() / 512 - 2048) +
                    "  fs=4  mount=1"))
        << sent();
    EXPECT_EQ(path(0), "/medien/usb0");
    EXPECT_TRUE(vfs.dirs.count("/medien"));
    EXPECT_TRUE(vfs.dirs.count("/medien/usb0"));
    EXPECT_EQ(wechsel::anzahl(kd), 1u);
    EXPECT_EQ(wechsel::ereignisse(kd), 1u);
    EXPECT_EQ(wechsel::letztes_ereignis(kd), wechsel::EVENT_ARRIVED);
    EXPECT_EQ(wechsel::hat_dev(kd, 9), 1u);
    // The same device again changes nothing.
    EXPECT_EQ(wechsel::kommt(kd, 9), wechsel::NONE);
    EXPECT_TRUE(has("wechsel: dev schon in der Tafel"));
    EXPECT_EQ(wechsel::angesteckt(kd), 1u);
    EXPECT_EQ(wechsel::fehler(kd), 0u);
}

TEST_F(Media, AWholeDeviceAndAFat16Stick) {
    img = image(FAT32_WHOLE);
    ASSERT_FALSE(img.empty());
    use(img);
    // On an unpartitioned FAT32 image the mount starts at block 0 and spans every block.
    EXPECT_EQ(wechsel::kommt(kd, 19), 0u);
    EXPECT_TRUE(has("wechsel: kommt dev=19  parts=0  first=0  blocks=" + std::to_string(img.size() / 512) +
                    "  fs=4  mount=1"))
        << sent();
    std::vector<u8> f16 = image(FAT16_WHOLE);
    ASSERT_FALSE(f16.empty());
    use(f16);
    // The test expects the FAT16 image not to be recognised; its arrival still counts in
    // angesteckt, and it adds one error.
    EXPECT_EQ(wechsel::kommt(kd, 20), wechsel::NONE);
    EXPECT_TRUE(has("wechsel: kein Dateisystem erkannt"));
    EXPECT_EQ(wechsel::angesteckt(kd), 2u);
    EXPECT_EQ(wechsel::fehler(kd), 1u);
    EXPECT_EQ(wechsel::anzahl(kd), 1u);
}

TEST_F(Media, SlotsAreReusedLowestFirstAndTheNinthFindsNone) {
    img = image(FAT32_WHOLE);
    ASSERT_FALSE(img.empty());
    use(img);
    // kommt returns the table slot, so devices 10..17 fill slots 0..7.
    for (u64 d = 10; d < 18; ++d) EXPECT_EQ(wechsel::kommt(kd, d), d - 10);
    EXPECT_EQ(path(7), "/medien/usb7");
    // With all eight slots taken the ninth device finds none; removing device 10 frees slot 0,
    // which device 18 then gets.
    EXPECT_EQ(wechsel::kommt(kd, 18), wechsel::NONE);
    EXPECT_TRUE(has("wechsel: kein Platz frei"));
    EXPECT_EQ(wechsel::geht(kd, 10), 1u);
    EXPECT_EQ(wechsel::abgezogen(kd), 1u);
    EXPECT_EQ(wechsel::letztes_ereignis(kd), wechsel::EVENT_REMOVED);
    EXPECT_EQ(wechsel::kommt(kd, 18), 0u);
    EXPECT_EQ(path(0), "/medien/usb0");
    // Removing a device that is not in the table returns 0.
    EXPECT_EQ(wechsel::geht(kd, 99), 0u);
}

TEST_F(Media, EjectIsRefusedWhileFilesAreOpenButRemovalFreesTheSlot) {
    img = image(FAT32_WHOLE);
    ASSERT_FALSE(img.empty());
    use(img);
    ASSERT_EQ(wechsel::kommt(kd, 9), 0u);
    // Mark table slot 0's mount as busy with two open files.
    vfs.busy = wechsel::traeger_mnt(kd, 0);
    vfs.opens_on = 2;
    // The eject fails with the VFS's 16 and keeps the entry, whereas removal drops it anyway, logs
    // the two open files, and marks mount slot 1 gone.
    EXPECT_EQ(wechsel::auswerfen(kd, 0), 16u);
    EXPECT_TRUE(has("wechsel: auswerfen i=0  rc=16"));
    EXPECT_EQ(wechsel::anzahl(kd), 1u);
    EXPECT_EQ(wechsel::geht(kd, 9), 1u);
    EXPECT_TRUE(has("wechsel: geht  dev=9  mnt=1  opens=2"));
    EXPECT_EQ(wechsel::anzahl(kd), 0u);
    EXPECT_TRUE(vfs.gone.count(1));
    // Slot 0 is empty now and slot 8 lies past the eight slots, so both give BAD_SLOT.
    EXPECT_EQ(wechsel::auswerfen(kd, 0), wechsel::BAD_SLOT);
    EXPECT_EQ(wechsel::auswerfen(kd, 8), wechsel::BAD_SLOT);
    vfs.busy = 0;
    ASSERT_EQ(wechsel::kommt(kd, 9), 0u);
    u64 events = wechsel::ereignisse(kd);
    // A successful eject is counted and performs one sync, and it adds exactly one event.
    EXPECT_EQ(wechsel::auswerfen(kd, 0), 0u);
    EXPECT_EQ(wechsel::ausgeworfen(kd), 1u);
    EXPECT_EQ(wechsel::gesamt_sync(kd), 1u);
    EXPECT_EQ(wechsel::ereignisse(kd), events + 1);
    EXPECT_EQ(wechsel::letztes_ereignis(kd), wechsel::EVENT_EJECTED);
}

TEST_F(Media, NothingMountsWithoutTheVfs) {
    img = image(FAT32_WHOLE);
    ASSERT_FALSE(img.empty());
    use(img);
    // With no VFS the arrival is not even counted, yet the test expects bereit to report 1.
    wechsel::set_vfs(nullptr);
    EXPECT_EQ(wechsel::kommt(kd, 9), wechsel::NONE);
    EXPECT_EQ(wechsel::angesteckt(kd), 0u);
    EXPECT_EQ(wechsel::bereit(kd), 1u);
    wechsel::set_vfs(&FAKE_OPS);
    // A refused mount still logs the detected file system with mount=0, leaves no table entry, and
    // counts as an error.
    vfs.refuse = true;
    EXPECT_EQ(wechsel::kommt(kd, 9), wechsel::NONE);
    EXPECT_TRUE(has("wechsel: kommt dev=9  parts=0  first=0  blocks=" + std::to_string(img.size() / 512) +
                    "  fs=4  mount=0"));
    EXPECT_EQ(wechsel::hat_dev(kd, 9), 0u);
    EXPECT_EQ(wechsel::fehler(kd), 1u);
}
