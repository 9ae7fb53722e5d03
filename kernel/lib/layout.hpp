// The map of kdata: where each record and table of the kernel state block
// lies. Every region is one named constant here, so the whole block can be
// read in one file; the checks at the end keep regions apart.
#pragma once
#include "kernel/lib/types.hpp"

namespace layout {

constexpr u64 KDATA_SIZE = 0x2A4000;

// Kernel state header (first 4 KiB): single words of many modules. Words
// whose offsets other modules read directly are fixed; every other word of
// the core lives in the core region below.
constexpr u64 TICKS = 0x000;          // the kernel tick counter, first word by design
// Frame allocator words (other modules read them at these offsets).
constexpr u64 MEM_BITMAP = 0x030;        // address of the bitmap in use
constexpr u64 MEM_COVERED = 0x038;       // frames the bitmap describes
constexpr u64 MEM_TOP = 0x040;           // highest end of available memory
constexpr u64 MEM_USABLE = 0x048;        // bytes of available memory
constexpr u64 MEM_FREE = 0x050;          // clear bits below MEM_COVERED
constexpr u64 NX_ENABLED = 0x1E0;     // 1 when no-execute is switched on
constexpr u64 RING3_TEST_SWITCH = 0x210;
// Clock words: boot epoch (UTC seconds at the RTC reading), the TSC taken
// with it, the last monotonic value handed out and the backward readings.
constexpr u64 TIME_BOOT_EPOCH = 0x240;
constexpr u64 TIME_BOOT_TSC = 0x248;
constexpr u64 TSC_KHZ = 0x250;        // 0 until the clock is calibrated
constexpr u64 TIME_MONO_LAST = 0x258;
constexpr u64 TIME_MONO_BACK = 0x260;
// Added to the monotonic clock when a hibernation restore moved it on to
// where the restored tasks left it.
constexpr u64 TIME_MONO_SHIFT = 0x268;
// Random generator words: seeded, fixed mode, bytes served, stirs, hardware source.
constexpr u64 RAND_READY = 0x270;
constexpr u64 RAND_FIXED = 0x278;
constexpr u64 RAND_SERVED = 0x280;
constexpr u64 RAND_STIRS = 0x288;
constexpr u64 RAND_HARDWARE = 0x290;
constexpr u64 MEM_BITMAP_BYTES = 0x408;
constexpr u64 MEM_MAPPED_GIB = 0x410;    // present 1 GiB slots of the identity map
constexpr u64 MEM_HINT = 0x418;          // frame where the next single search starts
// Memory-stress results, read by the stress stage.
constexpr u64 MEM_STRESS_GOT = 0x420;
constexpr u64 MEM_STRESS_HIGH = 0x428;
constexpr u64 MEM_STRESS_BEFORE = 0x430;
constexpr u64 MEM_STRESS_LOW = 0x438;
constexpr u64 MEM_STRESS_BAD = 0x440;
constexpr u64 MEM_STRESS_SEEN = 0x448;
constexpr u64 MEM_STRESS_AFTER = 0x450;
constexpr u64 MEM_PROBE_ADDR = 0x458;
constexpr u64 SERIAL_PORT = 0x468;
constexpr u64 MEM_USER_RESERVE = 0x6D8;  // frames ring-3 page requests leave free
constexpr u64 MEM_USER_REFUSALS = 0x6E0;
constexpr u64 CONTAINER_COUNTERS = 0x800;  // 3 words
constexpr u64 HEADER_END = 0x1000;

// Core region: start-up addresses, command-line values, clock switches.
constexpr u64 VECTORS = 0x1000;       // address of the vectors table
constexpr u64 GDT = 0x1008;           // address of gdt64
constexpr u64 TSS = 0x1010;           // address of the boot CPU's tss
constexpr u64 KERNEL_END = 0x1018;
constexpr u64 MULTIBOOT = 0x1020;     // the loader's information record
constexpr u64 PAGE_ROOT = 0x1028;     // kernel page-table root
constexpr u64 TIME_TZ_MINUTES = 0x1040;
constexpr u64 TIME_RTC_UTC = 0x1048;
constexpr u64 UI_SCALE = 0x1058;
constexpr u64 FUZZ_ROUNDS = 0x1060;
constexpr u64 WM_LOOK = 0x1068;       // 6 words: lift, tilt, swing, blur radius, tint, noise
constexpr u64 HW_TIMER_OFF = 0x1030;  // the tick was switched off on purpose
constexpr u64 SYSCALL_TOTAL = 0x1098;  // system calls dispatched, all CPUs
constexpr u64 MODE_BITMAP = 0x10A0;   // 17 words, modes 0..1087
constexpr u64 MODE_WORDS = 17;

// Volume values from the command line (passwords are never printed).
constexpr u64 VOLUME_PARAMS = 0x1200;
constexpr u64 VOL_PW1 = VOLUME_PARAMS + 0x000;      // 128 bytes, not NUL-terminated
constexpr u64 VOL_PW1_LEN = VOLUME_PARAMS + 0x080;
constexpr u64 VOL_PW2 = VOLUME_PARAMS + 0x088;      // 128 bytes
constexpr u64 VOL_PW2_LEN = VOLUME_PARAMS + 0x108;
constexpr u64 VOL_PASSES = VOLUME_PARAMS + 0x110;
constexpr u64 VOL_MEMORY_KIB = VOLUME_PARAMS + 0x118;
constexpr u64 VOL_LANES = VOLUME_PARAMS + 0x120;
constexpr u64 VOLUME_PARAMS_END = VOLUME_PARAMS + 0x128;

// Per-CPU records: 8 CPUs of 32 words.
constexpr u64 CPU_RECORDS = 0x1400;
constexpr u64 CPU_RECORD_SIZE = 32 * 8;
constexpr u64 CPU_MAX = 8;
// The numbered spinlocks and the lock-off mask.
constexpr u64 LOCK_TABLE = 0x1C00;
constexpr u64 LOCK_TABLE_END = 0x1F00;
constexpr u64 LOCK_SLOT_SIZE = 64;   // owner, takes, spins; one cache line per lock
constexpr u64 LOCK_SLOTS = 8;
static_assert(LOCK_TABLE + LOCK_SLOTS * LOCK_SLOT_SIZE <= LOCK_TABLE_END);
static_assert(LOCK_TABLE % 64 == 0);
// The three words after the CPU records and the lock table.
constexpr u64 CPU_LAPIC_BASE = 0x1F00;
constexpr u64 CPU_COUNT = 0x1F08;
constexpr u64 LOCK_OFF_MASK = 0x1F10;
// Frame allocator: the start-up bitmap (16 KiB, frames below 512 MiB).
constexpr u64 MEM_REGION = 0x2000;    // words of the allocator beyond the fixed header ones
constexpr u64 MEM_HEAP_START = MEM_REGION + 0x00;
constexpr u64 MEM_HEAP_END = MEM_REGION + 0x08;   // exclusive
constexpr u64 MEM_REGION_END = 0x4000;
constexpr u64 FRAME_BITMAP = 0x4000;
constexpr u64 FRAME_BITMAP_SIZE = 0x4000;
// The shared IDT (256 gates of 16 bytes) and its 10-byte descriptor.
constexpr u64 IDT_TABLE = 0x8000;
constexpr u64 IDT_DESCRIPTOR = 0x9000;
constexpr u64 TRAP_COUNT = 0x010;     // header word: entries into the trap dispatcher

// Task table: 32 records of 512 bytes, the parallel group and placement
// tables, the table-wide words and the switch trace.
constexpr u64 TASK_TABLE = 0x28000;
constexpr u64 TASK_GROUPS = 0x2C000;     // 16 ids per slot
constexpr u64 TASK_PLACEMENT = 0x2D000;  // 3 words per slot
constexpr u64 SCHED_WORDS = 0x2D400;
constexpr u64 SWITCH_TRACE = 0x2E000;    // 4096 bytes
constexpr u64 SCHED_REGION_END = 0x2F000;

// Spare page tables of the ring-3 round trip; the first also splits the
// 2 MiB page of the built-in program.
constexpr u64 PROGRAM_SPARE_TABLE = 0x32000;
constexpr u64 USER_SPARE_TABLE = 0x33000;

// Ring-3 address spaces: the stack-growth count, then one record per live
// space {page root, users, break, small-map cursor, large-map cursor, map
// lock holder} so a space shared by threads outlives its creator and its
// threads hand out addresses from one set of boundaries.
constexpr u64 PROC_REGION = 0x30000;
constexpr u64 STACK_GROW_COUNT = PROC_REGION + 0x00;
constexpr u64 SPACE_RECORDS = PROC_REGION + 0x40;   // 32 records of 48 bytes
constexpr u64 SPACE_RECORD_SIZE = 48;
constexpr u64 SPACE_RECORD_COUNT = 32;
constexpr u64 PROC_REGION_END = 0x30800;
static_assert(SCHED_REGION_END <= PROC_REGION && PROC_REGION_END <= PROGRAM_SPARE_TABLE);
static_assert(SPACE_RECORDS + SPACE_RECORD_COUNT * SPACE_RECORD_SIZE <= PROC_REGION_END);

// Processes: one syscall_frame per task slot for forked children and new
// threads, and the creation count.
constexpr u64 FORK_FRAMES = 0x34000;        // 32 x 128 bytes
constexpr u64 PROCESSES_CREATED = 0x35000;

// Kernel log: header words and the ring of 510 slots of 128 bytes.
constexpr u64 KLOG_REGION = 0x10000;
constexpr u64 KLOG_REGION_END = 0x20000;

// PCI device table: 32 entries of 256 bytes, the entry count, then the
// scan's record of buses already entered (256 bits).
constexpr u64 PCI_TABLE = 0x20000;
constexpr u64 PCI_COUNT = PCI_TABLE + 32 * 0x100;
constexpr u64 PCI_BUS_SEEN = PCI_COUNT + 8;
constexpr u64 PCI_TABLE_END = 0x22100;

static_assert(MODE_BITMAP + MODE_WORDS * 8 <= VOLUME_PARAMS);
static_assert(WM_LOOK + 6 * 8 <= SYSCALL_TOTAL);
static_assert(VOLUME_PARAMS_END <= CPU_RECORDS);
static_assert(CPU_RECORDS + CPU_MAX * CPU_RECORD_SIZE <= LOCK_TABLE);
static_assert(FRAME_BITMAP + FRAME_BITMAP_SIZE <= IDT_TABLE);
static_assert(IDT_DESCRIPTOR + 16 <= KLOG_REGION);
static_assert(KLOG_REGION_END <= TASK_TABLE);
static_assert(TASK_TABLE + 32 * 0x200 <= TASK_GROUPS && TASK_PLACEMENT + 32 * 24 <= SCHED_WORDS);
static_assert(SCHED_REGION_END <= KDATA_SIZE);

static_assert(KLOG_REGION_END <= PCI_TABLE);
static_assert(PCI_BUS_SEEN + 32 <= PCI_TABLE_END && PCI_TABLE_END <= TASK_TABLE);

// Clock and random generator: the uncorrected RTC epoch the time zone is
// applied to, and the lock that serialises the generator between CPUs.
constexpr u64 CLOCK_REGION = 0x24000;
constexpr u64 CLOCK_RTC_EPOCH = CLOCK_REGION + 0x00;
constexpr u64 RAND_LOCK = CLOCK_REGION + 0x08;
constexpr u64 CLOCK_REGION_END = 0x24040;
// The random generator's record (key, counter, nonce, pool, blocks, ChaCha20 state).
constexpr u64 RAND_STATE = 0x3B000;
constexpr u64 RAND_STATE_SIZE = 0x240;
static_assert(TIME_MONO_BACK < TIME_MONO_SHIFT && TIME_MONO_SHIFT + 8 <= RAND_READY && RAND_HARDWARE < MEM_BITMAP_BYTES);
static_assert(PCI_TABLE_END <= CLOCK_REGION && CLOCK_REGION_END <= TASK_TABLE);
static_assert(RAND_STATE + RAND_STATE_SIZE <= KDATA_SIZE);

// System-call layer: one path buffer per CPU, then one staging page per task
// slot (a handler may sleep while its data is staged there).
constexpr u64 SYS_PATH_BUFFERS = 0x78000;    // 8 x 4 KiB
constexpr u64 SYS_BOUNCE_PAGES = 0x80000;    // 32 x 4 KiB
constexpr u64 SYS_REGION_END = 0xA0000;
static_assert(SYS_PATH_BUFFERS + 8 * 0x1000 <= SYS_BOUNCE_PAGES);
static_assert(SYS_BOUNCE_PAGES + 32 * 0x1000 <= SYS_REGION_END && SYS_REGION_END <= KDATA_SIZE);
static_assert(RAND_STATE + RAND_STATE_SIZE <= SYS_PATH_BUFFERS);

// Signals: the counters in the header, one saved user context per task slot
// (22 words in trap_frame order, 0xC0 apart), the outer handler frames of
// nested deliveries (a depth word and 7 frame addresses per slot), and the
// action table (32 entries of 24 bytes per slot).
constexpr u64 SIG_POSTED = 0x298;
constexpr u64 SIG_TAKEN = 0x2A0;
constexpr u64 SIG_HANDLED = 0x2A8;
constexpr u64 SIG_DEFAULTS = 0x2B0;
constexpr u64 SIG_STOPS = 0x2B8;
constexpr u64 SIGNAL_CONTEXTS = 0x36000;
constexpr u64 SIGNAL_CONTEXT_SIZE = 0xC0;
constexpr u64 SIGNAL_NEST = 0x37800;
constexpr u64 SIGNAL_NEST_SIZE = 0x40;
constexpr u64 SIGNAL_REGION_END = 0x38000;
constexpr u64 SIGNAL_ACTIONS = 0x70000;
constexpr u64 SIGNAL_ACTION_ROW = 0x300;
constexpr u64 SIGNAL_ACTIONS_END = 0x76000;
static_assert(RAND_HARDWARE < SIG_POSTED && SIG_STOPS + 8 <= MEM_BITMAP_BYTES);
static_assert(PROCESSES_CREATED < SIGNAL_CONTEXTS && SIGNAL_REGION_END <= RAND_STATE);
static_assert(SIGNAL_CONTEXTS + 32 * SIGNAL_CONTEXT_SIZE <= SIGNAL_NEST);
static_assert(SIGNAL_NEST + 32 * SIGNAL_NEST_SIZE <= SIGNAL_REGION_END);
static_assert(RAND_STATE + RAND_STATE_SIZE <= SIGNAL_ACTIONS);
static_assert(SIGNAL_ACTIONS + 32 * SIGNAL_ACTION_ROW <= SIGNAL_ACTIONS_END);

// Local APIC and IO-APIC state (8 words), then the device-window table in a
// region of its own (16 words: 0 when free, else the physical base + 1).
constexpr u64 APIC_STATE = 0x3E000;
constexpr u64 APIC_STATE_END = 0x3E040;
constexpr u64 DEVICE_WINDOW_TABLE = 0x3E100;
constexpr u64 DEVICE_WINDOW_TABLE_END = 0x3E180;
static_assert(RAND_STATE + RAND_STATE_SIZE <= APIC_STATE && APIC_STATE_END <= DEVICE_WINDOW_TABLE);
static_assert(DEVICE_WINDOW_TABLE_END <= 0x40000);

// SMEP/SMAP guard words in the header: the boot CPU's choices (also those
// of every AP), the option bits, the access windows opened and the APs on
// which the chosen CR4 bits took effect.
constexpr u64 GUARD_SMEP = 0x2E0;
constexpr u64 GUARD_SMAP = 0x2E8;
constexpr u64 GUARD_OPTIONS = 0x2F0;
constexpr u64 GUARD_WINDOWS = 0x2F8;
constexpr u64 GUARD_APS = 0x338;
static_assert(SIG_STOPS < GUARD_SMEP && GUARD_APS + 8 <= MEM_BITMAP_BYTES);

// FPU state words in the header: option bits, mode, XCR0 mask, save-image
// size, then the counters (APs enabled, saves, restores, #NM faults handled,
// areas made) and the CPUID leaf 1 word (ECX high, EDX low).
constexpr u64 FPU_OPTIONS = 0x640;
constexpr u64 FPU_MODE = 0x648;
constexpr u64 FPU_XCR0 = 0x650;
constexpr u64 FPU_SIZE = 0x658;
constexpr u64 FPU_APS = 0x660;
constexpr u64 FPU_SAVES = 0x670;
constexpr u64 FPU_RESTORES = 0x678;
constexpr u64 FPU_NM = 0x680;
constexpr u64 FPU_AREAS = 0x688;
constexpr u64 FPU_CPUID1 = 0x690;
static_assert(SERIAL_PORT < FPU_OPTIONS && FPU_CPUID1 + 8 <= MEM_USER_RESERVE);
// Per CPU, the nesting depth of kernel use of the vector registers.
constexpr u64 FPU_KERNEL_DEPTH = 0x40000;
constexpr u64 FPU_KERNEL_DEPTH_END = 0x40040;
static_assert(FPU_KERNEL_DEPTH + 8 * CPU_MAX <= FPU_KERNEL_DEPTH_END);
// AES-NI words (have, pclmul, used, -, bench cycles, bench MiB/s x 100,
// self-test agreed, differed) and SHA-NI words (have, used, -, equal, differing).
constexpr u64 CRYPTO_AES = 0x120000;
constexpr u64 CRYPTO_AES_END = 0x120040;
constexpr u64 CRYPTO_SHA = 0x126500;
constexpr u64 CRYPTO_SHA_END = 0x126528;
static_assert(CRYPTO_AES_END <= CRYPTO_SHA && CRYPTO_SHA_END <= KDATA_SIZE);

// Handles, shared objects, request pins and capabilities: the handle table
// (32 tasks x 16 slots of 3 words), one handle nonce and one capability nonce
// per task, the ten handle counters, the lock word that serialises all these
// tables between CPUs, the object table (64 x 5 words), the request table
// (64 x 4 words) and the capability table (32 tasks x 16 slots of 4 words).
constexpr u64 IPC_REGION = 0x44000;
constexpr u64 HANDLE_TABLE = 0x44000;
constexpr u64 HANDLE_NONCES = 0x47000;
constexpr u64 CAP_NONCES = 0x47100;
constexpr u64 HANDLE_COUNTERS = 0x47200;
constexpr u64 IPC_LOCK = 0x47280;
constexpr u64 OBJECT_TABLE = 0x47400;
constexpr u64 REQUEST_TABLE = 0x48000;
constexpr u64 CAP_TABLE = 0x49000;
constexpr u64 IPC_REGION_END = 0x4D000;
static_assert(HANDLE_TABLE + 32 * 16 * 24 <= HANDLE_NONCES && HANDLE_NONCES + 32 * 8 <= CAP_NONCES);
static_assert(CAP_NONCES + 32 * 8 <= HANDLE_COUNTERS && HANDLE_COUNTERS + 10 * 8 <= IPC_LOCK);
static_assert(IPC_LOCK + 8 <= OBJECT_TABLE && OBJECT_TABLE + 64 * 40 <= REQUEST_TABLE);
static_assert(REQUEST_TABLE + 64 * 32 <= CAP_TABLE && CAP_TABLE + 32 * 16 * 32 <= IPC_REGION_END);
static_assert(RAND_STATE + RAND_STATE_SIZE <= IPC_REGION && IPC_REGION_END <= SIGNAL_ACTIONS);

// Regions other subsystems read at fixed places: nothing else may use them.
constexpr u64 WINDOW_EVENT_RINGS = 0x66000;   // to 0x68000
constexpr u64 TILE_GLOBALS = 0x68000;         // to 0x68200
constexpr u64 TILE_NODES = 0x68200;           // 96 nodes of 0x80 bytes, to KEY_BINDINGS
constexpr u64 KEY_BINDINGS = 0x6B200;         // to 0x6C000
constexpr u64 WM_PLUGIN_REGISTRY = 0x108000;  // to 0x10C000
static_assert(IPC_REGION_END <= WINDOW_EVENT_RINGS && 0x6C000 <= SIGNAL_ACTIONS);
static_assert(TILE_GLOBALS + 0x200 == TILE_NODES && TILE_NODES + 96 * 0x80 == KEY_BINDINGS);
static_assert(SYS_REGION_END <= WM_PLUGIN_REGISTRY && SIGNAL_ACTIONS_END <= SYS_PATH_BUFFERS);
static_assert(0x10C000 <= CRYPTO_AES && CRYPTO_SHA_END <= KDATA_SIZE);

// Open files: the open-file table (64 entries of 6 words), the file layer's
// lock word and counters (open-file entries taken, pipes and record locks
// made), the pipe table (8 records of 5 words), the descriptor table (32 tasks
// x 16 handle values) and the eight 512-byte pipe rings.
constexpr u64 FILE_REGION = 0x50000;
constexpr u64 OPEN_FILE_TABLE = 0x50000;
constexpr u64 FILE_LOCK = 0x50C00;
constexpr u64 FILE_OPENS = 0x50C08;
constexpr u64 POSIX_PIPES = 0x50C10;
constexpr u64 PIPE_TABLE = 0x50E00;
constexpr u64 FD_TABLE = 0x51000;
constexpr u64 PIPE_RINGS = 0x52000;
constexpr u64 FILE_REGION_END = 0x53000;
static_assert(IPC_REGION_END <= FILE_REGION && OPEN_FILE_TABLE + 64 * 48 <= FILE_LOCK);
static_assert(POSIX_PIPES + 8 <= PIPE_TABLE && PIPE_TABLE + 8 * 40 <= FD_TABLE);
static_assert(FD_TABLE + 32 * 16 * 8 <= PIPE_RINGS && PIPE_RINGS + 8 * 512 <= FILE_REGION_END);
// Terminals: eight 2 KiB records, then the three terminal-layer words (up,
// signals sent, input bytes pushed).
constexpr u64 TTY_RECORDS = 0x54000;
constexpr u64 TTY_GLOBALS = 0x58000;
constexpr u64 TTY_REGION_END = 0x58040;
static_assert(FILE_REGION_END <= TTY_RECORDS && TTY_RECORDS + 8 * 0x800 <= TTY_GLOBALS);
static_assert(TTY_GLOBALS + 4 * 8 <= TTY_REGION_END && TTY_REGION_END <= WINDOW_EVENT_RINGS);

// SMP block: phase word, done count, start-up counts, option word and the
// words and per-CPU arrays of the SMP self-tests; then the ACPI results the
// CPU probe reads (RSDP, revision, MADT, LAPIC and IO-APIC addresses, valid
// flag, processor count, eight APIC ids).
constexpr u64 SMP_AREA = 0x3F000;
constexpr u64 SMP_AREA_END = 0x3F800;
constexpr u64 ACPI_AREA = 0x3F800;
constexpr u64 ACPI_AREA_END = 0x3F900;
static_assert(DEVICE_WINDOW_TABLE_END <= SMP_AREA && SMP_AREA_END <= ACPI_AREA);
static_assert(ACPI_AREA_END <= FPU_KERNEL_DEPTH);

}  // namespace layout

