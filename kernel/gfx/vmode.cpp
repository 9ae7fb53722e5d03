/*
 * Finds a display adapter on PCI bus 0, builds a sorted list of 32-bit modes that the card, its
 * video memory and the mappable framebuffer window allow, and switches among them, with an
 * optional timed confirmation that reverts when it runs out. All state sits in a vmode::State
 * block at a fixed offset from kd. probe must run first: it fills the list, records why each
 * candidate was turned down, reads EDID through the card's MMIO BAR, builds the picture table and
 * sets ready, which switching and the self-tests check. A switch reprograms the adapter, remaps
 * the framebuffer and swaps the back buffer through fb, and undoes these steps when one fails.
 * Option words from the command line set bits in an options mask.
 */
#include "kernel/gfx/vmode.hpp"

#include "kernel/arch/arch.hpp"
#include "kernel/arch/x86_64/apic.hpp"
#include "kernel/gfx/fb.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"

namespace {

// The State block must fit between VMODE_STATE and VMODE_STATE_END, or it would overlap whatever
// follows it in the kernel state area.
static_assert(layout::VMODE_STATE + sizeof(vmode::State) <= layout::VMODE_STATE_END);

// Adapter register read by probe; it counts video memory in 64 KiB units, so a reading of 256
// means 16 MiB.
constexpr u64 VBE_VRAM = 0xA;
constexpr u64 MAX_SIDE = 8192;

// Candidates are tried in this order, and accepted ones keep it, so the probed list is ascending
// by width and then height, as list_insert expects.
constexpr u32 CANDS[vmode::CANDIDATES][2] = {
    {320, 200},   {640, 400},   {640, 480},   {800, 600},   {1024, 768},  {1152, 864},  {1280, 720},  {1280, 800},
    {1280, 1024}, {1360, 768},  {1366, 768},  {1440, 900},  {1600, 900},  {1600, 1200}, {1680, 1050}, {1920, 1080},
    {1920, 1200}, {2048, 1152}, {2560, 1080}, {2560, 1440}, {2560, 1600}, {3840, 2160}};

// A list entry holds width in bits 32..47, height in bits 16..31 and depth 32 in the low 16 bits;
// 1024x768 becomes 0x0000_0400_0300_0020.
u64 entry(u64 w, u64 h) { return w << 32 | h << 16 | 32; }
// Sort key of an entry: width above height, with depth left out, so 1280x720 sorts before 1280x800
// and both sort before 1360x768.
u64 key(u64 e) { return (e >> 32 & 0xFFFF) << 16 | (e >> 16 & 0xFFFF); }
u64 byte_at(u64 a) { return kstate::get8(a); }

// Bounds for a native size taken from EDID; the scans and native ignore sizes outside them.
bool acceptable(u64 w, u64 h) { return w >= 640 && w <= 8192 && h >= 400 && h <= 4608; }

// An EDID block is valid when its 128 bytes sum to 0 modulo 256, so an answer of 0 means the
// checksum holds.
u64 sum128(u64 a) {
    u64 s = 0;
    for (u64 i = 0; i < 128; ++i) s += byte_at(a + i);
    return s & 0xFF;
}

// Marks the entry matching the panel's size as current, stored one above its index so that 0 means
// the panel mode is not listed.
u64 set_current(Kd kd) {
    vmode::State& s = vmode::st(kd);
    u64 i = vmode::find_mode(kd, fb::panel_w(kd), fb::panel_h(kd), 32);
    s.current = i < vmode::LIST_CAP ? i + 1 : 0;
    return s.current;
}

}  // namespace

