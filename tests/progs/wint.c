// The window and plug-in calls from ring 3, as /bin/init under the window
// manager: one line per case, normal and refused, in the order the calls
// check (handle, then right, then arguments). Two windows are filled where
// the boot test's model expects them; the test then clicks and types into
// the first and reads the events back through this program. A child without
// root tries what only root and the taskbar may do; a plug-in child
// registers, watches windows come and go, owns a key chord and ends
// without saying goodbye.
#include "rt.h"

PROGRAM_ENTRY

enum { NR_MMAP = 9, NR_MUNMAP = 11, NR_NANOSLEEP = 35, NR_SETUID = 105, NR_CAPDUP = 2004 };
// The names take consecutive numbers from 2100, so W_FILL is 2101 and W_MINRECT is 2127; inserting
// a name in the middle renumbers every call after it.
enum { W_CREATE = 2100, W_FILL, W_TEXT, W_EVENT, W_INFO, W_COMPOSE, W_MOVE, W_DESTROY, W_TERM, W_SET, W_LIST,
       W_TASKBAR, W_STRUT, W_RESIZE, W_COLOUR, W_FORM, W_APP, P_REG, P_UNREG, P_EVENT, P_MASK, P_INFO, P_ACT,
       P_KEY, P_BAR, P_BARGET, P_GRANT, W_MINRECT };
#define PAGE 4096UL
// Two 16-bit values share one word, the first in bits 16 and up: PACK(600, 100) is 600 * 65536 +
// 100 = 39321700. A second value above 0xFFFF would spill into the first.
#define PACK(a, b) (((u64)(a) << 16) | (u64)(b))

// The window calls take at most five arguments; the sixth register is always passed as zero.
static i64 sys5(u64 n, u64 a, u64 b, u64 c, u64 d, u64 e) { return sys6(n, a, b, c, d, e, 0); }

// Prints one "wint: what=value" line; the boot test reads these lines in order.
static void line(const char* what, i64 v) {
    out("wint: ");
    out(what);
    out("=");
    out_dec(v);
    nl();
}

// Window calls return a handle or an error of -1 .. -9.
static int bad(i64 v) { return v < 0 && v >= -9; }

// Splits milliseconds into the two words of a seconds and nanoseconds pair: 1500 becomes {1,
// 500000000}.
static void sleep_ms(u64 ms) {
    u64 ts[2] = {ms / 1000, (ms % 1000) * 1000000};
    sys3(NR_NANOSLEEP, (u64)ts, 0, 0);
}

static void wait_child(i64 pid, const char* what) {
    line(what, wait_code(pid));
}

// Event buffer shared by every reader here: ev[0] is the kind, and ev[1] carries three 16-bit
// fields at bits 32, 16 and 0. After a fork, each process has its own copy.
static u64 ev[2];
// Window list records land here: the window id at byte 0, width at 24, height at 32, title at 64
// and application name at 104.
static unsigned char rec[128];

// Two pages mapped, the second given back: the first page's end has nothing behind it.
static char* edge_page(void) {
    // Two readable and writable pages are mapped and the second is unmapped, so a copy that runs
    // one byte past the first page meets unmapped memory.
    i64 p = sys6(NR_MMAP, 0, 2 * PAGE, 3, 0x22, (u64)-1, 0);
    if (p < 0) return 0;
    sys3(NR_MUNMAP, (u64)p + PAGE, PAGE, 0);
    return (char*)p;
}

static char* ro_page(void) {
    // Protection 1 makes the page readable only, so the kernel cannot store an event or list
    // record into it.
    i64 p = sys6(NR_MMAP, 0, PAGE, 1, 0x22, (u64)-1, 0);
    return p < 0 ? 0 : (char*)p;
}

// Clears and fills only the first 15 bytes; the 16th byte of the static 16-byte buffers stays
// zero, so longer names are cut to 15.
static void put_name(char* to, const char* name) {
    for (int i = 0; i < 15; ++i) to[i] = 0;
    for (int i = 0; name[i] && i < 15; ++i) to[i] = name[i];
}