// Block storage: the root window (RAM-disk base, block count, device, first
// block, ATA master size, ATA slave size), the ATA error record (errors,
// lines printed, last block, last status), the read-ahead cache's 8 entries
// of 4 words and its 7 counters, the 16-row partition table of 6 words, the
// partition scan's sector buffer and the cache's eight 4 KiB data slots.
namespace layout {
constexpr u64 BLOCK_REGION = 0xE0000;
constexpr u64 BLK_WINDOW = 0xE0000;
constexpr u64 BLK_ATA_ERRORS = 0xE0040;
constexpr u64 BLK_CACHE_ENTRIES = 0xE0080;
constexpr u64 BLK_CACHE_COUNTERS = 0xE0180;
constexpr u64 PART_TABLE = 0xE0200;
constexpr u64 PART_SECTOR = 0xE0600;
constexpr u64 BLK_BOUNCE = 0xE0800;  // ciphertext of one encrypted root-window block
constexpr u64 BLK_CACHE_DATA = 0xE1000;
constexpr u64 BLOCK_REGION_END = 0xE9000;
static_assert(BLK_WINDOW + 8 * 8 <= BLK_ATA_ERRORS && BLK_ATA_ERRORS + 4 * 8 <= BLK_CACHE_ENTRIES);
static_assert(BLK_CACHE_ENTRIES + 8 * 32 <= BLK_CACHE_COUNTERS && BLK_CACHE_COUNTERS + 7 * 8 <= PART_TABLE);
static_assert(PART_TABLE + 16 * 48 <= PART_SECTOR && PART_SECTOR + 512 <= BLK_BOUNCE);
static_assert(BLK_BOUNCE + 512 <= BLK_CACHE_DATA);
static_assert(BLK_CACHE_DATA + 8 * 0x1000 <= BLOCK_REGION_END);
static_assert(SYS_REGION_END <= BLOCK_REGION && BLOCK_REGION_END <= WM_PLUGIN_REGISTRY);
// Asynchronous requests: the twelve counters in the header; then 64 request
// slots of 10 words, one completion queue per task slot (3 header words and
// 16 records of 4 words, 0x220 apart), the module words (lock, ready, scan
// start, hold, take) and one post lock per queue, and the 64 stored paths of open
// requests (128 bytes each).
constexpr u64 ASYNC_COUNTERS = 0x5C8;  // to 0x628
constexpr u64 ASYNC_REGION = 0x5C000;
constexpr u64 ASYNC_SLOTS = 0x5C000;
constexpr u64 ASYNC_QUEUES = 0x5D400;
constexpr u64 ASYNC_QUEUE_SIZE = 0x220;
constexpr u64 ASYNC_WORDS = 0x61800;
constexpr u64 ASYNC_POST_LOCKS = 0x61900;
constexpr u64 ASYNC_PATHS = 0x62000;
constexpr u64 ASYNC_REGION_END = 0x64000;
static_assert(SERIAL_PORT < ASYNC_COUNTERS && ASYNC_COUNTERS + 12 * 8 <= FPU_OPTIONS);
static_assert(TTY_REGION_END <= ASYNC_REGION && ASYNC_SLOTS + 64 * 80 <= ASYNC_QUEUES);
static_assert(ASYNC_QUEUES + 32 * ASYNC_QUEUE_SIZE <= ASYNC_WORDS && ASYNC_WORDS + 5 * 8 <= ASYNC_POST_LOCKS);
static_assert(ASYNC_POST_LOCKS + 32 * 8 <= ASYNC_PATHS && ASYNC_PATHS + 64 * 128 <= ASYNC_REGION_END);
static_assert(ASYNC_REGION_END <= WINDOW_EVENT_RINGS);


// Input devices: the keyboard record (the window manager reads its shift and
// ctrl words at fixed places), the key byte ring, the screen-lock record the
// keyboard shares with the lock call, and the serial console's words.
constexpr u64 INPUT_REGION = 0x3D000;
constexpr u64 KBD_STATE = 0x3D000;        // 15 words and 16 two-byte hot-key entries
constexpr u64 KEY_RING = 0x3D100;         // delivered, written, read; 64 bytes
constexpr u64 SCREEN_LOCK = 0x3D180;      // 11 words
constexpr u64 SERCON_WORDS = 0x3D200;     // rx, irqs, drops, overruns
constexpr u64 ANSI_STATE = 0x3D240;       // 7 words and 8 parameters
constexpr u64 POINTER_STATE = 0x3D300;    // 24 words
constexpr u64 INPUT_REGION_END = 0x3E000;
static_assert(KBD_STATE + 0x78 + 32 <= KEY_RING && KEY_RING + 24 + 64 <= SCREEN_LOCK);
static_assert(SCREEN_LOCK + 11 * 8 <= SERCON_WORDS && SERCON_WORDS + 4 * 8 <= ANSI_STATE);
static_assert(ANSI_STATE + 15 * 8 <= POINTER_STATE && POINTER_STATE + 24 * 8 <= INPUT_REGION_END);
static_assert(RAND_STATE + RAND_STATE_SIZE <= INPUT_REGION && INPUT_REGION_END <= APIC_STATE);
// The console script ("script="): 4 KiB of text, then its length and feed position.
constexpr u64 CONSOLE_SCRIPT = 0xD4000;
constexpr u64 CONSOLE_SCRIPT_LEN = 0xD5000;
constexpr u64 CONSOLE_SCRIPT_POS = 0xD5008;
constexpr u64 CONSOLE_SCRIPT_END = 0xD5010;
static_assert(CONSOLE_SCRIPT + 0x1000 <= CONSOLE_SCRIPT_LEN && CONSOLE_SCRIPT_END <= BLOCK_REGION);
// HID: per slot (4) the raw report descriptor, the summary with its report-id
// table and 64 field records; the decoder's device records and counters, the
// replay buffer, and the I2C-HID record with its transfer buffer.
constexpr u64 HID_REGION = 0xD6000;
constexpr u64 HID_RAW = 0xD6000;          // 4 x 1 KiB
constexpr u64 HID_SUMMARY = 0xD7000;      // 4 x 0x300: 11 words, 16 x 4 words
constexpr u64 HID_FIELDS = 0xD8000;       // 4 x 64 x 8 words
constexpr u64 HIDIN_DEVICES = 0xDC000;    // 4 x 32 words
constexpr u64 HIDIN_COUNTERS = 0xDC400;   // 16 words
constexpr u64 HID_REPLAY = 0xDC500;       // 64 bytes
constexpr u64 I2CHID_STATE = 0xDC600;     // 32 words
constexpr u64 I2CHID_BUF = 0xDC800;       // 1 KiB
constexpr u64 HID_REGION_END = 0xDCC00;
static_assert(CONSOLE_SCRIPT_END <= HID_REGION && HID_RAW + 4 * 0x400 <= HID_SUMMARY);
static_assert(HID_SUMMARY + 4 * 0x300 <= HID_FIELDS && HID_FIELDS + 4 * 64 * 64 <= HIDIN_DEVICES);
static_assert(HIDIN_DEVICES + 4 * 32 * 8 <= HIDIN_COUNTERS && HIDIN_COUNTERS + 16 * 8 <= HID_REPLAY);
static_assert(HID_REPLAY + 64 <= I2CHID_STATE && I2CHID_STATE + 32 * 8 <= I2CHID_BUF);
static_assert(I2CHID_BUF + 0x400 <= HID_REGION_END && HID_REGION_END <= BLOCK_REGION);

}  // namespace layout

