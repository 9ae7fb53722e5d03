// Argon2 (d, i and id) against libargon2 for a table of passes, memory,
// lanes and tag lengths; lanes filled in any order, or at once on threads,
// give the tag of the one-task driver; the parameter bounds.
#include "lib/crypto/argon2.hpp"

#include <algorithm>
#include <thread>

#include "tests/host/crypto/crypto2_helpers.hpp"
#ifdef HAVE_ARGON2
#include <argon2.h>
#endif

using namespace crypto2;

namespace {

// One case of the tests: t, m and p go to libargon2's argon2_hash as its passes, memory in
// kibibytes and lanes, the three lengths size the tag, password and salt, and y is cast to that
// library's argon2_type, so 2 is Argon2id as the scratch-block test below relies on.
struct params {
    u64 t, m, p, taglen, pwdlen, saltlen, y;
};

// Blocks the matrix really uses: four slices of geometrie_seglen blocks per lane, times p lanes.
// For m = 33, p = 1 a segment is 8 blocks, so 32 blocks, and the block of m past a multiple of 4p
// is dropped.
u64 matrix_blocks(u64 m, u64 p) { return 4 * argon2::geometrie_seglen(m, p) * p; }

// Runs the one-task driver argon2_any into a matrix sized by matrix_blocks and returns the tag; a
// refusal shows up as a failed expectation, not an exception.
bytes ours(const params& c, const bytes& pwd, const bytes& salt) {
    std::vector<u8> matrix(matrix_blocks(c.m, c.p) * argon2::BLOCK);
    bytes tag(c.taglen);
    EXPECT_EQ(argon2::argon2_any(pwd.data(), pwd.size(), salt.data(), salt.size(), c.t, c.m, c.p, matrix.data(),
                                 tag.data(), c.taglen, c.y),
              1u);
    return tag;
}

// Prepare, then each slice's lanes in the order `order` gives, then finish.
template <typename Order>
bytes by_segments(const params& c, const bytes& pwd, const bytes& salt, Order order) {
    // Slices run strictly one after another, pass by pass, because later slices may reference
    // blocks of other lanes; only the order of lanes within one slice is left to the callback.
    u64 q = argon2::geometrie_seglen(c.m, c.p), lanelen = 4 * q, mprime = lanelen * c.p;
    std::vector<u8> matrix(mprime * argon2::BLOCK);
    EXPECT_EQ(argon2::prepare(pwd.data(), pwd.size(), salt.data(), salt.size(), c.t, c.m, c.p, matrix.data(),
                              c.taglen, c.y),
              1u);
    for (u64 r = 0; r < c.t; ++r)
        for (u64 s = 0; s < 4; ++s) order(matrix.data(), r, s, q, lanelen, mprime);
    bytes tag(c.taglen);
    // finish is given only the matrix, p and lanelen, so every pass and slice must be filled
    // before it runs.
    EXPECT_EQ(argon2::finish(matrix.data(), c.p, lanelen, tag.data(), c.taglen), 1u);
    return tag;
}

}  // namespace

