// The library's TCP driven segment by segment from a scripted peer on a
// fake clock, and two TCP blocks talking to each other over a lossy,
// reordering channel.
#include "lib/net/tcp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <random>
#include <vector>

#include "kernel/lib/checked.hpp"
#include "lib/net/wire.hpp"

namespace {

using Bytes = std::vector<u8>;
// MS and S are the library's own clock units, so every time below is written as a multiple of them
// and the fake clock never needs a conversion.
constexpr u64 MS = tcp::MS, S = tcp::SEC;
// OWN is the tested block's address and PEER the scripted remote; from_peer builds each segment
// PEER to OWN, and pull checks that replies are routed back to PEER.
const u32 OWN = wire::ip4(10, 0, 3, 2), PEER = wire::ip4(10, 0, 3, 1);
// TCP flag bits as they sit in header byte 13: FIN, SYN, RST, PSH and ACK, joined with | to form a
// segment's flags.
constexpr u8 F = 0x01, SY = 0x02, R = 0x04, P = 0x08, A = 0x10;

// The MSS option: kind 2, length 4, then the 16-bit value high byte first.
Bytes mss_opt(u16 m) { return {2, 4, static_cast<u8>(m >> 8), static_cast<u8>(m)}; }
// Two NOPs and then the timestamps option (kind 8, length 10), 12 bytes in all, so it keeps the
// option area on a 4-byte boundary; the value goes at offset 4 and the echo at offset 8.
Bytes ts_opt(u32 val, u32 ecr) {
    Bytes o = {1, 1, 8, 10, 0, 0, 0, 0, 0, 0, 0, 0};
    wire::put32(o.data(), 4, val);
    wire::put32(o.data(), 8, ecr);
    return o;
}
Bytes sack_opt(std::vector<std::pair<u32, u32>> blocks) {
    // Two NOPs, then kind 5 with length 2 plus 8 per block, each block a left edge and a right
    // edge; two blocks give 2 + 16 = 18 and 20 bytes with the NOPs.
    Bytes o = {1, 1, 5, static_cast<u8>(2 + 8 * blocks.size())};
    for (auto& b : blocks) {
        u8 v[8];
        wire::put32(v, 0, b.first);
        wire::put32(v, 4, b.second);
        o.insert(o.end(), v, v + 8);
    }
    return o;
}
// Sequence numbers in the tests wrap like the library's.
u32 sq(u32 a, u64 d) { return wrap_add<u32>(a, static_cast<u32>(d)); }

// a is taken by value, so the result is a new vector; nested calls chain several option lists into
// one.
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// An IPv4 packet carrying one TCP segment with a correct checksum.
Bytes segment(u32 src, u32 dst, u16 sport, u16 dport, u32 seq, u32 ack, u8 flags, u16 wnd, Bytes opts = {},
              const Bytes& data = {}) {
    while (opts.size() % 4) opts.push_back(0);
    // tl is the TCP length, header plus padded options plus payload; with a 4-byte option and no
    // data it is 24, and the packet adds 20 for the IP header.
    u64 tl = 20 + opts.size() + data.size();
    Bytes p(20 + tl, 0);
    // 6 is the protocol number for TCP, the same value the pseudo-header sum below uses.
    wire::ip_build(p.data(), 1, 6, src, dst, tl);
    u8* h = p.data() + 20;
    wire::put16(h, 0, sport);
    wire::put16(h, 2, dport);
    wire::put32(h, 4, seq);
    wire::put32(h, 8, ack);
    // Division binds tighter than the shift, so this is the header length in 32-bit words placed
    // in the high nibble: 20 + 12 bytes of options gives 8, stored as 0x80.
    h[12] = static_cast<u8>((20 + opts.size()) / 4 << 4);
    h[13] = flags;
    wire::put16(h, 14, wnd);
    for (u64 i = 0; i < opts.size(); ++i) h[20 + i] = opts[i];
    for (u64 i = 0; i < data.size(); ++i) h[20 + opts.size() + i] = data[i];
    // The packet starts zero-filled, so the checksum field is still 0 while the sum is taken, and
    // the folded result is written into it.
    wire::put16(h, 16, wire::fold(wire::pseudo_sum(src, dst, 6, tl) + wire::sum16(h, tl)));
    return p;
}

// One segment pulled from a block; an empty pkt means nothing was due, and every accessor reads
// the TCP header 20 bytes in, past the IP header.
struct Out {
    Bytes pkt;
    u32 hop = 0;
    bool none() const { return pkt.empty(); }
    const u8* h() const { return pkt.data() + 20; }
    u8 flags() const { return wire::tcp_flags(h()); }
    u32 seq() const { return wire::tcp_seq(h()); }
    u32 ack() const { return wire::tcp_ack(h()); }
    u16 wnd() const { return wire::tcp_wnd(h()); }
    u64 off() const { return wire::tcp_off(h()); }
    // Payload length is the packet minus the 20-byte IP header minus the TCP header length from
    // the data offset; off() counts bytes, so a bare header gives 20.
    u64 plen() const { return pkt.size() - 20 - off(); }
    Bytes data() const { return Bytes(pkt.begin() + 20 + off(), pkt.end()); }
    u64 tcplen() const { return pkt.size() - 20; }
};

// Pulls at most one segment into a 1522-byte buffer; tcp_pull returns its length or 0 when nothing
// is due, and fills hop with the next hop, which the tests compare with PEER.
Out pull(tcp_block* t, u64 now) {
    Out o;
    // The buffer is sized before the call and cut to the returned length afterwards, so none()
    // holds exactly when nothing was sent.
    o.pkt.resize(1522);
    u64 n = tcp::tcp_pull(t, o.pkt.data(), o.pkt.size(), now, &o.hop);
    o.pkt.resize(n);
    if (n) {
        // Every segment sent must carry a valid checksum.
        u64 tl = n - 20;
        // The sum includes the stored checksum, so a correct segment folds to 0 here.
        EXPECT_EQ(wire::fold(wire::pseudo_sum(wire::ip_src(o.pkt.data()), wire::ip_dst(o.pkt.data()), 6, tl) +
                             wire::sum16(o.pkt.data() + 20, tl)),
                  0);
    }
    return o;
}

// A fresh block for each test; tests that need a clean slate partway through call tcp_init again
// on the same block.
struct Tcp : ::testing::Test {
    // The block lives on the heap; owner frees it at teardown and t is the raw pointer the library
    // calls take.
    std::unique_ptr<tcp_block> owner{new tcp_block{}};
    tcp_block* t = owner.get();
    // The next sequence number the scripted peer will use; open() moves it past the peer's SYN, so
    // the first data byte goes out at peer_seq.
    u32 peer_seq = 5000;
    void SetUp() override { tcp::tcp_init(t, 99); }
    void in(const Bytes& p, u64 now) { tcp::tcp_input(t, p.data(), p.size(), now); }
    // A segment from the peer's port 4000 to own port 80.
    void from_peer(u32 seq, u32 ack, u8 flags, u16 wnd, Bytes opts, const Bytes& data, u64 now) {
        in(segment(PEER, OWN, 4000, 80, seq, ack, flags, wnd, opts, data), now);
    }
    u64 stat(u64 i) { return tcp::tcp_stat(t, i); }
    u64 dbg(i32 i, u64 s) { return tcp::tcp_dbg(t, i, s); }

