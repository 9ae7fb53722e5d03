// The network boot stage: finds the cards, brings card 0 up, starts the
// network library and the network task, and runs the boot test service
// chosen on the command line.
#pragma once
#include "kernel/lib/types.hpp"

namespace netsvc {

// The network words of the command line.
struct Words {
    bool nic, intx, noirq, nobm, tab, self, ich, fail;
    u64 ip, prefix, gw, svc, port, wait, ping, bytes;
};
// Reads the words from a NUL-terminated command line (0 = none).
Words words_of(u64 line);
// a.b.c.d (each 0..255) at p, optionally followed by /prefix; 0 when malformed.
u64 parse_ip(u64 p, u64* prefix);

void stage(Kd kd);
u64 netd_start(Kd kd);
u64 buf(Kd kd);
void say(const char* text);
void kv(const char* text, u64 value);
void service(Kd kd, const Words& w);
void idle_service(Kd kd, const Words& w);
void udp_service(Kd kd, const Words& w);
void stream_service(Kd kd, const Words& w, bool echo);
void http_service(Kd kd, const Words& w);
void connect_service(Kd kd, const Words& w);
u64 listen_on(Kd kd, u64 port);
u64 accept_one(Kd kd, u64 lsock);
u64 write_all(Kd kd, u64 sock, const u8* data, u64 len);
// Echo requests to dst with the identifier id, one every `every` ticks
// until `most` went out, counting replies until count came back or `ticks`
// passed.
struct Pings {
    u64 sent, back;
};
Pings ping_run(Kd kd, u64 dst, u64 id, u64 count, u64 most, u64 every, u64 ticks);
void ping_gateway(Kd kd, u64 count);
void report(Kd kd);
void settle(Kd kd, u64 n);

}  // namespace netsvc
