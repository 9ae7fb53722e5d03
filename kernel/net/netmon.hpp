// The traffic monitor: payload bytes of the socket calls and whole frames of
// the card, per socket, per task and per program; frames of no socket are
// summed as unattributed octets.
#pragma once
#include "kernel/lib/types.hpp"

namespace netmon {

// NAME includes the terminating zero, so stored base names keep at most 23 bytes.
constexpr u64 TASKS = 32, SOCKETS = 16, PROGRAMS = 24, COUNTERS = 6, NAME = 24, SOCK_WORDS = 12;
// Mode bits, set by parse from the command line; M_OFF leaves the monitor off from init onward.
enum : u64 { M_OFF = 1, M_SHARE = 2, M_NOSHARE = 4, M_BENCH = 32 };
// Counter indices shared by TaskRec and ProgRec: payload counts socket-call bytes, while octets
// and frames count whole card frames.
enum : u64 { PAY_OUT, PAY_IN, OCT_OUT, OCT_IN, FRAMES_OUT, FRAMES_IN };
// Words of a socket record.
enum : u64 { W_ALIVE, W_OWNER, W_PID, W_KIND, W_LPORT, W_PEER, W_PPORT, W_OPENED, W_PAY_OUT, W_PAY_IN, W_OCT_OUT,
             W_OCT_IN };

// cache_port, cache_kind and cache_sock form the one-entry socket cache of find_sock; bench_frame
// holds the frame that bench builds.
struct State {
    u64 on, mode, lookups, hits, misses, sys_out, sys_in, cache_port, cache_kind, cache_sock, cache_hits,
        cache_scans;
    u8 bench_frame[1514];
};
// program is the ProgRec slot + 1, 0 when none; id is the value that task_clear records.
struct TaskRec {
    u64 c[COUNTERS];
    u64 id, program;
    char name[NAME];
};
struct SockRec {
    u64 w[SOCK_WORDS];
};
// rolled keeps each counter's value at the last roll, so roll can return the difference.
struct ProgRec {
    u64 c[COUNTERS];
    u64 used;
    char name[NAME];
    u64 rolled[COUNTERS];
};

State& state(Kd kd);
TaskRec& tat(Kd kd, u64 task);
SockRec& sat(Kd kd, u64 sock);
ProgRec& pat(Kd kd, u64 prog);

void parse(Kd kd, u64 cmd);
void init(Kd kd, u64 mode);
u64 on(Kd kd);
void set_on(Kd kd, u64 v);
u64 mode_word(Kd kd);
void set_mode_word(Kd kd, u64 v);
u64 lookups(Kd kd);
u64 hits(Kd kd);
u64 misses(Kd kd);
u64 cache_hits(Kd kd);
u64 sys_octets(Kd kd, u64 dir);
void frame_seen(Kd kd, const u8* frame, u64 len, bool outgoing);
u64 local_port(const u8* frame, u64 len, bool outgoing, u64* kind);
u64 find_sock(Kd kd, u64 port, u64 kind);
u64 cache_ok(Kd kd, u64 sock, u64 port, u64 kind);
void sock_open(Kd kd, u64 sock, u64 task, u64 pid, u64 kind);
void sock_gone(Kd kd, u64 sock);
u64 sget(Kd kd, u64 sock, u64 w);
void sset(Kd kd, u64 sock, u64 w, u64 v);
u64 sock_alive(Kd kd, u64 sock);
u64 sock_owner(Kd kd, u64 sock);
void pay_out(Kd kd, u64 sock, u64 n);
void pay_in(Kd kd, u64 sock, u64 n);
u64 tget(Kd kd, u64 task, u64 c);
void tadd(Kd kd, u64 task, u64 c, u64 v);
void task_clear(Kd kd, u64 task, u64 id);
u64 task_pid(Kd kd, u64 task);
void name_set(Kd kd, u64 task, const char* path);
u64 name_at(Kd kd, u64 task, u64 i);
u64 prog_of(Kd kd, u64 task);
u64 prog_slot(Kd kd, const char* text, u64 start);
u64 pget(Kd kd, u64 prog, u64 c);
u64 prog_used(Kd kd, u64 prog);
u64 prog_name_at(Kd kd, u64 prog, u64 i);
u64 roll(Kd kd, u64 prog, u64 c);
u64 bench(Kd kd, u64 turns, bool with_socket);
void report(Kd kd);

}  // namespace netmon
