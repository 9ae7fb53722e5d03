/*
 * Glues the WireGuard engine in proto to the kernel through a Glue record kept at a fixed offset
 * in kernel state. Boot words on the command line become keys and peer and device settings.
 * Outgoing frames pass through tx_hook, which routes IPv4 to a peer by destination; encapsulate
 * then encrypts the packet into a UDP datagram. Incoming UDP on the tunnel port goes to rx_hook,
 * which runs handshakes and hands decrypted packets to deliver and then the stack. tick starts
 * handshakes and keepalives. Ciphertext and decrypted plaintext share the crypto page, and
 * cleartext uses the plain page, so each path overwrites what the last one left there.
 */
#include "kernel/net/wg.hpp"

#include "kernel/arch/x86_64/fpu.hpp"
#include "kernel/cmdline.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/net/inet.hpp"
#include "kernel/net/netdev.hpp"
#include "kernel/net/netsvc.hpp"
#include "kernel/net/share.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/serial.hpp"
#include "kernel/sync/atomic.hpp"
#include "kernel/time/rand.hpp"
#include "kernel/time/time.hpp"
#include "lib/crypto/wipe.hpp"
#include "lib/net/stack.hpp"

namespace wg {

// The device record is placed in a region of fixed size, so it must never outgrow that region.
static_assert(sizeof(proto::Dev) <= layout::WG_DEV_SIZE);

namespace {

constexpr u64 PAGE = 4096;
constexpr u64 ETH = 14;

// Counters in Glue are bumped with an atomic add on their address rather than a plain increment.
void add(u64& field, u64 n) { atomic::fetch_add(reinterpret_cast<u64>(&field), n); }

// Big-endian reads at a byte offset, as network headers store them; be32 joins two 16-bit halves.
u64 be16(const u8* p, u64 off) { return static_cast<u64>(p[off]) << 8 | p[off + 1]; }
u64 be32(const u8* p, u64 off) { return be16(p, off) << 16 | be16(p, off + 2); }
void put16(u8* p, u64 off, u64 v) {
    p[off] = trunc<u8>(v >> 8);
    p[off + 1] = trunc<u8>(v);
}

// The 34 bytes are a 14-byte Ethernet header plus a minimal 20-byte IPv4 header. Offset 12 is the
// EtherType, and the high nibble at 14 is the IP version.
bool is_ip4(const u8* f, u64 len) { return len >= 34 && be16(f, 12) == 0x0800 && (f[14] >> 4) == 4; }
// IHL counts 32-bit words: a first byte of 0x45 gives 4 * 5 = 20 bytes.
u64 ip_hlen(const u8* f) { return 4 * (f[14] & 0xFu); }

u8* page(u64 addr) { return reinterpret_cast<u8*>(addr); }

// Counts the refused frame's octets and returns 1, the same value a sent frame returns, so the
// caller treats the frame as handled and it is not sent in the clear.
u64 refuse(Kd kd, u64 len) {
    add(glue(kd).refused, len);
    return 1;
}

// The source port is always the tunnel's configured port. The wider values are masked down to the
// 16 and 32 bits the stack takes.
u64 send_udp(Kd kd, u64 dst, u64 dport, const u8* data, u64 len, u64 now) {
    return stack::udp_send(inet::st(kd), trunc<u16>(glue(kd).port & 0xFFFF), trunc<u32>(dst & 0xFFFFFFFF),
                           trunc<u16>(dport & 0xFFFF), data, len, now);
}

// A keepalive is an encapsulation of zero plaintext bytes, sent to the peer's current endpoint.
void send_keepalive(Kd kd, u64 slot, u64 now) {
    proto::Dev* d = device(kd);
    u8* out = page(glue(kd).crypto_page);
    u64 n = proto::encap(d, slot, nullptr, 0, out, OUT_CAP, now);
    if (n != 0) send_udp(kd, d->peers[slot].ep_addr, d->peers[slot].ep_port, out, n, now);
}

void draw(Kd kd, u8* buf, u64 n) { rand_::bytes(kd, reinterpret_cast<u64>(buf), n); }

// One's-complement sum of 16-bit words, end-around carry.
u64 fold(u64 sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return sum;
}

// RFC 1624 eqn. 3: HC' = ~(~HC + ~m + m').
u64 adjust(u64 hc, u64 m_old, u64 m_new) {
    return ~fold((~hc & 0xFFFF) + (~m_old & 0xFFFF) + m_new) & 0xFFFF;
}

// tx_hook has already checked that len is at least 34, so len - ETH cannot wrap. The IP total
// length at frame offset 16 trims Ethernet padding. For example, a 60-byte frame whose total is 28
// gives plen 28, since 14 + 28 <= 60. A total of 0, or one past the frame's end, falls back to the
// whole frame after the header.
u64 encapsulate(Kd kd, u64 slot, const u8* frame, u64 len) {
    Glue& g = glue(kd);
    proto::Dev* d = device(kd);
    u64 total = be16(frame, 16);
    u64 plen = total != 0 && ETH + total <= len ? total : len - ETH;
    if (plen > MAX_ENCRYPTED) return refuse(kd, len);
    u64 hl = ip_hlen(frame);
    if (hl < 20 || hl > plen) return refuse(kd, len);
    u64 now = now_us(kd);
    // No keypair yet, or a responder's fresh one not yet confirmed by the
    // initiator: as without keys.
    if (!proto::peer_can_send(d, slot, now)) return g.kill ? refuse(kd, len) : 1;
    // The packet is copied first, because rewriting its source would otherwise change the caller's
    // frame.
    u8* plain = page(g.plain_page);
    proto::copy(plain, frame + ETH, plen);
    u64 own = inet::ip(kd);
    // Traffic from the stack's own address leaves with the tunnel address as its source, with
    // checksums patched. deliver makes the reverse change.
    if (d->addr != 0 && be32(plain, 12) == own) rewrite_addr(plain, plen, 12, d->addr);
    u8* out = page(g.crypto_page);
    u64 n;
    {
        // The vector keystream runs only inside the section.
        fpu::KernelSection vectors(kd);
        n = proto::encap(d, slot, plain, plen, out, OUT_CAP, now);
    }
    // A frame that fails to encrypt is counted as refused; sent only counts datagrams the stack
    // accepted.
    if (n == 0) return refuse(kd, len);
    if (send_udp(kd, d->peers[slot].ep_addr, d->peers[slot].ep_port, out, n, now)) add(g.sent, 1);
    return 1;
}

// A decrypted packet: checked, mapped onto the stack's address and fed to
// the stack as a frame from the outer frame's sender.
void deliver(Kd kd, u64 slot, const u8* outer, u64 n, u64 now) {
    Glue& g = glue(kd);
    proto::Dev* d = device(kd);
    // decap left the plaintext in the crypto page, and n is its length. Checking total against n
    // drops any padding beyond the IP packet.
    u8* in = page(g.crypto_page);
    if ((in[0] >> 4) != 4) return;
    u64 hl = 4 * (in[0] & 0xFu);
    u64 total = be16(in, 2);
    if (hl < 20 || total < hl || total > n) return;
    // The inner source must be one the peer is allowed to use, or the packet is dropped unseen.
    if (!proto::source_ok(d, slot, be32(in, 12))) return;
    if (d->addr != 0 && be32(in, 16) == d->addr) rewrite_addr(in, total, 16, inet::ip(kd));
    u8* f = page(g.plain_page);
    // The frame is rebuilt in the plain page. The destination is this card's MAC, the source is
    // the outer frame's sender MAC at offset 6, and the type is IPv4.
    for (u64 i = 0; i < 6; ++i) f[i] = trunc<u8>(netdev::mac_at(kd, i));
    proto::copy(f + 6, outer + 6, 6);
    put16(f, 12, 0x0800);
    proto::copy(f + ETH, in, total);
    inet::icmp_catch(kd, f, total + ETH);
    // An answer to a station behind the sharing router goes on to it.
    if (share::inbound(kd, f, total + ETH) != 0) return;
    stack::net_input(inet::st(kd), f, total + ETH, now);
}

bool is_blank(u64 c) { return c == ' ' || c == '\t'; }
bool ends_value(u64 c) { return c == 0 || is_blank(c); }
u64 ch(u64 p) { return kstate::get8(p); }
// Returns -1 for any character that is not a hex digit, which callers treat as a parse failure.
i64 hexdig(u64 c) {
    if (c >= '0' && c <= '9') return static_cast<i64>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<i64>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<i64>(c - 'A' + 10);
    return -1;
}

// Where the value of "key=" starts, matched as a whole word; 0 when absent.
u64 value_of(u64 line, const char* key, u64 n) {
    u64 hit = cmdline::k_stelle(line, key, n);
    return hit == 0 ? 0 : hit + n + 1;
}

// An address with an optional "/prefix" (0..32) or ":port" (1..65535).
bool parse_ip_suffix(u64 p, char sep, u64 max, u64 min, u64 dflt, u64* addr, u64* extra) {
    u64 end;
    if (!parse_ip(p, addr, &end)) return false;
    *extra = dflt;
    if (ch(end) == static_cast<u64>(sep)) {
        u64 v;
        if (!parse_dec(end + 1, 5, &v, &end) || v < min || v > max) return false;
        *extra = v;
    }
    return ends_value(ch(end));
}

}  // namespace

// The record lives at layout::WG_GLUE inside the kernel state that kd addresses.
Glue& glue(Kd kd) { return *reinterpret_cast<Glue*>(kd + layout::WG_GLUE); }
proto::Dev* device(Kd kd) { return reinterpret_cast<proto::Dev*>(glue(kd).dev); }
u64 now_us(Kd kd) { return inet::now_us(kd); }

// ---- control -----------------------------------------------------------

u64 init(Kd kd) {
    Glue& g = glue(kd);
    if (g.dev != 0) return 1;
    u64 base = kd + layout::WG_DEV;
    crypto::wipe(reinterpret_cast<void*>(base), layout::WG_END - layout::WG_DEV);
    g.crypto_page = kd + layout::WG_CRYPTO_PAGE;
    g.plain_page = kd + layout::WG_PLAIN_PAGE;
    g.port = DEFAULT_PORT;
    proto::dev_init(reinterpret_cast<proto::Dev*>(base));
    g.base_sec = time_::now_sec(kd);
    g.base_us = now_us(kd);
    g.dev = base;
    return 1;
}

// Resets the device and port but leaves kill, the counters and the pages as they were.
void clear(Kd kd) {
    Glue& g = glue(kd);
    if (g.dev == 0) return;
    proto::dev_init(device(kd));
    g.up = 0;
    g.port = DEFAULT_PORT;
}

// The flag is stored as exactly 0 or 1, because up() and the hooks test for == 1.
u64 set_up(Kd kd, u64 on) {
    if (!ready(kd)) return 0;
    proto::dev_set_up(device(kd), on);
    glue(kd).up = on != 0 ? 1 : 0;
    return 1;
}

void arm_kill(Kd kd, u64 on) { glue(kd).kill = on != 0 ? 1 : 0; }

u64 set_private(Kd kd, const u8* key) { return ready(kd) ? proto::dev_set_private(device(kd), key) : 0; }

u64 public_key(Kd kd, u8* out) {
    if (!ready(kd)) return 0;
    proto::copy(out, proto::dev_public(device(kd)), 32);
    return 1;
}

i64 add_peer(Kd kd, const u8* key) { return ready(kd) ? proto::peer_add(device(kd), key) : -1; }
u64 allow(Kd kd, u64 peer, u64 addr, u64 prefix) {
    return ready(kd) ? proto::peer_allow(device(kd), peer, addr, prefix) : 0;
}
u64 endpoint(Kd kd, u64 peer, u64 addr, u64 port) {
    if (!ready(kd)) return 0;
    proto::peer_set_endpoint(device(kd), peer, addr, port);
    return 1;
}
u64 psk(Kd kd, u64 peer, const u8* key) {
    if (!ready(kd)) return 0;
    proto::peer_set_psk(device(kd), peer, key);
    return 1;
}
u64 keepalive(Kd kd, u64 peer, u64 seconds) {
    if (!ready(kd)) return 0;
    proto::peer_set_keepalive(device(kd), peer, seconds);
    return 1;
}
u64 set_addr(Kd kd, u64 addr, u64 prefix, u64 mtu) {
    if (!ready(kd)) return 0;
    proto::dev_set_addr(device(kd), addr, prefix, mtu);
    return 1;
}
u64 awg(Kd kd, u64 jc, u64 jmin, u64 jmax, u64 s1, u64 s2, u64 h1, u64 h2, u64 h3, u64 h4) {
    return ready(kd) ? proto::awg_set(device(kd), jc, jmin, jmax, s1, s2, h1, h2, h3, h4) : 0;
}

// ---- getters -----------------------------------------------------------

u64 ready(Kd kd) { return glue(kd).dev != 0 ? 1 : 0; }
u64 dev(Kd kd) { return glue(kd).dev; }
u64 up(Kd kd) { return glue(kd).up == 1 ? 1 : 0; }
u64 port(Kd kd) { return glue(kd).port; }
u64 kill_armed(Kd kd) { return glue(kd).kill == 1 ? 1 : 0; }
u64 killed_octets(Kd kd) { return glue(kd).refused; }
u64 last_error(Kd kd) { return glue(kd).last_error; }
u64 peers(Kd kd) { return ready(kd) ? proto::dev_peers(device(kd)) : 0; }
u64 handshakes(Kd kd) { return ready(kd) ? proto::dev_stat(device(kd), proto::ST_HS_OK) : 0; }
u64 established(Kd kd, u64 peer) {
    return ready(kd) ? proto::peer_established(device(kd), peer, now_us(kd)) : 0;
}

// Indexes 100 to 103 read the glue's own counters. Any other index goes to the device's
// statistics, or reads 0 before init.
u64 stat(Kd kd, u64 index) {
    const Glue& g = glue(kd);
    switch (index) {
    case STAT_SENT: return g.sent;
    case STAT_RECEIVED: return g.received;
    case STAT_REFUSED: return g.refused;
    case STAT_TICKS: return g.ticks;
    default: return ready(kd) ? proto::dev_stat(device(kd), index) : 0;
    }
}

// ---- configuration -----------------------------------------------------

bool parse_hex32(u64 p, u8* out) {
    for (u64 i = 0; i < 32; ++i) {
        i64 hi = hexdig(ch(p + 2 * i));
        if (hi < 0) return false;
        i64 lo = hexdig(ch(p + 2 * i + 1));
        if (lo < 0) return false;
        out[i] = trunc<u8>(static_cast<u64>(hi) << 4 | static_cast<u64>(lo));
    }
    return ends_value(ch(p + 64));
}

// A digit past max_digits fails rather than truncating: with max 5, "65536" parses but "123456" is
// refused. Leading zeros count as digits. With no digits at all it returns false, though value and
// end are still set.
bool parse_dec(u64 p, u64 max_digits, u64* value, u64* end) {
    u64 v = 0, n = 0;
    while (ch(p + n) >= '0' && ch(p + n) <= '9') {
        if (n == max_digits) return false;
        v = v * 10 + (ch(p + n) - '0');
        ++n;
    }
    *value = v;
    *end = p + n;
    return n > 0;
}

bool parse_ip(u64 p, u64* addr, u64* end) {
    u64 a = 0;
    for (u64 i = 0; i < 4; ++i) {
        u64 v;
        if (!parse_dec(p, 3, &v, &p) || v > 255) return false;
        a = a << 8 | v;
        if (i < 3) {
            if (ch(p) != '.') return false;
            ++p;
        }
    }
    *addr = a;
    *end = p;
    return true;
}

// A key word missing from the line leaves its state unchanged. Any buffer whose state is not
// KEY_OK is wiped, so bytes from a half-parsed key do not stay behind.
void take_keys(Kd kd, u64 line) {
    Glue& g = glue(kd);
    if (line == 0) return;
    if (u64 p = value_of(line, "wgpriv", 6)) g.priv_state = parse_hex32(p, g.priv) ? KEY_OK : KEY_BAD;
    if (u64 p = value_of(line, "wgpsk", 5)) g.psk_state = parse_hex32(p, g.psk) ? KEY_OK : KEY_BAD;
    if (g.priv_state != KEY_OK) crypto::wipe(g.priv, 32);
    if (g.psk_state != KEY_OK) crypto::wipe(g.psk, 32);
}

void forget_keys(Kd kd) {
    Glue& g = glue(kd);
    crypto::wipe(g.priv, 32);
    crypto::wipe(g.psk, 32);
    g.priv_state = g.psk_state = KEY_ABSENT;
}

// The masked line still has to name wgpriv, but the key itself comes from the copy take_keys
// saved. That copy is wiped right after use, whether or not it was accepted. A bad or missing key
// records ERR_KEY and leaves the device with no settings from this line.
void configure(Kd kd, u64 line) {
    Glue& g = glue(kd);
    if (line == 0) return;
    if (value_of(line, "wgpriv", 6) == 0) return;
    if (!init(kd)) return;
    bool key = g.priv_state == KEY_OK && set_private(kd, g.priv) != 0;
    crypto::wipe(g.priv, 32);
    if (!key) {
        g.last_error = ERR_KEY;
        crypto::wipe(g.psk, 32);
        return;
    }
    u64 v, end, addr, extra;
    if (u64 p = value_of(line, "wgport", 6))
        if (parse_dec(p, 5, &v, &end) && v >= 1 && v <= 65535 && ends_value(ch(end))) g.port = v;
    if (u64 p = value_of(line, "wgaddr", 6))
        if (parse_ip_suffix(p, '/', 32, 0, 32, &addr, &extra)) set_addr(kd, addr, extra, 0);
    u8 peer_key[32];
    u64 pp = value_of(line, "wgpeer", 6);
    // Only one peer can come from the command line. The preshared key, endpoint, keepalive and
    // allowed range apply only once its slot exists.
    i64 slot = pp != 0 && parse_hex32(pp, peer_key) ? add_peer(kd, peer_key) : -1;
    if (slot >= 0) {
        u64 s = static_cast<u64>(slot);
        if (g.psk_state == KEY_OK) psk(kd, s, g.psk);
        if (u64 p = value_of(line, "wgep", 4))
            if (parse_ip_suffix(p, ':', 65535, 1, DEFAULT_PORT, &addr, &extra)) endpoint(kd, s, addr, extra);
        if (u64 p = value_of(line, "wgkeep", 6))
            if (parse_dec(p, 5, &v, &end) && v <= 65535 && ends_value(ch(end))) keepalive(kd, s, v);
        if (u64 p = value_of(line, "wgallow", 7))
            if (parse_ip_suffix(p, '/', 32, 0, 32, &addr, &extra)) allow(kd, s, addr, extra);
    }
    crypto::wipe(g.psk, 32);
    // Takes up to nine comma-separated decimals of at most 10 digits each. Values left out stay 0:
    // "wgawg=3,40,70" gives jc 3, jmin 40, jmax 70 and zeros for the rest. A tenth value fails the
    // end check, and nothing is applied.
    if (u64 p = value_of(line, "wgawg", 5)) {
        u64 n[9] = {};
        bool ok = true;
        for (u64 i = 0; i < 9 && ok && !ends_value(ch(p)); ++i) {
            ok = parse_dec(p, 10, &n[i], &p);
            if (ok && ch(p) == ',') ++p;
            else if (ok && !ends_value(ch(p))) ok = false;
        }
        if (ok && ends_value(ch(p))) awg(kd, n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7], n[8]);
    }
    // Test word: a shorter rekey interval, in seconds.
    if (u64 p = value_of(line, "wgrekey", 7))
        if (parse_dec(p, 3, &v, &end) && v >= 1 && v <= 120 && ends_value(ch(end)))
            proto::dev_set_rekey(device(kd), v * 1000000);
    // wgkill and wgup are bare words. Bringing the device up comes last, after every setting
    // above.
    if (cmdline::find_word(line, "wgkill", 6)) arm_kill(kd, 1);
    if (cmdline::find_word(line, "wgup", 4)) set_up(kd, 1);
}

