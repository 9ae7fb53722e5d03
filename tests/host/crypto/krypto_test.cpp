// The encrypted volume on a RAM-disk image: format, unlock, key slots, the
// header checks, the sector transform under the block layer, the Argon2
// memory run, and both directions of interoperability with tools/vcrypt.py
// (Python's cryptography and argon2-cffi, nothing of ours).
#include "kernel/crypto/krypto.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kernel/block/blk.hpp"
#include "kernel/crypto/kargon.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/klog.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/time/rand.hpp"
#include "kernel/serial.hpp"
#include "lib/crypto/xts.hpp"
#include "tests/host/fake/arena.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

namespace sfs = std::filesystem;

constexpr u64 T = 1, M = 64, P = 2;

// Kernel entry points take addresses as u64, so this turns a host pointer into that integer form.
u64 a(const void* p) { return reinterpret_cast<u64>(p); }

// Runs a shell command and returns all it wrote to stdout. Its exit status goes into *rc, or -1
// when the child did not exit normally. If popen fails, the output is empty and *rc is left alone,
// which is why every caller sets rc to -1 first.
std::string run(const std::string& cmd, int* rc) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = pclose(p);
    *rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

// Each test gets a 64 MiB arena as machine memory, fresh fake kernel data, and a byte vector that
// serves as the RAM disk. Reads and writes through the RAM device land directly in img, so tests
// can inspect raw ciphertext and header bytes.
class Vol : public ::testing::Test {
protected:
    fake::Arena arena{64 * 1024 * 1024};
    fake::Kdata k;
    Kd kd = k.kd();
    std::vector<u8> img;

    // The fake machine is reset and given this kd before any init that takes kd. Memory is booted
    // before rand, kargon and krypto are brought up, and krypto::init comes last.
    void SetUp() override {
        fake::reset();
        fake::m().kdata = kd;
        serial::state_reset();
        klog::init(kd);
        // An assert in SetUp stops the test when the arena could not be set up.
        ASSERT_NE(arena.base(), 0u);
        fake::boot_memory(arena, kd);
        rand_::init(kd);
        kargon::init(kd);
        krypto::init(kd);
    }
    void attach(u64 blocks) {
        // assign may move the buffer, so the RAM device is pointed at the new data right after
        // every resize.
        img.assign(blocks * 512, 0);
        blk::ram_init(kd, a(img.data()), blocks);
    }
    // The volume state starts afresh over the same image, as after a reboot;
    // the Argon2 run stays, as frames do not survive in a fresh kdata either.
    void reboot() {
        krypto::init(kd);
        // The block count is recomputed from the image size, e.g. a 64-sector image of 32768 bytes
        // gives 64.
        blk::ram_init(kd, a(img.data()), img.size() / 512);
    }
    // Attaches a fresh zeroed image of the given size and formats it with this file's Argon2
    // settings. It returns format's 1 on success and 0 on refusal.
    u64 fmt(const std::string& pw, u64 blocks = 64) {
        attach(blocks);
        return krypto::format(kd, blk::DEV_RAM, a(pw.data()), pw.size(), T, M, P);
    }
    // Password bytes are passed with their length and no terminator, so the empty string is a
    // zero-length password.
    u64 open(const std::string& pw) { return krypto::unlock(kd, blk::DEV_RAM, a(pw.data()), pw.size()); }
    u64 add(u64 slot, const std::string& pw) {
        return krypto::slot_add(kd, blk::DEV_RAM, slot, a(pw.data()), pw.size(), T, M, P);
    }
    // Reads a header field straight from the raw image at a byte offset into sector 0, bypassing
    // the block layer and the cipher.
    u64 hdr32(u64 off) {
        u32 v;
        std::memcpy(&v, img.data() + off, 4);
        return v;
    }
    u64 hdr64(u64 off) {
        u64 v;
        std::memcpy(&v, img.data() + off, 8);
        return v;
    }
    // Reads window block b through the block layer, so on an unlocked volume the data comes back
    // decrypted. A read count other than 1 is flagged without stopping the test.
    std::vector<u8> block_of(u64 b) {
        std::vector<u8> v(512);
        EXPECT_EQ(blk::read(kd, b, a(v.data())), 1u);
        return v;
    }
};

