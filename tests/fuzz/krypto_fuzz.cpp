// The volume header comes from any disk put in the machine: mutated headers
// and key slots (fields, slot parameters, salts, tags) on a RAM disk. The
// digest is put right before the unlock, so the slot code is reached.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kernel/block/blk.hpp"
#include "kernel/crypto/kargon.hpp"
#include "kernel/crypto/krypto.hpp"
#include "kernel/serial.hpp"
#include "lib/crypto/sha256.hpp"
#include "tests/host/fake/arena.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

u32 word(const std::vector<uint8_t>& img, size_t off) {
    u32 v;
    std::memcpy(&v, img.data() + off, 4);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t header = 4096;
    if (size > header + 4 * 512) return -1;
    static fake::Arena arena{32 * 1024 * 1024};
    static fake::Kdata k;
    static bool booted = false;
    fake::reset();
    fake::m().kdata = k.kd();
    serial::state_reset();
    if (!booted) {
        fake::boot_memory(arena, k.kd());
        booted = true;
    }
    std::vector<uint8_t> img(header + 4 * 512, 0);
    std::memcpy(img.data(), data, size);
    // Derivations cost what the slot asks for: keep them small here.
    for (size_t i = 0; i < 8; ++i) {
        size_t s = 0x100 + 256 * i;
        if (word(img, s) != 0 && (word(img, s + 4) > 2 || word(img, s + 8) > 256 || word(img, s + 12) > 8))
            return -1;
    }
    blk::ram_init(k.kd(), reinterpret_cast<u64>(img.data()), img.size() / 512);
    kargon::init(k.kd());
    krypto::init(k.kd());
    krypto::header_read(k.kd(), blk::DEV_RAM);
    if (size > 0 && (data[0] & 1)) {
        std::memset(img.data() + 0x30, 0, 32);
        u8 d[32];
        sha256::hash(img.data(), header, d);
        std::memcpy(img.data() + 0x30, d, 32);
    }
    const char pw[] = "fuzz";
    krypto::unlock(k.kd(), blk::DEV_RAM, reinterpret_cast<u64>(pw), 4);
    krypto::slots_used(k.kd());
    return 0;
}
