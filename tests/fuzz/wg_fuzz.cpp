// What the tunnel reads from outside: datagrams on its port (classification
// in both modes, handshake initiations and responses, cookie replies,
// transport headers and their plaintext) and the words of the command line.
// The first byte picks the mode: bit 0 junk mode, bit 1 the input is a
// command line instead. Datagrams are a 16-bit length and that many bytes
// each, handed to a device that has one peer with an initiation
// outstanding and a keypair in place, copied fresh for every input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "kernel/net/wg.hpp"
#include "lib/wg/proto.hpp"
#include "tests/fuzz/fuzz_kdata.hpp"

namespace {

struct World {
    proto::Dev dev, peer;
};

const World& world() {
    static std::unique_ptr<World> w = [] {
        auto x = std::make_unique<World>();
        u8 a[32], b[32], r[64];
        for (u64 i = 0; i < 32; ++i) {
            a[i] = static_cast<u8>(i + 1);
            b[i] = static_cast<u8>(i + 101);
        }
        for (u64 i = 0; i < 64; ++i) r[i] = static_cast<u8>(i * 7 + 1);
        proto::dev_init(&x->dev);
        proto::dev_init(&x->peer);
        proto::dev_set_private(&x->dev, a);
        proto::dev_set_private(&x->peer, b);
        proto::peer_add(&x->dev, proto::dev_public(&x->peer));
        proto::peer_add(&x->peer, proto::dev_public(&x->dev));
        proto::peer_allow(&x->dev, 0, 0, 0);
        proto::peer_set_endpoint(&x->peer, 0, 0x0A000001, 51820);
        std::vector<u8> m(2048), resp(2048);
        u64 n = proto::make_initiation(&x->peer, 0, m.data(), r, 100, 0, 10);
        proto::consume_initiation(&x->dev, m.data(), n, 0, 10);
        proto::make_response(&x->dev, 0, resp.data(), r, 10);
        proto::consume_response(&x->peer, resp.data(), 92, 0, 10);
        // One more initiation from the device keeps a response expected.
        proto::peer_set_endpoint(&x->dev, 0, 0x0A000002, 51820);
        proto::make_initiation(&x->dev, 0, m.data(), r, 101, 0, 20);
        return x;
    }();
    return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    u8 mode = data[0];
    ++data;
    --size;
    if (mode & 2) {
        Kd kd = fuzz::fresh_kdata();
        std::vector<char> line(data, data + size);
        line.push_back(0);
        u64 at = reinterpret_cast<u64>(line.data());
        wg::take_keys(kd, at);
        wg::configure(kd, at);
        return 0;
    }
    auto dev = std::make_unique<proto::Dev>(world().dev);
    if (mode & 1) proto::awg_set(dev.get(), 2, 0, 10, 8, 12, 0x11, 0x22, 0x33, 0x44);
    std::vector<u8> out(4096), resp(2048);
    u8 random[64] = {};
    size_t p = 0;
    u64 now = 30;
    while (p + 2 <= size) {
        size_t n = static_cast<size_t>(data[p]) << 8 | data[p + 1];
        p += 2;
        if (n > size - p) n = size - p;
        std::vector<u8> d(data + p, data + p + n);
        p += n;
        now += 1000;
        u64 fill = 0;
        switch (proto::message_kind(dev.get(), d.data(), d.size(), &fill)) {
        case proto::KIND_INIT: {
            // The under-load path: mac2 checked, a cookie reply made.
            if (mode & 4 && !proto::mac2_ok(dev.get(), d.data(), fill, 116, 0x0A000301, 40000, now)) {
                if (proto::mac1_ok(dev.get(), d.data(), fill, 116))
                    proto::make_cookie_reply(dev.get(), proto::le32_get(d.data() + fill, 4), 0x0A000301, 40000,
                                             d.data() + fill + 116, random, now, resp.data());
                break;
            }
            i64 s = proto::consume_initiation(dev.get(), d.data(), d.size(), fill, now);
            if (s >= 0) proto::make_response(dev.get(), static_cast<u64>(s), resp.data(), random, now);
            break;
        }
        case proto::KIND_RESP: proto::consume_response(dev.get(), d.data(), d.size(), fill, now); break;
        case proto::KIND_COOKIE: proto::consume_cookie(dev.get(), d.data(), d.size(), now); break;
        case proto::KIND_TRANSPORT: {
            if (d.size() > out.size()) break;
            i64 slot = -1;
            i64 got = proto::decap(dev.get(), d.data(), d.size(), out.data(), now, &slot);
            if (got > 0) wg::rewrite_addr(out.data(), static_cast<u64>(got), 16, 0x0A000302);
            break;
        }
        default: wg::rewrite_addr(d.data(), d.size(), 12, 0x0A090002); break;
        }
    }
    return 0;
}
