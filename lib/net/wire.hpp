// Byte-level layer of the network code: big-endian field access, the header
// layouts of Ethernet II, ARP, IPv4, ICMP, UDP and TCP, the Internet
// checksum (RFC 1071) with the IPv4 pseudo-header, TCP options, modular
// sequence numbers and the library's pseudo-random step. Pure functions:
// nothing here keeps state.
#pragma once
#include "kernel/lib/types.hpp"

namespace wire {

constexpr u64 ETH_LEN = 14, ARP_LEN = 28, IP_LEN = 20, UDP_LEN = 8, TCP_LEN = 20;
constexpr u64 TYPE_IP = 0x0800, TYPE_ARP = 0x0806;
constexpr u64 PROTO_ICMP = 1, PROTO_TCP = 6, PROTO_UDP = 17;
constexpr u64 TCP_FIN = 0x01, TCP_SYN = 0x02, TCP_RST = 0x04, TCP_PSH = 0x08, TCP_ACK = 0x10;

u8 ld8(const u8* p, u64 off);
void st8(u8* p, u64 off, u64 v);
u16 be16(const u8* p, u64 off);
void put16(u8* p, u64 off, u64 v);
u32 be32(const u8* p, u64 off);
void put32(u8* p, u64 off, u64 v);
void copy(u8* dst, const u8* src, u64 n);
void blank(u8* p, u64 n);
u64 same(const u8* a, const u8* b, u64 n);
void mac_copy(u8* dst, const u8* src);
void mac_broadcast(u8* p);
u32 ip4(u64 a, u64 b, u64 c, u64 d);
u64 ip_a(u32 addr);
u64 ip_b(u32 addr);
u64 ip_c(u32 addr);
u64 ip_d(u32 addr);

// Getters; the argument is the start of the named header.
u16 eth_type(const u8* eth);
u64 eth_dst_is(const u8* eth, const u8* mac);
u64 eth_is_broadcast(const u8* eth);
u16 arp_op(const u8* arp);
const u8* arp_sha_at(const u8* arp);
u32 arp_spa(const u8* arp);
u32 arp_tpa(const u8* arp);
u64 ip_version(const u8* ip);
u64 ip_ihl(const u8* ip);
u16 ip_total(const u8* ip);
u16 ip_id(const u8* ip);
u8 ip_ttl(const u8* ip);
u8 ip_proto(const u8* ip);
u32 ip_src(const u8* ip);
u32 ip_dst(const u8* ip);
u8 icmp_type(const u8* icmp);
u8 icmp_code(const u8* icmp);
u16 udp_sport(const u8* udp);
u16 udp_dport(const u8* udp);
u16 udp_len(const u8* udp);
u16 udp_csum(const u8* udp);
u16 tcp_sport(const u8* tcp);
u16 tcp_dport(const u8* tcp);
u32 tcp_seq(const u8* tcp);
u32 tcp_ack(const u8* tcp);
u64 tcp_off(const u8* tcp);
u8 tcp_flags(const u8* tcp);
u16 tcp_wnd(const u8* tcp);
u16 tcp_csum_field(const u8* tcp);
const u8* tcp_data_at(const u8* tcp);

// Validators.
u64 arp_ok(const u8* arp, u64 len);
u64 ip_header_ok(const u8* ip, u64 len);
u64 ip_is_fragment(const u8* ip);

// Builders.
void eth_build(u8* eth, const u8* dst, const u8* src, u64 type);
void arp_build(u8* arp, u64 op, const u8* sha, u32 spa, const u8* tha, u32 tpa);
void ip_build(u8* ip, u64 id, u64 proto, u32 src, u32 dst, u64 payload_len);
void udp_build(u8* udp, u64 sport, u64 dport, u64 payload_len, u32 src, u32 dst);

// Checksum (RFC 1071).
u64 sum16(const u8* p, u64 n);
// Copies n bytes and gives sum16 of them. dst and src must not overlap.
u64 copy_sum16(u8* dst, const u8* src, u64 n);
// The sum16 of bytes that start at an odd offset of the summed whole.
u64 swap_sum(u64 s);
u64 sum_add(u64 a, u64 b);
u16 fold(u64 s);
u16 checksum(const u8* p, u64 n);
u64 pseudo_sum(u32 src, u32 dst, u64 proto, u64 len);

// TCP options; seg is the TCP header, len the bytes available from it.
u64 tcp_opt_find(const u8* seg, u64 len, u64 kind, u64* olen);
u16 tcp_mss_option(const u8* seg, u64 len);
u64 tcp_wscale_option(const u8* seg, u64 len);
u64 tcp_ts_option(const u8* seg, u64 len, u32* tsval, u32* tsecr);
u64 tcp_sackok_option(const u8* seg, u64 len);
u64 tcp_sack_blocks(const u8* seg, u64 len, u32* lefts, u32* rights, u64 max);

// Sequence numbers: only the low 32 bits count.
bool seq_lt(u64 a, u64 b);
bool seq_gt(u64 a, u64 b);
bool seq_le(u64 a, u64 b);
bool seq_ge(u64 a, u64 b);
u32 seq_diff(u64 a, u64 b);
bool seq_in(u64 x, u64 lo, u64 hi);

u64 next_random(u64 x);

}  // namespace wire
