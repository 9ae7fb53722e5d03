// /bin/taskbar: counts one event in the session record and stays.
#include "desk.h"

PROGRAM_ENTRY

void start_c(const u64* page) {
    out("taskbar: start argv0=");
    out(argc_of(page) ? argv_of(page, 0) : "");
    nl();
    i64 before = sperre(6, 2);
    say_kv("taskbar", "ereignis", sperre(5, 0) - before);
    idle_forever();
}
