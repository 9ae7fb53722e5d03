// Processes: ring-3 address spaces (this part) and, beside them, process
// creation and the ring-3 start.
#pragma once
#include "kernel/lib/types.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sync/atomic.hpp"

namespace proc {

// Serialises the bookkeeping a space's threads share: the count of tasks in
// a space and the growth of its stack, both reached from any CPU when ring-3
// tasks run everywhere; and the unhooking of frames, against futex keys.
class SpaceLock : public WordGuard {
   public:
    explicit SpaceLock(Kd kd);
};

// ---- Ring-3 address spaces ------------------------------------------------
//
// A space is a four-level tree whose first GiB is the kernel's identity map
// (shared by reference), whose second GiB holds the user window and whose
// upper half holds the kernel's direct map (mem::DIRECT_SLOT, shared,
// supervisor-only). Tables and frames are named by physical address and
// touched only through mem::kva. Entries with FOREIGN map frames the space
// does not own; they are never freed here.

constexpr u64 WINDOW_LOW = 0x40000000;
constexpr u64 WINDOW_END = 0x4C600000;  // exclusive
constexpr u64 WINDOW_TABLES = 99;       // page-directory entries 0..98
constexpr u64 INITIAL_PAGES = 9;
constexpr u64 STACK_REACH = 0x10000;  // a stack fault may lie this far below rsp

constexpr u64 PTE_P = 0x1, PTE_W = 0x2, PTE_U = 0x4, PTE_LARGE = 0x80, FOREIGN = 0x200;
// Marks in bits the MMU ignores, on foreign entries: a page of a file map
// wholly past the file's end (no frame, never reachable from ring 3: a
// touch is SIGBUS), and a page of a read-only shared file map (never made
// writable: its writes would not reach the file).
constexpr u64 PAST_END = 0x400, READ_SHARED = 0x800;
// A borrowed page of a memory object carries the object's number + 1 in
// bits the MMU ignores (an owned page keeps its container's there). Every
// entry with that mark counts on its object where it is made (map_frame
// with object_mark), copied (fork) and cleared (an unmap, a space's end):
// whether an object is still mapped is a number, never a walk of tables.
constexpr u64 OBJECT_SHIFT = 52, OBJECT_BITS = 0x1Full << OBJECT_SHIFT, NO_OBJECT = ~0ull;
constexpr u64 object_mark(u64 m) { return ((m + 1) << OBJECT_SHIFT) & OBJECT_BITS; }
// The object whose page a present borrowed entry maps, NO_OBJECT for none.
constexpr u64 object_of(u64 entry) {
    u64 tag = (entry & OBJECT_BITS) >> OBJECT_SHIFT;
    return (entry & PTE_P) != 0 && (entry & FOREIGN) != 0 && tag != 0 ? tag - 1 : NO_OBJECT;
}
constexpr u64 PTE_NX = 1ull << 63;
constexpr u64 ADDR_MASK = 0x000FFFFFFFFFF000ull;
constexpr u64 LARGE_MASK = 0x000FFFFFFFE00000ull;

// Build and free. Builders return the PML4 (the caller stores it as
// page_root) or 0 when frames ran out, having given back what they took.
u64 space_build(Kd kd, u64 slot);
u64 space_build_empty(Kd kd, u64 slot);
// Frames freed; 0 when the task had no own space or other tasks still use it.
u64 free_space(Kd kd, u64 slot);
// Lets `slot` run in `creator`'s space as a thread: copies the tree fields,
// sets shares_space and counts one more user. 1 on success, 0 when the
// creator has no own space.
u64 share_space(Kd kd, u64 creator, u64 slot);
// Between the steps of a long piece of work (a copy or tear-down of a
// space): once it has gone on for a walk's pause gap since *since, the tick
// held back comes in and a ready task runs. Nothing in a context that
// cannot sleep.
void give_way(Kd kd, u64* since);
// Tasks using the space of `slot` (0 for no own space).
u64 space_users(Kd kd, u64 slot);

// The break and the two map cursors belong to the space, not to a task:
// every thread of it hands out addresses from the same ones (0: not moved
// yet). A Cursors holds the space lock, so what one hold reads and moves is
// one step for every other thread on any CPU; it is short and never sleeps.
// A space whose record could not be had keeps them in its task's words.
enum Cursor : u64 { BRK = 0, SMALL = 1, BIG = 2 };
class Cursors {
   public:
    Cursors(Kd kd, u64 slot);
    u64 get(Cursor c) const;
    void set(Cursor c, u64 v);
    Cursors(const Cursors&) = delete;
    Cursors& operator=(const Cursors&) = delete;

