// Per-CPU records: 32 words per CPU, up to 8 CPUs. The entry assembly
// reaches three of the words through the GS base, so offsets are fixed.
#pragma once
#include "kernel/lib/types.hpp"

namespace cpu {

constexpr u64 MAX = 8;
constexpr u64 APIC_ID = 0x00, ONLINE = 0x08, CURRENT = 0x10, IDLE = 0x18, TICKS = 0x20, SWITCHES = 0x28,
              BOOT_STACK = 0x30, GDT_FRAME = 0x38, IST_TOP = 0x40, BENCH_UNITS = 0x48, BENCH_XOR = 0x58,
              BENCH_TSC = 0x60, BUSY_SWITCHES = 0x68, AP_LOOPS = 0x78, FPU_OWNER = 0x80, SYSRSP = 0x88,
              KSTACK = 0x90, TSS_ADDR = 0x98, SYSCALLS = 0xA0, IDLE_TICKS = 0xA8, STOP_TICK = 0xB0,
              STOP_TSC = 0xB8, STOP_YIELDS = 0xC0, NO_SWITCH = 0xC8,
              // Spin locks this CPU holds right now: while any is, nothing on it may sleep.
              SPINS_HELD = 0xD0;

u64 record(Kd kd, u64 i);
u64 get(Kd kd, u64 i, u64 off);
void set(Kd kd, u64 i, u64 off, u64 value);
u64 add(Kd kd, u64 i, u64 off, u64 v);
void set_lapic(Kd kd, u64 addr);
u64 lapic_base(Kd kd);
u64 count(Kd kd);
u64 register_(Kd kd, u64 lapic_id);
u64 apic_id(Kd kd, u64 i);
u64 here(Kd kd);
// The index the local APIC's id register names.
u64 by_apic(Kd kd);
bool online(Kd kd, u64 i);
void set_online(Kd kd, u64 i, u64 value);
u64 online_count(Kd kd);

}  // namespace cpu