// The system-call boundary's own words: per owner task slot, the workers
// running one of its requests right now (a reaper waits for 0 before the
// space goes); the lock of address-space bookkeeping (thread counts and
// stack growth); the count of kernel entries that found ring 3's AC flag
// still set in a handler.
namespace layout {
constexpr u64 BOUNDARY_REGION = 0xD0000;
constexpr u64 ASYNC_INSIDE = 0xD0000;
constexpr u64 SPACE_LOCK = 0xD0100;
constexpr u64 AC_OPEN_ENTRIES = 0xD0108;
constexpr u64 BOUNDARY_REGION_END = 0xD4000;
static_assert(ASYNC_INSIDE + 32 * 8 <= SPACE_LOCK && SPACE_LOCK + 8 <= AC_OPEN_ENTRIES);
static_assert(AC_OPEN_ENTRIES + 8 <= BOUNDARY_REGION_END && BOUNDARY_REGION_END <= BLOCK_REGION);
}  // namespace layout

// ACPI, AML and the hardware words: the AML layer's one record (its words,
// the PCI route table, the Notify queue and the loaded code ranges), the
// IO-APIC base and interrupt source overrides of the MADT, the hardware
// record (hardware mode word, firmware probe results, network boot
// parameters), the saved command line and the result area of evaluations
// in the kept namespace.
namespace layout {
constexpr u64 AML_STATE = 0xA0000;
constexpr u64 AML_STATE_END = 0xA1000;
constexpr u64 ACPI_IRQ = 0xA1000;      // gsi base, override count, 16 x {irq, gsi, flags}
constexpr u64 ACPI_IRQ_END = 0xA1200;
constexpr u64 HW_RECORD = 0xA1200;     // mode word, 11 probe words, 11 network words
constexpr u64 HW_RECORD_END = 0xA1300;
constexpr u64 HW_CMDLINE = 0xA1400;    // 1024 bytes
constexpr u64 HW_CMDLINE_END = 0xA1800;
constexpr u64 AML_RESULT = 0xA2000;    // the last kept-namespace result, 16 KiB
constexpr u64 AML_RESULT_END = 0xA6000;
static_assert(SYS_REGION_END <= AML_STATE && AML_STATE_END <= ACPI_IRQ);
static_assert(ACPI_IRQ + (2 + 16 * 3) * 8 <= ACPI_IRQ_END && ACPI_IRQ_END <= HW_RECORD);
static_assert(HW_RECORD + 23 * 8 <= HW_RECORD_END && HW_RECORD_END <= HW_CMDLINE);
static_assert(HW_CMDLINE + 1024 <= HW_CMDLINE_END && HW_CMDLINE_END <= AML_RESULT);
static_assert(AML_RESULT_END <= 0xB0000);
static_assert(0xB0000 <= BLOCK_REGION);
}  // namespace layout

// Disk controllers and their inventories: the NVMe controller record (with
// its 8 namespace rows), the AHCI port record, the disk-controller lists, the
// root-selection record with its three lists, the removable-media record with
// its 8 carrier slots and sector buffer. Queues and DMA buffers are frame runs.
namespace layout {
constexpr u64 NVME_RECORD = 0xE9000;
constexpr u64 AHCI_RECORD = 0xE9200;
constexpr u64 BLKDEV_LISTS = 0xE9400;
constexpr u64 ROOTSEL_RECORD = 0xE9800;
constexpr u64 WECHSEL_RECORD = 0xE9C00;
constexpr u64 WECHSEL_SECTOR = 0xEA000;
constexpr u64 DISK_REGION_END = 0xEA200;
static_assert(BLOCK_REGION_END <= NVME_RECORD && NVME_RECORD + 64 * 8 <= AHCI_RECORD);
static_assert(AHCI_RECORD + 32 * 8 <= BLKDEV_LISTS && BLKDEV_LISTS + (2 + 8 * 6 + 1 + 16 * 3) * 8 <= ROOTSEL_RECORD);
static_assert(ROOTSEL_RECORD + (8 + 3 * 8 * 5) * 8 <= WECHSEL_RECORD);
static_assert(WECHSEL_RECORD + (9 + 8 * 8) * 8 <= WECHSEL_SECTOR && WECHSEL_SECTOR + 512 <= DISK_REGION_END);
static_assert(DISK_REGION_END <= 0xF0000);
}  // namespace layout

// Native file system: the mounted geometry (16 words), the shared block
// buffers and path work area, the journal state with its slot and hash
// tables and scratch blocks, the VFS adapter's entry buffer, the counts
// behind the host root's reserve and the bitmap rebuild's buffers. The
// mounted flag lives in the header.
namespace layout {
constexpr u64 OFS_MOUNTED = 0x1B8;
constexpr u64 OFS_GEOMETRY = 0xB0000;
constexpr u64 OFS_BUFFERS = 0xB0100;       // 8 blocks, then the path work area
constexpr u64 OFS_PATH_AREA = 0xB1100;     // 4 x 256 names, 5 x 1024 paths
constexpr u64 OFS_BLIND = 0xB2900;         // the race test's unlocked block
constexpr u64 OFS_SHARE = 0xB2B00;         // 4 words: free blocks and inodes, their age, whose write
constexpr u64 OFS_CHECK = 0xB2B20;         // 2 words: the rebuild under way (changes wait), its step running
constexpr u64 OFS_REAP = 0xB2B40;          // 17 words: orphans whose blocks are still to be freed, a full mark
constexpr u64 OFS_TALLY = 0xB2BC8;         // 5 words: the free counts made in steps (their age, inode cursor, used, block cursor, free)
constexpr u64 OFS_VFS_ENTRY = 0xB2C00;     // 512 bytes
constexpr u64 OFSJ_STATE = 0xB3000;
constexpr u64 OFSJ_SLOTS = 0xB3100;
constexpr u64 OFSJ_HASHES = 0xB4100;
constexpr u64 OFSJ_SCRATCH = 0xB5100;      // two blocks
constexpr u64 OFSJ_DIRECT = 0xB5500;       // 8 words: writes without the journal
constexpr u64 OFS_LEAK_BUF = 0xB5600;      // 6 blocks: the superblock's state word, the rebuild's walk
constexpr u64 OFS_LEAK_SET = 0xB6400;      // 16 KiB: what a pass of the rebuild found named
constexpr u64 OFS_LEAK_SET_BYTES = 0x4000;
constexpr u64 OFS_FREE_MAP = 0xBA400;      // 2 words (its drop count, spare), then a bit per inode-table block
constexpr u64 OFS_FREE_MAP_BLOCKS = 0x20000;  // table blocks it covers; the ones beyond are always searched
constexpr u64 OFS_BLOCK_MAP = 0xBE440;     // 2 words (its drop count, spare), then a bit per bitmap block
constexpr u64 OFS_BLOCK_MAP_BLOCKS = 0x8000;  // bitmap blocks it covers (64 GiB); the ones beyond are always read
constexpr u64 OFS_REGION_END = 0xBF450;
static_assert(OFS_MOUNTED + 8 <= 0x1E0 && OFS_GEOMETRY + 16 * 8 <= OFS_BUFFERS);
static_assert(OFS_BUFFERS + 8 * 512 <= OFS_PATH_AREA && OFS_PATH_AREA + 4 * 256 + 5 * 1024 <= OFS_BLIND);
static_assert(OFS_BLIND + 512 <= OFS_SHARE && OFS_SHARE + 4 * 8 <= OFS_CHECK && OFS_CHECK + 2 * 8 <= OFS_REAP);
static_assert(OFS_REAP + 17 * 8 <= OFS_TALLY && OFS_TALLY + 5 * 8 <= OFS_VFS_ENTRY);
static_assert(OFS_VFS_ENTRY + 512 <= OFSJ_STATE && OFSJ_STATE + 16 * 8 <= OFSJ_SLOTS);
static_assert(OFSJ_SLOTS + 512 * 8 <= OFSJ_HASHES && OFSJ_HASHES + 512 * 8 <= OFSJ_SCRATCH);
static_assert(OFSJ_SCRATCH + 2 * 512 <= OFSJ_DIRECT && OFSJ_DIRECT + 8 * 8 <= OFS_LEAK_BUF);
static_assert(OFS_LEAK_BUF + 6 * 512 <= OFS_LEAK_SET && OFS_LEAK_SET + OFS_LEAK_SET_BYTES <= OFS_REGION_END);
static_assert(OFS_LEAK_SET + OFS_LEAK_SET_BYTES <= OFS_FREE_MAP && OFS_FREE_MAP + 16 + OFS_FREE_MAP_BLOCKS / 8 <= OFS_BLOCK_MAP);
static_assert(OFS_BLOCK_MAP + 16 + OFS_BLOCK_MAP_BLOCKS / 8 <= OFS_REGION_END);
static_assert(0xB0000 <= OFS_GEOMETRY && OFS_REGION_END <= 0xC0000);
}  // namespace layout

// Message bus: one area (header, services, subscriptions, message pool,
// mailboxes, segments, clipboard history, drag item, notification ring and
// the segment mapping records), then the frame-codec call counters.
namespace layout {
constexpr u64 BUS_AREA = 0xC0000;
constexpr u64 BUS_AREA_END = 0xC9000;
constexpr u64 CODEC_STATS = 0xC9000;  // 7 words
constexpr u64 CODEC_STATS_END = 0xC9040;
// The container of each bus service's owner, one word per service.
constexpr u64 BUS_SVC_CTR = 0xC9040;
constexpr u64 BUS_SVC_CTR_END = 0xC9240;
static_assert(BUS_AREA_END <= CODEC_STATS && CODEC_STATS + 7 * 8 <= CODEC_STATS_END);
static_assert(CODEC_STATS_END <= BUS_SVC_CTR && BUS_SVC_CTR + 64 * 8 <= BUS_SVC_CTR_END && BUS_SVC_CTR_END <= 0xD0000);
static_assert(SYS_REGION_END <= BUS_AREA && CODEC_STATS_END <= 0xD0000 && 0xD0000 <= BLOCK_REGION);
}  // namespace layout

// Display: the framebuffer record (fb_state with its font copy), the
// display-mode record and the virtio-gpu record.
namespace layout {
constexpr u64 FB_STATE = 0xF0000;
constexpr u64 FB_STATE_END = 0xF1000;
constexpr u64 VMODE_STATE = 0xF1000;
constexpr u64 VMODE_STATE_END = 0xF2000;
constexpr u64 VGPU_STATE = 0xF2000;
constexpr u64 VGPU_STATE_END = 0xF2200;
constexpr u64 DISP_REGION_END = 0x100000;
static_assert(BLOCK_REGION_END <= FB_STATE && FB_STATE_END <= VMODE_STATE && VMODE_STATE_END <= VGPU_STATE &&
              VGPU_STATE_END <= DISP_REGION_END && DISP_REGION_END <= KDATA_SIZE);
}  // namespace layout

// Text and 3D drawing: the TrueType state (9 words and four 16-word font
// records), then the software 3D pipeline's record (25 words and three
// 16-word matrix slots) followed by the 3D test stage's four scene words.
namespace layout {
constexpr u64 TTF_STATE = 0x10C000;
constexpr u64 TTF_STATE_SIZE = 9 * 8 + 4 * 16 * 8;
constexpr u64 R3D_STATE = 0x10C400;
constexpr u64 R3D_STATE_SIZE = 25 * 8 + 3 * 16 * 8;
constexpr u64 R3D_SCENE = R3D_STATE + R3D_STATE_SIZE;
constexpr u64 DRAW_REGION_END = 0x10C800;
static_assert(WM_PLUGIN_REGISTRY + 0x4000 <= TTF_STATE && TTF_STATE + TTF_STATE_SIZE <= R3D_STATE);
static_assert(R3D_SCENE + 4 * 8 <= DRAW_REGION_END && DRAW_REGION_END <= 0x118000);
static_assert(DRAW_REGION_END <= CRYPTO_AES);
}  // namespace layout

