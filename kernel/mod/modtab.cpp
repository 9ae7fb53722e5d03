/*
 * Keeps a grid of function addresses, SPACES by OPS words at `layout::MODUL_OPS` in kernel state,
 * which `bind` writes and `op` reads. `module::status` holds two counters: `filled`, raised when a
 * zero cell gets a value and lowered by `unbind`, and `bind_rejects`. `clear_slot` empties one
 * space, and `clear_range` drops every cell whose address lies in a given byte range.
 */
#include "kernel/mod/modtab.hpp"

#include "kernel/lib/layout.hpp"
#include "kernel/mod/module.hpp"

namespace modtab {

namespace {

// Does no bounds check; every caller tests space and op first.
u64& slot(Kd kd, u64 space, u64 op) { return reinterpret_cast<u64*>(kd + layout::MODUL_OPS)[space * OPS + op]; }

void unbind(Kd kd, u64 space, u64 op) {
    u64& s = slot(kd, space, op);
    if (s != 0) {
        module::Status& st = module::status(kd);
        // Never lowers `filled` below zero.
        if (st.filled != 0) --st.filled;
    }
    s = 0;
}

}  // namespace

void init(Kd kd) {
    clear_slot(kd, 0);
    clear_slot(kd, 1);
    module::status(kd).filled = 0;
    module::status(kd).bind_rejects = 0;
}

u64 bind(Kd kd, u64 space, u64 op, u64 fn) {
    module::Status& st = module::status(kd);
    // Reason codes, checked in order: 1 for a bad space, 2 for a bad op, 3 for a null function.
    u64 why = space >= SPACES ? 1 : op >= OPS ? 2 : fn == 0 ? 3 : 0;
    if (why != 0) {
        ++st.bind_rejects;
        return why;
    }
    u64& s = slot(kd, space, op);
    // Rebinding a cell that is already set leaves `filled` unchanged.
    if (s == 0) ++st.filled;
    s = fn;
    return 0;
}

u64 op(Kd kd, u64 space, u64 op) { return space < SPACES && op < OPS ? slot(kd, space, op) : 0; }
bool have(Kd kd, u64 space) { return op(kd, space, 0) != 0; }

u64 count(Kd kd, u64 space) {
    if (space >= SPACES) return 0;
    u64 n = 0;
    for (u64 i = 0; i < OPS; ++i) n += slot(kd, space, i) != 0 ? 1 : 0;
    return n;
}

u64 filled(Kd kd) { return module::status(kd).filled; }
u64 bind_rejects(Kd kd) { return module::status(kd).bind_rejects; }

void clear_slot(Kd kd, u64 space) {
    if (space >= SPACES) return;
    for (u64 i = 0; i < OPS; ++i) unbind(kd, space, i);
}

u64 clear_range(Kd kd, u64 base, u64 bytes) {
    u64 n = 0;
    for (u64 sp = 0; sp < SPACES; ++sp)
        for (u64 i = 0; i < OPS; ++i) {
            u64 fn = slot(kd, sp, i);
            // With fn >= base checked first, the unsigned `fn - base < bytes` cannot wrap; zero
            // cells match only when base is 0.
            if (fn >= base && fn - base < bytes) {
                unbind(kd, sp, i);
                ++n;
            }
        }
    return n;
}

}  // namespace modtab
