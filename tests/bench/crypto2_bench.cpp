// Our ChaCha20-Poly1305, X25519, Ed25519 and Argon2id beside OpenSSL's (and
// libargon2's for Argon2id), in one run. The ratio is our speed divided by
// the reference's: above 1 we are faster.
#include <cpuid.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <time.h>

#include <algorithm>
#include <barrier>
#include <cstring>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "lib/crypto/argon2.hpp"
#include "lib/crypto/cpufeat.hpp"
#include "lib/crypto/chacha.hpp"
#include "lib/crypto/ed25519.hpp"
#include "lib/crypto/x25519.hpp"
#ifdef __has_include
#if __has_include(<argon2.h>)
#include <argon2.h>
// Set only when the libargon2 header is found. bench_argon2 then compares against it and checks
// that the tags are equal; otherwise it prints our rates alone.
#define HAVE_LIBARGON2 1
#endif
#endif

namespace {

// The calling thread's CPU time, so that a machine shared with other work
// (the time slices it takes away) moves neither side's figure.
double cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Calls per second of CPU time over at least `seconds`.
double one_run(const std::function<void()>& fn, double seconds) {
    u64 n = 0;
    double start = cpu_seconds(), elapsed = 0;
    do {
        fn();
        ++n;
        elapsed = cpu_seconds() - start;
    } while (elapsed < seconds);
    // The do-while makes at least one call. The rate divides by the measured elapsed time rather
    // than by seconds, because the last call can overshoot the target.
    return static_cast<double>(n) / elapsed;
}

// The best of three runs of `seconds` / 3 each.
double rate(const std::function<void()>& fn, double seconds = 0.6) {
    fn();  // warm up
    double best = 0;
    // With the default 0.6 s, each of the three runs lasts at least 0.2 s.
    for (int run = 0; run < 3; ++run) best = std::max(best, one_run(fn, seconds / 3));
    return best;
}

// The same for ours and the reference's, taking turns, so that a change in
// the machine's speed meanwhile (other work, clock) falls on both.
struct both {
    // Calls per second for each side, each the best of its runs.
    double ours, ref;
};
both rates(const std::function<void()>& ours, const std::function<void()>& ref, double seconds = 0.6) {
    // One untimed call of each side warms caches and any lazy setup before timing starts.
    ours();
    ref();
    both best = {0, 0};
    // The runs alternate ours, ref, ours, ref, so a slowdown part-way through hits both sides.
    for (int run = 0; run < 3; ++run) {
        best.ours = std::max(best.ours, one_run(ours, seconds / 3));
        best.ref = std::max(best.ref, one_run(ref, seconds / 3));
    }
    return best;
}

// Calls per second of wall time, for work spread over threads.
double wall_rate(const std::function<void()>& fn, double seconds) {
    using clock_type = std::chrono::steady_clock;
    // This uses steady_clock rather than thread CPU time. The threaded Argon2id work runs on other
    // threads, and the caller's CPU clock would not count it.
    fn();  // warm up
    u64 n = 0;
    auto start = clock_type::now();
    double elapsed = 0;
    do {
        fn();
        ++n;
        elapsed = std::chrono::duration<double>(clock_type::now() - start).count();
    } while (elapsed < seconds);
    return static_cast<double>(n) / elapsed;
}

void row(const char* what, const char* unit, double ours, double ref, const char* refname) {
    // The last column is ours divided by ref, so a value above 1 means ours is faster.
    printf("%-44s %12.1f %12.1f %-6s %-10s %6.2f\n", what, ours, ref, unit, refname, ours / ref);
}

std::vector<u8> fill(size_t n, u8 seed) {
    std::vector<u8> v(n);
    // The bytes are deterministic, so both sides and every run hash the same input. seed shifts
    // the pattern between buffers.
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<u8>(i * 131 + seed);
    return v;
}

// simd: the ChaCha20 keystream path (0 portable, 1 SSE2, 2 AVX2).
void bench_aead(size_t len, u64 simd) {
    // This switches the global ChaCha20 path and leaves it set after return. main therefore calls
    // bench_aead again for each path.
    chacha::use_simd(simd);
    auto key = fill(32, 1), nonce = fill(12, 2), ad = fill(32, 3), pt = fill(len, 4);
    // The 16 extra bytes hold the Poly1305 tag after the ciphertext, where both sides write it.
    std::vector<u8> out(len + 16);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    both r = rates(
        [&] { chacha::aead_seal(key.data(), nonce.data(), ad.data(), ad.size(), pt.data(), len, out.data()); },
        [&] {
            int n = 0;
            // The reference sets the key and nonce again on every call, so its figure includes
            // that setup, just as aead_seal receives the key each time.
            EVP_EncryptInit_ex(c, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data());
            // A null output buffer makes this update take the additional data.
            EVP_EncryptUpdate(c, nullptr, &n, ad.data(), static_cast<int>(ad.size()));
            EVP_EncryptUpdate(c, out.data(), &n, pt.data(), static_cast<int>(len));
            EVP_EncryptFinal_ex(c, out.data() + len, &n);
            // The tag goes to out + len, the same place aead_seal puts it.
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + len);
        });
    EVP_CIPHER_CTX_free(c);
    double ours = r.ours, ref = r.ref;
    char what[64];
    static const char* const PATH[3] = {"portable", "SSE2", "AVX2"};
    // PATH[simd] requires simd to be 0, 1 or 2.
    snprintf(what, sizeof what, "ChaCha20-Poly1305 seal, %zu B, %s", len, PATH[simd]);
    // Calls per second times megabytes per call gives MB/s. For example, 1420 B at 10,000 calls/s
    // is 14.2 MB/s.
    double mb = static_cast<double>(len) / 1e6;
    row(what, "MB/s", ours * mb, ref * mb, "OpenSSL");
}

