// Paths from ring 3 meet the mount table (storing and comparing mount
// paths), the VFS's dispatch and the lookups of procfs and devfs; file-type
// records from ring 3 meet the table's registering and classification.
// Input: a mount path and a lookup path separated by a NUL, then a 128-byte
// record.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "kernel/fs/devfs.hpp"
#include "kernel/fs/ftype.hpp"
#include "kernel/fs/mnt.hpp"
#include "kernel/fs/procfs.hpp"
#include "kernel/fs/vfs.hpp"
#include "kernel/serial.hpp"
#include "tests/host/fake/kdata.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return -1;
    static fake::Kdata k;
    std::memset(k.mem, 0, layout::KDATA_SIZE);
    fake::reset();
    fake::m().kdata = k.kd();
    serial::state_reset();
    Kd kd = k.kd();
    std::string in(reinterpret_cast<const char*>(data), size);
    size_t cut = in.find('\0');
    std::string mount_path = in.substr(0, cut);
    std::string rest = cut == std::string::npos ? std::string() : in.substr(cut + 1);
    std::string lookup = rest.substr(0, rest.find('\0'));

    vfs::init(kd);
    mnt::alloc(kd, true);
    mnt::set(kd, 0, mnt::f::kind, vfs::K_DEV);
    mnt::set_path(kd, 0, "/");
    u64 s = mnt::alloc(kd, false);
    mnt::set(kd, s, mnt::f::kind, vfs::K_PROC);
    if (mnt::set_path(kd, s, mount_path.c_str())) {
        mnt::path_is(kd, s, lookup.c_str());
        char name[32];
        mnt::name_of(kd, s, name, sizeof name);
    }
    u64 m = vfs::mount_for(kd, lookup.c_str());
    if (m != vfs::NONE) vfs::node_for(kd, m, lookup.c_str());
    procfs::p_lookup(kd, 1, lookup.c_str());
    devfs::d_lookup(kd, 0, lookup.c_str());

    ftype::init(kd);
    if (rest.size() >= 128) {
        const u8* rec = reinterpret_cast<const u8*>(rest.data() + rest.size() - 128);
        ftype::register_from(kd, rec);
    }
    ftype::classify(kd, lookup.c_str());
    return 0;
}
