// The packet filter's boot-time exercises: the self-test cases, the cycle
// benchmark of the receive hook, and the drop-ICMP program with its probe.
#pragma once
#include "kernel/lib/types.hpp"

namespace ebpftest {

constexpr u64 REFUSED = 65535;  // load_run's answer when the verifier refuses
constexpr u64 CASES = 41;
constexpr u64 BENCH_N = 2000;

void selftest(Kd kd);
void bench(Kd kd);
u64 load_drop_icmp(Kd kd);
void drop_probe(Kd kd);

u64 insn(u64 op, u64 dst, u64 src, u64 off, u64 imm);
void put(Kd kd, u64 slot, u64 index, u64 insn);
void expect(Kd kd, const char* name, u64 value, u64 expected);
void ok(Kd kd, const char* name, u64 value);
void bad(Kd kd, const char* name, u64 value, u64 expected);
u64 load_run(Kd kd, u64 slot, u64 count, u64 start, u64 end);
u64 passed(Kd kd);
u64 failed(Kd kd);

}  // namespace ebpftest
