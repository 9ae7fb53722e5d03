/*
 * Attributes network traffic to sockets, tasks and programs; every record lives in kernel state at
 * fixed layout offsets. frame_seen parses each card frame for its local TCP/UDP port or ICMP echo,
 * finds the owning socket through a one-entry cache or a linear scan, and adds octets and a frame
 * to that socket and, through tadd, to its task and the task's program. Socket-call payload bytes
 * take the same path through pay_out and pay_in. Frames that match no socket only grow the
 * unattributed sys_out/sys_in sums. init must run first, since it zeroes the whole region and sets
 * the mode.
 */
#include "kernel/net/netmon.hpp"

#include "kernel/arch/x86_64/apic.hpp"
#include "kernel/cmdline.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/serial.hpp"
#include "kernel/time/time.hpp"

namespace netmon {

namespace {

// Socket kinds compared against W_KIND and returned by local_port; kind 0 means the frame cannot
// be attributed.
constexpr u64 KIND_TCP = 1, KIND_UDP = 2, KIND_ECHO = 3;
// One past the last socket index, so NONE can never name a record.
constexpr u64 NONE = SOCKETS;
constexpr u64 BENCH_TURNS = 65536;

// Counters are added to from several CPUs at once.
void bump(u64& w, u64 v) { kstate::add(reinterpret_cast<u64>(&w), 0, v); }
u64 ticks(Kd kd) { return kstate::get(kd, layout::TICKS); }

// Big-endian 16-bit read: bytes 0x08 0x00 give 0x0800.
u64 be16(const u8* p) { return u64{p[0]} << 8 | p[1]; }

// Base names are compared and stored over at most 23 bytes.
u64 base_len(const char* name) {
    // Stops at NAME - 1, so a stored name always keeps a trailing zero: a 30-byte name counts as
    // 23.
    u64 n = 0;
    while (n < NAME - 1 && name[n] != 0) ++n;
    return n;
}

void put_name(char* dst, const char* src) {
    u64 n = base_len(src);
    // Zero-fills every byte past n, which gives name_same its terminator at index n.
    for (u64 i = 0; i < NAME; ++i) dst[i] = i < n ? src[i] : 0;
}

// Equal only when the first n bytes match and the stored name ends right there, so "sh" does not
// match a stored "shell".
bool name_same(const char* stored, const char* text) {
    u64 n = base_len(text);
    for (u64 i = 0; i < n; ++i)
        if (stored[i] != text[i]) return false;
    return stored[n] == 0;
}

}  // namespace

// The state record must end before the task table begins.
static_assert(sizeof(State) <= layout::NETMON_TASKS - layout::NETMON_STATE);
// Fixed sizes: 6 counters + id + program + 24 name bytes = 88; 12 words = 96; 6 counters + used +
// 24 name bytes + 6 rolled = 128.
static_assert(sizeof(TaskRec) == 88 && sizeof(SockRec) == 96 && sizeof(ProgRec) == 128);
State& state(Kd kd) { return *reinterpret_cast<State*>(kd + layout::NETMON_STATE); }
// The index is reduced modulo the table size, so an out-of-range index lands on another record
// instead of leaving the table; the checked accessors below reject such indices before calling
// these.
TaskRec& tat(Kd kd, u64 task) { return reinterpret_cast<TaskRec*>(kd + layout::NETMON_TASKS)[task % TASKS]; }
SockRec& sat(Kd kd, u64 sock) { return reinterpret_cast<SockRec*>(kd + layout::NETMON_SOCKETS)[sock % SOCKETS]; }
ProgRec& pat(Kd kd, u64 prog) { return reinterpret_cast<ProgRec*>(kd + layout::NETMON_PROGRAMS)[prog % PROGRAMS]; }

// With no command line (cmd 0) the mode stays 0 and the monitor is on. "noshare" itself contains
// "share", so M_SHARE is tested only when M_NOSHARE is clear.
void parse(Kd kd, u64 cmd) {
    u64 mode = 0;
    if (cmd != 0) {
        if (cmdline::find(cmd, "nonetmon", 8)) mode |= M_OFF;
        if (cmdline::find(cmd, "noshare", 7)) mode |= M_NOSHARE;
        if (!(mode & M_NOSHARE) && cmdline::find(cmd, "share", 5)) mode |= M_SHARE;
        if (cmdline::find(cmd, "netmonbench", 11)) mode |= M_BENCH;
    }
    init(kd, mode);
}

void init(Kd kd, u64 mode) {
    // One pass zeroes state, task, socket and program records alike, 8 bytes at a time, from
    // NETMON_STATE up to NETMON_END.
    for (u64 a = layout::NETMON_STATE; a < layout::NETMON_END; a += 8) kstate::set(kd, a, 0);
    state(kd).mode = mode;
    state(kd).on = (mode & M_OFF) ? 0 : 1;
}

u64 on(Kd kd) { return state(kd).on; }
void set_on(Kd kd, u64 v) { state(kd).on = v; }
u64 mode_word(Kd kd) { return state(kd).mode; }
void set_mode_word(Kd kd, u64 v) { state(kd).mode = v; }
u64 lookups(Kd kd) { return state(kd).lookups; }
u64 hits(Kd kd) { return state(kd).hits; }
u64 misses(Kd kd) { return state(kd).misses; }
u64 cache_hits(Kd kd) { return state(kd).cache_hits; }
u64 sys_octets(Kd kd, u64 dir) { return dir == 0 ? state(kd).sys_out : state(kd).sys_in; }

// Needs at least 34 bytes (14 Ethernet + 20 IP) and EtherType 0x0800. h is IHL times 4, and len
// must cover 4 bytes past it for both ports. The local port is the source port when outgoing and
// the destination port when incoming: with IHL 5 an outgoing frame reads bytes 34-35. ICMP returns
// port 0 with KIND_ECHO, and any other protocol gives kind 0.
u64 local_port(const u8* f, u64 len, bool outgoing, u64* kind) {
    *kind = 0;
    if (len < 34 || be16(f + 12) != 0x0800) return 0;
    const u8* ip = f + 14;
    u64 h = u64{ip[0] & 0x0Fu} * 4;
    if (h < 20 || len < 14 + h + 4) return 0;
    u64 proto = ip[9];
    if (proto == 6 || proto == 17) {
        *kind = proto == 6 ? KIND_TCP : KIND_UDP;
        return be16(ip + h + (outgoing ? 0 : 2));
    }
    if (proto == 1) *kind = KIND_ECHO;
    return 0;
}

// A socket matches when it is alive, of the same kind and bound to the same local port.
u64 cache_ok(Kd kd, u64 sock, u64 port, u64 kind) {
    if (sock >= SOCKETS) return 0;
    const SockRec& r = sat(kd, sock);
    return r.w[W_ALIVE] != 0 && r.w[W_KIND] == kind && r.w[W_LPORT] == port ? 1 : 0;
}

// The cache keeps the last socket the scan found for a port and kind, and it is checked again with
// cache_ok on every use because that socket may have closed or been rebound since. Echo frames
// carry no port, so they are attributed only when exactly one live echo socket exists. The scan
// takes the lowest matching index.
u64 find_sock(Kd kd, u64 port, u64 kind) {
    State& s = state(kd);
    if ((kind == KIND_TCP || kind == KIND_UDP) && port != 0) {
        if (s.cache_port == port && s.cache_kind == kind && cache_ok(kd, s.cache_sock, port, kind)) {
            bump(s.cache_hits, 1);
            return s.cache_sock;
        }
        // cache_scans counts cache misses, whether or not the scan that follows finds a socket.
        bump(s.cache_scans, 1);
    }
    if (kind == KIND_ECHO) {
        u64 found = NONE, count = 0;
        for (u64 i = 0; i < SOCKETS; ++i)
            if (sat(kd, i).w[W_ALIVE] != 0 && sat(kd, i).w[W_KIND] == KIND_ECHO) {
                found = i;
                ++count;
            }
        return count == 1 ? found : NONE;
    }
    if (port == 0) return NONE;
    for (u64 i = 0; i < SOCKETS; ++i) {
        if (!cache_ok(kd, i, port, kind)) continue;
        s.cache_port = port;
        s.cache_kind = kind;
        s.cache_sock = i;
        return i;
    }
    return NONE;
}

void frame_seen(Kd kd, const u8* frame, u64 len, bool outgoing) {
    State& s = state(kd);
    // Counters use atomic adds because frames arrive on several CPUs. Monitoring off, or an empty
    // frame, records nothing.
    if (s.on == 0 || len == 0) return;
    bump(s.lookups, 1);
    u64 kind = 0;
    u64 port = local_port(frame, len, outgoing, &kind);
    u64 sock = kind == 0 ? NONE : find_sock(kd, port, kind);
    if (sock == NONE) {
        bump(s.misses, 1);
        // Unattributed frames add their full length to the system sum for their direction.
        bump(outgoing ? s.sys_out : s.sys_in, len);
        return;
    }
    bump(s.hits, 1);
    // An unowned socket gives owner TASKS; tadd ignores that, while the socket's own octet word
    // still grows.
    u64 owner = sock_owner(kd, sock);
    bump(sat(kd, sock).w[outgoing ? W_OCT_OUT : W_OCT_IN], len);
    tadd(kd, owner, outgoing ? OCT_OUT : OCT_IN, len);
    tadd(kd, owner, outgoing ? FRAMES_OUT : FRAMES_IN, 1);
}

void sock_open(Kd kd, u64 sock, u64 task, u64 pid, u64 kind) {
    if (sock >= SOCKETS) return;
    SockRec& r = sat(kd, sock);
    r.w[W_ALIVE] = 1;
    // The owner is stored as task + 1 so that 0 means no owner; a task index of TASKS or more is
    // stored as unowned.
    r.w[W_OWNER] = task < TASKS ? task + 1 : 0;
    r.w[W_PID] = pid;
    r.w[W_KIND] = kind;
    r.w[W_OPENED] = ticks(kd);
}

void sock_gone(Kd kd, u64 sock) {
    // Zeroing all twelve words stops the socket from matching and restarts its counters.
    if (sock < SOCKETS) sat(kd, sock) = SockRec{};
}

u64 sget(Kd kd, u64 sock, u64 w) { return sock < SOCKETS && w < SOCK_WORDS ? sat(kd, sock).w[w] : 0; }
void sset(Kd kd, u64 sock, u64 w, u64 v) {
    if (sock < SOCKETS && w < SOCK_WORDS) sat(kd, sock).w[w] = v;
}
u64 sock_alive(Kd kd, u64 sock) { return sget(kd, sock, W_ALIVE) != 0 ? 1 : 0; }
u64 sock_owner(Kd kd, u64 sock) {
    u64 o = sget(kd, sock, W_OWNER);
    // A stored 0 maps to TASKS, an index every task accessor rejects.
    return o == 0 ? TASKS : o - 1;
}

namespace {
// Does nothing while monitoring is off, for zero bytes, or for an out-of-range socket.
void pay(Kd kd, u64 sock, u64 n, u64 word, u64 counter) {
    if (state(kd).on == 0 || n == 0 || sock >= SOCKETS) return;
    bump(sat(kd, sock).w[word], n);
    tadd(kd, sock_owner(kd, sock), counter, n);
}
}  // namespace

void pay_out(Kd kd, u64 sock, u64 n) { pay(kd, sock, n, W_PAY_OUT, PAY_OUT); }
void pay_in(Kd kd, u64 sock, u64 n) { pay(kd, sock, n, W_PAY_IN, PAY_IN); }

u64 tget(Kd kd, u64 task, u64 c) { return task < TASKS && c < COUNTERS ? tat(kd, task).c[c] : 0; }

void tadd(Kd kd, u64 task, u64 c, u64 v) {
    if (task >= TASKS || c >= COUNTERS) return;
    TaskRec& t = tat(kd, task);
    bump(t.c[c], v);
    // program holds the slot + 1 (0 = none), so each task count also rolls up into its program.
    if (t.program >= 1 && t.program <= PROGRAMS) bump(pat(kd, t.program - 1).c[c], v);
}

// Zeroes the counters, the name and the program link, and records the id that task_pid returns.
void task_clear(Kd kd, u64 task, u64 id) {
    if (task >= TASKS) return;
    tat(kd, task) = TaskRec{};
    tat(kd, task).id = id;
}

u64 task_pid(Kd kd, u64 task) { return task < TASKS ? tat(kd, task).id : 0; }

// The base name is the text after the last '/': "/bin/net/ping" gives "ping". The program slot is
// found by that base name as well.
void name_set(Kd kd, u64 task, const char* path) {
    if (task >= TASKS) return;
    u64 start = 0;
    for (u64 i = 0; path[i] != 0; ++i)
        if (path[i] == '/') start = i + 1;
    put_name(tat(kd, task).name, path + start);
    tat(kd, task).program = prog_slot(kd, path, start) + 1;
}

u64 name_at(Kd kd, u64 task, u64 i) {
    return task < TASKS && i < NAME ? static_cast<u8>(tat(kd, task).name[i]) : 0;
}

u64 prog_of(Kd kd, u64 task) {
    u64 p = task < TASKS ? tat(kd, task).program : 0;
    return p >= 1 && p <= PROGRAMS ? p - 1 : PROGRAMS;
}

// Slot 0 is reserved as "-other-" and takes every name once slots 1 to 23 are all used. Slots fill
// in order and none is ever freed, so the first unused slot ends the search, and a name not found
// before it takes that slot.
u64 prog_slot(Kd kd, const char* text, u64 start) {
    const char* name = text + start;
    for (u64 i = 1; i < PROGRAMS; ++i) {
        ProgRec& p = pat(kd, i);
        if (p.used == 0) {
            put_name(p.name, name);
            p.used = 1;
            return i;
        }
        if (name_same(p.name, name)) return i;
    }
    ProgRec& other = pat(kd, 0);
    if (other.used == 0) {
        put_name(other.name, "-other-");
        other.used = 1;
    }
    return 0;
}

u64 pget(Kd kd, u64 prog, u64 c) { return prog < PROGRAMS && c < COUNTERS ? pat(kd, prog).c[c] : 0; }
u64 prog_used(Kd kd, u64 prog) { return prog < PROGRAMS ? pat(kd, prog).used : 0; }
u64 prog_name_at(Kd kd, u64 prog, u64 i) {
    return prog < PROGRAMS && i < NAME ? static_cast<u8>(pat(kd, prog).name[i]) : 0;
}

// Returns the growth since this counter's previous roll and remembers the current value; a counter
// that went down reports 0 instead of wrapping.
u64 roll(Kd kd, u64 prog, u64 c) {
    if (prog >= PROGRAMS || c >= COUNTERS) return 0;
    ProgRec& p = pat(kd, prog);
    u64 cur = p.c[c], prev = p.rolled[c];
    p.rolled[c] = cur;
    return cur >= prev ? cur - prev : 0;
}

// Builds a 1514-byte IPv4/TCP frame from port 7000 and times turns calls of frame_seen in TSC
// ticks. With with_socket it borrows the first dead socket slot as a live TCP socket on port 7000,
// so every lookup after the first hits the cache, and frees the slot afterwards. Without it, each
// lookup scans all 16 sockets and misses.
u64 bench(Kd kd, u64 turns, bool with_socket) {
    u8* f = state(kd).bench_frame;
    for (u64 i = 0; i < sizeof state(kd).bench_frame; ++i) f[i] = 0;
    f[12] = 0x08;
    // 0x45 is IPv4 with a five-word header, so the TCP ports start at byte 34; byte 23 set to 6
    // selects TCP.
    f[14] = 0x45;
    f[14 + 9] = 6;
    f[34] = 7000 >> 8;
    f[35] = 7000 & 0xFF;
    f[36] = 40000 >> 8;
    f[37] = 40000 & 0xFF;
    u64 added = NONE;
    if (with_socket) {
        for (u64 i = 0; i < SOCKETS && added == NONE; ++i) {
            if (sat(kd, i).w[W_ALIVE] != 0) continue;
            sat(kd, i).w[W_ALIVE] = 1;
            sat(kd, i).w[W_KIND] = KIND_TCP;
            sat(kd, i).w[W_LPORT] = 7000;
            added = i;
        }
    }
    u64 t0 = apic::tsc();
    for (u64 i = 0; i < turns; ++i) frame_seen(kd, f, 1514, true);
    u64 t1 = apic::tsc();
    if (added != NONE) sock_gone(kd, added);
    return wrap_sub(t1, t0);
}

// With M_BENCH it also times three runs: monitoring off, on with a cache hit, and on with a full
// missing scan. Each is printed as ticks per frame times 100, so 6553600 ticks over 65536 turns
// prints 10000.
void report(Kd kd) {
    State& s = state(kd);
    serial::puts("netmon: on=");
    serial::dec(s.on);
    serial::puts(" lookup=");
    serial::dec(s.lookups);
    serial::puts(" hit=");
    serial::dec(s.hits);
    serial::puts(" miss=");
    serial::dec(s.misses);
    serial::puts(" systx=");
    serial::dec(s.sys_out);
    serial::puts(" sysrx=");
    serial::dec(s.sys_in);
    serial::puts(" chit=");
    serial::dec(s.cache_hits);
    serial::puts(" cscan=");
    serial::dec(s.cache_scans);
    serial::nl();
    if (!(s.mode & M_BENCH)) return;
    // The on flag is saved and restored around the runs, because bench needs it off for the first
    // run and on for the other two.
    u64 was = s.on;
    s.on = 0;
    u64 off = bench(kd, BENCH_TURNS, false);
    s.on = 1;
    u64 hit = bench(kd, BENCH_TURNS, true);
    u64 scan = bench(kd, BENCH_TURNS, false);
    s.on = was;
    serial::puts("netmon: bench  off=");
    serial::dec(off * 100 / BENCH_TURNS);
    serial::puts(" hit=");
    serial::dec(hit * 100 / BENCH_TURNS);
    serial::puts(" scan=");
    serial::dec(scan * 100 / BENCH_TURNS);
    serial::puts(" khz=");
    serial::dec(time_::khz(kd));
    serial::puts(" turns=");
    serial::dec(BENCH_TURNS);
    serial::nl();
}

}  // namespace netmon
