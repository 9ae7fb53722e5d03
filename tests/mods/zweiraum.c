/* A module whose start fails after it has bound one operation in each
   space: the loader must unbind both before the image goes away. */
#include "abi.h"

static u64 sieben(u64 kd) { return kd + 7; }
static u64 neun(u64 kd) { return kd + 9; }

u64 modul_init(u64 kd) {
    k_bind(kd, 0, 7, (u64)sieben);
    k_bind(kd, 1, 9, (u64)neun);
    k_puts("zweiraum: gebunden, gebe 5 zurueck");
    k_nl();
    return 5;
}
