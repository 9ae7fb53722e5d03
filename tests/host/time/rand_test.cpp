/*
 * Checks the kernel random generator on the host against a fake kernel data area. The ChaCha20
 * pieces (rotation, quarter round, block) are tested with RFC 8439 values, and whole output is
 * compared with OpenSSL's ChaCha20 as a reference keystream. Before each test the fixture resets
 * the fake machine, points it at a fresh Kdata, hides RDRAND and RDSEED through fake CPUID leaves
 * and runs rand_::init. Tests then set the pool with stir and the clock with a fake TSC, seed,
 * draw with rand_::bytes, and recompute the key, nonce, counters and bytes the generator must have
 * produced. Rekeying, fixed mode, hardware sources and concurrent draws are covered as well.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/time/rand.hpp"
#include "kernel/time/time.hpp"
#include "kernel/serial.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

using Bytes = std::vector<u8>;

// Turns two hex digits at a time into one byte. The loop needs both digits of a pair, so a
// trailing odd digit is dropped: "0a1" gives {0x0a}.
Bytes hex(const std::string& s) {
    Bytes out;
    for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<u8>(std::stoul(s.substr(i, 2), nullptr, 16)));
    return out;
}

// The reference keystream: OpenSSL's ChaCha20 takes the 32-bit block counter
// in front of the 12-byte nonce.
Bytes keystream(const Bytes& key, const Bytes& nonce, u32 counter, size_t len) {
    // EVP_chacha20 takes a 16-byte IV: the 32-bit block counter, little-endian, in bytes 0-3, then
    // the 12-byte nonce. Counter 1 gives IV bytes 01 00 00 00 followed by the nonce.
    u8 iv[16];
    for (int i = 0; i < 4; ++i) iv[i] = static_cast<u8>(counter >> (8 * i));
    std::memcpy(iv + 4, nonce.data(), 12);
    // Encrypting zeros leaves the bare keystream. out has 64 spare bytes for the final call and is
    // trimmed back to len afterwards.
    Bytes zeros(len), out(len + 64);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0, m = 0;
    EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key.data(), iv);
    EVP_EncryptUpdate(ctx, out.data(), &n, zeros.data(), static_cast<int>(len));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(len);
    return out;
}

// The generator keeps each 32-bit word in a u64 slot. This emits the low four bytes of each slot,
// little-endian, so n words give 4n bytes; the upper 32 bits are not emitted.
Bytes words_le(const u64* w, int n) {
    Bytes out;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < 4; ++j) out.push_back(static_cast<u8>(w[i] >> (8 * j)));
    return out;
}

// Inverse of words_le: each whole group of four bytes fills one slot with a 32-bit value. Trailing
// bytes beyond a multiple of four are ignored. w needs b.size()/4 slots.
void set_words(u64* w, const Bytes& b) {
    for (size_t i = 0; i < b.size() / 4; ++i)
        w[i] = u64(b[4 * i]) | u64(b[4 * i + 1]) << 8 | u64(b[4 * i + 2]) << 16 | u64(b[4 * i + 3]) << 24;
}

class Rand : public ::testing::Test {
protected:
    // The fake machine and serial state are reset before the fake kdata pointer is aimed at this
    // test's area. CPUID is set to report no hardware sources before init, so later seeding uses
    // only the pool, TSC and epoch.
    void SetUp() override {
        fake::reset();
        serial::state_reset();
        fake::m().kdata = k.kd();
        no_hardware();
        rand_::init(kd());
    }
    // Owns this test's kernel data area; kd() is the handle every rand_ call gets.
    fake::Kdata k;
    Kd kd() const { return k.kd(); }
    // A live reference into the generator's record in the kernel data. Tests read it and overwrite
    // key, nonce, counter, position and left in place.
    rand_state& r() { return rand_::rec(kd()); }
    Bytes key() { return words_le(r().key, 8); }
    Bytes nonce() { return words_le(r().nonce, 3); }
    // Hands the generator a host buffer by raw address and expects the whole request to be filled.
    Bytes take(u64 n) {
        Bytes b(n);
        EXPECT_EQ(rand_::bytes(kd(), reinterpret_cast<u64>(b.data()), n), n);
        return b;
    }
    u64 get(u64 off) { return kstate::get(kd(), off); }
    // The CPUID map is keyed with the leaf in the upper 32 bits. Leaf 0 reports 0xD as the highest
    // leaf, and leaves 1 and 7 are zeroed, so neither the RDRAND bit nor the RDSEED bit is set.
    void no_hardware() {
        auto& c = fake::m().cpuid_values;
        c[0] = {0xD, 0, 0, 0};
        c[1ull << 32] = {0, 0, 0, 0};
        c[7ull << 32] = {0, 0, 0, 0};
    }
    void hardware(bool rdseed, bool rdrand) {
        auto& c = fake::m().cpuid_values;
        // RDRAND is ECX bit 30 of leaf 1, and RDSEED is EBX bit 18 of leaf 7.
        c[1ull << 32] = {0, 0, rdrand ? (1u << 30) : 0u, 0};
        c[7ull << 32] = {0, rdseed ? (1u << 18) : 0u, 0, 0};
    }
    // A TSC that reads the same sequence in every test that sets it.
    void tsc_from(u64 start, u64 step) {
        // Each TSC read returns the current value and then advances it by step. The seeding test
        // relies on this when it adds 777 before each use.
        fake::m().cycles = start;
        fake::m().cycle_step = step;
    }
};

const Bytes RFC_KEY = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

}  // namespace

// State words sit in u64 slots. qround gets the array's address and the four indices it mixes.
TEST_F(Rand, QuarterRoundOfRfc8439) {
    u64 st[16] = {};
    st[0] = 0x11111111;
    st[1] = 0x01020304;
    st[2] = 0x9b8d6f43;
    st[3] = 0x01234567;
    rand_::qround(reinterpret_cast<u64>(st), 0, 1, 2, 3);
    EXPECT_EQ(st[0], 0xea2a92f4u);
    EXPECT_EQ(st[1], 0xcb1cf8ceu);
    EXPECT_EQ(st[2], 0x4581472eu);
    EXPECT_EQ(st[3], 0x5881c4bbu);
}

// rot32 works on the low 32 bits only. 0x1FFFFFFFF is taken as 0xFFFFFFFF, which any rotation
// leaves unchanged, and a rotation by 32 acts like a rotation by 0. For example, 0x80000001
// rotated by 1 gives 3.
TEST_F(Rand, Rotation) {
    EXPECT_EQ(rand_::rot32(0x80000001, 1), 3u);
    EXPECT_EQ(rand_::rot32(0x12345678, 0), 0x12345678u);
    EXPECT_EQ(rand_::rot32(0x12345678, 32), 0x12345678u);
    EXPECT_EQ(rand_::rot32(0x12345678, 8), 0x34567812u);
    EXPECT_EQ(rand_::rot32(0x1FFFFFFFFull, 4), 0xFFFFFFFFu);
}

// make_block computes one block at the current counter, advances the counter and resets position
// to 0. input[13] is the first nonce word read little-endian: the bytes 00 00 00 09 give
// 0x09000000.
TEST_F(Rand, BlockOfRfc8439Section232) {
    set_words(r().key, RFC_KEY);
    r().counter = 1;
    set_words(r().nonce, hex("000000090000004a00000000"));
    rand_::make_block(kd());
    Bytes want = hex(
        "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
        "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e");
    EXPECT_EQ(Bytes(r().block, r().block + 64), want);
    EXPECT_EQ(r().counter, 2u);
    EXPECT_EQ(r().position, 0u);
    EXPECT_EQ(r().input[0], 0x61707865u);
    EXPECT_EQ(r().input[12], 1u);
    EXPECT_EQ(r().input[13], 0x09000000u);
}

TEST_F(Rand, KeystreamOfRfc8439Section242) {
    set_words(r().key, RFC_KEY);
    r().counter = 1;
    set_words(r().nonce, hex("000000000000004a00000000"));
    // Position 64 marks the current block as spent. left holds a full budget, and RAND_READY keeps
    // bytes() from seeding and replacing the planted key and nonce.
    r().position = 64;
    r().left = rand_::RESEED_BYTES;
    kstate::set(kd(), layout::RAND_READY, 1);
    std::string text =
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
        "sunscreen would be it.";
    Bytes ks = take(text.size());
    Bytes ct;
    for (size_t i = 0; i < text.size(); ++i) ct.push_back(static_cast<u8>(text[i]) ^ ks[i]);
    EXPECT_EQ(ct, hex("6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0b"
                      "f91b65c5524733ab8f593dabcd62b3571639d624e65152ab8f530c359f0861d8"
                      "07ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab7793736"
                      "5af90bbf74a35be6b40b8eedf2785e42874d"));
    // The 114 bytes need two blocks, at counters 1 and 2, so the counter ends at 3.
    EXPECT_EQ(r().counter, 3u);
}

// Two stirs fill pool words, and the TSC starts at 1000000 and steps 777. Seeding must turn these
// and the boot epoch into a provisional key, and then derive the real key from it.
TEST_F(Rand, SeedingBuildsTheKeyFromPoolTscEpochAndStirs) {
    kstate::set(kd(), layout::TIME_BOOT_EPOCH, 1709214330);
    rand_::stir(kd(), 0x1234);
    rand_::stir(kd(), 0x5678);
    tsc_from(1000000, 777);
    rand_::seed(kd());
    // Recompute the first key as the generator must have built it.
    const u64 G = 0x9E3779B97F4A7C15ull;
    u64 prov[8], c = 1000000;
    // Each of the 8 provisional words uses its own TSC read. The pool word is XORed with the read,
    // the epoch is added, and the sum is multiplied with wrap-around. The result is folded, tagged
    // with 2<<i so equal inputs still differ per index, folded again and cut to 32 bits.
    for (int i = 0; i < 8; ++i) {
        c += 777;
        u64 v = wrap_mul(wrap_add<u64>(r().pool[i] ^ c, 1709214330), G);
        v = v ^ (v >> 31) ^ (2ull << i);
        prov[i] = (v ^ (v >> 32)) & 0xFFFFFFFF;
    }
    Bytes n = {};
    // The ninth TSC read is nonce word 0, the tenth read shifted right by 17 is word 1, and the
    // epoch's low 32 bits are word 2.
    u64 nw[3] = {(c + 777) & 0xFFFFFFFF, ((c + 2 * 777) >> 17) & 0xFFFFFFFF, 1709214330ull & 0xFFFFFFFF};
    n = words_le(nw, 3);
    EXPECT_EQ(nonce(), n);
    // The real key is the first 32 keystream bytes of the provisional key at counter 0, not the
    // provisional key itself.
    EXPECT_EQ(key(), keystream(words_le(prov, 8), n, 0, 32));
    // The block ready to be served is block 0 of the new key.
    EXPECT_EQ(Bytes(r().block, r().block + 64), keystream(key(), n, 0, 64));
    // Block 0 is already computed, so the counter stands at 1 and a full 4096-byte budget remains.
    EXPECT_EQ(r().counter, 1u);
    EXPECT_EQ(r().position, 0u);
    EXPECT_EQ(r().left, 4096u);
    EXPECT_EQ(rand_::ready(kd()), 1u);
    EXPECT_EQ(rand_::hardware(kd()), 0u);
    EXPECT_EQ(fake::m().rdrand_calls + fake::m().rdseed_calls, 0u);
}

TEST_F(Rand, DisplayCopyRevealsNothingOfTheOutput) {
    tsc_from(42, 1000);
    rand_::seed(kd());
    Bytes k1 = key(), n1 = nonce();
    Bytes shown;
    // seed_hex gives one byte of a display copy for indices 0-15, and 0 for any other index,
    // including ~0.
    for (u64 i = 0; i < 16; ++i) shown.push_back(static_cast<u8>(rand_::seed_hex(kd(), i)));
    EXPECT_EQ(rand_::seed_hex(kd(), 16), 0u);
    EXPECT_EQ(rand_::seed_hex(kd(), ~0ull), 0u);
    Bytes first = take(4096);
    // Not the first bytes handed out, nor any 16 bytes of the key's whole budget,
    // nor the key itself: a block at a counter the key never serves.
    EXPECT_NE(Bytes(first.begin(), first.begin() + 16), shown);
    EXPECT_EQ(std::search(first.begin(), first.end(), shown.begin(), shown.end()), first.end());
    EXPECT_NE(Bytes(k1.begin(), k1.begin() + 16), shown);
    // The display copy is the block at counter 0xFFFFFFFF. A 4096-byte budget only reaches
    // counters 0-63, so output never contains it.
    Bytes display_block = keystream(k1, n1, 0xFFFFFFFFu, 64);
    EXPECT_EQ(Bytes(display_block.begin(), display_block.begin() + 16), shown);
    // Reseeds keep the copy of the first seeding.
    take(5000);
    for (u64 i = 0; i < 16; ++i) EXPECT_EQ(rand_::seed_hex(kd(), i), shown[i]);
}

TEST_F(Rand, RekeysAfterEvery4096Bytes) {
    tsc_from(5, 313);
    rand_::seed(kd());
    Bytes k1 = key(), n1 = nonce();
    u64 stirs = rand_::stirs(kd());
    // Taken in uneven pieces, the whole budget is blocks 0 to 63 of one key.
    Bytes got;
    // A fixed seed makes the piece sizes repeatable. Each piece is 1-200 bytes, clipped so the
    // total lands exactly on 4096.
    std::mt19937 rng(3);
    while (got.size() < 4096) {
        u64 n = std::min<u64>(1 + rng() % 200, 4096 - got.size());
        Bytes part = take(n);
        got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_EQ(got, keystream(k1, n1, 0, 4096));
    // Rekeying is lazy: after the budget is spent the old key stays until the next byte is asked
    // for.
    EXPECT_EQ(r().left, 0u);
    EXPECT_EQ(key(), k1);
    EXPECT_EQ(rand_::stirs(kd()), stirs);
    // The next byte comes from a new key, after a stir.
    Bytes next = take(1);
    EXPECT_NE(key(), k1);
    EXPECT_EQ(rand_::stirs(kd()), stirs + 1);
    // The new key serves block 0 at once, which moves the counter to 1 and leaves 4095 bytes of
    // the budget.
    EXPECT_EQ(r().left, 4095u);
    EXPECT_EQ(r().counter, 1u);
    EXPECT_EQ(next[0], keystream(key(), nonce(), 0, 1)[0]);
    // Three more budgets: three more reseeds.
    take(3 * 4096);
    EXPECT_EQ(rand_::stirs(kd()), stirs + 4);
    EXPECT_EQ(rand_::served(kd()), 4 * 4096u + 1);
}

// Fixed mode fills every byte with FIXED_BYTE and counts it as served, without seeding, stirring
// or using a block. Clearing the flag lets the next draw seed normally.
TEST_F(Rand, FixedModeIsDeterministicAndTouchesNothing) {
    rand_::fixed_set(kd(), 1);
    Bytes a = take(100), b = take(100);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, Bytes(100, rand_::FIXED_BYTE));
    EXPECT_EQ(rand_::served(kd()), 200u);
    EXPECT_EQ(rand_::ready(kd()), 0u);
    EXPECT_EQ(r().position, 64u);
    EXPECT_EQ(rand_::stirs(kd()), 0u);
    rand_::fixed_set(kd(), 0);
    EXPECT_NE(take(100), a);
    EXPECT_EQ(rand_::ready(kd()), 1u);
}

TEST_F(Rand, StirringChangesTheOutput) {
    // Each run uses a fresh data area and the same TSC start and step, so output depends only on
    // the stirred pool. An extra stir must change it.
    auto run = [this](bool extra_stir) {
        fake::Kdata other;
        rand_::init(other.kd());
        rand_::stir(other.kd(), 11);
        if (extra_stir) rand_::stir(other.kd(), 12);
        fake::m().cycles = 9000;
        fake::m().cycle_step = 17;
        Bytes out(64);
        rand_::bytes(other.kd(), reinterpret_cast<u64>(out.data()), 64);
        return out;
    };
    Bytes a = run(false), b = run(false), c = run(true);
    EXPECT_EQ(a, b);  // same pool, same TSC: same bytes
    EXPECT_NE(a, c);
}

TEST_F(Rand, StirMixesOnePoolWord) {
    // After init the first stir lands on pool word 1, and the eighth stir lands on word 0, so the
    // word index follows the stir count modulo 8. Starting from a zero word, the stored value is v
    // ^ (v >> 29) plus x << 13, where v = x * G with wrap-around.
    const u64 G = 0x9E3779B97F4A7C15ull;
    u64 x = 0xDEADBEEFCAFEull;
    rand_::stir(kd(), x);
    u64 v = wrap_mul(x, G);
    EXPECT_EQ(r().pool[1], wrap_add(v ^ (v >> 29), x << 13));
    for (int i = 0; i < 8; ++i)
        if (i != 1) EXPECT_EQ(r().pool[i], 0u);
    for (int i = 0; i < 7; ++i) rand_::stir(kd(), i);
    EXPECT_EQ(rand_::stirs(kd()), 8u);
    EXPECT_NE(r().pool[0], 0u);  // the eighth stir lands on word 0
}

// init clears the counters, pool and block position and empties the budget. It keeps the key, the
// counter and the RAND_FIXED flag.
TEST_F(Rand, InitClearsCountersAndPoolOnly) {
    rand_::stir(kd(), 5);
    take(10);
    rand_::fixed_set(kd(), 1);
    Bytes k1 = key();
    u64 counter = r().counter;
    rand_::init(kd());
    EXPECT_EQ(rand_::ready(kd()), 0u);
    EXPECT_EQ(rand_::stirs(kd()), 0u);
    EXPECT_EQ(rand_::served(kd()), 0u);
    EXPECT_EQ(r().position, 64u);
    EXPECT_EQ(r().left, 0u);
    for (u64 w : r().pool) EXPECT_EQ(w, 0u);
    EXPECT_EQ(key(), k1);
    EXPECT_EQ(r().counter, counter);
    EXPECT_EQ(get(layout::RAND_FIXED), 1u);
}

TEST_F(Rand, CountersAndEmptyRequest) {
    // An empty request at address 0 still triggers seeding.
    EXPECT_EQ(rand_::bytes(kd(), 0, 0), 0u);  // seeds, hands out nothing
    EXPECT_EQ(rand_::ready(kd()), 1u);
    EXPECT_EQ(rand_::served(kd()), 0u);
    take(7);
    take(100);
    EXPECT_EQ(rand_::served(kd()), 107u);
    EXPECT_EQ(get(layout::RAND_SERVED), 107u);
    // Both draws come from the same budget: 4096 - 107 remain.
    EXPECT_EQ(r().left, 4096u - 107u);
}

// A seeding with both instructions present makes 8 RDSEED and 8 RDRAND calls. Without RDSEED it
// makes 8 more RDRAND calls, and without either the hardware flag is 0.
TEST_F(Rand, HardwareSources) {
    hardware(true, true);
    EXPECT_TRUE(rand_::has_rdseed());
    EXPECT_TRUE(rand_::has_rdrand());
    rand_::seed(kd());
    EXPECT_EQ(rand_::hardware(kd()), 1u);
    EXPECT_EQ(fake::m().rdseed_calls, 8u);
    EXPECT_EQ(fake::m().rdrand_calls, 8u);
    hardware(false, true);
    rand_::seed(kd());
    EXPECT_EQ(rand_::hardware(kd()), 1u);
    EXPECT_EQ(fake::m().rdseed_calls, 8u);
    EXPECT_EQ(fake::m().rdrand_calls, 16u);
    hardware(false, false);
    rand_::seed(kd());
    EXPECT_EQ(rand_::hardware(kd()), 0u);
    // A processor whose highest CPUID leaf is below 7 has no leaf 7 to ask.
    hardware(true, false);
    fake::m().cpuid_values[0] = {6, 0, 0, 0};
    EXPECT_FALSE(rand_::has_rdseed());
}

TEST_F(Rand, FailedHardwareReadContributesNothing) {
    // Each key comes from a fresh area with the same TSC, so only the RDRAND result can make the
    // keys differ. A failed read must leave the key equal to the no-hardware key, and rdrand64
    // returns 0 on failure.
    auto key_with = [this](bool hw, bool ok) {
        fake::Kdata other;
        rand_::init(other.kd());
        hardware(false, hw);
        fake::m().rdrand_ok = ok;
        fake::m().cycles = 100;
        fake::m().cycle_step = 3;
        rand_::seed(other.kd());
        return words_le(rand_::rec(other.kd()).key, 8);
    };
    Bytes none = key_with(false, true), failed = key_with(true, false), good = key_with(true, true);
    EXPECT_EQ(none, failed);
    EXPECT_NE(none, good);
    fake::m().rdrand_ok = false;
    EXPECT_EQ(rand_::rdrand64(), 0u);
}

// Two threads draw 3000 chunks of 32 bytes each from the same generator. All 6000 chunks must
// differ, and the served counter must count every byte.
TEST_F(Rand, TwoCpusNeverGetTheSameBytes) {
    std::vector<std::array<u8, 32>> a(3000), b(3000);
    auto draw = [this](std::vector<std::array<u8, 32>>* out) {
        for (auto& chunk : *out) rand_::bytes(kd(), reinterpret_cast<u64>(chunk.data()), 32);
    };
    std::thread t1(draw, &a), t2(draw, &b);
    t1.join();
    t2.join();
    std::set<std::array<u8, 32>> seen(a.begin(), a.end());
    seen.insert(b.begin(), b.end());
    EXPECT_EQ(seen.size(), 6000u);
    EXPECT_EQ(rand_::served(kd()), 6000u * 32u);
}
