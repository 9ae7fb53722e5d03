// Asynchronous I/O tests of the ring-3 program (selector 50): reads that
// stay in flight and pin their open file, requests whose descriptor went
// stale, cancelling queued and running requests, the per-process limit and
// the wait's time limits, foreign requests and death, and the write and
// close operations. Selector 51 measures asynchronous against plain reads.
#include "kernel/uprog/uprog.hpp"

namespace uprog {

namespace {

// The number of claims u_async adds up: 1 for the interface check, then 5, 4, 7, 5, 5, 2 and 5
// from the seven groups in call order. The exit code is TOTAL minus the claims that held, so 0
// means all held.
constexpr u64 TOTAL = 34;
constexpr u64 NO_TIMEOUT = ~0ull;
// SAMPLES is odd so the median is one real sample, index 16 of 33. Each sample moves OPS chunks of
// CHUNK bytes (16 × 32 = 512), and the `>> 4` in the timers divides by OPS to give cycles per
// operation.
constexpr u64 SAMPLES = 33, OPS = 16, CHUNK = 32;

// Stores the compiler cannot turn into a library call.
void zero(u64* p, u64 n) {
    // Written through volatile so each store stays a plain store.
    volatile u64* v = p;
    for (u64 i = 0; i < n; ++i) v[i] = 0;
}

// Negative results wrap when cast: -1 becomes all ones, which u_async_df passes as the pid to wait
// for.
u64 U(i64 v) { return static_cast<u64>(v); }
template <typename T> u64 A_(T* p) { return reinterpret_cast<u64>(p); }

// Returns the request id, positive on success (u_async_e counts only ids above 0), or a negative
// code.
i64 a_sub(u64 op, u64 fd, u64 buf, u64 len, u64 udata) { return u_sys6(1981, op, fd, buf, len, udata, 0); }
// With 1 the requests stay queued on no worker; with 0 they are let go. Several claims depend on
// this order.
i64 a_hold(u64 on) { return u_sys(1985, 20, on, 0); }
i64 a_info(u64 sel, u64 arg) { return u_sys(1985, sel, arg, 0); }
// Call 24 is the yield that uprog_bus.cpp names NR_YIELD; n yields give workers time to pick up or
// finish requests.
void a_atmen(u64 n) {
    for (u64 i = 0; i < n; ++i) u_sys(24, 0, 0, 0);
}
// Records are four words each; the result sits in word 2. Returns the number of records written,
// or a negative code.
i64 a_wait(u64* recs, u64 max, u64 timeout, u64 min) { return u_sys6(1982, A_(recs), max, timeout, min, 0, 0); }
i64 a_state(u64 id) { return u_sys(1984, id, 0, 0); }
i64 a_cancel(u64 id) { return u_sys(1983, id, 0, 0); }
i64 close_fd(u64 fd) { return u_sys(3, fd, 0, 0); }
// Literals live in the program image, outside the user window: the bytes
// go out from the stack.
i64 put(u64 fd, const char* s, u64 n) {
    // Packs the bytes little-endian into one stack word. The callers pass 1 or 4 bytes.
    u64 word = 0;
    for (u64 i = 0; i < n && i < 8; ++i) word |= static_cast<u64>(static_cast<u8>(s[i])) << (8 * i);
    return u_sys(1, fd, A_(&word), n);
}
i64 objinfo(u64 sel, u64 arg) { return u_sys(2211, sel, arg, 0); }

// A pipe: read end in the low half, write end in the high half.
void pipe_of(u64* r, u64* w) {
    // Call 22 writes both descriptors into this single word.
    u64 fds = 0;
    u_sys(22, A_(&fds), 0, 0);
    *r = fds & 0xFFFFFFFF;
    *w = fds >> 32;
}

// The result of the one record a wait returned, or the negated wait result.
i64 one_result(i64 waited, const u64* rec) { return waited == 1 ? static_cast<i64>(rec[2]) : waited; }
i64 wait_one(u64* rec) {
    // Zeroed before the wait; one_result reads rec[2] only when exactly one record came back.
    zero(rec, 4);
    return one_result(a_wait(rec, 1, 2000, 1), rec);
}
// Each group ends with this, so a request any group leaves behind fails that group's last claim.
u64 no_leak(const char* name) { return h_claim(name, a_info(0, 0), 0); }

}  // namespace

u64 u_async_a() {
    u64 r, w, n = 0;
    pipe_of(&r, &w);
    // An id for the open file behind r; objinfo(6, of) later reports whether that file still
    // exists.
    i64 of = objinfo(8, r);
    u64 buf = 0, rec[4];
    i64 id = a_sub(1, r, A_(&buf), 4, 0x1092);
    // Eight yields let the read reach its parked state before state 6 is checked.
    a_atmen(8);
    // An empty pipe's read waits parked, on no worker.
    n += h_claim("a-auftrag-wartet", a_state(U(id)), 6);
    // The descriptor is closed while its read is in flight; the next claim expects the file to
    // stay alive until the read completes.
    close_fd(r);
    n += h_claim("a-kein-free-in-flug", objinfo(6, U(of)), 1);
    // These four bytes complete the parked read, so its result is 4 and the file may then go.
    put(w, "abcd", 4);
    n += h_claim("a-ergebnis-vier", wait_one(rec), 4);
    n += h_claim("a-danach-frei", objinfo(6, U(of)), 0);
    close_fd(w);
    return n + no_leak("a-kein-leck");
}

u64 u_async_b() {
    u64 r1, w1, r2, w2, n = 0, buf = 0, rec[4];
    // The read is held in the queue, so it still refers to descriptor r1 after r1 is closed.
    a_hold(1);
    pipe_of(&r1, &w1);
    a_sub(1, r1, A_(&buf), 4, 7);
    close_fd(r1);
    close_fd(w1);
    // The new pipe is expected to reuse r1's number. The queued request then names a different
    // file, and its completion must carry -116 rather than read "wxyz".
    pipe_of(&r2, &w2);
    n += h_claim("b-selber-platz", static_cast<i64>(r2), static_cast<i64>(r1));
    put(w2, "wxyz", 4);
    a_hold(0);
    n += h_claim("b-veraltet", -wait_one(rec), 116);
    // Descriptor in the low 32 bits and bit 32 as the wanted event. The claim reads bit 48 after
    // call 7 and expects it set: the four bytes are still there because the stale request did not
    // take them.
    u64 pfd = r2 | (1ull << 32);
    u_sys(7, A_(&pfd), 1, 0);
    n += h_claim("b-nicht-das-neue-ding", static_cast<i64>((pfd >> 48) & 1), 1);
    close_fd(r2);
    close_fd(w2);
    return n + no_leak("b-kein-leck");
}

u64 u_async_c() {
    u64 r, w, n = 0, buf = 0, recs[16];
    pipe_of(&r, &w);
    a_hold(1);
    // Held, so the request is still queued (state 1) when it is cancelled.
    i64 id = a_sub(1, r, A_(&buf), 4, 11);
    n += h_claim("c-angelegt", a_state(U(id)), 1);
    n += h_claim("c-abgebrochen", a_cancel(U(id)), 0);
    // After a successful cancel, both the state query and a second cancel return -9.
    n += h_claim("c-nach-abbruch-weg", -a_state(U(id)), 9);
    n += h_claim("c-zweimal-abbrechen", -a_cancel(U(id)), 9);
    // Two waits with timeout 0. first*10+second is 10 only for 1 then 0: the cancel left exactly
    // one record. 0 then 1 would give 1.
    i64 first = a_wait(recs, 4, 0, 1), second = a_wait(recs, 4, 0, 1);
    n += h_claim("c-genau-eine-meldung", first * 10 + second, 10);
    a_hold(0);
    // Now released, the read reaches the empty pipe and parks before the cancel. The write after
    // the cancel must not turn it into a success: the record carries -125.
    i64 id2 = a_sub(1, r, A_(&buf), 4, 12);
    a_atmen(8);
    a_cancel(U(id2));
    put(w, "1234", 4);
    zero(recs, 16);
    n += h_claim("c-laufender-abbruch", -one_result(a_wait(recs, 4, 2000, 1), recs), 125);
    close_fd(r);
    close_fd(w);
    return n + no_leak("c-kein-leck");
}

u64 u_async_e() {
    u64 r, w, n = 0, ids[16], recs[16];
    pipe_of(&r, &w);
    a_hold(1);
    i64 good = 0;
    for (u64 i = 0; i < 16; ++i) {
        // Sixteen requests of op 6 with no buffer, all kept queued by the hold.
        i64 id = a_sub(6, r, 0, 1, 100 + i);
        ids[i] = U(id);
        if (id > 0) ++good;
    }
    n += h_claim("e-sechzehn-offen", good, 16);
    // The seventeenth is refused with -11, so sixteen is the per-process limit.
    n += h_claim("e-warteschlange-voll", -a_sub(6, r, 0, 1, 999), 11);
    n += h_claim("e-nichtblockierend", a_wait(recs, 4, 0, 1), 0);
    // A wait with a limit of 60 and no completion returns -110, while timeout 0 returned 0 at
    // once.
    n += h_claim("e-zeitgrenze", -a_wait(recs, 4, 60, 1), 110);
    for (u64 i = 0; i < 16; ++i) a_cancel(ids[i]);
    a_hold(0);
    // Sixteen records are drained in waits of at most four, before and after yielding, so no_leak
    // finds none left.
    for (u64 i = 0; i < 8; ++i) a_wait(recs, 4, 0, 1);
    a_atmen(8);
    for (u64 i = 0; i < 8; ++i) a_wait(recs, 4, 0, 1);
    close_fd(r);
    close_fd(w);
    return n + no_leak("e-kein-leck");
}

u64 u_async_df() {
    u64 ar, aw, br, bw, n = 0;
    pipe_of(&ar, &aw);
    pipe_of(&br, &bw);
    // A counter read before the child exists; after the child dies it must have risen by at least
    // the child's three requests.
    i64 a0 = a_info(21, 0);
    // Call 57 forks: the child sees 0.
    i64 pid = u_sys(57, 0, 0, 0);
    if (pid == 0) {
        u64 cr, cw;
        pipe_of(&cr, &cw);
        // The child queues three requests on its own pipe, sends the first id through pipe a, then
        // blocks on pipe b until the parent is done.
        i64 first = a_sub(6, cr, 0, 1, 1);
        a_sub(6, cr, 0, 1, 2);
        a_sub(6, cr, 0, 1, 3);
        u_sys(1, aw, A_(&first), 8);
        char b = 0;
        u_sys(0, br, A_(&b), 1);
        u_exit(0);
    }
    u64 id = 0;
    u_sys(0, ar, A_(&id), 8);
    // The id names a live request, yet state and cancel from another process both return -1.
    n += h_claim("f-es-gibt-ihn-wirklich", a_info(6, id) != 0 ? 1 : 0, 1);
    n += h_claim("f-fremder-zustand", -a_state(id), 1);
    n += h_claim("f-fremder-abbruch", -a_cancel(id), 1);
    put(bw, "x", 1);
    u64 status = 0;
    // Waits for any child (-1); the child still holds its three requests when it exits.
    u_sys6(61, U(-1), A_(&status), 0, 0, 0, 0);
    a_atmen(8);
    n += no_leak("d-tod-raeumt-ab");
    n += h_claim("d-drei-abgeraeumt", a_info(21, 0) >= a0 + 3 ? 1 : 0, 1);
    close_fd(ar);
    close_fd(aw);
    close_fd(br);
    close_fd(bw);
    return n;
}

// A process killed by a fault with a request still queued (the workers are
// held): once it is reaped, the next process in its slot must not be handed
// that request's completion. The second child reports what it was given.
u64 u_async_g() {
    u64 n = 0;
    i64 pid = u_sys(57, 0, 0, 0);
    if (pid == 0) {
        u64 r, w;
        pipe_of(&r, &w);
        // One byte is written first, so the read has data the moment the workers run.
        put(w, "g", 1);
        a_hold(1);
        char cell[8];
        a_sub(1, r, A_(cell), 1, 70);
        // The load from 0x100000 is expected to kill the child by a fault, with the read still
        // queued.
        u_exit(static_cast<i64>(*reinterpret_cast<volatile u64*>(0x100000)));
    }
    u_wait(pid);
    // A second child, expected in the slot the first one freed.
    pid = u_sys(57, 0, 0, 0);
    if (pid == 0) {
        a_hold(0);
        u64 recs[16 * 4];
        // Only -110, nothing within 200, passes. Otherwise the exit is 1 + got: one stray record
        // exits 2, an error of -5 exits -4.
        i64 got = a_wait(recs, 16, 200, 1);
        u_exit(got == -110 ? 0 : 1 + got);
    }
    n += h_claim("g-kein-fremder-abschluss", u_wait(pid), 0);
    return n + no_leak("g-kein-leck");
}

u64 u_async_arten() {
    u64 r, w, n = 0, rec[4];
    // Call 1980 reports the interface version, expected 1.
    n += h_claim("arten-fassung", u_sys(1980, 0, 0, 0), 1);
    pipe_of(&r, &w);
    u64 data = 0x3837363534333231ull;  // "12345678"
    a_sub(2, w, A_(&data), 8, 21);
    n += h_claim("arten-schreiben", wait_one(rec), 8);
    // Op 4 closes w itself, which is why only r is closed at the end. A later write on w returns
    // -9.
    a_sub(4, w, 0, 0, 22);
    n += h_claim("arten-schliessen", wait_one(rec), 0);
    n += h_claim("arten-danach-zu", -put(w, "z", 1), 9);
    close_fd(r);
    return n + no_leak("arten-kein-leck");
}

void u_async(u64) {
    u_say("async: ring 3 beginnt\n");
    // The groups run one after another and each checks for leftovers, so a group's requests never
    // reach the next.
    u64 n = h_claim("schnittstelle-da", u_sys(1980, 0, 0, 0), 1);
    n += u_async_a();
    n += u_async_b();
    n += u_async_c();
    n += u_async_e();
    n += u_async_df();
    n += u_async_g();
    n += u_async_arten();
    u_say("async: ");
    u_say_num(static_cast<i64>(n));
    u_say("/");
    u_say_num(static_cast<i64>(TOTAL));
    u_say(" Zusagen\n");
    u_exit(static_cast<i64>(TOTAL - n));
}

// ---- File test (selector 52) -----------------------------------------------------

namespace {

// The path onto the stack: the kernel takes no pointer into the program image.
void str_to(char* dst, const char* src) {
    volatile char* d = dst;
    u64 i = 0;
    for (; src[i] != 0; ++i) d[i] = src[i];
    d[i] = 0;
}

// The record's result after waiting for exactly one, else `none`.
i64 fs_wait(u64* rec, i64 none) {
    zero(rec, 4);
    return a_wait(rec, 1, 5000, 1) == 1 ? static_cast<i64>(rec[2]) : none;
}

}  // namespace

void u_asyncfs(u64) {
    constexpr u64 CLAIMS = 7;
    u_say("asyncfs: ring 3 beginnt\n");
    char path[24];
    char buf[40];
    u64 rec[4];
    // Five words clear all 40 bytes of buf.
    zero(reinterpret_cast<u64*>(buf), 5);
    str_to(path, "/hello.txt");
    // Op 3 opens the path; the descriptor comes back as the record's result, not as the call's.
    a_sub(3, 0, A_(path), 0, 77);
    i64 d = fs_wait(rec, -1);
    u64 n = h_claim("fs-open-geht", d >= 0 ? 1 : 0, 1);
    a_sub(1, U(d), A_(buf), 32, 78);
    n += h_claim("fs-read-vierzehn", fs_wait(rec, -1), 14);
    a_sub(5, U(d), 0, 0, 79);
    n += h_claim("fs-fsync-ok", fs_wait(rec, -1), 0);
    a_sub(4, U(d), 0, 0, 80);
    n += h_claim("fs-close-ok", fs_wait(rec, -1), 0);
    // A plain read on the descriptor that op 4 closed.
    n += h_claim("fs-danach-zu", -u_sys(0, U(d), A_(buf), 1), 9);
    str_to(path, "/gibtsnicht.txt");
    a_sub(3, 0, A_(path), 0, 81);
    // With none = 0, a failed wait gives 0, not 2, so only a real -2 from the open passes.
    n += h_claim("fs-open-fehlt", -fs_wait(rec, 0), 2);
    n += no_leak("fs-kein-leck");
    u_say("asyncfs: ");
    u_say_num(static_cast<i64>(n));
    u_say("/7 Zusagen\n");
    u_exit(static_cast<i64>(CLAIMS - n));
}

// ---- Bench ---------------------------------------------------------------------

void ab_fill(u64 w, char* buf) {
    // Refills the pipe with 512 bytes before each sample, so no timed read waits for data.
    for (u64 i = 0; i < OPS; ++i) u_sys(1, w, A_(buf), CHUNK);
}

namespace {

// When t1 < t0, ~(t0 - t1) + 1 equals t1 - t0 modulo 2^64.
u64 tsc_delta(u64 t0, u64 t1) { return t1 >= t0 ? t1 - t0 : ~(t0 - t1) + 1; }

// Collects want completions; a failing wait ends the collection.
void ab_collect(u64* recs, u64 want) {
    u64 got = 0;
    while (got < want) {
        // The minimum asked for is what is still missing. recs holds 64 words, 16 records, which
        // covers a depth of up to 16.
        i64 n = a_wait(recs, want, NO_TIMEOUT, want - got);
        if (n < 0) return;
        got += U(n);
    }
}

// Sorts the samples in place and takes element 16 of 33.
u64 median(u64* samples) {
    u_hb_sort(samples, SAMPLES);
    return samples[SAMPLES / 2];
}

}  // namespace

u64 ab_sync(u64 r, u64 w, char* buf) {
    u64 samples[SAMPLES];
    zero(samples, SAMPLES);
    for (u64 k = 0; k < SAMPLES; ++k) {
        ab_fill(w, buf);
        u64 t0 = u_tsc();
        for (u64 i = 0; i < OPS; ++i) u_sys(0, r, A_(buf), CHUNK);
        samples[k] = tsc_delta(t0, u_tsc()) >> 4;
    }
    return median(samples);
}

u64 ab_async(u64 r, u64 w, char* buf, u64 depth) {
    u64 samples[SAMPLES], recs[64];
    zero(samples, SAMPLES);
    zero(recs, 64);
    for (u64 k = 0; k < SAMPLES; ++k) {
        ab_fill(w, buf);
        u64 t0 = u_tsc();
        // OPS / depth batches, each submitted and then waited for together. Depth 4 gives 4
        // batches of 4. A depth that does not divide 16 would leave chunks unread.
        for (u64 b = 0; b < OPS / depth; ++b) {
            for (u64 i = 0; i < depth; ++i) a_sub(1, r, A_(buf), CHUNK, 0);
            ab_collect(recs, depth);
        }
        samples[k] = tsc_delta(t0, u_tsc()) >> 4;
    }
    return median(samples);
}

u64 ab_submit(u64 r, u64 w, char* buf) {
    u64 samples[SAMPLES], recs[64];
    zero(samples, SAMPLES);
    zero(recs, 64);
    for (u64 k = 0; k < SAMPLES; ++k) {
        ab_fill(w, buf);
        u64 t0 = u_tsc();
        for (u64 i = 0; i < OPS; ++i) a_sub(1, r, A_(buf), CHUNK, 0);
        // Only the submissions are timed; collecting them outside the window also empties the pipe
        // before the next fill.
        samples[k] = tsc_delta(t0, u_tsc()) >> 4;
        ab_collect(recs, OPS);
    }
    return median(samples);
}

void u_abench(u64) {
    u64 words[5];
    zero(words, 5);
    // Five zeroed words serve as a 40-byte buffer, more than one CHUNK.
    char* buf = reinterpret_cast<char*>(words);
    u64 r, w;
    pipe_of(&r, &w);
    u_say_line("abench: sync=", static_cast<i64>(ab_sync(r, w, buf)));
    u_say_line("abench: async1=", static_cast<i64>(ab_async(r, w, buf, 1)));
    u_say_line("abench: async4=", static_cast<i64>(ab_async(r, w, buf, 4)));
    u_say_line("abench: async16=", static_cast<i64>(ab_async(r, w, buf, 16)));
    u_say_line("abench: submit=", static_cast<i64>(ab_submit(r, w, buf)));
    u_say_line("abench: bytes=", a_info(5, 0));
    // 33 × 16 = 528.
    u_say_line("abench: iters=", static_cast<i64>(SAMPLES * OPS));
    u_exit(0);
}

}  // namespace uprog
