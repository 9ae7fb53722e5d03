// The GUI-services calls from ring 3, started by the desktop once it is up:
// screen facts and pointer shape, pixels uploaded into a window wider than
// one upload piece (the boot test compares a screendump with its model of
// the same uploads), glyph images and kerning (the boot test
// compares them with FreeType and fontTools), the clipboard at its limit,
// the refusals of each call; then the file-index calls: a whole walk over
// the file system (compared with ofsck on the same image), the change
// records of the files this program makes, and what a user who may not
// search a directory sees of it.
#include "rt.h"

PROGRAM_ENTRY

enum { SYS_OPEN = 2, SYS_MKDIR = 83, SYS_UNLINK = 87, SYS_CHMOD = 90, SYS_SETUID = 105, SYS_SETGID = 106 };
enum { BLIT = 1800, GLYPH = 1801, KERN = 1802, CLIP_SET = 1803, CLIP_GET = 1804, SCREEN = 1805, SHAPE = 1806,
       SCAN = 1807, CHANGES = 1808, INDEX = 1809 };
enum { O_WRONLY = 1, O_CREAT = 0x40, O_TRUNC = 0x200 };
enum { SYS_MMAP = 9, SYS_NANOSLEEP = 35, CAPDUP = 2004, W_CREATE = 2100, W_FILL = 2101, W_EVENT = 2103,
       W_COMPOSE = 2105, W_DESTROY = 2107 };
#define UNMAPPED 0x1000ul

static char line[2048];
static u64 at;
static void put(const char* s) {
    while (*s && at + 1 < sizeof line) line[at++] = *s++;
}
static void put_dec(i64 v) {
    char b[24];
    put(fmt_dec(v, b));
}
static void put_hex2(u64 v) {
    if (at + 3 < sizeof line) {
        line[at++] = "0123456789abcdef"[(v >> 4) & 15];
        line[at++] = "0123456789abcdef"[v & 15];
    }
}
static void begin(const char* s) {
    at = 0;
    put("wigt: ");
    put(s);
}
static void end(void) {
    line[at++] = '\n';
    sys3(SYS_WRITE, 1, (u64)line, at);
    at = 0;
}
static void say(const char* what, i64 v) {
    begin(what);
    put("=");
    put_dec(v);
    end();
}

static i64 sys5(u64 n, u64 a, u64 b, u64 c, u64 d, u64 e) { return sys6(n, a, b, c, d, e, 0); }

// ---- screen, shape ----

static void screen(void) {
    const u64 items[] = {0, 1, 5, 6, 7};
    begin("screen");
    for (u64 i = 0; i < sizeof items / sizeof items[0]; ++i) {
        put(" ");
        put_dec((i64)items[i]);
        put("=");
        put_dec(sys3(SCREEN, items[i], 0, 0));
    }
    end();
    say("shape 1", sys3(SHAPE, 1, 0, 0));
    say("shape 0", sys3(SHAPE, 0, 0, 0));
    say("shape 2", sys3(SHAPE, 2, 0, 0));
    say("blit unknown handle", sys5(BLIT, 12345, 0, (4 << 16) | 4, 0, 0));
}

// ---- uploads into a window ----

#define PACK(a, b) (((u64)(a) << 16) | (u64)(b))
#define SRC_W 1250
#define SRC_H 100

// The source picture: every column and row differs, so a piece landing
// one pixel off shows. The boot test computes the same.
static unsigned pix(u64 x, u64 y) {
    return (unsigned)((x & 0xFF) << 16 | ((((x >> 8) << 6) ^ (y & 0x3F)) & 0xFF) << 8 | ((x * 3 + y * 7) & 0xFF));
}

