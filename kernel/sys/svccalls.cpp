// The GUI-services calls (pixel upload, glyphs, kerning, clipboard, screen
// and pointer facts, pointer shape) and the file-index calls served in the
// same family: the directory walk, the change records and their counters.
// Failures are negated errno values.
#include "kernel/sys/svccalls.hpp"

#include "kernel/desk/session.hpp"
#include "kernel/drv/hid/ps2m.hpp"
#include "kernel/fs/devfs.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/fscan.hpp"
#include "kernel/fs/nidx.hpp"
#include "kernel/gfx/fb.hpp"
#include "kernel/gfx/wig.hpp"
#include "kernel/ipc/cap.hpp"
#include "kernel/ipc/perm.hpp"
#include "kernel/ipc/uio.hpp"
#include "kernel/lib/errno.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/sched/ctr.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sync/fslock.hpp"
#include "kernel/sys/sys.hpp"
#include "kernel/wm/wm.hpp"
#include "kernel/gfx/gfx.hpp"

namespace sys {

namespace {

constexpr u64 SCAN_MAX = 63;
constexpr u64 CURSOR = 8;
constexpr u64 RECORD_AREA = 4096;

constexpr u64 DEPTH_MAX = 64;

// The caller and the directory its view of the native file system starts
// at (0: none of it is in view).
struct View {
    u64 task, root;
};

// That directory: the file system's root, or for a container member the
// directory its own "/" names, found by the path walker as the task. A
// root on another file system leaves nothing of this one in view.
View view_of(Kd kd, u64 task) {
    if (!ctr::jail_needed(kd, task)) return {task, fs::root(kd)};
    char path[uio::PATH_LONGEST + 1] = {'/', 0};
    u64 n = uio::resolve(kd, task, reinterpret_cast<u64>(path), 1);
    if (n == 0 || n > uio::PATH_LONGEST) return {task, 0};
    perm::Found f;
    if (perm::lookup(kd, task, path, true, f) != 0 || f.node == 0 || !perm::on_ofs(kd, f.mount) ||
        fs::inode_type(kd, f.node) != fs::T_DIR)
        return {task, 0};
    return {task, f.node};
}

// A directory's entries are the caller's to see when it lies in the
// caller's view and the caller may read and search it and pass every
// directory between it and the view's start, as a path walk to it would;
// the host's root sees every one.
bool may_list(Kd kd, const View& v, u64 dir) {
    u64 task = v.task;
    if (perm::host_root(kd, task)) return true;
    if (dir == 0 || v.root == 0 || !perm::may(kd, task, dir, perm::R | perm::X)) return false;
    u64 top = fs::root(kd);
    for (u64 d = dir, depth = 0; d != v.root; ++depth) {
        u64 up = fs::dir_find(kd, d, "..");
        if (d == top || depth == DEPTH_MAX || up == 0 || up == d || !perm::may(kd, task, up, perm::X)) return false;
        d = up;
    }
    return true;
}

bool may_list_scan(Kd kd, u64 view, u64 dir) { return may_list(kd, *reinterpret_cast<const View*>(view), dir); }

// A change record the caller may not see: an entry of a directory it may
// not list, or the size of a file that is not its own. Hidden records stay
// in the answer as 64 zero bytes, so the count still advances the reader's
// sequence number.
bool change_visible(Kd kd, const View& v, u64 rec) {
    u64 task = v.task;
    if (perm::host_root(kd, task)) return true;
    u64 kind = kstate::get(rec, nidx::r::kind);
    if (kind == nidx::ADDED || kind == nidx::REMOVED) return may_list(kd, v, kstate::get(rec, nidx::r::parent));
    if (kind == nidx::RESIZED) {
        u64 ino = kstate::get(rec, nidx::r::inode);
        return ino != 0 && fs::inode_uid(kd, ino) == perm::euid(kd, task);
    }
    return false;
}

}  // namespace

u64 do_scan(Kd kd, u64 task, u64 ucursor, u64 ubuf, u64 max) {
    if (!fs::ready(kd)) return neg(errno_::enodev);
    if (max == 0) return 0;
    if (max > SCAN_MAX) max = SCAN_MAX;
    // Both are written back: a page ring 3 could not write itself is refused before the walk moves on.
    if (!proc::user_writable(kd, task, ucursor, CURSOR) ||
        !proc::user_writable(kd, task, ubuf, max * fs::SCAN_RECORD))
        return neg(errno_::efault);
    // The task's own bounce page holds the cursor and the records, so
    // walks on other CPUs never share a buffer.
    u64 kb = bounce(kd, task), n = 0;
    if (!copy_in(kd, task, kb, ucursor, CURSOR)) return neg(errno_::efault);
    static_assert(CURSOR <= 64 && 64 + SCAN_MAX * fs::SCAN_RECORD <= RECORD_AREA);
    {
        // The view's start and the directories the scan judges stay the
        // ones it walked to.
        fslock::Tree tree(kd);
        View v = view_of(kd, task);
        n = fs::scan_as(kd, kb, kb + 64, max, may_list_scan, reinterpret_cast<u64>(&v));
    }
    if (!copy_out(kd, task, ucursor, kb, CURSOR)) return neg(errno_::efault);
    if (n != 0 && !copy_out(kd, task, ubuf, kb + 64, n * fs::SCAN_RECORD)) return neg(errno_::efault);
    return n;
}

// The change records from sequence number from on, at most 64 a call: they
// are taken under the file-system lock into the task's bounce page and
// copied out after it.
u64 do_jrnl(Kd kd, u64 task, u64 from, u64 ubuf, u64 max) {
    if (max == 0) return 0;
    if (max > nidx::RECORDS) max = nidx::RECORDS;
    if (!proc::user_writable(kd, task, ubuf, max * nidx::RECORD)) return neg(errno_::efault);
    if (max * nidx::RECORD > RECORD_AREA) max = RECORD_AREA / nidx::RECORD;
    u64 kb = bounce(kd, task), n = 0;
    {
        fslock::Tree tree(kd);
        View v = view_of(kd, task);
        u64 t = devfs::enter(kd);
        n = nidx::take(kd, from, kb, max);
        for (u64 i = 0; i < n; ++i) {
            u64 rec = kb + i * nidx::RECORD;
            if (!change_visible(kd, v, rec))
                for (u64 b = 0; b < nidx::RECORD; b += 8) kstate::set(rec, b, 0);
        }
        devfs::leave(kd, t);
    }
    if (n != 0 && !copy_out(kd, task, ubuf, kb, n * nidx::RECORD)) return neg(errno_::efault);
    return n;
}

}  // namespace sys

