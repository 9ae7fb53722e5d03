/*
 * Runs the tunnel's protocol over one Dev record. Setters fill the peer table. The handshake
 * functions advance each peer's chaining key and hash in the order make_initiation,
 * consume_initiation, make_response, consume_response, carrying state between calls in peer_record
 * fields. derive_keys then turns the finished handshake into the peer's current keypair, which
 * encap, decap and replay_ok use for transport data. Junk mode in dev->junk changes type words and
 * prepends filler to handshake messages, and message_kind undoes that on receipt.
 */
#include "lib/wg/proto.hpp"

#include "kernel/lib/checked.hpp"
#include "lib/crypto/blake2s.hpp"
#include "lib/crypto/chacha.hpp"
#include "lib/crypto/wipe.hpp"
#include "lib/crypto/x25519.hpp"

namespace proto {

namespace {

// Hashed by initial_chain and copied by label_construction as 37 octets, without the terminating
// zero.
const char CONSTRUCTION[] = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
// Mixed into the hash after the construction as 34 octets, again without the terminating zero.
const char IDENTIFIER[] = "WireGuard v1 zx2c4 Jason@zx2c4.com";

// Standard X25519 clamping: clears the low three bits and the top bit and sets bit 254.
void clamp(u8 k[32]) {
    k[0] = trunc<u8>(k[0] & 0xF8);
    k[31] = trunc<u8>((k[31] & 0x7F) | 0x40);
}

// A slot counts only when it is in range and marked used.
bool slot_ok(const Dev* dev, u64 slot) { return slot < PEERS && dev->peers[slot].used != 0; }

// Elapsed microseconds, clamped to 0 when then lies after now, so a clock step back never wraps
// into a huge age.
u64 age(u64 now, u64 then) { return now >= then ? now - then : 0; }

// Ranges keep addr already masked, so a prefix of 0 (mask 0) matches every address.
bool range_hit(const allowed_range& r, u64 a) { return (a & mask_of(r.prefix)) == r.addr; }

// Four zero octets, then the 64-bit counter little-endian: counter 1 gives 00 00 00 00 01 00 00 00
// 00 00 00 00.
void nonce_of(u64 counter, u8 nonce[12]) {
    le32_put(nonce, 0, 0);
    le64_put(nonce, 4, counter);
}

// C = HASH(construction), H = HASH(C || identifier).
void initial_chain(u8 ck[32], u8 h[32]) {
    blake2s::blake2s(reinterpret_cast<const u8*>(CONSTRUCTION), 37, ck);
    // The hash starts as a copy of the chaining key before the identifier is mixed in.
    copy(h, ck, 32);
    mix_hash(h, reinterpret_cast<const u8*>(IDENTIFIER), 34);
}

// BLAKE2s of the eight-octet mac1 label followed by a public key; peer_add keys outgoing mac1 with
// the peer's key, mac1_key_of in mac1_ok with the device's own.
void mac1_key_of(const u8 pub[32], u8 out[32]) {
    u8 buf[40];
    label_mac1(buf);
    copy(buf + 8, pub, 32);
    blake2s::blake2s(buf, 40, out);
}

// Same construction with the cookie label; it keys the xaead box of a cookie reply.
void cookie_key_of(const u8 pub[32], u8 out[32]) {
    u8 buf[40];
    label_cookie(buf);
    copy(buf + 8, pub, 32);
    blake2s::blake2s(buf, 40, out);
}

// Junk prefix drawn from random[36..63], cycling every 28 octets and XOR-ed with the low byte of
// step*i, so octets 0..35 used for the ephemeral key and index are not reused.
void filler(u8* out, u64 n, const u8 random[64], u64 step) {
    for (u64 i = 0; i < n; ++i) out[i] = trunc<u8>(random[36 + i % 28] ^ ((step * i) & 0xFF));
}

// Mixed in when psk_set is 0.
const u8 ZERO32[32] = {};

}  // namespace

// ---- bytes -------------------------------------------------------------

void le32_put(u8* buf, u64 off, u64 v) {
    for (u64 i = 0; i < 4; ++i) buf[off + i] = trunc<u8>(v >> (8 * i));
}
u64 le32_get(const u8* buf, u64 off) {
    u64 v = 0;
    for (u64 i = 0; i < 4; ++i) v |= static_cast<u64>(buf[off + i]) << (8 * i);
    return v;
}
void le64_put(u8* buf, u64 off, u64 v) {
    for (u64 i = 0; i < 8; ++i) buf[off + i] = trunc<u8>(v >> (8 * i));
}
u64 le64_get(const u8* buf, u64 off) {
    u64 v = 0;
    for (u64 i = 0; i < 8; ++i) v |= static_cast<u64>(buf[off + i]) << (8 * i);
    return v;
}
// Overlap-safe: copies backwards when dst lies above src, so source octets are read before they
// are overwritten.
void copy(u8* dst, const u8* src, u64 n) {
    if (dst == src) return;
    if (dst < src) {
        for (u64 i = 0; i < n; ++i) dst[i] = src[i];
    } else {
        for (u64 i = n; i > 0; --i) dst[i - 1] = src[i - 1];
    }
}
void zero(u8* p, u64 n) { crypto::wipe(p, n); }

// Netmask for a prefix: 24 gives 0xFFFFFF00, 32 gives 0xFFFFFFFF; 0 and anything above 32 give 0.
u64 mask_of(u64 prefix) {
    if (prefix == 0 || prefix > 32) return 0;
    return (0xFFFFFFFFull << (32 - prefix)) & 0xFFFFFFFFull;
}

// ---- device and peers --------------------------------------------------

u64 dev_bytes() { return sizeof(Dev); }

// Clears the whole record, peer table included, before the defaults; index_counter starts at 1, so
// the first handshake index has low half 0x0001.
void dev_init(Dev* dev) {
    zero(reinterpret_cast<u8*>(dev), sizeof(Dev));
    dev->tag = TAG;
    dev->mtu = DEFAULT_MTU;
    dev->index_counter = 1;
    dev->rekey_after = REKEY_AFTER_TIME;
}

// Returns 0 when x25519_base reports failure. Every peer's static_valid then drops to 0; in this
// file only peer_add, on a new slot, sets it again.
u64 dev_set_private(Dev* dev, const u8 key[32]) {
    copy(dev->private_key, key, 32);
    clamp(dev->private_key);
    if (x25519::x25519_base(dev->private_key, dev->public_key) == 0) return 0;
    for (u64 i = 0; i < PEERS; ++i) dev->peers[i].static_valid = 0;
    return 1;
}

const u8* dev_public(const Dev* dev) { return dev->public_key; }
u64 dev_up(const Dev* dev) { return dev->up; }
void dev_set_up(Dev* dev, u64 on) { dev->up = on != 0 ? 1 : 0; }
u64 dev_port(const Dev* dev) { return dev->port; }
void dev_set_port(Dev* dev, u64 port) { dev->port = port; }
u64 dev_addr(const Dev* dev) { return dev->addr; }
u64 dev_mask(const Dev* dev) { return dev->mask; }
u64 dev_mtu(const Dev* dev) { return dev->mtu; }

// A prefix outside 1..32 leaves mask 0; an MTU outside 576..1500 becomes DEFAULT_MTU, so 9000
// gives 1420.
void dev_set_addr(Dev* dev, u64 addr, u64 prefix, u64 mtu) {
    dev->addr = addr;
    dev->mask = prefix >= 1 && prefix <= 32 ? mask_of(prefix) : 0;
    dev->mtu = mtu >= 576 && mtu <= 1500 ? mtu : DEFAULT_MTU;
}

// Can only shorten the rekey age: 0 or anything above REKEY_AFTER_TIME restores the default.
void dev_set_rekey(Dev* dev, u64 us) { dev->rekey_after = us == 0 || us > REKEY_AFTER_TIME ? REKEY_AFTER_TIME : us; }

u64 dev_peers(const Dev* dev) { return dev->peer_count; }
u64 dev_stat(const Dev* dev, u64 index) { return index < STATS ? dev->stats[index] : 0; }
void bump(Dev* dev, u64 index) { addn(dev, index, 1); }
// Indices past STATS are ignored, and counters wrap instead of overflowing.
void addn(Dev* dev, u64 index, u64 n) {
    if (index < STATS) dev->stats[index] = wrap_add<u64>(dev->stats[index], n);
}

peer_record* peer_at(Dev* dev, u64 slot) { return &dev->peers[slot]; }
u64 peer_used(const Dev* dev, u64 slot) { return slot_ok(dev, slot) ? 1 : 0; }
const u8* peer_public(const Dev* dev, u64 slot) { return dev->peers[slot].public_key; }

// Linear scan comparing keys with mac_equal; the first used match wins.
i64 peer_find_by_public(const Dev* dev, const u8 key[32]) {
    for (u64 i = 0; i < PEERS; ++i)
        if (dev->peers[i].used && blake2s::mac_equal(dev->peers[i].public_key, key, 32)) return static_cast<i64>(i);
    return -1;
}

// A key already present returns its slot unchanged; a full table returns -1.
i64 peer_add(Dev* dev, const u8 key[32]) {
    i64 found = peer_find_by_public(dev, key);
    if (found >= 0) return found;
    for (u64 i = 0; i < PEERS; ++i) {
        peer_record& p = dev->peers[i];
        if (p.used) continue;
        // Wipes whatever a previous occupant left before the slot is filled.
        zero(reinterpret_cast<u8*>(&p), sizeof p);
        p.used = 1;
        copy(p.public_key, key, 32);
        mac1_key_of(key, p.mac1_key);
        cookie_key_of(key, p.cookie_key);
        // The static-static DH is computed once here and reused by every handshake with this peer;
        // a failed DH leaves static_valid 0 and the peer refused by both handshake sides.
        p.static_valid = x25519::x25519(dev->private_key, key, p.static_secret) != 0 ? 1 : 0;
        dev->peer_count += 1;
        return static_cast<i64>(i);
    }
    return -1;
}

// peer_count drops only when the slot was in use, so clearing an empty slot keeps the count right.
void peer_clear(Dev* dev, u64 slot) {
    if (slot >= PEERS) return;
    if (dev->peers[slot].used) dev->peer_count -= 1;
    zero(reinterpret_cast<u8*>(&dev->peers[slot]), sizeof(peer_record));
}

void peer_set_endpoint(Dev* dev, u64 slot, u64 addr, u64 port) {
    if (slot >= PEERS) return;
    dev->peers[slot].ep_addr = addr;
    dev->peers[slot].ep_port = port;
}

void peer_set_psk(Dev* dev, u64 slot, const u8 key[32]) {
    if (slot >= PEERS) return;
    copy(dev->peers[slot].psk, key, 32);
    dev->peers[slot].psk_set = 1;
}

void peer_set_keepalive(Dev* dev, u64 slot, u64 seconds) {
    if (slot < PEERS) dev->peers[slot].keepalive = seconds;
}

u64 peer_allow(Dev* dev, u64 slot, u64 addr, u64 prefix) {
    if (slot >= PEERS || prefix > 32) return 0;
    peer_record& p = dev->peers[slot];
    if (p.range_count >= RANGES) return 0;
    p.ranges[p.range_count] = {addr & mask_of(prefix), prefix};
    p.range_count += 1;
    return 1;
}

// Longest-prefix match over all used peers. A /32 beats a /24, which beats /0; on equal prefixes
// the earlier slot keeps the route, since the comparison is strict. Returns -1 when nothing
// matches.
i64 route(const Dev* dev, u64 dst) {
    i64 best = -1;
    u64 best_len = 0;
    for (u64 i = 0; i < PEERS; ++i) {
        const peer_record& p = dev->peers[i];
        if (!p.used) continue;
        for (u64 r = 0; r < p.range_count && r < RANGES; ++r) {
            if (!range_hit(p.ranges[r], dst)) continue;
            if (best < 0 || p.ranges[r].prefix > best_len) {
                best = static_cast<i64>(i);
                best_len = p.ranges[r].prefix;
            }
        }
    }
    return best;
}

// Counterpart of route for the other direction: 1 only when src lies in one of this slot's ranges.
u64 source_ok(const Dev* dev, u64 slot, u64 src) {
    if (slot >= PEERS) return 0;
    const peer_record& p = dev->peers[slot];
    for (u64 r = 0; r < p.range_count && r < RANGES; ++r)
        if (range_hit(p.ranges[r], src)) return 1;
    return 0;
}

u64 peer_rx(const Dev* dev, u64 slot) { return slot < PEERS ? dev->peers[slot].rx_bytes : 0; }
u64 peer_tx(const Dev* dev, u64 slot) { return slot < PEERS ? dev->peers[slot].tx_bytes : 0; }
u64 peer_last_handshake(const Dev* dev, u64 slot) { return slot < PEERS ? dev->peers[slot].last_handshake : 0; }
u64 peer_endpoint_ip(const Dev* dev, u64 slot) { return slot < PEERS ? dev->peers[slot].ep_addr : 0; }
u64 peer_endpoint_port(const Dev* dev, u64 slot) { return slot < PEERS ? dev->peers[slot].ep_port : 0; }
u64 peer_keepalive(const Dev* dev, u64 slot) { return slot < PEERS ? dev->peers[slot].keepalive : 0; }

// ---- classification and junk mode --------------------------------------

u64 awg_set(Dev* dev, u64 jc, u64 jmin, u64 jmax, u64 s1, u64 s2, u64 h1, u64 h2, u64 h3, u64 h4) {
    // jc, s1, s2 and h1 all zero turn junk mode off, whatever the other arguments hold.
    if (jc == 0 && s1 == 0 && s2 == 0 && h1 == 0) {
        dev->junk.on = 0;
        return 1;
    }
    // Distinct type words are needed or message_kind could not tell the kinds apart.
    if (h1 == h2 || h1 == h3 || h1 == h4 || h2 == h3 || h2 == h4 || h3 == h4) return 0;
    // Type words travel as 32 bits: a wider one could never be recognised.
    if (h1 > 0xFFFFFFFFull || h2 > 0xFFFFFFFFull || h3 > 0xFFFFFFFFull || h4 > 0xFFFFFFFFull) return 0;
    if (jc > 128 || jmin > jmax || jmax > 1280 || s1 > 1132 || s2 > 1188) return 0;
    // Padded initiation and response must differ in total length, because message_kind matches on
    // length first; s1 = 0 with s2 = 56 gives 148 for both and is refused.
    if (s1 + INIT_LEN == s2 + RESP_LEN) return 0;
    dev->junk = {1, jc, jmin, jmax, s1, s2, h1, h2, h3, h4};
    return 1;
}

u64 awg_on(const Dev* dev) { return dev->junk.on; }
u64 awg_jc(const Dev* dev) { return dev->junk.on ? dev->junk.jc : 0; }

// Length in jmin..jmax from four random octets: jmin 40, jmax 70 and random word 100 give 40 + 100
// % 31 = 47; jmax not above jmin gives jmin.
u64 awg_junk_len(const Dev* dev, const u8 random[4]) {
    const junk_parameters& j = dev->junk;
    if (j.jmax <= j.jmin) return j.jmin;
    return j.jmin + le32_get(random, 0) % (j.jmax - j.jmin + 1);
}

// With junk mode off the kind number itself is the type word; with it on, every kind besides init,
// response and cookie maps to h4.
u64 type_word(const Dev* dev, u64 kind) {
    const junk_parameters& j = dev->junk;
    if (!j.on) return kind;
    return kind == KIND_INIT ? j.h1 : kind == KIND_RESP ? j.h2 : kind == KIND_COOKIE ? j.h3 : j.h4;
}

// Only initiation and response carry a filler prefix.
u64 prefix_len(const Dev* dev, u64 kind) {
    const junk_parameters& j = dev->junk;
    if (!j.on) return 0;
    return kind == KIND_INIT ? j.s1 : kind == KIND_RESP ? j.s2 : 0;
}

// Without junk mode a message is known by its type word and exact length (transport by minimum
// length). With it, init and response are sought behind their filler: the total must equal s plus
// the base length and the type word must sit at offset s, which goes back in fill for the consume
// functions.
u64 message_kind(const Dev* dev, const u8* p, u64 len, u64* fill) {
    *fill = 0;
    const junk_parameters& j = dev->junk;
    if (!j.on) {
        if (len < 4) return KIND_OTHER;
        u64 t = le32_get(p, 0);
        if (t == 1 && len == INIT_LEN) return KIND_INIT;
        if (t == 2 && len == RESP_LEN) return KIND_RESP;
        if (t == 3 && len == COOKIE_LEN) return KIND_COOKIE;
        if (t == 4 && len >= TRANSPORT_MIN) return KIND_TRANSPORT;
        return KIND_OTHER;
    }
    if (len == j.s1 + INIT_LEN && le32_get(p, j.s1) == j.h1) {
        *fill = j.s1;
        return KIND_INIT;
    }
    if (len == j.s2 + RESP_LEN && le32_get(p, j.s2) == j.h2) {
        *fill = j.s2;
        return KIND_RESP;
    }
    if (len == COOKIE_LEN && le32_get(p, 0) == j.h3) return KIND_COOKIE;
    if (len >= TRANSPORT_MIN && le32_get(p, 0) == j.h4) return KIND_TRANSPORT;
    return KIND_OTHER;
}

// ---- handshake ---------------------------------------------------------

u64 label_construction(u8* out) {
    copy(out, reinterpret_cast<const u8*>(CONSTRUCTION), 37);
    return 37;
}
u64 label_identifier(u8* out) {
    copy(out, reinterpret_cast<const u8*>(IDENTIFIER), 34);
    return 34;
}
u64 label_mac1(u8* out) {
    copy(out, reinterpret_cast<const u8*>("mac1----"), 8);
    return 8;
}
u64 label_cookie(u8* out) {
    copy(out, reinterpret_cast<const u8*>("cookie--"), 8);
    return 8;
}

// hash = BLAKE2s(hash || data), in place.
void mix_hash(u8 hash[32], const u8* data, u64 len) {
    blake2s_state st;
    blake2s::blake2s_new(&st);
    blake2s::blake2s_update(&st, hash, 32);
    blake2s::blake2s_update(&st, data, len);
    blake2s::blake2s_final(&st, hash);
}

// HKDF over HMAC-BLAKE2s: t0 = HMAC(ck, input), T1 = HMAC(t0, 0x01), Ti = HMAC(t0, T(i-1) || i)
// for i = 2, 3. t0 is taken before out1 is written, so out1 may be ck itself, as mix_key and the
// three-output calls do; null outputs are skipped.
void hkdf(const u8 ck[32], const u8* input, u64 len, u64 count, u8* out1, u8* out2, u8* out3) {
    u8 t0[32], t[33], prev[32];
    blake2s::hmac_blake2s(ck, 32, input, len, t0);
    u8 one = 1;
    blake2s::hmac_blake2s(t0, 32, &one, 1, prev);
    if (out1) copy(out1, prev, 32);
    for (u64 i = 2; i <= count && i <= 3; ++i) {
        copy(t, prev, 32);
        t[32] = trunc<u8>(i);
        blake2s::hmac_blake2s(t0, 32, t, 33, prev);
        u8* o = i == 2 ? out2 : out3;
        if (o) copy(o, prev, 32);
    }
    zero(t0, 32);
    zero(t, 33);
    zero(prev, 32);
}

void mix_key(u8 ck[32], const u8* input, u64 len) { hkdf(ck, input, len, 1, ck, nullptr, nullptr); }

// The new chaining key goes to a temporary and the key straight to key, then the chaining key is
// copied back.
void mix_key2(u8 ck[32], const u8* input, u64 len, u8 key[32]) {
    u8 c[32];
    hkdf(ck, input, len, 2, c, key, nullptr);
    copy(ck, c, 32);
    zero(c, 32);
}

// All-zero nonce with the running hash as associated data; the output is len + 16 octets, so a
// 32-octet key seals to 48.
void hs_seal(const u8 key[32], const u8* plain, u64 len, const u8 hash[32], u8* out) {
    u8 nonce[12] = {};
    chacha::aead_seal(key, nonce, hash, 32, plain, len, out);
}

u64 hs_open(const u8 key[32], const u8* sealed, u64 len, const u8 hash[32], u8* out) {
    u8 nonce[12] = {};
    return chacha::aead_open(key, nonce, hash, 32, sealed, len, out) != 0 ? 1 : 0;
}

// TAI64N, big-endian: seconds offset by 2^62 + 10, then nanoseconds with the low 24 bits cleared,
// so stamps closer than 2^24 ns (about 16.8 ms) encode alike.
void tai64n(u64 seconds, u64 nanos, u8 out[12]) {
    u64 s = wrap_add<u64>(seconds, (1ull << 62) + 10);
    for (u64 i = 0; i < 8; ++i) out[i] = trunc<u8>(s >> (56 - 8 * i));
    u64 n = nanos & ~0xFFFFFFull;
    for (u64 i = 0; i < 4; ++i) out[8 + i] = trunc<u8>(n >> (24 - 8 * i));
}

// Big-endian compare; equal stamps give 0, so an initiation repeating the last timestamp is
// refused.
u64 ts_greater(const u8 a[12], const u8 b[12]) {
    for (u64 i = 0; i < 12; ++i)
        if (a[i] != b[i]) return a[i] > b[i] ? 1 : 0;
    return 0;
}

// Upper 16 bits random, lower 16 bits the counter: random word 0xABCD1234 with counter 5 gives
// 0xABCD0005.
u64 fresh_index(Dev* dev, const u8 random[4]) {
    u64 n = dev->index_counter;
    dev->index_counter = wrap_add<u64>(n, 1);
    return (le32_get(random, 0) & 0xFFFF0000ull) | (n & 0xFFFF);
}

// Finds only peers with hs_state nonzero; in this file only make_initiation sets it, so responses
// and cookie replies match only an initiation in flight.
i64 find_by_index(const Dev* dev, u64 index) {
    for (u64 i = 0; i < PEERS; ++i) {
        const peer_record& p = dev->peers[i];
        if (p.used && p.local_index == index && p.hs_state != 0) return static_cast<i64>(i);
    }
    return -1;
}

// mac1 covers the n-octet body at f and lands right behind it; mac2 covers body plus mac1 and
// follows. An initiation has its body at 116, mac2 at 132 and 148 octets in all; a response has
// 60, 76 and 92. mac1 is kept because a cookie reply is bound to it.
void put_macs(Dev* dev, u8* buf, u64 f, u64 n, peer_record* p, u64 now) {
    blake2s::blake2s_keyed(p->mac1_key, 32, buf + f, n, buf + f + n, 16);
    copy(p->last_mac1, buf + f + n, 16);
    p->last_mac1_valid = 1;
    // Without a cookie younger than COOKIE_AGE the mac2 field goes out as zeros.
    if (p->cookie_valid && age(now, p->cookie_time) < COOKIE_AGE)
        blake2s::blake2s_keyed(p->cookie, 16, buf + f, n + 16, buf + f + n + 16, 16);
    else
        zero(buf + f + n + 16, 16);
}

// The sender keys mac1 with the receiver's public key, so the check uses the device's own.
u64 mac1_ok(const Dev* dev, const u8* buf, u64 f, u64 n) {
    u8 key[32], mac[16];
    mac1_key_of(dev->public_key, key);
    blake2s::blake2s_keyed(key, 32, buf + f, n, mac, 16);
    return blake2s::mac_equal(mac, buf + f + n, 16) != 0 ? 1 : 0;
}

// Returns filler plus 148 octets, or 0. Layout: type 0..3, sender index 4..7, ephemeral 8..39,
// sealed static 40..87, sealed timestamp 88..115, then the macs. random[0..31] becomes the
// ephemeral key and random[32..35] the index.
u64 make_initiation(Dev* dev, u64 slot, u8* out, const u8 random[64], u64 seconds, u64 nanos, u64 now) {
    if (!slot_ok(dev, slot) || !dev->peers[slot].static_valid) return 0;
    peer_record& p = dev->peers[slot];
    u64 s1 = prefix_len(dev, KIND_INIT);
    filler(out, s1, random, 31);
    u8 ck[32], h[32], k[32], dh[32], ts[12];
    initial_chain(ck, h);
    mix_hash(h, p.public_key, 32);
    u8* m = out + s1;
    le32_put(m, 0, type_word(dev, KIND_INIT));
    u64 idx = fresh_index(dev, random + 32);
    le32_put(m, 4, idx);
    copy(p.eph_priv, random, 32);
    clamp(p.eph_priv);
    u64 ok = 0;
    if (x25519::x25519_base(p.eph_priv, p.eph_pub) == 0) goto done;
    copy(m + 8, p.eph_pub, 32);
    mix_hash(h, p.eph_pub, 32);
    mix_key(ck, p.eph_pub, 32);
    if (x25519::x25519(p.eph_priv, p.public_key, dh) == 0) goto done;
    mix_key2(ck, dh, 32, k);
    hs_seal(k, dev->public_key, 32, h, m + 40);
    mix_hash(h, m + 40, 48);
    // The second key comes from the precomputed static secret; no DH is done here.
    mix_key2(ck, p.static_secret, 32, k);
    tai64n(seconds, nanos, ts);
    hs_seal(k, ts, 12, h, m + 88);
    mix_hash(h, m + 88, 28);
    put_macs(dev, out, s1, 116, &p, now);
    // Chaining key and hash wait here for consume_response; hs_state 1 lets find_by_index see the
    // peer.
    copy(p.chaining, ck, 32);
    copy(p.hash, h, 32);
    p.local_index = idx;
    p.hs_state = 1;
    p.hs_time = now;
    // Counts initiations for needs_handshake's give-up rule; derive_keys resets it.
    p.attempts = wrap_add<u64>(p.attempts, 1);
    ok = s1 + INIT_LEN;
done:
    zero(ck, 32);
    zero(h, 32);
    zero(k, 32);
    zero(dh, 32);
    return ok;
}

// Checks mac1 before any DH, replays the initiator's steps with the device's private key, learns
// the peer from the decrypted static key and accepts only a strictly newer timestamp. Returns the
// slot with state stored for make_response, or -1 with ST_HS_FAIL counted.
i64 consume_initiation(Dev* dev, const u8* payload, u64 len, u64 f, u64 now) {
    // f > len is tested first so len - f cannot wrap.
    if (f > len || len - f < INIT_LEN) return -1;
    const u8* m = payload + f;
    u8 ck[32], h[32], k[32], dh[32], stat[32], ts[12];
    i64 slot = -1;
    if (!mac1_ok(dev, payload, f, 116)) goto fail;
    initial_chain(ck, h);
    mix_hash(h, dev->public_key, 32);
    mix_hash(h, m + 8, 32);
    mix_key(ck, m + 8, 32);
    if (x25519::x25519(dev->private_key, m + 8, dh) == 0) goto fail;
    mix_key2(ck, dh, 32, k);
    if (!hs_open(k, m + 40, 48, h, stat)) goto fail;
    mix_hash(h, m + 40, 48);
    slot = peer_find_by_public(dev, stat);
    if (slot < 0 || !dev->peers[slot].static_valid) goto fail;
    mix_key2(ck, dev->peers[slot].static_secret, 32, k);
    if (!hs_open(k, m + 88, 28, h, ts)) goto fail;
    mix_hash(h, m + 88, 28);
    {
        peer_record& p = dev->peers[slot];
        // Nothing is stored for a stale timestamp, so a repeated initiation leaves the peer
        // untouched.
        if (!ts_greater(ts, p.greatest_ts)) goto fail;
        copy(p.greatest_ts, ts, 12);
        copy(p.chaining, ck, 32);
        copy(p.hash, h, 32);
        copy(p.remote_eph, m + 8, 32);
        p.remote_index = le32_get(m, 4);
        p.hs_time = now;
        copy(p.last_mac1, m + 116, 16);
        p.last_mac1_valid = 1;
    }
    zero(ck, 32);
    zero(k, 32);
    zero(dh, 32);
    return slot;
fail:
    bump(dev, ST_HS_FAIL);
    zero(ck, 32);
    zero(k, 32);
    zero(dh, 32);
    return -1;
}

// Continues from the chaining key and hash stored by consume_initiation. Layout: type 0..3, sender
// index 4..7, receiver index 8..11, ephemeral 12..43, empty sealed payload 44..59 (tag only), macs
// up to 92.
u64 make_response(Dev* dev, u64 slot, u8* out, const u8 random[64], u64 now) {
    if (slot >= PEERS) return 0;
    peer_record& p = dev->peers[slot];
    u64 s2 = prefix_len(dev, KIND_RESP);
    filler(out, s2, random, 17);
    u8* m = out + s2;
    u8 ck[32], h[32], k[32], tau[32], dh[32];
    copy(ck, p.chaining, 32);
    copy(h, p.hash, 32);
    le32_put(m, 0, type_word(dev, KIND_RESP));
    u64 idx = fresh_index(dev, random + 32);
    le32_put(m, 4, idx);
    le32_put(m, 8, p.remote_index);
    copy(p.eph_priv, random, 32);
    clamp(p.eph_priv);
    u64 ok = 0;
    if (x25519::x25519_base(p.eph_priv, p.eph_pub) == 0) goto done;
    copy(m + 12, p.eph_pub, 32);
    mix_hash(h, p.eph_pub, 32);
    mix_key(ck, p.eph_pub, 32);
    if (x25519::x25519(p.eph_priv, p.remote_eph, dh) == 0) goto done;
    mix_key(ck, dh, 32);
    if (x25519::x25519(p.eph_priv, p.public_key, dh) == 0) goto done;
    mix_key(ck, dh, 32);
    // Three outputs: new chaining key, tau for the hash, and the key sealing the empty payload.
    hkdf(ck, p.psk_set ? p.psk : ZERO32, 32, 3, ck, tau, k);
    mix_hash(h, tau, 32);
    hs_seal(k, nullptr, 0, h, m + 44);
    mix_hash(h, m + 44, 16);
    put_macs(dev, out, s2, 60, &p, now);
    copy(p.chaining, ck, 32);
    copy(p.hash, h, 32);
    p.local_index = idx;
    // As responder the keys swap direction and confirmed stays 0 until decap opens a first message
    // under them.
    derive_keys(dev, slot, 0, now);
    ok = s2 + RESP_LEN;
done:
    zero(ck, 32);
    zero(h, 32);
    zero(k, 32);
    zero(tau, 32);
    zero(dh, 32);
    return ok;
}

// Finds the peer by the receiver index at offset 8, which must be the local index of an initiation
// in flight, then mirrors make_response with the stored ephemeral and the static private key.
// Success derives keys as initiator, confirmed at once.
i64 consume_response(Dev* dev, const u8* payload, u64 len, u64 f, u64 now) {
    if (f > len || len - f < RESP_LEN) return -1;
    const u8* m = payload + f;
    u8 ck[32], h[32], k[32], tau[32], dh[32];
    i64 slot = -1;
    if (!mac1_ok(dev, payload, f, 60)) goto fail;
    slot = find_by_index(dev, le32_get(m, 8));
    if (slot < 0 || dev->peers[slot].hs_state != 1) goto fail;
    {
        peer_record& p = dev->peers[slot];
        copy(ck, p.chaining, 32);
        copy(h, p.hash, 32);
        mix_hash(h, m + 12, 32);
        mix_key(ck, m + 12, 32);
        if (x25519::x25519(p.eph_priv, m + 12, dh) == 0) goto fail;
        mix_key(ck, dh, 32);
        if (x25519::x25519(dev->private_key, m + 12, dh) == 0) goto fail;
        mix_key(ck, dh, 32);
        hkdf(ck, p.psk_set ? p.psk : ZERO32, 32, 3, ck, tau, k);
        mix_hash(h, tau, 32);
        // tau doubles as the output buffer; the sealed payload holds only its tag.
        if (!hs_open(k, m + 44, 16, h, tau)) goto fail;
        mix_hash(h, m + 44, 16);
        copy(p.chaining, ck, 32);
        copy(p.hash, h, 32);
        p.remote_index = le32_get(m, 4);
        derive_keys(dev, static_cast<u64>(slot), 1, now);
    }
    zero(ck, 32);
    zero(h, 32);
    zero(k, 32);
    zero(tau, 32);
    zero(dh, 32);
    return slot;
fail:
    bump(dev, ST_HS_FAIL);
    zero(ck, 32);
    zero(h, 32);
    zero(k, 32);
    zero(tau, 32);
    zero(dh, 32);
    return -1;
}

// Layout: type 0..3, receiver index 4..7, 24-octet nonce 8..31, sealed cookie 32..63. The box uses
// the last mac1 sent as associated data, so it opens only for a reply to that message; success
// stores the cookie for put_macs.
i64 consume_cookie(Dev* dev, const u8* payload, u64 len, u64 now) {
    if (len < COOKIE_LEN) return -1;
    i64 slot = find_by_index(dev, le32_get(payload, 4));
    if (slot < 0) return -1;
    peer_record& p = dev->peers[slot];
    if (!p.last_mac1_valid) return -1;
    u8 cookie[16];
    if (chacha::xaead_open(p.cookie_key, payload + 8, p.last_mac1, 16, payload + 32, 32, cookie) == 0) return -1;
    copy(p.cookie, cookie, 16);
    p.cookie_time = now;
    p.cookie_valid = 1;
    zero(cookie, 16);
    return slot;
}

namespace {

// The cookie a source address earns under the current secret.
void cookie_for(const Dev* dev, u64 src_ip, u64 src_port, u8 tau[16]) {
    u8 src[6];
    for (u64 i = 0; i < 4; ++i) src[i] = trunc<u8>(src_ip >> (24 - 8 * i));
    src[4] = trunc<u8>(src_port >> 8);
    src[5] = trunc<u8>(src_port);
    blake2s::blake2s_keyed(dev->cookie_secret, 32, src, 6, tau, 16);
}

// A secret time of 0 means none was drawn; one older than COOKIE_SECRET_AGE counts as stale.
bool secret_fresh(const Dev* dev, u64 now) {
    return dev->cookie_secret_time != 0 && age(now, dev->cookie_secret_time) <= COOKIE_SECRET_AGE;
}

}  // namespace

u64 mac2_ok(const Dev* dev, const u8* buf, u64 f, u64 n, u64 src_ip, u64 src_port, u64 now) {
    if (!secret_fresh(dev, now)) return 0;
    u8 tau[16], mac[16];
    cookie_for(dev, src_ip, src_port, tau);
    blake2s::blake2s_keyed(tau, 16, buf + f, n + 16, mac, 16);
    zero(tau, 16);
    return blake2s::mac_equal(mac, buf + f + n + 16, 16) != 0 ? 1 : 0;
}

// Draws a new secret from random[32..63] when none is fresh, then seals the source's cookie under
// the nonce random[0..23], keyed from the device's public key and bound to the received mac1.
// Returns 64 = 4 + 4 + 24 + 32.
u64 make_cookie_reply(Dev* dev, u64 receiver, u64 src_ip, u64 src_port, const u8 mac1[16], const u8 random[64],
                      u64 now, u8* out) {
    if (!secret_fresh(dev, now)) {
        copy(dev->cookie_secret, random + 32, 32);
        dev->cookie_secret_time = now != 0 ? now : 1;  // 0 is "none drawn"
    }
    u8 tau[16], key[32];
    cookie_for(dev, src_ip, src_port, tau);
    le32_put(out, 0, type_word(dev, KIND_COOKIE));
    le32_put(out, 4, receiver);
    copy(out + 8, random, 24);
    cookie_key_of(dev->public_key, key);
    chacha::xaead_seal(key, out + 8, mac1, 16, tau, 16, out + 32);
    zero(tau, 16);
    bump(dev, ST_COOKIES);
    return COOKIE_LEN;
}

// Splits the final chaining key in two; the first key sends for the initiator and receives for the
// responder. current moves to previous, dropping the old previous, and the handshake secrets are
// wiped.
void derive_keys(Dev* dev, u64 slot, u64 initiator, u64 now) {
    peer_record& p = dev->peers[slot];
    u8 t1[32], t2[32];
    hkdf(p.chaining, nullptr, 0, 2, t1, t2, nullptr);
    copy(reinterpret_cast<u8*>(&p.previous), reinterpret_cast<const u8*>(&p.current), sizeof(keypair_record));
    zero(reinterpret_cast<u8*>(&p.current), sizeof(keypair_record));
    keypair_record& kp = p.current;
    copy(initiator ? kp.send_key : kp.recv_key, t1, 32);
    copy(initiator ? kp.recv_key : kp.send_key, t2, 32);
    kp.initiator = initiator ? 1 : 0;
    kp.confirmed = initiator ? 1 : 0;
    kp.local_index = p.local_index;
    kp.remote_index = p.remote_index;
    kp.created = now;
    kp.valid = 1;
    p.last_handshake = now;
    p.attempts = 0;
    p.hs_state = 0;
    zero(p.chaining, 32);
    zero(p.hash, 32);
    zero(p.eph_priv, 32);
    zero(t1, 32);
    zero(t2, 32);
    bump(dev, ST_HS_OK);
}

// ---- transport and timers ----------------------------------------------

namespace {

bool too_old(const keypair_record& kp, u64 now) { return age(now, kp.created) >= REJECT_AFTER_TIME; }

// The keypair a message to the peer goes out under: the current one, or
// while a responder waits for the initiator's first message under a fresh
// keypair, the one before it.
keypair_record* sending_keypair(peer_record& p, u64 now) {
    if (!p.current.valid) return nullptr;
    if (p.current.confirmed) return &p.current;
    if (p.previous.valid && p.previous.confirmed && !too_old(p.previous, now)) return &p.previous;
    return nullptr;
}

}  // namespace

// Type 0..3, receiver index 4..7, counter 8..15 little-endian, then the payload zero-padded to 16
// and sealed with a 16-octet tag. Returns padded + 32, so n 45 gives 80 and a keepalive of n 0
// gives 32; 0 when expired, unconfirmed without a usable previous, exhausted, or cap too small.
u64 encap(Dev* dev, u64 slot, const u8* payload, u64 n, u8* out, u64 cap, u64 now) {
    if (slot >= PEERS || !dev->peers[slot].current.valid) return 0;
    peer_record& p = dev->peers[slot];
    if (too_old(p.current, now)) {
        p.current.valid = 0;
        return 0;
    }
    keypair_record* kp = sending_keypair(p, now);
    if (kp == nullptr) return 0;
    u64 c = kp->send_counter;
    if (c >= REJECT_AFTER_MESSAGES) {
        kp->valid = 0;
        return 0;
    }
    // Rounds up to a multiple of 16: 45 becomes 48, 48 stays 48.
    u64 padded = (n + 15) & ~15ull;
    if (n > (1ull << 32) || cap < padded + 32) return 0;
    le32_put(out, 0, type_word(dev, KIND_TRANSPORT));
    le32_put(out, 4, kp->remote_index);
    le64_put(out, 8, c);
    u8 nonce[12];
    nonce_of(c, nonce);
    u8* body = out + 16;
    // Padding is assembled in out and sealed in place, so cap must cover padded + 32.
    if (padded > n) {
        copy(body, payload, n);
        for (u64 i = n; i < padded; ++i) body[i] = 0;
        chacha::aead_seal(kp->send_key, nonce, nullptr, 0, body, padded, body);
    } else {
        chacha::aead_seal(kp->send_key, nonce, nullptr, 0, payload, n, body);
    }
    kp->send_counter = c + 1;
    p.tx_bytes = wrap_add<u64>(p.tx_bytes, n);
    p.last_send = now;
    bump(dev, ST_TX);
    return padded + 32;
}

// A keypair answers only for its own receiver index. The tag is checked before the replay window,
// so a forged counter cannot move the window. Returns len - 32, the padded plaintext length.
i64 try_keypair(Dev* dev, keypair_record* kp, const u8* msg, u64 len, u8* out, u64 now) {
    if (!kp->valid || kp->local_index != le32_get(msg, 4)) return -1;
    if (too_old(*kp, now)) {
        kp->valid = 0;
        return -1;
    }
    u8 nonce[12];
    u64 counter = le64_get(msg, 8);
    nonce_of(counter, nonce);
    if (chacha::aead_open(kp->recv_key, nonce, nullptr, 0, msg + 16, len - 16, out) == 0) return -1;
    if (!replay_ok(kp, counter)) return -1;
    return static_cast<i64>(len - 32);
}

// Tries current, then previous, of every used peer; slot_out is written only on success.
i64 decap(Dev* dev, const u8* msg, u64 len, u8* out, u64 now, i64* slot_out) {
    if (len < TRANSPORT_MIN) {
        bump(dev, ST_RX_BAD);
        return -1;
    }
    for (u64 i = 0; i < PEERS; ++i) {
        peer_record& p = dev->peers[i];
        if (!p.used) continue;
        keypair_record* tries[2] = {&p.current, &p.previous};
        for (keypair_record* kp : tries) {
            i64 n = try_keypair(dev, kp, msg, len, out, now);
            if (n < 0) continue;
            // The initiator's first message under a responder's keypair
            // makes it the one to send on.
            if (kp == &p.current) kp->confirmed = 1;
            *slot_out = static_cast<i64>(i);
            p.rx_bytes = wrap_add<u64>(p.rx_bytes, static_cast<u64>(n));
            p.last_receive = now;
            bump(dev, ST_RX_GOOD);
            return n;
        }
    }
    bump(dev, ST_RX_BAD);
    return -1;
}

// A window of REPLAY_WORDS 64-bit words indexed by counter / 64. A counter above greatest clears
// the words passed over: greatest 100 and counter 200 clear words 2 and 3, and greatest becomes
// 200. Counters more than REPLAY_SPAN behind are refused; a bit already set means a duplicate.
u64 replay_ok(keypair_record* kp, u64 c) {
    if (c >= REJECT_AFTER_MESSAGES) return 0;
    u64 g = kp->greatest;
    if (c > g) {
        u64 d = c / 64 - g / 64;
        // A jump of REPLAY_WORDS words or more clears the whole window once.
        if (d > REPLAY_WORDS) d = REPLAY_WORDS;
        for (u64 i = 1; i <= d; ++i) kp->replay[(g / 64 + i) % REPLAY_WORDS] = 0;
        kp->greatest = c;
    } else if (g - c > REPLAY_SPAN) {
        return 0;
    }
    u64& word = kp->replay[(c / 64) % REPLAY_WORDS];
    u64 bit = 1ull << (c % 64);
    if (word & bit) return 0;
    word |= bit;
    return 1;
}

u64 peer_established(const Dev* dev, u64 slot, u64 now) {
    if (slot >= PEERS) return 0;
    const keypair_record& kp = dev->peers[slot].current;
    return kp.valid && age(now, kp.created) < REJECT_AFTER_TIME ? 1 : 0;
}

// The same choice of keypair as sending_keypair.
u64 peer_can_send(const Dev* dev, u64 slot, u64 now) {
    if (!peer_established(dev, slot, now)) return 0;
    const peer_record& p = dev->peers[slot];
    if (p.current.confirmed) return 1;
    return p.previous.valid && p.previous.confirmed && !too_old(p.previous, now) ? 1 : 0;
}

// The inverse of peer_established, with an out-of-range slot counted as expired.
u64 key_expired(const Dev* dev, u64 slot, u64 now) {
    if (slot >= PEERS) return 1;
    return peer_established(dev, slot, now) ? 0 : 1;
}

// Without an endpoint, no handshake is started. An initiation in flight is retried every
// REKEY_TIMEOUT while attempts * REKEY_TIMEOUT stays within REKEY_ATTEMPT_TIME: 18 gives 90 s and
// passes, 19 gives up and clears the attempt. Without a live keypair, a handshake is wanted only
// for waiting traffic or a keepalive; only a keypair's initiator rekeys on age or message count.
u64 needs_handshake(Dev* dev, u64 slot, u64 now, u64 waiting) {
    if (!slot_ok(dev, slot)) return 0;
    peer_record& p = dev->peers[slot];
    if (p.ep_addr == 0) return 0;
    if (p.hs_state == 1) {
        if (age(now, p.hs_time) < REKEY_TIMEOUT) return 0;
        u64 spent;
        // An overflowing product counts as past the limit.
        if (mul_ok<u64>(p.attempts, REKEY_TIMEOUT, &spent) && spent <= REKEY_ATTEMPT_TIME) return 1;
        p.hs_state = 0;
        p.attempts = 0;
        return 0;
    }
    const keypair_record& kp = p.current;
    if (!kp.valid || too_old(kp, now)) return waiting == 1 || p.keepalive != 0 ? 1 : 0;
    if (kp.initiator && (age(now, kp.created) >= dev->rekey_after || kp.send_counter >= REKEY_AFTER_MESSAGES))
        return 1;
    return 0;
}

// keepalive is in seconds, compared in microseconds: 25 waits 25000000 after the last send; an
// overflowing product disables it.
u64 needs_keepalive(const Dev* dev, u64 slot, u64 now) {
    if (slot >= PEERS) return 0;
    const peer_record& p = dev->peers[slot];
    u64 need;
    if (p.keepalive == 0 || !peer_established(dev, slot, now)) return 0;
    if (!mul_ok<u64>(p.keepalive, 1000000, &need)) return 0;
    return age(now, p.last_send) >= need ? 1 : 0;
}

}  // namespace proto