    // Active open to PEER:4000 from port 80, completed with a SYN-ACK that
    // carries the given options; returns the connection.
    i32 open(Bytes synack_opts = {}, u16 wnd = 65535, u32 iss = 1000) {
        // Forcing the ISS makes our SYN carry iss, so later ACK numbers are known in advance: the
        // first data byte is iss + 1.
        tcp::tcp_force_iss(t, iss);
        i32 c = tcp::tcp_connect(t, OWN, 80, PEER, 4000, 0);
        EXPECT_GE(c, 0);
        Out syn = pull(t, 0);
        EXPECT_EQ(syn.flags(), SY);
        // The SYN-ACK at 10 ms acknowledges iss + 1 and carries the options and window under test.
        from_peer(peer_seq, iss + 1, SY | A, wnd, synack_opts, {}, 10 * MS);
        EXPECT_EQ(tcp::tcp_state(t, c), tcp::ESTABLISHED);
        Out ack = pull(t, 10 * MS);
        EXPECT_EQ(ack.flags(), A);
        // The peer's SYN used one sequence number.
        ++peer_seq;
        return c;
    }
};

TEST_F(Tcp, SynCarriesEveryOptionOrOnlyMss) {
    tcp::tcp_force_iss(t, 1000);
    i32 c = tcp::tcp_connect(t, OWN, 80, PEER, 4000, 0);
    // Before the handshake tcp_writable already reports 65535 bytes.
    EXPECT_EQ(tcp::tcp_writable(t, c), 65535u);
    Out syn = pull(t, 0);
    // 60 bytes is 20 of IP, 20 of TCP and 20 of options: MSS, window scale, SACK-permitted and
    // timestamps.
    ASSERT_EQ(syn.pkt.size(), 60u);
    EXPECT_EQ(syn.hop, PEER);
    EXPECT_EQ(syn.seq(), 1000u);
    EXPECT_EQ(wire::tcp_mss_option(syn.h(), syn.tcplen()), 1460);
    EXPECT_EQ(wire::tcp_wscale_option(syn.h(), syn.tcplen()), 2u);
    EXPECT_EQ(wire::tcp_sackok_option(syn.h(), syn.tcplen()), 1u);
    u32 v, e;
    EXPECT_EQ(wire::tcp_ts_option(syn.h(), syn.tcplen(), &v, &e), 1u);
    EXPECT_TRUE(pull(t, 1).none());  // the SYN is outstanding

    tcp::tcp_set_wscale(t, 0);
    tcp::tcp_set_ts(t, 0);
    tcp::tcp_set_sack(t, 2);  // only 1 switches an option on
    tcp::tcp_connect(t, OWN, 81, PEER, 4000, 0);
    Out bare = pull(t, 0);
    // 44 = 20 + 20 + 4: with scaling and timestamps off and the SACK setting at 2, only the MSS
    // option is left.
    EXPECT_EQ(bare.pkt.size(), 44u);
    EXPECT_EQ(wire::tcp_mss_option(bare.h(), bare.tcplen()), 1460);
}

TEST_F(Tcp, ActiveOpenAgreesOptionsAndScalesWindows) {
    // The SYN-ACK offers MSS 1400, a NOP and window scale 7, SACK-permitted and timestamp 777,
    // with a window of 1000.
    i32 c = open(cat(cat(cat(mss_opt(1400), {1, 3, 3, 7}), {4, 2}), ts_opt(777, 0)), 1000);
    EXPECT_EQ(dbg(c, 17), 1u);
    EXPECT_EQ(dbg(c, 18), 7u);
    EXPECT_EQ(dbg(c, 19), 2u);
    EXPECT_EQ(dbg(c, 20), 1u);
    EXPECT_EQ(dbg(c, 21), 1u);
    EXPECT_EQ(dbg(c, 26), 1400u);
    // 14000 is ten segments of the agreed 1400 bytes.
    EXPECT_EQ(dbg(c, 8), 14000u);
    // The SYN-ACK's window of 1000 is expected back shifted left by the peer's scale of 7, which
    // is 128000.
    EXPECT_EQ(dbg(c, 7), 1000u << 7);
    EXPECT_EQ(dbg(c, 22), 777u);
    EXPECT_EQ(dbg(c, 24), 262140u);
    EXPECT_EQ(dbg(c, 25), 65535u);  // capped at 65535 << 2 = 262140 -> field 65535
    EXPECT_EQ(dbg(c, 27), 262144u);
    EXPECT_EQ(dbg(c, 28), 0u);
    // The block reports 65536 writable bytes, and a 70000-byte send is cut to that much.
    EXPECT_EQ(tcp::tcp_writable(t, c), 65536u);
    Bytes big(70000, 1);
    EXPECT_EQ(tcp::tcp_send(t, c, big.data(), big.size()), 65536u);
}

TEST_F(Tcp, PassiveOpenAnswersOnlyOfferedOptionsAndAcceptsOnce) {
    i32 l = tcp::tcp_listen(t, 0, 80);
    tcp::tcp_force_iss(t, 7000);
    from_peer(100, 0, SY, 8192, mss_opt(1400), {}, 0);
    EXPECT_EQ(tcp::tcp_accept(t, l), -1);  // still SYN-RECEIVED
    Out sa = pull(t, 0);
    EXPECT_EQ(sa.flags(), SY | A);
    EXPECT_EQ(sa.seq(), 7000u);
    EXPECT_EQ(sa.ack(), 101u);
    // 24 bytes is the 20-byte header plus the 4-byte MSS option; the peer offered nothing else, so
    // nothing else is answered.
    EXPECT_EQ(sa.tcplen(), 24u);
    EXPECT_EQ(wire::tcp_mss_option(sa.h(), sa.tcplen()), 1400);
    // The peer repeats its SYN: the SYN-ACK goes again.
    from_peer(100, 0, SY, 8192, mss_opt(1400), {}, 5 * MS);
    EXPECT_EQ(pull(t, 5 * MS).flags(), SY | A);
    // A wrong ACK is answered with a reset and changes nothing.
    from_peer(101, 9999, A, 8192, {}, {}, 6 * MS);
    Out rst = pull(t, 6 * MS);
    EXPECT_EQ(rst.flags(), R);
    // The reset takes its sequence number from the bad segment's ACK field, 9999.
    EXPECT_EQ(rst.seq(), 9999u);
    // ACK 7001 is the forced ISS plus one, so this completes the handshake.
    from_peer(101, 7001, A, 8192, {}, {}, 8 * MS);
    i32 c = tcp::tcp_accept(t, l);
    ASSERT_GE(c, 0);
    EXPECT_EQ(tcp::tcp_state(t, c), tcp::ESTABLISHED);
    // A second accept finds nothing, since the child is handed out only once.
    EXPECT_EQ(tcp::tcp_accept(t, l), -1);
    EXPECT_EQ(tcp::tcp_peer_port(t, c), 4000);
    EXPECT_EQ(tcp::tcp_local_port(t, c), 80);
    EXPECT_EQ(dbg(c, 17), 0u);
    EXPECT_EQ(dbg(c, 10), 8 * MS);  // the SYN-ACK was timed
}

TEST_F(Tcp, ResetsForStrangersAndDroppedJunk) {
    // A SYN to port 80 with no listener.
    from_peer(100, 0, SY, 1000, {}, {}, 0);
    Out r1 = pull(t, 0);
    EXPECT_EQ(r1.flags(), R | A);
    EXPECT_EQ(r1.seq(), 0u);
    // The reset has no sequence of its own to go on, so it sends 0 with ACK, and acknowledges 101
    // because the SYN counts as one.
    EXPECT_EQ(r1.ack(), 101u);
    EXPECT_EQ(r1.hop, PEER);
    EXPECT_EQ(wire::tcp_sport(r1.h()), 80);
    // A segment with ACK is refused with a bare reset whose sequence is that ACK value, 555.
    from_peer(100, 555, A, 1000, {}, Bytes(3, 0), 0);
    // A reset to a port with no connection draws no answer.
    from_peer(100, 555, R, 1000, {}, {}, 0);
    // A FIN with 5 bytes, no ACK: the reset acknowledges 100 + 5 + 1 = 106.
    from_peer(100, 0, F, 1000, {}, Bytes(5, 0), 0);
    Out r3 = pull(t, 0);  // the later reset leaves first
    EXPECT_EQ(r3.ack(), 106u);
    Out r2 = pull(t, 0);
    EXPECT_EQ(r2.flags(), R);
    EXPECT_EQ(r2.seq(), 555u);
    EXPECT_TRUE(pull(t, 0).none());
    // Three resets went out (for the SYN, the ACK segment and the FIN); SEGS_IN also counts the
    // reset that got no answer.
    EXPECT_EQ(stat(tcp::RST_OUT), 3u);
    EXPECT_EQ(stat(tcp::SEGS_IN), 4u);

    Bytes bad = segment(PEER, OWN, 4000, 80, 1, 0, SY, 1000);
    // Flipping one bit in the last byte of the TCP header makes the checksum wrong; this one is
    // counted in CSUM.
    bad[39] ^= 1;
    in(bad, 0);
    EXPECT_EQ(stat(tcp::CSUM), 1u);
    Bytes off16 = segment(PEER, OWN, 4000, 80, 1, 0, SY, 1000);
    // A data offset of 4 words is 16 bytes, below the 20-byte minimum; the checksum is recomputed
    // over 20 bytes, so only the offset is wrong.
    off16[32] = 0x40;
    wire::put16(off16.data(), 36, 0);
    wire::put16(off16.data(), 36, wire::fold(wire::pseudo_sum(PEER, OWN, 6, 20) + wire::sum16(off16.data() + 20, 20)));
    in(off16, 0);
    Bytes shorter = segment(PEER, OWN, 4000, 80, 1, 0, SY, 1000);
    // Only this full-length copy counts in SEGS_IN (4 to 5); the bad offset and the one-byte-short
    // buffer are dropped without touching CSUM.
    in(shorter, 0);
    tcp::tcp_input(t, shorter.data(), shorter.size() - 1, 0);
    EXPECT_EQ(stat(tcp::CSUM), 1u);
    EXPECT_EQ(stat(tcp::SEGS_IN), 5u);
    // These six SYNs, with the unpulled one from the full-length copy above, want seven resets;
    // only four are kept.
    for (int k = 0; k < 6; ++k) from_peer(1, 0, SY, 1, {}, {}, 0);
    EXPECT_EQ(t->g.rst_count, 4u);  // the queue holds four
}

// Every transition of the input table, each reached from a fresh block.
struct Row {
    const char* name;
    // Selects the state the row starts from before its segment arrives.
    int setup;  // 0 established (active), 1 after own close, 2 after peer FIN
    u8 flags;
    int ack_delta;  // SEG.ACK relative to SND.NXT
    // Expected result of the row's segment: state, dbg(c, 14) and tcp_error.
    u32 want_state;
    u32 want_used;
    u32 want_error;
};

TEST_F(Tcp, InputTransitionTable) {
    const Row rows[] = {
        {"fin in order -> close-wait", 0, F | A, 0, tcp::CLOSE_WAIT, 1, 0},
        {"rst -> closed, reset", 0, R, 0, tcp::CLOSED, 1, 1},
        {"ack of our fin -> fin-wait-2", 1, A, 0, tcp::FIN_WAIT_2, 1, 0},
        {"fin before our fin acked -> closing", 1, F | A, -1, tcp::CLOSING, 1, 0},
        {"fin and ack -> time-wait", 1, F | A, 0, tcp::TIME_WAIT, 1, 0},
        {"ack of our fin in last-ack -> released", 2, A, 0, tcp::CLOSED, 0, 0},
        {"ack beyond snd_max -> unchanged", 0, A, 5, tcp::ESTABLISHED, 1, 0},
    };
    u32 seen = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Re-initialising the block and peer_seq gives every row the same ISS and peer sequence.
        tcp::tcp_init(t, 99);
        peer_seq = 5000;
        i32 c = open();
        // After our own close the FIN goes out, and the connection must be in FIN-WAIT-1 before
        // the row's segment.
        if (row.setup == 1) {
            tcp::tcp_close(t, c);
            EXPECT_EQ(pull(t, 20 * MS).flags(), F | A);
            EXPECT_EQ(tcp::tcp_state(t, c), tcp::FIN_WAIT_1);
        } else if (row.setup == 2) {
            // The peer's FIN acknowledges our 1001; peer_seq then moves past it.
            from_peer(peer_seq, 1001, F | A, 65535, {}, {}, 20 * MS);
            ++peer_seq;
            pull(t, 20 * MS);
            tcp::tcp_close(t, c);
            EXPECT_EQ(pull(t, 20 * MS).flags(), F | A);
            EXPECT_EQ(tcp::tcp_state(t, c), tcp::LAST_ACK);
        }
        // Going through i64 lets ack_delta be negative: -1 leaves our FIN unacknowledged, and +5
        // points past anything sent.
        u32 ack = static_cast<u32>(static_cast<i64>(dbg(c, 3)) + row.ack_delta);
        from_peer(peer_seq, ack, row.flags, 65535, {}, {}, 30 * MS);
        EXPECT_EQ(tcp::tcp_state(t, c), row.want_state);
        EXPECT_EQ(dbg(c, 14), row.want_used);
        EXPECT_EQ(tcp::tcp_error(t, c), row.want_error);
        // tcp_seen is ORed over all rows, so the final check covers states passed through, not
        // only the ones each row ends in.
        seen |= tcp::tcp_seen(t);
    }
    // Every state was entered somewhere along the way, except LISTEN and SYN-RECEIVED.
    EXPECT_EQ(seen | 0x0A, 0x7FFu);
}

