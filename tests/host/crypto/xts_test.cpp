// AES-256-XTS: IEEE 1619 vectors, every length from 16 to 4096 bytes against
// OpenSSL on both paths, the sector interface, and the key-schedule cache.
#include "lib/crypto/aesni.hpp"
#include "lib/crypto/xts.hpp"
#include "tests/host/crypto/aes_sha_testkit.hpp"

using namespace testkit;

namespace {

// IEEE 1619 Annex B, vectors 10, 11, 12 and 14: one key, plaintext 00..ff
// twice, data unit numbers ff to ffffffffff; the first 32 ciphertext bytes as
// published (the rest is checked against OpenSSL).
const char* const VEC_KEY =
    "2718281828459045235360287471352662497757247093699959574966967627"
    "3141592653589793238462643383279502884197169399375105820974944592";

// Holds one data unit number and the expected first 32 ciphertext bytes under VEC_KEY and
// ieee_plain().
struct ieee_vector {
    u64 sector;
    const char* head;
};

const ieee_vector IEEE[] = {
    {0xff, "1c3b3a102f770386e4836c99e370cf9bea00803f5e482357a4ae12d414a3e63b"},
    {0xffff, "77a31251618a15e6b92d1d66dffe7b50b50bad552305ba0217a610688eff7e11"},
    {0xffffff, "e387aaa58ba483afa7e8eb469778317ecf4cf573aa9d4eac23f2cdf914e4e200"},
    {0xffffffffff, "64497e5a831e4a932c09be3e5393376daa599548b816031d224bbf50a818ed23"},
};

// The u8 cast wraps i at 256, so bytes 256..511 repeat 00..ff.
bytes ieee_plain() {
    bytes p(512);
    for (size_t i = 0; i < 512; ++i) p[i] = static_cast<u8>(i);
    return p;
}

// Sets the library's CPU word from the host and the switch, and leaves both
// as the host would have them afterwards.
struct path_guard {
    // With cpu_has false, bit 25 of leaf-1 ECX (the AES-NI feature bit) is cleared before
    // set_cpuid, so the library sees no AES-NI even on a host that has it. aesni_allowed
    // separately drives xts::use_aesni. The default argument takes the host's answer.
    explicit path_guard(bool aesni_allowed, bool cpu_has = host_has_aesni()) {
        host_cpuid c;
        aesni::set_cpuid(c.max_leaf, cpu_has ? c.leaf1_ecx : (c.leaf1_ecx & ~(1u << 25)));
        xts::use_aesni(aesni_allowed);
    }
    // Restores the host's real leaf-1 word and re-allows AES-NI, including when an ASSERT leaves
    // the test early. An inner guard's destructor would re-enable both regardless of an outer
    // guard's settings.
    ~path_guard() {
        host_cpuid c;
        aesni::set_cpuid(c.max_leaf, c.leaf1_ecx);
        xts::use_aesni(true);
    }
};

// Returns 64 bytes used as two 32-byte halves. The library refuses keys whose halves are equal
// (see RefusalsWriteNothing).
bytes random_key(std::mt19937_64& rng) {
    bytes k = random_bytes(rng, 64);
    k[0] ^= 1;  // never equal halves by chance
    // Bytes 0 and 40 lie in different halves. So if the halves still match after the first flip,
    // flipping byte 40 makes them differ.
    if (std::memcmp(k.data(), k.data() + 32, 32) == 0) k[40] ^= 1;
    return k;
}

// Copies the sector number into the first 8 bytes in host byte order and zeroes the other 8. On a
// little-endian host, sector 0xff gives ff followed by fifteen zero bytes.
void sector_tweak_bytes(u64 sector, u8 out[16]) {
    std::memset(out, 0, 16);
    std::memcpy(out, &sector, 8);
}

// Views the memory at xts::tafel_von as an array of xts_cache_entry. The cache test keeps one such
// pointer and reads through it again after xts::forget.
const xts_cache_entry* cache_entries() { return reinterpret_cast<const xts_cache_entry*>(xts::tafel_von()); }

}  // namespace

