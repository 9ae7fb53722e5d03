// The router's own answers on the shared card: DHCP offers and
// acknowledgements, ARP replies for itself and (as a proxy) for every
// address beyond the LAN, and echo replies to its LAN address.
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/net/inet.hpp"
#include "kernel/net/netdev.hpp"
#include "kernel/net/share.hpp"
#include "lib/net/wire.hpp"

namespace share {

namespace {

constexpr u64 BOOTP_MIN = 244, BOOTP_LEN = 300, OPTIONS = 240, COOKIE = 0x63825363;
constexpr u64 REQUEST = 1, REPLY = 2;
constexpr u64 DISCOVER = 1, OFFER = 2, DHCP_REQUEST = 3, ACK = 5, NAK = 6;
constexpr u64 OPT_REQUESTED = 50, OPT_SERVER = 54;
constexpr u64 HEADERS = wire::ETH_LEN + wire::IP_LEN + wire::UDP_LEN;  // 42
constexpr u64 BROADCAST = 0xFFFFFFFF;

u64 send_lan(Kd kd, const u8* frame, u64 len) {
    return netdev::tx_frame_on(kd, shared(kd), reinterpret_cast<u64>(frame), len);
}

// A 4-byte option's value, 0 when it is absent or of another length.
u64 opt_addr(const u8* msg, u64 len, u64 code) {
    u64 n = 0;
    const u8* v = opt_at(msg, len, code, &n);
    return v != nullptr && n == 4 ? wire::be32(v, 0) : 0;
}

// The record a request may be acknowledged for: the station's own, holding
// an address this server offered it or leased to it, and the address asked
// for (when the request names one) is that one. CLIENTS otherwise.
u64 granted(Kd kd, const u8* msg, u64 msg_len, u64 mac) {
    u64 c = client_find(kd, mac);
    if (c >= CLIENTS) return CLIENTS;
    u64 addr = client_at(kd, c, C_ADDR);
    if (addr == 0 || !(client_at(kd, c, C_LEASED) == OFFERED || client_leased(kd, c))) return CLIENTS;
    u64 want = opt_addr(msg, msg_len, OPT_REQUESTED);
    if (want == 0) want = wire::be32(msg, 12);
    return want == 0 || want == addr ? c : CLIENTS;
}

}  // namespace

void dhcp(Kd kd, const u8* frame, u64 len, const u8*, u64, const u8* udp, u64 mac, u64) {
    const u8* msg = udp + wire::UDP_LEN;
    u64 msg_len = len - static_cast<u64>(msg - frame);
    if (msg_len < BOOTP_MIN) return count(kd, O_DROPS);
    if (msg[0] != REQUEST || wire::be32(msg, 236) != COOKIE) return;
    u64 olen = 0;
    const u8* type = opt_at(msg, msg_len, 53, &olen);
    if (type == nullptr || olen == 0) return;
    u64 answer = *type == DISCOVER ? OFFER : *type == DHCP_REQUEST ? ACK : 0;
    if (answer == 0) return;
    u64 lan = my_ip(kd);
    u64 client = CLIENTS, addr = 0;
    if (answer == OFFER) {
        // Only a station that asks for an address gets a record.
        client = client_of(kd, mac);
        if (client >= CLIENTS) return count(kd, O_DROPS);
        addr = address_for(kd, client);
        if (addr == 0) return count(kd, O_DROPS);
        if (!client_leased(kd, client)) client_set(kd, client, C_LEASED, OFFERED);
    } else {
        // A request meant for another server is that server's business.
        u64 server = opt_addr(msg, msg_len, OPT_SERVER);
        if (server != 0 && server != lan) return;
        // Only what was offered to this station, or leased to it, is
        // acknowledged; anything else is refused, and makes no record.
        client = granted(kd, msg, msg_len, mac);
        if (client < CLIENTS) addr = client_at(kd, client, C_ADDR);
        else answer = NAK;
    }

    u8* r = reply_buffer(kd);
    wire::blank(r, REPLY_CAP);
    u8* m = r + HEADERS;
    m[0] = REPLY;
    m[1] = 1;
    m[2] = 6;
    wire::copy(m + 4, msg + 4, 4);
    wire::copy(m + 10, msg + 10, 2);
    wire::put32(m, 16, addr);
    wire::put32(m, 20, lan);
    mac_out(mac, m + 28);
    wire::put32(m, 236, COOKIE);
    u64 p = OPTIONS;
    p = put_opt(m, p, 53, 1, answer);
    p = put_opt(m, p, OPT_SERVER, 4, lan);
    if (answer != NAK) {
        p = put_opt(m, p, 51, 4, lease(kd));
        p = put_opt(m, p, 1, 4, mask(kd));
        p = put_opt(m, p, 3, 4, lan);
        p = put_opt(m, p, 6, 4, inet::gw(kd));
    }
    m[p] = 255;
    u64 m_len = p + 1 < BOOTP_LEN ? BOOTP_LEN : p + 1;

    u8 bcast[6], own[6];
    wire::mac_broadcast(bcast);
    card_mac(kd, shared(kd), own);
    wire::eth_build(r, bcast, own, wire::TYPE_IP);
    wire::udp_build(r + wire::ETH_LEN + wire::IP_LEN, 67, 68, m_len, trunc<u32>(lan), trunc<u32>(BROADCAST));
    u64 id = kstate::add(kd, sh(O_IP_ID), 1) & 0xFFFF;
    wire::ip_build(r + wire::ETH_LEN, id, wire::PROTO_UDP, trunc<u32>(lan), trunc<u32>(BROADCAST),
                   m_len + wire::UDP_LEN);
    if (answer == ACK) client_set(kd, client, C_LEASED, kstate::get(kd, layout::TICKS) + 1);
    if (send_lan(kd, r, m_len + HEADERS) != 0 && answer != NAK) count(kd, answer == OFFER ? O_OFFERS : O_ACKS);
}

const u8* opt_at(const u8* msg, u64 len, u64 code, u64* out_len) {
    *out_len = 0;
    u64 p = OPTIONS;
    for (;;) {
        if (len <= p + 1) return nullptr;
        u64 c = msg[p];
        if (c == 255) return nullptr;
        if (c == 0) {
            ++p;
            continue;
        }
        u64 l = msg[p + 1];
        if (p + 2 + l > len) return nullptr;
        if (c == code) {
            *out_len = l;
            return msg + p + 2;
        }
        p += 2 + l;
    }
}

u64 put_opt(u8* buf, u64 pos, u64 code, u64 len, u64 value) {
    buf[pos] = trunc<u8>(code);
    buf[pos + 1] = trunc<u8>(len);
    for (u64 i = 0; i < len; ++i) buf[pos + 2 + i] = trunc<u8>(value >> (8 * (len - 1 - i)));
    return pos + 2 + len;
}

namespace {

// Another live record than `self` holds address a.
bool held_by_other(Kd kd, u64 a, u64 self) {
    for (u64 c = 0; c < CLIENTS; ++c)
        if (c != self && client_at(kd, c, C_SEEN) != 0 && client_at(kd, c, C_ADDR) == a && !client_expired(kd, c))
            return true;
    return false;
}

}  // namespace

u64 address_for(Kd kd, u64 client) {
    if (client >= CLIENTS) return 0;
    // An address a station only claimed (by ARP) is not handed to it when
    // another station holds it.
    if (u64 a = client_at(kd, client, C_ADDR); a != 0 && !held_by_other(kd, a, client)) return a;
    for (u64 a = pool_first(kd); a != 0 && a <= pool_last(kd); ++a) {
        if (held_by_other(kd, a, client)) continue;
        client_set(kd, client, C_ADDR, a);
        return a;
    }
    return 0;
}

void arp_answer(Kd kd, const u8* frame, u64 len) {
    if (len < wire::ETH_LEN + wire::ARP_LEN || !wire::arp_ok(frame + wire::ETH_LEN, len - wire::ETH_LEN)) return;
    const u8* arp = frame + wire::ETH_LEN;
    u64 mac = mac_word(frame, 6);
    u64 c = client_of(kd, mac);
    u64 sender = wire::arp_spa(arp);
    // A station without DHCP holds the address its ARP names, unless
    // another station holds it; what DHCP gave a station stays its address
    // whatever it claims. An ARP is no sign of life that keeps a lease.
    if (c < CLIENTS && sender != 0 && in_lan(kd, sender) && client_at(kd, c, C_LEASED) == 0 &&
        !held_by_other(kd, sender, c))
        client_set(kd, c, C_ADDR, sender);
    if (wire::arp_op(arp) != 1) return;
    u64 t = wire::arp_tpa(arp);
    if (t != my_ip(kd) && t != BROADCAST && in_lan(kd, t)) return;
    u8* r = reply_buffer(kd);
    u8 own[6];
    card_mac(kd, shared(kd), own);
    wire::eth_build(r, frame + 6, own, wire::TYPE_ARP);
    wire::arp_build(r + wire::ETH_LEN, 2, own, trunc<u32>(t), frame + 6, trunc<u32>(sender));
    if (send_lan(kd, r, wire::ETH_LEN + wire::ARP_LEN) != 0) count(kd, O_ARPS);
}

void icmp_echo(Kd kd, const u8* frame, u64 len, const u8* ip, u64 hl) {
    // An echo message has an 8-byte header; a shorter frame has no type to read.
    if (len < wire::ETH_LEN + hl + 8 || ip[hl] != 8) return count(kd, O_DROPS);
    u64 n = len < TX_CAP ? len : TX_CAP;
    u8* b = tx_buffer(kd);
    copy_frame(frame, b, n);
    wire::mac_copy(b, frame + 6);
    card_mac(kd, shared(kd), b + 6);
    u8* bip = b + wire::ETH_LEN;
    u64 requester = wire::ip_src(ip), lan = my_ip(kd);
    wire::put32(bip, 12, lan);
    wire::put32(bip, 16, requester);
    bip[hl] = 0;
    u64 total = wire::ip_total(bip);
    if (total < hl || n - wire::ETH_LEN < total) return;
    ip_fix(bip);
    l4_fix(wire::PROTO_ICMP, bip + hl, total - hl, lan, requester);
    send_lan(kd, b, n);
}

}  // namespace share
