/*
 * Runs a TCP endpoint over a fixed table of connection slots, each with its own send and receive
 * rings indexed by sequence number modulo the ring size. tcp_input checks a raw IPv4 packet's
 * lengths and TCP checksum, then hands the segment to the matching connection's step, to a
 * listener's listen_step, or to reject, which queues a reset. Output is pulled: tcp_pull first
 * drains queued resets, then walks the slots round-robin from a cursor, and emit picks at most one
 * segment per call (abort RST, SYN, SYN-ACK, TIME_WAIT ACK, or data_path's probe, data, FIN or
 * ACK). The retransmit, delayed-ACK and probe deadlines are checked inside emit and data_path,
 * while tcp_timers must be called to expire TIME_WAIT and FIN_WAIT_2. tcp_init must run first;
 * tcp_globals holds the counters, the reset queue, the ISS generator and the option switches.
 */
#include "lib/net/tcp.hpp"

#include <stddef.h>

#include "kernel/lib/checked.hpp"
#include "lib/net/wire.hpp"

namespace tcp {

namespace {

// Delay before a lone ACK for received data goes out; a second unacknowledged data segment forces
// the ACK at once instead.
constexpr u64 DACK_DELAY = 200 * MS;
// Zero-window probing: the first call that sees a closed window only arms the probe PROBE_FIRST
// ahead, and each probe sent re-arms it PROBE_NEXT ahead.
constexpr u64 PROBE_FIRST = 200 * MS, PROBE_NEXT = 400 * MS;
// How long FIN_WAIT_2 may last before tcp_timers kills the slot with E_TIMEOUT.
constexpr u64 FW2_WAIT = 60 * SEC;
// A timestamp older than ts_recent is rejected only while ts_recent was refreshed less than this
// long ago; after that the old value no longer counts.
constexpr u64 PAWS_IDLE = 86400 * SEC;
// rt_count above this ends the connection, so the 13th timeout in a row without a new ACK (new_ack
// resets the count) gives E_TIMEOUT.
constexpr u64 MAX_RETRIES = 12;
// Upper bound on cwnd, applied where new_ack grows it.
constexpr u64 CWND_CAP = 1048576;
// A peer MSS is taken only inside [MIN_MSS, DEFAULT_MSS]; clear sets DEFAULT_MSS otherwise.
constexpr u64 DEFAULT_MSS = 1460, MIN_MSS = 536;

// Sequence arithmetic wraps modulo 2^32 on purpose.
u32 sadd(u32 a, u64 b) { return wrap_add<u32>(a, trunc<u32>(b)); }
// Forward distance from b to a modulo 2^32, e.g. sdiff(5, 0xFFFFFFFE) is 7.
u32 sdiff(u32 a, u32 b) { return wrap_sub<u32>(a, b); }
// Deadlines saturate so a clock near its end never wraps them to the past.
u64 later(u64 now, u64 d) {
    u64 r;
    return add_ok<u64>(now, d, &r) ? r : ~0ull;
}

u64 umin(u64 a, u64 b) { return a < b ? a : b; }
u32 u32min(u32 a, u32 b) { return a < b ? a : b; }
u32 u32max(u32 a, u32 b) { return a > b ? a : b; }

// A slot counts as live once listen, connect or listen_step set used; clear resets it.
bool live(const tcp_connection* c) { return c->used != 0; }

// Clamps into [rto_min, MAX_RTO]; rto_min is applied first, so MAX_RTO wins if the two ever cross.
u64 bound_rto(const tcp_block* t, u64 v) {
    if (v < t->g.rto_min) v = t->g.rto_min;
    return v > MAX_RTO ? MAX_RTO : v;
}

// Keeps srtt and rttvar no larger than MAX_RTO before they feed srtt + 4 * rttvar.
void clamp_rtt(tcp_connection* c) {
    if (c->srtt > MAX_RTO) c->srtt = MAX_RTO;
    if (c->rttvar > MAX_RTO) c->rttvar = MAX_RTO;
}

// Only one segment is timed at a time: a running sample is kept, and the sample ends when an ACK
// reaches rtt_seq, which callers pass as snd_nxt after sending.
void start_rtt(tcp_connection* c, u32 seq, u64 now) {
    if (c->rtt_on) return;
    c->rtt_on = 1;
    c->rtt_seq = seq;
    c->rtt_time = now;
}

// Splits the copy at the ring's end: if the position is 10 bytes before the end and n is 30, 10
// bytes go there and 20 to the ring's start. tcp_send keeps n within the free space.
void snd_put(tcp_connection* c, u32 seq, const u8* src, u64 n) {
    for (u64 k = 0; k < n;) {
        u64 at = sadd(seq, k) % SND_RING, run = umin(n - k, SND_RING - at);
        wire::copy(c->snd_ring + at, src + k, run);
        k += run;
    }
}

// Copies n bytes of the send ring from seq on and gives their sum16, as
// summed from the first of them: a run that starts at an odd offset (after
// the ring's wrap) has its sum swapped.
u64 snd_get(const tcp_connection* c, u32 seq, u8* dst, u64 n) {
    u64 sum = 0;
    for (u64 k = 0; k < n;) {
        u64 at = sadd(seq, k) % SND_RING, run = umin(n - k, SND_RING - at);
        u64 part = wire::copy_sum16(dst + k, c->snd_ring + at, run);
        sum += (k & 1) != 0 ? wire::swap_sum(part) : part;
        k += run;
    }
    return sum;
}

// take_data limits the length to the space before rcv_read + RCV_RING, so unread bytes are never
// overwritten here.
void rcv_put(tcp_connection* c, u32 seq, const u8* src, u64 n) {
    for (u64 k = 0; k < n;) {
        u64 at = sadd(seq, k) % RCV_RING, run = umin(n - k, RCV_RING - at);
        wire::copy(c->rcv_ring + at, src + k, run);
        k += run;
    }
}

// Copies out without moving rcv_read; tcp_recv advances it afterwards.
void rcv_get(const tcp_connection* c, u32 seq, u8* dst, u64 n) {
    for (u64 k = 0; k < n;) {
        u64 at = sadd(seq, k) % RCV_RING, run = umin(n - k, RCV_RING - at);
        wire::copy(dst + k, c->rcv_ring + at, run);
        k += run;
    }
}

// Handle lookup that returns null outside [0, CONNS), unlike tcb, which wraps the index; liveness
// is left to the caller.
tcp_connection* at(tcp_block* t, i32 i) {
    if (i < 0 || static_cast<u64>(i) >= CONNS) return nullptr;
    return &t->conn[i];
}

// Any option value outside [MIN_MSS, DEFAULT_MSS] yields 0, and callers then keep the mss they
// already have.
u64 peer_mss(const Seg& s) {
    u64 m = wire::tcp_mss_option(s.h, s.hlen);
    return m >= MIN_MSS && m <= DEFAULT_MSS ? m : 0;
}

// Called whenever a segment carrying an ACK goes out, because that segment acknowledges everything
// up to rcv_nxt.
void stop_acks(tcp_connection* c) {
    c->ack_now = 0;
    c->dack_pending = 0;
    c->segs_unacked = 0;
}

// snd_max is the highest sequence ever sent, so a go-back that lowers snd_nxt leaves it in place.
void advance_nxt(tcp_connection* c, u32 seq) {
    c->snd_nxt = seq;
    if (wire::seq_lt(c->snd_max, seq)) c->snd_max = seq;
}

// Moves the state on once our FIN is out; in any other state (for instance a FIN resent in
// FIN_WAIT_1) the state stays.
void advance_fin_state(tcp_block* t, tcp_connection* c) {
    if (c->state == ESTABLISHED || c->state == SYN_RECEIVED)
        setst(t, c, FIN_WAIT_1);
    else if (c->state == CLOSE_WAIT)
        setst(t, c, LAST_ACK);
}

// Records what the peer's SYN offered, and only the options enabled locally; a shift of 255 means
// no window scale option was found. rcv_ws is left for opt_arm.
void opt_peer(tcp_block* t, tcp_connection* c, const Seg& s, u64 now) {
    u64 shift = wire::tcp_wscale_option(s.h, s.hlen);
    if (t->g.wscale_on == 1 && shift != 255) {
        c->ws_ok = 1;
        c->snd_ws = trunc<u32>(shift);
    }
    u32 tsval = 0, tsecr = 0;
    if (t->g.ts_on == 1 && wire::tcp_ts_option(s.h, s.hlen, &tsval, &tsecr)) {
        c->ts_ok = 1;
        c->ts_recent = tsval;
        c->ts_recent_age = now;
    }
    if (t->g.sack_on == 1 && wire::tcp_sackok_option(s.h, s.hlen)) c->sack_ok = 1;
}

// Scaling applies only when the peer offered it; our shift is fixed at 2, the same shift seg_build
// writes in the SYN's option, and without it both shifts go to 0 so windows are used raw.
void opt_arm(tcp_connection* c) {
    if (c->ws_ok) {
        c->rcv_ws = 2;
    } else {
        c->snd_ws = 0;
        c->rcv_ws = 0;
    }
}

// Window field shifted by the peer's scale, e.g. a field of 1000 with snd_ws 7 gives 128000.
u32 scaled_wnd(const tcp_connection* c, const Seg& s) { return static_cast<u32>(wire::tcp_wnd(s.h)) << c->snd_ws; }

// Answers a segment no connection or listener takes; an RST is never answered. With an ACK the
// reset takes that ACK as its sequence; without one it acknowledges seq plus length, SYN and FIN
// counting one each, so a bare SYN at 100 gets ack 101.
void reject(tcp_block* t, const Seg& s) {
    u64 f = wire::tcp_flags(s.h);
    if (f & wire::TCP_RST) return;
    u32 lip = wire::ip_dst(s.ip), pip = wire::ip_src(s.ip);
    u16 lport = wire::tcp_dport(s.h), pport = wire::tcp_sport(s.h);
    if (f & wire::TCP_ACK) {
        queue_rst(t, lip, lport, pip, pport, wire::tcp_ack(s.h), 0, wire::TCP_RST);
        return;
    }
    u64 len = s.plen + ((f & wire::TCP_SYN) ? 1 : 0) + ((f & wire::TCP_FIN) ? 1 : 0);
    queue_rst(t, lip, lport, pip, pport, 0, sadd(wire::tcp_seq(s.h), len), wire::TCP_RST | wire::TCP_ACK);
}

void own_rst(tcp_block* t, const tcp_connection* c, u32 seq) {
    queue_rst(t, c->local_ip, c->local_port, c->peer_ip, c->peer_port, seq, 0, wire::TCP_RST);
}

// Passive open: RSTs are ignored, ACKs answered with a reset, anything but a SYN dropped, and a
// SYN with no free slot dropped silently. The new child is SYN_RECEIVED with snd_nxt at iss, which
// makes emit send the SYN-ACK; snd_end is iss + 1 because the SYN takes one sequence number.
void listen_step(tcp_block* t, i32 l, const Seg& s, u64 now) {
    u64 f = wire::tcp_flags(s.h);
    if (f & wire::TCP_RST) return;
    if (f & wire::TCP_ACK) {
        reject(t, s);
        return;
    }
    if (!(f & wire::TCP_SYN)) return;
    i32 slot = tcp_free_slot(t);
    if (slot < 0) return;
    tcp_connection* c = &t->conn[slot];
    clear(c);
    c->used = 1;
    setst(t, c, SYN_RECEIVED);
    c->listener = l;
    c->local_ip = wire::ip_dst(s.ip);
    c->peer_ip = wire::ip_src(s.ip);
    c->local_port = wire::tcp_dport(s.h);
    c->peer_port = wire::tcp_sport(s.h);
    u32 seq = wire::tcp_seq(s.h);
    c->irs = seq;
    c->rcv_nxt = c->rcv_read = sadd(seq, 1);
    u32 iss = new_iss(t);
    c->iss = c->snd_una = c->snd_nxt = c->snd_max = iss;
    c->snd_end = sadd(iss, 1);
    // The SYN's window is never scaled; the scaled value replaces it when the connection is
    // established.
    c->snd_wnd = wire::tcp_wnd(s.h);
    c->snd_wl1 = seq;
    c->snd_wl2 = iss;
    u64 m = peer_mss(s);
    if (m) c->mss = trunc<u32>(m);
    c->cwnd = 10 * c->mss;
    opt_peer(t, c, s, now);
    // If the SYN-ACK goes unanswered, retransmit_timeout moves snd_nxt back to iss and emit sends
    // it again.
    arm_rt(t, c, now);
}

// Handles the reply to our SYN. An ACK must cover the SYN (iss < ack <= snd_max), or a reset with
// seq = ack goes out. An RST counts only with an acceptable ACK and ends the connection with
// E_REFUSED. SYN+ACK establishes; a bare SYN is a simultaneous open that returns to SYN_RECEIVED
// and resends from iss as a SYN-ACK.
void syn_sent_step(tcp_block* t, tcp_connection* c, const Seg& s, u64 now) {
    u64 f = wire::tcp_flags(s.h);
    u32 ack = wire::tcp_ack(s.h), seq = wire::tcp_seq(s.h);
    bool has_ack = (f & wire::TCP_ACK) != 0;
    bool ack_ok = has_ack && wire::seq_lt(c->iss, ack) && wire::seq_le(ack, c->snd_max);
    if (has_ack && !ack_ok) {
        bump(t, BAD_ACK);
        if (!(f & wire::TCP_RST)) own_rst(t, c, ack);
        return;
    }
    if (f & wire::TCP_RST) {
        if (ack_ok) dead(c, E_REFUSED);
        return;
    }
    if (!(f & wire::TCP_SYN)) return;
    c->irs = seq;
    c->rcv_nxt = c->rcv_read = sadd(seq, 1);
    c->snd_wnd = wire::tcp_wnd(s.h);
    c->snd_wl1 = seq;
    u64 m = peer_mss(s);
    if (m) c->mss = trunc<u32>(m);
    opt_peer(t, c, s, now);
    if (ack_ok) {
        // snd_una is set directly, so cwnd is not grown by this ACK as new_ack would do.
        c->snd_una = c->snd_wl2 = ack;
        setst(t, c, ESTABLISHED);
        opt_arm(c);
        c->snd_wnd = scaled_wnd(c, s);
        c->cwnd = 10 * c->mss;
        // The SYN is acknowledged and nothing else is outstanding, so the timer stops, and ack_now
        // makes data_path acknowledge the peer's SYN.
        c->rt_on = 0;
        if (c->rtt_on && wire::seq_ge(ack, c->rtt_seq)) {
            c->rtt_on = 0;
            rtt_update(t, c, rtt_sample(now, c->rtt_time));
        }
        c->ack_now = 1;
        return;
    }
    setst(t, c, SYN_RECEIVED);
    c->snd_nxt = c->iss;
    c->ack_now = 1;
    arm_rt(t, c, now);
}

// Drops peer SACK blocks ending at or below snd_una and compacts the rest in place, keeping their
// order.
void sack_prune(tcp_connection* c) {
    u64 k = 0;
    for (u64 j = 0; j < c->sack_count; ++j) {
        if (wire::seq_le(c->sack_end[j], c->snd_una)) continue;
        c->sack_start[k] = c->sack_start[j];
        c->sack_end[k] = c->sack_end[j];
        ++k;
    }
    c->sack_count = k;
}

// Handles an ACK past snd_una. Below ssthresh cwnd grows by min(acked, mss); above, by
// mss*mss/cwnd and at least 1, e.g. mss 1460 and cwnd 14600 give 146. The RTO is rebuilt from srtt
// and rttvar, which also undoes any timeout backoff, and the timer runs on only while data is
// still outstanding.
void new_ack(tcp_block* t, tcp_connection* c, u32 ack, u64 now) {
    u32 acked = sdiff(ack, c->snd_una);
    c->snd_una = ack;
    c->dupacks = 0;
    sack_prune(c);
    if (wire::seq_ge(ack, c->recover)) c->in_recovery = 0;
    // After a go-back snd_nxt can lie below the new ACK; moving it up keeps acknowledged bytes
    // from being sent again.
    if (wire::seq_lt(c->snd_nxt, c->snd_una)) c->snd_nxt = c->snd_una;
    if (c->rtt_on && wire::seq_ge(ack, c->rtt_seq)) {
        c->rtt_on = 0;
        rtt_update(t, c, rtt_sample(now, c->rtt_time));
    }
    u64 cw = c->cwnd;
    if (cw < c->ssthresh) {
        cw += umin(acked, c->mss);
    } else {
        u64 base = cw > 0 ? cw : 1;
        u64 inc = static_cast<u64>(c->mss) * c->mss / base;
        cw += inc > 0 ? inc : 1;
    }
    c->cwnd = trunc<u32>(umin(cw, CWND_CAP));
    c->rt_count = 0;
    clamp_rtt(c);
    c->rto = bound_rto(t, c->srtt + 4 * c->rttvar);
    if (wire::seq_lt(c->snd_una, c->snd_max))
        arm_rt(t, c, now);
    else
        c->rt_on = 0;
}

// The third duplicate starts fast retransmit; later ones are only counted. ssthresh is max(flight
// / 2, 2 * mss), e.g. 20000 bytes in flight with mss 1460 give 10000 and cwnd 14380. Sending goes
// back to snd_una, timing stops so resent data gives no RTT sample, and fin_sent is cleared so the
// FIN is sent again.
void dup_ack(tcp_block* t, tcp_connection* c, u64 now) {
    ++c->dupacks;
    bump(t, DUP_ACKS);
    if (c->dupacks != 3 || t->g.no_rexmit != 0) return;
    c->ssthresh = u32max(sdiff(c->snd_max, c->snd_una) / 2, 2 * c->mss);
    c->snd_nxt = c->snd_una;
    c->fin_sent = 0;
    c->in_recovery = 1;
    c->recover = c->snd_max;
    c->cwnd = c->ssthresh + 3 * c->mss;
    c->rtt_on = 0;
    bump(t, FAST_REX);
    arm_rt(t, c, now);
}

// The slot stays until tcp_timers passes tw_end, set from the configurable time_wait; nothing is
// retransmitted meanwhile.
void enter_time_wait(tcp_block* t, tcp_connection* c, u64 now) {
    setst(t, c, TIME_WAIT);
    c->tw_end = later(now, t->g.time_wait);
    c->rt_on = 0;
}

// Input for every state past LISTEN, in this order: SYN_SENT apart, repeated SYN, PAWS, window
// check, ts_recent, RST, stray SYN, ACK, send window, FIN acknowledgement, data, FIN. Each early
// return keeps the later steps from acting on a segment an earlier check refused.
void step(tcp_block* t, i32 i, const Seg& s, u64 now) {
    tcp_connection* c = &t->conn[i];
    u64 f = wire::tcp_flags(s.h);
    u32 seq = wire::tcp_seq(s.h), ack = wire::tcp_ack(s.h);
    if (c->state == CLOSED) return;
    if (c->state == SYN_SENT) {
        syn_sent_step(t, c, s, now);
        return;
    }
    // The peer repeated its SYN without an ACK; resetting snd_nxt to iss makes emit send the
    // SYN-ACK again.
    if (c->state == SYN_RECEIVED && (f & (wire::TCP_SYN | wire::TCP_ACK)) == wire::TCP_SYN && seq == c->irs) {
        c->snd_nxt = c->iss;
        return;
    }
    // SYN and FIN each take one sequence number, so a FIN with 10 bytes has a length of 11.
    u64 seglen = s.plen + ((f & wire::TCP_SYN) ? 1 : 0) + ((f & wire::TCP_FIN) ? 1 : 0);
    u32 tsval = 0, tsecr = 0;
    bool has_ts = c->ts_ok && wire::tcp_ts_option(s.h, s.hlen, &tsval, &tsecr);
    // PAWS: a segment whose timestamp is older than ts_recent is dropped with an ACK, unless it is
    // an RST or ts_recent has gone stale.
    if (has_ts && !(f & wire::TCP_RST) && wire::seq_lt(tsval, c->ts_recent) &&
        (now < c->ts_recent_age || now - c->ts_recent_age < PAWS_IDLE)) {
        bump(t, PAWS);
        c->ack_now = 1;
        return;
    }
    // An out-of-window segment gets an ACK so the peer can resync; an out-of-window RST gets
    // nothing.
    if (!acceptable(c, seq, seglen)) {
        bump(t, UNACCEPTABLE);
        if (!(f & wire::TCP_RST)) c->ack_now = 1;
        return;
    }
    // Only segments starting at or before rcv_nxt refresh ts_recent, so an out-of-order segment's
    // timestamp is not echoed.
    if (has_ts && wire::seq_le(seq, c->rcv_nxt) && wire::seq_ge(tsval, c->ts_recent)) {
        c->ts_recent = tsval;
        c->ts_recent_age = now;
    }
    // dead keeps an owned slot CLOSED so its user can read E_RESET, and frees an unowned one.
    if (f & wire::TCP_RST) {
        dead(c, E_RESET);
        return;
    }
    // A SYN with another initial sequence in a synchronized state ends the connection with a
    // reset.
    if ((f & wire::TCP_SYN) && seq != c->irs) {
        own_rst(t, c, c->snd_nxt);
        dead(c, E_RESET);
        return;
    }
    // Past here everything, payload and FIN included, is taken only from segments with an ACK.
    if (!(f & wire::TCP_ACK)) return;
    // Blocks from this segment replace earlier ones wholesale; a segment without blocks leaves the
    // old set as it was.
    if (c->sack_ok) {
        u32 l[SACK_MAX], r[SACK_MAX];
        u64 n = wire::tcp_sack_blocks(s.h, s.hlen, l, r, SACK_MAX);
        if (n > 0) {
            for (u64 k = 0; k < n; ++k) {
                c->sack_start[k] = l[k];
                c->sack_end[k] = r[k];
            }
            c->sack_count = n;
            bump(t, SACK_RX);
        }
    }
    // The ACK that completes a passive open must cover our SYN, otherwise a reset goes out and the
    // slot stays SYN_RECEIVED. After establishing, the same ACK goes on into new_ack below.
    if (c->state == SYN_RECEIVED) {
        if (!(wire::seq_lt(c->snd_una, ack) && wire::seq_le(ack, c->snd_max))) {
            bump(t, BAD_ACK);
            own_rst(t, c, ack);
            return;
        }
        setst(t, c, ESTABLISHED);
        opt_arm(c);
        c->snd_wnd = scaled_wnd(c, s);
        c->snd_wl1 = seq;
        c->snd_wl2 = ack;
        c->cwnd = 10 * c->mss;
    }
    // An ACK for data never sent is answered and the segment dropped.
    if (wire::seq_gt(ack, c->snd_max)) {
        bump(t, BAD_ACK);
        c->ack_now = 1;
        return;
    }
    // A duplicate needs the same ACK as snd_una, no payload, no SYN or FIN, a window no larger
    // than before, and data outstanding.
    if (wire::seq_le(ack, c->snd_una)) {
        if (ack == c->snd_una && s.plen == 0 && !(f & (wire::TCP_SYN | wire::TCP_FIN)) &&
            scaled_wnd(c, s) <= c->snd_wnd && wire::seq_lt(c->snd_una, c->snd_max))
            dup_ack(t, c, now);
    } else {
        new_ack(t, c, ack, now);
    }
    // The window is taken only from a segment newer than the last one used: a higher seq, or the
    // same seq with an ACK no older. A nonzero window ends probing.
    if (wire::seq_lt(c->snd_wl1, seq) || (c->snd_wl1 == seq && wire::seq_le(c->snd_wl2, ack))) {
        c->snd_wnd = scaled_wnd(c, s);
        c->snd_wl1 = seq;
        c->snd_wl2 = ack;
        if (c->snd_wnd != 0) c->probe_on = 0;
    }
    // SND.UNA only passes snd_end once the FIN went out, so that alone tells
    // the FIN was taken, also when a timeout has since cleared fin_sent.
    if (c->close_requested && wire::seq_gt(c->snd_una, c->snd_end)) {
        // Marks the FIN as sent so data_path sends no other. In LAST_ACK the slot is freed at
        // once, owned or not.
        c->fin_sent = 1;
        if (c->state == FIN_WAIT_1) {
            setst(t, c, FIN_WAIT_2);
            c->fw2_end = later(now, FW2_WAIT);
        } else if (c->state == CLOSING) {
            enter_time_wait(t, c, now);
        } else if (c->state == LAST_ACK) {
            clear(c);
            return;
        }
    }
    // Payload is taken while our receive side is open. The first unacknowledged segment arms the
    // delayed ACK, the second forces one, so two full segments in a row get one ACK.
    if (s.plen > 0 && (c->state == ESTABLISHED || c->state == FIN_WAIT_1 || c->state == FIN_WAIT_2)) {
        take_data(t, c, seq, s.data, s.plen);
        ++c->segs_unacked;
        if (c->segs_unacked == 1 && !c->dack_pending && !c->ack_now) {
            c->dack_pending = 1;
            c->dack_due = later(now, DACK_DELAY);
        } else if (c->segs_unacked >= 2) {
            c->ack_now = 1;
        }
    }
    // The FIN counts only when it directly follows in-order data once take_data has run; a FIN
    // after a gap is dropped and must come again. fin_seq marks where readable data ends.
    if ((f & wire::TCP_FIN) && sadd(seq, s.plen) == c->rcv_nxt) {
        c->fin_seq = c->rcv_nxt;
        c->rcv_nxt = sadd(c->rcv_nxt, 1);
        c->fin_received = 1;
        c->ack_now = 1;
        if (c->state == ESTABLISHED)
            setst(t, c, CLOSE_WAIT);
        else if (c->state == FIN_WAIT_1)
            setst(t, c, CLOSING);
        else if (c->state == FIN_WAIT_2 || c->state == TIME_WAIT)
            enter_time_wait(t, c, now);
    }
    // Every segment TIME_WAIT accepts is answered, since emit sends an ACK there only when ack_now
    // is set.
    if (c->state == TIME_WAIT) c->ack_now = 1;
}

// Returns false only when the connection died from too many timeouts. Otherwise rto doubles up to
// MAX_RTO, ssthresh falls as in fast retransmit, cwnd drops to one mss and sending goes back to
// snd_una. With no_rexmit the timer just stops and nothing is resent.
bool retransmit_timeout(tcp_block* t, tcp_connection* c, u64 now) {
    ++c->rt_count;
    if (c->rt_count > MAX_RETRIES) {
        dead(c, E_TIMEOUT);
        return false;
    }
    c->rto = umin(c->rto * 2, MAX_RTO);
    c->rtt_on = 0;
    c->ssthresh = u32max(sdiff(c->snd_max, c->snd_una) / 2, 2 * c->mss);
    c->cwnd = c->mss;
    c->dupacks = 0;
    if (t->g.no_rexmit == 1) {
        c->rt_on = 0;
        return true;
    }
    c->snd_nxt = c->snd_una;
    c->fin_sent = 0;
    bump(t, REXMIT);
    arm_rt(t, c, now);
    return true;
}

// Chooses one segment for a synchronized connection. limit = snd_una + min(snd_wnd, cwnd) is the
// right edge of what may be sent, and waiting counts queued bytes from snd_nxt to snd_end.
u64 data_path(tcp_block* t, tcp_connection* c, u8* buf, u64 cap, u64 now) {
    u32 limit = sadd(c->snd_una, u32min(c->snd_wnd, c->cwnd));
    auto waiting = [c] { return wire::seq_lt(c->snd_nxt, c->snd_end) ? sdiff(c->snd_end, c->snd_nxt) : 0u; };
    u64 avail = waiting();
    // Zero-window probe: one byte past the window moves snd_max but not snd_nxt, so that byte is
    // sent again as normal data once the window opens.
    if (c->snd_wnd == 0 && avail > 0) {
        if (!c->probe_on) {
            c->probe_on = 1;
            c->probe_due = later(now, PROBE_FIRST);
        } else if (c->probe_due <= now) {
            c->probe_due = later(now, PROBE_NEXT);
            bump(t, PROBES);
            u64 n = seg_build(t, c, buf, cap, wire::TCP_ACK, c->snd_nxt, 1, false, now);
            u32 end = sadd(c->snd_nxt, 1);
            if (wire::seq_lt(c->snd_max, end)) c->snd_max = end;
            return n;
        }
    }
    // In recovery, snd_nxt jumps over up to five ranges the peer has SACKed, stopping once a jump
    // fails to move it forward.
    if (c->sack_ok && c->sack_count > 0 && c->in_recovery && wire::seq_lt(c->snd_nxt, c->snd_max)) {
        for (u64 k = 0; k < 5 && sack_covered(c, c->snd_nxt) && wire::seq_lt(c->snd_nxt, c->snd_max); ++k) {
            u32 nx = sack_skip(c, c->snd_nxt);
            if (wire::seq_gt(nx, c->snd_max)) nx = c->snd_max;
            if (!wire::seq_gt(nx, c->snd_nxt)) break;
            c->snd_nxt = nx;
            bump(t, SACK_REX);
        }
        avail = waiting();
    }
    // Largest payload: the mss less the 12-byte timestamp option when timestamps are used, and at
    // least 1.
    u64 s = c->ts_ok ? (c->mss > 12 ? c->mss - 12 : 1) : (c->mss > 0 ? c->mss : 1);
    u64 len = 0;
    // The segment is bounded by queued bytes, window room and s, then cut at the start of any SACK
    // block inside it: snd_nxt 1000, len 1448 and a block at 1500 leave 500.
    if (wire::seq_lt(c->snd_nxt, limit) && avail > 0) {
        len = umin(umin(avail, sdiff(limit, c->snd_nxt)), s);
        if (c->sack_ok)
            for (u64 k = 0; k < c->sack_count; ++k)
                if (wire::seq_gt(c->sack_start[k], c->snd_nxt) &&
                    wire::seq_lt(c->sack_start[k], sadd(c->snd_nxt, len)))
                    len = sdiff(c->sack_start[k], c->snd_nxt);
    }
    // Only new data waits for the ACK: a retransmission starts at SND.UNA
    // and would otherwise wait for an ACK that never comes.
    if (len < s && !c->nodelay && wire::seq_lt(c->snd_una, c->snd_nxt) &&
        !(c->close_requested && sadd(c->snd_nxt, len) == c->snd_end))
        len = 0;
    // With no payload the choice is a lone FIN when close was asked for and all data is out, else
    // an ACK that is due, else nothing.
    if (len == 0) {
        if (c->close_requested && !c->fin_sent && c->snd_nxt == c->snd_end) {
            u64 n = seg_build(t, c, buf, cap, wire::TCP_FIN | wire::TCP_ACK, c->snd_nxt, 0, false, now);
            if (n == 0) return 0;
            c->fin_sent = 1;
            advance_nxt(c, sadd(c->snd_nxt, 1));
            advance_fin_state(t, c);
            // Timing is measured to the sequence after the FIN, so the sample ends when the FIN is
            // acknowledged.
            start_rtt(c, c->snd_nxt, now);
            arm_rt(t, c, now);
            stop_acks(c);
            return n;
        }
        if (c->ack_now || (c->dack_pending && c->dack_due <= now)) {
            // A bare ACK names the highest sequence number sent: after a
            // go-back SND.NXT lies below what the peer already holds, and an
            // ACK sent from there would be thrown away as old.
            u64 n = seg_build(t, c, buf, cap, wire::TCP_ACK, c->snd_max, 0, false, now);
            if (n == 0) return 0;
            // DACK_FIRED counts only ACKs sent because the delay ran out.
            if (!c->ack_now) bump(t, DACK_FIRED);
            stop_acks(c);
            return n;
        }
        return 0;
    }
    // A payload segment carries PSH when it empties the queue, and the FIN as well when close was
    // asked for and the FIN still fits within limit.
    u32 end = sadd(c->snd_nxt, len);
    u64 flags = wire::TCP_ACK;
    bool fin = false;
    if (end == c->snd_end) {
        flags |= wire::TCP_PSH;
        if (c->close_requested && !c->fin_sent && wire::seq_le(end, limit)) {
            flags |= wire::TCP_FIN;
            fin = true;
        }
    }
    u64 n = seg_build(t, c, buf, cap, flags, c->snd_nxt, len, false, now);
    if (n == 0) return 0;
    // snd_nxt and snd_max move past the data, then past the FIN when one rides along.
    advance_nxt(c, end);
    if (fin) {
        c->fin_sent = 1;
        advance_nxt(c, sadd(end, 1));
        advance_fin_state(t, c);
    }
    start_rtt(c, c->snd_nxt, now);
    arm_rt(t, c, now);
    stop_acks(c);
    return n;
}

}  // namespace

// ---- table and user operations ----

tcp_connection* tcb(tcp_block* t, u64 i) { return &t->conn[i % CONNS]; }

// Zeroes every field laid out before snd_ring, leaving the ring bytes as they are, then sets the
// defaults: no listener, mss 1460, cwnd 14600, ssthresh 65535 and rto one second.
void clear(tcp_connection* c) {
    wire::blank(reinterpret_cast<u8*>(c), offsetof(tcp_connection, snd_ring));
    c->listener = -1;
    c->mss = DEFAULT_MSS;
    c->cwnd = 10 * DEFAULT_MSS;
    c->ssthresh = 65535;
    c->rto = SEC;
}

// Every state ever entered is also kept as a bit in g.seen, which tcp_seen reports.
void setst(tcp_block* t, tcp_connection* c, u32 s) {
    c->state = s;
    t->g.seen |= 1u << s;
}

// Must run before any other call. It clears every slot, turns window scaling, timestamps and SACK
// on, and sets a 60 s TIME_WAIT and a 200 ms minimum RTO; the seed also offsets timestamps in
// ts_now.
void tcp_init(tcp_block* t, u64 seed) {
    for (auto& c : t->conn) clear(&c);
    tcp_globals& g = t->g;
    g.cursor = 0;
    g.iss_rand = wire::next_random(seed);
    g.ip_id = 1;
    g.rst_count = 0;
    for (auto& k : g.tcp_counter) k = 0;
    g.seen = 1;
    g.forced_iss = 0;
    g.time_wait = 60 * SEC;
    g.rto_min = 200 * MS;
    g.no_rexmit = 0;
    g.wscale_on = g.ts_on = g.sack_on = 1;
    g.seed = seed;
}

namespace {
// Bumps the slot's generation so a caller can tell a reused index from its former owner through
// tcp_gen.
i32 hand_out(tcp_block* t, u64 i) {
    t->g.gen[i] = wrap_add<u32>(t->g.gen[i], 1);
    return static_cast<i32>(i);
}
}  // namespace

// Takes the first unused slot; failing that it recycles the TIME_WAIT slot with the earliest
// tw_end, and returns -1 when there is neither.
i32 tcp_free_slot(tcp_block* t) {
    for (u64 i = 0; i < CONNS; ++i)
        if (!t->conn[i].used) return hand_out(t, i);
    i32 pick = -1;
    for (u64 i = 0; i < CONNS; ++i) {
        const tcp_connection& c = t->conn[i];
        if (c.state == TIME_WAIT && (pick < 0 || c.tw_end < t->conn[pick].tw_end)) pick = static_cast<i32>(i);
    }
    if (pick < 0) return -1;
    clear(&t->conn[pick]);
    bump(t, TW_REUSED);
    return hand_out(t, static_cast<u64>(pick));
}

// A forced ISS is used once and then dropped; since 0 means nothing is forced, 0 itself can't be
// forced. Otherwise the generator advances and bits from 24 up form the ISS.
u32 new_iss(tcp_block* t) {
    if (t->g.forced_iss != 0) {
        u32 v = t->g.forced_iss;
        t->g.forced_iss = 0;
        return v;
    }
    t->g.iss_rand = wire::next_random(t->g.iss_rand);
    return trunc<u32>(t->g.iss_rand >> 24);
}

// A local ip of 0 matches any address in find_listener; duplicates are not checked, and the lowest
// matching index wins.
i32 tcp_listen(tcp_block* t, u32 ip, u16 port) {
    i32 i = tcp_free_slot(t);
    if (i < 0) return -1;
    tcp_connection* c = &t->conn[i];
    clear(c);
    c->used = 1;
    setst(t, c, LISTEN);
    c->local_ip = ip;
    c->local_port = port;
    return i;
}

// Hands out the first child of listener l that nobody owns yet and that is ESTABLISHED or already
// CLOSE_WAIT; marking it owned means it is handed out once. Children still in SYN_RECEIVED wait.
i32 tcp_accept(tcp_block* t, i32 l) {
    for (u64 i = 0; i < CONNS; ++i) {
        tcp_connection& c = t->conn[i];
        if (c.used && c.listener == l && !c.owned && (c.state == ESTABLISHED || c.state == CLOSE_WAIT)) {
            c.owned = 1;
            return static_cast<i32>(i);
        }
    }
    return -1;
}

// The caller owns the new SYN_SENT slot; emit sends the SYN because snd_nxt is iss, and the armed
// timer resends it after a timeout.
i32 tcp_connect(tcp_block* t, u32 lip, u16 lport, u32 pip, u16 pport, u64 now) {
    i32 i = tcp_free_slot(t);
    if (i < 0) return -1;
    tcp_connection* c = &t->conn[i];
    clear(c);
    c->used = 1;
    c->owned = 1;
    setst(t, c, SYN_SENT);
    c->local_ip = lip;
    c->local_port = lport;
    c->peer_ip = pip;
    c->peer_port = pport;
    u32 iss = new_iss(t);
    c->iss = c->snd_una = c->snd_nxt = c->snd_max = iss;
    c->snd_end = sadd(iss, 1);
    c->cwnd = 10 * DEFAULT_MSS;
    arm_rt(t, c, now);
    return i;
}

// Free send space is the ring less snd_end - snd_una; until our SYN is acknowledged it takes one
// unit of that count.
u64 tcp_writable(tcp_block* t, i32 i) {
    tcp_connection* c = at(t, i);
    if (!c) return 0;
    u32 used = sdiff(c->snd_end, c->snd_una);
    return used < SND_RING ? SND_RING - used : 0;
}

// Only appends to the ring at snd_end and may take fewer than len bytes; emit sends them later.
// Nothing is accepted once close was asked for.
u64 tcp_send(tcp_block* t, i32 i, const u8* data, u64 len) {
    tcp_connection* c = at(t, i);
    if (!c || !live(c) || c->close_requested) return 0;
    if (c->state != SYN_SENT && c->state != SYN_RECEIVED && c->state != ESTABLISHED && c->state != CLOSE_WAIT)
        return 0;
    u64 n = umin(len, tcp_writable(t, i));
    if (n == 0) return 0;
    snd_put(c, c->snd_end, data, n);
    c->snd_end = sadd(c->snd_end, n);
    return n;
}

// Stops at fin_seq so the FIN's sequence number is not read as data: rcv_read 100, FIN at 150 and
// rcv_nxt 151 give 50.
u64 rcv_avail(const tcp_connection* c) {
    if (c->fin_received && wire::seq_ge(c->rcv_nxt, c->fin_seq)) return sdiff(c->fin_seq, c->rcv_read);
    return sdiff(c->rcv_nxt, c->rcv_read);
}

// Space is counted from rcv_read to rcv_nxt only; out-of-order bytes stored beyond rcv_nxt are not
// subtracted.
u64 rcv_free(const tcp_connection* c) {
    u32 held = sdiff(c->rcv_nxt, c->rcv_read);
    return held < RCV_RING ? RCV_RING - held : 0;
}

// Advertises 0 while free space is below both one mss and half the ring, so small window openings
// are not announced; otherwise at most 65535 shifted by our scale.
u64 rcv_window(const tcp_connection* c) {
    u64 f = rcv_free(c);
    if (f < c->mss && f < RCV_RING / 2) return 0;
    return umin(f, static_cast<u64>(65535) << c->rcv_ws);
}

// Value for the header's window field, e.g. a window of 100000 with rcv_ws 2 gives 25000.
u64 rcv_window_field(const tcp_connection* c) { return rcv_window(c) >> c->rcv_ws; }

u64 tcp_readable(tcp_block* t, i32 i) {
    tcp_connection* c = at(t, i);
    return c && live(c) ? rcv_avail(c) : 0;
}

// Copies from rcv_read and only then advances it; if the window had been shut and now reopens,
// ack_now sends the update at once.
u64 tcp_recv(tcp_block* t, i32 i, u8* buf, u64 cap) {
    tcp_connection* c = at(t, i);
    if (!c || !live(c)) return 0;
    u64 n = umin(rcv_avail(c), cap);
    if (n == 0) return 0;
    rcv_get(c, c->rcv_read, buf, n);
    u64 before = rcv_window(c);
    c->rcv_read = sadd(c->rcv_read, n);
    if (before == 0 && rcv_window(c) != 0) c->ack_now = 1;
    return n;
}

// LISTEN, SYN_SENT and CLOSED slots are freed at once; any other state gets close_requested, and
// data_path sends the FIN after the queued data.
void tcp_close(tcp_block* t, i32 i) {
    tcp_connection* c = at(t, i);
    if (!c || !live(c)) return;
    if (c->state == LISTEN) {
        // Children nobody accepted would otherwise outlive their listener
        // and be handed to whatever listener takes this slot next.
        for (auto& k : t->conn)
            if (k.used && k.listener == i && !k.owned) {
                k.listener = -1;
                k.abort_requested = 1;
            }
    }
    if (c->state == LISTEN || c->state == SYN_SENT || c->state == CLOSED) {
        clear(c);
        return;
    }
    c->close_requested = 1;
}

// The user closes and lets go: nobody will close the connection again, so a
// failure from now on frees its slot at once instead of keeping it CLOSED,
// and it is never handed out by accept again.
void tcp_release(tcp_block* t, i32 i) {
    // tcp_close may already have freed the slot, which is why liveness is checked again before
    // touching it.
    tcp_close(t, i);
    tcp_connection* c = at(t, i);
    if (!c || !live(c)) return;
    c->owned = 0;
    c->listener = -1;
}

// LISTEN and CLOSED slots are freed at once, a listener's unaccepted children being aborted first;
// any other state is marked so the next emit sends an RST and frees the slot.
void tcp_abort(tcp_block* t, i32 i) {
    tcp_connection* c = at(t, i);
    if (!c || !live(c)) return;
    if (c->state == LISTEN || c->state == CLOSED) {
        if (c->state == LISTEN) tcp_close(t, i);
        clear(c);
        return;
    }
    c->abort_requested = 1;
}

// A freed slot reads as CLOSED.
u32 tcp_state(tcp_block* t, i32 i) {
    tcp_connection* c = at(t, i);
    return c && live(c) ? c->state : CLOSED;
}
// There is no liveness check, so the error kill leaves on a freed slot can still be read here.
u32 tcp_error(tcp_block* t, i32 i) {
    tcp_connection* c = at(t, i);
    return c ? c->error : E_NONE;
}
// These wrap the index through tcb, so any i, negative included, reads some slot.
u32 tcp_peer_ip(tcp_block* t, i32 i) { return tcb(t, static_cast<u64>(i))->peer_ip; }
u16 tcp_peer_port(tcp_block* t, i32 i) { return tcb(t, static_cast<u64>(i))->peer_port; }
u16 tcp_local_port(tcp_block* t, i32 i) { return tcb(t, static_cast<u64>(i))->local_port; }
void tcp_set_nodelay(tcp_block* t, i32 i, bool on) {
    tcp_connection* c = at(t, i);
    if (c) c->nodelay = on ? 1 : 0;
}
void tcp_set_wscale(tcp_block* t, u64 v) { t->g.wscale_on = trunc<u32>(v); }
void tcp_set_ts(tcp_block* t, u64 v) { t->g.ts_on = trunc<u32>(v); }
void tcp_set_sack(tcp_block* t, u64 v) { t->g.sack_on = trunc<u32>(v); }
void tcp_set_time_wait(tcp_block* t, u64 us) { t->g.time_wait = us; }
void tcp_set_rto_min(tcp_block* t, u64 us) { t->g.rto_min = us; }
void tcp_set_no_rexmit(tcp_block* t, bool on) { t->g.no_rexmit = on ? 1 : 0; }
void tcp_force_iss(tcp_block* t, u32 v) { t->g.forced_iss = v; }
u32 tcp_seen(tcp_block* t) { return t->g.seen; }
// Out-of-range handles give 0.
u32 tcp_gen(tcp_block* t, i32 i) { return i >= 0 && static_cast<u64>(i) < CONNS ? t->g.gen[i] : 0; }

// ---- input ----

i32 find_conn(tcp_block* t, u32 lip, u16 lport, u32 pip, u16 pport) {
    // Exact match on all four address fields; listeners are skipped and the lowest index wins.
    for (u64 i = 0; i < CONNS; ++i) {
        const tcp_connection& c = t->conn[i];
        if (c.used && c.state != LISTEN && c.local_ip == lip && c.local_port == lport && c.peer_ip == pip &&
            c.peer_port == pport)
            return static_cast<i32>(i);
    }
    return -1;
}

// A listener bound to local_ip 0 matches any destination address.
i32 find_listener(tcp_block* t, u32 lip, u16 lport) {
    for (u64 i = 0; i < CONNS; ++i) {
        const tcp_connection& c = t->conn[i];
        if (c.used && c.state == LISTEN && c.local_port == lport && (c.local_ip == 0 || c.local_ip == lip))
            return static_cast<i32>(i);
    }
    return -1;
}

// Checks the IP header and total lengths, then requires the TCP checksum over the pseudo header
// and whole segment to fold to 0. Existing connections are searched before listeners, so a segment
// for a known four-tuple never reaches listen_step.
void tcp_input(tcp_block* t, const u8* packet, u64 len, u64 now) {
    if (len < wire::IP_LEN) return;
    u64 hl = wire::ip_ihl(packet), total = wire::ip_total(packet);
    if (hl < wire::IP_LEN || total < hl + wire::TCP_LEN || len < total) return;
    Seg s{};
    s.ip = packet;
    s.h = packet + hl;
    s.hlen = total - hl;
    u32 src = wire::ip_src(packet), dst = wire::ip_dst(packet);
    u64 sum = wire::pseudo_sum(src, dst, wire::PROTO_TCP, s.hlen) + wire::sum16(s.h, s.hlen);
    if (wire::fold(sum) != 0) {
        bump(t, CSUM);
        return;
    }
    u64 off = wire::tcp_off(s.h);
    // The data offset must lie inside the segment, or plen below would underflow.
    if (off < wire::TCP_LEN || off > s.hlen) return;
    bump(t, SEGS_IN);
    s.data = s.h + off;
    s.plen = s.hlen - off;
    u16 dport = wire::tcp_dport(s.h), sport = wire::tcp_sport(s.h);
    i32 i = find_conn(t, dst, dport, src, sport);
    if (i >= 0) {
        step(t, i, s, now);
        return;
    }
    i32 l = find_listener(t, dst, dport);
    if (l >= 0) {
        listen_step(t, l, s, now);
        return;
    }
    reject(t, s);
}

// The queue holds at most RST_MAX entries and drops the rest silently; tcp_pull sends the newest
// first.
void queue_rst(tcp_block* t, u32 lip, u16 lport, u32 pip, u16 pport, u32 seq, u32 ack, u8 flags) {
    if (t->g.rst_count >= RST_MAX) return;
    tcp_rst_entry& e = t->g.rst_queue[t->g.rst_count++];
    e.local_ip = lip;
    e.peer_ip = pip;
    e.local_port = lport;
    e.peer_port = pport;
    e.seq = seq;
    e.ack = ack;
    e.flags = flags;
}

// Window test against rcv_free: with a zero window only an empty segment at exactly rcv_nxt
// passes; otherwise the first or, for a non-empty segment, the last byte must fall in the range
// seq_in checks from rcv_nxt to rcv_nxt + w.
bool acceptable(tcp_connection* c, u32 seq, u64 seglen) {
    u64 w = rcv_free(c);
    u32 hi = sadd(c->rcv_nxt, w);
    if (seglen == 0) return w == 0 ? seq == c->rcv_nxt : wire::seq_in(seq, c->rcv_nxt, hi);
    if (w == 0) return false;
    return wire::seq_in(seq, c->rcv_nxt, hi) || wire::seq_in(sadd(seq, seglen - 1), c->rcv_nxt, hi);
}

// Trims the part already received, clips to space before rcv_read + RCV_RING, and writes at the
// bytes' own ring position even past a gap. Seq 900 with 300 bytes and rcv_nxt 1000 stores 1000 to
// 1200. The range then goes to the out-of-order list, and ooo_flush moves rcv_nxt.
void take_data(tcp_block* t, tcp_connection* c, u32 seq, const u8* data, u64 len) {
    if (wire::seq_lt(seq, c->rcv_nxt)) {
        u64 cut = sdiff(c->rcv_nxt, seq);
        if (cut >= len) return;
        data += cut;
        len -= cut;
        seq = c->rcv_nxt;
    }
    u32 limit = sadd(c->rcv_read, RCV_RING);
    if (wire::seq_ge(seq, limit)) return;
    u64 room = sdiff(limit, seq);
    if (len > room) len = room;
    if (len == 0) return;
    rcv_put(c, seq, data, len);
    // A gap draws an immediate ACK, which the sender sees as a duplicate.
    if (seq != c->rcv_nxt) {
        bump(t, OOO);
        c->ack_now = 1;
    }
    // In-order data goes through the list too; when the list is full the bytes stay in the ring
    // unrecorded and rcv_nxt does not move for them.
    if (ooo_add(c, seq, sadd(seq, len))) ooo_flush(c);
}

// Merges ranges that overlap or merely touch, restarting the scan after each merge since the grown
// range may now reach one already passed: [10,20) and [30,40) plus [20,30) become [10,40). Removal
// moves the last entry into the gap, so order is not kept. Returns 0 when the list is full.
u64 ooo_add(tcp_connection* c, u32 start, u32 end) {
    for (u64 k = 0; k < c->ooo_count;) {
        if (wire::seq_le(c->ooo_start[k], end) && wire::seq_le(start, c->ooo_end[k])) {
            if (wire::seq_lt(c->ooo_start[k], start)) start = c->ooo_start[k];
            if (wire::seq_gt(c->ooo_end[k], end)) end = c->ooo_end[k];
            --c->ooo_count;
            c->ooo_start[k] = c->ooo_start[c->ooo_count];
            c->ooo_end[k] = c->ooo_end[c->ooo_count];
            k = 0;
            continue;
        }
        ++k;
    }
    if (c->ooo_count >= OOO_MAX) return 0;
    c->ooo_start[c->ooo_count] = start;
    c->ooo_end[c->ooo_count] = end;
    ++c->ooo_count;
    return 1;
}

// A range holding rcv_nxt moves it to the range's end; ranges wholly at or below rcv_nxt are
// dropped. The scan restarts because rcv_nxt may now reach ranges already passed.
void ooo_flush(tcp_connection* c) {
    for (u64 k = 0; k < c->ooo_count;) {
        bool covers = wire::seq_le(c->ooo_start[k], c->rcv_nxt) && wire::seq_lt(c->rcv_nxt, c->ooo_end[k]);
        if (covers || wire::seq_le(c->ooo_end[k], c->rcv_nxt)) {
            if (covers) c->rcv_nxt = c->ooo_end[k];
            --c->ooo_count;
            c->ooo_start[k] = c->ooo_start[c->ooo_count];
            c->ooo_end[k] = c->ooo_end[c->ooo_count];
            k = 0;
            continue;
        }
        ++k;
    }
}

// An unowned slot is freed at once. An owned one stays CLOSED with the error and with every
// pending send flag off, so emit sends nothing until its user closes it.
void dead(tcp_connection* c, u32 e) {
    if (!c->owned) {
        clear(c);
        return;
    }
    c->state = CLOSED;
    c->error = e;
    c->rt_on = c->dack_pending = c->ack_now = c->probe_on = 0;
    c->close_requested = c->fin_sent = c->abort_requested = 0;
    c->ooo_count = 0;
}

// Frees the slot whatever its owner, then leaves the error on the freed slot for tcp_error.
void kill(tcp_connection* c, u32 e) {
    clear(c);
    c->error = e;
}

// Lowers the mss after a too-big report, 40 being the IP and TCP headers without options. An mtu
// of 0 picks the next lower of 1492, 1006 and 576 from mss + 40: mss 1460 gives 1500, so 1492 and
// mss 1452. Returns 1 only when the mss shrank, then resends from snd_una in the smaller size.
u64 tcp_icmp_toobig(tcp_block* t, u32 lip, u16 lport, u32 pip, u16 pport, u64 mtu) {
    i32 i = find_conn(t, lip, lport, pip, pport);
    if (i < 0) return 0;
    tcp_connection* c = &t->conn[i];
    if (mtu == 0) {
        u64 size = static_cast<u64>(c->mss) + 40;
        mtu = size >= 1493 ? 1492 : size >= 1007 ? 1006 : 576;
    }
    if (mtu < 576) mtu = 576;
    u64 m = mtu - 40;
    if (m >= c->mss) return 0;
    c->mss = trunc<u32>(m);
    if (c->cwnd < c->mss) c->cwnd = c->mss;
    c->snd_nxt = c->snd_una;
    c->fin_sent = 0;
    bump(t, MTU_DOWN);
    return 1;
}

// ---- output ----

u32 ts_now(tcp_block* t, u64 now) { return trunc<u32>(wrap_add<u64>(now, t->g.seed) >> 10); }

// True when seq lies in any peer SACK block as seq_in tests it.
bool sack_covered(tcp_connection* c, u32 seq) {
    for (u64 k = 0; k < c->sack_count; ++k)
        if (wire::seq_in(seq, c->sack_start[k], c->sack_end[k])) return true;
    return false;
}

// Returns the end of the first block holding seq, or seq itself when none does.
u32 sack_skip(tcp_connection* c, u32 seq) {
    for (u64 k = 0; k < c->sack_count; ++k)
        if (wire::seq_in(seq, c->sack_start[k], c->sack_end[k])) return c->sack_end[k];
    return seq;
}

// Builds the IPv4 and TCP headers, options and payload into buf and returns the packet length, or
// 0 with no header written when cap is too small. A SYN-ACK offers only options the peer's SYN
// offered; other segments carry timestamps and, when they have no payload, SACK blocks for our
// out-of-order ranges.
u64 seg_build(tcp_block* t, tcp_connection* c, u8* buf, u64 cap, u64 flags, u32 seq, u64 len, bool with_mss,
              u64 now) {
    const tcp_globals& g = t->g;
    bool syn = (flags & wire::TCP_SYN) != 0, synrcvd = c->state == SYN_RECEIVED;
    bool o_ws = false, o_sackok = false, o_ts = false;
    u64 n_sack = 0, ol = with_mss ? 4 : 0;
    if (syn) {
        o_ws = g.wscale_on == 1 && (!synrcvd || c->ws_ok);
        o_sackok = g.sack_on == 1 && (!synrcvd || c->sack_ok);
        o_ts = (c->ts_ok || g.ts_on == 1) && (!synrcvd || c->ts_ok);
        // SYN options take MSS 4, window scale 4 with its NOP, SACK-permitted 2 and timestamps 10:
        // 20 bytes when all are on.
        ol += (o_ws ? 4 : 0) + (o_sackok ? 2 : 0) + (o_ts ? 10 : 0);
    } else {
        o_ts = c->ts_ok != 0;
        ol += o_ts ? 12 : 0;
        // SACK blocks are put only on segments with no payload. With timestamps ol is 12, so (38 -
        // 12) / 8 allows 3 blocks and 38 bytes, rounded to 40.
        if (c->sack_ok && c->ooo_count > 0 && len == 0 && 40 - ol >= 10) {
            n_sack = umin(umin((38 - ol) / 8, c->ooo_count), SACK_MAX);
            ol += 2 + 8 * n_sack;
        }
    }
    // Rounds up to a multiple of four and caps at 40, the most the data offset can describe.
    ol = umin((ol + 3) / 4 * 4, 40);
    u64 tcplen = wire::TCP_LEN + ol + len;
    if (cap < wire::IP_LEN + tcplen) return 0;
    t->g.ip_id = (t->g.ip_id + 1) % 65536;
    wire::ip_build(buf, t->g.ip_id, wire::PROTO_TCP, c->local_ip, c->peer_ip, tcplen);
    u8* h = buf + wire::IP_LEN;
    wire::put16(h, 0, c->local_port);
    wire::put16(h, 2, c->peer_port);
    wire::put32(h, 4, seq);
    wire::put32(h, 8, (flags & wire::TCP_ACK) ? c->rcv_nxt : 0);
    // Data offset in 32-bit words in the upper four bits: 20 + 12 bytes give 8.
    h[12] = trunc<u8>((wire::TCP_LEN + ol) / 4 << 4);
    h[13] = trunc<u8>(flags);
    wire::put16(h, 14, rcv_window_field(c));
    wire::put16(h, 16, 0);
    wire::put16(h, 18, 0);
    u8* o = h + wire::TCP_LEN;
    u64 p = 0;
    wire::blank(o, ol);
    // Each option is written only if room remains within ol.
    if (with_mss && p + 4 <= ol) {
        o[0] = 2;
        o[1] = 4;
        wire::put16(o, 2, c->mss);
        p += 4;
    }
    // NOP, then window scale of length 3 with shift 2, the shift opt_arm gives rcv_ws.
    if (o_ws && p + 4 <= ol) {
        o[p] = 1;
        o[p + 1] = 3;
        o[p + 2] = 3;
        o[p + 3] = 2;
        p += 4;
    }
    if (o_sackok && p + 2 <= ol) {
        o[p] = 4;
        o[p + 1] = 2;
        p += 2;
    }
    // On non-SYN segments two NOPs align the timestamps; the echo carries ts_recent only when the
    // peer uses timestamps.
    if (o_ts) {
        if (!syn && p + 2 <= ol) {
            o[p] = 1;
            o[p + 1] = 1;
            p += 2;
        }
        if (p + 10 <= ol) {
            o[p] = 8;
            o[p + 1] = 10;
            wire::put32(o, p + 2, ts_now(t, now));
            wire::put32(o, p + 6, c->ts_ok ? c->ts_recent : 0);
            p += 10;
        }
    }
    // Blocks are taken from the end of the out-of-order list backwards, where ooo_add puts the
    // most recently merged range.
    if (n_sack > 0 && p + 2 + 8 * n_sack <= ol) {
        o[p] = 5;
        o[p + 1] = trunc<u8>(2 + 8 * n_sack);
        p += 2;
        for (u64 k = 0; k < n_sack; ++k) {
            u64 r = c->ooo_count - 1 - k;
            wire::put32(o, p, c->ooo_start[r]);
            wire::put32(o, p + 4, c->ooo_end[r]);
            p += 8;
        }
        bump(t, SACK_TX);
    }
    // The header's length is a multiple of four: the payload's words line
    // up with the header's, and its sum adds in as it is.
    u64 data_sum = snd_get(c, seq, h + wire::TCP_LEN + ol, len);
    u64 sum = wire::pseudo_sum(c->local_ip, c->peer_ip, wire::PROTO_TCP, tcplen) +
              wire::sum16(h, wire::TCP_LEN + ol) + data_sum;
    // The checksum field was zeroed above, so the sum over the header is taken with it as zero.
    wire::put16(h, 16, wire::fold(sum));
    return wire::IP_LEN + tcplen;
}

// A bare 20-byte header: data offset five words, window and options zero; hop gets the peer
// address for routing.
u64 rst_build(tcp_block* t, u8* buf, u64 cap, const tcp_rst_entry& e, u32* hop) {
    constexpr u64 LEN = wire::IP_LEN + wire::TCP_LEN;
    if (cap < LEN) return 0;
    *hop = e.peer_ip;
    t->g.ip_id = (t->g.ip_id + 1) % 65536;
    wire::ip_build(buf, t->g.ip_id, wire::PROTO_TCP, e.local_ip, e.peer_ip, wire::TCP_LEN);
    u8* h = buf + wire::IP_LEN;
    wire::blank(h, wire::TCP_LEN);
    wire::put16(h, 0, e.local_port);
    wire::put16(h, 2, e.peer_port);
    wire::put32(h, 4, e.seq);
    wire::put32(h, 8, e.ack);
    h[12] = 0x50;
    h[13] = e.flags;
    u64 sum = wire::pseudo_sum(e.local_ip, e.peer_ip, wire::PROTO_TCP, wire::TCP_LEN) + wire::sum16(h, wire::TCP_LEN);
    wire::put16(h, 16, wire::fold(sum));
    return LEN;
}

// One segment at most per call, chosen in order: abort RST, which frees the slot after the
// attempt, then an expired retransmit timer, SYN, SYN-ACK, TIME_WAIT ACK and data_path.
u64 emit(tcp_block* t, u64 i, u8* buf, u64 cap, u64 now, u32* hop) {
    tcp_connection* c = &t->conn[i];
    if (!c->used || c->state == LISTEN || c->state == CLOSED) return 0;
    *hop = c->peer_ip;
    if (c->abort_requested) {
        c->abort_requested = 0;
        u64 n = seg_build(t, c, buf, cap, wire::TCP_RST, c->snd_nxt, 0, false, now);
        if (n) bump(t, RST_OUT);
        clear(c);
        return n;
    }
    // An expired timer is handled before any segment is built; when it ends the connection nothing
    // goes out.
    if (c->rt_on && c->rt_due <= now && !retransmit_timeout(t, c, now)) return 0;
    // The SYN goes out only while snd_nxt is iss: the first time, or after a timeout moved snd_nxt
    // back.
    if (c->state == SYN_SENT) {
        if (c->snd_nxt != c->iss) return 0;
        u64 n = seg_build(t, c, buf, cap, wire::TCP_SYN, c->iss, 0, true, now);
        if (n == 0) return 0;
        advance_nxt(c, sadd(c->iss, 1));
        start_rtt(c, c->iss, now);
        arm_rt(t, c, now);
        return n;
    }
    // Once the SYN-ACK is out snd_nxt passes iss, so later calls fall through to data_path.
    if (c->state == SYN_RECEIVED && c->snd_nxt == c->iss) {
        u64 n = seg_build(t, c, buf, cap, wire::TCP_SYN | wire::TCP_ACK, c->iss, 0, true, now);
        if (n == 0) return 0;
        advance_nxt(c, sadd(c->iss, 1));
        stop_acks(c);
        start_rtt(c, c->iss, now);
        arm_rt(t, c, now);
        return n;
    }
    if (c->state == TIME_WAIT) {
        if (!c->ack_now) return 0;
        c->ack_now = 0;
        return seg_build(t, c, buf, cap, wire::TCP_ACK, c->snd_nxt, 0, false, now);
    }
    return data_path(t, c, buf, cap, now);
}

// Returns one packet per call and 0 when nothing is due, so callers loop. Queued resets go first.
// The cursor then moves just past the slot that sent, so a busy slot can't keep others waiting.
u64 tcp_pull(tcp_block* t, u8* buf, u64 cap, u64 now, u32* hop) {
    tcp_globals& g = t->g;
    if (g.rst_count > 0) {
        --g.rst_count;
        u64 n = rst_build(t, buf, cap, g.rst_queue[g.rst_count], hop);
        if (n) {
            bump(t, RST_OUT);
            bump(t, SEGS_OUT);
        }
        return n;
    }
    for (u64 k = 0; k < CONNS; ++k) {
        u64 i = (g.cursor + k) % CONNS;
        u64 n = emit(t, i, buf, cap, now, hop);
        if (n) {
            g.cursor = (i + 1) % CONNS;
            bump(t, SEGS_OUT);
            return n;
        }
    }
    return 0;
}

// ---- timers, RTT, counters ----

void tcp_timers(tcp_block* t, u64 now) {
    // Only TIME_WAIT and FIN_WAIT_2 deadlines are handled here; a TIME_WAIT slot is freed and a
    // FIN_WAIT_2 one killed with E_TIMEOUT.
    for (auto& c : t->conn) {
        if (!c.used) continue;
        if (c.state == TIME_WAIT && c.tw_end <= now)
            clear(&c);
        else if (c.state == FIN_WAIT_2 && c.fw2_end != 0 && c.fw2_end <= now)
            kill(&c, E_TIMEOUT);
    }
}

// Bounds the stored rto, which timeouts may have doubled, before it is used.
u64 rto_of(tcp_block* t, tcp_connection* c) { return bound_rto(t, c->rto); }

// Restarts the timer from now, replacing any earlier deadline.
void arm_rt(tcp_block* t, tcp_connection* c, u64 now) {
    c->rt_on = 1;
    c->rt_due = later(now, rto_of(t, c));
}

// 0 when the clock has not advanced, which rtt_update ignores.
u64 rtt_sample(u64 now, u64 sent) { return now > sent ? now - sent : 0; }

// The first sample sets srtt = r and rttvar = r / 2; later ones move rttvar a quarter and srtt an
// eighth toward the new values. srtt 100 ms, rttvar 20 ms and r 140 ms give rttvar 25, srtt 105
// and rto 205 ms.
void rtt_update(tcp_block* t, tcp_connection* c, u64 r) {
    if (r == 0) return;
    if (r > MAX_RTO) r = MAX_RTO;
    if (c->srtt == 0) {
        c->srtt = r;
        c->rttvar = r / 2;
    } else {
        u64 d = c->srtt > r ? c->srtt - r : r - c->srtt;
        c->rttvar = (3 * c->rttvar + d) / 4;
        c->srtt = (7 * c->srtt + r) / 8;
    }
    clamp_rtt(c);
    c->rto = bound_rto(t, c->srtt + 4 * c->rttvar);
}

// The index wraps modulo COUNTERS and each counter wraps on overflow.
void bump(tcp_block* t, u64 index) {
    u64& k = t->g.tcp_counter[index % COUNTERS];
    k = wrap_add<u64>(k, 1);
}

// Out-of-range indexes read as 0.
u64 tcp_stat(tcp_block* t, u64 index) { return index < COUNTERS ? t->g.tcp_counter[index] : 0; }

// Reads one connection field by selector; 24 and 25 are computed windows, 27 the receive ring
// size, anything else 0.
u64 tcp_dbg(tcp_block* t, i32 i, u64 sel) {
    tcp_connection* c = at(t, i);
    if (!c) return 0;
    switch (sel) {
    case 0: return c->close_requested;
    case 1: return c->fin_sent;
    case 2: return c->snd_una;
    case 3: return c->snd_nxt;
    case 4: return c->snd_end;
    case 5: return c->rcv_nxt;
    case 6: return c->rcv_read;
    case 7: return c->snd_wnd;
    case 8: return c->cwnd;
    case 9: return c->rto;
    case 10: return c->srtt;
    case 11: return c->ooo_count;
    case 12: return c->rt_count;
    case 13: return c->state;
    case 14: return c->used;
    case 15: return c->rttvar;
    case 16: return c->snd_max;
    case 17: return c->ws_ok;
    case 18: return c->snd_ws;
    case 19: return c->rcv_ws;
    case 20: return c->ts_ok;
    case 21: return c->sack_ok;
    case 22: return c->ts_recent;
    case 23: return c->sack_count;
    case 24: return rcv_window(c);
    case 25: return rcv_window_field(c);
    case 26: return c->mss;
    case 27: return RCV_RING;
    default: return 0;
    }
}

}  // namespace tcp