// ---- The child without root ----

static void stranger(i64 a) {
    // The uid drops before any call, so every line of this child shows a non-root answer,
    // including for root's handle a inherited across the fork.
    sys3(NR_SETUID, 1000, 0, 0);
    line("user foreign handle fill", sys5(W_FILL, (u64)a, 0, PACK(4, 4), 0xFF, 0));
    line("user foreign handle info", sys5(W_INFO, (u64)a, 0, 0, 0, 0));
    i64 w = sys5(W_CREATE, PACK(40, 600), PACK(64, 32), 0, 0, 0);
    // A handle prints as 1 and an error as itself, so the output does not depend on handle values.
    line("user create", bad(w) ? w : 1);
    line("user layer 2", sys5(W_SET, (u64)w, 0, 2, 0, 0));
    line("user layer 8", sys5(W_SET, (u64)w, 0, 8, 0, 0));
    line("user layer 1", sys5(W_SET, (u64)w, 0, 1, 0, 0));
    line("user strut", sys5(W_STRUT, (u64)w, 0, 30, 0, 0));
    line("user list", sys5(W_LIST, 0, (u64)rec, 128, 0, 0));
    line("user taskbar op", sys5(W_TASKBAR, 1, 0, 0, 0, 0));
    line("user colour", sys5(W_COLOUR, 0, 0x102030, 0, 0, 0));
    static char nm[16];
    put_name(nm, "wintplug");
    line("user grant", sys5(P_GRANT, (u64)nm, 0xF1F, 1000, 0, 0));
    line("user destroy own", sys5(W_DESTROY, (u64)w, 0, 0, 0, 0));
    // Quits so the child never returns into start_c and repeats root's steps.
    quit(0);
}

// ---- The plug-in child ----

static int pipe_in[2], pipe_out[2];

// One 8-byte word per message; hear returns 0 when its read brings nothing.
static void tell(int fd, u64 v) { sys3(SYS_WRITE, (u64)fd, (u64)&v, 8); }
static u64 hear(int fd) {
    u64 v = 0;
    sys3(SYS_READ, (u64)fd, (u64)&v, 8);
    return v;
}

// Drains at most 8 pending events. Only the low 16 bits of the window id d are compared, because
// the event carries the id in a 16-bit field.
static void plug_events(u64 d) {
    for (int n = 0; n < 8; ++n) {
        i64 r = sys5(P_EVENT, (u64)ev, 0, 0, 0, 0);
        if (r != 1) break;
        u64 a = ev[1] >> 32 & 0xFFFF, b = ev[1] >> 16 & 0xFFFF;
        out("wintplug: ev typ=");
        out_dec((i64)ev[0]);
        out(a == (d & 0xFFFF) ? " a=D" : " a=other");
        out(" b=");
        out_dec((i64)b);
        nl();
    }
}