// Network: the card table, the network library's words (inet_state), the
// network stage's words, the address-learning cache (8 x 16 bytes), the
// echo-reply ring (4 slots of 208 bytes) and the two unit records of each
// card driver (virtio-net, e1000, r8169).
namespace layout {
constexpr u64 NET_REGION = 0x128000;
constexpr u64 NET_CARD_TABLE = 0x128000;
constexpr u64 NET_CARD_TABLE_SIZE = 0x300;
constexpr u64 INET_STATE = 0x128400;
constexpr u64 INET_STATE_SIZE = 0x100;
constexpr u64 NETSVC_WORDS = 0x128500;
constexpr u64 ARP_SNOOP_CACHE = 0x128600;
constexpr u64 PING_REPLY_RING = 0x128700;
constexpr u64 PING_SLOT_SIZE = 208;
constexpr u64 NET_UNITS = 0x128C00;
constexpr u64 NET_UNIT_SIZE = 0x180;
constexpr u64 VIRTIO_UNITS = NET_UNITS;
constexpr u64 E1000_UNITS = NET_UNITS + 2 * NET_UNIT_SIZE;
constexpr u64 R8169_UNITS = NET_UNITS + 4 * NET_UNIT_SIZE;
constexpr u64 NET_REGION_END = NET_UNITS + 6 * NET_UNIT_SIZE;
static_assert(CRYPTO_SHA_END <= NET_REGION && NET_CARD_TABLE + NET_CARD_TABLE_SIZE <= INET_STATE);
static_assert(INET_STATE + INET_STATE_SIZE <= NETSVC_WORDS && NETSVC_WORDS + 0x100 <= ARP_SNOOP_CACHE);
static_assert(ARP_SNOOP_CACHE + 8 * 16 <= PING_REPLY_RING && PING_REPLY_RING + 4 * PING_SLOT_SIZE <= NET_UNITS);
static_assert(NET_REGION_END <= 0x148000 && NET_REGION_END <= KDATA_SIZE);
}  // namespace layout

// AF_UNIX sockets and memfd objects: 32 socket records of 16 words, 16 name
// entries of 160 bytes, 16 memory-object records, four counters, then per
// object the 8 leaf frames of its page list (512 frames each) and the 8
// words of what backs it (the file it shows, the span of its frames), and
// the sockets' addresses. The rest up to the region's end is free.
namespace layout {
constexpr u64 UNIX_REGION = 0x148000;
constexpr u64 UNIX_SOCKETS = 0x148000;
constexpr u64 UNIX_NAMES = 0x149000;
constexpr u64 MEMFD_TABLE = 0x149A00;
constexpr u64 UNIX_COUNTERS = 0x149D00;
constexpr u64 MEMFD_LEAVES = 0x14A000;
constexpr u64 MEMFD_BACKING = 0x14A400;
// Per socket the address it shows and the one its peer showed: a length
// word and the name bytes each.
constexpr u64 UNIX_ADDRS = 0x14E000;
constexpr u64 UNIX_ADDR_BYTES = 128;
constexpr u64 UNIX_REGION_END = 0x152000;
static_assert(UNIX_SOCKETS + 32 * 16 * 8 <= UNIX_NAMES && UNIX_NAMES + 16 * 160 <= MEMFD_TABLE);
static_assert(MEMFD_TABLE + 16 * 5 * 8 <= UNIX_COUNTERS && UNIX_COUNTERS + 4 * 8 <= MEMFD_LEAVES);
static_assert(MEMFD_LEAVES + 16 * 8 * 8 <= MEMFD_BACKING && MEMFD_BACKING + 16 * 8 * 8 <= UNIX_ADDRS);
static_assert(UNIX_ADDRS + 32 * 2 * UNIX_ADDR_BYTES <= UNIX_REGION_END);
static_assert(UNIX_REGION_END <= KDATA_SIZE);
}  // namespace layout

// VFS and the file systems without storage: the VFS counters (4 words and
// the file systems' operation ticks), the mount table (8 slots of 13 words
// and the used count), the file-change ring (4 header words, 127 records of
// 64 bytes), the file-type table (32 rows of 128 bytes, 6 counters, the
// 256-byte head buffer, the 128-byte scratch row), the procfs text buffer,
// the devfs bounce sector and the loader's count of programs built.
namespace layout {
constexpr u64 VFS_REGION = 0x152000;
constexpr u64 VFS_COUNTERS = 0x152000;  // ready, lookups, non-root lookups, operations, fs ticks
constexpr u64 MOUNT_TABLE = 0x152100;
constexpr u64 MOUNT_SLOT_SIZE = 13 * 8;
constexpr u64 MOUNT_USED_COUNT = MOUNT_TABLE + 8 * MOUNT_SLOT_SIZE;
constexpr u64 CHANGE_RING = 0x153000;
constexpr u64 CHANGE_RECORDS = CHANGE_RING + 0x40;
constexpr u64 FTYPE_TABLE = 0x155000;
constexpr u64 FTYPE_COUNTERS = FTYPE_TABLE + 32 * 128;
constexpr u64 FTYPE_HEAD = FTYPE_COUNTERS + 0x40;
constexpr u64 FTYPE_SCRATCH = FTYPE_HEAD + 256;
constexpr u64 PROCFS_TEXT = 0x157000;  // 4 KiB
constexpr u64 DEVFS_BOUNCE = 0x158000;  // 512 bytes
constexpr u64 ELF_BUILT = 0x158200;    // programs built by the loader
constexpr u64 PROC_BAD_ENTRIES = 0x158208;  // processes ended at a return to a bad address
constexpr u64 K14_MODES = 0x158210;         // modes 192-255 as the file-system set-up found them
constexpr u64 VFS_REGION_END = 0x158218;
static_assert(UNIX_REGION_END <= VFS_REGION && VFS_COUNTERS + 5 * 8 <= MOUNT_TABLE);
static_assert(MOUNT_USED_COUNT + 8 <= CHANGE_RING && CHANGE_RECORDS + 127 * 64 <= FTYPE_TABLE);
static_assert(FTYPE_SCRATCH + 128 <= PROCFS_TEXT && PROCFS_TEXT + 4096 <= DEVFS_BOUNCE);
static_assert(DEVFS_BOUNCE + 512 <= ELF_BUILT && VFS_REGION_END <= KDATA_SIZE);
}  // namespace layout

// The program loader: the header copy (ELF header and up to 16 program
// headers), its words (load summary, refusal reason, lock, counters, the
// frames of the staging page and the exec argument area), the script
// resolver's buffers and vectors, the global environment block and the boot
// module record.
namespace layout {
constexpr u64 ELF_REGION = 0xDCC00;
constexpr u64 ELF_HEAD = 0xDCC00;       // 64 + 16 * 56 bytes
constexpr u64 ELF_WORDS = 0xDD000;      // 32 words
constexpr u64 ELF_RESOLVER = 0xDD100;   // first line, words, interpreter paths
constexpr u64 ELF_VECTORS = 0xDD500;    // 2 x 2 KiB
constexpr u64 ENV_BLOCK = 0xDE500;      // 3584 bytes
constexpr u64 ENV_WORDS = 0xDF300;      // count, length
constexpr u64 BOOTMOD_RECORD = 0xDF340; // 6 words
constexpr u64 ELF_REGION_END = 0xE0000;
static_assert(HID_REGION_END <= ELF_REGION && ELF_HEAD + 64 + 16 * 56 <= ELF_WORDS);
static_assert(ELF_WORDS + 32 * 8 <= ELF_RESOLVER && ELF_RESOLVER + 0x400 <= ELF_VECTORS);
static_assert(ELF_VECTORS + 2 * 0x800 <= ENV_BLOCK && ENV_BLOCK + 0xE00 <= ENV_WORDS);
static_assert(ENV_WORDS + 8 * 8 <= BOOTMOD_RECORD && BOOTMOD_RECORD + 6 * 8 <= ELF_REGION_END);
static_assert(ELF_REGION_END <= BLOCK_REGION);
}  // namespace layout

namespace layout {
// HID slots 4-7 (I2C-HID and the boot tests, never a USB device's): raw
// descriptors, summaries, device records, field records.
constexpr u64 HID_HIGH = 0xCA000;
constexpr u64 HID_HIGH_RAW = 0xCA000;      // 4 x 1 KiB
constexpr u64 HID_HIGH_SUMMARY = 0xCB000;  // 4 x 0x300
constexpr u64 HID_HIGH_DEVICES = 0xCBC00;  // 4 x 32 words
constexpr u64 HID_HIGH_FIELDS = 0xCC000;   // 4 x 64 x 8 words
constexpr u64 HID_HIGH_END = 0xD0000;
static_assert(CODEC_STATS_END <= HID_HIGH && HID_HIGH_RAW + 4 * 0x400 <= HID_HIGH_SUMMARY);
static_assert(HID_HIGH_SUMMARY + 4 * 0x300 <= HID_HIGH_DEVICES && HID_HIGH_DEVICES + 4 * 32 * 8 <= HID_HIGH_FIELDS);
static_assert(HID_HIGH_FIELDS + 4 * 64 * 64 <= HID_HIGH_END && HID_HIGH_END <= BOUNDARY_REGION);
}  // namespace layout

// ACPI events: the event layer's one record (acpi_event_state) with its GPE
// method table, placed where other subsystems expect it.
namespace layout {
constexpr u64 ACPIEV_STATE = 0x107000;
constexpr u64 ACPIEV_STATE_END = 0x107500;
static_assert(DISP_REGION_END <= ACPIEV_STATE && ACPIEV_STATE_END <= WM_PLUGIN_REGISTRY);
}  // namespace layout

// The kernel's 16 IPv4 sockets, four words each.
namespace layout {
constexpr u64 INET_SOCKETS = 0x130000;
constexpr u64 INET_SOCKET_SIZE = 32;
constexpr u64 INET_SOCKETS_END = INET_SOCKETS + 16 * INET_SOCKET_SIZE;
static_assert(NET_REGION_END <= INET_SOCKETS && INET_SOCKETS_END <= 0x140000 && INET_SOCKETS_END <= KDATA_SIZE);
}  // namespace layout

// Encrypted volume and parallel Argon2id: the volume state, the master key,
// the derivation statistics and job table, four scratch sectors and the
// header buffer.
namespace layout {
constexpr u64 KRYPTO_STATE = 0x100000;   // 14 words
constexpr u64 KRYPTO_KEY = 0x100080;     // 64 bytes
constexpr u64 ARGON_STATS = 0x1000C0;    // 6 words
constexpr u64 ARGON_JOBS = 0x100100;     // 8 jobs of 14 words
constexpr u64 KRYPTO_SCRATCH = 0x100800; // 4 sectors
constexpr u64 KRYPTO_HEADER = 0x101000;  // 4096 bytes
constexpr u64 KRYPTO_REGION_END = 0x104000;
static_assert(DISP_REGION_END <= KRYPTO_STATE && KRYPTO_STATE + 14 * 8 <= KRYPTO_KEY);
static_assert(KRYPTO_KEY + 64 <= ARGON_STATS && ARGON_STATS + 6 * 8 <= ARGON_JOBS);
static_assert(ARGON_JOBS + 8 * 14 * 8 <= KRYPTO_SCRATCH && KRYPTO_SCRATCH + 4 * 512 <= KRYPTO_HEADER);
static_assert(KRYPTO_HEADER + 4096 <= KRYPTO_REGION_END && KRYPTO_REGION_END <= ACPIEV_STATE);
}  // namespace layout

// The fuzzer stage: the seed variant of the command line ("fuzzsaat=N").
namespace layout {
constexpr u64 FUZZ_SEED_VARIANT = 0x106000;
static_assert(KRYPTO_REGION_END <= FUZZ_SEED_VARIANT && FUZZ_SEED_VARIANT + 8 <= ACPIEV_STATE);
}  // namespace layout

// Memory calls and the user-memory layer: the translation flush requests
// (a generation word and what each CPU has flushed up to) and their counters.
namespace layout {
constexpr u64 MEMCALL_REGION = 0x172000;
constexpr u64 TLB_CPUS = 8;
constexpr u64 TLB_GEN = MEMCALL_REGION + 0x00;
constexpr u64 TLB_SEEN = MEMCALL_REGION + 0x08;  // TLB_CPUS words
constexpr u64 TLB_ROUNDS = TLB_SEEN + TLB_CPUS * 8;
constexpr u64 TLB_LATE = TLB_ROUNDS + 8;
constexpr u64 MEMCALL_REGION_END = 0x176000;
static_assert(TLB_LATE + 8 <= MEMCALL_REGION_END && MEMCALL_REGION_END <= KDATA_SIZE);
}  // namespace layout

// Kernel modules (status block, four slots, the section address table of the
// placement in progress, two operation spaces) and the crash-report state.
namespace layout {
constexpr u64 MODUL_STATUS = 0x176000;   // 18 words
constexpr u64 MODUL_SLOTS = 0x176100;    // 4 slots of 80 bytes
constexpr u64 MODUL_SECS = 0x176300;     // 64 words
constexpr u64 MODUL_OPS = 0x176500;      // 2 x 64 words
constexpr u64 CRASH_STATE = 0x177000;  // report buffer and its words
constexpr u64 CRASH_STATE_END = 0x17A000;
constexpr u64 MODUL_CRASH_END = 0x17E000;
static_assert(MODUL_STATUS + 18 * 8 <= MODUL_SLOTS && MODUL_SLOTS + 4 * 80 <= MODUL_SECS);
static_assert(MODUL_SECS + 64 * 8 <= MODUL_OPS && MODUL_OPS + 2 * 64 * 8 <= CRASH_STATE);
static_assert(CRASH_STATE + 8288 <= CRASH_STATE_END && CRASH_STATE_END <= MODUL_CRASH_END);
static_assert(MODUL_CRASH_END <= KDATA_SIZE);
}  // namespace layout