// Consecutive bytes differ by 13 mod 256, e.g. seed 5 gives 5, 18, 31, and different seeds give
// different sectors.
std::vector<u8> sector_pattern(u8 seed) {
    std::vector<u8> v(512);
    for (u64 i = 0; i < 512; ++i) v[i] = static_cast<u8>(seed + 13 * i);
    return v;
}

}  // namespace

// ---- Format and unlock ---------------------------------------------------------

TEST_F(Vol, FormatWritesTheHeaderAndEncryptsTheDataArea) {
    // The header takes the first 8 sectors (4096 bytes). A 64-sector image therefore leaves 56
    // data sectors from sector 8, and the block layer's window is moved to match. Slot 0 starts at
    // 0x100, with its in-use word followed by T, M and P.
    ASSERT_EQ(fmt("geheim", 64), 1u);
    EXPECT_EQ(std::memcmp(img.data(), "VESKCRYPT", 9), 0);
    EXPECT_EQ(hdr32(0x10), 1u);
    EXPECT_EQ(hdr32(0x14), 1u);
    EXPECT_EQ(hdr32(0x18), 1u);
    EXPECT_EQ(hdr32(0x1C), 512u);
    EXPECT_EQ(hdr64(0x20), 8u);
    EXPECT_EQ(hdr64(0x28), 56u);
    EXPECT_EQ(hdr32(0x100), 1u);
    EXPECT_EQ(hdr32(0x104), T);
    EXPECT_EQ(hdr32(0x108), M);
    EXPECT_EQ(hdr32(0x10C), P);
    EXPECT_EQ(krypto::slots_used(kd), 1u);
    EXPECT_EQ(krypto::active(kd), 1u);
    EXPECT_EQ(blk::first(kd), 8u);
    EXPECT_EQ(blk::blocks(kd), 56u);

    // Window block 0 is device sector 8, encrypted as data unit 0.
    std::vector<u8> plain = sector_pattern(5), want(512);
    ASSERT_EQ(blk::write(kd, 0, a(plain.data())), 1u);
    // The expected ciphertext comes from the library's XTS with the live key. The data unit number
    // is the window block 0, not device sector 8.
    ASSERT_EQ(xts::sector_encrypt(reinterpret_cast<const u8*>(krypto::key(kd)), 0, plain.data(), want.data(), 512),
              1u);
    EXPECT_EQ(std::memcmp(img.data() + 8 * 512, want.data(), 512), 0);
    EXPECT_EQ(block_of(0), plain);
    // One write and one read are counted: the blk::write and the read in block_of. The direct xts
    // call does not pass through the layer.
    EXPECT_EQ(krypto::writes(kd), 1u);
    EXPECT_EQ(krypto::reads(kd), 1u);
}

TEST_F(Vol, UnlockAfterRebootWithTheRightPasswordOnly) {
    ASSERT_EQ(fmt("geheim"), 1u);
    std::vector<u8> plain = sector_pattern(9);
    ASSERT_EQ(blk::write(kd, 3, a(plain.data())), 1u);
    // A copy of the 64-byte key is kept so that unlock after the reboot can be shown to recover
    // this same key, not a new one.
    std::vector<u8> master(reinterpret_cast<u8*>(krypto::key(kd)), reinterpret_cast<u8*>(krypto::key(kd)) + 64);

    reboot();
    // A one-letter case change must fail, and the block window stays closed.
    EXPECT_EQ(open("geheiM"), 0u);
    EXPECT_EQ(krypto::fails(kd), 1u);
    EXPECT_EQ(krypto::ready(kd), 0u);
    EXPECT_EQ(blk::first(kd), 0u) << "a failed unlock leaves the window";
    // The empty password is refused as well and counted as another failure.
    EXPECT_EQ(open(""), 0u);
    EXPECT_EQ(krypto::fails(kd), 2u);

    ASSERT_EQ(open("geheim"), 1u);
    EXPECT_EQ(krypto::slot_of(kd), 0u);
    EXPECT_EQ(std::memcmp(reinterpret_cast<u8*>(krypto::key(kd)), master.data(), 64), 0);
    EXPECT_EQ(block_of(3), plain);
    EXPECT_EQ(krypto::selftest(kd), 1u);
}

