// The hibernation survivors of the ring-3 program (selectors 64 and 65): a
// running sum kept whole in the data page after every step, so that the
// kernel can read it at any moment and check it after the machine came back.
// Beside them the clock watcher (selector 71), which checks that the clocks
// a task sees run on across a hibernation.
#include "kernel/uprog/uprog.hpp"

namespace uprog {

namespace {

constexpr u64 MARK_SCHLAF = 0x5343484C41465521ull;  // SCHLAFU!
constexpr u64 MARK_WACH = 0x5741434855534552ull;    // WACHUSER

struct Survivor {
    u64 sum, next, count;
};

volatile u64* record() { return reinterpret_cast<volatile u64*>(DATA_PAGE); }

// A record this routine left goes on; anything else starts from zero.
Survivor take_record(u64 marker) {
    volatile u64* r = record();
    if (r[0] == marker) return {r[1], r[2], r[3]};
    return {0, 1, 0};
}

// S and K of one step, S then K, so that a reader sees K's step only with
// its sum.
void add_step(Survivor* v) {
    volatile u64* r = record();
    v->sum += v->next;
    v->next += 1;
    r[1] = v->sum;
    r[2] = v->next;
}

// The clock watcher (selector 71): record words in the data page.
namespace z {
constexpr u64 mark = 0, readings = 1, mono = 2, uptime = 3, mono_back = 4, uptime_back = 5, COUNT = 6;
}
constexpr u64 MARK_ZEIT = 0x215248555449455Aull;  // ZEITUHR!
constexpr u64 NS_PER_MS = 1000000;
constexpr u64 SYS_READ = 0, SYS_OPEN = 2, SYS_CLOSE = 3, SYS_CLOCK_GETTIME = 228, CLOCK_MONOTONIC = 1;

u64 put(char* out, u64 at, const char* s) {
    for (u64 i = 0; s[i] != 0; ++i) out[at++] = s[i];
    return at;
}

u64 put_num(char* out, u64 at, i64 v) { return at + u_format_num(v, out + at); }

// Hundredths of a second since boot from /proc/uptime; -1 when it cannot be read.
i64 uptime_cs() {
    char path[16];
    path[put(path, 0, "/proc/uptime")] = 0;
    char buf[48];
    i64 fd = u_sys(SYS_OPEN, reinterpret_cast<u64>(path), 0, 0);
    if (fd < 0) return -1;
    i64 n = u_sys(SYS_READ, static_cast<u64>(fd), reinterpret_cast<u64>(buf), sizeof buf);
    u_sys(SYS_CLOSE, static_cast<u64>(fd), 0, 0);
    i64 cs = 0, i = 0;
    for (; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) cs = cs * 10 + (buf[i] - '0');
    if (i == 0 || i + 3 > n || buf[i] != '.') return -1;
    for (i64 k = 1; k <= 2; ++k) {
        if (buf[i + k] < '0' || buf[i + k] > '9') return -1;
        cs = cs * 10 + (buf[i + k] - '0');
    }
    return cs;
}

u64 mono_ns() {
    u64 ts[2] = {0, 0};
    u_sys(SYS_CLOCK_GETTIME, CLOCK_MONOTONIC, reinterpret_cast<u64>(ts), 0);
    return ts[0] * 1000000000 + ts[1];
}

// One whole line in one write, so no other task's output splits it.
void zeit_line(volatile u64* r, i64 uptime) {
    char line[160];
    u64 n = put(line, 0, "user: zeit n=");
    n = put_num(line, n, static_cast<i64>(r[z::readings]));
    n = put_num(line, put(line, n, " mono="), static_cast<i64>(r[z::mono] / NS_PER_MS));
    n = put_num(line, put(line, n, " uptime="), uptime);
    n = put_num(line, put(line, n, " zurueck="), static_cast<i64>(r[z::mono_back]));
    n = put_num(line, put(line, n, " uzurueck="), static_cast<i64>(r[z::uptime_back]));
    line[n++] = '\n';
    u_sys(1, 1, reinterpret_cast<u64>(line), n);
}

}  // namespace

void u_schlaf(u64 p) {
    Survivor v = take_record(MARK_SCHLAF);
    volatile u64* r = record();
    r[0] = MARK_SCHLAF;
    u_say_line("user: schlaf start ", static_cast<i64>(v.sum));
    for (u64 i = 0; i < p; ++i) add_step(&v);
    v.count += 1;
    r[3] = v.count;
    u_say_line("user: schlaf summe ", static_cast<i64>(v.sum));
    // The hibernation test writes its image during this sleep.
    u_sleep(9, 0);
    for (u64 i = 0; i < p; ++i) add_step(&v);
    u_say_line("user: schlaf summe ", static_cast<i64>(v.sum));
    u_exit(1);
}

void u_wach(u64 p) {
    Survivor v = take_record(MARK_WACH);
    volatile u64* r = record();
    r[0] = MARK_WACH;
    u_say_line("user: wach start ", static_cast<i64>(v.count));
    for (u64 i = 0; i < p; ++i) {
        add_step(&v);
        v.count += 1;
        r[3] = v.count;
        u_sleep(0, 20);
    }
    u_say_line("user: wach runden ", static_cast<i64>(v.count));
    u_exit(0);
}

// Reads the monotonic clock and /proc/uptime p times, 20 ms apart, each
// against the reading before it: the record keeps them across a hibernation,
// so the first readings after a restore are checked against the last ones
// before the save.
void u_zeit(u64 p) {
    volatile u64* r = record();
    if (r[z::mark] != MARK_ZEIT) {
        for (u64 i = 1; i < z::COUNT; ++i) r[i] = 0;
        r[z::mark] = MARK_ZEIT;
    }
    for (u64 i = 0; i < p; ++i) {
        i64 up = uptime_cs();
        u64 mono = mono_ns();
        if (r[z::readings] != 0 && mono < r[z::mono]) {
            r[z::mono_back] = r[z::mono_back] + 1;
            u_say_line("user: zeit zurueck mono ms vorher=", static_cast<i64>(r[z::mono] / NS_PER_MS));
        }
        if (up >= 0) {
            u64 cs = static_cast<u64>(up);
            if (r[z::uptime] != 0 && cs + 1 < r[z::uptime]) {
                r[z::uptime_back] = r[z::uptime_back] + 1;
                u_say_line("user: zeit zurueck uptime vorher=", static_cast<i64>(r[z::uptime] - 1));
            }
            r[z::uptime] = cs + 1;
        }
        r[z::mono] = mono;
        r[z::readings] = r[z::readings] + 1;
        if (r[z::readings] % 10 == 0) zeit_line(r, up);
        u_sleep(0, 20);
    }
    u_exit(0);
}

}  // namespace uprog
