// The SMEP and SMAP guard: ring 0 may not execute user pages, and touches
// user memory only inside an access window (guard::stac ... guard::clac).
#pragma once
#include "kernel/lib/types.hpp"

namespace guard {

// Option bits from the command line.
constexpr u64 OPT_NOSMEP = 0x1;
constexpr u64 OPT_NOSMAP = 0x2;
constexpr u64 OPT_SMAPRAW = 0x4;  // run the SMAP provocation test
constexpr u64 OPT_SMEPRAW = 0x8;  // run the SMEP provocation test

// CPUID (7, 0) EBX bits.
constexpr u64 LEAF7_SMEP = 1ull << 7;
constexpr u64 LEAF7_SMAP = 1ull << 20;

void parse(Kd kd, u64 cmd);
bool want(Kd kd, u64 mask);
u64 find(u64 text, const char* word, u64 length);
u64 leaf7_ebx();
bool cpu_has_smep();
bool cpu_has_smap();
u64 cr4();
void cr4_set(u64 value);

// Boot CPU: switches on what is wanted and present and records the choice.
void apply(Kd kd);
// Application processor: takes the boot CPU's choice; counts the CPU when
// its CR4 kept the bits.
void apply_here(Kd kd);
bool smep_on(Kd kd);
bool smap_on(Kd kd);

// The access window. Windows do not nest: open immediately before the user
// access, close immediately after, on every path.
void stac(Kd kd);
void clac(Kd kd);
u64 windows(Kd kd);
u64 aps(Kd kd);

// A new frame whose first byte is byte, made a writable user page in the
// current tables; 0 when a frame or the page table is missing.
u64 open_page(Kd kd, u64 byte);
void raw_read(Kd kd);
void raw_exec(Kd kd);
void report(Kd kd);
void report_aps(Kd kd);
u64 yesno(u64 flag);

// From the trap dispatcher, for a ring-0 page fault: true when it is the
// fault a provocation test provoked on purpose; the frame then resumes at
// the probe's failure exit.
bool catch_fault(Kd kd, u64 frame);

}  // namespace guard
