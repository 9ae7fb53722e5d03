// The eBPF hooks: loading and attaching program slots, the receive hook that
// every received frame meets in the network task, and the counters.
#pragma once
#include "kernel/lib/types.hpp"

namespace ebpfhook {

enum : u64 { HOOK_XDP = 1, HOOK_SOCK = 2 };
enum : u64 { DROP = 1, PASS = 2 };
constexpr u64 NONE = 4;  // "no slot attached"

struct HookTable {
    u64 on, seen, drops, passes, aborts, sock_runs, loads, failed_loads;
    u64 attached[2];  // slot + 1, 0 for none
    u64 staged;       // the value the map call's update stores
    u64 test_passes, test_failures;
};
// Offsets for hk().
enum : u64 {
    T_ON = 0, T_SEEN = 8, T_DROPS = 16, T_PASSES = 24, T_ABORTS = 32, T_SOCK = 40, T_LOADS = 48,
    T_FAILED = 56, T_HOOK1 = 64, T_HOOK2 = 72, T_STAGED = 80, T_TEST_PASS = 88, T_TEST_FAIL = 96,
};
HookTable& table(Kd kd);

void init(Kd kd);
u64 hk(u64 offset);
u64 hdr(u64 slot);
u64 on(Kd kd);
void set_on(Kd kd, u64 on);
u64 seen(Kd kd);
u64 drops(Kd kd);
u64 passes(Kd kd);
u64 aborts(Kd kd);
u64 loaded(Kd kd);
u64 failed_loads(Kd kd);
u64 sock_runs(Kd kd);
u64 load(Kd kd, u64 slot, u64 kind, u64 n);
u64 unload(Kd kd, u64 slot);
u64 attach(Kd kd, u64 hook, u64 slot);
u64 detach(Kd kd, u64 hook);
u64 attached(Kd kd, u64 hook);
u64 prog_of(Kd kd, u64 hook);
u64 xdp(Kd kd, u64 frame, u64 len);
u64 sock(Kd kd, u64 data, u64 len);
u64 staged(Kd kd);
void stage(Kd kd, u64 value);

}  // namespace ebpfhook
