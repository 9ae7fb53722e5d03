// The volume stages of the root launch as the command line drives them, on a
// RAM-disk image: their lines, the precedence of the words, and the
// passwords gone from memory once the last stage has run.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kernel/block/blk.hpp"
#include "kernel/cmdline.hpp"
#include "kernel/crypto/kargon.hpp"
#include "kernel/crypto/krypto.hpp"
#include "kernel/start/kmain.hpp"
#include "kernel/klog.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/time/rand.hpp"
#include "kernel/serial.hpp"
#include "tests/host/fake/arena.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

u64 a(const void* p) { return reinterpret_cast<u64>(p); }

class Stages : public ::testing::Test {
protected:
    fake::Arena arena{32 * 1024 * 1024};
    fake::Kdata k;
    Kd kd = k.kd();
    // Sixty-four 512-byte sectors, all zero. The image outlives each boot, so a later boot sees
    // what an earlier one wrote, and an all-zero check proves nothing was written.
    std::vector<u8> img = std::vector<u8>(64 * 512);

    void SetUp() override {
        fake::reset();
        fake::m().kdata = kd;
        serial::state_reset();
        klog::init(kd);
        fake::boot_memory(arena, kd);
        rand_::init(kd);
    }
    // One boot's command line over the same image: the volume stages only.
    std::string boot(const std::string& words) {
        // Each boot parses a fresh line, so all 17 words of the mode bitmap are zeroed first;
        // otherwise words set by an earlier boot in the same test would carry into this one.
        for (u64 w = 0; w < 17; ++w) kstate::set(kd, layout::MODE_BITMAP + 8 * w, 0);
        // The test's words come first, and the same fixed tail of settings follows on every boot.
        std::string line = words + " vesk kryptot=1 kryptom=64 kryptop=2";
        cmdline::mode_of(kd, a(line.c_str()));
        blk::ram_init(kd, a(img.data()), img.size() / 512);
        // Earlier serial output is dropped so the returned string holds only what the two stages
        // sent.
        fake::m().com1.sent.clear();
        // Stages run in this order on every boot, and the result is read only after both have run.
        kmain::krypto_stufe(kd, false);
        kmain::krypto_wechsel(kd);
        return fake::m().com1.sent;
    }
    // Both 128-byte password buffers must be all zero and both length words zero.
    bool passwords_gone() {
        const u8* p = reinterpret_cast<const u8*>(kd + layout::VOL_PW1);
        const u8* q = reinterpret_cast<const u8*>(kd + layout::VOL_PW2);
        return std::all_of(p, p + 128, [](u8 c) { return c == 0; }) &&
               std::all_of(q, q + 128, [](u8 c) { return c == 0; }) &&
               kstate::get(kd, layout::VOL_PW1_LEN) == 0 && kstate::get(kd, layout::VOL_PW2_LEN) == 0;
    }
};

// The boots share one image. The change boot gives a second password; the raw-mode boot then
// prints only its own line, and the final unlock with that second password reports slot 1 where
// earlier unlocks reported 0.
TEST_F(Stages, FormatUnlockWrongPasswordAndChangeOfSlots) {
    EXPECT_EQ(boot("kryptoneu kryptoauf kryptotest kryptopw=eins"), "krypto:  neu=1\nkrypto: selbst=1\n");
    EXPECT_TRUE(passwords_gone());
    // After the formatting boot, the first 64 KiB of the buffer the kernel state names as argmem
    // must hold only zeros.
    const u8* run = reinterpret_cast<const u8*>(krypto::g(kd, krypto::v::argmem));
    ASSERT_NE(run, nullptr);
    EXPECT_TRUE(std::all_of(run, run + 64 * 1024, [](u8 c) { return c == 0; })) << "Argon2 matrix left behind";

    EXPECT_EQ(boot("kryptofalsch kryptopw=eins"),
              "krypto:  auf=0 fehler=1 platz=0\nargon: par=0  spur=0  kerne=0  seg=0  laeufe=1  takte=1000\n");
    EXPECT_EQ(boot("kryptoauf kryptowechs kryptokill kryptopw=eins kryptopw2=zwei"),
              "krypto:  auf=1 fehler=0 platz=0\nargon: par=0  spur=0  kerne=0  seg=0  laeufe=1  takte=1000\n"
              "krypto: wechsel=1\nkrypto: kill=1\nkrypto: plaetze=1\n");
    EXPECT_TRUE(passwords_gone());
    EXPECT_EQ(boot("kryptoroh kryptoauf kryptopw=zwei"), "krypto:  roh=1\n");
    std::string out = boot("kryptoauf kryptopw=zwei");
    // Only the first line is compared; whatever follows it is not pinned.
    EXPECT_EQ(out.substr(0, out.find('\n')), "krypto:  auf=1 fehler=0 platz=1");
}

// The password's text is a volume word, yet no stage runs: nothing is printed and the image stays
// all zero.
TEST_F(Stages, APasswordHoldingAVolumeWordFormatsNothing) {
    EXPECT_EQ(boot("kryptopw=kryptoneu"), "");
    EXPECT_TRUE(std::all_of(img.begin(), img.end(), [](u8 c) { return c == 0; }));
    EXPECT_TRUE(passwords_gone());
}

// Without a password, formatting reports 0 and writes no byte.
TEST_F(Stages, AnEmptyPasswordFormatsNothing) {
    EXPECT_EQ(boot("kryptoneu"), "krypto:  neu=0\n");
    EXPECT_TRUE(std::all_of(img.begin(), img.end(), [](u8 c) { return c == 0; }));
}

}  // namespace
