// The energy monitor: every few ticks a sample takes the battery's present
// rate, learns the floor rate of idle samples and hands the rate above it to
// the tasks and programs that ran, in proportion to their run ticks.
#pragma once
#include "kernel/lib/types.hpp"

namespace pmon {

constexpr u64 SCALARS = 39, TASKS = 32, PROGRAMS = 16, BUCKETS = 11, RING = 256, NAME_BYTES = 24;
constexpr u64 ROW_SYSTEM = 14, ROW_OTHER = 15;

// Scalar indexes.
namespace s {
constexpr u64 on = 0, flags = 1, samples = 2, last_sample = 3, hz = 4, rate = 5, unit = 6, rateok = 7, base = 8,
              baseok = 9, basen = 10, base_sum = 11, base_min = 12, attrib = 13, busy = 14, idle = 15, proce = 16,
              syse = 17, ac_rate = 18, ac_rate_ok = 19, dc_rate = 20, dc_rate_ok = 21, health = 22, healthok = 23,
              minutes = 24, cost = 25, costn = 26, misses = 27, day_start = 28, ring_head = 29, interval = 30,
              rate_max = 31, rate_min = 32, days = 33, windows = 34, flushed = 35, orphans = 36, armed = 37;
}
// Option bits of the flags scalar.
namespace flag {
constexpr u64 nopowermon = 1, fast = 2, nofloor = 4, say = 8;
}

void parse(Kd kd, u64 cmd);
void init(Kd kd, u64 flags);
void arm(Kd kd);
void tick(Kd kd);
void sample(Kd kd);
// At task exit: the task's run ticks since the last sample go to its program.
void flush(Kd kd, u64 slot);
void task_clear(Kd kd, u64 slot, u64 pid);
void name_set(Kd kd, u64 slot, const char* path);
void roll_day(Kd kd);
void reset_window(Kd kd);
bool on(Kd kd);
void set_on(Kd kd, u64 value);
u64 mode_word(Kd kd);

// Accessors: every index is checked; outside them they answer 0.
u64 scalar(Kd kd, u64 i);
void set_scalar(Kd kd, u64 i, u64 value);
u64 tget(Kd kd, u64 slot, u64 j);
u64 task_pid(Kd kd, u64 slot);
bool task_alive(Kd kd, u64 slot);
u64 name_at(Kd kd, u64 slot, u64 i);
u64 prog_get(Kd kd, u64 row, u64 j);
u64 prog_name_at(Kd kd, u64 row, u64 i);
bool prog_used(Kd kd, u64 row);
u64 bucket_at(Kd kd, u64 i, u64 j);
u64 sample_rate(Kd kd, u64 i);
u64 sample_tick(Kd kd, u64 i);
u64 wigapp(Kd kd);
u64 wighalt(Kd kd);
void report(Kd kd);
u64 prog_row(Kd kd, u64 slot);

}  // namespace pmon
