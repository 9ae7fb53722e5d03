// Devices and containers from ring 3, run as /bin/init of its own test disk:
// one user's audio stream against another user, the device-wide sound and
// media controls refused to a user, a stream left open by an ending process,
// AF_UNIX names kept apart between the host and a container and from another
// user, a container member's memory files, bus segments and page tables
// charged to it and given back when it ends, and the power button peeked by
// a user and taken by root.
#include "rt.h"

PROGRAM_ENTRY

enum { SYS_MMAP = 9, SYS_MUNMAP = 11, SYS_SOCKET = 41, SYS_CONNECT = 42, SYS_ACCEPT = 43, SYS_BIND = 49,
       SYS_LISTEN = 50, SYS_FTRUNCATE = 77, SYS_MKDIR = 83, SYS_SETUID = 105, SYS_SCHED_YIELD = 24,
       SYS_MEMFD = 319, SYS_CTRGET = 1330, SYS_CTRSET = 1331, SYS_CTRNEW = 1332, SYS_CTRENTER = 1333,
       SYS_PWRGET = 1750, SYS_USB = 1702, SYS_MEDIA = 1704, AUD_GET = 1850, AUD_SET = 1851, AUD_OPEN = 1853,
       AUD_SEND = 1854, SYS_BUS = 1960 };
enum { SEL_USED = 3, OP_LIMIT = 0, OP_ROOT = 5, BUS_SEG_NEW = 7 };
#define PAGE 4096ul
#define LIMIT 64

static unsigned int frames[256];

static void say(const char* who, const char* what, i64 v) {
    out("devt: ");
    out(who);
    out(what);
    out("=");
    out_dec(v);
    nl();
}

static i64 aset(u64 c, u64 v) { return sys3(AUD_SET, c, v, 0); }
static i64 aget(u64 i) { return sys3(AUD_GET, i, 0, 0); }

static void signal_pipe(int fd) { sys3(SYS_WRITE, (u64)fd, (u64)"x", 1); }
static void wait_pipe(int fd) {
    char x;
    sys3(SYS_READ, (u64)fd, (u64)&x, 1);
}

// ---- audio ----

// The owner (uid 1001): opens a stream, lets the intruder try it, then
// does each of the things the intruder could not.
static void owner(int ready_w, int go_r) {
    sys3(SYS_SETUID, 1001, 0, 0);
    i64 s = sys3(AUD_OPEN, 48000, 0, 0);
    say("owner ", "stream", s);
    signal_pipe(ready_w);
    wait_pipe(go_r);
    say("owner ", "send", sys3(AUD_SEND, (u64)s, (u64)frames, 100));
    say("owner ", "volume", aset(10, (u64)s << 8 | 30));
    say("owner ", "mute", aset(14, (u64)s << 8 | 1));
    say("owner ", "close", aset(8, (u64)s));
    quit(0);
}

static void intruder(void) {
    sys3(SYS_SETUID, 1000, 0, 0);
    say("user ", "send", sys3(AUD_SEND, 0, (u64)frames, 100));
    say("user ", "volume", aset(10, 0 << 8 | 5));
    say("user ", "mute", aset(14, 0 << 8 | 1));
    say("user ", "end", aset(9, 0));
    say("user ", "close", aset(8, 0));
    say("user ", "master volume", aset(0, 10));
    say("user ", "master mute", aset(2, 1));
    say("user ", "pcm open", aset(1, 1));
    say("user ", "eject", sys3(SYS_MEDIA, 5, 0, 0));
    say("user ", "unplug", sys3(SYS_USB, 0, 0, 0));
    quit(0);
}

static void leaver(void) {
    sys3(SYS_SETUID, 1002, 0, 0);
    say("leaver ", "stream", sys3(AUD_OPEN, 48000, 0, 0));
    quit(0);  // without closing it
}

static void audio(void) {
    int ready[2], go[2];
    sys3(SYS_PIPE, (u64)ready, 0, 0);
    sys3(SYS_PIPE, (u64)go, 0, 0);
    i64 a = sys3(SYS_FORK, 0, 0, 0);
    if (a == 0) owner(ready[1], go[0]);
    wait_pipe(ready[0]);
    i64 b = sys3(SYS_FORK, 0, 0, 0);
    if (b == 0) intruder();
    say("", "intruder exit", wait_code(b));
    say("", "streams open", aget(30));
    say("", "master volume now", aget(4));
    say("", "master muted now", aget(21));
    signal_pipe(go[1]);
    say("", "owner exit", wait_code(a));
    say("", "streams after owner", aget(30));
    i64 c = sys3(SYS_FORK, 0, 0, 0);
    if (c == 0) leaver();
    say("", "leaver exit", wait_code(c));
    say("", "streams after leaver", aget(30));
    say("", "root master volume", aset(0, 100));
}

// ---- AF_UNIX names ----

struct sun {
    unsigned short family;
    char path[108];
};

static u64 sun_of(struct sun* a, const char* path) {
    a->family = 1;
    u64 n = 0;
    for (; path[n]; ++n) a->path[n] = path[n];
    a->path[n] = 0;
    return 2 + n + 1;
}

static i64 unix_socket(void) { return sys3(SYS_SOCKET, 1, 1, 0); }
static i64 bind_to(i64 fd, const char* path) {
    struct sun a;
    u64 n = sun_of(&a, path);
    return sys3(SYS_BIND, (u64)fd, (u64)&a, n);
}
static i64 connect_to(i64 fd, const char* path) {
    struct sun a;
    u64 n = sun_of(&a, path);
    return sys3(SYS_CONNECT, (u64)fd, (u64)&a, n);
}
static i64 listener(const char* path) {
    i64 fd = unix_socket();
    i64 r = bind_to(fd, path);
    if (r < 0) return r;
    r = sys3(SYS_LISTEN, (u64)fd, 4, 0);
    return r < 0 ? r : fd;
}

