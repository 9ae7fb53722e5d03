#include "kernel/crypto/kshani.hpp"

#include "lib/crypto/sha256.hpp"
#include "lib/crypto/shani.hpp"

namespace kshani {
namespace {

constexpr u64 SEED = 0x2545F4914F6CDD1D;
constexpr u64 PATTERN = 1024;

}  // namespace

flags apply(bool fpu_enabled, bool noshani) {
    flags f{shani::usable(), false};
    f.used = f.have && fpu_enabled && !noshani;
    sha256::use_shani(f.used);
    return f;
}

counts selftest(bool fpu_enabled, bool used) {
    u8 pattern[PATTERN];
    u64 s = SEED;
    for (u64 i = 0; i < PATTERN; ++i) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        pattern[i] = static_cast<u8>(s >> 24);
    }
    counts c{0, 0};
    for (u64 n = 0; n <= PATTERN; n = n == 300 ? 512 : n + 1) {
        u8 plain[32], fast[32];
        sha256::use_shani(false);
        sha256::hash(pattern, n, plain);
        sha256::use_shani(fpu_enabled);
        sha256::hash(pattern, n, fast);
        u8 d = 0;
        for (u32 i = 0; i < 32; ++i) d |= plain[i] ^ fast[i];
        (d == 0 ? c.equal : c.differing) += 1;
    }
    sha256::use_shani(used);
    return c;
}

}  // namespace kshani
