// The hypervisor test of the ring-3 program (selector 15): creates a VM
// running the greeting guest through the VM calls, runs it through a
// duplicate with fewer rights, reads its status and one reported value, and
// checks that forged, stale, foreign-kind, under-privileged and closed
// handles are refused. Exits with the number of the 14 checks that failed.
#include "kernel/uprog/uprog.hpp"

namespace uprog {

namespace {

constexpr u64 CHECKS = 14;
constexpr u64 SYS_CREATE = 1500, SYS_RUN = 1501, SYS_STAT = 1502, SYS_DESTROY = 1503, SYS_VALUE = 1504,
              SYS_DUP = 2004;

void hv_line(const char* what, i64 v) {
    u_say("hvuser: ");
    u_say(what);
    u_say_num(v);
    u_say("\n");
}

}  // namespace

bool hv_err(u64 x) { return x >= 0xFFFFFFFFFFFFFFF0ull; }

void u_hv(u64 p) {
    u64 st[5];
    for (u64& w : st) w = 0;
    u64 buf = reinterpret_cast<u64>(st);
    u_say("hvuser: ring 3 begin\n");
    u64 h = static_cast<u64>(u_sys(SYS_CREATE, 0, 0x6B, 0));
    hv_line("handle=", static_cast<i64>(h));
    if (hv_err(h)) {
        u_say("hvuser: ");
        u_say_num(0);
        u_say(" / 14\n");
        u_exit(CHECKS);
    }
    u64 passed = 1;
    i64 r = u_sys(SYS_STAT, h, buf, 0);
    if (r == 0 && st[0] == 1 && st[1] == 0 && st[3] == 0) ++passed;
    u64 d = static_cast<u64>(u_sys(SYS_DUP, h, 0x23, 0));
    if (!hv_err(d)) ++passed;
    r = u_sys(SYS_RUN, d, 0, 0);
    hv_line("run=", r);
    if (r == 2) ++passed;
    u_sys(SYS_STAT, h, buf, 0);
    hv_line("state=", static_cast<i64>(st[0]));
    hv_line("exits=", static_cast<i64>(st[1]));
    hv_line("result=", static_cast<i64>(st[2]));
    if (st[1] > 10) ++passed;
    if (st[2] == 0x1234) ++passed;
    i64 v = u_sys(SYS_VALUE, h, 3, 0);
    hv_line("value=", v);
    if (v == 0x5A5A) ++passed;
    u64 stale = 0;
    __builtin_add_overflow(h, 0x100000000ull, &stale);  // the generation half one off
    if (u_sys(SYS_RUN, stale, 0, 0) == -1) ++passed;
    if (u_sys(SYS_RUN, 0, 0, 0) == -1) ++passed;
    if (u_sys(SYS_RUN, (p << 32) | 1, 0, 0) == -6) ++passed;
    if (u_sys(SYS_RUN, d, 0, 0) == 6) ++passed;
    if (u_sys(SYS_DESTROY, d, 0, 0) == -2) ++passed;
    if (u_sys(SYS_DESTROY, h, 0, 0) == 0) ++passed;
    if (u_sys(SYS_RUN, h, 0, 0) == -1) ++passed;
    u_say("hvuser: ");
    u_say_num(static_cast<i64>(passed));
    u_say(" / 14\n");
    u_exit(static_cast<i64>(CHECKS - passed));
}

}  // namespace uprog
