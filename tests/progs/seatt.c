// The seat from ring 3, as /bin/init under the window manager: root owns
// the screen (nobody is logged in). A uid-1000 child makes a window while
// root's window has the focus; the boot test types a key, which must reach
// root's window and never the child's. Then the GUI clipboard, the session
// call, and the shares of the window and plug-in tables, each tried by
// root, by uid 1000 and by members of a container.
#include "rt.h"

PROGRAM_ENTRY

enum { NR_NANOSLEEP = 35, NR_SETUID = 105, W_CREATE = 2100, W_EVENT = 2103, W_INFO = 2104, W_DESTROY = 2107,
       P_REG = 2117, CLIP_SET = 1803, CLIP_GET = 1804, SESSION = 1870, CTR_GET = 1330, CTR_SET = 1331, CTR_NEW = 1332, CTR_ROOT = 5,
       CTR_ENTER = 1333, SEL_USED = 3, SCREEN = 1805, SHAPE = 1806 };
#define PACK(a, b) (((u64)(a) << 16) | (u64)(b))

static void line(const char* what, i64 v) {
    out("seatt: ");
    out(what);
    out("=");
    out_dec(v);
    nl();
}

static void sleep_ms(u64 ms) {
    u64 ts[2] = {ms / 1000, (ms % 1000) * 1000000};
    sys3(NR_NANOSLEEP, (u64)ts, 0, 0);
}

static i64 window(const char* title, u64 x, u64 y) {
    return sys6(W_CREATE, PACK(x, y), PACK(120, 60), (u64)title, 0, 0, 0);
}

// Window calls return a handle or an error of -1 .. -9.
static int made(i64 v) { return !(v < 0 && v >= -9); }

static i64 focused(i64 h) { return sys3(W_INFO, (u64)h, 8, 0); }

// Blocks until the parent writes a byte into the pipe.
static void hold(int fd) {
    char b = 0;
    sys3(SYS_READ, (u64)fd, (u64)&b, 1);
}

static void go(int fd) { sys3(SYS_WRITE, (u64)fd, (u64)"g", 1); }

// The key the boot test types must come to root's window: the uid-1000
// child's window, made after root's, never has the focus and gets nothing.
static void keys(void) {
    i64 mine = window("Root", 40, 60);
    line("root window focus", focused(mine));
    line("root pointer x seen", sys3(SCREEN, 2, 0, 0) >= 0);
    int p[2];
    sys3(SYS_PIPE, (u64)p, 0, 0);
    i64 pid = sys3(SYS_FORK, 0, 0, 0);
    if (pid == 0) {
        sys3(NR_SETUID, 1000, 0, 0);
        i64 w = window("Fremd", 300, 60);
        line("user window", made(w) ? 1 : w);
        line("user window focus", focused(w));
        line("user pointer x", sys3(SCREEN, 2, 0, 0));
        line("user pointer shape", sys3(SHAPE, 1, 0, 0));
        hold(p[0]);
        u64 ev[2], n = 0;
        while (sys3(W_EVENT, (u64)w, (u64)ev, 0) == 1)
            if ((ev[0] & 0xFF) == 1) ++n;
        quit(n);
    }
    sleep_ms(300);
    line("root window still focused", focused(mine));
    out("seatt: bereit\n");
    u64 ev[2] = {0, 0};
    i64 key = -1;
    for (int i = 0; i < 300 && key < 0; ++i) {
        while (sys3(W_EVENT, (u64)mine, (u64)ev, 0) == 1)
            if ((ev[0] & 0xFF) == 1) key = (i64)(ev[1] >> 32 & 0xFFFF);
        if (key < 0) sleep_ms(50);
    }
    line("root key", key);
    go(p[1]);
    line("user keys", wait_code(pid));
    sys3(W_DESTROY, (u64)mine, 0, 0);
}

static i64 clip_read(char* buf) { return sys3(CLIP_GET, (u64)buf, 64, 0); }

static i64 in_child(i64 ctr, u64 uid, i64 (*what)(void)) {
    i64 pid = sys3(SYS_FORK, 0, 0, 0);
    if (pid == 0) {
        if (ctr > 0 && sys3(CTR_ENTER, (u64)ctr, 0, 0) != 0) quit(99);
        if (uid != 0) sys3(NR_SETUID, uid, 0, 0);
        quit((u64)what() & 0xFF);
    }
    return wait_code(pid);
}

// 1 when the caller's clipboard is empty after its own set and read back
// whole: another user neither reads root's text nor replaces it.
static i64 clip_other(void) {
    char buf[64];
    i64 before = clip_read(buf);
    i64 set = sys3(CLIP_SET, (u64)"fremd", 5, 0);
    i64 back = clip_read(buf);
    return (before == 0) | (set == 5) << 1 | (back == 5 && buf[0] == 'f') << 2;
}