#ifdef HAVE_ARGON2
TEST(Argon2, MatchesLibargon2) {
    // Tag lengths 4, 64, 65 and 96 cover H' with one call and chained; memory
    // that is not a multiple of 4p; segments longer than 128 blocks, which
    // regenerate address blocks; all three types.
    const params cases[] = {
        {1, 8, 1, 32, 0, 8, 2},      {2, 16, 2, 4, 5, 16, 2},    {3, 64, 4, 65, 32, 16, 2},
        {1, 33, 1, 96, 13, 9, 2},    {2, 100, 3, 64, 8, 8, 2},   {1, 1100, 1, 32, 20, 32, 2},
        {2, 2048, 2, 1024, 7, 16, 2}, {1, 64, 2, 32, 10, 16, 0}, {2, 600, 3, 32, 10, 16, 0},
        {2, 64, 2, 32, 10, 16, 1},   {3, 600, 1, 16, 10, 16, 1}, {2, 4096, 4, 32, 16, 16, 2},
    };
    for (const auto& c : cases) {
        // Password and salt come from different pattern seeds, so a swap of the two would change
        // the tag.
        bytes pwd = pattern(c.pwdlen, 20), salt = pattern(c.saltlen, 21);
        bytes want(c.taglen);
        // nullptr and 0 ask libargon2 for the raw tag only, with no encoded string; the version
        // constant fixes Argon2 1.3, which the matrix code has to match.
        ASSERT_EQ(argon2_hash(static_cast<uint32_t>(c.t), static_cast<uint32_t>(c.m), static_cast<uint32_t>(c.p),
                              pwd.data(), pwd.size(), salt.data(), salt.size(), want.data(), want.size(), nullptr, 0,
                              static_cast<argon2_type>(c.y), ARGON2_VERSION_13),
                  ARGON2_OK);
        // The streamed fields name the failing case, since the loop runs all twelve.
        EXPECT_EQ(hex(ours(c, pwd, salt)), hex(want))
            << "t " << c.t << " m " << c.m << " p " << c.p << " T " << c.taglen << " y " << c.y;
    }
}
#endif

TEST(Argon2, LanesOfASliceInAnyOrderGiveTheSameTag) {
    // 256 blocks over 4 lanes give 16-block segments, so each slice has four segments to permute.
    const params c = {2, 256, 4, 32, 12, 16, 2};
    bytes pwd = pattern(c.pwdlen, 22), salt = pattern(c.saltlen, 23);
    bytes want = ours(c, pwd, salt);
    // A seeded generator makes the shuffles repeatable; each slice of each trial draws a new
    // permutation from the same stream.
    rng R(5);
    for (int trial = 0; trial < 3; ++trial) {
        bytes got = by_segments(c, pwd, salt, [&](u8* mx, u64 r, u64 s, u64 q, u64 lanelen, u64 mprime) {
            std::vector<u64> lanes(c.p);
            for (u64 l = 0; l < c.p; ++l) lanes[l] = l;
            std::shuffle(lanes.begin(), lanes.end(), R.g);
            // One-block scratch buffers for address generation, reused across lanes because these
            // calls run one after another.
            u8 addr[1024], input[1024];
            for (u64 l : lanes) argon2::fill_segment(mx, r, s, l, c.p, lanelen, q, mprime, c.t, c.y, addr, input);
        });
        EXPECT_EQ(got, want);
    }
}

TEST(Argon2, LanesOfASliceOnThreadsGiveTheSameTag) {
    // All three types, since data-dependent and data-independent addressing take different paths
    // through fill_segment.
    for (u64 y : {0ull, 1ull, 2ull}) {
        // 512 blocks over 4 lanes give 32-block segments.
        const params c = {3, 512, 4, 64, 9, 16, y};
        bytes pwd = pattern(c.pwdlen, 24), salt = pattern(c.saltlen, 25);
        bytes want = ours(c, pwd, salt);
        bytes got = by_segments(c, pwd, salt, [&](u8* mx, u64 r, u64 s, u64 q, u64 lanelen, u64 mprime) {
            std::vector<std::thread> workers;
            for (u64 l = 0; l < c.p; ++l)
                workers.emplace_back([=] {
                    // Each thread needs its own scratch, because the lanes of a slice run at the
                    // same time.
                    u8 addr[1024], input[1024];
                    argon2::fill_segment(mx, r, s, l, c.p, lanelen, q, mprime, c.t, c.y, addr, input);
                });
            // Joining before returning means slice s + 1 starts only after every lane of slice s
            // is written.
            for (auto& w : workers) w.join();
        });
        EXPECT_EQ(got, want) << "y " << y;
    }
}

