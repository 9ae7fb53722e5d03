// The tunnel's protocol core: handshake and transport byte for byte against
// a Python model on python3-cryptography, then the replay window, the
// timer boundaries, junk-mode classification, peers and cookies.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/crypto/blake2s.hpp"
#include "lib/crypto/chacha.hpp"
#include "lib/wg/proto.hpp"
#include "tests/host/net/scapy_io.hpp"

namespace {

using scapy_io::Bytes;
using scapy_io::hex;
using scapy_io::unhex;
using Dev = proto::Dev;

// Python model that the handshake test runs with /usr/bin/python3 to get the expected bytes.
const std::string MODEL = VESK_SOURCE_DIR "/tests/host/wg/wg_model.py";

// Deterministic bytes from index and seed. Distinct seeds give distinct private keys, ephemeral
// randomness and payloads, so this code and the model always see the same inputs.
Bytes pattern(u64 n, u64 seed) {
    Bytes b(n);
    for (u64 i = 0; i < n; ++i) b[i] = static_cast<u8>((i * 29 + seed * 7 + (i >> 3)) & 0xFF);
    return b;
}

// dev_set_private returning 1 is only an EXPECT, so a refused key still yields a device and the
// test fails later.
std::unique_ptr<Dev> device(const Bytes& priv) {
    auto d = std::make_unique<Dev>();
    proto::dev_init(d.get());
    EXPECT_EQ(proto::dev_set_private(d.get(), priv.data()), 1u);
    return d;
}

Bytes pub_of(const Dev* d) { return Bytes(proto::dev_public(d), proto::dev_public(d) + 32); }

// Writes words as one line to a temporary file named after the process id and feeds it to the
// model as standard input. Each "name=hex" output line becomes a map entry; lines without '=' are
// skipped, and trailing CR or LF are stripped before unhex. If the model prints nothing, the map
// is empty and the caller's check on "transport" fails.
std::map<std::string, Bytes> model(const std::string& words) {
    std::string tmp = "/tmp/h43-wgmodel-" + std::to_string(getpid()) + ".in";
    FILE* f = fopen(tmp.c_str(), "w");
    fputs((words + "\n").c_str(), f);
    fclose(f);
    std::map<std::string, Bytes> out;
    for (const std::string& line : scapy_io::lines_of("/usr/bin/python3 " + MODEL + " < " + tmp)) {
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string v = line.substr(eq + 1);
        while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
        out[line.substr(0, eq)] = unhex(v);
    }
    remove(tmp.c_str());
    return out;
}

// Two devices that know each other: A (slot 0 holds B) and B (slot 0 holds A).
struct Pair {
    std::unique_ptr<Dev> a, b;
    // Both ends add the other as slot 0, but only A gets an endpoint, so A is the side that
    // initiates.
    Pair(const Bytes& pa, const Bytes& pb) : a(device(pa)), b(device(pb)) {
        EXPECT_EQ(proto::peer_add(a.get(), proto::dev_public(b.get())), 0);
        EXPECT_EQ(proto::peer_add(b.get(), proto::dev_public(a.get())), 0);
        proto::peer_set_endpoint(a.get(), 0, 0x0A000002, 51820);
    }
    // A initiates at time t; true when both ends hold a keypair.
    bool shake(u64 t, u64 seconds = 1000) {
        // Randomness derived from t gives each handshake fresh ephemerals. seconds is the
        // initiation timestamp, which must grow from one call to the next: the responder refuses a
        // timestamp that is not greater than the last one it accepted.
        Bytes r1 = pattern(64, t % 251 + 1), r2 = pattern(64, t % 241 + 3), m(2048), resp(2048);
        u64 n = proto::make_initiation(a.get(), 0, m.data(), r1.data(), seconds, 0, t);
        if (n == 0) return false;
        u64 fill = 0;
        // message_kind runs first because it reports the junk prefix length that
        // consume_initiation needs. Any kind other than an initiation ends the shake.
        if (proto::message_kind(b.get(), m.data(), n, &fill) != proto::KIND_INIT) return false;
        i64 s = proto::consume_initiation(b.get(), m.data(), n, fill, t);
        if (s != 0) return false;
        u64 rn = proto::make_response(b.get(), 0, resp.data(), r2.data(), t);
        if (rn == 0) return false;
        // The kind is not checked here, but fill is still needed for consume_response.
        proto::message_kind(a.get(), resp.data(), rn, &fill);
        return proto::consume_response(a.get(), resp.data(), rn, fill, t) == 0;
    }
};

// One row per handshake. s1 and s2 are the junk prefix lengths of initiation and response, h1 to
// h4 the type words (all zero for the ordinary protocol), and payload the transport plaintext
// length.
struct ModelCase {
    const char* name;
    const char* psk;  // hex or "-"
    u64 s1, s2, h1, h2, h3, h4;
    u64 payload;
};

class HandshakeModel : public ::testing::TestWithParam<ModelCase> {};

TEST_P(HandshakeModel, MessagesAndKeysEqualThePythonModel) {
    const ModelCase& c = GetParam();
    Bytes si = pattern(32, 1), sr = pattern(32, 2), ri = pattern(64, 3), rr = pattern(64, 4);
    Bytes payload = pattern(c.payload, 5);
    u64 sec = 1700000000, ns = 123456789;
    auto num = [](u64 v) { return " " + std::to_string(v); };
    // Zero type words go to the model as 1, 2 and 4, the ordinary types. h3 is not passed, since
    // no cookie reply is built here.
    std::string words = hex(si) + " " + hex(sr) + " " + hex(ri) + " " + hex(rr) + num(sec) + num(ns) + " " + c.psk +
                        num(c.s1) + num(c.s2) + num(c.h1 ? c.h1 : 1) + num(c.h2 ? c.h2 : 2) + num(c.h4 ? c.h4 : 4) +
                        " " + (payload.empty() ? std::string("-") : hex(payload)) + " 0";
    auto want = model(words);
    ASSERT_EQ(want.count("transport"), 1u) << "python3-cryptography is needed";

    Pair p(si, sr);
    ASSERT_EQ(pub_of(p.a.get()), want["pub_i"]);
    ASSERT_EQ(pub_of(p.b.get()), want["pub_r"]);
    if (std::string(c.psk) != "-") {
        Bytes k = unhex(c.psk);
        proto::peer_set_psk(p.a.get(), 0, k.data());
        proto::peer_set_psk(p.b.get(), 0, k.data());
    }
    // Both ends get the same junk settings; with junk on, the ordinary type words are not
    // recognised (see the classification table).
    if (c.h1 != 0) {
        for (Dev* d : {p.a.get(), p.b.get()})
            ASSERT_EQ(proto::awg_set(d, 2, 10, 20, c.s1, c.s2, c.h1, c.h2, c.h3, c.h4), 1u);
    }
    Bytes init(2048), resp(2048), out(2048), plain(2048);
    u64 n = proto::make_initiation(p.a.get(), 0, init.data(), ri.data(), sec, ns, 50);
    // The initiation is 148 bytes plus its junk prefix, and the response below is 92 plus its own.
    ASSERT_EQ(n, c.s1 + 148);
    init.resize(n);
    EXPECT_EQ(hex(init), hex(want["init"]));

    // Starting at 99 lets the check below show that message_kind wrote the prefix length.
    u64 fill = 99;
    ASSERT_EQ(proto::message_kind(p.b.get(), init.data(), n, &fill), proto::KIND_INIT);
    ASSERT_EQ(fill, c.s1);
    ASSERT_EQ(proto::consume_initiation(p.b.get(), init.data(), n, fill, 60), 0);
    u64 rn = proto::make_response(p.b.get(), 0, resp.data(), rr.data(), 60);
    ASSERT_EQ(rn, c.s2 + 92);
    resp.resize(rn);
    EXPECT_EQ(hex(resp), hex(want["resp"]));

    ASSERT_EQ(proto::message_kind(p.a.get(), resp.data(), rn, &fill), proto::KIND_RESP);
    ASSERT_EQ(proto::consume_response(p.a.get(), resp.data(), rn, fill, 70), 0);
    // A's send key and B's receive key must both equal the model's send key.
    const proto::keypair_record& ka = proto::peer_at(p.a.get(), 0)->current;
    EXPECT_EQ(hex(Bytes(ka.send_key, ka.send_key + 32)), hex(want["send"]));
    EXPECT_EQ(hex(Bytes(ka.recv_key, ka.recv_key + 32)), hex(want["recv"]));
    const proto::keypair_record& kb = proto::peer_at(p.b.get(), 0)->current;
    EXPECT_EQ(hex(Bytes(kb.recv_key, kb.recv_key + 32)), hex(want["send"]));
    EXPECT_EQ(proto::dev_stat(p.a.get(), proto::ST_HS_OK), 1u);
    EXPECT_EQ(proto::dev_stat(p.b.get(), proto::ST_HS_OK), 1u);

    // Transport length is the plaintext padded to 16, plus 32: 100 → 144, 17 → 64, 0 → 32, 1423 →
    // 1456.
    u64 tn = proto::encap(p.a.get(), 0, payload.data(), payload.size(), out.data(), 2048, 80);
    ASSERT_EQ(tn, ((payload.size() + 15) & ~15ull) + 32);
    out.resize(tn);
    EXPECT_EQ(hex(out), hex(want["transport"]));
    i64 slot = -1;
    ASSERT_EQ(proto::message_kind(p.b.get(), out.data(), tn, &fill), proto::KIND_TRANSPORT);
    // decap returns the padded length tn − 32, so only the first payload.size() bytes are
    // compared.
    i64 got = proto::decap(p.b.get(), out.data(), tn, plain.data(), 90, &slot);
    ASSERT_EQ(got, static_cast<i64>(tn - 32));
    EXPECT_EQ(slot, 0);
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + payload.size()), payload);
}