TEST_F(Tcp, ClosingAndTimeWaitRunOut) {
    tcp::tcp_set_time_wait(t, 2 * S);
    i32 c = open();
    tcp::tcp_close(t, c);
    pull(t, 20 * MS);
    // ACK 1002 covers our SYN and our FIN, which moves us to FIN-WAIT-2.
    from_peer(peer_seq, 1002, A, 65535, {}, {}, 30 * MS);
    EXPECT_EQ(tcp::tcp_state(t, c), tcp::FIN_WAIT_2);
    from_peer(peer_seq, 1002, F | A, 65535, {}, {}, 40 * MS);
    EXPECT_EQ(tcp::tcp_state(t, c), tcp::TIME_WAIT);
    Out ack = pull(t, 40 * MS);
    EXPECT_EQ(ack.flags(), A);
    EXPECT_EQ(ack.ack(), peer_seq + 1);
    // TIME-WAIT lasts the configured 2 s to the unit: one unit before the end the slot is held,
    // and at the end it is freed.
    tcp::tcp_timers(t, 40 * MS + 2 * S - 1);
    EXPECT_EQ(dbg(c, 14), 1u);
    tcp::tcp_timers(t, 40 * MS + 2 * S);
    EXPECT_EQ(dbg(c, 14), 0u);

    // FIN-WAIT-2 without the peer's FIN ends after 60 s, error 2.
    i32 d = open();
    tcp::tcp_close(t, d);
    pull(t, 20 * MS);
    from_peer(peer_seq, 1002, A, 65535, {}, {}, 30 * MS);
    EXPECT_EQ(tcp::tcp_state(t, d), tcp::FIN_WAIT_2);
    tcp::tcp_timers(t, 30 * MS + 60 * S);
    EXPECT_EQ(dbg(d, 14), 0u);
    EXPECT_EQ(tcp::tcp_error(t, d), 2u);
}

TEST_F(Tcp, RefusedConnectAndPeerResetKeepData) {
    tcp::tcp_force_iss(t, 1000);
    i32 c = tcp::tcp_connect(t, OWN, 80, PEER, 4000, 0);
    pull(t, 0);
    // Reset with ACK 999 does not cover our SYN (ISS 1000, so 1001 is needed).
    from_peer(0, 999, R | A, 0, {}, {}, 1);  // unacceptable ACK: ignored
    EXPECT_EQ(tcp::tcp_state(t, c), tcp::SYN_SENT);
    from_peer(0, 1001, R | A, 0, {}, {}, 1);
    EXPECT_EQ(tcp::tcp_state(t, c), tcp::CLOSED);
    // A reset that answers our SYN leaves error 3; the peer reset further down leaves error 1.
    EXPECT_EQ(tcp::tcp_error(t, c), 3u);
    EXPECT_EQ(stat(tcp::BAD_ACK), 1u);
    // Closing a connection that is already CLOSED frees its slot at once.
    tcp::tcp_close(t, c);
    EXPECT_EQ(dbg(c, 14), 0u);

    peer_seq = 5000;
    i32 d = open();
    from_peer(peer_seq, 1001, A | P, 65535, {}, {'h', 'i'}, 20 * MS);
    // The reset comes at the next expected sequence after the 2 data bytes, so it is accepted.
    from_peer(peer_seq + 2, 1001, R, 0, {}, {}, 20 * MS);
    EXPECT_EQ(tcp::tcp_state(t, d), tcp::CLOSED);
    EXPECT_EQ(tcp::tcp_error(t, d), 1u);
    u8 buf[8];
    // Data received before the reset can still be read.
    EXPECT_EQ(tcp::tcp_recv(t, d, buf, sizeof buf), 2u);
    EXPECT_EQ(buf[0], 'h');
}

TEST_F(Tcp, ReassemblyAcrossTheSequenceWrap) {
    // After open() the peer starts at 0xFFFFFF01, so the 600 bytes cross 2^32 after the first 255.
    peer_seq = 0xFFFFFF00;
    i32 c = open();
    Bytes data(600);
    for (u64 i = 0; i < data.size(); ++i) data[i] = static_cast<u8>(i * 7);
    Bytes a(data.begin(), data.begin() + 300), b(data.begin() + 300, data.end());
    // The second half arrives first and is held out of order.
    from_peer(sq(peer_seq, 300), 1001, A, 65535, {}, b, 20 * MS);
    EXPECT_EQ(stat(tcp::OOO), 1u);
    Out dup = pull(t, 20 * MS);  // an immediate duplicate ACK
    EXPECT_EQ(dup.ack(), peer_seq);
    EXPECT_EQ(tcp::tcp_readable(t, c), 0u);
    from_peer(peer_seq, 1001, A, 65535, {}, a, 21 * MS);
    EXPECT_EQ(stat(tcp::OOO), 1u);
    // When the first half arrives it joins the held half, and the receive point moves 600 on at
    // once, wrapping past zero.
    EXPECT_EQ(dbg(c, 5), (sq(peer_seq, 600)));
    Bytes got(1000);
    ASSERT_EQ(tcp::tcp_recv(t, c, got.data(), got.size()), 600u);
    got.resize(600);
    EXPECT_EQ(got, data);
    // A retransmission wholly below RCV.NXT is unacceptable and draws an ACK.
    pull(t, 30 * MS);
    from_peer(peer_seq, 1001, A, 65535, {}, a, 40 * MS);
    EXPECT_EQ(stat(tcp::UNACCEPTABLE), 1u);
    EXPECT_EQ(pull(t, 40 * MS).ack(), (sq(peer_seq, 600)));
}

