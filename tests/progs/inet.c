// The Internet socket calls from ring 3, run as /bin/init against the
// host's Linux over a TAP device (host 10.0.3.1, kernel 10.0.3.2): the
// errno rows, a server that takes a large stream from the host and answers
// with its CRC-32, a client that streams a large pattern to the host, a UDP
// exchange, and the network views (no network, fake network) with the fake
// name service answering a query the host made, and poll on sockets as
// the host connects, sends, half-closes and resets, and a container whose
// members have no network.
#include "rt.h"

PROGRAM_ENTRY

enum { SYS_SOCKET = 41, SYS_CONNECT = 42, SYS_ACCEPT = 43, SYS_SENDTO = 44, SYS_RECVFROM = 45,
       SYS_SHUTDOWN = 48, SYS_BIND = 49, SYS_LISTEN = 50, SYS_GETSOCKNAME = 51, SYS_GETPEERNAME = 52,
       SYS_SETSOCKOPT = 54, SYS_DUP = 32, SYS_POLL = 7, SYS_ACCEPT4 = 288, SYS_NETVGET = 1310, SYS_NETVSET = 1311,
       SYS_NETVALLOW = 1312, SYS_NETSTAT = 1300, SYS_NETMON = 1320 };
enum { AF_INET = 2, STREAM = 1, DGRAM = 2, NONBLOCK = 0x800 };

#define HOST 0x0A000301ul  // 10.0.3.1
#define SELF 0x0A000302ul  // 10.0.3.2

static u64 total_of(void) { return 24ul << 20; }

struct sa {
    unsigned short family, port;
    unsigned int addr;
    unsigned char zero[8];
};

static struct sa mk(u64 ip, u64 port) {
    struct sa a;
    memset(&a, 0, sizeof a);
    a.family = AF_INET;
    a.port = (unsigned short)((port >> 8 & 0xFF) | (port & 0xFF) << 8);
    a.addr = (unsigned int)((ip >> 24 & 0xFF) | (ip >> 16 & 0xFF) << 8 | (ip >> 8 & 0xFF) << 16 | (ip & 0xFF) << 24);
    return a;
}
static u64 ip_of(const struct sa* a) {
    const unsigned char* b = (const unsigned char*)&a->addr;
    return (u64)b[0] << 24 | (u64)b[1] << 16 | (u64)b[2] << 8 | b[3];
}
static u64 port_of(const struct sa* a) { return (u64)(a->port >> 8 & 0xFF) | (u64)(a->port & 0xFF) << 8; }

static void say(const char* what, i64 v) {
    out("inet: ");
    out(what);
    out("=");
    out_dec(v);
    nl();
}

static void say_ip(const char* what, u64 ip, u64 port) {
    out("inet: ");
    out(what);
    out("=");
    out_dec((i64)(ip >> 24));
    out(".");
    out_dec((i64)(ip >> 16 & 0xFF));
    out(".");
    out_dec((i64)(ip >> 8 & 0xFF));
    out(".");
    out_dec((i64)(ip & 0xFF));
    out(":");
    out_dec((i64)port);
    nl();
}

static i64 sock(u64 type, u64 proto) { return sys3(SYS_SOCKET, AF_INET, type, proto); }
static i64 conn(i64 fd, u64 ip, u64 port) {
    struct sa a = mk(ip, port);
    return sys3(SYS_CONNECT, (u64)fd, (u64)&a, sizeof a);
}
static i64 sendto(i64 fd, const void* b, u64 n, u64 ip, u64 port) {
    struct sa a = mk(ip, port);
    return sys6(SYS_SENDTO, (u64)fd, (u64)b, n, 0, (u64)&a, sizeof a);
}

