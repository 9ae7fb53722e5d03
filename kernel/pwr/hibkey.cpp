#include "kernel/pwr/hibkey.hpp"

#include "kernel/arch/arch.hpp"
#include "kernel/block/blk.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/pwr/hibfmt.hpp"
#include "kernel/time/rand.hpp"

namespace hibkey {

namespace {

constexpr const char* PATH = "/schlaf.geheim";
constexpr u64 FILE_MAGIC = 0x4D49454843534843ull;  // CHSCHEIM
// File: magic, counter, secret. In kdata: secret, counter, loaded flag.
constexpr u64 F_MAGIC = 0, F_COUNTER = 8, F_SECRET = 16, FILE_LEN = 16 + hibfmt::KEY_LEN;
constexpr u64 K_SECRET = 0, K_COUNTER = 0x20, K_LOADED = 0x28;
constexpr u64 OWNER_ONLY = 0600, OTHERS = 077;

u64 at(Kd kd) { return kd + layout::HIB_KEY; }

void wipe(u8* p, u64 n) {
    for (u64 i = 0; i < n; ++i) static_cast<volatile u8*>(p)[i] = 0;
}

// The file's bytes from kdata, written and then pushed to the disk.
bool store(Kd kd, u64 ino) {
    u8 file[FILE_LEN];
    hibfmt::put64(file + F_MAGIC, FILE_MAGIC);
    hibfmt::put64(file + F_COUNTER, counter(kd));
    arch::copy_octets(reinterpret_cast<u64>(file + F_SECRET), at(kd) + K_SECRET, hibfmt::KEY_LEN);
    u64 wrote = fs::write_at(kd, ino, 0, reinterpret_cast<u64>(file), FILE_LEN);
    wipe(file, FILE_LEN);
    return wrote == FILE_LEN;
}

u64 inode(Kd kd) { return fs::path_nofollow(kd, PATH); }

// Only a plain file of root's that nobody else may read or write holds a
// secret: anything else on that name is refused, never followed or mended.
bool trusted(Kd kd, u64 ino) {
    return fs::inode_type(kd, ino) == fs::T_FILE && fs::inode_uid(kd, ino) == 0 &&
           (fs::inode_mode(kd, ino) & OTHERS) == 0 && fs::inode_size(kd, ino) == FILE_LEN;
}

}  // namespace

bool load(Kd kd, bool make) {
    drop(kd);
    if (!fs::ready(kd) || fs::read_only(kd)) return false;
    bool made = false;
    {
        // The kernel's own file: it may take the blocks kept for root.
        fs::AsKernel g(kd);
        u64 ino = inode(kd);
        if (ino == 0 && make) {
            ino = fs::create_path(kd, PATH, fs::T_FILE);
            if (ino == 0 || !fs::set_meta(kd, ino, OWNER_ONLY, 0, 0)) return false;
            rand_::bytes(kd, at(kd) + K_SECRET, hibfmt::KEY_LEN);
            kstate::set(at(kd), K_COUNTER, 0);
            if (!store(kd, ino)) {
                drop(kd);
                return false;
            }
            made = true;
        } else {
            if (ino == 0 || !trusted(kd, ino)) return false;
            u8 file[FILE_LEN];
            bool ok = fs::read_at(kd, ino, 0, reinterpret_cast<u64>(file), FILE_LEN) == FILE_LEN &&
                      hibfmt::get64(file + F_MAGIC) == FILE_MAGIC;
            if (ok) {
                arch::copy_octets(at(kd) + K_SECRET, reinterpret_cast<u64>(file + F_SECRET), hibfmt::KEY_LEN);
                kstate::set(at(kd), K_COUNTER, hibfmt::get64(file + F_COUNTER));
            }
            wipe(file, FILE_LEN);
            if (!ok) return false;
        }
    }
    if (made && blk::flush(kd) != 1) {
        drop(kd);
        return false;
    }
    kstate::set(at(kd), K_LOADED, 1);
    return true;
}

const u8* secret(Kd kd) { return reinterpret_cast<const u8*>(at(kd) + K_SECRET); }
u64 counter(Kd kd) { return kstate::get(at(kd), K_COUNTER); }

bool advance(Kd kd) {
    if (kstate::get(at(kd), K_LOADED) == 0) return false;
    u64 next = counter(kd) + 1;
    if (next == 0) return false;
    kstate::set(at(kd), K_COUNTER, next);
    bool ok = false;
    {
        fs::Guard g(kd);
        u64 ino = inode(kd);
        ok = ino != 0 && trusted(kd, ino) && store(kd, ino);
    }
    // Written through before any image depends on it.
    return ok && blk::flush(kd) == 1;
}

void drop(Kd kd) { arch::fill_words(at(kd), 0, 6); }

}  // namespace hibkey
