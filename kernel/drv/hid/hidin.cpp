/*
 * Turns raw HID input reports into set-1 keyboard codes and 8-bit pointer packets. report() checks
 * a report against the slot's field table from hidrep and strips the report ID. It then sends
 * touch pads to pad() and all other devices to keys_and_mouse(); boot-protocol reports enter
 * through kbd_report_boot() and mouse_report_boot(). Keys become a per-slot usage bitmap, which is
 * diffed against the held bitmap so that only changes reach kbd::on_code. Each slot keeps a
 * 32-word record (held keys, buttons, touch anchors, remainders), and one shared counter block
 * records every outcome.
 */
#include "kernel/drv/hid/hidin.hpp"

#include "kernel/drv/hid/hidrep.hpp"
#include "kernel/drv/hid/hidtest.hpp"
#include "kernel/drv/hid/kbd.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/time/time.hpp"
#include "kernel/serial.hpp"
#include "kernel/wm/wm.hpp"
#include "kernel/gfx/gfx.hpp"

namespace hidin {

namespace {

// A mouse report into the shared pointer; with the window manager up every
// report is a pointer update of its own.
void pointer_packet(Kd kd, u64 status, u64 dx, u64 dy, u64 wheel, bool has_wheel) {
    // The packet goes to gfx first; mouse_now runs only while wm_ready holds.
    gfx::mouse_packet(kd, status, dx, dy, wheel, has_wheel);
    if (gfx::wm_ready(kd)) gfx::mouse_now(kd);
}

// Device record words.
constexpr u64 REPORT_MAP = 0, HELD_MAP = 4, BUTTONS = 8, ANCHOR_X = 9, ANCHOR_Y = 10, TRACKING = 11, TRACK_ID = 12,
              FINGERS = 13, SCROLL = 14, REM_X = 15, REM_Y = 16, DIV_X = 17, DIV_Y = 18, DEV_WORDS = 32;
// At most this many touch contacts per pad report are kept; further tip fields are ignored.
constexpr u64 CONTACTS = 5;
// Iterations of each timing loop in latenz.
constexpr u64 ROUNDS = 2000;

// Slots 0-3 live at HIDIN_DEVICES and the rest at HID_HIGH_DEVICES, each record DEV_WORDS*8 = 256
// bytes. The slot passes through index_in first. Example: slot 5 maps to HID_HIGH_DEVICES + 256.
u64 base(Kd kd, u64 slot) {
    u64 s = index_in(slot, SLOTS);
    return kd + (s < 4 ? layout::HIDIN_DEVICES + s * DEV_WORDS * 8 : layout::HID_HIGH_DEVICES + (s - 4) * DEV_WORDS * 8);
}
u64 dg(Kd kd, u64 slot, u64 w) { return kstate::get(base(kd, slot), 8 * w); }
void ds(Kd kd, u64 slot, u64 w, u64 v) { kstate::set(base(kd, slot), 8 * w, v); }
// One counter block is shared by all slots and is indexed by the c:: word numbers; cadd adds one.
u64 cbase(Kd kd) { return kd + layout::HIDIN_COUNTERS; }
void cs(Kd kd, u64 w, u64 v) { kstate::set(cbase(kd), 8 * w, v); }
void cadd(Kd kd, u64 w) { kstate::add(cbase(kd), 8 * w, 1); }

// Sets bit usage in a four-word bitmap that starts at word map; usages above 255 are dropped.
// Example: usage 0xE1 goes to word map+3, bit 33.
void map_set(Kd kd, u64 slot, u64 map, u64 usage) {
    if (usage > 255) return;
    u64 w = map + usage / 64;
    ds(kd, slot, w, dg(kd, slot, w) | 1ull << (usage % 64));
}
// Usages outside 0..255 read as not set.
bool map_get(Kd kd, u64 slot, u64 map, u64 usage) {
    return usage <= 255 && (dg(kd, slot, map + usage / 64) >> (usage % 64) & 1) != 0;
}
void map_clear(Kd kd, u64 slot, u64 map) {
    for (u64 i = 0; i < 4; ++i) ds(kd, slot, map + i, 0);
}

// A mask of all bits from n upward, which sbits uses for sign extension; for n above 63 it is 0
// rather than an out-of-range shift. Example: up(8) has every bit set except the low eight.
u64 up(u64 n) { return n > 63 ? 0 : ~0ull << n; }

// Set-1 codes of keyboard-page usages 0x04..0x63 (0 = none) and the modifiers.
constexpr u8 CODES[0x64] = {
    0,    0,    0,    0,    0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19,
    0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B,
    0x1C, 0x01, 0x0E, 0x0F, 0x39, 0x0C, 0x0D, 0x1A, 0x1B, 0x2B, 0x2B, 0x27, 0x28, 0x29, 0x33, 0x34, 0x35, 0x3A, 0x3B, 0x3C,
    0x3D, 0x3E, 0x3F, 0x40, 0x41, 0x42, 0x43, 0x44, 0x57, 0x58, 0,    0x46, 0,    0x52, 0x47, 0x49, 0x53, 0x4F, 0x51, 0x4D,
    0x4B, 0x50, 0x48, 0x45, 0x35, 0x37, 0x4A, 0x4E, 0x1C, 0x4F, 0x50, 0x51, 0x4B, 0x4C, 0x4D, 0x47, 0x48, 0x49, 0x52, 0x53};
// Indexed by usage - 0xE0 for the eight modifier usages 0xE0..0xE7; scancode checks this table
// before CODES.
constexpr u8 MOD_CODES[8] = {0x1D, 0x2A, 0x38, 0x5B, 0x1D, 0x36, 0x38, 0x5C};

// Prints only while tracing is on. The code shown is the table code, without the 0xE0 prefix or
// the release bit.
void trace_key(Kd kd, bool down, u64 usage, u64 code) {
    if (!spur_an(kd)) return;
    serial::puts(down ? "hidev: druck " : "hidev: los ");
    serial::hex(usage);
    serial::puts(" code=");
    serial::hex(code);
    serial::nl();
}

// Only the low byte of buttons, dx and dy is printed, the width of the packet fields.
void trace_mouse(Kd kd, u64 buttons, u64 dx, u64 dy, u64 wheel) {
    if (!spur_an(kd)) return;
    serial::puts("hidev: maus ");
    serial::hex(buttons & 0xFF);
    serial::puts(" x=");
    serial::hex(dx & 0xFF);
    serial::puts(" y=");
    serial::hex(dy & 0xFF);
    serial::puts(" r=");
    serial::hex(wheel);
    serial::nl();
}

// Sends a press for each usage set in REPORT_MAP but not in HELD_MAP, and a release for the
// reverse, in ascending usage order. It then copies REPORT_MAP into HELD_MAP, so the next report
// is diffed against this one. A key held across many reports therefore yields one press.
void keys_report(Kd kd, u64 slot) {
    for (u64 w = 0; w < 4; ++w) {
        u64 now = dg(kd, slot, REPORT_MAP + w), held = dg(kd, slot, HELD_MAP + w);
        u64 diff = now ^ held;
        for (u64 b = 0; b < 64 && diff != 0; ++b) {
            if ((diff >> b & 1) == 0) continue;
            if ((now >> b & 1) != 0)
                press(kd, w * 64 + b);
            else
                release(kd, w * 64 + b);
        }
        ds(kd, slot, HELD_MAP + w, now);
    }
}

// An absolute position scaled from the device's logical range to the
// pointer's bounds; treating it as motion would fling the pointer about.
u64 scaled(u64 v, u64 range, u64 max) {
    // Range and max are limited to 32 bits so that v*max fits in 64 bits, and a zero range would
    // divide by zero. Example: v 2048, range 4095, max 1023 gives 2048*1023/4095 = 511.
    if (range == 0 || range > 0xFFFFFFFF || max > 0xFFFFFFFF) return 0;
    // Values past the logical maximum are pinned to it.
    if (v > range) v = range;
    return v * max / range;
}

// Each axis is scaled on its own against gfx's current pointer bounds; an axis absent from the
// report keeps range 0 and lands at 0.
void place(Kd kd, u64 ax, u64 xrange, u64 ay, u64 yrange) {
    gfx::mouse_set_pos(kd, scaled(ax, xrange, gfx::mouse_max_x(kd)), scaled(ay, yrange, gfx::mouse_max_y(kd)));
}

// Walks every input field of this report ID, filling the key bitmap and collecting buttons,
// relative X/Y/wheel and absolute X/Y. It then applies keys, the absolute position and the mouse
// packet, in that order. It returns 0 only on overrun and 1 otherwise, even when no field matched.
u64 keys_and_mouse(Kd kd, u64 slot, u64 rid, u64 data) {
    // Cleared first, so keys absent from this report count as released in keys_report.
    map_clear(kd, slot, REPORT_MAP);
    bool keyboard = false, mouse = false, overrun = false, has_wheel = false;
    u64 buttons = 0;
    i64 x = 0, y = 0, wheel = 0;
    // Absolute axes (tablets, touch screens): the position in 0..range.
    bool absolute = false;
    u64 ax = 0, ay = 0, xrange = 0, yrange = 0;
    u64 n = hidrep::fields(kd, slot);
    for (u64 i = 0; i < n; ++i) {
        if (hidrep::f_kind(kd, slot, i) != hidrep::INPUT || hidrep::f_rid(kd, slot, i) != rid) continue;
        u64 flags = hidrep::f_flags(kd, slot, i);
        // Fields with flag bit 0 are skipped; hidrep stores them without usages.
        if ((flags & 1) != 0) continue;
        u64 page = hidrep::f_page(kd, slot, i), o = hidrep::f_bitoff(kd, slot, i), sz = hidrep::f_bitsz(kd, slot, i),
            cnt = hidrep::f_count(kd, slot, i), u = hidrep::f_usage(kd, slot, i);
        for (u64 j = 0; j < cnt; ++j) {
            u64 at = o + j * sz;
            // On page 0x07, flag bit 1 clear means an array whose value is itself a usage, and set
            // means one bit per usage counting up from u.
            if (page == 0x07) {
                keyboard = true;
                u64 v = bits(data, at, sz);
                if ((flags & 2) == 0) {
                    // Array value 1 counts as an overrun and 2 and 3 are ignored; values above 3
                    // are usages, folded into 0..255 by the modulo.
                    if (v == 1) overrun = true;
                    else if (v > 3) map_set(kd, slot, REPORT_MAP, v % 256);
                } else if (v != 0) {
                    map_set(kd, slot, REPORT_MAP, (u + j) % 256);
                }
            } else if (page == 0x09) {
                mouse = true;
                u64 k = u + j;
                // Button usages 1..8 map to bits 0..7; higher buttons are dropped.
                if (bits(data, at, sz) != 0 && k >= 1 && k <= 8) buttons |= 1ull << (k - 1);
            } else if (page == 0x01) {
                u64 usage = u + j;
                i64 v = sbits(data, at, sz);
                // X (0x30) and Y (0x31) without flag bit 2 are absolute positions; with it they
                // are signed relative motion.
                bool abs_axis = (flags & 4) == 0 && (usage == 0x30 || usage == 0x31);
                if (abs_axis) {
                    absolute = true;
                    // The absolute value is read unsigned, and its range is the field's logical
                    // maximum.
                    u64 raw = bits(data, at, sz), range = hidrep::f_lmax(kd, slot, i);
                    if (usage == 0x30) ax = raw, xrange = range;
                    else ay = raw, yrange = range;
                } else if (usage == 0x30) x = v;
                else if (usage == 0x31) y = v;
                else if (usage == 0x38) {
                    wheel = v;
                    has_wheel = true;
                } else {
                    // Other desktop usages are ignored and do not mark the report as a mouse
                    // report.
                    continue;
                }
                mouse = true;
            }
        }
    }
    // On overrun nothing is applied and HELD_MAP keeps its contents, so keys held before stay held
    // instead of being released by the cleared map.
    if (overrun) {
        cadd(kd, c::overruns);
        return 0;
    }
    if (keyboard) keys_report(kd, slot);
    if (absolute) place(kd, ax, xrange, ay, yrange);
    // Sent even when every value is zero, so a report that only changes buttons still produces a
    // packet.
    if (mouse) mouse_report(kd, slot, buttons, x, y, wheel, has_wheel);
    return 1;
}

// Counts a pad click on each rising edge of button bit 0, then stores the new state for the next
// edge.
void button_count(Kd kd, u64 slot, u64 buttons) {
    if ((buttons & 1) != 0 && (dg(kd, slot, BUTTONS) & 1) == 0) cadd(kd, c::pad_clicks);
    ds(kd, slot, BUTTONS, buttons);
}

// A packet with no motion goes out only when the buttons differ from the stored state.
void button(Kd kd, u64 slot, u64 buttons) {
    if (buttons == dg(kd, slot, BUTTONS)) return;
    pointer_packet(kd, (buttons & 7) | 0x08, 0, 0, 0, false);
    trace_mouse(kd, buttons, 0, 0, 0);
    button_count(kd, slot, buttons);
}

// Adds the delta to the carried remainder, divides by DIV_X/DIV_Y, sends the quotient and keeps
// the rest. Example: DIV_X 4, REM_X 3, dx 6 gives 9, a step of 2 and a remainder of 1. teile
// truncates toward zero, so -9 gives -2 and a remainder of -1.
void show(Kd kd, u64 slot, i64 dx, i64 dy, u64 buttons) {
    i64 dvx = static_cast<i64>(dg(kd, slot, DIV_X)), dvy = static_cast<i64>(dg(kd, slot, DIV_Y));
    // The DIV words stay 0 until pad() derives them; 1 passes motion through unscaled.
    if (dvx == 0) dvx = 1;
    if (dvy == 0) dvy = 1;
    i64 ax = static_cast<i64>(dg(kd, slot, REM_X)) + dx, ay = static_cast<i64>(dg(kd, slot, REM_Y)) + dy;
    i64 mx = teile(ax, dvx), my = teile(ay, dvy);
    ds(kd, slot, REM_X, static_cast<u64>(ax - mx * dvx));
    ds(kd, slot, REM_Y, static_cast<u64>(ay - my * dvy));
    // Motion below one step with unchanged buttons sends nothing but stays in the remainders.
    if (mx == 0 && my == 0 && buttons == dg(kd, slot, BUTTONS)) return;
    cs(kd, c::pad_x, static_cast<u64>(mx));
    cs(kd, c::pad_y, static_cast<u64>(my));
    // Read before mouse_report overwrites BUTTONS, so the click edge is still visible.
    u64 before = dg(kd, slot, BUTTONS);
    mouse_report(kd, slot, buttons, mx, my, 0, false);
    if ((buttons & 1) != 0 && (before & 1) == 0) cadd(kd, c::pad_clicks);
}

// Vertical travel accumulates in SCROLL, and each 120 units give one wheel packet, after which 120
// is taken off. One call sends at most one notch, so 250 sends one and keeps 130. Below the
// threshold only button changes are sent.
void rollen(Kd kd, u64 slot, i64 dy, u64 buttons) {
    i64 acc = static_cast<i64>(dg(kd, slot, SCROLL)) + dy;
    if (acc >= 120 || acc <= -120) {
        // A non-negative total gives wheel byte 1 and a negative one gives 0x0F.
        u64 wheel = acc >= 0 ? 1 : 0x0F;
        acc += acc >= 0 ? -120 : 120;
        ds(kd, slot, SCROLL, static_cast<u64>(acc));
        pointer_packet(kd, (buttons & 7) | 0x08, 0, 0, wheel, true);
        trace_mouse(kd, buttons, 0, 0, wheel);
        cadd(kd, c::wheels);
        cadd(kd, c::pad_scrolls);
        // Stored here because this branch does not go through button().
        ds(kd, slot, BUTTONS, buttons);
        return;
    }
    ds(kd, slot, SCROLL, static_cast<u64>(acc));
    button(kd, slot, buttons);
}

}  // namespace

u64 counter(Kd kd, u64 word) { return kstate::get(cbase(kd), 8 * word); }

// Reads an n-bit unsigned field, little-endian, starting at bit off of the bytes at addr; widths 0
// and above 32 give 0. Example: bytes A5 3C, off 4, n 8: v = 0x3CA5, shifted right by 4 is 0x3CA,
// masked to 0xCA.
u64 bits(u64 addr, u64 off, u64 n) {
    if (n == 0 || n > 32) return 0;
    u64 first = off / 8, last = (off + n - 1) / 8, v = 0;
    // At most five bytes are gathered (32 bits plus up to 7 of offset), so v fits in 64 bits.
    for (u64 b = first; b <= last; ++b) v |= kstate::get8(addr + b) << (8 * (b - first));
    return (v >> (off % 8)) & ((1ull << n) - 1);
}

// Fills every bit above bit n-1 when that bit is set. Example: 0xA5 in 8 bits becomes -91.
i64 sbits(u64 addr, u64 off, u64 n) {
    u64 v = bits(addr, off, n);
    if (n >= 1 && n <= 63 && (v >> (n - 1) & 1) != 0) v |= up(n);
    return static_cast<i64>(v);
}

// Clamps to -127..127 and returns the low byte of the two's complement: -200 gives 0x81, 300 gives
// 0x7F and -3 gives 0xFD.
u64 klemme8(i64 v) {
    if (v >= 128) return 0x7F;
    if (v <= -128) return 0x81;
    return static_cast<u64>(v) & 0xFF;
}

// Truncates toward zero, and a zero divisor gives 0: teile(-7, 2) is -3.
i64 teile(i64 a, i64 d) {
    if (d == 0) return 0;
    return a >= 0 ? a / d : -((-a) / d);
}

// Modifier usages come from MOD_CODES, usages below 0x64 from CODES, and anything else gives 0,
// which press and release treat as no key.
u64 scancode(u64 usage) {
    if (usage >= 0xE0 && usage <= 0xE7) return MOD_CODES[usage - 0xE0];
    return usage < sizeof CODES ? CODES[usage] : 0;
}

// Usages whose code is preceded by an 0xE0 prefix byte on both press and release.
bool is_ext(u64 usage) {
    switch (usage) {
        case 0x49: case 0x4A: case 0x4B: case 0x4C: case 0x4D: case 0x4E: case 0x4F: case 0x50: case 0x51: case 0x52:
        case 0x54: case 0x58: case 0xE3: case 0xE4: case 0xE6: case 0xE7:
            return true;
        default:
            return false;
    }
}

// Feeds the keyboard decoder the prefix, if any, then the code, as a set-1 byte stream; unmapped
// usages are ignored and not counted.
void press(Kd kd, u64 usage) {
    u64 code = scancode(usage);
    if (code == 0) return;
    if (is_ext(usage)) kbd::on_code(kd, 0xE0);
    kbd::on_code(kd, code);
    cadd(kd, c::keys);
    trace_key(kd, true, usage, code);
}

void release(Kd kd, u64 usage) {
    u64 code = scancode(usage);
    if (code == 0) return;
    if (is_ext(usage)) kbd::on_code(kd, 0xE0);
    // A release is the same code with bit 7 set.
    kbd::on_code(kd, code | 0x80);
    cadd(kd, c::releases);
    trace_key(kd, false, usage, code);
}

// Returns 1 when the report was decoded and 0 when it was dropped or overran. A drop is counted
// for a bad slot, a descriptor that did not parse, an empty buffer, an unknown report ID, or fewer
// data bytes than the ID's input bits need.
u64 report(Kd kd, u64 slot, u64 addr, u64 len) {
    if (slot >= SLOTS || !hidrep::ok(kd, slot) || len == 0) {
        cadd(kd, c::drops);
        return 0;
    }
    u64 rid = 0, data = addr, dlen = len;
    // Only slots whose descriptor declared report IDs carry an ID byte; otherwise the ID is 0,
    // which is also the ID hidrep files fields under when none was given.
    if (hidrep::hasid(kd, slot)) {
        rid = kstate::get8(addr);
        data = addr + 1;
        dlen = len - 1;
    }
    u64 need = hidrep::in_bytes_of(kd, slot, rid);
    // Trailing bytes beyond need are accepted; need is 0 when the ID has no input fields.
    if (need == 0 || need > dlen) {
        cadd(kd, c::drops);
        return 0;
    }
    cadd(kd, c::reports);
    // The pad kind bit wins over any keyboard or mouse bits also set for the slot.
    if ((hidrep::kind(kd, slot) & hidrep::KIND_PAD) != 0) return pad(kd, slot, rid, data);
    return keys_and_mouse(kd, slot, rid, data);
}

void kbd_report_boot(Kd kd, u64 slot, u64 addr) {
    map_clear(kd, slot, REPORT_MAP);
    u64 mods = kstate::get8(addr);
    for (u64 i = 0; i < 8; ++i)
        if ((mods >> i & 1) != 0) map_set(kd, slot, REPORT_MAP, 0xE0 + i);
    for (u64 k = 2; k < 8; ++k) {
        u64 code = kstate::get8(addr + k);
        // Overrun returns before keys_report, so HELD_MAP and every held key stay unchanged.
        if (code == 1) {
            cadd(kd, c::overruns);
            return;
        }
        if (code > 3) map_set(kd, slot, REPORT_MAP, code);
    }
    keys_report(kd, slot);
}

// Byte 0 gives the buttons (low three bits) and bytes 1 and 2 signed X and Y; byte 3 is a signed
// wheel only when the report has at least 4 bytes.
void mouse_report_boot(Kd kd, u64 slot, u64 addr, u64 len) {
    u64 buttons = kstate::get8(addr) & 7;
    i64 x = sbits(addr, 8, 8), y = sbits(addr, 16, 8);
    bool wheel = len >= 4;
    mouse_report(kd, slot, buttons, x, y, wheel ? sbits(addr, 24, 8) : 0, wheel);
}

// X and -Y are clamped by klemme8, and the status byte carries buttons 0-2, bit 3 set and bits 4
// and 5 as the signs of dx and dy. The wheel shrinks to one step: 0x0F for positive, 1 for
// negative. Example: x -3, y 5 gives dx 0xFD, dy 0xFB and status 0x38.
void mouse_report(Kd kd, u64 slot, u64 buttons, i64 x, i64 y, i64 wheel, bool has_wheel) {
    u64 dx = klemme8(x), dy = klemme8(-y);
    u64 st = (buttons & 7) | 0x08 | ((dx & 0x80) != 0 ? 0x10 : 0) | ((dy & 0x80) != 0 ? 0x20 : 0);
    u64 wb = wheel == 0 ? 0 : wheel > 0 ? 0x0F : 1;
    pointer_packet(kd, st, dx, dy, wb, has_wheel);
    trace_mouse(kd, buttons, dx, dy, wb);
    if (x != 0 || y != 0) cadd(kd, c::moves);
    if (wb != 0) cadd(kd, c::wheels);
    // Stored for the edge checks in button(), show() and button_count().
    ds(kd, slot, BUTTONS, buttons & 0xFF);
}

// Each tip field (page 0x0D usage 0x42) opens a contact, and the ID and X/Y fields that follow
// attach to the newest one; usage 0x54 gives a count. The first touching contact is tracked. If
// its ID and the finger count match the last report, its movement is sent: one finger moves the
// pointer, two or more scroll. Otherwise it re-anchors. Always returns 1.
u64 pad(Kd kd, u64 slot, u64 rid, u64 data) {
    struct Contact {
        u64 tip, id, x, y;
    } con[CONTACTS] = {};
    u64 open = 0, buttons = 0, xr = 0, yr = 0, count = 0;
    bool have_count = false;
    u64 n = hidrep::fields(kd, slot);
    for (u64 i = 0; i < n; ++i) {
        if (hidrep::f_kind(kd, slot, i) != hidrep::INPUT || hidrep::f_rid(kd, slot, i) != rid) continue;
        if ((hidrep::f_flags(kd, slot, i) & 1) != 0) continue;
        u64 page = hidrep::f_page(kd, slot, i), o = hidrep::f_bitoff(kd, slot, i), sz = hidrep::f_bitsz(kd, slot, i),
            cnt = hidrep::f_count(kd, slot, i), u = hidrep::f_usage(kd, slot, i);
        if (page == 0x0D && u == 0x42) {
            // Tips past CONTACTS are ignored, as are IDs and coordinates seen before any tip.
            if (open < CONTACTS) con[open++].tip = bits(data, o, sz);
        } else if (page == 0x0D && u == 0x51) {
            if (open > 0) con[open - 1].id = bits(data, o, sz);
        } else if (page == 0x0D && u == 0x54) {
            count = bits(data, o, sz);
            have_count = true;
        } else if (page == 0x01) {
            for (u64 j = 0; j < cnt; ++j) {
                if (open == 0) break;
                u64 usage = u + j, v = bits(data, o + j * sz, sz);
                if (usage == 0x30) {
                    con[open - 1].x = v;
                    xr = hidrep::f_lmax(kd, slot, i);
                } else if (usage == 0x31) {
                    con[open - 1].y = v;
                    yr = hidrep::f_lmax(kd, slot, i);
                }
            }
        } else if (page == 0x09) {
            for (u64 j = 0; j < cnt; ++j) {
                u64 k = u + j;
                if (bits(data, o + j * sz, sz) != 0 && k >= 1 && k <= 8) buttons |= 1ull << (k - 1);
            }
        }
    }
    // A reported count below the number of contacts found trims the list; a larger one is ignored.
    u64 m = have_count && count < open ? count : open;
    u64 fingers = 0;
    for (u64 i = 0; i < m; ++i)
        if (con[i].tip != 0) ++fingers;
    cs(kd, c::pad_fingers, fingers);
    if (fingers > 0) cadd(kd, c::touches);
    // Derived once after reset_dev, from the first report with an X range, so that the range spans
    // about 1024 by 768 steps, never below 1. Example: xr 3000 gives DIV_X 2.
    if (xr != 0 && dg(kd, slot, DIV_X) == 0) {
        ds(kd, slot, DIV_X, xr / 1024 == 0 ? 1 : xr / 1024);
        ds(kd, slot, DIV_Y, yr / 768 == 0 ? 1 : yr / 768);
    }
    // Lifting every finger ends tracking and clears scrolling, so the next touch re-anchors
    // instead of jumping; button changes are still sent.
    if (fingers == 0) {
        ds(kd, slot, TRACKING, 0);
        ds(kd, slot, SCROLL, 0);
        button(kd, slot, buttons);
        ds(kd, slot, FINGERS, 0);
        return 1;
    }
    u64 t = 0;
    while (con[t].tip == 0) ++t;
    // Adding or lifting a finger changes the count and so re-anchors instead of producing a jump.
    if (dg(kd, slot, TRACKING) == 1 && dg(kd, slot, TRACK_ID) == con[t].id && dg(kd, slot, FINGERS) == fingers) {
        i64 dx = static_cast<i64>(con[t].x) - static_cast<i64>(dg(kd, slot, ANCHOR_X));
        i64 dy = static_cast<i64>(con[t].y) - static_cast<i64>(dg(kd, slot, ANCHOR_Y));
        ds(kd, slot, ANCHOR_X, con[t].x);
        ds(kd, slot, ANCHOR_Y, con[t].y);
        if (fingers >= 2)
            rollen(kd, slot, dy, buttons);
        else
            show(kd, slot, dx, dy, buttons);
        return 1;
    }
    // A new or changed touch only records its anchor and resets scrolling; no motion is sent.
    ds(kd, slot, ANCHOR_X, con[t].x);
    ds(kd, slot, ANCHOR_Y, con[t].y);
    ds(kd, slot, TRACK_ID, con[t].id);
    ds(kd, slot, TRACKING, 1);
    ds(kd, slot, FINGERS, fingers);
    ds(kd, slot, SCROLL, 0);
    button(kd, slot, buttons);
    return 1;
}

// Also clears the divisors, so the next pad report derives them again.
void reset_dev(Kd kd, u64 slot) {
    if (slot >= SLOTS) return;
    for (u64 w = 0; w < DEV_WORDS; ++w) ds(kd, slot, w, 0);
}

// Clears every slot's record; the counters are untouched.
void stage(Kd kd) {
    for (u64 s = 0; s < SLOTS; ++s) reset_dev(kd, s);
}

bool is_down(Kd kd, u64 slot, u64 usage) { return map_get(kd, slot, HELD_MAP, usage); }

// Scans all 256 bits of HELD_MAP.
u64 down_count(Kd kd, u64 slot) {
    u64 n = 0;
    for (u64 u = 0; u < 256; ++u)
        if (is_down(kd, slot, u)) ++n;
    return n;
}

void set_trace(Kd kd, bool on) { cs(kd, c::trace, on ? 1 : 0); }
// Tracing is on only when the trace counter holds exactly 1.
bool spur_an(Kd kd) { return counter(kd, c::trace) == 1; }

void say(Kd kd) {
    const struct {
        const char* name;
        u64 word;
    } items[] = {{"hidin: ta=", c::keys},        {" lo=", c::releases},     {" bew=", c::moves},
                 {" rad=", c::wheels},           {" tasten=", c::touches},  {" weg=", c::drops},
                 {" ber=", c::reports},          {" ueber=", c::overruns},  {" finger=", c::pad_fingers},
                 {" rollen=", c::pad_scrolls},   {" klick=", c::pad_clicks}};
    for (const auto& it : items) {
        serial::puts(it.name);
        serial::dec(counter(kd, it.word));
    }
    serial::nl();
}

// Replays the canned reports with tracing on and prints each result. The descriptor is loaded,
// parsed into SLOT_TEST and the record reset only when it differs from the previous one's, so
// consecutive reports of one descriptor share key and touch state.
void wiedergabe(Kd kd) {
    constexpr u64 T = hidrep::SLOT_TEST;
    set_trace(kd, true);
    // Starts at hidtest::count(), so the first report loads its descriptor unless bdesc returns
    // that same value.
    u64 loaded = hidtest::count();
    u64 buf = kd + layout::HID_REPLAY;
    for (u64 i = 0; i < hidtest::bcount(); ++i) {
        u64 d = hidtest::bdesc(i);
        if (d != loaded) {
            u64 n = hidtest::load(d, hidrep::raw_of(kd, T));
            hidrep::parse(kd, T, hidrep::raw_of(kd, T), n);
            reset_dev(kd, T);
            loaded = d;
        }
        u64 len = hidtest::bload(i, buf);
        u64 r = report(kd, T, buf, len);
        serial::puts("hidb: nr=");
        serial::dec(i);
        serial::puts(" desc=");
        serial::dec(d);
        serial::puts(" ok=");
        serial::dec(r);
        serial::nl();
    }
    set_trace(kd, false);
    serial::puts("hidin: ende n=");
    serial::dec(hidtest::bcount());
    serial::nl();
    say(kd);
}

namespace {

// Average cycles per operation, then nanoseconds as per * 1000000 / khz. Example: 500 cycles at
// 2000000 kHz gives 250 ns. A zero rate prints 0 ns.
void melde1(const char* label, u64 cycles, u64 khz, u64 n) {
    u64 per = cycles / n;
    u64 ns = khz == 0 ? 0 : per * 1000000 / khz;
    serial::puts(label);
    serial::puts(" zyk=");
    serial::dec(per);
    serial::puts(" ns=");
    serial::dec(ns);
    serial::nl();
}

// Loads, parses and resets a slot the same way wiedergabe does.
void load_into(Kd kd, u64 desc, u64 slot) {
    u64 n = hidtest::load(desc, hidrep::raw_of(kd, slot));
    hidrep::parse(kd, slot, hidrep::raw_of(kd, slot), n);
    reset_dev(kd, slot);
}

}  // namespace

// Times five input paths over ROUNDS iterations each: codes straight into kbd::on_code, boot
// keyboard reports, and generic reports for three test descriptors. Each keyboard loop sends a
// press and a release per round, so it divides by 2 * ROUNDS; the touch-pad loop sends one report
// per round.
void latenz(Kd kd) {
    constexpr u64 T0 = hidrep::SLOT_TEST;
    u64 khz = time_::khz(kd);
    // Calibrates only if the TSC rate is not yet known.
    if (khz == 0) {
        time_::calibrate(kd);
        khz = time_::khz(kd);
    }
    serial::puts("hidlat: n=");
    serial::dec(ROUNDS);
    serial::puts(" zyk=");
    serial::dec(khz);
    serial::nl();
    u64 buf = kd + layout::HID_REPLAY;
    // Clears the first n bytes of the replay buffer before a path writes its report there.
    auto zero = [&](u64 n) {
        for (u64 i = 0; i < n; ++i) kstate::set8(buf + i, 0);
    };
    u64 t = time_::tsc();
    for (u64 r = 0; r < ROUNDS; ++r) {
        kbd::on_code(kd, 0x2A);
        kbd::on_code(kd, 0xAA);
    }
    melde1("hidlat: ps2 ", time_::tsc() - t, khz, 2 * ROUNDS);

    reset_dev(kd, T0);
    zero(8);
    t = time_::tsc();
    for (u64 r = 0; r < ROUNDS; ++r) {
        // Bit 1 of boot byte 0 presses usage 0xE1; clearing it releases that usage.
        kstate::set8(buf, 0x02);
        kbd_report_boot(kd, T0, buf);
        kstate::set8(buf, 0);
        kbd_report_boot(kd, T0, buf);
    }
    melde1("hidlat: usb-boot ", time_::tsc() - t, khz, 2 * ROUNDS);

    load_into(kd, 0, T0);
    t = time_::tsc();
    for (u64 r = 0; r < ROUNDS; ++r) {
        kstate::set8(buf, 0x02);
        report(kd, T0, buf, 8);
        kstate::set8(buf, 0);
        report(kd, T0, buf, 8);
    }
    melde1("hidlat: usb-gen ", time_::tsc() - t, khz, 2 * ROUNDS);

    zero(20);
    // Byte 0 stays 2 for the whole loop while byte 1 toggles.
    kstate::set8(buf, 2);
    load_into(kd, 5, T0 + 1);
    t = time_::tsc();
    for (u64 r = 0; r < ROUNDS; ++r) {
        kstate::set8(buf + 1, 0x02);
        report(kd, T0 + 1, buf, 17);
        kstate::set8(buf + 1, 0);
        report(kd, T0 + 1, buf, 17);
    }
    melde1("hidlat: i2c-soft ", time_::tsc() - t, khz, 2 * ROUNDS);

    zero(32);
    kstate::set8(buf, 1);
    kstate::set8(buf + 1, 0x13);
    kstate::set8(buf + 26, 1);
    load_into(kd, 3, T0 + 2);
    t = time_::tsc();
    for (u64 r = 0; r < ROUNDS; ++r) {
        // Byte 2 changes each round, so successive reports are not identical.
        kstate::set8(buf + 2, r % 256);
        report(kd, T0 + 2, buf, 29);
    }
    melde1("hidlat: touchpad ", time_::tsc() - t, khz, ROUNDS);
    say(kd);
}

// Counts passing checks of the bit readers, teile, klemme8 and the scan-code tables; 16 means all
// passed. The local array is read through its address by bits().
u64 selftest(Kd) {
    const u8 bytes[4] = {0xA5, 0x3C, 0xFF, 0x00};
    u64 a = reinterpret_cast<u64>(bytes);
    u64 n = 0;
    n += bits(a, 0, 8) == 0xA5;
    n += bits(a, 0, 1) == 1;
    n += bits(a, 1, 1) == 0;
    n += bits(a, 4, 8) == 0xCA;
    n += bits(a, 8, 4) == 0x0C;
    n += sbits(a, 16, 8) == -1;
    // The first byte read as a signed 8-bit field is -91, not 0xA5.
    n += sbits(a, 0, 8) == -91;
    n += (-5 < 0 ? 5 : -5) == 5;
    n += 3 - 5 == -2;
    n += -2 + 5 == 3;
    n += teile(-7, 2) == -3;
    n += klemme8(-200) == 0x81;
    n += klemme8(-3) == 0xFD;
    n += klemme8(300) == 0x7F;
    n += scancode(0xE3) == 0x5B && is_ext(0xE3);
    n += scancode(0xE1) == 0x2A && !is_ext(0xE1);
    return n;
}

}  // namespace hidin