static void plugin(void) {
    static char nm[16];
    put_name(nm, "wintplug");
    // Window created, destroyed, focused, and chords: kinds 1, 2, 3, 6.
    i64 s = sys5(P_REG, 1, (u64)nm, 0x4E, 200, 0);
    out("wintplug: reg=");
    out_dec(s);
    nl();
    line("plug second reg", sys5(P_REG, 1, (u64)nm, 0x4E, 200, 0));
    line("plug abi 2", sys5(P_REG, 2, (u64)nm, 0x4E, 200, 0));
    line("plug own slot", sys5(P_INFO, (u64)s, 3, 0, 0, 0));
    line("plug rights", sys5(P_INFO, (u64)s, 5, 0, 0, 0));
    // Reads the mask back; 0x4E is 64 + 8 + 4 + 2, bits 6, 3, 2 and 1.
    line("plug mask", sys5(P_INFO, (u64)s, 6, 0, 0, 0));
    line("plug chord", sys5(P_KEY, 'z', 0, 0, 0, 0));
    line("plug bar", sys5(P_BAR, (u64)"uhr 12:00", 9, 0, 0, 0));
    line("plug bar again", sys5(P_BAR, (u64)"uhr 12:00", 9, 0, 0, 0));
    line("plug empty", sys5(P_EVENT, (u64)ev, 0, 0, 0, 0));
    line("plug act unknown window", sys5(P_ACT, 1, 999999, 0, 0, 0));
    // Sends the slot to root, then blocks until root has created and destroyed a window and sent
    // its id. The blocking read guarantees both events are queued before plug_events reads them.
    tell(pipe_out[1], (u64)s);
    u64 d = hear(pipe_in[0]);
    // An event call with address 0x10 must not consume a pending event, so the count is compared
    // before and after it.
    i64 before = sys5(P_INFO, (u64)s, 7, 0, 0, 0);
    line("plug pending", before > 0);
    line("plug event to nowhere", sys5(P_EVENT, 0x10, 0, 0, 0, 0));
    line("plug still pending", sys5(P_INFO, (u64)s, 7, 0, 0, 0) == before);
    plug_events(d);
    out("wintplug: bereit\n");
    // The chord arrives from the keyboard; the test presses it once.
    for (int round = 0; round < 600; ++round) {
        i64 r = sys5(P_EVENT, (u64)ev, 0, 0, 0, 0);
        if (r == 1 && ev[0] == 6) {
            out("wintplug: chord key=");
            out_dec((i64)(ev[1] >> 32 & 0xFFFF));
            out(" mods=");
            out_dec((i64)(ev[1] >> 16 & 0xFFFF));
            nl();
            break;
        }
        if (r != 1) sleep_ms(50);
    }
    // Tells root the chord round is over; root's read in plugin_phase waits for this word.
    tell(pipe_out[1], 1);
    quit(0);  // no farewell: the registry finds its owner gone
}

// ---- The root program ----