TEST_F(Tcp, EightHolesThenANinthRangeIsNotRecorded) {
    // The SYN-ACK offers only SACK-permitted, so ACKs carry no timestamps.
    i32 c = open(cat(Bytes{4, 2}, {}));
    // Segment k is 10 bytes at peer_seq + 20 + 40k, so there is a 20-byte hole before the first
    // and a 30-byte hole between each pair; the ninth range is never recorded.
    for (u32 k = 0; k < 9; ++k) from_peer(peer_seq + 20 + 20 * k * 2, 1001, A, 65535, {}, Bytes(10, 1), 20 * MS);
    // Only eight ranges are kept.
    EXPECT_EQ(dbg(c, 11), 8u);
    // A pure ACK carries four SACK blocks without timestamps, newest first.
    Out ack = pull(t, 20 * MS);
    u32 l[4], r[4];
    ASSERT_EQ(wire::tcp_sack_blocks(ack.h(), ack.tcplen(), l, r, 4), 4u);
    // The newest recorded range is k = 7, since the ninth (k = 8) was not stored.
    EXPECT_EQ(l[0], peer_seq + 20 + 20 * 7 * 2);
    EXPECT_EQ(stat(tcp::SACK_TX), 1u);
    // 20 bytes at peer_seq fill the first hole and join the range [20, 30), so the receive point
    // moves to peer_seq + 30.
    from_peer(peer_seq, 1001, A, 65535, {}, Bytes(20, 2), 30 * MS);
    EXPECT_EQ(dbg(c, 5), peer_seq + 30);
}

TEST_F(Tcp, SackBlocksWithTimestampsAreThree) {
    i32 c = open(cat(Bytes{4, 2}, ts_opt(5, 0)));
    for (u32 k = 0; k < 4; ++k) from_peer(peer_seq + 20 + 40 * k, 1001, A, 65535, ts_opt(6, 0), Bytes(10, 1), 20 * MS);
    Out ack = pull(t, 20 * MS);
    // 60 bytes of header: 20 fixed, 12 of timestamps and 28 of SACK with three blocks, which makes
    // the 40-byte option maximum.
    EXPECT_EQ(ack.off(), 60u);
    u32 l[4], r[4];
    EXPECT_EQ(wire::tcp_sack_blocks(ack.h(), ack.tcplen(), l, r, 4), 3u);
    // All four ranges are recorded, even though only three fit in one ACK.
    EXPECT_EQ(dbg(c, 11), 4u);
}

TEST_F(Tcp, FinBeforeMissingDataIsForgotten) {
    i32 c = open();
    // A FIN with 5 bytes beyond a 5-byte hole: the bytes are held but the FIN is not remembered.
    from_peer(peer_seq + 5, 1001, F | A, 65535, {}, Bytes(5, 1), 20 * MS);
    EXPECT_EQ(tcp::tcp_state(t, c), tcp::ESTABLISHED);
    from_peer(peer_seq, 1001, A, 65535, {}, Bytes(5, 1), 21 * MS);
    EXPECT_EQ(tcp::tcp_state(t, c), tcp::ESTABLISHED);
    // Only a FIN sent again at the right place, +10, closes the receiving side.
    from_peer(peer_seq + 10, 1001, F | A, 65535, {}, {}, 22 * MS);
    EXPECT_EQ(tcp::tcp_state(t, c), tcp::CLOSE_WAIT);
    u8 buf[64];
    EXPECT_EQ(tcp::tcp_recv(t, c, buf, sizeof buf), 10u);
    EXPECT_EQ(tcp::tcp_recv(t, c, buf, sizeof buf), 0u);
}

TEST_F(Tcp, PawsRefusesOldTimestampsButTakesResets) {
    i32 c = open(ts_opt(1000, 0));
    // Timestamp 999 is older than the 1000 seen at open, so the data is dropped and an ACK is
    // sent.
    from_peer(peer_seq, 1001, A, 65535, ts_opt(999, 0), Bytes(4, 1), 20 * MS);
    EXPECT_EQ(stat(tcp::PAWS), 1u);
    EXPECT_EQ(tcp::tcp_readable(t, c), 0u);
    EXPECT_EQ(pull(t, 20 * MS).flags(), A);
    from_peer(peer_seq, 1001, A, 65535, ts_opt(0x80001000u + 1000, 0), Bytes(4, 1), 20 * MS);  // "older" modulo 2^32
    EXPECT_EQ(stat(tcp::PAWS), 2u);
    // 1001 is newer; the data is taken and the stored timestamp advances.
    from_peer(peer_seq, 1001, A, 65535, ts_opt(1001, 0), Bytes(4, 1), 20 * MS);
    EXPECT_EQ(tcp::tcp_readable(t, c), 4u);
    EXPECT_EQ(dbg(c, 22), 1001u);
    // A reset with an old timestamp is still taken.
    from_peer(peer_seq + 4, 1001, R, 0, ts_opt(1, 0), {}, 30 * MS);
    EXPECT_EQ(tcp::tcp_error(t, c), 1u);
}

TEST_F(Tcp, ThirdDuplicateAckStartsFastRetransmitOnce) {
    i32 c = open();
    // With nodelay all five full segments leave at once.
    tcp::tcp_set_nodelay(t, c, true);
    Bytes data(5 * 1460, 3);
    tcp::tcp_send(t, c, data.data(), data.size());
    for (int k = 0; k < 5; ++k) EXPECT_EQ(pull(t, 20 * MS).plen(), 1460u);
    // Five identical ACKs of 1001: all count as duplicates, and only the third starts fast
    // retransmit.
    for (int k = 0; k < 5; ++k) from_peer(peer_seq, 1001, A, 65535, {}, {}, 30 * MS);
    EXPECT_EQ(stat(tcp::DUP_ACKS), 5u);
    EXPECT_EQ(stat(tcp::FAST_REX), 1u);
    // The flight is 5 × 1460 = 7300 bytes; half of that is 3650, and three segments of 1460 are
    // added.
    EXPECT_EQ(dbg(c, 8), 3650u + 3 * 1460);  // ssthresh half the flight, plus three segments
    Out re = pull(t, 30 * MS);
    // Fast retransmit resends the first unacknowledged segment.
    EXPECT_EQ(re.seq(), 1001u);
    EXPECT_EQ(re.plen(), 1460u);
}

TEST_F(Tcp, SackedRangesAreSkippedInRecovery) {
    i32 c = open(Bytes{4, 2});
    tcp::tcp_set_nodelay(t, c, true);
    Bytes data(5 * 1460, 3);
    tcp::tcp_send(t, c, data.data(), data.size());
    for (int k = 0; k < 5; ++k) pull(t, 20 * MS);
    // Segment 1 lost; 2 and 4..5 held; 3 lost.
    u32 s2 = 1001 + 1460, s3 = s2 + 1460, s4 = s3 + 1460, end = 1001 + 5 * 1460;
    // The receiver holds segment 2 [s2, s3) and segments 4 to 5 [s4, end); segments 1 and 3 are
    // missing.
    Bytes sb = sack_opt({{s2, s3}, {s4, end}});
    // Three duplicate ACKs carrying these blocks start fast retransmit.
    for (int k = 0; k < 3; ++k) from_peer(peer_seq, 1001, A, 65535, sb, {}, 30 * MS);
    EXPECT_EQ(stat(tcp::SACK_RX), 3u);
    ASSERT_EQ(stat(tcp::FAST_REX), 1u);
    EXPECT_EQ(dbg(c, 23), 2u);
    Out r1 = pull(t, 30 * MS);
    EXPECT_EQ(r1.seq(), 1001u);
    EXPECT_EQ(r1.plen(), 1460u);
    Out r2 = pull(t, 30 * MS);
    EXPECT_EQ(r2.seq(), s3);  // the block [s2, s3) is skipped
    EXPECT_EQ(r2.plen(), 1460u);
    EXPECT_EQ(stat(tcp::SACK_REX), 1u);
    // Nothing is left to resend, since [s4, end) is already held by the peer.
    EXPECT_TRUE(pull(t, 30 * MS).none());
}

