/*
 * Provides the kernel-side services that processes use for drawing and text. It copies pixel rows
 * into window buffers, renders glyph images into user memory, answers kerning queries, keeps a
 * clipboard per user and container, and picks the pointer shape and fonts. It also holds a race
 * test for the staging buffers. Every service bounces its data through a staging buffer taken from
 * one frame run: each CPU has its own buffer, but in the glyphblind and glyphsperre modes all CPUs
 * share one extra buffer placed after the per-CPU ones, guarded by the stage lock. init must
 * succeed before any service runs, and each service takes NoIrq and then Stage for the whole call.
 */
#include "kernel/gfx/wig.hpp"

#include "kernel/arch/arch.hpp"
#include "kernel/arch/cpu.hpp"
#include "kernel/desk/session.hpp"
#include "kernel/gfx/ttf.hpp"
#include "kernel/ipc/perm.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/modewords.hpp"
#include "kernel/sched/ctr.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sys/sys.hpp"
#include "kernel/wm/wm.hpp"

namespace {

// The stage lock lives outside kdata: 0 free, else the holder's CPU + 1.
u64 buehne = 0;
// Counts the waits for the stage lock that gave up; buehne_verloren reads it.
u64 verloren = 0;
// Number of failed compare-and-swap attempts before a wait gives up; set_spin_limit changes it.
u64 spin_limit = wig::SPIN_GIVE_UP;

u64 buehne_addr() { return reinterpret_cast<u64>(&buehne); }

// In the blind mode CPUs write the shared buffer without the lock on
// purpose; relaxed atomic accesses keep those collisions well-defined.
void put8(u64 a, u64 v) { __atomic_store_n(reinterpret_cast<u8*>(a), static_cast<u8>(v), __ATOMIC_RELAXED); }
u64 get8(u64 a) { return __atomic_load_n(reinterpret_cast<const u8*>(a), __ATOMIC_RELAXED); }
void put64(u64 a, u64 v) { __atomic_store_n(reinterpret_cast<u64*>(a), v, __ATOMIC_RELAXED); }
u64 get64(u64 a) { return __atomic_load_n(reinterpret_cast<const u64*>(a), __ATOMIC_RELAXED); }

// State words live at wig::STATE + off inside kdata and are all accessed relaxed.
u64* word(Kd kd, u64 off) { return reinterpret_cast<u64*>(kd + wig::STATE + off); }
void ss(Kd kd, u64 off, u64 v) { __atomic_store_n(word(kd, off), v, __ATOMIC_RELAXED); }
void bump(Kd kd, u64 off, u64 n) { __atomic_fetch_add(word(kd, off), n, __ATOMIC_RELAXED); }

// A service runs on one CPU from start to end, so the CPU's own staging
// buffer cannot change hands under it.
struct NoIrq {
    // A member initializer runs before any constructor body, so interrupts are off from
    // construction until the destructor restores the saved flags.
    u64 flags = arch::irq_save();
    NoIrq() = default;
    ~NoIrq() { arch::irq_restore(flags); }
    NoIrq(const NoIrq&) = delete;
    NoIrq& operator=(const NoIrq&) = delete;
};

// The staging buffer of a service call and the stage lock it needs: ok is
// false when the lock was wanted and the wait for it gave up, and the call
// then refuses rather than touch a buffer another CPU may be using.
struct Stage {
    u64 buf = 0, taken = 0;
    bool ok = true;
    // taken is 1 only when this call acquired the lock. When the CPU already holds it, buehne_an
    // returns 0 while the word still equals c + 1, so ok stays true but the destructor leaves the
    // outer holder's lock alone. A wait that gave up leaves the word different from c + 1, so ok
    // becomes false.
    Stage(Kd kd, bool lock) {
        if (lock) {
            u64 c = cpu::here(kd);
            taken = wig::buehne_an(c);
            ok = taken != 0 || wig::buehne_word() == c + 1;
        }
        buf = wig::stage_of(kd);
        // With no staging run recorded, the call refuses.
        if (buf == 0) ok = false;
    }
    ~Stage() { wig::stage_clear(taken); }
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;
};

u64 least(u64 a, u64 b) { return a < b ? a : b; }

}  // namespace

