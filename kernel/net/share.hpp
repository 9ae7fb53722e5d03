// The connection-sharing router: card 1 serves a LAN whose stations reach
// the world through the kernel's own uplink on card 0. It hands out
// addresses by DHCP, answers ARP and ping for itself, and translates the
// stations' TCP, UDP and echo traffic to the uplink address and an outside
// port of 50000..59999. Everything runs in the network task.
#pragma once
#include "kernel/lib/types.hpp"
#include "kernel/sched/shares.hpp"

namespace share {

// Table sizes: NAT entries, station records (the DHCP table), and the
// words of a NAT entry and of a station record.
constexpr u64 NAT_ENTRIES = 64, CLIENTS = 16, WORDS = 8, CLIENT_WORDS = 12;
// Each station may hold at most NAT_SHARE live NAT entries (a quarter of
// the table, so four busy stations cannot starve the rest), checked with
// the common share rule; the LAN has no root, so no entries are reserved.
constexpr u64 NAT_SHARE = shares::share_of(shares::T::nat_entries), NAT_RESERVE = shares::reserve_of(shares::T::nat_entries);
static_assert(shares::size_of(shares::T::nat_entries) == NAT_ENTRIES);
constexpr u64 TX_CAP = 2048, REPLY_CAP = 600;
constexpr u64 PORT_FIRST = 50000, PORT_LAST = 59999;

// The state words; their byte offsets are read by the sharing call.
struct State {
    u64 on, uplink, shared, my_ip, mask, pool_first, pool_last, lease, next_port, ip_id;
    u64 out, in, made, found, evictions, offers, acks, arps, drops, tx_fail, turns, gw_seen;
    // Why frames and flows were turned away, and records given back: a LAN
    // frame whose source address its MAC does not hold (also in drops); a
    // new flow refused because every entry is live, or because its station
    // holds its share; a silent leased record given to a new station. Then
    // the NAT share itself, for ring 3 to read.
    u64 strays, nat_full, over_share, reclaimed, nat_share;
};
enum : u64 {
    O_ON = 0x00, O_OUT = 0x50, O_IN = 0x58, O_MADE = 0x60, O_FOUND = 0x68, O_EVICT = 0x70, O_OFFERS = 0x78,
    O_IP_ID = 0x48, O_ACKS = 0x80, O_ARPS = 0x88, O_DROPS = 0x90, O_TX_FAIL = 0x98, O_TURNS = 0xA0, O_GW_SEEN = 0xA8,
    O_STRAYS = 0xB0, O_NAT_FULL = 0xB8, O_OVER_SHARE = 0xC0, O_RECLAIMED = 0xC8, O_NAT_SHARE = 0xD0,
    STATE_BYTES = 0xD8,
};
// Words of a NAT entry and of a client record. N_TCP: what of a TCP
// flow's end has passed (TCP_FIN_OUT, TCP_FIN_IN, TCP_RST).
enum : u64 { N_LAST, N_PROTO, N_IN_ADDR, N_IN_PORT, N_OUT_PORT, N_REMOTE, N_REMOTE_PORT, N_TCP };
enum : u64 { TCP_FIN_OUT = 1, TCP_FIN_IN = 2, TCP_RST = 4 };
// C_LEASED: the tick of the last DHCP acknowledgement plus 1; OFFERED while
// the address in C_ADDR was offered to the station and not yet acknowledged;
// 0 when DHCP gave the record nothing. C_ACTIVE: the tick plus 1 of the
// station's last IPv4 frame other than DHCP that the router took (from the
// address it holds); 0 when none. An ARP frame is not counted: anyone can
// send one for a made-up station.
enum : u64 { C_SEEN, C_MAC, C_ADDR, C_FIRST, C_OCT_FROM, C_OCT_TO, C_FRAMES_FROM, C_LEASED, C_ACTIVE };
constexpr u64 OFFERED = 1ull << 63;
// A record not heard from for this long goes: one that never held an
// acknowledged lease after a minute, one that did when its lease has run out.
// A NAT entry is live for NAT_LIVE_TICKS after its last use (TCP),
// NAT_DATAGRAM_LIVE_TICKS (UDP and echo), NAT_CLOSED_LIVE_TICKS (TCP once
// reset or finished both ways); a live entry is never replaced and keeps
// its station's record. A full table gives a new station a leased record
// whose station has sent nothing the router took (neither a frame from its
// address nor a request it acknowledged) for LEASE_SILENT_TICKS.
constexpr u64 TICKS_PER_S = 100, UNLEASED_IDLE_TICKS = 60 * TICKS_PER_S, NAT_LIVE_TICKS = 300 * TICKS_PER_S;
constexpr u64 NAT_DATAGRAM_LIVE_TICKS = 60 * TICKS_PER_S, NAT_CLOSED_LIVE_TICKS = 10 * TICKS_PER_S;
constexpr u64 LEASE_SILENT_TICKS = 60 * TICKS_PER_S;

State& state(Kd kd);
u64 sh(u64 off);

void init(Kd kd);
u64 stage(Kd kd);
u64 pump(Kd kd);
void outward(Kd kd, const u8* frame, u64 len);
void forward_out(Kd kd, const u8* frame, u64 len, const u8* ip, u64 hl, u64 src, u64 dst, u64 proto);
u64 inbound(Kd kd, const u8* frame, u64 len);

u64 nat_find(Kd kd, u64 proto, u64 in_addr, u64 in_port, u64 remote, u64 remote_port);
// A new entry in a free slot or in place of the entry unused longest among
// those no longer live; NAT_ENTRIES (refused, counted) when every entry is
// live or the station at in_addr holds its share.
u64 nat_make(Kd kd, u64 proto, u64 in_addr, u64 in_port, u64 remote, u64 remote_port);
// Entry e was used within its live time.
bool nat_entry_live(Kd kd, u64 e);
u64 nat_reverse(Kd kd, u64 proto, u64 out_port, u64 remote, u64 remote_port);
u64 port_taken(Kd kd, u64 proto, u64 port);
u64 nat_at(Kd kd, u64 e, u64 word);
void nat_set(Kd kd, u64 e, u64 word, u64 v);
u64 nat_live(Kd kd);

// The record of a station that asked by DHCP or ARP: found, made, or made
// in place of an expired one, else of the least recently seen record that
// holds no lease and no live NAT entry, else of the least recently seen
// silent leased one (client_silent); CLIENTS when every record is kept.
u64 client_of(Kd kd, u64 mac);
// Record c holds an acknowledged lease that has not run out.
bool client_leased(Kd kd, u64 c);
// Record c is leased, its station has sent nothing the router took for
// LEASE_SILENT_TICKS (its lease's acknowledgement counts, an ARP does not),
// and it has no live flow.
bool client_silent(Kd kd, u64 c);
// Record c may send from address src: src is its address, and it holds it
// by an acknowledged lease, or by its own ARP when DHCP gave it nothing.
bool client_holds(Kd kd, u64 c, u64 src);
// Some NAT entry for address addr was used within NAT_LIVE_TICKS.
bool nat_live_for(Kd kd, u64 addr);
// The record of mac when there is one; other traffic makes none.
u64 client_find(Kd kd, u64 mac);
bool client_expired(Kd kd, u64 c);
u64 client_by_ip(Kd kd, u64 addr);
u64 client_at(Kd kd, u64 c, u64 word);
void client_set(Kd kd, u64 c, u64 word, u64 v);
u64 clients(Kd kd);

u64 l4_ports(u64 proto, const u8* l4, u64* src, u64* dst);
void l4_fix(u64 proto, u8* l4, u64 l4_len, u64 src, u64 dst);
void ip_fix(u8* ip);
void copy_frame(const u8* src, u8* dst, u64 len);
u64 mac_word(const u8* frame, u64 off);
void mac_out(u64 mac, u8* dst);
void card_mac(Kd kd, u64 card, u8* dst);

u64 on(Kd kd);
void set_on(Kd kd, u64 v);
u64 uplink(Kd kd);
u64 shared(Kd kd);
u64 my_ip(Kd kd);
u64 mask(Kd kd);
u64 pool_first(Kd kd);
u64 pool_last(Kd kd);
u64 lease(Kd kd);
void set_my_ip(Kd kd, u64 addr, u64 mask);
void set_pool(Kd kd, u64 first, u64 last);
u64 stat(Kd kd, u64 off);
void say_ip(u64 addr);
void report(Kd kd);

// The LAN side's own answers: DHCP, ARP and echo.
void dhcp(Kd kd, const u8* frame, u64 len, const u8* ip, u64 hl, const u8* udp, u64 mac, u64 client);
const u8* opt_at(const u8* msg, u64 len, u64 code, u64* out_len);
u64 put_opt(u8* buf, u64 pos, u64 code, u64 len, u64 value);
// The client's address: the one it holds while no other record does, else
// the lowest pool address no record holds (stored); 0 when there is none.
u64 address_for(Kd kd, u64 client);
void arp_answer(Kd kd, const u8* frame, u64 len);
void icmp_echo(Kd kd, const u8* frame, u64 len, const u8* ip, u64 hl);

// For the LAN-side answers: the two buffers and the drop counter.
u8* tx_buffer(Kd kd);
u8* reply_buffer(Kd kd);
void count(Kd kd, u64 off);
bool in_lan(Kd kd, u64 addr);

}  // namespace share
