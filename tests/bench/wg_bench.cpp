// Tunnel transport on the host: MB/s of sealing and opening transport
// messages (proto::encap and proto::decap, replay window included) beside
// python3-cryptography's ChaCha20Poly1305 on buffers of the same sizes,
// and the ratio (above 1 when ours is faster). Not a test: run by hand.
//
//   build/wg_bench
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "lib/wg/proto.hpp"

namespace {

using clock_ = std::chrono::steady_clock;

double python_mbs(unsigned size, bool open) {
    // Python seals under a zero key in batches of 100 for about one second and prints MB/s.
    // Sealing changes the nonce on each call, while opening decrypts one ciphertext over and over.
    std::string cmd =
        "/usr/bin/python3 -c '"
        "import time\n"
        "from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305\n"
        "a = ChaCha20Poly1305(bytes(32)); d = bytes(" + std::to_string(size) + ")\n"
        "s = a.encrypt(bytes(12), d, None); n = 0; t = time.perf_counter()\n"
        "while time.perf_counter() - t < 1.0:\n"
        "    for i in range(100):\n" +
        std::string(open ? "        a.decrypt(bytes(12), s, None)\n"
                         : "        a.encrypt(i.to_bytes(12, \"little\"), d, None)\n") +
        "    n += 100\n"
        "print(n * len(d) / (time.perf_counter() - t) / 1e6)'";
    FILE* p = popen(cmd.c_str(), "r");
    // Gives 0 when python3 cannot be started or prints no number. The ratio columns then show 0.
    if (!p) return 0;
    double v = 0;
    if (fscanf(p, "%lf", &v) != 1) v = 0;
    pclose(p);
    return v;
}

}  // namespace

int main() {
    auto a = std::make_unique<proto::Dev>(), b = std::make_unique<proto::Dev>();
    // Fixed keys and fixed handshake randomness make every run do the same handshake.
    u8 ka[32], kb[32], r[64];
    for (int i = 0; i < 32; ++i) {
        ka[i] = static_cast<u8>(i + 1);
        kb[i] = static_cast<u8>(i + 77);
    }
    for (int i = 0; i < 64; ++i) r[i] = static_cast<u8>(i * 5 + 3);
    proto::dev_init(a.get());
    proto::dev_init(b.get());
    proto::dev_set_private(a.get(), ka);
    proto::dev_set_private(b.get(), kb);
    proto::peer_add(a.get(), proto::dev_public(b.get()));
    proto::peer_add(b.get(), proto::dev_public(a.get()));
    std::vector<u8> m(2048), resp(2048);
    // a's initiation goes to b and b's response comes back to a, so encap on a and decap on b have
    // a session for peer 0. The response length is passed as 92.
    u64 n = proto::make_initiation(a.get(), 0, m.data(), r, 1, 0, 1);
    proto::consume_initiation(b.get(), m.data(), n, 0, 1);
    proto::make_response(b.get(), 0, resp.data(), r, 1);
    proto::consume_response(a.get(), resp.data(), 92, 0, 1);
    std::printf("%-6s %10s %10s %10s %10s %8s %8s\n", "bytes", "seal MB/s", "py seal", "open MB/s", "py open",
                "seal x", "open x");
    for (unsigned size : {64u, 512u, 1420u}) {
        std::vector<u8> data(size, 0x5A), out(2048), plain(2048);
        std::vector<std::vector<u8>> msgs;
        u64 count = 0;
        auto t0 = clock_::now();
        // Messages are sealed in batches of 100 for one second, so count is always a multiple of
        // 100.
        while (clock_::now() - t0 < std::chrono::seconds(1)) {
            for (int i = 0; i < 100; ++i) {
                u64 len = proto::encap(a.get(), 0, data.data(), size, out.data(), 2048, 2);
                // Up to 20,000 sealed messages are kept for the open pass. At 1420 bytes that is
                // at most 28.4 MB of payload.
                if (msgs.size() < 20000) msgs.emplace_back(out.begin(), out.begin() + static_cast<long>(len));
            }
            count += 100;
        }
        double seal = count * size / std::chrono::duration<double>(clock_::now() - t0).count() / 1e6;
        i64 slot;
        auto t1 = clock_::now();
        // The messages are opened in the order they were sealed, so the replay window sees each
        // counter once and in order. The decap results are not checked.
        for (const auto& msg : msgs) proto::decap(b.get(), msg.data(), msg.size(), plain.data(), 3, &slot);
        // Open MB/s counts only the stored messages, not every message sealed, so its byte total
        // can be smaller than the seal side's.
        double open = msgs.size() * size / std::chrono::duration<double>(clock_::now() - t1).count() / 1e6;
        double py_seal = python_mbs(size, false), py_open = python_mbs(size, true);
        std::printf("%-6u %10.1f %10.1f %10.1f %10.1f %8.2f %8.2f\n", size, seal, py_seal, open, py_open,
                    py_seal > 0 ? seal / py_seal : 0, py_open > 0 ? open / py_open : 0);
    }
    return 0;
}