namespace vmode {

State& st(Kd kd) { return *reinterpret_cast<State*>(kd + layout::VMODE_STATE); }

// ---- Option words ----

u64 find_word(u64 text, const char* word, u64 len) {
    // Looks for word as a whole token in NUL-terminated text: it must start at the text's start or
    // after a space or tab, and end at NUL, space or tab. In "dispbig disp", "disp" fails at the
    // start because 'b' follows, then matches the second token.
    if (text == 0 || len == 0) return 0;
    for (u64 p = text; byte_at(p) != 0; ++p) {
        if (p != text && byte_at(p - 1) != ' ' && byte_at(p - 1) != '\t') continue;
        u64 i = 0;
        while (i < len && byte_at(p + i) != 0 && byte_at(p + i) == static_cast<u8>(word[i])) ++i;
        if (i != len) continue;
        u64 after = byte_at(p + len);
        if (after == 0 || after == ' ' || after == '\t') return p;
    }
    return 0;
}

// Rebuilds the mask from nothing on each call, so words missing from cmd clear their bits; a null
// cmd leaves the mask as it was.
void parse(Kd kd, u64 cmd) {
    if (cmd == 0) return;
    struct Word {
        const char* w;
        u64 len, bit;
    };
    static constexpr Word words[] = {{"disp", 4, O_DISP},          {"dispbig", 7, O_BIG},
                                     {"dispback", 8, O_BACK},      {"dispbad", 7, O_BAD},
                                     {"dispbench", 9, O_BENCH},    {"disprot", 7, O_ROT},
                                     {"dispconfirm", 11, O_CONFIRM}, {"dispedid", 8, O_EDID},
                                     {"dispeigen", 9, O_EIGEN},    {"dispeigenbad", 12, O_EIGENBAD},
                                     {"dispeigenfrist", 14, O_EIGENFRIST}};
    u64 m = 0;
    for (const Word& w : words)
        if (find_word(cmd, w.w, w.len) != 0) m |= w.bit;
    st(kd).options = m;
}

// True when any one of the given bits is set.
bool want(Kd kd, u64 bits) { return (st(kd).options & bits) != 0; }
u64 mode(Kd kd) { return st(kd).options; }

// ---- Adapter ----

u64 vbe_read(u64 reg) { return fb::vbe_read(reg); }
void vbe_write(u64 reg, u64 v) { fb::vbe_write(reg, v); }
bool vbe_present() { return fb::vbe_present(); }

// Takes the first function on bus 0 with class code 3 and a memory BAR0. Bit 23 of function 0's
// header type decides whether functions 1 to 7 are checked as well.
u64 find_card(Kd kd) {
    State& s = st(kd);
    for (u64 dev = 0; dev < 32; ++dev) {
        u64 id0 = fb::cfg32(0, dev, 0, 0);
        u64 fns = (id0 & 0xFFFF) != 0xFFFF && (fb::cfg32(0, dev, 0, 0x0C) >> 23 & 1) != 0 ? 8 : 1;
        for (u64 fn = 0; fn < fns; ++fn) {
            if ((fb::cfg32(0, dev, fn, 0) & 0xFFFF) == 0xFFFF) continue;
            if ((fb::cfg32(0, dev, fn, 0x08) >> 24) != 3) continue;
            u64 cmd = fb::cfg32(0, dev, fn, 0x04);
            // Turns on memory-space decoding so that the framebuffer and MMIO BARs answer.
            if ((cmd & 2) == 0) fb::cfg32_write(0, dev, fn, 0x04, cmd | 2);
            u64 bar0 = fb::cfg32(0, dev, fn, 0x10), bar2 = fb::cfg32(0, dev, fn, 0x18);
            if ((bar0 & 1) != 0 || (bar0 & 0xFFFFFFF0) == 0) continue;
            s.card_bus = 0, s.card_dev = dev, s.card_fn = fn;
            s.fb_bar = bar0 & 0xFFFFFFF0;
            // BAR2 is the MMIO window used for EDID; an I/O BAR there counts as none, which later
            // gives EDID_NO_BAR.
            s.mmio_bar = (bar2 & 1) != 0 ? 0 : bar2 & 0xFFFFFFF0;
            return 1;
        }
    }
    return 0;
}

// Disables the adapter before changing geometry, enables the linear framebuffer, then reads every
// register back; a card that clamps or refuses a value makes this answer 0. On success it answers
// the pitch in bytes, taken from the virtual width when that is wider: 1024 at 32 bpp gives 4096.
u64 vbe_set(u64 w, u64 h, u64 bpp) {
    vbe_write(fb::VBE_ENABLE, 0);
    vbe_write(fb::VBE_XRES, w);
    vbe_write(fb::VBE_YRES, h);
    vbe_write(fb::VBE_BPP, bpp);
    vbe_write(fb::VBE_BANK, 0);
    vbe_write(fb::VBE_X_OFF, 0);
    vbe_write(fb::VBE_Y_OFF, 0);
    vbe_write(fb::VBE_ENABLE, fb::VBE_ON_LFB);
    if (vbe_read(fb::VBE_XRES) != w || vbe_read(fb::VBE_YRES) != h || vbe_read(fb::VBE_BPP) != bpp ||
        (vbe_read(fb::VBE_ENABLE) & 1) == 0)
        return 0;
    return fb::max2(w, vbe_read(fb::VBE_VIRT_W)) * (bpp / 8);
}

// Writing a known value first and checking it sticks keeps a register that already held v, or
// ignores writes, from passing as accepting v.
bool accepts(u64 reg, u64 known, u64 v) {
    vbe_write(reg, known);
    if (vbe_read(reg) != known) return false;
    vbe_write(reg, v);
    return vbe_read(reg) == v;
}

// Answers a mask with bit d set for each depth the BPP register holds; 32 is tried from 8 because
// the others are tried from 32. The register is left changed, and callers restore it.
u64 probe_depths() {
    u64 m = 0;
    static constexpr u64 tried[] = {4, 8, 15, 16, 24};
    for (u64 d : tried)
        if (accepts(fb::VBE_BPP, 32, d)) m |= 1ull << d;
    if (accepts(fb::VBE_BPP, 8, 32)) m |= 1ull << 32;
    return m;
}

// Puts saved registers back. An enabled mode goes through vbe_set and remaps the framebuffer when
// pitch or size differ from the panel's, then redraws; otherwise the raw values are written back,
// disabled enable word included.
void again_to(Kd kd, u64 w, u64 h, u64 bpp, u64 enable) {
    if ((enable & 1) != 0 && w != 0 && h != 0) {
        u64 p = vbe_set(w, h, bpp);
        if (p != 0 && (p != fb::panel_pitch(kd) || w != fb::panel_w(kd) || h != fb::panel_h(kd)))
            fb::remap(kd, st(kd).fb_bar, w, h, p, fb::uncached(kd) ? 1 : 0);
        fb::dirty_all(kd);
        fb::flush(kd);
        return;
    }
    vbe_write(fb::VBE_XRES, w);
    vbe_write(fb::VBE_YRES, h);
    vbe_write(fb::VBE_BPP, bpp);
    vbe_write(fb::VBE_ENABLE, enable);
}

// Tests whether the card latches w, then h, without switching to them. Answers 0 when both stick,
// otherwise the value read back instead (640 or 480 when that reads 0); the saved registers are
// restored either way.
u64 karte_nimmt(Kd kd, u64 w, u64 h) {
    u64 sw = vbe_read(fb::VBE_XRES), sh = vbe_read(fb::VBE_YRES), sb = vbe_read(fb::VBE_BPP),
        se = vbe_read(fb::VBE_ENABLE);
    u64 r = 0;
    if (!accepts(fb::VBE_XRES, 640, w)) {
        r = vbe_read(fb::VBE_XRES);
        if (r == 0) r = 640;
    } else if (!accepts(fb::VBE_YRES, 480, h)) {
        r = vbe_read(fb::VBE_YRES);
        if (r == 0) r = 480;
    }
    again_to(kd, sw, sh, sb, se);
    return r;
}

// ---- Mode list ----

u64 need_bytes(u64 w, u64 h, u64 bpp) { return w * h * (bpp / 8); }

u64 probe(Kd kd) {
    State& s = st(kd);
    s.ready = s.count = s.refused = s.toobig = s.unmappable = s.probed = 0;
    s.brightness = s.contrast = s.gamma = 100;
    if (find_card(kd) == 0 || !vbe_present()) return 0;
    u64 sw = vbe_read(fb::VBE_XRES), sh = vbe_read(fb::VBE_YRES), sb = vbe_read(fb::VBE_BPP),
        se = vbe_read(fb::VBE_ENABLE);
    s.vram = vbe_read(VBE_VRAM) * 65536;
    s.depths = probe_depths();
    edid_probe(kd);
    // Only the longest run of huge pages can hold the mapping, less the BAR's offset into its
    // first huge page: four 2 MiB pages with the BAR 1 MiB into one allow 7 MiB.
    u64 l = fb::longest_run(kd) * fb::huge_size(), o = s.fb_bar % fb::huge_size();
    s.map_limit = l > o ? l - o : 0;
    // Each candidate is judged at 4 bytes a pixel and its reason stored in cand_why: 0 listed, 1
    // refused by the card, 2 over video memory, 3 over the mapping limit. A vram of 0 skips the
    // memory test.
    for (u64 i = 0; i < CANDIDATES && s.count < LIST_CAP; ++i) {
        ++s.probed;
        u64 w = CANDS[i][0], h = CANDS[i][1], why = 0;
        if (!accepts(fb::VBE_XRES, 640, w) || !accepts(fb::VBE_YRES, 480, h)) {
            ++s.refused, why = 1;
        } else if (s.vram != 0 && w * h * 4 > s.vram) {
            ++s.toobig, why = 2;
        } else if (s.map_limit == 0 || w * h * 4 > s.map_limit) {
            ++s.unmappable, why = 3;
        } else {
            s.list[s.count++] = entry(w, h);
        }
        s.cand_why[i] = trunc<u8>(why);
    }
    // accepts leaves probed sizes in the registers, so the mode found on entry is set back before
    // the current entry is looked up.
    again_to(kd, sw, sh, sb, se);
    set_current(kd);
    s.ready = 1;
    // Built from the brightness, contrast and gamma reset to 100 above, which gives the identity
    // table.
    build_lut(kd);
    return s.count;
}

// Records the request and answers a reason: 6 not ready, 5 a side outside 320..8192 (cust_num
// holds that side), 4 a depth other than 32, 2 over video memory, 3 unmappable, 1 refused by the
// card (cust_num holds what it kept), 0 fits. For 1920x1080 cust_num is 8294400.
u64 check_custom(Kd kd, u64 w, u64 h, u64 bpp) {
    State& s = st(kd);
    s.cust_w = w, s.cust_h = h, s.cust_bpp = bpp, s.cust_num = 0;
    u64 why = 0, n = 0;
    if (s.ready == 0 || !fb::ready(kd)) {
        why = 6;
    } else if (w < 320 || w > MAX_SIDE) {
        why = 5, n = w;
    } else if (h < 200 || h > MAX_SIDE) {
        why = 5, n = h;
    } else if (bpp != 32) {
        why = 4, n = bpp;
    } else {
        n = need_bytes(w, h, 32);
        if (s.vram != 0 && n > s.vram) {
            why = 2;
        } else if (s.map_limit != 0 && n <= s.map_limit) {
            u64 r = karte_nimmt(kd, w, h);
            if (r != 0) why = 1, n = r;
        } else {
            why = 3;
        }
    }
    s.cust_why = why;
    s.cust_num = n;
    return why;
}

// Answers the index of an exact match, or LIST_CAP when there is none; callers compare against
// LIST_CAP.
u64 find_mode(Kd kd, u64 w, u64 h, u64 bpp) {
    const State& s = st(kd);
    for (u64 i = 0; i < s.count && i < LIST_CAP; ++i)
        if (mode_w(kd, i) == w && mode_h(kd, i) == h && mode_bpp(kd, i) == bpp) return i;
    return LIST_CAP;
}

// Inserts before the first larger key to keep the list ascending. It refuses duplicates, a full
// list, and sides too big for the entry's 16-bit fields. Example: 1400x1050 goes between 1366x768
// and 1440x900.
u64 list_insert(Kd kd, u64 w, u64 h) {
    State& s = st(kd);
    if (w > 0xFFFF || h > 0xFFFF || find_mode(kd, w, h, 32) < LIST_CAP || s.count >= LIST_CAP) return 0;
    u64 e = entry(w, h), at = s.count;
    for (u64 i = 0; i < s.count; ++i)
        if (key(s.list[i]) > key(e)) {
            at = i;
            break;
        }
    for (u64 i = s.count; i > at; --i) s.list[i] = s.list[i - 1];
    s.list[at] = e;
    ++s.count;
    return 1;
}

u64 list_remove(Kd kd, u64 w, u64 h) {
    State& s = st(kd);
    u64 at = find_mode(kd, w, h, 32);
    if (at >= LIST_CAP) return 0;
    // Later entries shift down and the freed last slot is zeroed.
    for (u64 i = at; i + 1 < s.count; ++i) s.list[i] = s.list[i + 1];
    --s.count;
    s.list[s.count] = 0;
    return 1;
}

// current is stored one above the index, and 0 becomes LIST_CAP.
u64 current(Kd kd) { return st(kd).current == 0 ? LIST_CAP : st(kd).current - 1; }
bool ready(Kd kd) { return st(kd).ready != 0; }
u64 count(Kd kd) { return st(kd).count; }
// Indices past count read as 0, so mode_w, mode_h and mode_bpp answer 0 for them.
u64 mode_at(Kd kd, u64 i) { return i < st(kd).count && i < LIST_CAP ? st(kd).list[i] : 0; }
u64 mode_w(Kd kd, u64 i) { return mode_at(kd, i) >> 32 & 0xFFFF; }
u64 mode_h(Kd kd, u64 i) { return mode_at(kd, i) >> 16 & 0xFFFF; }
u64 mode_bpp(Kd kd, u64 i) { return mode_at(kd, i) & 0xFFFF; }
u64 cand_count() { return CANDIDATES; }
// Packs a candidate as width<<16|height; an index past the table is clamped to the last candidate,
// not refused.
u64 cand(u64 i) {
    if (i >= CANDIDATES) i = CANDIDATES - 1;
    return u64{CANDS[i][0]} << 16 | CANDS[i][1];
}
u64 cand_w(u64 i) { return cand(i) >> 16; }
u64 cand_h(u64 i) { return cand(i) & 0xFFFF; }
u64 cand_why(Kd kd, u64 i) { return i < CANDIDATES ? st(kd).cand_why[i] : 0; }
u64 vram(Kd kd) { return st(kd).vram; }
u64 depths(Kd kd) { return st(kd).depths; }
u64 map_limit(Kd kd) { return st(kd).map_limit; }

// ---- EDID ----

u64 dtd_scan(u64 b, u64 off, u64 n, u64 best) {
    // Reads n 18-byte detailed timing descriptors starting at off; one that begins with two zero
    // bytes is a display descriptor and is skipped. Active width is byte 2 plus 256 times the high
    // nibble of byte 4, and height comes likewise from bytes 5 and 7. best, packed
    // width<<16|height, is replaced only by a larger acceptable area.
    for (u64 k = 0; k < n; ++k) {
        u64 d = b + off + 18 * k;
        if (byte_at(d) == 0 && byte_at(d + 1) == 0) continue;
        u64 w = byte_at(d + 2) + 256 * (byte_at(d + 4) >> 4), h = byte_at(d + 5) + 256 * (byte_at(d + 7) >> 4);
        if (acceptable(w, h) && w * h > (best >> 16) * (best & 0xFFFF)) best = w << 16 | h;
    }
    return best;
}

// Reads the eight standard timings at 0x26, where 0x01 0x01 marks an unused pair. Width is (first
// byte + 31) * 8, and the top two bits of the second byte choose 16:10, 4:3, 5:4 or 16:9: 0xD1
// with 0xC0 gives 1920x1080.
u64 std_scan(u64 b) {
    u64 best = 0;
    for (u64 k = 0; k < 8; ++k) {
        u64 b1 = byte_at(b + 0x26 + 2 * k), b2 = byte_at(b + 0x27 + 2 * k);
        if (b1 == 1 && b2 == 1) continue;
        u64 w = (b1 + 31) * 8, h = 0;
        switch (b2 >> 6) {
        case 0: h = w * 10 / 16; break;
        case 1: h = w * 3 / 4; break;
        case 2: h = w * 4 / 5; break;
        default: h = w * 9 / 16;
        }
        if (acceptable(w, h) && w * h > (best >> 16) * (best & 0xFFFF)) best = w << 16 | h;
    }
    return best;
}

void edid_probe(Kd kd) {
    State& s = st(kd);
    s.edid_valid = s.native_w = s.native_h = 0;
    if (s.mmio_bar == 0) {
        s.edid_status = EDID_NO_BAR;
        return;
    }
    // A window that maps this page already belongs to another driver: keep it.
    u64 before = apic::window_slots(kd);
    u64 win = apic::map_device(kd, s.mmio_bar);
    if (win == 0) {
        s.edid_status = EDID_NO_WINDOW;
        return;
    }
    // map_device adds a slot only when no window already covers the page, so a changed count means
    // this call made the window and must drop it.
    bool own = apic::window_slots(kd) != before;
    // The MMIO bytes are read as 32-bit words and split into the copy low byte first.
    for (u64 i = 0; i < EDID_COPY; i += 4) {
        u64 v = arch::dev_read32(win + i);
        for (u64 j = 0; j < 4; ++j) s.edid[i + j] = trunc<u8>(v >> (8 * j));
    }
    if (own) fb::unmap_slot(kd, win);
    edid_judge(kd);
}

// Checks the fixed header (00, six FF, 00) and the base block's checksum. It then takes the
// largest acceptable detailed timing from the base block and from up to two extension blocks.
void edid_judge(Kd kd) {
    State& s = st(kd);
    s.edid_valid = s.native_w = s.native_h = 0;
    u64 b = reinterpret_cast<u64>(s.edid);
    bool header = s.edid[0] == 0 && s.edid[7] == 0;
    for (u64 i = 1; i < 7; ++i) header = header && s.edid[i] == 0xFF;
    if (!header) {
        s.edid_status = EDID_HEADER;
        return;
    }
    if (sum128(b) != 0) {
        s.edid_status = EDID_CHECKSUM;
        return;
    }
    s.edid_status = EDID_VALID;
    s.edid_valid = 1;
    u64 best = dtd_scan(b, 0x36, 4, 0);
    u64 ext = fb::min2(s.edid[0x7E], 2);
    for (u64 e = 0; e < ext; ++e) {
        u64 blk = b + 128 * (e + 1);
        // Only extensions tagged 0x02 with a valid checksum are scanned. Byte 2 gives where their
        // descriptors start, and they run up to byte 127, so a start of 4 allows six.
        if (sum128(blk) != 0 || byte_at(blk) != 0x02) continue;
        u64 d = byte_at(blk + 2);
        if (d > 3 && d < 127) best = dtd_scan(blk, d, (127 - d) / 18, best);
    }
    // Standard timings count only when no detailed timing qualified.
    if (best == 0) best = std_scan(b);
    s.native_w = best >> 16;
    s.native_h = best & 0xFFFF;
}

// Finds the card and rereads EDID on every call. Answers width<<16|height, or 0 without a valid
// EDID and an acceptable size.
u64 native(Kd kd) {
    if (find_card(kd) == 0) return 0;
    edid_probe(kd);
    const State& s = st(kd);
    if (s.edid_valid == 0 || !acceptable(s.native_w, s.native_h)) return 0;
    return s.native_w << 16 | s.native_h;
}

bool edid_ok(Kd kd) { return st(kd).edid_valid != 0; }
u64 edid_why(Kd kd) { return st(kd).edid_status; }
u64 edid_w(Kd kd) { return st(kd).native_w; }
u64 edid_h(Kd kd) { return st(kd).native_h; }
// EDID gives the screen size in centimetres at 0x15 and 0x16, hence the factor 10.
u64 edid_mm_w(Kd kd) { return edid_ok(kd) ? st(kd).edid[0x15] * 10u : 0; }
u64 edid_mm_h(Kd kd) { return edid_ok(kd) ? st(kd).edid[0x16] * 10u : 0; }

// Turns horizontal DPI into a scale of 1, 2 or 3, or 0 when the size is missing or implausible.
// 1920 pixels on 530 mm give 1920*254/5300 = 92 DPI and scale 1; 3840 on 340 mm give 286 and scale
// 3.
u64 dpi_scale(Kd kd, u64 w) {
    u64 mm = edid_mm_w(kd);
    if (mm < 100 || mm > 2000 || w == 0 || w > 0x10000) return 0;
    u64 dpi = w * 254 / (mm * 10);
    return dpi < 150 ? 1 : dpi < 280 ? 2 : 3;
}

u64 edid_bytes() { return 128; }
u64 edid_at(Kd kd, u64 i) { return i < 128 ? st(kd).edid[i] : 0; }

// Bytes 8 and 9 hold three 5-bit letters, with 1 meaning 'A'; i of 0 takes bits 10..14. Codes
// outside 1..26 read as '?'.
u64 vendor_at(Kd kd, u64 i) {
    if (!edid_ok(kd) || i > 2) return 0;
    u64 v = st(kd).edid[8] * 256u + st(kd).edid[9];
    u64 c = (v >> (10 - 5 * i)) & 31;
    return c >= 1 && c <= 26 ? 'A' + c - 1 : '?';
}

// Reads character i of the first monitor-name descriptor (tag 0xFC), whose text starts at
// descriptor byte 5; the 0x0A that ends the name reads as 0.
u64 model_at(Kd kd, u64 i) {
    if (!edid_ok(kd) || i > 12) return 0;
    const u8* e = st(kd).edid;
    for (u64 d = 0x36; d < 0x36 + 4 * 18; d += 18) {
        if (e[d] != 0 || e[d + 1] != 0 || e[d + 3] != 0xFC) continue;
        u64 c = e[d + 5 + i];
        return c == 0x0A ? 0 : c;
    }
    return 0;
}

// ---- Switching ----

u64 now_ms(Kd kd) {
    // TSC ticks divided by ticks per millisecond; 0 when the rate is below 1 kHz. Then a deadline
    // stays at CONFIRM_MS, now_ms never reaches it, and poll never reverts.
    u64 hz = apic::tsc_hz(kd);
    if (hz < 1000) return 0;
    return apic::tsc() / (hz / 1000);
}

// Maps check_custom's reasons to error answers; reason 5 and unknown values become E_NOT_LISTED.
u64 why_to_e(u64 v) {
    switch (v) {
    case 1: return E_ADAPTER;
    case 2: return E_VRAM;
    case 3: return E_MAPLIMIT;
    case 4: return E_DEPTH;
    case 6: return E_NOT_READY;
    default: return E_NOT_LISTED;
    }
}

namespace {

// A switch to the panel's own size only updates current. Otherwise the old panel geometry, back
// buffer and rotation are saved for undo.
u64 switch_inner(Kd kd, u64 w, u64 h, bool confirm) {
    State& s = st(kd);
    fb::State& f = fb::st(kd);
    if (s.ready == 0 || !fb::ready(kd)) return E_NOT_READY;
    if (w == fb::panel_w(kd) && h == fb::panel_h(kd)) {
        u64 i = find_mode(kd, w, h, 32);
        if (i < LIST_CAP) s.current = i + 1;
        return E_OK;
    }
    if (w > MAX_SIDE || h > MAX_SIDE) {
        ++s.fails;
        return E_ADAPTER;
    }
    u64 ow = f.panel_w, oh = f.panel_h, op = f.panel_pitch, ophys = f.phys, oback = f.back, obytes = f.back_bytes,
        uc = f.uncached, orot = f.rotation;
    u64 need = w * h * 4, run = 0, run_frames = 0;
    // A new back buffer is taken only when there is none or it is too small: need rounded up to
    // whole frames, plus 8 spare frames.
    if (oback == 0 || obytes < need) {
        run_frames = (need + mem::FRAME - 1) / mem::FRAME + 8;
        run = mem::frame_run(kd, run_frames);
        if (run == 0) {
            ++s.fails;
            return E_NO_MEMORY;
        }
    }
    // Rotation and logical size are cleared while the geometry changes; both the success path and
    // undo restore rotation.
    fb::set_rotation(kd, 0);
    fb::set_logical(kd, 0, 0);
    // undo sets the old mode again, remaps the old framebuffer only once a remap was tried, frees
    // the new run, restores the old back buffer and counts a failure.
    auto undo = [&](u64 code, bool remap_old) {
        vbe_set(ow, oh, 32);
        if (remap_old) fb::remap(kd, ophys, ow, oh, op, uc);
        if (run != 0) mem::frame_free_run(kd, run, run_frames);
        fb::set_backbuf(kd, oback, obytes);
        fb::set_rotation(kd, orot);
        fb::dirty_all(kd);
        fb::flush(kd);
        ++s.fails;
        return code;
    };
    u64 pitch = vbe_set(w, h, 32);
    if (pitch == 0) return undo(E_ADAPTER, false);
    if (fb::remap(kd, s.fb_bar, w, h, pitch, uc) == 0) return undo(E_REMAP, true);
    // The old back buffer is freed only after the new mapping succeeded, so the undo paths above
    // still have it to fall back on.
    if (run != 0) {
        fb::set_backbuf(kd, run, run_frames * mem::FRAME);
        if (oback != 0) mem::frame_free_run(kd, oback, obytes / mem::FRAME);
    } else {
        fb::set_backbuf(kd, oback, obytes);
    }
    fb::set_rotation(kd, orot);
    fb::clear(kd, 0);
    fb::dirty_all(kd);
    fb::flush(kd);
    set_current(kd);
    ++s.switches;
    // A switch that needs confirmation remembers the old size and arms a deadline; poll reverts to
    // that size if confirm does not come in time.
    if (confirm) {
        s.prev_w = ow, s.prev_h = oh;
        s.pending = 1;
        s.deadline = now_ms(kd) + CONFIRM_MS;
    }
    return E_OK;
}

}  // namespace

u64 switch_to(Kd kd, u64 w, u64 h, bool confirm) {
    // One switch at a time: two would give back the same old back buffer.
    u64 busy = reinterpret_cast<u64>(&st(kd).busy);
    // A switch already in progress makes this answer E_NOT_READY at once rather than wait; busy is
    // cleared whatever switch_inner answers.
    if (!machine::atomic_cas(busy, 0, 1)) return E_NOT_READY;
    u64 r = switch_inner(kd, w, h, confirm);
    arch::atomic_store(busy, 0);
    return r;
}

// Accepts only listed 32-bit modes, and the switch waits for confirmation.
u64 set_mode(Kd kd, u64 w, u64 h, u64 bpp) {
    State& s = st(kd);
    if (s.ready == 0 || !fb::ready(kd)) return E_NOT_READY;
    if (bpp != 32) {
        ++s.fails;
        return E_DEPTH;
    }
    if (find_mode(kd, w, h, 32) >= LIST_CAP) {
        ++s.fails;
        return E_NOT_LISTED;
    }
    return switch_to(kd, w, h, true);
}

// A custom size that passes check_custom and switches is added to the list, and current is set
// again because the insert may shift indices.
u64 set_custom(Kd kd, u64 w, u64 h, u64 bpp) {
    State& s = st(kd);
    u64 v = check_custom(kd, w, h, bpp);
    if (v != 0) {
        ++s.fails;
        return why_to_e(v);
    }
    u64 r = switch_to(kd, w, h, true);
    if (r == E_OK) {
        if (list_insert(kd, w, h) != 0) ++s.customs;
        set_current(kd);
    }
    return r;
}

// Switches back without asking for confirmation; pending ends cleared and reverts is counted
// whether or not the switch succeeds.
u64 revert(Kd kd) {
    State& s = st(kd);
    if (s.pending == 0) return E_NOT_LISTED;
    u64 w = s.prev_w, h = s.prev_h;
    s.pending = 0;
    u64 r = switch_to(kd, w, h, false);
    s.pending = 0;
    ++s.reverts;
    return r;
}

void confirm(Kd kd) {
    State& s = st(kd);
    if (s.pending == 0) return;
    s.pending = 0;
    ++s.confirms;
}

// Answers 1 after reverting an expired switch; reverting keeps a poll reached during the revert
// from starting a second one.
u64 poll(Kd kd) {
    State& s = st(kd);
    if (s.pending == 0 || now_ms(kd) < s.deadline || s.reverting != 0) return 0;
    s.reverting = 1;
    revert(kd);
    s.reverting = 0;
    return 1;
}

bool pending(Kd kd) { return st(kd).pending != 0; }

// Milliseconds left before poll reverts, or 0 when nothing is pending or the deadline has passed.
u64 remaining(Kd kd) {
    const State& s = st(kd);
    if (s.pending == 0) return 0;
    u64 now = now_ms(kd);
    return now < s.deadline ? s.deadline - now : 0;
}

// Records a saved mode with its try count; save_found stays set from then on.
void set_saved(Kd kd, u64 w, u64 h, u64 bpp, u64 tries) {
    State& s = st(kd);
    s.save_found = 1;
    s.save_w = w, s.save_h = h, s.save_bpp = bpp, s.save_try = tries;
}

void set_save_why(Kd kd, u64 outcome) { st(kd).save_why = outcome; }
void set_applied(Kd kd, u64 flag) { st(kd).save_applied = flag; }
bool save_found(Kd kd) { return st(kd).save_found != 0; }
u64 save_why(Kd kd) { return st(kd).save_why; }
bool save_applied(Kd kd) { return st(kd).save_applied != 0; }

// ---- Picture table ----

u64 isqrt_q16(u64 x) {
    if (x == 0) return 0;
    u64 s = x, t = x * 65536;
    for (u64 i = 0; i < 24; ++i) {
        u64 n = (s + t / s) / 2;
        if (n == s) break;
        s = n;
    }
    return s;
}

// Approximates (y/255) to the power g/100 in Q16. Each whole hundred of g multiplies by the base;
// the rest of g is spent greedily on weights 50, 25, 12, and so on, each paired with the next
// repeated square root of the base. A y of 255 keeps every factor at 65536.
u64 pow_q16(u64 y, u64 g) {
    u64 base = y * 65536 / 255;
    if (base == 0) return 0;
    u64 r = 65536;
    for (u64 i = 0; i < g / 100; ++i) r = r * base / 65536;
    u64 rem = g - 100 * (g / 100);
    static constexpr u64 weights[] = {50, 25, 12, 6, 3, 1, 0};
    for (u64 w : weights) {
        base = isqrt_q16(base);
        if (w <= rem) {
            r = r * base / 65536;
            rem -= w;
        }
    }
    return r;
}

// Inverts pow_q16 by binary search for the largest v in 0..255 with (v/255)^(g/100) not above
// x/255, which is about 255*(x/255)^(100/g). With x 128 and g 200 that is about 180, so a gamma
// above 100 lifts mid greys.
u64 ipow_frac(u64 x, u64 g) {
    if (x == 0) return 0;
    if (g == 100) return x;
    if (x >= 255) return 255;
    u64 target = x * 65536 / 255, lo = 0, hi = 255;
    for (u64 i = 0; i < 16 && lo < hi; ++i) {
        u64 mid = (lo + hi + 1) / 2;
        if (pow_q16(mid, g) > target) hi = mid - 1;
        else lo = mid;
    }
    return lo;
}

// Each value is stretched around 128 by contrast percent and clamped, scaled by brightness
// percent, then gamma-mapped. With contrast 130, input 28 clamps to 0 and input 228 reaches 258,
// which clamps to 255. All three 256-byte thirds of lut get the same table.
void build_lut(Kd kd) {
    State& s = st(kd);
    for (u64 i = 0; i < 256; ++i) {
        u64 v = 0;
        if (i < 128) {
            u64 d = (128 - i) * s.contrast / 100;
            v = d < 128 ? 128 - d : 0;
        } else {
            v = 128 + (i - 128) * s.contrast / 100;
        }
        v = fb::min2(v, 255);
        v = fb::min2(v * s.brightness / 100, 255);
        v = fb::min2(ipow_frac(v, s.gamma), 255);
        s.lut[i] = s.lut[256 + i] = s.lut[512 + i] = trunc<u8>(v);
    }
}

// Brightness and contrast must be 0..200 and gamma 30..300; other values change nothing and answer
// 0.
u64 set_picture(Kd kd, u64 b, u64 c, u64 g) {
    if (b > 200 || c > 200 || g < 30 || g > 300) return 0;
    State& s = st(kd);
    s.brightness = b, s.contrast = c, s.gamma = g;
    build_lut(kd);
    return 1;
}

u64 lut_addr(Kd kd) { return reinterpret_cast<u64>(st(kd).lut); }

// ---- Self-tests ----

u64 selftest_max() { return 15; }

// Counts the claims that hold, out of selftest_max, and leaves the picture settings at 100 each.
// The unlisted and wrong-depth set_mode calls must fail without changing the panel.
u64 selftest(Kd kd) {
    State& s = st(kd);
    if (s.ready == 0) return 0;
    u64 held = 0;
    auto claim = [&](bool ok) { held += ok ? 1 : 0; };
    u64 pw = fb::panel_w(kd), ph = fb::panel_h(kd);
    claim(s.count != 0 && s.count <= 22);
    claim(s.vram >= pw * ph * 4);
    bool all = true, asc = true;
    for (u64 i = 0; i < s.count; ++i) {
        u64 n = mode_w(kd, i) * mode_h(kd, i) * 4;
        all = all && mode_w(kd, i) != 0 && mode_h(kd, i) != 0 && n <= s.vram && n <= s.map_limit;
        if (i > 0) asc = asc && key(s.list[i]) > key(s.list[i - 1]);
    }
    claim(all);
    claim(asc);
    claim(find_mode(kd, pw, ph, 32) < LIST_CAP);
    claim(find_mode(kd, 777, 333, 32) >= LIST_CAP);
    claim(set_mode(kd, 777, 333, 32) == E_NOT_LISTED && fb::panel_w(kd) == pw && fb::ready(kd));
    claim(set_mode(kd, pw, ph, 16) == E_DEPTH);
    claim((s.depths >> 32 & 1) != 0);
    set_picture(kd, 100, 100, 100);
    bool ident = true;
    for (u64 i = 0; i < 256; ++i) ident = ident && s.lut[i] == i;
    claim(ident);
    set_picture(kd, 0, 100, 100);
    bool zero = true;
    for (u64 i = 0; i < 256; ++i) zero = zero && s.lut[i] == 0;
    claim(zero);
    set_picture(kd, 100, 100, 220);
    // Gamma 220 must keep both ends fixed and raise the middle; gamma 45 below must lower it.
    claim(s.lut[0] == 0 && s.lut[255] == 255 && s.lut[128] > 150);
    set_picture(kd, 100, 100, 45);
    claim(s.lut[0] == 0 && s.lut[255] == 255 && s.lut[128] < 90);
    set_picture(kd, 100, 100, 100);
    claim(set_picture(kd, 300, 100, 100) == 0 && s.brightness == 100);
    set_picture(kd, 100, 130, 120);
    bool rising = true;
    for (u64 i = 1; i < 256; ++i) rising = rising && s.lut[i] >= s.lut[i - 1];
    claim(rising);
    set_picture(kd, 100, 100, 100);
    return held;
}

u64 selftest_custom_max() { return 9; }

// Counts claims out of selftest_custom_max. It uses only check_custom and list edits, so the panel
// size must not change, and the 1400x1050 entry it inserts is removed again.
u64 selftest_custom(Kd kd) {
    State& s = st(kd);
    if (s.ready == 0) return 0;
    u64 held = 0;
    auto claim = [&](bool ok) { held += ok ? 1 : 0; };
    u64 pw = fb::panel_w(kd), ph = fb::panel_h(kd);
    claim(check_custom(kd, 8, 600, 32) == 5 && s.cust_num == 8);
    claim(check_custom(kd, 800, 9000, 32) == 5 && s.cust_num == 9000);
    claim(check_custom(kd, 800, 600, 16) == 4 && s.cust_num == 16);
    if (s.vram == 0 || s.map_limit < s.vram) {
        // Chooses a height at which a 3840-wide mode, 15360 bytes a row, just passes map_limit: a
        // 32 MiB limit gives 2185 rows and 33561600 bytes. It runs only when video memory is
        // unknown or above map_limit.
        u64 h = fb::min2(s.map_limit / 15360 + 1, 8192), n = 3840 * h * 4;
        claim(n > s.map_limit && check_custom(kd, 3840, h, 32) == 3 && s.cust_num == n);
    } else {
        claim(true);
    }
    u64 width = 0;
    // The first width whose 4096-row mode exceeds video memory must get reason 2; with a vram of 0
    // none qualifies and the claim does not hold.
    static constexpr u64 widths[] = {4096, 5120, 6144, 7168, 8192};
    for (u64 w : widths)
        if (w * 4096 * 4 > s.vram) {
            width = w;
            break;
        }
    claim(width != 0 && check_custom(kd, width, 4096, 32) == 2 && s.cust_num == width * 4096 * 4);
    claim(fb::panel_w(kd) == pw && fb::panel_h(kd) == ph && fb::ready(kd));
    if (1400 * 1050 * 4 <= s.map_limit) claim(check_custom(kd, 1400, 1050, 32) == 0);
    else claim(true);
    u64 before = s.count;
    bool asc = list_insert(kd, 1400, 1050) == 1 && s.count == before + 1;
    for (u64 i = 1; i < s.count; ++i) asc = asc && key(s.list[i]) > key(s.list[i - 1]);
    claim(asc && find_mode(kd, 1400, 1050, 32) < LIST_CAP);
    list_remove(kd, 1400, 1050);
    claim(s.count == before && find_mode(kd, 1400, 1050, 32) >= LIST_CAP);
    return held;
}

}  // namespace vmode
