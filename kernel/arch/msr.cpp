/*
 * Reaches MSRs through read and write routines whose addresses sit in a vector table in kernel
 * state, and turns a faulting instruction address into its resume address through that table's
 * fixup pairs.
 */
#include "kernel/arch/msr.hpp"

#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"

namespace msr {

namespace {

constexpr u64 V_FIXUPS = 70, V_READ = 71, V_WRITE = 72;
constexpr u64 MAX_PAIRS = 32;

using ReadFn = u64 (*)(u64 msr, u64* out);
using WriteFn = u64 (*)(u64 msr, u64 value);

}  // namespace

u64 vector(Kd kd, u64 n) {
    u64 table = kstate::get(kd, layout::VECTORS);
    return table ? kstate::get(table, 8 * n) : 0;
}

bool rd(Kd kd, u32 m, u64* out) {
    auto fn = reinterpret_cast<ReadFn>(vector(kd, V_READ));
    if (fn == nullptr) {
        *out = 0;
        return false;
    }
    return fn(m, out) == 0;
}

bool wr(Kd kd, u32 m, u64 value) {
    auto fn = reinterpret_cast<WriteFn>(vector(kd, V_WRITE));
    return fn != nullptr && fn(m, value) == 0;
}

u64 rd0(Kd kd, u32 m) {
    u64 v = 0;
    return rd(kd, m, &v) ? v : 0;
}

u64 catch_rip(Kd kd, u64 rip) {
    u64 table = vector(kd, V_FIXUPS);
    if (table == 0) return 0;
    // Each pair is 16 bytes, fault address then resume address; a zero fault address ends the
    // list, and 0 means no match.
    for (u64 i = 0; i < MAX_PAIRS; ++i) {
        u64 fault = kstate::get(table, 16 * i);
        if (fault == 0) return 0;
        if (fault == rip) return kstate::get(table, 16 * i + 8);
    }
    return 0;
}

}  // namespace msr
