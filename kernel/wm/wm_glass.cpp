// The glass line blur and the glass self-test that window-manager start-up
// reports.
#include "kernel/lib/checked.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/serial.hpp"
#include "kernel/wm/wm.hpp"

namespace wm {

namespace {
u32 px_at(u64 base, u64 stride, u64 i) { return *reinterpret_cast<const u32*>(base + i * stride); }
}  // namespace

// A box blur of n pixels stride bytes apart with the edge pixels repeated;
// the division is a multiply by the reciprocal 2^24 / (2r + 1) rounded up.
void blur_line(u64 src, u64 dst, u64 stride, u64 n, u64 r) {
    if (n == 0 || r == 0) return;
    u64 k = ((1ull << 24) + 2 * r) / (2 * r + 1);
    u64 sum[3] = {0, 0, 0};
    auto add = [&](u32 p, bool plus, u64 times) {
        for (u64 c = 0; c < 3; ++c) {
            u64 v = (p >> (8 * c) & 0xFF) * times;
            sum[c] = plus ? sum[c] + v : sum[c] - v;
        }
    };
    add(px_at(src, stride, 0), true, r + 1);
    for (u64 i = 1; i <= r; ++i) add(px_at(src, stride, i < n ? i : n - 1), true, 1);
    for (u64 i = 0; i < n; ++i) {
        u64 out = 0;
        for (u64 c = 0; c < 3; ++c) out |= (sum[c] * k >> 24) << (8 * c);
        *reinterpret_cast<u32*>(dst + i * stride) = static_cast<u32>(out);
        add(px_at(src, stride, i + r + 1 < n ? i + r + 1 : n - 1), true, 1);
        add(px_at(src, stride, i >= r ? i - r : 0), false, 1);
    }
}

u64 selftest_glas_max() { return 9; }

// The claims of the glass rule and the line blur; the arrays come from one
// frame given back afterwards.
u64 selftest_glas(Kd kd) {
    u64 ok = 0;
    ok += glass_mix(0, 0x204060, 0x204060, 100, 0) == 0x204060;
    ok += glass_mix(0x112233, 0x204060, 0x204060, 0, 0) == 0x112233;
    ok += glass_mix(0x707070, 0x808080, 0x808080, 50, 0) == 0x787878;
    ok += glass_mix(0, 0xFFFFFF, 0x202020, 20, 0) == 0xFFFFFF;
    u64 frame = mem::frame_run(kd, 1);
    if (frame != 0) {
        u64 bg = frame, scratch = frame + 2048;
        for (u64 i = 0; i < 64; ++i) *reinterpret_cast<u32*>(bg + 4 * i) = i < 32 ? 0 : 0xC8C8C8;
        blur_line(bg, scratch, 4, 64, 4);
        ok += (*reinterpret_cast<u32*>(scratch + 4 * 32) & 0xFF) == 111;
        for (u64 i = 0; i < 512; ++i) *reinterpret_cast<u32*>(bg + 4 * i) = 0;
        for (u64 i = 0; i < 64; ++i) *reinterpret_cast<u32*>(bg + 32 * i) = i < 32 ? 0 : 0xC8C8C8;
        blur_line(bg, scratch, 32, 64, 4);
        ok += (*reinterpret_cast<u32*>(scratch + 32 * 32) & 0xFF) == 111;
        mem::frame_free_run(kd, frame, 1);
    }
    ok += glass_mix(0, 0xFFFFFF, 0xFFFFFF, 20, 40) == 0xD8D8D8;
    for (u64 round = 0; round < 2; ++round)
        ok += glass_mix(0, 0xFFFFFF, 0xFFFFFF, 20, 0) == 0x333333 && glass_mix(0, 0x1FFFFFF, 0xFFFFFF, 20, 0) == 0xFFFFFF;
    return ok;
}

void glastest_say(Kd kd) {
    serial::puts("wm: glastest ");
    serial::dec(selftest_glas(kd));
    serial::puts(" / ");
    serial::dec(selftest_glas_max());
    serial::nl();
}

}  // namespace wm
