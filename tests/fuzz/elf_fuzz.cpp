// Runs the program loader over files a fuzzer makes: each input is stored
// as /p on an ofs RAM disk and built into a process (header checks,
// segments, PT_INTERP, "#!" lines, argument page and start stack) in real
// address spaces on the fake arena. The first byte picks what else lies on
// the disk: the input again as /lib.so (an interpreter) or nothing.
#include <cstdint>
#include <cstring>
#include <vector>

#include "kernel/arch/cpu.hpp"
#include "kernel/block/blk.hpp"
#include "kernel/fs/file.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/ldr/elf.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/serial.hpp"
#include "tests/host/fake/arena.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

constexpr u64 ME = 1, BLOCKS = 2048;

struct World {
    fake::Arena arena{32ull << 20};
    fake::Kdata k;
    std::vector<u8> disk = std::vector<u8>(BLOCKS * 512);
    u64 vectors[80] = {};

    World() {
        Kd kd = k.kd();
        fake::reset();
        serial::state_reset();
        sched::state_reset();
        fake::m().kdata = kd;
        fake::boot_memory(arena, kd);
        sched::init(kd);
        file::init(kd);
        sched::tset(kd, ME, sched::f::kind, sched::KIND_PROCESS);
        sched::tset(kd, ME, sched::f::state, sched::RUNNING);
        sched::tset(kd, ME, sched::f::page_root, proc::space_build(kd, ME));
        kstate::set(kd, layout::SCHED_WORDS, 2);
        cpu::set(kd, 0, cpu::CURRENT, ME);
        kstate::set(kd, layout::VECTORS, reinterpret_cast<u64>(vectors));
        blk::ram_init(kd, reinterpret_cast<u64>(disk.data()), BLOCKS);
        fs::format_as(kd, 3, 64);
        fs::mount(kd);
    }
};

void store(Kd kd, const char* path, const u8* data, size_t n) {
    u64 ino = fs::path(kd, path);
    if (ino == 0) ino = fs::create_path(kd, path, fs::T_FILE);
    fs::file_truncate(kd, ino);
    fs::write_at(kd, ino, 0, reinterpret_cast<u64>(data), n);
    fs::set_mode(kd, ino, 0755);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World* w = new World;
    Kd kd = w->k.kd();
    if (size < 1 || size > 64 * 1024) return 0;
    store(kd, "/p", data + 1, size - 1);
    if (data[0] & 1)
        store(kd, "/lib.so", data + 1, size - 1);
    else
        fs::unlink_path(kd, "/lib.so");
    static const char args[] = "p\0one\0";
    u64 free0 = mem::frames_free(kd);
    u64 slot;
    {
        elf::Hold hold(kd);
        u64 area = elf::arg_area(kd);
        std::memcpy(reinterpret_cast<void*>(area), args, sizeof args);
        slot = elf::build(kd, reinterpret_cast<u64>("/p"), area, 2, 2);
    }
    if (slot != 0) proc::discard(kd, slot);
    // A refused or discarded process gives every frame back (the loader's
    // own two pages are taken once).
    if (mem::frames_free(kd) + 2 < free0) __builtin_trap();
    return 0;
}
