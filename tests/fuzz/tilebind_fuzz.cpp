// A key-binding text as a user's tiling.conf or a program hands it over:
// parsed into the table, every entry read back and looked up.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernel/lib/layout.hpp"
#include "kernel/tile/tile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::vector<u8> kdata(layout::KDATA_SIZE);
    Kd kd = reinterpret_cast<u64>(kdata.data());
    std::vector<u8> text(data, data + size);
    u64 n = tile::bind_parse(kd, reinterpret_cast<u64>(text.data()), text.size());
    if (n > tile::BINDS || n != tile::bind_count(kd)) __builtin_trap();
    for (u64 i = 0; i < n; ++i) {
        u64 a = tile::bind_action(kd, i);
        if (tile::bind_key(kd, i) == 0 || a == 0 || a > 33 || a == 31 || tile::bind_mods(kd, i) > 7) __builtin_trap();
        u64 first = tile::bind_lookup(kd, tile::bind_key(kd, i), tile::bind_mods(kd, i));
        if (first == 0) __builtin_trap();
        const char* name = reinterpret_cast<const char*>(tile::bind_name(kd, i));
        if (name[31] != 0) __builtin_trap();
    }
    return 0;
}