// Network views and the fake network: five counters, then one record of
// seven words per kernel socket, then one 256-byte reply buffer per socket.
namespace layout {
constexpr u64 NETVIEW_STATE = 0x17E000;
constexpr u64 NETVIEW_FAKE = 0x17E040;
constexpr u64 NETVIEW_FAKE_SIZE = 7 * 8;
constexpr u64 NETVIEW_REPLIES = 0x17E400;
constexpr u64 NETVIEW_END = NETVIEW_REPLIES + 16 * 256;
static_assert(MODUL_CRASH_END <= NETVIEW_STATE && NETVIEW_STATE + 5 * 8 <= NETVIEW_FAKE && NETVIEW_FAKE + 16 * NETVIEW_FAKE_SIZE <= NETVIEW_REPLIES);
// The peer a datagram socket was connected to: address and port per socket.
constexpr u64 INET_PEERS = 0x17F400;
constexpr u64 INET_PEERS_END = INET_PEERS + 16 * 16;
static_assert(NETVIEW_END <= INET_PEERS && INET_PEERS_END <= 0x186000 && INET_PEERS_END <= KDATA_SIZE);
// The DHCP status words of 1302.
constexpr u64 INET_DHCP = 0x17F500;
static_assert(INET_PEERS_END <= INET_DHCP && INET_DHCP + 4 * 8 <= 0x180000);
// The traffic monitor: its words and bench frame, then the task, socket and
// program records.
constexpr u64 NETMON_STATE = 0x180000;
constexpr u64 NETMON_TASKS = 0x180800;   // 32 records of 88 bytes
constexpr u64 NETMON_SOCKETS = 0x181400; // 16 records of 96 bytes
constexpr u64 NETMON_PROGRAMS = 0x181A00; // 24 records of 128 bytes
constexpr u64 NETMON_END = NETMON_PROGRAMS + 24 * 128;
static_assert(INET_PEERS_END <= NETMON_STATE && NETMON_TASKS + 32 * 88 <= NETMON_SOCKETS);
static_assert(NETMON_SOCKETS + 16 * 96 <= NETMON_PROGRAMS && NETMON_END <= 0x186000);
}  // namespace layout

// Foreign file systems (FAT32, ext4, NTFS). FAT32: the per-mount state (8 records of 16
// words), the node table (16 records of 6 words) and the five scratch
// buffers (FAT, directory and data sectors, long-name assembly, search name).
namespace layout {
constexpr u64 FOREIGN_REGION = 0x192000;
constexpr u64 FAT_STATE = 0x192000;
constexpr u64 FAT_NODES = 0x192400;
constexpr u64 FAT_BUF_FAT = 0x192800;
constexpr u64 FAT_BUF_DIR = 0x192A00;
constexpr u64 FAT_BUF_DATA = 0x192C00;
constexpr u64 FAT_BUF_LFN = 0x192E00;     // 256 bytes
constexpr u64 FAT_BUF_SEARCH = 0x192F00;  // 72 bytes
constexpr u64 FAT_REGION_END = 0x193000;
// ext4: the per-mount state (8 records of 13 words), the node table (16
// records of 6 words), block buffers A and B, the inode and superblock
// sectors and the lookup name.
constexpr u64 EXT4_STATE = 0x193000;
constexpr u64 EXT4_NODES = 0x193400;
constexpr u64 EXT4_BUF_A = 0x194000;      // 4096 bytes
constexpr u64 EXT4_BUF_B = 0x195000;      // 4096 bytes
constexpr u64 EXT4_BUF_INODE = 0x196000;  // 512 bytes
constexpr u64 EXT4_BUF_SUPER = 0x196200;  // 512 bytes
constexpr u64 EXT4_BUF_NAME = 0x196400;   // 256 bytes
constexpr u64 EXT4_REGION_END = 0x196500;
// NTFS: the per-mount geometry (8 records of 5 words), the node table (16
// records of 6 words), the MFT record and index record buffers, the
// sector buffer and the lookup and entry names.
constexpr u64 NTFS_STATE = 0x196800;
constexpr u64 NTFS_NODES = 0x196A00;
constexpr u64 NTFS_BUF_RECORD = 0x197000;  // 4096 bytes
constexpr u64 NTFS_BUF_INDEX = 0x198000;   // 4096 bytes
constexpr u64 NTFS_BUF_SECTOR = 0x199000;  // 512 bytes
constexpr u64 NTFS_BUF_LOOK = 0x199200;    // 64 bytes
constexpr u64 NTFS_BUF_ENTRY = 0x199240;   // 64 bytes
constexpr u64 NTFS_REGION_END = 0x199280;
constexpr u64 FOREIGN_REGION_END = 0x19A000;
static_assert(FAT_STATE + 8 * 16 * 8 <= FAT_NODES && FAT_NODES + 16 * 6 * 8 <= FAT_BUF_FAT);
static_assert(FAT_BUF_FAT + 512 <= FAT_BUF_DIR && FAT_BUF_DIR + 512 <= FAT_BUF_DATA);
static_assert(FAT_BUF_DATA + 512 <= FAT_BUF_LFN && FAT_BUF_LFN + 256 <= FAT_BUF_SEARCH);
static_assert(FAT_BUF_SEARCH + 72 <= FAT_REGION_END && FAT_REGION_END <= EXT4_STATE);
static_assert(EXT4_STATE + 8 * 13 * 8 <= EXT4_NODES && EXT4_NODES + 16 * 6 * 8 <= EXT4_BUF_A);
static_assert(EXT4_BUF_A + 4096 <= EXT4_BUF_B && EXT4_BUF_B + 4096 <= EXT4_BUF_INODE);
static_assert(EXT4_BUF_INODE + 512 <= EXT4_BUF_SUPER && EXT4_BUF_SUPER + 512 <= EXT4_BUF_NAME);
static_assert(EXT4_BUF_NAME + 256 <= EXT4_REGION_END && EXT4_REGION_END <= NTFS_STATE);
static_assert(NTFS_STATE + 8 * 5 * 8 <= NTFS_NODES && NTFS_NODES + 16 * 6 * 8 <= NTFS_BUF_RECORD);
static_assert(NTFS_BUF_RECORD + 4096 <= NTFS_BUF_INDEX && NTFS_BUF_INDEX + 4096 <= NTFS_BUF_SECTOR);
static_assert(NTFS_BUF_SECTOR + 512 <= NTFS_BUF_LOOK && NTFS_BUF_LOOK + 64 <= NTFS_BUF_ENTRY);
static_assert(NTFS_BUF_ENTRY + 64 <= NTFS_REGION_END && NTFS_REGION_END <= FOREIGN_REGION_END);
static_assert(FOREIGN_REGION_END <= KDATA_SIZE);
}  // namespace layout

// The hardware identity: header words and string fields in the first page,
// the NVMe controller buffer in the second.
namespace layout {
constexpr u64 HWID_RECORD = 0x19A000;
constexpr u64 HWID_RECORD_END = HWID_RECORD + 0x2000;
static_assert(HWID_RECORD_END <= KDATA_SIZE);
// Power management: the reasons the last power-off and reset stopped at.
constexpr u64 POWER_REGION = 0x1C0000;
constexpr u64 POWER_OFF_REASON = 0x1C0000;
constexpr u64 POWER_RESET_REASON = 0x1C0008;
// The power record (profiles, temperature, idle counters, brightness, the
// MWAIT monitor lines): page-aligned, so each monitor line is a cache line.
constexpr u64 POWER_RECORD = 0x1C1000;
constexpr u64 POWER_RECORD_END = 0x1C1400;
// The battery record found in the firmware tables, with its four texts.
constexpr u64 BATT_RECORD = 0x1C1400;
constexpr u64 BATT_RECORD_END = 0x1C1600;
// The energy monitor's record: scalars, task and program rows, brightness
// buckets, the sample ring and two desktop options; cleared as a whole.
constexpr u64 PMON_RECORD = 0x1C4000;
constexpr u64 PMON_RECORD_END = 0x1C7000;
constexpr u64 POWER_REGION_END = 0x1C8000;
static_assert(POWER_RESET_REASON + 8 <= POWER_RECORD && POWER_RECORD % 0x1000 == 0 &&
              POWER_RECORD_END <= BATT_RECORD && BATT_RECORD_END <= PMON_RECORD &&
              PMON_RECORD_END <= POWER_REGION_END && POWER_REGION_END <= KDATA_SIZE);
}  // namespace layout

// The system-wide record-lock table: 64 entries of six words.
namespace layout {
constexpr u64 RECORD_LOCKS = 0x16A000;
constexpr u64 RECORD_LOCKS_END = RECORD_LOCKS + 64 * 48;
static_assert(RECORD_LOCKS_END <= 0x172000 && RECORD_LOCKS_END <= KDATA_SIZE);
}  // namespace layout

// USB: the xHCI controller record and its sixteen endpoint records, the USB
// core's globals and four device records, and the pages the controller
// reads and writes by DMA (kdata is identity-mapped, so these offsets from
// the block's base are bus addresses too).
namespace layout {
constexpr u64 USB_REGION = 0x186000;
constexpr u64 XHCI_STATE = 0x186000;      // 64 words
constexpr u64 XHCI_EPS = 0x186200;        // 16 x 8 words
constexpr u64 USB_GLOBALS = 0x186600;     // 64 words
constexpr u64 USB_DEVICES = 0x186800;     // 4 x 48 words
constexpr u64 XHCI_DCBAA = 0x187000;      // 128 entries, 1 KiB aligned
constexpr u64 XHCI_ERST = 0x187400;       // one 16-byte segment entry
constexpr u64 XHCI_CMD_RING = 0x187800;   // 128 TRBs
constexpr u64 XHCI_EVENT_RING = 0x188000; // 256 TRBs
constexpr u64 XHCI_INPUT_CTX = 0x189000;  // one page
constexpr u64 XHCI_DEV_CTX = 0x18A000;    // one page
constexpr u64 XHCI_RINGS = 0x18B000;      // 16 rings of 16 TRBs
constexpr u64 USB_BUFFERS = 0x18C000;     // 1,792 bytes of transfer buffers, then the found-device list
constexpr u64 USB_FOUND = 0x18C700;       // 10 x 8 words
constexpr u64 XHCI_SCRATCH = 0x18D000;    // scratchpad buffer array, one page
constexpr u64 USB_REGION_END = 0x18E000;
static_assert(INET_SOCKETS_END <= USB_REGION && XHCI_STATE + 64 * 8 <= XHCI_EPS);
static_assert(XHCI_EPS + 16 * 64 <= USB_GLOBALS && USB_GLOBALS + 64 * 8 <= USB_DEVICES);
static_assert(USB_DEVICES + 4 * 48 * 8 <= XHCI_DCBAA && XHCI_DCBAA % 0x400 == 0 && XHCI_ERST % 0x400 == 0);
static_assert(XHCI_DCBAA + 128 * 8 <= XHCI_ERST && XHCI_ERST + 16 <= XHCI_CMD_RING && XHCI_CMD_RING % 0x800 == 0);
static_assert(XHCI_CMD_RING + 128 * 16 <= XHCI_EVENT_RING && XHCI_EVENT_RING % 0x1000 == 0);
static_assert(XHCI_INPUT_CTX % 0x1000 == 0 && XHCI_DEV_CTX % 0x1000 == 0 && XHCI_RINGS % 0x1000 == 0);
static_assert(USB_BUFFERS + 1792 <= USB_FOUND && USB_FOUND + 10 * 64 <= XHCI_SCRATCH);
static_assert(XHCI_SCRATCH + 0x1000 <= USB_REGION_END && USB_REGION_END <= 0x192000 && USB_REGION_END <= KDATA_SIZE);
}  // namespace layout

// EHCI: the periodic frame list, then one page with ehci_state, the queue
// heads, the transfer descriptors, the device table and the buffers.
namespace layout {
constexpr u64 EHCI_FRAMES = 0x18E000;   // 1024 entries, 4 KiB aligned
constexpr u64 EHCI_STATE = 0x18F000;    // 64 words
constexpr u64 EHCI_QHS = 0x18F200;      // 3 x 96 bytes
constexpr u64 EHCI_QTDS = 0x18F380;     // 16 x 64 bytes
constexpr u64 EHCI_DEVICES = 0x18F780;  // 4 x 16 words
constexpr u64 EHCI_SETUP = 0x18F980;    // 8 bytes
constexpr u64 EHCI_DESC = 0x18FA00;     // 512 bytes
constexpr u64 EHCI_CBW = 0x18FC00;      // 31 bytes
constexpr u64 EHCI_CSW = 0x18FC20;      // 13 bytes
constexpr u64 EHCI_REPORT = 0x18FC40;   // 8 bytes
constexpr u64 EHCI_BLOCK = 0x18FE00;    // 512 bytes
constexpr u64 EHCI_REGION_END = 0x190000;
static_assert(USB_REGION_END <= EHCI_FRAMES && EHCI_FRAMES + 4096 <= EHCI_STATE && EHCI_STATE + 64 * 8 <= EHCI_QHS);
static_assert(EHCI_QHS % 32 == 0 && EHCI_QHS + 3 * 96 <= EHCI_QTDS && EHCI_QTDS % 32 == 0);
static_assert(EHCI_QTDS + 16 * 64 <= EHCI_DEVICES && EHCI_DEVICES + 4 * 16 * 8 <= EHCI_SETUP);
static_assert(EHCI_SETUP + 8 <= EHCI_DESC && EHCI_DESC + 512 <= EHCI_CBW && EHCI_CBW + 32 <= EHCI_CSW);
static_assert(EHCI_CSW + 16 <= EHCI_REPORT && EHCI_REPORT + 8 <= EHCI_BLOCK && EHCI_BLOCK + 512 <= EHCI_REGION_END);
static_assert(EHCI_REGION_END <= 0x192000 && EHCI_REGION_END <= KDATA_SIZE);
}  // namespace layout

// The scheduler's on-CPU marks: one word per task slot, the CPU number + 1
// of the processor the task runs on (0: on none).
namespace layout {
constexpr u64 TASK_ON_CPU = 0x160000;  // 32 words
constexpr u64 SMP_RACE_REGION_END = 0x162000;
static_assert(TASK_ON_CPU + 32 * 8 <= SMP_RACE_REGION_END && SMP_RACE_REGION_END <= KDATA_SIZE);
}  // namespace layout

