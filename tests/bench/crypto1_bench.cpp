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
#include <algorithm>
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

// MB/s (10^6 bytes per second) over about 0.2 s of CPU time.
double one_run(size_t bytes_per_call, const std::function<void()>& call) {
    u64 calls = 0;
    double t0 = cpu_seconds(), secs = 0;
    do {
        for (int i = 0; i < 64; ++i) call();
        calls += 64;
        secs = cpu_seconds() - t0;
    } while (secs < 0.2);
    return static_cast<double>(calls) * static_cast<double>(bytes_per_call) / secs / 1e6;
}

// Best of five runs each, ours and the reference's taking turns, so that a
// change in the machine's speed meanwhile (other work, clock) falls on both.
struct pair {
    double ours, theirs;
};
pair measure_pair(size_t bytes_per_call, const std::function<void()>& ours, const std::function<void()>& theirs) {
    for (int i = 0; i < 100; ++i) ours(), theirs();
    pair best = {0, 0};
    for (int run = 0; run < 5; ++run) {
        best.ours = std::max(best.ours, one_run(bytes_per_call, ours));
        best.theirs = std::max(best.theirs, one_run(bytes_per_call, theirs));
    }
    return best;
}

double measure(size_t bytes_per_call, const std::function<void()>& call) {
    for (int i = 0; i < 100; ++i) call();
    double best = 0;
    for (int run = 0; run < 5; ++run) best = std::max(best, one_run(bytes_per_call, call));
    return best;
}

void host_features() {
    unsigned a, b, c, d, max = __get_cpuid_max(0, nullptr), ecx1 = 0, ebx7 = 0;
    if (max >= 1 && __get_cpuid(1, &a, &b, &c, &d)) ecx1 = c;
    if (max >= 7 && __get_cpuid_count(7, 0, &a, &b, &c, &d)) ebx7 = b;
    aesni::set_cpuid(max, ecx1);
    shani::set_cpuid(max, ebx7);
    cpufeat::set_cpuid(max, ebx7);
    // As the kernel allows them: AVX2 where the CPU has it, else SSE2.
    cpufeat::use_vectors(__builtin_cpu_supports("avx2") ? 2 : 1);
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

std::function<void()> ossl_digest(const EVP_MD* md, const std::vector<u8>& msg) {
    return [md, &msg] {
        u8 out[64];
        unsigned len = 0;
        EVP_Digest(msg.data(), msg.size(), out, &len, md, nullptr);
        sink = out[0];
    };
}

template <void (*Hash)(const u8*, u64, u8*)> std::function<void()> our_digest(const std::vector<u8>& msg) {
    return [&msg] {
        u8 out[64];
        Hash(msg.data(), msg.size(), out);
        sink = out[0];
    };
}

// Our portable SHA-256 beside OpenSSL's without its SHA-extension code,
// measured in a child started with that code masked off (OpenSSL reads the
// mask once, at start-up).
pair sha256_plain_pair(const char* self) {
    std::string cmd = std::string("OPENSSL_ia32cap=:~0x20000000 '") + self + "' --sha256-plain-pair";
    FILE* p = popen(cmd.c_str(), "r");
    pair r = {0, 0};
    if (!p) return r;
    if (fscanf(p, "%lf %lf", &r.ours, &r.theirs) != 2) r = {0, 0};
    pclose(p);
    return r;
}

void row(const char* what, double ours, double theirs) {
    std::printf("%-46s %10.1f %10.1f %8.2f\n", what, ours, theirs, theirs > 0 ? ours / theirs : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<u8> msg(MSG);
    for (size_t i = 0; i < MSG; ++i) msg[i] = static_cast<u8>(i * 31 + 7);
    host_features();
    if (argc > 1 && std::strcmp(argv[1], "--sha256-plain-pair") == 0) {
        sha256::use_shani(false);
        pair p = measure_pair(MSG, our_digest<sha256::hash>(msg), ossl_digest(EVP_sha256(), msg));
        std::printf("%.3f %.3f\n", p.ours, p.theirs);
        return 0;
    }
    std::printf("CPU: AES-NI %s, SHA-NI %s, BMI2 %s, vectors %s\n", aesni::usable() ? "yes" : "no",
                shani::usable() ? "yes" : "no", cpufeat::bmi2() ? "yes" : "no",
                cpufeat::vectors() == 2 ? "AVX2" : cpufeat::vectors() == 1 ? "SSE2" : "none");
    std::printf("%-46s %10s %10s %8s\n", "MB/s", "ours", "OpenSSL", "ratio");

    u8 key[64];
    for (int i = 0; i < 64; ++i) key[i] = static_cast<u8>(0x11 * i + 3);
    std::vector<u8> buf(SECTOR, 0x5A);
    u64 sector = 0;

    xts::use_aesni(true);
    {
        xts_ossl enc(key, true), dec(key, false);
        pair p = measure_pair(
            SECTOR, [&] { xts::sector_encrypt(key, sector++, buf.data(), buf.data(), SECTOR); },
            [&] { enc.sector(sector++, buf.data()); });
        row("AES-256-XTS encrypt, 512 B sectors, AES-NI", p.ours, p.theirs);
        double t_enc = p.theirs;
        p = measure_pair(
            SECTOR, [&] { xts::sector_decrypt(key, sector++, buf.data(), buf.data(), SECTOR); },
            [&] { dec.sector(sector++, buf.data()); });
        row("AES-256-XTS decrypt, 512 B sectors, AES-NI", p.ours, p.theirs);
        // The table path has no OpenSSL counterpart; shown against AES-NI.
        xts::use_aesni(false);
        double o = measure(SECTOR, [&] { xts::sector_encrypt(key, sector++, buf.data(), buf.data(), SECTOR); });
        row("AES-256-XTS encrypt, 512 B, table path", o, t_enc);
        xts::use_aesni(true);
    }

    sha256::use_shani(true);
    pair ni = measure_pair(MSG, our_digest<sha256::hash>(msg), ossl_digest(EVP_sha256(), msg));
    row("SHA-256, 8 KiB messages, SHA-NI", ni.ours, ni.theirs);
    sha256::use_shani(false);
    double o = measure(MSG, our_digest<sha256::hash>(msg));
    row("SHA-256, 8 KiB, portable vs OpenSSL SHA-NI", o, ni.theirs);
    pair plain = sha256_plain_pair(argv[0]);
    row("SHA-256, 8 KiB, portable vs OpenSSL no SHA-NI", plain.ours, plain.theirs);
    sha256::use_shani(true);

    pair p512 = measure_pair(MSG, our_digest<sha512::hash>(msg), ossl_digest(EVP_sha512(), msg));
    row("SHA-512, 8 KiB messages", p512.ours, p512.theirs);
    return 0;
}
