// The tiling, display-setting, screenshot and input-injection calls from
// ring 3, run as /bin/init of its own test disk under the window manager: a
// table of normal and refused cases per call, one line per case, as root
// and as an ordinary user; the screen read through a grant armed by root and
// through one armed by Super+P on a window of ours, summed per band of rows
// for the boot case to compare with a screendump; an injected hot key the
// window manager takes once it runs; and a mode switch kept by confirmation
// and one reverted after its 15 seconds.
#include "rt.h"

PROGRAM_ENTRY

enum { SYS_MMAP = 9, SYS_MPROTECT = 10, SYS_MUNMAP = 11, SYS_NANOSLEEP = 35, SYS_SETRESUID = 117,
       SYS_DISPGET = 1810, SYS_DISPSET = 1811, SYS_DISPSTR = 1812, SYS_TILEGET = 1820, SYS_TILEDO = 1821,
       SYS_TILECONF = 1822, SYS_TILEBIND = 1823, SYS_SHOT = 1841, SYS_TIPP = 1843, SYS_HOTKEY = 1314,
       W_CREATE = 2100, W_FILL = 2101, W_INFO = 2104, W_COMPOSE = 2105, W_DESTROY = 2107 };
#define PAGE 4096ul
#define W 1024
#define H 768
#define RB (W * 3)

static char line_who[16] = "guit: ";

static void row(const char* what, i64 v) {
    out(line_who);
    out(what);
    out("=");
    out_dec(v);
    nl();
}

static i64 tget(u64 item) { return sys3(SYS_TILEGET, item, 0, 0); }
static i64 dget(u64 item) { return sys3(SYS_DISPGET, item, 0, 0); }
static i64 dset(u64 item, u64 v) { return sys3(SYS_DISPSET, item, v, 0); }
static i64 shot(u64 op, u64 a1, u64 a2) { return sys3(SYS_SHOT, op, a1, a2); }
static i64 tipp(u64 op, u64 a1, u64 a2) { return sys3(SYS_TIPP, op, a1, a2); }

static u64 map(u64 bytes, u64 prot) { return (u64)sys6(SYS_MMAP, 0, bytes, prot, 0x22, (u64)-1, 0); }

static void sleep_s(u64 s) {
    u64 ts[2] = {s, 0};
    sys3(SYS_NANOSLEEP, (u64)ts, 0, 0);
}

// Two pages with the second unmapped: a text whose last byte is the last
// byte of the first page, and one byte beyond it.
static u64 edge_page(void) {
    u64 p = map(2 * PAGE, 3);
    sys3(SYS_MUNMAP, p + PAGE, PAGE, 0);
    return p;
}

static u64 put_at_end(u64 page, const char* text) {
    u64 n = slen(text), at = page + PAGE - n;
    for (u64 i = 0; i < n; ++i) ((char*)at)[i] = text[i];
    return at;
}