TEST_F(Tcp, SegmentSizesAndIcmpPlateaus) {
    i32 c = open(mss_opt(500));
    // Although the peer offered 500, the segment size reads 1460 here.
    EXPECT_EQ(dbg(c, 26), 1460u);
    // An MTU of 1400 on the matching connection leaves 1400 − 40 = 1360 for data.
    EXPECT_EQ(tcp::tcp_icmp_toobig(t, OWN, 80, PEER, 4000, 1400), 1u);
    EXPECT_EQ(dbg(c, 26), 1360u);
    // A larger MTU than the current one is refused, and so is a report for a connection that does
    // not exist.
    EXPECT_EQ(tcp::tcp_icmp_toobig(t, OWN, 80, PEER, 4000, 1500), 0u);
    EXPECT_EQ(tcp::tcp_icmp_toobig(t, OWN, 80, PEER, 4001, 576), 0u);
    EXPECT_EQ(tcp::tcp_icmp_toobig(t, OWN, 80, PEER, 4000, 0), 1u);  // 1400 -> 1006
    // 1006 − 40 = 966.
    EXPECT_EQ(dbg(c, 26), 966u);
    EXPECT_EQ(tcp::tcp_icmp_toobig(t, OWN, 80, PEER, 4000, 100), 1u);
    // An MTU of 100 leaves the segment size at 536.
    EXPECT_EQ(dbg(c, 26), 536u);
    // Only the three reductions count.
    EXPECT_EQ(stat(tcp::MTU_DOWN), 3u);

    tcp::tcp_init(t, 1);
    i32 d = open(mss_opt(1460));
    EXPECT_EQ(tcp::tcp_icmp_toobig(t, OWN, 80, PEER, 4000, 0), 1u);
    // With no MTU given, a 1460 connection drops to 1452, which is 40 below 1492.
    EXPECT_EQ(dbg(d, 26), 1452u);
}

// The checksum of a sent segment, recomputed from its bytes with a plain
// RFC 1071 pair sum over the pseudo-header and the segment: 0 when right.
u16 independent_check(const Bytes& pkt) {
    u64 tl = pkt.size() - 20, sum = 0;
    // Bytes 12 to 19 of the IP header are the source and destination addresses, taken as four
    // 16-bit words.
    for (u64 i = 12; i < 20; i += 2) sum += static_cast<u64>(pkt[i]) << 8 | pkt[i + 1];  // both addresses
    // The protocol number 6 and the TCP length complete the pseudo-header.
    sum += 6 + tl;
    for (u64 i = 20; i + 1 < pkt.size(); i += 2) sum += static_cast<u64>(pkt[i]) << 8 | pkt[i + 1];
    // An odd last byte is summed as the high half of a word padded with zero.
    if (tl % 2) sum += static_cast<u64>(pkt.back()) << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    // The stored checksum is in the sum, so a right segment gives 0xFFFF here and 0 after the
    // complement.
    return static_cast<u16>(~sum & 0xFFFF);
}

// Payload copied out of the send ring and summed in the same pass: segments
// that start at odd stream offsets and cross the ring's end (an odd first
// run) still carry the right bytes and a right checksum, odd lengths too.
TEST_F(Tcp, SegmentSumsAcrossTheSendRingEndAtOddOffsets) {
    i32 c = open();
    // More than four ring lengths plus 777, so the data passes the ring's end several times.
    Bytes stream(4 * tcp::SND_RING + 777);
    // A pattern that changes with both the offset and the offset divided by 256, so a byte placed
    // at the wrong offset is caught.
    for (u64 i = 0; i < stream.size(); ++i) stream[i] = static_cast<u8>(0xF0 | (i * 7 + (i >> 8)));
    u64 sent = 0, acked = 0, odd_wraps = 0, odd_lengths = 0;
    // The stream starts at sequence 1001: a first segment of 1000 bytes puts
    // every later one at an odd place in the ring.
    sent += tcp::tcp_send(t, c, stream.data(), 1000);
    u64 now = 20 * MS;
    while (acked < stream.size()) {
        // Up to 7777 bytes are offered each round; send can take fewer, and sent moves on only by
        // what was taken.
        sent += tcp::tcp_send(t, c, stream.data() + sent, std::min<u64>(stream.size() - sent, 7777));
        for (Out o = pull(t, now); !o.none(); o = pull(t, now)) {
            ASSERT_EQ(independent_check(o.pkt), 0) << o.seq();
            // The offset in the stream; sequence 1001 is stream byte 0.
            u64 at = o.seq() - 1001, n = o.plen();
            ASSERT_LE(at + n, stream.size());
            ASSERT_TRUE(o.data() == Bytes(stream.begin() + static_cast<i64>(at), stream.begin() + static_cast<i64>(at + n)));
            // The ring position follows the sequence number modulo the ring size, matching the
            // placement the test expects.
            u64 ring_at = o.seq() % tcp::SND_RING;
            // A wrap is counted as odd when the run before the ring's end has odd length.
            if (ring_at + n > tcp::SND_RING && (tcp::SND_RING - ring_at) % 2 == 1) ++odd_wraps;
            if (n % 2 == 1) ++odd_lengths;
            // The highest byte seen so far becomes the cumulative ACK sent back below.
            acked = std::max<u64>(acked, at + n);
        }
        from_peer(peer_seq, static_cast<u32>(1001 + acked), A, 65535, {}, {}, now);
        now += 10 * MS;
        // A stall shows up as a failure, not an endless loop.
        ASSERT_LT(now, 600 * S);
    }
    EXPECT_GE(odd_wraps, 3u);
    EXPECT_GE(odd_lengths, 1u);
}

TEST_F(Tcp, SmallSegmentsWaitForTheAckUnlessNodelayOrClosing) {
    i32 c = open();
    Bytes data(3000, 9);
    tcp::tcp_send(t, c, data.data(), data.size());
    // 3000 = 2 × 1460 + 80: the two full segments leave, and the 80-byte tail waits while data is
    // outstanding.
    EXPECT_EQ(pull(t, 20 * MS).plen(), 1460u);
    EXPECT_EQ(pull(t, 20 * MS).plen(), 1460u);
    EXPECT_TRUE(pull(t, 20 * MS).none());
    // Once all 2920 bytes are acknowledged, the tail goes out with PSH.
    from_peer(peer_seq, 1001 + 2920, A, 65535, {}, {}, 30 * MS);
    Out last = pull(t, 30 * MS);
    EXPECT_EQ(last.plen(), 80u);
    EXPECT_EQ(last.flags(), A | P);

    // With a close requested the tail and the FIN leave together.
    tcp::tcp_init(t, 2);
    i32 d = open();
    Bytes ten(10, 1);
    tcp::tcp_send(t, d, ten.data(), ten.size());
    tcp::tcp_close(t, d);
    Out fin = pull(t, 20 * MS);
    EXPECT_EQ(fin.flags(), A | P | F);
    EXPECT_EQ(fin.plen(), 10u);
    EXPECT_EQ(tcp::tcp_state(t, d), tcp::FIN_WAIT_1);
}

TEST_F(Tcp, DelayedAckAndWindowUpdate) {
    i32 c = open();
    from_peer(peer_seq, 1001, A, 65535, {}, Bytes(100, 1), 20 * MS);
    // 100 bytes at 20 ms: no ACK until the delayed ACK fires 200 ms later, at 220 ms.
    EXPECT_TRUE(pull(t, 20 * MS).none());
    EXPECT_TRUE(pull(t, 219 * MS).none());
    Out ack = pull(t, 220 * MS);
    EXPECT_EQ(ack.ack(), peer_seq + 100);
    EXPECT_EQ(stat(tcp::DACK_FIRED), 1u);
    from_peer(peer_seq + 100, 1001, A, 65535, {}, Bytes(100, 1), 300 * MS);
    from_peer(peer_seq + 200, 1001, A, 65535, {}, Bytes(100, 1), 300 * MS);
    // Two segments in a row draw an ACK at once without the timer, so DACK_FIRED stays at 1.
    EXPECT_EQ(pull(t, 300 * MS).ack(), peer_seq + 300);
    EXPECT_EQ(stat(tcp::DACK_FIRED), 1u);

    // Fill the receive ring; reading it empty announces the open window.
    u8 buf[4096];
    // Drain what was received so the receive ring starts empty.
    while (tcp::tcp_recv(t, c, buf, sizeof buf)) {
    }
    u32 seq = peer_seq + 300;
    // 1000-byte segments, and a 144-byte tail below, after which dbg(c, 24) is expected to be 0.
    for (u64 k = 0; k < tcp::RCV_RING / 1000; ++k, seq += 1000)
        from_peer(seq, 1001, A, 65535, {}, Bytes(1000, 2), 400 * MS);
    from_peer(seq, 1001, A, 65535, {}, Bytes(144, 2), 400 * MS);
    EXPECT_EQ(dbg(c, 24), 0u);
    // Throw away the ACKs the filling produced, so the next pull shows only the window update.
    while (pull(t, 400 * MS).pkt.size()) {
    }
    // Reading 4096 bytes opens enough room to announce a nonzero window at the next pull.
    EXPECT_EQ(tcp::tcp_recv(t, c, buf, sizeof buf), sizeof buf);
    Out upd = pull(t, 401 * MS);
    ASSERT_FALSE(upd.none());
    EXPECT_GT(upd.wnd(), 0);
}

