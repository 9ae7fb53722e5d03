// The encrypted-volume stages of the root launch: format or unlock before the
// root mount, the test tree after it, and the change of key slots.
#include "kernel/arch/x86_64/smp.hpp"
#include "kernel/block/blk.hpp"
#include "kernel/crypto/kargon.hpp"
#include "kernel/crypto/krypto.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/start/kmain.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/modewords.hpp"
#include "kernel/serial.hpp"
#include "lib/crypto/wipe.hpp"

namespace kmain {

namespace {

bool on(Kd kd, u64 m) { return kstate::mode_on(kd, m); }
u64 yes(bool b) { return b ? 1 : 0; }

void say(const char* text, u64 value) {
    serial::puts(text);
    serial::dec(value);
}

u64 pw1(Kd kd) { return kd + layout::VOL_PW1; }
u64 pw1_len(Kd kd) { return kstate::get(kd, layout::VOL_PW1_LEN); }
u64 passes(Kd kd) { return kstate::get(kd, layout::VOL_PASSES); }
u64 memory_kib(Kd kd) { return kstate::get(kd, layout::VOL_MEMORY_KIB); }
u64 lanes(Kd kd) { return kstate::get(kd, layout::VOL_LANES); }

// Both passwords leave memory once the last stage that needs them is over.
void forget_passwords(Kd kd) {
    crypto::wipe(reinterpret_cast<void*>(kd + layout::VOL_PW1), 128);
    crypto::wipe(reinterpret_cast<void*>(kd + layout::VOL_PW2), 128);
    kstate::set(kd, layout::VOL_PW1_LEN, 0);
    kstate::set(kd, layout::VOL_PW2_LEN, 0);
}

}  // namespace

// Runs kargon::init and krypto::init on every boot, even without a drive, and returns before any
// volume work unless one of the four words kryptoneu, kryptoauf, kryptofalsch, kryptoroh is set.
// The branches are exclusive and checked in order: roh only reads the header, neu formats, and
// only the rest unlock, so roh wins over neu and neu wins over auf or falsch.
void krypto_stufe(Kd kd, bool no_drive) {
    kargon::init(kd);
    krypto::init(kd);
    if (no_drive) return;
    bool neu = on(kd, mode::kryptoneu), auf = on(kd, mode::kryptoauf), falsch = on(kd, mode::kryptofalsch);
    bool roh = on(kd, mode::kryptoroh);
    if (!neu && !auf && !falsch && !roh) return;
    u64 dev = blk::device(kd);
    // The early start of the other CPUs happens only for the format and unlock paths and not with
    // noargonpar; a run with kryptoroh alone never starts them.
    if ((neu || auf || falsch) && !on(kd, mode::noargonpar)) smp::frueh_start(kd);
    serial::puts("krypto: ");
    if (roh) {
        say(" roh=", krypto::header_read(kd, dev));
        serial::nl();
        return;
    }
    // Format takes the first password by address and length plus the pass count, memory and lane
    // figures stored in the kernel area; krypto_wechsel passes the same three figures when it adds
    // a slot.
    if (neu) {
        u64 ok = krypto::format(kd, dev, pw1(kd), pw1_len(kd), passes(kd), memory_kib(kd), lanes(kd));
        say(" neu=", ok);
        serial::nl();
        if (ok && on(kd, mode::kryptotest)) {
            say("krypto: selbst=", krypto::selftest(kd));
            serial::nl();
        }
        return;
    }
    // XOR with 1 flips the lowest bit of the first stored password byte, so the unlock runs with a
    // password one bit off. The change stays in the buffer until forget_passwords wipes it.
    if (falsch) kstate::set8(pw1(kd), kstate::get8(pw1(kd)) ^ 1);
    u64 ok = krypto::unlock(kd, dev, pw1(kd), pw1_len(kd));
    say(" auf=", ok);
    say(" fehler=", krypto::fails(kd));
    say(" platz=", krypto::slot_of(kd));
    serial::nl();
    // A nonzero count means slots were turned away for their stored parameters; the line prints
    // the limits beside it so the two can be compared.
    if (krypto::refused(kd) != 0) {
        say("krypto: argon2-werte zu hoch, plaetze abgelehnt=", krypto::refused(kd));
        say("  hoechstens t=", krypto::MAX_PASSES);
        say(" m=", krypto::MAX_MEMORY_KIB);
        say(" p=", krypto::MAX_LANES);
        say(" t*m=", krypto::MAX_WORK_KIB);
        serial::nl();
    }
    kargon::report(kd);
    if (ok && on(kd, mode::kryptotest)) {
        say("krypto: selbst=", krypto::selftest(kd));
        serial::nl();
    }
}

// With either word set the mount state is printed even when nothing is mounted, and then the stage
// stops. With both words the tree is written before it is checked, so the check sees the tree that
// was just written.
void krypto_baum(Kd kd, bool mounted) {
    bool baum = on(kd, mode::kryptobaum), pruef = on(kd, mode::kryptopruef);
    if (!baum && !pruef) return;
    say("krypto: mount=", yes(mounted));
    serial::nl();
    if (!mounted) return;
    if (baum) {
        say("krypto: baum=", krypto::tree_write(kd));
        serial::nl();
    }
    if (pruef) {
        u64 n = krypto::tree_check(kd);
        say("krypto: pruef=", n);
        serial::nl();
    }
}

// Slot work needs a ready volume and uses the device the volume stage recorded. With both words,
// slot 1 is added with the second password before slot 0 is killed. forget_passwords runs whatever
// the words, so both passwords and lengths are gone once this returns.
void krypto_wechsel(Kd kd) {
    bool wechs = on(kd, mode::kryptowechs), kill = on(kd, mode::kryptokill);
    if ((wechs || kill) && krypto::ready(kd)) {
        u64 dev = krypto::g(kd, krypto::v::dev);
        if (wechs) {
            say("krypto: wechsel=",
                krypto::slot_add(kd, dev, 1, kd + layout::VOL_PW2, kstate::get(kd, layout::VOL_PW2_LEN), passes(kd),
                                 memory_kib(kd), lanes(kd)));
            serial::nl();
        }
        if (kill) {
            say("krypto: kill=", krypto::slot_kill(kd, dev, 0));
            serial::nl();
        }
        say("krypto: plaetze=", krypto::slots_used(kd));
        serial::nl();
    }
    forget_passwords(kd);
}

// The volume stage runs even with no drive, so the crypto modules are always initialised; the
// short-circuit keeps fs::mount from being called when there is no drive.
bool krypto_mount(Kd kd, bool no_drive) {
    krypto_stufe(kd, no_drive);
    return !no_drive && fs::mount(kd);
}

// Reformats only a volume that is active, when kryptoneu or kryptofs is set. The block cache is
// dropped between format and mount, so the mount reads what format wrote rather than cached
// blocks. A failed format keeps the incoming mounted value. krypto_baum and krypto_wechsel then
// run in that order whatever happened.
bool krypto_after(Kd kd, bool mounted) {
    if ((on(kd, mode::kryptoneu) || on(kd, mode::kryptofs)) && krypto::active(kd)) {
        serial::puts("krypto: fsformat=");
        kstate::mode_add(kd, mode::ofs3fmt);
        bool f = fs::format(kd);
        serial::dec(yes(f));
        serial::nl();
        say("krypto: kopfda=", krypto::header_read(kd, krypto::g(kd, krypto::v::dev)));
        serial::nl();
        blk::cache_invalidate(kd);
        if (f) mounted = fs::mount(kd);
    }
    krypto_baum(kd, mounted);
    krypto_wechsel(kd);
    return mounted;
}

}  // namespace kmain
