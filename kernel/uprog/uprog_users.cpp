// User and group identity tests of the ring-3 program: dropping and
// regaining root, giving it up for good, and a child outliving its parent.
#include "kernel/uprog/uprog.hpp"

namespace uprog {

namespace {

// Prints the identity values before and after changing them, then forks a child that exits with
// the value printed as uid, so the parent can read it back from the wait status. u_zombie instead
// lets its parent exit at once while the child sleeps and exits later.
constexpr u64 KEEP = ~0ull;

void k13_line(const char* s, i64 v) { u_say_line(s, v); }

}  // namespace

void u_user(u64) {
    k13_line("k13u: uid=", u_sys(102, 0, 0, 0));
    k13_line("k13u: euid=", u_sys(107, 0, 0, 0));
    k13_line("k13u: gid=", u_sys(104, 0, 0, 0));
    k13_line("k13u: egid=", u_sys(108, 0, 0, 0));
    k13_line("k13u: umask0=", u_sys(95, 18, 0, 0));
    k13_line("k13u: umask1=", u_sys(95, 18, 0, 0));
    // KEEP fills the first and third arguments; only the middle one changes, to 7 here and back to
    // 0 below.
    u_sys(117, KEEP, 7, KEEP);
    k13_line("k13u: dropeu=", u_sys(107, 0, 0, 0));
    u_sys(117, KEEP, 0, KEEP);
    k13_line("k13u: backeu=", u_sys(107, 0, 0, 0));
    u_sys(106, 5, 0, 0);
    k13_line("k13u: setuid=", u_sys(105, 7, 0, 0));
    k13_line("k13u: uid=", u_sys(102, 0, 0, 0));
    k13_line("k13u: gid=", u_sys(104, 0, 0, 0));
    k13_line("k13u: reroot=", u_sys(105, 0, 0, 0));
    volatile u64 ids[3] = {0, 0, 0};
    u64 at = reinterpret_cast<u64>(&ids[0]);
    u_sys(118, at, at + 8, at + 16);
    // The words start zeroed and are cut to their low 32 bits before printing.
    k13_line("k13u: r=", static_cast<i64>(ids[0] & 0xFFFFFFFF));
    k13_line("k13u: e=", static_cast<i64>(ids[1] & 0xFFFFFFFF));
    k13_line("k13u: s=", static_cast<i64>(ids[2] & 0xFFFFFFFF));
    i64 c = u_sys(57, 0, 0, 0);
    if (c == 0) u_exit(u_sys(102, 0, 0, 0));
    volatile u64 status = 0;
    u_sys6(61, static_cast<u64>(c), reinterpret_cast<u64>(&status), 0, 0, 0, 0);
    // The child's exit code is taken from bits 8 to 15 of status.
    k13_line("k13u: childu=", static_cast<i64>((status >> 8) & 0xFF));
    u_say("k13u: done\n");
    u_exit(0);
}

void u_zombie(u64) {
    i64 c = u_sys(57, 0, 0, 0);
    if (c != 0) {
        k13_line("k13z: kid=", c);
        u_say("k13z: bye\n");
        u_exit(0);
    }
    u_sleep(0, 200);
    u_exit(3);
}

}  // namespace uprog
