/*
 * Tracks damage and moves finished pixels from the back buffer to the screen. Drawing records a
 * dirty row range through dirty and a damage rectangle through dirty_rect. flush copies the dirty
 * rows to the current draw page; in stripe mode it goes through one slot window remapped one HUGE
 * block at a time, and when a panel transform is active it calls present instead. On virtio-gpu
 * flush does nothing and rect_take hands the rectangle on. With DISPI page flipping, drawing goes
 * to the hidden page and flip moves the Y offset, raising flip_seq around the switch so front_paar
 * can reject a torn read.
 */
#include "kernel/gfx/fb.hpp"

#include "kernel/arch/arch.hpp"
#include "kernel/gfx/fb_local.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/modewords.hpp"

namespace {

using fb::local::counted;
using fb::local::HUGE;
using fb::local::px;

// 64-bit words, then the rest in 32-bit words.
void copy_rows(u64 to, u64 from, u64 n) {
    // Lengths are byte counts of whole pixels; for example, n=20 copies two 64-bit words and then
    // one 4-byte pixel.
    machine::copy_words(to, from, n / 8);
    for (u64 i = n / 8 * 8; i + 4 <= n; i += 4) *px(to + i) = *px(from + i);
}

}  // namespace

namespace fb {

// ---- Damage, flush and flipping ----

void dirty(Kd kd, u64 y0, u64 y1) {
    State& s = st(kd);
    // A dirty_y1 of 0 means the range is empty, so the first call sets the range and later calls
    // widen it to cover both. For example, rows 16..32 followed by 48..64 give 16..64.
    if (s.dirty_y1 != 0) {
        s.dirty_y0 = min2(s.dirty_y0, y0);
        s.dirty_y1 = max2(s.dirty_y1, y1);
    } else {
        s.dirty_y0 = y0;
        s.dirty_y1 = y1;
    }
}

void dirty_rect(Kd kd, u64 x, u64 y, u64 w, u64 h) {
    State& s = st(kd);
    if (w == 0 || h == 0) return;
    u64 x1 = x + w, y1 = y + h;
    if (s.rect_valid != 0) {
        s.rect_x0 = min2(s.rect_x0, x);
        s.rect_y0 = min2(s.rect_y0, y);
        s.rect_x1 = max2(s.rect_x1, x1);
        s.rect_y1 = max2(s.rect_y1, y1);
    } else {
        s.rect_x0 = x, s.rect_y0 = y, s.rect_x1 = x1, s.rect_y1 = y1;
        s.rect_valid = 1;
    }
}

void dirty_x(Kd kd, u64 x0, u64 x1, u64 y0, u64 y1) {
    // The rectangle is recorded only when it is non-empty; the row range is recorded every time.
    if (y0 < y1 && x0 < x1) dirty_rect(kd, x0, y0, x1 - x0, y1 - y0);
    dirty(kd, y0, y1);
}

void dirty_all(Kd kd) {
    dirty(kd, 0, st(kd).height);
    dirty_rect(kd, 0, 0, st(kd).width, st(kd).height);
}

u64 rect_take(Kd kd, u64* x0, u64* y0, u64* x1, u64* y1) {
    State& s = st(kd);
    // Reading and clearing happen with interrupts saved and disabled, so no interrupt-time drawing
    // can add damage between them.
    u64 f = arch::irq_save();
    u64 had = s.rect_valid;
    if (had != 0) {
        *x0 = s.rect_x0, *y0 = s.rect_y0, *x1 = s.rect_x1, *y1 = s.rect_y1;
        s.rect_valid = 0;
    }
    arch::irq_restore(f);
    return had != 0 ? 1 : 0;
}

void rows_to_rect(Kd kd) {
    State& s = st(kd);
    u64 f = arch::irq_save();
    // Clamps the rows to the screen and widens them to full width. For example, rows 32..48 on a
    // 1024-wide screen become the rectangle from 0,32 to 1024,48.
    u64 y0 = s.dirty_y0, y1 = min2(s.dirty_y1, s.height);
    s.dirty_y0 = s.dirty_y1 = 0;
    if (y1 > y0) dirty_rect(kd, 0, y0, s.width, y1 - y0);
    arch::irq_restore(f);
}

void set_vgpu(Kd kd, u64 on) { st(kd).on_vgpu = on != 0 ? 1 : 0; }
bool on_vgpu(Kd kd) { return st(kd).on_vgpu != 0; }

void nachspuelen(Kd kd) {
    // Writes the caches back only when the fbflush mode is on.
    if (kstate::mode_on(kd, mode::fbflush)) arch::cache_writeback();
}

void tx_add(Kd kd, u64 n) {
    counted(st(kd).tx_octets, n);
    counted(st(kd).tx_rects, 1);
}

void tx_reset(Kd kd) { st(kd).tx_octets = st(kd).tx_rects = st(kd).frames = 0; }
void frame_done(Kd kd) { counted(st(kd).frames, 1); }
u64 tx_octets(Kd kd) { return st(kd).tx_octets; }
u64 tx_rects(Kd kd) { return st(kd).tx_rects; }
u64 frames(Kd kd) { return st(kd).frames; }


void flush(Kd kd) {
    State& s = st(kd);
    // Nothing happens without a back buffer, on virtio-gpu, or without a mapped screen.
    if (s.back == 0 || s.on_vgpu != 0 || s.addr == 0) return;
    if (transformed(kd)) {
        present(kd);
        return;
    }
    // The row range is taken and cleared with interrupts off, but the copy itself runs with
    // interrupts on.
    u64 f = arch::irq_save();
    u64 y0 = s.dirty_y0, y1 = s.dirty_y1;
    s.dirty_y0 = s.dirty_y1 = 0;
    arch::irq_restore(f);
    if (y1 <= y0) return;
    y1 = min2(y1, s.height);
    if (y0 >= y1) return;
    if (s.stripe != 0) {
        flush_stripe(kd, y0, y1);
        counted(s.flushes, 1);
        return;
    }
    // Whole rows move, including their pitch padding; for example, rows 16..32 at pitch 4096 copy
    // 65536 bytes.
    u64 n = (y1 - y0) * s.pitch;
    copy_rows(draw_base(kd) + y0 * s.pitch, s.back + y0 * s.pitch, n);
    tx_add(kd, n);
    arch::barrier_write();
    nachspuelen(kd);
    counted(s.flushes, 1);
}

void flush_stripe(Kd kd, u64 y0, u64 y1) {
    State& s = st(kd);
    if (s.back == 0 || s.map_base == 0) return;
    u64 pos = y0 * s.pitch, end = y1 * s.pitch;
    while (pos < end) {
        // Each piece ends at a HUGE-aligned physical boundary: n is the smaller of the bytes
        // remaining and HUGE minus the offset into the block.
        u64 at = s.phys + pos, blk = at & ~(HUGE - 1), in = at - blk;
        u64 n = min2(end - pos, HUGE - in);
        // Interrupts stay off from the remap through the end of the copy, so the window still
        // points at blk while copy_rows writes through it.
        u64 f = arch::irq_save();
        if (slot_remap(kd, s.map_base, blk, s.uncached) == 0) {
            arch::irq_restore(f);
            // A failed remap ends the walk, and the remaining rows are left uncopied.
            break;
        }
        copy_rows(s.map_base + in, s.back + pos, n);
        arch::barrier_write();
        arch::irq_restore(f);
        tx_add(kd, n);
        pos += n;
    }
    arch::barrier_write();
    nachspuelen(kd);
}

u64 flip_setup(Kd kd) {
    State& s = st(kd);
    if (s.source != 2 || !vbe_present()) return 0;
    vbe_write(VBE_VIRT_H, 2 * s.height);
    // A read-back below two screen heights means the adapter cannot hold both pages.
    if (vbe_read(VBE_VIRT_H) < 2 * s.height) return 0;
    if (s.mapped_bytes < 2 * s.height * s.pitch || s.stripe != 0) return 0;
    s.virt_height = 2 * s.height;
    // Page 0 is shown at Y offset 0, so drawing starts on page 1.
    s.page = 1;
    s.flips = 0;
    s.flip_on = 1;
    vbe_write(VBE_Y_OFF, 0);
    return 1;
}

bool flip_on(Kd kd) { return st(kd).flip_on != 0; }
u64 page(Kd kd) { return st(kd).page; }
u64 flips(Kd kd) { return st(kd).flips; }

u64 draw_base(Kd kd) {
    const State& s = st(kd);
    // For example, page 1 at height 768 and pitch 4096 draws at addr plus 3145728.
    return s.flip_on != 0 ? s.addr + s.page * s.height * s.pitch : s.addr;
}

void flip(Kd kd) {
    State& s = st(kd);
    if (s.flip_on == 0) return;
    // flip_seq is odd only between these two increments, which bracket the offset change and the
    // page swap.
    counted(s.flip_seq, 1);
    arch::barrier_write();
    nachspuelen(kd);
    vbe_write(VBE_Y_OFF, s.page * s.height);
    s.page = 1 - s.page;
    counted(s.flips, 1);
    arch::barrier_write();
    counted(s.flip_seq, 1);
}

namespace {
u64 shown_row(const State& s, u64 y) { return s.flip_on != 0 ? y + (1 - s.page) * s.height : y; }
}  // namespace

u64 front_pixel(Kd kd, u64 x, u64 y) {
    const State& s = st(kd);
    if (x >= s.width || y >= s.height || s.stripe != 0 || s.addr == 0) return 0xFFFFFFFF;
    return *px(s.addr + shown_row(s, y) * s.pitch + x * 4);
}

u64 front_paar(Kd kd, u64 x, u64 y0, u64 y1, u64* out) {
    const State& s = st(kd);
    if (x >= s.width || y0 >= s.height || y1 >= s.height || s.stripe != 0 || s.addr == 0) return 0;
    u64 seq = arch::atomic_load(reinterpret_cast<u64>(&s.flip_seq));
    // An odd sequence means a flip is under way, and a changed sequence after the reads means a
    // flip ran in between. In either case no pair is returned.
    if (seq % 2 != 0) return 0;
    arch::barrier_read();
    u64 a = *px(s.addr + shown_row(s, y0) * s.pitch + x * 4), b = *px(s.addr + shown_row(s, y1) * s.pitch + x * 4);
    arch::barrier_read();
    if (arch::atomic_load(reinterpret_cast<u64>(&s.flip_seq)) != seq) return 0;
    out[0] = a;
    out[1] = b;
    return 1;
}

u64 write_bytes(Kd kd, u64 off, u64 src, u64 n) {
    const State& s = st(kd);
    if (s.ready == 0 || off >= s.bytes) return 0;
    // For example, with bytes 4096, off 4000 and n 200, only 96 bytes are written.
    n = min2(n, s.bytes - off);
    u64 to = (s.stripe != 0 ? s.draw_at : s.addr) + off;
    copy_words(to, src, n / 8);
    for (u64 i = n / 8 * 8; i < n; ++i) kstate::set8(to + i, kstate::get8(src + i));
    return n;
}

u64 read_bytes(Kd kd, u64 off, u64 dst, u64 n) {
    const State& s = st(kd);
    if (s.ready == 0 || off >= s.bytes) return 0;
    n = min2(n, s.bytes - off);
    u64 from = (s.stripe != 0 ? s.draw_at : s.addr) + off;
    for (u64 i = 0; i < n; ++i) kstate::set8(dst + i, kstate::get8(from + i));
    return n;
}

// ---- Presentation: panel transforms and partial flushes ----

u64 lut_color(Kd kd, u64 t, u64 c) {
    const State& s = st(kd);
    // Each channel indexes its own 256-byte part of the table: red at 0, green at 256 and blue at
    // 512.
    u64 r = c >> s.red_pos & 255, g = c >> s.green_pos & 255, b = c >> s.blue_pos & 255;
    return trunc<u32>(kstate::get8(t + r) << s.red_pos | kstate::get8(t + 256 + g) << s.green_pos |
                      kstate::get8(t + 512 + b) << s.blue_pos);
}

// Scales the distance of c from the luma y by p percent and clamps the result to 0..255. For
// example, c 200, y 100 and p 150 give 250, and p 0 gives y.
u64 sat_channel(u64 c, u64 y, u64 p) {
    if (c < y) {
        u64 d = (y - c) * p / 100;
        return d >= y ? 0 : y - d;
    }
    u64 d = (c - y) * p / 100;
    return y + d > 255 ? 255 : y + d;
}

u64 sat_color(Kd kd, u64 c, u64 p) {
    const State& s = st(kd);
    u64 r = c >> s.red_pos & 255, g = c >> s.green_pos & 255, b = c >> s.blue_pos & 255;
    // The luma weights sum to 256, so white keeps a luma of 255.
    u64 y = (77 * r + 150 * g + 29 * b) >> 8;
    return trunc<u32>(sat_channel(r, y, p) << s.red_pos | sat_channel(g, y, p) << s.green_pos |
                      sat_channel(b, y, p) << s.blue_pos);
}

void panel_hline(Kd kd, u64 x, u64 y, u64 n, u64 c) {
    const State& s = st(kd);
    if (n == 0 || s.addr == 0) return;
    u64 p = s.addr + y * s.panel_pitch + x * 4;
    // One leading pixel brings p to 8-byte alignment, so the rest can be filled two pixels per
    // 64-bit word through twice.
    if (p % 8 != 0) {
        *px(p) = trunc<u32>(c);
        p += 4, --n;
    }
    fill_words(p, twice(c), n / 2);
    if (n % 2 != 0) *px(p + (n - 1) * 4) = trunc<u32>(c);
}

u64 get_panel(Kd kd, u64 x, u64 y) {
    const State& s = st(kd);
    if (x >= s.panel_w || y >= s.panel_h || s.addr == 0) return 0;
    return *px(s.addr + y * s.panel_pitch + x * 4);
}

void present(Kd kd) {
    State& s = st(kd);
    u64 pw = s.panel_w, ph = s.panel_h, pp = s.panel_pitch, lw = s.width, lh = s.height, lp = s.pitch;
    if (s.back == 0 || s.addr == 0 || pw == 0 || ph == 0 || lw == 0 || lh == 0) return;
    bool turned = s.rotation == 90 || s.rotation == 270;
    // rw by rh is the back buffer's size after rotation.
    u64 rw = turned ? lh : lw, rh = turned ? lw : lh, dw = pw, dh = ph;
    // Scale 2 shows the picture 1:1 where it fits and shrinks it to the panel otherwise. Scale 1
    // fits it while keeping its aspect, and any other value stretches it over the whole panel. For
    // example, 800x600 fitted on 1920x1080 gives 1440x1080 at ox 240.
    if (s.scale == 2) {
        dw = min2(rw, pw), dh = min2(rh, ph);
    } else if (s.scale == 1) {
        if (rw * ph <= pw * rh) dw = rw * ph / rh, dh = ph;
        else dw = pw, dh = rh * pw / rw;
        dw = min2(max2(dw, 1), pw), dh = min2(max2(dh, 1), ph);
    }
    u64 ox = (pw - dw) / 2, oy = (ph - dh) / 2;
    // Parts of the panel outside the picture are set to 0.
    if (dw != pw || dh != ph) {
        for (u64 y = 0; y < ph; ++y) {
            if (y < oy || y >= oy + dh) {
                panel_hline(kd, 0, y, pw, 0);
            } else {
                panel_hline(kd, 0, y, ox, 0);
                panel_hline(kd, ox + dw, y, pw - ox - dw, 0);
            }
        }
    }
    // These are 16.16 fixed-point steps from panel to picture; for example, rw 800 over dw 1440
    // gives 36408.
    u64 sx = (rw << 16) / dw, sy = (rh << 16) / dh;
    // Unrotated 1:1 output with a colour table and full saturation copies only the dirty rows,
    // through the table.
    if (s.rotation == 0 && dw == rw && dh == rh && s.lut != 0 && s.saturation == 100) {
        for (u64 y = s.dirty_y0; y < min2(s.dirty_y1, lh); ++y)
            for (u64 x = 0; x < lw; ++x)
                *px(s.addr + (oy + y) * pp + (ox + x) * 4) = trunc<u32>(lut_color(kd, s.lut, *px(s.back + y * lp + x * 4)));
    } else {
        for (u64 j = 0; j < dh; ++j) {
            u64 t = (j * sy) >> 16;
            u64 row = s.addr + (oy + j) * pp + ox * 4;
            for (u64 i = 0; i < dw; ++i) {
                // u, t is the point in the rotated picture, and each case maps it back to a
                // back-buffer pixel. For example, at 90 degrees x becomes t and y becomes lh-1-u.
                u64 u = min2((i * sx) >> 16, rw - 1), x = u, y = t;
                switch (s.rotation) {
                case 90: x = t, y = lh - 1 - u; break;
                case 180: x = lw - 1 - u, y = lh - 1 - t; break;
                case 270: x = lw - 1 - t, y = u; break;
                default: break;
                }
                u64 c = *px(s.back + y * lp + x * 4);
                if (s.lut != 0) c = lut_color(kd, s.lut, c);
                if (s.saturation != 100) c = sat_color(kd, c, s.saturation);
                *px(row + i * 4) = trunc<u32>(c);
            }
        }
    }
    // The dirty rows are consumed, and the whole panel counts as sent.
    s.dirty_y0 = s.dirty_y1 = 0;
    counted(s.flushes, 1);
    counted(s.presents, 1);
    tx_add(kd, pp * ph);
}

void flush_rows(Kd kd, u64 y0, u64 y1) {
    State& s = st(kd);
    if (s.back == 0) return;
    if (s.on_vgpu != 0) {
        dirty_rect(kd, 0, y0, s.width, y1 - y0);
        return;
    }
    if (transformed(kd)) {
        present(kd);
        return;
    }
    y1 = min2(y1, s.height);
    if (y1 <= y0 || s.addr == 0) return;
    if (s.stripe != 0) {
        flush_stripe(kd, y0, y1);
        return;
    }
    u64 n = (y1 - y0) * s.pitch;
    copy_words(draw_base(kd) + y0 * s.pitch, s.back + y0 * s.pitch, n / 8);
    arch::barrier_write();
    tx_add(kd, n);
    nachspuelen(kd);
}

void flush_rect(Kd kd, u64 x, u64 y, u64 w, u64 h) {
    State& s = st(kd);
    if (s.back == 0) return;
    if (s.on_vgpu != 0) {
        dirty_rect(kd, x, y, w, h);
        return;
    }
    if (transformed(kd)) {
        present(kd);
        return;
    }
    if (x >= s.width || y >= s.height || s.addr == 0) return;
    w = min2(w, s.width - x), h = min2(h, s.height - y);
    if (w == 0 || h == 0) return;
    if (s.stripe == 0) {
        for (u64 r = y; r < y + h; ++r) {
            u64 off = r * s.pitch + x * 4;
            // w/2 words copy the pixel pairs, and an odd width copies its last pixel on its own.
            copy_words(draw_base(kd) + off, s.back + off, w / 2);
            if (w % 2 != 0) *px(draw_base(kd) + off + (w - 1) * 4) = *px(s.back + off + (w - 1) * 4);
        }
        arch::barrier_write();
        tx_add(kd, w * 4 * h);
    } else {
        for (u64 r = y; r < y + h; ++r) {
            u64 off = r * s.pitch + x * 4, at = s.phys + off, blk = at & ~(HUGE - 1), in = at - blk;
            if (in + w * 4 > HUGE) continue;  // a span across two pages waits for a full flush
            u64 f = arch::irq_save();
            if (slot_remap(kd, s.map_base, blk, s.uncached) != 0) {
                copy_rows(s.map_base + in, s.back + off, w * 4);
                arch::barrier_write();
                tx_add(kd, w * 4);
            }
            arch::irq_restore(f);
        }
    }
    nachspuelen(kd);
}

}  // namespace fb
