// The memory calls take their addresses, lengths and flags from ring 3:
// a sequence of brk, mmap, munmap and mprotect calls with arguments built
// from the input (near the window's edges and the ends of the number
// range) must never panic the checked arithmetic, and once the space is
// freed every frame must be back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kernel/mm/mem.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sys/sys.hpp"
#include "tests/fuzz/fuzz_kdata.hpp"
#include "tests/host/fake/arena.hpp"

namespace {

constexpr u64 T = 1;
constexpr u64 STEP = 13;  // an op byte and three little-endian 32-bit argument words

// An argument from a 32-bit input word: the top two bits pick an anchor the
// rest is added to or taken from, so edges get hit often.
u64 arg(u32 w) {
    static const u64 anchors[] = {0, sys::WINDOW_LOW, sys::WINDOW_END, ~0ull};
    u64 base = anchors[w >> 30];
    u64 off = w & 0x3FFFFFFF;
    if ((w >> 30) == 3) return base - off;
    if ((w >> 30) == 2) return (w & 1) ? base - (off & ~0xFFFull) : base + off;
    return base + off;
}

u32 word(const uint8_t* p) {
    u32 v;
    std::memcpy(&v, p, 4);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 64 * STEP) return -1;
    static fake::Arena arena(16 * 1024 * 1024);
    if (arena.base() == 0) return 0;
    Kd kd = fuzz::fresh_kdata();
    fake::boot_memory(arena, kd);
    u64 before = mem::frames_free(kd);
    sched::tset(kd, T, sched::f::kind, sched::KIND_PROCESS);
    sched::tset(kd, T, sched::f::state, sched::RUNNING);
    u64 root = proc::space_build(kd, T);
    if (root == 0) return 0;
    sched::tset(kd, T, sched::f::page_root, root);
    for (size_t at = 0; at + STEP <= size; at += STEP) {
        const uint8_t* p = data + at;
        u64 a = arg(word(p + 1)), b = arg(word(p + 5)), c = arg(word(p + 9));
        switch (p[0] % 4) {
            case 0: sys::do_brk(kd, T, a); break;
            case 1: {
                // Anonymous when bit 3 is set (else the bad descriptor's
                // error), MAP_FIXED with bit 4.
                u64 flags = sys::mapbits::priv | ((c & 8) ? sys::mapbits::anon : 0) |
                            ((c & 16) ? sys::mapbits::fixed : 0);
                sys::do_map(kd, T, a, b % (4 * 1024 * 1024) + 1, c & 7, flags, ~0ull, (c & 32) ? b : 0);
                break;
            }
            case 2: sys::do_unmap(kd, T, a, b); break;
            case 3: sys::do_mprotect(kd, T, a, b, c & 0xF); break;
        }
    }
    proc::free_space(kd, T);
    if (mem::frames_free(kd) != before) std::abort();  // a frame was lost or freed twice
    return 0;
}