// Tests are named by the rows' name field. "junk" sets both prefixes and all four type words.
INSTANTIATE_TEST_SUITE_P(
    Cases, HandshakeModel,
    ::testing::Values(ModelCase{"plain", "-", 0, 0, 0, 0, 0, 0, 100},
                      ModelCase{"psk", "0f1e2d3c4b5a69788796a5b4c3d2e1f000112233445566778899aabbccddeeff", 0, 0, 0,
                                0, 0, 0, 17},
                      ModelCase{"keepalive", "-", 0, 0, 0, 0, 0, 0, 0},
                      ModelCase{"junk", "-", 20, 7, 0xA1B2C3D4, 77, 99, 0x11223344, 1423}),
    [](const ::testing::TestParamInfo<ModelCase>& i) { return std::string(i.param.name); });

// Seconds 0 become the TAI64 label 2^62 + 10. Nanoseconds 999999999 (0x3B9AC9FF) keep only their
// top byte, giving 0x3B000000. The index 0x12340001 keeps the upper half of the random word
// 0x12345678 and takes the counter's 1 in its lower half, after which the counter stands at 2.
TEST(WgHandshake, FixedVectorsOfTimestampAndIndex) {
    u8 ts[12];
    proto::tai64n(0, 999999999, ts);
    EXPECT_EQ(hex(Bytes(ts, ts + 12)), "400000000000000a3b000000");
    auto d = device(pattern(32, 9));
    const u8 r[4] = {0x78, 0x56, 0x34, 0x12};
    u64 idx = proto::fresh_index(d.get(), r);
    u8 le[4];
    proto::le32_put(le, 0, idx);
    EXPECT_EQ(hex(Bytes(le, le + 4)), "01003412");
    EXPECT_EQ(d->index_counter, 2u);
    // Twelve-byte stamps compared whole: equal stamps are not greater, and a difference in the
    // last byte decides.
    u8 a[12] = {}, b[12] = {};
    EXPECT_EQ(proto::ts_greater(a, b), 0u);
    a[11] = 1;
    EXPECT_EQ(proto::ts_greater(a, b), 1u);
    EXPECT_EQ(proto::ts_greater(b, a), 0u);
}