TEST(Xts, IeeeVectorsOnBothPathsAndBothInterfaces) {
    bytes key = hex(VEC_KEY), pt = ieee_plain();
    // Runs once on the table path and once on AES-NI, skipping the second pass on hosts without
    // AES-NI. The guard lives for one iteration, so the host state is restored between passes.
    for (bool ni : {false, true}) {
        if (ni && !host_has_aesni()) continue;
        path_guard g(ni);
        for (const auto& v : IEEE) {
            bytes head = hex(v.head);
            u8 tweak[16];
            sector_tweak_bytes(v.sector, tweak);
            // The published head covers only the first 32 bytes, so the OpenSSL result checks all
            // 512.
            bytes ref = ossl_xts(key, tweak, pt, true);
            ASSERT_EQ(ref.size(), 512u);
            bytes ct(512), back(512);
            ASSERT_EQ(xts::sector_encrypt(key.data(), v.sector, pt.data(), ct.data(), 512), 1u);
            EXPECT_EQ(to_hex(ct.data(), 32), to_hex(head)) << "sector " << v.sector << " aesni " << ni;
            EXPECT_EQ(ct, ref);
            ASSERT_EQ(xts::sector_decrypt(key.data(), v.sector, ct.data(), back.data(), 512), 1u);
            EXPECT_EQ(back, pt);
            // encrypt and decrypt take the 16-byte tweak itself, while sector_* take the number.
            // Identical output shows both interfaces encode the sector the way sector_tweak_bytes
            // does.
            ASSERT_EQ(xts::encrypt(key.data(), tweak, pt.data(), back.data(), 512), 1u);
            EXPECT_EQ(back, ref);
            ASSERT_EQ(xts::decrypt(key.data(), tweak, ct.data(), back.data(), 512), 1u);
            EXPECT_EQ(back, pt);
        }
    }
}

// Every length, with ciphertext stealing for the ragged ones, both ways, both
// the table functions and the sector functions (AES-NI for whole blocks).
TEST(Xts, EveryLengthFrom16To4096MatchesOpenSsl) {
    path_guard g(true);
    std::mt19937_64 rng(10);
    bytes key = random_key(rng);
    bytes data = random_bytes(rng, 4096);
    bytes out(4096), back(4096);
    // Lengths from 16 to 4096 cover every whole-block count and every ragged tail of 1 to 15
    // bytes. Each length draws a fresh sector, so the tweak varies too.
    for (size_t len = 16; len <= 4096; ++len) {
        u64 sector = rng();
        u8 tweak[16];
        sector_tweak_bytes(sector, tweak);
        bytes in(data.begin(), data.begin() + len);
        bytes ref = ossl_xts(key, tweak, in, true);
        ASSERT_EQ(ref.size(), len);
        ASSERT_EQ(xts::encrypt(key.data(), tweak, in.data(), out.data(), len), 1u);
        ASSERT_EQ(0, std::memcmp(out.data(), ref.data(), len)) << "table encrypt, length " << len;
        ASSERT_EQ(xts::decrypt(key.data(), tweak, ref.data(), back.data(), len), 1u);
        ASSERT_EQ(0, std::memcmp(back.data(), in.data(), len)) << "table decrypt, length " << len;
        // The sector functions are checked on every whole-block length and on every length below
        // 200. For example, 200 (200 % 16 = 8) is skipped, while 208 is checked.
        if (len % 16 == 0 || len < 200) {
            ASSERT_EQ(xts::sector_encrypt(key.data(), sector, in.data(), out.data(), len), 1u);
            ASSERT_EQ(0, std::memcmp(out.data(), ref.data(), len)) << "sector encrypt, length " << len;
            ASSERT_EQ(xts::sector_decrypt(key.data(), sector, ref.data(), back.data(), len), 1u);
            ASSERT_EQ(0, std::memcmp(back.data(), in.data(), len)) << "sector decrypt, length " << len;
        }
    }
}