TEST_F(Vol, FormatRefusals) {
    // ok is the expected result of format and of ready. sectors is the expected data-sector count
    // in the header at 0x28.
    struct Case {
        const char* name;
        std::string pw;
        u64 blocks, ok, sectors;
    } cases[] = {
        {"eight blocks hold no data area", "pw", 8, 0, 0},
        {"nine blocks give one data sector", "pw", 9, 1, 1},
        {"the empty password is refused", "", 64, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Resets volume state between cases so that ready from a successful case does not carry
        // into the next. fmt re-attaches a zeroed image each time, so an untouched disk is all
        // zeros.
        krypto::init(kd);
        EXPECT_EQ(fmt(c.pw, c.blocks), c.ok);
        EXPECT_EQ(krypto::ready(kd), c.ok);
        if (c.ok) {
            EXPECT_EQ(hdr64(0x28), c.sectors);
        } else {
            // std::count returns a signed difference type, hence the cast of the size for the
            // comparison.
            EXPECT_EQ(std::count(img.begin(), img.end(), 0), static_cast<long>(img.size())) << "disk untouched";
        }
    }
}

TEST_F(Vol, SelftestNeedsAKeyAndTellsSectorsApart) {
    attach(64);
    // Without a formatted or unlocked volume there is no key, so selftest and encrypt_sector both
    // refuse.
    EXPECT_EQ(krypto::selftest(kd), 0u);
    u8 in[512] = {}, out[512];
    EXPECT_EQ(krypto::encrypt_sector(kd, 0, a(in), a(out)), 0u);
    ASSERT_EQ(fmt("x"), 1u);
    EXPECT_EQ(krypto::selftest(kd), 1u);
    // After lock_down the volume reports on but no longer active. Selftest then fails, and all 64
    // key bytes read back as zero.
    krypto::lock_down(kd);
    EXPECT_EQ(krypto::active(kd), 0u);
    EXPECT_EQ(krypto::on(kd), 1u);
    EXPECT_EQ(krypto::selftest(kd), 0u);
    for (u64 i = 0; i < 64; ++i) EXPECT_EQ(reinterpret_cast<u8*>(krypto::key(kd))[i], 0);
}

// ---- Key slots -------------------------------------------------------------------

TEST_F(Vol, ChangeOfPasswordThroughSlotAddAndKill) {
    // A password change is done by adding the new one in slot 1 and then killing slot 0.
    ASSERT_EQ(fmt("alt"), 1u);
    ASSERT_EQ(add(1, "neu"), 1u);
    EXPECT_EQ(krypto::slots_used(kd), 2u);
    ASSERT_EQ(krypto::slot_kill(kd, blk::DEV_RAM, 0), 1u);
    EXPECT_EQ(krypto::slots_used(kd), 1u);
    // Slots sit 0x100 bytes apart from 0x100, so slot 7 is at 0x800 and the header ends at 0x1000.
    // There is no slot 8, and killing it is refused.
    EXPECT_EQ(krypto::slot_kill(kd, blk::DEV_RAM, 8), 0u);

    reboot();
    EXPECT_EQ(open("alt"), 0u);
    ASSERT_EQ(open("neu"), 1u);
    EXPECT_EQ(krypto::slot_of(kd), 1u);
}

TEST_F(Vol, SlotAddNeedsAnUnlockedVolumeAndAPassword) {
    ASSERT_EQ(fmt("alt"), 1u);
    // Two refusals: an empty password while unlocked, and a valid password after the reboot while
    // locked. The image is compared byte for byte against this snapshot.
    std::vector<u8> before = img;
    EXPECT_EQ(add(1, ""), 0u);
    reboot();
    EXPECT_EQ(add(1, "neu"), 0u);
    EXPECT_EQ(img, before) << "nothing written";
}

TEST_F(Vol, UnlockTriesEveryUsedSlotAndReportsTheLowestThatOpens) {
    ASSERT_EQ(fmt("p0"), 1u);
    ASSERT_EQ(add(1, "p1"), 1u);
    ASSERT_EQ(add(2, "p2"), 1u);
    ASSERT_EQ(add(3, "p3"), 1u);
    // Slots 0, 1, 2, 3 and 5 are now used, and p1 opens both slot 1 and slot 5.
    ASSERT_EQ(add(5, "p1"), 1u);
    reboot();
    // Resets the derivation counter that the four slot adds advanced.
    kargon::init(kd);
    ASSERT_EQ(open("p3"), 1u);
    EXPECT_EQ(krypto::slot_of(kd), 3u);
    // Slot 3 is the fourth used slot, so a count of 5 shows unlock goes on through slot 5 after a
    // match. Free slots 4, 6 and 7 cost nothing.
    EXPECT_EQ(kargon::g(kd, kargon::st::runs), 5u) << "one derivation per used slot, none for free ones";
    reboot();
    ASSERT_EQ(open("p1"), 1u);
    EXPECT_EQ(krypto::slot_of(kd), 1u);
}

// Cases cover named fields, a reserved byte, a free slot and the last header byte, so the check
// spans all 4096 bytes. The header is little-endian. For example, sector size 512 is 0x200, so
// byte 0x1D is 2, and writing 4 makes it 1024. First data sector 8 becomes 7.
TEST_F(Vol, AnyChangedHeaderByteInvalidatesTheWholeHeader) {
    ASSERT_EQ(fmt("pw"), 1u);
    std::vector<u8> good = img;
    struct Case {
        const char* name;
        u64 off;
        u8 value;
    } cases[] = {
        {"magic", 0x08, 'U'},        {"version", 0x10, 2},       {"cipher", 0x14, 2},
        {"sector size", 0x1D, 4},    {"first data sector", 0x20, 7},
        {"reserved byte", 0x0A, 1},  {"digest", 0x31, 0xEE},     {"salt of slot 0", 0x115, 0x55},
        {"free slot 7", 0x800, 1},   {"tail", 0xFFF, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        img = good;
        // If the original byte already equals the case value, it is incremented instead, so the
        // image always differs in exactly that byte.
        img[c.off] = c.value == img[c.off] ? static_cast<u8>(c.value + 1) : c.value;
        reboot();
        EXPECT_EQ(krypto::header_read(kd, blk::DEV_RAM), 0u);
        EXPECT_EQ(open("pw"), 0u);
        // With a bad header, slot_kill refuses too, so nothing gets rewritten over it.
        EXPECT_EQ(krypto::slot_kill(kd, blk::DEV_RAM, 0), 0u);
    }
}

TEST_F(Vol, KdfTwoPassesTheChecksButOpensNoSlot) {
    ASSERT_EQ(fmt("pw"), 1u);
    reboot();
    ASSERT_EQ(krypto::header_read(kd, blk::DEV_RAM), 1u);
    // Editing the in-memory header and saving it through header_write yields a header that
    // header_read accepts again. Raw byte edits above are rejected instead.
    krypto::put_le32(krypto::header(kd) + 0x18, 2);
    ASSERT_EQ(krypto::header_write(kd, blk::DEV_RAM), 1u);
    EXPECT_EQ(krypto::header_read(kd, blk::DEV_RAM), 1u);
    // KDF value 2 passes the header checks, yet no slot opens with it. Value 3 fails the header
    // read itself.
    EXPECT_EQ(open("pw"), 0u);
    krypto::put_le32(krypto::header(kd) + 0x18, 3);
    ASSERT_EQ(krypto::header_write(kd, blk::DEV_RAM), 1u);
    EXPECT_EQ(krypto::header_read(kd, blk::DEV_RAM), 0u);
}

// No key covers a slot's Argon2 settings: an attacker who rewrites them (and
// the header digest, which is no secret) must not buy a derivation of hours.
TEST_F(Vol, CraftedArgonSettingsAreRefusedBeforeAnyDerivation) {
    // Each case writes t, m and p through header_write, so the digest stays valid and only the
    // Argon2 limits can refuse it. Work past the limit is 16 passes of 524288 KiB each. Memory of
    // 31 with 4 lanes is below 4 × 8 = 32 blocks.
    struct Case {
        const char* name;
        u32 t, m, p;
    } cases[] = {
        {"passes past the limit", 0xFFFFFFFFu, 1024, 4},
        {"memory past the limit", 1, 0xFFFFFFF0u, 4},
        {"lanes past the limit", 1, 1024, 0x00FFFFFFu},
        {"work past the limit", 16, 524288, 4},
        {"no passes", 0, 1024, 4},
        {"memory below eight blocks a lane", 1, 31, 4},
    };
    ASSERT_EQ(fmt("pw"), 1u);
    std::vector<u8> good = img;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        img = good;
        // Reboot runs krypto::init, so the refused count starts again at zero for each case.
        reboot();
        ASSERT_EQ(krypto::header_read(kd, blk::DEV_RAM), 1u);
        // The slot's t, m and p sit at offsets 4, 8 and 12, the same fields the format test reads
        // at 0x104 to 0x10C.
        u64 sl = krypto::slot_at(kd, 0);
        krypto::put_le32(sl + 4, c.t);
        krypto::put_le32(sl + 8, c.m);
        krypto::put_le32(sl + 12, c.p);
        ASSERT_EQ(krypto::header_write(kd, blk::DEV_RAM), 1u);
        // argmem_kib is the size of the current Argon2 memory run. An unchanged value shows no run
        // was set up for the refused slot.
        u64 run_before = krypto::g(kd, krypto::v::argmem_kib);
        EXPECT_EQ(open("pw"), 0u);
        EXPECT_EQ(krypto::refused(kd), 1u);
        EXPECT_EQ(krypto::g(kd, krypto::v::argmem_kib), run_before) << "no memory taken for it";
    }
    // The settings format writes by default stay well inside.
    EXPECT_TRUE(krypto::argon_ok(2, 32768, 4));
    EXPECT_TRUE(krypto::argon_ok(16, 32768, 16));
    img = good;
    reboot();
    EXPECT_EQ(open("pw"), 1u);
    // Format and slot add refuse to write what unlock would refuse.
    attach(64);
    // 17 passes of 1024 KiB are refused, though 16 passes of 32768 KiB were accepted above. Passes
    // are therefore limited on their own, not only through total work. The password is the two
    // bytes of "pw" without the terminator.
    EXPECT_EQ(krypto::format(kd, blk::DEV_RAM, a("pw"), 2, 17, 1024, 4), 0u);
    EXPECT_EQ(std::count(img.begin(), img.end(), 0), static_cast<long>(img.size())) << "disk untouched";
}

// ---- The Argon2 memory run -----------------------------------------------------

TEST_F(Vol, ALargerDerivationGivesTheSmallerRunBack) {
    attach(64);
    // A 64 KiB run takes 16 frames, which is 4 KiB a frame.
    u64 free0 = mem::frames_free(kd);
    ASSERT_NE(krypto::argmem(kd, 64), 0u);
    EXPECT_EQ(mem::frames_free(kd), free0 - 16);
    // A smaller request of 40 KiB returns the existing run's address instead of allocating.
    EXPECT_EQ(krypto::argmem(kd, 40), krypto::g(kd, krypto::v::argmem)) << "reused";
    // Asking for 256 KiB replaces the run. 64 new frames are taken and the old 16 are freed, so
    // the net change is 64.
    ASSERT_NE(krypto::argmem(kd, 256), 0u);
    EXPECT_EQ(krypto::g(kd, krypto::v::argmem_kib), 256u);
    EXPECT_EQ(mem::frames_free(kd), free0 - 64) << "the 16 frames of the replaced run came back";
}

// ---- Interoperability with tools/vcrypt.py -------------------------------------

namespace {

// The temporary directory is named after the process id, so parallel test processes do not share
// files. TearDown removes it with everything in it.
class Interop : public Vol {
protected:
    sfs::path dir = sfs::temp_directory_path() / ("krypto_interop_" + std::to_string(getpid()));
    // Source and build directories come from compile-time macros and locate tools/vcrypt.py and
    // the host tools ofsck and mkofs.
    std::string src = VESK_SOURCE_DIR, bin = VESK_BINARY_DIR;
    void SetUp() override {
        Vol::SetUp();
        sfs::create_directories(dir);
    }
    void TearDown() override { sfs::remove_all(dir); }
    std::string vcrypt(const std::string& args, int* rc) {
        // stderr is merged into the returned text, so a failing script's messages show in the
        // assertion output.
        return run("/usr/bin/python3 " + src + "/tools/vcrypt.py " + args + " 2>&1", rc);
    }
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the script reads it.
    void save(const sfs::path& p) { std::ofstream(p, std::ios::binary).write(reinterpret_cast<char*>(img.data()), img.size()); }
    void load(const sfs::path& p) {
        std::ifstream f(p, std::ios::binary);
        // Replaces img with the file's bytes. The buffer may move, so the RAM device must be
        // re-pointed afterwards.
        img.assign(std::istreambuf_iterator<char>(f), {});
    }
};

}  // namespace

TEST_F(Interop, PythonOpensAVolumeTheKernelFormatted) {
    const std::string text = "written by the kernel through AES-256-XTS\n";
    // 2048 sectors give 8 header sectors and 2040 data sectors. The file system is built and
    // written through the block layer, so everything it stores is encrypted on the image.
    ASSERT_EQ(fmt("kernpw", 2048), 1u);
    ASSERT_TRUE(fs::format_as(kd, 3, 64));
    ASSERT_TRUE(fs::mount(kd));
    u64 ino = fs::create_path(kd, "/notiz.txt", fs::T_FILE);
    ASSERT_NE(ino, 0u);
    ASSERT_EQ(fs::write_at(kd, ino, 0, a(text.data()), text.size()), text.size());
    save(dir / "vol.img");
    EXPECT_EQ(std::search(img.begin(), img.end(), text.begin(), text.end()), img.end()) << "plaintext on disk";

    int rc = -1;
    // vcrypt open takes the image, a password and an output path. It exits with 1 on a wrong
    // password. On success it prints the slot that opened and writes the decrypted data area,
    // which ofsck then checks and reads from.
    std::string out = vcrypt("open " + (dir / "vol.img").string() + " wrong " + (dir / "plain.img").string(), &rc);
    EXPECT_EQ(rc, 1) << out;
    out = vcrypt("open " + (dir / "vol.img").string() + " kernpw " + (dir / "plain.img").string(), &rc);
    ASSERT_EQ(rc, 0) << out;
    EXPECT_EQ(out, "slot 0\n");
    out = run(bin + "/ofsck " + (dir / "plain.img").string() + " 2>&1", &rc);
    EXPECT_EQ(rc, 0) << out;
    out = run(bin + "/ofsck " + (dir / "plain.img").string() + " --cat /notiz.txt", &rc);
    EXPECT_EQ(out, text);
}

TEST_F(Interop, TheKernelUnlocksAndMountsAVolumePythonCreated) {
    sfs::create_directories(dir / "tree");
    const std::string text = "made by mkofs, sealed by python\n";
    std::ofstream(dir / "tree/hallo.txt", std::ios::binary) << text;
    int rc = -1;
    // mkofs builds a plain 1024-block image from the tree. vcrypt then seals it with Argon2
    // settings 1, 64 and 2, the same as T, M and P.
    std::string out = run(bin + "/mkofs -3 -b 1024 " + (dir / "plain.img").string() + " " + (dir / "tree").string() +
                              " 2>&1",
                          &rc);
    ASSERT_EQ(rc, 0) << out;
    out = vcrypt("create " + (dir / "vol.img").string() + " pythonpw " + (dir / "plain.img").string() + " 1 64 2",
                 &rc);
    ASSERT_EQ(rc, 0) << out;
    load(dir / "vol.img");
    // The sealed image is the 1024 data sectors plus 8 header sectors in front, and the block
    // window after unlock covers exactly the 1024.
    ASSERT_EQ(img.size(), (1024 + 8) * 512u);
    EXPECT_EQ(std::search(img.begin(), img.end(), text.begin(), text.end()), img.end());
    // The device must point at the loaded buffer before unlock reads the header.
    blk::ram_init(kd, a(img.data()), img.size() / 512);

    // A password differing only in the case of two letters must not open.
    EXPECT_EQ(open("pythonPW"), 0u);
    ASSERT_EQ(open("pythonpw"), 1u);
    EXPECT_EQ(blk::blocks(kd), 1024u);
    ASSERT_TRUE(fs::mount(kd));
    u64 ino = fs::path(kd, "/hallo.txt");
    ASSERT_NE(ino, 0u);
    std::string got(text.size(), '\0');
    EXPECT_EQ(fs::read_at(kd, ino, 0, a(got.data()), got.size()), text.size());
    EXPECT_EQ(got, text);
}
