/*
 * Saves the running user processes into the task part of the hibernation image and rebuilds them
 * on a later boot. collect copies each saveable task into fixed records and one shared page list
 * in kdata. save_tasks writes those records, then every task's kernel-stack frames, behind one
 * header block at start; it feeds each block to a CRC and the keyed seal, and writes the header
 * last. restore_tasks reads the same blocks in the same order and checks the counts, serial, build
 * tag, records, slots and pids, then reserves and fills the stack frames; only once the CRC and
 * seal hold does it call rebuild_one for each task. Status lives in the wach record reached
 * through g and s, and arm, pruef, bericht and mess drive and report the test cycle over serial.
 */
#include "kernel/pwr/hibtask.hpp"

#include "kernel/arch/arch.hpp"
#include "kernel/arch/cpu.hpp"
#include "kernel/arch/x86_64/fpu.hpp"
#include "kernel/block/blk.hpp"
#include "kernel/fs/file.hpp"
#include "kernel/ldr/bootmod.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/modewords.hpp"
#include "kernel/pwr/hib.hpp"
#include "kernel/pwr/hibfmt.hpp"
#include "kernel/pwr/hibkey.hpp"
#include "kernel/arch/x86_64/guard.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/ipc/uio.hpp"
#include "kernel/serial.hpp"
#include "lib/crypto/blake2b.hpp"

