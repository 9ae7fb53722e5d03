// Mounts FAT32 volumes a fuzzer has damaged, then looks up, lists, reads
// and changes them. The sound volume (256 KiB, one sector per cluster: a
// tree with long names, a file of many clusters, an empty file) is built
// once with the kernel's own operations on a hand-made empty volume. The
// input is a list of four-byte patches (a 24-bit byte offset, one value);
// after "R" the input is itself the start of the volume.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/block/blk.hpp"
#include "kernel/fs/fat/fat.hpp"
#include "kernel/fs/mnt.hpp"
#include "kernel/fs/vfs.hpp"
#include "tests/fuzz/fuzz_kdata.hpp"

namespace {

constexpr u64 SECTORS = 512, RESERVED = 32, FAT_SECTORS = 4;

u64 a(const void* p) { return reinterpret_cast<u64>(p); }

void put(std::vector<u8>& v, u64 at, u64 value, u64 bytes) {
    for (u64 i = 0; i < bytes; ++i) v[at + i] = static_cast<u8>(value >> (8 * i) & 0xFF);
}

// A clock that answers at once (the stamps read it for every entry written).
void set_clock() {
    fake::Cmos& c = fake::m().cmos;
    c.present = true;
    c.regs[0x0B] = 0x06;
    c.regs[0x07] = 13;
    c.regs[0x08] = 12;
    c.regs[0x09] = 26;
}

u64 mount(Kd kd, std::vector<u8>& img) {
    set_clock();
    blk::ram_init(kd, a(img.data()), SECTORS);
    mnt::init(kd);
    mnt::set(kd, 1, mnt::f::used, 1);
    mnt::set(kd, 1, mnt::f::kind, vfs::K_FAT);
    mnt::set(kd, 1, mnt::f::dev, blk::DEV_RAM);
    mnt::set(kd, 1, mnt::f::blocks, SECTORS);
    return fat::mount_probe(kd, 1);
}

std::vector<u8> sound() {
    std::vector<u8> img(SECTORS * 512, 0);
    put(img, 11, 512, 2);
    img[13] = 1;
    put(img, 14, RESERVED, 2);
    img[16] = 2;
    put(img, 32, SECTORS, 4);
    put(img, 36, FAT_SECTORS, 4);
    put(img, 44, 2, 4);
    put(img, 48, 1, 2);
    img[510] = 0x55;
    img[511] = 0xAA;
    put(img, 512, 0x41615252, 4);
    put(img, 512 + 484, 0x61417272, 4);
    put(img, 512 + 488, 0xFFFFFFFF, 4);
    put(img, 512 + 492, 0xFFFFFFFF, 4);
    for (u64 f = 0; f < 2; ++f) {
        u64 at = (RESERVED + f * FAT_SECTORS) * 512;
        put(img, at, 0x0FFFFFF8, 4);
        put(img, at + 4, 0x0FFFFFFF, 4);
        put(img, at + 8, 0x0FFFFFFF, 4);
    }
    Kd kd = fuzz::fresh_kdata();
    mount(kd, img);
    const char* dirs[] = {"Sub Dir", "Sub Dir/deeper", "x"};
    for (const char* d : dirs) fat::f_create(kd, 1, d, vfs::N_DIR);
    std::string big(9000, 'b');
    for (u64 i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
    u64 f = fat::f_create(kd, 1, "Sub Dir/deeper/A long file name.text", 1);
    fat::f_write(kd, 1, f, 0, a(big.data()), big.size());
    f = fat::f_create(kd, 1, "README.TXT", 1);
    fat::f_write(kd, 1, f, 0, a("hello\n"), 6);
    fat::f_create(kd, 1, "x/empty", 1);
    fat::sync(kd, 1);
    return img;
}

void exercise(Kd kd, u64 root) {
    char name[fat::NAME_BYTES];
    u64 dirs[4] = {root, fat::f_lookup(kd, 1, "Sub Dir"), fat::f_lookup(kd, 1, "sub dir/DEEPER"),
                   fat::f_lookup(kd, 1, "x")};
    for (u64 d : dirs)
        for (u64 n = 0; n < 40 && fat::f_readdir(kd, 1, d, n, name) != 0; ++n) {
        }
    static u8 data[16384];
    const char* files[] = {"Sub Dir/deeper/A long file name.text", "README.TXT", "x/empty", "x/../README.TXT"};
    for (const char* p : files) {
        u64 f = fat::f_lookup(kd, 1, p);
        fat::f_attr(kd, 1, f, vfs::attr::size);
        fat::f_read(kd, 1, f, 0, a(data), sizeof data);
        fat::f_read(kd, 1, f, 4000, a(data), 700);
    }
    u64 f = fat::f_lookup(kd, 1, "README.TXT");
    fat::f_write(kd, 1, f, 3000, a(data), 1200);
    fat::f_create(kd, 1, "x/a new long name here", 1);
    fat::f_create(kd, 1, "Sub Dir/newdir", vfs::N_DIR);
    fat::f_rename(kd, 1, "Sub Dir/deeper", "x/moved");
    fat::f_rename(kd, 1, "README.TXT", "Sub Dir/readme renamed");
    fat::f_unlink(kd, 1, "x/empty");
    fat::f_unlink(kd, 1, "x/moved/A long file name.text");
    fat::f_trunc(kd, 1, fat::f_lookup(kd, 1, "Sub Dir/readme renamed"));
    fat::sync(kd, 1);
    fat::release(kd, 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<u8> base = sound();
    std::vector<u8> img = base;
    if (size > 0 && data[0] == 'R') {
        size_t n = size - 1 < img.size() ? size - 1 : img.size();
        std::memcpy(img.data(), data + 1, n);
    } else {
        for (size_t i = 0; i + 4 <= size; i += 4) {
            u64 at = (static_cast<u64>(data[i]) | static_cast<u64>(data[i + 1]) << 8 |
                      static_cast<u64>(data[i + 2]) << 16) % img.size();
            img[at] = data[i + 3];
        }
    }
    Kd kd = fuzz::fresh_kdata();
    u64 root = mount(kd, img);
    if (root != 0) exercise(kd, root);
    return 0;
}
