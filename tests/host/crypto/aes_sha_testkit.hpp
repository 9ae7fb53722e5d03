// Shared pieces of the AES and SHA tests: hex and random data, the host CPU's
// features handed to the library, and OpenSSL as the outside reference.
#pragma once
#include <cpuid.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kernel/lib/types.hpp"

namespace testkit {

using bytes = std::vector<u8>;

// hex reads pairs of hex digits and skips every other character, so "0a 1B" gives {0x0a, 0x1b}. An
// odd trailing digit is dropped: "abc" gives {0xab}.
inline bytes hex(const char* s) {
    bytes out;
    auto nib = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    int hi = -1;
    for (; *s; ++s) {
        int v = nib(*s);
        if (v < 0) continue;  // spaces in published vectors
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<u8>(hi * 16 + v));
            hi = -1;
        }
    }
    return out;
}

// The string's bytes, without the terminating NUL.
inline bytes str(const char* s) { return bytes(s, s + std::strlen(s)); }

inline bytes random_bytes(std::mt19937_64& rng, size_t n) {
    bytes b(n);
    // Each byte is the low 8 bits of one 64-bit draw, so a given seed always yields the same data.
    for (auto& x : b) x = static_cast<u8>(rng());
    return b;
}

// Raw CPUID words of the host, as the kernel's machine layer would pass them.
struct host_cpuid {
    u32 max_leaf = 0, leaf1_ecx = 0, leaf7_ebx = 0;
    // Leaves 1 and 7 are read only when the maximum leaf reaches them; otherwise their words stay
    // zero.
    host_cpuid() {
        unsigned a, b, c, d;
        max_leaf = __get_cpuid_max(0, nullptr);
        if (max_leaf >= 1 && __get_cpuid(1, &a, &b, &c, &d)) leaf1_ecx = c;
        if (max_leaf >= 7 && __get_cpuid_count(7, 0, &a, &b, &c, &d)) leaf7_ebx = b;
    }
};

inline bool host_has_aesni() { return __builtin_cpu_supports("aes"); }
inline bool host_has_shani() {
    host_cpuid c;
    // Bit 29 of leaf 7 EBX is the SHA extensions flag.
    return c.max_leaf >= 7 && (c.leaf7_ebx >> 29 & 1);
}

// ---- OpenSSL references ----

inline const EVP_CIPHER* ecb_for(size_t key_len) {
    // Any length other than 16 or 24 selects AES-256.
    return key_len == 16 ? EVP_aes_128_ecb() : key_len == 24 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
}

inline bytes ossl_cipher(const EVP_CIPHER* c, const bytes& key, const u8* iv, const bytes& in, bool enc,
                         bool pad = false) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // OpenSSL refuses to initialise wrap-mode ciphers unless this context flag is set.
    EVP_CIPHER_CTX_set_flags(ctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    // The 32 extra bytes leave room for a padding block from the final call.
    bytes out(in.size() + 32);
    int n = 0, m = 0;
    bool ok = EVP_CipherInit_ex(ctx, c, nullptr, key.data(), iv, enc ? 1 : 0) == 1;
    if (ok) EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
    ok = ok && EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1;
    ok = ok && EVP_CipherFinal_ex(ctx, out.data() + n, &m) == 1;
    EVP_CIPHER_CTX_free(ctx);
    // Any failed step returns an empty vector, which will not match a real result.
    if (!ok) return {};
    out.resize(n + m);
    return out;
}

// The 64-byte key is the two AES-256 keys XTS needs; the tweak is passed as the IV.
inline bytes ossl_xts(const bytes& key64, const u8 tweak[16], const bytes& in, bool enc) {
    return ossl_cipher(EVP_aes_256_xts(), key64, tweak, in, enc);
}

inline bytes ossl_digest(const EVP_MD* md, const u8* p, size_t n) {
    bytes out(EVP_MD_size(md));
    unsigned len = 0;
    EVP_Digest(p, n, out.data(), &len, md, nullptr);
    return out;
}

inline bytes ossl_mac(const char* alg, const char* param_name, const char* param_value, const bytes& key,
                      const u8* p, size_t n) {
    // The MAC is fetched by name, with one string parameter such as a digest or cipher name.
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, alg, nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    OSSL_PARAM params[2] = {
        OSSL_PARAM_construct_utf8_string(param_name, const_cast<char*>(param_value), 0),
        OSSL_PARAM_construct_end(),
    };
    // An empty key still passes a real pointer, with length 0.
    static const u8 empty_key[1] = {0};
    // 64 bytes covers the outputs asked for here; out is then trimmed to the reported length.
    bytes out(64);
    size_t len = 0;
    bool ok = EVP_MAC_init(ctx, key.empty() ? empty_key : key.data(), key.size(), params) == 1 &&
              EVP_MAC_update(ctx, p, n) == 1 && EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1;
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    if (!ok) return {};
    out.resize(len);
    return out;
}

inline std::string to_hex(const u8* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        // The high nibble comes first, in lowercase.
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}
inline std::string to_hex(const bytes& b) { return to_hex(b.data(), b.size()); }

}  // namespace testkit
