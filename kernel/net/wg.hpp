// The kernel side of the one WireGuard tunnel: its glue state, control and
// getters, the boot configuration from the command line, and the three
// hooks of the network task's pump (receive, transmit, tick). The protocol
// itself is lib/wg/proto.
#pragma once
#include "kernel/lib/types.hpp"
#include "lib/wg/proto.hpp"

namespace wg {

constexpr u64 DEFAULT_PORT = 51820;
constexpr u64 MAX_ENCRYPTED = 1424;
constexpr u64 OUT_CAP = 2048;
constexpr u64 MAX_JUNK = 1200;
// More handshake messages than LOAD_LIMIT in one LOAD_WINDOW put the device
// under load for LOAD_HOLD (microseconds).
constexpr u64 LOAD_WINDOW = 125000, LOAD_LIMIT = 16, LOAD_HOLD = 1000000;

enum : u64 { ERR_NONE = 0, ERR_FRAMES = 1, ERR_KEY = 2 };
enum : u64 { STAT_SENT = 100, STAT_RECEIVED = 101, STAT_REFUSED = 102, STAT_TICKS = 103 };
// What the early command-line pass found of a key word.
enum : u64 { KEY_ABSENT = 0, KEY_OK = 1, KEY_BAD = 2 };

// tunnel_glue_state, then the keys taken off the command line before it
// was masked, and the clock of the handshake timestamps.
struct Glue {
    u64 dev;
    u64 kill;
    u64 refused;
    u64 crypto_page;
    u64 plain_page;
    u64 port;
    u64 up;
    u64 last_error;
    u64 ticks;
    u64 sent;
    u64 received;
    u64 dhcp_pass;
    u64 priv_state, psk_state;
    u8 priv[32];
    u8 psk[32];
    u64 base_sec, base_us, last_sec, last_ns;
    u64 hs_window, hs_count, load_until;  // handshake load: window start, messages in it, under load until
};
static_assert(sizeof(Glue) <= 32 * 8);

Glue& glue(Kd kd);
proto::Dev* device(Kd kd);
u64 now_us(Kd kd);

// Control.
u64 init(Kd kd);
void clear(Kd kd);
u64 set_up(Kd kd, u64 on);
void arm_kill(Kd kd, u64 on);
u64 set_private(Kd kd, const u8* key);
u64 public_key(Kd kd, u8* out);
i64 add_peer(Kd kd, const u8* key);
u64 allow(Kd kd, u64 peer, u64 addr, u64 prefix);
u64 endpoint(Kd kd, u64 peer, u64 addr, u64 port);
u64 psk(Kd kd, u64 peer, const u8* key);
u64 keepalive(Kd kd, u64 peer, u64 seconds);
u64 set_addr(Kd kd, u64 addr, u64 prefix, u64 mtu);
u64 awg(Kd kd, u64 jc, u64 jmin, u64 jmax, u64 s1, u64 s2, u64 h1, u64 h2, u64 h3, u64 h4);

// Getters.
u64 ready(Kd kd);
u64 dev(Kd kd);
u64 up(Kd kd);
u64 port(Kd kd);
u64 kill_armed(Kd kd);
u64 killed_octets(Kd kd);
u64 last_error(Kd kd);
u64 peers(Kd kd);
u64 handshakes(Kd kd);
u64 established(Kd kd, u64 peer);
u64 stat(Kd kd, u64 index);

// Boot configuration. take_keys runs on the raw command line before its
// secrets are masked; configure and stage read the saved, masked copy.
void take_keys(Kd kd, u64 line);
void forget_keys(Kd kd);
void configure(Kd kd, u64 line);
void stage(Kd kd, u64 line);
void print_status(Kd kd);
void report(Kd kd);
// Echo requests to a tunnel address from the boot thread, when the
// command line names one with "wgping=".
void ping_stage(Kd kd, u64 line);

// Hooks.
u64 rx_hook(Kd kd, const u8* frame, u64 len);
u64 tx_hook(Kd kd, const u8* frame, u64 len);
void tick(Kd kd);

// Parts of the hooks, for the tests.
void rewrite_addr(u8* packet, u64 len, u64 field, u64 addr);
u64 carrying(Kd kd);
u64 can_send(Kd kd);
u64 is_own_traffic(Kd kd, const u8* frame, u64 len);
void stamp(Kd kd, u64 now, u64* sec, u64* ns);

// Parsers of the configuration words; each refuses (false) a value that
// does not end at a blank or the line's end.
bool parse_hex32(u64 p, u8* out);
bool parse_dec(u64 p, u64 max_digits, u64* value, u64* end);
bool parse_ip(u64 p, u64* addr, u64* end);

}  // namespace wg