// A window wider than 1024 pixels: each row of the wide upload crosses the
// kernel's 1024-pixel pieces. The window stays until the driver has its
// screendump and presses a key.
static void upload(void) {
    unsigned* img = (unsigned*)sys6(SYS_MMAP, 0, SRC_W * SRC_H * 4, 3, 0x22, (u64)-1, 0);
    static unsigned tile[1024];
    for (u64 y = 0; y < SRC_H; ++y)
        for (u64 x = 0; x < SRC_W; ++x) img[y * SRC_W + x] = pix(x, y);
    for (u64 i = 0; i < 1024; ++i) tile[i] = (unsigned)(0xA00000 | i);
    i64 w = sys5(W_CREATE, PACK(0, 300), PACK(1200, 100), (u64)"wigt hoch", 0, 0);
    say("upload window", w < 0 && w >= -9 ? w : 1);
    say("upload background", sys5(W_FILL, (u64)w, 0, PACK(1200, 100), 0x101820, 0));
    say("upload wide", sys5(BLIT, (u64)w, 0, PACK(1200, 40), (u64)img, SRC_W));
    say("upload clipped", sys5(BLIT, (u64)w, PACK(1100, 50), PACK(300, 20), (u64)(img + 10), SRC_W));
    say("upload stride 0", sys5(BLIT, (u64)w, PACK(0, 80), PACK(32, 32), (u64)tile, 0));
    i64 pieces = 0;
    for (u64 k = 0; k < 8; ++k)
        pieces += sys5(BLIT, (u64)w, PACK(100 + 64 * k, 50), PACK(64, 16), (u64)(img + 40 * SRC_W + 64 * k), SRC_W);
    say("upload pieces", pieces);
    say("upload unmapped source", sys5(BLIT, (u64)w, PACK(700, 50), PACK(64, 16), UNMAPPED, 0));
    say("upload past the right edge", sys5(BLIT, (u64)w, PACK(1200, 0), PACK(4, 4), (u64)tile, 0));
    say("upload below the window", sys5(BLIT, (u64)w, PACK(0, 100), PACK(4, 4), (u64)tile, 0));
    say("upload width 0", sys5(BLIT, (u64)w, PACK(700, 50), PACK(0, 4), (u64)tile, 0));
    i64 events_only = sys3(CAPDUP, (u64)w, 0x01, 0);
    say("upload without draw right", sys5(BLIT, (u64)events_only, PACK(700, 50), PACK(4, 4), (u64)tile, 0));
    say("upload compose", sys5(W_COMPOSE, (u64)w, 0, 0, 0, 0));
    out("wigt: upload bereit\n");
    // The driver's key comes to the focused window once it has its picture.
    u64 ev[2] = {0, 0};
    for (u64 i = 0; i < 12000; ++i) {
        if (sys5(W_EVENT, (u64)w, (u64)ev, 0, 0, 0) == 1 && ev[0] == 1) break;
        u64 ts[2] = {0, 10000000};
        sys3(SYS_NANOSLEEP, (u64)ts, 0, 0);
    }
    say("upload destroy", sys5(W_DESTROY, (u64)w, 0, 0, 0, 0));
}

// ---- glyphs ----

static unsigned char gbuf[8192] __attribute__((aligned(4096)));

