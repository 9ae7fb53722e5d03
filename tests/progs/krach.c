// The crash-report test as /bin/sh: while no unread report waits (log call
// 1860, query 30) it asks the kernel to crash with the file-system lock held
// (call 1861, kind 2), so the report survives only in RAM; after the next
// boot has rescued it, it says so and ends.
#include "rt.h"

PROGRAM_ENTRY

enum { SYS_KLOG = 1860, SYS_KRACH = 1861, KLOG_REPORT_WAITS = 30, KIND_FS_LOCKED = 2 };

void start_c(const u64* page) {
    (void)page;
    i64 waits = sys3(SYS_KLOG, KLOG_REPORT_WAITS, 0, 0);
    out("krach: bericht wartet=");
    out_dec(waits);
    nl();
    if (waits == 1) quit(0);
    i64 r = sys3(SYS_KRACH, KIND_FS_LOCKED, 0, 0);
    out("krach: zurueck ");
    out_dec(r);
    nl();
    quit(1);
}