static void tiling(void) {
    static const u64 items[] = {17, 3, 4, 0, 1, 2, 5, 8, 10, 13, 14, 15, 16, 11, 12, 18, 99};
    for (u64 i = 0; i < sizeof items / sizeof items[0]; ++i) {
        char name[24] = "tile get ";
        char b[24];
        const char* d = fmt_dec((i64)items[i], b);
        u64 k = slen(name);
        while (*d) name[k++] = *d++;
        name[k] = 0;
        row(name, tget(items[i]));
    }
    row("tile do 0", sys3(SYS_TILEDO, 0, 0, 0));
    row("tile do 31", sys3(SYS_TILEDO, 31, 0, 0));
    row("tile do fullscreen", sys3(SYS_TILEDO, 32, 0, 0));
    row("tile do focus-left alone", sys3(SYS_TILEDO, 1, 0, 0));
    row("tile do toggle", sys3(SYS_TILEDO, 29, 0, 0));
    row("tile on after toggle", tget(0));
    row("tile do toggle again", sys3(SYS_TILEDO, 29, 0, 0));
    row("tile on again", tget(0));

    u64 edge = edge_page();
    static char full[4096];
    for (u64 i = 0; i < sizeof full; ++i) full[i] = '#';
    i64 before = tget(5);
    row("tile conf length 0", sys3(SYS_TILECONF, (u64)full, 0, 0));
    row("tile conf length 4097", sys3(SYS_TILECONF, (u64)full, 4097, 0));
    row("tile conf unmapped", sys3(SYS_TILECONF, edge + PAGE, 16, 0));
    const char* two = "bind mod+h focus-left\nbind f12 saywins";
    u64 at = put_at_end(edge, two);
    row("tile conf past the page", sys3(SYS_TILECONF, at, slen(two) + 1, 0));
    row("tile binds kept", tget(5) == before);
    row("tile conf 4096", sys3(SYS_TILECONF, (u64)full, 4096, 0));
    row("tile binds after comments", tget(5));
    row("tile conf at the page end", sys3(SYS_TILECONF, at, slen(two), 0));
    row("tile binds", tget(5));
    static const u64 reads[][2] = {{0, 0}, {0, 1}, {0, 7}, {1, 0}, {1, 1}, {1, 2}, {55, 0}, {55, 2}, {56, 0}};
    for (u64 i = 0; i < sizeof reads / sizeof reads[0]; ++i) {
        char name[32] = "tile bind ";
        char b[24];
        u64 k = slen(name);
        for (const char* d = fmt_dec((i64)reads[i][0], b); *d;) name[k++] = *d++;
        name[k++] = ' ';
        for (const char* d = fmt_dec((i64)reads[i][1], b); *d;) name[k++] = *d++;
        name[k] = 0;
        row(name, sys3(SYS_TILEBIND, reads[i][0], reads[i][1], 0));
    }
    row("tile checks clean", tget(8));
}

static u64 packed(u64 w, u64 h, u64 d) { return w << 32 | h << 16 | d; }

static void display(void) {
    static const u64 items[] = {47, 0, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 31, 32, 36, 39};
    for (u64 i = 0; i < sizeof items / sizeof items[0]; ++i) {
        char name[24] = "disp get ";
        char b[24];
        u64 k = slen(name);
        for (const char* d = fmt_dec((i64)items[i], b); *d;) name[k++] = *d++;
        name[k] = 0;
        row(name, dget(items[i]));
    }
    i64 n = dget(1);
    row("disp modes listed", n > 0 && n <= 48);
    out("guit: disp first mode=");
    out_hex((u64)dget(1000));
    nl();
    row("disp mode past the list", dget(1000 + (u64)n));
    row("disp current is 1024x768", dget(1000 + (u64)dget(9)) == (i64)packed(W, H, 32));
    row("disp gamma 29", dset(5, 29));
    row("disp gamma 301", dset(5, 301));
    row("disp gamma kept", dget(18));
    row("disp brightness 201", dset(3, 201));
    row("disp brightness 100", dset(3, 100));
    row("disp rotation 45", dset(1, 45));
    row("disp zoom 3", dset(2, 3));
    row("disp saturation 201", dset(6, 201));
    row("disp item 14", dset(14, 0));
    row("disp not listed", dset(0, 1000 << 16 | 700));
    row("disp custom 319x200", dset(11, packed(319, 200, 32)));
    row("disp verdict", dget(33));
    row("disp verdict number", dget(34));
    row("disp check depth 16", dset(12, packed(800, 600, 16)));
    row("disp verdict", dget(33));
    row("disp verdict number", dget(34));
    row("disp check 800x600", dset(12, packed(800, 600, 32)));
    row("disp verdict", dget(33));
    row("disp verdict number", dget(34));
    row("disp revert none waiting", dset(8, 0));

    char text[16];
    u64 ro = map(PAGE, 1);
    row("disp maker in 3", sys3(SYS_DISPSTR, 0, (u64)text, 3));
    row("disp maker in 4", sys3(SYS_DISPSTR, 0, (u64)text, 4));
    out("guit: maker [");
    out(text);
    out("]\n");
    for (u64 i = 0; i < sizeof text; ++i) text[i] = 'x';
    i64 m = sys3(SYS_DISPSTR, 1, (u64)text, sizeof text);
    row("disp model", m);
    out("guit: model [");
    if (m >= 0) out(text);
    out("]\n");
    row("disp text 2", sys3(SYS_DISPSTR, 2, (u64)text, sizeof text));
    row("disp text read-only", sys3(SYS_DISPSTR, 0, ro, 16));
    row("disp text unmapped", sys3(SYS_DISPSTR, 0, 0x4C000000, 16));
}

