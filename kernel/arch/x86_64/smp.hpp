// Application-processor start-up and the SMP stage: the CPU probe, the
// INIT/SIPI start of each AP through the start code at 0x8000, the AP's own
// descriptor tables and per-CPU set-up, the phase word that drives all CPUs
// through the SMP self-tests, and the APs joining the scheduler.
#pragma once
#include "kernel/lib/types.hpp"

namespace smp {

// Option bits.
constexpr u64 OPT_NOSMP = 0x1, OPT_NOLOCK = 0x2, OPT_SMPLONG = 0x4, OPT_NOLOCKALL = 0x8, OPT_FSRACE = 0x10,
              OPT_FSBLIND = 0x20, OPT_LOGRACE = 0x40;

// Fields of the SMP block (byte offsets into layout::SMP_AREA).
constexpr u64 S_PHASE = 0x00, S_DONE = 0x08, S_ATTEMPTED = 0x10, S_FAILED = 0x18, S_TRAMPOLINE = 0x20,
              S_MODE = 0x28, S_JOINED = 0x30, S_PROBED = 0x38, S_STRESS = 0x40, S_BENCH_UNITS = 0x48,
              S_BENCH_NEXT = 0x50, S_BENCH_T0 = 0x58, S_BENCH_T1 = 0x60, S_FRAME_DUPS = 0x68,
              S_FS_READS = 0x70, S_FS_BLIND = 0x78, S_GLYPH_DRAWS = 0x80, S_FRAME_TABLE = 0x100,
              S_FS_EXPECTED = 0x500, S_FS_ERRORS = 0x540, S_RACE = 0x580, S_GLYPH_PASS = 0x5C0,
              S_GLYPH_TOTAL = 0x600, S_GLYPH_EXPECTED = 0x640, S_END = 0x680;

// The start code's parameter block and where the code goes.
constexpr u64 AP_BASE = 0x8000, AP_PARAM = 0x8F00;
constexpr u64 P_CR3 = 0x00, P_STACK = 0x08, P_ENTRY = 0x10, P_KDATA = 0x18, P_CPU = 0x20, P_FLAG = 0x28;
constexpr u64 V_SMP_VECTORS = 65, V_AP_MAIN = 66;
constexpr u64 SV_START = 0, SV_END = 1, SV_BASE = 2, SV_PARAM = 3, SV_GDT = 4;
constexpr u64 START_CODE_BYTES = 0xB6;

// One AP's memory: 17 frames of stack (the lowest the guard page).
constexpr u64 STACK_FRAMES = 17;
constexpr u64 STACK_RUN = STACK_FRAMES * 4096;
constexpr u64 GUARD_PATTERN = 0xC0DEFACEC0DEFACEull;
constexpr u64 GDT_POINTER = 0x40, TSS_OFFSET = 0x80;

// Phases.
constexpr u64 PH_BENCH = 1, PH_STRESS = 2, PH_FRAMES = 3, PH_JOIN = 4, PH_FSRACE = 5, PH_LOGRACE = 6,
              PH_GLYPH_FIRST = 7, PH_FRAME_FIRST = 64;
constexpr u64 PHASE_WAIT = 4000000000ull;
// What a CPU runs for a phase.
enum class Body : u64 { none, bench, stress, frames, join, fsrace, lograce, glyph };
Body body_for(u64 phase);

constexpr u64 BENCH_UNITS = 12, STRESS_ROUNDS = 1500, FRAMES_EACH = 16, FRAME_PASSES = 8, LOG_LINES = 10000,
              GRINDERS = 8, FS_READS = 20000, GLYPH_DRAWS = 40,
              GLYPH_PASSES = 25;

// Options.
void parse(Kd kd, u64 cmd);
u64 mode_of(u64 cmd);
u64 find(u64 text, const char* word, u64 len);
u64 mode(Kd kd);
bool on(Kd kd, u64 mask);

// Accessors.
u64 sp(Kd kd, u64 off);
u64 sget(Kd kd, u64 off);
void sset(Kd kd, u64 off, u64 v);
u64 at(u64 table, u64 i);
u64 tv(u64 table, u64 i);
u64 yes(bool v);

// Start-up.
u64 probe(Kd kd);
// The boot CPU first, then the MADT's other processors in table order.
u64 register_all(Kd kd, u64 boot_id, u64 n);
u64 present(Kd kd);
void udelay(Kd kd, u64 us);
u64 pauses_for(u64 tsc_hz, u64 us, u64* cycles);
void wake(Kd kd, u64 apic_id, u64 vector);
void start(Kd kd);
void one(Kd kd, u64 cpu, u64 param, u64 base);
void fill_common(u64 param, u64 cr3, u64 kd, u64 entry);
void fill_one(u64 param, u64 stack_top, u64 cpu);
void tables(Kd kd, u64 cpu);
// The GS self-test of an AP: with the lie switch on, a wrong base first.
void gs_test(Kd kd, u64 cpu);
[[noreturn]] void ap_main(Kd kd, u64 cpu);
[[noreturn]] void phases(Kd kd, u64 cpu);
void run_phase(Kd kd, u64 cpu, u64 phase);
void run_body(Kd kd, u64 cpu, u64 phase);
[[noreturn]] void scheduler_core(Kd kd, u64 cpu);
u64 frueh_start(Kd kd);
void wache_malen(u64 first, u64 end);
u64 wache_brueche(Kd kd);
u64 stack_base(u64 cpu);
void stack_base_set(u64 cpu, u64 base);

// The SMP stage and its self-tests.
void stage(Kd kd);
void bench(Kd kd);
void stress(Kd kd);
void frames(Kd kd);
u64 frames_pass(Kd kd, u64 wanted, u64 pass);
u64 frames_check(Kd kd, u64 wanted, u64* zero, u64* freed, bool free_them);
void fsrace(Kd kd);
void zeichenrennen(Kd kd);
void lograce(Kd kd);
void schedule_demo(Kd kd);
void locks(Kd kd);
void bench_core(Kd kd, u64 cpu);
void stress_core(Kd kd, u64 cpu);
void frames_core(Kd kd, u64 cpu);
void lograce_core(Kd kd, u64 cpu);
void fsrace_core(Kd kd, u64 cpu);
void grace_core(Kd kd, u64 cpu);
u64 grind(u64 steps);
u64 step_size(Kd kd);
u64 lost_of(u64 want, u64 got);
u64 ms_of(u64 cycles, u64 tsc_hz);
u64 frames_zero();
u64 frames_freed();

}  // namespace smp
