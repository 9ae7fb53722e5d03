// Reading the screen (1841) and injecting input (1843), the screenshot
// grant both rest on, and the desktop's notion of who may steer it.
#include "kernel/drv/hid/kbd.hpp"
#include "kernel/drv/hid/ps2m.hpp"
#include "kernel/gfx/fb.hpp"
#include "kernel/ipc/perm.hpp"
#include "kernel/ipc/tip.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/errno.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/serial.hpp"
#include "kernel/sys/guicalls.hpp"
#include "kernel/sys/sys.hpp"
#include "kernel/time/time.hpp"
#include "kernel/wm/wm.hpp"

namespace shot {

// Only 8-aligned offsets up to keyseq, the last word, touch the grant area. Other offsets read as
// 0, and writes to them are dropped.
u64 gs(Kd kd, u64 off) { return off <= w::keyseq && off % 8 == 0 ? kstate::get(kd, layout::SHOT_GRANT + off) : 0; }
void ss(Kd kd, u64 off, u64 v) {
    if (off <= w::keyseq && off % 8 == 0) kstate::set(kd, layout::SHOT_GRANT + off, v);
}

void init(Kd kd) {
    // Every word before keyseq is zeroed. keyseq starts as all ones, so the first nonzero hotkey
    // sequence counts as new in shot_key_ok.
    for (u64 off = 0; off < w::keyseq; off += 8) ss(kd, off, 0);
    ss(kd, w::keyseq, ~0ull);
}

// Only 32-bit-per-pixel frame buffers with nonzero size can be read.
bool ready(Kd kd) { return fb::ready(kd) && fb::bpp(kd) == 32 && fb::width(kd) != 0 && fb::height(kd) != 0; }
u64 width(Kd kd) { return fb::ready(kd) ? fb::width(kd) : 0; }
u64 height(Kd kd) { return fb::ready(kd) ? fb::height(kd) : 0; }
// The output is 3 bytes of RGB per pixel. A width of 1000 gives 3000-byte rows.
u64 row_bytes(Kd kd) { return width(kd) * 3; }
u64 image_bytes(Kd kd) { return row_bytes(kd) * height(kd); }
// This gives 0 when a single row is larger than CHUNK, and otherwise the whole rows that fit in
// one chunk.
u64 rows_per_chunk_of(u64 rb) { return rb == 0 || rb > CHUNK ? 0 : CHUNK / rb; }
u64 rows_per_chunk(Kd kd) { return rows_per_chunk_of(row_bytes(kd)); }

u64 rgb_of(u64 p, u64 rp, u64 gp, u64 bp) {
    // Each channel is the byte at its shift. The % 64 keeps the shift below 64. For pixel
    // 0x00112233 with red 16, green 8 and blue 0, the result is 0x112233.
    u64 r = (p >> (rp % 64)) & 0xFF, g = (p >> (gp % 64)) & 0xFF, b = (p >> (bp % 64)) & 0xFF;
    return r << 16 | g << 8 | b;
}

u64 rgb_at(Kd kd, u64 x, u64 y) {
    const fb::State& s = fb::st(kd);
    return rgb_of(fb::get_pixel(kd, x, y), s.red_pos, s.green_pos, s.blue_pos);
}

void say(Kd kd, u64 pid) {
    serial::puts("shot: pid=");
    serial::dec(pid);
    serial::puts(" ");
    serial::dec(width(kd));
    serial::puts("x");
    serial::dec(height(kd));
    serial::nl();
}

// Arming replaces any earlier grant. The reader restarts at row 0, with a fresh deadline of now
// plus LIFETIME_NS.
void arm(Kd kd, u64 pid) {
    say(kd, pid);
    ss(kd, w::armed, 1);
    ss(kd, w::pid, pid);
    ss(kd, w::deadline, time_::mono_ns(kd) + LIFETIME_NS);
    ss(kd, w::next_row, 0);
    kstate::add(kd, layout::SHOT_GRANT + w::arms, 1);
}

void drop(Kd kd) {
    // Dropping clears only the live grant. The counters, last_pid and keyseq survive.
    const u64 cleared[] = {w::armed, w::pid, w::deadline, w::next_row};
    for (u64 off : cleared) ss(kd, off, 0);
}

bool armed(Kd kd) {
    if (gs(kd, w::armed) == 0) return false;
    // An expired grant is dropped the moment it is checked, so even a status query can clear it.
    if (time_::mono_ns(kd) > gs(kd, w::deadline)) {
        drop(kd);
        return false;
    }
    return true;
}

// Reads are strictly in sequence: only the armed pid may read, and only starting at the next
// unread row.
bool may_grab(Kd kd, u64 pid, u64 row) { return armed(kd) && gs(kd, w::pid) == pid && gs(kd, w::next_row) == row; }

void advance(Kd kd, u64 rows) {
    u64 next = 0;
    if (!add_ok(gs(kd, w::next_row), rows, &next)) vesk_panic("shot: row overflow", 18);
    ss(kd, w::next_row, next);
    // Once the last row has been read, the shot is counted, its pid is recorded, and the grant
    // ends, so one grant covers one image.
    if (next < height(kd)) return;
    ss(kd, w::last_pid, gs(kd, w::pid));
    kstate::add(kd, layout::SHOT_GRANT + w::shots, 1);
    drop(kd);
}

void deny(Kd kd) { kstate::add(kd, layout::SHOT_GRANT + w::denied, 1); }
u64 arm_pid(Kd kd) { return gs(kd, w::pid); }
u64 arm_deadline(Kd kd) { return gs(kd, w::deadline); }
u64 next_row(Kd kd) { return gs(kd, w::next_row); }
u64 shots(Kd kd) { return gs(kd, w::shots); }
u64 denied(Kd kd) { return gs(kd, w::denied); }
u64 arms(Kd kd) { return gs(kd, w::arms); }
u64 last_pid(Kd kd) { return gs(kd, w::last_pid); }
u64 keyseq(Kd kd) { return gs(kd, w::keyseq); }
void set_keyseq(Kd kd, u64 seq) { ss(kd, w::keyseq, seq); }

}  // namespace shot