void print_status(Kd kd) {
    if (!ready(kd)) {
        serial::puts("wg: absent");
        serial::nl();
        return;
    }
    serial::puts("wg: port=");
    serial::dec(port(kd));
    serial::puts(" kill=");
    serial::dec(kill_armed(kd));
    serial::puts(" peers=");
    serial::dec(peers(kd));
    serial::puts(" up=");
    serial::dec(up(kd));
    serial::puts(" pub=");
    // The public key is printed as 64 hex digits, high nibble first.
    const u8* pub = proto::dev_public(device(kd));
    for (u64 i = 0; i < 32; ++i) {
        serial::put(static_cast<u8>(serial::digit(pub[i] >> 4)));
        serial::put(static_cast<u8>(serial::digit(pub[i] & 0xF)));
    }
    serial::nl();
}

void stage(Kd kd, u64 line) {
    configure(kd, line);
    print_status(kd);
}

void report(Kd kd) {
    static const struct {
        const char* text;
        u64 index;
    } lines[] = {{"wg: hs_ok=", proto::ST_HS_OK}, {"wg: hs_fail=", proto::ST_HS_FAIL}, {"wg: encap=", STAT_SENT},
                 {"wg: decap=", STAT_RECEIVED},   {"wg: wgkilled=", STAT_REFUSED},   {"wg: ticks=", STAT_TICKS},
                 {"wg: rx_good=", proto::ST_RX_GOOD}, {"wg: rx_bad=", proto::ST_RX_BAD}};
    for (const auto& l : lines) {
        serial::puts(l.text);
        serial::dec(stat(kd, l.index));
        serial::nl();
    }
    if (!ready(kd)) return;
    // One line per peer with what `wg show` tells of the other end.
    const proto::Dev* d = device(kd);
    u64 now = now_us(kd);
    for (u64 i = 0; i < proto::PEERS; ++i) {
        if (!proto::peer_used(d, i)) continue;
        u64 hs = proto::peer_last_handshake(d, i);
        serial::puts("wg: peer=");
        serial::dec(i);
        serial::puts(" rx=");
        serial::dec(proto::peer_rx(d, i));
        serial::puts(" tx=");
        serial::dec(proto::peer_tx(d, i));
        serial::puts(" built=");
        serial::dec(proto::dev_stat(d, proto::ST_TX));
        serial::puts(" hs_ago=");
        // Seconds since the last handshake. It reads 0 when there has been none, or when the clock
        // reads earlier than the stamp.
        serial::dec(hs == 0 || now < hs ? 0 : (now - hs) / 1000000);
        serial::nl();
    }
}

