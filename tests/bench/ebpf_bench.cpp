// The packet filter's interpreter beside the same filters compiled to
// machine code: frames per second through ebpf::run for the drop-ICMP
// program (13 instructions, an IPv4 ICMP frame taking its longest path) and
// the two-instruction pass program, against C functions doing the same tests
// on the same frame. The ratio is ours over the compiled filter's (below 1:
// slower, as an interpreter is). The receive hook's own cost is the
// difference between its figure and the bare run's.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/net/ebpf.hpp"
#include "kernel/net/ebpfhook.hpp"
#include "kernel/net/ebpftest.hpp"
#include "kernel/net/ebpfver.hpp"

namespace {

volatile u64 sink;

// Best of five runs of about 0.2 s each, in calls per second.
double measure(const std::function<u64()>& call) {
    using clock = std::chrono::steady_clock;
    for (int i = 0; i < 1000; ++i) sink = call();
    double best = 0;
    for (int run = 0; run < 5; ++run) {
        u64 calls = 0;
        auto t0 = clock::now();
        double secs = 0;
        do {
            for (int i = 0; i < 256; ++i) sink = call();
            calls += 256;
            secs = std::chrono::duration<double>(clock::now() - t0).count();
        } while (secs < 0.2);
        double rate = static_cast<double>(calls) / secs;
        if (rate > best) best = rate;
    }
    return best;
}

// The drop-ICMP program written as C.
__attribute__((noinline)) u64 drop_icmp_c(const u8* f, u64 len) {
    if (len < 24) return 2;
    if (f[12] != 8 || f[13] != 0) return 2;
    return f[23] == 1 ? 1 : 2;
}
__attribute__((noinline)) u64 pass_c(const u8*, u64) { return 2; }

void row(const char* name, double ours, double ref) {
    std::printf("%-28s ours %12.0f frames/s   compiled C %12.0f frames/s   ratio %.3f\n", name, ours, ref, ours / ref);
}

}  // namespace

int main() {
    void* kdata = std::aligned_alloc(4096, layout::KDATA_SIZE);
    void* states = std::aligned_alloc(4096, ebpfver::TABLE_FRAMES * 4096);
    std::memset(kdata, 0, layout::KDATA_SIZE);
    Kd kd = reinterpret_cast<u64>(kdata);
    kstate::set(kd, ebpfver::vr(ebpfver::W_TABLE), reinterpret_cast<u64>(states));
    ebpfhook::init(kd);

    u8 frame[64] = {};
    frame[12] = 0x08;
    frame[14] = 0x45;
    frame[23] = 1;
    u64 f = reinterpret_cast<u64>(frame);

    if (ebpftest::load_drop_icmp(kd) != 0) {
        std::fprintf(stderr, "the drop program was refused\n");
        return 1;
    }
    ebpf::insn_put(ebpf::prog_at(kd, 0), 0, ebpf::insn(0xB7, 0, 0, 0, 2));
    ebpf::insn_put(ebpf::prog_at(kd, 0), 1, ebpf::insn(0x95, 0, 0, 0, 0));
    if (ebpfhook::load(kd, 0, 1, 2) != 0) return 1;

    double c_drop = measure([&] { return drop_icmp_c(frame, 64); });
    double c_pass = measure([&] { return pass_c(frame, 64); });
    row("drop-icmp, bare run", measure([&] { return ebpf::run(kd, 1, f, f + 64); }), c_drop);
    row("drop-icmp, receive hook", measure([&] { return ebpfhook::xdp(kd, f, 64); }), c_drop);
    row("pass (2 instructions)", measure([&] { return ebpf::run(kd, 0, f, f + 64); }), c_pass);
    ebpf::run(kd, 1, f, f + 64);
    std::printf("steps of the drop-icmp run: %llu\n", static_cast<unsigned long long>(ebpf::ticks_used(kd)));
    std::free(states);
    std::free(kdata);
    return 0;
}
