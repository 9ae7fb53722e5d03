// The sharing router reads every frame a LAN station sends and every frame
// that arrives on the uplink. An input is a run of frames, each a side byte
// (bit 0: 1 = uplink), a 16-bit length and that many bytes, handed over in a
// buffer of exactly their length; the tables carry over from frame to frame
// so replies can meet the flows and leases the earlier frames made.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernel/net/inet.hpp"
#include "kernel/net/share.hpp"
#include "lib/net/wire.hpp"
#include "tests/fuzz/fuzz_kdata.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Kd kd = fuzz::fresh_kdata();
    share::init(kd);
    share::set_on(kd, 1);
    inet::State& s = inet::state(kd);
    s.ip = wire::ip4(10, 0, 3, 2);
    s.mask = 0xFFFFFF00;
    s.gateway = wire::ip4(10, 0, 3, 1);
    inet::arp_at(kd, 0) = inet::SnoopEntry{s.gateway, 0x010000000002ull};
    size_t p = 0;
    while (p + 3 <= size) {
        bool uplink = (data[p] & 1) != 0;
        size_t n = static_cast<size_t>(data[p + 1]) << 8 | data[p + 2];
        p += 3;
        if (n > size - p) n = size - p;
        std::vector<u8> frame(data + p, data + p + n);
        p += n;
        if (uplink)
            share::inbound(kd, frame.data(), frame.size());
        else
            share::outward(kd, frame.data(), frame.size());
    }
    return 0;
}