// The label follows what cpufeat reports for ADX, which main switches by masking the CPUID bits.
const char* core_name() { return cpufeat::adx() ? "BMI2/ADX" : "portable"; }

void bench_x25519() {
    auto a = fill(32, 5), b = fill(32, 6);
    std::vector<u8> bpub(32), out(32);
    // Both sides derive with private key a against the same peer public key, computed here from b.
    x25519::x25519_base(b.data(), bpub.data());
    EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, a.data(), 32);
    EVP_PKEY* p = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, bpub.data(), 32);
    // The OpenSSL context and peer are set up once, outside the timed lambda, so only
    // EVP_PKEY_derive is timed.
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(k, nullptr);
    EVP_PKEY_derive_init(c);
    EVP_PKEY_derive_set_peer(c, p);
    both r = rates([&] { x25519::x25519(a.data(), bpub.data(), out.data()); },
                   [&] {
                       size_t n = 32;
                       // n is set again before each call because derive writes the output length
                       // back into it.
                       EVP_PKEY_derive(c, out.data(), &n);
                   });
    double ours = r.ours, ref = r.ref;
    EVP_PKEY_CTX_free(c);
    EVP_PKEY_free(p);
    EVP_PKEY_free(k);
    char what[64];
    snprintf(what, sizeof what, "X25519 shared secret, %s", core_name());
    row(what, "op/s", ours, ref, "OpenSSL");
}

