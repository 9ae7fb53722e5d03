// The program loader: ELF64 images of the native file system become ring-3
// processes (header checks, segments, the argument page and start stack,
// "#!" scripts, PT_INTERP interpreters, build and spawn).
#pragma once
#include "kernel/lib/types.hpp"
#include "kernel/sched/sched.hpp"

namespace elf {

// The plan of user addresses every loaded program follows.
constexpr u64 START_STACK = 0x4007E000;
constexpr u64 ARG_PAGE = 0x4007F000;
constexpr u64 WINDOW_LOW = 0x40100000;
constexpr u64 WINDOW_END = 0x40C00000;  // exclusive
constexpr u64 DYN_BIAS = 0x40100000;
constexpr u64 INTERP_BIAS = 0x40A00000;

constexpr u64 EHDR = 64, PHENT = 56, PHMAX = 16;
constexpr u64 PT_LOAD = 1, PT_INTERP = 3;
constexpr u64 PF_X = 1, PF_W = 2;
constexpr u64 ET_EXEC = 2, ET_DYN = 3;
constexpr u64 MAX_ARGS = 8, MAX_ENV = 16, MAX_SCRIPTS = 4;
constexpr u64 NO_INTERP = 30;
constexpr u64 ARG_AREA = 4096;  // the exec argument area

// Refusal reasons (the table of texts and errno values is in elf.cpp).
enum Reason : u64 {
    OK = 0,
    NO_FILE = 1,
    NOT_PLAIN = 2,
    SHORT_FILE = 3,
    BAD_MAGIC = 4,
    BAD_CLASS = 5,
    BAD_DATA = 6,
    BAD_VERSION = 7,
    BAD_TYPE = 8,
    BAD_MACHINE = 9,
    BAD_SIZES = 10,
    BAD_PHNUM = 11,
    PH_PAST_END = 12,
    SEG_PAST_END = 13,
    FILESZ_OVER = 14,
    OUTSIDE = 15,
    UNALIGNED = 16,
    SHARED_PAGE = 17,
    NO_FRAMES = 18,
    BAD_ENTRY = 19,
    SHORT_READ = 20,
    NO_LOAD = 21,
    ARGS_TOO_LONG = 22,
    NO_EXEC_RIGHT = 23,
    SCRIPT_LOOP = 24,
    BAD_INTERP_PATH = 25,
    INTERP_MISSING = 26,
    INTERP_CHAINED = 27,
    INTERP_FORMAT = 28,
    STACK_TOO_BIG = 29,
    NO_ENTRY = 30,
    NO_SLOT = 31,
};

// The loader's words in kdata: the summary of the last successful load
// first, then its other single records.
enum Summary : u64 { S_BYTES = 0, S_PAGES = 1, S_SEGMENTS = 2, S_PHDR = 3, S_PHNUM = 4, S_ENTRY = 5 };
enum Word : u64 {
    W_REASON = 6,
    W_SCRIPTS = 8,
    W_EXECS = 9,
    W_STAGING = 10,
    W_ARGS = 11,
    W_SECURE = 12,
    W_PATH = 13,
    W_VECTOR = 14,
    W_INIT_STARTED = 15,
    W_EXECVES = 16,
    W_PIN_PROG = 17,  // the loader's open-file entries, + 1 (0: none yet)
    W_PIN_INTERP = 18,
    W_IMAGES_HELD = 19,  // execve images built and not yet their caller's
};

// ---- Image (header, segments) -------------------------------------------

u64 read_header(Kd kd, u64 inode);
u64 load_at(Kd kd, u64 slot, u64 inode, u64 bias);
u64 load(Kd kd, u64 slot, u64 inode);
u64 segment(Kd kd, u64 slot, u64 inode, u64 phdr, u64 file_size, u64 bias);
u64 fail(Kd kd, u64 reason);
u64 reason(Kd kd);
u64 summary(Kd kd, u64 word);
u64 errno_of(u64 reason);
void say_reason(u64 reason);
void say_text(u64 reason);
void say_segment(Kd kd, u64 slot, u64 phdr, u64 bias);
u64 head(Kd kd);
// The highest user address (exclusive) the PT_LOAD headers of the header
// copy reach with the given bias; 0 when one of them wraps.
u64 image_end(Kd kd, u64 bias);

// Memory routines.
u64 get64(u64 address);
void put64(u64 address, u64 value);
void fill(u64 address, u64 length, u64 word);
void fill_bytes(u64 address, u64 length, u64 byte);
void copy(u64 source, u64 destination, u64 n);
u64 yes(bool flag);
bool ist_luecke(u64 byte);

// ---- Argument page and start stack ----------------------------------------

u64 write_args(Kd kd, u64 slot, u64 args, u64 argc);
void write_env(Kd kd, u64 page);
u64 build_stack(Kd kd, u64 slot, u64 args, u64 argc, u64 phdr, u64 phnum, u64 entry, u64 base);
void sv_put(u64 page, u64 offset, u64 value);
// The 16 AT_RANDOM bytes of a new process, from the kernel generator.
void random_bytes(Kd kd, u64 slot, u64 out);
// Set for a program whose file carries a set-id bit: AT_SECURE.
void secure_set(Kd kd, u64 on);

// ---- The global environment ------------------------------------------------

u64 env_count(Kd kd);
u64 env_length(Kd kd);
u64 env_block(Kd kd);
// Replaces the block with n bytes from a kernel buffer; the string count.
u64 env_set(Kd kd, u64 kbuf, u64 n);
// The environment an execve names, for the next build under the same Hold:
// n bytes of NUL-terminated strings from a kernel buffer (false when above
// LX_ENV_BYTES); dropped again, the next build takes the global block.
bool exec_env_set(Kd kd, u64 kbuf, u64 n);
void exec_env_drop(Kd kd);
u64 exec_env_block(Kd kd);

// ---- Scripts, interpreters, build and spawn --------------------------------

// The loader's buffers (header copy, staging page, resolver buffers, the
// exec argument area, an execve's environment) are single for the whole
// kernel: every caller of build, spawn or arg_area holds this lock. It is
// held with interrupts on and waited for by sleeping, one task after the
// other in their order of arrival, since a load lasts as long as its
// file's segments make it. A path call takes the tree lock after it, for
// its walk, so no task waits for the loader while it holds the names.
// Runs where a build's walks are over and its loads begin: null in the
// kernel, set by a test that changes names there from another CPU.
extern void (*load_seam)(Kd kd);

class Hold {
   public:
    explicit Hold(Kd kd);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    Kd kd_;
};

// The 4 KiB exec argument area (0 when no frame could be had).
u64 arg_area(Kd kd);
u64 staging(Kd kd);

u64 read_shebang(Kd kd, u64 inode, u64 interp_buf, u64 arg_buf);
u64 read_interp(Kd kd, u64 inode, u64 buf);
i64 aufloesen(Kd kd, u64 path, u64 args, u64 argc);
u64 resolved_path(Kd kd);
u64 resolved_args(Kd kd);
u64 copy_word(u64 destination, u64 source, u64 max);
u64 word_at(u64 base, u64 n);
u64 scripts(Kd kd);
u64 execs(Kd kd);
void count_exec(Kd kd);
// Set once the root launch has started an init program (not the shell).
u64 init_started(Kd kd);
void init_started_set(Kd kd);
// Calls of execve that replaced an image.
u64 execves(Kd kd);
void count_execve(Kd kd);
// An execve's new image keeps the slot the loader built it in after the
// Hold is given back, until the old image is released and the new one is
// its caller's: a claim of its own, counted here. A build that finds no
// slot while one is held waits for it to be given back.
void image_held(Kd kd);
void image_given(Kd kd);
u64 images_held(Kd kd);

// The image in a new slot; sched::Claim::loader for an image that replaces
// its caller's (execve), which takes the loader's own slot.
u64 build(Kd kd, u64 path, u64 args, u64 argc, u64 slice, sched::Claim how = sched::Claim::ordinary);
// A built process gets what its caller passes on (descriptors, directory,
// container, network view), then what `ready` adds, and starts.
void start(Kd kd, u64 slot, u64 path, void (*ready)(Kd kd, u64 slot) = nullptr);
u64 spawn(Kd kd, u64 path, u64 args, u64 argc, u64 slice);
void say_interp(u64 path);
void say_badentry(u64 address);
void say_start(Kd kd, u64 slot);

}  // namespace elf
