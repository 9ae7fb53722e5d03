// A big program for the load tests: a position-independent ELF of
// BIGELF_SEGMENTS segments that each read the whole BIGELF_SIZE file over
// the same pages (96 MiB of reads for one load), and that exits with 0 at
// once.
#pragma once
#include "rt.h"

enum { BIGELF_SIZE = 6 << 20, BIGELF_CHUNK = 64 << 10, BIGELF_CODE = 0x1000, BIGELF_SEGMENTS = 16,
       BIGELF_OPEN = 2, BIGELF_PWRITE = 18 };

static char bigelf_chunk[BIGELF_CHUNK];

static inline void bigelf_put(u64 off, u64 v, u64 bytes) {
    for (u64 i = 0; i < bytes; ++i) bigelf_chunk[off + i] = (char)(v >> (8 * i));
}

// The first chunk: the headers, the PT_LOADs over the whole file, and at
// BIGELF_CODE an exit(0).
static inline void bigelf_headers(void) {
    static const char ident[8] = {0x7F, 'E', 'L', 'F', 2, 1, 1, 0};
    static const char code[] = {(char)0xB8, 60, 0, 0, 0, 0x31, (char)0xFF, 0x0F, 0x05};
    for (u64 i = 0; i < sizeof ident; ++i) bigelf_chunk[i] = ident[i];
    bigelf_put(0x10, 3, 2);
    bigelf_put(0x12, 0x3E, 2);
    bigelf_put(0x14, 1, 4);
    bigelf_put(0x18, BIGELF_CODE, 8);
    bigelf_put(0x20, 64, 8);
    bigelf_put(0x34, 64, 2);
    bigelf_put(0x36, 56, 2);
    bigelf_put(0x38, BIGELF_SEGMENTS, 2);
    for (u64 k = 0; k < BIGELF_SEGMENTS; ++k) {
        u64 ph = 64 + 56 * k;
        bigelf_put(ph, 1, 4);
        bigelf_put(ph + 4, 5, 4);
        bigelf_put(ph + 0x20, BIGELF_SIZE, 8);
        bigelf_put(ph + 0x28, BIGELF_SIZE, 8);
    }
    for (u64 i = 0; i < sizeof code; ++i) bigelf_chunk[BIGELF_CODE + i] = code[i];
}

// Writes the program to path (made executable): 0, else 3 when it cannot
// be made and 4 when a write falls short.
static inline i64 bigelf_write(const char* path) {
    i64 fd = sys3(BIGELF_OPEN, (u64)path, 0x42 /* O_CREAT | O_RDWR */, 0755);
    if (fd < 0) return 3;
    bigelf_headers();
    for (u64 at = 0; at < BIGELF_SIZE; at += BIGELF_CHUNK) {
        if (sys6(BIGELF_PWRITE, (u64)fd, (u64)bigelf_chunk, BIGELF_CHUNK, at, 0, 0) != BIGELF_CHUNK) {
            sys3(SYS_CLOSE, (u64)fd, 0, 0);
            return 4;
        }
        if (at == 0)
            for (u64 i = 0; i < BIGELF_CHUNK; ++i) bigelf_chunk[i] = 0;
    }
    sys3(SYS_CLOSE, (u64)fd, 0, 0);
    return 0;
}