// Only refusals of well-formed messages count in ST_HS_FAIL. After each refusal the responder's
// keys stay as the accepted handshake left them.
TEST(WgHandshake, RefusalsCountAndLeaveTheKeysInPlace) {
    Pair p(pattern(32, 1), pattern(32, 2));
    Bytes r1 = pattern(64, 11), m(2048), resp(2048);
    u64 n = proto::make_initiation(p.a.get(), 0, m.data(), r1.data(), 100, 0, 10);
    ASSERT_EQ(n, 148u);
    // Too short: nothing counted.
    EXPECT_EQ(proto::consume_initiation(p.b.get(), m.data(), 147, 0, 10), -1);
    EXPECT_EQ(proto::dev_stat(p.b.get(), proto::ST_HS_FAIL), 0u);
    // A wrong mac1 counts.
    Bytes bad(m.begin(), m.begin() + 148);
    // Byte 120 lies inside mac1, which starts at 116.
    bad[120] ^= 1;
    EXPECT_EQ(proto::consume_initiation(p.b.get(), bad.data(), 148, 0, 10), -1);
    EXPECT_EQ(proto::dev_stat(p.b.get(), proto::ST_HS_FAIL), 1u);
    // The real one, then its replay: refused at the timestamp.
    ASSERT_EQ(proto::consume_initiation(p.b.get(), m.data(), 148, 0, 10), 0);
    ASSERT_EQ(proto::make_response(p.b.get(), 0, resp.data(), pattern(64, 12).data(), 10), 92u);
    Bytes keys(proto::peer_at(p.b.get(), 0)->current.recv_key, proto::peer_at(p.b.get(), 0)->current.recv_key + 32);
    // The same message a moment later: its timestamp of 100 is not greater than the one already
    // accepted.
    EXPECT_EQ(proto::consume_initiation(p.b.get(), m.data(), 148, 0, 11), -1);
    EXPECT_EQ(proto::dev_stat(p.b.get(), proto::ST_HS_FAIL), 2u);
    EXPECT_EQ(Bytes(proto::peer_at(p.b.get(), 0)->current.recv_key, proto::peer_at(p.b.get(), 0)->current.recv_key + 32),
              keys);
    // A damaged response tag leaves the initiation outstanding; the right
    // one completes it afterwards.
    Bytes dam(resp.begin(), resp.begin() + 92);
    // Byte 50 lies before mac1, which put_macs rewrites at offset 60 of the 92-byte response.
    dam[50] ^= 0x80;
    // mac1 covers the tag, so recompute it for the damaged copy.
    proto::put_macs(p.b.get(), dam.data(), 0, 60, proto::peer_at(p.b.get(), 0), 10);
    EXPECT_EQ(proto::consume_response(p.a.get(), dam.data(), 92, 0, 12), -1);
    EXPECT_EQ(proto::dev_stat(p.a.get(), proto::ST_HS_FAIL), 1u);
    // hs_state 1 marks the initiation still outstanding; the right response then brings it to 0.
    EXPECT_EQ(proto::peer_at(p.a.get(), 0)->hs_state, 1u);
    EXPECT_EQ(proto::consume_response(p.a.get(), resp.data(), 92, 0, 13), 0);
    EXPECT_EQ(proto::peer_at(p.a.get(), 0)->hs_state, 0u);
    // A stranger's initiation: an unknown static key.
    auto c = device(pattern(32, 3));
    ASSERT_EQ(proto::peer_add(c.get(), proto::dev_public(p.b.get())), 0);
    proto::peer_set_endpoint(c.get(), 0, 1, 1);
    n = proto::make_initiation(c.get(), 0, m.data(), r1.data(), 200, 0, 20);
    EXPECT_EQ(proto::consume_initiation(p.b.get(), m.data(), n, 0, 20), -1);
    EXPECT_EQ(proto::dev_stat(p.b.get(), proto::ST_HS_FAIL), 3u);
}

// A retry five seconds later replaces the ephemeral that the first response was built for, so that
// response is refused and counted. Timestamp 101 keeps the retry newer than 100.
TEST(WgHandshake, ARetryMakesTheEarlierResponseStale) {
    Pair p(pattern(32, 1), pattern(32, 2));
    Bytes m(2048), resp(2048);
    u64 n = proto::make_initiation(p.a.get(), 0, m.data(), pattern(64, 1).data(), 100, 0, 10);
    ASSERT_EQ(proto::consume_initiation(p.b.get(), m.data(), n, 0, 10), 0);
    ASSERT_EQ(proto::make_response(p.b.get(), 0, resp.data(), pattern(64, 2).data(), 10), 92u);
    ASSERT_GT(proto::make_initiation(p.a.get(), 0, m.data(), pattern(64, 3).data(), 101, 0, 5000010), 0u);
    EXPECT_EQ(proto::consume_response(p.a.get(), resp.data(), 92, 0, 5000011), -1);
    EXPECT_EQ(proto::dev_stat(p.a.get(), proto::ST_HS_FAIL), 1u);
}