namespace sysgui {

namespace {

u64 neg(u64 e) { return errno_::neg(e); }

// The window a capability object names: its slot in the low 8 bits, the
// window's id above them; NONE when the window is gone or the slot reused.
u64 window_of(Kd kd, u64 object) {
    u64 slot = object & 0xFF;
    if (slot >= wm::SLOTS || !wm::valid(kd, slot) || wm::win_id(kd, slot) != object >> 8) return wm::NONE;
    return slot;
}

u64 index_item(Kd kd, u64 item) {
    bool mounted = fs::ready(kd);
    switch (item) {
        case 0: return mounted ? fs::inode_count(kd) : 128;
        case 1: return mounted ? fs::used_inodes_counted(kd) : 0;
        case 2: return nidx::seq(kd);
        case 3: return nidx::lost(kd);
        case 4: return nidx::RECORDS;
        case 5: return nidx::RECORD;
        case 6: return mounted ? fs::root(kd) : 0;
        default: return neg(errno_::einval);
    }
}

u64 busy_or(u64 r) { return r == wig::BUSY ? neg(errno_::ebusy) : r; }

// The pointer is the seat's: its owner sees and shapes it, and so does the
// process whose window has the focus.
bool pointer_seen(Kd kd, u64 task) {
    if (session::seat_owner(kd, task)) return true;
    u64 f = wm::focus(kd);
    return f != wm::NONE && wm::win_owner(kd, f) == task && wm::win_owner_pid(kd, f) == sched::pid_of(kd, task);
}

u64 screen_item(Kd kd, u64 task, u64 item) {
    switch (item) {
        case 0: return gfx::width(kd);
        case 1: return gfx::height(kd);
        case 2: return pointer_seen(kd, task) ? gfx::mouse_x(kd) : neg(errno_::eacces);
        case 3: return pointer_seen(kd, task) ? gfx::mouse_y(kd) : neg(errno_::eacces);
        case 4: return pointer_seen(kd, task) ? gfx::mouse_buttons(kd) : neg(errno_::eacces);
        case 5: return busy_or(wig::clip_len(kd, task));
        case 6: return gfx::fb_uiscale(kd);
        default: return neg(errno_::einval);
    }
}

u64 upload(Kd kd, u64 task, u64 handle, u64 pos, u64 size, u64 src, u64 stride) {
    // From the handle to the last pixel the window stays where it is: no
    // destroy, resize or tile change on another CPU frees the buffer.
    wm::InputLock lock(kd);
    u64 i = cap::find(kd, task, handle);
    if (i >= cap::NONE) return neg(errno_::ebadf);
    if (cap::kind_at(kd, task, i) != cap::KIND_WINDOW) return neg(errno_::einval);
    if (!cap::rights_contains(cap::rights_at(kd, task, i), cap::R_WRITE)) return neg(errno_::eacces);
    u64 slot = window_of(kd, cap::object_at(kd, task, i));
    if (slot >= wm::SLOTS) return neg(errno_::ebadf);
    u64 w = (size >> 16) & 0xFFFF, h = size & 0xFFFF;
    return busy_or(wig::blit(kd, task, slot, (pos >> 16) & 0xFFFF, pos & 0xFFFF, w, h, src, stride != 0 ? stride : w));
}

}  // namespace

u64 wig_call(Kd kd, u64 task, u64 nr, u64 a0, u64 a1, u64 a2, u64 a3, u64 a4) {
    if (nr == 1807) return sys::do_scan(kd, task, a0, a1, a2);
    if (nr == 1808) return sys::do_jrnl(kd, task, a0, a1, a2);
    if (nr == 1809) return index_item(kd, a0);
    if (!wm::ready(kd) || !wig::ready(kd)) return neg(errno_::enodev);
    switch (nr) {
        case 1801: {
            u64 r = wig::glyph_into(kd, task, a0, a1, a2, a3, a4);
            return r == 0 ? neg(errno_::einval) : busy_or(r);
        }
        case 1802: return static_cast<u64>(wig::kern_of(kd, a0, a1, a2, a3));
        case 1803:
            if (a1 > wig::CLIP_BYTES) return neg(errno_::erange);
            return busy_or(wig::clip_set(kd, task, a0, a1));
        case 1804: return busy_or(wig::clip_get(kd, task, a0, a1));
        case 1805: return screen_item(kd, task, a0);
        case 1806:
            if (a0 > 1) return neg(errno_::einval);
            if (!pointer_seen(kd, task)) return neg(errno_::eacces);
            wig::set_shape(kd, a0);
            return 0;
        default: return upload(kd, task, a0, a1, a2, a3, a4);
    }
}

}  // namespace sysgui
