// A fresh packet filter for the eBPF tests: a zeroed state block, the
// verifier's instruction states in host memory, and helpers that write
// programs into a slot.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kernel/lib/kstate.hpp"
#include "kernel/net/ebpf.hpp"
#include "kernel/net/ebpfhook.hpp"
#include "kernel/net/ebpfver.hpp"
#include "tests/host/fake/kdata.hpp"

namespace ebpf_world {

using Prog = std::vector<u64>;
using ebpf::insn;

// A few encodings by name, for programs that read like assembly.
inline u64 mov64(u64 dst, u64 imm) { return insn(0xB7, dst, 0, 0, imm); }
inline u64 mov64r(u64 dst, u64 src) { return insn(0xBF, dst, src, 0, 0); }
inline u64 exit_() { return insn(0x95, 0, 0, 0, 0); }
inline u64 ja(u64 off) { return insn(0x05, 0, 0, off, 0); }
inline u64 call(u64 id) { return insn(0x85, 0, 0, 0, id); }
inline u64 neg(u64 v) { return static_cast<u64>(-static_cast<i64>(v)); }
// The two words of r = v as a 64-bit immediate load.
inline Prog ld64(u64 dst, u64 v) { return {insn(0x18, dst, 0, 0, v & 0xFFFFFFFF), insn(0, 0, 0, 0, v >> 32)}; }
inline Prog cat(std::initializer_list<Prog> parts) {
    Prog p;
    for (const Prog& q : parts) p.insert(p.end(), q.begin(), q.end());
    return p;
}

class World : public ::testing::Test {
   public:
    fake::Kdata k;
    Kd kd = k.kd();
    void* states = nullptr;
    void SetUp() override {
        states = std::aligned_alloc(4096, ebpfver::TABLE_FRAMES * 4096);
        kstate::set(kd, ebpfver::vr(ebpfver::W_TABLE), reinterpret_cast<u64>(states));
        ebpfhook::init(kd);
    }
    void TearDown() override { std::free(states); }
    void write(u64 slot, const Prog& p) {
        for (u64 i = 0; i < p.size(); ++i) ebpf::insn_put(ebpf::prog_at(kd, slot), i, p[i]);
    }
    // Marks a slot loaded without the verifier, so the interpreter's own
    // checks can be reached.
    void raw(u64 slot, const Prog& p) {
        write(slot, p);
        ebpf::SlotHeader& h = ebpf::area(kd).hdr[slot];
        h.loaded = 1;
        h.count = p.size();
        h.kind = 1;
    }
    u64 load(u64 slot, const Prog& p) {
        write(slot, p);
        return ebpfhook::load(kd, slot, 1, p.size());
    }
    u64 verify(const Prog& p) {
        write(0, p);
        return ebpfver::verify(kd, ebpf::prog_at(kd, 0), p.size());
    }
    u64 run_raw(const Prog& p, u64 start = 0, u64 end = 0) {
        raw(0, p);
        return ebpf::run(kd, 0, start, end);
    }
    u64 err() { return ebpf::err_of(kd); }
};

}  // namespace ebpf_world