void bench_ed25519() {
    // The context lives in caller storage aligned to 8 bytes. It is built once here and reused by
    // every timed sign and verify.
    alignas(8) u8 buf[ed25519::CONTEXT_BYTES];
    ed25519_context* ctx = ed25519::ctx_new(buf);
    ed25519::ctx_init(ctx);
    auto seed = fill(32, 7), msg = fill(256, 8);
    std::vector<u8> sig(64), pub(32);
    ed25519::ed25519_public(ctx, seed.data(), pub.data());
    // Signing once before timing gives sig a valid signature for the verify runs.
    ed25519::ed25519_sign(ctx, seed.data(), msg.data(), msg.size(), sig.data());

    EVP_PKEY* sk = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), 32);
    EVP_PKEY* pk = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), 32);
    EVP_MD_CTX* md = EVP_MD_CTX_new();

    both r = rates([&] { ed25519::ed25519_sign(ctx, seed.data(), msg.data(), msg.size(), sig.data()); },
                   [&] {
                       size_t n = 64;
                       // The MD context is initialised again with the key on every call, so the
                       // reference figure includes that setup.
                       EVP_DigestSignInit(md, nullptr, nullptr, nullptr, sk);
                       EVP_DigestSign(md, sig.data(), &n, msg.data(), msg.size());
                   });
    double ours = r.ours, ref = r.ref;
    char what[64];
    snprintf(what, sizeof what, "Ed25519 sign, 256-byte message, %s", core_name());
    row(what, "op/s", ours, ref, "OpenSSL");

    r = rates([&] { ed25519::ed25519_verify(ctx, pub.data(), msg.data(), msg.size(), sig.data()); },
              [&] {
                  EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, pk);
                  EVP_DigestVerify(md, sig.data(), 64, msg.data(), msg.size());
              });
    ours = r.ours;
    ref = r.ref;
    snprintf(what, sizeof what, "Ed25519 verify, 256-byte message, %s", core_name());
    row(what, "op/s", ours, ref, "OpenSSL");

    // The module loader builds a fresh context for every verification.
    ours = rate([&] {
        // The context is built on the stack in each call, so ctx_new and ctx_init are part of the
        // timed work.
        alignas(8) u8 b2[ed25519::CONTEXT_BYTES];
        ed25519_context* c2 = ed25519::ctx_new(b2);
        ed25519::ctx_init(c2);
        ed25519::ed25519_verify(c2, pub.data(), msg.data(), msg.size(), sig.data());
    });
    snprintf(what, sizeof what, "Ed25519 verify, fresh context, %s", core_name());
    // The reference figure is the verify rate from the previous row, reused for comparison.
    row(what, "op/s", ours, ref, "OpenSSL");
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(pk);
    EVP_PKEY_free(sk);
}

// Argon2id with every slice's lanes on their own threads and a barrier
// between slices, as the volume layer spreads them over CPUs.
void argon2id_threads(u8* matrix, const std::vector<u8>& pwd, const std::vector<u8>& salt, u64 t, u64 m, u64 p,
                      u8* tag, u64 taglen) {
    // Each lane is four slices of q blocks, and the matrix holds p lanes.
    u64 q = argon2::geometrie_seglen(m, p), lanelen = 4 * q, mprime = lanelen * p;
    // prepare fills the starting blocks from the password and salt before any lane thread runs.
    argon2::prepare(pwd.data(), pwd.size(), salt.data(), salt.size(), t, m, p, matrix, taglen, argon2::TYPE_ID);
    // The barrier counts exactly p participants, one per lane thread.
    std::barrier sync(static_cast<std::ptrdiff_t>(p));
    std::vector<std::thread> lanes;
    for (u64 l = 0; l < p; ++l)
        lanes.emplace_back([&, l] {
            // Each thread owns its two scratch blocks, so concurrent fill_segment calls never
            // share them.
            std::vector<u8> scratch(2 * argon2::BLOCK);
            for (u64 r = 0; r < t; ++r)
                for (u64 s = 0; s < 4; ++s) {
                    argon2::fill_segment(matrix, r, s, l, p, lanelen, q, mprime, t, argon2::TYPE_ID, scratch.data(),
                                         scratch.data() + argon2::BLOCK);
                    // No lane starts the next slice until every lane has finished this one,
                    // because Argon2 segments may reference other lanes' blocks from finished
                    // slices.
                    sync.arrive_and_wait();
                }
        });
    for (auto& th : lanes) th.join();
    // finish runs only after every thread has joined, so all lanes are complete before the tag is
    // made.
    argon2::finish(matrix, p, lanelen, tag, taglen);
}

