// /bin/lock: the lock screen. Started by the kernel while the screen is
// locked, it finds itself registered as the locker and unlocks; a second
// unlock is then refused, since no locker is left.
#include "desk.h"

PROGRAM_ENTRY

void start_c(const u64* page) {
    (void)page;
    i64 me = sys3(SYS_GETPID, 0, 0, 0);
    say_kv("lock", "gesperrt", sperre(0, 0));
    // The watcher records the pid it started once the start has returned,
    // which this program may outrun: it waits for the record (up to 5 s).
    for (int i = 0; i < 500 && sperre(6, 9) != me; ++i) nap_ms(10);
    say_kv("lock", "ich bin sperrer", sperre(6, 9) == me);
    say_kv("lock", "entsperrt", sperre(2, 0));
    say_kv("lock", "gesperrt", sperre(0, 0));
    say_kv("lock", "nochmal", sperre(2, 0));
    quit(0);
}
