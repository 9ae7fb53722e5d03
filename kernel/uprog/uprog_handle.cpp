// Handle tests of the ring-3 program (selector 48): rights per descriptor
// that can only shrink, requests that go stale when their descriptor is
// closed and the number reused, objects pinned until the last request ends,
// refused forged values, and cancelling. Selector 49 measures two cheap calls.
#include "kernel/uprog/uprog.hpp"

namespace uprog {

namespace {

// Matches the number of h_claim calls the suite makes: 3 in u_handle, then 8, 8, 10 (including the
// pin limit) and 8 in the four parts. The exit code is TOTAL minus the claims that counted.
constexpr u64 TOTAL = 37;
// Each sample times 256 calls, so shifting the delta right by 8 gives ticks per call. 33 is odd,
// so the median is the single entry at index 16.
constexpr u64 SAMPLES = 33, CALLS = 256;

i64 close_fd(i64 fd) { return u_sys(3, static_cast<u64>(fd), 0, 0); }
i64 info(u64 sel, i64 arg) { return u_sys(2211, sel, static_cast<u64>(arg), 0); }

// Unsigned difference of two counter readings; a counter that went
// backwards gives a huge value, which the median sorts out.
u64 tsc_delta(u64 t0, u64 t1) { return t1 >= t0 ? t1 - t0 : ~(t0 - t1) + 1; }

}  // namespace

// r and w are the read and write ends of the pipe. Both are still open here; u_handle_veraltet
// closes r afterwards.
u64 u_handle_rechte(u64 r, u64 w) {
    u64 rr = static_cast<u64>(u_sys(2202, r, 0, 0));
    u64 wr = static_cast<u64>(u_sys(2202, w, 0, 0));
    u64 n = 0;
    n += h_claim("rechte-lesen", static_cast<i64>(h_hat(rr, 0x1)), 1);
    n += h_claim("rechte-nicht-schreiben", static_cast<i64>(h_hat(rr, 0x2)), 0);
    n += h_claim("rechte-schreiben", static_cast<i64>(h_hat(wr, 0x2)), 1);
    n += h_claim("rechte-nicht-lesen", static_cast<i64>(h_hat(wr, 0x1)), 0);
    n += h_claim("seek-eigenrecht", static_cast<i64>(h_hat(rr, 0x800)), 1);
    // Asks for 0x1FFF, far more than r holds. The result must still be a descriptor (top bit
    // clear) and must lack the write bit.
    i64 d = u_sys(2208, r, 0x1FFF, 0);
    n += h_claim("dup-weniger", static_cast<i64>(static_cast<u64>(d) >> 63), 0);
    u64 dr = static_cast<u64>(u_sys(2202, static_cast<u64>(d), 0, 0));
    n += h_claim("keine-eskalation", static_cast<i64>(h_hat(dr, 0x2)), 0);
    i64 c = u_sys(2208, r, 0x800, 0);
    char buf[1] = {0};
    // The copy keeps only 0x800, so a one-byte read through it must be refused with -9.
    n += h_claim("kopie-darf-nicht", u_sys(0, static_cast<u64>(c), reinterpret_cast<u64>(buf), 1), -9);
    close_fd(d);
    close_fd(c);
    return n;
}

// The request q is started before r is closed, which keeps the object alive. u_sys(32, w) must
// then hand back r's freed number, so q now refers to a reused number.
u64 u_handle_veraltet(u64 r, u64 w) {
    i64 k = info(8, static_cast<i64>(r));
    i64 h = u_sys(2201, r, 0, 0);
    i64 q = u_sys(2203, static_cast<u64>(h), 0x1, 0);
    u64 n = 0;
    n += h_claim("auftrag-an", static_cast<i64>(static_cast<u64>(q) >> 63), 0);
    n += h_claim("lebt-vor-dem-close", info(6, k), 1);
    close_fd(static_cast<i64>(r));
    n += h_claim("kein-free-in-flug", info(6, k), 1);
    i64 fd = u_sys(32, w, 0, 0);
    n += h_claim("platz-neu-vergeben", fd, static_cast<i64>(r));
    i64 k2 = info(8, fd);
    // Access through q must report -10 rather than reach the object behind the new descriptor.
    i64 v = u_sys(2204, static_cast<u64>(q), 0, 0);
    n += h_claim("veraltet", v, -10);
    n += h_claim("nicht-das-neue-ding", static_cast<i64>(h_eq(static_cast<u64>(v), static_cast<u64>(k2))), 0);
    // Ending the last request is what releases the object; info(6, k) drops to 0 only after this.
    n += h_claim("ende-raeumt-ab", u_sys(2206, static_cast<u64>(q), 0, 0), 1);
    n += h_claim("danach-weg", info(6, k), 0);
    close_fd(fd);
    return n;
}

// One process may hold 16 pins; the 17th is refused, and all go again.
u64 u_handle_grenze(u64 w) {
    // pins holds 17 entries in case the 17th is wrongly granted. Example: 16 succeed and the 17th
    // returns -5, so taken=16 and the claim passes. If all 17 succeed, last is non-negative and -1
    // is claimed.
    u64 h = static_cast<u64>(u_sys(2201, w, 0, 0));
    i64 pins[17];
    u64 taken = 0;
    i64 last = 0;
    for (u64 i = 0; i < 17; ++i) {
        last = u_sys(2203, h, 0x2, 0);
        if (last < 0) break;
        pins[taken++] = last;
    }
    // Every granted pin is ended before the claim, so no request outlives this check.
    for (u64 i = 0; i < taken; ++i) u_sys(2206, static_cast<u64>(pins[i]), 0, 0);
    return h_claim("auftraege-begrenzt", last == -5 ? static_cast<i64>(taken) : -1, 16);
}

u64 u_handle_wrong(u64 w) {
    i64 fd = u_sys(32, w, 0, 0);
    u64 h = static_cast<u64>(u_sys(2201, static_cast<u64>(fd), 0, 0));
    u64 n = 0;
    n += h_claim("close1", close_fd(fd), 0);
    n += h_claim("close-zweimal", close_fd(fd), -9);
    n += h_claim("handle-weg", u_sys(2201, static_cast<u64>(fd), 0, 0), 0);
    // Bit 32 sits in the high half; only the high half is changed. The slot-range probe keeps that
    // half and puts 0x63 in the low half.
    n += h_claim("gefaelschte-gen", u_sys(2203, h ^ 0x100000000ull, 0x2, 0), -1);
    n += h_claim("platz-ausserhalb", u_sys(2203, (h & 0xFFFFFFFF00000000ull) | 0x63, 0x2, 0), -1);
    n += h_claim("handle-null", u_sys(2203, 0, 0x2, 0), -1);
    // Shaped like a request id (slot 5, a generation far beyond any reached).
    n += h_claim("blindprobe-wert1", u_sys(2204, 0x3C1A5E7B00000005ull, 0, 0), -1);
    n += h_claim("nummer-gibt-es-nicht", u_sys(2999, 0, 0, 0), -4);
    // Pid 1 is the boot task, which must never be handed a descriptor.
    n += h_claim("nicht-an-den-kern", u_sys6(2209, 1, w, 0x1FFF, 9, 0, 0), -3);
    n += u_handle_grenze(w);
    return n;
}

// Must run last because it closes w. Unlike u_handle_veraltet, ending a cancelled request returns
// 0 and releases nothing; only the close does.
u64 u_handle_abbruch(u64 w) {
    i64 k = info(8, static_cast<i64>(w));
    i64 h = u_sys(2201, w, 0, 0);
    u64 q = static_cast<u64>(u_sys(2203, static_cast<u64>(h), 0x2, 0));
    u64 n = 0;
    n += h_claim("auftrag-laeuft", u_sys(2207, q, 0, 0), 1);
    n += h_claim("abgebrochen", u_sys(2205, q, 0, 0), 0);
    n += h_claim("zustand-ab", u_sys(2207, q, 0, 0), 2);
    n += h_claim("zweimal-abbrechen", u_sys(2205, q, 0, 0), -1);
    n += h_claim("zugriff-abgebrochen", u_sys(2204, q, 0, 0), -11);
    n += h_claim("abbruch-raeumt-nicht", info(6, k), 1);
    n += h_claim("ende-raeumt-noch-nicht", u_sys(2206, q, 0, 0), 0);
    close_fd(static_cast<i64>(w));
    n += h_claim("close-raeumt-ab", info(6, k), 0);
    return n;
}

void u_handle(u64) {
    u_say("handle: ring 3 beginnt\n");
    u64 passed = 0;
    passed += h_claim("fassung", u_sys(2200, 0, 0, 0), 1);
    u64 rec[2] = {0, 0};
    passed += h_claim("roehre", u_sys(22, reinterpret_cast<u64>(rec), 0, 0), 0);
    // The pipe call packs both descriptors into rec[0]: the read end in the low 32 bits, the write
    // end in the high 32.
    u64 r = rec[0] & 0xFFFFFFFF, w = rec[0] >> 32;
    passed += h_claim("plaetze-belegt", u_sys(2210, 0, 0, 0), 5);
    // The order matters: rights first, then stale requests (which close r), then the refusals and
    // the pin limit on w, and cancelling last (which closes w).
    passed += u_handle_rechte(r, w);
    passed += u_handle_veraltet(r, w);
    passed += u_handle_wrong(w);
    passed += u_handle_abbruch(w);
    u_say("handle: ");
    u_say_num(static_cast<i64>(passed));
    u_say("/");
    u_say_num(static_cast<i64>(TOTAL));
    u_say(" Zusagen\n");
    u_exit(static_cast<i64>(TOTAL - passed));
}

u64 u_hb(u64 nr, u64 a, u64 b, u64 c) {
    u64 samples[SAMPLES];
    for (u64 i = 0; i < SAMPLES; ++i) samples[i] = 0;
    for (u64 i = 0; i < SAMPLES; ++i) {
        u64 t0 = u_tsc();
        for (u64 k = 0; k < CALLS; ++k) u_sys(nr, a, b, c);
        // Example: 25600 ticks for 256 calls gives 100 per call.
        samples[i] = tsc_delta(t0, u_tsc()) >> 8;
    }
    u_hb_sort(samples, SAMPLES);
    return samples[SAMPLES / 2];
}

void u_hbench(u64) {
    u_say_line("hbench: getpid=", static_cast<i64>(u_hb(39, 0, 0, 0)));
    u_say_line("hbench: lseek=", static_cast<i64>(u_hb(8, 1, 0, 1)));
    // 33 × 256 = 8448 calls per measurement.
    u_say_line("hbench: iters=", static_cast<i64>(SAMPLES * CALLS));
    u_exit(0);
}

}  // namespace uprog
