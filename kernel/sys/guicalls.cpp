// The window calls and the plug-in and desk calls. Every call runs in the
// caller's system call with interrupts off and holds the window manager's
// input lock throughout, so the window table, the event rings and the
// plug-in registry do not change under it from another CPU; terminal text
// takes it in steps, and a new or larger window's buffers are painted
// outside it. User bytes pass
// through the calling CPU's staging record: the window manager and the
// registry only ever see kernel copies.
#include "kernel/sys/guicalls.hpp"

#include "kernel/arch/cpu.hpp"
#include "kernel/desk/session.hpp"
#include "kernel/ipc/cap.hpp"
#include "kernel/ipc/perm.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/net/netview.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sys/sys.hpp"
#include "kernel/time/time.hpp"
#include "kernel/wm/wm.hpp"
#include "kernel/wm/wm_plug.hpp"
#include "kernel/wm/wm_tile.hpp"
#include "kernel/sched/shares.hpp"

namespace sysgui {

namespace {

namespace gs = layout::gstage;

u64 lo16(u64 v) { return v & 0xFFFF; }
u64 hi16(u64 v) { return (v >> 16) & 0xFFFF; }

void clear(u64 at, u64 n) {
    for (u64 i = 0; i < n; ++i) kstate::set8(at + i, 0);
}

// The composed frame goes to the screen at once: the calls that compose
// promise a painted result when they return.
void compose_now(Kd kd) {
    if (wm::compose(kd) != 0) wm::present(kd);
}

// A change that reaches beyond the caller's own windows: euid 0 outside
// every container.
bool root(Kd kd, u64 task) { return perm::host_root(kd, task); }

// The oldest event of a ring goes to user memory before it leaves the ring:
// a destination that cannot take it leaves the event where it was. The
// record is copied from the entry at `entry`; take() removes it afterwards.
template <typename Take>
u64 hand_out(Kd kd, u64 task, u64 dst, u64 entry, Take take) {
    u64 rec = stage(kd) + gs::event;
    if (!proc::user_writable(kd, task, dst, EVENT_BYTES)) return e::arg;
    kstate::set(rec, 0, kstate::get(entry, 0));
    kstate::set(rec, 8, kstate::get(entry, 8));
    if (!sys::copy_out(kd, task, dst, rec, EVENT_BYTES)) return e::arg;
    take();
    return 1;
}

// ---- Windows ----

// Windows one process may hold at once, so no program takes the whole table.
constexpr u64 WINDOWS_PER_TASK = 8;

u64 windows_of(Kd kd, u64 task) {
    u64 n = 0;
    for (u64 s = 0; s < wm::SLOTS; ++s) n += wm::valid(kd, s) && wm::win_owner(kd, s) == task ? 1 : 0;
    return n;
}

// A user other than the seat owner holds at most its share of the windows
// (the declaration in shares.hpp, which leaves slots free for the seat
// owner) with USER_FRAMES frames of buffers between them.
constexpr u64 USER_FRAMES = 16384;
static_assert(shares::size_of(shares::T::windows) == wm::SLOTS);

// Whether the task may hold a window of w x h pixels, in place of the one in
// slot `instead` (wm::NONE: a new window).
// A user is its share key (sched::share_key): a container's windows count
// together, and the host's root, like the seat owner, has no share.
bool window_share_left(Kd kd, u64 task, u64 w, u64 h, u64 instead) {
    if (session::seat_owner(kd, task)) return true;
    u64 key = sched::share_key(kd, task), mine = 0, used = 0, frames = (w * h * 4 + 4095) / 4096;
    if (key == sched::NO_SHARE) return true;
    for (u64 s = 0; s < wm::SLOTS; ++s) {
        if (!wm::valid(kd, s)) continue;
        ++used;
        u64 owner = wm::win_owner(kd, s);
        if (s == instead || owner == 0 || owner >= sched::SLOTS || sched::share_key(kd, owner) != key) continue;
        ++mine;
        frames += wm::win(kd, s).pixel_bytes / 4096;
    }
    if (frames > USER_FRAMES) return false;
    return instead != wm::NONE || sched::share_admits(key, mine, wm::SLOTS - used, shares::T::windows);
}

// Whether the task may have one more window of w x h pixels; the caller
// holds the input lock.
bool may_create(Kd kd, u64 task, u64 w, u64 h) {
    return windows_of(kd, task) < WINDOWS_PER_TASK && window_share_left(kd, task, w, h, wm::NONE);
}

// The title and the shares are checked under the lock; the buffers are got
// and painted with the lock let go (their work grows with the size the
// caller asks for), and the window goes in the table under the lock again,
// the shares checked once more as another call may have taken them meanwhile.
u64 create(Kd kd, u64 task, u64 pos, u64 size, u64 title, u64 kind) {
    u8 name[wm::TITLE_LEN];
    u64 w = hi16(size), h = lo16(size);
    {
        wm::InputLock lock(kd);
        u64 buf = stage(kd) + gs::title;
        clear(buf, wm::TITLE_LEN);
        // One byte at a time: a title may end on the last byte of a page that
        // has no mapped page behind it.
        for (u64 i = 0; title != 0 && i < wm::TITLE_LEN - 1; ++i) {
            u64 a = title + i;
            if (a < title || !proc::user_ok(kd, task, a, 1)) return e::arg;
            u8 b = 0;
            if (!sys::copy_in(kd, task, reinterpret_cast<u64>(&b), a, 1)) return e::arg;
            kstate::set8(buf + i, b);
            if (b == 0) break;
        }
        for (u64 i = 0; i < wm::TITLE_LEN; ++i) name[i] = static_cast<u8>(kstate::get8(buf + i));
        if (!may_create(kd, task, w, h)) return e::full;
    }
    wm::Fresh f{};
    if (wm::prepare(kd, task, w, h, kind & 1, f) == 0) return e::full;
    wm::InputLock lock(kd);
    u64 slot = wm::NONE;
    if (may_create(kd, task, w, h))
        slot = wm::create_from(kd, task, static_cast<i64>(hi16(pos)), static_cast<i64>(lo16(pos)), kind & 1,
                               reinterpret_cast<u64>(name), f);
    if (slot == wm::NONE) {
        wm::unprepare(kd, f);
        return e::full;
    }
    u64 hnd = cap::insert(kd, task, cap::KIND_WINDOW, WIN_RIGHTS, slot | wm::win_id(kd, slot) << 8);
    if (hnd == 0) {
        wm::destroy(kd, slot);
        return e::full;
    }
    wm::open_anim(kd, slot);
    return hnd;
}

// Text bytes for 2102 and 2108: at most 256, staged; the length, or ~0.
u64 stage_text(Kd kd, u64 task, u64 src, u64 n) {
    if (n > TEXT_MAX) n = TEXT_MAX;
    if (!proc::user_ok(kd, task, src, n)) return ~0ull;
    if (!sys::copy_in(kd, task, stage(kd) + gs::text, src, n)) return ~0ull;
    return n;
}

u64 info(Kd kd, u64 slot, u64 item) {
    switch (item) {
    case 0: return wm::win_w(kd, slot);
    case 1: return wm::win_h(kd, slot);
    case 2: return static_cast<u64>(wm::win_x(kd, slot));
    case 3: return static_cast<u64>(wm::win_y(kd, slot));
    case 4: return wm::win_id(kd, slot);
    case 5: return wm::ev_waiting(kd, slot);
    case 6: return wm::win_kind(kd, slot) == 1 ? wm::term_cols(kd, slot) : 0;
    case 7: return wm::win_kind(kd, slot) == 1 ? wm::term_rows(kd, slot) : 0;
    case 8: return wm::focus(kd) == slot && !wm::win_hidden(kd, slot) ? 1 : 0;
    case 9: return wm::win_layer(kd, slot);
    case 10: return wm::win_hidden(kd, slot) ? 1 : 0;
    case 11: return wm::work_x(kd);
    case 12: return wm::work_y(kd);
    case 13: return wm::work_w(kd);
    case 14: return wm::work_h(kd);
    case 15: return wm::is_max(kd, slot) ? 1 : 0;
    case 16: return wm::inx(kd, slot);
    case 17: return wm::iny(kd, slot);
    case 18: return wm::tb_alpha_ist(kd);
    default: return e::arg;
    }
}

u64 set_item(Kd kd, u64 task, u64 slot, u64 item, u64 v) {
    switch (item) {
    case 0:
        if (v > 7) return e::arg;
        if (v >= 2 && !root(kd, task)) return e::right;
        wm::set_layer(kd, slot, v);
        break;
    case 1: wm::set_hidden(kd, slot, v != 0); break;
    case 2: wm::set_deco(kd, slot, v != 0); break;
    case 3:
        if (wm::maximize(kd, slot, v != 0 ? 1 : 0) == 0) return e::arg;
        break;
    case 4: wm::set_keys(kd, slot, v != 0 ? 1 : 0); return 0;
    default: return e::arg;
    }
    compose_now(kd);
    return 0;
}

u64 set_app(Kd kd, u64 task, u64 slot, u64 src, u64 n) {
    if (n == 0 || n > wm::APP_LEN) return e::arg;
    u64 buf = stage(kd) + gs::app;
    clear(buf, wm::APP_LEN);
    if (!sys::copy_in(kd, task, buf, src, n)) return e::arg;
    kstate::set8(buf + wm::APP_LEN - 1, 0);
    return wm::set_app(kd, slot, buf) != 0 ? 0 : e::arg;
}

void show(Kd kd, u64 slot) {
    wm::set_hidden(kd, slot, false);
    wm::raise_win(kd, slot);
    wm::set_focus(kd, slot);
}

u64 taskbar_op(Kd kd, u64 slot, u64 op) {
    switch (op) {
    case 0: show(kd, slot); break;
    case 1: wm::minimize_anim(kd, slot); break;
    case 2:
        if (wm::win_hidden(kd, slot)) show(kd, slot);
        else if (wm::win_layer(kd, slot) == 1 && wm::focus(kd) != slot) show(kd, slot);
        else wm::set_hidden(kd, slot, true);
        break;
    default: return e::arg;
    }
    compose_now(kd);
    return 0;
}

// The taskbar's own calls: 2111, 2114, 2115, 2127.
u64 taskbar_call(Kd kd, u64 task, u64 nr, u64 a0, u64 a1, u64 a2) {
    if (!taskbar_owner(kd, task)) return e::right;
    if (nr == 2114 || nr == 2115) {
        u64 ok = nr == 2114 ? wm::set_deco_colour(kd, a0, a1) : wm::set_form(kd, a0, a1);
        if (ok == 0) return e::arg;
        wm::damage_all(kd);
        return 0;
    }
    u64 slot = wm::by_id(kd, a0);
    if (slot == wm::NONE) return e::none;
    if (wm::win_layer(kd, slot) == 0) return e::right;
    if (nr == 2127) {
        wm::set_min_rect(kd, slot, a1 & 0xFFFFFFFF, a1 >> 32, a2 & 0xFFFFFFFF, a2 >> 32);
        return 0;
    }
    if (wm::win_owner(kd, slot) == task) return e::right;
    return taskbar_op(kd, slot, a1);
}

// The calls on a window capability, once the handle and the right were found good.
u64 on_window(Kd kd, u64 task, u64 nr, u64 slot, u64 a0, u64 a1, u64 a2, u64 a3, u64 a4) {
    switch (nr) {
    case 2101:
        wm::fill(kd, slot, hi16(a1), lo16(a1), hi16(a2), lo16(a2), a3 & 0xFFFFFFFF);
        return 0;
    case 2102: {
        u64 n = stage_text(kd, task, a2, a3);
        if (n == ~0ull) return e::arg;
        return static_cast<u64>(wm::text(kd, slot, wm::font_ui(kd), wm::px_ui(kd), static_cast<i64>(hi16(a1)),
                                         static_cast<i64>(lo16(a1)), stage(kd) + gs::text, n, a4 & 0xFFFFFFFF));
    }
    case 2103: {
        if (wm::ev_waiting(kd, slot) == 0) return 0;
        u64 at = wm::ev_at(kd, slot, wm::win(kd, slot).ev_read);
        return hand_out(kd, task, a1, at, [&] { wm::ev_pop(kd, slot, stage(kd) + gs::event); });
    }
    case 2104: return info(kd, slot, a1);
    case 2105:
        wm::damage_win(kd, slot);
        compose_now(kd);
        return 0;
    case 2106: wm::move_win(kd, slot, static_cast<i64>(hi16(a1)), static_cast<i64>(lo16(a1))); return 0;
    case 2107:
        wm::destroy(kd, slot);
        cap::close(kd, task, a0);
        return 0;
    case 2109: return set_item(kd, task, slot, a1, a2);
    case 2112:
        if (!root(kd, task)) return e::right;
        if (wm::set_strut(kd, slot, a1, a2) == 0) return e::arg;
        compose_now(kd);
        return 0;
    case 2116: return set_app(kd, task, slot, a1, a2);
    default: return e::arg;
    }
}

u64 right_of(u64 nr) {
    switch (nr) {
    case 2103: return R_EVENTS;
    case 2101:
    case 2102:
    case 2105:
    case 2108: return R_DRAW;
    case 2104: return 0;
    default: return R_MANAGE;
    }
}

// ---- Plug-ins and desks ----

u64 do_plugreg(Kd kd, u64 task, u64 abi, u64 name, u64 mask, u64 deadline) {
    u64 buf = stage(kd) + gs::reg_name;
    clear(buf, wmplug::NAME_LEN);
    // Exactly 15 bytes: the name comes in a zero-padded field.
    if (name != 0 && !sys::copy_in(kd, task, buf, name, wmplug::NAME_LEN - 1)) return e::arg;
    u64 s = wmplug::reg(kd, task, abi, buf, mask, deadline);
    if (s < wmplug::SLOTS) return s;
    return abi == 1 ? e::full : e::not_ready;
}

u64 do_pluggrant(Kd kd, u64 task, u64 name, u64 word, u64 uid) {
    if (!root(kd, task)) return e::right;
    u64 buf = stage(kd) + gs::grant_name;
    clear(buf, wmplug::NAME_LEN);
    if (name == 0 || !sys::copy_in(kd, task, buf, name, wmplug::NAME_LEN - 1)) return e::arg;
    if (wmplug::grant(kd, buf, uid, word) == 0) return e::full;
    for (u64 s = 0; s < wmplug::SLOTS; ++s) {
        if (!wmplug::valid(kd, s) || wmplug::owner_key(kd, s) != perm::owner_key(perm::Owner{uid, 0})) continue;
        if (!namen_gleich(wmplug::name_at(kd, s), buf)) continue;
        if ((word & 0xFFFFFFFF) != 0) wmplug::set_rights(kd, s, word & wmplug::RIGHTS_MASK);
        else wmplug::unreg(kd, s, wmplug::WHY_WITHDRAWN);
    }
    return 0;
}

u64 name_word(Kd kd, u64 s) {
    u64 v = 0, at = wmplug::name_at(kd, s);
    for (u64 i = 0; i < 8; ++i) v |= kstate::get8(at + i) << (8 * i);
    return v;
}

u64 do_pluginfo(Kd kd, u64 task, u64 s, u64 item) {
    switch (item) {
    case 1: return wmplug::SLOTS;
    case 2: return wmplug::plugs(kd);
    case 3: return wmplug::slot_of(kd, task);
    case 10: return wmplug::events_in(kd);
    case 11: return wmplug::events_out(kd);
    case 12: return wmplug::kicks(kd);
    case 13: return wmplug::denials(kd);
    case 14: return wmplug::frist(kd);
    case 15: return wmplug::desk_cur(kd);
    case 18: return wm::frame_no(kd);
    case 19: return wm::frame_us_n(kd) == 0 ? 0 : wm::frame_us_sum(kd) / wm::frame_us_n(kd);
    case 22: return wm::work_x(kd);
    case 23: return wm::work_y(kd);
    case 24: return wm::work_w(kd);
    case 25: return wm::work_h(kd);
    case 26: return wm::frame_us_sum(kd);
    case 27: return wm::frame_us_n(kd);
    default: break;
    }
    if (s >= wmplug::SLOTS) return e::arg;
    if (item == 9) return wmplug::grund_at(kd, s);
    if (item == 4) return wmplug::valid(kd, s) ? 1 : 0;
    if (!wmplug::valid(kd, s)) return e::none;
    switch (item) {
    case 5: return wmplug::rights_at(kd, s);
    case 6: return wmplug::mask_at(kd, s);
    case 7: return wmplug::pending(kd, s);
    case 8: return wmplug::lost_at(kd, s);
    case 16: return name_word(kd, s);
    case 17: return wmplug::bar_len(kd, s);
    case 20: return wmplug::frist_at(kd, s);
    case 21: return wmplug::denys_at(kd, s);
    default: return e::arg;
    }
}

u64 plug_resize(Kd kd, u64 task, u64 id, u64 size);

// Every action but a resize (plug_resize, which takes the lock itself).
u64 do_plugact(Kd kd, u64 s, u64 action, u64 id, u64 v) {
    u64 need = action == 5 ? wmplug::R_GIVE_FOCUS : wmplug::R_ACT;
    if ((wmplug::rights_at(kd, s) & need) == 0) {
        wmplug::deny(kd, s);
        return e::right;
    }
    if (action == 7) {
        wmplug::desk_go(kd, v);
        desk_anwenden(kd);
        return 0;
    }
    u64 w = wm::by_id(kd, id);
    if (w == wm::NONE) return e::none;
    switch (action) {
    case 1: wm::move_win(kd, w, static_cast<i64>(hi16(v)), static_cast<i64>(lo16(v))); return 0;
    case 3:
        if (v >= 8) return e::arg;
        wm::set_layer(kd, w, v);
        return 0;
    case 4:
        if (v == 0) wm::tile_take(kd, w);
        else wm::tile_release(kd, w);
        return 0;
    case 5: wm::set_focus(kd, w); return 0;
    case 6:
        if (wmplug::desk_set(kd, id, v) == 0) return e::full;
        desk_anwenden(kd);
        return 0;
    default: return e::arg;
    }
}

u64 plug_pop(Kd kd, u64 task, u64 s, u64 dst) {
    if (wmplug::pending(kd, s) == 0) {
        wmplug::pop(kd, s, stage(kd) + gs::plug_event);  // an empty poll still counts as one
        return 0;
    }
    u64 at = wmplug::evat(kd, s, wmplug::pg(kd, s, wmplug::f::read));
    return hand_out(kd, task, dst, at, [&] { wmplug::pop(kd, s, stage(kd) + gs::plug_event); });
}

u64 bar_text(Kd kd, u64 task, u64 s, u64 src, u64 len) {
    if (len > wmplug::BAR_MAX) len = wmplug::BAR_MAX;
    u64 buf = stage(kd) + gs::bar;
    if (len != 0 && !sys::copy_in(kd, task, buf, src, len)) return e::arg;
    bool same = wmplug::bar_same(kd, s, buf, len);
    if (wmplug::bar_set(kd, s, buf, len) == 0) return e::right;
    if (!same) damage_bar(kd);
    return 0;
}

u64 bar_read(Kd kd, u64 task, u64 s, u64 dst, u64 cap) {
    if (!taskbar_owner(kd, task)) return e::right;
    if (!wmplug::valid(kd, s)) return e::none;
    u64 n = wmplug::bar_len(kd, s);
    if (cap < n) n = cap;
    if (n != 0 && !sys::copy_out(kd, task, dst, wmplug::bar_ptr(kd, s), n)) return e::arg;
    return n;
}

}  // namespace

u64 stage(Kd kd) {
    u64 c = cpu::here(kd);
    if (c >= layout::CPU_MAX) c = 0;
    return kd + layout::GUICALL_STAGING + c * layout::GUICALL_STAGE_BYTES;
}

u64 win_of(Kd kd, u64 object) {
    u64 slot = object & 0xFF;
    if (slot >= wm::SLOTS || !wm::valid(kd, slot) || wm::win_id(kd, slot) != object >> 8) return wm::NONE;
    return slot;
}

bool darf_listen(Kd kd, u64 task) {
    if (taskbar_owner(kd, task)) return true;
    if (!wmplug::ready(kd)) return false;
    u64 s = wmplug::slot_of(kd, task);
    if (s >= wmplug::SLOTS || (wmplug::rights_at(kd, s) & wmplug::R_WINDOWS) == 0) return false;
    // Every plug-in may watch windows come and go; seeing what other
    // programs' windows hold takes a grant root made for this name and uid.
    u64 g = wmplug::grant_lookup(kd, wmplug::name_at(kd, s), wmplug::owner_key(kd, s));
    return g != wmplug::NO_GRANT && (kstate::get(wmplug::gat(kd, g), 0x10) & wmplug::R_WINDOWS) != 0;
}

void damage_bar(Kd kd) {
    bool any = false;
    for (u64 s = 0; s < wm::SLOTS; ++s) {
        if (!wm::valid(kd, s) || wm::win_strut_size(kd, s) == 0 || wm::win_hidden(kd, s)) continue;
        i64 x = wm::win_x(kd, s), y = wm::win_y(kd, s);
        wm::damage(kd, x, y, x + static_cast<i64>(wm::win_w(kd, s)), y + static_cast<i64>(wm::win_h(kd, s)));
        any = true;
    }
    if (!any) wm::damage_all(kd);
}

u64 wm_list(Kd kd, u64 task, u64 slot, u64 buf, u64 len) {
    if (!darf_listen(kd, task)) return e::right;
    if (slot >= wm::SLOTS || len < LIST_BYTES) return e::arg;
    u64 rec = stage(kd) + gs::list;
    clear(rec, LIST_BYTES);
    if (!wm::valid(kd, slot)) return sys::copy_out(kd, task, buf, rec, LIST_BYTES) ? 0 : e::arg;
    kstate::set(rec, 0, wm::win_id(kd, slot));
    kstate::set(rec, 8, static_cast<u64>(wm::win_x(kd, slot)));
    kstate::set(rec, 16, static_cast<u64>(wm::win_y(kd, slot)));
    kstate::set(rec, 24, wm::win_w(kd, slot));
    kstate::set(rec, 32, wm::win_h(kd, slot));
    kstate::set(rec, 40, wm::win_layer(kd, slot));
    kstate::set(rec, 48, (wm::win_hidden(kd, slot) ? 1 : 0) | (wm::win_deco(kd, slot) ? 0 : 2));
    kstate::set(rec, 56, wm::focus(kd) == slot ? 1 : 0);
    u64 title = wm::win_title(kd, slot), app = wm::win_app(kd, slot);
    for (u64 i = 0; i < 31; ++i) kstate::set8(rec + 64 + i, kstate::get8(title + i));
    u64 owner = wm::win_owner(kd, slot);
    kstate::set(rec, 96, owner < sched::SLOTS ? netview::view_of(kd, owner) : 0);
    for (u64 i = 0; i < 23; ++i) kstate::set8(rec + 104 + i, kstate::get8(app + i));
    return sys::copy_out(kd, task, buf, rec, LIST_BYTES) ? 1 : e::arg;
}

bool namen_gleich(u64 a, u64 b) {
    for (u64 i = 0; i < wmplug::NAME_LEN - 1; ++i) {
        u64 x = kstate::get8(a + i), y = kstate::get8(b + i);
        if (x != y) return false;
        if (x == 0) return true;
    }
    return true;
}

void desk_anwenden(Kd kd) {
    if (!wmplug::desk_dirty(kd)) return;
    wmplug::desk_clear(kd);
    u64 c = wmplug::desk_cur(kd);
    for (u64 s = 0; s < wm::SLOTS; ++s) {
        if (!wm::valid(kd, s) || wm::win_layer(kd, s) != 1) continue;
        u64 d = wmplug::desk_of(kd, wm::win_id(kd, s));
        if (d != 0) wm::set_hidden(kd, s, d != c);
    }
    wm::damage_all(kd);
}

u64 plug_call(Kd kd, u64 task, u64 nr, u64 a0, u64 a1, u64 a2, u64 a3) {
    if (nr == 2121 && a1 == 0) return 1;
    if (nr == 2122 && a0 == 2) return plug_resize(kd, task, a1, a2);
    wm::InputLock lock(kd);
    if (!wmplug::ready(kd)) return e::not_ready;
    switch (nr) {
    case 2117: return do_plugreg(kd, task, a0, a1, a2, a3);
    case 2126: return do_pluggrant(kd, task, a0, a1, a2);
    case 2125: return bar_read(kd, task, a0, a1, a2);
    case 2121: return do_pluginfo(kd, task, a0, a1);
    default: break;
    }
    u64 s = wmplug::slot_of(kd, task);
    if (s >= wmplug::SLOTS) {
        u64 z = nr == 2119 ? wmplug::farewell_slot(kd, task) : wmplug::NONE;
        return z < wmplug::SLOTS ? plug_pop(kd, task, z, a0) : e::none;
    }
    switch (nr) {
    case 2118: wmplug::unreg(kd, s, wmplug::WHY_OWN); return 0;
    case 2119: return plug_pop(kd, task, s, a0);
    case 2120: wmplug::subscribe(kd, s, a0); return 0;
    case 2122: return do_plugact(kd, s, a0, a1, a2);
    case 2123: return wmplug::set_key(kd, s, a0, a1) != 0 ? 0 : e::right;
    case 2124: return bar_text(kd, task, s, a0, a1);
    default: return e::arg;
    }
}

namespace {

// The window behind handle h for call nr: 0 and its slot, or the error.
u64 window_for(Kd kd, u64 task, u64 nr, u64 h, u64& slot) {
    u64 i = cap::find(kd, task, h);
    if (i == cap::NONE) return e::bad;
    if (cap::kind_at(kd, task, i) != cap::KIND_WINDOW) return e::kind;
    u64 rights = cap::rights_at(kd, task, i);
    slot = win_of(kd, cap::object_at(kd, task, i));
    if (slot == wm::NONE) return e::stale;
    if (!cap::rights_contains(rights, right_of(nr))) return e::right;
    return 0;
}

// Terminal text (2108): the handle is checked and the bytes copied to this
// task's own stack under the lock; the write then takes the lock itself in
// steps, so scrolling a large window never holds interrupts off for long.
u64 term_call(Kd kd, u64 task, u64 h, u64 src, u64 len) {
    u8 text[TEXT_MAX];
    u64 slot = wm::NONE, id = 0, n = len < TEXT_MAX ? len : TEXT_MAX;
    {
        wm::InputLock lock(kd);
        u64 err = window_for(kd, task, 2108, h, slot);
        if (err != 0) return err;
        if (!proc::user_ok(kd, task, src, n) || !sys::copy_in(kd, task, reinterpret_cast<u64>(text), src, n))
            return e::arg;
        id = wm::win_id(kd, slot);
    }
    return wm::term_write_id(kd, slot, id, reinterpret_cast<u64>(text), n);
}

// A resize (2113) in three holds of the lock, giving way between them, as
// its work grows with the size the caller asks for: a larger buffer is got
// and painted with the lock let go, as a new window's is, and takes the old
// one's place under the lock, the window and the shares checked once more
// (one the old buffer holds is resized in place in the first hold); the
// compose comes last.
u64 resize_call(Kd kd, u64 task, u64 h, u64 size) {
    u64 w = hi16(size), hh = lo16(size), slot = wm::NONE, id = 0, owner = 0, since = time_::tsc();
    bool placed = false;
    {
        wm::InputLock lock(kd);
        u64 err = window_for(kd, task, 2113, h, slot);
        if (err != 0) return err;
        if (!window_share_left(kd, task, w, hh, slot)) return e::full;
        id = wm::win_id(kd, slot), owner = wm::win_owner(kd, slot);
        if (w * hh * 4 <= wm::win(kd, slot).pixel_bytes) {
            if (wm::resize_win(kd, slot, w, hh) == 0) return e::arg;
            placed = true;
        }
    }
    proc::give_way(kd, &since);
    if (!placed) {
        wm::Fresh f{};
        bool fresh = wm::prepare(kd, owner, w, hh, 0, f) != 0;
        proc::give_way(kd, &since);
        wm::InputLock lock(kd);
        u64 again = wm::NONE, err = window_for(kd, task, 2113, h, again);
        if (err == 0 && (again != slot || wm::win_id(kd, slot) != id)) err = e::stale;
        if (err == 0 && !window_share_left(kd, task, w, hh, slot)) err = e::full;
        // No buffer (a size too small for one, or no frames): resized in
        // place, which answers as before.
        if (err == 0 && (fresh ? wm::resize_from(kd, slot, w, hh, f) : wm::resize_win(kd, slot, w, hh)) == 0)
            err = e::arg;
        if (err != 0) {
            wm::unprepare(kd, f);
            return err;
        }
    }
    proc::give_way(kd, &since);
    wm::InputLock lock(kd);
    compose_now(kd);
    return 0;
}

// A plug-in's resize of a window (2122, action 2) goes as a window's own
// resize does: the plug-in's right and the window are checked under the
// lock, a larger buffer is got and painted with the lock let go, and it
// takes the old one's place under the lock once the plug-in, its right and
// the window have been checked again (a size the old buffer holds is
// resized in place in the first hold). The answer is 0 whether or not the
// window took the size, as for the other actions.
u64 plug_resize(Kd kd, u64 task, u64 id, u64 size) {
    u64 w = hi16(size), h = lo16(size), slot = wm::NONE, owner = 0, since = time_::tsc();
    // The plug-in and the window as the first hold found them, or the error.
    auto check = [&](bool first) -> u64 {
        if (!wmplug::ready(kd)) return e::not_ready;
        u64 s = wmplug::slot_of(kd, task);
        if (s >= wmplug::SLOTS) return e::none;
        if ((wmplug::rights_at(kd, s) & wmplug::R_ACT) == 0) {
            if (first) wmplug::deny(kd, s);
            return e::right;
        }
        u64 at = wm::by_id(kd, id);
        if (at == wm::NONE || (!first && at != slot)) return e::none;
        slot = at;
        return 0;
    };
    {
        wm::InputLock lock(kd);
        if (u64 err = check(true)) return err;
        if (w * h * 4 <= wm::win(kd, slot).pixel_bytes) {
            wm::resize_win(kd, slot, w, h);
            return 0;
        }
        owner = wm::win_owner(kd, slot);
    }
    proc::give_way(kd, &since);
    wm::Fresh f{};
    bool fresh = wm::prepare(kd, owner, w, h, 0, f) != 0;
    proc::give_way(kd, &since);
    wm::InputLock lock(kd);
    u64 err = check(false);
    // No buffer (a size too small for one, or no frames): resized in place.
    if (err == 0 && fresh)
        wm::resize_from(kd, slot, w, h, f);
    else if (err == 0)
        wm::resize_win(kd, slot, w, h);
    wm::unprepare(kd, f);  // what the window did not take
    return err;
}

}  // namespace

u64 wm_call(Kd kd, u64 task, u64 nr, u64 a0, u64 a1, u64 a2, u64 a3, u64 a4) {
    if (nr < FIRST || nr > LAST) return e::arg;
    if (!wm::ready(kd)) return e::not_ready;
    if (nr >= 2117 && nr <= 2126) return plug_call(kd, task, nr, a0, a1, a2, a3);
    if (nr == 2108) return term_call(kd, task, a0, a1, a2);
    if (nr == 2100) return create(kd, task, a0, a1, a2, a3);
    if (nr == 2113) return resize_call(kd, task, a0, a1);
    wm::InputLock lock(kd);
    switch (nr) {
    case 2110: return wm_list(kd, task, a0, a1, a2);
    case 2111:
    case 2114:
    case 2115:
    case 2127: return taskbar_call(kd, task, nr, a0, a1, a2);
    default: break;
    }
    u64 slot = wm::NONE, err = window_for(kd, task, nr, a0, slot);
    if (err != 0) return err;
    return on_window(kd, task, nr, slot, a0, a1, a2, a3, a4);
}

}  // namespace sysgui
