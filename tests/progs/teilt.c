// What the desktop bus shares, and the loader's log line, from ring 3; run
// as /bin/init of its own test disk. The host's root keeps a segment that a
// container's root may neither map, grant nor drop (a root inside maps only
// its own container's); the drag item and the notifications are the seat's
// and a uid-1000 child neither reads nor replaces root's; the ids of a
// container's root read as the overflow id in the host; a program whose
// interpreter string holds newlines cannot write lines into the kernel's log.
#include "rt.h"

PROGRAM_ENTRY

enum { SYS_OPEN = 2, SYS_MKDIR = 83, SYS_SETUID = 105, SYS_SETGID = 106, SYS_CTRSET = 1331, SYS_CTRNEW = 1332,
       SYS_CTRENTER = 1333, SYS_BUS = 1960 };
enum { O_WRONLY = 1, O_CREAT = 0x40, O_TRUNC = 0x200 };
enum { SEG_NEW = 7, SEG_MAP = 8, SEG_DROP = 9, DRAG_SET = 15, DRAG_GET = 16, DRAG_CLEAR = 17, DRAG_STATE = 18,
       NOTE_POST = 19, NOTE_TAKE = 20, NOTE_PEEK = 23, SEG_GRANT = 24 };
enum { OP_ROOT = 5, USER = 1000 };

static const char HOST_DATA[] = "HOST-ROOT-SEGMENT-DATA";

static void say(const char* what, i64 v) {
    line_t l = {{0}, 0};
    lput(&l, "teilt: ");
    lput(&l, what);
    lput(&l, "=");
    lput_dec(&l, v);
    lend(&l);
}

static i64 bus(u64 op, u64 a1, u64 a2, u64 a3, u64 a4) { return sys6(SYS_BUS, op, a1, a2, a3, a4, 0); }

// A mapping's address is shown as 1, a refusal as its code.
static i64 mapped(i64 r) { return r > 0 ? 1 : r; }

static int same(const char* a, const char* b, u64 n) {
    for (u64 i = 0; i < n; ++i)
        if (a[i] != b[i]) return 0;
    return 1;
}

// Reads of the bus that answer with text: 1 when it is `want`, else the
// count or error the call gave.
static i64 text_is(i64 got, const char* buf, const char* want) {
    return got == (i64)slen(want) && same(buf, want, slen(want)) ? 1 : got;
}

static void become_user(void) {
    sys3(SYS_SETGID, USER, 0, 0);
    sys3(SYS_SETUID, USER, 0, 0);
}

// ---- A container's root and the host's segments ------------------------------

static void inside(u64 c, u64 host, int go_r) {
    char x;
    sys3(SYS_READ, (u64)go_r, (u64)&x, 1);  // the host's data is in place
    say("box enter", sys3(SYS_CTRENTER, c, 0, 0));
    i64 at = bus(SEG_MAP, host, 0, 0, 0);
    say("box map host segment", mapped(at));
    if (at > 0) {
        say("box read host data", same((const char*)at, HOST_DATA, sizeof HOST_DATA - 1));
        const char w[] = "CONTAINER-ROOT-WROTE!!";
        for (u64 i = 0; i < sizeof w - 1; ++i) ((char*)at)[i] = w[i];
    }
    say("box grant host segment", bus(SEG_GRANT, host, (u64)sys3(SYS_GETPID, 0, 0, 0), 0, 0));
    say("box drop host segment", bus(SEG_DROP, host, 0, 0, 0));
    // Root inside is root of its own container's segments.
    i64 own = bus(SEG_NEW, 1, 0, 0, 0);
    say("box own segment", own >= 0);
    i64 g = sys3(SYS_FORK, 0, 0, 0);
    if (g == 0) quit(mapped(bus(SEG_MAP, (u64)own, 0, 0, 0)) == 1 && bus(SEG_DROP, (u64)own, 0, 0, 0) == 0 ? 0 : 1);
    say("box other member maps and drops it", wait_code(g) == 0);
    quit(0);
}