// The responder holds keys after the handshake but may not send until it has decrypted something
// from the initiator. A's 32-byte keepalive, which decaps to length 0, unlocks it.
TEST(WgHandshake, ResponderSendsOnlyAfterTheInitiatorsFirstMessage) {
    Pair p(pattern(32, 1), pattern(32, 2));
    ASSERT_TRUE(p.shake(10));
    Bytes out(2048), plain(2048), data = pattern(40, 1);
    EXPECT_EQ(proto::encap(p.b.get(), 0, data.data(), 40, out.data(), 2048, 20), 0u);
    EXPECT_EQ(proto::peer_established(p.b.get(), 0, 20), 1u);
    EXPECT_EQ(proto::peer_can_send(p.b.get(), 0, 20), 0u);
    EXPECT_EQ(proto::peer_can_send(p.a.get(), 0, 20), 1u);
    u64 n = proto::encap(p.a.get(), 0, nullptr, 0, out.data(), 2048, 20);
    ASSERT_EQ(n, 32u);
    i64 slot;
    ASSERT_EQ(proto::decap(p.b.get(), out.data(), n, plain.data(), 21, &slot), 0);
    EXPECT_EQ(proto::peer_can_send(p.b.get(), 0, 21), 1u);
    n = proto::encap(p.b.get(), 0, data.data(), 40, out.data(), 2048, 22);
    ASSERT_EQ(n, 80u);
    // 40 bytes pad to 48, so B's message is 80 bytes and A reads back 48.
    ASSERT_EQ(proto::decap(p.a.get(), out.data(), n, plain.data(), 23, &slot), 48);
    // A second handshake: B keeps sending on the old keypair until A's
    // first message under the new one, and A still reads the old one.
    ASSERT_TRUE(p.shake(1000, 2000));
    n = proto::encap(p.b.get(), 0, data.data(), 40, out.data(), 2048, 1001);
    ASSERT_EQ(n, 80u);
    EXPECT_EQ(proto::decap(p.a.get(), out.data(), n, plain.data(), 1002, &slot), 48);
    // Bytes 4 to 7 hold the receiver's index: B still addresses A's previous keypair.
    EXPECT_EQ(proto::le32_get(out.data(), 4), proto::peer_at(p.a.get(), 0)->previous.local_index);
    n = proto::encap(p.a.get(), 0, data.data(), 40, out.data(), 2048, 1003);
    ASSERT_EQ(proto::decap(p.b.get(), out.data(), n, plain.data(), 1004, &slot), 48);
    n = proto::encap(p.b.get(), 0, data.data(), 40, out.data(), 2048, 1005);
    // Once B has decrypted A's first message under the new keypair, it switches to that keypair.
    EXPECT_EQ(proto::le32_get(out.data(), 4), proto::peer_at(p.a.get(), 0)->current.local_index);
    // Two handshakes later that keypair is gone.
    Bytes first(out.begin(), out.begin() + n);
    ASSERT_TRUE(p.shake(2000, 3000));
    ASSERT_TRUE(p.shake(3000, 4000));
    EXPECT_EQ(proto::decap(p.a.get(), first.data(), first.size(), plain.data(), 3001, &slot), -1);
}

// mac2 against a fixed vector computed apart from this code (Python's
// hashlib: tau = BLAKE2s-128 keyed with the secret over the source address
// and port, mac2 = BLAKE2s-128 keyed with tau over the message up to mac2).
TEST(WgCookie, Mac2CheckMatchesAnIndependentComputation) {
    auto d = device(pattern(32, 1));
    // The secret and its draw time are set by hand, so the expected mac2 does not depend on
    // randomness.
    for (u64 i = 0; i < 32; ++i) d->cookie_secret[i] = static_cast<u8>(i);
    d->cookie_secret_time = 100;
    Bytes m(148);
    for (u64 i = 0; i < 132; ++i) m[i] = static_cast<u8>(i * 7 + 3);
    Bytes want = unhex("6173927bb80d210cd10e1a386d02da16");
    std::copy(want.begin(), want.end(), m.begin() + 132);
    const u64 SRC = 0x0A000301, PORT = 51821;
    // 116 is mac1's offset; mac2 follows at 132 and covers bytes 0 to 131.
    EXPECT_EQ(proto::mac2_ok(d.get(), m.data(), 0, 116, SRC, PORT, 200), 1u);
    // A flip of 0 means no change. Every other row alters one input that tau or mac2 depends on,
    // or mac2's own last byte, 147.
    struct Row {
        const char* name;
        u64 src, port, now, flip;
    } rows[] = {{"other address", SRC + 1, PORT, 200, 0}, {"other port", SRC, PORT + 1, 200, 0},
                {"secret too old", SRC, PORT, 100 + proto::COOKIE_SECRET_AGE + 1, 0},
                {"body changed", SRC, PORT, 200, 5}, {"mac1 changed", SRC, PORT, 200, 120},
                {"mac2 changed", SRC, PORT, 200, 147}};
    for (const Row& r : rows) {
        Bytes c = m;
        if (r.flip != 0) c[r.flip] ^= 0x10;
        EXPECT_EQ(proto::mac2_ok(d.get(), c.data(), 0, 116, r.src, r.port, r.now), 0u) << r.name;
    }
    // With a junk prefix the message starts behind it.
    Bytes padded(20, 0xEE);
    padded.insert(padded.end(), m.begin(), m.end());
    // With offset 20 the same check reads the message after a 20-byte prefix.
    EXPECT_EQ(proto::mac2_ok(d.get(), padded.data(), 20, 116, SRC, PORT, 200), 1u);
    // No secret drawn yet: nothing passes.
    auto fresh = device(pattern(32, 2));
    EXPECT_EQ(proto::mac2_ok(fresh.get(), m.data(), 0, 116, SRC, PORT, 200), 0u);
}

// A whole cookie reply against one computed apart from this code (Python:
// HChaCha20 by hand, then the IETF ChaCha20-Poly1305 of the cryptography
// package, BLAKE2s from hashlib, the public key from its X25519).
TEST(WgCookie, ReplyEqualsAnIndependentComputation) {
    auto d = device(pattern(32, 1));
    Bytes out(64);
    // Arguments are receiver index 0x11223344, source address and port, a 16-byte mac1, 64 random
    // bytes and time 500. The first eight bytes of the result show type 3 and the index in
    // little-endian order.
    ASSERT_EQ(proto::make_cookie_reply(d.get(), 0x11223344, 0x0A000301, 40000, pattern(16, 4).data(),
                                       pattern(64, 3).data(), 500, out.data()),
              64u);
    EXPECT_EQ(hex(out), "030000004433221115324f6c89a6c3e0fe1b3855728facc9e704213e5b7895b2"
                        "190f21b28217c2b2af4a8e1ada8d508f8db9ac96dc31cdb3c1e9863e5ae8a067");
}

