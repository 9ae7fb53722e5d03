// The TCP end of the network benchmark, run as /bin/init: port 7001 takes a
// stream until the host closes it, port 7002 sends NBYTES and closes, port
// 7003 closes each connection at once (connection setup rate). One
// connection at a time, whichever listener is ready first.
#include "rt.h"

PROGRAM_ENTRY

enum { SYS_POLL = 7, SYS_SOCKET = 41, SYS_ACCEPT = 43, SYS_RECVFROM = 45, SYS_BIND = 49, SYS_LISTEN = 50 };
enum { AF_INET = 2, STREAM = 1, POLLIN = 1, SINK = 7001, SOURCE = 7002, SETUP = 7003 };
#define NBYTES (16ul << 20)

struct sa {
    unsigned short family, port;
    unsigned int addr;
    unsigned char zero[8];
};
struct pollfd {
    int fd;
    short events, revents;
};

static unsigned char buf[16384];

static i64 listener(u64 port) {
    struct sa a = {AF_INET, (unsigned short)((port >> 8 & 0xFF) | (port & 0xFF) << 8), 0, {0}};
    i64 s = sys3(SYS_SOCKET, AF_INET, STREAM, 0);
    if (sys3(SYS_BIND, (u64)s, (u64)&a, sizeof a) != 0 || sys3(SYS_LISTEN, (u64)s, 4, 0) != 0) return -1;
    return s;
}

static void serve(u64 port, i64 c) {
    if (port == SINK) {
        while (sys6(SYS_RECVFROM, (u64)c, (u64)buf, sizeof buf, 0, 0, 0) > 0) {
        }
    } else if (port == SOURCE) {
        for (u64 sent = 0; sent < NBYTES;) {
            u64 n = NBYTES - sent < sizeof buf ? NBYTES - sent : sizeof buf;
            i64 r = sys3(SYS_WRITE, (u64)c, (u64)buf, n);
            if (r <= 0) break;
            sent += (u64)r;
        }
    }
    sys3(SYS_CLOSE, (u64)c, 0, 0);
}

void start_c(const u64* page) {
    (void)page;
    for (u64 i = 0; i < sizeof buf; ++i) buf[i] = (unsigned char)(i * 31);
    const u64 ports[3] = {SINK, SOURCE, SETUP};
    struct pollfd p[3];
    for (int i = 0; i < 3; ++i) {
        i64 s = listener(ports[i]);
        if (s < 0) {
            out("nbench: no listener\n");
            quit(1);
        }
        p[i].fd = (int)s;
        p[i].events = POLLIN;
    }
    out("nbench: ready\n");
    for (;;) {
        for (int i = 0; i < 3; ++i) p[i].revents = 0;
        if (sys3(SYS_POLL, (u64)p, 3, 3600000) <= 0) continue;
        for (int i = 0; i < 3; ++i) {
            if (!(p[i].revents & POLLIN)) continue;
            i64 c = sys3(SYS_ACCEPT, (u64)p[i].fd, 0, 0);
            if (c >= 0) serve(ports[i], c);
        }
    }
}
