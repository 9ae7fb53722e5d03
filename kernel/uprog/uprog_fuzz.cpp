// The system-call fuzzer of the ring-3 program (selector 54): a fixed,
// reproducible series of common calls with null, kernel, boundary and random
// arguments. The kernel must return to it every time; the last progress line
// before a hang or crash names the call about to be made.
#include "kernel/uprog/uprog.hpp"

namespace uprog {

namespace {

constexpr u64 SEED = 0x243F6A8885A308D3ull;
// A variant v > 0 mixes v into the seed (shifts and exclusive-or only: the
// ring-3 program's arithmetic is checked, and a wrapping product would end
// it): another series, as reproducible as the first.
constexpr u64 MIX_ROUNDS = 16;
constexpr u64 ROUNDS_MASK = 0xFFFFFF;
constexpr u64 CALLS = 24;

}  // namespace

u64 u_fuzz_rand(u64* state) {
    u64 x = *state;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    *state = x;
    return x;
}

u64 u_fuzz_value(u64 v, u64 s) {
    switch (s % 12) {
    case 0: return 0;
    case 1: return 1;
    case 2: return ~0ull;
    case 3: return 0x7FFFFFFFFFFFFFFFull;
    case 4: return 0x100000;
    case 5: return 0x40000000;
    case 6: return 0x3FFFFFFF;
    case 7: return 0x400000;
    case 8: return 0x1000;
    case 9: return 0xFFFFFFFF;
    case 10: return v;
    default: return v >> 32;
    }
}

u64 u_fuzz_seed(u64 variant) {
    if (variant == 0) return SEED;
    u64 s = SEED ^ (variant << 40) ^ (variant << 17) ^ variant;
    if (s == 0) return SEED;
    for (u64 i = 0; i < MIX_ROUNDS; ++i) u_fuzz_rand(&s);
    return s;
}

// The parameter: thousands of rounds in the low 24 bits (0 meaning 100), the
// seed variant above them.
void u_fuzz(u64 p) {
    u64 rounds = p & ROUNDS_MASK;
    if (rounds == 0) rounds = 100;
    rounds *= 1000;
    u_say_line("fuzz: runden=", static_cast<i64>(rounds));
    static constexpr u64 table[CALLS] = {39, 1, 2, 3, 8, 5, 83, 87, 39, 110, 24, 35,
                                         95, 39, 24, 4, 5, 9, 79, 80, 39, 24, 999, 1841};
    u64 state = u_fuzz_seed(p >> 24), done = 0;
    for (u64 i = 0; i < rounds; ++i) {
        u64 r1 = u_fuzz_rand(&state), r2 = u_fuzz_rand(&state);
        u64 nr = table[r1 % CALLS];
        u64 a = u_fuzz_value(r1, r1 >> 8), b = u_fuzz_value(r2, r1 >> 16), c = u_fuzz_value(r1 ^ r2, r1 >> 24);
        if (i % 100 == 0) u_say_line("fuzz: bei=", static_cast<i64>(nr));
        // Calls that succeed may write the data page (getcwd stores "/" there,
        // fstat a record), and nanosleep honours whatever it finds: "/" reads
        // as a valid 47-second sleep. Its first timespec is kept at zero.
        if (nr == 35) {
            volatile u64* ts = reinterpret_cast<volatile u64*>(DATA_PAGE);
            ts[0] = 0;
            ts[1] = 0;
        }
        u_sys(nr, a, b, c);
        ++done;
    }
    u_say_line("fuzz: zur\xC3\xBC" "ck=", static_cast<i64>(done));
    u_say("fuzz: kern lebt\n");
    u_exit(0);
}

}  // namespace uprog
