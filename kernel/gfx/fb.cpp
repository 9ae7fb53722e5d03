#include "kernel/gfx/fb.hpp"

#include "kernel/arch/arch.hpp"
#include "kernel/arch/x86_64/fpu.hpp"
#include "kernel/gfx/font.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/modewords.hpp"

namespace {

static_assert(sizeof(fb::State) <= layout::FB_STATE_END - layout::FB_STATE);

// The pad of "fbpad=", a kernel word outside kdata.
u64 g_pad = 0;

constexpr u64 HUGE = fb::SLOT_SIZE;
constexpr u64 ADDR_MASK = 0x000FFFFFFFFFF000ull;
constexpr u64 PAT_MSR = 0x277;
constexpr u64 MB_FLAGS_FB = 1u << 12;

u64& slot_word(Kd kd, u64 i) { return *reinterpret_cast<u64*>(kd + layout::DEVICE_WINDOW_TABLE + 8 * i); }

u32* px(u64 addr) { return reinterpret_cast<u32*>(addr); }

u64 counted(u64& field, u64 delta) { return kstate::add(reinterpret_cast<u64>(&field), 0, delta); }

// The 8-bit channels of a pixel at 16, 8 and 0 blended; the byte above is 0.
u64 mix3(u64 d, u64 s, u64 a) {
    u64 ia = 255 - a;
    return fb::mix8((d >> 16) & 255, (s >> 16) & 255, a, ia) << 16 | fb::mix8((d >> 8) & 255, (s >> 8) & 255, a, ia) << 8 |
           fb::mix8(d & 255, s & 255, a, ia);
}

void reload_cr3() { arch::page_root_set(arch::page_root()); }

// 64-bit words, then the rest in 32-bit words.
void copy_rows(u64 to, u64 from, u64 n) {
    machine::copy_words(to, from, n / 8);
    for (u64 i = n / 8 * 8; i + 4 <= n; i += 4) *px(to + i) = *px(from + i);
}

bool in_own_run(const fb::State& s, u64 i) {
    return s.first_slot != 0 && i + 1 >= s.first_slot && i + 1 < s.first_slot + s.huges;
}

}  // namespace

namespace fb {

State& st(Kd kd) { return *reinterpret_cast<State*>(kd + layout::FB_STATE); }

// ---- Options ----

u64 find(u64 text, const char* word, u64 len) {
    if (text == 0 || len == 0) return 0;
    for (u64 p = text; kstate::get8(p) != 0; ++p) {
        u64 i = 0;
        while (i < len && kstate::get8(p + i) != 0 && kstate::get8(p + i) == static_cast<u8>(word[i])) ++i;
        if (i == len) return p;
    }
    return 0;
}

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

void parse(Kd kd, u64 cmd) {
    State& s = st(kd);
    if (cmd == 0) {
        s.mode = 0;
        return;
    }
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
    if (SLOTS - free_slots(kd) + count + 2 > SLOTS) return 0;
    u64 pd = kernel_pd(kd);
    if (pd == 0) return 0;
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
    u64 span = (want(kd, O_FLIP) && !want(kd, O_NOFLIP)) ? 2 * size : size;
    u64 need = (off + span + HUGE - 1) / HUGE;
    s.wc = 0;
    if (uc == 0 && !want(kd, O_WB)) s.wc = pat_setup(kd) ? 1 : 0;
    u64 base = map_run(kd, blk, need, uc);
    if (want(kd, O_STREIFEN)) base = 0;
    u64 slots = need, stripe = 0;
    if (base == 0) {
        if (back_addr == 0 || back_len < size) return 0;
        base = map_run(kd, blk, 1, uc);
        if (base == 0) return 0;
        stripe = 1, slots = 1;
    }
    u64 dw = w;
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
    s.mapped_bytes = slots * HUGE - off;
    s.source = src;
    s.red_pos = rp, s.green_pos = gp, s.blue_pos = bp;
    u64 sc = (s.uiscale_want >= 1 && s.uiscale_want <= 4) ? s.uiscale_want : scale_for(dw, h);
    s.uiscale = s.fscale = sc;
    s.cols = dw / (8 * sc);
    s.rows = h / (16 * sc);
    s.uncached = uc != 0 ? 1 : 0;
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

bool transformed(Kd kd) {
    const State& s = st(kd);
    return s.rotation != 0 || s.lut != 0 || s.saturation != 100 || s.width != s.panel_w || s.height != s.panel_h;
}

// The present writes the whole panel through the mapping, which the stripe
// window does not hold: no transform in stripe mode.
bool logical_ok(Kd kd, u64 w, u64 h) {
    const State& s = st(kd);
    return s.back != 0 && s.stripe == 0 && w != 0 && h != 0 && w <= 16384 && h <= 16384 &&
           w * 4 * h <= s.back_bytes;
}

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
    u64 sc = fscale(kd);
    s.cols = s.width / (8 * sc);
    s.rows = s.height / (16 * sc);
    if (s.cx >= s.cols) s.cx = 0;
    if (s.cy >= s.rows) s.cy = 0;
    dirty_all(kd);
}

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

u64 set_scale(Kd kd, u64 m) {
    if (m > 2) return 0;
    st(kd).scale = m;
    dirty_all(kd);
    return 1;
}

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

u64 lut_color(Kd kd, u64 t, u64 c) {
    const State& s = st(kd);
    u64 r = c >> s.red_pos & 255, g = c >> s.green_pos & 255, b = c >> s.blue_pos & 255;
    return trunc<u32>(kstate::get8(t + r) << s.red_pos | kstate::get8(t + 256 + g) << s.green_pos |
                      kstate::get8(t + 512 + b) << s.blue_pos);
}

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
    u64 y = (77 * r + 150 * g + 29 * b) >> 8;
    return trunc<u32>(sat_channel(r, y, p) << s.red_pos | sat_channel(g, y, p) << s.green_pos |
                      sat_channel(b, y, p) << s.blue_pos);
}