TEST(Xts, InPlaceGivesTheSameBytes) {
    path_guard g(true);
    std::mt19937_64 rng(11);
    bytes key = random_key(rng);
    for (size_t len : {16, 17, 31, 32, 33, 512, 4095}) {
        bytes in = random_bytes(rng, len), sep(len), buf = in;
        // Only the first tweak byte is 7; aggregate initialisation zeroes the other 15.
        u8 tweak[16] = {7};
        xts::encrypt(key.data(), tweak, in.data(), sep.data(), len);
        // Output aliasing input must give the same bytes as separate buffers, including on ragged
        // lengths where ciphertext stealing handles the last full block and the partial block
        // together.
        xts::encrypt(key.data(), tweak, buf.data(), buf.data(), len);
        EXPECT_EQ(buf, sep) << len;
        xts::decrypt(key.data(), tweak, buf.data(), buf.data(), len);
        EXPECT_EQ(buf, in) << len;
        // buf holds the plaintext again after the decrypt above, so the in-place and separate
        // sector encryptions start from the same bytes.
        xts::sector_encrypt(key.data(), 5, buf.data(), buf.data(), len);
        xts::sector_encrypt(key.data(), 5, in.data(), sep.data(), len);
        EXPECT_EQ(buf, sep) << len;
        xts::sector_decrypt(key.data(), 5, buf.data(), buf.data(), len);
        EXPECT_EQ(buf, in) << len;
    }
}

TEST(Xts, RefusalsWriteNothing) {
    path_guard g(true);
    // Both 32-byte halves of same are 0x5A, so every call with it must be refused. out is filled
    // with 0xEE so that any write shows in the final check.
    bytes same(64, 0x5A), out(64, 0xEE), in(64, 1);
    u8 tweak[16] = {};
    u64 fills = xts::fuellungen();
    EXPECT_EQ(xts::encrypt(same.data(), tweak, in.data(), out.data(), 64), 0u);
    EXPECT_EQ(xts::decrypt(same.data(), tweak, in.data(), out.data(), 64), 0u);
    EXPECT_EQ(xts::sector_encrypt(same.data(), 1, in.data(), out.data(), 64), 0u);
    EXPECT_EQ(xts::sector_decrypt(same.data(), 1, in.data(), out.data(), 64), 0u);
    EXPECT_EQ(xts::fuellungen(), fills) << "a key with equal halves never enters the cache";
    std::mt19937_64 rng(12);
    bytes key = random_key(rng);
    // With a valid key, lengths below one block, zero included, are refused on all four entry
    // points.
    for (u64 len : {0, 1, 8, 15}) {
        EXPECT_EQ(xts::encrypt(key.data(), tweak, in.data(), out.data(), len), 0u);
        EXPECT_EQ(xts::decrypt(key.data(), tweak, in.data(), out.data(), len), 0u);
        EXPECT_EQ(xts::sector_encrypt(key.data(), 1, in.data(), out.data(), len), 0u);
        EXPECT_EQ(xts::sector_decrypt(key.data(), 1, in.data(), out.data(), len), 0u);
    }
    EXPECT_EQ(out, bytes(64, 0xEE));
}

TEST(Xts, SectorNumberIsPartOfTheTweak) {
    std::mt19937_64 rng(13);
    bytes key = random_key(rng), pt = random_bytes(rng, 512), ct(512), back(512);
    for (bool ni : {false, true}) {
        // The guard is built inside the loop, so each pass gets its own path setting. Decrypting
        // under sector 1001 instead of 1000 must not give back the plaintext.
        path_guard g(ni);
        xts::sector_encrypt(key.data(), 1000, pt.data(), ct.data(), 512);
        xts::sector_decrypt(key.data(), 1000, ct.data(), back.data(), 512);
        EXPECT_EQ(back, pt);
        xts::sector_decrypt(key.data(), 1001, ct.data(), back.data(), 512);
        EXPECT_NE(back, pt);
    }
}

