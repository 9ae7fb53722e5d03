// Window shadows at 1920x1080: eight decorated windows with rounded
// corners and shadows composed by the mask painter beside the older ring
// painter (the reference), in frames per second and shadow pixels drawn,
// as a ratio (above 1 the mask painter is faster).
#include <stdio.h>

#include <chrono>
#include <functional>
#include <vector>

#include "kernel/gfx/fb.hpp"
#include "kernel/wm/wm.hpp"
#include "tests/host/fake/arena.hpp"
#include "tests/host/fake/booted.hpp"
#include "tests/host/fake/kdata.hpp"
#include "tests/host/fake/panel.hpp"

namespace {

constexpr u64 W = 1920, H = 1080;

double per_second(const std::function<void()>& fn) {
    fn();
    u64 n = 0;
    auto start = std::chrono::steady_clock::now();
    double elapsed = 0;
    do {
        fn();
        ++n;
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    } while (elapsed < 0.5);
    return static_cast<double>(n) / elapsed;
}

}  // namespace

int main() {
    fake::Kdata k;
    fake::Arena arena(256ull << 20);
    Kd kd = k.kd();
    fake::boot_machine(arena, kd);
    std::vector<u32> screen(W * H), back(W * H);
    fb::State& st = fb::st(kd);
    fake::panel(st, W, H, W, reinterpret_cast<u64>(screen.data()));
    st.back = st.draw_at = reinterpret_cast<u64>(back.data());
    st.back_bytes = W * H * 4;
    wm::init(kd, W, H, 0, 0);
    wm::set_cursor(kd, 0);
    wm::set_form(kd, 0, 12);
    wm::set_form(kd, 1, 60);
    wm::set_form(kd, 2, 16);
    wm::set_form(kd, 4, 40);
    wm::set_form(kd, 5, 10);
    for (i64 i = 0; i < 8; ++i) wm::create(kd, 1, 60 + i * 200, 80 + i * 100, 480, 320, 0, 0);
    printf("%-40s %12s %12s  %6s\n", "1920x1080, 8 windows", "mask", "rings", "ratio");
    auto frame = [&] {
        wm::damage_all(kd);
        wm::compose(kd);
    };
    wm::set_shadow_old(kd, false);
    wm::paint_reset(kd);
    frame();
    u64 mask_px = wm::shadow_px(kd);
    double mask = per_second(frame);
    wm::set_shadow_old(kd, true);
    wm::paint_reset(kd);
    frame();
    u64 ring_px = wm::shadow_px(kd);
    double rings = per_second(frame);
    printf("%-40s %10.1f/s %10.1f/s  %6.2f\n", "full frames composed", mask, rings, mask / rings);
    printf("%-40s %12llu %12llu\n", "shadow pixels per frame", static_cast<unsigned long long>(mask_px),
           static_cast<unsigned long long>(ring_px));
    return 0;
}