TEST(WgCookie, ReplyKeysMac2AndExpires) {
    Pair p(pattern(32, 1), pattern(32, 2));
    Bytes m(2048), cookie(64);
    // Without an outstanding initiation a cookie reply finds no slot.
    u8 mac1[16] = {};
    ASSERT_EQ(proto::make_cookie_reply(p.b.get(), 5, 0x0A000001, 51820, mac1, pattern(64, 1).data(), 1, cookie.data()),
              64u);
    EXPECT_EQ(proto::consume_cookie(p.a.get(), cookie.data(), 64, 1), -1);
    u64 n = proto::make_initiation(p.a.get(), 0, m.data(), pattern(64, 2).data(), 10, 0, 10);
    // No cookie is held yet, so the initiation's mac2 is all zeros.
    ASSERT_EQ(Bytes(m.begin() + 132, m.begin() + 148), Bytes(16, 0));
    // The reply names A's sender index from bytes 4 to 7 and A's mac1 at offset 116, unlike the
    // first reply, which A refused.
    ASSERT_EQ(proto::make_cookie_reply(p.b.get(), proto::le32_get(m.data(), 4), 0x0A000001, 51820, m.data() + 116,
                                       pattern(64, 3).data(), 20, cookie.data()),
              64u);
    // ST_COOKIES counts both replies B built, including the one A refused.
    EXPECT_EQ(proto::dev_stat(p.b.get(), proto::ST_COOKIES), 2u);
    Bytes broken = cookie;
    // A damaged reply fails, and the intact one still succeeds afterwards, so a refusal leaves A
    // still waiting for a reply.
    broken[40] ^= 1;
    EXPECT_EQ(proto::consume_cookie(p.a.get(), broken.data(), 64, 30), -1);
    ASSERT_EQ(proto::consume_cookie(p.a.get(), cookie.data(), 64, 30), 0);
    n = proto::make_initiation(p.a.get(), 0, m.data(), pattern(64, 4).data(), 11, 0, 40);
    u8 want[16];
    const proto::peer_record* pa = proto::peer_at(p.a.get(), 0);
    // With a cookie held, mac2 is BLAKE2s keyed with the 16-byte cookie over the first 132 bytes.
    blake2s::blake2s_keyed(pa->cookie, 16, m.data(), 132, want, 16);
    EXPECT_NE(Bytes(want, want + 16), Bytes(16, 0));
    EXPECT_EQ(Bytes(m.begin() + 132, m.begin() + 148), Bytes(want, want + 16));
    // 120 s after its receipt the cookie keys nothing any more.
    n = proto::make_initiation(p.a.get(), 0, m.data(), pattern(64, 5).data(), 12, 0, 30 + 119999999);
    EXPECT_NE(Bytes(m.begin() + 132, m.begin() + 148), Bytes(16, 0));
    n = proto::make_initiation(p.a.get(), 0, m.data(), pattern(64, 6).data(), 13, 0, 30 + 120000000);
    EXPECT_EQ(Bytes(m.begin() + 132, m.begin() + 148), Bytes(16, 0));
    (void)n;
}

// Length is 16 + padded plaintext + 16: 0 → 32, 1 and 16 → 48, 17 → 64.
TEST(WgTransport, LengthsCapacityAndShortMessages) {
    Pair p(pattern(32, 1), pattern(32, 2));
    ASSERT_TRUE(p.shake(10));
    Bytes out(2048), plain(2048), data = pattern(64, 3);
    struct {
        u64 n, len;
    } rows[] = {{0, 32}, {1, 48}, {16, 48}, {17, 64}};
    for (auto r : rows) EXPECT_EQ(proto::encap(p.a.get(), 0, data.data(), r.n, out.data(), 2048, 20), r.len);
    u64 before = proto::peer_at(p.a.get(), 0)->current.send_counter;
    // A 63-byte buffer is one short of 64. The call fails without using a nonce, so send_counter
    // is unchanged.
    EXPECT_EQ(proto::encap(p.a.get(), 0, data.data(), 17, out.data(), 63, 20), 0u);
    EXPECT_EQ(proto::peer_at(p.a.get(), 0)->current.send_counter, before);
    EXPECT_EQ(proto::encap(p.a.get(), 0, data.data(), 17, out.data(), 64, 20), 64u);
    // peer_tx sums the plaintext lengths of successful sends: 0 + 1 + 16 + 17 + the last 17 = 51,
    // without the refused one.
    EXPECT_EQ(proto::peer_tx(p.a.get(), 0), 0u + 1 + 16 + 17 + 17);
    i64 slot;
    EXPECT_EQ(proto::decap(p.b.get(), out.data(), 31, plain.data(), 21, &slot), -1);
    EXPECT_EQ(proto::dev_stat(p.b.get(), proto::ST_RX_BAD), 1u);
    // The sealed part equals python3-cryptography's ChaCha20Poly1305 on the
    // same key and nonce, which the model test checks; here: a flipped bit
    // anywhere is refused.
    Bytes good(out.begin(), out.begin() + 64);
    // Flips in the receiver index (byte 4), the counter (byte 8), the sealed body (byte 20) and
    // the last byte are all refused.
    for (u64 at : {4u, 8u, 20u, 63u}) {
        Bytes bad = good;
        bad[at] ^= 4;
        EXPECT_EQ(proto::decap(p.b.get(), bad.data(), 64, plain.data(), 22, &slot), -1) << at;
    }
    EXPECT_EQ(proto::decap(p.b.get(), good.data(), 64, plain.data(), 22, &slot), 32);
    EXPECT_EQ(proto::decap(p.b.get(), good.data(), 64, plain.data(), 22, &slot), -1);
    // 6 = the short message, four flipped copies, and the replay of the good one.
    EXPECT_EQ(proto::dev_stat(p.b.get(), proto::ST_RX_BAD), 6u);
    EXPECT_EQ(proto::dev_stat(p.b.get(), proto::ST_RX_GOOD), 1u);
}