static unsigned int crc_table[256];
static void crc_init(void) {
    for (unsigned int i = 0; i < 256; ++i) {
        unsigned int c = i;
        for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        crc_table[i] = c;
    }
}
static unsigned int crc_add(unsigned int crc, const unsigned char* p, u64 n) {
    crc = ~crc;
    for (u64 i = 0; i < n; ++i) crc = crc_table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

static i64 write_all(i64 fd, const unsigned char* p, u64 n) {
    u64 done = 0;
    while (done < n) {
        i64 r = sys3(SYS_WRITE, (u64)fd, (u64)(p + done), n - done);
        if (r <= 0) return r;
        done += (u64)r;
    }
    return (i64)done;
}

static unsigned char buf[4096];

static void errno_rows(void) {
    say("socket tcp/udp", sock(STREAM, 17));
    say("socket raw", sock(3, 0));
    say("socket inet6", sys3(SYS_SOCKET, 10, STREAM, 0));
    i64 echo = sock(DGRAM, 1);
    say("socket echo ok", echo >= 0);
    i64 t = sock(STREAM, 0);
    struct sa a = mk(0, 7001);
    say("bind short", sys3(SYS_BIND, (u64)t, (u64)&a, 15));
    a.family = 10;
    say("bind family", sys3(SYS_BIND, (u64)t, (u64)&a, 16));
    a = mk(0x0A090909, 7001);
    say("bind foreign", sys3(SYS_BIND, (u64)t, (u64)&a, 16));
    say("bind fault", sys3(SYS_BIND, (u64)t, 0x10, 16));
    int p[2];
    sys3(SYS_PIPE, (u64)p, 0, 0);
    say("setsockopt pipe", sys6(SYS_SETSOCKOPT, (u64)p[0], 1, 2, 0, 0, 0));
    say("setsockopt sock", sys6(SYS_SETSOCKOPT, (u64)t, 1, 2, 0, 0, 0));
    say("sendto pipe", sendto(p[0], "x", 1, HOST, 9));
    say("peer unconnected", sys3(SYS_GETPEERNAME, (u64)t, (u64)&a, 0));
    say("accept4 not listening", sys6(SYS_ACCEPT4, (u64)t, 0, 0, NONBLOCK, 0, 0));
    say("shutdown udp", sys3(SYS_SHUTDOWN, (u64)sock(DGRAM, 0), 1, 0));
    say("send unaddressed udp", sys3(SYS_WRITE, (u64)sock(DGRAM, 0), (u64)"x", 1));
    // getsockname: a length word of 8 takes 8 bytes and reads back 16.
    i64 u = sock(DGRAM, 0);
    a = mk(0, 7002);
    say("bind udp", sys3(SYS_BIND, (u64)u, (u64)&a, 32));
    say("bind twice", sys3(SYS_BIND, (u64)u, (u64)&a, 16));
    struct sa got;
    memset(&got, 0xEE, sizeof got);
    unsigned int len = 8;
    say("getsockname", sys3(SYS_GETSOCKNAME, (u64)u, (u64)&got, (u64)&len));
    say("getsockname len", len);
    say("getsockname port", (i64)port_of(&got));
    say("getsockname tail kept", got.zero[0] == 0xEE);
    // A closed port on the host answers with RST.
    say("connect refused", conn(sock(STREAM, 0), HOST, 1));
    i64 nb = sys3(SYS_SOCKET, AF_INET, STREAM | NONBLOCK, 0);
    say("connect nonblocking", conn(nb, HOST, 1));
    for (i64 fd = 3; fd < 16; ++fd) sys3(SYS_CLOSE, (u64)fd, 0, 0);
}

// The host streams bytes until it shuts its side; the answer is the count
// and the CRC-32, which the host compares with its own.
static void server(void) {
    i64 l = sock(STREAM, 0);
    struct sa a = mk(0, 7100);
    say("bind", sys3(SYS_BIND, (u64)l, (u64)&a, sizeof a));
    say("listen", sys3(SYS_LISTEN, (u64)l, 4, 0));
    say("listening", 7100);
    struct sa from;
    unsigned int flen = sizeof from;
    i64 c = sys3(SYS_ACCEPT, (u64)l, (u64)&from, (u64)&flen);
    say("accepted", c >= 0);
    say_ip("peer", ip_of(&from), 0);
    u64 got = 0;
    unsigned int crc = 0;
    for (;;) {
        i64 n = sys6(SYS_RECVFROM, (u64)c, (u64)buf, sizeof buf, 0, 0, 0);
        if (n <= 0) {
            if (n < 0) say("recv error", n);
            break;
        }
        crc = crc_add(crc, buf, (u64)n);
        got += (u64)n;
    }
    say("got", (i64)got);
    out("inet: crc=");
    out_hex(crc);
    nl();
    char line[40];
    int k = 0;
    char tmp[24];
    int i = 0;
    u64 v = got;
    do {
        tmp[i++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    while (i) line[k++] = tmp[--i];
    line[k++] = ' ';
    for (int s = 28; s >= 0; s -= 4) line[k++] = "0123456789abcdef"[crc >> s & 15];
    line[k++] = '\n';
    say("answer", write_all(c, (const unsigned char*)line, (u64)k));
    say("close", sys3(SYS_CLOSE, (u64)c, 0, 0));
    say("close listener", sys3(SYS_CLOSE, (u64)l, 0, 0));
}

// A pattern streamed to the host; the host's CRC-32 of what arrived is
// compared with the one printed here.
static void client(void) {
    i64 c = sock(STREAM, 0);
    say("connect", conn(c, HOST, 7200));
    struct sa me;
    unsigned int len = sizeof me;
    sys3(SYS_GETSOCKNAME, (u64)c, (u64)&me, (u64)&len);
    say("local ephemeral", port_of(&me) >= 1024 && ip_of(&me) == SELF);
    u64 x = 0x9E3779B97F4A7C15ul, sent = 0, total = total_of();
    unsigned int crc = 0;
    while (sent < total) {
        for (u64 i = 0; i < sizeof buf; i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            for (int b = 0; b < 8; ++b) buf[i + (u64)b] = (unsigned char)(x >> (8 * b));
        }
        u64 n = total - sent < sizeof buf ? total - sent : sizeof buf;
        crc = crc_add(crc, buf, n);
        i64 r = write_all(c, buf, n);
        if (r != (i64)n) {
            say("send error", r);
            break;
        }
        sent += n;
    }
    say("shutdown", sys3(SYS_SHUTDOWN, (u64)c, 1, 0));
    // The host closes once it has everything: the end of the stream.
    i64 tail = sys6(SYS_RECVFROM, (u64)c, (u64)buf, sizeof buf, 0, 0, 0);
    say("eof after shutdown", tail);
    say("sent", (i64)sent);
    out("inet: sent crc=");
    out_hex(crc);
    nl();
    say("close", sys3(SYS_CLOSE, (u64)c, 0, 0));
}

static void udp(void) {
    i64 u = sock(DGRAM, 0);
    say("udp sendto", sendto(u, "vesk over udp", 13, HOST, 7300));
    struct sa from;
    unsigned int flen = sizeof from;
    i64 n = sys6(SYS_RECVFROM, (u64)u, (u64)buf, sizeof buf, 0, (u64)&from, (u64)&flen);
    say("udp reply", n);
    if (n > 0) {
        buf[n] = 0;
        out("inet: udp says ");
        out((const char*)buf);
        nl();
    }
    say_ip("udp from", ip_of(&from), port_of(&from));
    // A connected datagram socket sends to its peer without an address.
    i64 c = sock(DGRAM, 0);
    say("udp connect", conn(c, HOST, 7300));
    say("udp write", sys3(SYS_WRITE, (u64)c, (u64)"connected", 9));
    n = sys3(SYS_READ, (u64)c, (u64)buf, sizeof buf);
    say("udp read", n);
    sys3(SYS_CLOSE, (u64)u, 0, 0);
    sys3(SYS_CLOSE, (u64)c, 0, 0);
}

// The traffic monitor has counted both large streams for this task, and
// whole frames with their headers on top of the payload.
static void monitor(void) {
    i64 me = sys3(SYS_GETPID, 0, 0, 0), slot = -1;
    for (i64 t = 0; t < 32 && slot < 0; ++t)
        if (sys3(SYS_NETMON, 1, (u64)t, 6) == me && sys3(SYS_NETMON, 1, (u64)t, 7) == 1) slot = t;
    say("monitor slot found", slot >= 0);
    i64 pin = sys3(SYS_NETMON, 1, (u64)slot, 1), pout = sys3(SYS_NETMON, 1, (u64)slot, 0);
    say("monitor payload in", pin >= (i64)total_of());
    say("monitor payload out", pout >= (i64)total_of());
    say("monitor octets above payload", sys3(SYS_NETMON, 1, (u64)slot, 3) > pin &&
                                        sys3(SYS_NETMON, 1, (u64)slot, 2) > pout);
    say("monitor frames in", sys3(SYS_NETMON, 1, (u64)slot, 5) > (i64)(total_of() / 1500));
    say("monitor accounting", sys3(SYS_NETMON, 0, 0, 0));
    say("monitor bad table", sys3(SYS_NETMON, 6, 0, 0));
    say("monitor bad task", sys3(SYS_NETMON, 1, 32, 0));
    say_ip("own address", (u64)sys3(SYS_NETSTAT, 1, 0, 0), 0);
    say("link state", sys3(SYS_NETSTAT, 8, 0, 0));
}

static u64 get16be(const unsigned char* p) { return (u64)p[0] << 8 | p[1]; }

// Views: the real connection made first keeps working while the task's view
// sends new destinations to the fake network or refuses them.
static void views(void) {
    i64 real = sock(STREAM, 0);
    say("dns link", conn(real, HOST, 7400));
    u64 have = 0;
    while (have < 2 || have < 2 + get16be(buf)) {
        i64 n = sys3(SYS_READ, (u64)real, (u64)(buf + have), sizeof buf - have);
        if (n <= 0) break;
        have += (u64)n;
    }
    u64 qlen = get16be(buf);
    say("query", (i64)qlen);

    say("view", sys3(SYS_NETVGET, 0, 0, 0));
    say("allow add", sys3(SYS_NETVALLOW, 0, HOST, 7500ul << 16 | 32));
    say("allow count", sys3(SYS_NETVGET, 0, 1, 0));
    say("set allow view", sys3(SYS_NETVSET, 0, 1, 0));
    // On the list: the real host answers (nobody listens there: refused).
    say("allowed connect", conn(sock(STREAM, 0), HOST, 7500));
    // Not on the list: the fake network takes it, at once.
    i64 f = sock(STREAM, 0);
    say("fake connect", conn(f, 0x5DB8D822, 80));
    const char req[] = "GET / HTTP/1.1\r\nHost: example.org\r\n\r\n";
    say("fake send", sys3(SYS_WRITE, (u64)f, (u64)req, sizeof req - 1));
    unsigned char http[128];
    u64 hn = 0;
    for (;;) {
        i64 n = sys3(SYS_READ, (u64)f, (u64)(http + hn), 10);
        if (n <= 0) break;
        hn += (u64)n;
    }
    say("fake http bytes", (i64)hn);
    http[23] = 0;
    out("inet: fake http ");
    out((const char*)http);
    nl();
    struct sa a;
    unsigned int len = sizeof a;
    sys3(SYS_GETSOCKNAME, (u64)f, (u64)&a, (u64)&len);
    say_ip("fake self", ip_of(&a), port_of(&a));
    sys3(SYS_GETPEERNAME, (u64)f, (u64)&a, (u64)&len);
    say_ip("fake peer", ip_of(&a), port_of(&a));

    say("set fake view", sys3(SYS_NETVSET, 0, 2, 0));
    say_ip("fake interface", (u64)sys3(SYS_NETSTAT, 1, 0, 0), 0);
    i64 d = sock(DGRAM, 0);
    say("dns sendto", sendto(d, buf + 2, qlen, 0x08080808, 53));
    unsigned char ans[300];
    struct sa from;
    unsigned int flen = sizeof from;
    i64 an = sys6(SYS_RECVFROM, (u64)d, (u64)(ans + 2), 256, 0, (u64)&from, (u64)&flen);
    say("dns answer", an);
    say_ip("dns from", ip_of(&from), port_of(&from));
    say("dns again", sys6(SYS_RECVFROM, (u64)d, (u64)ans, 256, 0, 0, 0));
    if (an > 0) {
        ans[0] = (unsigned char)(an >> 8);
        ans[1] = (unsigned char)an;
        say("dns relayed", write_all(real, ans, (u64)an + 2));
    }
    i64 ping = sock(DGRAM, 1);
    unsigned char echo[64];
    for (int i = 0; i < 64; ++i) echo[i] = (unsigned char)i;
    echo[0] = 8;
    say("ping sendto", sendto(ping, echo, 64, 0x01010101, 0));
    i64 pn = sys6(SYS_RECVFROM, (u64)ping, (u64)ans, 256, 0, 0, 0);
    say("ping reply", pn);
    say("ping type", ans[0]);
    say("fake sent", sys3(SYS_NETVGET, 0, 8, 0));
    say("fake opened", sys3(SYS_NETVGET, 0, 9, 0));
    say("fake replies", sys3(SYS_NETVGET, 0, 11, 0));

    say("set no network", sys3(SYS_NETVSET, 0, 3, 0));
    say("no interface", sys3(SYS_NETSTAT, 1, 0, 0));
    say("refused connect", conn(sock(STREAM, 0), HOST, 7400));
    say("refused sendto", sendto(sock(DGRAM, 0), "x", 1, HOST, 7300));
    say("denied", sys3(SYS_NETVGET, 0, 10, 0));
    say("bind without effect", sys3(SYS_BIND, (u64)sock(STREAM, 0), (u64)&a, sizeof a));
    say("accept without network", sys3(SYS_ACCEPT, (u64)sock(STREAM, 0), 0, 0));
    // The connection made in the full view still carries data.
    say("real after narrowing", write_all(real, (const unsigned char*)"bye\n", 4));
    sys3(SYS_CLOSE, (u64)real, 0, 0);
    say("back to full", sys3(SYS_NETVSET, 0, 0x100, 0));
    say("allow count after clear", sys3(SYS_NETVGET, 0, 1, 0));
    say("address with a mask hole", sys3(1301, SELF, 0xFFFF00FF, HOST));
    say("address zero with a gateway", sys3(1301, 0, 0, HOST));
}

struct pollfd {
    int fd;
    short events, revents;
};
enum { POLLIN = 1, POLLOUT = 4, POLLERR = 8, POLLHUP = 0x10 };

static i64 poll1(i64 fd, short events, i64 ms, short* revents) {
    struct pollfd p = {(int)fd, events, 0};
    i64 r = sys3(SYS_POLL, (u64)&p, 1, (u64)ms);
    *revents = p.revents;
    return r;
}

// The host drives each step once it has read the line before it.
static void polls(void) {
    short ev = 0;
    i64 l = sock(STREAM, 0);
    struct sa a = mk(0, 7500);
    sys3(SYS_BIND, (u64)l, (u64)&a, sizeof a);
    sys3(SYS_LISTEN, (u64)l, 2, 0);
    say("poll idle listener", poll1(l, POLLIN, 0, &ev));
    say("poll listening", 7500);
    say("poll accept ready", poll1(l, POLLIN, 60000, &ev));
    say("poll accept revents", ev);
    i64 c = sys3(SYS_ACCEPT, (u64)l, 0, 0);
    say("poll fresh", poll1(c, POLLIN | POLLOUT, 0, &ev));
    say("poll fresh revents", ev);
    say("poll data ready", poll1(c, POLLIN, 60000, &ev));
    say("poll data revents", ev);
    say("poll data read", sys6(SYS_RECVFROM, (u64)c, (u64)buf, sizeof buf, 0, 0, 0));
    say("poll eof ready", poll1(c, POLLIN, 60000, &ev));
    say("poll eof in", (ev & POLLIN) != 0);
    say("poll eof hup", (ev & POLLHUP) != 0);
    say("poll eof read", sys6(SYS_RECVFROM, (u64)c, (u64)buf, sizeof buf, 0, 0, 0));
    say("poll after eof writable", poll1(c, POLLOUT, 0, &ev) == 1 && (ev & POLLOUT) != 0);
    sys3(SYS_CLOSE, (u64)c, 0, 0);
    // The host's second connection ends with a reset instead.
    say("poll second ready", poll1(l, POLLIN, 60000, &ev));
    c = sys3(SYS_ACCEPT, (u64)l, 0, 0);
    say("poll second accepted", c >= 0);
    say("poll reset ready", poll1(c, POLLIN, 60000, &ev));
    say("poll reset hup", (ev & POLLHUP) != 0);
    say("poll reset err", (ev & POLLERR) != 0);
    say("poll reset read", sys6(SYS_RECVFROM, (u64)c, (u64)buf, sizeof buf, 0, 0, 0));
    sys3(SYS_CLOSE, (u64)c, 0, 0);
    sys3(SYS_CLOSE, (u64)l, 0, 0);
}

// A container whose members get no network: the child that enters it is
// refused, cannot widen its view although it is root, and no longer sees
// its parent; the root cannot be moved out through "..".
static void containers(void) {
    i64 parent = sys3(SYS_GETPID, 0, 0, 0);
    i64 c = sys3(1332, (u64)"netbox", 0, 0);
    say("ctr create", c);
    say("ctr root", sys3(1331, (u64)c, 5, (u64)"/tmp"));
    say("ctr root through dots", sys3(1331, (u64)c, 5, (u64)"/tmp/../bin"));
    say("ctr view", sys3(1331, (u64)c, 3, 3));
    i64 pid = sys3(SYS_FORK, 0, 0, 0);
    if (pid == 0) {
        say("ctr enter", sys3(1333, (u64)c, 0, 0));
        say("ctr member view", sys3(SYS_NETVGET, 0, 0, 0));
        say("ctr member connect", conn(sock(STREAM, 0), HOST, 7400));
        say("ctr member widens", sys3(SYS_NETVSET, 0, 0, 0));
        say("ctr member parent view", sys3(SYS_NETVGET, (u64)parent, 0, 0));
        say("ctr member parent set", sys3(SYS_NETVSET, (u64)parent, 3, 0));
        quit(0);
    }
    int st = 0;
    say("ctr child", sys6(SYS_WAIT4, (u64)pid, (u64)&st, 0, 0, 0, 0) == pid);
    say("ctr parent view", sys3(SYS_NETVGET, 0, 0, 0));
    say("ctr destroy", sys3(1331, (u64)c, 4, 0));
}

void start_c(const u64* page) {
    (void)page;
    crc_init();
    errno_rows();
    server();
    client();
    monitor();
    udp();
    views();
    polls();
    containers();
    out("inet: done");
    nl();
    quit(0);
}
