/*
 * Reads and writes network headers at fixed byte offsets in big-endian order, checks and builds
 * Ethernet, ARP, IPv4 and UDP headers, and computes the Internet checksum. The checksum is split
 * into stages. sum16, copy_sum16 and pseudo_sum give unfolded sums, sum_add combines them,
 * swap_sum realigns a part that began at an odd offset, and fold turns the total into the 16-bit
 * field. ip_build and udp_build follow that path: zero the field, sum, fold, store. The TCP option
 * lookups share one walker, opt_walk, and the sequence comparisons work modulo 2^32.
 */
#include "lib/net/wire.hpp"

#include "kernel/lib/checked.hpp"

namespace wire {

u8 ld8(const u8* p, u64 off) { return p[off]; }
void st8(u8* p, u64 off, u64 v) { p[off] = trunc<u8>(v); }
// p[off] is promoted to int before the shift, so the high byte survives; the bytes 0x12 0x34 give
// 0x1234.
u16 be16(const u8* p, u64 off) { return static_cast<u16>(p[off] << 8 | p[off + 1]); }
void put16(u8* p, u64 off, u64 v) {
    p[off] = trunc<u8>(v >> 8);
    p[off + 1] = trunc<u8>(v);
}
// Each byte is widened to u32 before it is shifted, so a top byte of 0x80 or more cannot shift
// into the sign bit of int.
u32 be32(const u8* p, u64 off) {
    return static_cast<u32>(p[off]) << 24 | static_cast<u32>(p[off + 1]) << 16 |
           static_cast<u32>(p[off + 2]) << 8 | p[off + 3];
}
// Big-endian: the high 16 bits go to off and the low 16 to off + 2. Any bits of v above 32 are
// dropped by put16's truncation.
void put32(u8* p, u64 off, u64 v) {
    put16(p, off, v >> 16);
    put16(p, off + 2, v);
}
namespace {

// memcpy reads eight bytes at any alignment, in the machine's byte order, without breaking strict
// aliasing.
u64 load64(const u8* p) {
    u64 v;
    __builtin_memcpy(&v, p, 8);
    return v;
}
void store64(u8* p, u64 v) { __builtin_memcpy(p, &v, 8); }

}  // namespace

// Frames are copied eight bytes at a time; overlapping ranges keep the
// byte-by-byte forward order.
void copy(u8* dst, const u8* src, u64 n) {
    u64 i = 0;
    u64 d = reinterpret_cast<u64>(dst), s = reinterpret_cast<u64>(src);
    // The word loops run only when the ranges are disjoint. For example, dst = 100, src = 104 and
    // n = 16 overlap, so every byte goes through the last loop.
    bool apart = d + n <= s || s + n <= d;
    if (apart) {
        // Four words a step: the loop's own work is most of a copy's cost
        // under an emulated CPU.
        for (; i + 32 <= n; i += 32) {
            u64 a = load64(src + i), b = load64(src + i + 8), c = load64(src + i + 16), e = load64(src + i + 24);
            store64(dst + i, a);
            store64(dst + i + 8, b);
            store64(dst + i + 16, c);
            store64(dst + i + 24, e);
        }
        for (; i + 8 <= n; i += 8) store64(dst + i, load64(src + i));
    }
    // Copies the 0 to 7 bytes left after the word loops, or all n bytes when the ranges overlap.
    for (; i < n; ++i) dst[i] = src[i];
}
void blank(u8* p, u64 n) {
    for (u64 i = 0; i < n; ++i) p[i] = 0;
}
u64 same(const u8* a, const u8* b, u64 n) {
    for (u64 i = 0; i < n; ++i)
        if (a[i] != b[i]) return 0;
    return 1;
}
void mac_copy(u8* dst, const u8* src) { copy(dst, src, 6); }
void mac_broadcast(u8* p) {
    for (u64 i = 0; i < 6; ++i) p[i] = 0xFF;
}
// Each part is masked to 8 bits, so ip4(10, 0, 0, 1) is 0x0A000001; ip_a to ip_d take the four
// bytes back out.
u32 ip4(u64 a, u64 b, u64 c, u64 d) {
    return static_cast<u32>((a & 0xFF) << 24 | (b & 0xFF) << 16 | (c & 0xFF) << 8 | (d & 0xFF));
}
u64 ip_a(u32 addr) { return addr >> 24; }
u64 ip_b(u32 addr) { return addr >> 16 & 0xFF; }
u64 ip_c(u32 addr) { return addr >> 8 & 0xFF; }
u64 ip_d(u32 addr) { return addr & 0xFF; }

u16 eth_type(const u8* eth) { return be16(eth, 12); }
u64 eth_dst_is(const u8* eth, const u8* mac) { return same(eth, mac, 6); }
u64 eth_is_broadcast(const u8* eth) {
    for (u64 i = 0; i < 6; ++i)
        if (eth[i] != 0xFF) return 0;
    return 1;
}
// Fixed ARP layout for Ethernet and IPv4: op at 6, sender MAC at 8, sender IPv4 at 14, target MAC
// at 18 and target IPv4 at 24. arp_build writes the same offsets.
u16 arp_op(const u8* arp) { return be16(arp, 6); }
const u8* arp_sha_at(const u8* arp) { return arp + 8; }
u32 arp_spa(const u8* arp) { return be32(arp, 14); }
u32 arp_tpa(const u8* arp) { return be32(arp, 24); }
u64 ip_version(const u8* ip) { return ip[0] >> 4; }
// The length field counts 32-bit words, so 0x45 in byte 0 gives 5 * 4 = 20 bytes.
u64 ip_ihl(const u8* ip) { return (ip[0] & 0xFu) * 4u; }
u16 ip_total(const u8* ip) { return be16(ip, 2); }
u16 ip_id(const u8* ip) { return be16(ip, 4); }
u8 ip_ttl(const u8* ip) { return ip[8]; }
u8 ip_proto(const u8* ip) { return ip[9]; }
u32 ip_src(const u8* ip) { return be32(ip, 12); }
u32 ip_dst(const u8* ip) { return be32(ip, 16); }
u8 icmp_type(const u8* icmp) { return icmp[0]; }
u8 icmp_code(const u8* icmp) { return icmp[1]; }
u16 udp_sport(const u8* udp) { return be16(udp, 0); }
u16 udp_dport(const u8* udp) { return be16(udp, 2); }
u16 udp_len(const u8* udp) { return be16(udp, 4); }
u16 udp_csum(const u8* udp) { return be16(udp, 6); }
u16 tcp_sport(const u8* tcp) { return be16(tcp, 0); }
u16 tcp_dport(const u8* tcp) { return be16(tcp, 2); }
u32 tcp_seq(const u8* tcp) { return be32(tcp, 4); }
u32 tcp_ack(const u8* tcp) { return be32(tcp, 8); }
// The data offset is the top nibble of byte 12 in 32-bit words, so 0x80 gives 32 bytes: 20 of
// header and 12 of options.
u64 tcp_off(const u8* tcp) { return (tcp[12] >> 4) * 4u; }
u8 tcp_flags(const u8* tcp) { return tcp[13]; }
u16 tcp_wnd(const u8* tcp) { return be16(tcp, 14); }
u16 tcp_csum_field(const u8* tcp) { return be16(tcp, 16); }
const u8* tcp_data_at(const u8* tcp) { return tcp + tcp_off(tcp); }

u64 arp_ok(const u8* arp, u64 len) {
    // The offsets above assume 6-byte hardware and 4-byte protocol addresses, so only that form of
    // ARP passes.
    return len >= ARP_LEN && be16(arp, 0) == 1 && be16(arp, 2) == TYPE_IP && arp[4] == 6 && arp[5] == 4;
}

u64 ip_header_ok(const u8* ip, u64 len) {
    // The length checks come before the checksum so that summing h bytes never reads past len. The
    // header length must lie between 20 and len, and the total length between h and len.
    if (len < IP_LEN || ip_version(ip) != 4) return 0;
    u64 h = ip_ihl(ip);
    if (h < IP_LEN || h > len) return 0;
    u64 total = ip_total(ip);
    if (total < h || total > len) return 0;
    // A header summed with its correct checksum in place gives 0xFFFF, which fold turns into 0.
    return checksum(ip, h) == 0;
}

u64 ip_is_fragment(const u8* ip) {
    u64 f = be16(ip, 6);
    // 0x2000 is the more-fragments flag and 0x1FFF the offset in 8-byte units. The don't-fragment
    // bit 0x4000 on its own does not count.
    return (f & 0x2000) != 0 || (f & 0x1FFF) != 0;
}

void eth_build(u8* eth, const u8* dst, const u8* src, u64 type) {
    mac_copy(eth, dst);
    mac_copy(eth + 6, src);
    put16(eth, 12, type);
}

void arp_build(u8* arp, u64 op, const u8* sha, u32 spa, const u8* tha, u32 tpa) {
    put16(arp, 0, 1);
    put16(arp, 2, TYPE_IP);
    arp[4] = 6;
    arp[5] = 4;
    put16(arp, 6, op);
    mac_copy(arp + 8, sha);
    put32(arp, 14, spa);
    mac_copy(arp + 18, tha);
    put32(arp, 24, tpa);
}

void ip_build(u8* ip, u64 id, u64 proto, u32 src, u32 dst, u64 payload_len) {
    // Version 4 with a five-word header. No options are written, so the header is IP_LEN bytes.
    ip[0] = 0x45;
    ip[1] = 0;
    put16(ip, 2, wrap_add<u64>(payload_len, IP_LEN));
    put16(ip, 4, id);
    // Sets don't-fragment with offset 0, then a TTL of 64.
    put16(ip, 6, 0x4000);
    ip[8] = 64;
    st8(ip, 9, proto);
    // The checksum field must be zero while the header is summed; the folded result then replaces
    // it.
    put16(ip, 10, 0);
    put32(ip, 12, src);
    put32(ip, 16, dst);
    put16(ip, 10, checksum(ip, IP_LEN));
}

void udp_build(u8* udp, u64 sport, u64 dport, u64 payload_len, u32 src, u32 dst) {
    // len covers the header and the payload, and goes both into the length field and into the
    // pseudo-header sum.
    u64 len = payload_len + UDP_LEN;
    put16(udp, 0, sport);
    put16(udp, 2, dport);
    put16(udp, 4, len);
    put16(udp, 6, 0);
    u16 c = fold(pseudo_sum(src, dst, PROTO_UDP, len) + sum16(udp, len));
    // A computed 0 is sent as 0xFFFF because a zero UDP checksum field means none was computed. In
    // ones'-complement arithmetic the two values are equal.
    put16(udp, 6, c == 0 ? 0xFFFF : c);
}

namespace {

// Ones'-complement addition of 64-bit words: the carry out of the top comes
// back in at the bottom (the sum without it is at most 2^64 - 2).
u64 add_oc(u64 s, u64 x) {
    u64 r;
    bool carry = __builtin_add_overflow(s, x, &r);
    return carry ? r + 1 : r;
}

// The 64-bit ones'-complement sum of machine-order words from i on (i even),
// with the tail's 16-bit words and odd last byte, folded to 16 bits and
// swapped back to network order.
u64 sum_tail(u64 s, const u8* p, u64 i, u64 n) {
    // Pairs every two bytes low byte first, the order the eight-byte loads give on a little-endian
    // machine.
    for (; i + 1 < n; i += 2) s = add_oc(s, static_cast<u64>(p[i]) | static_cast<u64>(p[i + 1]) << 8);
    // An odd last byte goes in as a low byte. After the final swap it is the high byte of a word
    // padded with zero.
    if (i < n) s = add_oc(s, p[i]);
    // Folds 64 bits to at most 33, then down to 16. For example, t = 0x1FFFE becomes 0xFFFE + 1 =
    // 0xFFFF.
    u64 t = (s & 0xFFFFFFFF) + (s >> 32);
    while (t >> 16) t = (t & 0xFFFF) + (t >> 16);
    return (t >> 8 | t << 8) & 0xFFFF;
}

}  // namespace

// The ones'-complement sum of the big-endian 16-bit words, as a value below
// 0x10000 (zero only for all-zero data). The words are added eight bytes at
// a time in the machine's order and the folded sum swapped back: the sum of
// byte-swapped words is the byte-swapped sum.
u64 sum16(const u8* p, u64 n) {
    // The word lanes start at offset 0, so p must sit at an even offset of the whole being summed
    // unless swap_sum corrects the result.
    u64 s = 0, i = 0;
    for (; i + 32 <= n; i += 32) {
        s = add_oc(s, load64(p + i));
        s = add_oc(s, load64(p + i + 8));
        s = add_oc(s, load64(p + i + 16));
        s = add_oc(s, load64(p + i + 24));
    }
    for (; i + 8 <= n; i += 8) s = add_oc(s, load64(p + i));
    return sum_tail(s, p, i, n);
}

// The two passes over a frame's payload made one: copied and summed in the
// same step. dst and src must not overlap.
u64 copy_sum16(u8* dst, const u8* src, u64 n) {
    u64 s = 0, i = 0;
    for (; i + 32 <= n; i += 32) {
        u64 a = load64(src + i), b = load64(src + i + 8), c = load64(src + i + 16), d = load64(src + i + 24);
        store64(dst + i, a);
        store64(dst + i + 8, b);
        store64(dst + i + 16, c);
        store64(dst + i + 24, d);
        s = add_oc(add_oc(s, a), b);
        s = add_oc(add_oc(s, c), d);
    }
    for (; i + 8 <= n; i += 8) {
        u64 a = load64(src + i);
        store64(dst + i, a);
        s = add_oc(s, a);
    }
    // Copies the tail bytes, while sum_tail reads the same bytes from src.
    for (u64 j = i; j < n; ++j) dst[j] = src[j];
    return sum_tail(s, src, i, n);
}

// Swaps the two bytes of a sum below 0x10000, so 0x1234 becomes 0x3412.
u64 swap_sum(u64 s) { return (s >> 8 | s << 8) & 0xFFFF; }

// Plain addition is enough because fold later adds back every carry above bit 15.
u64 sum_add(u64 a, u64 b) { return a + b; }

// Adds the carries back in until 16 bits remain, then complements. For example, 0x23456 becomes
// 0x3456 + 2 = 0x3458, and the field is 0xCBA7.
u16 fold(u64 s) {
    while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
    return static_cast<u16>(~s & 0xFFFF);
}

u16 checksum(const u8* p, u64 n) { return fold(sum16(p, n)); }

// The IPv4 pseudo-header as an unfolded sum: both addresses in 16-bit halves, plus the protocol
// and the transport length.
u64 pseudo_sum(u32 src, u32 dst, u64 proto, u64 len) {
    return static_cast<u64>(src >> 16) + (src & 0xFFFF) + (dst >> 16) + (dst & 0xFFFF) + (proto & 0xFF) + len;
}

namespace {

// Walks the option list. With exact_len the kind must also have that length
// (other lengths are stepped over); the result is the offset of the kind byte.
u64 opt_walk(const u8* seg, u64 len, u64 kind, u64 exact_len, u64* olen) {
    u64 h = tcp_off(seg);
    // There are no options when the header is 20 bytes, and nothing is read when fewer than h
    // bytes are present. Offset 0 can mean not found because options start at 20.
    if (h <= TCP_LEN || len < h) return 0;
    u64 i = TCP_LEN;
    while (i < h) {
        u64 k = seg[i];
        // Kind 0 ends the list and kind 1 is a one-byte no-op; every other kind has a length byte.
        if (k == 0) return 0;
        if (k == 1) {
            ++i;
            continue;
        }
        if (i + 1 >= h) return 0;
        u64 l = seg[i + 1];
        // A length below 2 would not move i forward, and one that runs past h would leave the
        // header, so either one stops the walk.
        if (l < 2 || i + l > h) return 0;
        if (k == kind && (exact_len == 0 || l == exact_len)) {
            *olen = l;
            return i;
        }
        i += l;
    }
    return 0;
}

}  // namespace

u64 tcp_opt_find(const u8* seg, u64 len, u64 kind, u64* olen) {
    *olen = 0;
    u64 at = opt_walk(seg, len, kind, 0, olen);
    // Points past the kind and length bytes to the option's data, while olen still counts those
    // two bytes.
    return at == 0 ? 0 : at + 2;
}

u16 tcp_mss_option(const u8* seg, u64 len) {
    u64 l = 0;
    // exact_len 4 skips a kind 2 option of any other length and keeps looking. The other lookups
    // stop at the first option of their kind.
    u64 at = opt_walk(seg, len, 2, 4, &l);
    return at == 0 ? 0 : be16(seg, at + 2);
}

u64 tcp_wscale_option(const u8* seg, u64 len) {
    u64 l = 0;
    u64 v = tcp_opt_find(seg, len, 3, &l);
    // 255 means absent or malformed, which lies outside the 0 to 14 range of real results; a shift
    // above 14 is clamped to 14.
    if (v == 0 || l != 3) return 255;
    return seg[v] > 14 ? 14 : seg[v];
}

u64 tcp_ts_option(const u8* seg, u64 len, u32* tsval, u32* tsecr) {
    u64 l = 0;
    u64 v = tcp_opt_find(seg, len, 8, &l);
    // Kind 8 must be 10 bytes: kind and length, then the four-byte TSval and the four-byte TSecr.
    if (v == 0 || l != 10) return 0;
    *tsval = be32(seg, v);
    *tsecr = be32(seg, v + 4);
    return 1;
}

u64 tcp_sackok_option(const u8* seg, u64 len) {
    u64 l = 0;
    return tcp_opt_find(seg, len, 4, &l) != 0 && l == 2;
}

u64 tcp_sack_blocks(const u8* seg, u64 len, u32* lefts, u32* rights, u64 max) {
    u64 l = 0;
    u64 v = tcp_opt_find(seg, len, 5, &l);
    // A SACK option is 2 bytes plus 8 per block, so length 26 gives 3 blocks. At most max blocks
    // are copied, and the number copied is returned.
    if (v == 0 || l < 10 || (l - 2) % 8 != 0) return 0;
    u64 n = (l - 2) / 8;
    u64 m = n < max ? n : max;
    for (u64 i = 0; i < m; ++i) {
        lefts[i] = be32(seg, v + 8 * i);
        rights[i] = be32(seg, v + 8 * i + 4);
    }
    return m;
}

// a comes before b when a - b modulo 2^32 has its top bit set. For example, a = 0xFFFFFFF0 and b =
// 0x10 give 0xFFFFFFE0, so a comes first across the wrap.
bool seq_lt(u64 a, u64 b) { return (wrap_sub<u32>(trunc<u32>(a), trunc<u32>(b)) >> 31) != 0; }
bool seq_gt(u64 a, u64 b) { return (wrap_sub<u32>(trunc<u32>(b), trunc<u32>(a)) >> 31) != 0; }
bool seq_le(u64 a, u64 b) { return trunc<u32>(a) == trunc<u32>(b) || seq_lt(a, b); }
bool seq_ge(u64 a, u64 b) { return trunc<u32>(a) == trunc<u32>(b) || seq_gt(a, b); }
u32 seq_diff(u64 a, u64 b) { return wrap_sub<u32>(trunc<u32>(a), trunc<u32>(b)); }
bool seq_in(u64 x, u64 lo, u64 hi) { return seq_ge(x, lo) && seq_lt(x, hi); }

u64 next_random(u64 x) {
    // A 64-bit linear congruential step. The multiplier is 1 modulo 4 and the increment is odd, so
    // any seed runs through all 2^64 values before repeating.
    return wrap_add<u64>(wrap_mul<u64>(x, 6364136223846793005ull), 1442695040888963407ull);
}

}  // namespace wire
