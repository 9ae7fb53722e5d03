/*
 * Decides at boot whether XTS may use the AES-NI block functions, checks that choice against a
 * published answer and the table path, and times sector encryption. The pure functions apply(bool,
 * bool), selftest(bool, counts*) and the bench pieces do the work. The Kd stages wrap them, keep
 * the results as words of the AES-NI record in kdata and print them. apply(Kd) must run first:
 * selftest(Kd) and bench(Kd) read W_USED. A failed self-test turns XTS back to the table path, and
 * W_USED is cleared with it.
 */
#include "kernel/crypto/kaesni.hpp"

#include "kernel/arch/machine.hpp"
#include "kernel/arch/x86_64/fpu.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/modewords.hpp"
#include "kernel/time/time.hpp"
#include "kernel/serial.hpp"
#include "lib/crypto/aes.hpp"
#include "lib/crypto/aesni.hpp"
#include "lib/crypto/wipe.hpp"
#include "lib/crypto/xts.hpp"

namespace kaesni {
namespace {

// FIPS-197 C.3: AES-256.
constexpr u8 KAT_KEY[32] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a,
                            0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15,
                            0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};
constexpr u8 KAT_PT[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                           0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
constexpr u8 KAT_CT[16] = {0x8e, 0xa2, 0xb7, 0xca, 0x51, 0x67, 0x45, 0xbf,
                           0xea, 0xfc, 0x49, 0x90, 0x4b, 0x49, 0x60, 0x89};

// Fixed start state, so every boot tests the same sequence of keys and plaintexts.
constexpr u64 SEED = 0x9E3779B97F4A7C15;
constexpr u64 TRIALS = 64;

// Xorshift generator with shifts 13, 7 and 17. A state of zero would stay zero, so the seed must
// be nonzero.
struct xorshift {
    u64 s;
    // Returns only the low byte of the new state.
    u8 next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return static_cast<u8>(s);
    }
};

// ORs the XOR of every byte pair and does not stop at the first difference, so all 16 bytes are
// always read.
bool same16(const u8* a, const u8* b) {
    u8 d = 0;
    for (u32 i = 0; i < 16; ++i) d |= a[i] ^ b[i];
    return d == 0;
}

// Encrypts the published plaintext with the published AES-256 key through AES-NI and compares the
// result with the expected ciphertext. Both key schedules are wiped on every path.
bool known_answer() {
    aes_key_schedule ks, ni;
    aes::key_new(&ks);
    u8 ct[16];
    bool ok = aes::key_set(&ks, KAT_KEY, 32) == 1;
    if (ok) {
        // The AES-NI schedule is built from the table schedule with the same round count.
        aesni::enc_from(&ni, &ks, ks.nr);
        ok = aesni::encrypt_block(&ni, KAT_PT, ct) == 1 && same16(ct, KAT_CT);
        crypto::wipe(&ni, sizeof ni);
    }
    crypto::wipe(&ks, sizeof ks);
    return ok;
}

// A fixed 64-byte key with unequal halves and 512 bytes of data.
void bench_material(u8 key[64], u8 data[512]) {
    // key[i] = 0x40 + 7i mod 256, so key[0] is 0x40 and key[32] is 0x20: the two XTS halves
    // differ.
    for (u32 i = 0; i < 64; ++i) key[i] = static_cast<u8>(0x40 + 7 * i);
    for (u32 i = 0; i < 512; ++i) data[i] = static_cast<u8>(i * 13 + 5);
}

}  // namespace

// A CPU flag alone is not enough. The switch also needs the FPU enabled and no noaesni mode, e.g.
// have=1, fpu off gives used=0. XTS is told the decision even when it is false.
flags apply(bool fpu_enabled, bool noaesni) {
    flags f{aesni::usable(), aesni::pclmul_usable(), false};
    f.used = f.have && fpu_enabled && !noaesni;
    xts::use_aesni(f.used);
    return f;
}

// Each trial adds two counts, one for encrypt and one for decrypt. With all agreeing that is 1 + 3
// × 64 × 2 = 385 agreed.
bool selftest(bool used, counts* out) {
    out->agreed = 0;
    out->differed = 0;
    // With AES-NI unused the counts stay zero and the test passes.
    if (!used) return true;
    // A wrong known answer ends the test before any random trial runs.
    if (!known_answer()) {
        out->differed = 1;
        xts::use_aesni(false);
        return false;
    }
    out->agreed = 1;
    // Each trial draws len + 16 bytes, so later trials depend on the earlier key lengths.
    xorshift rng{SEED};
    // AES-128, AES-192 and AES-256 key sizes. Only the first len bytes of key[32] are filled.
    static constexpr u64 LENGTHS[3] = {16, 24, 32};
    for (u64 len : LENGTHS) {
        for (u64 t = 0; t < TRIALS; ++t) {
            u8 key[32], pt[16], ct_table[16], ct_ni[16], back[16];
            // The table path's ciphertext is the reference. AES-NI must match it on encryption and
            // must decrypt its own output back to the plaintext.
            for (u64 i = 0; i < len; ++i) key[i] = rng.next();
            for (u32 i = 0; i < 16; ++i) pt[i] = rng.next();
            aes_key_schedule ks, enc, dec;
            aes::key_new(&ks);
            // A key the library refuses counts as one difference, and the trial is skipped.
            if (!aes::key_set(&ks, key, len)) {
                out->differed += 1;
                continue;
            }
            aes::encrypt_block(&ks, pt, ct_table);
            aesni::enc_from(&enc, &ks, ks.nr);
            aesni::dec_from(&dec, &ks, ks.nr);
            bool e = aesni::encrypt_block(&enc, pt, ct_ni) == 1 && same16(ct_table, ct_ni);
            bool d = aesni::decrypt_block(&dec, ct_ni, back) == 1 && same16(back, pt);
            (e ? out->agreed : out->differed) += 1;
            (d ? out->agreed : out->differed) += 1;
            // Round keys and the raw key are wiped after every trial.
            crypto::wipe(&ks, sizeof ks);
            crypto::wipe(&enc, sizeof enc);
            crypto::wipe(&dec, sizeof dec);
            crypto::wipe(key, sizeof key);
        }
    }
    // Any difference switches XTS back to the table path before returning.
    if (out->differed != 0) xts::use_aesni(false);
    return out->differed == 0;
}