// Each case starts from a zeroed keypair. After 10000, counter 1872 (8128 below) passes and 1871
// does not. Counters 8192 or less below the u64 maximum are refused. After the jump to 30000,
// 21872 is the lowest counter that passes.
TEST(WgReplay, WindowTable) {
    struct Step {
        u64 counter, ok;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"in order", {{0, 1}, {1, 1}, {2, 1}, {3, 1}}},
        {"counter 0 once", {{0, 1}, {0, 0}}},
        {"out of order inside", {{10, 1}, {5, 1}, {7, 1}, {5, 0}, {9, 1}, {10, 0}}},
        {"edge of the window", {{10000, 1}, {1872, 1}, {1871, 0}, {1872, 0}}},
        {"jump clears", {{100, 1}, {30000, 1}, {100, 0}, {21872, 1}, {21871, 0}}},
        {"too large", {{~0ull - 8192, 0}, {~0ull - 8193, 1}}},
        {"big jump then neighbours", {{64 * 200 + 3, 1}, {64 * 200 + 2, 1}, {64 * 200 + 3, 0}}},
    };
    for (const Case& c : cases) {
        proto::keypair_record kp{};
        for (const Step& s : c.steps) EXPECT_EQ(proto::replay_ok(&kp, s.counter), s.ok) << c.name << " " << s.counter;
    }
}

TEST(WgReplay, SlidingKeepsOnlyTheSpan) {
    proto::keypair_record kp{};
    // Every third counter from 0 to 19998 is accepted. Of the checks below, 11870 was never sent
    // and passes once; 11869 was never sent either but lies below the span.
    for (u64 c = 0; c < 20000; c += 3) ASSERT_EQ(proto::replay_ok(&kp, c), 1u) << c;
    // 19998 is the greatest; everything within 8128 below it that was seen
    // is refused, unseen counters in the span pass once.
    EXPECT_EQ(proto::replay_ok(&kp, 19998 - 8127), 0u);  // 11871 = 3 * 3957
    EXPECT_EQ(proto::replay_ok(&kp, 19998 - 8128), 1u);
    EXPECT_EQ(proto::replay_ok(&kp, 19998 - 8129), 0u);
    EXPECT_EQ(proto::replay_ok(&kp, 19999), 1u);
    EXPECT_EQ(proto::replay_ok(&kp, 19997), 1u);
    EXPECT_EQ(proto::replay_ok(&kp, 19997), 0u);
}

// Times are microseconds. A keypair stays established for 180 s, and the initiator asks for a new
// handshake from 120 s on, both to the exact microsecond.
TEST(WgTimers, BoundariesToTheMicrosecond) {
    const u64 t = 1000000000;
    Pair p(pattern(32, 1), pattern(32, 2));
    ASSERT_TRUE(p.shake(t));
    Dev* a = p.a.get();
    Dev* b = p.b.get();
    EXPECT_EQ(proto::peer_established(a, 0, t + 179999999), 1u);
    EXPECT_EQ(proto::peer_established(a, 0, t + 180000000), 0u);
    EXPECT_EQ(proto::needs_handshake(a, 0, t + 119999999, 1), 0u);
    EXPECT_EQ(proto::needs_handshake(a, 0, t + 120000000, 1), 1u);
    // B has no endpoint, so set one: the responder still waits for 180 s.
    proto::peer_set_endpoint(b, 0, 0x0A000001, 51820);
    EXPECT_EQ(proto::needs_handshake(b, 0, t + 179999999, 1), 0u);
    EXPECT_EQ(proto::needs_handshake(b, 0, t + 180000000, 1), 1u);
    // With a last argument of 0 no handshake is asked for, even past 180 s.
    EXPECT_EQ(proto::needs_handshake(b, 0, t + 180000000, 0), 0u);
    // Keepalive after 25 s of silence in sending, only while established.
    proto::peer_set_keepalive(a, 0, 25);
    Bytes out(2048);
    // This send at t + 1000 is the point from which the 25 s of silence count.
    ASSERT_EQ(proto::encap(a, 0, nullptr, 0, out.data(), 2048, t + 1000), 32u);
    EXPECT_EQ(proto::needs_keepalive(a, 0, t + 1000 + 24999999), 0u);
    EXPECT_EQ(proto::needs_keepalive(a, 0, t + 1000 + 25000000), 1u);
    // No keepalive is due at 180 s, because the keypair is no longer established.
    EXPECT_EQ(proto::needs_keepalive(a, 0, t + 180000000), 0u);
    // Sending at the last microsecond works; at 180 s it fails and marks
    // the keypair invalid.
    EXPECT_EQ(proto::encap(a, 0, nullptr, 0, out.data(), 2048, t + 179999999), 32u);
    EXPECT_EQ(proto::encap(a, 0, nullptr, 0, out.data(), 2048, t + 180000000), 0u);
    EXPECT_EQ(proto::peer_at(a, 0)->current.valid, 0u);
    // A rekey interval shortened by the test word moves the boundary.
    Pair q(pattern(32, 1), pattern(32, 2));
    // 10000000 µs = 10 s moves the initiator's rekey point from 120 s to 10 s.
    proto::dev_set_rekey(q.a.get(), 10000000);
    ASSERT_TRUE(q.shake(t));
    EXPECT_EQ(proto::needs_handshake(q.a.get(), 0, t + 9999999, 1), 0u);
    EXPECT_EQ(proto::needs_handshake(q.a.get(), 0, t + 10000000, 1), 1u);
}

