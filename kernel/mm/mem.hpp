// Physical memory: the multiboot fields of memory and modules, the frame
// bitmap with the identity map it relies on, and the small kernel heap.
// Frames are named by physical address (0 means no frame); the kernel reaches
// one through `kva`, the map that every address space shares.
#pragma once
#include "kernel/lib/types.hpp"

namespace mem {

constexpr u64 FRAME = 4096;
constexpr u64 BOOT_FRAMES = 131072;       // frames the start-up bitmap covers (512 MiB)
constexpr u64 BOOT_BITMAP_BYTES = 16384;
// RAM under the device windows: their kernel addresses stop reaching it.
constexpr u64 DEVICE_WINDOWS = 0x3E000000;
constexpr u64 DEVICE_WINDOWS_END = 0x40000000;

// Every space maps the first GiB by identity (its kernel half) and all RAM in
// the direct map at arch::direct_base(): PML4 entry DIRECT_SLOT, supervisor
// only, naming the identity map's own tables (set by the boot stub). Above the
// first GiB the identity addresses are the user window or nothing, so memory
// there is reached only through the direct map.
constexpr u64 LOW_END = 0x40000000;
constexpr u64 DIRECT_SLOT = 256;
constexpr u64 DIRECT_BASE = 0xFFFF800000000000ull;  // the kernel's direct_base()
constexpr u64 DIRECT_SPAN = 512ull << 30;           // one page-directory-pointer table
// The kernel address of [phys, phys + len): the identity address when the
// whole range lies in the first GiB (or there is no direct map), else its
// direct-map address; 0 when the range runs past the direct map.
u64 kva(u64 phys, u64 len = 1);

// Multiboot accessors.
u64 cmdline(u64 mbi);
u64 mods(u64 mbi);
u64 mod_start(u64 mbi, u64 i);
u64 mod_end(u64 mbi, u64 i);

// Start-up, boot CPU only, no lock.
u64 scan(Kd kd, u64 mbi, u64 kernel_end);
void reserve_init(Kd kd);

// Frames (lock 1).
u64 frame_alloc(Kd kd);
// Kernel frames (frame_alloc, frame_run) come from the first GiB; user pages
// take frames above it first and are touched only through kva.
u64 frame_alloc_high(Kd kd);
// Whose work a frame is for. A user's work (a container counting as one
// user) stops at the reserve; the host root's goes on into it, down to the
// floor the kernel keeps for its own tasks and tables. Refusals count in
// MEM_USER_REFUSALS.
enum class For : u8 { user, root };
u64 floor_for(Kd kd, For who);
// A ring-3 page: above the first GiB first.
u64 frame_alloc_user(Kd kd, For who);
// Rounds of the killer one claim may ask for before its refusal stands
// (sys::oom_relieve, asked by the allocator on every refusal).
constexpr u64 RELIEF_ROUNDS = 3;
// From the first GiB, as frame_alloc and frame_run: a user's page tables,
// records and buffers the kernel reaches by identity.
u64 frame_alloc_for(Kd kd, For who);
u64 frame_run_for(Kd kd, u64 n, For who);
void frame_free(Kd kd, u64 addr);
u64 frame_run(Kd kd, u64 n);
void frame_free_run(Kd kd, u64 addr, u64 n);
u64 reserve_frame(Kd kd, u64 addr);
u64 frames_free(Kd kd);
u64 frames_total(Kd kd);
u64 bitmap_octets(Kd kd);
u64 mapped_gib(Kd kd);
u64 lock(Kd kd);
void unlock(Kd kd, u64 saved);

// Inner operations: callers hold lock 1, or run alone at start-up.
bool bit_get(u64 bitmap, u64 i);
void bit_set(u64 bitmap, u64 i);
void bit_clear(u64 bitmap, u64 i);
void release(u64 bitmap, u64 covered, u64 base, u64 len);
void release_from(u64 bitmap, u64 covered, u64 base, u64 len, u64 first);
void reserve(u64 bitmap, u64 covered, u64 base, u64 len);
u64 count_free(u64 bitmap, u64 covered);
void fill8(u64 addr, u64 len, u64 byte);
u64 idmap_grow(Kd kd, u64 top);
void bitmap_grow(Kd kd, u64 mbi, u64 kernel_end, u64 top);
u64 hint_of(Kd kd);
u64 frame_alloc_inner(Kd kd);
u64 frame_alloc_high_inner(Kd kd);
u64 scan_range(Kd kd, u64 first, u64 end);
void frame_free_inner(Kd kd, u64 addr);
u64 reserve_frame_inner(Kd kd, u64 addr);
u64 frame_run_inner(Kd kd, u64 n);

// Kernel heap.
constexpr u64 HEAP_HEADER = 16;
constexpr u64 HEAP_MIN_BLOCK = 32;
void heap_init(Kd kd, u64 base, u64 size);
u64 kalloc(Kd kd, u64 n);
void kfree(Kd kd, u64 p);
u64 kalloc_inner(Kd kd, u64 n);
void kfree_inner(Kd kd, u64 p);
u64 heap_blocks(Kd kd, bool used_only);
u64 block_size(u64 block);
u64 block_used(u64 block);
void block_write(u64 block, u64 size, u64 used);
void fill(u64 addr, u64 n, u64 byte);
u64 check(u64 addr, u64 n, u64 byte);

// Self-tests and measurements of the memory stage.
u64 frame_selftest(Kd kd);
u64 heap_selftest(Kd kd);
u64 stress(Kd kd, u64 limit);
u64 probe_high(Kd kd);

}  // namespace mem