namespace wach {

namespace {

using namespace hibfmt;
namespace tf = sched::f;

constexpr u64 V_USER_BEGIN = 59, V_USER_END = 60, V_ETEXT = 74;
constexpr u64 TEXT_START = 0x100000;
constexpr u64 USER_DATA = 0x40000000;
// Highest saved state number record_ok accepts.
constexpr u64 MAX_STATE = sched::POLLING;

u8* bytes(u64 addr) { return reinterpret_cast<u8*>(addr); }

void say(const char* key, u64 v) {
    serial::puts(key);
    serial::dec(v);
}

u64 records_blocks(u64 t) { return ceil_div(t * TASK_RECORD, BLOCK); }
u64 list_blocks_of(u64 p) { return ceil_div(p * PAGE_ENTRY, BLOCK); }

// Block of the kernel stack of task t, frame f, part k.
u64 stack_block(u64 start, u64 r, u64 l, u64 t, u64 f, u64 k) {
    // The header, r record blocks and l list blocks come first, then 8 blocks per frame. For
    // example, with r = 1 and l = 2, task 1, frame 2, part 3 lands at start + 4 + 19 * 8 + 3 =
    // start + 159.
    return start + 1 + r + l + (t * KSTACK_FRAMES + f) * FRAME_BLOCKS + k;
}

// First byte past physical RAM, the bound that kstack_ok and page_ok check against.
u64 ram_end(Kd kd) { return mem::frames_total(kd) * mem::FRAME; }

// A page-list frame must be one the image itself brought back: the rebuilt
// space maps user frames only, never kernel memory.
bool restored_frame(Kd kd, u64 frame) {
    // Only the first HIB_FRAME_LIST_CAP restored frames are listed, so a frame beyond them is
    // never matched and its record is refused.
    u64 n = schlaf::g(kd, schlaf::f::frames_restored);
    for (u64 i = 0; i < n && i < layout::HIB_FRAME_LIST_CAP; ++i)
        if (schlaf::frame_list(kd, i) == frame) return true;
    return false;
}

// Every address a record names is checked before any task is rebuilt.
bool record_ok(Kd kd, u64 t, u64 pages) {
    if (tsget(kd, t, tr::magic) != TASK_MAGIC) return false;
    if (tsget(kd, t, tr::kind) != sched::KIND_PROCESS || tsget(kd, t, tr::pid) == 0) return false;
    if (tsget(kd, t, tr::state) > MAX_STATE) return false;
    // Slot 0 is refused, as is any slot at or past SLOTS.
    if (tsget(kd, t, tr::slot) == 0 || tsget(kd, t, tr::slot) >= sched::SLOTS) return false;
    u64 low = tsget(kd, t, tr::low), top = tsget(kd, t, tr::top), sp = tsget(kd, t, tr::sp);
    if (!kstack_ok(low, top, sp, kstate::get(kd, layout::KERNEL_END), ram_end(kd))) return false;
    u64 first = tsget(kd, t, tr::first), n = tsget(kd, t, tr::npages);
    // n > pages is tested first so pages - n cannot wrap. For example, with pages = 10 and n = 4,
    // first may be at most 6.
    if (n > pages || first > pages - n) return false;
    for (u64 i = first; i < first + n; ++i) {
        u64 va = pgget(kd, i, 0), frame = pgget(kd, i, 8);
        if (!page_ok(va, frame, ram_end(kd)) || !restored_frame(kd, frame)) return false;
    }
    return true;
}

// Records the reason in the wach record and returns 0, so callers can return fail(...) directly.
u64 fail(Kd kd, u64 why) {
    s(kd, o::why, why);
    return 0;
}

// Reserves the 17 frames of a saved kernel stack, all or none.
bool reserve_stack(Kd kd, u64 base) {
    for (u64 f = 0; f < KSTACK_FRAMES; ++f) {
        // On the first refused frame, frees the f frames this call already took, so nothing stays
        // held.
        if (mem::reserve_frame(kd, base + f * mem::FRAME) == 1) continue;
        for (u64 k = 0; k < f; ++k) mem::frame_free(kd, base + k * mem::FRAME);
        return false;
    }
    return true;
}

void raise_next_pid(Kd kd, u64 pid) {
    // Keeps later pids above every restored one. With next_pid 5 and pid 7 it becomes 8; with
    // next_pid 9 it stays 9.
    if (sched::next_pid(kd) <= pid) sched::next_pid_set(kd, pid + 1);
}

// One task on its stack frames, reserved already: the stack back in place, a
// slot, a fresh space with its pages, and the state set last. On failure the
// caller gives the stack frames back.
u64 rebuild_one(Kd kd, u64 t, u64* remapped) {
    // Back in its own slot: its kernel stack holds the slot number, inside a
    // call it resumes with.
    u64 slot = tsget(kd, t, tr::slot);
    if (!sched::claim_at(kd, slot)) return fail(kd, TASK_SLOT);
    u64 pid = tsget(kd, t, tr::pid), slice = tsget(kd, t, tr::slice);
    sched::tset(kd, slot, tf::pid, pid);
    // The record's slice serves as both priority and remaining slice; its uid and gid also set the
    // effective ids.
    sched::tset(kd, slot, tf::prio, slice);
    sched::tset(kd, slot, tf::slice_left, slice);
    sched::tset(kd, slot, tf::kind, sched::KIND_PROCESS);
    sched::tset(kd, slot, tf::start_arg, tsget(kd, t, tr::prog));
    sched::tset(kd, slot, tf::work, tsget(kd, t, tr::arg));
    sched::tset(kd, slot, tf::user_rip, tsget(kd, t, tr::entry));
    sched::tset(kd, slot, tf::user_sp, tsget(kd, t, tr::usp));
    sched::tset(kd, slot, tf::stack_low, tsget(kd, t, tr::low));
    sched::tset(kd, slot, tf::stack_top, tsget(kd, t, tr::top));
    sched::tset(kd, slot, tf::saved_sp, tsget(kd, t, tr::sp));
    sched::tset(kd, slot, tf::uid, tsget(kd, t, tr::uid));
    sched::tset(kd, slot, tf::euid, tsget(kd, t, tr::uid));
    sched::tset(kd, slot, tf::gid, tsget(kd, t, tr::gid));
    sched::tset(kd, slot, tf::egid, tsget(kd, t, tr::gid));
    sched::tset(kd, slot, tf::pgid, tsget(kd, t, tr::pgid));
    sched::tset(kd, slot, tf::sid, tsget(kd, t, tr::sid));
    // parent_slot is set to 0, and affinity, signals and supplementary groups are cleared rather
    // than restored.
    sched::tset(kd, slot, tf::parent_slot, 0);
    sched::tc_set(kd, slot, sched::PL_LAST_CPU, 8);
    sched::tc_set(kd, slot, sched::PL_MASK, 0);
    sched::set_affinity(kd, slot, 0);
    sched::clear_signals(kd, slot);
    sched::groups_clear(kd, slot);
    // The slot's tables may still hold what an earlier occupant left.
    uio::reset(kd, slot);
    proc::fresh_tables(kd, slot);
    raise_next_pid(kd, pid);

    // The drop in free frames across building the space, mapping the pages and taking an FPU area
    // is added to table_frames.
    u64 before = mem::frames_free(kd);
    u64 root = proc::space_build_empty(kd, slot);
    if (root == 0) {
        sched::tset(kd, slot, tf::state, sched::FREE);
        return fail(kd, TASK_SPACE);
    }
    sched::tset(kd, slot, tf::page_root, root);
    sched::tset(kd, slot, tf::space_page, tsget(kd, t, tr::page));
    u64 first = tsget(kd, t, tr::first), n = tsget(kd, t, tr::npages);
    for (u64 i = first; i < first + n; ++i) {
        u64 va = pgget(kd, i, 0), frame = pgget(kd, i, 8);
        // Entries with a zero address or frame are skipped, and only mappings that map_restored
        // reports as made are counted.
        if (va != 0 && frame != 0 && proc::map_restored(kd, slot, va, frame) == 1) ++*remapped;
    }
    u64 area = fpu::area_new(kd);
    if (area != 0) sched::fpu_set_area(kd, slot, area);
    u64 after = mem::frames_free(kd);
    if (after < before) s(kd, o::table_frames, g(kd, o::table_frames) + (before - after));

    u64 st = tsget(kd, t, tr::state);
    // Ready, running and sleeping tasks come back ready; any other saved state comes back stopped.
    // On this path the state is written only after the space and its pages are in place.
    bool ready = st == sched::READY || st == sched::RUNNING || st == sched::SLEEPING;
    sched::tset(kd, slot, tf::state, ready ? sched::READY : sched::STOPPED);
    sched::high_water_raise(kd, slot);
    s(kd, o::krestored, g(kd, o::krestored) + KSTACK_FRAMES);
    {
        serial::LineHold held(cpu::here(kd));
        serial::puts("wach: zur. ");
        say(" pid=", pid);
        say(" platz=", slot);
        serial::nl();
    }
    // The first four pids are kept at o::pids for reports, while back counts every rebuilt task.
    u64 k = g(kd, o::back);
    if (k < 4) s(kd, o::pids + k * 8, pid);
    s(kd, o::back, k + 1);
    return 1;
}

}  // namespace

// Accessors for the wach record in kdata. tsl and pgl give the address of task record i
// (TASK_RECORD bytes each) and page entry i (virtual address at 0, frame at 8). Callers in this
// file keep i below MAX_TASKS and MAX_PAGES.
u64 g(Kd kd, u64 off) { return kstate::get(kd + layout::HIB_WACH, off); }
void s(Kd kd, u64 off, u64 value) { kstate::set(kd + layout::HIB_WACH, off, value); }
u64 tsl(Kd kd, u64 i) { return kd + layout::HIB_TASKS + i * TASK_RECORD; }
u64 pgl(Kd kd, u64 i) { return kd + layout::HIB_PAGES + i * PAGE_ENTRY; }
u64 tsget(Kd kd, u64 i, u64 off) { return kstate::get(tsl(kd, i), off); }
void tsset(Kd kd, u64 i, u64 off, u64 value) { kstate::set(tsl(kd, i), off, value); }
u64 pgget(Kd kd, u64 i, u64 off) { return kstate::get(pgl(kd, i), off); }
void pgset(Kd kd, u64 i, u64 off, u64 value) { kstate::set(pgl(kd, i), off, value); }

namespace {

// Pipes, terminals and sockets live in tables the next boot builds afresh;
// a task inside a call on one would resume with an index into them.
bool holds_fresh_table_end(Kd kd, u64 slot) {
    // Slots at or past file::TASKS have no descriptor table here and count as holding none.
    if (slot >= file::TASKS) return false;
    for (u64 fd = 0; fd < file::FDS; ++fd) {
        u64 of = file::fd_of(kd, slot, fd);
        // Descriptors with no open file are skipped.
        if (of >= file::NONE) continue;
        u64 k = file::open_kind(kd, of);
        if (k == file::K_PIPE_R || k == file::K_PIPE_W || k == file::K_TTY || k == file::K_SOCKET ||
            k == file::K_UNIX)
            return true;
    }
    return false;
}

}  // namespace

// A task is saved only when it is live, holds no such descriptor, is a process with its own page
// root distinct from the kernel's, and has a kernel stack.
bool saveable(Kd kd, u64 slot) {
    u64 st = sched::tget(kd, slot, tf::state);
    if (st == sched::FREE || st == sched::ZOMBIE) return false;
    if (holds_fresh_table_end(kd, slot)) return false;
    if (sched::tget(kd, slot, tf::kind) != sched::KIND_PROCESS) return false;
    if (sched::tget(kd, slot, tf::shares_space) != 0) return false;
    u64 root = sched::tget(kd, slot, tf::page_root);
    if (root == 0 || root == kstate::get(kd, layout::PAGE_ROOT)) return false;
    return sched::tget(kd, slot, tf::stack_low) != 0;
}

u64 kstack_frames() { return KSTACK_FRAMES; }
u64 part_blocks(u64 tasks, u64 pages) { return hibfmt::part_blocks(tasks, pages); }

void build_tag(Kd kd, u8* out) {
    // An unkeyed BLAKE2b over the kernel text from TEXT_START to etext and over the ring-3
    // program's range; either range is skipped when empty.
    blake2b_state st;
    blake2b::blake2b_new_keyed(&st, nullptr, 0, ph::TAG_LEN);
    u64 etext = sched::vector(kd, V_ETEXT);
    u64 ub = sched::vector(kd, V_USER_BEGIN), ue = sched::vector(kd, V_USER_END);
    if (etext > TEXT_START) blake2b::blake2b_update(&st, bytes(TEXT_START), etext - TEXT_START);
    // The ring-3 program's pages: read inside the user-access window.
    if (ue > ub && ub != 0) {
        guard::stac(kd);
        blake2b::blake2b_update(&st, bytes(ub), ue - ub);
        guard::clac(kd);
    }
    blake2b::blake2b_final(&st, out);
}

u64 collect(Kd kd) {
    u64 t = 0, p = 0;
    // Walks slots in order and takes at most MAX_TASKS. A task whose pages would pass MAX_PAGES is
    // skipped while smaller later ones may still fit. For example, with 440 pages taken, a task of
    // 10 is skipped but a later task of 8 reaches 448.
    for (u64 slot = 0; slot < sched::SLOTS; ++slot) {
        if (t >= MAX_TASKS || !saveable(kd, slot)) continue;
        u64 n = proc::frame_count(kd, slot);
        if (p + n > MAX_PAGES) continue;
        for (u64 off = 0; off < TASK_RECORD; off += 8) tsset(kd, t, off, 0);
        tsset(kd, t, tr::magic, TASK_MAGIC);
        tsset(kd, t, tr::pid, sched::tget(kd, slot, tf::pid));
        tsset(kd, t, tr::state, sched::tget(kd, slot, tf::state));
        tsset(kd, t, tr::slice, sched::tget(kd, slot, tf::prio));
        tsset(kd, t, tr::sp, sched::tget(kd, slot, tf::saved_sp));
        tsset(kd, t, tr::low, sched::tget(kd, slot, tf::stack_low));
        tsset(kd, t, tr::top, sched::tget(kd, slot, tf::stack_top));
        tsset(kd, t, tr::entry, sched::tget(kd, slot, tf::user_rip));
        tsset(kd, t, tr::usp, sched::tget(kd, slot, tf::user_sp));
        tsset(kd, t, tr::kind, sched::tget(kd, slot, tf::kind));
        tsset(kd, t, tr::prog, sched::tget(kd, slot, tf::start_arg));
        tsset(kd, t, tr::arg, sched::tget(kd, slot, tf::work));
        tsset(kd, t, tr::wake, sched::tget(kd, slot, tf::wake_tick));
        tsset(kd, t, tr::page, sched::tget(kd, slot, tf::space_page));
        tsset(kd, t, tr::npages, n);
        // Each task's page entries are contiguous, starting at the running total p.
        tsset(kd, t, tr::first, p);
        tsset(kd, t, tr::uid, sched::tget(kd, slot, tf::uid));
        tsset(kd, t, tr::gid, sched::tget(kd, slot, tf::gid));
        tsset(kd, t, tr::pgid, sched::tget(kd, slot, tf::pgid));
        tsset(kd, t, tr::sid, sched::tget(kd, slot, tf::sid));
        tsset(kd, t, tr::slot, slot);
        for (u64 i = 0; i < n; ++i) {
            pgset(kd, p + i, 0, proc::frame_virt_at(kd, slot, i));
            pgset(kd, p + i, 8, proc::frame_at(kd, slot, i));
        }
        {
            serial::LineHold held(cpu::here(kd));
            serial::puts("wach: sich. ");
            say(" pid=", tsget(kd, t, tr::pid));
            say(" st=", tsget(kd, t, tr::state));
            say(" prog=", tsget(kd, t, tr::prog));
            say(" seiten=", n);
            say(" platz=", slot);
            serial::nl();
        }
        ++t;
        p += n;
    }
    // The page count is left in the wach record for save_tasks.
    s(kd, o::pages, p);
    return t;
}

u64 save_tasks(Kd kd, u64 device, u64 start, u64 buffer) {
    // The slot arm held as a gap is freed before the tasks are collected.
    if (g(kd, o::gap) != 0) {
        sched::tset(kd, g(kd, o::gap), tf::state, sched::FREE);
        s(kd, o::gap, 0);
    }
    s(kd, o::armed, 1);
    // in_image is set only after the header is written, so any failed write leaves it 0.
    s(kd, o::in_image, 0);
    s(kd, o::kwritten, 0);
    u64 t = collect(kd), p = g(kd, o::pages);
    u64 r = records_blocks(t), l = list_blocks_of(p);
    u64 crc = bootmod::crc32_start();
    blake2b_state st;
    seal_start(&st, hibkey::secret(kd));
    auto put = [&](u64 lba) -> bool {
        crc = bootmod::crc32_feed(crc, buffer, BLOCK);
        seal_feed(&st, bytes(buffer));
        return blk::write_on(kd, device, lba, buffer) == 1;
    };
    // Copies block b of a table into the zeroed buffer. The last block is padded with zeros, which
    // the CRC and seal cover and restore_tasks reads back identically.
    auto fill_from = [&](u64 table, u64 used, u64 b) {
        arch::fill_words(buffer, 0, BLOCK / 8);
        u64 off = b * BLOCK;
        if (off < used) arch::copy_octets(buffer, table + off, used - off < BLOCK ? used - off : BLOCK);
    };
    for (u64 b = 0; b < r; ++b) {
        fill_from(tsl(kd, 0), t * TASK_RECORD, b);
        if (!put(start + 1 + b)) return 0;
    }
    for (u64 b = 0; b < l; ++b) {
        fill_from(pgl(kd, 0), p * PAGE_ENTRY, b);
        if (!put(start + 1 + r + b)) return 0;
    }
    for (u64 i = 0; i < t; ++i) {
        // The saved run starts one frame below stack_low, so the KSTACK_FRAMES frames take in that
        // frame and the stack above it.
        u64 base = tsget(kd, i, tr::low) - mem::FRAME;
        for (u64 f = 0; f < KSTACK_FRAMES; ++f) {
            for (u64 k = 0; k < FRAME_BLOCKS; ++k) {
                arch::copy_octets(buffer, base + f * mem::FRAME + k * BLOCK, BLOCK);
                if (!put(stack_block(start, r, l, i, f, k))) return 0;
            }
            s(kd, o::kwritten, g(kd, o::kwritten) + 1);
        }
    }
    // The CRC covers only the data blocks. The header carries it, the build tag and the key
    // counter as serial, and is fed to the seal last with its seal bytes zeroed, the same order
    // restore_tasks uses.
    u64 sum = bootmod::crc32_end(crc);
    arch::fill_words(buffer, 0, BLOCK / 8);
    u8* hb = bytes(buffer);
    put64(hb + ph::magic, PART_MAGIC);
    put64(hb + ph::tasks, t);
    put64(hb + ph::pages, p);
    put64(hb + ph::crc, sum);
    put64(hb + ph::kframes, t * KSTACK_FRAMES);
    put64(hb + ph::tick, kstate::get(kd, layout::TICKS));
    put64(hb + ph::rounds, g(kd, o::rounds_before));
    put64(hb + ph::sum, g(kd, o::sum_before));
    build_tag(kd, hb + ph::tag);
    put64(hb + ph::serial, hibkey::counter(kd));
    seal_header(&st, hb, ph::seal);
    seal_end(&st, hb + ph::seal);
    // The header block goes out only after every data block was written.
    if (blk::write_on(kd, device, start, buffer) != 1) return 0;
    s(kd, o::in_image, t);
    s(kd, o::tick, kstate::get(kd, layout::TICKS));
    s(kd, o::start, start);
    s(kd, o::blocks, hibfmt::part_blocks(t, p));
    s(kd, o::crc, sum);
    return 1;
}

// Read once, in order: the header, records and page list into kdata, each
// saved stack straight into its frames, reserved once the records are
// checked and used only after the seal over these very bytes holds.
u64 restore_tasks(Kd kd, u64 device, u64 start, u64 buffer, u64 serial_no) {
    // Status fields are cleared first, so any refusal reports zero tasks back.
    s(kd, o::back, 0);
    s(kd, o::krestored, 0);
    s(kd, o::table_frames, 0);
    s(kd, o::resumed, 0);
    s(kd, o::why, TASK_OK);
    if (kstate::mode_on(kd, mode::nowach)) return fail(kd, TASK_OFF);
    if (blk::read_on(kd, device, start, buffer) != 1) return fail(kd, TASK_READ);
    u8 hdr[BLOCK];
    // The header is copied out because take reuses buffer for every later block.
    arch::copy_octets(reinterpret_cast<u64>(hdr), buffer, BLOCK);
    if (get64(hdr + ph::magic) != PART_MAGIC) return fail(kd, TASK_BAD);
    u64 t = get64(hdr + ph::tasks), p = get64(hdr + ph::pages);
    // rounds, sum and tick are stored before the task count is checked, so they are kept even for
    // an empty part.
    s(kd, o::rounds_before, get64(hdr + ph::rounds));
    s(kd, o::sum_before, get64(hdr + ph::sum));
    s(kd, o::tick, get64(hdr + ph::tick));
    if (t == 0) return fail(kd, TASK_EMPTY);
    if (t > MAX_TASKS || p > MAX_PAGES) return fail(kd, TASK_BAD);
    // The part belongs to the image taken just now, and to no older one.
    if (get64(hdr + ph::serial) != serial_no) return fail(kd, TASK_BAD);
    // Saved stacks return into the kernel that wrote them, and into no other.
    u8 tag[ph::TAG_LEN];
    build_tag(kd, tag);
    u8 diff = 0;
    for (u64 i = 0; i < ph::TAG_LEN; ++i) diff = static_cast<u8>(diff | (tag[i] ^ hdr[ph::tag + i]));
    if (diff != 0) return fail(kd, TASK_BAD);

    u64 r = records_blocks(t), l = list_blocks_of(p);
    u64 crc = bootmod::crc32_start();
    blake2b_state st;
    seal_start(&st, hibkey::secret(kd));
    auto take = [&](u64 lba) -> bool {
        if (blk::read_on(kd, device, lba, buffer) != 1) return false;
        crc = bootmod::crc32_feed(crc, buffer, BLOCK);
        seal_feed(&st, bytes(buffer));
        return true;
    };
    for (u64 b = 0; b < r; ++b) {
        if (!take(start + 1 + b)) return fail(kd, TASK_READ);
        // Since b < r, used stays positive, and the last block copies only the remainder. For
        // example, 3 records copy 504 bytes.
        u64 used = t * TASK_RECORD - b * BLOCK;
        arch::copy_octets(tsl(kd, 0) + b * BLOCK, buffer, used < BLOCK ? used : BLOCK);
    }
    for (u64 b = 0; b < l; ++b) {
        if (!take(start + 1 + r + b)) return fail(kd, TASK_READ);
        u64 used = p * PAGE_ENTRY - b * BLOCK;
        arch::copy_octets(pgl(kd, 0) + b * BLOCK, buffer, used < BLOCK ? used : BLOCK);
    }
    for (u64 i = 0; i < t; ++i)
        if (!record_ok(kd, i, p)) return fail(kd, TASK_BAD);
    // Every task's own slot and its pid are free, or none is rebuilt.
    for (u64 i = 0; i < t; ++i) {
        u64 slot = tsget(kd, i, tr::slot), pid = tsget(kd, i, tr::pid);
        // No two records may name one slot or one pid; taken_pid below notes the pid whose slot or
        // pid is already in use.
        for (u64 k = 0; k < i; ++k)
            if (tsget(kd, k, tr::slot) == slot || tsget(kd, k, tr::pid) == pid) return fail(kd, TASK_BAD);
        if (sched::tget(kd, slot, tf::state) != sched::FREE) {
            s(kd, o::taken_pid, pid);
            return fail(kd, TASK_SLOT);
        }
        if (sched::find_pid(kd, pid) != sched::NONE) {
            s(kd, o::taken_pid, pid);
            return fail(kd, TASK_PID);
        }
    }

    // Every saved stack's frames are taken before any task is rebuilt, so
    // that no page table of an earlier task lands on a later task's stack.
    for (u64 i = 0; i < t; ++i) {
        if (reserve_stack(kd, tsget(kd, i, tr::low) - mem::FRAME)) continue;
        // reserve_stack undoes its own partial run; the runs of the tasks before i are freed here.
        for (u64 k = 0; k < i; ++k) mem::frame_free_run(kd, tsget(kd, k, tr::low) - mem::FRAME, KSTACK_FRAMES);
        s(kd, o::taken_pid, tsget(kd, i, tr::pid));
        return fail(kd, TASK_TAKEN);
    }
    // Zeroes and frees the stack frames of tasks from..t-1, so refused stack contents are wiped
    // before the frames return.
    auto give_back = [&](u64 from, u64 why) -> u64 {
        for (u64 k = from; k < t; ++k) {
            u64 at = tsget(kd, k, tr::low) - mem::FRAME;
            arch::fill_words(at, 0, KSTACK_FRAMES * mem::FRAME / 8);
            mem::frame_free_run(kd, at, KSTACK_FRAMES);
        }
        return fail(kd, why);
    };
    for (u64 i = 0; i < t; ++i) {
        u64 base = tsget(kd, i, tr::low) - mem::FRAME;
        for (u64 f = 0; f < KSTACK_FRAMES; ++f)
            for (u64 k = 0; k < FRAME_BLOCKS; ++k) {
                // Stack contents land in their frames before the seal is checked; a read failure
                // gives back every task's frames, starting from 0.
                if (!take(stack_block(start, r, l, i, f, k))) return give_back(0, TASK_READ);
                arch::copy_octets(base + f * mem::FRAME + k * BLOCK, buffer, BLOCK);
            }
    }
    // The CRC is checked before the seal, which takes the header last with its seal bytes zeroed,
    // as save_tasks fed it.
    if (bootmod::crc32_end(crc) != get64(hdr + ph::crc)) return give_back(0, TASK_BAD);
    seal_header(&st, hdr, ph::seal);
    if (!seal_holds(&st, hdr + ph::seal)) return give_back(0, TASK_BAD);

    u64 remapped = 0;
    for (u64 i = 0; i < t; ++i) {
        // Tasks before i are already rebuilt and keep their stacks; only i onward are given back,
        // with the reason rebuild_one stored.
        if (rebuild_one(kd, i, &remapped) == 0) {
            s(kd, o::remapped, remapped);
            return give_back(i, g(kd, o::why));
        }
    }
    s(kd, o::back, t);
    s(kd, o::krestored, t * KSTACK_FRAMES);
    s(kd, o::remapped, remapped);
    s(kd, o::resumed, 1);
    return 1;
}

// Prints a label for each task-part reason; an unknown code prints nothing.
void why_name(u64 code) {
    switch (code) {
    case TASK_OK: serial::puts("ok"); break;
    case TASK_OFF: serial::puts("abgeschaltet"); break;
    case TASK_EMPTY: serial::puts("kein Aufgabenteil"); break;
    case TASK_BAD: serial::puts("Kennung falsch"); break;
    case TASK_READ: serial::puts("Lesefehler"); break;
    case TASK_SLOT: serial::puts("kein Aufgabenplatz"); break;
    case TASK_TAKEN: serial::puts("Rahmen belegt"); break;
    case TASK_SPACE: serial::puts("kein Adressraum"); break;
    case TASK_PID: serial::puts("pid vergeben"); break;
    default: break;
    }
}

// Stack frames plus the page-table and FPU frames rebuild_one counted.
u64 frames_taken(Kd kd) { return g(kd, o::krestored) + g(kd, o::table_frames); }
u64 ready(Kd kd) { return g(kd, o::armed); }
u64 resumed(Kd kd) { return g(kd, o::resumed); }
u64 count(Kd kd) { return g(kd, o::back); }
u64 tasks_back(Kd kd) { return g(kd, o::back); }
u64 tasks_in_image(Kd kd) { return g(kd, o::in_image); }

// Counts process slots whose runs counter is above zero, whatever their state.
u64 running(Kd kd) {
    u64 n = 0;
    for (u64 slot = 0; slot < sched::SLOTS; ++slot)
        if (sched::tget(kd, slot, tf::kind) == sched::KIND_PROCESS && sched::tget(kd, slot, tf::runs) > 0) ++n;
    return n;
}

// Runs before a save. It stores the cycle, may hold a gap slot, and starts three processes. After
// 60 ticks it records the first process's rounds and sum, which save_tasks writes into the part
// header.
void arm(Kd kd, u64 cycle) {
    s(kd, o::cycle, cycle);
    {
        serial::LineHold held(cpu::here(kd));
        say("wach: == arm zyklus ", cycle);
        serial::nl();
    }
    // "wachluecke": a slot held below the survivors until the save, so the
    // next boot finds other slots free than they had.
    u64 gap = kstate::mode_on(kd, mode::wachluecke) ? sched::claim_bare(kd) : 0;
    s(kd, o::gap, gap);
    u64 slots[3];
    u64 n = 0;
    for (u64 i = 0; i < 3; ++i) {
        slots[i] = proc::create(kd, 65, 4000, 2);
        if (slots[i] != 0) ++n;
    }
    if (gap != 0) {
        serial::LineHold held(cpu::here(kd));
        say("wach: luecke platz=", gap);
        serial::nl();
    }
    {
        serial::LineHold held(cpu::here(kd));
        say("wach: prozesse n=", n);
        serial::puts(" pids=");
        for (u64 i = 0; i < 3; ++i) {
            if (i > 0) serial::puts(",");
            if (slots[i] != 0) serial::dec(sched::pid_of(kd, slots[i]));
        }
        serial::nl();
    }
    sched::sleep_ticks(kd, 60);
    u64 sum = 0, rounds = 0;
    if (slots[0] != 0) {
        // Reads the first process's data page at USER_DATA: sum at 8 and rounds at 0x18. Both stay
        // 0 if the process was not created or the page is not mapped.
        u64 a = proc::translate(kd, slots[0], USER_DATA);
        if (a != 0) {
            sum = kstate::get(a, 8);
            rounds = kstate::get(a, 0x18);
        }
    }
    s(kd, o::sum_before, sum);
    s(kd, o::rounds_before, rounds);
    {
        serial::LineHold held(cpu::here(kd));
        serial::puts("wach: vorher ");
        say(" runden=", rounds);
        say(" summe=", sum);
        serial::nl();
    }
}

void zeit_arm(Kd kd) {
    constexpr u64 PROG = 71, READINGS = 100000, SLICE = 2, SETTLE_TICKS = 60;
    // Starts one more process with the constants above and waits SETTLE_TICKS so readings exist
    // before the save.
    u64 slot = proc::create(kd, PROG, READINGS, SLICE);
    {
        serial::LineHold held(cpu::here(kd));
        say("wach: zeit pid=", slot != 0 ? sched::pid_of(kd, slot) : 0);
        serial::nl();
    }
    // Readings taken before the save, to be compared with those after it.
    sched::sleep_ticks(kd, SETTLE_TICKS);
}

void bericht(Kd kd) {
    {
        serial::LineHold held(cpu::here(kd));
        serial::puts("wach: zurueck");
        say(" aufgaben=", g(kd, o::back));
        say(" kstapel=", g(kd, o::krestored));
        say(" seiten=", g(kd, o::remapped));
        say(" tafeln=", g(kd, o::table_frames));
        serial::puts(" why=");
        why_name(g(kd, o::why));
        serial::nl();
    }
}

// After a restore, waits 80 ticks and checks every live process whose data page begins with
// WACH_USER.
void pruef(Kd kd) {
    {
        serial::LineHold held(cpu::here(kd));
        serial::puts("wach: == pruef");
        serial::nl();
    }
    bericht(kd);
    // Nothing was rebuilt, so it reports zero continued and skips the check.
    if (g(kd, o::back) == 0) {
        {
            serial::LineHold held(cpu::here(kd));
            say("wach: weiterlauf=", 0);
            serial::nl();
        }
        return;
    }
    sched::sleep_ticks(kd, 80);
    u64 before = g(kd, o::rounds_before);
    u64 procs = 0, ran = 0, cont = 0, noted_rounds = 0, noted_sum = 0;
    u64 kernel_root = kstate::get(kd, layout::PAGE_ROOT);
    for (u64 slot = 0; slot < sched::SLOTS; ++slot) {
        if (sched::tget(kd, slot, tf::kind) != sched::KIND_PROCESS) continue;
        if (sched::tget(kd, slot, tf::state) == sched::FREE) continue;
        u64 root = sched::tget(kd, slot, tf::page_root);
        if (root == 0 || root == kernel_root) continue;
        u64 a = proc::translate(kd, slot, USER_DATA);
        if (a == 0 || kstate::get(a, 0) != WACH_USER) continue;
        ++procs;
        if (sched::tget(kd, slot, tf::runs) > 0) ++ran;
        u64 sum = kstate::get(a, 8), next = kstate::get(a, 0x10), rounds = kstate::get(a, 0x18);
        // expected is 0 + 1 + ... + (next - 1), so next = 5 gives 10. A process counts as
        // continued when its rounds passed the saved count and its sum matches and is nonzero.
        u64 expected = next == 0 ? 0 : (next - 1) * next / 2;
        if (rounds > before && sum == expected && sum > 0) ++cont;
        // The printed values come from the first counted process with nonzero rounds.
        if (noted_rounds == 0) {
            noted_rounds = rounds;
            noted_sum = sum;
        }
    }
    {
        serial::LineHold held(cpu::here(kd));
        serial::puts("wach: weiter ");
        say(" vorher=", before);
        say(" nachher=", noted_rounds);
        say(" summe=", noted_sum);
        say(" soll=", noted_rounds > 0 ? noted_sum : 0);
        serial::nl();
    }
    // all is 1 only when at least one process continued and every counted process did.
    u64 all = cont > 0 && cont == procs ? 1 : 0;
    s(kd, o::continued, cont);
    {
        serial::LineHold held(cpu::here(kd));
        say("wach: weiterlauf=", cont);
        say(" gelaufen=", ran);
        say(" prozesse=", procs);
        say(" alle=", all);
        serial::nl();
    }
}

// Prints the tasks saved, the tasks back, the processes that have run, and the MAX_TASKS limit.
void mess(Kd kd) {
    {
        serial::LineHold held(cpu::here(kd));
        serial::puts("wach: messung");
        say(" gesich.=", g(kd, o::in_image));
        say(" zurueck=", g(kd, o::back));
        say(" gelaufen=", running(kd));
        say(" maxsave=", MAX_TASKS);
        serial::nl();
    }
}

}  // namespace wach
