// Feeds the module loader files a fuzzer makes. The first byte picks the
// reader: 0 the whole container check (header, lengths, signature), 1 the
// placement of an ELF payload (section layout, symbol table, relocations,
// entry points) into real frames of the fake arena, 2 the ban list read
// from an ofs RAM disk. Every frame taken must come back.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kernel/block/blk.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/mod/module.hpp"
#include "kernel/serial.hpp"
#include "tests/host/fake/arena.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

constexpr u64 BLOCKS = 512;

struct World {
    fake::Arena arena{16ull << 20};
    fake::Kdata k;
    std::vector<u8> disk = std::vector<u8>(BLOCKS * 512);

    Kd fresh() {
        Kd kd = k.kd();
        std::memset(k.mem, 0, layout::KDATA_SIZE);
        fake::reset();
        serial::state_reset();
        fake::m().kdata = kd;
        fake::boot_memory(arena, kd);
        module::init(kd);
        return kd;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World w;
    if (size < 1) return 0;
    Kd kd = w.fresh();
    u64 free0 = mem::frames_free(kd);
    std::vector<u8> in(data + 1, data + size);
    u64 at = reinterpret_cast<u64>(in.data());
    switch (data[0] % 3) {
    case 0:
        module::check_and_place(kd, at, in.size(), 0);
        break;
    case 1:
        module::elf_place(kd, at, in.size(), 0);
        break;
    default: {
        blk::ram_init(kd, reinterpret_cast<u64>(w.disk.data()), BLOCKS);
        if (!fs::format_as(kd, 3, 32)) return 0;
        fs::create_path(kd, "/lib", fs::T_DIR);
        u64 ino = fs::create_path(kd, module::BAN_PATH, fs::T_FILE);
        fs::write_at(kd, ino, 0, at, in.size());
        u8 sig[64] = {};
        module::check_banlist(kd, reinterpret_cast<u64>(sig));
        free0 = mem::frames_free(kd);
        break;
    }
    }
    module::Slot& s = module::slot(kd, 0);
    if (s.base != 0) mem::frame_free_run(kd, s.base, s.frames);
    if (mem::frames_free(kd) != free0) std::abort();
    return 0;
}