// Users and permissions: the permission counters (ten words) and the
// directory-walk statistics (five words).
namespace layout {
constexpr u64 USERS_REGION = 0x104000;
constexpr u64 PERM_COUNTERS = 0x104000;
constexpr u64 PERM_WALK_STATS = 0x104080;
constexpr u64 CWD_TABLE_PTR = 0x1040C0;  // the frame run of the 32 working directories
constexpr u64 FUTEX_KEYS = 0x104100;     // per task slot: the futex key it waits on
constexpr u64 USERS_REGION_END = 0x106000;
static_assert(PERM_COUNTERS + 10 * 8 <= PERM_WALK_STATS && PERM_WALK_STATS + 5 * 8 <= CWD_TABLE_PTR &&
              CWD_TABLE_PTR + 8 <= FUTEX_KEYS && FUTEX_KEYS + 32 * 8 <= USERS_REGION_END);
static_assert(KRYPTO_REGION_END <= USERS_REGION && USERS_REGION_END <= FUZZ_SEED_VARIANT);
}  // namespace layout

// The out-of-memory handler's counters beside the frame allocator's reserve
// and refusals: kills, the last victim's pid, syncs before a kill.
namespace layout {
constexpr u64 OOM_REGION = 0x162000;
constexpr u64 OOM_KILLS = 0x162000;
constexpr u64 OOM_LAST_PID = 0x162008;
constexpr u64 OOM_SYNCS = 0x162010;
constexpr u64 OOM_REGION_END = 0x162040;
static_assert(OOM_SYNCS + 8 <= OOM_REGION_END && INET_SOCKETS_END <= OOM_REGION && OOM_REGION_END <= 0x16A000);
static_assert(OOM_REGION_END <= KDATA_SIZE);
// The input-injection permit: eight words.
constexpr u64 TIP_PERMIT = 0x162040;
constexpr u64 TIP_PERMIT_END = 0x162080;
static_assert(OOM_REGION_END <= TIP_PERMIT && TIP_PERMIT + 8 * 8 <= TIP_PERMIT_END && TIP_PERMIT_END <= 0x16A000);
// Container records 0..7 (record 0 unused: number 0 is "no container").
constexpr u64 CTR_RECORDS = 0x163000;
constexpr u64 CTR_RECORD_SIZE = 0x100;
constexpr u64 CTR_RECORDS_END = CTR_RECORDS + 8 * CTR_RECORD_SIZE;
static_assert(TIP_PERMIT_END <= CTR_RECORDS && CTR_RECORDS_END <= 0x16A000);
}  // namespace layout

// Audio: the service's record, the tone scratch buffer (448 frames), the
// AC'97 driver's record and its 32-entry descriptor list.
namespace layout {
constexpr u64 AUDIO_REGION = 0x1C8000;
constexpr u64 AUDIO_RECORD = 0x1C8000;      // 29 words
constexpr u64 AUDIO_SCRATCH = 0x1C8200;     // 1792 bytes
constexpr u64 AC97_STATE = 0x1C8A00;        // 30 words
constexpr u64 AC97_BDL = 0x1C8B00;          // 32 entries of 8 bytes
constexpr u64 MIX_STREAMS = 0x1C8C00;       // 4 stream records of 0x80 bytes
constexpr u64 MIX_GLOBALS = 0x1C8E00;       // 6 words
constexpr u64 MIX_ACC = 0x1C9000;           // 256 frames of two 64-bit sums
constexpr u64 MIX_OUT = 0x1CA000;           // 256 frames of 4 bytes
constexpr u64 AUDIO_STAGING = 0x1CB000;     // 4 KiB: one system call's frames
constexpr u64 HDA_STATE = 0x1CC000;         // 63 words
constexpr u64 HDA_DPIB = 0x1CC200;          // 16 entries of 8 bytes
constexpr u64 HDA_BDL = 0x1CC400;           // 32 entries of 16 bytes
constexpr u64 HDA_CORB = 0x1CC800;          // 256 commands of 4 bytes
constexpr u64 HDA_RIRB = 0x1CD000;          // 256 responses of 8 bytes
constexpr u64 HDA_WTAB = 0x1CE000;          // 64 widget slots of 64 bytes
constexpr u64 AUDIO_REGION_END = 0x1D0000;
static_assert(AUDIO_STAGING + 4096 <= HDA_STATE && HDA_STATE + 63 * 8 <= HDA_DPIB && HDA_DPIB + 128 <= HDA_BDL &&
              HDA_BDL + 512 <= HDA_CORB && HDA_CORB + 1024 <= HDA_RIRB && HDA_RIRB + 2048 <= HDA_WTAB &&
              HDA_WTAB + 4096 <= AUDIO_REGION_END);
static_assert(AUDIO_RECORD + 29 * 8 <= AUDIO_SCRATCH && AUDIO_SCRATCH + 448 * 4 <= AC97_STATE &&
              AC97_STATE + 30 * 8 <= AC97_BDL && AC97_BDL + 32 * 8 <= MIX_STREAMS &&
              MIX_STREAMS + 4 * 0x80 <= MIX_GLOBALS && MIX_GLOBALS + 6 * 8 <= MIX_ACC &&
              MIX_ACC + 256 * 16 <= MIX_OUT && MIX_OUT + 256 * 4 <= AUDIO_STAGING &&
              AUDIO_STAGING + 4096 <= AUDIO_REGION_END);
static_assert(POWER_REGION_END <= AUDIO_REGION && AUDIO_REGION_END <= KDATA_SIZE);
}  // namespace layout

// The window manager: the window table (16 records of 512 bytes) and its
// globals with the shadow masks.
namespace layout {
constexpr u64 WM_WINDOWS = 0x190000;
constexpr u64 WM_WINDOWS_END = WM_WINDOWS + 16 * 512;
constexpr u64 WM_GLOBALS = 0x19C000;
constexpr u64 WM_GLOBALS_END = 0x1A0000;
static_assert(EHCI_REGION_END <= WM_WINDOWS && WM_WINDOWS_END <= FOREIGN_REGION);
static_assert(HWID_RECORD_END <= WM_GLOBALS && WM_GLOBALS_END <= KDATA_SIZE);
}  // namespace layout

// The connection-sharing router: its state words, the NAT table (64 entries
// of eight words), the client table (16 records of twelve words), the frame
// it rewrites and the frame it builds its ARP and DHCP replies in.
namespace layout {
constexpr u64 SHARE_REGION = 0x1A0000;
constexpr u64 SHARE_STATE = 0x1A0000;  // 27 words
constexpr u64 SHARE_NAT = 0x1A0100;
constexpr u64 SHARE_CLIENTS = 0x1A1100;
constexpr u64 SHARE_TX_BUFFER = 0x1A1800;     // 2048 bytes
constexpr u64 SHARE_REPLY_BUFFER = 0x1A2000;  // 600 bytes
constexpr u64 SHARE_REGION_END = 0x1A2400;
static_assert(SHARE_STATE + 27 * 8 <= SHARE_NAT && SHARE_NAT + 64 * 64 <= SHARE_CLIENTS);
static_assert(SHARE_CLIENTS + 16 * 96 <= SHARE_TX_BUFFER && SHARE_TX_BUFFER + 2048 <= SHARE_REPLY_BUFFER);
static_assert(SHARE_REPLY_BUFFER + 600 <= SHARE_REGION_END && SHARE_REGION_END <= 0x1A8000);
static_assert(SHARE_REGION_END <= KDATA_SIZE);
}  // namespace layout

// Memory files: per object the references its mappings hold, so an object
// whose descriptors are all gone can be freed once no space maps it.
namespace layout {
constexpr u64 MEMFD_MAPREFS = 0x1B8000;
constexpr u64 MEMFD_MAPREFS_END = MEMFD_MAPREFS + 16 * 8;
static_assert(MEMFD_MAPREFS_END <= 0x1BC000 && MEMFD_MAPREFS_END <= KDATA_SIZE);
}  // namespace layout

// The glyph race's staging area: the frame run of nine 4 KiB buffers (one
// per CPU, then the shared one) and the race's font id + 1 (0: none).
namespace layout {
constexpr u64 WIG_STAGE_RUN = 0x1B0000;
constexpr u64 WIG_RACE_FONT = 0x1B0008;
constexpr u64 WIG_REGION_END = 0x1B0040;
static_assert(WIG_STAGE_RUN + 8 <= WIG_RACE_FONT && WIG_RACE_FONT + 8 <= WIG_REGION_END);
static_assert(0x1B0000 <= WIG_STAGE_RUN && WIG_REGION_END <= 0x1B4000 && WIG_REGION_END <= KDATA_SIZE);
}  // namespace layout

// The packet filter: the program area (run record, four slot headers, four
// code areas of 512 instructions, four 512-byte stacks, the test frame), the
// verifier's words (its 512 instruction states, 24 KiB, are a frame run whose
// address is the last word), the four maps and the hook record.
namespace layout {
constexpr u64 EBPF_REGION = 0x1A8000;
constexpr u64 EBPF_PROG = 0x1A8000;
constexpr u64 EBPF_PROG_SIZE = 0x5100;
constexpr u64 EBPF_VER = 0x1AD100;       // 4 words
constexpr u64 EBPF_MAPS = 0x1AD200;
constexpr u64 EBPF_MAPS_SIZE = 15 * 8 + 4 * 64 * 24;
constexpr u64 EBPF_HOOKS = 0x1AEB00;     // 13 words
constexpr u64 EBPF_REGION_END = 0x1B0000;
static_assert(EBPF_PROG + EBPF_PROG_SIZE <= EBPF_VER && EBPF_VER + 4 * 8 <= EBPF_MAPS);
static_assert(EBPF_MAPS + EBPF_MAPS_SIZE <= EBPF_HOOKS && EBPF_HOOKS + 13 * 8 <= EBPF_REGION_END);
static_assert(EHCI_REGION_END <= EBPF_REGION && SHARE_REGION_END <= EBPF_REGION && EBPF_REGION_END <= MEMFD_MAPREFS);
}  // namespace layout

// Regions of the privilege-boundary work, one 16 KiB block each: process
// ending and exec (hooks, generations), paths and file types, per-process and
// per-user limits, host-wide and container checks, devices and sessions.
namespace layout {
constexpr u64 BOUND_EXEC = 0x1D0000;
constexpr u64 BOUND_PATH = 0x1D4000;
constexpr u64 BOUND_LIMITS = 0x1D8000;
constexpr u64 BOUND_HOST = 0x1DC000;
constexpr u64 BOUND_DEV = 0x1E0000;
constexpr u64 BOUND_END = 0x1E4000;
static_assert(BOUND_END <= KDATA_SIZE);
// Frame above the first GiB where the next search for a user frame starts.
constexpr u64 MEM_HINT_HIGH = BOUND_EXEC + 0x3000;
static_assert(MEM_HINT_HIGH + 8 <= BOUND_PATH);
// Paths and file types: the owner key of each file-type row.
constexpr u64 FTYPE_OWNERS = BOUND_PATH;
static_assert(FTYPE_OWNERS + 32 * 8 <= BOUND_LIMITS);
}  // namespace layout

// Process ending and exec: the release hooks (address, order) with their
// count; the image generation of each task slot and the next one to give;
// the generation each asynchronous request was submitted under; each task's
// close-on-exec descriptor bits; the slot a task acts for (+1; 0 itself);
// whether a slot's end was released already.
namespace layout {
constexpr u64 EXEC_HOOKS = BOUND_EXEC;               // 16 x (fn, order)
constexpr u64 EXEC_HOOK_COUNT = BOUND_EXEC + 0x100;
constexpr u64 EXEC_GEN_NEXT = BOUND_EXEC + 0x108;
constexpr u64 EXEC_RUNS = BOUND_EXEC + 0x110;        // 2 words: ends, execs
constexpr u64 EXEC_IMAGE_GEN = BOUND_EXEC + 0x200;   // 32 words
constexpr u64 EXEC_REQ_GEN = BOUND_EXEC + 0x300;     // 64 words
constexpr u64 EXEC_CLOEXEC = BOUND_EXEC + 0x500;     // 32 words
constexpr u64 EXEC_ACTS_FOR = BOUND_EXEC + 0x600;    // 32 words
constexpr u64 EXEC_ENDED = BOUND_EXEC + 0x700;       // 32 words
constexpr u64 EXEC_END = BOUND_EXEC + 0x800;
static_assert(EXEC_HOOKS + 16 * 16 <= EXEC_HOOK_COUNT && EXEC_RUNS + 16 <= EXEC_IMAGE_GEN);
static_assert(EXEC_IMAGE_GEN + 32 * 8 <= EXEC_REQ_GEN && EXEC_REQ_GEN + 64 * 8 <= EXEC_CLOEXEC);
static_assert(EXEC_CLOEXEC + 32 * 8 <= EXEC_ACTS_FOR && EXEC_ACTS_FOR + 32 * 8 <= EXEC_ENDED);
static_assert(EXEC_ENDED + 32 * 8 <= EXEC_END);
static_assert(EXEC_END <= BOUND_EXEC + 0x3000 && BOUND_EXEC + 0x4000 <= BOUND_PATH);
// Devices block: the container charged for each memory file's frames (16
// words) and for each bus segment's frames (64 words).
constexpr u64 DEV_MEMFD_CTR = BOUND_DEV;
constexpr u64 DEV_SEG_CTR = BOUND_DEV + 0x80;
constexpr u64 DEV_USED_END = DEV_SEG_CTR + 64 * 8;
static_assert(DEV_USED_END <= BOUND_END);
// Shares (sched::share_admits): whose share each entry counts against, kept
// as the key plus one (0 for the host's root), for the pipes (8 words), the
// AF_UNIX sockets (32), the Internet sockets (16), the bus services (64),
// the bus segments (64), the open-file entries (64), the record locks (64)
// the file-type rows (32), the bus messages (128) and the bus segment
// mappings (128); and the lock under which an AF_UNIX socket or a
// memory object is counted and claimed.
constexpr u64 SHARE_CLAIM_LOCK = BOUND_DEV + 0x400;
constexpr u64 SHARE_PIPE_KEYS = BOUND_DEV + 0x440;
constexpr u64 SHARE_SOCK_KEYS = BOUND_DEV + 0x480;
constexpr u64 SHARE_INET_KEYS = BOUND_DEV + 0x580;
constexpr u64 SHARE_SVC_KEYS = BOUND_DEV + 0x600;
constexpr u64 SHARE_SEG_KEYS = BOUND_DEV + 0x800;
constexpr u64 SHARE_OPEN_KEYS = BOUND_DEV + 0xA00;
constexpr u64 SHARE_LOCK_KEYS = BOUND_DEV + 0xC00;
constexpr u64 SHARE_FTYPE_KEYS = BOUND_DEV + 0xE00;
constexpr u64 SHARE_MSG_KEYS = SHARE_FTYPE_KEYS + 32 * 8;  // the bus's 128 messages
constexpr u64 SHARE_MAP_KEYS = SHARE_MSG_KEYS + 128 * 8;   // the bus's 128 segment mappings
constexpr u64 SHARE_KEYS_END = SHARE_MAP_KEYS + 128 * 8;
static_assert(DEV_USED_END <= SHARE_CLAIM_LOCK && SHARE_PIPE_KEYS + 8 * 8 <= SHARE_SOCK_KEYS);
static_assert(SHARE_SOCK_KEYS + 32 * 8 <= SHARE_INET_KEYS && SHARE_INET_KEYS + 16 * 8 <= SHARE_SVC_KEYS);
static_assert(SHARE_SVC_KEYS + 64 * 8 <= SHARE_SEG_KEYS && SHARE_SEG_KEYS + 64 * 8 <= SHARE_OPEN_KEYS);
static_assert(SHARE_OPEN_KEYS + 64 * 8 <= SHARE_LOCK_KEYS && SHARE_LOCK_KEYS + 64 * 8 <= SHARE_FTYPE_KEYS);
static_assert(SHARE_KEYS_END <= BOUND_END);
}  // namespace layout

