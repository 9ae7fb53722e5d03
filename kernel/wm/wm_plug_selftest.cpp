// The plug-in registry's self-test on a freshly cleared registry, and its
// boot stage: whether the registry stays open, and its default deadline.
#include "kernel/lib/kstate.hpp"
#include "kernel/modewords.hpp"
#include "kernel/serial.hpp"
#include "kernel/wm/wm.hpp"
#include "kernel/wm/wm_plug.hpp"

namespace wmplug {

namespace {
// Owner numbers no task has: the kernel's own registrations.
constexpr u64 OWNER_A = 777, OWNER_B = 778, OWNER_C = 779, OWNER_D = 781, OWNER_E = 782, OWNER_F = 783;
constexpr u64 KERNEL_UID = 0;

// Counts a passed check in held; a failed check records bit n through fail instead.
void claim(Kd kd, u64& held, u64 n, bool ok) {
    if (ok)
        held += 1;
    else
        fail(kd, n);
}
}  // namespace

// Runs checks 0 to 14 under the input lock on a registry cleared by init. Later checks reuse the
// state of earlier ones. Returns how many checks held, out of selftest_max.
u64 selftest(Kd kd) {
    wm::InputLock lock(kd);
    init(kd);
    glob(kd).failbits = 0;
    u8 name[NAME_LEN] = {'s', 'e', 'l', 'b', 's', 't', 't', 'e', 's', 't'};
    u64 nm = reinterpret_cast<u64>(name);
    u64 held = 0;

    // Only ABI 1 is accepted; a request for ABI 2 must yield NONE.
    claim(kd, held, 0, reg(kd, OWNER_A, 2, nm, 0xFF, 0) == NONE);
    u64 A = reg(kd, OWNER_A, 1, nm, 0xFF, 0);
    claim(kd, held, 1, A < SLOTS);
    claim(kd, held, 2, rights_at(kd, A) == DEFAULT_RIGHTS);
    u64 before = denials(kd);
    // DEFAULT_RIGHTS (0x0F) lacks R_BAR (0x800), so this bar_set is refused and counted as one
    // denial. The grant below for uid 0 is expected to let A set its bar.
    claim(kd, held, 3, bar_set(kd, A, nm, 4) == 0 && denials(kd) == before + 1);
    grant(kd, nm, KERNEL_UID, RIGHTS_MASK);
    claim(kd, held, 4, bar_set(kd, A, nm, 4) == 1);
    notify(kd, 1, 3, 0, 0);
    claim(kd, held, 5, pending(kd, A) == 1);
    u64 rec[2] = {0, 0};
    claim(kd, held, 6, pop(kd, A, reinterpret_cast<u64>(rec)) == 1 && rec[0] == 1);
    // The pop left the ring empty, so 69 events fill all 64 places and 69 - 64 = 5 are counted as
    // lost.
    for (u64 a = 0; a < 69; ++a) notify(kd, 1, a, 0, 0);
    claim(kd, held, 7, pending(kd, A) == 64 && lost_at(kd, A) == 5);
    ps(kd, A, f::last_touch, 0);
    set_frist(kd, 1);
    // With last_touch 0 and a deadline of 1 tick, a sweep at tick 1000 finds A overdue and removes
    // it.
    claim(kd, held, 8, sweep_at(kd, 1000) == 1 && !valid(kd, A));
    before = events_in(kd);
    notify(kd, 3, 1, 0, 0);
    claim(kd, held, 9, events_in(kd) == before);

    u64 B = reg(kd, OWNER_B, 1, nm, 0x40, 0);
    bool keyed = B < SLOTS && set_key(kd, B, 0x8C, 0) == 1;
    claim(kd, held, 10, keyed && key_owner(kd, 0x8C, 0) == B && key_owner(kd, 0x8C, 4) == NONE);
    unreg(kd, B, WHY_WITHDRAWN);
    rec[0] = rec[1] = 0;
    bool got = pop(kd, B, reinterpret_cast<u64>(rec)) == 1;
    // A withdrawn slot stays a zombie until its EV_FAREWELL is popped; the record's second word
    // carries reason 4 in its upper 32 bits.
    claim(kd, held, 11, zombie(kd, B) && !valid(kd, B) && got && rec[0] == EV_FAREWELL && rec[1] >> 32 == 4);

    u64 C = reg(kd, OWNER_C, 1, nm, 0xFF, 0);
    u64 k0 = kicks(kd);
    bool gone = C < SLOTS && !owner_lebt(kd, C);
    u64 removed = reap(kd, 2000);
    claim(kd, held, 12, gone && removed == 1 && !valid(kd, C) && !zombie(kd, C) && kicks(kd) == k0 + 1);

    set_frist(kd, 1);
    u64 D = reg(kd, OWNER_D, 1, nm, 0xFF, 0), E = reg(kd, OWNER_E, 1, nm, 0xFF, 150);
    notify(kd, 1, 1, 0, 0);
    ps(kd, D, f::last_touch, 0);
    ps(kd, E, f::last_touch, 0);
    bool placed = D < SLOTS && E < SLOTS && frist_at(kd, E) == 150 && frist_at(kd, D) == 1;
    // E keeps its own deadline of 150, D the global 1, so a sweep at tick 100 removes only D.
    claim(kd, held, 13, placed && sweep_at(kd, 100) == 1 && !valid(kd, D) && valid(kd, E));

    u64 F = reg(kd, OWNER_F, 1, nm, 0, 0);
    set_rights(kd, F, 0);
    for (u64 i = 0; i < 8; ++i) deny(kd, F);
    claim(kd, held, 14, F < SLOTS && !valid(kd, F) && grund_at(kd, F) == WHY_DENIED);

    u64 bits = failbits(kd);
    // init clears the registry again; only the failure bits are carried over.
    init(kd);
    glob(kd).failbits = bits;
    serial::puts("wmplug: selftest "), serial::dec(held);
    serial::puts(" / "), serial::dec(selftest_max());
    serial::puts("  failed="), serial::hex(bits);
    serial::nl();
    return held;
}

void stage(Kd kd) {
    bool open = kstate::mode_on(kd, mode::wmplug) && !kstate::mode_on(kd, mode::plugaus);
    if (kstate::mode_on(kd, mode::plugtest)) {
        selftest(kd);
        // The self-test's registrations must not leave the registry open when the modes say it
        // stays shut.
        if (!open) set_ready(kd, 0);
    }
    if (kstate::mode_on(kd, mode::plugfrist)) set_frist(kd, 3);
    serial::puts("wmplug: abi=1  tafel=");
    serial::puts(ready(kd) ? " offen" : " zu");
    serial::puts("  frist="), serial::dec(frist(kd));
    serial::nl();
}

}  // namespace wmplug
