// Shared by the BLAKE2, Argon2, big-number, curve and ChaCha tests: hex
// conversion, deterministic inputs that a Python reference can rebuild,
// running a Python reference script, and seeded random bytes.
#pragma once
#include <cpuid.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/lib/checked.hpp"
#include "kernel/lib/types.hpp"
#include "lib/crypto/cpufeat.hpp"

namespace crypto2 {

using bytes = std::vector<u8>;

inline bytes unhex(const std::string& h) {
    bytes out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<u8>(std::stoul(h.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string hex(const u8* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}
inline std::string hex(const bytes& b) { return hex(b.data(), b.size()); }

// Byte i of the input numbered `seed`; the Python side uses the same formula
// (PATTERN_PY below).
inline bytes pattern(size_t n, unsigned seed) {
    bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<u8>((i * 31 + seed * 17 + (i >> 8)) & 0xFF);
    return b;
}
inline const char* PATTERN_PY =
    "def pattern(n, seed):\n"
    "    return bytes(((i * 31 + seed * 17 + (i >> 8)) & 0xFF) for i in range(n))\n";

// Runs a Python 3 script and returns its standard output (empty on failure).
inline std::string run_python(const std::string& script) {
    char path[] = "/tmp/crypto2_ref_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return "";
    std::string body = std::string(PATTERN_PY) + script;
    if (write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size())) {
        close(fd);
        unlink(path);
        return "";
    }
    close(fd);
    std::string cmd = std::string("python3 ") + path;
    FILE* f = popen(cmd.c_str(), "r");
    std::string out;
    if (f) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        pclose(f);
    }
    unlink(path);
    return out;
}

inline std::vector<std::vector<std::string>> lines_of(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::vector<std::string> f;
        std::string w;
        while (ls >> w) f.push_back(w);
        if (!f.empty()) rows.push_back(f);
    }
    return rows;
}

struct rng {
    std::mt19937_64 g;
    explicit rng(u64 seed) : g(seed) {}
    bytes take(size_t n) {
        bytes b(n);
        for (auto& x : b) x = static_cast<u8>(g() & 0xFF);
        return b;
    }
    u64 below(u64 n) { return g() % n; }
};

// The general-register paths this CPU runs (cpufeat), portable first: runs
// body once per path, with the CPU's BMI2/ADX bits cleared for the portable
// run, and leaves the library seeing the CPU as it is. Every path must agree
// with the references alike.
template <typename F> void on_each_gpr_path(F body) {
    unsigned a, b, c, d, max = __get_cpuid_max(0, nullptr), ebx7 = 0;
    if (max >= 7 && __get_cpuid_count(7, 0, &a, &b, &c, &d)) ebx7 = b;
    const u32 extensions = cpufeat::LEAF7_BMI2 | cpufeat::LEAF7_ADX;
    cpufeat::set_cpuid(max, ebx7 & ~extensions);
    {
        SCOPED_TRACE("portable path");
        body();
    }
    cpufeat::set_cpuid(max, ebx7);
    if (cpufeat::bmi2()) {
        SCOPED_TRACE("BMI2/ADX path");
        body();
    }
}

}  // namespace crypto2
