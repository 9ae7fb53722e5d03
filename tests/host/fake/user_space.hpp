// Page tables in host memory for tests that need user addresses without the
// frame allocator: every upper level user and writable, each leaf as asked,
// every table and page a zeroed host page freed with the object.
#pragma once
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kernel/lib/kstate.hpp"
#include "kernel/sched/proc.hpp"

namespace fake {

class UserSpace {
public:
    UserSpace() { root = page(); }
    ~UserSpace() {
        for (u64 p : frames_) std::free(reinterpret_cast<void*>(p));
    }
    UserSpace(const UserSpace&) = delete;
    UserSpace& operator=(const UserSpace&) = delete;

    // Maps a fresh zeroed page at va and returns its host address.
    u64 map(u64 va, bool writable) {
        u64 pg = page();
        map_frame(va, pg, writable);
        return pg;
    }
    // Maps the page pg (as the allocator would hand out one another space
    // gave back) at va.
    void map_frame(u64 va, u64 pg, bool writable, u64 marks = 0) {
        kstate::set(leaf(va), 0, pg | proc::PTE_P | proc::PTE_U | (writable ? proc::PTE_W : 0) | marks);
    }
    // Takes the page at va out of the space; its host address.
    u64 unmap(u64 va) {
        u64 w = leaf(va), e = kstate::get(w, 0);
        kstate::set(w, 0, 0);
        return e & proc::ADDR_MASK;
    }
    u64 root = 0;

private:
    static constexpr u64 PAGE = 4096;
    // The address of va's page-table entry, the tables made on the way.
    u64 leaf(u64 va) {
        constexpr u64 UP = proc::PTE_P | proc::PTE_W | proc::PTE_U;
        u64 t = root;
        for (u64 shift : {39ull, 30ull, 21ull}) {
            u64 at = t + 8 * ((va >> shift) & 511);
            u64 e = kstate::get(at, 0);
            if (!(e & proc::PTE_P)) {
                e = page() | UP;
                kstate::set(at, 0, e);
            }
            t = e & proc::ADDR_MASK;
        }
        return t + 8 * ((va >> 12) & 511);
    }
    u64 page() {
        void* p = std::aligned_alloc(PAGE, PAGE);
        std::memset(p, 0, PAGE);
        frames_.push_back(reinterpret_cast<u64>(p));
        return reinterpret_cast<u64>(p);
    }
    std::vector<u64> frames_;
};

}  // namespace fake
