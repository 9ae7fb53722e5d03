/*
 * Runs a second card as a small shared LAN. It tracks each station in a client table and
 * translates the stations' IP traffic onto the uplink card through a NAT table. pump() drains up
 * to BATCH frames from the shared card into outward(). outward() passes ARP frames and DHCP
 * requests to their handlers, drops anything not sent from the station's own address, and calls
 * forward_out() to rewrite the source to the stack's address and a translated port. inbound()
 * reverses this for frames to the stack's address that match an entry. Timestamps are stored as
 * tick + 1, so 0 marks an unused record. init() must run before stage(), which sets the on flag
 * that pump() and inbound() require.
 */
#include "kernel/net/share.hpp"

#include <stddef.h>

#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/net/inet.hpp"
#include "kernel/net/netdev.hpp"
#include "kernel/net/wg.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/serial.hpp"
#include "lib/net/wire.hpp"

namespace share {

// The State layout must match the O_ offsets that count() and stat() use, and each table must end
// before the next region begins.
static_assert(offsetof(State, next_port) == 0x40 && offsetof(State, out) == O_OUT);
static_assert(offsetof(State, drops) == O_DROPS && offsetof(State, gw_seen) == O_GW_SEEN);
static_assert(sizeof(State) == STATE_BYTES && STATE_BYTES <= layout::SHARE_NAT - layout::SHARE_STATE);
static_assert(NAT_ENTRIES * WORDS * 8 <= layout::SHARE_CLIENTS - layout::SHARE_NAT);
static_assert(CLIENTS * CLIENT_WORDS * 8 <= layout::SHARE_TX_BUFFER - layout::SHARE_CLIENTS);

namespace {

// Upper bound on frames taken from the card in one pump call.
constexpr u64 BATCH = 16;
// How many ports nat_make tries past next_port before it keeps the port it reached.
constexpr u64 PORT_STEPS = 66;

u64* nat_words(Kd kd, u64 e) { return reinterpret_cast<u64*>(kd + layout::SHARE_NAT + e * WORDS * 8); }
u64* client_words(Kd kd, u64 c) {
    return reinterpret_cast<u64*>(kd + layout::SHARE_CLIENTS + c * CLIENT_WORDS * 8);
}
u64 ticks(Kd kd) { return kstate::get(kd, layout::TICKS); }
// Ticks since a stamp kept as tick + 1 (0 when the stamp lies ahead).
u64 since(Kd kd, u64 stamp) {
    // For example, a stamp taken at tick 10 is stored as 11; at tick 15 now is 16 and since
    // returns 5.
    u64 now = ticks(kd) + 1;
    return now > stamp ? now - stamp : 0;
}
// Cycles through PORT_FIRST..PORT_LAST, wrapping from the last back to the first.
u64 next_of(u64 p) { return p >= PORT_LAST ? PORT_FIRST : p + 1; }

void drop(Kd kd) { count(kd, O_DROPS); }

// What of a TCP flow's end a segment of `avail` bytes carries: FIN as
// `fin`, RST.
u64 tcp_end(u64 proto, const u8* l4, u64 avail, u64 fin) {
    // 14 bytes are needed to reach the flags byte; non-TCP or shorter segments mark nothing.
    if (proto != wire::PROTO_TCP || avail < 14) return 0;
    u64 flags = wire::tcp_flags(l4);
    return ((flags & wire::TCP_FIN) != 0 ? fin : 0) | ((flags & wire::TCP_RST) != 0 ? TCP_RST : 0);
}

// Where a protocol keeps the port it translates: the source (or
// destination) port at 0 (2), the echo identifier at 4 either way.
u64 port_field(u64 proto, bool source) { return proto == wire::PROTO_ICMP ? 4 : source ? 0 : 2; }

void print_mac_digits(Kd kd, u64 card) {
    // Prints the six bytes as decimal numbers with no separator between them.
    for (u64 i = 0; i < 6; ++i) serial::dec(netdev::mac_at_on(kd, card, i) & 0xFF);
}

void kv(const char* label, u64 v) {
    serial::puts(label);
    serial::dec(v);
}

}  // namespace

State& state(Kd kd) { return *reinterpret_cast<State*>(kd + layout::SHARE_STATE); }
// Turns a State offset into a kernel-state address in the share region; count, on and stat go
// through it.
u64 sh(u64 off) { return layout::SHARE_REGION + off; }
u8* tx_buffer(Kd kd) { return reinterpret_cast<u8*>(kd + layout::SHARE_TX_BUFFER); }
u8* reply_buffer(Kd kd) { return reinterpret_cast<u8*>(kd + layout::SHARE_REPLY_BUFFER); }
void count(Kd kd, u64 off) { kstate::add(kd, sh(off), 1); }
bool in_lan(Kd kd, u64 addr) { return (addr & mask(kd)) == (my_ip(kd) & mask(kd)); }

void init(Kd kd) {
    // Clearing the whole region zeroes both tables, the counters and the on flag before the
    // defaults are set: uplink card 0, shared card 1, and a /24 with a 51-address pool (100..150).
    for (u64 a = layout::SHARE_REGION; a < layout::SHARE_REGION_END; a += 8) kstate::set(kd, a, 0);
    State& s = state(kd);
    s.uplink = 0;
    s.shared = 1;
    s.my_ip = wire::ip4(192, 168, 42, 1);
    s.mask = wire::ip4(255, 255, 255, 0);
    s.pool_first = wire::ip4(192, 168, 42, 100);
    s.pool_last = wire::ip4(192, 168, 42, 150);
    s.lease = 3600;
    s.next_port = PORT_FIRST;
    s.nat_share = NAT_SHARE;
}

u64 stage(Kd kd) {
    u64 card = shared(kd);
    // The on flag is set only when the shared card both initialises and reports ready; otherwise
    // sharing stays off and pump does nothing.
    if (netdev::init_on(kd, card, true, true) == 0 || netdev::ready_on(kd, card) == 0) {
        serial::puts("share: no second card on the bus");
        serial::nl();
        return 0;
    }
    set_on(kd, 1);
    kv("share: card=", card);
    serial::puts("  ip=");
    say_ip(my_ip(kd));
    serial::puts("  pool=");
    say_ip(pool_first(kd));
    serial::puts("-");
    say_ip(pool_last(kd));
    serial::nl();
    return 1;
}

u64 pump(Kd kd) {
    u64 card = shared(kd);
    if (on(kd) == 0 || netdev::ready_on(kd, card) == 0) return 0;
    count(kd, O_TURNS);
    State& s = state(kd);
    // Records once that the gateway's hardware address has been learned.
    if (inet::gw(kd) != 0 && s.gw_seen == 0 && inet::hw_for(kd, inet::gw(kd)) != 0) s.gw_seen = 1;
    u64 done = 0;
    for (; done < BATCH; ++done) {
        u64 frame = 0, token = 0;
        u64 len = netdev::rx_take_on(kd, card, &frame, &token);
        if (len == 0) break;
        outward(kd, reinterpret_cast<const u8*>(frame), len);
        // Each frame goes back to the card only after outward has finished with it.
        netdev::rx_recycle_on(kd, card, token);
    }
    return done;
}

void outward(Kd kd, const u8* frame, u64 len) {
    // Lengths are checked step by step so that no field is read before the frame covers it: the
    // Ethernet header first, then 34 bytes, then the header length the packet itself claims.
    if (len < wire::ETH_LEN) return drop(kd);
    u64 type = wire::eth_type(frame);
    if (type == wire::TYPE_ARP) return arp_answer(kd, frame, len);
    if (type != wire::TYPE_IP || len < 34) return drop(kd);
    const u8* ip = frame + wire::ETH_LEN;
    u64 hl = wire::ip_ihl(ip);
    if (hl < wire::IP_LEN || len < wire::ETH_LEN + hl) return drop(kd);
    u64 src = wire::ip_src(ip), dst = wire::ip_dst(ip), proto = wire::ip_proto(ip);
    u64 mac = mac_word(frame, 6);
    // A known station's byte and frame counts grow even for frames dropped later.
    u64 c = client_find(kd, mac);
    if (c < CLIENTS) {
        u64* w = client_words(kd, c);
        w[C_OCT_FROM] += len;
        w[C_FRAMES_FROM] += 1;
    }
    const u8* l4 = ip + hl;
    bool room_for_udp = len >= wire::ETH_LEN + hl + wire::UDP_LEN;
    // DHCP is handled before the address check, since a station asking for an address holds none
    // yet.
    if (proto == wire::PROTO_UDP && room_for_udp && wire::udp_dport(l4) == 67)
        return dhcp(kd, frame, len, ip, hl, l4, mac, c);
    // Past DHCP a station speaks only from the address it holds: anything
    // else (made-up sources, another station's address) goes no further.
    if (!client_holds(kd, c, src)) {
        count(kd, O_STRAYS);
        return drop(kd);
    }
    // Stamps the station active, which keeps its lease from being judged silent.
    client_words(kd, c)[C_ACTIVE] = ticks(kd) + 1;
    // Only ICMP to the router's own address is answered; other traffic to it is dropped.
    if (dst == my_ip(kd)) {
        if (proto == wire::PROTO_ICMP) return icmp_echo(kd, frame, len, ip, hl);
        return drop(kd);
    }
    // Destinations ending in 255, or all ones, are never forwarded.
    if ((dst & 0xFF) == 0xFF || dst == 0xFFFFFFFF) return drop(kd);
    forward_out(kd, frame, len, ip, hl, src, dst, proto);
}

namespace {

// A translated frame leaving on the stack's own card is the tunnel's as much
// as the stack's frames are: sealed when bound for a peer, refused by an
// armed kill switch. The tunnel's pages are guarded by the network lock.
bool tunnel_took(Kd kd, const u8* b, u64 n) {
    // Only frames whose uplink is card 0 are offered to the tunnel.
    if (uplink(kd) != 0) return false;
    u64 flags = inet::hold(kd);
    // The kill-switch counter is read before and after the hook. A change means the frame the hook
    // took was refused rather than sealed, so it counts as a drop instead of an output.
    u64 refused = wg::killed_octets(kd);
    bool took = wg::tx_hook(kd, b, n) != 0;
    bool killed = wg::killed_octets(kd) != refused;
    inet::drop_lock(kd, flags);
    if (took) count(kd, killed ? O_DROPS : O_OUT);
    return took;
}

}  // namespace

void forward_out(Kd kd, const u8* frame, u64 len, const u8* ip, u64 hl, u64 src, u64 dst, u64 proto) {
    // The ports are read from the frame itself, so a frame too short to
    // hold them is refused before they are looked at.
    u64 sport = 0, dport = 0;
    // ICMP keeps its echo identifier at offset 4, so a UDP header's length suffices for all three
    // protocols. Any other protocol is dropped.
    if (len < wire::ETH_LEN + hl + wire::UDP_LEN || l4_ports(proto, ip + hl, &sport, &dport) == 0)
        return drop(kd);
    // ICMP flows are keyed with remote port 0, matching the key inbound uses for replies.
    u64 remote_port = proto == wire::PROTO_ICMP ? 0 : dport;
    u64 e = nat_find(kd, proto, src, sport, dst, remote_port);
    if (e >= NAT_ENTRIES) e = nat_make(kd, proto, src, sport, dst, remote_port);
    if (e >= NAT_ENTRIES) return drop(kd);
    // A FIN or RST seen outward is recorded so that the entry's live time shrinks once the flow
    // ends.
    nat_words(kd, e)[N_TCP] |= tcp_end(proto, ip + hl, len - wire::ETH_LEN - hl, TCP_FIN_OUT);
    u64 gw_mac = inet::hw_for(kd, inet::gw(kd));
    if (gw_mac == 0) return drop(kd);
    // Longer frames are cut to TX_CAP. The total-length check below then drops any packet that
    // does not lie wholly inside the copy.
    u64 n = len < TX_CAP ? len : TX_CAP;
    u8* b = tx_buffer(kd);
    copy_frame(frame, b, n);
    // Ethernet source becomes the uplink's MAC and destination the gateway's; the IP source at
    // offset 12 becomes the stack's address; the source port or echo id becomes the entry's
    // outward port.
    card_mac(kd, uplink(kd), b + 6);
    mac_out(gw_mac, b);
    u8* bip = b + wire::ETH_LEN;
    u64 own = inet::ip(kd);
    wire::put32(bip, 12, own);
    u8* bl4 = bip + hl;
    wire::put16(bl4, port_field(proto, true), nat_words(kd, e)[N_OUT_PORT]);
    u64 total = wire::ip_total(bip);
    // Refuses an IP total length smaller than the header or larger than the copied bytes before
    // checksums are summed over it.
    if (total < hl || n - wire::ETH_LEN < total) return drop(kd);
    // Both checksums are recomputed after the rewrite; the TCP/UDP one covers the new source
    // through the pseudo-header.
    ip_fix(bip);
    l4_fix(proto, bl4, total - hl, own, dst);
    if (tunnel_took(kd, b, n)) return;
    count(kd, netdev::tx_frame_on(kd, uplink(kd), reinterpret_cast<u64>(b), n) != 0 ? O_OUT : O_TX_FAIL);
}

u64 inbound(Kd kd, const u8* frame, u64 len) {
    // Returns 0 for frames this path does not translate. It returns 1 once a translated frame was
    // handed to the shared card, even if that send failed.
    if (on(kd) == 0 || len < 34 || wire::eth_type(frame) != wire::TYPE_IP) return 0;
    const u8* ip = frame + wire::ETH_LEN;
    u64 hl = wire::ip_ihl(ip);
    if (hl < wire::IP_LEN || len < wire::ETH_LEN + hl + wire::UDP_LEN) return 0;
    if (wire::ip_dst(ip) != inet::ip(kd)) return 0;
    u64 proto = wire::ip_proto(ip), src = wire::ip_src(ip);
    const u8* l4 = ip + hl;
    u64 sport = 0, dport = 0;
    if (l4_ports(proto, l4, &sport, &dport) == 0) return 0;
    // Of ICMP, only echo replies (type 0) are translated back.
    if (proto == wire::PROTO_ICMP && wire::icmp_type(l4) != 0) return 0;
    // A reply's destination port is the outward port and its source is the remote's, so this
    // lookup reverses the outward key.
    u64 e = nat_reverse(kd, proto, dport, src, proto == wire::PROTO_ICMP ? 0 : sport);
    if (e >= NAT_ENTRIES) return 0;
    nat_words(kd, e)[N_TCP] |= tcp_end(proto, l4, len - wire::ETH_LEN - hl, TCP_FIN_IN);
    u64 inside = nat_words(kd, e)[N_IN_ADDR];
    // The entry's station must still have an unexpired client record, or the frame is not
    // delivered.
    u64 c = client_by_ip(kd, inside);
    if (c >= CLIENTS) return 0;
    u64 n = len < TX_CAP ? len : TX_CAP;
    u8* b = tx_buffer(kd);
    copy_frame(frame, b, n);
    card_mac(kd, shared(kd), b + 6);
    mac_out(client_words(kd, c)[C_MAC], b);
    u8* bip = b + wire::ETH_LEN;
    // Destination IP at offset 16 returns to the station's address, and the destination port or
    // echo id returns to the station's original port.
    wire::put32(bip, 16, inside);
    u8* bl4 = bip + hl;
    wire::put16(bl4, port_field(proto, false), nat_words(kd, e)[N_IN_PORT]);
    u64 total = wire::ip_total(bip);
    if (total < hl || n - wire::ETH_LEN < total) return 0;
    ip_fix(bip);
    l4_fix(proto, bl4, total - hl, src, inside);
    client_words(kd, c)[C_OCT_TO] += n;
    count(kd, netdev::tx_frame_on(kd, shared(kd), reinterpret_cast<u64>(b), n) != 0 ? O_IN : O_TX_FAIL);
    return 1;
}

// ---- the NAT table ----

u64 nat_find(Kd kd, u64 proto, u64 in_addr, u64 in_port, u64 remote, u64 remote_port) {
    // Linear search over all entries; a hit refreshes the entry's stamp and counts as found.
    for (u64 e = 0; e < NAT_ENTRIES; ++e) {
        u64* w = nat_words(kd, e);
        if (w[N_LAST] != 0 && w[N_PROTO] == proto && w[N_IN_ADDR] == in_addr && w[N_IN_PORT] == in_port &&
            w[N_REMOTE] == remote && w[N_REMOTE_PORT] == remote_port) {
            w[N_LAST] = ticks(kd) + 1;
            count(kd, O_FOUND);
            return e;
        }
    }
    return NAT_ENTRIES;
}

bool nat_entry_live(Kd kd, u64 e) {
    if (e >= NAT_ENTRIES) return false;
    u64* w = nat_words(kd, e);
    if (w[N_LAST] == 0) return false;
    // Non-TCP entries live for the datagram limit. TCP entries get NAT_LIVE_TICKS, or the closed
    // limit once an RST or a FIN in each direction was seen.
    u64 limit = NAT_LIVE_TICKS;
    if (w[N_PROTO] != wire::PROTO_TCP) limit = NAT_DATAGRAM_LIVE_TICKS;
    else if ((w[N_TCP] & TCP_RST) != 0 || (w[N_TCP] & (TCP_FIN_OUT | TCP_FIN_IN)) == (TCP_FIN_OUT | TCP_FIN_IN))
        limit = NAT_CLOSED_LIVE_TICKS;
    return since(kd, w[N_LAST]) <= limit;
}

u64 nat_make(Kd kd, u64 proto, u64 in_addr, u64 in_port, u64 remote, u64 remote_port) {
    // A free slot first, else the entry unused longest among those past
    // their live time; a live flow is never cut for a new one.
    u64 slot = NAT_ENTRIES, stale = NAT_ENTRIES, free = 0, mine = 0;
    // One pass classifies every entry: empty and expired slots both count as free, and live
    // entries of the same inside address count as this station's use.
    for (u64 e = 0; e < NAT_ENTRIES; ++e) {
        u64* w = nat_words(kd, e);
        if (w[N_LAST] == 0) {
            if (slot == NAT_ENTRIES) slot = e;
            ++free;
        } else if (!nat_entry_live(kd, e)) {
            if (stale == NAT_ENTRIES || w[N_LAST] < nat_words(kd, stale)[N_LAST]) stale = e;
            ++free;
        } else if (w[N_IN_ADDR] == in_addr) {
            ++mine;
        }
    }
    // Each station keeps to its share, so one cannot fill the table.
    if (!sched::share_admits(in_addr, mine, free, shares::T::nat_entries)) {
        // A refusal with more than NAT_RESERVE slots still free is charged to the station's share;
        // otherwise it counts as a full table.
        count(kd, free > NAT_RESERVE ? O_OVER_SHARE : O_NAT_FULL);
        return NAT_ENTRIES;
    }
    // With no empty slot, the stale entry chosen above, the one with the oldest stamp, is reused
    // and counted as an eviction.
    if (slot == NAT_ENTRIES) {
        slot = stale;
        count(kd, O_EVICT);
    }
    State& s = state(kd);
    u64 p = s.next_port;
    if (p < PORT_FIRST || p > PORT_LAST) p = PORT_FIRST;
    // Steps from next_port past ports held by any occupied entry of this protocol, stale ones
    // included, giving up after PORT_STEPS tries. next_port then moves past the chosen port so
    // consecutive flows get different ports.
    for (u64 step = 0; step < PORT_STEPS && port_taken(kd, proto, p); ++step) p = next_of(p);
    s.next_port = next_of(p);
    u64* w = nat_words(kd, slot);
    w[N_LAST] = ticks(kd) + 1;
    w[N_PROTO] = proto;
    w[N_IN_ADDR] = in_addr;
    w[N_IN_PORT] = in_port;
    w[N_OUT_PORT] = p;
    w[N_REMOTE] = remote;
    w[N_REMOTE_PORT] = remote_port;
    w[N_TCP] = 0;
    count(kd, O_MADE);
    return slot;
}

u64 nat_reverse(Kd kd, u64 proto, u64 out_port, u64 remote, u64 remote_port) {
    for (u64 e = 0; e < NAT_ENTRIES; ++e) {
        u64* w = nat_words(kd, e);
        if (w[N_LAST] != 0 && w[N_PROTO] == proto && w[N_OUT_PORT] == out_port && w[N_REMOTE] == remote &&
            w[N_REMOTE_PORT] == remote_port) {
            // A reply refreshes the entry's stamp just as outward traffic does.
            w[N_LAST] = ticks(kd) + 1;
            return e;
        }
    }
    return NAT_ENTRIES;
}

u64 port_taken(Kd kd, u64 proto, u64 port) {
    for (u64 e = 0; e < NAT_ENTRIES; ++e) {
        u64* w = nat_words(kd, e);
        // Occupied entries hold their port until reused, even past their live time.
        if (w[N_LAST] != 0 && w[N_PROTO] == proto && w[N_OUT_PORT] == port) return 1;
    }
    return 0;
}

u64 nat_at(Kd kd, u64 e, u64 word) { return e < NAT_ENTRIES && word < WORDS ? nat_words(kd, e)[word] : 0; }
void nat_set(Kd kd, u64 e, u64 word, u64 v) {
    if (e < NAT_ENTRIES && word < WORDS) nat_words(kd, e)[word] = v;
}
u64 nat_live(Kd kd) {
    u64 n = 0;
    // Counts occupied slots, expired entries included.
    for (u64 e = 0; e < NAT_ENTRIES; ++e) n += nat_words(kd, e)[N_LAST] != 0 ? 1 : 0;
    return n;
}

// ---- the client table ----

u64 client_find(Kd kd, u64 mac) {
    // Only an unexpired record matches, and a match refreshes its seen stamp.
    for (u64 c = 0; c < CLIENTS; ++c) {
        u64* w = client_words(kd, c);
        if (w[C_SEEN] != 0 && w[C_MAC] == mac && !client_expired(kd, c)) {
            w[C_SEEN] = ticks(kd) + 1;
            return c;
        }
    }
    return CLIENTS;
}

bool client_expired(Kd kd, u64 c) {
    if (c >= CLIENTS) return false;
    u64* w = client_words(kd, c);
    if (w[C_SEEN] == 0) return false;
    u64 now = ticks(kd) + 1, idle = now > w[C_SEEN] ? now - w[C_SEEN] : 0;
    // Stations without an acknowledged lease (none, or only offered) expire after
    // UNLEASED_IDLE_TICKS idle. Acknowledged ones expire after the lease length in ticks, or never
    // when that product overflows.
    u64 limit = UNLEASED_IDLE_TICKS;
    bool acked = w[C_LEASED] != 0 && w[C_LEASED] != OFFERED;
    if (acked && !mul_ok<u64>(lease(kd), TICKS_PER_S, &limit)) return false;
    return idle > limit;
}

bool client_leased(Kd kd, u64 c) {
    if (c >= CLIENTS) return false;
    u64* w = client_words(kd, c);
    if (w[C_SEEN] == 0 || w[C_LEASED] == 0 || w[C_LEASED] == OFFERED || client_expired(kd, c)) return false;
    u64 lease_ticks = 0;
    // Valid while the time since the lease stamp is within the lease length; an overflowing lease
    // length never runs out.
    return !mul_ok<u64>(lease(kd), TICKS_PER_S, &lease_ticks) || since(kd, w[C_LEASED]) <= lease_ticks;
}

bool client_silent(Kd kd, u64 c) {
    if (!client_leased(kd, c)) return false;
    u64* w = client_words(kd, c);
    // Silent means a valid lease whose later of last activity and lease stamp is over
    // LEASE_SILENT_TICKS ago, with no live NAT entry for its address.
    u64 last = w[C_ACTIVE] > w[C_LEASED] ? w[C_ACTIVE] : w[C_LEASED];
    return since(kd, last) > LEASE_SILENT_TICKS && !nat_live_for(kd, w[C_ADDR]);
}

bool client_holds(Kd kd, u64 c, u64 src) {
    if (c >= CLIENTS || src == 0) return false;
    u64* w = client_words(kd, c);
    if (w[C_SEEN] == 0 || w[C_ADDR] != src) return false;
    // A station may send only from its recorded address. A record without a lease stamp is
    // accepted as recorded; one with a stamp must still hold a valid lease.
    return w[C_LEASED] == 0 || client_leased(kd, c);
}

bool nat_live_for(Kd kd, u64 addr) {
    if (addr == 0) return false;
    for (u64 e = 0; e < NAT_ENTRIES; ++e)
        if (nat_words(kd, e)[N_IN_ADDR] == addr && nat_entry_live(kd, e)) return true;
    return false;
}

u64 client_of(Kd kd, u64 mac) {
    u64 c = client_find(kd, mac);
    if (c < CLIENTS) return c;
    // A free record first; else the one idle longest among the expired
    // (its address goes back to the pool with it); else, so that made-up
    // stations cannot hold the table, the least recently seen of those that
    // hold no lease and carry no live flow; else of the silent leased ones.
    u64 pick = CLIENTS, oldest = ~0ull, idle = CLIENTS, idle_seen = ~0ull, silent = CLIENTS, silent_seen = ~0ull;
    for (u64 i = 0; i < CLIENTS; ++i) {
        u64* w = client_words(kd, i);
        // A free record, or one already carrying this MAC, ends the search at once, overriding any
        // expired record picked before it.
        if (w[C_SEEN] == 0 || w[C_MAC] == mac) {
            pick = i;
            break;
        }
        // Once an expired record is picked, the idle and silent branches stop collecting, because
        // pick no longer equals CLIENTS.
        if (client_expired(kd, i)) {
            if (w[C_SEEN] < oldest) {
                pick = i;
                oldest = w[C_SEEN];
            }
        } else if (pick == CLIENTS && w[C_SEEN] < idle_seen && !client_leased(kd, i) &&
                   !nat_live_for(kd, w[C_ADDR])) {
            idle = i;
            idle_seen = w[C_SEEN];
        } else if (pick == CLIENTS && w[C_SEEN] < silent_seen && client_silent(kd, i)) {
            silent = i;
            silent_seen = w[C_SEEN];
        }
    }
    if (pick == CLIENTS) pick = idle;
    if (pick == CLIENTS && silent < CLIENTS) {
        pick = silent;
        count(kd, O_RECLAIMED);
    }
    if (pick == CLIENTS) return CLIENTS;
    u64* w = client_words(kd, pick);
    // The reused record is wiped, so the previous station's address, lease and counters go with
    // it.
    for (u64 i = 0; i < CLIENT_WORDS; ++i) w[i] = 0;
    u64 now = ticks(kd);
    w[C_SEEN] = now + 1;
    w[C_MAC] = mac;
    // C_FIRST keeps the raw tick, unlike the tick + 1 stamps.
    w[C_FIRST] = now;
    return pick;
}

u64 client_by_ip(Kd kd, u64 addr) {
    for (u64 c = 0; c < CLIENTS; ++c) {
        u64* w = client_words(kd, c);
        // Matches only unexpired records, so frames for a station whose record expired are not
        // delivered.
        if (w[C_SEEN] != 0 && w[C_ADDR] == addr && !client_expired(kd, c)) return c;
    }
    return CLIENTS;
}

u64 client_at(Kd kd, u64 c, u64 word) {
    return c < CLIENTS && word < CLIENT_WORDS ? client_words(kd, c)[word] : 0;
}
void client_set(Kd kd, u64 c, u64 word, u64 v) {
    if (c < CLIENTS && word < CLIENT_WORDS) client_words(kd, c)[word] = v;
}
u64 clients(Kd kd) {
    u64 n = 0;
    // Counts occupied records that have not expired.
    for (u64 c = 0; c < CLIENTS; ++c) n += client_words(kd, c)[C_SEEN] != 0 && !client_expired(kd, c) ? 1 : 0;
    return n;
}

// ---- frame helpers ----

u64 l4_ports(u64 proto, const u8* l4, u64* src, u64* dst) {
    // TCP and UDP keep source and destination ports at offsets 0 and 2; ICMP uses the echo
    // identifier at 4 for both. Other protocols return 0.
    if (proto == wire::PROTO_TCP || proto == wire::PROTO_UDP) {
        *src = wire::be16(l4, 0);
        *dst = wire::be16(l4, 2);
        return 1;
    }
    if (proto == wire::PROTO_ICMP) {
        *src = *dst = wire::be16(l4, 4);
        return 1;
    }
    return 0;
}

void l4_fix(u64 proto, u8* l4, u64 l4_len, u64 src, u64 dst) {
    // The ICMP checksum covers only the message. TCP and UDP checksums, at offsets 16 and 6, add
    // the pseudo-header built from the new addresses. Each field is zeroed before summing so its
    // old value is not counted.
    if (proto == wire::PROTO_ICMP) {
        wire::put16(l4, 2, 0);
        wire::put16(l4, 2, wire::checksum(l4, l4_len));
        return;
    }
    if (proto != wire::PROTO_TCP && proto != wire::PROTO_UDP) return;
    u64 field = proto == wire::PROTO_TCP ? 16 : 6;
    wire::put16(l4, field, 0);
    u64 sum = wire::sum_add(wire::pseudo_sum(trunc<u32>(src), trunc<u32>(dst), proto, l4_len),
                            wire::sum16(l4, l4_len));
    u16 c = wire::fold(sum);
    // A UDP checksum that folds to 0 is sent as 0xFFFF, since 0 in that field means no checksum.
    wire::put16(l4, field, proto == wire::PROTO_UDP && c == 0 ? 0xFFFF : c);
}

// Zeroes the header checksum at offset 10 and recomputes it over the header length only.
void ip_fix(u8* ip) {
    wire::put16(ip, 10, 0);
    wire::put16(ip, 10, wire::checksum(ip, wire::ip_ihl(ip)));
}

// Takes the source first and the destination second, the reverse of wire::copy's order.
void copy_frame(const u8* src, u8* dst, u64 len) { wire::copy(dst, src, len); }

// Packs six bytes with the first byte on the wire in bits 0..7; mac_out writes them back in the
// same order.
u64 mac_word(const u8* frame, u64 off) {
    u64 m = 0;
    for (u64 i = 0; i < 6; ++i) m |= static_cast<u64>(frame[off + i]) << (8 * i);
    return m;
}

void mac_out(u64 mac, u8* dst) {
    for (u64 i = 0; i < 6; ++i) dst[i] = trunc<u8>(mac >> (8 * i));
}

void card_mac(Kd kd, u64 card, u8* dst) {
    for (u64 i = 0; i < 6; ++i) dst[i] = trunc<u8>(netdev::mac_at_on(kd, card, i));
}

// ---- the words ----

u64 on(Kd kd) { return kstate::get(kd, sh(O_ON)); }
// Stored as exactly 0 or 1.
void set_on(Kd kd, u64 v) { kstate::set(kd, sh(O_ON), v != 0 ? 1 : 0); }
u64 uplink(Kd kd) { return state(kd).uplink; }
u64 shared(Kd kd) { return state(kd).shared; }
u64 my_ip(Kd kd) { return state(kd).my_ip; }
u64 mask(Kd kd) { return state(kd).mask; }
u64 pool_first(Kd kd) { return state(kd).pool_first; }
u64 pool_last(Kd kd) { return state(kd).pool_last; }
u64 lease(Kd kd) { return state(kd).lease; }
void set_my_ip(Kd kd, u64 addr, u64 m) {
    state(kd).my_ip = addr;
    state(kd).mask = m;
}
void set_pool(Kd kd, u64 first, u64 last) {
    state(kd).pool_first = first;
    state(kd).pool_last = last;
}
// Offsets that are no state word read 0, so nothing outside the state is reached.
u64 stat(Kd kd, u64 off) { return off < STATE_BYTES && off % 8 == 0 ? kstate::get(kd, sh(off)) : 0; }

void say_ip(u64 addr) {
    for (u64 i = 0; i < 4; ++i) {
        if (i != 0) serial::puts(".");
        serial::dec(addr >> (24 - 8 * i) & 0xFF);
    }
}

// Three lines: the state counters, then the shared card's frame and octet counts with its MAC,
// then the share-limit counters.
void report(Kd kd) {
    const State& s = state(kd);
    kv("share: on=", on(kd));
    kv(" clients=", clients(kd));
    kv(" nat=", nat_live(kd));
    kv(" made=", s.made);
    kv(" evict=", s.evictions);
    kv(" out=", s.out);
    kv(" in=", s.in);
    kv(" offers=", s.offers);
    kv(" acks=", s.acks);
    kv(" arps=", s.arps);
    kv(" drops=", s.drops);
    serial::nl();
    u64 card = shared(kd);
    kv("share: rxf=", netdev::rx_frames_on(kd, card));
    kv(" txf=", netdev::tx_frames_on(kd, card));
    kv(" rxo=", netdev::rx_octets_on(kd, card));
    kv(" txo=", netdev::tx_octets_on(kd, card));
    kv(" turns=", s.turns);
    serial::puts(" mac=");
    print_mac_digits(kd, card);
    serial::nl();
    kv("share: natshare=", s.nat_share);
    kv(" strays=", s.strays);
    kv(" natfull=", s.nat_full);
    kv(" overshare=", s.over_share);
    kv(" reclaimed=", s.reclaimed);
    serial::nl();
}

}  // namespace share
