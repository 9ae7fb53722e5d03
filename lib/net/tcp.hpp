// TCP of the network library: eight connections with their send and receive
// rings, the state machine for received segments, the choice and building
// of outgoing segments (MSS, window scale, timestamps, SACK) and the timers.
// Like the rest of the library it keeps no clock: every call gets `now` in
// microseconds, and the caller serialises all calls on one block.
#pragma once
#include "kernel/lib/types.hpp"

namespace tcp {

// Sizes the conn array of tcp_block, so connection indices run from 0 to 7.
constexpr u64 CONNS = 8;
// Byte capacities of snd_ring and rcv_ring. Together they make each tcp_connection over 320 KiB,
// so the eight in tcp_block come to more than 2.5 MiB.
constexpr u64 SND_RING = 65536;
constexpr u64 RCV_RING = 262144;
// Capacities of the fixed arrays ooo_start/ooo_end, sack_start/sack_end and rst_queue; each array
// has a u64 count field beside it in its struct.
constexpr u64 OOO_MAX = 8;
constexpr u64 SACK_MAX = 4;
constexpr u64 RST_MAX = 4;
// Must equal the number of Counter entries: SEGS_IN through TW_REUSED take the values 0 to 17, and
// tcp_counter has exactly COUNTERS slots, so a new Counter needs this raised.
constexpr u64 COUNTERS = 18;
// Time units on the microsecond scale of every now argument: MS is 1,000, SEC is 1,000,000 and
// MAX_RTO is 60,000,000.
constexpr u64 MS = 1000;
constexpr u64 SEC = 1000000;
constexpr u64 MAX_RTO = 60 * SEC;

// CLOSED is 0, so a zero-filled state field reads as CLOSED.
enum State : u32 {
    CLOSED,
    LISTEN,
    SYN_SENT,
    SYN_RECEIVED,
    ESTABLISHED,
    FIN_WAIT_1,
    FIN_WAIT_2,
    CLOSE_WAIT,
    CLOSING,
    LAST_ACK,
    TIME_WAIT
};

// E_NONE is 0, so a zeroed error field means no error.
enum Error : u32 { E_NONE, E_RESET, E_TIMEOUT, E_REFUSED };

// Each value names one slot of tcp_globals::tcp_counter.
enum Counter : u64 {
    SEGS_IN,
    SEGS_OUT,
    REXMIT,
    CSUM,
    UNACCEPTABLE,
    OOO,
    RST_OUT,
    BAD_ACK,
    FAST_REX,
    PROBES,
    DACK_FIRED,
    DUP_ACKS,
    PAWS,
    SACK_RX,
    SACK_TX,
    SACK_REX,
    MTU_DOWN,
    TW_REUSED
};

}  // namespace tcp

// The sequence-number fields are u32 to match the 32-bit TCP sequence space, in which the
// wire::seq_* helpers order values modulo 2^32.
struct tcp_connection {
    u32 used, state;
    u32 local_ip, peer_ip;
    u16 local_port, peer_port;
    i32 listener;
    u32 owned;
    u32 iss, snd_una, snd_nxt, snd_max, snd_end;
    u32 snd_wnd, snd_wl1, snd_wl2;
    u32 close_requested, fin_sent, nodelay;
    u32 irs, rcv_nxt, rcv_read;
    u32 fin_received, fin_seq;
    // Parallel arrays: entry k is the range from ooo_start[k] to ooo_end[k].
    u32 ooo_start[tcp::OOO_MAX], ooo_end[tcp::OOO_MAX];
    u64 ooo_count;
    u32 ws_ok, snd_ws, rcv_ws;
    u32 ts_ok, ts_recent;
    u64 ts_recent_age;
    u32 sack_ok;
    // Parallel arrays like the out-of-order ones: entry k runs from sack_start[k] to sack_end[k].
    u32 sack_start[tcp::SACK_MAX], sack_end[tcp::SACK_MAX];
    u64 sack_count;
    u32 in_recovery, recover;
    u32 mss, cwnd, ssthresh, dupacks;
    u64 srtt, rttvar, rto;
    u32 rtt_seq;
    u64 rtt_time;
    u32 rtt_on;
    u64 rt_due;
    u32 rt_on, rt_count;
    u64 dack_due;
    u32 dack_pending, ack_now, segs_unacked;
    u64 tw_end, fw2_end;
    u64 probe_due;
    u32 probe_on, abort_requested, error;
    // alignas(16) starts snd_ring on a 16-byte boundary, and rcv_ring follows 65536 bytes later,
    // so it is 16-byte aligned as well.
    alignas(16) u8 snd_ring[tcp::SND_RING];
    u8 rcv_ring[tcp::RCV_RING];
};

// Everything needed to build one reset apart from any connection: both endpoints, seq, ack and the
// flag byte, in the same set of values that queue_rst takes.
struct tcp_rst_entry {
    u32 local_ip, peer_ip;
    u16 local_port, peer_port;
    u32 seq, ack;
    u8 flags;
};

struct tcp_globals {
    u64 cursor;
    u64 iss_rand;
    u32 ip_id;
    u64 rst_count;
    // Holds at most RST_MAX entries, with rst_count beside it.
    tcp_rst_entry rst_queue[tcp::RST_MAX];
    u64 tcp_counter[tcp::COUNTERS];
    u32 seen;
    u32 forced_iss;
    u64 time_wait;
    u64 rto_min;
    u32 no_rexmit;
    u32 wscale_on, ts_on, sack_on;
    u64 seed;
};

