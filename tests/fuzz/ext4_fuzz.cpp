// Mounts ext2/3/4 volumes of up to 64 KiB from the input (seeds made by
// mke2fs with 1 KiB blocks, a directory tree, a symbolic link and a file of
// twenty blocks), then looks up, lists and reads everything it can reach.
#include <cstdint>
#include <cstring>
#include <vector>

#include "kernel/block/blk.hpp"
#include "kernel/fs/ext4/ext4.hpp"
#include "kernel/fs/mnt.hpp"
#include "kernel/fs/vfs.hpp"
#include "tests/fuzz/fuzz_kdata.hpp"

namespace {

constexpr u64 SECTORS = 128;

u64 a(const void* p) { return reinterpret_cast<u64>(p); }

// Lists a directory and reads or descends into each entry, depth-first.
void visit(Kd kd, u64 dir, int depth) {
    static u8 data[8192];
    char name[64];
    for (u64 n = 0; n < 24; ++n) {
        u64 child = ext4::f_readdir(kd, 1, dir, n, name);
        if (child == 0) return;
        if (name[0] == '.') continue;
        ext4::node_hold(kd, child);
        if (ext4::f_attr(kd, 1, child, vfs::attr::type) == vfs::N_DIR) {
            if (depth < 4) visit(kd, child, depth + 1);
        } else {
            ext4::f_read(kd, 1, child, 0, a(data), sizeof data);
            ext4::f_read(kd, 1, child, 5000, a(data), 3000);
        }
        ext4::node_drop(kd, child);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<u8> img(SECTORS * 512, 0);
    std::memcpy(img.data(), data, size < img.size() ? size : img.size());
    Kd kd = fuzz::fresh_kdata();
    blk::ram_init(kd, a(img.data()), SECTORS);
    mnt::init(kd);
    mnt::set(kd, 1, mnt::f::used, 1);
    mnt::set(kd, 1, mnt::f::kind, vfs::K_EXT4);
    mnt::set(kd, 1, mnt::f::dev, blk::DEV_RAM);
    mnt::set(kd, 1, mnt::f::blocks, SECTORS);
    u64 root = ext4::mount_probe(kd, 1);
    if (root == 0) return 0;
    const char* paths[] = {"d/f", "l", "big", "/d/../big", "lost+found"};
    for (const char* p : paths) {
        static u8 buf[4096];
        ext4::f_read(kd, 1, ext4::f_lookup(kd, 1, p), 0, a(buf), sizeof buf);
    }
    visit(kd, root, 0);
    ext4::release(kd, 1);
    return 0;
}