void ping_stage(Kd kd, u64 line) {
    u64 p = line == 0 ? 0 : value_of(line, "wgping", 6);
    u64 dst, end;
    if (p == 0 || !parse_ip(p, &dst, &end) || !ends_value(ch(end)) || !ready(kd)) return;
    // The tunnel needs its handshake first: wait up to 20 s for a keypair.
    for (u64 t = 0; t < 2000 && !can_send(kd); ++t) sched::sleep_ticks(kd, 1);
    netsvc::Pings got = netsvc::ping_run(kd, dst, 0x7767, 5, 5, 20, 1000);
    serial::puts("wg: ping_sent=");
    serial::dec(got.sent);
    serial::nl();
    serial::puts("wg: ping_back=");
    serial::dec(got.back);
    serial::nl();
}

// ---- hooks -------------------------------------------------------------

void rewrite_addr(u8* pkt, u64 len, u64 field, u64 addr) {
    if (len < 20) return;
    u64 hl = 4 * (pkt[0] & 0xFu);
    if (hl < 20 || hl > len) return;
    u64 old_hi = be16(pkt, field), old_lo = be16(pkt, field + 2);
    u64 new_hi = addr >> 16 & 0xFFFF, new_lo = addr & 0xFFFF;
    put16(pkt, field, new_hi);
    put16(pkt, field + 2, new_lo);
    u64 sum = 0;
    for (u64 i = 0; i < hl; i += 2)
        if (i != 10) sum += be16(pkt, i);
    put16(pkt, 10, ~fold(sum) & 0xFFFF);
    // Only a first fragment carries the transport header, and its checksum
    // field must lie inside the packet.
    if ((be16(pkt, 6) & 0x1FFF) != 0) return;
    // TCP and UDP checksums cover a pseudo-header that holds both addresses. Their checksum
    // fields, at offset 16 and offset 6 after the IP header, are patched incrementally, one 16-bit
    // half at a time.
    u64 proto_no = pkt[9], at;
    if (proto_no == 6)
        at = hl + 16;
    else if (proto_no == 17)
        at = hl + 6;
    else
        return;
    // total is clamped to the buffer, so a header claiming more bytes cannot push the patch past
    // len.
    u64 total = be16(pkt, 2);
    if (total > len) total = len;
    if (at + 2 > total) return;
    u64 c = be16(pkt, at);
    // A UDP checksum of 0 means none was sent, so it is left alone. A computed 0 is written as
    // 0xFFFF, the one's-complement equivalent.
    if (proto_no == 17 && c == 0) return;
    c = adjust(c, old_hi, new_hi);
    c = adjust(c, old_lo, new_lo);
    if (proto_no == 17 && c == 0) c = 0xFFFF;
    put16(pkt, at, c);
}