static void segments(void) {
    bus(SEG_NEW, 1, 0, 0, 0);  // number 0 names no segment
    i64 host = bus(SEG_NEW, 1, 0, 0, 0);
    say("host segment", host > 0);
    sys3(SYS_MKDIR, (u64)"/box", 0755, 0);
    i64 c = sys3(SYS_CTRNEW, (u64)"teil", 0, 0);
    say("container", c > 0 && sys3(SYS_CTRSET, (u64)c, OP_ROOT, (u64)"/box") == 0);
    int go[2];
    sys3(SYS_PIPE, (u64)go, 0, 0);
    i64 pid = sys3(SYS_FORK, 0, 0, 0);
    if (pid == 0) inside((u64)c, (u64)host, go[0]);
    // Mapped only after the fork, so the child holds no mapping of it.
    i64 at = bus(SEG_MAP, (u64)host, 0, 0, 0);
    say("host map", mapped(at));
    if (at > 0)
        for (u64 i = 0; i < sizeof HOST_DATA - 1; ++i) ((char*)at)[i] = HOST_DATA[i];
    sys3(SYS_WRITE, (u64)go[1], (u64)"x", 1);
    say("box exit", wait_code(pid));
    say("host data kept", at > 0 && same((const char*)at, HOST_DATA, sizeof HOST_DATA - 1));
    say("host segment kept", mapped(bus(SEG_MAP, (u64)host, 0, 0, 0)));
    say("host drop", bus(SEG_DROP, (u64)host, 0, 0, 0));
    sys3(SYS_CLOSE, (u64)go[0], 0, 0);
    sys3(SYS_CLOSE, (u64)go[1], 0, 0);
}

// ---- The drag item and the notifications ---------------------------------------

static void seat(void) {
    char buf[64];
    i64 seg = bus(SEG_NEW, 1, 0, 0, 0);
    say("root drag", bus(DRAG_SET, 1, (u64)"ROOT-DRAG", 9, (u64)seg));
    say("root note", bus(NOTE_POST, 1, (u64)"ROOT-NOTE", 9, 0));
    i64 pid = sys3(SYS_FORK, 0, 0, 0);
    if (pid == 0) {
        become_user();
        say("user drag read", bus(DRAG_GET, (u64)buf, sizeof buf, 0, 0));
        say("user drag active", bus(DRAG_STATE, 0, 0, 0, 0));
        say("user drag types", bus(DRAG_STATE, 1, 0, 0, 0));
        say("user map of the drag's segment", mapped(bus(SEG_MAP, (u64)seg, 0, 0, 0)));
        say("user drag set", bus(DRAG_SET, 1, (u64)"USER-DRAG", 9, 0));
        say("user drag clear", bus(DRAG_CLEAR, 0, 0, 0, 0));
        say("user note peek", bus(NOTE_PEEK, 0, (u64)buf, sizeof buf, 0));
        say("user note take", bus(NOTE_TAKE, 0, (u64)buf, sizeof buf, 0));
        say("user note post", bus(NOTE_POST, 1, (u64)"USER-NOTE", 9, 0));
        say("user own note", text_is(bus(NOTE_PEEK, 0, (u64)buf, sizeof buf, 0), buf, "USER-NOTE"));
        quit(0);
    }
    say("user exit", wait_code(pid));
    say("root drag kept", text_is(bus(DRAG_GET, (u64)buf, sizeof buf, 0, 0), buf, "ROOT-DRAG"));
    say("root map of the drag's segment", mapped(bus(SEG_MAP, (u64)seg, 0, 0, 0)));
    say("root reads the user's note", text_is(bus(NOTE_PEEK, 0, (u64)buf, sizeof buf, 0), buf, "USER-NOTE"));
    say("root reads its own note", text_is(bus(NOTE_PEEK, 1, (u64)buf, sizeof buf, 0), buf, "ROOT-NOTE"));
    say("root drag clear", bus(DRAG_CLEAR, 0, 0, 0, 0));
}

// ---- An owner is a uid and a container -----------------------------------------

enum { BUS_REG = 1, BUS_FIND = 2, BUS_SEND = 3, BUS_RECV = 4, BUS_SUB = 5, SYS_KILL = 62, SYS_PASS = 2209 };

static i64 reg_name(const char* n, u64 rule) { return bus(BUS_REG, (u64)n, slen(n), rule, 0); }
static i64 find_name(const char* n) { return bus(BUS_FIND, (u64)n, slen(n), 0, 0); }
static i64 recv_hdr(u64* h) {
    char b[8];
    return bus(BUS_RECV, (u64)b, sizeof b, (u64)h, 0);
}

