// Crash reports: one text of at most 8,191 bytes naming the version, time,
// CPU, process, registers, a symbolised back trace and the log tail, kept
// in a static buffer, copied with a checksum into a fixed RAM window (kernel
// reports) and written to /var/crash on the native file system.
#pragma once
#include "kernel/lib/types.hpp"

namespace crash {

constexpr u64 BUF_BYTES = 8192, MAX_LEN = 8191, STR_MAX = 512, PATH_BYTES = 48, LOG_LINES = 50;
// Reports of the host's root and the kernel's own are "/var/crash/<s>.txt",
// further ones of the same second "<s>-1.txt", "<s>-2.txt" ...; a user's
// (a container counting as one) go to a directory of its own,
// "/var/crash/u<uid>" or "/var/crash/c<container>", which keeps its newest
// USER_REPORTS. No report ever takes the name of a file that exists.
constexpr u64 USER_REPORTS = 8;
// Room for a directory entry, whatever the volume's entry size.
constexpr u64 ENTRY_BYTES = 512, GONE_BYTES = 96;
constexpr u64 KIND_UD = 1, KIND_FS_LOCKED = 2;
constexpr u64 UNMAPPED = 0x700000000000ull;
// Whose write a report is: a task slot, or the kernel's own.
constexpr u64 KERNEL = ~0ull;

// The RAM copy: magic "OSPANIK1", length, FNV-1a checksum, reserved, text.
constexpr u64 RAM_BASE = 0x96000, RAM_END = 0x98020, RAM_TEXT = 0x20;
constexpr u64 RAM_MAGIC = 0x314B494E4150534Full;

struct State {
    u8 buf[BUF_BYTES];
    u64 length, written, attempts, failures, marker;
    char last[PATH_BYTES];
    u64 owner;              // CPU + 1 building a report, 0 none
    u8 entry[ENTRY_BYTES];  // a directory entry being looked at
    char gone[GONE_BYTES];  // the path of a user's report that makes room
};

State& state(Kd kd);

u64 kern_bericht(Kd kd, u64 regs, u64 rip, u64 cs, u64 rflags, u64 rsp, u64 ss, u64 err, u64 cr2, u64 vector,
                 u64 trace, u64 trace_count);
u64 prog_bericht(Kd kd, u64 regs, u64 rip, u64 cs, u64 rflags, u64 rsp, u64 ss, u64 err, u64 cr2, u64 vector,
                 u64 slot, u64 pid, const char* name, u64 trace, u64 trace_count);
// Writes the report as the write of task slot's process (KERNEL: the
// kernel's own); 1 when it was stored whole.
u64 ablegen(Kd kd, u64 slot);
u64 filename(Kd kd);
void melden(Kd kd, bool ok, u64 n);
void header(Kd kd, u64 kind, u64 cpu, u64 pid, const char* name);
void register_(Kd kd, u64 regs, u64 rip, u64 cs, u64 rflags, u64 rsp, u64 ss, u64 err, u64 cr2, u64 vector);
void spur(Kd kd, u64 trace, u64 count);
void protokoll(Kd kd, u64 n);

void p_ch(Kd kd, u64 b);
void p_str(Kd kd, const char* s);
void p_dec(Kd kd, u64 v);
void p_hex(Kd kd, u64 v, u64 digits);
void p_nl(Kd kd);
void p_addr(Kd kd, u64 addr);

void init(Kd kd);
u64 open(Kd kd);
u64 brand_delete(Kd kd);
u64 last_file(Kd kd);
u64 geschrieben(Kd kd);
u64 versucht(Kd kd);
u64 gescheitert(Kd kd);

void knall(Kd kd, u64 kind);
void knall_a(u64 kind);
void knall_b(u64 kind);
void knall_c(u64 kind);

// The RAM copy across a restart.
void ram_sichern(Kd kd);
void ram_loeschen();
u64 ram_sum(u64 addr, u64 len);
u64 ram_retten(Kd kd);
// Host tests put the window into their own memory; 0 returns to RAM_BASE.
void use_window(u64 addr);
u64 window();

}  // namespace crash
