// The kernel log: a ring of 510 tagged messages in kdata, kept from one
// level on and echoed to the serial line from another, read back as
// formatted lines by sequence number.
#pragma once
#include "kernel/lib/types.hpp"

namespace klog {

constexpr u64 DEBUG = 0, INFO = 1, WARN = 2, ERROR = 3;

constexpr u64 SLOTS = 510;
constexpr u64 SLOT_SIZE = 128;
constexpr u64 TAG_MAX = 8;
constexpr u64 TEXT_MAX = 88;

void init(Kd kd);

// Writers. Tag and text are NUL-terminated; null stands for empty.
void say(Kd kd, u64 level, const char* tag, const char* text);
void sayn(Kd kd, u64 level, const char* tag, const char* text, u64 n);
void sayh(Kd kd, u64 level, const char* tag, const char* text, u64 n);
void say2(Kd kd, u64 level, const char* tag, const char* text, u64 a, u64 b);
// kind: 0 text only, 1 one decimal, 2 one hex, 3 two decimals.
void emit(Kd kd, u64 level, const char* tag, const char* text, u64 kind, u64 a, u64 b);

u64 seq(Kd kd);
u64 kept(Kd kd);
u64 first_seq(Kd kd);
u64 lost(Kd kd);
u64 filtered(Kd kd);
u64 min_level(Kd kd);
void set_min(Kd kd, u64 level);
u64 ser_level(Kd kd);
void set_ser(Kd kd, u64 level);
bool ready(Kd kd);

// Messages are kept from `kept` on and echoed to the serial line from `echoed` on.
void set_levels(Kd kd, u64 kept, u64 echoed);
u64 kept_level(Kd kd);
u64 echo_level(Kd kd);
// "logdebug", "logquiet", "logall": sets both levels and returns true.
bool mode_parse(Kd kd, const char* word);

// The formatted line of entry s into buf (at most cap bytes, no NUL);
// 0 when s is not held (never written, overwritten, or being written).
u64 line_at(Kd kd, u64 s, u8* buf, u64 cap);
// The newest n held entries to the serial line, oldest first.
void dump_tail(Kd kd, u64 n);

// Fields of slot (index mod 510); the ring index is the sequence number minus one.
u64 e_seq(Kd kd, u64 index);
u64 e_ns(Kd kd, u64 index);
u64 e_pid(Kd kd, u64 index);
u64 e_core(Kd kd, u64 index);
u64 e_level(Kd kd, u64 index);
u64 e_len(Kd kd, u64 index);
u64 e_src(Kd kd, u64 index);
u64 e_text(Kd kd, u64 index);
char level_char(u64 level);

bool streq(const char* a, const char* b);
bool streq_n(const char* a, const char* b, u64 n);

// The SMP log test: entries that name their CPU, and the check of them.
void race_line(Kd kd, u64 a, u64 b);
u64 verify(Kd kd);
u64 first_num(const u8* text, u64 len);
// Nanoseconds spent on n filtered messages; 0 when the clock went backwards.
u64 bench(Kd kd, u64 n);

// Where a message comes from: time stamp, writer's pid.
u64 now_ns(Kd kd);
u64 pid_here(Kd kd);

}  // namespace klog
