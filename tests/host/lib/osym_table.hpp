// Built-in symbol tables for host tests, in the layout the build writes.
#pragma once
#include <cstring>
#include <vector>

#include "kernel/lib/ksymtab.hpp"

namespace osym_table {

struct Sym {
    u32 addr;
    const char* name;
};
struct Line {
    u32 addr;
    u32 packed;
};

// Builds a table in the layout the build writes: header, symbol addresses,
// name offsets, name pool (padded to 8), line table, file offsets, file pool.
inline std::vector<u8> make(const std::vector<Sym>& syms, const std::vector<Line>& lines,
                     const std::vector<const char*>& files, u64 start, u64 end) {
    std::vector<u8> pool(1, 0), fpool(1, 0);
    std::vector<u32> noff, foff;
    for (const Sym& s : syms) {
        noff.push_back(static_cast<u32>(pool.size()));
        pool.insert(pool.end(), s.name, s.name + std::strlen(s.name) + 1);
    }
    while (pool.size() % 8) pool.push_back(0);
    for (const char* f : files) {
        foff.push_back(static_cast<u32>(fpool.size()));
        fpool.insert(fpool.end(), f, f + std::strlen(f) + 1);
    }
    u64 s = syms.size(), n = lines.size(), nf = files.size();
    u64 o_addr = 0x60, o_noff = o_addr + 4 * s, o_pool = o_noff + 4 * s, o_line = o_pool + pool.size();
    u64 o_foff = o_line + 8 * n, o_fpool = o_foff + 4 * nf;
    std::vector<u8> t;
    auto put = [&](u64 v, int bytes) {
        for (int i = 0; i < bytes; ++i) t.push_back(static_cast<u8>((v >> (8 * i)) & 0xFF));
    };
    put(ksymtab::MAGIC, 8);
    for (u64 v : {s, n, o_addr, o_noff, o_pool, o_line, o_foff, nf, o_fpool, start, end}) put(v, 8);
    for (const Sym& x : syms) put(x.addr, 4);
    for (u32 o : noff) put(o, 4);
    t.insert(t.end(), pool.begin(), pool.end());
    for (const Line& l : lines) {
        put(l.addr, 4);
        put(l.packed, 4);
    }
    for (u32 o : foff) put(o, 4);
    t.insert(t.end(), fpool.begin(), fpool.end());
    return t;
}

}  // namespace osym_table
