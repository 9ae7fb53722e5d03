// HID report descriptors and reports come from any device plugged in: the
// first byte splits the input into a descriptor and reports of up to 64 bytes
// handed to the decoder.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernel/drv/hid/hidin.hpp"
#include "kernel/drv/hid/hidrep.hpp"
#include "kernel/drv/hid/kbd.hpp"
#include "kernel/drv/hid/ps2m.hpp"
#include "kernel/serial.hpp"
#include "tests/fuzz/fuzz_kdata.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 4096) return -1;
    Kd kd = fuzz::fresh_kdata();
    kbd::state_reset();
    ps2m::adopt(kd, 1024, 768);
    size_t dlen = data[0] * 4 % (size - 1);
    const uint8_t* desc = data + 1;
    u64 raw = hidrep::raw_of(kd, 0);
    size_t n = dlen > 1024 ? 1024 : dlen;
    std::memcpy(reinterpret_cast<void*>(raw), desc, n);
    hidrep::parse(kd, 0, raw, n);
    hidin::set_trace(kd, true);
    for (size_t at = 1 + dlen; at < size; at += 64) {
        size_t len = size - at < 64 ? size - at : 64;
        hidin::report(kd, 0, reinterpret_cast<u64>(data + at), len);
        if (len >= 8) hidin::kbd_report_boot(kd, 1, reinterpret_cast<u64>(data + at));
        if (len >= 3) hidin::mouse_report_boot(kd, 1, reinterpret_cast<u64>(data + at), len);
    }
    return 0;
}