static void window_table(i64 a, i64 b) {
    // Handles first: forged, closed, of another kind of right.
    line("forged handle", sys5(W_FILL, (u64)a ^ (1UL << 40), 0, PACK(4, 4), 0xFF, 0));
    line("zero handle", sys5(W_INFO, 0, 0, 0, 0, 0));
    // The duplicate keeps only right 0x01; the fill and destroy that follow use it to show a
    // missing right.
    i64 ro = sys3(NR_CAPDUP, (u64)a, 0x01, 0);
    line("dup events only", bad(ro) ? ro : 1);
    line("fill without draw right", sys5(W_FILL, (u64)ro, 0, PACK(4, 4), 0xFF, 0));
    line("destroy without manage right", sys5(W_DESTROY, (u64)ro, 0, 0, 0, 0));
    // Items 0 to 3, 16, 17, 8, 9 and 6 are printed plainly; items 4 and 5 are used later for the
    // window id and the count of waiting events.
    line("info bad item", sys5(W_INFO, (u64)a, 19, 0, 0, 0));
    line("info width", sys5(W_INFO, (u64)a, 0, 0, 0, 0));
    line("info height", sys5(W_INFO, (u64)a, 1, 0, 0, 0));
    line("info x", sys5(W_INFO, (u64)a, 2, 0, 0, 0));
    line("info y", sys5(W_INFO, (u64)a, 3, 0, 0, 0));
    line("info dx", sys5(W_INFO, (u64)a, 16, 0, 0, 0));
    line("info dy", sys5(W_INFO, (u64)a, 17, 0, 0, 0));
    line("info focus a", sys5(W_INFO, (u64)a, 8, 0, 0, 0));
    line("info focus b", sys5(W_INFO, (u64)b, 8, 0, 0, 0));
    line("info layer", sys5(W_INFO, (u64)a, 9, 0, 0, 0));
    line("info term cols", sys5(W_INFO, (u64)a, 6, 0, 0, 0));
    // 2128 is one past W_MINRECT, and 2199 lies further inside the range; neither has a name here.
    line("number 2128", sys5(2128, (u64)a, 0, 0, 0, 0));
    line("number 2199", sys5(2199, 0, 0, 0, 0, 0));

    // Sizes below 32 x 16 and above the limits make no window.
    line("create 31 wide", sys5(W_CREATE, PACK(0, 0), PACK(31, 16), 0, 0, 0));
    line("create 15 high", sys5(W_CREATE, PACK(0, 0), PACK(32, 15), 0, 0, 0));
    line("create 2305 high", sys5(W_CREATE, PACK(0, 0), PACK(32, 2305), 0, 0, 0));

    // Titles at the end of mapped memory.
    char* pg = edge_page();
    const char* e5 = "edge";
    // The five bytes include the terminating zero, which lands on the page's last byte at PAGE -
    // 1.
    for (int i = 0; i < 5; ++i) pg[PAGE - 5 + i] = e5[i];
    i64 t = sys5(W_CREATE, PACK(300, 600), PACK(32, 16), (u64)(pg + PAGE - 5), 0, 0);
    line("title ends on the last byte", bad(t) ? t : 1);
    line("destroy edge window", sys5(W_DESTROY, (u64)t, 0, 0, 0, 0));
    line("destroyed handle", sys5(W_INFO, (u64)t, 0, 0, 0, 0));
    // Overwrites the "edge" bytes: 31 'T's fill the page to its end with no terminating zero.
    for (int i = 0; i < 31; ++i) pg[PAGE - 31 + i] = 'T';
    t = sys5(W_CREATE, PACK(300, 600), PACK(32, 16), (u64)(pg + PAGE - 31), 0, 0);
    line("title 31 bytes without end", bad(t) ? t : 1);
    sys5(W_DESTROY, (u64)t, 0, 0, 0, 0);
    // Starting 20 bytes before the end leaves fewer bytes than the 31-byte case before the
    // unmapped page.
    line("title runs off the page", sys5(W_CREATE, PACK(300, 600), PACK(32, 16), (u64)(pg + PAGE - 20), 0, 0));
    line("title unmapped", sys5(W_CREATE, PACK(300, 600), PACK(32, 16), (u64)(pg + PAGE), 0, 0));

    // A duplicate outlives its window as a stale capability, also when the
    // slot holds a new window.
    i64 c = sys5(W_CREATE, PACK(300, 600), PACK(40, 20), 0, 0, 0);
    // The duplicate with rights 0x6B is taken before destroy, so it still exists as a handle
    // afterwards.
    i64 dup = sys3(NR_CAPDUP, (u64)c, 0x6B, 0);
    line("destroy", sys5(W_DESTROY, (u64)c, 0, 0, 0, 0));
    line("closed handle", sys5(W_INFO, (u64)c, 0, 0, 0, 0));
    line("stale duplicate", sys5(W_INFO, (u64)dup, 0, 0, 0, 0));
    i64 c2 = sys5(W_CREATE, PACK(300, 600), PACK(40, 20), 0, 0, 0);
    line("stale duplicate after reuse", sys5(W_FILL, (u64)dup, 0, PACK(4, 4), 0xFF, 0));
    sys5(W_DESTROY, (u64)c2, 0, 0, 0, 0);

    // Text: 256 bytes at most are read.
    for (u64 i = 0; i < 256; ++i) pg[PAGE - 256 + i] = 'l';
    // The same 256 'l' bytes are drawn with lengths 1000, 256 and 255, and the answers are
    // compared, not printed: 1000 equal to 256 shows the cap.
    i64 p1000 = sys5(W_TEXT, (u64)a, PACK(4, 100), (u64)(pg + PAGE - 256), 1000, 0xFFFFFF);
    i64 p256 = sys5(W_TEXT, (u64)a, PACK(4, 100), (u64)(pg + PAGE - 256), 256, 0xFFFFFF);
    i64 p255 = sys5(W_TEXT, (u64)a, PACK(4, 100), (u64)(pg + PAGE - 256), 255, 0xFFFFFF);
    line("text 1000 is 256", p1000 == p256 && p1000 > 4);
    line("text 255 is shorter", p255 < p256);
    // Starting at PAGE - 255 with length 256 puts the last byte in the unmapped page.
    line("text past the page", sys5(W_TEXT, (u64)a, PACK(4, 100), (u64)(pg + PAGE - 255), 256, 0xFFFFFF));
    line("terminal bytes to a plain window", sys5(W_TERM, (u64)a, (u64)"hallo", 5, 0, 0));

    // Events: the focus left a when b came; the record goes nowhere first.
    i64 waiting = sys5(W_INFO, (u64)a, 5, 0, 0, 0);
    line("events waiting", waiting > 0);
    // Neither refused copy may use up an event; the next line compares the count with the one
    // taken before.
    line("event to unmapped", sys5(W_EVENT, (u64)a, (u64)(pg + PAGE), 0, 0, 0));
    line("event to read-only", sys5(W_EVENT, (u64)a, (u64)ro_page(), 0, 0, 0));
    line("events still waiting", sys5(W_INFO, (u64)a, 5, 0, 0, 0) == waiting);
    line("event", sys5(W_EVENT, (u64)a, (u64)ev, 0, 0, 0));
    line("event type", (i64)ev[0]);
    i64 more = 0;
    while (sys5(W_EVENT, (u64)a, (u64)ev, 0, 0, 0) == 1) ++more;
    line("events after it", more == waiting - 1);
    line("no event", sys5(W_EVENT, (u64)a, (u64)ev, 0, 0, 0));

    // Application names: 1 to 24 bytes, 23 kept.
    line("app 0", sys5(W_APP, (u64)a, (u64)"x", 0, 0, 0));
    line("app 25", sys5(W_APP, (u64)a, (u64)"abcdefghijklmnopqrstuvwxy", 25, 0, 0));
    line("app 24", sys5(W_APP, (u64)a, (u64)"abcdefghijklmnopqrstuvwx", 24, 0, 0));
    line("app unmapped", sys5(W_APP, (u64)a, (u64)(pg + PAGE - 3), 5, 0, 0));

    // Managing: layers, moves and sizes.
    line("layer 8", sys5(W_SET, (u64)a, 0, 8, 0, 0));
    line("layer 2 as root", sys5(W_SET, (u64)a, 0, 2, 0, 0));
    line("layer back", sys5(W_SET, (u64)a, 0, 1, 0, 0));
    line("item 5", sys5(W_SET, (u64)a, 5, 1, 0, 0));
    // 31 is one below the 32-pixel minimum width seen at create.
    line("resize 31", sys5(W_RESIZE, (u64)a, PACK(31, 50), 0, 0, 0));
    line("move", sys5(W_MOVE, (u64)a, PACK(600, 100), 0, 0, 0));

    // The list right: not yet a taskbar, no plug-in.
    line("list without right", sys5(W_LIST, 0, (u64)rec, 128, 0, 0));
    line("taskbar op without strut", sys5(W_TASKBAR, 1, 0, 0, 0, 0));
}