TEST_F(Tcp, ZeroWindowProbes) {
    // The SYN-ACK announces a window of 0, so the 10 bytes cannot go out as data.
    i32 c = open({}, 0);
    Bytes d(10, 1);
    tcp::tcp_send(t, c, d.data(), d.size());
    EXPECT_TRUE(pull(t, 100 * MS).none());
    EXPECT_TRUE(pull(t, 299 * MS).none());
    // The first probe comes at 300 ms and carries 1 byte, the first unsent one at 1001.
    Out p1 = pull(t, 300 * MS);
    EXPECT_EQ(p1.plen(), 1u);
    EXPECT_EQ(p1.seq(), 1001u);
    EXPECT_TRUE(pull(t, 699 * MS).none());
    // The next probe comes 400 ms later.
    EXPECT_EQ(pull(t, 700 * MS).plen(), 1u);
    EXPECT_EQ(stat(tcp::PROBES), 2u);
    // ACK 1002 takes the probe byte, and the window opens to 65535.
    from_peer(peer_seq, 1002, A, 65535, {}, {}, 710 * MS);
    Out rest = pull(t, 710 * MS);
    EXPECT_EQ(rest.seq(), 1002u);
    // The other 9 bytes follow from 1002.
    EXPECT_EQ(rest.plen(), 9u);
}

TEST_F(Tcp, RttEstimateAndTimeout) {
    tcp_connection& c = t->conn[0];
    tcp::clear(&c);
    // First sample R: srtt = R, rttvar = R / 2, rto = srtt + 4 × rttvar = 100 + 200 = 300 ms.
    tcp::rtt_update(t, &c, 100 * MS);
    EXPECT_EQ(c.srtt, 100 * MS);
    EXPECT_EQ(c.rttvar, 50 * MS);
    EXPECT_EQ(c.rto, 300 * MS);
    tcp::rtt_update(t, &c, 100 * MS);
    // The same sample again: rttvar becomes 3/4 × 50 ms + 1/4 × |100 − 100| = 37.5 ms.
    EXPECT_EQ(c.rttvar, 37500u);
    EXPECT_EQ(c.srtt, 100 * MS);
    tcp::clear(&c);
    tcp::rtt_update(t, &c, 20 * MS);
    // 20 + 4 × 10 = 60 ms, raised to the 200 ms floor.
    EXPECT_EQ(c.rto, 200 * MS);
    tcp::clear(&c);
    tcp::rtt_update(t, &c, 90 * S);
    // A 90 s sample is clamped to 60 s, and the rto to 60 s as well.
    EXPECT_EQ(c.srtt, 60 * S);
    EXPECT_EQ(c.rto, 60 * S);
    // A zero sample changes nothing.
    tcp::rtt_update(t, &c, 0);
    EXPECT_EQ(c.srtt, 60 * S);
}

TEST_F(Tcp, UnansweredConnectDiesAfter483Seconds) {
    i32 c = tcp::tcp_connect(t, OWN, 80, PEER, 4000, 0);
    std::vector<u64> sent;
    // The timers run and the output is drained every 100 ms for 500 s.
    for (u64 now = 0; now <= 500 * S; now += 100 * MS) {
        tcp::tcp_timers(t, now);
        for (Out o = pull(t, now); !o.none(); o = pull(t, now)) {
            EXPECT_EQ(o.flags(), SY);
            sent.push_back(now);
        }
    }
    // Gaps between SYNs double from 1 s to 32 s, then stay at 60 s; the attempt ends 60 s after
    // the last SYN, at 483 s.
    std::vector<u64> want = {0, 1, 3, 7, 15, 31, 63, 123, 183, 243, 303, 363, 423};
    ASSERT_EQ(sent.size(), want.size());
    for (u64 k = 0; k < want.size(); ++k) EXPECT_EQ(sent[k], want[k] * S);
    EXPECT_EQ(tcp::tcp_state(t, c), tcp::CLOSED);
    EXPECT_EQ(tcp::tcp_error(t, c), 2u);
    // Thirteen SYNs means twelve retransmissions after the first.
    EXPECT_EQ(stat(tcp::REXMIT), 12u);

    tcp::tcp_init(t, 5);
    // With retransmission off, only the first SYN goes out.
    tcp::tcp_set_no_rexmit(t, true);
    tcp::tcp_connect(t, OWN, 80, PEER, 4000, 0);
    u64 syns = 0;
    for (u64 now = 0; now <= 100 * S; now += S) syns += pull(t, now).none() ? 0 : 1;
    EXPECT_EQ(syns, 1u);
}

TEST_F(Tcp, BackoffEndsWithTheNextNewAck) {
    i32 c = open();
    // The rto as set up by the handshake, used as the unit for backoff.
    u64 rto = dbg(c, 9);
    Bytes d(100, 1);
    tcp::tcp_send(t, c, d.data(), d.size());
    pull(t, 20 * MS);
    // The first retransmission comes one rto after the send, the second two rto later, and after
    // that the rto is four times the base.
    u64 now = 20 * MS + rto;
    EXPECT_EQ(pull(t, now).seq(), 1001u);
    now += 2 * rto;
    EXPECT_EQ(pull(t, now).seq(), 1001u);
    EXPECT_EQ(dbg(c, 9), 4 * rto);
    EXPECT_EQ(dbg(c, 12), 2u);
    // The ACK of all 100 bytes (1001 + 100) clears the backoff count and brings the base rto back.
    from_peer(peer_seq, 1101, A, 65535, {}, {}, now + MS);
    EXPECT_EQ(dbg(c, 12), 0u);
    EXPECT_EQ(dbg(c, 9), rto);
}

TEST_F(Tcp, TableLimitsAndTimeWaitTakeover) {
    // The table has eight slots; a ninth connect and any listen fail.
    for (u16 k = 0; k < 8; ++k) EXPECT_GE(tcp::tcp_connect(t, OWN, 100 + k, PEER, 4000, 0), 0);
    EXPECT_EQ(tcp::tcp_connect(t, OWN, 200, PEER, 4000, 0), -1);
    EXPECT_EQ(tcp::tcp_listen(t, 0, 80), -1);
    // Slot 3 is set to TIME-WAIT by hand so that a new connect can take it over.
    t->conn[3].state = tcp::TIME_WAIT;
    t->conn[3].tw_end = 5;
    EXPECT_EQ(tcp::tcp_connect(t, OWN, 200, PEER, 4000, 0), 3);
    EXPECT_EQ(stat(tcp::TW_REUSED), 1u);
    // An index of -1 gives 0 from the query calls.
    EXPECT_EQ(tcp::tcp_state(t, -1), 0u);
    EXPECT_EQ(tcp::tcp_readable(t, -1), 0u);
    tcp::tcp_close(t, 0);  // SYN-SENT: released without a segment
    EXPECT_EQ(dbg(0, 14), 0u);
    tcp::tcp_force_iss(t, 1000);
    i32 a = tcp::tcp_connect(t, OWN, 300, PEER, 4000, 0);
    // The forced ISS applies to the connection that takes the freed slot 0.
    EXPECT_EQ(dbg(a, 2), 1000u);
    i32 b = tcp::tcp_connect(t, OWN, 301, PEER, 4000, 0);
    // Only slot 0 was freed and a took it, so the table is full again.
    EXPECT_EQ(b, -1);
}