// The hex strings are tweaks in byte order, with the lowest byte first. Doubling shifts the
// 128-bit value left by one. Row 1 carries bit 63 (byte 7 = 0x80) into byte 8. Row 2 shifts out
// bit 127 and folds 0x87 into byte 0. Row 4 becomes fe ff..ff, and 0xfe xor 0x87 gives 0x79.
// gf_mul_alpha and aesni::tweak_next must agree byte for byte.
TEST(Xts, TweakDoublingCarriesAcrossWordsAndFoldsBack) {
    struct row {
        const char* in;
        const char* out;
    } rows[] = {
        {"00000000000000800000000000000000", "00000000000000000100000000000000"},
        {"00000000000000000000000000000080", "87000000000000000000000000000000"},
        {"01000000000000000000000000000000", "02000000000000000000000000000000"},
        {"ffffffffffffffffffffffffffffffff", "79ffffffffffffffffffffffffffffff"},
    };
    for (const auto& r : rows) {
        bytes a = hex(r.in), b = a;
        xts::gf_mul_alpha(a.data());
        aesni::tweak_next(b.data());
        EXPECT_EQ(to_hex(a), to_hex(hex(r.out))) << r.in;
        EXPECT_EQ(b, a) << r.in;
    }
}

TEST(AesNiXts, RunRefusesRaggedLengthsAndMatchesTablePath) {
    if (!host_has_aesni()) GTEST_SKIP() << "no AES-NI on this CPU";
    std::mt19937_64 rng(14);
    bytes key = random_key(rng);
    // dk and tk are schedules for the data half and the tweak half. enc_from and dec_from turn
    // them into AES-NI schedules with 14 rounds, as for AES-256. t is the tweak encrypted under
    // the tweak key, the first XTS tweak.
    aes_key_schedule dk, tk, enc, dec, tenc;
    aes::key_new(&dk);
    aes::key_new(&tk);
    aes::key_set(&dk, key.data(), 32);
    aes::key_set(&tk, key.data() + 32, 32);
    aesni::enc_from(&enc, &dk, 14);
    aesni::dec_from(&dec, &dk, 14);
    aesni::enc_from(&tenc, &tk, 14);
    u8 tweak[16] = {0x42}, t[16];
    aesni::encrypt_block(&tenc, tweak, t);
    bytes in = random_bytes(rng, 640), out(640, 0xCC);
    // xts_run refuses a zero length and any length that is not a multiple of 16 (520 is 32 blocks
    // plus 8) without touching out, which stays all 0xCC.
    for (u64 len : {0, 8, 24, 520}) {
        EXPECT_EQ(aesni::xts_run(&enc, 14, t, in.data(), out.data(), len, 1), 0u) << len;
        EXPECT_EQ(out, bytes(640, 0xCC));
    }
    // These lengths are 1, 7, 8, 9, 32 and 40 blocks. The run must match the table path's
    // xts::encrypt, and xts_sector_decrypt with the decryption schedule must invert it.
    for (u64 len : {16, 112, 128, 144, 512, 640}) {
        bytes ref(len), back(len);
        ASSERT_EQ(xts::encrypt(key.data(), tweak, in.data(), ref.data(), len), 1u);
        ASSERT_EQ(aesni::xts_run(&enc, 14, t, in.data(), out.data(), len, 1), 1u);
        EXPECT_EQ(0, std::memcmp(out.data(), ref.data(), len)) << len;
        ASSERT_EQ(aesni::xts_sector_decrypt(&dec, t, ref.data(), back.data(), len), 1u);
        EXPECT_EQ(0, std::memcmp(back.data(), in.data(), len)) << len;
    }
    // t was passed to every call above. Here its contents are compared explicitly around a single
    // xts_sector_encrypt.
    u8 t_copy[16];
    std::memcpy(t_copy, t, 16);
    aesni::xts_sector_encrypt(&enc, t, in.data(), out.data(), 512);
    EXPECT_EQ(0, std::memcmp(t, t_copy, 16)) << "the first tweak is left unchanged";
}