// Most functions below take this block. The helpers that take a tcp_connection* instead work on
// one element of conn.
struct tcp_block {
    tcp_connection conn[tcp::CONNS];
    tcp_globals g;
};

namespace tcp {

// A received segment as input sees it.
struct Seg {
    // hlen counts from h to the segment's end, so it takes in the TCP header and its options as
    // well as the payload.
    const u8* ip;    // the IPv4 packet
    const u8* h;     // the TCP header
    u64 hlen;        // bytes from h to the end of the segment
    const u8* data;  // the payload
    // Payload length in bytes from data on. When the payload runs to the end of the segment, the
    // header length is hlen - plen.
    u64 plen;
};

void tcp_init(tcp_block* t, u64 seed);
i32 tcp_listen(tcp_block* t, u32 ip, u16 port);
i32 tcp_accept(tcp_block* t, i32 l);
i32 tcp_connect(tcp_block* t, u32 lip, u16 lport, u32 pip, u16 pport, u64 now);
u64 tcp_send(tcp_block* t, i32 i, const u8* data, u64 len);
u64 tcp_recv(tcp_block* t, i32 i, u8* buf, u64 cap);
void tcp_close(tcp_block* t, i32 i);
void tcp_abort(tcp_block* t, i32 i);
void tcp_release(tcp_block* t, i32 i);
u64 tcp_readable(tcp_block* t, i32 i);
u64 tcp_writable(tcp_block* t, i32 i);
u32 tcp_state(tcp_block* t, i32 i);
u32 tcp_error(tcp_block* t, i32 i);
u32 tcp_peer_ip(tcp_block* t, i32 i);
u16 tcp_peer_port(tcp_block* t, i32 i);
u16 tcp_local_port(tcp_block* t, i32 i);
void tcp_set_nodelay(tcp_block* t, i32 i, bool on);
void tcp_set_wscale(tcp_block* t, u64 v);
void tcp_set_ts(tcp_block* t, u64 v);
void tcp_set_sack(tcp_block* t, u64 v);
void tcp_set_time_wait(tcp_block* t, u64 us);
void tcp_set_rto_min(tcp_block* t, u64 us);
void tcp_set_no_rexmit(tcp_block* t, bool on);
void tcp_force_iss(tcp_block* t, u32 v);
u32 tcp_seen(tcp_block* t);

// Input.
void tcp_input(tcp_block* t, const u8* packet, u64 len, u64 now);
u64 tcp_icmp_toobig(tcp_block* t, u32 lip, u16 lport, u32 pip, u16 pport, u64 mtu);
i32 find_conn(tcp_block* t, u32 lip, u16 lport, u32 pip, u16 pport);
i32 find_listener(tcp_block* t, u32 lip, u16 lport);
bool acceptable(tcp_connection* c, u32 seq, u64 seglen);
void take_data(tcp_block* t, tcp_connection* c, u32 seq, const u8* data, u64 len);
u64 ooo_add(tcp_connection* c, u32 start, u32 end);
void ooo_flush(tcp_connection* c);
void queue_rst(tcp_block* t, u32 lip, u16 lport, u32 pip, u16 pport, u32 seq, u32 ack, u8 flags);
void dead(tcp_connection* c, u32 e);
void kill(tcp_connection* c, u32 e);

// Output.
u64 tcp_pull(tcp_block* t, u8* buf, u64 cap, u64 now, u32* hop);
u64 emit(tcp_block* t, u64 i, u8* buf, u64 cap, u64 now, u32* hop);
u64 seg_build(tcp_block* t, tcp_connection* c, u8* buf, u64 cap, u64 flags, u32 seq, u64 len, bool with_mss,
              u64 now);
u64 rst_build(tcp_block* t, u8* buf, u64 cap, const tcp_rst_entry& e, u32* hop);
// ts_now takes the block as well as now, so its result can depend on block state and not only on
// the time.
u32 ts_now(tcp_block* t, u64 now);
bool sack_covered(tcp_connection* c, u32 seq);
u32 sack_skip(tcp_connection* c, u32 seq);

// Timers, RTT and counters.
void tcp_timers(tcp_block* t, u64 now);
u64 rto_of(tcp_block* t, tcp_connection* c);
void arm_rt(tcp_block* t, tcp_connection* c, u64 now);
void rtt_update(tcp_block* t, tcp_connection* c, u64 r);
// Takes no block or connection, only two times on the now scale.
u64 rtt_sample(u64 now, u64 sent);
void bump(tcp_block* t, u64 index);
u64 tcp_stat(tcp_block* t, u64 index);
u64 tcp_dbg(tcp_block* t, i32 i, u64 sel);

// Inside.
tcp_connection* tcb(tcp_block* t, u64 i);
void clear(tcp_connection* c);
void setst(tcp_block* t, tcp_connection* c, u32 s);
i32 tcp_free_slot(tcp_block* t);
u32 new_iss(tcp_block* t);
u64 rcv_free(const tcp_connection* c);
u64 rcv_avail(const tcp_connection* c);
u64 rcv_window(const tcp_connection* c);
u64 rcv_window_field(const tcp_connection* c);

}  // namespace tcp
