#include "kernel/sched/proc.hpp"

#include "kernel/arch/arch.hpp"
#include "kernel/arch/cpu.hpp"
#include "kernel/arch/msr.hpp"
#include "kernel/arch/x86_64/user.hpp"
#include "kernel/bus/bus.hpp"
#include "kernel/fs/file.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/unixsock.hpp"
#include "kernel/ipc/async.hpp"
#include "kernel/ipc/cap.hpp"
#include "kernel/ipc/handle.hpp"
#include "kernel/ipc/uio.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/mm/tlb.hpp"
#include "kernel/modewords.hpp"
#include "kernel/sched/ctr.hpp"
#include "kernel/sched/release.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sched/signal.hpp"
#include "kernel/sync/atomic.hpp"
#include "kernel/sync/fslock.hpp"
#include "kernel/time/time.hpp"
#include "kernel/serial.hpp"
#include "kernel/sys/sys.hpp"

namespace proc {

SpaceLock::SpaceLock(Kd kd) : WordGuard(kd + layout::SPACE_LOCK, cpu::here(kd)) {}

// ---- Ring-3 address spaces ------------------------------------------------

namespace {

namespace f = sched::f;

constexpr u64 PWU = PTE_P | PTE_W | PTE_U;
constexpr u64 PAGE = 4096, LARGE = 0x200000;
constexpr u64 ENTRIES = 512;
constexpr u64 V_USER_BEGIN = 59, V_USER_END = 60;
constexpr u64 NO_RECORD = layout::SPACE_RECORD_COUNT;
// The task fields that name a space's tree.
constexpr u64 TREE_FIELDS[] = {f::page_root, f::space_pdpt, f::space_pd, f::space_pt, f::space_page};

u64 kernel_root(Kd kd) { return kstate::get(kd, layout::PAGE_ROOT); }


// The task's PML4 when it has a space of its own, else 0.
u64 own_root(Kd kd, u64 slot) {
    u64 r = sched::tget(kd, slot, f::page_root);
    return (r == 0 || r == kernel_root(kd)) ? 0 : r;
}

void detach(Kd kd, u64 slot) {
    for (u64 fld : TREE_FIELDS) sched::tset(kd, slot, fld, 0);
}

void reload_if_current(Kd kd, u64 slot) {
    u64 root = sched::tget(kd, slot, f::page_root);
    if (root != 0 && (arch::page_root() & ADDR_MASK) == root) arch::tlb_flush_all();
}

// Every user page mapped is charged to the task's container, and its entry
// keeps the container's number in bits the MMU ignores: the page is given
// back to that container when it is unmapped or its space is freed, whoever
// frees it and whichever container that task is in by then.
constexpr u64 CHARGE_SHIFT = 52, CHARGE_BITS = 7ull << CHARGE_SHIFT;
u64 charged_to(u64 entry) { return (entry & CHARGE_BITS) >> CHARGE_SHIFT; }
u64 charge_tag(u64 c) { return (c << CHARGE_SHIFT) & CHARGE_BITS; }
void uncharge_entry(Kd kd, u64 entry) {
    if (u64 c = charged_to(entry)) ctr::mem_uncharge(kd, c, 1);
}

static_assert(unixsock::SHMS < (OBJECT_BITS >> OBJECT_SHIFT), "every object has a mark");
static_assert((OBJECT_BITS & (PTE_NX | ADDR_MASK | READ_SHARED | PAST_END)) == 0);

// One more or one less entry mapping a page of the entry's object; true
// when that was the object's last map.
bool object_step(Kd kd, u64 entry, bool up) {
    u64 m = object_of(entry);
    return m != NO_OBJECT && unixsock::shm_mapped_step(kd, m, up) == 0;
}

// ---- space records: one per live space, keyed by its PML4 ----

u64 rec_at(Kd kd, u64 i) { return kd + layout::SPACE_RECORDS + layout::SPACE_RECORD_SIZE * i; }
u64 rec_root(Kd kd, u64 i) { return kstate::get(rec_at(kd, i), 0); }
u64 rec_users(Kd kd, u64 i) { return kstate::get(rec_at(kd, i), 8); }
// The record's last word: the holder of its space's map lock,
// (pid << 8) | (slot + 1), 0 for none.
u64 hold_at(Kd kd, u64 i) { return rec_at(kd, i) + 40; }
void rec_set(Kd kd, u64 i, u64 root, u64 users) {
    // A record that starts afresh or goes has nobody holding its maps.
    if (kstate::get(rec_at(kd, i), 0) != root) kstate::set(hold_at(kd, i), 0, 0);
    kstate::set(rec_at(kd, i), 0, root);
    kstate::set(rec_at(kd, i), 8, users);
}

u64 rec_find(Kd kd, u64 root) {
    for (u64 i = 0; i < layout::SPACE_RECORD_COUNT; ++i)
        if (rec_root(kd, i) == root) return i;
    return NO_RECORD;
}

// The task words a space's cursors live in while it has no record.
constexpr u64 CURSOR_WORDS[] = {f::brk, f::map_cursor, f::big_cursor};
constexpr u64 REC_CURSORS = 16;

// The record of the task's own space, NO_RECORD when it has none.
u64 rec_of(Kd kd, u64 slot) {
    u64 root = own_root(kd, slot);
    return root == 0 ? NO_RECORD : rec_find(kd, root);
}

// A frame reused as a PML4 may find a record its old space left behind
// when that space was dropped without free_space; it starts afresh, its
// cursors where the task's words stand (0 for a fresh task).
void rec_open(Kd kd, u64 root, u64 users, u64 slot) {
    u64 i = rec_find(kd, root);
    if (i == NO_RECORD) i = rec_find(kd, 0);
    if (i == NO_RECORD) return;
    kstate::set(hold_at(kd, i), 0, 0);
    rec_set(kd, i, root, users);
    for (u64 c = 0; c < 3; ++c) kstate::set(rec_at(kd, i), REC_CURSORS + 8 * c, sched::tget(kd, slot, CURSOR_WORDS[c]));
}

// ---- building ----

// Frames 0..3 are PML4, PDPT, PD, PT0; 4..12 the initial data pages.
void give_back(Kd kd, const u64* frames, u64 n) {
    for (u64 i = 0; i < n; ++i) mem::frame_free(kd, frames[i]);
}

u64 build(Kd kd, u64 slot, bool with_pages) {
    u64 fr[4 + INITIAL_PAGES] = {};
    u64 n = 0;
    mem::For who = frames_for(kd, slot);
    for (; n < 4 + (with_pages ? 1 : 0); ++n) {
        fr[n] = mem::frame_alloc_for(kd, who);
        if (fr[n] == 0) {
            give_back(kd, fr, n);
            return 0;
        }
    }
    for (u64 i = 0; i < n; ++i) zero_frame(fr[i]);
    u64 pml4 = fr[0], pdpt = fr[1], pd = fr[2], pt0 = fr[3];

    u64 kernel_pml4 = kernel_root(kd) & ADDR_MASK;
    u64 kernel_pdpt = read_entry(kernel_pml4, 0) & ADDR_MASK;
    write_entry(pdpt, 0, read_entry(kernel_pdpt, 0) | PTE_U);
    write_entry(pml4, 0, pdpt | PWU);
    // The direct map, shared as it is: supervisor-only, so ring 3 never reaches it.
    write_entry(pml4, mem::DIRECT_SLOT, read_entry(kernel_pml4, mem::DIRECT_SLOT) & ~PTE_U);
    write_entry(pdpt, 1, pd | PWU);
    write_entry(pd, 0, pt0 | PWU);
    if (with_pages) {
        write_entry(pt0, 0, fr[4] | PWU | nx(kd));
        for (u64 j = 1; j < INITIAL_PAGES; ++j, ++n) {
            fr[n] = mem::frame_alloc_for(kd, who);
            if (fr[n] == 0) {
                give_back(kd, fr, n);
                return 0;
            }
            zero_frame(fr[n]);
            write_entry(pt0, j, fr[n] | PWU | nx(kd));
        }
        sched::tset(kd, slot, f::space_page, fr[4]);
    }
    sched::tset(kd, slot, f::space_pdpt, pdpt);
    sched::tset(kd, slot, f::space_pd, pd);
    sched::tset(kd, slot, f::space_pt, pt0);
    rec_open(kd, pml4, 1, slot);
    return pml4;
}

// Walks [a, a + n) through the task's tables; `write` also asks for the
// writable bit, which ring 3 needs at every level.
bool range_ok(Kd kd, u64 slot, u64 a, u64 n, bool write) {
    if (n == 0) return true;
    u64 end;
    if (a < WINDOW_LOW || !add_ok<u64>(a, n, &end) || end > WINDOW_END) return false;
    u64 root = sched::tget(kd, slot, f::page_root) & ADDR_MASK;
    if (root == 0) return false;
    u64 need = PTE_P | PTE_U | (write ? PTE_W : 0);
    u64 last = end - 1;
    for (u64 v = a; v <= last;) {
        u64 e = read_entry(root, (v >> 39) & 511);
        if ((e & need) != need) return false;
        e = read_entry(e & ADDR_MASK, (v >> 30) & 511);
        if ((e & need) != need) return false;
        e = read_entry(e & ADDR_MASK, (v >> 21) & 511);
        if ((e & need) != need) return false;
        if (e & PTE_LARGE) {
            v = (v & ~(LARGE - 1)) + LARGE;
            continue;
        }
        e = read_entry(e & ADDR_MASK, (v >> 12) & 511);
        if ((e & need) != need) return false;
        v = (v & ~(PAGE - 1)) + PAGE;
    }
    return true;
}

// The page-table entry that maps va, or 0 when no table covers it.
u64 pte_of(Kd kd, u64 slot, u64 va) {
    u64 pt = pt_for(kd, slot, va, false);
    return pt == 0 ? 0 : read_entry(pt, pt_slot(va));
}

// The current tables' page-directory entry of a kernel address, 0 when an
// upper level is missing.
u64 kernel_pde(u64 va) {
    u64 e = read_entry(arch::page_root() & ADDR_MASK, (va >> 39) & 511);
    if (!(e & PTE_P)) return 0;
    e = read_entry(e & ADDR_MASK, (va >> 30) & 511);
    if (!(e & PTE_P)) return 0;
    return read_entry(e & ADDR_MASK, (va >> 21) & 511);
}

// Calls fn(pt, base va) for PT0 and each page table of entries 1..98.
template <typename Fn>
void each_pt(Kd kd, u64 slot, Fn fn) {
    if (u64 pt0 = sched::tget(kd, slot, f::space_pt)) {
        if (!fn(pt0, WINDOW_LOW)) return;
    }
    u64 pd = sched::tget(kd, slot, f::space_pd);
    if (pd == 0) return;
    for (u64 i = 1; i < WINDOW_TABLES; ++i) {
        u64 e = read_entry(pd, i);
        if (!(e & PTE_P) || (e & PTE_LARGE)) continue;
        if (!fn(e & ADDR_MASK, WINDOW_LOW + i * LARGE)) return;
    }
}

// The kernel address of byte `off` of the page at phys, 0 when it has none.
u64 at_kva(u64 phys, u64 size, u64 off) {
    u64 k = mem::kva(phys, size);
    return k == 0 ? 0 : k + off;
}

}  // namespace

u64 vector(Kd kd, u64 i) { return msr::vector(kd, i); }
u64 nx(Kd kd) { return kstate::get(kd, layout::NX_ENABLED) == 1 ? PTE_NX : 0; }
u64 read_entry(u64 table, u64 i) { return kstate::get(mem::kva(table, PAGE), 8 * i); }
void write_entry(u64 table, u64 i, u64 value) { kstate::set(mem::kva(table, PAGE), 8 * i, value); }
void zero_frame(u64 frame) { arch::fill_words(mem::kva(frame, PAGE), 0, ENTRIES); }

u64 pd_slot(u64 va) {
    if (va < WINDOW_LOW || va >= WINDOW_END) return WINDOW_TABLES;
    return (va - WINDOW_LOW) >> 21;
}
u64 pt_slot(u64 va) {
    if (va < WINDOW_LOW || va >= WINDOW_END) return ENTRIES;
    return ((va - WINDOW_LOW) >> 12) & 511;
}

namespace {

// The page table covering va; with create a missing one is made as the work
// of task `by`: its frame charged to by's container (a table is memory the
// task asked for too), taken at by's line of the frame reserve, and the
// directory entry keeping whose it is.
u64 pt_in(Kd kd, u64 slot, u64 va, bool create, u64 by) {
    u64 i = pd_slot(va);
    if (i >= WINDOW_TABLES) return 0;
    if (i == 0) return sched::tget(kd, slot, f::space_pt);
    u64 pd = sched::tget(kd, slot, f::space_pd);
    if (pd == 0) return 0;
    u64 e = read_entry(pd, i);
    if (!(e & PTE_P)) {
        if (!create) return 0;
        u64 c = ctr::ctr_of(kd, by);
        if (!ctr::mem_charge(kd, c, 1)) return 0;
        u64 pt = mem::frame_alloc_for(kd, frames_for(kd, by));
        if (pt == 0) {
            ctr::mem_uncharge(kd, c, 1);
            return 0;
        }
        zero_frame(pt);
        write_entry(pd, i, pt | PWU | charge_tag(c));
        return pt;
    }
    if (e & PTE_LARGE) return 0;
    return e & ADDR_MASK;
}

}  // namespace

u64 pt_for(Kd kd, u64 slot, u64 va, bool create) { return pt_in(kd, slot, va, create, slot); }

mem::For frames_for(Kd kd, u64 slot) {
    return sched::share_key(kd, slot) == sched::NO_SHARE ? mem::For::root : mem::For::user;
}

u64 space_build(Kd kd, u64 slot) { return build(kd, slot, true); }
u64 space_build_empty(Kd kd, u64 slot) { return build(kd, slot, false); }

u64 free_pt(Kd kd, u64 pt) {
    u64 count = 0;
    for (u64 j = 0; j < ENTRIES; ++j) {
        u64 e = read_entry(pt, j);
        object_step(kd, e, false);
        if ((e & PTE_P) && !(e & FOREIGN)) {
            uncharge_entry(kd, e);
            mem::frame_free(kd, e & ADDR_MASK);
            ++count;
        }
    }
    mem::frame_free(kd, pt);
    return count + 1;
}

namespace {

// The tables of a space its last task has let go of.
struct Tree {
    u64 root = 0, pt0 = 0, pd = 0, pdpt = 0;
};

// Under the space lock: the task leaves its space, and the tree is handed
// back when it was the space's last task (else an empty one).
Tree leave_space(Kd kd, u64 slot) {
    Tree t;
    u64 root = own_root(kd, slot);
    if (root == 0) return t;
    // The last task to leave a space frees it, creator or thread alike.
    u64 r = rec_find(kd, root);
    bool last;
    if (r != NO_RECORD) {
        u64 users = rec_users(kd, r);
        last = users <= 1;
        if (last)
            rec_set(kd, r, 0, 0);
        else
            rec_set(kd, r, root, users - 1);
    } else {
        last = sched::tget(kd, slot, f::shares_space) == 0;
    }
    if (last) {
        t.root = root;
        t.pt0 = sched::tget(kd, slot, f::space_pt);
        t.pd = sched::tget(kd, slot, f::space_pd);
        t.pdpt = sched::tget(kd, slot, f::space_pdpt);
    }
    detach(kd, slot);
    return t;
}

// No task names the tree any more, so no walk under the space lock reaches
// it: it goes with interrupts on, however large it is.
u64 free_tree(Kd kd, const Tree& t) {
    if (t.root == 0) return 0;
    u64 count = 0, since = time_::tsc();
    if (t.pt0 != 0) count += free_pt(kd, t.pt0);
    if (t.pd != 0) {
        for (u64 i = 1; i < WINDOW_TABLES; ++i) {
            u64 e = read_entry(t.pd, i);
            if (!(e & PTE_P)) continue;
            if (!(e & PTE_LARGE)) {
                count += free_pt(kd, e & ADDR_MASK);
                uncharge_entry(kd, e);
                give_way(kd, &since);
            }
            write_entry(t.pd, i, 0);
        }
        mem::frame_free(kd, t.pd);
        ++count;
    }
    if (t.pdpt != 0) {
        mem::frame_free(kd, t.pdpt);
        ++count;
    }
    // A waiter a requeue moved onto a word of this space keys by its PML4:
    // the allocator ends its wait as the frame goes back.
    mem::frame_free(kd, t.root & ADDR_MASK);
    // Objects only this space still mapped go with it.
    unixsock::shm_reclaim(kd);
    return count + 1;
}

}  // namespace

u64 free_space(Kd kd, u64 slot) {
    Tree t;
    {
        SpaceLock lock(kd);
        t = leave_space(kd, slot);
    }
    return free_tree(kd, t);
}

void give_way(Kd kd, u64* since) {
    if (time_::tsc() - *since < fslock::pause_gap(kd)) return;
    fs::between_steps(kd);
    *since = time_::tsc();
}

u64 share_space(Kd kd, u64 creator, u64 slot) {
    SpaceLock lock(kd);
    u64 root = own_root(kd, creator);
    if (root == 0) return 0;
    for (u64 fld : TREE_FIELDS) sched::tset(kd, slot, fld, sched::tget(kd, creator, fld));
    sched::tset(kd, slot, f::shares_space, 1);
    u64 r = rec_find(kd, root);
    if (r != NO_RECORD)
        rec_set(kd, r, root, rec_users(kd, r) + 1);
    else
        rec_open(kd, root, 2, creator);
    return 1;
}

u64 space_users(Kd kd, u64 slot) {
    SpaceLock lock(kd);
    u64 root = own_root(kd, slot);
    if (root == 0) return 0;
    u64 r = rec_find(kd, root);
    return r == NO_RECORD ? 1 : rec_users(kd, r);
}

namespace {

constexpr u64 HOLD_SLOT = 0xFF;

u64 hold_word(Kd kd, u64 slot) { return (sched::pid_of(kd, slot) << 8) | (slot + 1); }

// The holder a hold word names, NONE once that task has ended or its slot
// holds another task.
u64 holder_of(Kd kd, u64 w) {
    if ((w & HOLD_SLOT) == 0) return sched::NONE;
    u64 s = (w & HOLD_SLOT) - 1;
    if (s >= sched::SLOTS || sched::pid_of(kd, s) != w >> 8) return sched::NONE;
    u64 st = sched::tget(kd, s, f::state);
    return st == sched::FREE || st == sched::ZOMBIE ? sched::NONE : s;
}

enum class Take { taken, mine, busy };

Take take_maps(Kd kd, u64 slot) {
    SpaceLock lock(kd);
    u64 root = own_root(kd, slot);
    u64 r = root == 0 ? NO_RECORD : rec_find(kd, root);
    // No space, or none a record counts users of: nobody else reaches it.
    if (r == NO_RECORD) return Take::mine;
    u64 h = holder_of(kd, kstate::get(hold_at(kd, r), 0));
    if (h == slot) return Take::mine;
    if (h != sched::NONE) return Take::busy;
    kstate::set(hold_at(kd, r), 0, hold_word(kd, slot));
    return Take::taken;
}

}  // namespace

MapHold::MapHold(Kd kd, u64 slot) : kd_(kd), slot_(slot) {
    if (slot >= sched::SLOTS) return;
    for (;;) {
        Take t = take_maps(kd, slot);
        if (t != Take::busy) {
            held_ = t == Take::taken;
            return;
        }
        // The holder's call runs with interrupts on and may be long (a
        // fork's copy): the waiter sleeps a tick at a time.
        sched::sleep_ticks(kd, 1);
    }
}

MapHold::~MapHold() {
    if (!held_) return;
    SpaceLock lock(kd_);
    u64 root = own_root(kd_, slot_);
    u64 r = root == 0 ? NO_RECORD : rec_find(kd_, root);
    if (r != NO_RECORD && holder_of(kd_, kstate::get(hold_at(kd_, r), 0)) == slot_)
        kstate::set(hold_at(kd_, r), 0, 0);
}

u64 map_holder(Kd kd, u64 slot) {
    if (slot >= sched::SLOTS) return sched::NONE;
    SpaceLock lock(kd);
    u64 root = own_root(kd, slot);
    u64 r = root == 0 ? NO_RECORD : rec_find(kd, root);
    return r == NO_RECORD ? sched::NONE : holder_of(kd, kstate::get(hold_at(kd, r), 0));
}

Cursors::Cursors(Kd kd, u64 slot)
    : lock_(kd + layout::SPACE_LOCK, cpu::here(kd)), kd_(kd), slot_(slot), rec_(rec_of(kd, slot)) {}

u64 Cursors::get(Cursor c) const {
    if (rec_ == NO_RECORD) return sched::tget(kd_, slot_, CURSOR_WORDS[c]);
    return kstate::get(rec_at(kd_, rec_), REC_CURSORS + 8 * c);
}

void Cursors::set(Cursor c, u64 v) {
    if (rec_ == NO_RECORD)
        sched::tset(kd_, slot_, CURSOR_WORDS[c], v);
    else
        kstate::set(rec_at(kd_, rec_), REC_CURSORS + 8 * c, v);
}

u64 cursor(Kd kd, u64 slot, Cursor c) { return Cursors(kd, slot).get(c); }

void cursors_copy(Kd kd, u64 from, u64 to) {
    Cursors src(kd, from), dst(kd, to);
    for (u64 c = BRK; c <= BIG; ++c) dst.set(static_cast<Cursor>(c), src.get(static_cast<Cursor>(c)));
}

u64 map_page(Kd kd, u64 slot, u64 va, bool writable, bool executable) {
    if (pt_slot(va) >= ENTRIES) return 0;
    u64 pt = pt_for(kd, slot, va, true);
    if (pt == 0) return 0;
    u64 j = pt_slot(va);
    if (read_entry(pt, j) & PTE_P) return 0;
    u64 c = ctr::ctr_of(kd, slot);
    if (!ctr::mem_charge(kd, c, 1)) return 0;
    u64 frame = mem::frame_alloc_user(kd, frames_for(kd, slot));
    if (frame == 0) {
        ctr::mem_uncharge(kd, c, 1);
        return 0;
    }
    // Cleared before any CPU can reach it from ring 3: nothing a frame held
    // before reaches its new owner.
    zero_frame(frame);
    write_entry(pt, j,
                frame | PTE_P | PTE_U | (writable ? PTE_W : 0) | (executable ? 0 : nx(kd)) | charge_tag(c));
    sched::tset(kd, slot, f::pages_mapped, sched::tget(kd, slot, f::pages_mapped) + 1);
    return mem::kva(frame, PAGE);
}

u64 map_page_zero(Kd kd, u64 slot, u64 va, bool writable, bool executable) {
    return map_page(kd, slot, va, writable, executable);
}

namespace {

u64 map_other(Kd kd, u64 slot, u64 va, u64 bits) {
    if (pt_slot(va) >= ENTRIES) return 0;
    u64 pt = pt_for(kd, slot, va, true);
    if (pt == 0) return 0;
    u64 j = pt_slot(va);
    if (read_entry(pt, j) & PTE_P) return 0;
    write_entry(pt, j, bits | nx(kd));
    object_step(kd, bits, true);
    return 1;
}

}  // namespace

u64 map_frame(Kd kd, u64 slot, u64 va, u64 frame, bool writable, u64 marks) {
    return map_other(kd, slot, va,
                     (frame & ADDR_MASK) | PTE_P | PTE_U | FOREIGN | (writable ? PTE_W : 0) |
                         (marks & (READ_SHARED | OBJECT_BITS)));
}

// Present so that no other map lands there and fork copies it, but without a
// frame or the user bit: a touch faults.
u64 map_past_end(Kd kd, u64 slot, u64 va) { return map_other(kd, slot, va, PTE_P | FOREIGN | PAST_END); }

u64 map_restored(Kd kd, u64 slot, u64 va, u64 frame) {
    return map_other(kd, slot, va, (frame & ADDR_MASK) | PWU);
}

u64 map_huge(Kd kd, u64 slot, u64 va, u64 region, bool writable) {
    if (va < WINDOW_LOW || va > 0x7FFFFFFF || va % LARGE != 0 || region % LARGE != 0) return 0;
    u64 pd = sched::tget(kd, slot, f::space_pd);
    if (pd == 0) return 0;
    u64 i = (va >> 21) & 511;
    if (i == 0) return 0;
    u64 e = read_entry(pd, i);
    if ((e & PTE_P) && !(e & PTE_LARGE)) return 0;
    write_entry(pd, i, (region & LARGE_MASK) | PTE_P | PTE_U | PTE_LARGE | (writable ? PTE_W : 0) | nx(kd));
    arch::tlb_flush_all();
    return 1;
}

namespace {

// Clears the entry of va (under the space lock, which copies through the
// kernel's map of a frame also hold) and gives its frame in *frame, 0 for a
// borrowed one; *last is set when it was its object's last map. False when
// nothing was mapped there.
bool unhook(Kd kd, u64 slot, u64 va, u64* frame, bool* last) {
    *frame = 0;
    if (pt_slot(va) >= ENTRIES) return false;
    SpaceLock lock(kd);
    u64 pt = pt_for(kd, slot, va, false);
    if (pt == 0) return false;
    u64 j = pt_slot(va);
    u64 e = read_entry(pt, j);
    if (!(e & PTE_P)) return false;
    write_entry(pt, j, 0);
    if (object_step(kd, e, false)) *last = true;
    if (!(e & FOREIGN)) {
        *frame = e & ADDR_MASK;
        uncharge_entry(kd, e);
    }
    u64 mapped = sched::tget(kd, slot, f::pages_mapped);
    if (mapped != 0) sched::tset(kd, slot, f::pages_mapped, mapped - 1);
    return true;
}

}  // namespace

u64 page_drop(Kd kd, u64 slot, u64 va) { return range_drop(kd, slot, va, 1) != 0 ? 1 : 0; }

u64 range_drop(Kd kd, u64 slot, u64 va, u64 pages) {
    // Frames wait in small batches until every CPU has forgotten the old
    // translations: a CPU still holding one could write into a frame that
    // already belongs to someone else.
    constexpr u64 BATCH = 32;
    u64 held[BATCH];
    u64 n = 0, dropped = 0;
    bool pending = false, last_map = false;
    auto settle = [&] {
        if (pending) tlb::shoot(kd);
        for (u64 i = 0; i < n; ++i) mem::frame_free(kd, held[i]);
        n = 0;
        pending = false;
    };
    for (u64 i = 0; i < pages; ++i) {
        u64 a = va + i * PAGE, frame = 0;
        if (a < va || a >= WINDOW_END) break;
        if (!unhook(kd, slot, a, &frame, &last_map)) continue;
        ++dropped;
        pending = true;
        if (frame != 0) held[n++] = frame;
        if (n == BATCH) settle();
    }
    settle();
    // Only once no CPU can still reach the object's frames.
    if (last_map) unixsock::shm_reclaim(kd);
    return dropped;
}

u64 range_protect(Kd kd, u64 slot, u64 va, u64 pages, u64 rights) {
    // x86 pages cannot be writable or executable without being readable;
    // a page with no right at all is one ring 3 cannot reach.
    bool user = rights != 0, writable = (rights & R_WRITE) != 0, executable = (rights & R_EXEC) != 0;
    u64 changed = 0;
    {
        SpaceLock lock(kd);
        for (u64 i = 0; i < pages; ++i) {
            u64 a = va + i * PAGE;
            if (a < va || a >= WINDOW_END) break;
            u64 pt = pt_for(kd, slot, a, false);
            if (pt == 0) continue;
            u64 j = pt_slot(a);
            u64 e = read_entry(pt, j);
            if (!(e & PTE_P)) continue;
            ++changed;
            // A page past a file's end stays out of reach whatever is asked.
            if (e & PAST_END) continue;
            bool w = writable && !(e & READ_SHARED);
            u64 ne = (e & ~(PTE_W | PTE_NX | PTE_U)) | (user ? PTE_U : 0) | (w ? PTE_W : 0) |
                     (executable ? 0 : nx(kd));
            if (ne != e) write_entry(pt, j, ne);
        }
    }
    // A right taken away must be gone on every CPU before the call returns.
    if (changed != 0) tlb::shoot(kd);
    return changed;
}

u64 range_mapped(Kd kd, u64 slot, u64 va, u64 pages) {
    u64 n = 0;
    for (u64 i = 0; i < pages; ++i) {
        u64 a = va + i * PAGE;
        if (a < va || a >= WINDOW_END) break;
        if (!page_free(kd, slot, a)) ++n;
    }
    return n;
}

u64 range_marked(Kd kd, u64 slot, u64 va, u64 pages, u64 marks) {
    u64 n = 0;
    for (u64 i = 0; i < pages; ++i) {
        u64 a = va + i * PAGE;
        if (a < va || a >= WINDOW_END) break;
        u64 e = pte_of(kd, slot, a);
        if ((e & PTE_P) && (e & marks)) ++n;
    }
    return n;
}

bool past_end(Kd kd, u64 slot, u64 va) {
    u64 e = pt_slot(va) < ENTRIES ? pte_of(kd, slot, va) : 0;
    return (e & PTE_P) && (e & FOREIGN) && (e & PAST_END);
}

bool page_free(Kd kd, u64 slot, u64 va) {
    if (pt_slot(va) >= ENTRIES) return false;
    u64 pt = pt_for(kd, slot, va, false);
    return pt == 0 || !(read_entry(pt, pt_slot(va)) & PTE_P);
}

bool page_exec(Kd kd, u64 slot, u64 va) {
    u64 e = pte_of(kd, slot, va);
    return (e & PTE_P) && (e & PTE_U) && !(e & PTE_NX);
}

namespace {

// The entry that maps va for ring 3 (a large page's directory entry or a
// page's), 0 when ring 3 cannot reach it: the kernel's own map, present in
// every space, must never pass for user memory.
u64 user_leaf(Kd kd, u64 slot, u64 va) {
    constexpr u64 need = PTE_P | PTE_U;
    u64 table = sched::tget(kd, slot, f::page_root) & ADDR_MASK;
    if (table == 0) return 0;
    u64 e = read_entry(table, (va >> 39) & 511);
    if ((e & need) != need) return 0;
    e = read_entry(e & ADDR_MASK, (va >> 30) & 511);
    if ((e & need) != need) return 0;
    e = read_entry(e & ADDR_MASK, (va >> 21) & 511);
    if ((e & need) != need) return 0;
    if (e & PTE_LARGE) return e;
    e = read_entry(e & ADDR_MASK, (va >> 12) & 511);
    return (e & need) == need ? e : 0;
}

}  // namespace

u64 translate(Kd kd, u64 slot, u64 va) {
    u64 e = user_leaf(kd, slot, va);
    if (e == 0) return 0;
    if (e & PTE_LARGE) return at_kva(e & LARGE_MASK, LARGE, va & (LARGE - 1));
    return at_kva(e & ADDR_MASK, PAGE, va & (PAGE - 1));
}

u64 word_key(Kd kd, u64 slot, u64 va) {
    // The window's offsets take the low bits of an own key, the PML4's page
    // number the rest below the mark.
    static_assert(WINDOW_END - WINDOW_LOW <= 1ull << KEY_SHIFT);
    u64 e = va >= WINDOW_LOW && va < WINDOW_END ? user_leaf(kd, slot, va) : 0;
    if (e == 0) return 0;
    if (e & PTE_LARGE) return (e & LARGE_MASK) + (va & (LARGE - 1));
    if (e & FOREIGN) return (e & ADDR_MASK) + (va & (PAGE - 1));
    u64 root = sched::tget(kd, slot, f::page_root) & ADDR_MASK;
    if ((root >> 12) >= KEY_OWN >> KEY_SHIFT) return 0;
    return KEY_OWN | (root >> 12) << KEY_SHIFT | (va - WINDOW_LOW);
}

bool key_names(u64 key, u64 frame) { return key_in(key, frame, 1); }

bool key_in(u64 key, u64 first, u64 n) {
    u64 page = key & KEY_OWN ? (key & ~KEY_OWN) >> KEY_SHIFT : key >> 12;
    return page >= first >> 12 && page - (first >> 12) < n;
}

u64 translate_held(Kd kd, u64 slot, u64 va, u64 kbuf, u64 n, bool to_user) {
    SpaceLock lock(kd);
    u64 p = translate(kd, slot, va);
    if (p == 0) return 0;
    if (to_user && !range_ok(kd, slot, va, n, true)) return 0;
    if (to_user)
        __builtin_memcpy(reinterpret_cast<void*>(p), reinterpret_cast<const void*>(kbuf), n);
    else
        __builtin_memcpy(reinterpret_cast<void*>(kbuf), reinterpret_cast<const void*>(p), n);
    return 1;
}

namespace {

// A store by the kernel into stack pages its task has not touched yet
// makes them as the touch would have: each page under the same rule as a
// fault, against the stack pointer given. The whole range must qualify.
bool grow_below(Kd kd, u64 slot, u64 a, u64 n, u64 rsp) {
    if (slot >= sched::SLOTS || slot != sched::current(kd) || kstate::mode_on(kd, mode::nostackgrow)) return false;
    u64 top = sched::tget(kd, slot, f::user_sp), end = 0;
    if (rsp == 0 || n == 0 || !add_ok<u64>(a, n, &end) || end > top || a < WINDOW_LOW + PAGE) return false;
    if (rsp > a && rsp - a > STACK_REACH) return false;
    bool grew = false;
    for (u64 p = a & ~(PAGE - 1); p < end; p += PAGE) {
        if (!page_free(kd, slot, p)) continue;
        if (!grow_stack(kd, slot, p < a ? a : p, rsp)) return grew;
        grew = true;
    }
    return grew;
}

// A call's copy grows the stack against the stack pointer the call was made with.
bool grow_for_call(Kd kd, u64 slot, u64 a, u64 n) { return grow_below(kd, slot, a, n, call_rsp(kd, slot)); }

}  // namespace

u64 call_rsp(Kd kd, u64 slot) { return kstate::get(kd + layout::LX_CALL_RSP + 8 * index_in(slot, sched::SLOTS), 0); }
void set_call_rsp(Kd kd, u64 slot, u64 rsp) {
    if (slot < sched::SLOTS) kstate::set(kd + layout::LX_CALL_RSP + 8 * slot, 0, rsp);
}

bool user_ok(Kd kd, u64 slot, u64 a, u64 n) {
    return range_ok(kd, slot, a, n, false) || (grow_for_call(kd, slot, a, n) && range_ok(kd, slot, a, n, false));
}
bool user_writable(Kd kd, u64 slot, u64 a, u64 n) {
    return range_ok(kd, slot, a, n, true) || (grow_for_call(kd, slot, a, n) && range_ok(kd, slot, a, n, true));
}
bool frame_writable(Kd kd, u64 slot, u64 a, u64 n, u64 rsp) {
    return range_ok(kd, slot, a, n, true) || (grow_below(kd, slot, a, n, rsp) && range_ok(kd, slot, a, n, true));
}

namespace {

// One try at the stack page holding `fault`.
Growth grow_once(Kd kd, u64 slot, u64 fault, u64 rsp) {
    SpaceLock lock(kd);
    u64 top = sched::tget(kd, slot, f::user_sp);
    if (top == 0) return Growth::outside;
    if (fault < WINDOW_LOW + PAGE || fault >= top) return Growth::outside;
    if (rsp > fault && rsp - fault > STACK_REACH) return Growth::outside;
    if (sched::kind_of(kd, slot) != sched::KIND_PROCESS || !page_free(kd, slot, fault)) return Growth::outside;
    if (map_page_zero(kd, slot, fault & ~(PAGE - 1), true, false) == 0) return Growth::refused;
    kstate::add(kd, layout::STACK_GROW_COUNT, 1);
    reload_if_current(kd, slot);
    return Growth::made;
}

// A stack page refused frames asks the killer as every claim does and is
// tried again once a victim's frames are back. The wait comes here, with
// the space lock let go, and only where the task may sleep (oom_relieve
// asks): not in a fault handler that interrupted the kernel.
template <typename Try>
Growth relieved(Kd kd, Try once) {
    for (u64 round = 0;; ++round) {
        Growth g = once();
        if (g != Growth::refused || round == mem::RELIEF_ROUNDS || !sys::oom_relieve(kd)) return g;
    }
}

}  // namespace

bool grow_stack(Kd kd, u64 slot, u64 fault, u64 rsp) {
    return relieved(kd, [&] { return grow_once(kd, slot, fault, rsp); }) == Growth::made;
}

Growth stack_growth(Kd kd, u64 slot, u64 fault, u64 rsp, u64 err) {
    return relieved(kd, [&] {
        SpaceLock lock(kd);
        // A thread of the same space grew this page between the fault and
        // now: the access only has to run again.
        bool now_mapped = !page_free(kd, slot, fault) && (pte_of(kd, slot, fault) & PTE_U) != 0;
        if ((err & PF_PRESENT) == 0 && now_mapped) return Growth::made;
        return grow_once(kd, slot, fault, rsp);
    });
}

bool stack_fault(Kd kd, u64 slot, u64 fault, u64 rsp, u64 err) {
    return stack_growth(kd, slot, fault, rsp, err) == Growth::made;
}

u64 stack_grow_count(Kd kd) { return kstate::get(kd, layout::STACK_GROW_COUNT); }

u64 count_pt(u64 pt) {
    u64 n = 1;
    for (u64 j = 0; j < ENTRIES; ++j)
        if (read_entry(pt, j) & PTE_P) ++n;
    return n;
}

bool pt_used(u64 pt) {
    for (u64 j = 0; j < ENTRIES; ++j)
        if (read_entry(pt, j) & PTE_P) return true;
    return false;
}

u64 pt_data_count(u64 pt) {
    u64 n = 0;
    for (u64 j = 0; j < ENTRIES; ++j) {
        u64 e = read_entry(pt, j);
        if ((e & PTE_P) && !(e & FOREIGN)) ++n;
    }
    return n;
}

namespace {

// Index of the n-th owned entry of a table, ENTRIES beyond the last.
u64 nth_owned(u64 pt, u64 n) {
    for (u64 j = 0; j < ENTRIES; ++j) {
        u64 e = read_entry(pt, j);
        if (!(e & PTE_P) || (e & FOREIGN)) continue;
        if (n == 0) return j;
        --n;
    }
    return ENTRIES;
}

}  // namespace

u64 pt_data_nth(u64 pt, u64 n) {
    u64 j = nth_owned(pt, n);
    return j < ENTRIES ? read_entry(pt, j) & ADDR_MASK : 0;
}

u64 pt_data_virt_nth(u64 pt, u64 n, u64 base) {
    u64 j = nth_owned(pt, n);
    return j < ENTRIES ? base + j * PAGE : 0;
}

namespace {

// A frame of the target for the copy of one owned page, charged to c.
u64 copy_frame_new(Kd kd, u64 c, mem::For who) {
    if (!ctr::mem_charge(kd, c, 1)) return 0;
    u64 frame = mem::frame_alloc_user(kd, who);
    if (frame == 0) ctr::mem_uncharge(kd, c, 1);
    return frame;
}

void copy_frame_back(Kd kd, u64 c, u64 frame) {
    if (frame == 0) return;
    ctr::mem_uncharge(kd, c, 1);
    mem::frame_free(kd, frame);
}

bool owns(u64 e) { return (e & PTE_P) && !(e & FOREIGN); }

enum class Copied { none, done, again };

// Entry j of src into dst under the space lock. An owned page the target
// has no frame for takes *fresh, and comes back as `again` without one; a
// target frame a foreign entry replaces goes to *spare, freed after.
Copied copy_entry(Kd kd, u64 src, u64 dst, u64 j, u64 c, u64* fresh, u64* spare) {
    SpaceLock lock(kd);
    u64 e = read_entry(src, j), t = read_entry(dst, j);
    if (!(e & PTE_P)) return Copied::none;
    if (e & FOREIGN) {
        if (owns(t) && (t & ADDR_MASK) != (e & ADDR_MASK)) {
            uncharge_entry(kd, t);
            *spare = t & ADDR_MASK;
        }
        // The child's entry is one more map of the object; one it replaces, one less.
        object_step(kd, t, false);
        write_entry(dst, j, e);
        object_step(kd, e, true);
        return Copied::done;
    }
    u64 frame = t & ADDR_MASK;
    if (!owns(t)) {
        if (*fresh == 0) return Copied::again;
        frame = *fresh;
        *fresh = 0;
        write_entry(dst, j, frame | (e & 0xFFF) | (e & PTE_NX) | charge_tag(c));
    }
    if (frame != (e & ADDR_MASK))
        arch::copy_words(mem::kva(frame, PAGE), mem::kva(e & ADDR_MASK, PAGE), ENTRIES);
    return Copied::done;
}

}  // namespace

// Pages the space owns are copied into frames of the target; foreign pages
// (shared memory, bus segments) are shared: the target maps the same frame
// with the mark, so the bytes agree after fork and no frame goes unowned.
// Each page is read and copied under the space lock, which an unmap takes
// to clear an entry before its frame goes, so the copy never reads a frame
// that is already someone else's; the target's frame is taken outside it.
u64 copy_pt(Kd kd, u64 src, u64 dst, u64 c, mem::For who, Turn turn) {
    u64 count = 0;
    for (u64 j = 0; j < ENTRIES; ++j) {
        u64 fresh = 0, spare = 0;
        Copied r = Copied::again;
        while (r == Copied::again) {
            u64 e = read_entry(src, j);
            if (!(e & PTE_P)) break;
            // The copy is the target's own page: its container pays for it,
            // and it is the forking user's like the page it copies.
            if (owns(e) && !owns(read_entry(dst, j)) && fresh == 0) {
                fresh = copy_frame_new(kd, c, who);
                if (fresh == 0) return 0;
            }
            r = copy_entry(kd, src, dst, j, c, &fresh, &spare);
        }
        copy_frame_back(kd, c, fresh);
        if (spare != 0) mem::frame_free(kd, spare);
        if (r != Copied::done) continue;
        ++count;
        if (!turn(kd)) return 0;
    }
    return count;
}

u64 copy_space(Kd kd, u64 from, u64 to, Turn turn) {
    u64 total = 0;
    // The child joins the creator's container and user: its tables and
    // copies are theirs.
    u64 c = ctr::ctr_of(kd, from);
    mem::For who = frames_for(kd, from);
    for (u64 i = 0; i < WINDOW_TABLES; ++i) {
        u64 va = WINDOW_LOW + i * LARGE;
        u64 src = pt_for(kd, from, va, false);
        if (src == 0) continue;
        u64 dst = pt_in(kd, to, va, true, from);
        if (dst == 0) return 0;
        u64 n = copy_pt(kd, src, dst, c, who, turn);
        if (n == 0 && pt_used(src)) return 0;
        total += n;
    }
    return total;
}

void swap_space(Kd kd, u64 a, u64 b) {
    for (u64 fld : TREE_FIELDS) {
        u64 va = sched::tget(kd, a, fld);
        sched::tset(kd, a, fld, sched::tget(kd, b, fld));
        sched::tset(kd, b, fld, va);
    }
}

void use_space(Kd kd, u64 slot) {
    u64 root = sched::tget(kd, slot, f::page_root);
    if (root != 0) arch::page_root_set(root);
}

u64 space_pages(Kd kd, u64 slot) {
    if (own_root(kd, slot) == 0) return 0;
    u64 n = 1;
    if (sched::tget(kd, slot, f::space_pdpt)) ++n;
    if (sched::tget(kd, slot, f::space_pd)) ++n;
    each_pt(kd, slot, [&](u64 pt, u64) {
        n += count_pt(pt);
        return true;
    });
    return n;
}

u64 frame_count(Kd kd, u64 slot) {
    u64 n = 0;
    each_pt(kd, slot, [&](u64 pt, u64) {
        n += pt_data_count(pt);
        return true;
    });
    return n;
}

namespace {

// Finds the table holding the n-th owned frame; *pt = 0 beyond the last.
void locate(Kd kd, u64 slot, u64 n, u64* pt, u64* base, u64* k) {
    *pt = 0;
    each_pt(kd, slot, [&](u64 t, u64 b) {
        u64 c = pt_data_count(t);
        if (n < c) {
            *pt = t;
            *base = b;
            *k = n;
            return false;
        }
        n -= c;
        return true;
    });
}

}  // namespace

u64 frame_at(Kd kd, u64 slot, u64 n) {
    u64 pt, base, k;
    locate(kd, slot, n, &pt, &base, &k);
    return pt == 0 ? 0 : pt_data_nth(pt, k);
}

u64 frame_virt_at(Kd kd, u64 slot, u64 n) {
    u64 pt, base, k;
    locate(kd, slot, n, &pt, &base, &k);
    return pt == 0 ? 0 : pt_data_virt_nth(pt, k, base);
}

u64 map_programs(Kd kd) {
    u64 start = vector(kd, V_USER_BEGIN), end = vector(kd, V_USER_END);
    if (start == 0 || end <= start) return 0;
    u64 first_region = start >> 21;
    u64 n = 0;
    for (u64 va = start & ~(PAGE - 1); va < end; va += PAGE) {
        u64 spare = 0;
        if ((va >> 21) == first_region) {
            spare = kd + layout::PROGRAM_SPARE_TABLE;
        } else if (kernel_pde(va) & PTE_LARGE) {
            // Only a region still mapped by a 2 MiB page needs a table; a
            // second call finds it split and takes no frame.
            spare = mem::frame_alloc(kd);
            if (spare == 0) return 0;
        }
        if (!user::map_user_pt(kd, va, false, spare)) return 0;
        ++n;
    }
    return n;
}

// ---- Process creation and user start ---------------------------------------

namespace {

constexpr u64 V_ENTER_USER_TASK = 56, V_USER_MAIN = 58, V_USER_START = 63, V_USER_RESUME = 64;
constexpr u64 CANONICAL_LIMIT = 1ull << 47;

using EnterTaskFn = void (*)(u64 rip, u64 rsp, u64 arg);
using ResumeFn = void (*)(u64 frame);

}  // namespace

// Handles, descriptors and capabilities of a fresh process.
void fresh_tables(Kd kd, u64 slot) {
    // Nothing bound to an earlier occupant's image is this process's.
    release::fresh(kd, slot);
    // Completions of an earlier occupant of the slot are not this process's.
    async::cq_clear(kd, slot);
    // Descriptors an earlier occupant left (a kernel task is never reaped
    // through close_all) give their open files back, not only their handles.
    file::close_all(kd, slot);
    handle::clear_task(kd, slot);
    file::init_task(kd, slot);
    cap::clear_task(kd, slot);
}

u64 fork_frame(Kd kd, u64 slot) { return kd + layout::FORK_FRAMES + 16 * 8 * slot; }
u64 processes_created(Kd kd) { return kstate::get(kd, layout::PROCESSES_CREATED); }

u64 create_bare(Kd kd, u64 slice, sched::Claim how) {
    u64 slot = sched::create(kd, sched::KIND_PROCESS, slice, 0, vector(kd, V_USER_START), how);
    if (slot == 0) return 0;
    uio::reset(kd, slot);
    // The creator's container from the start: the space it builds and the
    // image loaded into it are that container's, and a container's root is
    // no host root at the frame reserve.
    ctr::inherit(kd, sched::tget(kd, slot, sched::f::parent_slot), slot);
    u64 root = space_build(kd, slot);
    if (root == 0) {
        discard(kd, slot);
        return 0;
    }
    sched::tset(kd, slot, sched::f::page_root, root);
    fresh_tables(kd, slot);
    u64 parent = sched::tget(kd, slot, sched::f::parent_slot);
    if (parent < sched::SLOTS) {
        sched::tset(kd, slot, sched::f::pgid, sched::tget(kd, parent, sched::f::pgid));
        sched::tset(kd, slot, sched::f::sid, sched::tget(kd, parent, sched::f::sid));
        sched::tset(kd, slot, sched::f::ctty, sched::tget(kd, parent, sched::f::ctty));
    }
    return slot;
}

u64 create_thread(Kd kd, u64 creator, u64 slice) {
    u64 slot = sched::create(kd, sched::KIND_PROCESS, slice, 0, vector(kd, V_USER_START));
    if (slot == 0) return 0;
    uio::reset(kd, slot);
    share_space(kd, creator, slot);
    fresh_tables(kd, slot);
    return slot;
}

u64 inherit(Kd kd, u64 creator, u64 slot) {
    if (creator >= sched::SLOTS || sched::kind_of(kd, creator) != sched::KIND_PROCESS) return 0;
    u64 from = sched::tget(kd, creator, sched::f::space_page);
    u64 to = sched::tget(kd, slot, sched::f::space_page);
    if (from == 0 || to == 0) return 0;
    arch::copy_words(to, from, 512);
    return 1;
}

namespace {

// A ready process of the built-in program. Its argument is `arg`, or, with
// `as_cap`, the upper half of a new capability with rights `arg`: the table
// was just emptied, so the capability lands in slot 0 and the child rebuilds
// the whole value from that half.
u64 create_program(Kd kd, u64 program, u64 arg, u64 slice, bool as_cap) {
    u64 flags = sched::irq_save();
    u64 slot = create_bare(kd, slice);
    if (slot != 0) {
        sched::tset(kd, slot, sched::f::user_rip, vector(kd, V_USER_MAIN));
        sched::tset(kd, slot, sched::f::user_sp, USER_STACK_TOP);
        sched::tset(kd, slot, sched::f::start_arg, program);
        u64 work = as_cap ? cap::handle_gen(cap::insert(kd, slot, cap::KIND_CONSOLE, arg, 1)) : arg;
        sched::tset(kd, slot, sched::f::work, work);
        inherit(kd, sched::tget(kd, slot, sched::f::parent_slot), slot);
        kstate::add(kd, layout::PROCESSES_CREATED, 1);
        sched::start(kd, slot);
    }
    sched::irq_restore(flags);
    return slot;
}

}  // namespace

u64 create(Kd kd, u64 program, u64 arg, u64 slice) { return create_program(kd, program, arg, slice, false); }

u64 create_cap(Kd kd, u64 program, u64 rights, u64 slice) {
    return create_program(kd, program, rights, slice, true);
}

void discard(Kd kd, u64 slot) {
    sched::tset(kd, slot, sched::f::state, sched::ZOMBIE);
    free_space(kd, slot);
    sched::reap(kd, slot);
}

namespace {

// ---- Thread groups ----
//
// How a group ends stands in its leader's word: the first exit_group or
// fatal signal of any of its tasks sets it (bits 0-31 the exit code, 32-39
// the signal wait4 reports, 0 for an exit, 40-47 the signal that ended it),
// and the last task to end hands it to the leader's record.
constexpr u64 G_SET = 1ull << 63, G_KILLED = 1ull << 62, G_CODE = 0xFFFFFFFF;

u64 group_word(Kd kd, u64 slot) { return kd + layout::LX_GROUP + 8 * slot; }

u64 group_of(Kd kd, u64 slot) {
    u64 g = sched::tget(kd, slot, f::tgid);
    return g != 0 ? g : sched::pid_of(kd, slot);
}

// The leader's slot (the slot itself for a process of one task), NONE once
// it is gone: a leader is not reaped before the rest of its group has ended.
u64 leader_of(Kd kd, u64 slot) {
    u64 g = group_of(kd, slot);
    if (g == sched::pid_of(kd, slot)) return slot;
    u64 l = sched::find_pid(kd, g);
    return l < sched::SLOTS && sched::kind_of(kd, l) == sched::KIND_PROCESS ? l : sched::NONE;
}

bool ended(Kd kd, u64 s) {
    u64 st = sched::tget(kd, s, f::state);
    return st == sched::FREE || st == sched::ZOMBIE;
}

// A task of the group still running (or made and not yet started).
bool in_group(Kd kd, u64 s, u64 group) {
    return sched::kind_of(kd, s) == sched::KIND_PROCESS && !ended(kd, s) && group_of(kd, s) == group;
}

// Records how the group ends, unless a task of it came first, and ends the
// group's other tasks without a line of their own: the kill their group
// received is the one reported.
void end_group(Kd kd, u64 slot, u64 code, bool by_signal) {
    u64 how = G_SET | (code & G_CODE);
    if (by_signal)
        how |= G_KILLED | (signal_::term_signal(kd, slot) & 0xFF) << 32 |
               (sched::tget(kd, slot, f::sig_last) & 0xFF) << 40;
    // Under the lock a new thread joins under: it either is found here or
    // finds the group ending.
    LockGuard g(atomic::LOCK_TASKS, cpu::here(kd));
    u64 leader = leader_of(kd, slot);
    if (leader < sched::SLOTS && (kstate::get(group_word(kd, leader), 0) & G_SET) == 0)
        kstate::set(group_word(kd, leader), 0, how);
    u64 group = group_of(kd, slot);
    for (u64 s = 0; s < sched::SLOTS; ++s)
        if (s != slot && in_group(kd, s, group)) signal_::kill_with(kd, s, code);
}

// Asked under the task lock, which the ending CPU holds until its last
// switch is done: a zombie seen there has left its CPU for good.
bool reapable(Kd kd, u64 slot, u64 pid) {
    LockGuard g(atomic::LOCK_TASKS, cpu::here(kd));
    return sched::tget(kd, slot, f::state) == sched::ZOMBIE && sched::pid_of(kd, slot) == pid &&
           slot != sched::current(kd) && sched::running_on(kd, slot) == sched::NONE_CPU &&
           group_gone(kd, slot);
}

void end_holdings(Kd kd, u64 slot) {
    if (slot >= sched::SLOTS || sched::kind_of(kd, slot) != sched::KIND_PROCESS) return;
    // Nothing of an ending task waits any longer, nor does a worker on its
    // behalf: the release below never waits for what only the task could end.
    signal_::doom(kd, slot);
    release::run(kd, slot, release::END | (space_users(kd, slot) <= 1 ? release::SPACE_GOES : 0));
}

}  // namespace

bool is_thread(Kd kd, u64 slot) {
    if (slot >= sched::SLOTS || sched::kind_of(kd, slot) != sched::KIND_PROCESS) return false;
    u64 group = sched::tget(kd, slot, sched::f::tgid);
    return group != 0 && group != sched::pid_of(kd, slot);
}

bool group_gone(Kd kd, u64 leader) {
    if (leader >= sched::SLOTS || is_thread(kd, leader)) return true;
    u64 group = group_of(kd, leader);
    for (u64 s = 0; s < sched::SLOTS; ++s)
        if (s != leader && in_group(kd, s, group)) return false;
    return true;
}

void group_left(Kd kd, u64 slot) {
    u64 leader = leader_of(kd, slot);
    if (leader >= sched::SLOTS || !ended(kd, leader) || !group_gone(kd, leader)) return;
    // The last of the group: its status is the leader's, the one its group
    // received if any, else the leader's own exit.
    u64 w = kstate::get(group_word(kd, leader), 0);
    kstate::set(group_word(kd, leader), 0, 0);
    bool killed = (w & G_KILLED) != 0;
    if ((w & G_SET) != 0) {
        sched::tset(kd, leader, f::exit, w & G_CODE);
        signal_::set_term_signal(kd, leader, (w >> 32) & 0xFF);
        if (killed) sched::tset(kd, leader, f::sig_last, (w >> 40) & 0xFF);
    }
    signal_::exiting(kd, leader, killed ? signal_::BY_SIGNAL : sched::tget(kd, leader, f::exit));
    // A parent waiting for the leader by its pid.
    if (leader != slot) sched::wake_pid(kd, sched::pid_of(kd, leader));
}

void group_join(Kd kd, u64 creator, u64 child) {
    if (creator >= sched::SLOTS || child >= sched::SLOTS) return;
    LockGuard g(atomic::LOCK_TASKS, cpu::here(kd));
    u64 group = group_of(kd, creator);
    sched::tset(kd, child, f::tgid, group);
    u64 leader = leader_of(kd, creator);
    u64 w = leader < sched::SLOTS ? kstate::get(group_word(kd, leader), 0) : 0;
    if ((w & G_SET) != 0) signal_::kill_with(kd, child, w & G_CODE);
}

u64 reap(Kd kd, u64 slot, u64 pid) {
    if (slot >= sched::SLOTS) return 0;
    // The claim first, then the check under it: a reaper held up between a
    // check and its claim would claim the slot's next occupant once another
    // reaper had freed the slot and a fork had taken it. Nothing is released
    // before the zombie is off its CPU, and by one reaper only.
    if (!release::claim_reap(kd, slot)) return 0;
    bool freed = false;
    if (reapable(kd, slot, pid)) {
        u64 space = space_users(kd, slot) <= 1 ? release::SPACE_GOES : 0;
        // A task that became a zombie without releasing its end (a start that
        // never reached ring 3) releases it here; for any other this does nothing.
        release::run(kd, slot, release::END | space);
        release::run(kd, slot, release::REAP | space);
        freed = sched::reap(kd, slot);
    }
    release::reap_done(kd, slot);
    return freed ? 1 : 0;
}

u64 reap(Kd kd, u64 slot) { return slot < sched::SLOTS ? reap(kd, slot, sched::pid_of(kd, slot)) : 0; }

void exec_release(Kd kd, u64 slot) {
    if (slot >= sched::SLOTS || sched::kind_of(kd, slot) != sched::KIND_PROCESS) return;
    // From here on no request, completion or worker of the old image can
    // reach the new one: what checks the generation refuses it, and the
    // hooks withdraw what was begun before.
    release::fresh(kd, slot);
    // The old image's tid word lies in the space that goes.
    sched::tset(kd, slot, sched::f::clear_tid, 0);
    release::run(kd, slot, release::EXEC | (space_users(kd, slot) <= 1 ? release::SPACE_GOES : 0));
}

[[noreturn]] void end(Kd kd, u64 slot, u64 code, u64 how) {
    // Threads that ended before (this process's or another's) go now, not at
    // the next creation: an ending process leaves none of them behind.
    reap_orphans(kd);
    if (how != END_TASK && slot < sched::SLOTS) end_group(kd, slot, code, how == END_SIGNAL);
    end_holdings(kd, slot);
    sched::exit_task(kd, code);
}

namespace {

// A task's space goes at its end, not when its parent gets round to waiting:
// the last of the tasks sharing it frees it. Each first leaves it, its CPU
// back on the kernel's tables, and only then drops its share: once the last
// share drops, no CPU runs on the space, whose frames go back at once. The
// task keeps the kernel's tables for the rest of its way out, so a switch
// back to it never loads the freed root: the lock keeps it on this CPU from
// the leaving to the new root. An exec's old space is the exec's.
void release_space(Kd kd, u64 slot, u64 why) {
    if ((why & release::END) == 0 || slot >= sched::SLOTS) return;
    Tree t;
    {
        SpaceLock lock(kd);
        u64 root = own_root(kd, slot), kernel = kernel_root(kd);
        if (root == 0) return;
        if (slot == sched::current(kd) && (arch::page_root() & ADDR_MASK) == (root & ADDR_MASK))
            arch::page_root_set(kernel);
        t = leave_space(kd, slot);
        sched::tset(kd, slot, f::page_root, kernel);
    }
    free_tree(kd, t);
}

}  // namespace

void init(Kd kd) { release::add(kd, release::O_SPACE, release_space); }

u64 reap_orphans(Kd kd) {
    u64 n = 0;
    for (u64 s = 1; s < sched::SLOTS; ++s) {
        // The pid before the rest: what follows is asked of that occupant.
        u64 pid = sched::pid_of(kd, s);
        if (sched::kind_of(kd, s) != sched::KIND_PROCESS || sched::tget(kd, s, f::state) != sched::ZOMBIE)
            continue;
        if (sched::tget(kd, s, f::parent_slot) < sched::SLOTS && !is_thread(kd, s)) continue;
        n += reap(kd, s, pid);
    }
    return n;
}

u64 reap_all(Kd kd) {
    u64 n = 0;
    for (u64 s = 1; s < sched::SLOTS; ++s)
        if (sched::kind_of(kd, s) == sched::KIND_PROCESS) n += reap(kd, s);
    return n + sched::reap_all(kd);
}

void say_badentry(Kd kd, u64 slot, u64 entry, u64 stack) {
    serial::puts("proc: bad entry -- pid=");
    serial::dec(sched::pid_of(kd, slot));
    serial::puts("  entry=");
    serial::hex(entry);
    serial::puts("  ustack=");
    serial::hex(stack);
    serial::puts("  (kein sysret, Prozess beendet)");
    serial::nl();
    kstate::add(kd, layout::PROC_BAD_ENTRIES, 1);
}

u64 badentry_num(Kd kd) { return kstate::get(kd, layout::PROC_BAD_ENTRIES); }

void user_start(Kd kd, u64 slot, u64) {
    sched::enter_task(kd);
    if (sched::tget(kd, slot, sched::f::start_arg) == FORK_CHILD_MARK) {
        sched::tset(kd, slot, sched::f::start_arg, 0);
        arch::irq_off();
        reinterpret_cast<ResumeFn>(vector(kd, V_USER_RESUME))(fork_frame(kd, slot));
        sched::exit_task(kd, 0);
    }
    u64 work = sched::tget(kd, slot, sched::f::work);
    sched::tset(kd, slot, sched::f::work, 0);
    u64 entry = sched::tget(kd, slot, sched::f::user_rip);
    u64 stack = sched::tget(kd, slot, sched::f::user_sp);
    if (entry == 0 || stack == 0 || entry >= CANONICAL_LIMIT || stack >= CANONICAL_LIMIT) {
        say_badentry(kd, slot, entry, stack);
        sched::exit_task(kd, 127);
    }
    // A loaded program's start argument is a user address (its argument
    // page); the built-in program's is a selector with its parameter.
    u64 start_arg = sched::tget(kd, slot, sched::f::start_arg);
    u64 arg = start_arg >= WINDOW_LOW ? start_arg : (start_arg << 32) | (work & 0xFFFFFFFF);
    reinterpret_cast<EnterTaskFn>(vector(kd, V_ENTER_USER_TASK))(entry, stack, arg);
    sched::exit_task(kd, 0);
}

}  // namespace proc

extern "C" void KERNEL_USER_START(u64 kd, u64 slot, u64 kind) { proc::user_start(kd, slot, kind); }
