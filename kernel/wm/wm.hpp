// The window manager and compositor: up to 16 windows with their own pixel
// buffers in a layered stacking order, struts and the work area, geometry
// and focus, a theme of colours and look parameters, shadows and rounded
// frames, one damage rectangle, and the compose run that paints the dirty
// part of the screen bottom to top into the framebuffer's back buffer.
#pragma once
#include "kernel/lib/types.hpp"
#include "kernel/sync/atomic.hpp"

namespace wm {

constexpr u64 SLOTS = 16;
constexpr u64 NONE = 16;
constexpr u64 TITLE_LEN = 32, APP_LEN = 24;
constexpr u64 DECO_COLOURS = 11, FORMS = 18;
constexpr u64 MASK_SIDE = 40, RAMP_LEN = 16;

// window_flags
constexpr u64 F_HIDDEN = 0x01, F_UNDECO = 0x02, F_MAX = 0x04, F_TAB = 0x08, F_KEYS = 0x10, F_FULL = 0x20;
// animation_kind
constexpr u64 A_NONE = 0, A_OPEN = 1, A_CLOSE = 2, A_MIN = 3;
// window_event types queued by this layer
constexpr u64 EV_CLOSE = 5, EV_FOCUS = 6, EV_RESIZE = 7;

// window_record; a slot takes WIN_STRIDE bytes of the window table.
struct Win {
    u64 used, id, owner;
    i64 x, y;
    u64 w, h, pixels, pixel_bytes, z, kind, cols, rows, cursor_col, cursor_row, cells, ev_written, ev_read,
        text_colour, back_colour, cell_w, cell_h, tty, keys;
    u8 title[TITLE_LEN];
    u64 layer, flags, strut, max_saved, tile_leaf, saved_pos, saved_size;
    u8 app[APP_LEN];
    u64 paints, painted_px, anim_kind, anim_t0, anim_ms, anim_p, full_saved_pos, full_saved_size, min_pos,
        min_size;
    i64 swing_x, swing_y, swing_px, swing_py;
    u64 swing_phase, opacity;
    u64 owner_pid, utf8_lead;
    u64 ctr;  // the creator's container, which the buffers are charged to
    // A terminal's scroll still owed to its pixels: the text area moves up by
    // `lift` pixel rows, of which the first `lift_at` rows are done.
    u64 lift, lift_at;
};
constexpr u64 WIN_STRIDE = 512;
static_assert(sizeof(Win) <= WIN_STRIDE);

// wm_globals, fields in their fixed order.
struct Globals {
    u64 ready, count, focus, next_id, dirty_x0, dirty_y0, dirty_x1, dirty_y1, dirty_on, screen_w, screen_h,
        drag_win;
    i64 drag_dx, drag_dy;
    u64 resize_win, cursor_on, cur_x, cur_y, composites, blits, composed_px, nodirty, nofocus, font_ui,
        font_mono, px_ui, px_mono, last_us, buttons, ev_drops, desktop, downs, moves_seen, hits_seen, shape,
        nolayer, nomin, hides, shows, work_x, work_y, work_w, work_h, nostrut, struts, workcalcs, want_shape;
    u64 deco_colours[DECO_COLOURS];
    u64 deco_writes, prev_focus, tile_on, preview_on;
    i64 preview_x, preview_y;
    u64 preview_w, preview_h, drag_tile[4], hotkeys[2], ev_pushes, ev_pops, keys_in, form_writes, shadow_px,
        shadow_builds, shadow_key, shadow_extent, shadow_old, cap_hover, cap_hits, scale, ev_merged,
        ev_to_tty;
    u64 forms[FORMS];
    u8 shadow_mask[2][MASK_SIDE * MASK_SIDE];
    u8 shadow_ramp[2][RAMP_LEN];
    u64 failbits, diag1, diag2, vsync, pending, pend_x0, pend_y0, pend_x1, pend_y1, presents, skipped, sig_on,
        frame_no, anims, anim_frames, noanim, anim_ticks, leser_on, liest, risse, tear_top, tear_bottom,
        without_sig, sample_top, sample_bottom, before_t0, before_step, before_win, riss_y0, riss_y1,
        riss_frame, verworfen, pxsum, term_outs, term_puts, gesture[5], swings, drag_px, zieh_frn, zieh_frus,
        zieh_frmax, zieh_frueber, drag_frame, ohne_frn, ohne_frus, ohne_frmax, blur_stats[6], frame_us_sum,
        frame_us_n, frame_us_max, frame_us_last, frame_ueber16, frame_fach[8], frame_us_maxw, frame_ueber16w,
        key_words[4], blur_cache[4 * 5 + 3], glass_gen, glass_state, glass_stats[4], panel_growths,
        noglasgrow, panel_overlap, compose_lock;
    u64 focus_ns;  // when the focus last moved
};

Win& win(Kd kd, u64 slot);
Globals& glob(Kd kd);

// ---- Window table and lifecycle ----
u64 wat(Kd kd, u64 slot);
u64 wg(Kd kd, u64 slot, u64 field);
void wsv(Kd kd, u64 slot, u64 field, u64 v);
u64 gs(Kd kd, u64 field);
void ss(Kd kd, u64 field, u64 v);

u64 init(Kd kd, u64 w, u64 h, u64 nodirty, u64 nofocus);
u64 create(Kd kd, u64 owner, i64 x, i64 y, u64 w, u64 h, u64 kind, u64 title);
// A new window in two steps: prepare() gets and paints its buffers with no
// lock held, create_from() puts them in a slot under the input lock (NONE:
// they stay the caller's, for unprepare()).
struct Fresh {
    u64 pixels, frames, cells, ctr, w, h, colour;
};
u64 prepare(Kd kd, u64 owner, u64 w, u64 h, u64 kind, Fresh& f);
void unprepare(Kd kd, Fresh& f);
u64 create_from(Kd kd, u64 owner, i64 x, i64 y, u64 kind, u64 title, Fresh& f);
u64 destroy(Kd kd, u64 slot);
void set_title(Kd kd, u64 slot, u64 text);
u64 set_app(Kd kd, u64 slot, u64 text);
u64 win_title(Kd kd, u64 slot);
u64 win_app(Kd kd, u64 slot);
u64 open_anim(Kd kd, u64 slot);
u64 close_anim(Kd kd, u64 slot);
u64 minimize_anim(Kd kd, u64 slot);
u64 set_min_rect(Kd kd, u64 slot, u64 x, u64 y, u64 w, u64 h);
u64 min_rect_w(Kd kd, u64 slot);
u64 close_top(Kd kd);
u64 close_term(Kd kd);
u64 term_win(Kd kd);
u64 by_id(Kd kd, u64 id);
bool valid(Kd kd, u64 slot);
bool ready(Kd kd);
u64 count(Kd kd);
u64 focus(Kd kd);
// When the focus last moved to a window (monotonic ns; 0 before the first).
u64 focus_since(Kd kd);
u64 cross_point(Kd kd, u64 slot);
void wins_say(Kd kd);
void set_fonts(Kd kd, u64 ui, u64 px_ui, u64 mono, u64 px_mono);
void set_cursor(Kd kd, u64 on);
bool cursor_on(Kd kd);
i64 term_asc(Kd kd);

i64 win_x(Kd kd, u64 slot);
i64 win_y(Kd kd, u64 slot);
u64 win_w(Kd kd, u64 slot);
u64 win_h(Kd kd, u64 slot);
u64 win_z(Kd kd, u64 slot);
u64 win_buf(Kd kd, u64 slot);
u64 win_owner(Kd kd, u64 slot);
u64 win_ctr(Kd kd, u64 slot);
u64 win_kind(Kd kd, u64 slot);
u64 win_id(Kd kd, u64 slot);
u64 win_paints(Kd kd, u64 slot);
u64 win_px(Kd kd, u64 slot);
u64 win_flags(Kd kd, u64 slot);
bool is_max(Kd kd, u64 slot);
bool deko(Kd kd, u64 slot);
u64 inx(Kd kd, u64 slot);
u64 iny(Kd kd, u64 slot);
u64 outer_w(Kd kd, u64 slot);
u64 outer_h(Kd kd, u64 slot);
u64 term_cols(Kd kd, u64 slot);
u64 term_rows(Kd kd, u64 slot);
u64 term_cx(Kd kd, u64 slot);
u64 term_cy(Kd kd, u64 slot);
u64 term_cellw(Kd kd, u64 slot);
u64 term_cellh(Kd kd, u64 slot);
u64 win_owner_pid(Kd kd, u64 slot);
// Destroys every window of the process in that task slot (its ending).
u64 drop_owner(Kd kd, u64 task);

u64 font_ui(Kd kd);
u64 font_mono(Kd kd);
u64 px_ui(Kd kd);
u64 px_mono(Kd kd);
u64 term_px(Kd kd);
u64 curx(Kd kd);
u64 cury(Kd kd);
u64 composites(Kd kd);
u64 blits(Kd kd);
u64 pixels(Kd kd);
u64 last_us(Kd kd);
u64 evpush(Kd kd);
u64 evpop(Kd kd);
u64 keyin(Kd kd);
u64 evdrops(Kd kd);
u64 evkoal(Kd kd);
u64 evterm(Kd kd);

// Window events: a ring of 32 per window, each event u64 type and u64
// data = a << 32 | b << 16 | c (16 bits each).
constexpr u64 EV_KEY = 1, EV_DOWN = 2, EV_UP = 3, EV_MOVE = 4;
u64 ev_at(Kd kd, u64 slot, u64 n);
u64 mods_of(Kd kd);
void ev_push(Kd kd, u64 slot, u64 type, u64 a, u64 b, u64 c);
u64 ev_waiting(Kd kd, u64 slot);
u64 ev_pop(Kd kd, u64 slot, u64 record);
u64 win_keys(Kd kd, u64 slot);

// Pointer, key and hot-key work, the event rings, the plug-in registry and
// the window table run under this one lock with interrupts off, so no
// interrupt and no other CPU changes them halfway through; a CPU that holds
// it passes through. A window's buffer is written (uploads, terminal text)
// and freed (destroy, resize) only under it.
class InputLock : public WordGuard {
public:
    explicit InputLock(Kd kd);
};

// Input routing: the pointer update, the key of the keyboard path, and the
// input poll of the desktop loop and the mouse and USB interrupts.
void on_mouse(Kd kd);
void on_key(Kd kd, u64 key);
u64 poll(Kd kd);
u64 plugkeys(Kd kd);
bool plug_took_key(Kd kd);

// The window-manager self-test.
u64 selftest(Kd kd);
u64 selftest_max();
u64 failbits(Kd kd);
void pass_ok(Kd kd, u64 k);
u64 diag1(Kd kd);
u64 diag2(Kd kd);
u64 set_opac(Kd kd, u64 slot, u64 opacity);
u64 win_opac(Kd kd, u64 slot);
bool win_durch(Kd kd, u64 slot);

// ---- Stacking, layers and visibility ----
u64 zslot(Kd kd, u64 layer);
void move_to_z(Kd kd, u64 slot, u64 t);
u64 at_z(Kd kd, u64 z);
void raise_win(Kd kd, u64 slot);
u64 topmost(Kd kd);
u64 top_visible(Kd kd);
u64 panel_win(Kd kd);
u64 top_layer_win(Kd kd);
void set_layer(Kd kd, u64 slot, u64 layer);
void set_hidden(Kd kd, u64 slot, bool hide);
void set_deco(Kd kd, u64 slot, bool on);
u64 win_layer(Kd kd, u64 slot);
bool win_hidden(Kd kd, u64 slot);
bool win_deco(Kd kd, u64 slot);
void set_nolayer(Kd kd, bool on);
void set_nomin(Kd kd, bool on);
bool nolayer(Kd kd);
bool nomin(Kd kd);
u64 hides(Kd kd);
u64 shows(Kd kd);
u64 hit(Kd kd, i64 x, i64 y);

// ---- Damage ----
void damage(Kd kd, i64 x0, i64 y0, i64 x1, i64 y1);
void damage_all(Kd kd);
void damage_win(Kd kd, u64 slot);
u64 dirty_x0(Kd kd);
u64 dirty_y0(Kd kd);
u64 dirty_x1(Kd kd);
u64 dirty_y1(Kd kd);
u64 glass_gen(Kd kd);
u64 panel_growths(Kd kd);
void set_noglasgrow(Kd kd, bool on);
void schlieren_say(Kd kd);

// ---- Theme ----
u64 deco_fallback(u64 i);
u64 deco_rgb(Kd kd, u64 i);
u64 rgb24(Kd kd, u64 c);
u64 deco(Kd kd, u64 i);
u64 set_deco_colour(Kd kd, u64 i, u64 c);
u64 deco_writes(Kd kd);
u64 form(Kd kd, u64 i);
u64 form_or(Kd kd, u64 i, u64 fallback);
u64 set_form(Kd kd, u64 i, u64 v);
u64 form_writes(Kd kd);
u64 deco_alpha(Kd kd);
u64 uisc(Kd kd);
void set_uiscale(Kd kd, u64 s);
u64 cap_hover(Kd kd);
u64 cap_hits(Kd kd);
u64 title_h(Kd kd);
u64 border(Kd kd);
u64 title_pad(Kd kd);
u64 grip(Kd kd);
u64 grip_oben(Kd kd);
u64 close_w(Kd kd);
u64 cap_w(Kd kd);
u64 max_w(Kd kd);
u64 max_h(Kd kd);
i64 cap_x0(Kd kd, u64 slot);

// ---- Shadows and rounded fills ----
void fill_clip(Kd kd, i64 x, i64 y, i64 w, i64 h, u64 c, u64 a, i64 cx0, i64 cy0, i64 cx1, i64 cy1);
void px_clip(Kd kd, i64 x, i64 y, u64 c, u64 a, i64 cx0, i64 cy0, i64 cx1, i64 cy1);
void hline_a_clip(Kd kd, i64 x, i64 y, i64 n, u64 c, u64 a, i64 cx0, i64 cy0, i64 cx1, i64 cy1);
void shadow_px1(Kd kd, i64 x, i64 y, u64 c, u64 a, i64 cx0, i64 cy0, i64 cx1, i64 cy1);
void fill_round(Kd kd, i64 x, i64 y, i64 w, i64 h, i64 r, u64 c, u64 a, i64 cx0, i64 cy0, i64 cx1, i64 cy1);
void ring_round(Kd kd, i64 x, i64 y, i64 w, i64 h, i64 r, u64 c, u64 a, i64 cx0, i64 cy0, i64 cx1, i64 cy1);
void paint_shadow(Kd kd, u64 slot, i64 cx0, i64 cy0, i64 cx1, i64 cy1);
void shadow_rings(Kd kd, i64 x, i64 y, i64 w, i64 h, i64 r, u64 s, u64 n, u64 c, i64 cx0, i64 cy0, i64 cx1,
                  i64 cy1);
void shadow_mask(Kd kd, i64 x, i64 y, i64 w, i64 h, i64 r, u64 n, u64 unfocused, u64 c, i64 cx0, i64 cy0,
                 i64 cx1, i64 cy1);
void shadow_build(Kd kd);
void mask_run(Kd kd, i64 x, i64 y, i64 n, u64 c, u64 mask, i64 step, i64 cx0, i64 cy0, i64 cx1, i64 cy1);
void edge_run(Kd kd, i64 x, i64 y, i64 n, u64 c, u64 a, i64 cx0, i64 cy0, i64 cx1, i64 cy1);
u64 shadow_staerke(Kd kd, u64 i);
u64 shadow_key(Kd kd);
u64 shadow_ramp(u64 s, u64 n, u64 d);
u64 isqrt(u64 n);
void set_shadow_old(Kd kd, bool on);
u64 shadow_builds(Kd kd);
u64 shadow_px(Kd kd);
u64 aa_px(Kd kd);
void paint_reset(Kd kd);

// ---- Work area and struts ----
u64 set_strut(Kd kd, u64 slot, u64 edge, u64 size);
u64 win_strut_edge(Kd kd, u64 slot);
u64 win_strut_size(Kd kd, u64 slot);
void recalc_work(Kd kd);
void set_nostrut(Kd kd, bool on);
bool nostrut(Kd kd);
u64 work_x(Kd kd);
u64 work_y(Kd kd);
u64 work_w(Kd kd);
u64 work_h(Kd kd);
u64 struts(Kd kd);
u64 workcalcs(Kd kd);
void work_say(Kd kd);
u64 on_screen_resize(Kd kd, u64 w, u64 h);

// ---- Geometry and focus ----
void move_win(Kd kd, u64 slot, i64 x, i64 y);
u64 resize_win(Kd kd, u64 slot, u64 w, u64 h);
// resize_win with a buffer prepare() got and painted with no lock held (the
// caller's, for unprepare(), when this answers 0).
u64 resize_from(Kd kd, u64 slot, u64 w, u64 h, Fresh& f);
u64 fit_work(Kd kd, u64 slot);
void refit_max(Kd kd);
u64 maximize(Kd kd, u64 slot, u64 on);
u64 fullscreen(Kd kd, u64 slot, u64 on);
bool is_full(Kd kd, u64 slot);
void full_say(Kd kd, u64 slot);
void set_focus(Kd kd, u64 slot);
void set_keys(Kd kd, u64 slot, u64 on);
void unter_leiste_messen(Kd kd, u64 slot);
u64 unter_leiste_px(Kd kd);

// ---- Drawing into window buffers ----
void wpixel(Kd kd, u64 slot, u64 x, u64 y, u64 c);
u64 wget(Kd kd, u64 slot, u64 x, u64 y);
void fill(Kd kd, u64 slot, u64 x, u64 y, u64 w, u64 h, u64 c);
u64 blit_in(Kd kd, u64 slot, u64 src, u64 x, u64 y, u64 n, u64 rows);
i64 text(Kd kd, u64 slot, u64 font, u64 size, i64 x, i64 y, u64 addr, u64 len, u64 c);
void draw_glyph(Kd kd, u64 slot, u64 g, i64 x, i64 y, u64 c);
void draw_glyph_clip(Kd kd, u64 slot, u64 g, i64 x, i64 y, u64 c, i64 clip_x0, i64 clip_x1);
void flush_win(Kd kd, u64 slot);
u64 blend(u64 a, u64 b, u64 alpha);
u64 mix8(u64 a, u64 b, u64 alpha, u64 ialpha);
void fill_words(u64 dst, u64 v, u64 n);
void copy_words(u64 dst, u64 src, u64 n);

// ---- Animations ----
u64 motion_ms(Kd kd);
bool anim_off(Kd kd);
void set_noanim(Kd kd, u64 on);
u64 anim_start(Kd kd, u64 slot, u64 kind);
u64 anim_p(Kd kd, u64 slot);
u64 ease_out(u64 p);
u64 anim_mix(Kd kd, u64 slot);
u64 anim_tick(Kd kd);
bool anim_laeuft(Kd kd, u64 slot);
u64 anims(Kd kd);
u64 anim_frames(Kd kd);
u64 anim_ticks(Kd kd);
u64 before_t0(Kd kd);
u64 before_step(Kd kd);
u64 before_win(Kd kd);
void set_before_t0(Kd kd, u64 v);
void set_before_step(Kd kd, u64 v);
void set_before_win(Kd kd, u64 v);

// ---- Composition and presentation ----
u64 compose(Kd kd);
u64 compose_one(Kd kd);
void pend_add(Kd kd, u64 x0, u64 y0, u64 x1, u64 y1);
u64 present(Kd kd);
void set_vsync(Kd kd, u64 on);
bool vsync_on(Kd kd);
bool pending(Kd kd);
void paint_win(Kd kd, u64 slot, i64 cx0, i64 cy0, i64 cx1, i64 cy1);
void paint_win_anim(Kd kd, u64 slot, i64 cx0, i64 cy0, i64 cx1, i64 cy1);
void paint_win_drag(Kd kd, u64 slot, i64 cx0, i64 cy0, i64 cx1, i64 cy1);
void paint_cursor(Kd kd, i64 cx0, i64 cy0, i64 cx1, i64 cy1);
bool darf(Kd kd, u64 slot);
bool hwcur_an(Kd kd);
u64 presents(Kd kd);
u64 skipped(Kd kd);
u64 pxsum(Kd kd);
u64 frame_us_sum(Kd kd);
u64 frame_us_n(Kd kd);
u64 frame_us_max(Kd kd);
u64 frame_us_last(Kd kd);
u64 frame_ueber16(Kd kd);
u64 frame_us_maxw(Kd kd);
u64 frame_ueber16w(Kd kd);
u64 frame_fach(Kd kd, u64 bin);
u64 zieh_frn(Kd kd);
u64 zieh_frus(Kd kd);
u64 zieh_frmax(Kd kd);
u64 zieh_frueber(Kd kd);
u64 ohne_frn(Kd kd);
u64 ohne_frus(Kd kd);
u64 ohne_frmax(Kd kd);
u64 downs(Kd kd);
u64 moves_seen(Kd kd);
u64 hits_seen(Kd kd);
i64 imax(i64 a, i64 b);
i64 imin(i64 a, i64 b);
// Enters one compose time (microseconds) into the frame-time statistics.
void frame_time(Kd kd, u64 t);

// ---- Drag effects ----
bool drag_paint_on(Kd kd, u64 slot);
u64 drag_scale(Kd kd, u64 slot);
u64 drag_tilt_on(Kd kd);
u64 drag_lift_on(Kd kd);
u64 drag_swing_on(Kd kd);
u64 lift_px(Kd kd, u64 slot);
void damage_win_lift(Kd kd, u64 slot);
bool is_dragged(Kd kd, u64 slot);
i64 abklingen(i64 v);
u64 swing_tick_win(Kd kd, u64 slot);
u64 swing_tick(Kd kd);
void drag_begin(Kd kd, u64 slot);
void drag_end(Kd kd, u64 slot, i64 x, i64 y);
void drag_begin_pub(Kd kd, u64 slot, i64 gx, i64 gy);
void drag_end_pub(Kd kd, u64 slot);
i64 swing_dx(Kd kd, u64 slot);
i64 swing_dy(Kd kd, u64 slot);
u64 swings(Kd kd);
u64 drag_px(Kd kd);
i64 win_x_pub(Kd kd, u64 slot);
i64 win_y_pub(Kd kd, u64 slot);

// ---- Pointer shapes ----
u64 cur_w(Kd kd);
u64 cur_h(Kd kd);
u64 cur_ox(Kd kd);
u64 cur_oy(Kd kd);
u64 shape(Kd kd);
void set_shape(Kd kd, u64 s);
void shape_intern(Kd kd, u64 s);
void move_pointer(Kd kd, u64 x, u64 y);
void hwcur_bewegen(Kd kd);
void margin_cursor(Kd kd, u64 slot, i64 x, i64 y);
u64 cursor_row_of(u64 shape, u64 row, u64 layer);
u64 cursor_row(u64 row, u64 layer);

// ---- Window painting: row writers, title bar, caption glyphs, title text ----
void fb_row(Kd kd, i64 x, i64 y, u64 src, u64 n);
void fb_row_mix(Kd kd, i64 x, i64 y, u64 src, u64 n, u64 a);
void fb_row_a(Kd kd, i64 x, i64 y, u64 src, u64 n, u64 alpha_pct, u64 glass, u64 bg, u64 min_contrast);
u64 hell_von(u64 c);
u64 glass_mix(u64 b, u64 p, u64 g, u64 alpha_pct, u64 min_contrast);
u64 cg_slot(Kd kd, u64 button, u64 slot);
bool cg_bau(Kd kd, u64 k, u64 button, u64 slot, u64 size, u64 scale);
void cg_dampf(Kd kd, u64 k, u64 size);
u64 cap_glyph_treffer(Kd kd);
u64 cap_glyph_bauten(Kd kd);
void cap_px(Kd kd, i64 x, i64 y, u64 pixel, i64 vx0, i64 vy0, i64 vx1, i64 vy1);
void cap_h(Kd kd, i64 x, i64 y, u64 n, u64 pixel, i64 vx0, i64 vy0, i64 vx1, i64 vy1);
void cap_box(Kd kd, i64 x, i64 y, u64 w, u64 h, u64 pixel, i64 vx0, i64 vy0, i64 vx1, i64 vy1);
void cap_box_thick(Kd kd, i64 x, i64 y, u64 w, u64 h, u64 t, u64 pixel, i64 vx0, i64 vy0, i64 vx1, i64 vy1);
void cap_glyph(Kd kd, u64 button, i64 x, i64 y, u64 pixel, u64 slot, i64 vx0, i64 vy0, i64 vx1, i64 vy1);
u64 grad_room(u64 base, u64 depth);
u64 deco_title(Kd kd, u64 slot);
u64 deco_schrift(Kd kd, u64 slot);
void paint_title(Kd kd, u64 slot, i64 x, i64 y, i64 ow, u64 title_px, u64 text_px, i64 vx0, i64 vy0, i64 vx1,
                 i64 vy1);
u64 cap_at(Kd kd, u64 slot, i64 px, i64 py);
void cap_face(Kd kd, i64 bx, i64 by, i64 h, i64 r, u64 pixel, bool close, i64 vx0, i64 vy0, i64 vx1, i64 vy1);
void paint_caption(Kd kd, u64 slot, i64 x, i64 y, i64 ow, u64 title_px, u64 text_px, i64 vx0, i64 vy0, i64 vx1,
                   i64 vy1);
void damage_caption(Kd kd, u64 slot);
void cap_track(Kd kd, u64 slot, i64 px, i64 py);
void fb_glyph(Kd kd, u64 g, i64 pen_x, i64 base, u64 colour, i64 cx0, i64 cy0, i64 cx1, i64 cy1);
void title_text(Kd kd, u64 slot, u64 font, i64 x, i64 base, u64 colour, i64 cx0, i64 cy0, i64 cx1, i64 cy1,
                i64 limit);
void title_mark(Kd kd, u64 icon, i64 x, i64 y, u64 colour, i64 cx0, i64 cy0, i64 cx1, i64 cy1);
u64 title_clipped(Kd kd);
u64 title_missing(Kd kd);
u64 title_old(Kd kd);
bool deckt_schirm(Kd kd, u64 slot);
u64 nodeco_radius(Kd kd, u64 slot);
u64 rund_einzug(u64 d, u64 r);
void rund_saum(Kd kd, i64 x, i64 y, u64 src, u64 width, u64 d, u64 r, bool left, i64 cx0, i64 cx1);

void blur_line(u64 src, u64 dst, u64 stride, u64 n, u64 r);
// glass_mix that also counts into the panel's statistics while they are on.
u64 glass_mix_at(Kd kd, u64 b, u64 p, u64 g, u64 alpha_pct, u64 min_contrast);
void glass_stat_an(Kd kd, bool on);
u64 tb_alpha_ist(Kd kd);
u64 tb_alpha_hoch(Kd kd);
void glass_blur(Kd kd, u64 w, u64 h, u64 r);
u64 glass_prepare(Kd kd, i64 x, i64 y, u64 w, u64 h, u64 r);
void glass_touch(Kd kd, u64 slot);
void glass_start(Kd kd);
u64 glas_us(Kd kd);
u64 glas_us_max(Kd kd);
u64 glas_runs(Kd kd);
u64 glass_hits(Kd kd);
u64 glass_calls(Kd kd);
u64 panel_grows(Kd kd);
void glas_say(Kd kd);
const char* glas_hex6(u64 v);
void rahmen_say(Kd kd, i64 x, i64 y, i64 w, i64 h, i64 r);
void glas_alpha_say(Kd kd);
void glas_bericht(Kd kd);
u64 selftest_glas(Kd kd);
u64 selftest_glas_max();
void glastest_say(Kd kd);

// ---- Background blur arithmetic ----
u64 recip_of(u64 n);
u64 bdiv(u64 sum, u64 recip);
void blur_h(u64 src, u64 dst, u64 w, u64 h, u64 r);
void blur_v(Kd kd, u64 src, u64 dst, u64 w, u64 h, u64 r);
u64 blur_colsums(Kd kd);
u64 blur_noise(u64 x, u64 y, u64 a);
u64 blur_mix(u64 c, u64 t, u64 p, u64 a, u64 x, u64 y);

// ---- Background blur of windows and its four-entry cache ----
bool blur_will(Kd kd, u64 slot);
void blur_flaeche(Kd kd, u64 slot, i64 x0, i64 y0, i64 x1, i64 y1, u64 tint);
void blur_touch(Kd kd, i64 x0, i64 y0, i64 x1, i64 y1);
void blur_leeren(Kd kd);
u64 blur_slot(Kd kd, u64 slot, i64 x, i64 y, u64 w, u64 h);
u64 blur_freier(Kd kd);
u64 blur_buffers(Kd kd, u64 bytes);
void set_blur_cache(Kd kd, bool on);
bool blur_cache_on(Kd kd);
bool blur_an(Kd kd);
u64 blur_radius(Kd kd);
u64 blurs(Kd kd);
u64 blur_cached(Kd kd);
u64 blur_px(Kd kd);
u64 blur_us(Kd kd);
// Other names of the counters above; blur_frn counts every request,
// computed or answered from the cache.
u64 blur_fehl(Kd kd);
u64 blur_treffer(Kd kd);
u64 blur_frmax(Kd kd);
u64 blur_frus(Kd kd);
u64 blur_frn(Kd kd);
u64 blur_quote(Kd kd);
void blur_reset(Kd kd);

// ---- Colour functions (rgb24) ----
u64 lum3(u64 rgb);
u64 shade24(u64 rgb, u64 amount, bool lighter);
u64 mix24(u64 a, u64 b, u64 t);

// ---- Terminal windows ----
constexpr u64 CELLS = 4096;
constexpr u64 NO_TTY = 0xFF;
void term_setup(Kd kd, u64 slot, bool painted = false);
void cell_set(Kd kd, u64 slot, u64 col, u64 row, u64 b);
u64 cell_get(Kd kd, u64 slot, u64 col, u64 row);
void cell_paint(Kd kd, u64 slot, u64 col, u64 row);
void term_redraw(Kd kd, u64 slot);
void term_scroll(Kd kd, u64 slot);
void term_putc(Kd kd, u64 slot, u64 b);
u64 term_write(Kd kd, u64 slot, u64 addr, u64 n);
// term_write into the window of that id only (0 when the slot holds
// another), for a system call: it gives way between its steps.
u64 term_write_id(Kd kd, u64 slot, u64 id, u64 addr, u64 n);
void bind_tty(Kd kd, u64 slot, u64 tty);
u64 tty_of(Kd kd, u64 slot);
u64 key_tty(Kd kd);
void term_out(Kd kd, u64 slot, u64 b);
u64 term_outs(Kd kd);
u64 term_puts_n(Kd kd);
void term_dump(Kd kd, u64 slot);

// ---- Screen-lock input filter ----
bool sperre_an(Kd kd);
u64 sperrer(Kd kd);
void input_seen(Kd kd);

// ---- Tear reader and frame signatures ----
void set_sig(Kd kd, u64 on);
bool sig_on(Kd kd);
void set_leser(Kd kd, u64 on);
u64 sig_colour(u64 n);
u64 sig_nr(u64 c);
void paint_sig(Kd kd, u64 slot, i64 cx0, i64 cy0, i64 cx1, i64 cy1);
void leser_tick(Kd kd);
u64 frame_no(Kd kd);
u64 liest(Kd kd);
u64 risse(Kd kd);
u64 without_sig(Kd kd);
u64 verworfen(Kd kd);
u64 tear_top(Kd kd);
u64 tear_bottom(Kd kd);
u64 riss_y0(Kd kd);
u64 riss_y1(Kd kd);
u64 riss_frame(Kd kd);

}  // namespace wm
