// Argon2id (RFC 9106, version 0x13) for the encrypted volume, with the lanes
// of every slice spread over short-lived worker tasks (kind 9): the caller
// fills lane 0 and every lane no worker took, workers fill the others. The
// tag is the same bit for bit as on one CPU.
#pragma once
#include "kernel/lib/types.hpp"

namespace kargon {

constexpr u64 JOBS = 8;

// Job words.
namespace j {
constexpr u64 lane = 0, state = 1, addr_block = 2, work_block = 3, cpu = 4, memory = 5, pass = 6, slice = 7,
              lanes = 8, lane_len = 9, seg_len = 10, total = 11, passes = 12, type = 13;
constexpr u64 FIELDS = 14;
constexpr u64 IDLE = 0, READY = 1, DONE = 2;
}  // namespace j

// Statistics words.
namespace st {
constexpr u64 parallel = 0, cpus = 1, lanes = 2, cycles = 3, runs = 4, segments = 5;
constexpr u64 FIELDS = 6;
}  // namespace st

constexpr u64 BAD_JOB_EXIT = 251;

void init(Kd kd);
void report(Kd kd);
u64 argon2id_par(Kd kd, u64 pass, u64 passlen, u64 salt, u64 saltlen, u64 t, u64 m, u64 p, u64 memory, u64 out,
                 u64 outlen);
u64 kerne_genutzt(Kd kd);
u64 want_parallel(Kd kd, u64 p);
u64 para_moeglich(Kd kd);
u64 parallel_slice(Kd kd, u64 memory, u64 pass, u64 slice, u64 p, u64 lane_len, u64 seg_len, u64 total, u64 t,
                   u64 type, u64 addr_block, u64 work_block);
[[noreturn]] void spur_body(Kd kd, u64 task);
// One job's segment (steps of the worker body short of ending the task);
// false for a job index above 7, which touches nothing.
bool spur_fill(Kd kd, u64 job);

// The "argonbench" stage: one derivation serial and one parallel, their
// tags compared and their cycle counts printed.
void bench(Kd kd);

u64 job(Kd kd, u64 i);
u64 jget(Kd kd, u64 i, u64 field);
void jset(Kd kd, u64 i, u64 field, u64 value);
u64 g(Kd kd, u64 field);
void s(Kd kd, u64 field, u64 value);

}  // namespace kargon