TEST(XtsCache, RoundRobinOverFourSlotsAndForget) {
    if (!host_has_aesni()) GTEST_SKIP() << "no AES-NI on this CPU";
    path_guard g(true);
    std::mt19937_64 rng(15);
    bytes keys[5];
    for (auto& k : keys) k = random_key(rng);
    bytes buf(512);
    u64 f0 = xts::fuellungen();
    // Five distinct keys go into four slots in turn: keys 0 to 3 take slots 0 to 3, and key 4
    // wraps to slot 0, evicting key 0. Only the fill count and slot contents matter, not the
    // buffer.
    for (int i = 0; i < 5; ++i) xts::sector_encrypt(keys[i].data(), 0, buf.data(), buf.data(), 512);
    EXPECT_EQ(xts::fuellungen(), f0 + 5);
    const xts_cache_entry* e = cache_entries();
    EXPECT_EQ(0, std::memcmp(e[0].key, keys[4].data(), 64)) << "the fifth key took slot 0";
    for (int s = 1; s < 4; ++s) EXPECT_EQ(0, std::memcmp(e[s].key, keys[s].data(), 64)) << s;
    EXPECT_EQ(xts::cache_hit(keys[1].data()), 1u);
    xts::sector_encrypt(keys[1].data(), 0, buf.data(), buf.data(), 512);
    EXPECT_EQ(xts::fuellungen(), f0 + 5) << "second key hits slot 1";
    EXPECT_EQ(xts::cache_hit(keys[0].data()), 0u);
    // Key 0 refills into slot 1, even though key 1 was hit just before. The next slot depends only
    // on the turn, not on recent hits.
    xts::sector_encrypt(keys[0].data(), 0, buf.data(), buf.data(), 512);
    EXPECT_EQ(xts::fuellungen(), f0 + 6) << "first key was pushed out";
    EXPECT_EQ(0, std::memcmp(e[1].key, keys[0].data(), 64)) << "and took slot 1, next in turn";

    // After forget, tafel_len must still be 3360 and every byte of the table zero. The fill count
    // keeps counting, and the turn restarts at slot 0.
    xts::forget();
    EXPECT_EQ(xts::tafel_len(), 3360u);
    const u8* raw = reinterpret_cast<const u8*>(xts::tafel_von());
    for (u64 i = 0; i < xts::tafel_len(); ++i) ASSERT_EQ(raw[i], 0) << "byte " << i;
    xts::sector_encrypt(keys[2].data(), 0, buf.data(), buf.data(), 512);
    EXPECT_EQ(xts::fuellungen(), f0 + 7) << "the fill count survives a wipe";
    EXPECT_EQ(0, std::memcmp(e[0].key, keys[2].data(), 64)) << "after a wipe the next fill uses slot 0";
}

// Each row disables AES-NI a different way: by the switch, by the CPU bit, or by both. In every
// case aesni_on is false, sector calls still return 1, and the fill count does not move.
TEST(XtsCache, NeverFilledWhenAesNiIsForbiddenOrAbsent) {
    std::mt19937_64 rng(16);
    bytes key = random_key(rng), buf(512);
    struct row {
        bool allowed, cpu_has;
    } rows[] = {{false, true}, {true, false}, {false, false}};
    for (const auto& r : rows) {
        path_guard g(r.allowed, r.cpu_has);
        EXPECT_FALSE(xts::aesni_on());
        u64 f = xts::fuellungen();
        EXPECT_EQ(xts::sector_encrypt(key.data(), 3, buf.data(), buf.data(), 512), 1u);
        EXPECT_EQ(xts::sector_decrypt(key.data(), 3, buf.data(), buf.data(), 512), 1u);
        EXPECT_EQ(xts::fuellungen(), f);
    }
}