// FNV-1a over the image bytes of one band of 64 rows.
static u64 band_sum[H / 64];

static void sum_rows(const unsigned char* p, u64 first, u64 rows) {
    for (u64 r = 0; r < rows; ++r) {
        u64 band = (first + r) / 64, h = band_sum[band];
        for (u64 i = 0; i < RB; ++i) h = (h ^ p[r * RB + i]) * 0x100000001b3ul;
        band_sum[band] = h;
    }
}

static void say_bands(const char* name) {
    for (u64 b = 0; b < H / 64; ++b) {
        out("guit: ");
        out(name);
        out(" ");
        out_dec((i64)b);
        out(" ");
        out_hex(band_sum[b]);
        nl();
    }
}

// Reads the rest of the screen from row next on in chunks, summing the rows:
// the row it stopped at; *got is the last answer (0 or an error at the end).
static u64 read_rest(u64 buf, u64 next, u64* chunks, u64* last, i64* got) {
    while ((*got = shot(2, buf, 65536 + RB)) > 0 && *got % RB == 0) {
        sum_rows((const unsigned char*)buf, next, (u64)*got / RB);
        next += (u64)*got / RB;
        *last = (u64)*got / RB;
        ++*chunks;
    }
    return next;
}

static void wait_driver(const char* what) {
    out("guit: wait ");
    out(what);
    nl();
    char c = 0;
    while (sys3(SYS_READ, 0, (u64)&c, 1) == 1 && c != '\n' && c != '\r') {
    }
}

static void screenshot(void) {
    static const u64 items[] = {0, 1, 2, 3, 4, 5, 6, 8, 9, 13, 14};
    for (u64 i = 0; i < sizeof items / sizeof items[0]; ++i) {
        char name[24] = "shot item ";
        char b[24];
        u64 k = slen(name);
        for (const char* d = fmt_dec((i64)items[i], b); *d;) name[k++] = *d++;
        name[k] = 0;
        row(name, shot(0, items[i], 0));
    }
    u64 denied = (u64)shot(0, 10, 0);
    u64 buf = map(65536 + RB, 3), ro = map(PAGE, 1);
    row("shot op 9", shot(9, 0, 0));
    row("shot read unarmed", shot(2, buf, RB));
    row("shot drop unarmed", shot(4, 0, 0));
    row("shot key without chord", shot(3, 0, 0));
    row("shot arm for no process", shot(1, 99999, 0));
    row("shot refusals", shot(0, 10, 0) - (i64)denied);
    row("shot arm", shot(1, 0, 0));
    row("shot armed", shot(0, 8, 0));
    row("shot holder is me", shot(0, 9, 0) == sys3(SYS_GETPID, 0, 0, 0));
    row("shot short buffer", shot(2, buf, RB - 1));
    row("shot read-only buffer", shot(2, ro, RB));
    row("shot unmapped buffer", shot(2, 0x4C000000, RB));
    row("shot next row after faults", shot(0, 12, 0));
    row("shot drop", shot(4, 0, 0));
    row("shot armed after drop", shot(0, 8, 0));

    // Every line goes to the screen as well: from the arm on nothing is
    // printed until the screen has been read, and the driver's screendump
    // falls in that quiet time.
    i64 armed = shot(1, 0, 0);
    wait_driver("screen");
    for (u64 b = 0; b < H / 64; ++b) band_sum[b] = 0xcbf29ce484222325ul;
    i64 one = shot(2, buf, RB);
    if (one == RB) sum_rows((const unsigned char*)buf, 0, 1);
    i64 next_after_one = shot(0, 12, 0);
    u64 chunks = 0, last = 0;
    i64 got = 0;
    u64 next = read_rest(buf, 1, &chunks, &last, &got);
    row("shot arm again", armed);
    row("shot one row", one);
    row("shot next row", next_after_one);
    row("shot chunks", (i64)chunks);
    row("shot last chunk rows", (i64)last);
    row("shot read after the end", got);
    row("shot rows", (i64)next);
    row("shot completed", shot(0, 6, 0));
    row("shot last reader is me", shot(0, 7, 0) == sys3(SYS_GETPID, 0, 0, 0));
    row("shot armed after", shot(0, 8, 0));
    say_bands("band");
}

