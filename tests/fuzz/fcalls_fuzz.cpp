// The file calls with arguments a fuzzer picks, on one ring-3 task over a
// freshly formatted ofs: paths, flock records, iovec arrays, offsets,
// lengths and descriptors from the input, each call one 8-byte step.
// Input: one byte giving how many 16-byte units follow for the task's memory
// (strings and records the steps point at, after eight fixed paths; at most
// 2 KiB), those bytes, then the steps.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kernel/arch/cpu.hpp"
#include "kernel/block/blk.hpp"
#include "kernel/drv/con/tty.hpp"
#include "kernel/fs/file.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/ipc/handle.hpp"
#include "kernel/klog.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/modewords.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sys/sys.hpp"
#include "tests/fuzz/fuzz_kdata.hpp"
#include "tests/host/fake/user_space.hpp"

namespace {

constexpr u64 ME = 1, USER = 0x40000000, PAGES = 4, PAGE = 4096, BLOCKS = 1024;
constexpr u64 DATA = USER + 0x800;  // the input's bytes
const char* const PATHS[8] = {"/a", "/d", "/d/b", "/l", "/d/../a", "b", "/nope/x", "/a/x"};

// An argument from one input byte: mostly inside the task's pages, now and
// then at the window's edges or outside it.
u64 addr(u8 b) {
    switch (b >> 6) {
        case 0: return USER + (b & 7) * 16;  // one of the fixed paths
        case 1:
        case 2: return DATA + (b & 0x7F) * 16;
        default: {
            const u64 edge[] = {0, USER + PAGES * PAGE - 4, sys::WINDOW_END - 8, 0x100000, ~0ull - 3,
                                USER + PAGES * PAGE};
            return edge[(b & 63) % 6];
        }
    }
}

u64 num(u8 b) {
    const u64 odd[] = {~0ull, 1ull << 63, 4096, 4097, 1024, 1025, 0x7FFFFFFFFFFFFFFFull, 65536};
    return b < 0xF8 ? b : odd[b - 0xF8];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return -1;
    Kd kd = fuzz::fresh_kdata();
    static std::vector<u8> img(BLOCKS * 512);
    klog::init(kd);
    blk::ram_init(kd, reinterpret_cast<u64>(img.data()), BLOCKS);
    if (!fs::format_as(kd, 3, 128)) return 0;
    sched::state_reset();
    sched::init(kd);
    namespace f = sched::f;
    sched::tset(kd, ME, f::kind, sched::KIND_PROCESS);
    sched::tset(kd, ME, f::state, sched::RUNNING);
    for (u64 fld : {f::pid, f::pgid, f::sid, f::tgid}) sched::tset(kd, ME, fld, 7);
    fake::UserSpace space;
    sched::tset(kd, ME, f::page_root, space.root);
    std::vector<u64> pages;
    for (u64 i = 0; i < PAGES; ++i) pages.push_back(space.map(USER + i * PAGE, true));
    cpu::set(kd, 0, cpu::CURRENT, ME);
    // Console reads end at once instead of sleeping for input.
    kstate::mode_add(kd, mode::nokbd);
    tty::init(kd);
    file::init(kd);
    handle::clear_task(kd, ME, 7);
    file::init_task(kd, ME);
    for (u64 i = 0; i < 8; ++i) std::strcpy(reinterpret_cast<char*>(pages[0] + i * 16), PATHS[i]);

    if (size == 0) return 0;
    size_t n = size_t{data[0]} * 16;
    if (n > 2048) n = 2048;
    if (n > size - 1) n = size - 1;
    const u8* mem = data + 1;
    std::memcpy(reinterpret_cast<void*>(pages[0] + 0x800), mem, n < 0x800 ? n : 0x800);
    if (n > 0x800) std::memcpy(reinterpret_cast<void*>(pages[1]), mem + 0x800, n - 0x800);
    // The steps follow the bytes placed in memory.
    for (size_t at = 1 + n; at + 8 <= size; at += 8) {
        const u8* s = data + at;
        u64 fd = s[1] % 20;
        switch (s[0] % 24) {
            case 0: sys::do_open(kd, ME, addr(s[1]), (u64{s[2]} << 8 | s[3]) * 0x40 | s[4] % 4 | (s[5] & 1 ? 0x10000 : 0), u64{s[6]} << 3); break;
            case 1: sys::do_close(kd, ME, fd); break;
            case 2: sys::do_read(kd, ME, fd, addr(s[2]), num(s[3])); break;
            case 3: sys::do_write(kd, ME, fd, addr(s[2]), num(s[3])); break;
            case 4: sys::do_lseek(kd, ME, fd, s[3] & 1 ? num(s[2]) : wrap_neg(num(s[2])), s[4] % 4); break;
            case 5: sys::do_pio(kd, ME, fd, addr(s[2]), num(s[3]), num(s[4]), s[5] & 1); break;
            case 6: sys::do_writev(kd, ME, fd, addr(s[2]), num(s[3]), s[4] & 1); break;
            case 7: sys::do_getdents(kd, ME, fd, addr(s[2]), num(s[3])); break;
            case 8: sys::do_stat(kd, ME, addr(s[1]), addr(s[2])); break;
            case 9: sys::do_lstat(kd, ME, addr(s[1]), addr(s[2])); break;
            case 10: sys::do_fstat(kd, ME, fd, addr(s[2])); break;
            case 11: sys::do_mkdir(kd, ME, addr(s[1]), 0777); break;
            case 12: sys::do_rmdir(kd, ME, addr(s[1])); break;
            case 13: sys::do_unlink(kd, ME, addr(s[1])); break;
            case 14: sys::do_rename(kd, ME, addr(s[1]), addr(s[2])); break;
            case 15: sys::do_link(kd, ME, addr(s[1]), addr(s[2])); break;
            case 16: sys::do_symlink(kd, ME, addr(s[1]), addr(s[2])); break;
            case 17: sys::do_readlink(kd, ME, addr(s[1]), addr(s[2]), num(s[3])); break;
            case 18: sys::do_utimensat(kd, ME, 0, addr(s[1]), s[2] & 1 ? 0 : addr(s[3]), 0); break;
            case 19: sys::do_fcntl(kd, ME, fd, s[2] % 12, s[3] & 1 ? addr(s[4]) : num(s[4])); break;
            case 20: sys::do_dup2(kd, ME, fd, s[2] % 20); break;
            case 21: sys::do_dup(kd, ME, fd); break;
            case 22: sys::do_fsync(kd, ME, fd); break;
            default: sys::locks_drop(kd, ME); break;
        }
    }
    file::close_all(kd, ME);
    return 0;
}