static u64 word(const unsigned char* p) {
    u64 v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

static void glyph_line(u64 style, u64 px, u64 cp) {
    i64 n = sys5(GLYPH, style, px, cp, (u64)gbuf, sizeof gbuf);
    begin("glyph s=");
    put_dec((i64)style);
    put(" px=");
    put_dec((i64)px);
    put(" cp=");
    put_dec((i64)cp);
    put(" n=");
    put_dec(n);
    if (n >= 48) {
        const char* names[] = {" w=", " h=", " left=", " top=", " adv=", " bytes="};
        for (int i = 0; i < 6; ++i) {
            put(names[i]);
            put_dec((i64)word(gbuf + 8 * i));
        }
        put(" px:");
        for (i64 i = 48; i < n; ++i) put_hex2(gbuf[i]);
    }
    end();
}

static void glyphs(void) {
    const u64 styles[] = {0, 1, 3}, sizes[] = {13, 24};
    const u64 cps[] = {'A', 'g', 'W', '@', 0xE9, 0x10FFF0};
    for (u64 s = 0; s < 3; ++s)
        for (u64 z = 0; z < 2; ++z)
            for (u64 c = 0; c < sizeof cps / sizeof cps[0]; ++c) glyph_line(styles[s], sizes[z], cps[c]);
    // Refusals, each -22.
    say("glyph size 0", sys5(GLYPH, 0, 0, 'A', (u64)gbuf, sizeof gbuf));
    say("glyph size 129", sys5(GLYPH, 0, 129, 'A', (u64)gbuf, sizeof gbuf));
    say("glyph style 4", sys5(GLYPH, 4, 16, 'A', (u64)gbuf, sizeof gbuf));
    say("glyph style 2 without icon font", sys5(GLYPH, 2, 16, 'A', (u64)gbuf, sizeof gbuf));
    say("glyph capacity 47", sys5(GLYPH, 0, 16, 0x10FFF0, (u64)gbuf, 47));
    say("glyph larger than a buffer", sys5(GLYPH, 0, 128, 'W', (u64)gbuf, sizeof gbuf));
    say("glyph unmapped", sys5(GLYPH, 0, 16, 'A', UNMAPPED, sizeof gbuf));
    say("glyph into program text", sys5(GLYPH, 0, 16, 'A', (u64)&glyph_line, sizeof gbuf));
    // Exactly the image's size fits; one byte less does not.
    i64 n = sys5(GLYPH, 0, 16, 'A', (u64)gbuf, sizeof gbuf);
    say("glyph exact", sys5(GLYPH, 0, 16, 'A', (u64)gbuf, (u64)n) == n);
    say("glyph one short", sys5(GLYPH, 0, 16, 'A', (u64)gbuf, (u64)n - 1));
    // An image that ends at the last byte of a page.
    say("glyph at page end", sys5(GLYPH, 0, 16, 'A', (u64)gbuf + 4096 - n, (u64)n) == n);
}

static void kerning(void) {
    const char* pairs[] = {"AV", "AT", "Te", "LT", "VA", "Yo", "AB", "WA", "ov", "P.", "r,", "FA"};
    const u64 styles[] = {0, 3}, sizes[] = {15, 32};
    for (u64 s = 0; s < 2; ++s)
        for (u64 z = 0; z < 2; ++z) {
            begin("kern s=");
            put_dec((i64)styles[s]);
            put(" px=");
            put_dec((i64)sizes[z]);
            for (u64 p = 0; p < sizeof pairs / sizeof pairs[0]; ++p) {
                put(" ");
                put(pairs[p]);
                put("=");
                put_dec(sys5(KERN, styles[s], sizes[z], (u64)pairs[p][0], (u64)pairs[p][1], 0));
            }
            end();
        }
    say("kern style 5", sys5(KERN, 5, 15, 'A', 'V', 0));
    say("kern style 2 without icon font", sys5(KERN, 2, 15, 'A', 'V', 0));
}

// ---- clipboard ----

static unsigned char csrc[8192] __attribute__((aligned(4096)));
static unsigned char cdst[8192] __attribute__((aligned(4096)));

static int same(u64 from, u64 to) {
    for (u64 i = from; i < to; ++i)
        if (csrc[i] != cdst[i]) return 0;
    return 1;
}

static void clipboard(void) {
    for (u64 i = 0; i < sizeof csrc; ++i) csrc[i] = (unsigned char)(i * 7 + i / 251);
    // 4096 bytes that straddle a page boundary.
    say("clip set 4096", sys3(CLIP_SET, (u64)csrc + 100, 4096, 0));
    say("clip len", sys3(SCREEN, 5, 0, 0));
    say("clip get 4096", sys3(CLIP_GET, (u64)cdst + 100, 5000, 0));
    say("clip same", same(100, 4196));
    say("clip set 4097", sys3(CLIP_SET, (u64)csrc, 4097, 0));
    say("clip len after 4097", sys3(SCREEN, 5, 0, 0));
    say("clip set unmapped", sys3(CLIP_SET, UNMAPPED, 10, 0));
    say("clip set reaching past the window", sys3(CLIP_SET, 0x00007FFFFFFFF000ul, 4096, 0));
    say("clip len kept", sys3(SCREEN, 5, 0, 0));
    say("clip get into program text", sys3(CLIP_GET, (u64)&glyph_line, 16, 0));
    say("clip get unmapped", sys3(CLIP_GET, UNMAPPED, 16, 0));
    say("clip set 100", sys3(CLIP_SET, (u64)csrc, 100, 0));
    say("clip get 10", sys3(CLIP_GET, (u64)cdst, 10, 0));
    say("clip len 100", sys3(SCREEN, 5, 0, 0));
    say("clip get 0", sys3(CLIP_GET, (u64)cdst, 0, 0));
    say("clip set 0", sys3(CLIP_SET, (u64)csrc, 0, 0));
    say("clip len 0", sys3(SCREEN, 5, 0, 0));
    say("clip get empty", sys3(CLIP_GET, (u64)cdst, 100, 0));
}

// ---- file index ----

static unsigned char recs[127 * 64] __attribute__((aligned(4096)));

static void put_name(const unsigned char* p) {
    char n[25];
    int i = 0;
    for (; i < 24 && p[i]; ++i) n[i] = (char)p[i];
    n[i] = 0;
    put(n);
}

static int named(const unsigned char* rec, const char* name) {
    for (int i = 0; i < 24; ++i) {
        if (rec[32 + i] != (unsigned char)name[i]) return 0;
        if (!name[i]) return 1;
    }
    return 1;
}

// The whole walk; with show, one line per entry. The total, and in *hit
// whether an entry had that name.
static i64 walk(int show, const char* name, i64* hit) {
    u64 cursor = 0;
    i64 total = 0, n;
    *hit = 0;
    while ((n = sys3(SCAN, (u64)&cursor, (u64)recs, 1000)) > 0) {
        if (n > 63) return -1000;
        for (i64 i = 0; i < n; ++i) {
            const unsigned char* r = recs + 64 * i;
            if (named(r, name)) *hit = 1;
            if (!show) continue;
            begin("scan dir=");
            put_dec((i64)word(r + 8));
            put(" ino=");
            put_dec((i64)word(r));
            put(" type=");
            put_dec((i64)word(r + 24));
            put(" name=");
            put_name(r + 32);
            end();
        }
        total += n;
    }
    return n < 0 ? n : total;
}

static void make(const char* path, u64 bytes) {
    i64 fd = sys3(SYS_OPEN, (u64)path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    if (bytes) sys3(SYS_WRITE, (u64)fd, (u64)csrc, bytes);
    sys3(SYS_CLOSE, (u64)fd, 0, 0);
}

static void index_calls(void) {
    begin("index");
    for (u64 i = 4; i <= 7; ++i) {
        put(" ");
        put_dec((i64)i);
        put("=");
        put_dec(sys3(INDEX, i, 0, 0));
    }
    end();
    i64 hit = 0;
    say("scan total", walk(1, "", &hit));
    u64 cursor = 0;
    say("scan none wanted", sys3(SCAN, (u64)&cursor, UNMAPPED, 0));
    say("scan cursor unmapped", sys3(SCAN, UNMAPPED, (u64)recs, 4));
    say("scan records unmapped", sys3(SCAN, (u64)&cursor, UNMAPPED, 4));
    say("scan records in program text", sys3(SCAN, (u64)&cursor, (u64)&glyph_line, 4));

    sys3(SYS_MKDIR, (u64)"/wigd", 0755, 0);
    i64 s0 = sys3(INDEX, 2, 0, 0);
    make("/wigd/eins", 100);
    make("/wigd/zwei", 0);
    sys3(SYS_UNLINK, (u64)"/wigd/eins", 0, 0);
    i64 n = sys3(CHANGES, (u64)s0, (u64)recs, 64);
    begin("changes");
    for (i64 i = 0; i < n; ++i) {
        const unsigned char* r = recs + 64 * i;
        put(" k");
        put_dec((i64)word(r + 56));
        put(":");
        if (word(r + 56) == 3) put_dec((i64)word(r + 16));
        else put_name(r + 32);
    }
    end();
    say("changes none wanted", sys3(CHANGES, (u64)s0, UNMAPPED, 0));
    say("changes into program text", sys3(CHANGES, (u64)s0, (u64)&glyph_line, 4));
    say("changes unmapped", sys3(CHANGES, (u64)s0, UNMAPPED, 4));
    say("changes past the newest", sys3(CHANGES, (u64)(s0 + n), (u64)recs, 64));

    // A directory only its owner may read: a user's walk and change records
    // leave its entries out.
    sys3(SYS_MKDIR, (u64)"/geheim", 0700, 0);
    sys3(SYS_CHMOD, (u64)"/geheim", 0700, 0);
    i64 s1 = sys3(INDEX, 2, 0, 0);
    make("/geheim/verborgen", 0);
    make("/wigd/offen", 0);
    i64 root_total = walk(0, "verborgen", &hit);
    say("root sees verborgen", hit);
    i64 pid = sys3(SYS_FORK, 0, 0, 0);
    if (pid == 0) {
        sys3(SYS_SETGID, 1000, 0, 0);
        sys3(SYS_SETUID, 1000, 0, 0);
        i64 user_total = walk(0, "verborgen", &hit);
        say("user sees verborgen", hit);
        say("user misses", root_total - user_total);
        i64 m = sys3(CHANGES, (u64)s1, (u64)recs, 64), shown = 0, blank = 0;
        for (i64 i = 0; i < m; ++i) {
            if (named(recs + 64 * i, "verborgen")) shown = 1;
            if (word(recs + 64 * i + 56) == 0) ++blank;
            else if (named(recs + 64 * i, "offen")) shown += 10;
        }
        say("user change records", m);
        say("user change hidden", blank);
        say("user change shown", shown);
        quit(0);
    }
    say("user exit", wait_code(pid));
}

void start_c(void) {
    out("wigt: start\n");
    screen();
    upload();
    glyphs();
    kerning();
    clipboard();
    index_calls();
    out("wigt: done\n");
    quit(0);
}