TEST(Argon2, ParameterBounds) {
    // ok is the result geometrie_ok is expected to give for the row.
    struct {
        u64 t, m, p, saltlen, taglen, ok;
    } cases[] = {
        {1, 8, 1, 8, 4, 1},          {1, 32, 4, 8, 4, 1},        {1, 31, 4, 8, 4, 0},
        {0, 8, 1, 8, 4, 0},          {1, 8, 0, 8, 4, 0},         {1, 8, 1, 7, 4, 0},
        {1, 8, 1, 8, 3, 0},          {1ull << 32, 8, 1, 8, 4, 0}, {1, 1ull << 32, 1, 8, 4, 0},
        {1, 1ull << 30, 1ull << 24, 8, 4, 0}, {1, 8, 1, 1ull << 32, 4, 0}, {1, 8, 1, 8, 1ull << 32, 0},
        {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 1},
    };
    // Rows: m = 32 with p = 4 is accepted and 31 refused; zero passes or lanes, a 7-byte salt and
    // a 3-byte tag are refused; any field of 2^32 is refused, and p = 2^24 fails while the last
    // row with p = 0xFFFFFF and all other fields at 2^32 - 1 passes.
    for (auto& c : cases)
        EXPECT_EQ(argon2::geometrie_ok(c.t, c.m, c.p, c.saltlen, c.taglen), c.ok)
            << c.t << " " << c.m << " " << c.p << " " << c.saltlen << " " << c.taglen;

    // Refusals leave the matrix and the tag untouched.
    std::vector<u8> matrix(8 * 1024, 0xEE);
    bytes salt = pattern(8, 1), tag(32, 0xEE);
    // A 7-byte salt is refused by argon2id before anything is written.
    EXPECT_EQ(argon2::argon2id(nullptr, 0, salt.data(), 7, 1, 8, 1, matrix.data(), tag.data(), 32), 0u);
    // y = 3 lies outside the three types and is refused.
    EXPECT_EQ(argon2::argon2_any(nullptr, 0, salt.data(), 8, 1, 8, 1, matrix.data(), tag.data(), 32, 3), 0u);
    // A password length that does not fit its 32-bit field is refused before it is read.
    EXPECT_EQ(argon2::prepare(nullptr, 1ull << 32, salt.data(), 8, 1, 8, 1, matrix.data(), 32, 2), 0u);
    // An unchanged matrix shows each refusal above came before any filling.
    EXPECT_TRUE(std::all_of(matrix.begin(), matrix.end(), [](u8 b) { return b == 0xEE; }));
    EXPECT_TRUE(std::all_of(tag.begin(), tag.end(), [](u8 b) { return b == 0xEE; }));
    // 33 blocks on one lane: 33 / 4 rounds down to 8 per segment, dropping the odd block.
    EXPECT_EQ(argon2::geometrie_seglen(33, 1), 8u);
    // A zero tag length is refused by finish and by h_prime alike.
    EXPECT_EQ(argon2::finish(matrix.data(), 1, 8, tag.data(), 0), 0u);
    EXPECT_EQ(argon2::h_prime(salt.data(), 8, tag.data(), 0), 0u);
}

TEST(Argon2, HPrimeMatchesItsDefinitionOverHashlib) {
    // Reference H': blake2b over the little-endian 32-bit length followed by the input; up to 64
    // bytes in one call, else 32-byte pieces of chained 64-byte hashes and a last hash of the
    // rest. For t = 97: 32 bytes, rest 65, one loop gives 64 bytes with rest 33, then a 33-byte
    // hash ends at 97.
    std::string out = run_python(
        "import hashlib, struct\n"
        "def hp(x, t):\n"
        "    x = struct.pack('<I', t) + x\n"
        "    if t <= 64: return hashlib.blake2b(x, digest_size=t).digest()\n"
        "    v = hashlib.blake2b(x).digest(); out = v[:32]; rest = t - 32\n"
        "    while rest > 64:\n"
        "        v = hashlib.blake2b(v).digest(); out += v[:32]; rest -= 32\n"
        "    return out + hashlib.blake2b(v, digest_size=rest).digest()\n"
        "for t in (1, 4, 63, 64, 65, 96, 97, 128, 1024):\n"
        "    print(t, hp(pattern(72, 3), t).hex())\n");
    // One row per length in the script's tuple, each holding the length and the hex output.
    auto rows = lines_of(out);
    ASSERT_EQ(rows.size(), 9u);
    // The same input the script builds, so both sides hash identical bytes.
    bytes in = pattern(72, 3);
    for (auto& r : rows) {
        u64 t = std::stoull(r[0]);
        bytes got(t);
        ASSERT_EQ(argon2::h_prime(in.data(), in.size(), got.data(), t), 1u);
        EXPECT_EQ(hex(got), r[1]) << t;
    }
}