// Ten times fewer sectors with AES-NI unused: 20 against 2000.
u64 bench_rounds(bool used) { return used ? 2000 : 20; }

void bench_run(u64 rounds) {
    u8 key[64], src[512], dst[512];
    bench_material(key, src);
    for (u64 r = 0; r < rounds; ++r) xts::sector_encrypt(key, r, src, dst, 512);
    crypto::wipe(key, sizeof key);
}

// The TSC difference goes through wrap_sub. Zero rounds give 0 instead of a division.
u64 bench_cycles(u64 tsc_start, u64 tsc_end, u64 rounds) {
    return rounds == 0 ? 0 : wrap_sub(tsc_end, tsc_start) / rounds;
}

// Example: 1000 cycles per sector at 2,000,000 kHz gives 512 × 2,000,000 × 1000 / 1000 =
// 1,024,000,000 bytes/s. Times 100, shifted right by 20, that is 97656, i.e. 976.56 MiB/s.
u64 bench_mibs100(u64 cycles, u64 tsc_khz) {
    if (cycles == 0 || tsc_khz == 0) return 0;
    u64 bytes_per_s = wrap_mul<u64>(wrap_mul<u64>(512, tsc_khz), 1000) / cycles;
    return wrap_mul<u64>(bytes_per_s, 100) >> 20;
}

// ---- the boot stage --------------------------------------------------------

u64 g(Kd kd, u64 off) { return kstate::get(kd, layout::CRYPTO_AES + index_in(off, layout::CRYPTO_AES_END - layout::CRYPTO_AES)); }
// Writes one word of the AES-NI record. The offset goes through index_in against the record's
// size.
void s(Kd kd, u64 off, u64 value) {
    kstate::set(kd, layout::CRYPTO_AES + index_in(off, layout::CRYPTO_AES_END - layout::CRYPTO_AES), value);
}

void apply(Kd kd) {
    // CPUID leaf 0 gives the highest standard leaf in EAX. Leaf 1's ECX is read only when that
    // leaf exists, and is 0 otherwise.
    machine::CpuidResult top = machine::cpuid(0, 0);
    aesni::set_cpuid(top.eax, top.eax >= 1 ? machine::cpuid(1, 0).ecx : 0);
    flags f = apply(fpu::enabled(kd), kstate::mode_on(kd, mode::noaesni));
    s(kd, W_HAVE, f.have ? 1 : 0);
    s(kd, W_PCLMUL, f.pclmul ? 1 : 0);
    s(kd, W_USED, f.used ? 1 : 0);
}

void report(Kd kd) {
    serial::puts("aesni: have=");
    serial::dec(g(kd, W_HAVE));
    serial::puts("  pclmul=");
    serial::dec(g(kd, W_PCLMUL));
    serial::puts("  used=");
    serial::dec(g(kd, W_USED));
    serial::puts("  fpu=");
    serial::dec(fpu::enabled(kd) ? 1 : 0);
    serial::nl();
}

// The vector state may be used only inside the FPU kernel section, which the block scope closes
// before any word is written.
bool selftest(Kd kd) {
    if (!used(kd)) return true;
    counts c{0, 0};
    bool ok;
    {
        // Section is opened even though selftest(true, ...) may return early after the known
        // answer.
        fpu::KernelSection vectors(kd);
        ok = selftest(true, &c);
    }
    // A failing self-test has switched XTS to the table path; the word says so.
    if (!ok) s(kd, W_USED, 0);
    // A failed known answer gives agreed 0. Only the differed word is written, and nothing is
    // printed.
    if (c.agreed == 0) {
        s(kd, W_DIFFERED, c.differed);
        return false;
    }
    s(kd, W_AGREED, c.agreed);
    s(kd, W_DIFFERED, c.differed);
    serial::puts("aesni: gleich=");
    serial::dec(c.agreed);
    serial::puts("  ungleich=");
    serial::dec(c.differed);
    serial::nl();
    return ok;
}

// Times the rounds between two TSC reads inside one FPU section. The result uses whichever path
// XTS currently takes, which the line prints as weg.
void bench(Kd kd) {
    u64 rounds = bench_rounds(used(kd));
    u64 t0, t1;
    {
        fpu::KernelSection vectors(kd);
        t0 = time_::tsc();
        bench_run(rounds);
        t1 = time_::tsc();
    }
    u64 cycles = bench_cycles(t0, t1, rounds);
    s(kd, W_CYCLES, cycles);
    u64 mibs = bench_mibs100(cycles, time_::khz(kd));
    s(kd, W_MIBS100, mibs);
    serial::puts("aesni: takt512=");
    serial::dec(cycles);
    serial::puts("  mibs100=");
    serial::dec(mibs);
    serial::puts("  runden=");
    serial::dec(rounds);
    serial::puts("  weg=");
    serial::dec(g(kd, W_USED));
    serial::nl();
}

bool have(Kd kd) { return g(kd, W_HAVE) != 0; }
bool used(Kd kd) { return g(kd, W_USED) != 0; }

}  // namespace kaesni
