// A 32-bit framebuffer in host memory, set up in the framebuffer record as
// the bring-up leaves it, with the built-in font loaded.
#pragma once
#include "kernel/gfx/fb.hpp"
#include "kernel/gfx/font.hpp"

namespace fake {

inline void panel(fb::State& st, u64 w, u64 h, u64 pitch_px, u64 addr) {
    font::load(reinterpret_cast<u64>(st.font));
    st.ready = 1;
    st.width = st.panel_w = w;
    st.height = st.panel_h = h;
    st.pitch = st.panel_pitch = pitch_px * 4;
    st.bytes = st.pitch * h;
    st.addr = st.draw_at = addr;
    st.mapped_bytes = st.bytes;
    st.bpp = 32;
    st.red_pos = 16, st.green_pos = 8, st.blue_pos = 0;
    st.fscale = st.uiscale = 1;
    st.saturation = 100;
    st.cols = w / 8;
    st.rows = h / 16;
}

}  // namespace fake
