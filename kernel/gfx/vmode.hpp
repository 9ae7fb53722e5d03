// Display modes of the Bochs/QEMU adapter: probing the mode list, the
// monitor's EDID, switching with confirmation and revert, the picture table
// and the display option words.
#pragma once
#include "kernel/lib/types.hpp"

namespace vmode {

constexpr u64 LIST_CAP = 48;
constexpr u64 CANDIDATES = 22;
constexpr u64 EDID_COPY = 384;
constexpr u64 CONFIRM_MS = 15000;

// Option bits of the display words.
constexpr u64 O_DISP = 0x1, O_BIG = 0x2, O_BACK = 0x4, O_BAD = 0x8, O_BENCH = 0x10, O_ROT = 0x20, O_CONFIRM = 0x40,
              O_EDID = 0x80, O_EIGEN = 0x100, O_EIGENBAD = 0x200, O_EIGENFRIST = 0x400;

// Answers of the switch operations.
constexpr u64 E_OK = 0, E_NOT_READY = 1, E_NOT_LISTED = 2, E_NO_MEMORY = 3, E_ADAPTER = 4, E_REMAP = 5,
              E_DEPTH = 6, E_VRAM = 7, E_MAPLIMIT = 8;

// EDID read outcomes.
constexpr u64 EDID_VALID = 0, EDID_NO_BAR = 1, EDID_NO_WINDOW = 2, EDID_HEADER = 3, EDID_CHECKSUM = 4;

struct State {
    u64 ready, count, vram, card_bus, card_dev, card_fn, fb_bar, mmio_bar, edid_valid, edid_status, native_w,
        native_h, current, pending, deadline, prev_w, prev_h, switches, fails, reverts, confirms, depths, refused,
        toobig, probed, brightness, contrast, gamma, map_limit, unmappable, options, cust_w, cust_h, cust_bpp,
        cust_why, cust_num, customs, reverting, save_found, save_w, save_h, save_bpp, save_try, save_why,
        save_applied;
    u64 list[LIST_CAP];
    u8 cand_why[24];
    u8 lut[768];
    u8 edid[EDID_COPY];
    u64 busy;  // a switch is running
};
State& st(Kd kd);

void parse(Kd kd, u64 cmd);
u64 find_word(u64 text, const char* word, u64 len);
bool want(Kd kd, u64 bits);
u64 mode(Kd kd);

// Adapter.
u64 find_card(Kd kd);
bool vbe_present();
u64 vbe_read(u64 reg);
void vbe_write(u64 reg, u64 v);
u64 vbe_set(u64 w, u64 h, u64 bpp);
bool accepts(u64 reg, u64 known, u64 v);
u64 probe_depths();
void again_to(Kd kd, u64 w, u64 h, u64 bpp, u64 enable);
u64 karte_nimmt(Kd kd, u64 w, u64 h);

// Mode list.
u64 probe(Kd kd);
u64 check_custom(Kd kd, u64 w, u64 h, u64 bpp);
u64 list_insert(Kd kd, u64 w, u64 h);
u64 list_remove(Kd kd, u64 w, u64 h);
u64 find_mode(Kd kd, u64 w, u64 h, u64 bpp);
u64 need_bytes(u64 w, u64 h, u64 bpp);
u64 current(Kd kd);
bool ready(Kd kd);
u64 count(Kd kd);
u64 mode_at(Kd kd, u64 i);
u64 mode_w(Kd kd, u64 i);
u64 mode_h(Kd kd, u64 i);
u64 mode_bpp(Kd kd, u64 i);
u64 cand_count();
u64 cand(u64 i);
u64 cand_w(u64 i);
u64 cand_h(u64 i);
u64 cand_why(Kd kd, u64 i);
u64 vram(Kd kd);
u64 depths(Kd kd);
u64 map_limit(Kd kd);

// EDID.
void edid_probe(Kd kd);
// Checks and interprets the EDID copy already read.
void edid_judge(Kd kd);
u64 dtd_scan(u64 block, u64 off, u64 count, u64 best);
u64 std_scan(u64 block);
u64 native(Kd kd);
bool edid_ok(Kd kd);
u64 edid_why(Kd kd);
u64 edid_w(Kd kd);
u64 edid_h(Kd kd);
u64 edid_mm_w(Kd kd);
u64 edid_mm_h(Kd kd);
u64 dpi_scale(Kd kd, u64 w);
u64 edid_bytes();
u64 edid_at(Kd kd, u64 i);
u64 vendor_at(Kd kd, u64 i);
u64 model_at(Kd kd, u64 i);

// Switching.
u64 switch_to(Kd kd, u64 w, u64 h, bool confirm);
u64 set_mode(Kd kd, u64 w, u64 h, u64 bpp);
u64 set_custom(Kd kd, u64 w, u64 h, u64 bpp);
u64 revert(Kd kd);
void confirm(Kd kd);
u64 poll(Kd kd);
bool pending(Kd kd);
u64 remaining(Kd kd);
u64 now_ms(Kd kd);
u64 why_to_e(u64 verdict);

// The remembered mode, as the mode file holds it.
void set_saved(Kd kd, u64 w, u64 h, u64 bpp, u64 tries);
void set_save_why(Kd kd, u64 outcome);
void set_applied(Kd kd, u64 flag);
bool save_found(Kd kd);
u64 save_why(Kd kd);
bool save_applied(Kd kd);

// Picture table.
u64 set_picture(Kd kd, u64 b, u64 c, u64 g);
void build_lut(Kd kd);
u64 lut_addr(Kd kd);
u64 isqrt_q16(u64 x);
u64 pow_q16(u64 y, u64 g);
u64 ipow_frac(u64 x, u64 g);

// Self-tests.
u64 selftest(Kd kd);
u64 selftest_max();
u64 selftest_custom(Kd kd);
u64 selftest_custom_max();


}  // namespace vmode