// Kept global because events_from_the_test also polls this window.
static i64 strip;

static void taskbar_table(i64 a) {
    // A strut makes this program a taskbar owner.
    strip = sys5(W_CREATE, PACK(0, 700), PACK(1020, 40), (u64)"leiste", 0, 0);
    line("strut edge 4", sys5(W_STRUT, (u64)strip, 4, 40, 0, 0));
    line("strut", sys5(W_STRUT, (u64)strip, 0, 40, 0, 0));
    // A capacity of 127 is one byte short of a 128-byte record.
    line("list 127", sys5(W_LIST, 0, (u64)rec, 127, 0, 0));
    line("list slot 16", sys5(W_LIST, 16, (u64)rec, 128, 0, 0));
    // Filling with 0xAA first means the zero count shows how many bytes the call cleared for an
    // empty slot.
    for (int i = 0; i < 128; ++i) rec[i] = 0xAA;
    i64 empty = sys5(W_LIST, 15, (u64)rec, 128, 0, 0);
    int zeros = 0;
    for (int i = 0; i < 128; ++i) zeros += rec[i] == 0;
    line("list empty slot", empty);
    line("list empty zeros", zeros);
    u64 id = (u64)sys5(W_INFO, (u64)a, 4, 0, 0, 0);
    i64 found = 0;
    // Stops at the first slot whose record's id equals a's, leaving that record in rec for the
    // following lines.
    for (u64 s = 0; s < 16 && !found; ++s)
        if (sys5(W_LIST, s, (u64)rec, 128, 0, 0) == 1 && *(u64*)rec == id) found = 1;
    line("list finds a", found);
    line("list w", (i64) * (u64*)(rec + 24));
    line("list h", (i64) * (u64*)(rec + 32));
    line("list title", seq((const char*)rec + 64, "wint A"));
    // 24 bytes were given at "app 24"; the 23 bytes compared here are the ones kept.
    line("list app", seq((const char*)rec + 104, "abcdefghijklmnopqrstuvw"));
    line("list to read-only", sys5(W_LIST, 0, (u64)ro_page(), 128, 0, 0));
    line("taskbar op own window", sys5(W_TASKBAR, id, 0, 0, 0, 0));
    line("taskbar op no window", sys5(W_TASKBAR, 999999, 0, 0, 0, 0));
    line("minimise rect no window", sys5(W_MINRECT, 999999, 0, 0, 0, 0));
    // Each argument holds two 32-bit halves: 10 and 700, then 40 and 30.
    line("minimise rect", sys5(W_MINRECT, id, 10 | 700UL << 32, 40 | 30UL << 32, 0, 0));
    line("colour 11", sys5(W_COLOUR, 11, 0x102030, 0, 0, 0));
    line("form 18", sys5(W_FORM, 18, 1, 0, 0, 0));
}