// Per-user and per-process limits (BOUND_LIMITS): the rate of kernel-log
// lines from users (window start tick, lines in it, lines refused); the
// collector of descriptors in flight (running flag, runs, entries freed);
// the user charged for each descriptor waiting in a socket's queue (32
// sockets of 4 words, the same order as the queue).
namespace layout {
constexpr u64 LIMIT_KLOG_RATE = BOUND_LIMITS;            // 3 words
constexpr u64 LIMIT_UNIX_GC = BOUND_LIMITS + 0x40;       // 3 words
constexpr u64 LIMIT_UNIX_CHARGE = BOUND_LIMITS + 0x100;  // 32 x 4 words
constexpr u64 LIMIT_END = LIMIT_UNIX_CHARGE + 32 * 4 * 8;
static_assert(LIMIT_KLOG_RATE + 3 * 8 <= LIMIT_UNIX_GC && LIMIT_UNIX_GC + 3 * 8 <= LIMIT_UNIX_CHARGE);
static_assert(LIMIT_END <= BOUND_HOST);
}  // namespace layout

// Blocks of this round of work, reserved up front so that the pieces built
// side by side never move each other: loose ends (transmit lock, hot-plug
// watchers), report counters and information calls, foreign volumes, the
// Linux-compatible call behaviour, the window manager's bring-up and painter,
// the WireGuard tunnel, and the shared block cache's bookkeeping.
namespace layout {
constexpr u64 MEND_REGION = 0x1E4000;      // 16 KiB
constexpr u64 REPORT_REGION = 0x1E8000;    // 16 KiB
constexpr u64 FOREIGN2_REGION = 0x1EC000;  // 16 KiB
constexpr u64 LINUX_REGION = 0x1F0000;     // 16 KiB
constexpr u64 WM2_REGION = 0x1F4000;       // 64 KiB
constexpr u64 WG_REGION = 0x204000;        // 64 KiB
constexpr u64 BCACHE_REGION = 0x214000;    // 16 KiB
constexpr u64 ROUND_END = 0x218000;
static_assert(BOUND_END <= MEND_REGION && ROUND_END <= KDATA_SIZE);
// The USB watcher's words (behind the transmit locks): the media generations
// it has seen, its pass claim and its task slot.
constexpr u64 USBWATCH_WORDS = MEND_REGION + 0x200;  // 4 words
static_assert(USBWATCH_WORDS + 4 * 8 <= REPORT_REGION);

// Blocks of the next round, reserved the same way: suspend to RAM and the
// sleep measurement, hibernation, the hypervisor and its emulated devices,
// the tiling tree, event rings and plug-ins, the painter's later pieces, and
// the foreign and journalled volumes' later state.
constexpr u64 SUSP_REGION = 0x218000;      // 16 KiB
constexpr u64 HIB_REGION = 0x21C000;       // 16 KiB
constexpr u64 HV_REGION = 0x220000;        // 64 KiB
constexpr u64 HVDEV_REGION = 0x230000;     // 16 KiB
constexpr u64 TILE_REGION = 0x234000;      // 64 KiB
constexpr u64 WM3_REGION = 0x244000;       // 64 KiB
constexpr u64 WM4_REGION = 0x254000;       // 16 KiB
constexpr u64 FS3_REGION = 0x258000;       // 16 KiB
constexpr u64 ROUND2_END = 0x25C000;
static_assert(ROUND_END <= SUSP_REGION && ROUND2_END <= KDATA_SIZE);

// Blocks of the third round: the GUI system calls (windows, plug-ins,
// desks, tiling, screenshots, display settings), the GUI services, the
// desktop session, the status board and the crash and panic screens, the
// network's interrupt-driven paths and the hypervisor's later state.
constexpr u64 GUICALL_REGION = 0x25C000;   // 64 KiB
constexpr u64 GUISVC_REGION = 0x26C000;    // 16 KiB
constexpr u64 DESK_REGION = 0x270000;      // 64 KiB
constexpr u64 TAFEL_REGION = 0x280000;     // 64 KiB
constexpr u64 NET3_REGION = 0x290000;      // 16 KiB
constexpr u64 HV2_REGION = 0x294000;       // 16 KiB
constexpr u64 ROUND3_END = 0x298000;
static_assert(ROUND2_END <= GUICALL_REGION && ROUND3_END <= KDATA_SIZE);
// Blocks of the fourth round: the storage path's later state (directory
// blocks, the journal's flushes), the block drivers' multi-block transfers
// and the network's faster send and receive paths.
constexpr u64 STOR4_REGION = 0x298000;     // 16 KiB
constexpr u64 BLK4_REGION = 0x29C000;      // 16 KiB
constexpr u64 NET4_REGION = 0x2A0000;      // 16 KiB
constexpr u64 ROUND4_END = 0x2A4000;
static_assert(ROUND3_END <= STOR4_REGION && ROUND4_END <= KDATA_SIZE);
// IDE bus-master DMA (second half of BLK4_REGION): the PRD table, page
// aligned so that it never crosses a 64 KiB boundary, and the DMA record.
constexpr u64 ATA_DMA_PRDT = BLK4_REGION + 0x2000;
constexpr u64 ATA_DMA_PRDS = 16;                    // entries of 8 bytes
constexpr u64 ATA_DMA_WORDS = ATA_DMA_PRDT + 0x100; // 16 words
constexpr u64 ATA_DMA_END = ATA_DMA_WORDS + 16 * 8;
static_assert(ATA_DMA_PRDT % 0x1000 == 0 && ATA_DMA_PRDT + ATA_DMA_PRDS * 8 <= ATA_DMA_WORDS);
static_assert(ATA_DMA_END <= BLK4_REGION + 0x4000);
// The desktop session (lower half of DESK_REGION): the watchers' and the
// loops' words, the parsed "wigapp=" list and the session's own argument
// staging for the programs it starts (never the exec call's shared area).
constexpr u64 DESK_WORDS = DESK_REGION;            // 32 words
constexpr u64 DESK_WIGAPP = DESK_REGION + 0x100;   // path 64, args 128, length, count, present
constexpr u64 DESK_ARGS = DESK_REGION + 0x200;     // 256 bytes
constexpr u64 DESK_SESSION_END = DESK_REGION + 0x300;
static_assert(DESK_WORDS + 32 * 8 <= DESK_WIGAPP && DESK_WIGAPP + 64 + 128 + 3 * 8 <= DESK_ARGS);
static_assert(DESK_ARGS + 256 <= DESK_SESSION_END && DESK_SESSION_END <= DESK_REGION + 0x8000);
// The desktop's pointer runs and demonstrations (upper half of DESK_REGION):
// one record of 17 words, zero at boot.
constexpr u64 DESK_RUNS = DESK_REGION + 0x8000;
constexpr u64 DESK_RUNS_WORDS = 17;
static_assert(DESK_REGION + 0x8000 <= DESK_RUNS && DESK_RUNS + DESK_RUNS_WORDS * 8 <= DESK_REGION + 0x10000);
// The GUI services (GUISVC_REGION): the service record (16 words) and the
// 4 KiB clipboard, each in its own page.
constexpr u64 WIGS_STATE = GUISVC_REGION;
constexpr u64 WIGS_STATE_BYTES = 128;
namespace wigs {
constexpr u64 ready = 0x00, clip_len = 0x08, blits = 0x10, rows = 0x18, pixels = 0x20, glyphs = 0x28,
              clip_writes = 0x30, clip_reads = 0x38, shape = 0x40, icon_font = 0x48, race_font = 0x50,
              bold_font = 0x58, end = 0x60;
}  // namespace wigs
static_assert(wigs::end <= WIGS_STATE_BYTES);
constexpr u64 WIGS_CLIP = GUISVC_REGION + 0x1000;
constexpr u64 WIGS_CLIP_BYTES = 4096;
// The clipboard is each user's own within a container: three clipboards of
// 4 KiB each, the first at WIGS_CLIP and the others in the pages after it,
// and a table of who holds which (uid + 1 or 0 free, container, length,
// the set it was last written by) in the service record's page.
constexpr u64 WIGS_CLIPS = 3;
constexpr u64 WIGS_CLIP_TABLE = GUISVC_REGION + 0x800;
static_assert(WIGS_STATE + WIGS_STATE_BYTES <= WIGS_CLIP_TABLE && WIGS_CLIP_TABLE + WIGS_CLIPS * 32 <= WIGS_CLIP);
static_assert(WIGS_STATE + WIGS_STATE_BYTES <= WIGS_CLIP &&
              WIGS_CLIP + WIGS_CLIPS * WIGS_CLIP_BYTES <= GUISVC_REGION + 0x4000);
static_assert(GUISVC_REGION + 0x4000 <= DESK_REGION);
// The window and plug-in calls stage user bytes here, one 1 KiB record per
// CPU (the calls run with interrupts off and never sleep, so a CPU's record
// is used by one call at a time): title, application name, the two event
// records, the two plug-in names, the window-list record, the text and the
// bar text. They hold nothing between calls.
constexpr u64 GUICALL_STAGING = GUICALL_REGION;
constexpr u64 GUICALL_STAGE_BYTES = 0x400;
namespace gstage {
constexpr u64 title = 0x000, app = 0x020, event = 0x040, plug_event = 0x050, reg_name = 0x060,
              grant_name = 0x070, list = 0x080, text = 0x100, bar = 0x200, end = 0x220;
}  // namespace gstage
static_assert(gstage::end <= GUICALL_STAGE_BYTES);
constexpr u64 GUICALL_STAGING_END = GUICALL_STAGING + CPU_MAX * GUICALL_STAGE_BYTES;
static_assert(GUICALL_STAGING_END <= GUICALL_REGION + 0x8000);
// The upper half of the GUI-call block: the screenshot grant (nine words:
// armed, pid, deadline, next row, shots, denied, arms, last pid, key
// sequence).
constexpr u64 GUICALL_UPPER = GUICALL_REGION + 0x8000;
constexpr u64 SHOT_GRANT = GUICALL_UPPER;
constexpr u64 GUICALL_UPPER_USED = SHOT_GRANT + 9 * 8;
static_assert(GUICALL_UPPER_USED <= GUICALL_REGION + 0x10000);
// The status board (TAFEL_REGION): its row store and words, the record of
// the first kernel crash, and the heartbeat's and media step's words.
constexpr u64 TAFEL_BOARD = TAFEL_REGION;           // status_board
constexpr u64 TAFEL_CRASH = TAFEL_REGION + 0x1000;  // crash_screen
constexpr u64 TAFEL_BEAT = TAFEL_REGION + 0x1100;   // heartbeat, then media words
constexpr u64 TAFEL_END = TAFEL_REGION + 0x1200;
static_assert(TAFEL_END <= NET3_REGION);

// The window manager's input lock (one word: holder's CPU + 1), and the uids
// behind plug-in grants and plug-in owners (the registry's own records are
// at WM_PLUGIN_REGISTRY).
constexpr u64 WM_INPUT_LOCK = WM3_REGION;              // pointer, key and hot-key work, tree, rings, registry
constexpr u64 PLUG_GRANT_UIDS = WM3_REGION + 0x100;    // 16 words: the owner (perm::owner_key) each grant was made for
constexpr u64 PLUG_OWNER_UIDS = WM3_REGION + 0x180;    // 8 words: the owner (perm::owner_key) of each slot
constexpr u64 WM3_REGION_USED = WM3_REGION + 0x1C0;
static_assert(WM3_REGION_USED <= WM4_REGION);
// Sleep block: the sleep measurement record (30 words) and the 512-byte
// buffer every block of the disk test image passes through.
constexpr u64 SUSP_MEASURE = SUSP_REGION;
constexpr u64 SUSP_BUF = SUSP_REGION + 0x200;
constexpr u64 SUSP_END = SUSP_BUF + 0x200;
static_assert(SUSP_MEASURE + 30 * 8 <= SUSP_BUF && SUSP_END <= HIB_REGION);
// The hypervisor (HV_REGION): its global record hv_area, the SVM pages of
// every CPU (on flag, host save page, host state page), the eight VM
// records, their guest register blocks and each VM's own value slots. The
// emulated devices' records (8 x 64 words) open HVDEV_REGION.
constexpr u64 HV_AREA = HV_REGION;                 // 108 words
constexpr u64 HV_CPUS = HV_REGION + 0x400;         // CPU_MAX x 4 words
constexpr u64 HV_VMS = HV_REGION + 0x1000;         // 8 x 32 words
constexpr u64 HV_GPRS = HV_REGION + 0x1800;        // 8 x 16 words (14 used)
constexpr u64 HV_VM_VALUES = HV_REGION + 0x2000;   // 8 x 64 words
constexpr u64 HV_END = HV_VM_VALUES + 8 * 64 * 8;
constexpr u64 HV_VDEV = HVDEV_REGION;              // 8 x 64 words
static_assert(HV_AREA + 108 * 8 <= HV_CPUS && HV_CPUS + CPU_MAX * 4 * 8 <= HV_VMS);
static_assert(HV_VMS + 8 * 32 * 8 <= HV_GPRS && HV_GPRS + 8 * 16 * 8 <= HV_VM_VALUES);
static_assert(HV_END <= HVDEV_REGION && HV_VDEV + 8 * 64 * 8 <= TILE_REGION);
// The journalled and foreign volumes' later state: the ofs directory index
// (four directories' heads, then one table of 3584 packed entries shared
// by them) and a window onto a non-resident NTFS attribute list.
constexpr u64 OFS_DIRX_HEADS = FS3_REGION;            // 4 x 8 words, then 8 words of counters
constexpr u64 OFS_DIRX_GENS = FS3_REGION + 0x140;     // 2 words, then 8 x 2 words: directories' name generations, then the paths' one
constexpr u64 OFS_DIRX_TABLE = FS3_REGION + 0x200;    // 3584 x 4 bytes
constexpr u64 OFS_DIRX_ENTRIES = 3584;
constexpr u64 NTFS_LIST_WINDOW = FS3_REGION + 0x3A00;  // 1536 bytes
constexpr u64 FS3_END = NTFS_LIST_WINDOW + 1536;
static_assert(OFS_DIRX_HEADS + 4 * 8 * 8 + 8 * 8 <= OFS_DIRX_GENS && OFS_DIRX_GENS + 19 * 8 <= OFS_DIRX_TABLE);
static_assert(OFS_DIRX_TABLE + OFS_DIRX_ENTRIES * 4 <= NTFS_LIST_WINDOW);
static_assert(FS3_END <= FS3_REGION + 0x4000);

// Hibernation: the image record with its frame list, the register and device
// copies, the task-part record, the one block buffer every image block passes
// through, the saved-task table, the FPU copy and the page list.
constexpr u64 HIB_STATE = HIB_REGION;                 // 24 words
constexpr u64 HIB_FRAME_LIST = HIB_REGION + 0x100;    // 128 frame addresses
constexpr u64 HIB_FRAME_LIST_CAP = 128;
constexpr u64 HIB_REGS = HIB_REGION + 0x500;          // 0x58 bytes
constexpr u64 HIB_DEVS = HIB_REGION + 0x580;          // 0x40 bytes
constexpr u64 HIB_KEY = HIB_REGION + 0x5C0;           // 32-byte image key, 8-word build tag
constexpr u64 HIB_WACH = HIB_REGION + 0x640;          // 32 words
constexpr u64 HIB_BUF = HIB_REGION + 0x800;           // 512 bytes
constexpr u64 HIB_TASKS = HIB_REGION + 0xA00;         // 8 x 168 bytes
constexpr u64 HIB_FPU = HIB_REGION + 0x1000;          // 4096 bytes
constexpr u64 HIB_PAGES = HIB_REGION + 0x2000;        // 448 x 16 bytes
constexpr u64 HIB_END = HIB_PAGES + 448 * 16;
static_assert(HIB_STATE + 24 * 8 <= HIB_FRAME_LIST && HIB_FRAME_LIST + HIB_FRAME_LIST_CAP * 8 <= HIB_REGS);
static_assert(HIB_REGS + 0x58 <= HIB_DEVS && HIB_DEVS + 0x40 <= HIB_KEY && HIB_KEY + 0x60 <= HIB_WACH);
static_assert(HIB_WACH + 32 * 8 <= HIB_BUF && HIB_BUF + 0x200 <= HIB_TASKS && HIB_TASKS + 8 * 168 <= HIB_FPU);
static_assert(HIB_FPU + 0x1000 <= HIB_PAGES && HIB_END <= HV_REGION);

// Linux-compatible call state: per task slot (32) how it ended or stopped,
// what its last fault and its pending signals' senders were, and the
// environment an execve hands on (used under the loader's lock).
constexpr u64 LX_TERM_SIG = LINUX_REGION;              // 32 words: signal that ended the task, 0 = exit
constexpr u64 LX_STOP_REPORT = LINUX_REGION + 0x100;   // 32 words: stop signal wait4 has not reported
constexpr u64 LX_FAULT_INFO = LINUX_REGION + 0x200;    // 32 x (address, si_code)
constexpr u64 LX_SENT_BY = LINUX_REGION + 0x400;       // 32 words: mask of signals a process sent
constexpr u64 LX_SENT_BY_TID = LINUX_REGION + 0x500;   // 32 words: the same, sent to one thread
constexpr u64 LX_CALL_RSP = LINUX_REGION + 0x600;      // 32 words: user stack pointer of the call in progress
constexpr u64 LX_GROUP = LINUX_REGION + 0x700;         // 32 words: how a leader's thread group ends
constexpr u64 LX_SENDER = LINUX_REGION + 0x800;        // 32 x 32 words: pid | uid << 32
constexpr u64 LX_ENV_WORDS = LINUX_REGION + 0x2800;    // in use, count, bytes
constexpr u64 LX_CHILD_INFO = LINUX_REGION + 0x2900;   // 32 x (pid | uid << 32, valid | code << 32 | status)
constexpr u64 LX_ENV_BLOCK = LINUX_REGION + 0x2C00;    // 4 KiB of NUL-terminated strings
constexpr u64 LX_ENV_BYTES = 0x1000;
constexpr u64 LX_END = LX_ENV_BLOCK + LX_ENV_BYTES;
static_assert(LX_STOP_REPORT >= LX_TERM_SIG + 32 * 8 && LX_FAULT_INFO >= LX_STOP_REPORT + 32 * 8);
static_assert(LX_SENT_BY >= LX_FAULT_INFO + 32 * 16 && LX_SENT_BY_TID >= LX_SENT_BY + 32 * 8);
static_assert(LX_CALL_RSP >= LX_SENT_BY_TID + 32 * 8 && LX_GROUP >= LX_CALL_RSP + 32 * 8);
static_assert(LX_SENDER >= LX_GROUP + 32 * 8);
static_assert(LX_ENV_WORDS >= LX_SENDER + 32 * 32 * 8 && LX_CHILD_INFO >= LX_ENV_WORDS + 3 * 8);
static_assert(LX_ENV_BLOCK >= LX_CHILD_INFO + 32 * 16);
static_assert(LX_ENV_BLOCK >= LX_ENV_WORDS + 3 * 8 && LX_END <= LINUX_REGION + 0x4000);
// The WireGuard tunnel (WG_REGION): the glue words, the device record of
// the protocol core and the two packet pages the hooks reuse for every
// datagram.
constexpr u64 WG_GLUE = WG_REGION;                 // 32 words
constexpr u64 WG_DEV = WG_REGION + 0x1000;         // tunnel_device_record
constexpr u64 WG_DEV_SIZE = 0x4000;
constexpr u64 WG_CRYPTO_PAGE = WG_DEV + WG_DEV_SIZE;
constexpr u64 WG_PLAIN_PAGE = WG_CRYPTO_PAGE + 0x1000;
constexpr u64 WG_END = WG_PLAIN_PAGE + 0x1000;
static_assert(WG_GLUE + 32 * 8 <= WG_DEV && WG_END <= BCACHE_REGION);
}  // namespace layout

