/*
 * Handles IPv4 host traffic on one net_stack_state: net_input checks the Ethernet destination and
 * passes ARP to arp_in and IPv4 to ip_in, which filters address and fragments before icmp_in,
 * udp_in or TCP. Queued frames are built in place in the out_data slot at tail and published by
 * out_commit with length, time and a hop: 0 for a finished frame, BROADCAST, or an address to
 * resolve. net_poll adds TCP segments the same way, and net_output_view drains from head, adding
 * Ethernet headers from the ARP table or sending ARP requests while a frame waits.
 */
#include "lib/net/stack.hpp"

#include "kernel/lib/checked.hpp"
#include "lib/net/wire.hpp"

namespace stack {

namespace {

// Both the limited broadcast address and, as a queued hop, the order to send to the broadcast MAC.
constexpr u32 BROADCAST = 0xFFFFFFFF;
constexpr u64 ARP_FRAME = wire::ETH_LEN + wire::ARP_LEN;  // 42
// A frame waiting for ARP longer than this, in microseconds, is dropped.
constexpr u64 HOLD_LIMIT = 3 * SECOND;

// Unknown target hardware address in ARP requests.
const u8 ZERO_MAC[6] = {0, 0, 0, 0, 0, 0};

// Accepts own address, limited broadcast and the own subnet's broadcast.
bool dst_accepted(const net_stack_state* st, u32 dst) {
    if (dst == st->ip || dst == BROADCAST) return true;
    // Subnet broadcast needs all host bits set and the own network, e.g. mask 0xFFFFFF00 accepts a
    // dst ending in 0xFF inside the own network.
    return (dst | ~st->mask) == dst && (dst & st->mask) == (st->ip & st->mask);
}

void advance_head(net_stack_state* st) { st->head = out_next(st->head); }

// Puts an Ethernet header for an IPv4 packet in front of the head slot and
// hands out the frame where it lies.
u64 send_head(net_stack_state* st, const u8** frame, const u8* dst_mac) {
    u64 h = st->head;
    u8* slot = slot_at(st, h);
    u64 len = st->out_len[h];
    wire::eth_build(slot, dst_mac, st->mac, wire::TYPE_IP);
    *frame = slot;
    advance_head(st);
    bump(st, FRAMES_OUT);
    return len;
}

}  // namespace

// Lets the caller allocate the block, which holds all buffers inline.
u64 net_size() { return sizeof(net_stack_state); }

void net_init(net_stack_state* st, u32 ip, u32 mask, u32 gateway, const u8* mac, u64 seed) {
    st->ip = ip;
    st->mask = mask;
    st->gateway = gateway;
    wire::mac_copy(st->mac, mac);
    st->rand = wire::next_random(seed);
    // Times are microseconds, so 60 seconds.
    st->arp_ttl = 60 * SECOND;
    st->arp_hold = 0;
    for (auto& e : st->arp) e = stack_arp_entry{};
    st->head = st->tail = 0;
    for (auto& b : st->udp) b = udp_binding{};
    for (auto& c : st->counter) c = 0;
    tcp::tcp_init(&st->tcp, wrap_add<u64>(seed, 12345));
}

// Counters wrap rather than saturate; index must be one of the counter indices below COUNTERS.
void bump(net_stack_state* st, u64 index) { st->counter[index] = wrap_add<u64>(st->counter[index], 1); }
u64 net_stat(const net_stack_state* st, u64 index) { return st->counter[index]; }
tcp_block* net_tcp(net_stack_state* st) { return &st->tcp; }
u32 net_ip(const net_stack_state* st) { return st->ip; }
const u8* net_mac_at(const net_stack_state* st) { return st->mac; }
void net_set_arp_ttl(net_stack_state* st, u64 ttl) { st->arp_ttl = ttl; }

u8* slot_at(net_stack_state* st, u64 i) { return st->out_data[i]; }
u64 out_next(u64 i) { return (i + 1) % OUT_SLOTS; }
// One slot always stays empty so head == tail means an empty queue; 31 of the 32 slots are usable.
u64 out_room(const net_stack_state* st) { return out_next(st->tail) != st->head; }
// E.g. tail 2, head 30: (2 + 32 - 30) % 32 = 4 frames.
u64 net_pending(const net_stack_state* st) { return (st->tail + OUT_SLOTS - st->head) % OUT_SLOTS; }

// Publishes the frame already built in slot_at(tail); callers check out_room first. The queue time
// feeds the ARP hold limit in net_output_view.
void out_commit(net_stack_state* st, u64 len, u32 hop, u64 now) {
    u64 t = st->tail;
    st->out_len[t] = len;
    st->out_hop[t] = hop;
    st->out_queued[t] = now;
    st->tail = out_next(t);
}

u32 next_hop(const net_stack_state* st, u32 dst) {
    // On-link destinations are their own hop; others go to the gateway, or directly when the
    // gateway is 0.
    if ((dst & st->mask) == (st->ip & st->mask)) return dst;
    return st->gateway != 0 ? st->gateway : dst;
}

u16 next_id(net_stack_state* st) {
    st->rand = wire::next_random(st->rand);
    // Bits 32 to 47 of the next random value.
    return static_cast<u16>(st->rand >> 32 & 0xFFFF);
}

u8* arp_slot_mac(net_stack_state* st, u64 i) { return st->arp[i].mac; }

void net_arp_learn(net_stack_state* st, u32 ip, const u8* mac, u64 now) {
    // Address 0 is never stored.
    if (ip == 0) return;
    // A known address is refreshed in place.
    for (auto& e : st->arp) {
        if (e.valid && e.ip == ip) {
            wire::mac_copy(e.mac, mac);
            e.learned = now;
            return;
        }
    }
    // Otherwise the first invalid entry is taken, and with the table full the one learned earliest
    // is replaced.
    u64 pick = ARP_ENTRIES;
    for (u64 i = 0; i < ARP_ENTRIES && pick == ARP_ENTRIES; ++i)
        if (!st->arp[i].valid) pick = i;
    if (pick == ARP_ENTRIES) {
        pick = 0;
        for (u64 i = 1; i < ARP_ENTRIES; ++i)
            if (st->arp[i].learned < st->arp[pick].learned) pick = i;
    }
    stack_arp_entry& e = st->arp[pick];
    e.valid = 1;
    e.ip = ip;
    wire::mac_copy(e.mac, mac);
    e.learned = now;
}

i32 net_arp_find(net_stack_state* st, u32 ip, u64 now) {
    for (u64 i = 0; i < ARP_ENTRIES; ++i) {
        stack_arp_entry& e = st->arp[i];
        if (!e.valid || e.ip != ip) continue;
        // Expiry is checked lazily on lookup and clears the entry; a learned time after now counts
        // as fresh. E.g. ttl 60 s, learned at 10 s, now 75 s: 65 s > 60 s, so -1.
        if (e.learned <= now && now - e.learned > st->arp_ttl) {
            e.valid = 0;
            return -1;
        }
        return static_cast<i32>(i);
    }
    return -1;
}

u64 net_arp_valid(net_stack_state* st, u32 ip, u64 now) { return net_arp_find(st, ip, now) >= 0; }

void net_input(net_stack_state* st, const u8* frame, u64 len, u64 now) {
    // Frames shorter than an Ethernet header are dropped uncounted.
    if (len < wire::ETH_LEN) return;
    bump(st, FRAMES_IN);
    if (!wire::eth_dst_is(frame, st->mac) && !wire::eth_is_broadcast(frame)) {
        bump(st, NOT_FOR_US);
        return;
    }
    u64 type = wire::eth_type(frame);
    if (type == wire::TYPE_ARP)
        arp_in(st, frame + wire::ETH_LEN, len - wire::ETH_LEN, now);
    else if (type == wire::TYPE_IP)
        ip_in(st, frame + wire::ETH_LEN, len - wire::ETH_LEN, now);
    else
        bump(st, OTHER_TYPE);
}

void arp_in(net_stack_state* st, const u8* arp, u64 len, u64 now) {
    if (!wire::arp_ok(arp, len)) return;
    bump(st, ARP_SEEN);
    u32 spa = wire::arp_spa(arp);
    const u8* sha = wire::arp_sha_at(arp);
    // Every well-formed ARP packet, request or reply, updates the sender's entry before the target
    // check.
    net_arp_learn(st, spa, sha, now);
    // Only requests (op 1) for the own address get a reply.
    if (wire::arp_op(arp) != 1 || wire::arp_tpa(arp) != st->ip) return;
    if (!out_room(st)) {
        bump(st, OUT_FULL);
        return;
    }
    // The reply is built whole, with its Ethernet header, in the tail slot and committed with hop
    // 0, so output sends it as it lies.
    u8* f = slot_at(st, st->tail);
    wire::eth_build(f, sha, st->mac, wire::TYPE_ARP);
    wire::arp_build(f + wire::ETH_LEN, 2, st->mac, st->ip, sha, spa);
    out_commit(st, ARP_FRAME, 0, now);
    bump(st, ARP_REPLIES);
}

void ip_in(net_stack_state* st, const u8* ip, u64 len, u64 now) {
    if (!wire::ip_header_ok(ip, len)) {
        bump(st, IP_BAD);
        return;
    }
    // Counted after the header check, before the destination filter.
    bump(st, IP_ACCEPTED);
    if (!dst_accepted(st, wire::ip_dst(ip))) {
        bump(st, NOT_FOR_US);
        return;
    }
    // No reassembly: fragments are counted and dropped.
    if (wire::ip_is_fragment(ip)) {
        bump(st, IP_FRAGMENTS);
        return;
    }
    u64 proto = wire::ip_proto(ip);
    // Other protocols are dropped without a counter.
    if (proto == wire::PROTO_ICMP)
        icmp_in(st, ip, now);
    else if (proto == wire::PROTO_UDP)
        udp_in(st, ip, now);
    else if (proto == wire::PROTO_TCP && wire::ip_dst(ip) == st->ip)
        // TCP talks to the own address only: a SYN to a broadcast address
        // would open a connection, and a reset would leave, from it.
        tcp::tcp_input(&st->tcp, ip, len, now);
}

void net_poll(net_stack_state* st, u64 now) {
    // TCP timers run first, then segments are pulled into free slots after room for the Ethernet
    // header until TCP has none or the queue is full.
    tcp::tcp_timers(&st->tcp, now);
    while (out_room(st)) {
        u32 hop = 0;
        u64 n = tcp::tcp_pull(&st->tcp, slot_at(st, st->tail) + wire::ETH_LEN, SLOT_BYTES - wire::ETH_LEN, now, &hop);
        if (n == 0) break;
        out_commit(st, n + wire::ETH_LEN, hop, now);
    }
}

i32 net_listen(net_stack_state* st, u16 port) { return tcp::tcp_listen(&st->tcp, 0, port); }
i32 net_connect(net_stack_state* st, u32 ip, u16 port, u64 now) {
    // The local port is a fresh random one from eph_port.
    return tcp::tcp_connect(&st->tcp, st->ip, eph_port(st), ip, port, now);
}
i32 net_accept(net_stack_state* st, i32 l) { return tcp::tcp_accept(&st->tcp, l); }
u64 net_send(net_stack_state* st, i32 i, const u8* data, u64 len) { return tcp::tcp_send(&st->tcp, i, data, len); }
u64 net_recv(net_stack_state* st, i32 i, u8* buf, u64 cap) { return tcp::tcp_recv(&st->tcp, i, buf, cap); }
void net_close(net_stack_state* st, i32 i) { tcp::tcp_close(&st->tcp, i); }
void net_release(net_stack_state* st, i32 i) { tcp::tcp_release(&st->tcp, i); }
void net_abort(net_stack_state* st, i32 i) { tcp::tcp_abort(&st->tcp, i); }
u32 net_state(net_stack_state* st, i32 i) { return tcp::tcp_state(&st->tcp, i); }
u32 net_error(net_stack_state* st, i32 i) { return tcp::tcp_error(&st->tcp, i); }
u64 net_readable(net_stack_state* st, i32 i) { return tcp::tcp_readable(&st->tcp, i); }
u64 net_writable(net_stack_state* st, i32 i) { return tcp::tcp_writable(&st->tcp, i); }

u64 arp_request(net_stack_state* st, u8* buf, u64 cap, u32 target, u64 now) {
    // The request goes into the caller's buffer, not a queue slot.
    if (cap < ARP_FRAME) return 0;
    u8 bcast[6];
    wire::mac_broadcast(bcast);
    wire::eth_build(buf, bcast, st->mac, wire::TYPE_ARP);
    wire::arp_build(buf + wire::ETH_LEN, 1, st->mac, st->ip, ZERO_MAC, target);
    // net_output_view sends no new request before this time, one second on.
    st->arp_hold = wrap_add<u64>(now, SECOND);
    bump(st, ARP_REQUESTS);
    // Counted as output because it is returned as a frame.
    bump(st, FRAMES_OUT);
    return ARP_FRAME;
}

u64 net_output(net_stack_state* st, u8* buf, u64 cap, u64 now) {
    const u8* frame = buf;
    u64 len = net_output_view(st, buf, cap, &frame, now);
    // Only a frame lying in a queue slot is copied; an ARP request was already built in buf.
    if (len != 0 && frame != buf) wire::copy(buf, frame, len);
    return len;
}

u64 net_output_view(net_stack_state* st, u8* buf, u64 cap, const u8** frame, u64 now) {
    *frame = buf;
    // At most OUT_SLOTS frames are examined per call.
    for (u64 round = 0; round < OUT_SLOTS && st->head != st->tail; ++round) {
        u64 h = st->head;
        u64 len = st->out_len[h];
        u32 hop_field = st->out_hop[h];
        // A frame larger than the caller's buffer can never be sent, so it is dropped.
        if (len > cap) {
            advance_head(st);
            bump(st, OUT_DROPPED);
            continue;
        }
        // Hop 0 marks a finished frame such as an ARP reply.
        if (hop_field == 0) {
            *frame = slot_at(st, h);
            advance_head(st);
            bump(st, FRAMES_OUT);
            return len;
        }
        if (hop_field == BROADCAST) {
            u8 bcast[6];
            wire::mac_broadcast(bcast);
            return send_head(st, frame, bcast);
        }
        u32 hop = next_hop(st, hop_field);
        i32 e = net_arp_find(st, hop, now);
        if (e >= 0) return send_head(st, frame, st->arp[static_cast<u64>(e)].mac);
        u64 queued = st->out_queued[h];
        // Unresolved frames are dropped after HOLD_LIMIT, e.g. queued at 1 s with now at 5 s; a
        // queue time after now keeps the frame.
        if (queued <= now && now - queued > HOLD_LIMIT) {
            advance_head(st);
            bump(st, OUT_DROPPED);
            continue;
        }
        // The unresolved frame stays at head and blocks those behind it; within a second of the
        // last request nothing is returned.
        if (now < st->arp_hold) return 0;
        // Otherwise an ARP request for the hop goes out in buf in its place.
        return arp_request(st, buf, cap, hop, now);
    }
    return 0;
}

// ---- UDP ----

i32 udp_find(const net_stack_state* st, u16 port) {
    for (u64 i = 0; i < UDP_BINDINGS; ++i)
        if (st->udp[i].used && st->udp[i].port == port) return static_cast<i32>(i);
    return -1;
}

i32 udp_bind(net_stack_state* st, u16 port) {
    // A port can be bound once; -1 for a duplicate or when all bindings are used.
    if (udp_find(st, port) >= 0) return -1;
    for (u64 i = 0; i < UDP_BINDINGS; ++i) {
        udp_binding& b = st->udp[i];
        if (b.used) continue;
        b.used = 1;
        b.port = port;
        // Resetting the ring drops anything a previous binding of this slot left unread.
        b.head = b.tail = 0;
        return static_cast<i32>(i);
    }
    return -1;
}

void udp_close(net_stack_state* st, i32 b) {
    if (b < 0) return;
    st->udp[static_cast<u64>(b)].used = 0;
}

u64 udp_recv(net_stack_state* st, i32 b, u8* buf, u64 cap, u32* src_ip, u16* src_port) {
    if (b < 0) return 0;
    u64 bi = static_cast<u64>(b);
    udp_binding& r = st->udp[bi];
    if (!r.used || r.head == r.tail) return 0;
    // Binding bi owns dgram[bi * UDP_RING] up to dgram[bi * UDP_RING + UDP_RING - 1].
    udp_datagram& d = st->dgram[bi * UDP_RING + r.head];
    // A datagram longer than cap is cut; the rest is lost as the whole entry is consumed.
    u64 n = d.dlen < cap ? d.dlen : cap;
    wire::copy(buf, d.data, n);
    *src_ip = d.src_ip;
    *src_port = d.src_port;
    r.head = (r.head + 1) % UDP_RING;
    return n;
}

u64 udp_send(net_stack_state* st, u16 sport, u32 dst, u16 dport, const u8* data, u64 len, u64 now) {
    // Returns 1 once queued, 0 for an oversized payload or a full queue.
    if (len > UDP_MAX) return 0;
    if (!out_room(st)) {
        bump(st, OUT_FULL);
        return 0;
    }
    // Layout in the tail slot: Ethernet header room, IP header, UDP header, payload.
    u8* ip = slot_at(st, st->tail) + wire::ETH_LEN;
    wire::ip_build(ip, next_id(st), wire::PROTO_UDP, st->ip, dst, len + wire::UDP_LEN);
    u8* udp = ip + wire::IP_LEN;
    wire::copy(udp + wire::UDP_LEN, data, len);
    wire::udp_build(udp, sport, dport, len, st->ip, dst);
    // Queued with dst as hop, so a limited-broadcast dst goes to the broadcast MAC and others
    // through ARP.
    out_commit(st, len + wire::ETH_LEN + wire::IP_LEN + wire::UDP_LEN, dst, now);
    return 1;
}

u16 eph_port(net_stack_state* st) {
    st->rand = wire::next_random(st->rand);
    // 14 random bits give ports 49152 to 65535.
    return static_cast<u16>(49152 + (st->rand >> 40 & 0x3FFF));
}

void udp_in(net_stack_state* st, const u8* packet, u64) {
    // ip_in has already validated the IP header; lengths come from it, not from the frame.
    u64 h = wire::ip_ihl(packet);
    u64 total = wire::ip_total(packet);
    // The header checks guarantee h <= total; the UDP header itself must fit.
    if (total - h < wire::UDP_LEN) {
        bump(st, UDP_BAD);
        return;
    }
    const u8* udp = packet + h;
    u64 ulen = wire::udp_len(udp);
    if (ulen < wire::UDP_LEN || h + ulen > total) {
        bump(st, UDP_BAD);
        return;
    }
    // A zero checksum field means the sender sent none; otherwise the pseudo-header and datagram
    // sum, folded, must be 0.
    if (wire::udp_csum(udp) != 0) {
        u64 s = wire::pseudo_sum(wire::ip_src(packet), wire::ip_dst(packet), wire::PROTO_UDP, ulen) +
                wire::sum16(udp, ulen);
        if (wire::fold(s) != 0) {
            bump(st, UDP_BAD);
            return;
        }
    }
    i32 b = udp_find(st, wire::udp_dport(udp));
    // Datagrams for unbound ports, full rings or too long payloads are dropped uncounted.
    if (b < 0) return;
    u64 bi = static_cast<u64>(b);
    udp_binding& r = st->udp[bi];
    // Full when tail + 1 meets head, so each ring holds UDP_RING - 1 = 3 datagrams.
    if ((r.tail + 1) % UDP_RING == r.head) return;
    u64 n = ulen - wire::UDP_LEN;
    // Keeps the copy within data[UDP_MAX].
    if (n > UDP_MAX) return;
    udp_datagram& d = st->dgram[bi * UDP_RING + r.tail];
    wire::copy(d.data, udp + wire::UDP_LEN, n);
    d.dlen = n;
    d.src_ip = wire::ip_src(packet);
    d.src_port = wire::udp_sport(udp);
    r.tail = (r.tail + 1) % UDP_RING;
    bump(st, UDP_QUEUED);
}

// ---- ICMP ----

void icmp_in(net_stack_state* st, const u8* packet, u64 now) {
    u64 h = wire::ip_ihl(packet);
    // The message length comes from the IP total length.
    u64 mlen = wire::ip_total(packet) - h;
    if (mlen < 8) return;
    const u8* msg = packet + h;
    u64 type = wire::icmp_type(msg), code = wire::icmp_code(msg);
    // Destination unreachable, fragmentation needed: the quoted TCP addresses, ports and the
    // next-hop MTU in bytes 6 and 7 go to TCP.
    if (type == 3 && code == 4) {
        // 36 = 8-byte ICMP header, 20-byte minimal IP header and 8 bytes of TCP.
        if (mlen < 36 || wire::checksum(msg, mlen) != 0) return;
        const u8* quoted = msg + 8;
        u64 qh = wire::ip_ihl(quoted);
        // The quoted header's own length must also leave 8 TCP bytes inside the message.
        if (wire::ip_proto(quoted) != wire::PROTO_TCP || qh < wire::IP_LEN || 8 + qh + 8 > mlen) return;
        const u8* qt = quoted + qh;
        if (tcp::tcp_icmp_toobig(&st->tcp, wire::ip_src(quoted), wire::tcp_sport(qt), wire::ip_dst(quoted),
                                 wire::tcp_dport(qt), wire::be16(msg, 6)))
            bump(st, ICMP);
        return;
    }
    // Of the rest, only echo requests are answered.
    if (type != 8 || code != 0) return;
    // The reply must fit in a slot behind the Ethernet and IP headers.
    if (wire::checksum(msg, mlen) != 0 || mlen > SLOT_BYTES - wire::ETH_LEN - wire::IP_LEN) return;
    if (!out_room(st)) {
        bump(st, OUT_FULL);
        return;
    }
    u32 peer = wire::ip_src(packet);
    u8* ip = slot_at(st, st->tail) + wire::ETH_LEN;
    wire::ip_build(ip, next_id(st), wire::PROTO_ICMP, st->ip, peer, mlen);
    u8* reply = ip + wire::IP_LEN;
    wire::copy(reply, msg, mlen);
    // Type 0 turns the copy into an echo reply; identifier, sequence and data are echoed
    // unchanged.
    reply[0] = 0;
    // The checksum field is zeroed first because the sum covers it.
    wire::put16(reply, 2, 0);
    wire::put16(reply, 2, wire::checksum(reply, mlen));
    out_commit(st, mlen + wire::ETH_LEN + wire::IP_LEN, peer, now);
    bump(st, ICMP);
}

}  // namespace stack
