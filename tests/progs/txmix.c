// Socket traffic on the uplink card while the sharing router forwards a LAN
// station's datagrams through the same card. Run as /bin/init: once the host
// connects to port 7500 (the station is sending by then), the program sends
// numbered echo requests to the host from its own echo socket, paced by the
// station's datagrams the router forwards, until the host connects again
// (the station is done by then), and says how many went out.
// The host captures every frame the card sends and checks each one.
#include "rt.h"

PROGRAM_ENTRY

enum { SYS_SOCKET = 41, SYS_ACCEPT = 43, SYS_ACCEPT4 = 288, SYS_SENDTO = 44, SYS_RECVFROM = 45, SYS_BIND = 49, SYS_LISTEN = 50 };
enum { SYS_YIELD = 24, SYS_CLOCK = 228, SYS_SHARE = 1322, AF_INET = 2, STREAM = 1, DGRAM = 2, EAGAIN = 11 };
enum { HOST = 0x0A000301, IDENT = 0x7A7A, DATA = 176, NONBLOCK = 0x800, SHARE_STAT = 13, SHARE_OUT = 0x50 };

struct sa {
    unsigned short family, port;
    unsigned int addr;
    unsigned char zero[8];
};

static void say(const char* what, i64 v) {
    out("txmix: ");
    out(what);
    out("=");
    out_dec(v);
    nl();
}

struct ts {
    i64 s, ns;
};

static i64 now_ms(void) {
    struct ts t = {0, 0};
    sys3(SYS_CLOCK, 1, (u64)&t, 0);
    return t.s * 1000 + t.ns / 1000000;
}

// Frames the router has handed to the uplink card so far.
static u64 forwarded(void) { return (u64)sys3(SYS_SHARE, SHARE_STAT, SHARE_OUT, 0); }

static unsigned short be16(unsigned short v) { return (unsigned short)(v >> 8 | (v & 0xFF) << 8); }

static i64 listen_on(u64 port) {
    i64 l = sys3(SYS_SOCKET, AF_INET, STREAM, 0);
    struct sa a;
    memset(&a, 0, sizeof a);
    a.family = AF_INET;
    a.port = be16((unsigned short)port);
    sys3(SYS_BIND, (u64)l, (u64)&a, sizeof a);
    sys3(SYS_LISTEN, (u64)l, 1, 0);
    return l;
}

// Reads a connection of the host's until it closes its side.
static void hear_out(i64 c) {
    char buf[16];
    while (sys3(SYS_READ, (u64)c, (u64)buf, sizeof buf) > 0) {
    }
    sys3(SYS_CLOSE, (u64)c, 0, 0);
}

// Blocks until the host connects and closes its side: its signal to start.
static void wait_for_host(i64 l) {
    i64 c;
    do c = sys3(SYS_ACCEPT, (u64)l, 0, 0);
    while (c == -EAGAIN);
    hear_out(c);
}

// The host's signal to end, if it came: a connection taken without waiting.
static int host_knocked(i64 l) {
    i64 c = sys6(SYS_ACCEPT4, (u64)l, 0, 0, NONBLOCK, 0, 0);
    if (c < 0) return 0;
    hear_out(c);
    return 1;
}

// The echo message of sequence number n; the host checks the same pattern.
static void build(unsigned char* m, u64 n) {
    memset(m, 0, 8);
    m[0] = 8;
    m[4] = IDENT >> 8;
    m[5] = IDENT & 0xFF;
    m[6] = (unsigned char)(n >> 8);
    m[7] = (unsigned char)n;
    for (u64 j = 0; j < DATA; ++j) m[8 + j] = (unsigned char)(n * 31 + j);
}

static i64 send_echo(i64 s, u64 n) {
    unsigned char m[8 + DATA];
    build(m, n);
    struct sa to;
    memset(&to, 0, sizeof to);
    to.family = AF_INET;
    to.addr = be16(HOST >> 16) | (unsigned int)be16(HOST & 0xFFFF) << 16;
    return sys6(SYS_SENDTO, (u64)s, (u64)m, sizeof m, 0, (u64)&to, sizeof to);
}

void start_c(const u64* page) {
    (void)page;
    i64 s = sys3(SYS_SOCKET, AF_INET, DGRAM | NONBLOCK, 1);
    say("echo socket", s >= 0);
    // The host's address is learnt first, so the first request counted is sent.
    static unsigned char r_buf[256];
    i64 deadline = now_ms() + 20000;
    while (now_ms() < deadline && send_echo(s, 0xFFFF) == -EAGAIN) sys3(SYS_YIELD, 0, 0, 0);
    i64 l = listen_on(7500);
    say("listening", 7500);
    wait_for_host(l);
    // Four requests for each frame the router forwards, so the two writers
    // share the card for the whole of the station's run, however long a busy
    // host makes that, and the host's capture, which must see every frame,
    // is never outrun: the station waits for its echoes. The replies are read
    // without waiting. One the card refuses (its ring full) goes again under
    // its number. The numbers are 16 bits wide and 0xFFFF is taken.
    u64 sent = 0, knocked = 0, turn = 0, base = forwarded();
    while (!knocked) {
        if ((turn++ & 63) == 0) knocked = (u64)host_knocked(l);
        u64 fwd = forwarded();
        if (sent < 60000 && sent < ((fwd > base ? fwd - base : 0) + 4) * 4) {
            i64 r = send_echo(s, sent);
            if (r > 0) {
                ++sent;
            } else if (r != -EAGAIN) {
                say("send failed", r);
                break;
            }
        } else {
            sys3(SYS_YIELD, 0, 0, 0);
        }
        while (sys6(SYS_RECVFROM, (u64)s, (u64)r_buf, sizeof r_buf, 0, 0, 0) > 0) {
        }
    }
    say("sent", (i64)sent);
    say("enough", sent >= 1000);
    out("txmix: done\n");
    quit(0);
}
