// The network library: one state block holding the ARP table, the output
// queue, the UDP bindings and the counters; Ethernet/ARP/IPv4/ICMP/UDP
// input and output. It touches no hardware, clock, lock or allocator: the
// caller hands in frames, the time in microseconds and an output buffer,
// and serialises all calls on one block.
#pragma once
#include "kernel/lib/types.hpp"
#include "lib/net/tcp.hpp"

namespace stack {

constexpr u64 ARP_ENTRIES = 16;
constexpr u64 OUT_SLOTS = 32;
constexpr u64 SLOT_BYTES = 1536;
constexpr u64 UDP_BINDINGS = 4;
constexpr u64 UDP_RING = 4;
constexpr u64 UDP_MAX = 1472;
constexpr u64 COUNTERS = 15;
constexpr u64 SECOND = 1000000;

// Counter indices.
enum : u64 {
    FRAMES_IN,
    FRAMES_OUT,
    NOT_FOR_US,
    ARP_SEEN,
    ARP_REPLIES,
    IP_ACCEPTED,
    IP_BAD,
    IP_FRAGMENTS,
    ICMP,
    UDP_QUEUED,
    UDP_BAD,
    OUT_DROPPED,
    OUT_FULL,
    ARP_REQUESTS,
    OTHER_TYPE
};

}  // namespace stack

struct stack_arp_entry {
    u32 ip;
    u8 mac[6];
    u64 learned;
    u32 valid;
};

struct udp_datagram {
    u64 dlen;
    u32 src_ip;
    u16 src_port;
    u8 data[stack::UDP_MAX];
};

struct udp_binding {
    u32 used;
    u16 port;
    u64 head, tail;
};

struct net_stack_state {
    u32 ip;
    u32 mask;
    u32 gateway;
    u8 mac[6];
    u64 rand;
    u64 arp_ttl;
    u64 arp_hold;
    stack_arp_entry arp[stack::ARP_ENTRIES];
    u64 out_len[stack::OUT_SLOTS];
    u32 out_hop[stack::OUT_SLOTS];
    u64 out_queued[stack::OUT_SLOTS];
    u64 head, tail;
    udp_binding udp[stack::UDP_BINDINGS];
    udp_datagram dgram[stack::UDP_BINDINGS * stack::UDP_RING];
    u64 counter[stack::COUNTERS];
    alignas(16) u8 out_data[stack::OUT_SLOTS][stack::SLOT_BYTES];
    tcp_block tcp;
};

namespace stack {

u64 net_size();
void net_init(net_stack_state* st, u32 ip, u32 mask, u32 gateway, const u8* mac, u64 seed);
void net_input(net_stack_state* st, const u8* frame, u64 len, u64 now);
void net_poll(net_stack_state* st, u64 now);
u64 net_output(net_stack_state* st, u8* buf, u64 cap, u64 now);
// net_output without the copy: *frame is the frame where it lies, in its
// output slot (or in buf for a frame built there). The slot is free again,
// so the frame must be used before the next call that queues output.
u64 net_output_view(net_stack_state* st, u8* buf, u64 cap, const u8** frame, u64 now);
u64 net_pending(const net_stack_state* st);
void net_arp_learn(net_stack_state* st, u32 ip, const u8* mac, u64 now);
i32 net_arp_find(net_stack_state* st, u32 ip, u64 now);
u64 net_arp_valid(net_stack_state* st, u32 ip, u64 now);
u64 net_stat(const net_stack_state* st, u64 index);
tcp_block* net_tcp(net_stack_state* st);
u32 net_ip(const net_stack_state* st);
const u8* net_mac_at(const net_stack_state* st);
void net_set_arp_ttl(net_stack_state* st, u64 ttl);

// TCP for the socket layer: the library's forms of the tcp operations.
i32 net_listen(net_stack_state* st, u16 port);
i32 net_connect(net_stack_state* st, u32 ip, u16 port, u64 now);
i32 net_accept(net_stack_state* st, i32 l);
u64 net_send(net_stack_state* st, i32 i, const u8* data, u64 len);
u64 net_recv(net_stack_state* st, i32 i, u8* buf, u64 cap);
void net_close(net_stack_state* st, i32 i);
void net_release(net_stack_state* st, i32 i);
void net_abort(net_stack_state* st, i32 i);
u32 net_state(net_stack_state* st, i32 i);
u32 net_error(net_stack_state* st, i32 i);
u64 net_readable(net_stack_state* st, i32 i);
u64 net_writable(net_stack_state* st, i32 i);

// UDP and ICMP.
i32 udp_bind(net_stack_state* st, u16 port);
i32 udp_find(const net_stack_state* st, u16 port);
void udp_close(net_stack_state* st, i32 b);
u64 udp_recv(net_stack_state* st, i32 b, u8* buf, u64 cap, u32* src_ip, u16* src_port);
u64 udp_send(net_stack_state* st, u16 sport, u32 dst, u16 dport, const u8* data, u64 len, u64 now);
u16 eph_port(net_stack_state* st);
void udp_in(net_stack_state* st, const u8* packet, u64 now);
void icmp_in(net_stack_state* st, const u8* packet, u64 now);

// Inside the library, public for the tests.
void bump(net_stack_state* st, u64 index);
u32 next_hop(const net_stack_state* st, u32 dst);
u16 next_id(net_stack_state* st);
u8* slot_at(net_stack_state* st, u64 i);
u64 out_next(u64 i);
u64 out_room(const net_stack_state* st);
void out_commit(net_stack_state* st, u64 len, u32 hop, u64 now);
void arp_in(net_stack_state* st, const u8* arp, u64 len, u64 now);
void ip_in(net_stack_state* st, const u8* ip, u64 len, u64 now);
u64 arp_request(net_stack_state* st, u8* buf, u64 cap, u32 target, u64 now);
u8* arp_slot_mac(net_stack_state* st, u64 i);

}  // namespace stack