void panel_hline(Kd kd, u64 x, u64 y, u64 n, u64 c) {
    const State& s = st(kd);
    if (n == 0 || s.addr == 0) return;
    u64 p = s.addr + y * s.panel_pitch + x * 4;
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
    u64 rw = turned ? lh : lw, rh = turned ? lw : lh, dw = pw, dh = ph;
    if (s.scale == 2) {
        dw = min2(rw, pw), dh = min2(rh, ph);
    } else if (s.scale == 1) {
        if (rw * ph <= pw * rh) dw = rw * ph / rh, dh = ph;
        else dw = pw, dh = rh * pw / rw;
        dw = min2(max2(dw, 1), pw), dh = min2(max2(dh, 1), ph);
    }
    u64 ox = (pw - dw) / 2, oy = (ph - dh) / 2;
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
    u64 sx = (rw << 16) / dw, sy = (rh << 16) / dh;
    if (s.rotation == 0 && dw == rw && dh == rh && s.lut != 0 && s.saturation == 100) {
        for (u64 y = s.dirty_y0; y < min2(s.dirty_y1, lh); ++y)
            for (u64 x = 0; x < lw; ++x)
                *px(s.addr + (oy + y) * pp + (ox + x) * 4) = trunc<u32>(lut_color(kd, s.lut, *px(s.back + y * lp + x * 4)));
    } else {
        for (u64 j = 0; j < dh; ++j) {
            u64 t = (j * sy) >> 16;
            u64 row = s.addr + (oy + j) * pp + ox * 4;
            for (u64 i = 0; i < dw; ++i) {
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

void set_back(Kd kd, u64 a) {
    State& s = st(kd);
    // Straight drawing needs the whole screen mapped and no transform.
    if (a == 0 && (s.stripe != 0 || transformed(kd))) return;
    s.back = a;
    s.draw_at = a != 0 ? a : s.addr;
    dirty_all(kd);
}

void set_backbuf(Kd kd, u64 a, u64 n) {
    State& s = st(kd);
    if (a == 0 && s.stripe != 0) return;
    s.back = a;
    s.back_bytes = a != 0 ? n : 0;
    relayout(kd);
}

u64 huge_size() { return HUGE; }
u64 stripe_slots(Kd kd) { return st(kd).huges; }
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

// ---- Drawing ----

u64 rgb(Kd kd, u64 r, u64 g, u64 b) {
    const State& s = st(kd);
    return trunc<u32>((r & 255) << s.red_pos | (g & 255) << s.green_pos | (b & 255) << s.blue_pos);
}

u64 spot(Kd kd, u64 x, u64 y) { return y * st(kd).pitch + x * 4; }
u64 twice(u64 p) { return (p & 0xFFFFFFFF) << 32 | (p & 0xFFFFFFFF); }
void fill_words(u64 dst, u64 v, u64 count) { arch::fill_words(dst, v, count); }
void copy_words(u64 dst, u64 src, u64 count) { arch::copy_words(dst, src, count); }
u64 min2(u64 a, u64 b) { return a < b ? a : b; }
u64 max2(u64 a, u64 b) { return a > b ? a : b; }

u64 band(Kd kd) { return st(kd).band; }
u64 band_lo(Kd kd) { return st(kd).band_open != 0 ? 0 : st(kd).band; }
void band_open(Kd kd, u64 on) { st(kd).band_open = on != 0 ? 1 : 0; }

void pixel(Kd kd, u64 x, u64 y, u64 c) {
    const State& s = st(kd);
    if (x >= s.width || y >= s.height || y < band_lo(kd)) return;
    *px(s.draw_at + spot(kd, x, y)) = trunc<u32>(c);
}

u64 get_pixel(Kd kd, u64 x, u64 y) {
    const State& s = st(kd);
    if (x >= s.width || y >= s.height) return 0;
    return *px(s.draw_at + spot(kd, x, y));
}

void hline(Kd kd, u64 x, u64 y, u64 n, u64 c) {
    const State& s = st(kd);
    if (y >= s.height || x >= s.width || y < band_lo(kd)) return;
    n = min2(n, s.width - x);
    u64 p = s.draw_at + spot(kd, x, y), left = n;
    if (p % 8 != 0 && left > 0) {
        *px(p) = trunc<u32>(c);
        p += 4, --left;
    }
    fill_words(p, twice(c), left / 2);
    if (left % 2 != 0) *px(p + (left - 1) * 4) = trunc<u32>(c);
    dirty_x(kd, x, x + n, y, y + 1);
}

// Rows below the buffer would draw nothing: they are not even counted to.
void fill(Kd kd, u64 x, u64 y, u64 w, u64 h, u64 c) {
    if (y >= st(kd).height) return;
    h = min2(h, st(kd).height - y);
    for (u64 i = 0; i < h; ++i) hline(kd, x, y + i, w, c);
}

void clear(Kd kd, u64 c) {
    State& s = st(kd);
    for (u64 y = 0; y < s.height; ++y) hline(kd, 0, y, s.width, c);
    s.cx = s.cy = 0;
    dirty_all(kd);
}

void line(Kd kd, u64 x0, u64 y0, u64 x1, u64 y1, u64 c) {
    u64 dx = x1 > x0 ? x1 - x0 : x0 - x1, dy = y1 > y0 ? y1 - y0 : y0 - y1, n = max2(dx, dy);
    if (n == 0) {
        pixel(kd, x0, y0, c);
        dirty_x(kd, x0, x0 + 1, y0, y0 + 1);
        return;
    }
    for (u64 i = 0; i <= n; ++i) {
        u64 ox = (dx * i + n / 2) / n, oy = (dy * i + n / 2) / n;
        pixel(kd, x1 >= x0 ? x0 + ox : x0 - ox, y1 >= y0 ? y0 + oy : y0 - oy, c);
    }
    dirty_x(kd, min2(x0, x1), max2(x0, x1) + 1, min2(y0, y1), max2(y0, y1) + 1);
}

void blit(Kd kd, u64 sx, u64 sy, u64 dx, u64 dy, u64 w, u64 h) {
    const State& s = st(kd);
    for (u64 i = 0; i < h; ++i) {
        if (dy + i < band_lo(kd)) continue;
        u64 from = s.draw_at + spot(kd, sx, sy + i), to = s.draw_at + spot(kd, dx, dy + i);
        copy_words(to, from, w / 2);
        if (w % 2 != 0) *px(to + (w - 1) * 4) = *px(from + (w - 1) * 4);
    }
}

u64 mix8(u64 d, u64 s, u64 a, u64 ia) { return (s * a + d * ia + 127) / 255; }

u64 blend(Kd kd, u64 dst, u64 src, u64 a) {
    State& s = st(kd);
    if (a == 0) {
        ++s.blend_skips;
        return dst;
    }
    if (a >= 255) {
        ++s.blend_skips;
        return src;
    }
    ++s.blends;
    return mix3(dst, src, a);
}

void pixel_a(Kd kd, u64 x, u64 y, u64 c, u64 a) {
    State& s = st(kd);
    if (a == 0) {
        ++s.blend_skips;
        return;
    }
    if (x >= s.width || y >= s.height || y < band_lo(kd)) return;
    u32* p = px(s.draw_at + spot(kd, x, y));
    if (a < 255) {
        ++s.blend_reads;
        *p = trunc<u32>(blend(kd, *p, c, a));
    } else {
        ++s.blend_skips;
        *p = trunc<u32>(c);
    }
    dirty_x(kd, x, x + 1, y, y + 1);
}

bool simd_ok(Kd kd) { return !want(kd, O_NOSIMD) && fpu::enabled(kd); }

u64 hline_a_simd(u64 p, u64 n, u64 c, u64 a) {
    u64 done = n / 4 * 4;
    if (done != 0) machine::blend_span4(p, done, trunc<u32>(c), a);
    return done;
}

void hline_a(Kd kd, u64 x, u64 y, u64 n, u64 c, u64 a) {
    State& s = st(kd);
    if (n == 0 || a == 0) return;
    if (y >= s.height || x >= s.width || y < band_lo(kd)) return;
    n = min2(n, s.width - x);
    if (a >= 255) {
        hline(kd, x, y, n, c);
        return;
    }
    u64 p = s.draw_at + spot(kd, x, y), left = n;
    if (simd_ok(kd) && n >= 8) {
        u64 f = arch::irq_save();
        u64 done = hline_a_simd(p, n, c, a);
        arch::irq_restore(f);
        p += done * 4, left -= done;
        s.simd_px += done;
    }
    for (; left > 0; --left, p += 4) *px(p) = trunc<u32>(mix3(*px(p), c, a));
    s.blends += n;
    s.blend_reads += n;
    dirty_x(kd, x, x + n, y, y + 1);
}

void fill_a(Kd kd, u64 x, u64 y, u64 w, u64 h, u64 c, u64 a) {
    if (y >= st(kd).height) return;
    h = min2(h, st(kd).height - y);
    for (u64 i = 0; i < h; ++i) hline_a(kd, x, y + i, w, c, a);
}

void hline_mask(Kd kd, u64 x, u64 y, u64 n, u64 c, u64 mask, i64 dir) {
    State& s = st(kd);
    if (n == 0) return;
    if (y >= s.height || x >= s.width || y < band_lo(kd)) return;
    n = min2(n, s.width - x);
    u64 p = s.draw_at + spot(kd, x, y), m = mask, written = 0;
    for (u64 i = 0; i < n; ++i, p += 4) {
        u64 a = kstate::get8(m);
        m = dir < 0 ? wrap_sub<u64>(m, 1) : wrap_add<u64>(m, 1);
        if (a == 0) continue;
        *px(p) = trunc<u32>(a == 255 ? c : mix3(*px(p), c, a));
        ++written;
    }
    s.blends += written;
    s.blend_reads += written;
    if (written != 0) dirty(kd, y, y + 1);
}

u64 blends(Kd kd) { return st(kd).blends; }
u64 blend_reads(Kd kd) { return st(kd).blend_reads; }
u64 blend_skips(Kd kd) { return st(kd).blend_skips; }
u64 simd_px(Kd kd) { return st(kd).simd_px; }
void blend_reset(Kd kd) { st(kd).blends = st(kd).blend_reads = st(kd).blend_skips = st(kd).simd_px = 0; }
bool glasgrow_aus(Kd kd) { return want(kd, O_NOGLASGROW); }

bool set_band(Kd kd, u64 r) {
    State& s = st(kd);
    if (s.height == 0) return false;
    u64 b = 2 * r >= s.height ? 0 : r;
    if (b != 0 && s.width != 0 && s.pitch != 0 && s.draw_at != 0) {
        u64 clear_rows = b;
        if (s.draw_at == s.back && s.back_bytes != 0) clear_rows = min2(clear_rows, s.back_bytes / s.pitch);
        for (u64 y = 0; y < clear_rows; ++y) fill_words(s.draw_at + y * s.pitch, 0, s.width / 2);
    }
    s.band = b;
    u64 cell = 16 * fscale(kd);
    if (b < s.height) s.rows = (s.height - b) / cell;
    s.cx = s.cy = 0;
    return b != 0;
}

// ---- Damage, flush and flipping ----

void dirty(Kd kd, u64 y0, u64 y1) {
    State& s = st(kd);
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
    if (y0 < y1 && x0 < x1) dirty_rect(kd, x0, y0, x1 - x0, y1 - y0);
    dirty(kd, y0, y1);
}

void dirty_all(Kd kd) {
    dirty(kd, 0, st(kd).height);
    dirty_rect(kd, 0, 0, st(kd).width, st(kd).height);
}

u64 rect_take(Kd kd, u64* x0, u64* y0, u64* x1, u64* y1) {
    State& s = st(kd);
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
    u64 y0 = s.dirty_y0, y1 = min2(s.dirty_y1, s.height);
    s.dirty_y0 = s.dirty_y1 = 0;
    if (y1 > y0) dirty_rect(kd, 0, y0, s.width, y1 - y0);
    arch::irq_restore(f);
}

void set_vgpu(Kd kd, u64 on) { st(kd).on_vgpu = on != 0 ? 1 : 0; }
bool on_vgpu(Kd kd) { return st(kd).on_vgpu != 0; }

void nachspuelen(Kd kd) {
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
    if (s.back == 0 || s.on_vgpu != 0 || s.addr == 0) return;
    if (transformed(kd)) {
        present(kd);
        return;
    }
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
        u64 at = s.phys + pos, blk = at & ~(HUGE - 1), in = at - blk;
        u64 n = min2(end - pos, HUGE - in);
        u64 f = arch::irq_save();
        if (slot_remap(kd, s.map_base, blk, s.uncached) == 0) {
            arch::irq_restore(f);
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
    if (vbe_read(VBE_VIRT_H) < 2 * s.height) return 0;
    if (s.mapped_bytes < 2 * s.height * s.pitch || s.stripe != 0) return 0;
    s.virt_height = 2 * s.height;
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
    return s.flip_on != 0 ? s.addr + s.page * s.height * s.pitch : s.addr;
}

void flip(Kd kd) {
    State& s = st(kd);
    if (s.flip_on == 0) return;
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

// ---- Text console ----

u64 cell_x(Kd kd) { return st(kd).cx * 8 * fscale(kd); }
u64 cell_y(Kd kd) { return st(kd).band + st(kd).cy * 16 * fscale(kd); }

void glyph(Kd kd, u64 b) {
    const State& s = st(kd);
    u64 x = cell_x(kd), y = cell_y(kd), sc = fscale(kd);
    if (y < band_lo(kd)) return;
    u64 f = reinterpret_cast<u64>(s.font);
    bool direct = x + 8 * sc <= s.width && y + 16 * sc <= s.height;
    for (u64 r = 0; r < 16; ++r) {
        u64 bits = font::row(f, b & 0xFF, r);
        for (u64 sy = 0; sy < sc; ++sy) {
            u64 py = y + r * sc + sy;
            for (u64 col = 0; col < 8; ++col) {
                u64 c = (bits >> (7 - col) & 1) != 0 ? s.fg : s.bg;
                for (u64 sx = 0; sx < sc; ++sx) {
                    u64 pxx = x + col * sc + sx;
                    if (direct) *px(s.draw_at + py * s.pitch + pxx * 4) = trunc<u32>(c);
                    else pixel(kd, pxx, py, c);
                }
            }
        }
    }
    dirty(kd, y, y + 16 * sc);
}

void mark(Kd kd, u64 on) {
    const State& s = st(kd);
    if (s.cursor_on == 0) return;
    u64 sc = fscale(kd), x = cell_x(kd), y = cell_y(kd) + 14 * sc;
    fill(kd, x, y, 8 * sc, 2 * sc, on != 0 ? s.fg : s.bg);
    dirty(kd, y, y + 2 * sc);
}

void nl(Kd kd) {
    State& s = st(kd);
    s.cx = 0;
    if (s.cy + 1 < s.rows) {
        ++s.cy;
    } else {
        scroll(kd);
        s.cy = s.rows != 0 ? s.rows - 1 : 0;
    }
}

void advance(Kd kd) {
    State& s = st(kd);
    if (s.cx + 1 < s.cols) ++s.cx;
    else nl(kd);
}

void scroll(Kd kd) {
    State& s = st(kd);
    u64 l = 16 * fscale(kd);
    u64 g = s.rows != 0 ? s.rows * l - l : 0;
    if (s.height <= l || s.band + g + l > s.height) {
        clear(kd, s.bg);
        return;
    }
    blit(kd, 0, s.band + l, 0, s.band, s.width, g);
    fill(kd, 0, s.band + g, s.width, s.height - s.band - g, s.bg);
    dirty_all(kd);
    counted(s.scrolls, 1);
}

void putc(Kd kd, u64 b) {
    State& s = st(kd);
    if (s.ready == 0) return;
    mark(kd, 0);
    switch (b & 0xFF) {
    case 10:
        nl(kd);
        mark(kd, 1);
        flush(kd);
        return;
    case 13: s.cx = 0; break;
    case 8:
        if (s.cx > 0) {
            --s.cx;
            glyph(kd, ' ');
        }
        break;
    case 9:
        for (u64 i = 0, n = 8 - s.cx % 8; i < n; ++i) {
            glyph(kd, ' ');
            advance(kd);
        }
        break;
    default:
        glyph(kd, b);
        advance(kd);
        counted(s.chars, 1);
    }
    mark(kd, 1);
}

void puts(Kd kd, const char* t) {
    for (; *t != 0; ++t) putc(kd, static_cast<u8>(*t));
}

void text(Kd kd, u64 a, u64 n) {
    for (u64 i = 0; i < n; ++i) putc(kd, kstate::get8(a + i));
}

void home(Kd kd) { st(kd).cx = st(kd).cy = 0; }

void goto_(Kd kd, u64 col, u64 row) {
    State& s = st(kd);
    if (col >= s.cols) col = s.cols != 0 ? s.cols - 1 : 0;
    if (row >= s.rows) row = s.rows != 0 ? s.rows - 1 : 0;
    s.cx = col, s.cy = row;
}

void set_color(Kd kd, u64 f, u64 b) { st(kd).fg = f, st(kd).bg = b; }
void set_cursor(Kd kd, u64 on) { st(kd).cursor_on = on != 0 ? 1 : 0; }
void set_echo(Kd kd, u64 on) { st(kd).echo_on = on != 0 ? 1 : 0; }
u64 kdata() { return arch::kdata_base(); }

void echo(u64 b) {
    Kd kd = kdata();
    if (kd != 0 && st(kd).echo_on != 0) putc(kd, b & 0xFF);
}

// ---- Self-test ----

u64 selftest_max() { return 13; }

u64 selftest(Kd kd) {
    State& s = st(kd);
    if (s.ready == 0) return 0;
    s.failbits = 0x3FFE;
    u64 held = 0;
    auto claim = [&](u64 n, bool ok) {
        if (!ok) return;
        s.failbits &= ~(1ull << n);
        ++held;
    };
    u64 red = rgb(kd, 255, 0, 0), green = rgb(kd, 0, 255, 0), blue = rgb(kd, 0, 0, 255), w = s.width, h = s.height;
    claim(1, red != green && green != blue && red != blue);
    pixel(kd, 0, 0, red);
    pixel(kd, 1, 0, green);
    pixel(kd, 0, 1, blue);
    claim(2, get_pixel(kd, 0, 0) == red && get_pixel(kd, 1, 0) == green && get_pixel(kd, 0, 1) == blue);
    pixel(kd, w - 1, h - 1, green);
    claim(3, get_pixel(kd, w - 1, h - 1) == green);
    pixel(kd, w, h, red);
    claim(4, get_pixel(kd, w, h) == 0 && get_pixel(kd, w, 0) == 0);
    clear(kd, 0);
    fill(kd, 10, 10, 20, 20, blue);
    claim(5, get_pixel(kd, 10, 10) == blue && get_pixel(kd, 29, 29) == blue && get_pixel(kd, 9, 10) == 0 &&
                 get_pixel(kd, 30, 29) == 0);
    line(kd, 40, 40, 140, 90, red);
    claim(6, get_pixel(kd, 40, 40) == red && get_pixel(kd, 140, 90) == red);
    blit(kd, 10, 10, 200, 100, 20, 20);
    claim(7, get_pixel(kd, 200, 100) == blue && get_pixel(kd, 219, 119) == blue);
    claim(8, font::row(reinterpret_cast<u64>(s.font), 'A', 3) == 0x18);
    u64 sc = fscale(kd);
    clear(kd, 0);
    home(kd);
    set_color(kd, red, 0);
    set_cursor(kd, 0);
    putc(kd, 'A');
    claim(9, get_pixel(kd, 3 * sc, 3 * sc) == red && get_pixel(kd, 4 * sc, 3 * sc) == red &&
                 get_pixel(kd, 0, 3 * sc) == 0 && get_pixel(kd, 8 * sc - 1, 3 * sc) == 0);
    claim(10, s.cx == 1 && s.cy == 0);
    putc(kd, '\n');
    claim(11, s.cx == 0 && s.cy == 1);
    clear(kd, 0);
    home(kd);
    fill(kd, 0, 16 * sc, 8, 8, green);
    scroll(kd);
    claim(12, get_pixel(kd, 0, 0) == green && get_pixel(kd, 7, 7) == green);
    claim(13, get_pixel(kd, 0, s.rows * 16 * sc - 1) == 0);
    clear(kd, 0);
    home(kd);
    set_color(kd, rgb(kd, 200, 208, 216), 0);
    return held;
}

u64 selftest2_max() { return 11; }

u64 selftest2(Kd kd, u64 scratch) {
    State& s = st(kd);
    if (s.ready == 0 || s.back == 0) return 0;
    u64 held = 0;
    auto claim = [&](bool ok) { held += ok ? 1 : 0; };
    u64 rot = s.rotation, sat = s.saturation, lut = s.lut, zoom = s.scale;
    set_lut(kd, 0);
    set_saturation(kd, 100);
    set_rotation(kd, 0);
    set_scale(kd, 0);
    set_logical(kd, 0, 0);
    u64 pw = s.panel_w, ph = s.panel_h, red = rgb(kd, 255, 0, 0), green = rgb(kd, 0, 255, 0);
    claim(!transformed(kd));
    claim(s.width == pw && s.height == ph);
    claim(set_rotation(kd, 45) == 0 && s.rotation == 0);
    if (set_rotation(kd, 180) != 0) {
        clear(kd, 0);
        pixel(kd, 0, 0, red);
        present(kd);
        claim(get_panel(kd, pw - 1, ph - 1) == red);
        claim(get_panel(kd, 0, 0) == 0);
    }
    if (set_rotation(kd, 90) != 0) {
        claim(s.width == ph && s.height == pw);
        clear(kd, 0);
        pixel(kd, 0, 0, green);
        present(kd);
        claim(get_panel(kd, pw - 1, 0) == green);
    }
    set_rotation(kd, 0);
    for (u64 i = 0; i < 768; ++i) kstate::set8(scratch + i, 0);
    set_lut(kd, scratch);
    fill(kd, 0, 0, 8, 8, red);
    present(kd);
    claim(get_panel(kd, 0, 0) == 0 && get_pixel(kd, 0, 0) == red);
    for (u64 i = 0; i < 768; ++i) kstate::set8(scratch + i, i % 256);
    dirty_all(kd);
    present(kd);
    claim(get_panel(kd, 0, 0) == red);
    set_lut(kd, 0);
    if (set_logical(kd, pw / 2, ph / 2) != 0) {
        set_scale(kd, 2);
        clear(kd, green);
        present(kd);
        claim(get_panel(kd, 0, 0) == 0 && get_panel(kd, pw / 2, ph / 2) == green);
        set_scale(kd, 0);
        present(kd);
        claim(get_panel(kd, 0, 0) == green && get_panel(kd, pw - 1, ph - 1) == green);
    }
    set_logical(kd, 0, 0);
    set_scale(kd, zoom);
    set_saturation(kd, sat);
    set_lut(kd, lut);
    set_rotation(kd, rot);
    clear(kd, 0);
    home(kd);
    dirty_all(kd);
    flush(kd);
    return held;
}

u64 selftest3_max() { return 14; }

u64 selftest3(Kd kd) {
    State& s = st(kd);
    if (s.ready == 0) return 0;
    u64 held = 0;
    auto claim = [&](bool ok) { held += ok ? 1 : 0; };
    u64 white = rgb(kd, 255, 255, 255), black = rgb(kd, 0, 0, 0), red = rgb(kd, 255, 0, 0), blue = rgb(kd, 0, 0, 255);
    u64 grey127 = rgb(kd, 127, 127, 127);
    claim(blend(kd, white, black, 0) == white);
    claim(blend(kd, white, black, 255) == black);
    claim(blend(kd, white, black, 128) == grey127);
    claim(blend(kd, black, white, 127) == grey127);
    claim(blend(kd, black, red, 128) == rgb(kd, 128, 0, 0));
    claim(blend(kd, red, blue, 128) == rgb(kd, 127, 0, 128));
    u64 before = s.blends;
    blend(kd, black, white, 10);
    blend(kd, black, white, 20);
    blend(kd, black, white, 30);
    claim(s.blends == before + 3);
    before = s.blends;
    u64 skips = s.blend_skips;
    blend(kd, black, white, 0);
    blend(kd, black, white, 255);
    claim(s.blends == before && s.blend_skips == skips + 2);
    pixel_a(kd, 1, 0, white, 255);
    claim(get_pixel(kd, 1, 0) == white);
    pixel(kd, 2, 0, red);
    pixel_a(kd, 2, 0, white, 0);
    claim(get_pixel(kd, 2, 0) == red);
    pixel(kd, 3, 0, black);
    pixel_a(kd, 3, 0, white, 128);
    claim(get_pixel(kd, 3, 0) == rgb(kd, 128, 128, 128));
    pixel_a(kd, 3, 0, white, 128);
    claim(get_pixel(kd, 3, 0) == rgb(kd, 192, 192, 192));
    hline(kd, 0, 1, 8, black);
    hline_a(kd, 0, 1, 8, white, 0x4D);
    pixel(kd, 0, 2, black);
    pixel_a(kd, 0, 2, white, 0x4D);
    bool same = true;
    for (u64 x = 0; x < 8; ++x) same = same && get_pixel(kd, x, 1) == get_pixel(kd, 0, 2);
    claim(same);
    fill(kd, 0, 3, 4, 2, black);
    u64 y0 = s.dirty_y0;
    fill_a(kd, 0, 3, 4, 2, white, 0x4D);
    claim(get_pixel(kd, 3, 4) == get_pixel(kd, 0, 2) && s.dirty_y0 <= y0);
    return held;
}

u64 selftest4_max() { return 12; }

u64 selftest4(Kd kd) {
    State& s = st(kd);
    u64 held = 0;
    auto claim = [&](bool ok) { held += ok ? 1 : 0; };
    claim(scale_for(1024, 768) == 1);
    claim(scale_for(1920, 1080) == 1);
    claim(scale_for(3840, 2160) == 2);
    claim(scale_for(7680, 4320) == 3);
    claim(need_bytes(0, 1920, 1080) == 1920 * 1080 * 4);
    claim(need_bytes(0, 0, 0) == 0);
    claim(fscale(kd) != 0 && uiscale(kd) != 0);
    if (s.ready != 0) {
        claim(s.cols == s.width / (8 * fscale(kd)));
        claim(s.rows == s.height / (16 * fscale(kd)));
    }
    u64 rw = s.res_w, rh = s.res_h;
    const char* t1 = "gfx fbres=1280x1024 wm";
    const char* t2 = "gfx fbres=9999x1 wm";
    const char* t3 = "gfx fbres=1280 wm";
    claim(parse_zahlenpaar(kd, reinterpret_cast<u64>(t1), "fbres=", 6) == 1 && s.res_w == 1280 && s.res_h == 1024);
    claim(parse_zahlenpaar(kd, reinterpret_cast<u64>(t2), "fbres=", 6) == 0);
    claim(parse_zahlenpaar(kd, reinterpret_cast<u64>(t3), "fbres=", 6) == 0);
    s.res_w = rw, s.res_h = rh;
    return held;
}

void pass_ok(Kd kd, u64 n) { st(kd).failbits &= ~(1ull << n); }

u64 beat_x(Kd kd, u64 kind) {
    u64 w = st(kd).width;
    if (w < 320) return 0;
    return kind == 1 ? w - 68 : w - 136;
}

u64 beat_y(Kd kd) {
    u64 h = st(kd).height;
    return h < 112 ? 0 : h / 2 - 28;
}

void beat(Kd kd, u64 kind, u64 lit) {
    const State& s = st(kd);
    u64 x = beat_x(kd, kind), y = beat_y(kd);
    if (s.ready == 0 || x == 0 || y == 0) return;
    u64 c = lit == 0 ? rgb(kd, 16, 16, 16) : kind == 0 ? rgb(kd, 0, 255, 0x66) : rgb(kd, 255, 0xE0, 0);
    fill(kd, x, y, 56, 56, c);
    if (kind == 0 || s.stripe != 0) {
        flush_rect(kd, x, y, 56, 56);
        return;
    }
    u64 base = draw_base(kd);
    if (base == 0) return;
    for (u64 r = 0; r < 56; ++r)
        for (u64 col = 0; col < 56; ++col) *px(base + (y + r) * s.pitch + (x + col) * 4) = trunc<u32>(c);
    arch::barrier_write();
    nachspuelen(kd);
}

}  // namespace fb