// carrying asks whether any used peer is established, while can_send asks whether any can encrypt
// now. Both read 0 while the device is down.
u64 carrying(Kd kd) {
    if (!ready(kd) || !up(kd)) return 0;
    u64 now = now_us(kd);
    for (u64 i = 0; i < proto::PEERS; ++i)
        if (proto::peer_used(device(kd), i) && proto::peer_established(device(kd), i, now)) return 1;
    return 0;
}

u64 can_send(Kd kd) {
    if (!ready(kd) || !up(kd)) return 0;
    u64 now = now_us(kd);
    for (u64 i = 0; i < proto::PEERS; ++i)
        if (proto::peer_used(device(kd), i) && proto::peer_can_send(device(kd), i, now)) return 1;
    return 0;
}

// Matches an outgoing IPv4 UDP frame from the tunnel port to a used peer's endpoint. Offset 23 is
// the IP protocol, and offset 30 is the destination address, each counted from the frame start.
// tx_hook lets these datagrams out unencrypted.
u64 is_own_traffic(Kd kd, const u8* f, u64 len) {
    if (!is_ip4(f, len) || f[23] != 17) return 0;
    u64 hl = ip_hlen(f);
    if (hl < 20 || len < ETH + hl + 8) return 0;
    const u8* udp = f + ETH + hl;
    if (be16(udp, 0) != (glue(kd).port & 0xFFFF)) return 0;
    const proto::Dev* d = device(kd);
    for (u64 i = 0; i < proto::PEERS; ++i) {
        const proto::peer_record& p = d->peers[i];
        if (p.used && p.ep_addr == be32(f, 30) && p.ep_port == be16(udp, 2)) return 1;
    }
    return 0;
}

