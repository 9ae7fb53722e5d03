// The memory calls: brk, mmap, munmap and mprotect. Memory comes from three
// areas of the user window, each handed out by moving a boundary word of the
// space, which all its threads share: the break upward from BRK_BASE, small
// maps downward from SMALL_TOP, large maps downward from the window's top.
// Addresses handed out are never handed out again; munmap gives pages back,
// not addresses.
#include "kernel/fs/file.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/unixsock.hpp"
#include "kernel/fs/vfs.hpp"
#include "kernel/gfx/gfx.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/errno.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/modewords.hpp"
#include "kernel/sched/ctr.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sys/sys.hpp"
#include "kernel/time/time.hpp"

namespace sys {

namespace {

constexpr u64 INVAL = errno_::neg(errno_::einval);
constexpr u64 NOMEM = errno_::neg(errno_::enomem);
constexpr u64 NODEV = errno_::neg(errno_::enodev);
constexpr u64 ACCES = errno_::neg(errno_::eacces);

u64 or_start(u64 v, u64 start) { return v != 0 ? v : start; }

// The three boundaries as a hold reads them, unmoved ones at their start.
u64 brk_in(const proc::Cursors& c) { return or_start(c.get(proc::BRK), BRK_BASE); }
u64 small_in(const proc::Cursors& c) { return or_start(c.get(proc::SMALL), SMALL_TOP); }
u64 big_in(const proc::Cursors& c) { return or_start(c.get(proc::BIG), WINDOW_END); }

// A range handed out for a map and the cursor it moved (with its old value,
// so a map that fails can give it back); at 0 when it fits nowhere.
struct Place {
    u64 at;
    proc::Cursor which;
    u64 was;
};

// Chooses the place and moves the cursor in one hold: no other thread of the
// space is handed the same range, whichever CPU it maps on.
Place claim(Kd kd, u64 task, u64 bytes) {
    proc::Cursors c(kd, task);
    u64 at = pick_place(brk_in(c), small_in(c), big_in(c), bytes, !kstate::mode_on(kd, mode::nobigmem));
    if (at == 0) return Place{0, proc::SMALL, 0};
    proc::Cursor which = at >= BIG_FLOOR ? proc::BIG : proc::SMALL;
    Place p{at, which, c.get(which)};
    c.set(which, at);
    return p;
}

// A map that failed gives its range back unless a later one lies below it.
void unclaim(Kd kd, u64 task, const Place& p) {
    proc::Cursors c(kd, task);
    if (c.get(p.which) == p.at) c.set(p.which, p.was);
}

// A fixed map at [at, at + bytes) moves the cursor of its area, so that
// later maps and the break stay clear of it; false when the range lies in
// no area.
bool fixed_area_of(Kd kd, u64 task, u64 at, u64 bytes, proc::Cursor* which) {
    switch (fixed_area(brk_of(kd, task), at, bytes)) {
        case Area::small: *which = proc::SMALL; return true;
        case Area::big: *which = proc::BIG; return true;
        default: return false;
    }
}

void lower(Kd kd, u64 task, proc::Cursor which, u64 at) {
    proc::Cursors c(kd, task);
    u64 now = which == proc::SMALL ? small_in(c) : big_in(c);
    if (at < now) c.set(which, at);
}

bool wants_fixed(u64 flags) { return (flags & mapbits::fixed) != 0; }

// A range whose length a user chooses is worked through in steps, and a
// ready task runs between them: the map lock these calls hold sleeps, so
// the space's other threads wait for it without holding a CPU.
constexpr u64 DROP_STEP = 64, PROTECT_STEP = 512;

// Unmaps [at, at + pages) a step at a time.
void drop_in_steps(Kd kd, u64 task, u64 at, u64 pages) {
    u64 since = time_::tsc();
    for (u64 done = 0; done < pages;) {
        u64 n = pages - done < DROP_STEP ? pages - done : DROP_STEP;
        proc::range_drop(kd, task, at + done * PAGE, n);
        done += n;
        proc::give_way(kd, &since);
    }
}

// Sets the rights of [at, at + pages) a step at a time.
void protect_in_steps(Kd kd, u64 task, u64 at, u64 pages, u64 rights) {
    u64 since = time_::tsc();
    for (u64 done = 0; done < pages;) {
        u64 n = pages - done < PROTECT_STEP ? pages - done : PROTECT_STEP;
        proc::range_protect(kd, task, at + done * PAGE, n, rights);
        done += n;
        proc::give_way(kd, &since);
    }
}

// The pages of [at, at + pages) filled by fill(i, &frame-or-0), which maps
// page i itself, giving way between pages; on a failure whatever was
// mapped goes again.
template <typename Fill>
u64 map_pages(Kd kd, u64 task, u64 at, u64 pages, Fill fill) {
    u64 since = time_::tsc();
    for (u64 i = 0; i < pages; ++i) {
        u64 r = fill(at + i * PAGE, i);
        if (r != 0) {
            drop_in_steps(kd, task, at, i);
            return r;
        }
        proc::give_way(kd, &since);
    }
    return 0;
}

// The mappings counter: every page of anonymous, break and memory-file
// memory, and every framebuffer map.
void count_mapped(Kd kd, u64 n) { kstate::add(kd, layout::REPORT_MAPS, n); }

// Anonymous memory at a place already chosen: zeroed frames with the
// rights asked for; -ENOMEM when a frame is missing.
u64 map_anon_at(Kd kd, u64 task, u64 at, u64 pages, u64 prot) {
    bool w = (prot & mapbits::write) != 0, x = (prot & mapbits::exec) != 0;
    u64 r = map_pages(kd, task, at, pages, [&](u64 va, u64) {
        if (proc::map_page_zero(kd, task, va, w, x) != 0) return u64{0};
        // A refused page ends the process that holds the most (a user's
        // when the page was a user's); this call still fails.
        // Asked now, while the free frames stand where they were refused:
        // the part of the piece given back afterwards would lift them
        // above the reserve and hide the pressure.
        oom_handle(kd, task);
        return NOMEM;
    });
    if (r == 0) count_mapped(kd, pages);
    if (r == 0 && (prot & mapbits::all) == 0) protect_in_steps(kd, task, at, pages, prot & mapbits::all);
    return r;
}

// Places and maps through `at_fn(at)`: at the caller's address for
// mapbits::fixed (replacing what was there), else where the kernel chooses.
template <typename AtFn>
u64 place_and_map(Kd kd, u64 task, u64 addr, u64 bytes, u64 flags, AtFn at_fn) {
    u64 pages = bytes / PAGE;
    if (wants_fixed(flags)) {
        if (addr % PAGE != 0) return INVAL;
        proc::Cursor which = proc::SMALL;
        if (!fixed_area_of(kd, task, addr, bytes, &which)) return INVAL;
        drop_in_steps(kd, task, addr, pages);
        u64 r = at_fn(addr);
        if (r != 0) return r;
        lower(kd, task, which, addr);
        return addr;
    }
    Place p = claim(kd, task, bytes);
    if (p.at == 0) return NOMEM;
    u64 r = at_fn(p.at);
    if (r != 0) {
        unclaim(kd, task, p);
        return r;
    }
    return p.at;
}

// The file's bytes at off into the kernel page kbuf, through whichever
// file system holds it; what was read, or an error.
u64 file_page(Kd kd, u64 of, u64 off, u64 kbuf) {
    u64 node = file::open_ino(kd, of);
    if (file::open_kind(kd, of) == file::K_OFS_FILE) return fs::read_at(kd, node, off, kbuf, PAGE);
    return vfs::v_read(kd, file::open_mnt(kd, of), node, off, kbuf, PAGE);
}

u64 file_size(Kd kd, u64 of) {
    u64 node = file::open_ino(kd, of);
    if (file::open_kind(kd, of) == file::K_OFS_FILE) return fs::inode_size(kd, node);
    return vfs::v_attr(kd, file::open_mnt(kd, of), node, vfs::attr::size);
}

// A private copy of a file's bytes from offset on, read through the file
// system. The page holding the end reads zeros behind it; pages wholly
// past the end get no frame, and a touch there is SIGBUS.
u64 map_file_at(Kd kd, u64 task, u64 of, u64 at, u64 pages, u64 prot, u64 off) {
    bool w = (prot & mapbits::write) != 0, x = (prot & mapbits::exec) != 0;
    u64 size = file_size(kd, of);
    u64 r = map_pages(kd, task, at, pages, [&](u64 va, u64 i) {
        u64 from = off + i * PAGE;
        if (from >= size) return proc::map_past_end(kd, task, va) != 0 ? u64{0} : NOMEM;
        // Filled while still writable; the rights asked for come after.
        u64 frame = proc::map_page_zero(kd, task, va, true, x);
        if (frame == 0) return NOMEM;
        u64 got = file_page(kd, of, from, frame);
        if (errno_::is_error(got)) return got;
        return u64{0};
    });
    if (r == 0 && (!w || (prot & mapbits::all) == 0)) protect_in_steps(kd, task, at, pages, prot & mapbits::all);
    return r;
}

// Pages first .. first + pages of object m at `at`, each entry marked as
// one of m's maps; `marks` as map_frame's.
u64 map_shm_at(Kd kd, u64 m, u64 task, u64 at, u64 pages, u64 prot, u64 first = 0, u64 marks = 0) {
    bool w = (prot & mapbits::write) != 0;
    u64 r = map_pages(kd, task, at, pages, [&](u64 va, u64 i) {
        u64 frame = unixsock::shm_frame(kd, m, first + i);
        if (frame == 0 || proc::map_frame(kd, task, va, frame, w, marks | proc::object_mark(m)) == 0) return NOMEM;
        return u64{0};
    });
    if (r == 0) count_mapped(kd, pages);
    return r;
}

// Grows the object of a file to `need` pages, the new ones read from the
// file; on an error it keeps the pages it had.
u64 fill_from_file(Kd kd, u64 m, u64 of, u64 need) {
    struct From {
        Kd kd;
        u64 of;
    } from{kd, of};
    return unixsock::shm_fill(kd, m, need, [](void* ctx, u64 page, u64 to) {
        auto* f = static_cast<From*>(ctx);
        return file_page(f->kd, f->of, page * PAGE, to);
    }, &from);
}

// A read-only shared map of a file: the pages of the file's one memory
// object, which every such map of it shares and its writes keep current
// (shared_maps_wrote). Pages past the end read zeros; there is no SIGBUS
// here, as the file may grow into them.
u64 map_file_shared(Kd kd, u64 task, u64 of, u64 addr, u64 bytes, u64 prot, u64 flags, u64 off) {
    u64 first = off / PAGE, pages = bytes / PAGE;
    // The call holds the object while it maps: no unmap elsewhere frees it meanwhile.
    u64 m = unixsock::shm_find_file(kd, file::open_kind(kd, of), file::open_mnt(kd, of), file::open_ino(kd, of));
    if (m >= unixsock::SHMS || !unixsock::shm_ref(kd, m)) {
        m = unixsock::shm_new(kd, ctr::ctr_of(kd, task), sched::share_key(kd, task));
        if (m >= unixsock::SHMS) return NOMEM;
        unixsock::shm_bind_file(kd, m, of);
    }
    u64 r = fill_from_file(kd, m, of, first + pages);
    if (r == 0) {
        r = place_and_map(kd, task, addr, bytes, flags, [&](u64 at) {
            u64 e = map_shm_at(kd, m, task, at, pages, prot, first, proc::READ_SHARED);
            if (e == 0) protect_in_steps(kd, task, at, pages, prot & mapbits::all);
            return e;
        });
    }
    // From here on only the maps hold it: a new object whose map failed goes.
    unixsock::shm_unref(kd, m);
    return r;
}

u64 map_fb(Kd kd, u64 task, u64 of, u64 addr, u64 len, u64 prot, u64 flags, u64 off) {
    if (off != 0) return INVAL;
    if (!gfx::fb_ready(kd)) return NODEV;
    if (len > gfx::fb_bytes(kd)) return INVAL;
    u64 mode = file::open_flags(kd, of) & file::ACCMODE;
    bool w = (prot & mapbits::write) != 0;
    if (w && mode != file::WRONLY && mode != file::RDWR) return ACCES;
    if (!w && mode == file::WRONLY) return ACCES;
    u64 at = gfx::fb_user_base() + gfx::fb_offset(kd);
    // The framebuffer has one place; a fixed map elsewhere cannot be honoured.
    if (wants_fixed(flags) && addr != at) return INVAL;
    // A frame larger than one large page spans several: each is mapped.
    constexpr u64 LARGE = 0x200000;
    u64 pages = (gfx::fb_offset(kd) + len + LARGE - 1) / LARGE;
    for (u64 i = 0; i < pages; ++i)
        if (proc::map_huge(kd, task, gfx::fb_user_base() + i * LARGE, gfx::fb_block(kd) + i * LARGE, w) == 0)
            return NOMEM;
    count_mapped(kd, 1);
    return at;
}

// Shared anonymous memory is a memory file no descriptor names: a forked
// child maps the same frames, and the object goes with the last mapping.
u64 map_shared_anon(Kd kd, u64 task, u64 addr, u64 bytes, u64 prot, u64 flags) {
    u64 pages = bytes / PAGE;
    if (pages > unixsock::SHM_PAGES) return NOMEM;
    u64 m = unixsock::shm_new(kd, ctr::ctr_of(kd, task), sched::share_key(kd, task));
    if (m >= unixsock::SHMS) return NOMEM;
    unixsock::shm_set_size(kd, m, bytes);
    u64 r = unixsock::shm_grow(kd, m, pages) != 0
                ? NOMEM
                : place_and_map(kd, task, addr, bytes, flags,
                                [&](u64 at) { return map_shm_at(kd, m, task, at, pages, prot); });
    // The creation's own reference: from now on only the maps hold the
    // object, and one that failed to map goes at once.
    unixsock::shm_unref(kd, m);
    return r;
}

u64 map_shm(Kd kd, u64 task, u64 of, u64 addr, u64 bytes, u64 prot, u64 flags, u64 off) {
    if (off != 0) return INVAL;
    u64 m = file::open_ino(kd, of);
    if (unixsock::shm_used(kd, m) == 0) return NODEV;
    u64 pages = bytes / PAGE;
    if (pages == 0 || pages > unixsock::SHM_PAGES) return INVAL;
    // A map past the end would give the object pages it may not grow to.
    u64 size_pages = (unixsock::shm_size(kd, m) + PAGE - 1) / PAGE;
    if (pages > size_pages && (unixsock::shm_seals(kd, m) & unixsock::SEAL_GROW) != 0)
        return errno_::neg(errno_::eperm);
    // Held by the call too: a thread closing the descriptor meanwhile
    // leaves the object to the maps made.
    if (!unixsock::shm_ref(kd, m)) return NODEV;
    u64 r = unixsock::shm_grow(kd, m, pages) != 0
                ? NOMEM
                : place_and_map(kd, task, addr, bytes, flags,
                                [&](u64 at) { return map_shm_at(kd, m, task, at, pages, prot); });
    unixsock::shm_unref(kd, m);
    return r;
}

u64 map_fd(Kd kd, u64 task, u64 fd, u64 addr, u64 bytes, u64 len, u64 prot, u64 flags, u64 off) {
    u64 of = of_of(kd, task, fd);
    if (of >= file::NONE) return errno_::neg(errno_::ebadf);
    switch (file::open_kind(kd, of)) {
        case file::K_MEMFD: return map_shm(kd, task, of, addr, bytes, prot, flags, off);
        case file::K_FB: return map_fb(kd, task, of, addr, len, prot, flags, off);
        case file::K_OFS_FILE:
        case file::K_VFS_NODE: {
            if (off % PAGE != 0) return INVAL;
            u64 end = 0;
            if (!add_ok(off, bytes, &end)) return errno_::neg(errno_::eoverflow);
            if ((file::open_flags(kd, of) & file::ACCMODE) == file::WRONLY) return ACCES;
            // Writes through a map never reach the file: a shared writable
            // map would lose them, so it is refused rather than pretended.
            bool shared = (flags & mapbits::type) != mapbits::priv;
            if (shared && (prot & mapbits::write) != 0) return NODEV;
            u64 pages = bytes / PAGE;
            // Beyond what one object holds, a shared map is a copy made now.
            if (shared && off / PAGE + pages <= unixsock::SHM_PAGES)
                return map_file_shared(kd, task, of, addr, bytes, prot, flags, off);
            return place_and_map(kd, task, addr, bytes, flags,
                                 [&](u64 at) { return map_file_at(kd, task, of, at, pages, prot, off); });
        }
        default: return NODEV;
    }
}

}  // namespace

bool page_up(u64 x, u64* out) {
    u64 r = 0;
    if (!add_ok(x, PAGE - 1, &r)) return false;
    *out = r & ~(PAGE - 1);
    return true;
}

u64 pick_place(u64 brk, u64 small_bottom, u64 big_bottom_now, u64 bytes, bool big_allowed) {
    u64 top = 0;
    if (bytes == 0 || !page_up(brk, &top)) return 0;
    if (small_bottom >= bytes && small_bottom - bytes >= top + PAGE) return small_bottom - bytes;
    if (!big_allowed || big_bottom_now < BIG_FLOOR || big_bottom_now - BIG_FLOOR < bytes) return 0;
    return big_bottom_now - bytes;
}

Area fixed_area(u64 brk, u64 at, u64 bytes) {
    u64 end = 0, top = 0;
    if (bytes == 0 || !add_ok(at, bytes, &end) || !page_up(brk, &top)) return Area::none;
    if (at >= top + PAGE && end <= SMALL_TOP) return Area::small;
    if (at >= BIG_FLOOR && end <= WINDOW_END) return Area::big;
    return Area::none;
}

Area unmap_area(u64 addr, u64 small_bottom, u64 big_bottom_now) {
    if (addr >= small_bottom && addr < SMALL_TOP) return Area::small;
    if (addr >= big_bottom_now && addr < WINDOW_END) return Area::big;
    return Area::none;
}

u64 brk_of(Kd kd, u64 task) { return or_start(proc::cursor(kd, task, proc::BRK), BRK_BASE); }
u64 map_bottom(Kd kd, u64 task) { return or_start(proc::cursor(kd, task, proc::SMALL), SMALL_TOP); }

u64 do_brk(Kd kd, u64 task, u64 addr) {
    // A fork copying this space sees the maps before the change or after it.
    proc::MapHold maps(kd, task);
    u64 cur = 0, top = 0, want = 0;
    {
        // The new break stands before its pages are mapped, so no map of
        // another thread is placed below it meanwhile.
        proc::Cursors c(kd, task);
        cur = brk_in(c);
        if (addr == 0 || addr < BRK_BASE || addr > small_in(c)) return cur;
        if (!page_up(cur, &top) || !page_up(addr, &want)) return cur;
        c.set(proc::BRK, addr);
    }
    if (addr > cur) {
        u64 since = time_::tsc();
        for (u64 p = top; p < addr; p += PAGE) {
            proc::give_way(kd, &since);
            if (!proc::page_free(kd, task, p)) continue;
            if (proc::map_page_zero(kd, task, p, true, false) != 0) {
                count_mapped(kd, 1);
                continue;
            }
            // Out of memory: the largest process is ended, and the break
            // stops where the pages end.
            oom_handle(kd, task);
            u64 now = p > cur ? p : cur;
            proc::Cursors(kd, task).set(proc::BRK, now);
            return now;
        }
    } else if (want < top) {
        drop_in_steps(kd, task, want, (top - want) / PAGE);
    }
    return addr;
}

u64 do_map(Kd kd, u64 task, u64 addr, u64 len, u64 prot, u64 flags, u64 fd, u64 off) {
    proc::MapHold maps(kd, task);
    if (len == 0 || (prot & ~mapbits::all) != 0) return INVAL;
    u64 bytes = 0;
    // Larger than the window can never fit; saying so early keeps every sum below in range.
    if (len > WINDOW_END - WINDOW_LOW || !page_up(len, &bytes)) return NOMEM;
    if ((flags & mapbits::anon) == 0) return map_fd(kd, task, fd, addr, bytes, len, prot, flags, off);
    if (off != 0) return INVAL;
    if ((flags & mapbits::type) == mapbits::shared) return map_shared_anon(kd, task, addr, bytes, prot, flags);
    u64 pages = bytes / PAGE;
    return place_and_map(kd, task, addr, bytes, flags,
                         [&](u64 at) { return map_anon_at(kd, task, at, pages, prot); });
}

u64 do_unmap(Kd kd, u64 task, u64 addr, u64 len) {
    proc::MapHold maps(kd, task);
    if (addr % PAGE != 0 || len == 0) return INVAL;
    u64 bytes = 0;
    if (!page_up(len, &bytes)) return INVAL;
    Area a = unmap_area(addr, map_bottom(kd, task), big_bottom(kd, task));
    if (a == Area::none) return INVAL;
    // Only the area the range starts in: the program's segments and the
    // other area are never reached from here.
    u64 limit = a == Area::small ? SMALL_TOP : WINDOW_END;
    u64 room = limit - addr;
    u64 pages = (bytes < room ? bytes : room) / PAGE;
    // A memory file whose descriptors are gone goes with its last map.
    drop_in_steps(kd, task, addr, pages);
    return 0;
}

u64 do_mprotect(Kd kd, u64 task, u64 addr, u64 len, u64 prot) {
    proc::MapHold maps(kd, task);
    if (addr % PAGE != 0 || (prot & ~mapbits::all) != 0) return INVAL;
    if (len == 0) return 0;
    u64 bytes = 0;
    if (!page_up(len, &bytes) || !in_window(addr, bytes)) return NOMEM;
    u64 pages = bytes / PAGE;
    // Every page must be there, or nothing changes.
    if (proc::range_mapped(kd, task, addr, pages) != pages) return NOMEM;
    // A read-only shared map of a file never becomes writable.
    if ((prot & mapbits::write) != 0 && proc::range_marked(kd, task, addr, pages, proc::READ_SHARED) != 0)
        return ACCES;
    protect_in_steps(kd, task, addr, pages, prot);
    return 0;
}

void shared_maps_wrote(Kd kd, u64 of, u64 off, u64 kbuf, u64 n) {
    u64 m = unixsock::shm_find_file(kd, file::open_kind(kd, of), file::open_mnt(kd, of), file::open_ino(kd, of));
    if (m >= unixsock::SHMS) return;
    u64 end = 0, top = unixsock::shm_pages(kd, m) * PAGE;
    if (!add_ok(off, n, &end)) return;
    for (u64 b = off; b < end && b < top;) {
        u64 in_page = PAGE - b % PAGE, c = end - b < in_page ? end - b : in_page;
        u64 to = mem::kva(unixsock::shm_frame(kd, m, b / PAGE), PAGE) + b % PAGE;
        __builtin_memcpy(reinterpret_cast<void*>(to), reinterpret_cast<const void*>(kbuf + (b - off)), c);
        b += c;
    }
}

void shared_maps_cut(Kd kd, u64 kind, u64 mnt, u64 node, u64 size) {
    u64 m = unixsock::shm_find_file(kd, kind, mnt, node);
    if (m >= unixsock::SHMS) return;
    for (u64 i = size / PAGE; i < unixsock::shm_pages(kd, m); ++i) {
        u64 from = i == size / PAGE ? size % PAGE : 0;
        u64 page = mem::kva(unixsock::shm_frame(kd, m, i), PAGE);
        __builtin_memset(reinterpret_cast<void*>(page + from), 0, PAGE - from);
    }
}

}  // namespace sys
