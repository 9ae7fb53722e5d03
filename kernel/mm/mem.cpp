/*
 * Manages physical memory. A frame bitmap with a set bit meaning used is built from the Multiboot
 * memory map. The identity map is extended in 1 GiB steps of 2 MiB pages. Frames are handed out
 * with low and high search hints and a reserve held back from task work. A first-fit heap of
 * headed blocks and self-tests complete it. scan must run first: it fills a boot bitmap, releases
 * available regions, marks boot data used again, then grows the identity map and the bitmap.
 * Public calls take MemLock; the _inner variants expect the lock already held. State lives in
 * kstate words at layout offsets from kd.
 */
#include "kernel/mm/mem.hpp"

#include "kernel/acpi/acpiev.hpp"
#include "kernel/arch/arch.hpp"
#include "kernel/arch/cpu.hpp"
#include "kernel/arch/x86_64/smp.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/modewords.hpp"
#include "kernel/serial.hpp"
#include "kernel/sync/atomic.hpp"
#include "kernel/sys/sys.hpp"

namespace mem {

namespace {

constexpr u64 GIB = 1ull << 30;
constexpr u64 PAGE_2M = 1ull << 21;
// Frames per GiB.
constexpr u64 FRAMES_PER_GIB = GIB / FRAME;
constexpr u64 LOW_FRAMES = LOW_END / FRAME;
constexpr u64 MAX_GIB = 512;                 // one page-directory-pointer table
constexpr u64 ADDR_MASK = 0x000FFFFFFFFFF000ull;
constexpr u64 PRESENT = 1;
constexpr u64 MAP_ENTRY_MIN = 24;            // size word, base, length, type
constexpr u64 TEXT_MAX = 65536;              // longest loader string we reserve
// Multiboot flag bits: command line, modules, memory map.
constexpr u64 MB_CMDLINE = 4, MB_MODS = 8, MB_MMAP = 64;
// Patterns written and checked by stress and probe_high.
constexpr u64 STRESS_PATTERN = 0xA5A5A5A5A5A5A5A5ull;
constexpr u64 PROBE_PATTERN = 0x5A5A5A5A5A5A5A5Aull;
constexpr u64 PROBE_WORD = 0xDEADBEEFCAFEBABEull;

u64 word(Kd kd, u64 off) { return kstate::get(kd, off); }
void put(Kd kd, u64 off, u64 v) { kstate::set(kd, off, v); }
u64 min(u64 a, u64 b) { return a < b ? a : b; }
u64 max(u64 a, u64 b) { return a > b ? a : b; }

// End of [base, base + len); a hostile map entry saturates instead of overflowing.
u64 end_of(u64 base, u64 len) {
    u64 e;
    return add_ok(base, len, &e) ? e : ~0ull;
}
// Rounds up: FRAME + 1 bytes give 2 frames.
u64 frames_up(u64 bytes) { return bytes / FRAME + (bytes % FRAME != 0 ? 1 : 0); }
// Frames the kernel's own allocations come from: those every space reaches by identity.
u64 low_frames(Kd kd) { return min(kstate::get(kd, layout::MEM_COVERED), LOW_FRAMES); }

u64 byte_at(u64 bitmap, u64 i) { return kstate::get8(bitmap + i / 8); }

// Single bits up to a byte boundary, whole bytes, then the tail bits: lo = 5 and hi = 30 set bits
// 5-7, bytes for frames 8-23, then bits 24-29.
void set_range(u64 bitmap, u64 lo, u64 hi) {
    while (lo < hi && lo % 8 != 0) bit_set(bitmap, lo++);
    while (hi - lo >= 8) {
        kstate::set8(bitmap + lo / 8, 0xFF);
        lo += 8;
    }
    while (lo < hi) bit_set(bitmap, lo++);
}

void clear_range(u64 bitmap, u64 lo, u64 hi) {
    while (lo < hi && lo % 8 != 0) bit_clear(bitmap, lo++);
    // The hi > lo test keeps hi - lo from wrapping once the head loop has moved lo past hi.
    while (hi > lo && hi - lo >= 8) {
        kstate::set8(bitmap + lo / 8, 0);
        lo += 8;
    }
    while (lo < hi) bit_clear(bitmap, lo++);
}

// First used frame in [lo, hi), or hi.
u64 first_used(u64 bitmap, u64 lo, u64 hi) {
    u64 i = lo;
    while (i < hi) {
        // Whole aligned zero bytes, eight free frames, are skipped at once.
        if (i % 8 == 0 && hi - i >= 8 && byte_at(bitmap, i) == 0) {
            i += 8;
            continue;
        }
        if (bit_get(bitmap, i)) return i;
        ++i;
    }
    return hi;
}

// With no info block, every flag reads 0, so every accessor finds nothing.
u64 flags_of(u64 mbi) { return mbi == 0 ? 0 : kstate::get32(mbi); }

// Calls visit(base, length, type) for every memory-map entry; returns the
// number visited. An entry whose fixed fields would run past the map ends
// the walk, as does a size word of 0.
template <typename Visit> u64 walk_map(u64 mbi, Visit visit) {
    if ((flags_of(mbi) & MB_MMAP) == 0) return 0;
    // Map address at offset 48 and length at 44; each entry's size word does not count itself,
    // hence size + 4.
    u64 p = kstate::get32(mbi + 48);
    u64 end = p + kstate::get32(mbi + 44);
    u64 n = 0;
    while (p < end && end - p >= MAP_ENTRY_MIN) {
        u64 size = kstate::get32(p);
        visit(kstate::get(p, 4), kstate::get(p, 12), kstate::get32(p + 20));
        ++n;
        if (size == 0) break;
        p += size + 4;
    }
    return n;
}

// Bytes of a NUL-terminated loader string, terminator included.
u64 text_span(u64 addr) {
    // An unterminated string is cut off at TEXT_MAX and reserves TEXT_MAX + 1 bytes.
    u64 n = 0;
    while (n < TEXT_MAX && kstate::get8(addr + n) != 0) ++n;
    return n + 1;
}

// Everything the frames must never hand out, marked on the given bitmap
// after the available regions were released.
void reserve_boot(u64 bitmap, u64 covered, u64 mbi, u64 kernel_end) {
    // Frame 0 too: its address is the "no frame" answer.
    reserve(bitmap, covered, 0, max(kernel_end, FRAME));
    // Low pages written at fixed addresses later, whatever lies below the
    // kernel: the application processors' start page and the ACPI test
    // mailbox that a test machine's firmware reads.
    reserve(bitmap, covered, smp::AP_BASE, FRAME);
    // Rounded down, so the whole frame holding the mailbox is kept.
    reserve(bitmap, covered, acpiev::MAILBOX / FRAME * FRAME, FRAME);
    u64 flags = flags_of(mbi);
    if (flags & MB_MMAP) {
        // Overlapping entries: what the map calls unavailable stays used.
        walk_map(mbi, [&](u64 base, u64 len, u64 type) {
            if (type != 1) reserve(bitmap, covered, base, len);
        });
        // The map itself is also kept.
        reserve(bitmap, covered, kstate::get32(mbi + 48), kstate::get32(mbi + 44));
    }
    // The info block's own page.
    if (mbi != 0) reserve(bitmap, covered, mbi, 4096);
    if (flags & MB_CMDLINE) {
        u64 cmd = kstate::get32(mbi + 16);
        if (cmd != 0) reserve(bitmap, covered, cmd, text_span(cmd));
    }
    if (flags & MB_MODS) {
        // Each module entry is 16 bytes: start at +0, end at +4, string address at +8.
        u64 count = kstate::get32(mbi + 20);
        u64 list = kstate::get32(mbi + 24);
        reserve(bitmap, covered, list, count * 16);
        for (u64 i = 0; i < count; ++i) {
            u64 e = list + i * 16;
            u64 start = kstate::get32(e), end = kstate::get32(e + 4), text = kstate::get32(e + 8);
            // Empty or reversed modules reserve nothing.
            if (start < end) reserve(bitmap, covered, start, end - start);
            if (text != 0) reserve(bitmap, covered, text, text_span(text));
        }
    }
    reserve(bitmap, covered, DEVICE_WINDOWS, DEVICE_WINDOWS_END - DEVICE_WINDOWS);
}

// Saves the interrupt state and takes lock 1; gives both back on leaving.
class MemLock {
public:
    // Interrupts are saved before the lock is taken; the copy operations are deleted so the unlock
    // runs exactly once.
    explicit MemLock(Kd kd) : kd_(kd), saved_(lock(kd)) {}
    ~MemLock() { unlock(kd_, saved_); }
    MemLock(const MemLock&) = delete;
    MemLock& operator=(const MemLock&) = delete;

private:
    Kd kd_;
    u64 saved_;
};

}  // namespace

// ---- Multiboot accessors ----

u64 cmdline(u64 mbi) { return (flags_of(mbi) & MB_CMDLINE) ? kstate::get32(mbi + 16) : 0; }

// Module count, or 0 without the modules flag; mod_start and mod_end give 0 for any index at or
// past it.
u64 mods(u64 mbi) { return (flags_of(mbi) & MB_MODS) ? kstate::get32(mbi + 20) : 0; }

u64 mod_start(u64 mbi, u64 i) {
    if (i >= mods(mbi)) return 0;
    return kstate::get32(kstate::get32(mbi + 24) + i * 16);
}

u64 mod_end(u64 mbi, u64 i) {
    if (i >= mods(mbi)) return 0;
    return kstate::get32(kstate::get32(mbi + 24) + i * 16 + 4);
}

// ---- Bitmap primitives ----

bool bit_get(u64 bitmap, u64 i) { return (byte_at(bitmap, i) >> (i % 8)) & 1; }

// Read-modify-write of one byte; concurrent callers on one bitmap need the lock.
void bit_set(u64 bitmap, u64 i) {
    u64 a = bitmap + i / 8;
    kstate::set8(a, kstate::get8(a) | (1ull << (i % 8)));
}

void bit_clear(u64 bitmap, u64 i) {
    u64 a = bitmap + i / 8;
    kstate::set8(a, kstate::get8(a) & ~(1ull << (i % 8)) & 0xFF);
}

void release(u64 bitmap, u64 covered, u64 base, u64 len) { release_from(bitmap, covered, base, len, 0); }

// Rounds inward, so frames only partly available stay used: base = FRAME/2 and len = 2*FRAME free
// only frame 1. Frames below first and from covered up are left alone.
void release_from(u64 bitmap, u64 covered, u64 base, u64 len, u64 first) {
    u64 lo = max(frames_up(base), first);
    u64 hi = min(end_of(base, len) / FRAME, covered);
    if (lo < hi) clear_range(bitmap, lo, hi);
}

// Rounds outward: the same range marks frames 0 to 2.
void reserve(u64 bitmap, u64 covered, u64 base, u64 len) {
    u64 lo = base / FRAME;
    u64 hi = min(frames_up(end_of(base, len)), covered);
    if (lo < hi) set_range(bitmap, lo, hi);
}

// Counts clear bits: a zero byte is eight free frames, otherwise 8 minus its set bits; the tail
// past the last whole byte is read bit by bit.
u64 count_free(u64 bitmap, u64 covered) {
    u64 n = 0;
    for (u64 b = 0; b < covered / 8; ++b) {
        u64 v = kstate::get8(bitmap + b);
        if (v == 0) n += 8;
        else if (v != 0xFF) n += 8 - static_cast<u64>(__builtin_popcountll(v));
    }
    for (u64 i = covered / 8 * 8; i < covered; ++i)
        if (!bit_get(bitmap, i)) ++n;
    return n;
}

// An aligned start is filled a word at a time, with the remainder byte by byte; an unaligned start
// is filled entirely byte by byte.
void fill8(u64 addr, u64 len, u64 byte) {
    u64 i = 0;
    if (addr % 8 == 0) {
        arch::fill_words(addr, (byte & 0xFF) * 0x0101010101010101ull, len / 8);
        i = len / 8 * 8;
    }
    for (; i < len; ++i) kstate::set8(addr + i, byte);
}

// ---- Start-up ----

u64 scan(Kd kd, u64 mbi, u64 kernel_end) {
    // Every frame starts used, so only type-1 regions become free. usable saturates on overflow,
    // and top is the highest end of any available region. Returns the number of map entries.
    u64 bitmap = kd + layout::FRAME_BITMAP;
    put(kd, layout::MEM_BITMAP, bitmap);
    put(kd, layout::MEM_COVERED, BOOT_FRAMES);
    put(kd, layout::MEM_BITMAP_BYTES, BOOT_BITMAP_BYTES);
    fill8(bitmap, BOOT_BITMAP_BYTES, 0xFF);

    u64 usable = 0, top = 0;
    u64 n = walk_map(mbi, [&](u64 base, u64 len, u64 type) {
        if (type != 1) return;
        if (!add_ok(usable, len, &usable)) usable = ~0ull;
        top = max(top, end_of(base, len));
        release(bitmap, BOOT_FRAMES, base, len);
    });
    put(kd, layout::MEM_USABLE, usable);
    put(kd, layout::MEM_TOP, top);

    // Runs after the releases, so reserved areas overlapping available ones stay used.
    reserve_boot(bitmap, BOOT_FRAMES, mbi, kernel_end);
    put(kd, layout::MEM_FREE, count_free(bitmap, BOOT_FRAMES));

    // bitmap_grow caps coverage by MEM_MAPPED_GIB, so the identity map must grow first.
    idmap_grow(kd, top);
    bitmap_grow(kd, mbi, kernel_end, top);
    return n;
}

// Holds back 1/52 of all frames, clamped to 64..512: 13000 frames give 250. The noreserve mode
// makes it 0.
void reserve_init(Kd kd) {
    u64 r = frames_total(kd) / 52;
    if (r < 64) r = 64;
    if (r > 512) r = 512;
    if (kstate::mode_on(kd, mode::noreserve)) r = 0;
    put(kd, layout::MEM_USER_RESERVE, r);
    put(kd, layout::MEM_USER_REFUSALS, 0);
}

// Low ranges, or all ranges when there is no direct map, are reached at their physical address;
// others up to DIRECT_SPAN sit at direct base plus address. Anything beyond, or a range that
// wraps, gives 0.
u64 kva(u64 phys, u64 len) {
    u64 end;
    if (!add_ok(phys, len, &end)) return 0;
    u64 base = arch::direct_base();
    if (end <= LOW_END || base == 0) return phys;
    return end <= DIRECT_SPAN ? base + phys : 0;
}

u64 idmap_grow(Kd kd, u64 top) {
    // GiBs rounded up, capped at 512: 5.5 GiB need 6 entries.
    u64 need = min(top / GIB + (top % GIB != 0 ? 1 : 0), MAX_GIB);
    // Below 2 GiB nothing is read; root stays 0 and only 1 GiB is reported mapped.
    u64 root = need < 2 ? 0 : kstate::get(arch::page_root() & ADDR_MASK, 0);
    if ((root & PRESENT) == 0) {
        put(kd, layout::MEM_MAPPED_GIB, 1);
        return 1;
    }
    u64 pdpt = root & ADDR_MASK;
    for (u64 i = 1; i < need; ++i) {
        if (kstate::get(pdpt, 8 * i) & PRESENT) continue;
        u64 pd = frame_alloc_inner(kd);
        if (pd == 0) break;
        // Each new page directory maps 512 pages of 2 MiB with flags 0x83 (present, writable,
        // large page) covering GiB i; an allocation failure stops the growth.
        for (u64 j = 0; j < 512; ++j) kstate::set(kva(pd), 8 * j, (i * GIB + j * PAGE_2M) | 0x83);
        kstate::set(pdpt, 8 * i, pd | 0x3);
    }
    // The page root is set again to its current value after the entries are written.
    arch::page_root_set(arch::page_root());
    u64 mapped = 0;
    // Counts present entries below need, including ones that were present before.
    for (u64 i = 0; i < need; ++i)
        if (kstate::get(pdpt, 8 * i) & PRESENT) ++mapped;
    put(kd, layout::MEM_MAPPED_GIB, mapped);
    return mapped;
}

void bitmap_grow(Kd kd, u64 mbi, u64 kernel_end, u64 top) {
    // Covers only frames both in the map and identity mapped. The byte count is reset first, so an
    // early return leaves it matching the boot bitmap.
    u64 frames = min(frames_up(top), word(kd, layout::MEM_MAPPED_GIB) * FRAMES_PER_GIB);
    put(kd, layout::MEM_BITMAP_BYTES, BOOT_BITMAP_BYTES);
    if (frames <= BOOT_FRAMES) return;
    u64 bytes = frames / 8 + (frames % 8 != 0 ? 1 : 0);
    u64 pages = frames_up(bytes);
    u64 run = frame_run_inner(kd, pages);
    if (run == 0) return;

    // The old bitmap goes over the start, so the page directories and the
    // run itself stay marked.
    arch::fill_words(run, ~0ull, pages * (FRAME / 8));
    // Frames past the boot range start used. Only their available parts are released from
    // BOOT_FRAMES up, then boot data is marked again.
    arch::copy_words(run, word(kd, layout::MEM_BITMAP), BOOT_BITMAP_BYTES / 8);
    put(kd, layout::MEM_BITMAP, run);
    put(kd, layout::MEM_COVERED, frames);
    put(kd, layout::MEM_BITMAP_BYTES, bytes);

    walk_map(mbi, [&](u64 base, u64 len, u64 type) {
        if (type == 1) release_from(run, frames, base, len, BOOT_FRAMES);
    });
    reserve_boot(run, frames, mbi, kernel_end);
    put(kd, layout::MEM_FREE, count_free(run, frames));
}

// ---- Frames ----

u64 lock(Kd kd) {
    // Interrupts go off before spinning, so the holder is not interrupted on this CPU while
    // holding the lock; unlock undoes both in reverse order.
    u64 saved = arch::irq_save();
    atomic::lock_take(atomic::LOCK_MEM, cpu::here(kd));
    return saved;
}

void unlock(Kd, u64 saved) {
    atomic::lock_give(atomic::LOCK_MEM);
    arch::irq_restore(saved);
}

u64 frames_free(Kd kd) { return word(kd, layout::MEM_FREE); }
u64 frames_total(Kd kd) { return word(kd, layout::MEM_COVERED); }
u64 bitmap_octets(Kd kd) { return word(kd, layout::MEM_BITMAP_BYTES); }
u64 mapped_gib(Kd kd) { return word(kd, layout::MEM_MAPPED_GIB); }

u64 hint_of(Kd kd) {
    u64 h = word(kd, layout::MEM_HINT);
    // A hint outside the low frames restarts the search at 0.
    return h < low_frames(kd) ? h : 0;
}

u64 scan_range(Kd kd, u64 first, u64 end) {
    u64 bitmap = word(kd, layout::MEM_BITMAP);
    u64 i = first;
    while (i < end) {
        // A full byte jumps straight to the next byte boundary.
        if (byte_at(bitmap, i) == 0xFF) {
            i = (i / 8 + 1) * 8;
            continue;
        }
        // The first clear bit is taken, counted off MEM_FREE and remembered as the low or high
        // hint. Address 0 means nothing was found; frame 0 is kept used and never returned.
        if (!bit_get(bitmap, i)) {
            bit_set(bitmap, i);
            put(kd, layout::MEM_FREE, frames_free(kd) - 1);
            put(kd, i < LOW_FRAMES ? layout::MEM_HINT : layout::MEM_HINT_HIGH, i);
            return i * FRAME;
        }
        ++i;
    }
    return 0;
}

u64 frame_alloc_inner(Kd kd) {
    u64 start = hint_of(kd);
    // Searches from the hint to the end of the low frames, then wraps from 0 up to the hint.
    u64 f = scan_range(kd, start, low_frames(kd));
    return f != 0 ? f : scan_range(kd, 0, start);
}

u64 frame_alloc_high_inner(Kd kd) {
    u64 total = frames_total(kd);
    // Prefers frames above the low range, from the high hint with a wrap, and falls back to low
    // frames.
    if (total > LOW_FRAMES) {
        u64 h = word(kd, layout::MEM_HINT_HIGH);
        u64 start = h >= LOW_FRAMES && h < total ? h : LOW_FRAMES;
        u64 f = scan_range(kd, start, total);
        if (f == 0) f = scan_range(kd, LOW_FRAMES, start);
        if (f != 0) return f;
    }
    return frame_alloc_inner(kd);
}

u64 frame_run_inner(Kd kd, u64 n) {
    u64 covered = low_frames(kd);
    if (n > covered) return 0;
    u64 bitmap = word(kd, layout::MEM_BITMAP);
    u64 s = 0;
    // If frames 0 to 3 are wanted and frame 2 is used, the next try starts at 3. n of 0 yields
    // address 0.
    while (s <= covered - n) {
        // A used frame inside the candidate rules out every start up to it.
        u64 used = first_used(bitmap, s, s + n);
        if (used == s + n) {
            set_range(bitmap, s, s + n);
            put(kd, layout::MEM_FREE, frames_free(kd) - n);
            return s * FRAME;
        }
        s = used + 1;
    }
    return 0;
}

void frame_free_inner(Kd kd, u64 addr) {
    u64 f = addr / FRAME;
    // Frame 0 is never handed out, so address 0 (or inside frame 0) frees nothing.
    if (f == 0 || f >= frames_total(kd)) return;
    u64 bitmap = word(kd, layout::MEM_BITMAP);
    if (!bit_get(bitmap, f)) return;
    bit_clear(bitmap, f);
    put(kd, layout::MEM_FREE, frames_free(kd) + 1);
    u64 hint = f < LOW_FRAMES ? layout::MEM_HINT : layout::MEM_HINT_HIGH;
    // Lowering the hint lets the next search find this frame first.
    if (f < word(kd, hint)) put(kd, hint, f);
}

u64 reserve_frame_inner(Kd kd, u64 addr) {
    u64 f = addr / FRAME;
    if (f >= frames_total(kd)) return 0;
    u64 bitmap = word(kd, layout::MEM_BITMAP);
    // Out of range or already used gives 0; otherwise the frame is claimed and 1 returned.
    if (bit_get(bitmap, f)) return 0;
    bit_set(bitmap, f);
    put(kd, layout::MEM_FREE, frames_free(kd) - 1);
    return 1;
}

u64 frame_alloc(Kd kd) {
    MemLock g(kd);
    return frame_alloc_inner(kd);
}

u64 floor_for(Kd kd, For who) {
    u64 r = word(kd, layout::MEM_USER_RESERVE);
    // Root work keeps only a quarter of the reserve: 256 becomes 64.
    return who == For::root ? r / 4 : r;
}

namespace {

// Whether n frames may go to who's work; counts the refusal. Lock 1 held.
bool admits(Kd kd, u64 n, For who) {
    u64 free = frames_free(kd), floor = floor_for(kd, who);
    // With free 300, floor 256 and n 50, only 44 are spare, so the request is refused.
    if (free > floor && free - floor >= n) return true;
    put(kd, layout::MEM_USER_REFUSALS, word(kd, layout::MEM_USER_REFUSALS) + 1);
    return false;
}

// Frames for a task's work: every refusal asks the killer here, whichever
// call asked for the frames, and the claim is tried again once a victim's
// frames are back (sys::oom_relieve; only where the caller may sleep).
template <typename Take>
u64 granted(Kd kd, u64 n, For who, Take take) {
    for (u64 round = 0;; ++round) {
        {
            MemLock g(kd);
            if (admits(kd, n, who)) return take();
        }
        // The lock is dropped before oom_relieve; admission is tried at most RELIEF_ROUNDS + 1
        // times. take runs under the lock and may still return 0 after admission.
        if (round == RELIEF_ROUNDS || !sys::oom_relieve(kd)) return 0;
    }
}

}  // namespace

u64 frame_alloc_user(Kd kd, For who) {
    // Task frames prefer high memory; frame_alloc_for and frame_run_for stay in the low frames.
    return granted(kd, 1, who, [&] { return frame_alloc_high_inner(kd); });
}

u64 frame_alloc_for(Kd kd, For who) {
    return granted(kd, 1, who, [&] { return frame_alloc_inner(kd); });
}

u64 frame_run_for(Kd kd, u64 n, For who) {
    return granted(kd, n, who, [&] { return frame_run_inner(kd, n); });
}

u64 frame_alloc_high(Kd kd) {
    MemLock g(kd);
    return frame_alloc_high_inner(kd);
}

// Every free ends the futex waits keyed by the frames first (a shared
// page's word, a space's PML4), whoever frees them: a wait must not outlive
// its word and take a wake meant for the frame's next owner. That takes no
// lock, so it may run under any.
void frame_free(Kd kd, u64 addr) {
    // Address 0 is the "no frame" answer, so it frees nothing.
    if (addr == 0) return;
    sys::futex_forget(kd, addr);
    MemLock g(kd);
    frame_free_inner(kd, addr);
}

u64 frame_run(Kd kd, u64 n) {
    MemLock g(kd);
    return frame_run_inner(kd, n);
}

void frame_free_run(Kd kd, u64 addr, u64 n) {
    if (addr == 0 || n == 0) return;
    sys::futex_forget(kd, addr, n);
    MemLock g(kd);
    u64 first = addr / FRAME;
    // end_of saturates on frame numbers, and the range is capped at the covered frames. Each frame
    // goes through frame_free_inner, so frames already free are skipped and hints follow each one.
    u64 end = min(end_of(first, n), frames_total(kd));
    for (u64 f = first; f < end; ++f) frame_free_inner(kd, f * FRAME);
}

u64 reserve_frame(Kd kd, u64 addr) {
    MemLock g(kd);
    return reserve_frame_inner(kd, addr);
}

// ---- Heap ----

u64 block_size(u64 block) { return kstate::get(block, 0); }
u64 block_used(u64 block) { return kstate::get(block, 8); }
void block_write(u64 block, u64 size, u64 used) {
    kstate::set(block, 0, size);
    kstate::set(block, 8, used);
}

void heap_init(Kd kd, u64 base, u64 size) {
    put(kd, layout::MEM_HEAP_START, base);
    put(kd, layout::MEM_HEAP_END, base + size);
    // One free block spans the whole heap.
    block_write(base, size, 0);
}

u64 kalloc_inner(Kd kd, u64 n) {
    u64 start = word(kd, layout::MEM_HEAP_START), end = word(kd, layout::MEM_HEAP_END);
    u64 need;
    if (start == 0 || !add_ok<u64>(n, 15 + HEAP_HEADER, &need)) return 0;
    // Rounds n plus header up to a multiple of 16: 116 becomes 128. Overflow of that sum refuses
    // the request.
    need = need / 16 * 16;
    if (need < HEAP_MIN_BLOCK) need = HEAP_MIN_BLOCK;
    u64 b = start;
    while (b < end) {
        u64 size = block_size(b);
        // A zero size would never advance the walk, so it ends it.
        if (size == 0) return 0;
        if (block_used(b) == 0 && size >= need) {
            // A remainder too small to be a block stays inside the allocation.
            if (size - need < HEAP_MIN_BLOCK) {
                block_write(b, size, 1);
            } else {
                block_write(b + need, size - need, 0);
                block_write(b, need, 1);
            }
            return b + HEAP_HEADER;
        }
        if (!add_ok(b, size, &b)) return 0;
    }
    return 0;
}

void kfree_inner(Kd kd, u64 p) {
    if (p < HEAP_HEADER) return;
    u64 block = p - HEAP_HEADER;
    // Marks the block free, then merges each free block with the free blocks after it; continue
    // re-examines the enlarged block.
    block_write(block, block_size(block), 0);
    u64 b = word(kd, layout::MEM_HEAP_START), end = word(kd, layout::MEM_HEAP_END);
    while (b < end) {
        u64 size = block_size(b), next;
        if (size == 0 || !add_ok(b, size, &next)) return;
        if (block_used(b) == 0 && next < end && block_used(next) == 0 && block_size(next) != 0) {
            block_write(b, size + block_size(next), 0);
            continue;
        }
        b = next;
    }
}

u64 kalloc(Kd kd, u64 n) {
    MemLock g(kd);
    return kalloc_inner(kd, n);
}

void kfree(Kd kd, u64 p) {
    MemLock g(kd);
    kfree_inner(kd, p);
}

u64 heap_blocks(Kd kd, bool used_only) {
    u64 b = word(kd, layout::MEM_HEAP_START), end = word(kd, layout::MEM_HEAP_END);
    u64 n = 0;
    while (b < end) {
        u64 size = block_size(b);
        if (size == 0) break;
        if (!used_only || block_used(b) != 0) ++n;
        if (!add_ok(b, size, &b)) break;
    }
    return n;
}

void fill(u64 addr, u64 n, u64 byte) {
    for (u64 i = 0; i < n; ++i) kstate::set8(addr + i, byte);
}

u64 check(u64 addr, u64 n, u64 byte) {
    for (u64 i = 0; i < n; ++i)
        if (kstate::get8(addr + i) != (byte & 0xFF)) return 0;
    return 1;
}

// ---- Self-tests and measurements ----

u64 frame_selftest(Kd kd) {
    // After frame_free(b), the hint drops to b, so the next allocation must return b again.
    u64 before = frames_free(kd);
    u64 a = frame_alloc(kd), b = frame_alloc(kd), c = frame_alloc(kd);
    frame_free(kd, b);
    u64 d = frame_alloc(kd);

    serial::puts("frame test: a=");
    serial::hex(a);
    serial::puts("  b=");
    serial::hex(b);
    serial::puts("  c=");
    serial::hex(c);
    serial::puts("  again b=");
    serial::hex(d);
    serial::puts("  free=");
    serial::dec(frames_free(kd));
    serial::nl();

    bool ok = a != 0 && b != 0 && c != 0 && d != 0 && a != b && b != c && a != c && a % FRAME == 0 &&
              b % FRAME == 0 && c % FRAME == 0 && d == b && frames_free(kd) + 3 == before;
    frame_free(kd, a);
    frame_free(kd, d);
    frame_free(kd, c);
    return ok && frames_free(kd) == before ? 1 : 0;
}

u64 heap_selftest(Kd kd) {
    // The three blocks are expected in address order and not overlapping; the 1 MiB request is
    // expected to be refused.
    u64 p1 = kalloc(kd, 24), p2 = kalloc(kd, 100), p3 = kalloc(kd, 24);
    bool ok = p1 != 0 && p2 != 0 && p3 != 0;
    // No heap: nothing may be written through a null block.
    if (ok) {
        fill(p1, 24, 0x11);
        fill(p2, 100, 0x22);
        fill(p3, 24, 0x33);
        ok = p1 % 16 == 0 && p2 % 16 == 0 && p3 % 16 == 0 && p1 + 24 <= p2 && p2 + 100 <= p3 &&
             check(p1, 24, 0x11) && check(p2, 100, 0x22) && check(p3, 24, 0x33);
    }
    u64 big = kalloc(kd, 1048576);
    ok = ok && big == 0;
    kfree(kd, big);

    kfree(kd, p2);
    u64 again = kalloc(kd, 100);
    ok = ok && again == p2 && check(p1, 24, 0x11) && check(p3, 24, 0x33);

    serial::puts("heap test: p1=");
    serial::hex(p1);
    serial::puts("  p2=");
    serial::hex(p2);
    serial::puts("  p3=");
    serial::hex(p3);
    serial::puts("  reuse=");
    serial::hex(again);
    serial::puts("  blocks=");
    serial::dec(heap_blocks(kd, false));
    serial::puts("  1M refused=");
    serial::dec(big == 0 ? 1 : 0);
    serial::nl();

    kfree(kd, p1);
    kfree(kd, again);
    kfree(kd, p3);
    // Once everything is freed, merging must leave one free block.
    return ok && heap_blocks(kd, false) == 1 && heap_blocks(kd, true) == 0 ? 1 : 0;
}

// Chains up to limit frames, preferring high ones, with word 0 linking to the previous frame and
// word 8 holding the frame's address XOR a pattern. It then walks the chain back, checks each tag
// and frees the frame, recording counts in layout words.
u64 stress(Kd kd, u64 limit) {
    u64 before = frames_free(kd);
    u64 chain = 0, got = 0, high = 0;
    while (got < limit) {
        u64 f = frame_alloc_high(kd);
        if (f == 0) break;
        kstate::set(kva(f), 0, chain);
        kstate::set(kva(f), 8, f ^ STRESS_PATTERN);
        chain = f;
        ++got;
        high = max(high, f);
    }
    put(kd, layout::MEM_STRESS_GOT, got);
    put(kd, layout::MEM_STRESS_HIGH, high);
    put(kd, layout::MEM_STRESS_BEFORE, before);
    put(kd, layout::MEM_STRESS_LOW, frames_free(kd));

    // A damaged link ends the walk rather than leading it through memory
    // that was never taken.
    u64 bad = 0, seen = 0, covered = frames_total(kd);
    u64 f = chain;
    // The walk stops after got frames or at an unaligned or out-of-range link.
    while (f != 0 && seen < got && f % FRAME == 0 && f / FRAME < covered) {
        if (kstate::get(kva(f), 8) != (f ^ STRESS_PATTERN)) ++bad;
        u64 next = kstate::get(kva(f), 0);
        frame_free(kd, f);
        ++seen;
        f = next;
    }
    put(kd, layout::MEM_STRESS_BAD, bad);
    put(kd, layout::MEM_STRESS_SEEN, seen);
    put(kd, layout::MEM_STRESS_AFTER, frames_free(kd));
    return bad == 0 && seen == got && frames_free(kd) == before ? 1 : 0;
}

// Takes the highest free frame, skipping full bytes from each byte's top bit; frame 0 is never
// chosen. It sets the frame's bit, writes and reads back its first and last words through kva, and
// clears the bit again; MEM_FREE is left unchanged.
u64 probe_high(Kd kd) {
    u64 covered = frames_total(kd);
    if (covered < 2) return 0;
    u64 bitmap = word(kd, layout::MEM_BITMAP);
    u64 f = covered - 1;
    for (;;) {
        if (f == 0) return 0;
        if (f % 8 == 7 && byte_at(bitmap, f) == 0xFF) {
            if (f < 8) return 0;
            f -= 8;
            continue;
        }
        if (!bit_get(bitmap, f)) break;
        --f;
    }
    bit_set(bitmap, f);
    u64 addr = f * FRAME;
    u64 p = kva(addr, FRAME);
    bool ok = p != 0;
    if (ok) {
        kstate::set(p, 0, PROBE_WORD);
        kstate::set(p, FRAME - 8, addr ^ PROBE_PATTERN);
        ok = kstate::get(p, 0) == PROBE_WORD && kstate::get(p, FRAME - 8) == (addr ^ PROBE_PATTERN);
    }
    bit_clear(bitmap, f);
    put(kd, layout::MEM_PROBE_ADDR, addr);
    return ok ? 1 : 0;
}

}  // namespace mem
