/* Filters in C for the eBPF oracle test: compiled once by clang's BPF
 * back end (each function its own .text.<name> section, run by our
 * interpreter over a 64-byte input window) and once into the host test as
 * native code; both must compute the same results and leave the same bytes.
 * No signed division and no byte swaps: the back end has none to offer. */
typedef unsigned long long u64;
typedef long long i64;
typedef unsigned int u32;
typedef int i32;
typedef unsigned short u16;
typedef unsigned char u8;

#ifndef FN
#define FN
#endif

static inline u64 rd(const u8* p, int at) {
    u64 v;
    __builtin_memcpy(&v, p + at, 8);
    return v;
}

FN u64 mix(u8* p) {
    u64 a = rd(p, 0), b = rd(p, 8);
    return (a * 0x9E3779B97F4A7C15ull + b) ^ (a >> 17) ^ (b << 11) ^ ~rd(p, 16);
}

FN u64 narrow32(u8* p) {
    u32 a = (u32)rd(p, 0), b = (u32)rd(p, 8);
    u32 c = a * b + (a >> 3) - (b | 7u);
    return (u64)c + (u64)(u32)(0u - a);
}

FN u64 udiv(u8* p) {
    u64 b = rd(p, 8) | 1;
    u32 a32 = (u32)rd(p, 16), b32 = (u32)rd(p, 24) | 3u;
    return rd(p, 0) / b + rd(p, 0) % b + a32 / b32 * 7 + a32 % b32;
}

FN u64 signs(u8* p) {
    i64 a = (i64)rd(p, 0), b = (i64)rd(p, 8);
    i32 c = (i32)rd(p, 16), d = (i32)rd(p, 24);
    u64 r = 0;
    if (a < b) r |= 1;
    if (c < 0) r |= 2;
    if (d <= c) r |= 4;
    if (a >= -5) r |= 8;
    if ((u32)c > (u32)d) r |= 16;
    r |= ((u64)(a >> (rd(p, 32) & 63))) & 0xFF00;
    r += (u64)(i64)c;
    r ^= (u64)(i64)(d >> (rd(p, 40) & 31));
    return r;
}

FN u64 shifts(u8* p) {
    u64 s = rd(p, 8) & 63;
    u32 s32 = (u32)rd(p, 8) & 31;
    u64 x = rd(p, 0);
    return (x << s) ^ (x >> s) ^ (u64)((u32)rd(p, 16) << s32) ^ (u64)((i64)rd(p, 24) >> s) ^
           (u64)(u32)((i32)rd(p, 32) >> s32) ^ (u64)((u32)rd(p, 40) >> s32);
}

FN u64 branches(u8* p) {
    u64 r = 0;
    for (int i = 0; i < 8; i++) {
        u64 v = rd(p, 8 * i);
        if (v & 1)
            r += v >> 1;
        else if ((u32)v > 0x80000000u)
            r ^= v;
        else if ((i64)v < 0)
            r = r * 5 + 1;
        else
            r -= 3;
        if (((v >> 8) & 0xF0) == 0x40) r |= 0x1000;
    }
    return r;
}

FN u64 narrow_loads(u8* p) {
    u16 h;
    u32 w;
    __builtin_memcpy(&h, p + 6, 2);
    __builtin_memcpy(&w, p + 13, 4);
    return (u64)p[63] * 0x10001 + h + ((u64)w << 20) + p[0];
}

FN u64 stack(u8* p) {
    volatile u64 t[12];
    for (int i = 0; i < 12; i++) t[i] = rd(p, 8 * ((i * 3) & 7)) * (u64)(i + 1);
    u64 r = 0;
    for (int i = 0; i < 12; i++) r += t[11 - i] ^ (u64)i;
    return r;
}

FN u64 stores(u8* p) {
    u64 a = rd(p, 0) + rd(p, 8);
    __builtin_memcpy(p + 56, &a, 8);
    u32 b = (u32)rd(p, 16) * 3u;
    __builtin_memcpy(p + 50, &b, 4);
    u16 c = (u16)(rd(p, 24) >> 5);
    __builtin_memcpy(p + 47, &c, 2);
    p[40] = (u8)(a >> 3);
    p[41] = 0x5A;
    return rd(p, 40) ^ rd(p, 48) ^ rd(p, 56);
}

FN u64 constants(u8* p) {
    u64 x = rd(p, 0);
    if (x == 0x123456789ABCDEF0ull) return 1;
    if ((x & 0xFFFFFFFF00000000ull) == 0x8000000000000000ull) return 2;
    if ((u32)x == 0xFFFFFFFEu) return 3;
    return (x | 0xF00000000000000Full) - 0x7FFFFFFFull;
}
