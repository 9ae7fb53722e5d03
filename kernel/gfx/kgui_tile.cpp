// The tiling stage of the desktop's start: the tiling self-test, the key
// binding file, the layout timings, the optional fuzz run, and the
// four-window demonstration with its log of where every window ended up.
#include "kernel/arch/x86_64/apic.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/gfx/fb.hpp"
#include "kernel/gfx/kgui.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/modewords.hpp"
#include "kernel/serial.hpp"
#include "kernel/tile/tile.hpp"
#include "kernel/wm/wm.hpp"
#include "kernel/wm/wm_tile.hpp"

namespace kgui {

namespace {

void say(const char* s) { serial::puts(s); }
void num(u64 v) { serial::dec(v); }
bool on(Kd kd, u64 m) { return kstate::mode_on(kd, m); }

// A file of at most 4000 bytes fits the single 4096-byte frame it is read into.
constexpr u64 CONF_MAX = 4000;
constexpr u64 FUZZ_OPS = 10000;

}  // namespace

u64 tile_conf(Kd kd) {
    // Returns 0, with no bindings parsed, when no file system is mounted, the file is missing,
    // empty or larger than CONF_MAX, or no frame is free.
    if (!fs::ready(kd)) return 0;
    u64 ino = fs::path(kd, "/users/vesk/config/tiling.conf");
    if (ino == 0) return 0;
    u64 size = fs::inode_size(kd, ino);
    if (size == 0 || size > CONF_MAX) return 0;
    u64 buf = mem::frame_run(kd, 1);
    if (buf == 0) return 0;
    u64 off = 0;
    while (off < size) {
        u64 want = size - off < 4096 ? size - off : 4096;
        u64 r = fs::read_at(kd, ino, off, buf + off, want);
        // A zero or oversized read stops the loop. The parser then gets only the off bytes read so
        // far.
        if (r == 0 || r > want) break;
        off += r;
    }
    u64 n = tile::bind_parse(kd, buf, off);
    // The frame is freed only after bind_parse has finished with it.
    mem::frame_free_run(kd, buf, 1);
    return n;
}

void tile_build(Kd kd, u64 n, u64 w, u64 h) {
    // Re-initialises the tree to a w x h area at the origin, then inserts n leaves with argument
    // 0.
    tile::init(kd, 0, 0, w, h);
    for (u64 i = 0; i < n; ++i) tile::insert(kd, 0);
}

u64 tile_time(Kd kd, u64 n, u64 w, u64 h, u64 check) {
    tile_build(kd, n, w, h);
    // The total for 1000 runs in microseconds equals the mean per run in nanoseconds, which is why
    // tile_stage prints "ns". Example: 2500 us over 1000 runs is 2.5 us, or 2500 ns, each.
    u64 t0 = apic::tsc();
    for (u64 i = 0; i < 1000; ++i) {
        if (check != 0) tile::check(kd);
        else tile::relayout(kd);
    }
    return us_of(kd, wrap_sub<u64>(apic::tsc(), t0));
}

void tile_stage(Kd kd, u64 w, u64 h) {
    say("tile: ");
    num(w);
    say("x");
    num(h);
    say("  nodes=");
    num(tile::NODES);
    say("  maxleaf=");
    num(tile::MAX_LEAVES);
    serial::nl();
    u64 held = tile::selftest(kd);
    say("tile: selftest ");
    num(held);
    say("/");
    num(tile::selftest_max());
    say("  failed=");
    serial::hex(tile::failbits(kd));
    serial::nl();
    if (apic::tsc_hz(kd) != 0) {
        // The 32-leaf figures are taken twice, once relayouting and once with check, on the same
        // tree size.
        u64 t2 = tile_time(kd, 2, w, h, 0), t8 = tile_time(kd, 8, w, h, 0);
        u64 t32 = tile_time(kd, 32, w, h, 0), c32 = tile_time(kd, 32, w, h, 1);
        say("tile: bench relay2=");
        num(t2);
        say(" ns  relay8=");
        num(t8);
        say(" ns  relay32=");
        num(t32);
        say(" ns  check32=");
        num(c32);
        say(" ns");
        serial::nl();
    }
    if (on(kd, mode::tilefuzz)) {
        // The fuzz run starts from a fresh tree, and the tree is initialised again afterwards.
        tile::init(kd, 0, 0, w, h);
        u64 v = tile::fuzz(kd, FUZZ_OPS);
        say("tile: fuzz ops=");
        num(FUZZ_OPS);
        say("  violations=");
        num(v);
        say("  peak=");
        num(tile::peak(kd));
        say("  checks=");
        num(tile::checks(kd));
        serial::nl();
    }
    tile::init(kd, 0, 0, w, h);
    // Read after the last initialisation, which puts the defaults back: the
    // file's bindings are the ones in force afterwards.
    u64 n = tile_conf(kd);
    say("tile: binds=");
    num(n);
    serial::nl();
    if (on(kd, mode::notiledirty)) {
        tile::set_nosub(kd, 1);
        say("tile:   (notiledirty: an)");
        serial::nl();
    }
}

void tile_paint(Kd kd, u64 slot, u64 colour) {
    if (slot >= wm::SLOTS) return;
    // Fills the window's whole area, and an invalid slot is ignored.
    wm::fill(kd, slot, 0, 0, wm::win_w(kd, slot), wm::win_h(kd, slot), colour);
}

// t2 serves twice, once after the slot and once after y. With (" ", ",", "x") a line reads like
// "tile: win=3 10,20 500x300", using outer sizes.
void tile_say(Kd kd, u64 slot, const char* t1, const char* t2, const char* t3, const char* t4) {
    if (slot >= wm::SLOTS) return;
    say(t1);
    num(slot);
    say(t2);
    num(static_cast<u64>(wm::win_x(kd, slot)));
    say(t3);
    num(static_cast<u64>(wm::win_y(kd, slot)));
    say(t2);
    num(wm::outer_w(kd, slot));
    say(t4);
    num(wm::outer_h(kd, slot));
    serial::nl();
}

void tile_arrange(Kd kd, u64 a, u64 b, u64 c, u64 d, u64 tabs) {
    // Every valid window leaves tiling first, so the four arrive in a known order. a and b get
    // split hints 0 and 1.
    for (u64 s = 0; s < wm::SLOTS; ++s)
        if (wm::valid(kd, s)) wm::tile_release(kd, s);
    tile::set_next_split(kd, 0);
    wm::tile_take(kd, a);
    tile::set_next_split(kd, 1);
    wm::tile_take(kd, b);
    if (tabs == 0) {
        // Without tabs, c joins while b has the focus and d joins while a has it, both with hint
        // 2.
        wm::set_focus(kd, b);
        tile::set_next_split(kd, 2);
        wm::tile_take(kd, c);
        wm::set_focus(kd, a);
        tile::set_next_split(kd, 2);
        wm::tile_take(kd, d);
    } else {
        // With tabs, the root's layout is set to 1 and applied before c and d join with hint 0.
        tile::set_layout(kd, tile::root(kd), 1);
        wm::tile_apply(kd);
        tile::set_next_split(kd, 0);
        wm::tile_take(kd, c);
        tile::set_next_split(kd, 0);
        wm::tile_take(kd, d);
    }
    wm::tile_apply(kd);
    wm::damage_all(kd);
}

u64 tile_dirty(Kd kd) {
    u64 f = wm::focus(kd);
    // Returns 0 when no window has the focus or the focused one is not tiled.
    if (f >= wm::SLOTS || wm::tiled(kd, f) == 0) return 0;
    // Each measurement starts from a fully composed screen, so the pixel difference counts only
    // what the release or the take damaged.
    wm::damage_all(kd);
    wm::compose(kd);
    u64 p0 = wm::pixels(kd);
    wm::tile_release(kd, f);
    wm::compose(kd);
    u64 close = wm::pixels(kd) - p0;
    wm::damage_all(kd);
    wm::compose(kd);
    u64 p2 = wm::pixels(kd);
    wm::tile_take(kd, f);
    wm::compose(kd);
    u64 split = wm::pixels(kd) - p2;
    wm::damage_all(kd);
    wm::compose(kd);
    // Packs the release count into the upper 32 bits and the take count into the lower 32.
    return close << 32 | (split & 0xFFFFFFFF);
}

void tile_shot(Kd kd, u64 w, u64 h) {
    bool tabs = on(kd, mode::tiletabs), rot = on(kd, mode::tilerot);
    // Windows already tiled are floated, so the tree holds only the four demonstration windows.
    for (u64 s = 0; s < wm::SLOTS; ++s)
        if (wm::tiled(kd, s) != 0) wm::tile_float(kd, s);
    struct Spec {
        const char* title;
        u64 r, g, b;
    };
    constexpr Spec SPECS[4] = {
        {"Eins", 0xc0, 0x30, 0x30}, {"Zwei", 0x30, 0xb0, 0x50}, {"Drei", 0x30, 0x60, 0xe0}, {"Vier", 0xe0, 0xc0, 0x30}};
    u64 slot[4];
    for (u64 i = 0; i < 4; ++i)
        slot[i] = wm::create(kd, 0, 0, 0, w / 2, h / 2, 0, reinterpret_cast<u64>(SPECS[i].title));
    tile_arrange(kd, slot[0], slot[1], slot[2], slot[3], 0);
    // The dirty counts come from the arrangement without tabs, before the possible tabbed
    // rearrangement and rotation.
    u64 dirty = tile_dirty(kd);
    tile_arrange(kd, slot[0], slot[1], slot[2], slot[3], tabs ? 1 : 0);
    if (rot) {
        tile::rotate(kd, tile::root(kd), 1);
        wm::tile_apply(kd);
    }
    wm::damage_all(kd);
    for (u64 i = 0; i < 4; ++i) tile_paint(kd, slot[i], fb::rgb(kd, SPECS[i].r, SPECS[i].g, SPECS[i].b));
    for (u64 i = 0; i < 4; ++i) tile_say(kd, slot[i], "tile: win=", " ", ",", "x");
    u64 hidden = 0;
    for (u64 s = 0; s < wm::SLOTS; ++s)
        if (wm::valid(kd, s) && wm::win_tabbed(kd, s) != 0) hidden += 1;
    say("tile: tabs=");
    num(tabs ? 1 : 0);
    say("  hidden=");
    num(hidden);
    serial::nl();
    say("tile: dirty split=");
    num(dirty & 0xFFFFFFFF);
    say("  close=");
    num(dirty >> 32);
    say("  screen=");
    // The screen's pixel count is printed for comparison with the two dirty counts.
    num(w * h);
    serial::nl();
}

}  // namespace kgui
