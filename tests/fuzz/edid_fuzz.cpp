// The EDID copy as a monitor (or a broken adapter) hands it over: judged,
// its timings scanned, its letters and name read.
#include <cstdint>
#include <cstring>
#include <vector>

#include "kernel/gfx/vmode.hpp"
#include "kernel/lib/layout.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::vector<u8> kdata(layout::KDATA_SIZE);
    Kd kd = reinterpret_cast<u64>(kdata.data());
    vmode::State& s = vmode::st(kd);
    std::memset(s.edid, 0, sizeof s.edid);
    std::memcpy(s.edid, data, size < sizeof s.edid ? size : sizeof s.edid);
    vmode::edid_judge(kd);
    for (u64 i = 0; i < 14; ++i) vmode::model_at(kd, i);
    for (u64 i = 0; i < 4; ++i) vmode::vendor_at(kd, i);
    vmode::dpi_scale(kd, 3840);
    return 0;
}
