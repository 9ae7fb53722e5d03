// Writes 3 MiB to /tmp/big in 4 KiB calls, then calls fsync, and says what
// the calls answered: how many were acknowledged, the first refusal, whether
// every later call was refused the same way, and fsync's answer. Each 8-byte
// word holds its own offset, so the host can check what reached the disk.
#include "rt.h"

enum { NR_OPEN = 2, NR_FSYNC = 74, O_WRONLY = 1, O_CREAT = 0x40, O_TRUNC = 0x200 };
enum { PIECE = 4096, TOTAL = 3 << 20 };

PROGRAM_ENTRY

static void say(const char* what, i64 v) {
    out("wf: ");
    out(what);
    out("=");
    out_dec(v);
    out("\n");
}

void start_c(void) {
    static u64 buf[PIECE / 8];
    i64 fd = sys6(NR_OPEN, (u64) "/tmp/big", O_WRONLY | O_CREAT | O_TRUNC, 0644, 0, 0, 0);
    say("open", fd < 0 ? fd : 0);
    i64 acked = 0, first = 0, later_same = 1, odd = 0;
    for (u64 off = 0; off < TOTAL; off += PIECE) {
        for (u64 i = 0; i < PIECE / 8; ++i) buf[i] = off + i * 8;
        i64 r = sys3(SYS_WRITE, (u64)fd, (u64)buf, PIECE);
        if (first == 0 && r == PIECE) {
            acked += r;
        } else if (first == 0) {
            first = r;
        } else if (r != first) {
            later_same = 0;
            odd = r;
        }
    }
    say("acked", acked);
    say("first", first);
    say("later_same", later_same);
    if (!later_same) say("odd", odd);
    say("fsync", sys3(NR_FSYNC, (u64)fd, 0, 0));
    sys3(SYS_CLOSE, (u64)fd, 0, 0);
    sys3(SYS_EXIT, 0, 0, 0);
}