// A never gets a response. Each initiation allows the next exactly 5 s later; after 19 the peer
// drops back to hs_state 0 with attempts 0, and a new round is asked for at once.
TEST(WgTimers, RetriesEveryFiveSecondsThenGivesUp) {
    const u64 t = 1000;
    Pair p(pattern(32, 1), pattern(32, 2));
    Dev* a = p.a.get();
    Bytes m(2048);
    // An address and port of 0 count as no endpoint.
    proto::peer_set_endpoint(a, 0, 0, 0);
    EXPECT_EQ(proto::needs_handshake(a, 0, t, 1), 0u);  // no endpoint
    proto::peer_set_endpoint(a, 0, 0x0A000002, 51820);
    EXPECT_EQ(proto::needs_handshake(a, 0, t, 0), 0u);
    ASSERT_EQ(proto::needs_handshake(a, 0, t, 1), 1u);
    u64 now = t, sent = 0;
    for (;;) {
        // The timestamp seconds stay at 5, while the nanoseconds argument grows with each send.
        ASSERT_GT(proto::make_initiation(a, 0, m.data(), pattern(64, sent).data(), 5, sent, now), 0u);
        ++sent;
        EXPECT_EQ(proto::needs_handshake(a, 0, now + 4999999, 1), 0u);
        now += 5000000;
        if (proto::needs_handshake(a, 0, now, 1) == 0) break;
        ASSERT_LT(sent, 30u);
    }
    EXPECT_EQ(sent, 19u);
    EXPECT_EQ(proto::peer_at(a, 0)->hs_state, 0u);
    EXPECT_EQ(proto::peer_at(a, 0)->attempts, 0u);
    EXPECT_EQ(proto::needs_handshake(a, 0, now + 1, 1), 1u);
}

// Arguments are a first value, the minimum and maximum junk length, the two prefix lengths and
// four type words. A rejected row leaves the previous settings on. Prefixes clash when 148 + s1
// equals 92 + s2, as with s2 = 56, or 1132 and 1188 (both 1280); a total of 1281 on either side is
// refused.
TEST(WgJunk, SettingsTable) {
    auto d = device(pattern(32, 1));
    struct Row {
        u64 v[9];
        u64 ok, on;
    } rows[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0, 0}, 1, 0},
        {{5, 10, 20, 0, 0, 10, 20, 30, 40}, 1, 1},
        {{5, 10, 20, 0, 56, 10, 20, 30, 40}, 0, 1},
        {{5, 10, 20, 0, 0, 10, 20, 10, 40}, 0, 1},
        {{129, 10, 20, 0, 0, 10, 20, 30, 40}, 0, 1},
        {{5, 10, 1281, 0, 0, 10, 20, 30, 40}, 0, 1},
        {{5, 50, 40, 0, 0, 10, 20, 30, 40}, 0, 1},
        {{5, 10, 20, 1133, 0, 10, 20, 30, 40}, 0, 1},
        {{5, 10, 20, 0, 1189, 10, 20, 30, 40}, 0, 1},
        {{5, 10, 20, 1132, 1188, 10, 20, 30, 40}, 0, 1},
        {{5, 10, 20, 1132, 1187, 10, 20, 30, 40}, 1, 1},
        {{3, 10, 50, 0, 0, 0, 0, 0, 0}, 0, 1},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0}, 1, 0},
    };
    for (const Row& r : rows) {
        const u64* v = r.v;
        EXPECT_EQ(proto::awg_set(d.get(), v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]), r.ok) << v[0];
        EXPECT_EQ(proto::awg_on(d.get()), r.on);
    }
    ASSERT_EQ(proto::awg_set(d.get(), 5, 40, 40, 0, 0, 10, 20, 30, 40), 1u);
    // 0x19 is 25. With lengths 10 to 20 the result 13 fits 10 + 25 mod 11, and equal bounds of 40
    // give 40 whatever the random byte.
    const u8 rnd[4] = {0x19, 0, 0, 0};
    EXPECT_EQ(proto::awg_junk_len(d.get(), rnd), 40u);
    ASSERT_EQ(proto::awg_set(d.get(), 5, 10, 20, 0, 0, 10, 20, 30, 40), 1u);
    EXPECT_EQ(proto::awg_junk_len(d.get(), rnd), 13u);
    // type_word for 4 gives the fourth type word, 40, and prefix_len for 3 is 0 here.
    EXPECT_EQ(proto::type_word(d.get(), 4), 40u);
    EXPECT_EQ(proto::prefix_len(d.get(), 3), 0u);
}

// With junk on (prefixes 8 and 12, types 0xAA to 0xDD), initiation and response must be exactly
// 148 + 8 and 92 + 12 bytes, with their word behind the prefix. Cookie replies and transport carry
// no prefix, and the ordinary type numbers are refused. Without junk, types 1 to 3 need their
// exact lengths and transport needs at least 32 bytes.
TEST(WgJunk, ClassificationTable) {
    struct Row {
        bool junk;
        u64 len;
        u64 at;  // where the type word sits
        u64 word;
        u64 kind, fill;
    } rows[] = {
        {false, 148, 0, 1, 1, 0},        {false, 148, 0, 0x01000001, 0, 0}, {false, 149, 0, 1, 0, 0},
        {false, 92, 0, 2, 2, 0},         {false, 93, 0, 2, 0, 0},           {false, 64, 0, 3, 3, 0},
        {false, 65, 0, 3, 0, 0},         {false, 32, 0, 4, 4, 0},           {false, 31, 0, 4, 0, 0},
        {false, 3, 0, 4, 0, 0},          {false, 2000, 0, 4, 4, 0},         {false, 148, 0, 5, 0, 0},
        {true, 156, 8, 0xAA, 1, 8},      {true, 157, 8, 0xAA, 0, 0},         {true, 148, 0, 1, 0, 0},
        {true, 104, 12, 0xBB, 2, 12},    {true, 64, 0, 0xCC, 3, 0},          {true, 64, 0, 3, 0, 0},
        {true, 32, 0, 0xDD, 4, 0},       {true, 31, 0, 0xDD, 0, 0},          {true, 40, 0, 4, 0, 0},
    };
    for (const Row& r : rows) {
        auto d = device(pattern(32, 1));
        if (r.junk) ASSERT_EQ(proto::awg_set(d.get(), 2, 0, 0, 8, 12, 0xAA, 0xBB, 0xCC, 0xDD), 1u);
        Bytes p = pattern(r.len, 77);
        // Where the word would not fit at its offset, the message is left as pattern bytes.
        if (r.len >= r.at + 4) proto::le32_put(p.data(), r.at, r.word);
        // Starting at 1234 shows that fill is written on every path, as 0 when the kind is
        // refused.
        u64 fill = 1234;
        EXPECT_EQ(proto::message_kind(d.get(), p.data(), r.len, &fill), r.kind) << r.junk << " " << r.len;
        EXPECT_EQ(fill, r.fill);
    }
}

