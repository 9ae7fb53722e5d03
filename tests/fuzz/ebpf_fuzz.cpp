// Arbitrary programs through the eBPF verifier and interpreter. Input: one
// byte of switches (bit 0: run even when the verifier refuses; bits 1-2:
// maps to create), one byte giving the frame length, the frame's bytes, then
// the instructions, 8 bytes each (at most 512). The frame is a heap block of
// exactly its length, so a read or write past it is caught. A program the
// verifier accepts must end without a budget, slot, opcode, r10 or pc error
// and run each instruction at most once; only the two accepted patterns it
// cannot see through may still stop at a window test.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kernel/lib/kstate.hpp"
#include "kernel/net/ebpf.hpp"
#include "kernel/net/ebpfhook.hpp"
#include "kernel/net/ebpfmap.hpp"
#include "kernel/net/ebpfver.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

Kd state() {
    static fake::Kdata k;
    static void* states = std::aligned_alloc(4096, ebpfver::TABLE_FRAMES * 4096);
    kstate::set(k.kd(), ebpfver::vr(ebpfver::W_TABLE), reinterpret_cast<u64>(states));
    return k.kd();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    Kd kd = state();
    ebpfhook::init(kd);
    u8 sw = data[0];
    size_t flen = data[1];
    data += 2;
    size -= 2;
    if (flen > size) flen = size;
    std::unique_ptr<u8[]> frame(new u8[flen == 0 ? 1 : flen]);
    std::memcpy(frame.get(), data, flen);
    data += flen;
    size -= flen;
    u64 n = size / 8;
    if (n > ebpf::MAX_INSNS) n = ebpf::MAX_INSNS;
    u64 code = ebpf::prog_at(kd, 0);
    for (u64 i = 0; i < n; ++i) {
        u64 w;
        std::memcpy(&w, data + 8 * i, 8);
        ebpf::insn_put(code, i, w);
    }
    for (u64 m = 0; m < ((sw >> 1) & 3); ++m) ebpfmap::create(kd, 1 + (m & 1), 4);
    u64 e = ebpfhook::load(kd, 0, 1, n);
    if (e != 0 && (sw & 1) != 0 && n != 0) {
        // Straight to the interpreter: its own checks are all that stand.
        ebpf::SlotHeader& h = ebpf::area(kd).hdr[0];
        h.loaded = 1;
        h.count = n;
    }
    if (ebpf::area(kd).hdr[0].loaded == 0) return 0;
    ebpfhook::attach(kd, ebpfhook::HOOK_XDP, 0);
    u64 f = reinterpret_cast<u64>(frame.get());
    ebpfhook::xdp(kd, f, flen);
    u64 err = ebpf::err_of(kd);
    if (e == 0) {
        if (err != ebpf::E_NONE && err != ebpf::E_BOUNDS) std::abort();
        if (ebpf::ticks_used(kd) > n) std::abort();
    }
    if (ebpfhook::seen(kd) != ebpfhook::drops(kd) + ebpfhook::passes(kd)) std::abort();
    return 0;
}
