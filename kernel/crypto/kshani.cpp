/*
 * Decides whether SHA-256 runs on the CPU's SHA extensions and checks that path against the
 * portable one. The pure apply and selftest work only through the library's switch; the Kd
 * overloads wrap them for boot. apply(Kd) hands CPUID to the library, makes the choice and stores
 * it in the kdata record through s. selftest(Kd) reads that stored choice back through used, so it
 * only means something after apply(Kd).
 */
#include "kernel/crypto/kshani.hpp"

#include "kernel/arch/machine.hpp"
#include "kernel/arch/x86_64/fpu.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/modewords.hpp"
#include "kernel/serial.hpp"
#include "lib/crypto/sha256.hpp"
#include "lib/crypto/shani.hpp"

namespace kshani {
namespace {

// Seed of the xorshift generator, so every run hashes the same bytes.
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
        // Takes bits 24 to 31 of each xorshift state as one pattern byte.
        pattern[i] = static_cast<u8>(s >> 24);
    }
    counts c{0, 0};
    // After 300 the length jumps to 512, so 0..300 and 512..1024 give 301 + 513 = 814 lengths.
    for (u64 n = 0; n <= PATTERN; n = n == 300 ? 512 : n + 1) {
        u8 plain[32], fast[32];
        sha256::use_shani(false);
        sha256::hash(pattern, n, plain);
        // With fpu_enabled false this pass is portable too, and every length counts as equal.
        sha256::use_shani(fpu_enabled);
        sha256::hash(pattern, n, fast);
        u8 d = 0;
        // ORs the XOR of each byte pair, so d is zero only when all 32 bytes match.
        for (u32 i = 0; i < 32; ++i) d |= plain[i] ^ fast[i];
        (d == 0 ? c.equal : c.differing) += 1;
    }
    // Both passes changed the switch; this restores the choice apply made.
    sha256::use_shani(used);
    return c;
}

// ---- the boot stage --------------------------------------------------------

u64 g(Kd kd, u64 off) { return kstate::get(kd, layout::CRYPTO_SHA + index_in(off, layout::CRYPTO_SHA_END - layout::CRYPTO_SHA)); }
void s(Kd kd, u64 off, u64 value) {
    kstate::set(kd, layout::CRYPTO_SHA + index_in(off, layout::CRYPTO_SHA_END - layout::CRYPTO_SHA), value);
}

void apply(Kd kd) {
    machine::CpuidResult top = machine::cpuid(0, 0);
    // Leaf 7 is read only when the highest basic leaf reaches 7; otherwise the feature word passed
    // is 0.
    shani::set_cpuid(top.eax, top.eax >= 7 ? machine::cpuid(7, 0).ebx : 0);
    flags f = apply(fpu::enabled(kd), kstate::mode_on(kd, mode::noshani));
    s(kd, W_HAVE, f.have ? 1 : 0);
    s(kd, W_USED, f.used ? 1 : 0);
}

void report(Kd kd) {
    serial::puts("shani: have=");
    serial::dec(g(kd, W_HAVE));
    serial::puts("  used=");
    serial::dec(g(kd, W_USED));
    serial::puts("  fpu=");
    serial::dec(fpu::enabled(kd) ? 1 : 0);
    serial::nl();
}

void selftest(Kd kd) {
    counts c{0, 0};
    {
        // The vector state is held only for this block, while the hashes may use SHA-NI.
        fpu::KernelSection vectors(kd);
        c = selftest(fpu::enabled(kd), used(kd));
    }
    s(kd, W_EQUAL, c.equal);
    s(kd, W_DIFFERING, c.differing);
    serial::puts("shani: kreis g=");
    serial::dec(c.equal);
    serial::puts("  ungl=");
    serial::dec(c.differing);
    serial::nl();
}

bool have(Kd kd) { return g(kd, W_HAVE) != 0; }
bool used(Kd kd) { return g(kd, W_USED) != 0; }

}  // namespace kshani
