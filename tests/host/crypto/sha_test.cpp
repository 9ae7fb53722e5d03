// SHA-256 and SHA-512 on every compression path (the rounds with or without
// rorx, the schedule in general or vector registers; SHA-NI for SHA-256):
// FIPS 180-4 examples, every length around the block boundaries against
// OpenSSL, and split feeding.
#include "lib/crypto/cpufeat.hpp"
#include "lib/crypto/sha256.hpp"
#include "lib/crypto/sha512.hpp"
#include "lib/crypto/shani.hpp"
#include "tests/host/crypto/aes_sha_testkit.hpp"

using namespace testkit;

namespace {

// A message with its expected hex digests. nullptr marks a hash the example gives no digest for.
struct fips_example {
    const char* msg;
    const char* sha256;
    const char* sha512;
};

const fips_example FIPS180[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1", nullptr},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
     nullptr,
     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
};

// The compression paths without SHA-NI: the rounds with or without rorx,
// the schedule in general registers or in vectors (SSE2, or with AVX2
// SHA-256's two blocks at a time and SHA-512's three-operand forms).
struct gpr_path {
    // name labels traces and test instances. bmi2 controls whether rorx is shown to the library.
    // vectors selects 0 for general registers, 1 for SSE2 and 2 for AVX2.
    const char* name;
    bool bmi2;
    u64 vectors;
};
const gpr_path GPR_PATHS[] = {
    {"Portable", false, 0}, {"Bmi2", true, 0}, {"Sse2", false, 1}, {"Sse2Bmi2", true, 1}, {"AvxBmi2", true, 2},
};

bool host_has_bmi2() {
    host_cpuid c;
    // BMI2 is taken from leaf 7 EBX only when the maximum leaf reaches 7.
    return c.max_leaf >= 7 && (c.leaf7_ebx & cpufeat::LEAF7_BMI2) != 0;
}

bool host_runs(const gpr_path& g) {
    // A path runs when its BMI2 need is met and, for level 2, the host has AVX2. Level 1 is not
    // checked against the host.
    return (!g.bmi2 || host_has_bmi2()) && (g.vectors < 2 || __builtin_cpu_supports("avx2"));
}

// The library sees the host's BMI2 (rorx) or not, and the vector level.
void see(const gpr_path& g) {
    host_cpuid c;
    // For a path without BMI2, the host's EBX is passed with the BMI2 bit cleared, so the non-rorx
    // rounds run even on a host that has BMI2.
    cpufeat::set_cpuid(c.max_leaf, g.bmi2 ? c.leaf7_ebx : c.leaf7_ebx & ~cpufeat::LEAF7_BMI2);
    cpufeat::use_vectors(g.vectors);
}

// Shows the host's real BMI2 bit with no vector schedule, the state the other tests restore to.
void see_host_scalar() { see({"", true, 0}); }

// A SHA-256 path: one of GPR_PATHS, or SHA-NI (index past them).
using path = size_t;
// With five GPR paths, SHANI is 5. The instantiation range 0 to SHANI + 1 yields six parameters,
// with SHA-NI last.
constexpr path SHANI = sizeof GPR_PATHS / sizeof GPR_PATHS[0];

// Selects a SHA-256 path for one test and restores the host's afterwards.
struct path_guard {
    explicit path_guard(path p) {
        host_cpuid c;
        // The host CPUID is loaded first, so use_shani(true) takes effect only on a host with
        // SHA-NI.
        shani::set_cpuid(c.max_leaf, c.leaf7_ebx);
        if (p < SHANI) see(GPR_PATHS[p]);
        sha256::use_shani(p == SHANI);
    }
    ~path_guard() {
        // Turns SHA-NI back on where usable and restores the scalar view, so later tests start
        // from the host default whatever the test switched.
        sha256::use_shani(true);
        see_host_scalar();
    }
};

class Sha256Path : public ::testing::TestWithParam<path> {
  protected:
    void SetUp() override {
        // Paths this CPU cannot run are skipped, not failed.
        if (GetParam() == SHANI && !host_has_shani()) GTEST_SKIP() << "no SHA-NI on this CPU";
        if (GetParam() < SHANI && !host_runs(GPR_PATHS[GetParam()])) GTEST_SKIP() << "not on this CPU";
    }
};

// SHA-512 on each of GPR_PATHS this host runs.
template <typename F> void on_each_sha512_path(F body) {
    for (const gpr_path& g : GPR_PATHS) {
        if (!host_runs(g)) continue;
        SCOPED_TRACE(g.name);
        see(g);
        body();
    }
    // Restores the host's scalar view after the last path.
    see_host_scalar();
}

bytes ours256(const u8* p, size_t n) {
    bytes d(32);
    sha256::hash(p, n, d.data());
    return d;
}

bytes ours512(const u8* p, size_t n) {
    bytes d(64);
    sha512::hash(p, n, d.data());
    return d;
}

// Feeds data in pieces of the given sizes, cycling through them; 0 included.
template <typename State, void (*Begin)(State*), void (*Update)(State*, const u8*, u64),
          void (*Finish)(State*, u8*)>
bytes split_feed(const bytes& data, const std::vector<size_t>& pieces, size_t digest) {
    State st;
    // The 0xA5 fill makes any read of state that begin does not set show up as a wrong digest.
    std::memset(&st, 0xA5, sizeof st);  // begin must not depend on old contents
    Begin(&st);
    size_t pos = 0, k = 0;
    while (pos < data.size()) {
        // Piece sizes cycle, zero sizes still call update with n = 0, and the last piece is
        // clamped to what is left. For example, 120 bytes in pieces 55, 0, 9 are fed as 55, 0, 9,
        // 55, 0, 1.
        size_t n = std::min(pieces[k++ % pieces.size()], data.size() - pos);
        Update(&st, data.data() + pos, n);
        pos += n;
    }
    bytes d(digest);
    Finish(&st, d.data());
    return d;
}

}  // namespace