// Clicks and a key from the test: every event of the program's windows but
// pointer moves and focus changes, each with the window it came to.
static void events_from_the_test(i64 a, i64 b) {
    // This line tells the test to start clicking and typing.
    out("wint: bereit\n");
    i64 wins[3] = {a, b, strip};
    const char* names[3] = {"A", "B", "leiste"};
    int seen_down = 0, seen_up = 0, seen_key = 0;
    // Stops after 800 rounds, once a press, a release and a key are all seen, or 40 rounds after
    // the key, which gives a late press or release time to arrive. The 25 ms sleep runs only when
    // no window had an event.
    for (int round = 0, after = 0; round < 800 && after < 40 && !(seen_down && seen_up && seen_key); ++round) {
        after += seen_key;
        int got = 0;
        for (int w = 0; w < 3; ++w) {
            if (sys5(W_EVENT, (u64)wins[w], (u64)ev, 0, 0, 0) != 1) continue;
            got = 1;
            u64 x = ev[1] >> 32 & 0xFFFF, y = ev[1] >> 16 & 0xFFFF, c = ev[1] & 0xFFFF;
            // Kinds 4 and 6 are neither printed nor counted.
            if (ev[0] == 4 || ev[0] == 6) continue;
            // A press or release counts only on window A; a key counts on any of the three
            // windows.
            seen_down |= ev[0] == 2 && w == 0;
            seen_up |= ev[0] == 3 && w == 0;
            seen_key |= ev[0] == 1;
            out("wint: ev ");
            out(names[w]);
            out(" typ=");
            out_dec((i64)ev[0]);
            out(" a=");
            out_dec((i64)x);
            out(" b=");
            out_dec((i64)y);
            out(" c=");
            out_dec((i64)c);
            nl();
        }
        if (!got) sleep_ms(25);
    }
}