// The result never repeats and never goes backwards. Nanoseconds are masked to multiples of
// 0x1000000. For example, 2,500,000 µs after the base gives base_sec + 2 and 486,539,264 ns. When
// a stamp would not exceed the last one, the last stamp plus 0x1000000 is used instead, carrying
// into the next second at 1e9.
void stamp(Kd kd, u64 now, u64* sec, u64* ns) {
    Glue& g = glue(kd);
    u64 el = now >= g.base_us ? now - g.base_us : 0;
    u64 s = wrap_add<u64>(g.base_sec, el / 1000000);
    u64 n = (el % 1000000) * 1000 & ~0xFFFFFFull;
    if (s < g.last_sec || (s == g.last_sec && n <= g.last_ns)) {
        s = g.last_sec;
        n = g.last_ns + 0x1000000;
        if (n >= 1000000000) {
            s = wrap_add<u64>(s, 1);
            n = 0;
        }
    }
    g.last_sec = s;
    g.last_ns = n;
    *sec = s;
    *ns = n;
}

// Counts a handshake message; true while the device is under load.
bool under_load(Glue& g, u64 now) {
    // Unsigned subtraction opens a new window once LOAD_WINDOW has passed. The seventeenth message
    // inside one window holds the load state for LOAD_HOLD after it.
    if (now - g.hs_window >= LOAD_WINDOW) {
        g.hs_window = now;
        g.hs_count = 0;
    }
    g.hs_count += 1;
    if (g.hs_count > LOAD_LIMIT) g.load_until = now + LOAD_HOLD;
    return now < g.load_until;
}