// The container's side: its root is refused the host root's owner-only
// service and sends to the open one; a member of uid 1000 waits while the
// host's uid 1000 tries to reach it; the host root's message arrives
// without a pid the container could not see.
static void box_owner(u64 c, int to_host, int from_host) {
    say("owner box enter", sys3(SYS_CTRENTER, c, 0, 0));
    i64 own = find_name("wurzel");
    say("owner box send to root's own", bus(BUS_SEND, (u64)own, (u64)"b", 1, 7));
    say("owner box subscribe to root's own", bus(BUS_SUB, (u64)own, 0, 0, 0));
    say("owner box send to the open one", bus(BUS_SEND, (u64)find_name("offen"), (u64)"b", 1, 8));
    say("owner box service", reg_name("kiste", 0) >= 0);
    int hold[2];
    sys3(SYS_PIPE, (u64)hold, 0, 0);
    i64 m = sys3(SYS_FORK, 0, 0, 0);
    if (m == 0) {
        sys3(SYS_CLOSE, (u64)hold[1], 0, 0);
        become_user();
        char x;
        sys3(SYS_READ, (u64)hold[0], (u64)&x, 1);
        quit(0);
    }
    sys3(SYS_CLOSE, (u64)hold[0], 0, 0);
    sys3(SYS_WRITE, (u64)to_host, (u64)&m, sizeof m);
    char x;
    sys3(SYS_READ, (u64)from_host, (u64)&x, 1);
    u64 h[6] = {0};
    say("owner box got", recv_hdr(h));
    say("owner box header pid", (i64)h[0]);
    say("owner box header uid", (i64)h[1]);
    sys3(SYS_CLOSE, (u64)hold[1], 0, 0);
    say("owner box member exit", wait_code(m));
    quit(0);
}

static i64 member;

// The host's uid 1000 is another owner than the container's uid 1000.
static void host_user(void) {
    say("owner user kills the box's uid 1000", sys3(SYS_KILL, (u64)member, 0, 0));
    say("owner user passes it a descriptor", sys6(SYS_PASS, (u64)member, 1, 0x1FFF, 12, 0, 0));
    say("owner user kills its own", sys3(SYS_KILL, (u64)sys3(SYS_GETPID, 0, 0, 0), 0, 0));
}

static void owners(void) {
    i64 c = sys3(SYS_CTRNEW, (u64)"eigner", 0, 0);
    say("owner container", c > 0 && sys3(SYS_CTRSET, (u64)c, OP_ROOT, (u64)"/box") == 0);
    say("owner root's own service", reg_name("wurzel", 1) >= 0);
    i64 open = reg_name("offen", 0);
    int to_host[2], from_host[2];
    sys3(SYS_PIPE, (u64)to_host, 0, 0);
    sys3(SYS_PIPE, (u64)from_host, 0, 0);
    i64 pid = sys3(SYS_FORK, 0, 0, 0);
    if (pid == 0) box_owner((u64)c, to_host[1], from_host[0]);
    sys3(SYS_READ, (u64)to_host[0], (u64)&member, sizeof member);
    bus(BUS_SEND, (u64)open, (u64)"r", 1, 9);
    // The container's root and the host's root, told apart.
    u64 h[6] = {0};
    recv_hdr(h);
    say("owner box header pid is the sender's", h[0] == (u64)pid);
    say("owner box header container is its", h[1] >> 32 == (u64)c);
    say("owner box header uid", (i64)(h[1] & 0xFFFFFFFF));
    recv_hdr(h);
    say("owner root header pid", (i64)h[0]);
    say("owner root header uid", (i64)h[1]);
    say("owner root's own service got", recv_hdr(h));
    say("owner user exit", wait_code(fork_as(USER, host_user)));
    bus(BUS_SEND, (u64)find_name("kiste"), (u64)"r", 1, 10);
    sys3(SYS_WRITE, (u64)from_host[1], (u64)"x", 1);
    say("owner box exit", wait_code(pid));
}

// ---- Ids across the container's edge -------------------------------------------

enum { SYS_RT_SIGACTION = 13, SYS_SOCKET = 41, SYS_CONNECT = 42, SYS_ACCEPT = 43, SYS_BIND = 49, SYS_LISTEN = 50,
       SYS_GETSOCKOPT = 55 };
enum { SIGCHLD = 17, SA_SIGINFO = 4, SOL_SOCKET = 1, SO_PEERCRED = 17, EINTR = 4 };

static volatile u64 chld_word;  // si_pid and si_uid of the last SIGCHLD
static void on_chld(int sig, void* si, void* uc) {
    (void)sig;
    (void)uc;
    chld_word = ((volatile u64*)si)[2];
}

static void on_sigchld(u64 handler, u64 flags) {
    u64 act[4] = {handler, flags, 0, 0};
    sys6(SYS_RT_SIGACTION, SIGCHLD, (u64)act, 0, 8, 0, 0);
}