// Four slots. A known key gets its old slot back, and a fifth key is refused until a cleared slot
// is reused; clearing the same slot twice changes nothing.
TEST(WgPeers, AddFindRouteAllow) {
    auto d = device(pattern(32, 1));
    Dev* dev = d.get();
    std::vector<Bytes> keys;
    for (u64 i = 0; i < 5; ++i) keys.push_back(pub_of(device(pattern(32, 20 + i)).get()));
    EXPECT_EQ(proto::peer_add(dev, keys[0].data()), 0);
    EXPECT_EQ(proto::peer_add(dev, keys[0].data()), 0);
    EXPECT_EQ(proto::dev_peers(dev), 1u);
    for (u64 i = 1; i < 4; ++i) EXPECT_EQ(proto::peer_add(dev, keys[i].data()), static_cast<i64>(i));
    EXPECT_EQ(proto::peer_add(dev, keys[4].data()), -1);
    proto::peer_clear(dev, 1);
    proto::peer_clear(dev, 1);
    EXPECT_EQ(proto::dev_peers(dev), 3u);
    EXPECT_EQ(proto::peer_add(dev, keys[4].data()), 1);
    EXPECT_EQ(proto::peer_find_by_public(dev, keys[4].data()), 1);
    EXPECT_EQ(proto::peer_allow(dev, 0, 0x0A010203, 24), 1u);
    // The range is stored masked to its prefix.
    EXPECT_EQ(dev->peers[0].ranges[0].addr, 0x0A010200u);
    EXPECT_EQ(proto::route(dev, 0x0A0102C8), 0);
    EXPECT_EQ(proto::peer_allow(dev, 0, 0, 33), 0u);
    EXPECT_EQ(proto::peer_allow(dev, 4, 0, 8), 0u);
    // Seven /32 ranges and a /16 are accepted for peer 2; the /8 after them is the ninth and is
    // refused.
    for (u64 i = 1; i < 8; ++i) EXPECT_EQ(proto::peer_allow(dev, 2, 0xC0A80000 + i, 32), 1u);
    EXPECT_EQ(proto::peer_allow(dev, 2, 0x0A010000, 16), 1u);
    EXPECT_EQ(proto::peer_allow(dev, 2, 0x0B000000, 8), 0u);
    EXPECT_EQ(proto::peer_allow(dev, 3, 0x0A000000, 8), 1u);
    EXPECT_EQ(proto::route(dev, 0x0A010505), 2);
    EXPECT_EQ(proto::route(dev, 0x0A020505), 3);
    EXPECT_EQ(proto::route(dev, 0x0B000001), -1);
    EXPECT_EQ(proto::peer_allow(dev, 1, 0x0A000000, 8), 1u);
    // With two equal /8 ranges, the route now goes to peer 1, not 3.
    EXPECT_EQ(proto::route(dev, 0x0A020505), 1);
    // Prefix 0 matches every address, whatever address it is given.
    EXPECT_EQ(proto::peer_allow(dev, 1, 0x55555555, 0), 1u);
    EXPECT_EQ(proto::route(dev, 0x0B000001), 1);
    EXPECT_EQ(proto::source_ok(dev, 2, 0xC0A80003), 1u);
    EXPECT_EQ(proto::source_ok(dev, 2, 0xC0A80008), 0u);
    // Clearing a peer drops its ranges too.
    proto::peer_clear(dev, 3);
    EXPECT_EQ(proto::source_ok(dev, 3, 0x0A000001), 0u);
    // A new private key leaves the old peers without a static secret.
    u8 k[32];
    for (u64 i = 0; i < 32; ++i) k[i] = static_cast<u8>(i + 100);
    // The re-added key finds its old slot 0, but static_valid is 0, so no initiation can be built
    // for it.
    EXPECT_EQ(proto::dev_set_private(dev, k), 1u);
    EXPECT_EQ(proto::peer_add(dev, keys[0].data()), 0);
    EXPECT_EQ(dev->peers[0].static_valid, 0u);
    Bytes m(2048);
    EXPECT_EQ(proto::make_initiation(dev, 0, m.data(), pattern(64, 1).data(), 1, 0, 1), 0u);
    // An MTU of 575 comes back as 1420, while 1500 is kept; a prefix of 0 gives mask 0.
    proto::dev_set_addr(dev, 0x0A090002, 0, 575);
    EXPECT_EQ(proto::dev_mask(dev), 0u);
    EXPECT_EQ(proto::dev_mtu(dev), 1420u);
    proto::dev_set_addr(dev, 0x0A090002, 24, 1500);
    EXPECT_EQ(proto::dev_mask(dev), 0xFFFFFF00u);
    EXPECT_EQ(proto::dev_mtu(dev), 1500u);
}

}  // namespace
