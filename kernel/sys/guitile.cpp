// The tiling calls: 1820 reads the tiling state, 1821 runs a tiling action
// on the focused window, 1822 loads a binding text, 1823 reads one entry of
// the binding table.
#include "kernel/lib/errno.hpp"
#include "kernel/sys/guicalls.hpp"
#include "kernel/sys/sys.hpp"
#include "kernel/tile/tile.hpp"
#include "kernel/wm/wm.hpp"
#include "kernel/wm/wm_tile.hpp"

namespace sysgui {

namespace {

u64 neg(u64 e) { return errno_::neg(e); }
constexpr u64 ITEMS = 17;
constexpr u64 BIND_TEXT_MAX = 4096;
constexpr u64 RING3_ACTIONS = 30;

}  // namespace

u64 do_tileget(Kd kd, u64 item) {
    switch (item) {
    case 17: return ITEMS;
    case 3: return tile::MAX_LEAVES;
    case 4: return tile::NODES;
    default: break;
    }
    if (!wm::ready(kd) || tile::ready(kd) == 0) return neg(errno_::enodev);
    const tile::Globals& g = tile::glob(kd);
    switch (item) {
    case 0: return wm::tile_on(kd) != 0 ? 1 : 0;
    case 1: return g.nodes;
    case 2: return g.leaves;
    case 5: return tile::bind_count(kd);
    case 6: return g.relayouts;
    case 7: return g.ops;
    case 8: return tile::check(kd);
    case 9: return wm::hotkeys_seen(kd);
    default: break;
    }
    u64 f = tile::focus(kd);
    if (f == tile::NONE) return neg(errno_::enoent);
    switch (item) {
    case 10: return tile::n_client(kd, f);
    case 13: return tile::n_x(kd, f);
    case 14: return tile::n_y(kd, f);
    case 15: return tile::n_w(kd, f);
    case 16: return tile::n_h(kd, f);
    default: break;
    }
    u64 p = tile::n_parent(kd, f);
    if (p == tile::NONE) return neg(errno_::enoent);
    switch (item) {
    case 11: return tile::n_layout(kd, p);
    case 12: return tile::n_dir(kd, p);
    default: return neg(errno_::einval);
    }
}

// Ring 3 steers only its own focused window, unless it is root or holds
// the taskbar; while the screen is locked only the lock's owner steers.
u64 do_tiledo(Kd kd, u64 task, u64 action) {
    if (!wm::ready(kd)) return neg(errno_::enodev);
    if (action == 0 || action > RING3_ACTIONS) return neg(errno_::einval);
    if (screen_locked(kd)) {
        if (!lock_owner(kd, task)) return neg(errno_::eperm);
    } else if (!owns_focus(kd, task) && !host_root(kd, task) && !taskbar_owner(kd, task)) {
        return neg(errno_::eperm);
    }
    if (wm::tile_action(kd, action) == 0) return neg(errno_::einval);
    wm::compose(kd);
    return 0;
}

// The text is staged in the caller's own page, and the table is replaced
// under the window manager's input lock, so the hot-key pass never sees
// it half parsed.
u64 do_tileconf(Kd kd, u64 task, u64 addr, u64 len) {
    if (len == 0 || len > BIND_TEXT_MAX) return neg(errno_::einval);
    if (!host_root(kd, task) && !taskbar_owner(kd, task)) return neg(errno_::eperm);
    u64 stage = sys::bounce(kd, task);
    if (!sys::copy_in(kd, task, stage, addr, len)) return neg(errno_::efault);
    wm::InputLock lock(kd);
    return tile::bind_parse(kd, stage, len);
}

u64 do_tilebind(Kd kd, u64 index, u64 field) {
    if (index >= tile::BINDS) return neg(errno_::einval);
    if (field == 0) return tile::bind_key(kd, index);
    if (field == 1) return tile::bind_mods(kd, index);
    return tile::bind_action(kd, index);
}

u64 tile_call(Kd kd, u64 task, u64 nr, u64 a0, u64 a1) {
    switch (nr) {
    case 1820: return do_tileget(kd, a0);
    case 1821: return do_tiledo(kd, task, a0);
    case 1822: return do_tileconf(kd, task, a0, a1);
    default: return do_tilebind(kd, a0, a1);
    }
}

}  // namespace sysgui
