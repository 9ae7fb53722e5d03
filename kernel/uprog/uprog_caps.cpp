// Capability tests of the ring-3 program (selector 12). The process is born
// holding one console capability with the rights 0x3A (write, duplicate,
// pass on, inspect); the suite prints through it, so its own output is a
// use of the capability under test.
#include "kernel/uprog/uprog.hpp"

namespace uprog {

namespace {

constexpr u64 TOTAL = 19;
constexpr u64 CHUNK = 64;

// The kernel takes data only from the user window, never from the program's
// own pages, so every byte written goes through a buffer in the frame.
char* frame_x(char* cell) {
    cell[0] = 'x';
    return cell;
}

}  // namespace

i64 c_write(u64 h, const char* buf, u64 n) { return u_sys(2002, h, reinterpret_cast<u64>(buf), n); }

i64 c_say(u64 h, const char* s) {
    char buf[CHUNK];
    i64 total = 0;
    u64 i = 0;
    for (;;) {
        u64 n = 0;
        while (n < CHUNK && s[i] != 0) buf[n++] = s[i++];
        if (n == 0) return total;
        i64 r = c_write(h, buf, n);
        if (r < 0) return r;
        total += r;
    }
}

i64 c_num(u64 h, i64 v) {
    char out[24];
    return c_write(h, out, u_format_num(v, out));
}

u64 c_claim(u64 h, const char* name, i64 got, i64 want) {
    if (got == want) {
        c_say(h, "  [ ok ] ");
        c_say(h, name);
        c_say(h, "\n");
        return 1;
    }
    c_say(h, "  [FAIL] ");
    c_say(h, name);
    c_say(h, "   got=");
    c_num(h, got);
    c_say(h, " want=");
    c_num(h, want);
    c_say(h, "\n");
    return 0;
}

// What the capability can do.
u64 u_caps_kann(u64 h) {
    char cell[1];
    u64 n = 0;
    n += c_claim(h, "version", u_sys(2000, 0, 0, 0), 1);
    n += c_claim(h, "count-is-one", u_sys(2007, 0, 0, 0), 1);
    n += c_claim(h, "write-ok", c_write(h, frame_x(cell), 0), 0);
    u64 rec[2] = {0, 0};
    i64 r = u_sys(2005, h, reinterpret_cast<u64>(rec), 0);
    n += c_claim(h, "inspect", r | static_cast<i64>(rec[0]), 1);
    return n;
}

// What it must not do.
u64 u_caps_nicht(u64 h) {
    char cell[1];
    u64 x = reinterpret_cast<u64>(frame_x(cell));
    u64 n = 0;
    n += c_claim(h, "read-denied", u_sys(2001, h, x, 1), -2);
    n += c_claim(h, "handle-zero", u_sys(2002, 0, x, 1), -1);
    n += c_claim(h, "forged-gen", u_sys(2002, h ^ 0x100000000ull, x, 1), -1);
    n += c_claim(h, "slot-range", u_sys(2002, (h & 0xFFFFFFFF00000000ull) | 0x63, x, 1), -1);
    n += c_claim(h, "unknown-nr", u_sys(2999, 0, 0, 0), -4);
    n += c_claim(h, "transfer-nopid", u_sys(2006, h, 2, 4242), -3);
    return n;
}

// Duplicates, closing, a full table.
u64 u_caps_next(u64 h) {
    char cell[1];
    u64 x = reinterpret_cast<u64>(frame_x(cell));
    u64 n = 0;
    // A duplicate lands in slot 1, so its low half is 2; an error's low half
    // never is, while its sign says nothing (half of all values are negative).
    i64 d = u_sys(2004, h, 2, 0);
    n += c_claim(h, "dup-less", (static_cast<u64>(d) & 0xFFFFFFFF) == 2 ? 1 : 0, 1);
    u64 dh = static_cast<u64>(d);
    n += c_claim(h, "dup-write", c_write(dh, frame_x(cell), 0), 0);
    n += c_claim(h, "dup-nodup", u_sys(2004, dh, 0x3FF, 0), -2);
    n += c_claim(h, "close", u_sys(2003, dh, 0, 0), 0);
    n += c_claim(h, "after-close", u_sys(2002, dh, x, 1), -1);
    n += c_claim(h, "close-twice", u_sys(2003, dh, 0, 0), -1);
    i64 last = 0;
    for (u64 i = 0; i < 20; ++i) last = u_sys(2004, h, 0x3FF, 0);
    n += c_claim(h, "exhausted", last, -5);
    n += c_claim(h, "alive", u_sys(2000, 0, 0, 0), 1);
    // Pid 1 is the boot task: no process, so no table to grant into.
    n += c_claim(h, "transfer-kernel", u_sys(2006, h, 2, 1), -3);
    return n;
}

void u_caps(u64 p) {
    u64 h = (p << 32) | 1;
    c_say(h, "caps: ring 3 begin\n");
    u64 passed = u_caps_kann(h);
    passed += u_caps_nicht(h);
    passed += u_caps_next(h);
    c_say(h, "caps: ");
    c_num(h, static_cast<i64>(passed));
    c_say(h, "/");
    c_num(h, static_cast<i64>(TOTAL));
    c_say(h, " proofs\n");
    u_exit(static_cast<i64>(TOTAL - passed));
}

}  // namespace uprog
