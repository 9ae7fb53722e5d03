// A position-independent program that names the test interpreter: started
// by it, it prints what its argument page holds.
#include "rt.h"

PROGRAM_ENTRY

void start_c(const u64* page) {
    out("dyn: running at ");
    out_hex((u64)&start_c);
    out(" argc=");
    out_dec((i64)argc_of(page));
    out(" argv0=");
    out(argv_of(page, 0));
    nl();
    quit(7);
}
