// Shared pieces of the TrueType host tests: a state block with an arena and
// loaded fonts, the Debian font files, and the Python oracles.
#pragma once
#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kernel/gfx/ttf.hpp"
#include "tests/host/fake/kdata.hpp"

namespace ttfkit {

inline const char* PY = "/usr/bin/python3";

inline std::string here(const char* file) { return std::string(VESK_SOURCE_DIR) + "/tests/host/gfx/" + file; }

inline std::vector<u8> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<u8>(std::istreambuf_iterator<char>(in), {});
}

// Every face of fonts-dejavu-core and fonts-liberation that is installed.
inline std::vector<std::string> faces() {
    std::vector<std::string> out;
    for (const char* dir : {"/usr/share/fonts/truetype/dejavu", "/usr/share/fonts/truetype/liberation"}) {
        std::error_code ec;
        for (auto& e : std::filesystem::directory_iterator(dir, ec))
            if (e.path().extension() == ".ttf") out.push_back(e.path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

inline std::vector<std::string> run_lines(const std::string& cmd) {
    std::vector<std::string> lines;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return lines;
    std::string cur;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        for (size_t i = 0; i < n; ++i) {
            if (buf[i] == '\n') {
                lines.push_back(cur);
                cur.clear();
            } else {
                cur += buf[i];
            }
        }
    }
    pclose(p);
    return lines;
}

// A state block, an arena of the given size and fonts loaded from bytes the bed keeps.
struct Bed {
    fake::Kdata k;
    std::vector<u64> arena;
    std::vector<std::vector<u8>> fonts;
    explicit Bed(u64 arena_bytes = 4 << 20) : arena(arena_bytes / 8) {
        ttf::init(k.kd(), reinterpret_cast<u64>(arena.data()), arena_bytes);
    }
    Kd kd() const { return k.kd(); }
    u64 a() const { return reinterpret_cast<u64>(arena.data()); }
    u64 load(std::vector<u8> bytes) {
        fonts.push_back(std::move(bytes));
        return ttf::load_font(kd(), reinterpret_cast<u64>(fonts.back().data()), fonts.back().size());
    }
    u64 load_file(const std::string& path) { return load(read_file(path)); }
    // The glyph's edges, as the rasteriser would see them.
    std::vector<std::array<i64, 4>> edges(u64 f, u64 g, u64 size, i64 dx = 0, i64 dy = 0) {
        ttf::edge_reset(a());
        ttf::glyph_edges(kd(), f, g, size, dx, dy, 0);
        return current();
    }
    std::vector<std::array<i64, 4>> current() {
        std::vector<std::array<i64, 4>> out;
        for (u64 e = 0; e < ttf::edge_count(a()); ++e)
            out.push_back({ttf::ex0(a(), e), ttf::ey0(a(), e), ttf::ex1(a(), e), ttf::ey1(a(), e)});
        return out;
    }
};

}  // namespace ttfkit