TEST_P(Sha256Path, Fips180Examples) {
    path_guard g(GetParam());
    EXPECT_EQ(sha256::shani_on(), GetParam() == SHANI);
    for (const auto& ex : FIPS180) {
        if (!ex.sha256) continue;
        bytes m = str(ex.msg);
        EXPECT_EQ(to_hex(ours256(m.data(), m.size())), ex.sha256) << ex.msg;
    }
}

TEST_P(Sha256Path, EveryLengthUpTo1100MatchesOpenSsl) {
    path_guard g(GetParam());
    std::mt19937_64 rng(50);
    bytes data = random_bytes(rng, 1100);
    // n runs from 0 to 1100 inclusive, covering the empty message and every 64-byte block boundary
    // up to 1088.
    for (size_t n = 0; n <= data.size(); ++n)
        ASSERT_EQ(ours256(data.data(), n), ossl_digest(EVP_sha256(), data.data(), n)) << n;
}

TEST_P(Sha256Path, SplitFeedingGivesTheSameDigest) {
    path_guard g(GetParam());
    std::mt19937_64 rng(51);
    const std::vector<std::vector<size_t>> splits = {{1}, {0, 1}, {63}, {64}, {65}, {55, 0, 9}, {3, 200, 0, 64}, {1000}};
    // At 55 bytes the 0x80 byte and the 8-byte length still fit one block (55 + 1 + 8 = 64). At 56
    // a second block is needed. 119 and 120 are the same boundary one block later.
    for (size_t len : {0, 55, 56, 63, 64, 119, 120, 128, 1000}) {
        bytes data = random_bytes(rng, len), want = ossl_digest(EVP_sha256(), data.data(), len);
        for (const auto& s : splits)
            ASSERT_EQ((split_feed<sha256_state, sha256::begin, sha256::update, sha256::finish>(data, s, 32)), want)
                << len << " in pieces of " << s[0];
    }
}

TEST_P(Sha256Path, SingleCompressionMatchesTheOtherPath) {
    path_guard g(GetParam());
    std::mt19937_64 rng(52);
    for (int t = 0; t < 50; ++t) {
        bytes block = random_bytes(rng, 64);
        // Both states get the same random chaining value, so compress is compared on states no
        // message would produce. With the SHA-NI parameter, a runs SHA-NI and b the GPR path. With
        // a GPR parameter, both run that same path.
        sha256_state a, b;
        sha256::sha256_new(&a);
        sha256::begin(&a);
        for (auto& h : a.h) h = static_cast<u32>(rng());
        b = a;
        sha256::compress(&a, block.data());
        sha256::use_shani(false);
        sha256::compress(&b, block.data());
        sha256::use_shani(GetParam() == SHANI);
        for (int i = 0; i < 8; ++i) {
            ASSERT_EQ(a.h[i], b.h[i]) << i;
            // The chaining words are held in elements wider than 32 bits, and compress must leave
            // the bits above 32 clear.
            ASSERT_EQ(a.h[i] >> 32, 0u) << "upper halves stay zero";
        }
    }
}

// Instances are named after their path, with the SHA-NI one named Shani.
INSTANTIATE_TEST_SUITE_P(Paths, Sha256Path, ::testing::Range<path>(0, SHANI + 1),
                         [](const auto& info) { return info.param == SHANI ? "Shani" : GPR_PATHS[info.param].name; });