   private:
    WordGuard lock_;
    Kd kd_;
    u64 slot_, rec_;
};
u64 cursor(Kd kd, u64 slot, Cursor c);
// A forked child's new space starts where its parent's boundaries stand.
void cursors_copy(Kd kd, u64 from, u64 to);

// Whose work the task's frames are (mem::For): the host root's, or a
// user's that stops at the frame reserve.
mem::For frames_for(Kd kd, u64 slot);

// Mapping. Results: the kernel address (mem::kva) of the new page, which is
// zeroed before it is mapped / 1 on success, 0 otherwise; nothing changes on
// failure.
u64 map_page(Kd kd, u64 slot, u64 va, bool writable, bool executable);
u64 map_page_zero(Kd kd, u64 slot, u64 va, bool writable, bool executable);
// `marks`: READ_SHARED and an object_mark.
u64 map_frame(Kd kd, u64 slot, u64 va, u64 frame, bool writable, u64 marks = 0);
u64 map_past_end(Kd kd, u64 slot, u64 va);
u64 map_restored(Kd kd, u64 slot, u64 va, u64 frame);
u64 map_huge(Kd kd, u64 slot, u64 va, u64 region, bool writable);
u64 page_drop(Kd kd, u64 slot, u64 va);
// Over `pages` pages from va (stopping at the window's end): unmaps what is
// mapped, frames freed only after every CPU has dropped its translations,
// and a memory object whose last map went and that nothing else holds goes
// too; the number unmapped.
u64 range_drop(Kd kd, u64 slot, u64 va, u64 pages);
// Sets the rights (R_* bits, the values of mmap's prot) of every mapped
// page of the range; the number of mapped pages. Every CPU sees the change
// before this returns.
constexpr u64 R_READ = 1, R_WRITE = 2, R_EXEC = 4;
u64 range_protect(Kd kd, u64 slot, u64 va, u64 pages, u64 rights);
u64 range_mapped(Kd kd, u64 slot, u64 va, u64 pages);
// Mapped pages of the range whose entries carry one of the marks.
u64 range_marked(Kd kd, u64 slot, u64 va, u64 pages, u64 marks);
// Whether va lies in a page of a file map wholly past the file's end.
bool past_end(Kd kd, u64 slot, u64 va);

// Questions.
bool page_free(Kd kd, u64 slot, u64 va);
bool page_exec(Kd kd, u64 slot, u64 va);
// The kernel address of a user byte (present and user-accessible pages
// only), 0 when there is none.
u64 translate(Kd kd, u64 slot, u64 va);
// The key a futex wait on the user word at va is known by, 0 when ring 3
// cannot reach it. A word in a frame the space owns is known by the space
// (its PML4) and the address: an unmap gives such a frame to whoever asks
// next, and its next owner's word must never meet this one. A word in a
// frame the space borrows (a memory object's, the framebuffer) is known by
// its physical address, so processes that share the object meet; its
// holder keeps it while it is mapped. Taken and used with the space lock
// held, so no unmap frees what a key names before key_names finds it.
constexpr u64 KEY_OWN = 1ull << 63, KEY_SHIFT = 28;
u64 word_key(Kd kd, u64 slot, u64 va);
// Whether the key names the frame: the physical page of its word, or the
// PML4 of its space; key_in asks the same of the n frames from `first` on.
bool key_names(u64 key, u64 frame);
bool key_in(u64 key, u64 first, u64 n);
// Copies n bytes (inside one page) between kbuf and user va through the
// kernel's map of the frame, with the space lock held so no unmap can free
// the frame meanwhile; for spaces the calling CPU is not running. 1 or 0.
u64 translate_held(Kd kd, u64 slot, u64 va, u64 kbuf, u64 n, bool to_user);
// [a, a + n) lies in the window and every page is present and
// user-accessible (stack pages a touch would make are made first).
bool user_ok(Kd kd, u64 slot, u64 a, u64 n);
// As user_ok, and every page is writable from ring 3: the test for copies
// into user memory.
bool user_writable(Kd kd, u64 slot, u64 a, u64 n);
// As user_writable, stack pages grown against rsp: a signal frame written
// below the stack pointer of interrupted ring-3 code, in a call or not.
bool frame_writable(Kd kd, u64 slot, u64 a, u64 n, u64 rsp);

// Makes the stack page holding `fault` (below the task's stack top, within
// STACK_REACH of rsp); refused frames ask the killer and try again where
// the task may sleep.
bool grow_stack(Kd kd, u64 slot, u64 fault, u64 rsp);
// The ring-3 stack pointer of the system call the task is in, 0 outside
// one: user_ok and user_writable grow the stack against it.
u64 call_rsp(Kd kd, u64 slot);
void set_call_rsp(Kd kd, u64 slot, u64 rsp);
// A ring-3 page fault (error code err) the stack may answer: made when the
// stack grew, or when another thread of the space grew that page meanwhile;
// refused when the page is the stack's but no frame came, even after the
// killer was asked; outside when the stack does not reach it.
constexpr u64 PF_PRESENT = 1;
enum class Growth : u8 { made, outside, refused };
Growth stack_growth(Kd kd, u64 slot, u64 fault, u64 rsp, u64 err);
bool stack_fault(Kd kd, u64 slot, u64 fault, u64 rsp, u64 err);
u64 stack_grow_count(Kd kd);
// Asked between the pages of a long copy: lets other work run, and false
// abandons the copy (its creator is ending).
struct Turn {
    bool (*fn)(Kd kd, u64 arg) = nullptr;
    u64 arg = 0;
    bool operator()(Kd kd) const { return fn == nullptr || fn(kd, arg); }
};
// Copies the pages `from` owns into `to` (foreign pages are shared), one
// page at a time under the space lock, so interrupts stay on between
// pages; the pages copied, 0 when frames ran out or `turn` abandoned it.
u64 copy_space(Kd kd, u64 from, u64 to, Turn turn = {});
// The map lock of a task's space, held while its maps change (brk, mmap,
// munmap, mprotect) and for the whole of a fork's copy, so a copy sees the
// maps of one moment though the space's other threads run on meanwhile. A
// task that finds it taken sleeps until it is given back; a holder that
// has ended no longer counts. Held again by its holder, it is taken once.
class MapHold {
   public:
    MapHold(Kd kd, u64 slot);
    ~MapHold();
    MapHold(const MapHold&) = delete;
    MapHold& operator=(const MapHold&) = delete;

