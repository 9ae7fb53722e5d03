// The sharing call from ring 3, run as /bin/init while a LAN station behind
// the kernel's second card takes an address by DHCP, pings the router and
// fetches a page from the host through NAT. The host connects to port 7500
// once the station is done; then the program reads what the router saw.
#include "rt.h"

PROGRAM_ENTRY

enum { SYS_SOCKET = 41, SYS_ACCEPT = 43, SYS_BIND = 49, SYS_LISTEN = 50, SYS_SETUID = 105, SYS_SHARE = 1322 };
enum { AF_INET = 2, STREAM = 1, EAGAIN = 11 };

struct sa {
    unsigned short family, port;
    unsigned int addr;
    unsigned char zero[8];
};

static i64 share(u64 sel, u64 arg) { return sys3(SYS_SHARE, sel, arg, 0); }

static void say(const char* what, i64 v) {
    out("sharing: ");
    out(what);
    out("=");
    out_dec(v);
    nl();
}

static void say_ip(const char* what, u64 ip) {
    out("sharing: ");
    out(what);
    out("=");
    for (int i = 0; i < 4; ++i) {
        if (i) out(".");
        out_dec((i64)(ip >> (24 - 8 * i) & 0xFF));
    }
    nl();
}

// Blocks until the host connects and closes its side.
static void wait_for_host(void) {
    i64 l = sys3(SYS_SOCKET, AF_INET, STREAM, 0);
    struct sa a;
    memset(&a, 0, sizeof a);
    a.family = AF_INET;
    a.port = (unsigned short)(7500 >> 8 | (7500 & 0xFF) << 8);
    say("bind", sys3(SYS_BIND, (u64)l, (u64)&a, sizeof a));
    say("listen", sys3(SYS_LISTEN, (u64)l, 1, 0));
    say("listening", 7500);
    // A blocking accept gives up after a while; the station may take longer.
    i64 c;
    do c = sys3(SYS_ACCEPT, (u64)l, 0, 0);
    while (c == -EAGAIN);
    say("host came", c >= 0);
    char buf[64];
    while (sys3(SYS_READ, (u64)c, (u64)buf, sizeof buf) > 0) {
    }
    sys3(SYS_CLOSE, (u64)c, 0, 0);
    sys3(SYS_CLOSE, (u64)l, 0, 0);
}

void start_c(const u64* page) {
    (void)page;
    say("on", share(0, 0));
    say_ip("router", (u64)share(2, 0));
    say_ip("mask", (u64)share(3, 0));
    say_ip("pool first", (u64)share(4, 0));
    say_ip("pool last", (u64)share(5, 0));
    say("records", share(6, 0));
    say("uplink", share(14, 0));
    say("lan", share(15, 0));
    say("client 16", share(7, 16));
    say("selector 16", share(16, 0));
    say("stray offset", share(13, 0x1001));
    wait_for_host();
    // The bridge on the host side may speak on the LAN too: the station is
    // the record that holds the leased address.
    i64 st = -1;
    for (u64 c = 0; c < 16 && st < 0; ++c)
        if (share(7, c) == 1 && share(9, c) == 0xC0A82A64) st = (i64)c;
    say("station found", st >= 0);
    if (st < 0) st = 0;
    say("client used", share(7, (u64)st));
    say_ip("client address", (u64)share(9, (u64)st));
    say("client mac set", share(8, (u64)st) != 0);
    say("octets from", share(10, (u64)st) > 0);
    say("octets to", share(11, (u64)st) > 0);
    say("nat live", share(12, 0) > 0);
    say("offers", share(13, 0x78) > 0);
    say("acks", share(13, 0x80) > 0);
    say("forwarded", share(13, 0x50) > 0);
    say("delivered", share(13, 0x58) > 0);
    say("switch off", share(1, 0));
    say("off", share(0, 0));
    say("switch on", share(1, 1));
    say("setuid", sys3(SYS_SETUID, 1000, 0, 0));
    say("switch as user", share(1, 0));
    say("still on", share(0, 0));
    out("sharing: done");
    nl();
    quit(0);
}