static void plugin_phase(void) {
    static char nm[16];
    put_name(nm, "wintplug");
    line("grant unmapped", sys5(P_GRANT, 0, 0xF1F, 0, 0, 0));
    line("grant", sys5(P_GRANT, (u64)nm, 0xF1F | 200UL << 32, 0, 0, 0));
    // Both pipes must exist before the fork so that parent and child share them.
    sys3(SYS_PIPE, (u64)pipe_in, 0, 0);
    sys3(SYS_PIPE, (u64)pipe_out, 0, 0);
    i64 pid = sys3(SYS_FORK, 0, 0, 0);
    if (pid == 0) plugin();
    // Waiting for the slot also ensures the plug-in's bar text is set before it is read back.
    u64 s = hear(pipe_out[0]);
    static char bar[40];
    for (int i = 0; i < 40; ++i) bar[i] = 0;
    line("bar read", sys5(P_BARGET, s, (u64)bar, sizeof bar, 0, 0));
    line("bar text", seq(bar, "uhr 12:00"));
    line("bar read short", sys5(P_BARGET, s, (u64)bar, 3, 0, 0));
    line("bar read no plug-in", sys5(P_BARGET, 7, (u64)bar, 3, 0, 0));
    // A window comes and goes while the plug-in waits: it hears of both.
    i64 d = sys5(W_CREATE, PACK(300, 600), PACK(40, 20), 0, 0, 0);
    u64 did = (u64)sys5(W_INFO, (u64)d, 4, 0, 0, 0);
    sys5(W_DESTROY, (u64)d, 0, 0, 0, 0);
    tell(pipe_in[1], did);
    // Waits for the plug-in's last word, sent after the chord, before reaping it.
    hear(pipe_out[0]);
    wait_child(pid, "plug-in exit");
}

void start_c(void) {
    out("wint: start\n");
    // a is created before b, and b takes the focus from a, which window_table's event counts rely
    // on.
    i64 a = sys5(W_CREATE, PACK(600, 100), PACK(200, 120), (u64)"wint A", 0, 0);
    i64 b = sys5(W_CREATE, PACK(600, 400), PACK(160, 100), (u64)"wint B", 0, 0);
    line("create a", bad(a) ? a : 1);
    line("create b", bad(b) ? b : 1);
    line("fill a", sys5(W_FILL, (u64)a, 0, PACK(200, 120), 0x336699, 0));
    line("fill a inner", sys5(W_FILL, (u64)a, PACK(20, 10), PACK(50, 30), 0xFF8800, 0));
    line("fill b", sys5(W_FILL, (u64)b, 0, PACK(160, 100), 0x40A040, 0));
    line("fill b clipped", sys5(W_FILL, (u64)b, PACK(150, 90), PACK(100, 100), 0xC02020, 0));
    window_table(a, b);
    i64 pid = sys3(SYS_FORK, 0, 0, 0);
    if (pid == 0) stranger(a);
    wait_child(pid, "user exit");
    // Runs after window_table and the stranger, whose calls must come before this program owns a
    // strut.
    taskbar_table(a);
    line("compose a", sys5(W_COMPOSE, (u64)a, 0, 0, 0, 0));
    line("compose b", sys5(W_COMPOSE, (u64)b, 0, 0, 0, 0));
    events_from_the_test(a, b);
    plugin_phase();
    // Composes after the plug-in exited without unregistering, then again 200 ms later; item 2
    // then reports the plug-ins left.
    line("compose after the plug-in", sys5(W_COMPOSE, (u64)a, 0, 0, 0, 0));
    sleep_ms(200);
    line("compose again", sys5(W_COMPOSE, (u64)a, 0, 0, 0, 0));
    line("plug-ins left", sys5(P_INFO, 0, 2, 0, 0, 0));
    out("wint: done\n");
    quit(0);
}
