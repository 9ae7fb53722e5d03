// AES-CMAC: RFC 4493 examples and OpenSSL over all key sizes and lengths.
#include "lib/crypto/aes.hpp"
#include "tests/host/crypto/aes_sha_testkit.hpp"

using namespace testkit;

namespace {

// Checks aes::cmac in three ways: against fixed tags for one 16-byte key over the RFC_MSG prefixes
// of 0, 16, 40 and 64 bytes, and against OpenSSL's CMAC for random 16-, 24- and 32-byte keys at
// every message length from 0 to 300. It also checks the k1 and k2 subkeys derived from the fixed
// key. It checks that an unsupported key length returns 0 and leaves the tag buffer untouched.
// Last, it checks the one-bit left shift across a 16-byte block.
const char* const RFC_KEY = "2b7e151628aed2a6abf7158809cf4f3c";
const char* const RFC_MSG =
    "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710";

// One known answer: the tag expected for the first len bytes of RFC_MSG, as 32 hex digits.
struct rfc_example {
    size_t len;
    const char* tag;
};

// Lengths 0 and 40 end in an empty or partial final block, while 16 and 64 end on whole 16-byte
// blocks, so both final-block cases of CMAC are covered.
const rfc_example RFC4493[] = {
    {0, "bb1d6929e95937287fa37d129b756746"},
    {16, "070a16b46b4d4144f79bdd9dd04a287c"},
    {40, "dfa66747de9ae63030ca32611497c827"},
    {64, "51f0bebf7e3b9d92fc49741779363cfe"},
};

bytes ossl_cmac(const bytes& key, const u8* p, size_t n) {
    // Any size other than 16 or 24 picks AES-256, so callers pass only 16-, 24- or 32-byte keys.
    // OpenSSL's CMAC is named by a CBC cipher.
    const char* cipher = key.size() == 16 ? "AES-128-CBC" : key.size() == 24 ? "AES-192-CBC" : "AES-256-CBC";
    return ossl_mac("CMAC", OSSL_MAC_PARAM_CIPHER, cipher, key, p, n);
}

}  // namespace

TEST(Cmac, Rfc4493Examples) {
    bytes key = hex(RFC_KEY), msg = hex(RFC_MSG);
    for (const auto& ex : RFC4493) {
        u8 tag[16];
        // ASSERT stops at a failing return, because the tag would then hold nothing worth
        // comparing.
        ASSERT_EQ(aes::cmac(key.data(), 16, msg.data(), ex.len, tag), 1u);
        EXPECT_EQ(to_hex(tag, 16), ex.tag) << ex.len;
    }
    u8 k1[16], k2[16];
    aes_key_schedule ks;
    aes::key_new(&ks);
    aes::key_set(&ks, key.data(), 16);
    // The schedule is prepared with key_new and then key_set before subkey reads it.
    aes::subkey(&ks, k1, k2);
    EXPECT_EQ(to_hex(k1, 16), "fbeed618357133667c85e08f7236a8de");
    EXPECT_EQ(to_hex(k2, 16), "f7ddac306ae266ccf90bc11ee46d513b");
}

TEST(Cmac, AllKeySizesAndLengthsMatchOpenSsl) {
    // A fixed seed gives the same keys and message on each run, so a failure repeats.
    std::mt19937_64 rng(20);
    bytes msg = random_bytes(rng, 300);
    for (size_t key_len : {16, 24, 32}) {
        bytes key = random_bytes(rng, key_len);
        // Every length from 0 to 300 inclusive covers the empty message, each multiple of 16 and
        // each partial block.
        for (size_t len = 0; len <= 300; ++len) {
            u8 tag[16];
            ASSERT_EQ(aes::cmac(key.data(), key_len, msg.data(), len, tag), 1u);
            ASSERT_EQ(to_hex(tag, 16), to_hex(ossl_cmac(key, msg.data(), len))) << key_len << "/" << len;
        }
    }
}

TEST(Cmac, BadKeyLengthWritesNothing) {
    // 33 bytes let the length-33 case read a whole key. The contents are zero because only the
    // length is under test.
    u8 key[33] = {}, msg[4] = {}, tag[16];
    // 8, 15, 17 and 33 lie beside or between the accepted 16, 24 and 32, and 0 is the empty key.
    for (u64 len : {0, 8, 15, 17, 33}) {
        // Prefilling with 0xAB lets the next check show that a refused call writes no byte of the
        // tag.
        std::memset(tag, 0xAB, 16);
        EXPECT_EQ(aes::cmac(key, len, msg, 4, tag), 0u) << len;
        EXPECT_EQ(to_hex(tag, 16), "abababababababababababababababab");
    }
}

TEST(Cmac, ShiftLeftDropsTheTopBit) {
    // The top bit of byte 0 falls off rather than wrapping into byte 15, and the low 1 doubles to
    // 2.
    bytes b = hex("80000000000000000000000000000001");
    aes::shift_left_1(b.data());
    EXPECT_EQ(to_hex(b), "00000000000000000000000000000002");
    // Bits carry across byte boundaries: 0xff in byte 1 becomes 0x01 in byte 0 and 0xfe in byte 1,
    // and byte 15's top bit moves into byte 14 as 0x01.
    b = hex("00ff0000000000000000000000000080");
    aes::shift_left_1(b.data());
    EXPECT_EQ(to_hex(b), "01fe0000000000000000000000000100");
}
