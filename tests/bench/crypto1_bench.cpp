// Throughput of our AES-256-XTS, SHA-256 and SHA-512 beside OpenSSL's on the
// same machine, in one run: MB/s for each and the ratio ours/OpenSSL.
// OpenSSL's portable SHA-256 figure comes from a child run with its SHA
// extension use masked off (OPENSSL_ia32cap), since it picks SHA-NI itself.
#include <cpuid.h>
#include <openssl/evp.h>

#include <time.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "lib/crypto/aesni.hpp"
#include "lib/crypto/cpufeat.hpp"
#include "lib/crypto/sha256.hpp"
#include "lib/crypto/sha512.hpp"
#include "lib/crypto/shani.hpp"
#include "lib/crypto/xts.hpp"

namespace {

volatile u8 sink;

// The calling thread's CPU time, so that a machine shared with other work
// (the time slices it takes away) moves neither side's figure.
double cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Best of five runs of about 0.2 s of CPU time each, in MB/s (10^6 bytes
// per second).
double measure(size_t bytes_per_call, const std::function<void()>& call) {
    for (int i = 0; i < 100; ++i) call();
    double best = 0;
    for (int run = 0; run < 5; ++run) {
        u64 calls = 0;
        double t0 = cpu_seconds(), secs = 0;
        do {
            for (int i = 0; i < 64; ++i) call();
            calls += 64;
            secs = cpu_seconds() - t0;
        } while (secs < 0.2);
        double mbs = static_cast<double>(calls) * static_cast<double>(bytes_per_call) / secs / 1e6;
        if (mbs > best) best = mbs;
    }
    return best;
}

void host_features() {
    unsigned a, b, c, d, max = __get_cpuid_max(0, nullptr), ecx1 = 0, ebx7 = 0;
    if (max >= 1 && __get_cpuid(1, &a, &b, &c, &d)) ecx1 = c;
    if (max >= 7 && __get_cpuid_count(7, 0, &a, &b, &c, &d)) ebx7 = b;
    aesni::set_cpuid(max, ecx1);
    shani::set_cpuid(max, ebx7);
    cpufeat::set_cpuid(max, ebx7);
}

constexpr size_t SECTOR = 512;
constexpr size_t MSG = 8192;

struct xts_ossl {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    xts_ossl(const u8* key, bool enc) {
        EVP_CipherInit_ex(ctx, EVP_aes_256_xts(), nullptr, key, nullptr, enc ? 1 : 0);
    }
    ~xts_ossl() { EVP_CIPHER_CTX_free(ctx); }
    void sector(u64 n, u8* buf) {
        u8 iv[16] = {};
        std::memcpy(iv, &n, 8);
        int len = 0;
        EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, -1);
        EVP_CipherUpdate(ctx, buf, &len, buf, SECTOR);
    }
};

double ossl_digest_mbs(const EVP_MD* md, const std::vector<u8>& msg) {
    u8 out[64];
    unsigned len = 0;
    return measure(msg.size(), [&] {
        EVP_Digest(msg.data(), msg.size(), out, &len, md, nullptr);
        sink = out[0];
    });
}

// OpenSSL's SHA-256 without its SHA-extension code, measured in a child.
double ossl_sha256_plain(const char* self) {
    std::string cmd = std::string("OPENSSL_ia32cap=:~0x20000000 '") + self + "' --openssl-sha256-plain";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return 0;
    double v = 0;
    if (fscanf(p, "%lf", &v) != 1) v = 0;
    pclose(p);
    return v;
}

void row(const char* what, double ours, double theirs) {
    std::printf("%-46s %10.1f %10.1f %8.2f\n", what, ours, theirs, theirs > 0 ? ours / theirs : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<u8> msg(MSG);
    for (size_t i = 0; i < MSG; ++i) msg[i] = static_cast<u8>(i * 31 + 7);
    if (argc > 1 && std::strcmp(argv[1], "--openssl-sha256-plain") == 0) {
        std::printf("%.3f\n", ossl_digest_mbs(EVP_sha256(), msg));
        return 0;
    }
    host_features();
    std::printf("CPU: AES-NI %s, SHA-NI %s\n", aesni::usable() ? "yes" : "no", shani::usable() ? "yes" : "no");
    std::printf("%-46s %10s %10s %8s\n", "MB/s", "ours", "OpenSSL", "ratio");

    u8 key[64];
    for (int i = 0; i < 64; ++i) key[i] = static_cast<u8>(0x11 * i + 3);
    std::vector<u8> buf(SECTOR, 0x5A);
    u64 sector = 0;

    xts::use_aesni(true);
    {
        xts_ossl enc(key, true), dec(key, false);
        double o = measure(SECTOR, [&] { xts::sector_encrypt(key, sector++, buf.data(), buf.data(), SECTOR); });
        double t_enc = measure(SECTOR, [&] { enc.sector(sector++, buf.data()); });
        row("AES-256-XTS encrypt, 512 B sectors, AES-NI", o, t_enc);
        o = measure(SECTOR, [&] { xts::sector_decrypt(key, sector++, buf.data(), buf.data(), SECTOR); });
        double t = measure(SECTOR, [&] { dec.sector(sector++, buf.data()); });
        row("AES-256-XTS decrypt, 512 B sectors, AES-NI", o, t);
        // The table path has no OpenSSL counterpart; shown against AES-NI.
        xts::use_aesni(false);
        o = measure(SECTOR, [&] { xts::sector_encrypt(key, sector++, buf.data(), buf.data(), SECTOR); });
        row("AES-256-XTS encrypt, 512 B, table path", o, t_enc);
        xts::use_aesni(true);
    }

    u8 d[64];
    double ossl256 = ossl_digest_mbs(EVP_sha256(), msg);
    sha256::use_shani(true);
    double o = measure(MSG, [&] {
        sha256::hash(msg.data(), MSG, d);
        sink = d[0];
    });
    row("SHA-256, 8 KiB messages, SHA-NI", o, ossl256);
    sha256::use_shani(false);
    o = measure(MSG, [&] {
        sha256::hash(msg.data(), MSG, d);
        sink = d[0];
    });
    row("SHA-256, 8 KiB, portable vs OpenSSL SHA-NI", o, ossl256);
    row("SHA-256, 8 KiB, portable vs OpenSSL no SHA-NI", o, ossl_sha256_plain(argv[0]));
    sha256::use_shani(true);

    o = measure(MSG, [&] {
        sha512::hash(msg.data(), MSG, d);
        sink = d[0];
    });
    row("SHA-512, 8 KiB messages", o, ossl_digest_mbs(EVP_sha512(), msg));
    return 0;
}