// ---- the container member ----

static i64 used(void) { return sys3(SYS_CTRGET, SEL_USED, 0, 0); }

static void member(u64 c, int ready_w, int go_r) {
    i64 r = sys3(SYS_CTRENTER, c, 0, 0);
    say("member ", "enter", r);
    if (r != 0) quit(1);
    // The host's name is not in the member's view; the same text is free here.
    i64 probe = unix_socket();
    say("member ", "connect host name", connect_to(probe, "/run/dienst"));
    sys3(SYS_CLOSE, (u64)probe, 0, 0);
    say("member ", "bind same text", listener("/run/dienst") >= 0);
    say("member ", "bind own name", listener("/run/kiste") >= 0);
    // Memory files, bus segments and page tables count against the limit.
    i64 u0 = used();
    i64 m1 = sys3(SYS_MEMFD, (u64)"a", 0, 0);
    say("member ", "memfd 40 pages", sys3(SYS_FTRUNCATE, (u64)m1, 40 * PAGE, 0));
    say("member ", "charged memfd", used() - u0);
    i64 m2 = sys3(SYS_MEMFD, (u64)"b", 0, 0);
    say("member ", "second memfd", m2 >= 0 ? 1 : m2);
    say("member ", "memfd past the limit", sys3(SYS_FTRUNCATE, (u64)m2, 40 * PAGE, 0));
    say("member ", "charged after refusal", used() - u0);
    say("member ", "segment 10 pages", sys6(SYS_BUS, BUS_SEG_NEW, 10, 0, 0, 0, 0) >= 0);
    say("member ", "charged segment", used() - u0);
    say("member ", "segment past the limit", sys6(SYS_BUS, BUS_SEG_NEW, 20, 0, 0, 0, 0));
    // A page in a region of its own needs a new page table: two frames.
    i64 u1 = used();
    i64 p = sys6(SYS_MMAP, 0x48000000, PAGE, 3, 0x32, (u64)-1, 0);
    say("member ", "map in a new table", p == 0x48000000);
    say("member ", "charged page and table", used() - u1);
    sys3(SYS_MUNMAP, 0x48000000, PAGE, 0);
    say("member ", "charged table after unmap", used() - u1);
    signal_pipe(ready_w);
    wait_pipe(go_r);
    quit(0);
}

static void host_user_steals(void) {
    sys3(SYS_SETUID, 1000, 0, 0);
    say("user ", "bind root's name", bind_to(unix_socket(), "/run/dienst"));
    // The name is root's, not the connection: a user still reaches the service.
    say("user ", "connect host name", connect_to(unix_socket(), "/run/dienst"));
    quit(0);
}

static void containers(void) {
    i64 svc = listener("/run/dienst");
    say("", "host listens", svc >= 0);
    sys3(SYS_MKDIR, (u64)"/box", 0755, 0);
    i64 c = sys3(SYS_CTRNEW, (u64)"kiste", 0, 0);
    say("", "container", c);
    say("", "root", sys3(SYS_CTRSET, (u64)c, OP_ROOT, (u64)"/box"));
    say("", "limit", sys3(SYS_CTRSET, (u64)c, OP_LIMIT, LIMIT));
    int ready[2], go[2];
    sys3(SYS_PIPE, (u64)ready, 0, 0);
    sys3(SYS_PIPE, (u64)go, 0, 0);
    i64 m = sys3(SYS_FORK, 0, 0, 0);
    if (m == 0) {
        sys3(SYS_CLOSE, (u64)ready[0], 0, 0);
        sys3(SYS_CLOSE, (u64)go[1], 0, 0);
        sys3(SYS_CLOSE, (u64)svc, 0, 0);
        member((u64)c, ready[1], go[0]);
    }
    wait_pipe(ready[0]);
    i64 probe = unix_socket();
    say("", "connect member name", connect_to(probe, "/run/kiste"));
    sys3(SYS_CLOSE, (u64)probe, 0, 0);
    i64 u = sys3(SYS_FORK, 0, 0, 0);
    if (u == 0) host_user_steals();
    i64 conn = sys3(SYS_ACCEPT, (u64)svc, 0, 0);
    // The user's lines come first: it prints once the accept let it in.
    i64 code = wait_code(u);
    say("", "accepted the user", conn >= 0);
    say("", "user exit", code);
    signal_pipe(go[1]);
    say("", "member exit", wait_code(m));
    say("", "charged after member", sys3(SYS_CTRGET, SEL_USED, (u64)c, 0));
}

// ---- the power button ----

static void peeker(void) {
    sys3(SYS_SETUID, 1000, 0, 0);
    out("devt: druecke");
    nl();
    i64 seen = 0;
    for (u64 i = 0; i < 2000000 && seen != 1; ++i) {
        seen = sys3(SYS_PWRGET, 54, 0, 0);
        sys3(SYS_SCHED_YIELD, 0, 0, 0);
    }
    say("user ", "button seen", seen);
    say("user ", "button again", sys3(SYS_PWRGET, 54, 0, 0));
    quit(0);
}

static void button(void) {
    say("", "button before", sys3(SYS_PWRGET, 54, 0, 0));
    i64 p = sys3(SYS_FORK, 0, 0, 0);
    if (p == 0) peeker();
    say("", "peeker exit", wait_code(p));
    say("", "root takes", sys3(SYS_PWRGET, 54, 0, 0));
    say("", "root again", sys3(SYS_PWRGET, 54, 0, 0));
}

void start_c(void) {
    out("devt: start");
    nl();
    audio();
    containers();
    button();
    out("devt: done");
    nl();
    quit(0);
}