// m = 64 over 4 lanes gives q = 4 blocks per segment and 16 per lane.
TEST(Argon2, FirstSliceReferencesOnlyItsOwnLane) {
    // After pass 0, slice 0 of lane 0, lanes 1..3 must not matter: refill them
    // with garbage before the segment and the segment comes out the same.
    const params c = {1, 64, 4, 32, 4, 8, 2};
    u64 q = argon2::geometrie_seglen(c.m, c.p), lanelen = 4 * q, mprime = lanelen * c.p;
    bytes pwd = pattern(4, 1), salt = pattern(8, 2);
    std::vector<u8> a(mprime * 1024), b;
    argon2::prepare(pwd.data(), 4, salt.data(), 8, c.t, c.m, c.p, a.data(), c.taglen, c.y);
    b = a;
    // Lanes lie one after another in the matrix, so every byte from lanelen blocks on belongs to
    // lanes 1 to 3 and is given a position-dependent value.
    for (u64 i = lanelen * 1024; i < b.size(); ++i) b[i] = static_cast<u8>(i * 7);
    u8 addr[1024], input[1024];
    argon2::fill_segment(a.data(), 0, 0, 0, c.p, lanelen, q, mprime, c.t, c.y, addr, input);
    argon2::fill_segment(b.data(), 0, 0, 0, c.p, lanelen, q, mprime, c.t, c.y, addr, input);
    // Only the first q blocks, segment 0 of lane 0, are compared.
    EXPECT_TRUE(std::equal(a.begin(), a.begin() + static_cast<long>(q * 1024), b.begin()));
}

TEST(Argon2, OnlyDataIndependentSegmentsUseTheScratchBlocks) {
    // Argon2id: pass 0 slices 0 and 1 generate address blocks, later slices
    // and passes take their references from the previous block.
    const params c = {2, 64, 2, 32, 4, 8, 2};
    u64 q = argon2::geometrie_seglen(c.m, c.p), lanelen = 4 * q, mprime = lanelen * c.p;
    bytes pwd = pattern(4, 1), salt = pattern(8, 2);
    std::vector<u8> mx(mprime * 1024);
    argon2::prepare(pwd.data(), 4, salt.data(), 8, c.t, c.m, c.p, mx.data(), c.taglen, c.y);
    for (u64 r = 0; r < c.t; ++r)
        for (u64 s = 0; s < 4; ++s)
            for (u64 l = 0; l < c.p; ++l) {
                // Fresh 0xEE-filled scratch for each call, so any write by fill_segment is
                // visible.
                bytes addr(1024, 0xEE), input(1024, 0xEE);
                argon2::fill_segment(mx.data(), r, s, l, c.p, lanelen, q, mprime, c.t, c.y, addr.data(), input.data());
                // used needs both buffers changed and untouched needs both unchanged; a partial
                // use fails both checks.
                bool used = addr != bytes(1024, 0xEE) && input != bytes(1024, 0xEE);
                bool untouched = addr == bytes(1024, 0xEE) && input == bytes(1024, 0xEE);
                if (r == 0 && s < 2) {
                    EXPECT_TRUE(used) << r << " " << s << " " << l;
                    // Words of the input block read back: pass, lane, m' and, in word 6, the
                    // counter, which is 1 after the single address block an 8-block segment needs.
                    EXPECT_EQ(argon2::qget(input.data(), 0), r);
                    EXPECT_EQ(argon2::qget(input.data(), 1), l);
                    EXPECT_EQ(argon2::qget(input.data(), 3), mprime);
                    EXPECT_EQ(argon2::qget(input.data(), 6), 1u);
                } else {
                    EXPECT_TRUE(untouched) << r << " " << s << " " << l;
                }
            }
}
