// Ends the machine through reboot: first the refusals (a child that gave
// up root, an unknown command word), the walk statistics and the user
// status block, then the command this build was made for (AUS_CMD).
#include "rt.h"

enum { SYS_SETUID = 105, SYS_REBOOT = 169, SYS_MUSTAT = 1200, SYS_USERINFO = 1600 };

PROGRAM_ENTRY

void start_c(void) {
    i64 pid = sys3(SYS_FORK, 0, 0, 0);
    if (pid == 0) {
        i64 s = sys3(SYS_SETUID, 1000, 0, 0);
        i64 r = sys3(SYS_REBOOT, AUS_CMD, 0, 0);
        out("aus: user setuid=");
        out_dec(s);
        out(" reboot=");
        out_dec(r);
        nl();
        quit(0);
    }
    int status = 0;
    sys6(SYS_WAIT4, (u64)pid, (u64)&status, 0, 0, 0, 0);
    u64 info[18];
    i64 u = sys3(SYS_USERINFO, (u64)info, 0, 0);
    out("aus: userinfo=");
    out_dec(u);
    out(" uid=");
    out_dec((i64)info[10]);
    out(" euid=");
    out_dec((i64)info[11]);
    out(" alive=");
    out_dec((i64)info[17]);
    out(" mustat5=");
    out_dec(sys3(SYS_MUSTAT, 5, 0, 0));
    nl();
    i64 unknown = sys3(SYS_REBOOT, 0, 0, 0);
    out("aus: unknown=");
    out_dec(unknown);
    nl();
    i64 r = sys3(SYS_REBOOT, AUS_CMD, 0, 0);
    out("aus: still here ");
    out_dec(r);
    nl();
    quit(1);
}
