// Reads the console as the terminal's foreground process group: it makes
// its own group, puts it in the foreground, echoes one typed line, then
// waits for a second one, which ^C ends by SIGINT to the group.
#include "rt.h"

enum { SYS_IOCTL = 16, SYS_SETPGID = 109, TIOCSPGRP = 0x5410, TIOCGPGRP = 0x540F };

PROGRAM_ENTRY

void start_c(void) {
    i64 r = sys3(SYS_SETPGID, 0, 0, 0);
    unsigned int pg = (unsigned int)sys3(SYS_GETPID, 0, 0, 0), back = 0;
    i64 s = sys3(SYS_IOCTL, 0, TIOCSPGRP, (u64)&pg);
    i64 g = sys3(SYS_IOCTL, 0, TIOCGPGRP, (u64)&back);
    out("intr: setpgid=");
    out_dec(r);
    out(" tiocspgrp=");
    out_dec(s);
    out(" fg=");
    out_dec(g == 0 && back == pg ? 1 : 0);
    nl();
    char line[64];
    i64 n = sys3(SYS_READ, 0, (u64)line, sizeof line - 1);
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) --n;
    line[n < 0 ? 0 : n] = 0;
    out("intr: line=");
    out(line);
    nl();
    n = sys3(SYS_READ, 0, (u64)line, sizeof line - 1);
    out("intr: second read=");
    out_dec(n);
    nl();
    quit(7);
}