// The window manager's painter: the caption glyph masks (four icons of up
// to 40 x 40 pixels, drawn at 4 bytes a pixel and boiled down in place) with
// their valid words, size, hits and builds; the title-text counters.
namespace layout {
constexpr u64 WM2_CAP_MASKS = WM2_REGION;                 // 4 x 6400 bytes
constexpr u64 WM2_CAP_WORDS = WM2_REGION + 4 * 6400;      // valid[4], size, hits, builds
constexpr u64 WM2_TITLE_WORDS = WM2_REGION + 0x6800;      // clipped, missing, left of clip
constexpr u64 WM2_END = WM2_REGION + 0x10000;
static_assert(WM2_CAP_WORDS + 7 * 8 <= WM2_TITLE_WORDS && WM2_TITLE_WORDS + 3 * 8 <= WM2_END);
static_assert(WM2_END <= WG_REGION);
}  // namespace layout

// The painter's later pieces (WM4_REGION): the prepared glass background's
// cache words and counters, the glass statistics of the panel, the last
// frame reported, the hardware cursor's shape memory and the tear reader's
// printed counters; then the run of the two glass buffers.
namespace layout {
constexpr u64 WM4_GLASS_WORDS = WM4_REGION;           // 24 words: key, generation, counters
constexpr u64 WM4_GLASS_STATS = WM4_REGION + 0x100;   // 8 words: on, px, alpha sum, max, raised
constexpr u64 WM4_FRAME_SAID = WM4_REGION + 0x180;    // 5 words: x, y, w, h, r last printed
constexpr u64 WM4_HWCUR = WM4_REGION + 0x200;         // 4 words: shape shown, uploads seen
constexpr u64 WM4_END = WM4_REGION + 0x4000;
static_assert(WM4_GLASS_WORDS + 24 * 8 <= WM4_GLASS_STATS && WM4_GLASS_STATS + 8 * 8 <= WM4_FRAME_SAID);
static_assert(WM4_FRAME_SAID + 5 * 8 <= WM4_HWCUR && WM4_HWCUR + 4 * 8 <= WM4_END);
static_assert(WM4_END <= FS3_REGION);
}  // namespace layout

// The root launch's closing counters (REPORT_REGION): forks alone (not every
// process creation), successful mappings and clock_gettime calls.
namespace layout {
constexpr u64 REPORT_FORKS = REPORT_REGION;
constexpr u64 REPORT_MAPS = REPORT_REGION + 0x08;
constexpr u64 REPORT_CLOCK_READS = REPORT_REGION + 0x10;
constexpr u64 REPORT_END = REPORT_REGION + 0x18;
static_assert(REPORT_END <= FOREIGN2_REGION);
// The file-system locks (kernel/sync/fslock): 32 words of lock state, then
// eight words per task slot (its hold of the tree lock, its depth, its
// trap nesting, the time of its last pause in a walk, its turn and the mode
// it waits for).
constexpr u64 FSLOCK_WORDS = REPORT_REGION + 0x1000;
constexpr u64 FSLOCK_TASKS = FSLOCK_WORDS + 0x100;
constexpr u64 FSLOCK_END = FSLOCK_TASKS + 32 * 8 * 8;
static_assert(REPORT_END <= FSLOCK_WORDS && FSLOCK_END <= FOREIGN2_REGION);
// Foreign volumes, second block: the open files holding each FAT node
// record (16 words, one per record); per FAT mount slot, how many times a
// chain was freed (8 words: a chain walk paused between steps starts again
// when it changed); ext4's group-descriptor geometry per
// mount slot (8 records of 8 words: meta_bg flag, first meta group, blocks
// per group, first data block, descriptors per block, sparse_super,
// sparse_super2 backup groups); the run list of each NTFS mount's MFT
// (8 copies of 1 KiB: length, then the mapping pairs).
constexpr u64 FAT_REFS = FOREIGN2_REGION;
constexpr u64 FAT_FREES = FAT_REFS + 16 * 8;
constexpr u64 EXT4_GEO = FOREIGN2_REGION + 0x100;
constexpr u64 NTFS_MFT_RUNS = FOREIGN2_REGION + 0x400;
constexpr u64 NTFS_MFT_RUN_BYTES = 1024;
// Whose open files hold each record of the FAT, ext4 and NTFS node tables
// (3 x 16 words, a share key plus one, set when a record's first holder
// takes it).
constexpr u64 FNODE_CHARGES = NTFS_MFT_RUNS + 8 * NTFS_MFT_RUN_BYTES;
// The last directory a lookup on a FAT, ext4 or NTFS mount went through:
// its mount tag, its key, the length of the path to it, and that path.
constexpr u64 FNODE_LAST = FNODE_CHARGES + 3 * 16 * 8;
constexpr u64 FNODE_LAST_PATH = 256;
constexpr u64 FOREIGN2_END = FNODE_LAST + 4 * 8 + FNODE_LAST_PATH;
static_assert(FAT_REFS + 16 * 8 <= FAT_FREES && FAT_FREES + 8 * 8 <= EXT4_GEO && EXT4_GEO + 8 * 8 * 8 <= NTFS_MFT_RUNS);
static_assert(FOREIGN2_END <= FOREIGN2_REGION + 0x4000);
// The block cache: its state words, the key of every entry ((device << 56) |
// (block + 1), 0 empty), a byte of flags per entry, the hash chains, the
// frames holding the blocks (8 per frame) and the scratch list of a write-back.
constexpr u64 BCACHE_STATE = BCACHE_REGION;              // 32 words
constexpr u64 BCACHE_KEYS = BCACHE_REGION + 0x100;       // 1024 x 8
constexpr u64 BCACHE_FLAGS = BCACHE_KEYS + 0x2000;       // 1024 x 1
constexpr u64 BCACHE_NEXT = BCACHE_FLAGS + 0x400;        // 1024 x 2
constexpr u64 BCACHE_HEADS = BCACHE_NEXT + 0x800;        // 256 x 2
constexpr u64 BCACHE_FRAMES = BCACHE_HEADS + 0x200;      // 128 x 8
constexpr u64 BCACHE_ORDER = BCACHE_FRAMES + 0x400;      // 1024 x 2
// The device whose ordered write-back goes in groups (its number + 1, 0
// none) and the first block of each group after the first.
constexpr u64 BCACHE_GROUPS = BCACHE_ORDER + 0x800;      // 4 words
constexpr u64 BCACHE_END = BCACHE_GROUPS + 0x20;
static_assert(BCACHE_END <= ROUND_END);
}  // namespace layout
