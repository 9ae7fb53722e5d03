// Message-bus tests of the ring-3 program: the clipboard and message
// exchange of two processes, a service's access rule, a shared segment, and
// a three-process run that counts every message.
#include "kernel/uprog/uprog.hpp"

namespace uprog {

namespace {

// Operation numbers for call 1960.
constexpr u64 OP_REG = 1, OP_FIND = 2, OP_SEND = 3, OP_RECV = 4, OP_SUB = 5, OP_PUB = 6, OP_SEG_NEW = 7,
              OP_SEG_MAP = 8, OP_SEG_DROP = 9, OP_CLIP_SET = 10, OP_CLIP_GET = 11;
// NR_SPAWN with 61 starts u_busb through USER_MAIN's selector.
constexpr u64 NR_YIELD = 24, NR_SPAWN = 1000, NR_SETUID = 105, NR_GETUID = 102, NR_CLOCK = 228;
constexpr i64 EMPTY = -5;

// The kernel reads names only from the user window: copied into a frame first.
struct Name {
    // At most 16 bytes with no terminator; the length goes to the kernel separately, so longer
    // names are cut at 16.
    char b[16];
    u64 n;
};

Name name_of(const char* s) {
    // `{}` starts n at 0 and clears the bytes.
    Name nm{};
    while (nm.n < sizeof nm.b && s[nm.n] != 0) {
        nm.b[nm.n] = s[nm.n];
        ++nm.n;
    }
    return nm;
}

u64 at(const void* p) { return reinterpret_cast<u64>(p); }

i64 u_bus_reg(const char* s, u64 rule) {
    Name nm = name_of(s);
    return u_bus(OP_REG, at(nm.b), nm.n, rule, 0);
}

i64 u_bus_find(const char* s) {
    Name nm = name_of(s);
    return u_bus(OP_FIND, at(nm.b), nm.n, 0, 0);
}

void u_yield() { u_sys(NR_YIELD, 0, 0, 0); }

// Looks a service up until it exists, yielding in between.
i64 u_bus_await(const char* s, u64 tries) {
    // At most tries + 1 lookups; the negative result is returned if the service never appears.
    i64 r = u_bus_find(s);
    for (u64 i = 0; r < 0 && i < tries; ++i) {
        u_yield();
        r = u_bus_find(s);
    }
    return r;
}

// Receives until a message is there, yielding in between.
i64 u_bus_take(u8* buf, u64 max, u64* hdr, u64 tries) {
    // hdr receives six words. hdr[0] is read as the sender's pid, and hdr[4] as the last send
    // argument.
    i64 r = u_bus(OP_RECV, at(buf), max, at(hdr), 0);
    for (u64 i = 0; r < 0 && i < tries; ++i) {
        u_yield();
        r = u_bus(OP_RECV, at(buf), max, at(hdr), 0);
    }
    return r;
}

u64 word_at(const u8* p) {
    u64 v = 0;
    // Little-endian, matching put_word.
    for (u64 i = 0; i < 8; ++i) v |= static_cast<u64>(p[i]) << (8 * i);
    return v;
}

void put_word(u8* p, u64 v) {
    for (u64 i = 0; i < 8; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}

}  // namespace

i64 u_bus(u64 op, u64 a1, u64 a2, u64 a3, u64 a4) { return u_sys6(1960, op, a1, a2, a3, a4, 0); }

// Six pieces, a letter from 'c' to 'h' followed by (seed + 7k) mod 1000000. Seed 0 gives
// "c0d7e14f21g28h35". At most 42 bytes plus the terminator, within the 64-byte buffers.
u64 u_bustext(char* buf, u64 seed) {
    u64 n = 0;
    for (u64 k = 0; k < 6; ++k) {
        buf[n++] = static_cast<char>('c' + k);
        char digits[24];
        u64 len = u_format_num(static_cast<i64>((seed + 7 * k) % 1000000), digits);
        for (u64 i = 0; i < len; ++i) buf[n++] = digits[i];
    }
    buf[n] = 0;
    return n;
}

// 64-bit FNV-1a: each byte is XORed in, then the hash is multiplied by the prime.
u64 u_fnv(const void* p, u64 n) {
    const u8* b = static_cast<const u8*>(p);
    u64 hash = 14695981039346656037ull;
    for (u64 i = 0; i < n; ++i) {
        hash ^= b[i];
        __builtin_mul_overflow(hash, 1099511628211ull, &hash);  // modulo 2^64 by design
    }
    return hash;
}

u64 u_nsec() {
    u64 ts[2] = {};
    // Call 228 on clock 1 fills seconds and nanoseconds.
    u_sys(NR_CLOCK, 1, at(ts), 0);
    return ts[0] * 1000000000ull + ts[1];
}

void u_busa(u64) {
    u8 buf[64] = {};
    u64 hdr[6] = {};
    i64 bad = 0;
    u_say("busa: start\n");
    i64 r = u_bus_reg("probe", 0);
    u_say_line("busa: reg=", r);
    if (r < 0) u_exit(90);
    // The child is u_busb. It finds "probe" because it was registered before the spawn.
    i64 kid = u_sys(NR_SPAWN, 61, 0, 0);
    u_say_line("busa: kid=", kid);
    i64 leser = u_bus_await("leser", 2000000);
    if (leser < 0) {
        u_say_line("busa: abw=", 999);
        u_exit(91);
    }
    for (u64 round = 0; round < 100; ++round) {
        u64 len = u_bustext(reinterpret_cast<char*>(buf), round);
        u64 want = u_fnv(buf, len);
        if (u_bus(OP_CLIP_SET, 1, at(buf), len, 0) < 0) ++bad;
        // The message is only a signal; the reader hashes the clipboard and sends the hash back,
        // and a mismatch counts as bad.
        u_bus(OP_SEND, static_cast<u64>(leser), at(buf), 8, 0);
        i64 got = u_bus_take(buf, 64, hdr, 2000000);
        if (got < 0 || word_at(buf) != want) ++bad;
    }
    u_say_line("busa: run=", 100);
    u_say_line("busa: abw=", bad);
    u_wait(kid);
    u_say("busa: ende\n");
    u_exit(bad);
}

void u_busb(u64) {
    u8 buf[64] = {};
    u8 clip[64] = {};
    u64 hdr[6] = {};
    i64 empty = 0;
    i64 r = u_bus_reg("leser", 0);
    u_say_line("busb: reg=", r);
    if (r < 0) u_exit(90);
    i64 probe = u_bus_find("probe");
    for (u64 round = 0; round < 100; ++round) {
        if (u_bus_take(buf, 64, hdr, 4000000) < 0) {
            ++empty;
            continue;
        }
        // Reads the clipboard busa set; a failure answers with hash 0, which busa counts as wrong.
        i64 n = u_bus(OP_CLIP_GET, 0, at(clip), 64, at(hdr));
        u8 answer[8] = {};
        put_word(answer, n >= 0 ? u_fnv(clip, static_cast<u64>(n)) : 0);
        u_bus(OP_SEND, static_cast<u64>(probe), at(answer), 8, 0);
    }
    u_say_line("busb: got=", 100);
    u_say_line("busb: leer=", empty);
    u_exit(empty);
}

void u_busd(u64) {
    u8 zero[8] = {};
    i64 r = u_bus_reg("geheim", 2);
    u_say_line("busd: reg=", r);
    if (r < 0) u_exit(90);
    // The first send happens under the starting identity; the second comes after call 105 sets the
    // uid to 1000.
    u_say_line("busd: vor=", u_bus(OP_SEND, static_cast<u64>(r), at(zero), 8, 0));
    u_sys(NR_SETUID, 1000, 0, 0);
    u_say_line("busd: uid=", u_sys(NR_GETUID, 0, 0, 0));
    i64 ruf = u_bus(OP_SEND, static_cast<u64>(r), at(zero), 8, 0);
    u_say_line("busd: ruf=", ruf);
    // A refused send with a negative code becomes a positive exit; 0 means the second send was let
    // through.
    u_exit(-ruf);
}

void u_buss(u64) {
    constexpr u64 WORDS = 131072;
    i64 seg = u_bus(OP_SEG_NEW, 256, 0, 0, 0);
    u_say_line("buss: seg=", seg);
    if (seg < 0) u_exit(90);
    i64 adr = u_bus(OP_SEG_MAP, static_cast<u64>(seg), 0, 0, 0);
    u_say_line("buss: adr=", adr);
    if (adr < 0) u_exit(91);
    volatile u64* w = reinterpret_cast<volatile u64*>(adr);
    // 131072 words of 8 bytes, the 1048576 bytes printed below.
    for (u64 i = 0; i < WORDS; ++i) w[i] = i + 7;
    u64 t0 = u_nsec();
    u64 sum = 0;
    // Sum of i + 7 over i < 131072: 8589869056 + 917504 = 8590786560.
    for (u64 i = 0; i < WORDS; ++i) sum += w[i];
    u64 t1 = u_nsec();
    u_say_line("buss: byt=", 1048576);
    // Reports 0 if the clock did not move forward.
    u_say_line("buss: us=", static_cast<i64>((t1 > t0 ? t1 - t0 : 0) / 1000));
    u_say_line("buss: sum=", static_cast<i64>(sum));
    u_bus(OP_SEG_DROP, static_cast<u64>(seg), 0, 0, 0);
    u_exit(0);
}

// ---- Three processes under load --------------------------------------------------
//
// The sender numbers its messages 1..FLOOD and retries one the full pool
// refused; the receiver checks that each number arrives once and in order.
// A subscriber announces itself, takes three publications and exits while
// the sender keeps publishing. At the end the receiver maps a segment the
// sender filled and granted it, checks the words and writes one back.

namespace {
// The greetings travel as the last send argument and are read back from hdr[4].
constexpr u64 FLOOD = 600, SUB_HELLO = 7777, RECV_HELLO = 8888, SUBSCRIBER_TAKES = 3;
constexpr u64 TRIES = 4000000, SEG_WORDS = 512, BACK = 0xBEEF;
constexpr u64 OP_GRANT = 24;
// Word 0 holds 1 and word 511 holds 1534.
u64 seg_pattern(u64 k) { return k * 3 + 1; }
}  // namespace

void u_flut_sender(u64) {
    u8 buf[64] = {};
    u64 hdr[6] = {};
    i64 me = u_bus_reg("flut-a", 0);
    if (me < 0) u_exit(90);
    i64 sink = u_bus_await("flut-b", TRIES);
    if (sink < 0) u_exit(91);
    // Both greetings: publications start once the subscriber listens, and
    // the receiver's pid is the one the segment is granted to.
    u64 receiver = 0, greeted = 0;
    for (u64 i = 0; i < 2; ++i) {
        if (u_bus_take(buf, 64, hdr, TRIES) < 0) u_exit(92);
        // The greetings may arrive in either order; each sets its own bit, and both bits are
        // needed.
        if (hdr[4] == SUB_HELLO) greeted |= 1;
        if (hdr[4] == RECV_HELLO) {
            greeted |= 2;
            receiver = hdr[0];
        }
    }
    if (greeted != 3) u_exit(92);
    i64 seg = u_bus(OP_SEG_NEW, 1, 0, 0, 0);
    i64 adr = seg < 0 ? -1 : u_bus(OP_SEG_MAP, static_cast<u64>(seg), 0, 0, 0);
    // Grants the segment to the receiver's pid taken from its greeting.
    if (adr < 0 || u_bus(OP_GRANT, static_cast<u64>(seg), receiver, 0, 0) != 0) u_exit(96);
    volatile u64* w = reinterpret_cast<volatile u64*>(adr);
    for (u64 k = 0; k < SEG_WORDS; ++k) w[k] = seg_pattern(k);
    i64 refused = 0, published = 0;
    for (u64 i = 1; i <= FLOOD + 1; ++i) {
        // FLOOD + 1 sends; the last carries 0 both in the payload and as the last argument.
        u64 word = i <= FLOOD ? i : 0;  // 0 ends the run and names the segment
        put_word(buf, word);
        put_word(buf + 8, static_cast<u64>(seg));
        i64 r = u_bus(OP_SEND, static_cast<u64>(sink), at(buf), 16, word);
        // Only -1 is retried, up to TRIES times; any other failure exits 93.
        for (u64 t = 0; r == -1 && t < TRIES; ++t) {
            ++refused;
            u_yield();
            r = u_bus(OP_SEND, static_cast<u64>(sink), at(buf), 16, word);
        }
        if (r != 0) u_exit(93);
        // A publication on every tenth message, 60 tries for 600, counting only those accepted.
        if (i % 10 == 0 && u_bus(OP_PUB, static_cast<u64>(me), at(buf), 8, 0) >= 0) ++published;
    }
    if (u_bus_take(buf, 64, hdr, TRIES) < 0) u_exit(94);
    u64 got = word_at(buf), wrong = word_at(buf + 8), seen = word_at(buf + 16);
    // Read before the drop, after the receiver wrote BACK into word 0.
    u64 back = w[0];
    u_bus(OP_SEG_DROP, static_cast<u64>(seg), 0, 0, 0);
    u_say_line("flut: gesendet=", static_cast<i64>(FLOOD));
    u_say_line("flut: erhalten=", static_cast<i64>(got));
    u_say_line("flut: falsch=", static_cast<i64>(wrong));
    u_say_line("flut: publiziert=", published);
    u_say_line("flut: segment=", static_cast<i64>(seen));
    u_say_line("flut: zurueck=", back == BACK ? 1 : 0);
    u_exit(got == FLOOD && wrong == 0 && seen == 1 && back == BACK ? 0 : 1);
}

void u_flut_receiver(u64) {
    u8 buf[64] = {};
    u64 hdr[6] = {};
    // Registers before the greeting, so the sender's wait for "flut-b" can succeed.
    if (u_bus_reg("flut-b", 0) < 0) u_exit(90);
    i64 back = u_bus_await("flut-a", TRIES);
    if (back < 0) u_exit(91);
    // A zero-length greeting; the sender takes the grantee's pid from its header.
    u_bus(OP_SEND, static_cast<u64>(back), at(buf), 0, RECV_HELLO);
    u64 expect = 1, got = 0, wrong = 0;
    for (;;) {
        if (u_bus_take(buf, 64, hdr, TRIES) < 0) u_exit(95);
        u64 w = hdr[4];
        if (w == 0) break;
        // Both the last argument and the payload word must equal the next expected number; a
        // repeat or a skipped number counts as wrong.
        if (w == expect && word_at(buf) == w) {
            ++got;
            ++expect;
        } else {
            ++wrong;  // a repeat or a gap
        }
    }
    // The sender's segment: its words as written, and one written back.
    u64 seen = 0;
    // The closing message's second word names the segment.
    i64 adr = u_bus(OP_SEG_MAP, word_at(buf + 8), 0, 0, 0);
    if (adr >= 0) {
        volatile u64* seg = reinterpret_cast<volatile u64*>(adr);
        seen = 1;
        for (u64 k = 0; k < SEG_WORDS; ++k)
            if (seg[k] != seg_pattern(k)) seen = 0;
        // Written after the check, so the sender sees BACK only after the receiver has read all
        // 512 words.
        seg[0] = BACK;
    }
    u8 answer[24] = {};
    put_word(answer, got);
    put_word(answer + 8, wrong);
    put_word(answer + 16, seen);
    u_bus(OP_SEND, static_cast<u64>(back), at(answer), 24, 0);
    u_exit(static_cast<i64>(wrong));
}

void u_flut_subscriber(u64) {
    u8 buf[64] = {};
    u64 hdr[6] = {};
    i64 src = u_bus_await("flut-a", TRIES);
    if (src < 0 || u_bus(OP_SUB, static_cast<u64>(src), 0, 0, 0) != 0) u_exit(90);
    // Sent after the subscription, so the sender publishes only once this process listens.
    u_bus(OP_SEND, static_cast<u64>(src), at(buf), 0, SUB_HELLO);
    for (u64 i = 0; i < SUBSCRIBER_TAKES; ++i) {
        i64 r = u_bus_take(buf, 64, hdr, TRIES);
        // hdr[3] must be 2 for a publication. The exit code 10 + i tells which take failed.
        if (r < 0 || hdr[3] != 2) u_exit(static_cast<i64>(10 + i));
    }
    u_exit(0);
}

}  // namespace uprog
