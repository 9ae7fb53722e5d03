// Suspend to RAM through the reboot call: refused to a child that gave up
// root, then one sleep as root. The vector register and the x87 control
// word set before the call must hold their values after it, although the
// processor lost its whole state in the sleep.
#include "rt.h"

enum { SYS_SETUID = 105, SYS_REBOOT = 169 };
#define CMD_SUSPEND 0x53335333ul

PROGRAM_ENTRY

void start_c(void) {
    i64 pid = sys3(SYS_FORK, 0, 0, 0);
    if (pid == 0) {
        sys3(SYS_SETUID, 1000, 0, 0);
        i64 r = sys3(SYS_REBOOT, CMD_SUSPEND, 0, 0);
        out("s3t: user=");
        out_dec(r);
        nl();
        quit(0);
    }
    int status = 0;
    sys6(SYS_WAIT4, (u64)pid, (u64)&status, 0, 0, 0, 0);

    u64 xmm_in = 0x5EC0DE5EC0DE1234ul, xmm_out = 0;
    unsigned short fcw_in = 0x027F, fcw_out = 0;
    __asm__ volatile("movq %0, %%xmm5" ::"r"(xmm_in) : "xmm5");
    __asm__ volatile("fldcw %0" ::"m"(fcw_in));
    i64 r = sys3(SYS_REBOOT, CMD_SUSPEND, 0, 0);
    __asm__ volatile("movq %%xmm5, %0" : "=r"(xmm_out));
    __asm__ volatile("fnstcw %0" : "=m"(fcw_out));
    out("s3t: suspend=");
    out_dec(r);
    out(" xmm=");
    out_dec(xmm_out == xmm_in);
    out(" fcw=");
    out_hex(fcw_out);
    nl();
    quit(0);
}
