// HMAC-SHA256: RFC 4231 test cases and OpenSSL over key and data lengths
// around the block size.
#include "lib/crypto/sha256.hpp"
#include "lib/crypto/shani.hpp"
#include "tests/host/crypto/aes_sha_testkit.hpp"

using namespace testkit;

namespace {

// Checks sha256::hmac against the RFC 4231 outputs, first with SHA-NI selection off and then on.
// It also checks against OpenSSL's HMAC for key and data lengths on both sides of the 64-byte
// block and of the 55/56-byte padding edge. Further checks cover the key rules: a key longer than
// 64 bytes acts as its SHA-256 digest, a 64-byte key is used directly, and an empty key equals 64
// zero bytes.
struct rfc_case {
    bytes key;
    bytes data;
    const char* mac;  // a 32-character value is a published truncation
};

std::vector<rfc_case> rfc4231() {
    // 131 bytes exceeds the 64-byte block, so the last two cases take the hashed-key path.
    bytes key131(131, 0xaa);
    return {
        {bytes(20, 0x0b), str("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {str("Jefe"), str("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {bytes(20, 0xaa), bytes(50, 0xdd), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), bytes(50, 0xcd),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {bytes(20, 0x0c), str("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
        {key131, str("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {key131,
         str("This is a test using a larger than block-size key and a larger than block-size data. The key needs "
             "to be hashed before being used by the HMAC algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
}

bytes ours(const bytes& key, const bytes& data) {
    // This always writes the full 32 bytes, even when the expected value is a truncation.
    bytes mac(32);
    sha256::hmac(key.data(), key.size(), data.data(), data.size(), mac.data());
    return mac;
}

}  // namespace

TEST(Hmac, Rfc4231Cases) {
    host_cpuid cpu;
    // The SHA-NI probe is given this host's CPUID, so the use_shani(true) pass follows what the
    // CPU offers.
    shani::set_cpuid(cpu.max_leaf, cpu.leaf7_ebx);
    for (bool ni : {false, true}) {
        sha256::use_shani(ni);
        int n = 1;
        for (const auto& c : rfc4231()) {
            std::string got = to_hex(ours(c.key, c.data));
            // Only as many hex digits as the expected string holds are compared, which covers the
            // 32-digit truncated case.
            EXPECT_EQ(got.substr(0, std::strlen(c.mac)), c.mac) << "case " << n++;
        }
    }
    // SHA-NI selection is left on for the tests that follow.
    sha256::use_shani(true);
}

TEST(Hmac, KeyAndDataLengthsAroundTheBlockMatchOpenSsl) {
    std::mt19937_64 rng(60);
    // Keys of 63, 64 and 65 bytes straddle the size up to which a key is used as it is, and 300
    // bytes takes several blocks to hash.
    for (size_t key_len : {0, 1, 31, 32, 63, 64, 65, 127, 128, 129, 300}) {
        bytes key = random_bytes(rng, key_len);
        // Data of 55/56 and 119/120 bytes sit at the padding edge after zero and one full data
        // block, while 63 to 65 sit at the block edge.
        for (size_t len : {0, 1, 55, 56, 63, 64, 65, 119, 120, 1000}) {
            bytes data = random_bytes(rng, len);
            ASSERT_EQ(ours(key, data), ossl_mac("HMAC", OSSL_MAC_PARAM_DIGEST, "SHA256", key, data.data(), len))
                << key_len << "/" << len;
        }
    }
}

TEST(Hmac, LongKeyIsReplacedByItsDigest) {
    std::mt19937_64 rng(61);
    bytes data = random_bytes(rng, 40);
    bytes k64 = random_bytes(rng, 64), k65 = random_bytes(rng, 65), d65(32);
    sha256::hash(k65.data(), 65, d65.data());
    // 65 bytes is one past the block, so the key is hashed first, and its digest as a key gives
    // the same MAC.
    EXPECT_EQ(ours(k65, data), ours(d65, data));
    bytes d64(32);
    sha256::hash(k64.data(), 64, d64.data());
    EXPECT_NE(ours(k64, data), ours(d64, data)) << "a 64-byte key is used as it is";
    EXPECT_EQ(ours({}, data), ours(bytes(64, 0), data)) << "an empty key is the all-zero block";
}
