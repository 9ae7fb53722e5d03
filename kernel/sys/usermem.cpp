// Reaching ring-3 memory: every range is checked against the user window and
// the task's page tables before a byte moves. Bytes move page by page, each
// piece inside a user-access window, through the user mapping itself when
// the calling CPU runs the task's space (a page unmapped meanwhile faults
// into the copy's failure exit), else through the kernel's map of the frame
// with the space lock held, so no unmap frees the frame under the copy.
#include "kernel/arch/arch.hpp"
#include "kernel/arch/cpu.hpp"
#include "kernel/arch/machine.hpp"
#include "kernel/arch/x86_64/guard.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/errno.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sys/sys.hpp"

namespace sys {

namespace {

// Bytes a name is fetched by: most paths fit in one piece.
constexpr u64 NAME_PIECE = 64;

// Bytes from a to the end of its page, at most left.
u64 chunk_at(u64 a, u64 left) {
    u64 room = PAGE - a % PAGE;
    return room < left ? room : left;
}

// Checked before the tables are walked, so no sum of user values can overflow.
bool readable(Kd kd, u64 task, u64 a, u64 n) { return in_window(a, n) && proc::user_ok(kd, task, a, n); }
// A store must never land in a page ring 3 itself could not write.
bool writable(Kd kd, u64 task, u64 a, u64 n) { return in_window(a, n) && proc::user_writable(kd, task, a, n); }

}  // namespace

bool in_window(u64 a, u64 n) {
    if (n == 0) return true;
    u64 end = 0;
    if (!add_ok(a, n, &end)) return false;
    return a >= WINDOW_LOW && end <= WINDOW_END;
}

namespace {

bool runs_space(Kd kd, u64 task) {
    u64 root = sched::tget(kd, task, sched::f::page_root) & proc::ADDR_MASK;
    return root != 0 && (arch::page_root() & proc::ADDR_MASK) == root;
}

// One piece inside one page, the range already accepted.
bool move(Kd kd, u64 task, u64 ua, u64 kb, u64 c, bool to_user) {
    bool direct = runs_space(kd, task);
    guard::stac(kd);
    bool ok = direct ? (to_user ? machine::user_copy(ua, kb, c) : machine::user_copy(kb, ua, c))
                     : proc::translate_held(kd, task, ua, kb, c, to_user) != 0;
    guard::clac(kd);
    return ok;
}

bool transfer(Kd kd, u64 task, u64 ua, u64 kb, u64 n, bool to_user) {
    for (u64 done = 0; done < n;) {
        u64 c = chunk_at(ua + done, n - done);
        if (!move(kd, task, ua + done, kb + done, c, to_user)) return false;
        done += c;
    }
    return true;
}

}  // namespace

bool copy_in(Kd kd, u64 task, u64 kdst, u64 usrc, u64 n) {
    if (n == 0) return true;
    if (!readable(kd, task, usrc, n)) return false;
    return transfer(kd, task, usrc, kdst, n, false);
}

bool copy_out(Kd kd, u64 task, u64 udst, u64 ksrc, u64 n) {
    if (n == 0) return true;
    if (!writable(kd, task, udst, n)) return false;
    return transfer(kd, task, udst, ksrc, n, true);
}

u64 peek(Kd kd, u64 task, u64 a) {
    u8 b = 0;
    if (!readable(kd, task, a, 1) || !move(kd, task, a, reinterpret_cast<u64>(&b), 1, false)) return 0;
    return b;
}

bool poke(Kd kd, u64 task, u64 a, u64 b) {
    u8 v = static_cast<u8>(b & 0xFF);
    return writable(kd, task, a, 1) && move(kd, task, a, reinterpret_cast<u64>(&v), 1, true);
}

namespace {

u64 get_le(Kd kd, u64 task, u64 a, u64 bytes) {
    u64 v = 0, at = 0;
    for (u64 i = 0; i < bytes; ++i)
        if (add_ok(a, i, &at)) v |= peek(kd, task, at) << (8 * i);
    return v;
}

bool put_le(Kd kd, u64 task, u64 a, u64 v, u64 bytes) {
    u64 at = 0;
    for (u64 i = 0; i < bytes; ++i)
        if (!add_ok(a, i, &at) || !poke(kd, task, at, (v >> (8 * i)) & 0xFF)) return false;
    return true;
}

}  // namespace

u64 get16(Kd kd, u64 task, u64 a) { return get_le(kd, task, a, 2); }
u64 get32(Kd kd, u64 task, u64 a) { return get_le(kd, task, a, 4); }
u64 user_word(Kd kd, u64 task, u64 a) { return get_le(kd, task, a, 8); }
bool put16(Kd kd, u64 task, u64 a, u64 v) { return put_le(kd, task, a, v, 2); }
bool put32(Kd kd, u64 task, u64 a, u64 v) { return put_le(kd, task, a, v, 4); }
bool put64(Kd kd, u64 task, u64 a, u64 v) { return put_le(kd, task, a, v, 8); }

u64 fetch_name(Kd kd, u64 task, u64 u, u64 kbuf, u64 max) {
    const u64 efault = errno_::neg(errno_::efault);
    if (u == 0 || !readable(kd, task, u, 1)) return efault;
    for (u64 i = 0;;) {
        if (i >= max) return errno_::neg(errno_::enametoolong);
        u64 a = 0;
        if (!add_ok(u, i, &a)) return efault;
        // Pages are validated one at a time, so a name may cross into the next page.
        if (a % PAGE == 0 && !readable(kd, task, a, 1)) return efault;
        // A few bytes at once, never past the page: what is read beyond the
        // name's end lies in a page its own bytes showed readable.
        u64 c = chunk_at(a, max - i);
        if (c > NAME_PIECE) c = NAME_PIECE;
        if (!move(kd, task, a, kbuf + i, c, false)) return efault;
        for (u64 k = 0; k < c; ++k)
            if (kstate::get8(kbuf + i + k) == 0) return i + k;
        i += c;
    }
}

u64 nameb(Kd kd) {
    u64 c = cpu::here(kd);
    if (c >= layout::CPU_MAX) c = 0;
    return kd + layout::SYS_PATH_BUFFERS + c * PAGE;
}

u64 bounce(Kd kd, u64 task) { return kd + layout::SYS_BOUNCE_PAGES + index_in(task, 32) * PAGE; }

}  // namespace sys
