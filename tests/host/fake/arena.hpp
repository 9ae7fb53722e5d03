// A fake physical memory for host tests: a host mapping at a fixed low
// address, so "physical" addresses handed out by the frame allocator are
// real, writable host addresses below 4 GiB, as the loader's 32-bit fields
// require. boot_memory() lays out what the loader and the boot stub leave:
// a memory map of the whole arena and the identity map of the first GiB,
// entered once more as the direct map.
#pragma once
#include <sys/mman.h>

#include <cstring>

#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "tests/host/fake/fake_machine.hpp"

namespace fake {

class Arena {
public:
    explicit Arena(u64 size) : size_(size) {
        for (u64 at : {0x10000000ull, 0x14000000ull, 0x08000000ull, 0x18000000ull}) {
            void* p = mmap(reinterpret_cast<void*>(at), size, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
            if (p == reinterpret_cast<void*>(at)) {
                base_ = at;
                return;
            }
            if (p != MAP_FAILED) munmap(p, size);
        }
    }
    ~Arena() {
        if (base_ != 0) munmap(reinterpret_cast<void*>(base_), size_);
    }
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    u64 base() const { return base_; }
    u64 size() const { return size_; }
    u64 at(u64 off) const { return base_ + off; }

private:
    u64 base_ = 0;
    u64 size_;
};

inline void w32(u64 a, u32 v) { std::memcpy(reinterpret_cast<void*>(a), &v, 4); }
inline void w64(u64 a, u64 v) { std::memcpy(reinterpret_cast<void*>(a), &v, 8); }
inline u64 r64(u64 a) {
    u64 v;
    std::memcpy(&v, reinterpret_cast<void*>(a), 8);
    return v;
}

// Where the loader's records and the boot page tables lie in the arena, all
// below the kernel end, as under QEMU.
struct BootLayout {
    static constexpr u64 MBI = 0x0, MMAP = 0x1000, KPML4 = 0x3000, KPDPT = 0x4000, KPD = 0x5000,
                         KERNEL_END = 0x10000;
};

// One available region (the whole arena), the identity map of the first GiB
// with 2 MiB pages, then the memory stage's scan and reserve.
inline void boot_memory(const Arena& arena, Kd kd) {
    using L = BootLayout;
    constexpr u64 MiB = 1024 * 1024;
    w64(arena.at(L::KPML4), arena.at(L::KPDPT) | 3);
    w64(arena.at(L::KPML4) + 8 * mem::DIRECT_SLOT, arena.at(L::KPDPT) | 3);
    w64(arena.at(L::KPDPT), arena.at(L::KPD) | 3);
    for (u64 i = 0; i < 512; ++i) w64(arena.at(L::KPD) + 8 * i, (i * 2 * MiB) | 0x83);
    m().cr3 = arena.at(L::KPML4);
    kstate::set(kd, layout::PAGE_ROOT, arena.at(L::KPML4));
    kstate::set(kd, layout::NX_ENABLED, 1);
    u64 mbi = arena.at(L::MBI), e = arena.at(L::MMAP);
    w32(mbi, 0x40);
    w32(e, 20);
    w64(e + 4, arena.at(0));
    w64(e + 12, arena.size());
    w32(e + 20, 1);
    w32(mbi + 44, 24);
    w32(mbi + 48, static_cast<u32>(arena.at(L::MMAP)));
    mem::scan(kd, mbi, arena.at(L::KERNEL_END));
    mem::reserve_init(kd);
}

}  // namespace fake
