/*
 * Brings up the linear framebuffer and keeps its geometry in one State record in kernel data. init
 * takes the mode from the loader's framebuffer info or, failing that, programs the DISPI adapter
 * and finds its memory through PCI. The memory is mapped as huge pages into window slots of the
 * kernel page directory, tracked by a shared slot table. When no run of slots fits, a one-slot
 * stripe window is mapped and drawing goes to a back buffer. Each change of rotation, logical
 * size, colour table, saturation, back buffer or ui scale goes through relayout, which derives
 * width, height, pitch, draw target and text grid.
 */
#include "kernel/gfx/fb.hpp"

#include "kernel/arch/arch.hpp"
#include "kernel/gfx/fb_local.hpp"
#include "kernel/gfx/font.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"

namespace {

// State lives at a fixed offset in kernel data and must fit its region.
static_assert(sizeof(fb::State) <= layout::FB_STATE_END - layout::FB_STATE);

// The pad of "fbpad=", a kernel word outside kdata.
u64 g_pad = 0;

using fb::local::HUGE;
constexpr u64 ADDR_MASK = 0x000FFFFFFFFFF000ull;
constexpr u64 PAT_MSR = 0x277;
constexpr u64 MB_FLAGS_FB = 1u << 12;

// A slot word of 0 means the slot is free; otherwise it holds the mapped physical block plus 1, so
// a block at address 0 still reads as used.
u64& slot_word(Kd kd, u64 i) { return *reinterpret_cast<u64*>(kd + layout::DEVICE_WINDOW_TABLE + 8 * i); }

void reload_cr3() { arch::page_root_set(arch::page_root()); }

// first_slot is 1-based, with 0 for no mapping; slot i belongs to the run when i+1 lies in
// [first_slot, first_slot + huges).
bool in_own_run(const fb::State& s, u64 i) {
    return s.first_slot != 0 && i + 1 >= s.first_slot && i + 1 < s.first_slot + s.huges;
}

}  // namespace

