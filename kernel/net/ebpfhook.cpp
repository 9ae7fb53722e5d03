/*
 * Connects loaded eBPF slots to two hooks, XDP and socket, and turns a program's result into a
 * verdict. load verifies a slot's code in place and marks it loaded. attach stores slot + 1 in the
 * hook table, so 0 means none. xdp and sock both call fire, which runs the attached slot over the
 * data window and counts the outcome. A result of 1 drops; any other result, a run error or a
 * switched-off table passes.
 */
#include "kernel/net/ebpfhook.hpp"

#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/net/ebpf.hpp"
#include "kernel/net/ebpfmap.hpp"
#include "kernel/net/ebpfver.hpp"

namespace ebpfhook {

// hk() uses these T_ offsets with kstate, which requires 13 words with attached and test_failures
// at these places.
static_assert(sizeof(HookTable) == 13 * 8);
static_assert(__builtin_offsetof(HookTable, attached) == T_HOOK1 && __builtin_offsetof(HookTable, test_failures) == T_TEST_FAIL);

namespace {

void count(Kd kd, u64 off) { kstate::add(kd, hk(off), 1); }

bool hook_ok(u64 hook) { return hook == HOOK_XDP || hook == HOOK_SOCK; }

// One hook run over [data, data + len) with the hook's attached slot.
u64 fire(Kd kd, u64 hook, u64 data, u64 len) {
    HookTable& t = table(kd);
    // hook is 1 or 2, so hook - 1 indexes attached; a holds slot + 1.
    u64 a = t.attached[hook - 1];
    if (t.on == 0 || a == 0) return PASS;
    if (hook == HOOK_SOCK) count(kd, T_SOCK);
    count(kd, T_SEEN);
    u64 end;
    if (!add_ok(data, len, &end)) end = data;  // no window rather than a wrapped one
    u64 r = ebpf::run(kd, a - 1, data, end);
    // A run error counts as both an abort and a pass, and the frame is kept.
    if (ebpf::err_of(kd) != ebpf::E_NONE) {
        count(kd, T_ABORTS);
        count(kd, T_PASSES);
        return PASS;
    }
    // Only r0 == 1 drops; a program returning 0 or 2 passes.
    if (r == 1) {
        count(kd, T_DROPS);
        return DROP;
    }
    count(kd, T_PASSES);
    return PASS;
}

}  // namespace

HookTable& table(Kd kd) { return *reinterpret_cast<HookTable*>(kd + layout::EBPF_HOOKS); }

// Clears the table, turns the hooks on with none attached, then clears all program slots and maps.
void init(Kd kd) {
    table(kd) = HookTable{};
    table(kd).on = 1;
    ebpf::init(kd);
    ebpfmap::init(kd);
}

u64 hk(u64 offset) { return layout::EBPF_HOOKS + offset; }
u64 hdr(u64 slot) { return ebpf::hat(slot); }
u64 on(Kd kd) { return table(kd).on != 0 ? 1 : 0; }
void set_on(Kd kd, u64 v) { table(kd).on = v; }
u64 seen(Kd kd) { return table(kd).seen; }
u64 drops(Kd kd) { return table(kd).drops; }
u64 passes(Kd kd) { return table(kd).passes; }
u64 aborts(Kd kd) { return table(kd).aborts; }
u64 loaded(Kd kd) { return table(kd).loads; }
u64 failed_loads(Kd kd) { return table(kd).failed_loads; }
u64 sock_runs(Kd kd) { return table(kd).sock_runs; }
u64 staged(Kd kd) { return table(kd).staged; }
void stage(Kd kd, u64 value) { table(kd).staged = value; }

// loaded is cleared before verifying. A slot whose new code fails therefore stays unloaded, and a
// hook still attached to it aborts and passes. Returns 0 on success, the verifier's code on
// failure, or V_LENGTH for a slot past the four.
u64 load(Kd kd, u64 slot, u64 kind, u64 n) {
    if (slot >= ebpf::SLOTS) return ebpfver::V_LENGTH;
    ebpf::SlotHeader& h = ebpf::area(kd).hdr[slot];
    h.loaded = 0;
    u64 e = ebpfver::verify(kd, ebpf::prog_at(kd, slot), n);
    if (e != ebpfver::V_OK) {
        count(kd, T_FAILED);
        return e;
    }
    h.count = n;
    h.kind = kind;
    h.loaded = 1;
    count(kd, T_LOADS);
    return 0;
}

// Detaching from every hook comes first, so no hook fires the cleared slot; only a bad slot
// returns 0.
u64 unload(Kd kd, u64 slot) {
    if (slot >= ebpf::SLOTS) return 0;
    HookTable& t = table(kd);
    for (u64& a : t.attached)
        if (a == slot + 1) a = 0;
    ebpf::SlotHeader& h = ebpf::area(kd).hdr[slot];
    h.loaded = 0;
    h.count = 0;
    h.kind = 0;
    return 1;
}

u64 attach(Kd kd, u64 hook, u64 slot) {
    // Only a loaded slot can be attached, and a new attach replaces the hook's previous slot.
    if (!hook_ok(hook) || slot >= ebpf::SLOTS || ebpf::area(kd).hdr[slot].loaded == 0) return 0;
    table(kd).attached[hook - 1] = slot + 1;
    return 1;
}

u64 detach(Kd kd, u64 hook) {
    if (!hook_ok(hook)) return 0;
    table(kd).attached[hook - 1] = 0;
    return 1;
}

u64 attached(Kd kd, u64 hook) {
    if (!hook_ok(hook)) return NONE;
    u64 a = table(kd).attached[hook - 1];
    // Returns NONE (4) when nothing is attached, otherwise the slot number.
    return a == 0 ? NONE : a - 1;
}
u64 prog_of(Kd kd, u64 hook) { return attached(kd, hook); }

u64 xdp(Kd kd, u64 frame, u64 len) { return fire(kd, HOOK_XDP, frame, len); }
u64 sock(Kd kd, u64 data, u64 len) { return fire(kd, HOOK_SOCK, data, len); }

}  // namespace ebpfhook
