#include "kernel/gfx/wig.hpp"

#include "kernel/arch/arch.hpp"
#include "kernel/arch/cpu.hpp"
#include "kernel/gfx/ttf.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/modewords.hpp"

namespace {

// The stage lock lives outside kdata: 0 free, else the holder's CPU + 1.
u64 buehne = 0;
u64 verloren = 0;
u64 spin_limit = wig::SPIN_GIVE_UP;

u64 buehne_addr() { return reinterpret_cast<u64>(&buehne); }

// In the blind mode CPUs write the shared buffer without the lock on
// purpose; relaxed atomic accesses keep those collisions well-defined.
void put8(u64 a, u64 v) { __atomic_store_n(reinterpret_cast<u8*>(a), static_cast<u8>(v), __ATOMIC_RELAXED); }
u64 get8(u64 a) { return __atomic_load_n(reinterpret_cast<const u8*>(a), __ATOMIC_RELAXED); }
void put64(u64 a, u64 v) { __atomic_store_n(reinterpret_cast<u64*>(a), v, __ATOMIC_RELAXED); }
u64 get64(u64 a) { return __atomic_load_n(reinterpret_cast<const u64*>(a), __ATOMIC_RELAXED); }

}  // namespace

namespace wig {

// ---- staging ----

bool stage_setup(Kd kd) {
    if (kstate::get(kd, layout::WIG_STAGE_RUN) != 0) return true;
    u64 run = mem::frame_run(kd, STAGE_FRAMES);
    if (run == 0) return false;
    stage_use(kd, run);
    return true;
}

void stage_use(Kd kd, u64 base) {
    for (u64 i = 0; i < STAGE_FRAMES * STAGE_BYTES; i += 8) put64(base + i, 0);
    kstate::set(kd, layout::WIG_STAGE_RUN, base);
}

bool geteilte_buehne(Kd kd) {
    return kstate::mode_on(kd, mode::glyphblind) || kstate::mode_on(kd, mode::glyphsperre);
}

u64 stage_for(Kd kd, u64 cpu) {
    u64 run = kstate::get(kd, layout::WIG_STAGE_RUN);
    if (run == 0) return 0;
    if (geteilte_buehne(kd)) return run + STAGE_CPUS * STAGE_BYTES;
    return run + (cpu < STAGE_CPUS ? cpu : 0) * STAGE_BYTES;
}

u64 stage_of(Kd kd) { return stage_for(kd, cpu::here(kd)); }

u64 buehne_an(u64 cpu) {
    u64 token = cpu + 1;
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

u64 stage_if_split(Kd kd) { return geteilte_buehne(kd) ? buehne_an(cpu::here(kd)) : 0; }
u64 stage_if_lock(Kd kd) { return kstate::mode_on(kd, mode::glyphsperre) ? buehne_an(cpu::here(kd)) : 0; }
u64 buehne_verloren() { return __atomic_load_n(&verloren, __ATOMIC_RELAXED); }
u64 buehne_word() { return arch::atomic_load(buehne_addr()); }
void set_spin_limit(u64 n) { spin_limit = n; }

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

u64 race_char(u64 n) { return 'A' + n % 26; }

u64 race_probe(Kd kd, u64 n) {
    u64 taken = stage_if_split(kd);
    u64 buf = stage_of(kd);
    u64 len = glyph_build(kd, buf, race_font(kd), RACE_PX, race_char(n), STAGE_BYTES);
    u64 h = 1;
    for (u64 i = 0; i < len; ++i) h = wrap_add<u64>(wrap_mul<u64>(h, 31), get8(buf + i));
    stage_clear(taken);
    return len == 0 ? 0 : h;
}

u64 race_soll(Kd kd, u64 n) { return race_probe(kd, n); }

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