// Under load a handshake message costs a Diffie-Hellman only when its mac2
// proves the sender holds the cookie of its address; any other with a valid
// mac1 is answered with a cookie reply instead. True when it may go on.
bool cookie_gate(Kd kd, const u8* payload, u64 fill, u64 body, u64 src, u64 sport, u64 now) {
    Glue& g = glue(kd);
    proto::Dev* d = device(kd);
    if (!under_load(g, now) || proto::mac2_ok(d, payload, fill, body, src, sport, now)) return true;
    if (!proto::mac1_ok(d, payload, fill, body)) return false;
    u8 r[64];
    draw(kd, r, sizeof r);
    u8* out = page(g.crypto_page);
    // The sender index is read at offset 4 of the message. payload + fill + body points just past
    // the message body, where the trailing 32 bytes begin.
    u64 n = proto::make_cookie_reply(d, proto::le32_get(payload + fill, 4), src, sport, payload + fill + body, r, now,
                                     out);
    crypto::wipe(r, sizeof r);
    if (n != 0) send_udp(kd, src, sport, out, n, now);
    return false;
}

// Returns 0 for frames that are not for the tunnel, so the stack handles them. Every UDP datagram
// that reaches the tunnel port returns 1 and is consumed, even when it fails. The source address
// is at frame offset 26.
u64 rx_hook(Kd kd, const u8* f, u64 len) {
    Glue& g = glue(kd);
    if (g.dev == 0 || g.up != 1) return 0;
    if (!is_ip4(f, len) || f[23] != 17) return 0;
    u64 hl = ip_hlen(f);
    if (hl < 20 || len < ETH + hl + 8) return 0;
    const u8* udp = f + ETH + hl;
    if (be16(udp, 2) != g.port) return 0;
    u64 ulen = be16(udp, 4);
    if (ulen < 8 || len < ETH + hl + ulen) return 0;
    const u8* payload = udp + 8;
    u64 plen = ulen - 8;
    proto::Dev* d = device(kd);
    u64 now = now_us(kd), fill = 0;
    u64 src = be32(f, 26), sport = be16(udp, 0);
    // fill is the offset, found by message_kind, at which the message starts in the payload.
    switch (proto::message_kind(d, payload, plen, &fill)) {
    case proto::KIND_INIT: {
        if (!cookie_gate(kd, payload, fill, proto::INIT_LEN - 32, src, sport, now)) break;
        i64 slot = proto::consume_initiation(d, payload, plen, fill, now);
        if (slot < 0) break;
        u64 s = static_cast<u64>(slot);
        // The endpoint follows wherever a valid initiation came from, so a peer that changes
        // address is answered at its new one.
        proto::peer_set_endpoint(d, s, src, sport);
        u8 r[64];
        draw(kd, r, sizeof r);
        u8* out = page(g.crypto_page);
        u64 n = proto::make_response(d, s, out, r, now);
        crypto::wipe(r, sizeof r);
        if (n != 0) send_udp(kd, src, sport, out, n, now);
        break;
    }
    case proto::KIND_RESP: {
        if (!cookie_gate(kd, payload, fill, proto::RESP_LEN - 32, src, sport, now)) break;
        i64 slot = proto::consume_response(d, payload, plen, fill, now);
        if (slot < 0) break;
        proto::peer_set_endpoint(d, static_cast<u64>(slot), src, sport);
        // The keepalive is the first transport message under the new keypair. It lets the
        // responder confirm that keypair and start sending.
        send_keepalive(kd, static_cast<u64>(slot), now);
        break;
    }
    case proto::KIND_COOKIE: proto::consume_cookie(d, payload, plen, now); break;
    case proto::KIND_TRANSPORT: {
        // The plaintext must fit the crypto page.
        if (plen > PAGE) break;
        i64 slot = -1;
        i64 n;
        {
            fpu::KernelSection vectors(kd);
            n = proto::decap(d, payload, plen, page(g.crypto_page), now, &slot);
        }
        // A negative result means the datagram was rejected. Zero is a keepalive, counted as
        // received but not delivered.
        if (n < 0) break;
        add(g.received, 1);
        if (n > 0) deliver(kd, static_cast<u64>(slot), f, static_cast<u64>(n), now);
        break;
    }
    default: break;
    }
    return 1;
}