namespace wig {

// ---- staging ----

bool stage_setup(Kd kd) {
    // Setup is idempotent: a run already recorded in kstate is kept.
    if (kstate::get(kd, layout::WIG_STAGE_RUN) != 0) return true;
    u64 run = mem::frame_run(kd, STAGE_FRAMES);
    if (run == 0) return false;
    stage_use(kd, run);
    return true;
}

void stage_use(Kd kd, u64 base) {
    // The run is zeroed before its base is published, so no service reads bytes left from earlier
    // use of the frames.
    for (u64 i = 0; i < STAGE_FRAMES * STAGE_BYTES; i += 8) put64(base + i, 0);
    kstate::set(kd, layout::WIG_STAGE_RUN, base);
}

bool geteilte_buehne(Kd kd) {
    return kstate::mode_on(kd, mode::glyphblind) || kstate::mode_on(kd, mode::glyphsperre);
}

// Buffer i sits at run + i * STAGE_BYTES, so CPU 2 gets run + 2 * STAGE_BYTES. CPUs numbered
// STAGE_CPUS or higher share buffer 0, and in either shared mode every CPU gets the slot at index
// STAGE_CPUS.
u64 stage_for(Kd kd, u64 cpu) {
    u64 run = kstate::get(kd, layout::WIG_STAGE_RUN);
    if (run == 0) return 0;
    if (geteilte_buehne(kd)) return run + STAGE_CPUS * STAGE_BYTES;
    return run + (cpu < STAGE_CPUS ? cpu : 0) * STAGE_BYTES;
}

u64 stage_of(Kd kd) { return stage_for(kd, cpu::here(kd)); }

// Returns 1 only when this call took the lock. It returns 0 both when the CPU already held it and
// when spin_limit failed attempts made it give up (counted in verloren), and callers tell these
// apart with buehne_word.
u64 buehne_an(u64 cpu) {
    u64 token = cpu + 1;
    // Re-entry by the holding CPU returns at once instead of spinning on its own token.
    if (arch::atomic_load(buehne_addr()) == token) return 0;
    u64 fails = 0;
    while (!machine::atomic_cas(buehne_addr(), 0, token)) {
        arch::pause();
        if (++fails > spin_limit) {
            __atomic_fetch_add(&verloren, 1, __ATOMIC_RELAXED);
            return 0;
        }
    }
    return 1;
}

void stage_clear(u64 taken) {
    if (taken != 0) arch::atomic_store(buehne_addr(), 0);
}

// In both shared modes race_probe builds under the lock, while race_line locks only in
// glyphsperre, so in glyphblind the line writes collide unguarded.
u64 stage_if_split(Kd kd) { return geteilte_buehne(kd) ? buehne_an(cpu::here(kd)) : 0; }
u64 stage_if_lock(Kd kd) { return kstate::mode_on(kd, mode::glyphsperre) ? buehne_an(cpu::here(kd)) : 0; }
u64 buehne_verloren() { return __atomic_load_n(&verloren, __ATOMIC_RELAXED); }
u64 buehne_word() { return arch::atomic_load(buehne_addr()); }
void set_spin_limit(u64 n) { spin_limit = n; }

// ---- services ----

// ---- the clipboards ----
// One per user and container, like the bus clipboard: a slot of the table
// holds who (uid + 1, 0 free), the container, the length and the number of
// the set that wrote it last. Used under the stage lock only.
namespace {

namespace cw {
// Byte offsets inside one clipboard table slot of cw::SIZE bytes.
constexpr u64 who = 0x00, ctr = 0x08, len = 0x10, stamp = 0x18, SIZE = 0x20;
}

u64 centry(Kd kd, u64 i) { return kd + layout::WIGS_CLIP_TABLE + i * cw::SIZE; }
u64 cdata(Kd kd, u64 i) { return kd + CLIP + i * CLIP_BYTES; }

// Looks up the slot matching the task's uid + 1 and container without claiming one; WIGS_CLIPS
// means none.
u64 clip_of(Kd kd, u64 task) {
    u64 who = perm::uid_of(kd, task) + 1, c = ctr::ctr_of(kd, task);
    for (u64 i = 0; i < layout::WIGS_CLIPS; ++i)
        if (get64(centry(kd, i) + cw::who) == who && get64(centry(kd, i) + cw::ctr) == c) return i;
    return layout::WIGS_CLIPS;
}

// The seat owner's clipboard is never given up for another user's.
bool seat_clip(Kd kd, u64 i) {
    // A slot belongs to the seat when its container is 0 and its owner is uid 0 (who 1) or the
    // session's uid.
    u64 who = get64(centry(kd, i) + cw::who), uid = session::get(kd, session::f::session_uid);
    return get64(centry(kd, i) + cw::ctr) == 0 && (who == 1 || who == uid + 1);
}

// The task's own slot, else a free one, else the one written longest ago
// that is not the seat owner's; WIGS_CLIPS when there is none.
u64 clip_take(Kd kd, u64 task) {
    u64 i = clip_of(kd, task);
    if (i < layout::WIGS_CLIPS) return i;
    u64 pick = layout::WIGS_CLIPS;
    for (u64 k = 0; k < layout::WIGS_CLIPS; ++k) {
        if (get64(centry(kd, k) + cw::who) == 0) {
            pick = k;
            break;
        }
        if (seat_clip(kd, k)) continue;
        if (pick == layout::WIGS_CLIPS ||
            get64(centry(kd, k) + cw::stamp) < get64(centry(kd, pick) + cw::stamp))
            pick = k;
    }
    if (pick == layout::WIGS_CLIPS) return pick;
    put64(centry(kd, pick) + cw::who, perm::uid_of(kd, task) + 1);
    put64(centry(kd, pick) + cw::ctr, ctr::ctr_of(kd, task));
    put64(centry(kd, pick) + cw::len, 0);
    return pick;
}

}  // namespace

// Returns 0 when no staging run can be had. It clears the state words, clipboard data, clipboard
// table and the shared buffer; the per-CPU buffers were zeroed by stage_use. ready is set last.
u64 init(Kd kd) {
    if (!stage_setup(kd)) return 0;
    for (u64 i = 0; i < STATE_BYTES; i += 8) ss(kd, i, 0);
    for (u64 i = 0; i < layout::WIGS_CLIPS * CLIP_BYTES; i += 8) put64(kd + CLIP + i, 0);
    for (u64 i = 0; i < layout::WIGS_CLIPS * cw::SIZE; i += 8) put64(kd + layout::WIGS_CLIP_TABLE + i, 0);
    u64 run = kstate::get(kd, layout::WIG_STAGE_RUN);
    for (u64 i = 0; i < STAGE_BYTES; i += 8) put64(run + STAGE_CPUS * STAGE_BYTES + i, 0);
    ss(kd, g::ready, 1);
    return 1;
}

bool ready(Kd kd) { return gs(kd, g::ready) == 1; }
u64 gs(Kd kd, u64 off) { return __atomic_load_n(word(kd, off), __ATOMIC_RELAXED); }

u64 fetch(Kd kd, u64 task, u64 kdst, u64 usrc, u64 n) { return sys::copy_in(kd, task, kdst, usrc, n) ? 1 : 0; }
u64 store(Kd kd, u64 task, u64 udst, u64 ksrc, u64 n) { return sys::copy_out(kd, task, udst, ksrc, n) ? 1 : 0; }

// Ceiling division into pieces; the self-test expects 1024 px to need 1 piece, 1025 px 2 and 3840
// px 4.
u64 stuecke(u64 n) { return n / PIECE_PX + (n % PIECE_PX != 0 ? 1 : 0); }

// The rectangle is clipped to the window: at x = 90 in a 100-wide window, w = 20 becomes 10.
// Source row r, piece c is read from src + (r * stride + c) * 4, so stride counts pixels. A failed
// read returns 0 after counting only the rows already copied; those rows stay in the window
// without damage being raised. Success returns the pixel count, and a lock that could not be had
// returns BUSY.
u64 blit(Kd kd, u64 task, u64 slot, u64 x, u64 y, u64 w, u64 h, u64 src, u64 stride) {
    // The window's buffer is written under the window manager's lock, which
    // every destroy, resize and tile change takes.
    wm::InputLock lock(kd);
    if (slot >= wm::SLOTS || !wm::valid(kd, slot) || w == 0 || h == 0) return 0;
    u64 cw = wm::win_w(kd, slot), ch = wm::win_h(kd, slot);
    if (x >= cw || y >= ch) return 0;
    u64 w2 = least(w, cw - x), h2 = least(h, ch - y);
    NoIrq quiet;
    // The shared buffer is locked for every upload from a process.
    Stage st(kd, geteilte_buehne(kd));
    if (!st.ok) return BUSY;
    for (u64 r = 0; r < h2; ++r) {
        for (u64 c = 0; c < w2; c += PIECE_PX) {
            u64 n = least(PIECE_PX, w2 - c), row = 0, off = 0, at = 0;
            // A stride that carries the source past the address space is an unreadable source.
            bool sums = mul_ok(r, stride, &row) && mul_ok(row, u64{4}, &row) && add_ok(row, c * 4, &off) &&
                        add_ok(src, off, &at);
            if (!sums || fetch(kd, task, st.buf, at, n * 4) == 0) {
                bump(kd, g::rows, r);
                return 0;
            }
            wm::blit_in(kd, slot, st.buf, x + c, y + r, n, 1);
        }
    }
    bump(kd, g::blits, 1);
    bump(kd, g::rows, h2);
    bump(kd, g::pixels, w2 * h2);
    // Damage is in screen coordinates: window origin, plus the inner offset, plus the clipped x
    // and y.
    i64 sx = wm::win_x(kd, slot) + static_cast<i64>(wm::inx(kd, slot) + x);
    i64 sy = wm::win_y(kd, slot) + static_cast<i64>(wm::iny(kd, slot) + y);
    wm::damage(kd, sx, sy, sx + static_cast<i64>(w2), sy + static_cast<i64>(h2));
    return w2 * h2;
}

// Only styles 0 to 3 and sizes 1 to MAX_PX are served; the result is the byte count that
// glyph_build produced and store copied out.
u64 glyph_into(Kd kd, u64 task, u64 style, u64 size, u64 cp, u64 dst, u64 cap) {
    if (style > 3 || size == 0 || size > MAX_PX) return 0;
    u64 f = font_of(kd, style);
    if (f >= NO_FONT) return 0;
    NoIrq quiet;
    Stage st(kd, geteilte_buehne(kd));
    if (!st.ok) return BUSY;
    u64 n = glyph_build(kd, st.buf, f, size, cp, cap);
    if (n == 0 || store(kd, task, dst, st.buf, n) == 0) return 0;
    bump(kd, g::glyphs, 1);
    return n;
}

i64 kern_of(Kd kd, u64 style, u64 size, u64 left, u64 right) {
    if (style > 3) return 0;
    u64 f = font_of(kd, style);
    if (f >= NO_FONT || f >= ttf::fonts(kd)) return 0;
    return ttf::kern26(kd, f, ttf::glyph_of(kd, f, left), ttf::glyph_of(kd, f, right), size);
}


// Lengths above CLIP_BYTES are cut down. An empty set only empties a slot the task already owns;
// with no such slot it still records length 0 and counts a write. A non-empty set with no slot
// left, because every other slot is the seat's, returns 0.
u64 clip_set(Kd kd, u64 task, u64 src, u64 n) {
    if (n > CLIP_BYTES) n = CLIP_BYTES;
    NoIrq quiet;
    Stage st(kd, true);
    if (!st.ok) return BUSY;
    // Staged first, so a source that fails half way leaves the old content whole.
    if (n != 0 && fetch(kd, task, st.buf, src, n) == 0) return 0;
    u64 i = n == 0 ? clip_of(kd, task) : clip_take(kd, task);
    if (i < layout::WIGS_CLIPS) {
        for (u64 k = 0; k < n; ++k) put8(cdata(kd, i) + k, get8(st.buf + k));
        put64(centry(kd, i) + cw::len, n);
        // The stamp is the write count plus one, so later writes carry larger stamps and clip_take
        // evicts the oldest.
        put64(centry(kd, i) + cw::stamp, gs(kd, g::clip_writes) + 1);
    } else if (n != 0) {
        return 0;
    }
    // clip_len in the state words holds the length of the last set from any task.
    ss(kd, g::clip_len, n);
    bump(kd, g::clip_writes, 1);
    return n;
}

// The result is cut to cap. A missing slot, an empty slot and a failed copy-out all return 0.
u64 clip_get(Kd kd, u64 task, u64 dst, u64 cap) {
    NoIrq quiet;
    Stage st(kd, true);
    if (!st.ok) return BUSY;
    u64 i = clip_of(kd, task);
    if (i == layout::WIGS_CLIPS) return 0;
    u64 n = least(get64(centry(kd, i) + cw::len), cap);
    if (n == 0) return 0;
    for (u64 k = 0; k < n; ++k) put8(st.buf + k, get8(cdata(kd, i) + k));
    if (store(kd, task, dst, st.buf, n) == 0) return 0;
    bump(kd, g::clip_reads, 1);
    return n;
}

u64 clip_len(Kd kd, u64 task) {
    NoIrq quiet;
    Stage st(kd, true);
    if (!st.ok) return BUSY;
    u64 i = clip_of(kd, task);
    return i == layout::WIGS_CLIPS ? 0 : get64(centry(kd, i) + cw::len);
}

// Out-of-range or unchanged shapes are ignored, so the window manager is only told of real
// changes.
void set_shape(Kd kd, u64 s) {
    if (s >= SHAPES || s == gs(kd, g::shape)) return;
    ss(kd, g::shape, s);
    wm::set_shape(kd, s);
}

// Fonts are stored plus one so that 0 means unset; any value from NO_FONT up clears the setting.
void set_icon_font(Kd kd, u64 font) { ss(kd, g::icon_font, font < NO_FONT ? font + 1 : 0); }
void set_bold_font(Kd kd, u64 font) { ss(kd, g::bold_font, font < NO_FONT ? font + 1 : 0); }
u64 icon_font(Kd kd) {
    u64 f = gs(kd, g::icon_font);
    return f == 0 ? NO_FONT : f - 1;
}
u64 bold_font(Kd kd) {
    u64 f = gs(kd, g::bold_font);
    return f == 0 ? NO_FONT : f - 1;
}

// Style 3 falls back to the UI font when no bold font is set, while style 2 yields NO_FONT when no
// icon font is set, and callers then refuse.
u64 font_of(Kd kd, u64 style) {
    switch (style) {
        case 0: return wm::font_ui(kd);
        case 1: return wm::font_mono(kd);
        case 2: return icon_font(kd);
        case 3: return bold_font(kd) < NO_FONT ? bold_font(kd) : wm::font_ui(kd);
        default: return wm::font_mono(kd);
    }
}

u64 blits(Kd kd) { return gs(kd, g::blits); }
u64 rows_copied(Kd kd) { return gs(kd, g::rows); }
u64 pixels(Kd kd) { return gs(kd, g::pixels); }
u64 glyph_calls(Kd kd) { return gs(kd, g::glyphs); }
u64 clip_writes(Kd kd) { return gs(kd, g::clip_writes); }
u64 clip_reads(Kd kd) { return gs(kd, g::clip_reads); }
u64 shape(Kd kd) { return gs(kd, g::shape); }

// Starts at 1 and adds a point per check passed plus two fixed points, so a full pass gives 7. The
// blit check passes because slot wm::SLOTS is rejected, and the clipboard check restores task 0's
// earlier length afterwards.
u64 selftest(Kd kd) {
    u64 score = 1;
    const u64 rows[6] = {0, 1, 1024, 1025, 2048, 3840}, pieces[6] = {0, 1, 1, 2, 2, 4};
    bool split = true;
    for (u64 i = 0; i < 6; ++i) split = split && stuecke(rows[i]) == pieces[i];
    if (split) ++score;
    ++score;
    if (blit(kd, 0, wm::SLOTS, 0, 0, 4, 4, 0, 4) == 0) ++score;
    // An empty set empties only the kernel task's own clipboard.
    u64 i = clip_of(kd, 0), before = i < layout::WIGS_CLIPS ? get64(centry(kd, i) + cw::len) : 0;
    if (clip_set(kd, 0, 0, 0) == 0 && clip_len(kd, 0) == 0) ++score;
    if (i < layout::WIGS_CLIPS) put64(centry(kd, i) + cw::len, before);
    if (kern_of(kd, 2, 15, 'A', 'V') == 0) ++score;
    ++score;
    return score;
}

// ---- glyph images ----

u64 glyph_build(Kd kd, u64 out, u64 font, u64 size, u64 cp, u64 cap) {
    if (out == 0 || font >= ttf::fonts(kd)) return 0;
    u64 s = ttf::glyph(kd, font, cp, size);
    u64 w = 0, h = 0;
    i64 left = 0, top = 0, adv = 0;
    if (s < ttf::SLOTS) {
        w = ttf::g_w(kd, s), h = ttf::g_h(kd, s);
        left = ttf::g_left(kd, s), top = ttf::g_top(kd, s), adv = ttf::g_adv(kd, s);
    } else {
        adv = ttf::advance26(kd, font, ttf::glyph_of(kd, font, cp), size);
    }
    u64 area = 0, n = 0;
    if (!mul_ok(w, h, &area) || !add_ok(area, GLYPH_HEADER, &n) || n > STAGE_BYTES || n > cap) return 0;
    const u64 head[6] = {w, h, static_cast<u64>(left), static_cast<u64>(top), static_cast<u64>(adv), area};
    for (u64 i = 0; i < 6; ++i) put64(out + 8 * i, head[i]);
    u64 at = out + GLYPH_HEADER;
    for (u64 y = 0; y < h; ++y)
        for (u64 x = 0; x < w; ++x) put8(at++, ttf::g_pixel(kd, s, x, y));
    return n;
}

// ---- race test ----

void race_ready(Kd kd, u64 font) { kstate::set(kd, layout::WIG_RACE_FONT, font < NO_FONT ? font + 1 : 0); }

u64 race_font(Kd kd) {
    u64 f = kstate::get(kd, layout::WIG_RACE_FONT);
    return f == 0 ? NO_FONT : f - 1;
}

// Cycles through capital letters: n = 27 gives 'B'.
u64 race_char(u64 n) { return 'A' + n % 26; }

// Builds the core's letter into the current staging buffer and hashes it as h = h * 31 + byte,
// starting from 1 and wrapping. It returns 0 when nothing was built, for example when no race font
// is set.
u64 race_probe(Kd kd, u64 n) {
    u64 taken = stage_if_split(kd);
    u64 buf = stage_of(kd);
    u64 len = glyph_build(kd, buf, race_font(kd), RACE_PX, race_char(n), STAGE_BYTES);
    u64 h = 1;
    for (u64 i = 0; i < len; ++i) h = wrap_add<u64>(wrap_mul<u64>(h, 31), get8(buf + i));
    stage_clear(taken);
    return len == 0 ? 0 : h;
}

// Gives the reference hash that race_core compares later probes against.
u64 race_soll(Kd kd, u64 n) { return race_probe(kd, n); }

// Fills the buffer with value + i per word and reads it back, returning 1 when any word changed in
// between. With no staging run it returns 0.
u64 race_line(Kd kd, u64 value) {
    u64 taken = stage_if_lock(kd);
    u64 buf = stage_of(kd), bad = 0;
    if (buf != 0) {
        constexpr u64 WORDS = STAGE_BYTES / 8;
        for (u64 i = 0; i < WORDS; ++i) put64(buf + 8 * i, wrap_add(value, i));
        for (u64 i = 0; i < WORDS && bad == 0; ++i)
            if (get64(buf + 8 * i) != wrap_add(value, i)) bad = 1;
    }
    stage_clear(taken);
    return bad;
}

// base repeats core + 1 in every byte, so core 0 writes from 0x0101010101010101 and core 1 from
// 0x0202020202020202, and the cores' patterns stay distinct. A round can add up to two misses, one
// from a hash mismatch and one from a changed line; a zero expected value means no reference, and
// the result is 0.
u64 race_core(Kd kd, u64 core, u64 rounds, u64 expected) {
    if (expected == 0) return 0;
    u64 base = wrap_mul<u64>(core + 1, 0x0101010101010101ull), miss = 0;
    for (u64 i = 0; i < rounds; ++i) {
        if (race_probe(kd, core) != expected) ++miss;
        miss += race_line(kd, wrap_add(base, i));
    }
    return miss;
}

}  // namespace wig
