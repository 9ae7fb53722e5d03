// The WireGuard protocol core: the one tunnel device with its key pair and
// four peers, message classification and the junk mode, the Noise IK
// handshake (Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s), transport messages with
// their replay window, and the timer questions. It does no input or output,
// takes no lock, reads no clock and draws no random numbers: times (in
// microseconds of a monotonic clock) and random bytes come from the caller.
#pragma once
#include "kernel/lib/types.hpp"

namespace proto {

constexpr u64 KEY = 32;
constexpr u64 PEERS = 4;
constexpr u64 RANGES = 8;
constexpr u64 REPLAY_WORDS = 128;
constexpr u64 TAG = 0x5A6E87F874058467ull;
constexpr u64 DEFAULT_MTU = 1420;

constexpr u64 INIT_LEN = 148;
constexpr u64 RESP_LEN = 92;
constexpr u64 COOKIE_LEN = 64;
constexpr u64 TRANSPORT_MIN = 32;

constexpr u64 REJECT_AFTER_TIME = 180000000;
constexpr u64 REKEY_AFTER_TIME = 120000000;
constexpr u64 REKEY_AFTER_MESSAGES = 1ull << 60;
constexpr u64 REJECT_AFTER_MESSAGES = ~0ull - (1ull << 13);  // 2^64 - 2^13 - 1
constexpr u64 REKEY_TIMEOUT = 5000000;
constexpr u64 REKEY_ATTEMPT_TIME = 90000000;
constexpr u64 COOKIE_SECRET_AGE = 120000000;
// A received cookie keys mac2 only this long.
constexpr u64 COOKIE_AGE = 120000000;
constexpr u64 REPLAY_SPAN = 8128;

enum : u64 { KIND_OTHER = 0, KIND_INIT = 1, KIND_RESP = 2, KIND_COOKIE = 3, KIND_TRANSPORT = 4 };

// Device statistics.
enum : u64 { ST_RX_GOOD = 0, ST_RX_BAD = 1, ST_TX = 2, ST_HS_OK = 3, ST_HS_FAIL = 4, ST_COOKIES = 6, STATS = 8 };

struct allowed_range {
    u64 addr;    // already masked
    u64 prefix;  // 0..32
};

struct keypair_record {
    u64 valid;
    u8 send_key[32];
    u8 recv_key[32];
    u64 send_counter;
    u64 greatest;
    u64 local_index;
    u64 remote_index;
    u64 created;
    u64 initiator;
    // 0 for a responder's keypair until the initiator's first message
    // under it arrived: until then the responder does not send on it.
    u64 confirmed;
    u64 replay[REPLAY_WORDS];
};

struct peer_record {
    u64 used;
    u8 public_key[32];
    u8 psk[32];
    u64 psk_set;
    u8 mac1_key[32];
    u8 cookie_key[32];
    u8 static_secret[32];
    u64 static_valid;
    u64 ep_addr;
    u64 ep_port;
    u64 keepalive;
    u64 range_count;
    allowed_range ranges[RANGES];
    u64 hs_state;
    u8 chaining[32];
    u8 hash[32];
    u8 eph_priv[32];
    u8 eph_pub[32];
    u8 remote_eph[32];
    u64 local_index;
    u64 remote_index;
    u64 hs_time;
    u8 greatest_ts[12];
    u8 cookie[16];
    u64 cookie_time;
    u64 cookie_valid;
    u8 last_mac1[16];
    u64 last_mac1_valid;
    keypair_record current;
    keypair_record previous;
    u64 rx_bytes;
    u64 tx_bytes;
    u64 last_handshake;
    u64 last_receive;
    u64 last_send;
    u64 attempts;
};

struct junk_parameters {
    u64 on, jc, jmin, jmax, s1, s2, h1, h2, h3, h4;
};

struct tunnel_device_record {
    u64 tag;
    u8 private_key[32];
    u8 public_key[32];
    u64 up;
    u64 port;
    u64 index_counter;
    u64 addr;
    u64 mask;
    u64 mtu;
    u64 peer_count;
    junk_parameters junk;
    u8 cookie_secret[32];
    u64 cookie_secret_time;
    u64 stats[STATS];
    peer_record peers[PEERS];
    // Age at which the initiator of a keypair starts the next handshake;
    // shortened only by the tunnel's test word.
    u64 rekey_after;
};

using Dev = tunnel_device_record;

// Device and peers.
u64 dev_bytes();
void dev_init(Dev* dev);
u64 dev_set_private(Dev* dev, const u8 key[32]);
const u8* dev_public(const Dev* dev);
u64 dev_up(const Dev* dev);
void dev_set_up(Dev* dev, u64 on);
u64 dev_port(const Dev* dev);
void dev_set_port(Dev* dev, u64 port);
u64 dev_addr(const Dev* dev);
u64 dev_mask(const Dev* dev);
u64 dev_mtu(const Dev* dev);
void dev_set_addr(Dev* dev, u64 addr, u64 prefix, u64 mtu);
void dev_set_rekey(Dev* dev, u64 us);
u64 dev_peers(const Dev* dev);
u64 dev_stat(const Dev* dev, u64 index);
void bump(Dev* dev, u64 index);
void addn(Dev* dev, u64 index, u64 n);
peer_record* peer_at(Dev* dev, u64 slot);
u64 peer_used(const Dev* dev, u64 slot);
const u8* peer_public(const Dev* dev, u64 slot);
i64 peer_find_by_public(const Dev* dev, const u8 key[32]);
i64 peer_add(Dev* dev, const u8 key[32]);
void peer_clear(Dev* dev, u64 slot);
void peer_set_endpoint(Dev* dev, u64 slot, u64 addr, u64 port);
void peer_set_psk(Dev* dev, u64 slot, const u8 key[32]);
void peer_set_keepalive(Dev* dev, u64 slot, u64 seconds);
u64 peer_allow(Dev* dev, u64 slot, u64 addr, u64 prefix);
i64 route(const Dev* dev, u64 dst);
u64 source_ok(const Dev* dev, u64 slot, u64 src);
u64 peer_rx(const Dev* dev, u64 slot);
u64 peer_tx(const Dev* dev, u64 slot);
u64 peer_last_handshake(const Dev* dev, u64 slot);
u64 peer_endpoint_ip(const Dev* dev, u64 slot);
u64 peer_endpoint_port(const Dev* dev, u64 slot);
u64 peer_keepalive(const Dev* dev, u64 slot);
u64 mask_of(u64 prefix);

// Byte helpers.
void le32_put(u8* buf, u64 off, u64 v);
u64 le32_get(const u8* buf, u64 off);
void le64_put(u8* buf, u64 off, u64 v);
u64 le64_get(const u8* buf, u64 off);
void copy(u8* dst, const u8* src, u64 n);
void zero(u8* p, u64 n);

// Classification and junk mode.
u64 awg_set(Dev* dev, u64 jc, u64 jmin, u64 jmax, u64 s1, u64 s2, u64 h1, u64 h2, u64 h3, u64 h4);
u64 awg_on(const Dev* dev);
u64 awg_jc(const Dev* dev);
u64 awg_junk_len(const Dev* dev, const u8 random[4]);
u64 type_word(const Dev* dev, u64 kind);
u64 prefix_len(const Dev* dev, u64 kind);
u64 message_kind(const Dev* dev, const u8* payload, u64 len, u64* filler);

// Handshake.
u64 label_construction(u8* out);
u64 label_identifier(u8* out);
u64 label_mac1(u8* out);
u64 label_cookie(u8* out);
void mix_hash(u8 hash[32], const u8* data, u64 len);
void hkdf(const u8 ck[32], const u8* input, u64 len, u64 count, u8* out1, u8* out2, u8* out3);
void mix_key(u8 ck[32], const u8* input, u64 len);
void mix_key2(u8 ck[32], const u8* input, u64 len, u8 key[32]);
void hs_seal(const u8 key[32], const u8* plain, u64 len, const u8 hash[32], u8* out);
u64 hs_open(const u8 key[32], const u8* sealed, u64 len, const u8 hash[32], u8* out);
void tai64n(u64 seconds, u64 nanos, u8 out[12]);
u64 ts_greater(const u8 a[12], const u8 b[12]);
u64 fresh_index(Dev* dev, const u8 random[4]);
i64 find_by_index(const Dev* dev, u64 index);
void put_macs(Dev* dev, u8* buf, u64 filler, u64 body, peer_record* p, u64 now);
u64 mac1_ok(const Dev* dev, const u8* buf, u64 filler, u64 body);
u64 make_initiation(Dev* dev, u64 slot, u8* out, const u8 random[64], u64 seconds, u64 nanos, u64 now);
i64 consume_initiation(Dev* dev, const u8* payload, u64 len, u64 filler, u64 now);
u64 make_response(Dev* dev, u64 slot, u8* out, const u8 random[64], u64 now);
i64 consume_response(Dev* dev, const u8* payload, u64 len, u64 filler, u64 now);
i64 consume_cookie(Dev* dev, const u8* payload, u64 len, u64 now);
// mac2 of a handshake message (body n octets at f, mac1 behind it) from that
// source, against the current cookie secret; 0 when none is fresh.
u64 mac2_ok(const Dev* dev, const u8* buf, u64 f, u64 n, u64 src_ip, u64 src_port, u64 now);
u64 make_cookie_reply(Dev* dev, u64 receiver, u64 src_ip, u64 src_port, const u8 mac1[16], const u8 random[64],
                      u64 now, u8* out);
void derive_keys(Dev* dev, u64 slot, u64 initiator, u64 now);

// Transport and timers.
u64 encap(Dev* dev, u64 slot, const u8* payload, u64 n, u8* out, u64 cap, u64 now);
i64 decap(Dev* dev, const u8* msg, u64 len, u8* out, u64 now, i64* slot_out);
i64 try_keypair(Dev* dev, keypair_record* kp, const u8* msg, u64 len, u8* out, u64 now);
u64 replay_ok(keypair_record* kp, u64 counter);
u64 peer_established(const Dev* dev, u64 slot, u64 now);
// 1 when a transport message to the peer can be built now: established,
// and a responder's fresh keypair already confirmed (or its old one still
// usable).
u64 peer_can_send(const Dev* dev, u64 slot, u64 now);
u64 key_expired(const Dev* dev, u64 slot, u64 now);
u64 needs_handshake(Dev* dev, u64 slot, u64 now, u64 traffic_waiting);
u64 needs_keepalive(const Dev* dev, u64 slot, u64 now);

}  // namespace proto
