// /bin/desktop: the desktop without a login; reports the session it finds
// and stays.
#include "desk.h"

PROGRAM_ENTRY

void start_c(const u64* page) {
    out("desktop: start argv0=");
    out(argc_of(page) ? argv_of(page, 0) : "");
    out(" argc=");
    out_dec((i64)argc_of(page));
    nl();
    say_kv("desktop", "uid", sys3(SYS_GETUID, 0, 0, 0));
    say_kv("desktop", "sitzung", sperre(8, 0));
    say_kv("desktop", "gesperrt", sperre(0, 0));
    idle_forever();
}
