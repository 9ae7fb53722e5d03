// Received frames are whatever anyone on the wire sends: mutated Ethernet,
// ARP, IPv4, ICMP and UDP frames through the library's input and output,
// the network task's address learning and echo catcher, and the TCP option
// parsers. Each frame lies in a buffer of exactly its length, so a read past
// its end is caught.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "kernel/lib/layout.hpp"
#include "kernel/net/inet.hpp"
#include "lib/net/stack.hpp"
#include "lib/net/wire.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

const u8 OWN_MAC[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
const u8 PEER_MAC[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
const u32 OWN = 0x0A00020F, PEER = 0x0A000202;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 2048) return -1;
    static std::unique_ptr<net_stack_state> owner(new net_stack_state{});
    static fake::Kdata k;
    net_stack_state* st = owner.get();
    stack::net_init(st, OWN, 0xFFFFFF00, PEER, OWN_MAC, 1);
    stack::udp_bind(st, 7);
    stack::net_arp_learn(st, PEER, PEER_MAC, 0);
    std::memset(k.mem, 0, layout::KDATA_SIZE);
    inet::state(k.kd()).ip = OWN;

    std::vector<u8> frame(data, data + size);
    stack::net_input(st, frame.data(), frame.size(), 1);
    std::vector<u8> out(1600);
    while (stack::net_output(st, out.data(), out.size(), 1) != 0) {
    }
    u8 buf[1472];
    u32 src;
    u16 sport;
    stack::udp_recv(st, 0, buf, sizeof buf, &src, &sport);

    inet::learn(k.kd(), frame.data(), frame.size());
    inet::icmp_catch(k.kd(), frame.data(), frame.size());

    // The same bytes read as a TCP segment with options.
    if (size >= wire::TCP_LEN) {
        const u8* seg = frame.data();
        u32 a, b, lefts[4], rights[4];
        u64 olen;
        wire::tcp_mss_option(seg, size);
        wire::tcp_wscale_option(seg, size);
        wire::tcp_ts_option(seg, size, &a, &b);
        wire::tcp_sackok_option(seg, size);
        wire::tcp_sack_blocks(seg, size, lefts, rights, 4);
        wire::tcp_opt_find(seg, size, seg[0], &olen);
    }
    return 0;
}
