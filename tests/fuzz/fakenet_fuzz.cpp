// What a program sends into the fake network is the program's to choose:
// mutated DNS queries, HTTP requests and echo requests, each in a buffer of
// exactly its length (the staged bytes), through every kind of fake socket.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernel/net/inet.hpp"
#include "kernel/net/netview.hpp"
#include "tests/fuzz/fuzz_kdata.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > netview::REPLY_MAX) return -1;
    Kd kd = fuzz::fresh_kdata();
    std::vector<u8> msg(data, data + size);
    u8 out[netview::REPLY_MAX];
    for (u64 kind : {inet::KIND_TCP, inet::KIND_UDP, inet::KIND_ECHO}) {
        netview::open_fake(kd, 2, kind, 0x08080808, 53);
        netview::sendto_fake(kd, 2, msg.data(), msg.size(), 0x08080808, 53);
        u64 ip = 0, port = 0;
        while (netview::recvfrom_fake(kd, 2, out, 7, &ip, &port) > 0) {
        }
    }
    return 0;
}
