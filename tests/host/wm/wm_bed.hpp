// A booted machine with frames for window buffers and a memory framebuffer
// (screen and back buffer) on which the window manager runs.
#pragma once
#include <string>
#include <vector>

#include "kernel/gfx/fb.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/wm/wm.hpp"
#include "tests/host/fake/arena.hpp"
#include "tests/host/fake/booted.hpp"
#include "tests/host/fake/kdata.hpp"
#include "tests/host/fake/panel.hpp"

namespace wmtest {

struct Bed {
    fake::Kdata k;
    fake::Arena arena{64ull << 20};
    std::vector<u32> screen, back;
    u64 w, h;

    explicit Bed(u64 sw = 320, u64 sh = 200, bool start = true) : w(sw), h(sh) {
        fake::boot_machine(arena, kd());
        screen.assign(sw * sh * 2, 0);
        back.assign(sw * sh, 0);
        fb::State& st = fb::st(kd());
        fake::panel(st, sw, sh, sw, reinterpret_cast<u64>(screen.data()));
        st.back = st.draw_at = reinterpret_cast<u64>(back.data());
        st.back_bytes = back.size() * 4;
        if (start) wm::init(kd(), sw, sh, 0, 0);
        fake::m().com1.sent.clear();
    }
    Kd kd() const { return k.kd(); }
    wm::Globals& g() { return wm::glob(kd()); }
    wm::Win& win(u64 s) { return wm::win(kd(), s); }
    u64 create(i64 x, i64 y, u64 cw, u64 ch, const char* title = "t") {
        return wm::create(kd(), 1, x, y, cw, ch, 0, reinterpret_cast<u64>(title));
    }
    std::string log() const { return fake::m().com1.sent; }
    void clear_log() { fake::m().com1.sent.clear(); }
    u32 backpx(u64 x, u64 y) const { return back[y * w + x]; }
    u32 shown(u64 x, u64 y) const { return screen[y * w + x]; }
    // Takes the pending damage so the next test step starts clean.
    void settle() { g().dirty_on = 0; }
};

// One event taken from a window's ring: its type and the data word's three fields.
struct Ev {
    u64 type, a, b, c;
    bool operator==(const Ev&) const = default;
};

// Every event waiting in the window's ring, oldest first.
inline std::vector<Ev> drain(Bed& b, u64 s) {
    std::vector<Ev> out;
    u64 rec[2];
    while (wm::ev_pop(b.kd(), s, reinterpret_cast<u64>(rec)) == 1)
        out.push_back({rec[0], rec[1] >> 32 & 0xFFFF, rec[1] >> 16 & 0xFFFF, rec[1] & 0xFFFF});
    return out;
}

}  // namespace wmtest