// ARP always passes. Without the kill switch, frames with no route go out as they are. With it
// armed, any other non-tunnel frame is refused, even while the device is down.
u64 tx_hook(Kd kd, const u8* f, u64 len) {
    Glue& g = glue(kd);
    if (g.dev == 0) return 0;
    bool on = g.up == 1, kill = g.kill == 1;
    if (!on && !kill) return 0;
    if (len >= 16 && be16(f, 12) == 0x0806) return 0;
    // With the kill switch armed nothing but ARP and the tunnel's own
    // datagrams leaves unencrypted, whatever the frame's type.
    if (!is_ip4(f, len)) return kill ? refuse(kd, len) : 0;
    if (is_own_traffic(kd, f, len)) return 0;
    if (on) {
        // The route is chosen by the IPv4 destination at frame offset 30, matched against each
        // peer's allowed ranges.
        i64 slot = proto::route(device(kd), be32(f, 30));
        if (slot >= 0) return encapsulate(kd, static_cast<u64>(slot), f, len);
    }
    return kill ? refuse(kd, len) : 0;
}

// Runs only while the device is up. For each used peer it sends either a handshake initiation or a
// keepalive, never both in one tick.
void tick(Kd kd) {
    Glue& g = glue(kd);
    if (g.dev == 0 || g.up != 1) return;
    add(g.ticks, 1);
    u64 now = now_us(kd);
    proto::Dev* d = device(kd);
    u8* out = page(g.crypto_page);
    for (u64 i = 0; i < proto::PEERS; ++i) {
        if (!proto::peer_used(d, i)) continue;
        const proto::peer_record& p = d->peers[i];
        if (proto::needs_handshake(d, i, now, 1)) {
            u8 r[64];
            draw(kd, r, sizeof r);
            // Before the initiation, awg_jc random-filled datagrams go to the endpoint. Each has a
            // length from awg_junk_len, capped at MAX_JUNK; a length of 0 is skipped.
            for (u64 j = 0, jc = proto::awg_jc(d); j < jc; ++j) {
                u8 jr[8];
                draw(kd, jr, sizeof jr);
                u64 n = proto::awg_junk_len(d, jr);
                if (n > MAX_JUNK) n = MAX_JUNK;
                if (n == 0) continue;
                draw(kd, out, n);
                send_udp(kd, p.ep_addr, p.ep_port, out, n, now);
            }
            u64 sec, ns;
            stamp(kd, now, &sec, &ns);
            u64 n = proto::make_initiation(d, i, out, r, sec, ns, now);
            crypto::wipe(r, sizeof r);
            if (n != 0) send_udp(kd, p.ep_addr, p.ep_port, out, n, now);
        } else if (proto::needs_keepalive(d, i, now)) {
            send_keepalive(kd, i, now);
        }
    }
}

}  // namespace wg