TEST_F(Tcp, AReleasedConnectionThatFailsFreesItsSlot) {
    i32 c = open();
    tcp::tcp_release(t, c);
    // After release the FIN has not yet gone, so the state is unchanged.
    EXPECT_EQ(tcp::tcp_state(t, c), tcp::ESTABLISHED);  // the FIN is still to go
    from_peer(peer_seq, 1001, R, 0, {}, {}, 20 * MS);
    // The reset frees the released slot at once.
    EXPECT_EQ(dbg(c, 14), 0u);

    // An accepted child that its user released is not accepted again.
    i32 l = tcp::tcp_listen(t, 0, 80);
    tcp::tcp_force_iss(t, 7000);
    from_peer(100, 0, SY, 8192, {}, {}, 0);
    pull(t, 0);
    from_peer(101, 7001, A, 8192, {}, {}, 0);
    i32 a = tcp::tcp_accept(t, l);
    ASSERT_GE(a, 0);
    // A child released by its user is not handed out again by accept.
    tcp::tcp_release(t, a);
    EXPECT_EQ(tcp::tcp_accept(t, l), -1);
}

TEST_F(Tcp, AbortSendsOneResetAndClosingAListenerResetsItsChildren) {
    i32 c = open();
    tcp::tcp_abort(t, c);
    Out r = pull(t, 20 * MS);
    EXPECT_EQ(r.flags(), R);
    // The abort's reset carries the next sequence number, 1001.
    EXPECT_EQ(r.seq(), 1001u);
    EXPECT_EQ(dbg(c, 14), 0u);
    EXPECT_TRUE(pull(t, 20 * MS).none());

    i32 l = tcp::tcp_listen(t, 0, 80);
    from_peer(100, 0, SY, 8192, {}, {}, 0);
    pull(t, 0);
    // Closing the listener resets its child that is still in SYN-RECEIVED, and sends exactly one
    // segment.
    tcp::tcp_close(t, l);
    Out rst = pull(t, 0);
    EXPECT_EQ(rst.flags(), R);
    EXPECT_TRUE(pull(t, 0).none());
}

// The handshake rows of the input table: simultaneous open, what SYN-SENT
// and a listener do with resets, wrong ACKs and segments without SYN, and a
// listener with no slot left.
TEST_F(Tcp, HandshakeRowsOfTheInputTable) {
    tcp::tcp_force_iss(t, 1000);
    i32 c = tcp::tcp_connect(t, OWN, 80, PEER, 4000, 0);
    ASSERT_EQ(pull(t, 0).flags(), SY);
    from_peer(5000, 0, R, 0, {}, {}, MS);
    EXPECT_EQ(tcp::tcp_state(t, c), tcp::SYN_SENT) << "a reset without ACK is ignored";
    from_peer(5000, 1001, A, 1000, {}, {}, MS);
    EXPECT_EQ(tcp::tcp_state(t, c), tcp::SYN_SENT) << "no SYN: ignored";
    EXPECT_TRUE(pull(t, MS).none());
    // A wrong ACK in SYN-SENT draws a reset whose sequence is that ACK, and counts in BAD_ACK.
    from_peer(5000, 4242, A, 1000, {}, {}, MS);
    Out r = pull(t, MS);
    EXPECT_EQ(r.flags(), R);
    EXPECT_EQ(r.seq(), 4242u);
    EXPECT_EQ(stat(tcp::BAD_ACK), 1u);
    // Both ends open at once: SYN without ACK, our SYN again with an ACK.
    from_peer(5000, 0, SY, 1000, mss_opt(1200), {}, 2 * MS);
    EXPECT_EQ(tcp::tcp_state(t, c), tcp::SYN_RECEIVED);
    Out sa = pull(t, 2 * MS);
    EXPECT_EQ(sa.flags(), SY | A);
    EXPECT_EQ(sa.seq(), 1000u);
    EXPECT_EQ(sa.ack(), 5001u);
    // The MSS of 1200 from the crossing SYN is taken.
    EXPECT_EQ(dbg(c, 26), 1200u);
    from_peer(5001, 1001, A, 1000, {}, {}, 3 * MS);
    EXPECT_EQ(tcp::tcp_state(t, c), tcp::ESTABLISHED);
    EXPECT_EQ(dbg(c, 8), 12001u) << "ten segments, and the SYN's byte acknowledged in slow start";

    // A listener answers an ACK with a reset and ignores a reset or a bare FIN.
    tcp::tcp_init(t, 3);
    i32 l = tcp::tcp_listen(t, 0, 80);
    from_peer(100, 777, A, 1000, {}, {}, 0);
    Out lr = pull(t, 0);
    EXPECT_EQ(lr.flags(), R);
    EXPECT_EQ(lr.seq(), 777u);
    from_peer(100, 0, R, 1000, {}, {}, 0);
    from_peer(100, 0, F, 1000, {}, {}, 0);
    EXPECT_TRUE(pull(t, 0).none());
    EXPECT_EQ(tcp::tcp_state(t, l), tcp::LISTEN);
    // An unaccepted child that is reset frees its slot.
    from_peer(100, 0, SY, 1000, {}, {}, 0);
    pull(t, 0);
    // The child is looked up by address and port pair, since accept would not return it yet.
    i32 child = tcp::find_conn(t, OWN, 80, PEER, 4000);
    ASSERT_GE(child, 0);
    EXPECT_EQ(tcp::tcp_state(t, child), tcp::SYN_RECEIVED);
    from_peer(101, 0, R, 1000, {}, {}, MS);
    EXPECT_EQ(dbg(child, 14), 0u);
    // With every slot taken a SYN draws no answer at all.
    for (u16 k = 0; k < 7; ++k) ASSERT_GE(tcp::tcp_connect(t, OWN, 200 + k, PEER, 4000, 0), 0);
    // Drain the seven SYNs so that only an answer to the next SYN could show up.
    while (!pull(t, 0).none()) {
    }
    from_peer(300, 0, SY, 1000, {}, {}, 2 * MS);
    EXPECT_TRUE(pull(t, 2 * MS).none());
    EXPECT_EQ(tcp::find_conn(t, OWN, 80, PEER, 4000), -1);
}

// The rows after the handshake that the transition table above does not
// reach: a SYN inside the window, the ends of CLOSING and TIME-WAIT, data
// after the peer's FIN, and an ACK for data never sent.
TEST_F(Tcp, LateRowsOfTheInputTable) {
    i32 c = open();
    // peer_seq − 1 is the peer's SYN sequence, below the receive point, so it is unacceptable and
    // draws an ACK.
    from_peer(peer_seq - 1, 1001, SY, 65535, {}, {}, 20 * MS);
    EXPECT_EQ(tcp::tcp_state(t, c), tcp::ESTABLISHED) << "the peer's first SYN again is old";
    EXPECT_EQ(stat(tcp::UNACCEPTABLE), 1u);
    EXPECT_EQ(pull(t, 20 * MS).flags(), A);
    // A SYN inside the window resets the connection; the reset carries 1001.
    from_peer(peer_seq + 10, 1001, SY, 65535, {}, {}, 21 * MS);
    EXPECT_EQ(tcp::tcp_state(t, c), tcp::CLOSED);
    EXPECT_EQ(tcp::tcp_error(t, c), 1u);
    Out r = pull(t, 21 * MS);
    EXPECT_EQ(r.flags(), R);
    EXPECT_EQ(r.seq(), 1001u);

    // CLOSING ends in TIME-WAIT when our FIN is acknowledged; TIME-WAIT
    // answers what still comes and runs out on the clock.
    tcp::tcp_init(t, 4);
    tcp::tcp_set_time_wait(t, 2 * S);
    peer_seq = 5000;
    i32 d = open();
    tcp::tcp_close(t, d);
    EXPECT_EQ(pull(t, 20 * MS).flags(), F | A);
    // ACK 1001 does not cover our FIN, so the peer's FIN leads to CLOSING.
    from_peer(peer_seq, 1001, F | A, 65535, {}, {}, 30 * MS);
    EXPECT_EQ(tcp::tcp_state(t, d), tcp::CLOSING);
    EXPECT_EQ(pull(t, 30 * MS).ack(), peer_seq + 1);
    // ACK 1002 covers our FIN: TIME-WAIT.
    from_peer(peer_seq + 1, 1002, A, 65535, {}, {}, 40 * MS);
    EXPECT_EQ(tcp::tcp_state(t, d), tcp::TIME_WAIT);
    pull(t, 40 * MS);
    from_peer(peer_seq, 1002, F | A, 65535, {}, {}, S);
    Out again = pull(t, S);
    EXPECT_EQ(again.flags(), A) << "a repeated FIN is acknowledged again";
    EXPECT_EQ(again.ack(), peer_seq + 1);
    // The end is still 2 s after 40 ms, so the repeated FIN at 1 s did not restart the TIME-WAIT
    // clock.
    tcp::tcp_timers(t, 40 * MS + 2 * S - 1);
    EXPECT_EQ(dbg(d, 14), 1u);
    tcp::tcp_timers(t, 40 * MS + 2 * S);
    EXPECT_EQ(dbg(d, 14), 0u);

    // After the peer's FIN its data is not taken; an ACK beyond what was
    // sent is counted and answered.
    tcp::tcp_init(t, 5);
    peer_seq = 5000;
    i32 e = open();
    // 3 data bytes with FIN use peer_seq to peer_seq + 3.
    from_peer(peer_seq, 1001, F | A, 65535, {}, Bytes(3, 7), 20 * MS);
    EXPECT_EQ(tcp::tcp_state(t, e), tcp::CLOSE_WAIT);
    pull(t, 20 * MS);
    // Data after the FIN's sequence is not taken; only the 3 bytes stay readable.
    from_peer(peer_seq + 4, 1001, A, 65535, {}, Bytes(5, 8), 30 * MS);
    EXPECT_EQ(tcp::tcp_readable(t, e), 3u);
    // ACK 1500 is beyond anything sent (snd_max is 1001).
    from_peer(peer_seq + 4, 1500, A, 65535, {}, {}, 31 * MS);
    EXPECT_EQ(stat(tcp::BAD_ACK), 1u);
    Out ack = pull(t, 31 * MS);
    EXPECT_EQ(ack.flags(), A);
    EXPECT_EQ(ack.seq(), 1001u);
    EXPECT_EQ(dbg(e, 2), 1001u) << "nothing taken as acknowledged";
}

