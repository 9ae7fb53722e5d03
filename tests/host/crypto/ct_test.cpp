// Constant-time behaviour. The comparison's result, and a run under
// valgrind's memcheck with every secret input marked undefined: memcheck
// then reports any branch or memory address that depends on a secret.
#include "lib/crypto/ct.hpp"

#include <stdlib.h>
#include <cstdio>
#include <sys/wait.h>
#include <valgrind/memcheck.h>

#include "lib/crypto/blake2s.hpp"
#include "lib/crypto/chacha.hpp"
#include "lib/crypto/ed25519.hpp"
#include "lib/crypto/sha256.hpp"
#include "lib/crypto/x25519.hpp"
#include "tests/host/crypto/crypto2_helpers.hpp"

using namespace crypto2;

TEST(Ct, EqualLooksAtEveryByte) {
    bytes a = pattern(40, 1);
    for (size_t n : {0, 1, 16, 40}) {
        EXPECT_EQ(ct::equal(a.data(), a.data(), n), 1u);
        for (size_t i = 0; i < n; ++i) {
            bytes b = a;
            b[i] ^= static_cast<u8>(1u << (i % 8));
            EXPECT_EQ(ct::equal(a.data(), b.data(), n), 0u) << n << " " << i;
        }
    }
    EXPECT_EQ(ct::mask32(1), 0xFFFFFFFFu);
    EXPECT_EQ(ct::mask32(0), 0u);
    EXPECT_EQ(ct::mask64(1), ~0ull);
}

namespace {

void secret(void* p, size_t n) { VALGRIND_MAKE_MEM_UNDEFINED(p, n); }
void public_now(void* p, size_t n) { VALGRIND_MAKE_MEM_DEFINED(p, n); }

}  // namespace

// Runs only inside valgrind (started by the next test); outside it passes trivially.
TEST(CtUnderValgrind, SecretKeyOperations) {
    if (!RUNNING_ON_VALGRIND) GTEST_SKIP() << "started by CtValgrind.NoSecretDependentBranches";
    rng R(300);
    bytes k = R.take(32), u = R.take(32), out(32);
    bytes nonce = R.take(12), ad = R.take(20), pt = R.take(100), sealed(116);
    bytes seed = R.take(32), msg = R.take(50), sig(64);
    u[31] &= 0x7F;

    // Both Montgomery cores, where valgrind's CPU offers BMI2 and ADX.
    on_each_gpr_path([&] {
        secret(k.data(), 32);
        u64 ok = x25519::x25519(k.data(), u.data(), out.data());
        public_now(&ok, sizeof ok);
        public_now(out.data(), 32);
        EXPECT_EQ(ok, 1u);
    });

    secret(k.data(), 32);
    secret(pt.data(), pt.size());
    chacha::aead_seal(k.data(), nonce.data(), ad.data(), ad.size(), pt.data(), pt.size(), sealed.data());
    public_now(sealed.data(), sealed.size());

    // The vector keystream paths: whole groups, then a buffered tail.
    bytes big = R.take(600), sealed_big(616);
    for (u64 level : {1, 2}) {
        if (level == 2 && !__builtin_cpu_supports("avx2")) continue;
        chacha::use_simd(level);
        secret(k.data(), 32);
        secret(big.data(), big.size());
        chacha::aead_seal(k.data(), nonce.data(), ad.data(), ad.size(), big.data(), big.size(), sealed_big.data());
        public_now(sealed_big.data(), sealed_big.size());
    }
    chacha::use_simd(0);

    secret(k.data(), 32);
    u8 mac[32];
    blake2s::hmac_blake2s(k.data(), 32, msg.data(), msg.size(), mac);
    u8 mac2[32];
    blake2s::blake2s_keyed(k.data(), 32, msg.data(), msg.size(), mac2, 16);
    u64 eq = blake2s::mac_equal(mac, mac2, 16);
    public_now(&eq, sizeof eq);

    alignas(8) u8 buf[ed25519::CONTEXT_BYTES];
    ed25519_context* ctx = ed25519::ctx_new(buf);
    ASSERT_EQ(ed25519::ctx_init(ctx), 1u);
    // SHA-512's schedule in general registers and in vectors.
    on_each_gpr_path([&] {
        for (u64 level : {0, 1, 2}) {
            if (level == 2 && !__builtin_cpu_supports("avx2")) continue;
            cpufeat::use_vectors(level);
            secret(seed.data(), 32);
            ed25519::ed25519_sign(ctx, seed.data(), msg.data(), msg.size(), sig.data());
            public_now(sig.data(), 64);
        }
        cpufeat::use_vectors(0);
    });

    // HMAC-SHA256 with a secret key over secret data on every schedule
    // path: general registers, SSE2, and AVX2 two blocks at a time with an
    // odd block after them (SHA-NI is left out: valgrind lacks it).
    bytes hk = R.take(32), data = R.take(3 * 64 + 17);
    sha256::use_shani(false);
    on_each_gpr_path([&] {
        for (u64 level : {0, 1, 2}) {
            if (level == 2 && !__builtin_cpu_supports("avx2")) continue;
            cpufeat::use_vectors(level);
            secret(hk.data(), hk.size());
            secret(data.data(), data.size());
            u8 tag[32];
            sha256::hmac(hk.data(), hk.size(), data.data(), data.size(), tag);
            public_now(tag, sizeof tag);
        }
        cpufeat::use_vectors(0);
    });
    sha256::use_shani(true);
}

TEST(CtValgrind, NoSecretDependentBranches) {
    if (RUNNING_ON_VALGRIND) GTEST_SKIP();
    if (system("valgrind --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "valgrind not installed";
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    // This valgrind cannot read the compiler's DWARF 5: run a copy without it.
    // Copy and log by pid: two test runs at once must not share them.
    std::string copy = "/tmp/crypto2_ct_" + std::to_string(getpid()), log = copy + "_valgrind.log";
    std::string cmd = "objcopy --strip-debug " + std::string(self) + " " + copy +
                      " && valgrind --quiet --error-exitcode=99 " + copy + " --gtest_filter=CtUnderValgrind.* > " +
                      log + " 2>&1; rc=$?; rm -f " + copy + "; exit $rc";
    int rc = system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(rc));
    EXPECT_EQ(WEXITSTATUS(rc), 0) << "see " << log;
    if (WEXITSTATUS(rc) == 0) std::remove(log.c_str());
}