namespace sysgui {

namespace {

u64 neg(u64 e) { return errno_::neg(e); }
u64 pid_of(Kd kd, u64 task) { return sched::pid_of(kd, task); }

// A window slot held by this very process: the slot's owner task and the
// pid it had when it made the window, so a later task in that slot owns
// nothing of its predecessor's.
bool holds(Kd kd, u64 task, u64 slot) {
    u64 pid = pid_of(kd, task);
    return wm::valid(kd, slot) && pid != 0 && wm::win_owner(kd, slot) == task && wm::win_owner_pid(kd, slot) == pid;
}

bool pid_alive(Kd kd, u64 pid) {
    // pid 0 is never alive. A find_pid result at or past SLOTS counts as not found, and a zombie
    // counts as dead.
    if (pid == 0) return false;
    u64 s = sched::find_pid(kd, pid);
    return s < sched::SLOTS && sched::tget(kd, s, sched::f::state) != sched::ZOMBIE;
}

}  // namespace

bool host_root(Kd kd, u64 task) { return perm::host_root(kd, task); }

bool taskbar_owner(Kd kd, u64 task) {
    if (!wm::ready(kd)) return false;
    for (u64 s = 0; s < wm::SLOTS; ++s)
        if (holds(kd, task, s) && wm::win_strut_size(kd, s) != 0) return true;
    return false;
}

bool owns_focus(Kd kd, u64 task) { return wm::ready(kd) && holds(kd, task, wm::focus(kd)); }
bool screen_locked(Kd kd) { return wm::sperre_an(kd); }
bool lock_owner(Kd kd, u64 task) {
    u64 pid = pid_of(kd, task);
    // pid 0 never matches, even if sperrer reads 0.
    return pid != 0 && wm::sperrer(kd) == pid;
}

// The same rule gates arming for screenshots and for input injection.
bool shot_may_arm(Kd kd, u64 task) { return host_root(kd, task) || taskbar_owner(kd, task); }

bool shot_key_ok(Kd kd, u64 task) {
    u64 key = kbd::hotkey_key(kd), seq = kbd::hotkey_seq(kd), at = kbd::hotkey_ns(kd), now = time_::mono_ns(kd);
    // Only the two hotkey codes tested here qualify. Item 13 reports 0x70.
    if (key != 0x70 && key != 0x50) return false;
    // A sequence of 0 means no chord. A sequence equal to the stored keyseq was already used, so
    // each chord arms at most once.
    if (seq == 0 || seq == shot::keyseq(kd)) return false;
    // The chord must be no more than 3 seconds old (3,000,000,000 ns) and not stamped in the
    // future.
    if (at > now || now - at > 3000000000ull) return false;
    // The window that had the focus when the chord was pressed: a window
    // that took the focus since then was not the one the user meant.
    return wm::focus_since(kd) <= at && owns_focus(kd, task);
}

u64 shot_copy(Kd kd, u64 task, u64 addr, u64 rows, u64 first) {
    u64 w = shot::width(kd), rb = w * 3, total = rows * rb;
    u8* stage = reinterpret_cast<u8*>(sys::bounce(kd, task));
    u64 fill = 0, done = 0;
    for (u64 y = first; y < first + rows; ++y) {
        for (u64 x = 0; x < w; ++x) {
            u64 c = shot::rgb_at(kd, x, y);
            stage[fill] = static_cast<u8>(c >> 16);
            stage[fill + 1] = static_cast<u8>(c >> 8);
            stage[fill + 2] = static_cast<u8>(c);
            fill += 3;
            // The stage is flushed when one more pixel would not fit, so a pixel is never split
            // between two copies.
            if (fill + 3 > sys::PAGE) {
                // copy_out asks for a page ring 3 may write.
                if (!sys::copy_out(kd, task, addr + done, reinterpret_cast<u64>(stage), fill)) return neg(errno_::efault);
                done += fill;
                fill = 0;
            }
        }
    }
    // After a fault, earlier pieces may already sit in the user buffer.
    if (fill != 0 && !sys::copy_out(kd, task, addr + done, reinterpret_cast<u64>(stage), fill))
        return neg(errno_::efault);
    return total;
}

namespace {

u64 shot_item(Kd kd, u64 item) {
    switch (item) {
    case 0: return shot::ready(kd) ? 1 : 0;
    case 1: return shot::width(kd);
    case 2: return shot::height(kd);
    case 3: return shot::row_bytes(kd);
    case 4: return shot::image_bytes(kd);
    case 5: return shot::rows_per_chunk(kd);
    case 6: return shot::shots(kd);
    case 7: return shot::last_pid(kd);
    // Querying this can drop an expired grant as a side effect.
    case 8: return shot::armed(kd) ? 1 : 0;
    case 9: return shot::armed(kd) ? shot::arm_pid(kd) : 0;
    case 10: return shot::denied(kd);
    case 11: return shot::arms(kd);
    case 12: return shot::next_row(kd);
    case 13: return 0x70;
    default: return neg(errno_::einval);
    }
}

// Every refusal is counted before EPERM is returned.
u64 refuse(Kd kd) {
    shot::deny(kd);
    return neg(errno_::eperm);
}

// Arming on someone's word: root for any live process, the taskbar owner
// only for itself, and while the screen is locked only root or the lock's
// owner.
u64 shot_arm_for(Kd kd, u64 task, u64 a1) {
    if (!shot_may_arm(kd, task)) return refuse(kd);
    bool root = host_root(kd, task);
    // An a1 of 0 means the caller's own process.
    u64 own = pid_of(kd, task), pid = a1 == 0 ? own : a1;
    if (!root && pid != own) return refuse(kd);
    if (!pid_alive(kd, pid)) return refuse(kd);
    if (screen_locked(kd) && !root && !lock_owner(kd, task)) return refuse(kd);
    shot::arm(kd, pid);
    return 0;
}

u64 shot_read(Kd kd, u64 task, u64 buf, u64 len) {
    u64 pid = pid_of(kd, task), row = shot::next_row(kd);
    if (!shot::may_grab(kd, pid, row)) return refuse(kd);
    u64 rb = shot::row_bytes(kd);
    // The buffer must hold at least one whole row.
    if (rb == 0 || len < rb) return neg(errno_::einval);
    u64 n = len < shot::CHUNK ? len : shot::CHUNK;
    u64 h = shot::height(kd), left = h > row ? h - row : 0;
    // For example, with a width of 1000 (3000-byte rows), a len of 10000 that is below CHUNK, and
    // 2 rows left, 2 rows are read. With 5 rows left, 3 are read.
    u64 rows = n / rb < left ? n / rb : left;
    if (rows == 0) return 0;
    // The whole span is checked before any pixel is staged.
    if (!sys::in_window(buf, rows * rb) || !proc::user_writable(kd, task, buf, rows * rb)) return neg(errno_::efault);
    u64 r = shot_copy(kd, task, buf, rows, row);
    // A failed copy does not advance the grant, so the same rows can be asked for again.
    if (r != rows * rb) return r;
    shot::advance(kd, rows);
    return rows * rb;
}

u64 tipp_item(Kd kd, u64 item) {
    switch (item) {
    case 0: return tip::armed(kd);
    case 1: return tip::armed(kd) != 0 ? tip::arm_pid(kd) : 0;
    case 2: return tip::gs(kd, tip::w::used);
    case 3: return tip::eingespeist(kd);
    case 4: return tip::denied(kd);
    case 5: return tip::arms(kd);
    case 6: return tip::last_pid(kd);
    case 7: return tip::EVENTS;
    default: return neg(errno_::einval);
    }
}

}  // namespace

u64 shot_call(Kd kd, u64 task, u64 op, u64 a1, u64 a2) {
    // Status items are answered even when the screen cannot be read.
    if (op == 0) return shot_item(kd, a1);
    if (!shot::ready(kd)) return neg(errno_::enodev);
    switch (op) {
    case 1: return shot_arm_for(kd, task, a1);
    case 2: return shot_read(kd, task, a1, a2);
    case 3:
        if (!shot_key_ok(kd, task)) return refuse(kd);
        // The chord's sequence is stored before arming, so replaying the same chord is refused.
        shot::set_keyseq(kd, kbd::hotkey_seq(kd));
        shot::arm(kd, pid_of(kd, task));
        return 0;
    case 4:
        // Only the armed process may cancel its grant. Any other caller is refused and counted.
        if (!shot::armed(kd) || shot::arm_pid(kd) != pid_of(kd, task)) return refuse(kd);
        shot::drop(kd);
        return 0;
    default: return neg(errno_::einval);
    }
}

u64 tipp_call(Kd kd, u64 task, u64 op, u64 a1, u64 a2) {
    // Without injection support, every op gives ENOSYS, status included.
    if (tip::gebaut() == 0) return neg(errno_::enosys);
    u64 pid = pid_of(kd, task);
    if (op == 0) return tipp_item(kd, a1);
    if (op == 1) {
        // Arming for injection uses the screenshot rule but always arms the caller itself, with no
        // lock check.
        if (!shot_may_arm(kd, task)) {
            tip::deny(kd);
            return neg(errno_::eperm);
        }
        tip::arm(kd, pid);
        return 0;
    }
    if (op == 2) {
        bool holder = tip::gs(kd, tip::w::armed) != 0 && tip::arm_pid(kd) == pid;
        // The grant holder or the host root may end it.
        if (!holder && !host_root(kd, task)) return neg(errno_::eperm);
        tip::drop(kd);
        return 0;
    }
    // Every op from 3 up needs the injection grant. Refusals are counted.
    if (tip::may_inject(kd, pid) == 0) {
        tip::deny(kd);
        return neg(errno_::eperm);
    }
    switch (op) {
    case 3:
        // Both values must be below 256.
        if (a1 >= 256 || a2 >= 256) return neg(errno_::einval);
        kbd::push_hot(kd, a1, a2);
        break;
    case 4: ps2m::set_pos(kd, a1, a2); break;
    case 5:
        if (a1 > 7) return neg(errno_::einval);
        // A nonzero a2 sends a1 as the packet's first value, and a zero a2 sends 0.
        ps2m::usb_packet(kd, a2 != 0 ? a1 : 0, 0, 0, 0, false);
        break;
    default: return neg(errno_::einval);
    }
    // Only successful injections are noted. An unknown op returns before this line.
    tip::note(kd);
    return 0;
}

}  // namespace sysgui