TEST_F(Tcp, AcceptabilityWithOpenAndClosedWindow) {
    tcp_connection& c = t->conn[0];
    tcp::clear(&c);
    // The receive point is 100 and nothing has been read yet.
    c.rcv_nxt = c.rcv_read = 100;
    const u32 W = static_cast<u32>(tcp::RCV_RING);
    struct Row {
        u32 seq;
        u64 len;
        bool open, closed;  // acceptable with the whole ring free, and with none
    };
    // Each row is a sequence and length, and whether it is acceptable with the whole ring free and
    // with none free; with no window only a zero-length segment at exactly 100 passes.
    const Row rows[] = {
        {100, 0, true, true},      {99, 0, false, false},    {101, 0, true, false},
        {100 + W, 0, false, false}, {100 + W - 1, 0, true, false}, {100, 1, true, false},
        {50, 60, true, false},     {50, 50, false, false},   {100 + W - 1, 10, true, false},
        {100 + W, 10, false, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.seq << "+" << r.len);
        // rcv_read equal to rcv_nxt means the whole ring is free: window W.
        c.rcv_read = 100;
        EXPECT_EQ(tcp::acceptable(&c, r.seq, r.len), r.open);
        // rcv_read a full ring behind means no space, which rcv_free confirms.
        c.rcv_read = wrap_sub<u32>(100, W);
        EXPECT_EQ(tcp::rcv_free(&c), 0u);
        EXPECT_EQ(tcp::acceptable(&c, r.seq, r.len), r.closed);
    }
}

// Two blocks joined by a channel that drops, delays and reorders packets:
// a 1 MiB stream each way must arrive intact.
struct Wire {
    // A packet in flight: when it is due and which block it goes to.
    struct Pkt {
        u64 due;
        Bytes b;
        bool to_b;
    };
    // Packets are pushed in send order but delivered by due time, so different delays reorder
    // them.
    std::deque<Pkt> q;
    // A fixed seed makes every loss and delay the same on each run.
    std::mt19937 rng{7};
};

TEST(TcpPair, BulkBothWaysThroughLossAndReordering) {
    for (int loss = 0; loss < 2; ++loss) {
        SCOPED_TRACE(loss ? "lossy" : "clean");
        std::unique_ptr<tcp_block> A(new tcp_block{}), B(new tcp_block{});
        tcp::tcp_init(A.get(), 1);
        tcp::tcp_init(B.get(), 2);
        // A's ISS is 65536 below the wrap, so its stream passes 2^32 early on.
        tcp::tcp_force_iss(A.get(), 0xFFFF0000u);
        i32 l = tcp::tcp_listen(B.get(), 0, 7);
        i32 a = tcp::tcp_connect(A.get(), OWN, 50000, PEER, 7, 0);
        Wire w;
        // 1 MiB each way, in a pattern that changes every byte and every 512 bytes.
        std::vector<u8> src(1 << 20);
        for (u64 i = 0; i < src.size(); ++i) src[i] = static_cast<u8>(i * 31 + (i >> 9));
        std::vector<u8> got_b, got_a;
        u64 sent_a = 0, sent_b = 0;
        i32 b = -1;
        u64 now = 0;
        // 1 ms per step, up to 600 s, until both sides have received everything.
        for (; now < 600 * S && (got_b.size() < src.size() || got_a.size() < src.size()); now += MS) {
            // B's child appears only once the handshake completes through the channel.
            if (b < 0) b = tcp::tcp_accept(B.get(), l);
            if (sent_a < src.size()) sent_a += tcp::tcp_send(A.get(), a, src.data() + sent_a, src.size() - sent_a);
            if (b >= 0 && sent_b < src.size())
                sent_b += tcp::tcp_send(B.get(), b, src.data() + sent_b, src.size() - sent_b);
            u8 buf[8192];
            if (b >= 0)
                for (u64 n; (n = tcp::tcp_recv(B.get(), b, buf, sizeof buf));) got_b.insert(got_b.end(), buf, buf + n);
            for (u64 n; (n = tcp::tcp_recv(A.get(), a, buf, sizeof buf));) got_a.insert(got_a.end(), buf, buf + n);
            for (int side = 0; side < 2; ++side) {
                tcp_block* t = side ? B.get() : A.get();
                tcp::tcp_timers(t, now);
                // At most 64 segments per side per step.
                for (int k = 0; k < 64; ++k) {
                    Out o = pull(t, now);
                    if (o.none()) break;
                    // In the lossy pass rolls 0 to 2 are dropped, and 3 to 9 get up to 8 ms of
                    // extra delay on top of 2 ms, which reorders packets.
                    u32 roll = w.rng() % 100;
                    if (loss && roll < 3) continue;
                    u64 delay = 2 * MS + (loss && roll < 10 ? w.rng() % (8 * MS) : 0);
                    w.q.push_back({now + delay, o.pkt, side == 0});
                }
            }
            // Due packets are delivered and removed; the rest wait for a later step.
            for (auto it = w.q.begin(); it != w.q.end();) {
                if (it->due > now) {
                    ++it;
                    continue;
                }
                Bytes p = it->b;
                // B sees A's packets as addressed to it; rewrite nothing: both
                // sides use the same two addresses from opposite ends.
                tcp::tcp_input(it->to_b ? B.get() : A.get(), p.data(), p.size(), now);
                it = w.q.erase(it);
            }
        }
        EXPECT_EQ(tcp::tcp_state(A.get(), a), tcp::ESTABLISHED);
        EXPECT_EQ(tcp::tcp_state(B.get(), b), tcp::ESTABLISHED);
        EXPECT_EQ(got_b.size(), src.size());
        EXPECT_TRUE(got_b == src);
        EXPECT_EQ(got_a.size(), src.size());
        EXPECT_TRUE(got_a == src);
        if (loss) {
            EXPECT_GT(tcp::tcp_stat(A.get(), tcp::OOO) + tcp::tcp_stat(B.get(), tcp::OOO), 0u);
            EXPECT_GT(tcp::tcp_stat(A.get(), tcp::SACK_RX) + tcp::tcp_stat(B.get(), tcp::SACK_RX), 0u);
        }
        // Both close; both connections end.
        tcp::tcp_close(A.get(), a);
        tcp::tcp_close(B.get(), b);
        // TIME-WAIT on A is cut to 1 s so it runs out within the closing loop.
        tcp::tcp_set_time_wait(A.get(), S);
        // For up to 120 s segments go straight to the other block, with no loss or delay.
        for (u64 end = now + 120 * S; now < end; now += 10 * MS) {
            for (int side = 0; side < 2; ++side) {
                tcp_block* t = side ? B.get() : A.get();
                tcp::tcp_timers(t, now);
                for (Out o = pull(t, now); !o.none(); o = pull(t, now))
                    tcp::tcp_input(side ? A.get() : B.get(), o.pkt.data(), o.pkt.size(), now);
            }
        }
        EXPECT_EQ(tcp::tcp_state(A.get(), a), tcp::CLOSED);
        EXPECT_EQ(tcp::tcp_state(B.get(), b), tcp::CLOSED);
        // A's connection ends with no error.
        EXPECT_EQ(tcp::tcp_error(A.get(), a), 0u);
    }
}

}  // namespace
