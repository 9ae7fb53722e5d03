#include "kernel/desk/hooks.hpp"

#include "kernel/arch/x86_64/apic.hpp"
#include "kernel/desk/desk_report.hpp"
#include "kernel/desk/desk_runs.hpp"
#include "kernel/gfx/gfx.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/modewords.hpp"
#include "kernel/wm/wm.hpp"

namespace kgui {

void main_pass(Kd kd) { mausflut_schritt(kd); }

void hold_pass(Kd kd, u64, u64 cycles) {
    Runs& r = runs(kd);
    auto on = [&](u64 m) { return kstate::mode_on(kd, m); };
    u64 hz = apic::tsc_hz(kd);
    if (on(mode::wmax) && r.max_done == 0 && hz != 0 && cycles > hz) {
        r.max_done = 1;
        say_max(kd);
    }
    // The hold spins between ticks: what its passes step, it steps once a tick.
    u64 now = kstate::get(kd, layout::TICKS);
    if (now != r.pass_tick) {
        r.pass_tick = now;
        if (on(mode::wmanim)) anim_vorfuehrung(kd);
        if (on(mode::wmzieh)) {
            zieh_marken(kd);
            zieh_vorfuehrung(kd);
        }
        if (on(mode::wmacryl)) {
            zieh_marken(kd);
            blur_vorfuehrung(kd);
        }
        if (on(mode::wmruhe)) wm::damage_all(kd);
        mauslauf_schritt(kd);
    }
    mausflut_schritt(kd);
    wm::anim_tick(kd);
    wm::swing_tick(kd);
}

void hold_end(Kd kd) {
    wm::damage_all(kd);
    wm::compose(kd);
    gfx::bild_fertig(kd);
    say_vsync(kd);
    say_gpu(kd);
}

}  // namespace kgui