void bench_argon2() {
    // m counts 1 KiB blocks, so 32 * 1024 is 32 MiB, which matches matrix's m * 1024 bytes.
    const u64 t = 2, m = 32 * 1024, p = 4, taglen = 32;
    auto pwd = fill(16, 9), salt = fill(16, 10);
    std::vector<u8> matrix(m * 1024), tag(taglen), ref_tag(taglen);
    double ours1 = wall_rate([&] {
        argon2::argon2id(pwd.data(), pwd.size(), salt.data(), salt.size(), t, m, p, matrix.data(), tag.data(), taglen);
    }, 2.0);
    // Four threads, one per lane, because p is 4.
    double ours4 = wall_rate([&] { argon2id_threads(matrix.data(), pwd, salt, t, m, p, tag.data(), taglen); }, 2.0);
#ifdef HAVE_LIBARGON2
    auto run_ref = [&](u32 threads) {
        argon2_context c = {};
        c.out = ref_tag.data();
        c.outlen = taglen;
        c.pwd = pwd.data();
        c.pwdlen = static_cast<u32>(pwd.size());
        c.salt = salt.data();
        c.saltlen = static_cast<u32>(salt.size());
        c.t_cost = t;
        c.m_cost = m;
        c.lanes = p;
        // threads is the only setting that differs between the two reference runs.
        c.threads = threads;
        c.version = ARGON2_VERSION_13;
        c.flags = ARGON2_DEFAULT_FLAGS;
        return argon2_ctx(&c, Argon2_id);
    };
    double ref1 = wall_rate([&] { run_ref(1); }, 2.0);
    double ref4 = wall_rate([&] { run_ref(4); }, 2.0);
    row("Argon2id t=2 m=32MiB p=4, one thread", "hash/s", ours1, ref1, "libargon2");
    row("Argon2id t=2 m=32MiB p=4, four threads", "hash/s", ours4, ref4, "libargon2");
    // tag holds the last output of argon2id_threads and ref_tag that of the four-thread reference
    // run.
    printf("%-44s %s\n", "Argon2id tags equal", tag == ref_tag ? "yes" : "NO");
#else
    printf("Argon2id t=2 m=32MiB p=4: one thread %.2f hash/s, four threads %.2f hash/s (no libargon2)\n", ours1,
           ours4);
#endif
}

}  // namespace

int main(int argc, char** argv) {
    printf("%-44s %12s %12s %-6s %-10s %6s\n", "", "ours", "reference", "unit", "reference", "ratio");
    // 2 selects the AVX2 path where the CPU has it, otherwise 1 selects SSE2.
    u64 best = __builtin_cpu_supports("avx2") ? 2 : 1;
    // Each message size runs first with the best SIMD path, then with the portable one.
    for (size_t len : {1420, 16384}) {
        bench_aead(len, best);
        bench_aead(len, 0);
    }
    // The Montgomery core as the kernel picks it: BMI2/ADX where the CPU
    // has them; the portable core after it for comparison.
    unsigned a, b, c, d, max = __get_cpuid_max(0, nullptr), ebx7 = 0;
    if (max >= 7 && __get_cpuid_count(7, 0, &a, &b, &c, &d)) ebx7 = b;
    for (bool adx : {true, false}) {
        // On the second pass the BMI2 and ADX bits are cleared from leaf 7 ebx, so cpufeat reports
        // neither and the portable core runs.
        cpufeat::set_cpuid(max, adx ? ebx7 : ebx7 & ~(cpufeat::LEAF7_BMI2 | cpufeat::LEAF7_ADX));
        // On a CPU without ADX the first pass is skipped, so the portable core is measured only
        // once.
        if (adx && !cpufeat::adx()) continue;
        bench_x25519();
        bench_ed25519();
    }
    // The real CPUID bits are restored before Argon2id.
    cpufeat::set_cpuid(max, ebx7);
    // --no-argon2 skips the Argon2id part, whose four wall_rate calls take at least 2 s each.
    if (argc > 1 && std::strcmp(argv[1], "--no-argon2") == 0) return 0;
    bench_argon2();
    return 0;
}