// The container's root accepts, inside its container, the connection of a
// socket the host's root holds, and ends: the host's root sees neither in
// SO_PEERCRED nor in its SIGCHLD a root of its own.
static void edge(void) {
    i64 c = sys3(SYS_CTRNEW, (u64)"kante", 0, 0);
    say("edge container", c > 0 && sys3(SYS_CTRSET, (u64)c, OP_ROOT, (u64)"/box") == 0);
    on_sigchld((u64)on_chld, SA_SIGINFO);
    struct {
        unsigned short family;
        char path[8];
    } a = {1, "kante"};
    i64 s = sys3(SYS_SOCKET, 1, 1, 0);
    i64 pid = sys3(SYS_FORK, 0, 0, 0);
    if (pid == 0) {
        on_sigchld(0, 0);
        if (sys3(SYS_CTRENTER, (u64)c, 0, 0) != 0) quit(1);
        i64 l = sys3(SYS_SOCKET, 1, 1, 0);
        if (sys3(SYS_BIND, (u64)l, (u64)&a, sizeof a) != 0 || sys3(SYS_LISTEN, (u64)l, 1, 0) != 0) quit(2);
        i64 g = sys3(SYS_FORK, 0, 0, 0);
        if (g == 0) quit(sys3(SYS_CONNECT, (u64)s, (u64)&a, sizeof a) == 0 ? 0 : 3);
        i64 n = sys3(SYS_ACCEPT, (u64)l, 0, 0);
        quit(n >= 0 && wait_code(g) == 0 ? 0 : 4);
    }
    i64 st;
    while ((st = wait_code(pid)) == -EINTR) {
    }
    say("edge box exit", st);
    unsigned cred[3] = {0, 0, 0}, len = sizeof cred;
    say("edge peer cred", sys6(SYS_GETSOCKOPT, (u64)s, SOL_SOCKET, SO_PEERCRED, (u64)cred, (u64)&len, 0));
    say("edge peer pid is the box's", cred[0] == (u64)pid);
    say("edge peer uid", cred[1]);
    say("edge peer gid", cred[2]);
    say("edge SIGCHLD pid is the box's", (chld_word & 0xFFFFFFFF) == (u64)pid);
    say("edge SIGCHLD uid", (i64)(chld_word >> 32));
    on_sigchld(0, 0);
    sys3(SYS_CLOSE, (u64)s, 0, 0);
}

// ---- An interpreter string with newlines -------------------------------------

// An ELF header and one PT_INTERP entry naming a string that tries to print
// lines of the kernel's own.
static void forge(const char* path) {
    static const char interp[] = "/x\npanic: FORGED BY UID 1000\nkernel: done\n";
    static unsigned char f[64 + 56 + sizeof interp];
    for (u64 i = 0; i < sizeof f; ++i) f[i] = 0;
    const unsigned char id[] = {0x7F, 'E', 'L', 'F', 2, 1, 1};
    for (u64 i = 0; i < sizeof id; ++i) f[i] = id[i];
    f[0x10] = 2;      // ET_EXEC
    f[0x12] = 0x3E;   // x86-64
    f[0x14] = 1;      // version
    f[0x20] = 64;     // program headers right after the header
    f[0x34] = 64;
    f[0x36] = 56;
    f[0x38] = 1;
    unsigned char* ph = f + 64;
    ph[0] = 3;                       // PT_INTERP
    ph[0x08] = 64 + 56;              // its offset
    ph[0x20] = (unsigned char)sizeof interp;  // its size, the NUL included
    for (u64 i = 0; i < sizeof interp; ++i) f[64 + 56 + i] = (unsigned char)interp[i];
    i64 fd = sys3(SYS_OPEN, (u64)path, O_WRONLY | O_CREAT | O_TRUNC, 0755);
    if (fd >= 0) {
        sys3(SYS_WRITE, (u64)fd, (u64)f, sizeof f);
        sys3(SYS_CLOSE, (u64)fd, 0, 0);
    }
}

static void interp(void) {
    forge("/fremd");
    i64 pid = sys3(SYS_FORK, 0, 0, 0);
    if (pid == 0) {
        become_user();
        const char* argv[] = {"/fremd", 0};
        const char* envp[] = {0};
        i64 r = sys3(SYS_EXECVE, (u64)"/fremd", (u64)argv, (u64)envp);
        quit((u64)(r < 0 ? 100 - r : 99));
    }
    say("forged program", wait_code(pid));
}

void start_c(void) {
    out("teilt: start");
    nl();
    segments();
    seat();
    owners();
    edge();
    interp();
    out("teilt: done");
    nl();
    quit(0);
}
