// The argument page every loaded program receives, the start stack of a
// program with an interpreter, and the global environment block.
#include "kernel/ldr/elf.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/time/rand.hpp"
#include "kernel/sched/sched.hpp"

namespace elf {

namespace {

constexpr u64 PAGE = 4096;
constexpr u64 ARG_STRINGS = 0x050, ARG_LIMIT = 0x7FF;
constexpr u64 ENV_HALF = 0x800, ENV_STRINGS = 0x890, ENV_LIMIT = 0xFFF;
constexpr u64 SV_STRINGS = 0x800, SV_LIMIT = 0xFE8;
constexpr u64 ENV_MAX = 0xE00;

// The frame behind a fresh, zeroed, writable page at va of the process.
u64 page_frame(Kd kd, u64 slot, u64 va) {
    if (proc::page_free(kd, slot, va) && proc::map_page_zero(kd, slot, va, true, false) == 0) return 0;
    u64 frame = proc::translate(kd, slot, va) & ~(PAGE - 1);
    if (frame != 0) fill(frame, PAGE, 0);
    return frame;
}

// Copies one NUL-terminated string to page + *off, the NUL included; false
// (the bytes before it copied) when the offset reaches limit first.
bool put_string(u64 page, u64* off, u64 src, u64 limit) {
    for (u64 i = 0;; ++i) {
        if (*off >= limit) return false;
        u64 b = kstate::get8(src + i);
        kstate::set8(page + *off, b);
        ++*off;
        if (b == 0) return true;
    }
}

}  // namespace

u64 env_block(Kd kd) { return kd + layout::ENV_BLOCK; }
u64 env_count(Kd kd) { return kstate::get(kd, layout::ENV_WORDS); }
u64 env_length(Kd kd) { return kstate::get(kd, layout::ENV_WORDS + 8); }

u64 env_set(Kd kd, u64 kbuf, u64 n) {
    if (n > ENV_MAX) return 0;
    u64 count = 0;
    for (u64 i = 0; i < n; ++i) {
        u64 b = kstate::get8(kbuf + i);
        kstate::set8(env_block(kd) + i, b);
        if (b == 0) ++count;
    }
    kstate::set(kd, layout::ENV_WORDS, count);
    kstate::set(kd, layout::ENV_WORDS + 8, n);
    return count;
}

void sv_put(u64 page, u64 offset, u64 value) { put64(page + offset, value); }

void secure_set(Kd kd, u64 on) { kstate::set(kd, layout::ELF_WORDS + 8 * W_SECURE, on); }

void random_bytes(Kd kd, u64, u64 out) { rand_::bytes(kd, out, 16); }

u64 exec_env_block(Kd kd) { return kd + layout::LX_ENV_BLOCK; }

bool exec_env_set(Kd kd, u64 kbuf, u64 n) {
    if (n > layout::LX_ENV_BYTES) return false;
    u64 count = 0;
    for (u64 i = 0; i < n; ++i) {
        u64 b = kstate::get8(kbuf + i);
        kstate::set8(exec_env_block(kd) + i, b);
        if (b == 0) ++count;
    }
    kstate::set(kd, layout::LX_ENV_WORDS + 8, count);
    kstate::set(kd, layout::LX_ENV_WORDS + 16, n);
    kstate::set(kd, layout::LX_ENV_WORDS, 1);
    return true;
}

void exec_env_drop(Kd kd) { kstate::set(kd, layout::LX_ENV_WORDS, 0); }

namespace {

// The environment the program being built receives: the one its execve
// named, else the global block. The native half of the argument page
// shows at most MAX_ENV strings of it; the start stack shows an execve's
// whole environment.
bool own_env(Kd kd) { return kstate::get(kd, layout::LX_ENV_WORDS) != 0; }
u64 env_src(Kd kd) { return own_env(kd) ? exec_env_block(kd) : env_block(kd); }
u64 env_all(Kd kd) { return own_env(kd) ? kstate::get(kd, layout::LX_ENV_WORDS + 8) : env_count(kd); }

u64 round16(u64 v) { return (v + 15) & ~15ull; }

}  // namespace

void write_env(Kd kd, u64 page) {
    u64 envc = env_all(kd) < MAX_ENV ? env_all(kd) : MAX_ENV;
    put64(page + ENV_HALF, envc);
    u64 off = ENV_STRINGS, src = env_src(kd);
    for (u64 i = 0; i < envc; ++i) {
        u64 s = word_at(src, i);
        put64(page + ENV_HALF + 8 + 8 * i, ARG_PAGE + off);
        if (!put_string(page, &off, s, ENV_LIMIT)) {
            put64(page + ENV_HALF, i);
            put64(page + ENV_HALF + 8 + 8 * i, 0);
            return;
        }
    }
    put64(page + ENV_HALF + 8 + 8 * envc, 0);
}

u64 write_args(Kd kd, u64 slot, u64 args, u64 argc) {
    // The pointer list grows into the string area when it is longer than MAX_ARGS.
    u64 ptr_end = 8 * (argc + 2);
    if (argc > ARG_LIMIT / 8 || ptr_end >= ARG_LIMIT) return 0;
    u64 page = page_frame(kd, slot, ARG_PAGE);
    if (page == 0) return 0;
    put64(page, argc);
    u64 off = ptr_end > ARG_STRINGS ? ptr_end : ARG_STRINGS;
    for (u64 i = 0; i < argc; ++i) {
        put64(page + 8 + 8 * i, ARG_PAGE + off);
        if (!put_string(page, &off, word_at(args, i), ARG_LIMIT)) return 0;
    }
    put64(page + 8 + 8 * argc, 0);
    write_env(kd, page);
    return 1;
}

u64 build_stack(Kd kd, u64 slot, u64 args, u64 argc, u64 phdr, u64 phnum, u64 entry, u64 base) {
    u64 envc = (own_env(kd) || env_count(kd) < MAX_ENV) ? env_all(kd) : MAX_ENV;
    if (argc > PAGE / 8 || envc > PAGE / 8) return 0;
    u64 ptr_end = (argc + envc + 3) * 8 + 16 * 16;
    if (ptr_end >= SV_LIMIT) return 0;
    u64 page = page_frame(kd, slot, START_STACK);
    if (page == 0) return 0;
    sv_put(page, 0, argc);
    u64 ptr = 8, str = ptr_end > SV_STRINGS ? round16(ptr_end) : SV_STRINGS;
    for (u64 i = 0; i < argc; ++i, ptr += 8) {
        sv_put(page, ptr, START_STACK + str);
        if (!put_string(page, &str, word_at(args, i), SV_LIMIT)) return 0;
    }
    sv_put(page, ptr, 0);
    ptr += 8;
    for (u64 i = 0; i < envc; ++i, ptr += 8) {
        sv_put(page, ptr, START_STACK + str);
        if (!put_string(page, &str, word_at(env_src(kd), i), SV_LIMIT)) return 0;
    }
    sv_put(page, ptr, 0);
    ptr += 8;
    if (str + 16 > ENV_LIMIT) return 0;
    u64 random_at = str;
    random_bytes(kd, slot, page + random_at);
    const u64 aux[16][2] = {
        {3, phdr},
        {4, PHENT},
        {5, phnum},
        {6, PAGE},
        {7, base},
        {8, 0},
        {9, entry},
        {11, sched::tget(kd, slot, sched::f::uid)},
        {12, sched::tget(kd, slot, sched::f::euid)},
        {13, sched::tget(kd, slot, sched::f::gid)},
        {14, sched::tget(kd, slot, sched::f::egid)},
        {17, 100},
        {23, kstate::get(kd, layout::ELF_WORDS + 8 * W_SECURE)},
        {16, 0},
        {25, START_STACK + random_at},
        {0, 0},
    };
    for (const auto& pair : aux) {
        sv_put(page, ptr, pair[0]);
        sv_put(page, ptr + 8, pair[1]);
        ptr += 16;
    }
    return START_STACK;
}

}  // namespace elf