TEST(Sha256, ShaniWordsDecodeLikeCpuid) {
    struct row {
        u32 max_leaf, ebx;
        bool usable;
    } rows[] = {{6, 1u << 29, false}, {7, 1u << 29, true}, {0x20, ~(1u << 29), false}, {0, 0xFFFFFFFF, false}};
    for (const auto& r : rows) {
        shani::set_cpuid(r.max_leaf, r.ebx);
        EXPECT_EQ(shani::usable(), r.usable) << r.max_leaf;
        sha256::use_shani(true);
        EXPECT_EQ(sha256::shani_on(), r.usable);
        sha256::use_shani(false);
        EXPECT_FALSE(sha256::shani_on());
    }
    host_cpuid c;
    // Restores the host's CPUID and SHA-NI choice for the tests that follow.
    shani::set_cpuid(c.max_leaf, c.leaf7_ebx);
    sha256::use_shani(true);
}

TEST(Sha256, StatePackingForShaniRoundTrips) {
    sha256_state st, back;
    sha256::sha256_new(&st);
    // Words 0x11111111 times 1 to 8 make every word distinct, so a misplaced word is caught.
    for (u32 i = 0; i < 8; ++i) st.h[i] = 0x11111111u * (i + 1);
    u8 cdgh[16], abef[16];
    shani::zustand_ein(&st, cdgh, abef);
    u32 c[4], a[4];
    std::memcpy(c, cdgh, 16);
    std::memcpy(a, abef, 16);
    // cdgh holds h7 in its lowest word up to h2 in its highest. abef holds h5 lowest up to h0
    // highest. Only the end words are checked here, and the round trip checks the rest.
    EXPECT_EQ(c[0], st.h[7]);
    EXPECT_EQ(c[3], st.h[2]);
    EXPECT_EQ(a[0], st.h[5]);
    EXPECT_EQ(a[3], st.h[0]);
    sha256::sha256_new(&back);
    shani::zustand_aus(&back, cdgh, abef);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(back.h[i], st.h[i]);
}

TEST(Sha512, Fips180Examples) {
    on_each_sha512_path([&] {
        for (const auto& ex : FIPS180) {
            if (!ex.sha512) continue;
            bytes m = str(ex.msg);
            EXPECT_EQ(to_hex(ours512(m.data(), m.size())), ex.sha512) << ex.msg;
        }
    });
}

TEST(Sha512, EveryLengthUpTo1100MatchesOpenSsl) {
    on_each_sha512_path([&] {
        std::mt19937_64 rng(53);
        bytes data = random_bytes(rng, 1100);
        for (size_t n = 0; n <= data.size(); ++n)
            ASSERT_EQ(ours512(data.data(), n), ossl_digest(EVP_sha512(), data.data(), n)) << n;
    });
}

TEST(Sha512, SplitFeedingGivesTheSameDigest) {
    on_each_sha512_path([&] {
        std::mt19937_64 rng(54);
        const std::vector<std::vector<size_t>> splits = {{1}, {0, 1}, {127}, {128}, {129}, {111, 0, 17}, {3, 300, 0}};
        for (size_t len : {0, 111, 112, 127, 128, 239, 240, 256, 1000}) {
            bytes data = random_bytes(rng, len), want = ossl_digest(EVP_sha512(), data.data(), len);
            for (const auto& s : splits)
                ASSERT_EQ((split_feed<sha512_state, sha512::begin, sha512::update, sha512::finish>(data, s, 64)), want)
                    << len << " in pieces of " << s[0];
        }
    });
}

// The 128-bit length field: a total past 2^64 bytes carries into the high
// word and the bit length takes its top bits from the low word.
TEST(Sha512, LengthCarriesIntoTheHighWord) {
    sha512_state st;
    sha512::sha512_new(&st);
    sha512::begin(&st);
    // 2^64 - 6 plus 10 is 2^64 + 4. The low word wraps to 4 and the high word takes the carry of
    // 1.
    st.total_lo = ~0ull - 5;
    u8 data[10] = {};
    sha512::update(&st, data, 10);
    EXPECT_EQ(st.total_hi, 1u);
    EXPECT_EQ(st.total_lo, 4u);
}

TEST(Sha256, TotalWrapIsCounted) {
    sha256_state st;
    sha256::sha256_new(&st);
    sha256::begin(&st);
    // The same wrap for SHA-256: total wraps to 4, and the wrap is counted once in wraps.
    st.total = ~0ull - 5;
    u8 data[10] = {};
    sha256::update(&st, data, 10);
    EXPECT_EQ(st.wraps, 1u);
    EXPECT_EQ(st.total, 4u);
}
