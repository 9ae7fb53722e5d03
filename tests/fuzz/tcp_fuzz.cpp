// Received TCP segments are whatever anyone on the wire sends. The input
// is split into segments (two length bytes, then the IPv4 packet) fed to a
// TCP block holding a listener, an established connection and a connect in
// progress, with the clock advancing and the output drained between them;
// each packet lies in a buffer of exactly its length.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "lib/net/tcp.hpp"
#include "lib/net/wire.hpp"

namespace {

const u32 OWN = 0x0A00030F, PEER = 0x0A000301;

// Rewrites the checksum so that most mutated segments get past it; the
// first input byte's low bit keeps the mutated one.
void fix_sum(std::vector<u8>& p) {
    if (p.size() < 40) return;
    u64 hl = wire::ip_ihl(p.data()), total = wire::ip_total(p.data());
    if (hl < 20 || total < hl + 20 || total > p.size()) return;
    u8* h = p.data() + hl;
    u64 n = total - hl;
    wire::put16(h, 16, 0);
    wire::put16(h, 16, wire::fold(wire::pseudo_sum(wire::ip_src(p.data()), wire::ip_dst(p.data()), 6, n) +
                                  wire::sum16(h, n)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16384) return -1;
    static std::unique_ptr<tcp_block> owner(new tcp_block{});
    tcp_block* t = owner.get();
    tcp::tcp_init(t, 3);
    tcp::tcp_listen(t, 0, 80);
    tcp::tcp_connect(t, OWN, 5000, PEER, 443, 0);
    std::vector<u8> out(1522);
    u32 hop = 0;
    while (tcp::tcp_pull(t, out.data(), out.size(), 0, &hop) != 0) {
    }
    bool keep_sum = size > 0 && (data[0] & 1);
    u64 now = 1000, pos = size > 0 ? 1 : 0;
    while (pos + 2 <= size) {
        u64 n = static_cast<u64>(data[pos]) << 8 | data[pos + 1];
        pos += 2;
        if (n > size - pos) n = size - pos;
        std::vector<u8> p(data + pos, data + pos + n);
        pos += n;
        if (!keep_sum) fix_sum(p);
        tcp::tcp_input(t, p.data(), p.size(), now);
        u8 buf[4096];
        for (i32 i = 0; i < 8; ++i) {
            tcp::tcp_recv(t, i, buf, sizeof buf);
            tcp::tcp_send(t, i, buf, 100);
            tcp::tcp_accept(t, i);
        }
        now += 150000;
        tcp::tcp_timers(t, now);
        for (int k = 0; k < 64 && tcp::tcp_pull(t, out.data(), out.size(), now, &hop) != 0; ++k) {
        }
    }
    return 0;
}
