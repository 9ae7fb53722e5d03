// The framebuffer: bring-up through the loader's framebuffer or the
// Bochs/QEMU DISPI adapter, the mapping slots, drawing primitives with
// damage, flush and page flipping, and the text console.
#pragma once
#include "kernel/lib/types.hpp"

namespace fb {

// Option bits of the command line.
constexpr u64 O_GFX = 0x1, O_NODBL = 0x2, O_UC = 0x4, O_BIG = 0x8, O_NOCURSOR = 0x10, O_HOLD = 0x20,
              O_TEST = 0x40, O_USER = 0x80, O_RES = 0x100, O_WB = 0x200, O_FLIP = 0x400, O_NOFLIP = 0x800,
              O_NOSIMD = 0x1000, O_STREIFEN = 0x2000, O_NOGLASGROW = 0x4000;

// Sixteen slots of 2 MiB each cover 0x3E000000 up to 0x40000000, and SLOT_PDE_FIRST equals
// SLOT_BASE divided by SLOT_SIZE.
constexpr u64 SLOT_BASE = 0x3E000000;
constexpr u64 SLOT_SIZE = 0x200000;
constexpr u64 SLOTS = 16;
constexpr u64 SLOT_PDE_FIRST = 0x1F0;

// DISPI registers.
constexpr u64 VBE_INDEX = 0x1CE, VBE_DATA = 0x1CF;
// Indices of the DISPI registers, selected through VBE_INDEX and accessed through VBE_DATA.
// flip_setup sets VBE_VIRT_H to two screen heights, and flip moves VBE_Y_OFF between 0 and one
// screen height.
constexpr u64 VBE_ID = 0, VBE_XRES = 1, VBE_YRES = 2, VBE_BPP = 3, VBE_ENABLE = 4, VBE_BANK = 5, VBE_VIRT_W = 6,
              VBE_VIRT_H = 7, VBE_X_OFF = 8, VBE_Y_OFF = 9;
constexpr u64 VBE_ON_LFB = 0x41;

// The fb_state record; every field one word, in this order.
struct State {
    // dirty_y0 to dirty_y1 is a half-open row range that is empty while dirty_y1 is 0. flush and
    // present do nothing while back is 0. While flipping, page is the page being drawn and the
    // other page is shown.
    u64 ready, addr, phys, width, height, pitch, bpp, cols, rows, cx, cy, fg, bg, back, draw_at, source, bytes,
        flushes, chars, scrolls, cursor_on, red_pos, green_pos, blue_pos, echo_on, block, offset, huges, dirty_y0,
        dirty_y1, uncached, mode;
    u8 font[1520];
    // panel_w, panel_h and panel_pitch describe the panel that present scales, rotates and
    // recolours the width-by-height back buffer onto. rect_x0 to rect_y1 is a half-open damage
    // rectangle that counts only while rect_valid is 1. flip_seq is raised once before and once
    // after each page switch.
    u64 panel_w, panel_h, panel_pitch, lut, rotation, scale, presents, first_slot, back_bytes, saturation,
        logical_w, logical_h, blends, blend_reads, blend_skips, fscale, uiscale, stripe, map_base, res_w, res_h,
        uiscale_want, failbits, band, band_open, wc, flip_on, page, flips, virt_height, mapped_bytes, flip_seq,
        simd_px, tx_octets, tx_rects, frames, rect_x0, rect_y0, rect_x1, rect_y1, rect_valid, on_vgpu;
};
State& st(Kd kd);

// Options.
void parse(Kd kd, u64 cmd);
u64 find(u64 text, const char* word, u64 len);
u64 num_at(u64 addr);
u64 ziffern_ab(u64 addr);
u64 num_after(Kd kd, u64 cmd, const char* word, u64 len);
u64 parse_zahlenpaar(Kd kd, u64 cmd, const char* word, u64 len);
u64 mode(Kd kd);
bool want(Kd kd, u64 mask);

// Bring-up and mapping.
u64 init(Kd kd, u64 mbi, u64 want_w, u64 want_h, u64 back, u64 back_bytes, u64 uncached);
u64 need_bytes(u64 mbi, u64 w, u64 h);
u64 scale_for(u64 w, u64 h);
u64 map_run(Kd kd, u64 base, u64 count, u64 uncached);
u64 kernel_pd(Kd kd);
u64 fb_bits(Kd kd, u64 uncached);
bool pat_setup(Kd kd);
u64 wc(Kd kd);
u64 slot_used(Kd kd, u64 i);
// Returns 0 when the window can't be pointed at the block; flush_stripe then stops and flush_rect
// skips that row.
u64 slot_remap(Kd kd, u64 window, u64 block, u64 uncached);
u64 unmap_slot(Kd kd, u64 i);
u64 win_slots();
u64 free_slots(Kd kd);
u64 slot0(Kd kd);
u64 longest_run(Kd kd);
u64 find_lfb();
bool vbe_present();
u64 vbe_set(u64 w, u64 h);
void vbe_write(u64 reg, u64 v);
u64 vbe_read(u64 reg);
u64 cfg_addr(u64 bus, u64 dev, u64 fn, u64 reg);
u64 cfg32(u64 bus, u64 dev, u64 fn, u64 reg);
void cfg32_write(u64 bus, u64 dev, u64 fn, u64 reg, u64 v);
void pad_set(u64 px);
u64 pad_value();
u64 bool_num(u64 flag);
bool geometry_ok(Kd kd);
u64 set_uiscale(Kd kd, u64 n);
void relayout(Kd kd);
bool transformed(Kd kd);
// Present transforms: logical size, rotation, zoom, colour table, saturation.
bool logical_ok(Kd kd, u64 w, u64 h);
u64 dims_at_rotation(Kd kd, u64 deg);
u64 set_rotation(Kd kd, u64 deg);
u64 set_logical(Kd kd, u64 w, u64 h);
u64 set_scale(Kd kd, u64 mode);
void set_lut(Kd kd, u64 table);
u64 set_saturation(Kd kd, u64 percent);
// Looks each channel up in three consecutive 256-byte tables, in the order red, green, blue.
u64 lut_color(Kd kd, u64 table, u64 px);
u64 sat_channel(u64 c, u64 luma, u64 percent);
u64 sat_color(Kd kd, u64 px, u64 percent);
void panel_hline(Kd kd, u64 x, u64 y, u64 n, u64 c);
u64 get_panel(Kd kd, u64 x, u64 y);
// Repaints the panel from the back buffer and clears the dirty row range. On its unrotated 1:1
// colour-table path only the dirty rows are repainted.
void present(Kd kd);
void flush_rows(Kd kd, u64 y0, u64 y1);
void flush_rect(Kd kd, u64 x, u64 y, u64 w, u64 h);
void set_back(Kd kd, u64 addr);
// Installs a back buffer of the given capacity (0 = draw on the screen).
void set_backbuf(Kd kd, u64 addr, u64 bytes);
u64 huge_size();
u64 stripe_slots(Kd kd);
u64 map_span(u64 phys, u64 bytes);
void unmap(Kd kd);
u64 remap(Kd kd, u64 phys, u64 w, u64 h, u64 pitch, u64 uncached);
u64 pde_roh(Kd kd);
u64 pat_roh(Kd kd);

// Accessors.
bool ready(Kd kd);
u64 width(Kd kd);
u64 height(Kd kd);
u64 pitch(Kd kd);
u64 bpp(Kd kd);
u64 bytes(Kd kd);
u64 addr(Kd kd);
u64 phys(Kd kd);
u64 block(Kd kd);
u64 offset(Kd kd);
u64 huges(Kd kd);
u64 source(Kd kd);
u64 back(Kd kd);
u64 draw_at(Kd kd);
u64 cols(Kd kd);
u64 rows(Kd kd);
u64 cx(Kd kd);
u64 cy(Kd kd);
u64 chars(Kd kd);
u64 flushes(Kd kd);
u64 scrolls(Kd kd);
bool double_buffered(Kd kd);
bool uncached(Kd kd);
bool cursor_on(Kd kd);
bool echo_on(Kd kd);
u64 fscale(Kd kd);
u64 uiscale(Kd kd);
bool stripe(Kd kd);
u64 res_w(Kd kd);
u64 res_h(Kd kd);
u64 panel_w(Kd kd);
u64 panel_h(Kd kd);
u64 panel_pitch(Kd kd);
u64 presents(Kd kd);
u64 failbits(Kd kd);

// Drawing.
u64 rgb(Kd kd, u64 r, u64 g, u64 b);
u64 spot(Kd kd, u64 x, u64 y);
u64 twice(u64 px);
void fill_words(u64 dst, u64 v, u64 count);
void copy_words(u64 dst, u64 src, u64 count);
void pixel(Kd kd, u64 x, u64 y, u64 c);
u64 get_pixel(Kd kd, u64 x, u64 y);
void hline(Kd kd, u64 x, u64 y, u64 n, u64 c);
void fill(Kd kd, u64 x, u64 y, u64 w, u64 h, u64 c);
void clear(Kd kd, u64 c);
void line(Kd kd, u64 x0, u64 y0, u64 x1, u64 y1, u64 c);
u64 min2(u64 a, u64 b);
u64 max2(u64 a, u64 b);
void blit(Kd kd, u64 sx, u64 sy, u64 dx, u64 dy, u64 w, u64 h);
u64 mix8(u64 d, u64 s, u64 a, u64 ia);
u64 blend(Kd kd, u64 dst, u64 src, u64 a);
void pixel_a(Kd kd, u64 x, u64 y, u64 c, u64 a);
void hline_a(Kd kd, u64 x, u64 y, u64 n, u64 c, u64 a);
void fill_a(Kd kd, u64 x, u64 y, u64 w, u64 h, u64 c, u64 a);
void hline_mask(Kd kd, u64 x, u64 y, u64 n, u64 c, u64 mask, i64 dir);
u64 hline_a_simd(u64 p, u64 n, u64 c, u64 a);
bool simd_ok(Kd kd);
u64 blends(Kd kd);
u64 blend_reads(Kd kd);
u64 blend_skips(Kd kd);
u64 simd_px(Kd kd);
void blend_reset(Kd kd);
bool glasgrow_aus(Kd kd);
u64 band(Kd kd);
u64 band_lo(Kd kd);
void band_open(Kd kd, u64 on);
bool set_band(Kd kd, u64 rows);

// Damage, flush and flipping.
void dirty(Kd kd, u64 y0, u64 y1);
void dirty_rect(Kd kd, u64 x, u64 y, u64 w, u64 h);
void dirty_x(Kd kd, u64 x0, u64 x1, u64 y0, u64 y1);
void dirty_all(Kd kd);
// Copies out and clears the damage rectangle with interrupts off. Returns 1 if one was pending;
// otherwise returns 0 and leaves the outputs untouched.
u64 rect_take(Kd kd, u64* x0, u64* y0, u64* x1, u64* y1);
// Moves the dirty rows into the damage rectangle (text drawn on virtio-gpu).
void rows_to_rect(Kd kd);
void set_vgpu(Kd kd, u64 on);
bool on_vgpu(Kd kd);
// Copies the dirty rows from the back buffer to the draw page. Does nothing on virtio-gpu or
// without a back buffer.
void flush(Kd kd);
void flush_stripe(Kd kd, u64 y0, u64 y1);
void nachspuelen(Kd kd);
void tx_add(Kd kd, u64 n);
void tx_reset(Kd kd);
void frame_done(Kd kd);
u64 tx_octets(Kd kd);
u64 tx_rects(Kd kd);
u64 frames(Kd kd);
// Returns 1 and enables flipping only for source 2 with DISPI present, an adapter and a mapping
// that both hold two screens, and no stripe mapping.
u64 flip_setup(Kd kd);
bool flip_on(Kd kd);
u64 page(Kd kd);
u64 flips(Kd kd);
u64 draw_base(Kd kd);
void flip(Kd kd);
u64 front_pixel(Kd kd, u64 x, u64 y);
// Reads the shown pixels at rows y0 and y1 of column x into out, and returns 0 rather than a pair
// that a flip may have torn.
u64 front_paar(Kd kd, u64 x, u64 y0, u64 y1, u64* out);
// Copies no further than the end of bytes and returns the count. The write goes straight to the
// mapping and marks nothing dirty.
u64 write_bytes(Kd kd, u64 off, u64 src, u64 n);
u64 read_bytes(Kd kd, u64 off, u64 dst, u64 n);

// Text console.
void putc(Kd kd, u64 b);
void puts(Kd kd, const char* s);
void text(Kd kd, u64 addr, u64 n);
void glyph(Kd kd, u64 b);
void mark(Kd kd, u64 on);
void advance(Kd kd);
void nl(Kd kd);
void scroll(Kd kd);
void home(Kd kd);
void goto_(Kd kd, u64 col, u64 row);
u64 cell_x(Kd kd);
u64 cell_y(Kd kd);
void set_color(Kd kd, u64 fg, u64 bg);
void set_cursor(Kd kd, u64 on);
void set_echo(Kd kd, u64 on);
u64 kdata();
void echo(u64 b);

// Self-tests and the heartbeat squares.
u64 selftest(Kd kd);
u64 selftest_max();
// Group 2 draws test colour tables into the 768 bytes at scratch.
u64 selftest2(Kd kd, u64 scratch);
u64 selftest2_max();
u64 selftest3(Kd kd);
u64 selftest3_max();
u64 selftest4(Kd kd);
u64 selftest4_max();
void pass_ok(Kd kd, u64 n);
u64 beat_x(Kd kd, u64 kind);
u64 beat_y(Kd kd);
void beat(Kd kd, u64 kind, u64 lit);

}  // namespace fb