   private:
    Kd kd_;
    u64 slot_;
    bool held_ = false;
};
// Who holds the map lock of the task's space: the holder's slot, or
// sched::NONE.
u64 map_holder(Kd kd, u64 slot);
void swap_space(Kd kd, u64 a, u64 b);
void use_space(Kd kd, u64 slot);

// Counting, for reports and the hibernation image.
u64 space_pages(Kd kd, u64 slot);
u64 frame_count(Kd kd, u64 slot);
u64 frame_at(Kd kd, u64 slot, u64 n);
u64 frame_virt_at(Kd kd, u64 slot, u64 n);

// Makes the built-in ring-3 program's pages user-accessible in the shared
// kernel map; the number of pages, 0 on failure.
u64 map_programs(Kd kd);

// Internal steps, exposed for the tests.
u64 vector(Kd kd, u64 i);
u64 nx(Kd kd);
u64 read_entry(u64 table, u64 i);
void write_entry(u64 table, u64 i, u64 value);
void zero_frame(u64 frame);
u64 pd_slot(u64 va);
u64 pt_slot(u64 va);
u64 pt_for(Kd kd, u64 slot, u64 va, bool create);
u64 free_pt(Kd kd, u64 pt);
u64 count_pt(u64 pt);
bool pt_used(u64 pt);
u64 pt_data_count(u64 pt);
u64 pt_data_nth(u64 pt, u64 n);
u64 pt_data_virt_nth(u64 pt, u64 n, u64 base);
u64 copy_pt(Kd kd, u64 src, u64 dst, u64 c, mem::For who, Turn turn = {});

// ---- Process creation and user start ---------------------------------------

constexpr u64 FORK_CHILD_MARK = 0xF04B;
constexpr u64 USER_STACK_TOP = 0x40008FF0;

u64 create_bare(Kd kd, u64 slice, sched::Claim how = sched::Claim::ordinary);
u64 create_thread(Kd kd, u64 creator, u64 slice);
u64 create(Kd kd, u64 program, u64 arg, u64 slice);
// As create, the argument being the upper half of a new console capability
// with the given rights in the child's own table (slot 0).
u64 create_cap(Kd kd, u64 program, u64 rights, u64 slice);
u64 inherit(Kd kd, u64 creator, u64 slot);
// Descriptor, handle, capability and request tables of a new occupant of the
// slot, with nothing left of an earlier one.
void fresh_tables(Kd kd, u64 slot);
void discard(Kd kd, u64 slot);
// A ring-3 task of another task's thread group: nobody's child, never
// reported by wait4, reaped by the kernel once it has ended.
bool is_thread(Kd kd, u64 slot);
// Releases the zombie with that pid, once it has left its CPU (and, for a
// thread group's leader, once the rest of its group has ended too), and
// frees its slot; 0 when the slot holds no such zombie or another CPU is
// reaping it. The pid keeps a reaper that was held up from the slot's next
// occupant; without one, whichever zombie the slot holds as it is asked.
u64 reap(Kd kd, u64 slot, u64 pid);
u64 reap(Kd kd, u64 slot);
// How a task ends: exit (60) ends the calling task; exit_group (231) and a
// fatal signal (a fault in any of its tasks, a kill) end every task of its
// thread group, and the first of them to come decides the group's status.
constexpr u64 END_TASK = 0, END_GROUP = 1, END_SIGNAL = 2;
// The end of a task, however it comes (exit call, fatal signal, fault), run
// by the task itself: its waits and those of its requests' workers end, every
// release hook gives back what it holds (descriptors close now, not at
// reaping), and it becomes a zombie with `code`. Ending a group, it first
// ends the group's other tasks (each ends itself wherever it runs). The
// last task of a group to end tells the parent (SIGCHLD, wait4) of the
// group's end, with the leader's status; until then wait4 does not report
// the leader, and a thread is never reported: the kernel reaps it.
[[noreturn]] void end(Kd kd, u64 slot, u64 code, u64 how);
// Every task of the leader's thread group besides the leader has ended
// (asked under the task lock).
bool group_gone(Kd kd, u64 leader);
// The scheduler's part of an end, under the task lock once the task is a
// zombie: when it was the last of its group, the parent hears of the group.
void group_left(Kd kd, u64 slot);
// Makes the new thread `child` a task of `creator`'s group; a group already
// ending ends it too.
void group_join(Kd kd, u64 creator, u64 child);
// Registers the hook that gives a reaped task's address space back.
void init(Kd kd);
// execve's release of the old image, before its space goes: a new image
// generation, the tid word forgotten, and every release hook for an exec
// (requests cancelled and waited for, pins, bus mappings, close-on-exec
// descriptors). May sleep.
void exec_release(Kd kd, u64 slot);
// Reaps every ended process that belongs to nobody (its parent went with no
// init process to take it over) and every ended thread; the number reaped.
// Callers may sleep.
u64 reap_orphans(Kd kd);
// Reaps every ended task, whoever it belongs to: processes in full, kernel
// tasks through the scheduler. Callers may sleep.
u64 reap_all(Kd kd);
[[noreturn]] void user_start(Kd kd, u64 slot, u64 kind);
void say_badentry(Kd kd, u64 slot, u64 entry, u64 stack);
u64 badentry_num(Kd kd);
// The slot's entry of the fork frame table (one syscall_frame per slot).
u64 fork_frame(Kd kd, u64 slot);
u64 processes_created(Kd kd);

}  // namespace proc