// The key proof: the driver pressed Super+P, and no window of ours had the
// focus.
static void key_proof(void) {
    wait_driver("key");
    row("shot key without a window of ours", shot(3, 0, 0));
}

// Super+P on a window of ours: the program fills a window, and once it has
// the focus asks for the key proof after each new chord until one arms the
// grant (nothing is printed from then until the screen is read, so the
// driver's screendump of the still screen is what the rows hold). The same
// chord does not arm a second time, neither at once nor later.
#define PACK(a, b) (((u64)(a) << 16) | (u64)(b))

static i64 wcall(u64 nr, u64 a, u64 b, u64 c, u64 d) { return sys6(nr, a, b, c, d, 0, 0); }

static void sleep_ms(u64 ms) {
    u64 ts[2] = {ms / 1000, (ms % 1000) * 1000000};
    sys3(SYS_NANOSLEEP, (u64)ts, 0, 0);
}

static void key_window(void) {
    // Floating, so the window stands where it was asked to.
    row("key tiling off", sys3(SYS_TILEDO, 29, 0, 0));
    i64 w = wcall(W_CREATE, PACK(300, 200), PACK(240, 160), (u64)"guit P", 0);
    row("key window", w < 0 && w >= -9 ? w : 1);
    row("key window fill", wcall(W_FILL, (u64)w, 0, PACK(240, 160), 0x2060A0));
    row("key window inner", wcall(W_FILL, (u64)w, PACK(30, 40), PACK(100, 50), 0xE0C020));
    row("key window compose", wcall(W_COMPOSE, (u64)w, 0, 0, 0));
    i64 focused = 0;
    for (u64 i = 0; i < 500 && focused != 1; ++i) {
        focused = wcall(W_INFO, (u64)w, 8, 0, 0);
        if (focused != 1) sleep_ms(10);
    }
    row("key window focused", focused);
    u64 buf = map(65536 + RB, 3);
    i64 seq0 = sys3(SYS_HOTKEY, 0, 0, 0), armed = -1, again = 0, key = 0;
    out("guit: wait superp\n");
    for (u64 i = 0; i < 6000 && armed != 0; ++i) {
        if (sys3(SYS_HOTKEY, 0, 0, 0) == seq0) {
            sleep_ms(10);
            continue;
        }
        key = sys3(SYS_HOTKEY, 1, 0, 0);
        armed = shot(3, 0, 0);
        if (armed == 0) again = shot(3, 0, 0);
        else sleep_ms(10);
    }
    // Silent until the driver has its screendump.
    char c = 0;
    while (sys3(SYS_READ, 0, (u64)&c, 1) == 1 && c != '\n' && c != '\r') {
    }
    for (u64 b = 0; b < H / 64; ++b) band_sum[b] = 0xcbf29ce484222325ul;
    u64 chunks = 0, last = 0;
    i64 got = 0;
    u64 next = armed == 0 ? read_rest(buf, 0, &chunks, &last, &got) : 0;
    row("shot key chord", key);
    row("shot key arm", armed);
    row("shot key again at once", again);
    row("shot key rows", (i64)next);
    row("shot key read after the end", got);
    row("shot key last reader is me", shot(0, 7, 0) == sys3(SYS_GETPID, 0, 0, 0));
    row("shot key again later", shot(3, 0, 0));
    row("shot key armed after", shot(0, 8, 0));
    say_bands("kband");
    row("key window destroy", wcall(W_DESTROY, (u64)w, 0, 0, 0));
    row("key tiling on", sys3(SYS_TILEDO, 29, 0, 0));
    row("key tiling", tget(0));
}