static void clipboard(i64 ctr) {
    line("clip set", sys3(CLIP_SET, (u64)"geheim", 6, 0));
    line("clip user", in_child(0, 1000, clip_other));
    line("clip container root", in_child(ctr, 0, clip_other));
    line("clip container user", in_child(ctr, 1000, clip_other));
    char buf[64];
    i64 n = clip_read(buf);
    line("clip root len", n);
    line("clip root text", n == 6 && buf[0] == 'g' && buf[5] == 'm');
}

static i64 lock_op(void) { return sys3(SESSION, 1, 0, 0) & 0xFF; }
static i64 logout_op(void) { return sys3(SESSION, 9, 0, 0) & 0xFF; }

static void session(i64 ctr) {
    line("lock user", (signed char)in_child(0, 1000, lock_op));
    line("lock container root", (signed char)in_child(ctr, 0, lock_op));
    line("locked", sys3(SESSION, 0, 0, 0));
    line("session 1000", sys3(SESSION, 7, 1000, 0));
    line("logout other user", (signed char)in_child(0, 1001, logout_op));
    line("logout container user", (signed char)in_child(ctr, 1000, logout_op));
    line("logout container root", (signed char)in_child(ctr, 0, logout_op));
    line("lock other user", (signed char)in_child(0, 1001, lock_op));
    line("locked", sys3(SESSION, 0, 0, 0));
    line("session none", sys3(SESSION, 7, 0, 0));
}

// Windows made until the first refusal, by one process.
static i64 windows_until_full(void) {
    i64 n = 0;
    while (n < 16 && made(window("Viel", 20 + 8 * (u64)n, 300))) ++n;
    return n;
}

// A window of a container member: the pages its buffer is charged to the
// member's own container.
static i64 container_window(void) {
    i64 used = sys3(CTR_GET, SEL_USED, 0, 0);
    if (!made(window("Kiste", 500, 300))) return 0;
    return sys3(CTR_GET, SEL_USED, 0, 0) - used;
}

// n uid-1000 children, each doing its part and then holding what it took
// until the parent writes into the pipe; their pids in kids.
static void hold_children(int n, int fd, void (*part)(int), i64* kids) {
    for (int k = 0; k < n; ++k) {
        kids[k] = sys3(SYS_FORK, 0, 0, 0);
        if (kids[k] == 0) {
            sys3(NR_SETUID, 1000, 0, 0);
            part(k);
            hold(fd);
            quit(0);
        }
        sleep_ms(400);
    }
}

static void many_windows(int k) { line(k == 0 ? "user windows a" : "user windows b", windows_until_full()); }

static void shares(void) {
    int p[2];
    sys3(SYS_PIPE, (u64)p, 0, 0);
    i64 kids[2];
    hold_children(2, p[0], many_windows, kids);
    i64 w = window("Wurzel", 600, 500);
    line("root window beside them", made(w) ? 1 : w);
    sys3(W_DESTROY, (u64)w, 0, 0);
    go(p[1]);
    go(p[1]);
    line("user a", wait_code(kids[0]));
    line("user b", wait_code(kids[1]));
}

static void one_plugin(int k) {
    char name[16] = "fremdplug0";
    name[9] = (char)('0' + k);
    i64 r = sys6(P_REG, 1, (u64)name, 0, 0, 0, 0);
    out("seatt: user plug-in ");
    out_dec(k);
    out("=");
    out_dec(r >= 0 ? 0 : r);
    nl();
}

static void plugins(void) {
    int p[2];
    sys3(SYS_PIPE, (u64)p, 0, 0);
    i64 kids[3];
    hold_children(3, p[0], one_plugin, kids);
    char name[16] = "wurzelplug";
    i64 pid = sys3(SYS_FORK, 0, 0, 0);
    if (pid == 0) quit(sys6(P_REG, 1, (u64)name, 0, 0, 0, 0) >= 0 ? 1 : 0);
    line("root plug-in", wait_code(pid));
    for (int k = 0; k < 3; ++k) go(p[1]);
    for (int k = 0; k < 3; ++k) wait_code(kids[k]);
}

void start_c(const u64* page) {
    (void)page;
    out("seatt: start\n");
    i64 ctr = sys3(CTR_NEW, (u64)"seatbox", 0, 0);
    line("container", ctr > 0 && sys3(CTR_SET, (u64)ctr, CTR_ROOT, (u64)"/bin") == 0);
    keys();
    clipboard(ctr);
    session(ctr);
    shares();
    i64 used0 = sys3(CTR_GET, SEL_USED, (u64)ctr, 0);
    line("container window pages", in_child(ctr, 1000, container_window));
    line("container pages after", sys3(CTR_GET, SEL_USED, (u64)ctr, 0) - used0);
    plugins();
    out("seatt: ende\n");
    quit(0);
}
