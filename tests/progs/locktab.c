// The session call's edge cases from ring 3, run as /bin/init: each line
// is "locktab: <case>=<result>"; the boot test holds the expected values.
// Children act as other programs, as root or after setuid.
#include "desk.h"

PROGRAM_ENTRY

static void show(const char* what, i64 v) { say_kv("locktab", what, v); }

// The result of the session call made by a child with the given uid (0:
// stays root); the child ends right after.
static i64 as_child(u64 uid, u64 op, u64 v) {
    int fds[2] = {-1, -1};
    if (sys3(SYS_PIPE, (u64)fds, 0, 0) != 0) return -1000;
    i64 pid = sys3(SYS_FORK, 0, 0, 0);
    if (pid == 0) {
        i64 r = uid != 0 && sys3(SYS_SETUID, uid, 0, 0) != 0 ? -2000 : sperre(op, v);
        sys3(SYS_WRITE, (u64)fds[1], (u64)&r, sizeof r);
        quit(0);
    }
    sys3(SYS_CLOSE, (u64)fds[1], 0, 0);
    i64 r = -3000;
    if (pid < 0 || sys3(SYS_READ, (u64)fds[0], (u64)&r, sizeof r) != (i64)sizeof r) r = -3000;
    sys3(SYS_CLOSE, (u64)fds[0], 0, 0);
    if (pid > 0) wait_code(pid);
    return r;
}

void start_c(const u64* page) {
    (void)page;
    i64 me = sys3(SYS_GETPID, 0, 0, 0);
    show("start gesperrt", sperre(0, 0));
    show("op 11", sperre(11, 0));
    show("sperren", sperre(1, 0));
    show("nochmal sperren", sperre(1, 0));
    show("sperrungen", sperre(6, 0));
    show("gesperrt", sperre(0, 0));
    show("entsperren ohne sperrer", sperre(2, 0));
    show("noch gesperrt", sperre(0, 0));
    // Only the lock watcher's program or root may take the role.
    show("sperrer werden als 1000", as_child(1000, 4, 0));
    show("sperrer werden", sperre(4, 0));
    show("sperrer ist ich", sperre(6, 9) == me);
    show("zweiter sperrer", as_child(0, 4, 0));
    show("fremd entsperren", as_child(0, 2, 0));
    show("entsperren", sperre(2, 0));
    show("nach entsperren gesperrt", sperre(0, 0));
    // Idle milliseconds: the unlock just now counts as activity, and the
    // figure grows with a nap (a loaded host may stretch both, never shrink).
    i64 idle = sperre(3, 0);
    show("leerlauf unter 1 s", idle >= 0 && idle < 1000);
    nap_ms(300);
    i64 later = sperre(3, 0);
    show("leerlauf nach 300 ms", later >= 300 && later >= idle);
    show("entsperrungen", sperre(6, 1));
    // A locker that has ended gives the role up.
    show("kind wird sperrer", as_child(0, 4, 0));
    show("sperrer nach kindesende", sperre(4, 0));
    show("sperrer wieder ich", sperre(6, 9) == me);
    i64 e1 = sperre(5, 0), e2 = sperre(5, 0);
    show("ereignis zaehlt", e2 - e1);
    show("ereignisse", sperre(6, 2) == e2);
    show("sperrer-starts", sperre(6, 3));
    show("sitzung als 1000", as_child(1000, 7, 1000));
    show("sitzung danach", sperre(8, 0));
    show("sitzung als root", sperre(7, 1000));
    show("sitzung", sperre(8, 0));
    // Only the session's user or root may end the session.
    show("abmelden als 1001", as_child(1001, 9, 0));
    show("abmelden als 1000", as_child(1000, 9, 0));
    show("abmelden als root", sperre(9, 0));
    show("abmeldungen", sperre(10, 0));
    out("locktab: done\n");
    quit(0);
}
