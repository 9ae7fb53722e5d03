// The display-setting calls: 1810 reads the display and mode state, 1811
// changes a setting (root of the host only), 1812 copies the maker or
// model text of the monitor's EDID out.
#include "kernel/gfx/dispsave.hpp"
#include "kernel/gfx/fb.hpp"
#include "kernel/gfx/vmode.hpp"
#include "kernel/lib/errno.hpp"
#include "kernel/sys/guicalls.hpp"
#include "kernel/sys/sys.hpp"

namespace sysgui {

namespace {

u64 neg(u64 e) { return errno_::neg(e); }
// Asking for item 47 returns 47 itself, so a caller learns how many numbered items there are (0 to
// 46).
constexpr u64 ITEMS = 47;
// Items from 1000 up read the mode list by index: item 1003 reads entry 3.
constexpr u64 LIST_ITEMS = 1000;

// The whole framebuffer is marked dirty before the flush, so a changed rotation, scale or colour
// setting shows on every pixel at once.
void repaint(Kd kd) {
    fb::dirty_all(kd);
    fb::flush(kd);
}

// The fb setters return 0 to refuse a value; a refusal becomes -EINVAL and skips the repaint.
u64 done_or_inval(Kd kd, u64 ok) {
    if (ok == 0) return neg(errno_::einval);
    repaint(kd);
    return 0;
}

}  // namespace

// Several mode-service codes share one errno, and any code not listed here becomes -EIO.
u64 disp_rc(u64 code) {
    switch (code) {
    case vmode::E_OK: return 0;
    case vmode::E_NOT_READY: return neg(errno_::enodev);
    case vmode::E_NOT_LISTED:
    case vmode::E_DEPTH: return neg(errno_::einval);
    case vmode::E_NO_MEMORY: return neg(errno_::enomem);
    case vmode::E_VRAM:
    case vmode::E_MAPLIMIT: return neg(errno_::enospc);
    default: return neg(errno_::eio);
    }
}

// Item 0 is answered even before the mode service is ready, so a caller can test readiness; every
// other item except the count then needs it and otherwise gets -ENODEV.
u64 do_dispget(Kd kd, u64 item) {
    if (item == ITEMS) return ITEMS;
    if (item == 0) return vmode::ready(kd) ? 1 : 0;
    if (!vmode::ready(kd)) return neg(errno_::enodev);
    const vmode::State& v = vmode::st(kd);
    const fb::State& f = fb::st(kd);
    if (item >= LIST_ITEMS) {
        u64 i = item - LIST_ITEMS;
        // The index must lie below both the listed count and the list's capacity.
        return i < v.count && i < vmode::LIST_CAP ? v.list[i] : neg(errno_::einval);
    }
    switch (item) {
    case 1: return v.count;
    case 2: return v.vram;
    case 3: return v.depths;
    case 4: return v.map_limit;
    case 5: return v.edid_valid != 0 ? 1 : 0;
    case 6: return v.edid_status;
    case 7: return v.edid_valid != 0 ? v.native_w : 0;
    case 8: return v.edid_valid != 0 ? v.native_h : 0;
    case 9: return vmode::current(kd);
    case 10: return fb::panel_w(kd);
    case 11: return fb::panel_h(kd);
    case 12: return fb::width(kd);
    case 13: return fb::height(kd);
    case 14: return f.rotation;
    case 15: return f.scale;
    case 16: return v.brightness;
    case 17: return v.contrast;
    case 18: return v.gamma;
    case 19: return f.saturation;
    case 20: return v.pending != 0 ? 1 : 0;
    case 21: return vmode::remaining(kd);
    case 22: return v.switches;
    case 23: return v.fails;
    case 24: return v.reverts;
    case 25: return v.confirms;
    case 26: return f.presents;
    case 27: return v.probed;
    case 28: return v.refused;
    case 29: return v.toobig + v.unmappable;
    case 30: return fb::panel_pitch(kd);
    case 31: return fb::bpp(kd);
    case 33: return v.cust_why;
    case 34: return v.cust_num;
    case 35: return v.customs;
    case 36: return 320;
    case 37: return 200;
    case 38: return 8192;
    case 39: return 8192;
    case 40: return v.save_found != 0 ? 1 : 0;
    case 41: return v.save_w;
    case 42: return v.save_h;
    case 43: return v.save_bpp;
    case 44: return v.save_try;
    case 45: return v.save_why;
    case 46: return v.save_applied != 0 ? 1 : 0;
    default: return neg(errno_::einval);
    }
}

u64 disp_picture(Kd kd, u64 b, u64 c, u64 g) {
    if (vmode::set_picture(kd, b, c, g) == 0) return neg(errno_::einval);
    // All three values at 100 switch the lookup table off (address 0); any other mix points the
    // framebuffer at the mode service's table.
    fb::set_lut(kd, b == 100 && c == 100 && g == 100 ? 0 : vmode::lut_addr(kd));
    repaint(kd);
    return 0;
}

namespace {

// The remembered mode is what the panel shows now.
u64 remember_now(Kd kd) { return dispsave::remember(kd, fb::panel_w(kd), fb::panel_h(kd), fb::bpp(kd)); }

}  // namespace

u64 do_dispset(Kd kd, u64 task, u64 item, u64 a1) {
    if (!vmode::ready(kd)) return neg(errno_::enodev);
    if (!host_root(kd, task)) return neg(errno_::eperm);
    // The state is read after the poll, so items 3 to 5 keep the other two picture values as they
    // stand after it.
    vmode::poll(kd);
    const vmode::State& v = vmode::st(kd);
    // Two packings of a1: items 0 and 10 take width from bits 16-31 and height from bits 0-15
    // (0x04000300 gives 1024 x 768); items 11 and 12 take width from bits 32-47, height from 16-31
    // and depth from 0-15.
    u64 w16 = a1 >> 16 & 0xFFFF, h16 = a1 & 0xFFFF;
    u64 w32 = a1 >> 32 & 0xFFFF, h32 = a1 >> 16 & 0xFFFF, d32 = a1 & 0xFFFF;
    switch (item) {
    // A mode set through this item always asks for 32 bits per pixel.
    case 0: return disp_rc(vmode::set_mode(kd, w16, h16, 32));
    case 1: return done_or_inval(kd, fb::set_rotation(kd, a1));
    case 2: return done_or_inval(kd, fb::set_scale(kd, a1));
    // Items 3 to 5 each change one picture value and pass the current other two unchanged.
    case 3: return disp_picture(kd, a1, v.contrast, v.gamma);
    case 4: return disp_picture(kd, v.brightness, a1, v.gamma);
    case 5: return disp_picture(kd, v.brightness, v.contrast, a1);
    case 6: return done_or_inval(kd, fb::set_saturation(kd, a1));
    case 7:
        // A confirmed mode that cannot be kept across a restart is said so.
        vmode::confirm(kd);
        return remember_now(kd) != 0 ? 0 : neg(errno_::eio);
    case 8: vmode::revert(kd); return 0;
    case 9: return vmode::probe(kd);
    case 10: return done_or_inval(kd, fb::set_logical(kd, w16, h16));
    case 11: return disp_rc(vmode::set_custom(kd, w32, h32, d32));
    case 12: {
        u64 why = vmode::check_custom(kd, w32, h32, d32);
        // A zero reason means the custom mode would be accepted; any other reason is turned into a
        // mode code and then an errno.
        return why == 0 ? 0 : disp_rc(vmode::why_to_e(why));
    }
    case 13: return remember_now(kd) != 0 ? 0 : neg(errno_::eio);
    default: return neg(errno_::einval);
    }
}

u64 edid_text(Kd kd, u64 which, u8* out) {
    if (which == 0) {
        // The maker text is always three bytes, whatever the mode service returns for them.
        for (u64 i = 0; i < 3; ++i) out[i] = static_cast<u8>(vmode::vendor_at(kd, i));
        return 3;
    }
    u64 n = 0;
    // The model text stops at 13 bytes or at the first byte outside printable ASCII, so out keeps
    // a zero after it.
    for (; n < 13; ++n) {
        u64 c = vmode::model_at(kd, n);
        if (c < 0x20 || c > 0x7E) break;
        out[n] = static_cast<u8>(c);
    }
    return n;
}

u64 do_dispstr(Kd kd, u64 task, u64 which, u64 buf, u64 size) {
    if (!vmode::ready(kd) || !vmode::edid_ok(kd)) return neg(errno_::enodev);
    if (which > 1) return neg(errno_::einval);
    u8 text[16] = {};
    u64 n = edid_text(kd, which, text);
    // The buffer must hold the text and its terminating zero: a 13-byte model needs size 14.
    if (size < n + 1) return neg(errno_::einval);
    if (!sys::copy_out(kd, task, buf, reinterpret_cast<u64>(text), n + 1)) return neg(errno_::efault);
    return n;
}

u64 disp_call(Kd kd, u64 task, u64 nr, u64 a0, u64 a1, u64 a2) {
    switch (nr) {
    case 1810: return do_dispget(kd, a0);
    case 1811: return do_dispset(kd, task, a0, a1);
    // Any number other than 1810 and 1811 reaches the EDID text call.
    default: return do_dispstr(kd, task, a0, a1, a2);
    }
}

}  // namespace sysgui