namespace fb {

State& st(Kd kd) { return *reinterpret_cast<State*>(kd + layout::FB_STATE); }

// ---- Options ----

u64 find(u64 text, const char* word, u64 len) {
    // Returns the first address in the NUL-terminated text where the len bytes of word appear, or
    // 0. Matches are substrings, so noflip also matches flip.
    if (text == 0 || len == 0) return 0;
    for (u64 p = text; kstate::get8(p) != 0; ++p) {
        u64 i = 0;
        while (i < len && kstate::get8(p + i) != 0 && kstate::get8(p + i) == static_cast<u8>(word[i])) ++i;
        if (i == len) return p;
    }
    return 0;
}

// Counts at most six leading digits: 1234567 yields 123456 in num_at.
u64 ziffern_ab(u64 a) {
    u64 n = 0;
    while (n < 6) {
        u64 c = kstate::get8(a + n);
        if (c < '0' || c > '9') break;
        ++n;
    }
    return n;
}

u64 num_at(u64 a) {
    u64 v = 0;
    for (u64 i = 0, n = ziffern_ab(a); i < n; ++i) v = v * 10 + (kstate::get8(a + i) - '0');
    return v;
}

u64 num_after(Kd, u64 cmd, const char* word, u64 len) {
    if (cmd == 0) return 0;
    u64 p = find(cmd, word, len);
    return p == 0 ? 0 : num_at(p + len);
}

// res_w and res_h are cleared first, so any refusal leaves 0 by 0. fbres=1920x1080 gives 1920 and
// 1080; a width outside 320..8192 or a height outside 200..4608 is refused.
u64 parse_zahlenpaar(Kd kd, u64 cmd, const char* word, u64 len) {
    State& s = st(kd);
    s.res_w = s.res_h = 0;
    u64 p = find(cmd, word, len);
    if (p == 0) return 0;
    p += len;
    u64 n1 = ziffern_ab(p);
    if (n1 == 0 || kstate::get8(p + n1) != 'x') return 0;
    u64 n2 = ziffern_ab(p + n1 + 1);
    if (n2 == 0) return 0;
    u64 w = num_at(p), h = num_at(p + n1 + 1);
    if (w < 320 || w > 8192 || h < 200 || h > 4608) return 0;
    s.res_w = w;
    s.res_h = h;
    return 1;
}

// With no command line, only the mode bits are cleared; the pad and uiscale_want stay as they
// were.
void parse(Kd kd, u64 cmd) {
    State& s = st(kd);
    if (cmd == 0) {
        s.mode = 0;
        return;
    }
    // An absent fbpad= yields 0 and so clears the pad.
    pad_set(num_after(kd, cmd, "fbpad=", 6));
    struct Word {
        const char* w;
        u64 len, bit;
    };
    static constexpr Word words[] = {{"gfx", 3, O_GFX},          {"nodbl", 5, O_NODBL},
                                     {"fbuc", 4, O_UC},          {"fbwb", 4, O_WB},
                                     {"fbstreifen", 10, O_STREIFEN}, {"noglasgrow", 10, O_NOGLASGROW},
                                     {"fbnosimd", 8, O_NOSIMD},  {"fbbig", 5, O_BIG},
                                     {"nocursor", 8, O_NOCURSOR}, {"fbhold", 6, O_HOLD},
                                     {"fbtest", 6, O_TEST},      {"fbuser", 6, O_USER},
                                     {"flip", 4, O_FLIP},        {"noflip", 6, O_NOFLIP}};
    // Because matching is by substring, noflip sets both O_FLIP and O_NOFLIP; init tests for
    // O_FLIP without O_NOFLIP.
    u64 m = 0;
    for (const Word& w : words)
        if (find(cmd, w.w, w.len) != 0) m |= w.bit;
    if (find(cmd, "fbres=", 6) != 0 && parse_zahlenpaar(kd, cmd, "fbres=", 6) != 0) m |= O_RES;
    u64 u = find(cmd, "uiscale=", 8);
    if (u != 0) {
        u64 n = num_at(u + 8);
        if (n >= 1 && n <= 4) s.uiscale_want = n;
    }
    s.mode = m;
}

u64 mode(Kd kd) { return st(kd).mode; }
bool want(Kd kd, u64 mask) { return (st(kd).mode & mask) != 0; }

// ---- Ports, PCI and the DISPI adapter ----

void vbe_write(u64 reg, u64 v) {
    arch::dev_out16(VBE_INDEX, trunc<u16>(reg));
    arch::dev_out16(VBE_DATA, trunc<u16>(v));
}

u64 vbe_read(u64 reg) {
    arch::dev_out16(VBE_INDEX, trunc<u16>(reg));
    return arch::dev_in16(VBE_DATA);
}

bool vbe_present() {
    u64 id = vbe_read(VBE_ID);
    return id >= 0xB0C0 && id <= 0xB0C5;
}

// Programs the size at 32 bits with the adapter off, re-enables it with the linear framebuffer and
// reads the mode back. Returns the pitch in bytes (the larger of width and virtual width, times
// 4), or 0 if the mode did not take.
u64 vbe_set(u64 w, u64 h) {
    vbe_write(VBE_ENABLE, 0);
    vbe_write(VBE_XRES, w);
    vbe_write(VBE_YRES, h);
    vbe_write(VBE_BPP, 32);
    vbe_write(VBE_BANK, 0);
    vbe_write(VBE_X_OFF, 0);
    vbe_write(VBE_Y_OFF, 0);
    vbe_write(VBE_ENABLE, VBE_ON_LFB);
    if (vbe_read(VBE_XRES) != w || vbe_read(VBE_YRES) != h || vbe_read(VBE_BPP) != 32) return 0;
    return max2(w, vbe_read(VBE_VIRT_W)) * 4;
}

// Builds a configuration mechanism one address from the enable bit, bus, device, function and a
// dword-aligned register.
u64 cfg_addr(u64 bus, u64 dev, u64 fn, u64 reg) {
    return 0x80000000u | (bus & 0xFF) << 16 | (dev & 0x1F) << 11 | (fn & 7) << 8 | (reg & 0xFC);
}

u64 cfg32(u64 bus, u64 dev, u64 fn, u64 reg) {
    arch::dev_out32(0xCF8, trunc<u32>(cfg_addr(bus, dev, fn, reg)));
    return arch::dev_in32(0xCFC);
}

void cfg32_write(u64 bus, u64 dev, u64 fn, u64 reg, u64 v) {
    arch::dev_out32(0xCF8, trunc<u32>(cfg_addr(bus, dev, fn, reg)));
    arch::dev_out32(0xCFC, trunc<u32>(v));
}

// Returns memory BAR 0 of the first display-class function on bus 0. Functions 1 to 7 are probed
// only when function 0 has a multi-function header, and memory decoding is switched on before the
// BAR is returned.
u64 find_lfb() {
    for (u64 dev = 0; dev < 32; ++dev) {
        u64 fns = 1;
        if ((cfg32(0, dev, 0, 0) & 0xFFFF) != 0xFFFF && (cfg32(0, dev, 0, 0x0C) >> 16 & 0x80) != 0) fns = 8;
        for (u64 fn = 0; fn < fns; ++fn) {
            if ((cfg32(0, dev, fn, 0) & 0xFFFF) == 0xFFFF) continue;
            if ((cfg32(0, dev, fn, 0x08) >> 24) != 3) continue;
            u64 cmd = cfg32(0, dev, fn, 0x04);
            if ((cmd & 2) == 0) cfg32_write(0, dev, fn, 0x04, cmd | 2);
            u64 bar = cfg32(0, dev, fn, 0x10);
            if ((bar & 1) == 0 && (bar & 0xFFFFFFF0) != 0) return bar & 0xFFFFFFF0;
        }
    }
    return 0;
}

void pad_set(u64 v) { g_pad = v; }
u64 pad_value() { return g_pad; }
u64 bool_num(u64 flag) { return (flag & 0xFF) != 0 ? 1 : 0; }

// ---- Mapping slots ----

u64 kernel_pd(Kd kd) {
    // The directory is reached through entry 0 of the page root and entry 0 of the level below.
    // The root comes from the saved value, else the live one; the result is 0 when any level is
    // absent.
    u64 root = kstate::get(kd, layout::PAGE_ROOT);
    if (root == 0) root = arch::page_root();
    root &= ADDR_MASK;
    if (root == 0) return 0;
    u64 e = kstate::get(root, 0);
    if ((e & 1) == 0) return 0;
    e = kstate::get(e & ADDR_MASK, 0);
    if ((e & 1) == 0) return 0;
    return e & ADDR_MASK;
}

// Uncached sets write-through and cache-disable. The other form sets the large-page PAT bit, which
// selects PAT entry 4; pat_setup sets that entry to type 1, write-combining.
u64 fb_bits(Kd kd, u64 uncached) {
    if (uncached != 0) return 0x9B;
    return st(kd).wc != 0 ? 0x1083 : 0x83;
}

bool pat_setup(Kd) {
    // Every x86-64 processor with the PAT bit in CPUID leaf 1 has the MSR.
    if ((machine::cpuid(1, 0).edx & (1u << 16)) == 0) return false;
    u64 v = machine::msr_read(PAT_MSR);
    if (v == 0) return false;
    u64 want = (v & ~(0xFFull << 32)) | (1ull << 32);
    machine::msr_write(PAT_MSR, want);
    reload_cr3();
    return machine::msr_read(PAT_MSR) == want;
}

u64 wc(Kd kd) { return st(kd).wc; }
u64 slot_used(Kd kd, u64 i) { return i < SLOTS ? slot_word(kd, i) : 0; }
u64 win_slots() { return SLOTS; }

u64 free_slots(Kd kd) {
    u64 n = 0;
    for (u64 i = 0; i < SLOTS; ++i)
        if (slot_word(kd, i) == 0) ++n;
    return n;
}

u64 slot0(Kd kd) { return st(kd).first_slot == 0 ? SLOTS : st(kd).first_slot - 1; }

// Finds the longest run of slots that are free or already the framebuffer's own, which is the most
// remap could get after unmap.
u64 longest_run(Kd kd) {
    u64 run = 0, best = 0;
    for (u64 i = 0; i < SLOTS; ++i) {
        run = (slot_word(kd, i) == 0 || in_own_run(st(kd), i)) ? run + 1 : 0;
        best = max2(best, run);
    }
    return best;
}

u64 map_run(Kd kd, u64 base, u64 count, u64 uncached) {
    if (count == 0 || count > SLOTS) return 0;
    // A run is refused unless two slots stay free after it.
    if (SLOTS - free_slots(kd) + count + 2 > SLOTS) return 0;
    u64 pd = kernel_pd(kd);
    if (pd == 0) return 0;
    // First fit: takes the lowest start that has count free slots in a row.
    u64 start = 0;
    for (;; ++start) {
        if (start + count > SLOTS) return 0;
        bool ok = true;
        for (u64 j = 0; j < count && ok; ++j) ok = slot_word(kd, start + j) == 0;
        if (ok) break;
    }
    for (u64 j = 0; j < count; ++j) {
        kstate::set(pd, 8 * (SLOT_PDE_FIRST + start + j), (base + j * HUGE) | fb_bits(kd, uncached));
        slot_word(kd, start + j) = base + j * HUGE + 1;
    }
    reload_cr3();
    // init and remap add the framebuffer's offset inside its first block to this address.
    return SLOT_BASE + start * HUGE;
}

u64 slot_remap(Kd kd, u64 v, u64 blk, u64 uncached) {
    if (v < SLOT_BASE || (v - SLOT_BASE) / HUGE >= SLOTS) return 0;
    u64 pd = kernel_pd(kd);
    if (pd == 0) return 0;
    u64 i = (v - SLOT_BASE) / HUGE;
    arch::barrier_write();
    kstate::set(pd, 8 * (SLOT_PDE_FIRST + i), blk | fb_bits(kd, uncached));
    slot_word(kd, i) = blk + 1;
    reload_cr3();
    return 1;
}

u64 unmap_slot(Kd kd, u64 v) {
    if (v < SLOT_BASE || (v - SLOT_BASE) / HUGE >= SLOTS) return 0;
    u64 pd = kernel_pd(kd);
    if (pd == 0) return 0;
    u64 i = (v - SLOT_BASE) / HUGE;
    arch::barrier_write();
    kstate::set(pd, 8 * (SLOT_PDE_FIRST + i), 0);
    slot_word(kd, i) = 0;
    reload_cr3();
    return 1;
}

// ---- Bring-up ----

u64 need_bytes(u64 mbi, u64 w, u64 h) {
    // Gives the bytes a full-frame back buffer needs: pitch times height from valid loader info,
    // else w*4*h. Returns 0 when that product overflows or a side is 0.
    if (mbi != 0 && (kstate::get32(mbi) & MB_FLAGS_FB) != 0 && kstate::get8(mbi + 109) == 1) {
        u64 a = kstate::get(mbi, 88), p = kstate::get32(mbi + 96), mw = kstate::get32(mbi + 100),
            mh = kstate::get32(mbi + 104);
        if (a != 0 && mw != 0 && mh != 0 && kstate::get8(mbi + 108) == 32 && mw * 4 <= p) return p * mh;
    }
    if (w == 0 || h == 0) return 0;
    u64 n = 0;
    if (!mul_ok<u64>(w * 4, h, &n)) return 0;
    return n;
}

// For example, 1920x1080 gives 1, 2560x1600 gives 2 because 1600 is not below 1600, 3840x2160
// gives 2, and 5120x2880 gives 3.
u64 scale_for(u64 w, u64 h) {
    if (h > 2599 || w > 4599) return 3;
    if (h < 1600 && w < 2800) return 1;
    return 2;
}

u64 init(Kd kd, u64 mbi, u64 want_w, u64 want_h, u64 back_addr, u64 back_len, u64 uc) {
    State& s = st(kd);
    font::load(reinterpret_cast<u64>(s.font));
    u64 src = 0, bits = 32, rp = 16, gp = 8, bp = 0, a = 0, p = 0, w = 0, h = 0;
    if (mbi != 0 && (kstate::get32(mbi) & MB_FLAGS_FB) != 0 && kstate::get8(mbi + 109) == 1) {
        u64 ma = kstate::get(mbi, 88), mp = kstate::get32(mbi + 96), mw = kstate::get32(mbi + 100),
            mh = kstate::get32(mbi + 104), mb = kstate::get8(mbi + 108);
        if (ma != 0 && mw != 0 && mh != 0 && mb == 32) {
            src = 1;
            a = ma, p = mp, w = mw, h = mh, bits = mb;
            rp = kstate::get8(mbi + 110), gp = kstate::get8(mbi + 112), bp = kstate::get8(mbi + 114);
        }
    }
    // The adapter is used only when there is no loader info, and only at the requested size.
    if (src == 0 && vbe_present()) {
        u64 lfb = find_lfb();
        u64 pitch_set = lfb != 0 ? vbe_set(want_w, want_h) : 0;
        if (pitch_set != 0) src = 2, a = lfb, p = pitch_set, w = want_w, h = want_h, rp = 16, gp = 8, bp = 0;
    }
    if (src == 0) return 0;
    // Loader and device values are checked before any product is formed.
    if (w > 0x10000 || h > 0x10000 || p > 0x100000 || rp > 24 || gp > 24 || bp > 24) return 0;
    if (p < w * (bits / 8)) return 0;
    u64 size = p * h;
    u64 blk = a & ~(HUGE - 1), off = a - blk;
    // With flipping wanted, the mapping covers two frames.
    u64 span = (want(kd, O_FLIP) && !want(kd, O_NOFLIP)) ? 2 * size : size;
    // Counts slots including the offset inside the first block: an offset of half a block plus one
    // block of frame needs 2.
    u64 need = (off + span + HUGE - 1) / HUGE;
    s.wc = 0;
    if (uc == 0 && !want(kd, O_WB)) s.wc = pat_setup(kd) ? 1 : 0;
    u64 base = map_run(kd, blk, need, uc);
    // fbstreifen forces the stripe path even when the full run was mapped.
    if (want(kd, O_STREIFEN)) base = 0;
    u64 slots = need, stripe = 0;
    if (base == 0) {
        if (back_addr == 0 || back_len < size) return 0;
        base = map_run(kd, blk, 1, uc);
        if (base == 0) return 0;
        stripe = 1, slots = 1;
    }
    u64 dw = w;
    // The pad trims the usable width when more than 320 pixels remain; the pitch keeps the full
    // row.
    if (g_pad != 0 && g_pad + 320 < w) dw = w - g_pad;
    s.phys = a;
    s.addr = base + off;
    s.block = blk;
    s.offset = off;
    s.huges = slots;
    s.width = s.panel_w = dw;
    s.height = s.panel_h = h;
    s.pitch = s.panel_pitch = p;
    s.first_slot = (base - SLOT_BASE) / HUGE + 1;
    s.stripe = stripe;
    s.map_base = base;
    s.lut = s.rotation = s.scale = s.presents = 0;
    s.saturation = 100;
    s.bpp = bits;
    s.bytes = size;
    // Bytes reachable from addr to the end of the mapped slots.
    s.mapped_bytes = slots * HUGE - off;
    s.source = src;
    s.red_pos = rp, s.green_pos = gp, s.blue_pos = bp;
    u64 sc = (s.uiscale_want >= 1 && s.uiscale_want <= 4) ? s.uiscale_want : scale_for(dw, h);
    s.uiscale = s.fscale = sc;
    s.cols = dw / (8 * sc);
    s.rows = h / (16 * sc);
    s.uncached = uc != 0 ? 1 : 0;
    // Without a back buffer that holds a whole frame, drawing goes straight to the mapping.
    if (back_addr != 0 && size <= back_len) {
        s.back = s.draw_at = back_addr;
        s.back_bytes = back_len;
    } else {
        s.back = 0;
        s.draw_at = s.addr;
    }
    s.fg = rgb(kd, 200, 208, 216);
    s.bg = 0;
    s.cx = s.cy = 0;
    s.cursor_on = 1;
    s.ready = 1;
    clear(kd, 0);
    flush(kd);
    return 1;
}

bool geometry_ok(Kd kd) {
    const State& s = st(kd);
    return s.ready != 0 && s.width != 0 && s.height != 0 && s.pitch >= s.width * 4 &&
           s.bytes == s.panel_pitch * s.panel_h && s.panel_pitch >= s.panel_w * 4 && s.cols == s.width / 8 &&
           s.rows == s.height / 16;
}

// True when drawn pixels differ from panel pixels, so drawing must target the back buffer.
bool transformed(Kd kd) {
    const State& s = st(kd);
    return s.rotation != 0 || s.lut != 0 || s.saturation != 100 || s.width != s.panel_w || s.height != s.panel_h;
}

// The present writes the whole panel through the mapping, which the stripe
// window does not hold: no transform in stripe mode.
bool logical_ok(Kd kd, u64 w, u64 h) {
    // Both sides are bounded to 16384 before the product is formed, so it stays at most 2^30.
    const State& s = st(kd);
    return s.back != 0 && s.stripe == 0 && w != 0 && h != 0 && w <= 16384 && h <= 16384 &&
           w * 4 * h <= s.back_bytes;
}

// Returns width in the high 32 bits and height in the low; a logical size wins, otherwise 90 and
// 270 swap the panel sides.
u64 dims_at_rotation(Kd kd, u64 deg) {
    const State& s = st(kd);
    if (s.logical_w != 0 && s.logical_h != 0) return s.logical_w << 32 | s.logical_h;
    if (deg == 90 || deg == 270) return s.panel_h << 32 | s.panel_w;
    return s.panel_w << 32 | s.panel_h;
}

void relayout(Kd kd) {
    State& s = st(kd);
    // A back buffer smaller than the panel is dropped (its owner keeps the
    // frames), and without one there is nothing to transform.
    if (s.back != 0 && s.back_bytes < s.panel_pitch * s.panel_h) s.back = s.back_bytes = 0;
    if (s.back == 0) s.logical_w = s.logical_h = s.rotation = s.lut = 0, s.saturation = 100;
    u64 d = dims_at_rotation(kd, s.rotation);
    s.width = d >> 32;
    s.height = d & 0xFFFFFFFF;
    if (!transformed(kd)) {
        s.pitch = s.panel_pitch;
        s.draw_at = s.back != 0 ? s.back : s.addr;
    } else {
        s.pitch = s.width * 4;
        s.draw_at = s.back;
    }
    // Unmapped and no back buffer: drawing must not reach a stale address.
    if (s.draw_at == 0) s.width = s.height = 0;
    // The text grid uses 8-by-16 cells times the font scale; a cursor outside the new grid returns
    // to 0.
    u64 sc = fscale(kd);
    s.cols = s.width / (8 * sc);
    s.rows = s.height / (16 * sc);
    if (s.cx >= s.cols) s.cx = 0;
    if (s.cy >= s.rows) s.cy = 0;
    dirty_all(kd);
}

// A non-zero angle needs a back buffer that holds the frame at the rotated size; 0 is always
// accepted.
u64 set_rotation(Kd kd, u64 deg) {
    State& s = st(kd);
    if (deg != 0 && deg != 90 && deg != 180 && deg != 270) return 0;
    if (deg != 0) {
        u64 d = dims_at_rotation(kd, deg);
        if (!logical_ok(kd, d >> 32, d & 0xFFFFFFFF)) return 0;
    }
    s.rotation = deg;
    relayout(kd);
    return 1;
}

u64 set_logical(Kd kd, u64 w, u64 h) {
    State& s = st(kd);
    if (!(w == 0 && h == 0) && !logical_ok(kd, w, h)) return 0;
    s.logical_w = w, s.logical_h = h;
    relayout(kd);
    return 1;
}

// Accepts only 0 to 2, and marks the screen dirty without a relayout.
u64 set_scale(Kd kd, u64 m) {
    if (m > 2) return 0;
    st(kd).scale = m;
    dirty_all(kd);
    return 1;
}

// A non-zero table needs a back buffer outside stripe mode; otherwise the call is ignored.
void set_lut(Kd kd, u64 table) {
    State& s = st(kd);
    if (table != 0 && (s.back == 0 || s.stripe != 0)) return;
    s.lut = table;
    relayout(kd);
}

u64 set_saturation(Kd kd, u64 p) {
    State& s = st(kd);
    if (p > 200 || (p != 100 && (s.back == 0 || s.stripe != 0))) return 0;
    s.saturation = p;
    relayout(kd);
    return 1;
}

void set_back(Kd kd, u64 a) {
    State& s = st(kd);
    // Straight drawing needs the whole screen mapped and no transform.
    if (a == 0 && (s.stripe != 0 || transformed(kd))) return;
    s.back = a;
    s.draw_at = a != 0 ? a : s.addr;
    dirty_all(kd);
}

// Unlike set_back, this records the size, and relayout then drops a buffer smaller than a panel
// frame.
void set_backbuf(Kd kd, u64 a, u64 n) {
    State& s = st(kd);
    if (a == 0 && s.stripe != 0) return;
    s.back = a;
    s.back_bytes = a != 0 ? n : 0;
    relayout(kd);
}

u64 huge_size() { return HUGE; }
u64 stripe_slots(Kd kd) { return st(kd).huges; }
// p one byte before a block boundary with n of 2 needs 2 slots.
u64 map_span(u64 p, u64 n) { return (p % HUGE + n + HUGE - 1) / HUGE; }

void unmap(Kd kd) {
    State& s = st(kd);
    u64 pd = kernel_pd(kd);
    if (s.first_slot == 0 || pd == 0) return;
    for (u64 i = s.first_slot - 1; i < s.first_slot - 1 + s.huges && i < SLOTS; ++i) {
        kstate::set(pd, 8 * (SLOT_PDE_FIRST + i), 0);
        slot_word(kd, i) = 0;
    }
    reload_cr3();
    s.first_slot = 0;
    s.addr = 0;
    // Drawing that went to the screen would now write through a stale address.
    if (s.back == 0) s.draw_at = s.width = s.height = 0;
}

u64 remap(Kd kd, u64 p, u64 w, u64 h, u64 pitch, u64 uc) {
    State& s = st(kd);
    // Device values are bounded before any product is formed.
    if (w == 0 || h == 0 || p == 0 || w > 0x4000 || h > 0x4000 || pitch < w * 4 || pitch > 0x10000) return 0;
    u64 n = pitch * h, blk = p & ~(HUGE - 1), off = p - blk;
    u64 slots = (off + n + HUGE - 1) / HUGE;
    if (slots > SLOTS) return 0;
    // Unmapping first lets map_run reuse the old run's slots; if map_run then fails, the
    // framebuffer stays unmapped with addr 0.
    unmap(kd);
    u64 base = map_run(kd, blk, slots, uc);
    if (base == 0) return 0;
    s.phys = p;
    s.addr = base + off;
    s.block = blk;
    s.offset = off;
    s.huges = slots;
    s.first_slot = (base - SLOT_BASE) / HUGE + 1;
    s.panel_w = w;
    s.panel_h = h;
    s.panel_pitch = pitch;
    s.bytes = n;
    s.uncached = uc != 0 ? 1 : 0;
    // The new run holds the whole framebuffer: a stripe window is gone with
    // the old mapping and must not be re-pointed into the new run.
    s.stripe = 0;
    s.map_base = base;
    s.mapped_bytes = slots * HUGE - off;
    relayout(kd);
    return 1;
}

u64 pde_roh(Kd kd) {
    u64 pd = kernel_pd(kd);
    if (st(kd).first_slot == 0 || pd == 0) return 0;
    return kstate::get(pd, 8 * (SLOT_PDE_FIRST + st(kd).first_slot - 1));
}

u64 pat_roh(Kd) {
    if ((machine::cpuid(1, 0).edx & (1u << 16)) == 0) return 0;
    return machine::msr_read(PAT_MSR);
}

u64 set_uiscale(Kd kd, u64 n) {
    if (n < 1 || n > 4) return 0;
    st(kd).uiscale = st(kd).fscale = n;
    relayout(kd);
    home(kd);
    return 1;
}

// ---- Accessors ----

bool ready(Kd kd) { return st(kd).ready != 0; }
u64 width(Kd kd) { return st(kd).width; }
u64 height(Kd kd) { return st(kd).height; }
u64 pitch(Kd kd) { return st(kd).pitch; }
u64 bpp(Kd kd) { return st(kd).bpp; }
u64 bytes(Kd kd) { return st(kd).bytes; }
u64 addr(Kd kd) { return st(kd).addr; }
u64 phys(Kd kd) { return st(kd).phys; }
u64 block(Kd kd) { return st(kd).block; }
u64 offset(Kd kd) { return st(kd).offset; }
u64 huges(Kd kd) { return st(kd).huges; }
u64 source(Kd kd) { return st(kd).source; }
u64 back(Kd kd) { return st(kd).back; }
u64 draw_at(Kd kd) { return st(kd).draw_at; }
u64 cols(Kd kd) { return st(kd).cols; }
u64 rows(Kd kd) { return st(kd).rows; }
u64 cx(Kd kd) { return st(kd).cx; }
u64 cy(Kd kd) { return st(kd).cy; }
u64 chars(Kd kd) { return st(kd).chars; }
u64 flushes(Kd kd) { return st(kd).flushes; }
u64 scrolls(Kd kd) { return st(kd).scrolls; }
bool double_buffered(Kd kd) { return st(kd).back != 0; }
bool uncached(Kd kd) { return st(kd).uncached != 0; }
bool cursor_on(Kd kd) { return st(kd).cursor_on != 0; }
bool echo_on(Kd kd) { return st(kd).echo_on != 0; }
// A scale of 0 reads as 1, so the grid divisions in relayout never divide by 0.
u64 fscale(Kd kd) { return st(kd).fscale == 0 ? 1 : st(kd).fscale; }
u64 uiscale(Kd kd) { return st(kd).uiscale == 0 ? 1 : st(kd).uiscale; }
bool stripe(Kd kd) { return st(kd).stripe != 0; }
u64 res_w(Kd kd) { return st(kd).res_w; }
u64 res_h(Kd kd) { return st(kd).res_h; }
u64 panel_w(Kd kd) { return st(kd).panel_w; }
u64 panel_h(Kd kd) { return st(kd).panel_h; }
u64 panel_pitch(Kd kd) { return st(kd).panel_pitch; }
u64 presents(Kd kd) { return st(kd).presents; }
u64 failbits(Kd kd) { return st(kd).failbits; }

}  // namespace fb