// The F12 pushed here waits in the keyboard's hot-key ring until the
// window manager's input poll takes it.
static void injection(void) {
    static const u64 items[] = {7, 0, 1, 2};
    for (u64 i = 0; i < sizeof items / sizeof items[0]; ++i) {
        char name[24] = "tipp item ";
        char b[24];
        u64 k = slen(name);
        for (const char* d = fmt_dec((i64)items[i], b); *d;) name[k++] = *d++;
        name[k] = 0;
        row(name, tipp(0, items[i], 0));
    }
    i64 injected = tipp(0, 3, 0), refused = tipp(0, 4, 0), permits = tipp(0, 5, 0);
    row("tipp item 8", tipp(0, 8, 0));
    row("tipp key without permit", tipp(3, 140, 0));
    row("tipp arm", tipp(1, 0, 0));
    row("tipp valid", tipp(0, 0, 0));
    row("tipp holder is me", tipp(0, 1, 0) == sys3(SYS_GETPID, 0, 0, 0));
    row("tipp code 256", tipp(3, 256, 0));
    row("tipp mods 256", tipp(3, 140, 256));
    row("tipp buttons 8", tipp(5, 8, 1));
    row("tipp op 9", tipp(9, 0, 0));
    row("tipp f12", tipp(3, 140, 0));
    row("tipp release", tipp(5, 1, 0));
    i64 ok = 0;
    for (u64 i = 0; i < 198; ++i) ok += tipp(4, 100 + i, 100) == 0;
    row("tipp moves", ok);
    row("tipp used", tipp(0, 2, 0));
    row("tipp 201st", tipp(4, 5, 5));
    row("tipp valid when used up", tipp(0, 0, 0));
    row("tipp used after", tipp(0, 2, 0));
    row("tipp injected", tipp(0, 3, 0) - injected);
    row("tipp refused", tipp(0, 4, 0) - refused);
    row("tipp permits", tipp(0, 5, 0) - permits);
    row("tipp drop used up", tipp(2, 0, 0));
    row("tipp key after drop", tipp(3, 140, 0));
}

// An ordinary user: reads answer, every change is refused.
static void as_user(void) {
    for (u64 i = 0; i < 6; ++i) line_who[i] = "user: "[i];
    row("setresuid", sys3(SYS_SETRESUID, 1000, 1000, 1000));
    row("tile get 17", tget(17));
    row("tile get 2", tget(2));
    row("tile do toggle", sys3(SYS_TILEDO, 29, 0, 0));
    row("tile do fullscreen", sys3(SYS_TILEDO, 32, 0, 0));
    static char text[] = "bind f11 saywins";
    row("tile conf", sys3(SYS_TILECONF, (u64)text, slen(text), 0));
    row("tile conf length 0", sys3(SYS_TILECONF, (u64)text, 0, 0));
    row("tile bind 1 2", sys3(SYS_TILEBIND, 1, 2, 0));
    row("disp get 47", dget(47));
    row("disp get 10", dget(10));
    row("disp set 3", dset(3, 100));
    row("disp set 99", dset(99, 0));
    char b[8];
    row("disp maker", sys3(SYS_DISPSTR, 0, (u64)b, sizeof b));
    row("shot item 0", shot(0, 0, 0));
    row("shot arm", shot(1, 0, 0));
    row("shot arm for init", shot(1, 1, 0));
    row("shot key", shot(3, 0, 0));
    row("shot read", shot(2, (u64)b, sizeof b));
    row("tipp arm", tipp(1, 0, 0));
    row("tipp drop", tipp(2, 0, 0));
    row("tipp key", tipp(3, 140, 0));
    quit(0);
}

static void modes(void) {
    row("mode 800x600", dset(0, 800 << 16 | 600));
    row("mode waiting", dget(20));
    row("mode time left", dget(21) > 10000 && dget(21) <= 15000);
    row("mode panel width", dget(10));
    row("mode confirm", dset(7, 0));
    row("mode waiting after confirm", dget(20));
    row("mode remembered", dget(40));
    row("mode remembered width", dget(41));
    row("mode remembered height", dget(42));
    row("mode 1024x768", dset(0, 1024 << 16 | 768));
    row("mode panel width", dget(10));
    out("guit: waiting 16 s\n");
    sleep_s(16);
    row("mode revert none waiting", dset(8, 0));
    row("mode waiting", dget(20));
    row("mode panel width after the time", dget(10));
    row("mode panel height after the time", dget(11));
    row("mode switches", dget(22));
    row("mode reverts", dget(24));
    row("mode confirms", dget(25));
}

void start_c(void) {
    out("guit: start\n");
    tiling();
    display();
    i64 pid = sys3(SYS_FORK, 0, 0, 0);
    if (pid == 0) as_user();
    row("user exit", wait_code(pid));
    screenshot();
    key_proof();
    key_window();
    injection();
    modes();
    out("guit: done\n");
    quit(0);
}
