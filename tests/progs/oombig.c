// A 2 MiB program: its image holds 2 MiB of zeroed data, so loading it
// takes that many frames before its first instruction. It checks the data
// reads zero, writes every page and reads it back, and exits with 42 (1
// when a byte is wrong).
#include "rt.h"

PROGRAM_ENTRY

#define PAGE 4096ul
#define SIZE (2ul << 20)

static volatile unsigned char image[SIZE];

void start_c(void) {
    for (u64 i = 0; i < SIZE; i += PAGE)
        if (image[i] != 0 || image[i + PAGE - 1] != 0) quit(1);
    for (u64 i = 0; i < SIZE; i += PAGE) image[i] = (unsigned char)(i >> 12 | 1);
    for (u64 i = 0; i < SIZE; i += PAGE)
        if (image[i] != (unsigned char)(i >> 12 | 1)) quit(1);
    quit(42);
}
