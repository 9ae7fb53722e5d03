// /bin/desktop: the desktop without a login; reports the session it finds
// and stays. With "zeichnen" as its first argument it also uses each GUI
// service a known number of times (a window, two uploads, a glyph, the
// clipboard both ways, the pointer shape), so the desktop's report of the
// services' counters can be checked against what was done.
#include "desk.h"

PROGRAM_ENTRY

enum { W_CREATE = 2100, BLIT = 1800, GLYPH = 1801, CLIP_SET = 1803, CLIP_GET = 1804, SHAPE = 1806 };

static u64 pack(u64 a, u64 b) { return a << 16 | b; }

static unsigned int px[40 * 30];
static char glyph[4096], clip[64];

static void draw(void) {
    volatile char title[8] = {'D', 'e', 's', 'k', 0};
    for (u64 i = 0; i < 40 * 30; ++i) px[i] = 0x203040 + (unsigned int)i;
    i64 h = sys6(W_CREATE, pack(100, 100), pack(200, 120), (u64)title, 0, 0, 0);
    // A window handle may have its top bit set: only -4095..-1 are errors.
    say_kv("desktop", "fenster", !(h < 0 && h > -4096) && h != 0);
    // 40 x 30 from a 40-wide source, then 16 x 8 out of the same rows.
    say_kv("desktop", "blit", sys6(BLIT, (u64)h, pack(0, 0), pack(40, 30), (u64)px, 0, 0));
    say_kv("desktop", "blit", sys6(BLIT, (u64)h, pack(10, 10), pack(16, 8), (u64)px, 40, 0));
    say_kv("desktop", "glyph", sys6(GLYPH, 0, 16, 'A', (u64)glyph, sizeof glyph, 0) > 48);
    clip[0] = 'h', clip[1] = 'a', clip[2] = 'l', clip[3] = 'l', clip[4] = 'o';
    say_kv("desktop", "clip", sys3(CLIP_SET, (u64)clip, 5, 0));
    say_kv("desktop", "clip", sys3(CLIP_GET, (u64)clip, sizeof clip, 0));
    say_kv("desktop", "zeiger", sys3(SHAPE, 1, 0, 0));
    out("desktop: gezeichnet\n");
}

void start_c(const u64* page) {
    char b[96], d[24];
    u64 n = 0;
    const char* parts[4] = {"desktop: start argv0=", argc_of(page) ? argv_of(page, 0) : "", " argc=",
                            fmt_dec((i64)argc_of(page), d)};
    for (u64 i = 0; i < 4; ++i)
        for (const char* p = parts[i]; *p && n < sizeof b - 1; ++p) b[n++] = *p;
    b[n++] = '\n';
    sys3(SYS_WRITE, 1, (u64)b, n);
    say_kv("desktop", "uid", sys3(SYS_GETUID, 0, 0, 0));
    say_kv("desktop", "sitzung", sperre(8, 0));
    say_kv("desktop", "gesperrt", sperre(0, 0));
    if (argc_of(page) > 1 && seq(argv_of(page, 1), "zeichnen")) draw();
    idle_forever();
}
