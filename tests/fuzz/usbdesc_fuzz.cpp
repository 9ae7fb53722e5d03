// Configuration descriptors come from whatever device is plugged in: the
// interface choice, the endpoint pick-up and the found-list triple must
// read nothing outside what the device sent. The first byte sets the
// no-HID, no-mass-storage and generic-HID flags and the device speed.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kernel/usb/usb.hpp"
#include "tests/fuzz/fuzz_kdata.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1024) return -1;
    Kd kd = fuzz::fresh_kdata();
    usb::Globals& g = usb::gl(kd);
    g.no_hid = data[0] & 1;
    g.no_msc = data[0] >> 1 & 1;
    g.hidgen = data[0] >> 2 & 1;
    usb::dev(kd, 1).speed = data[0] >> 3 & 7;
    std::vector<uint8_t> desc(data + 1, data + size);
    u64 at = reinterpret_cast<u64>(desc.data());
    usb::best_rang(kd, at, desc.size());
    usb::parse(kd, 1, at, desc.size());
    usb::found_new(kd, 1, 0, 3);
    usb::first_iface(kd, 0, at, desc.size());
    const usb::Dev& r = usb::dev(kd, 1);
    usb::interval_of(r.speed, r.int_interval);
    if (r.report_len > usb::REPORT_BYTES) __builtin_trap();
    if (r.driver > usb::DRV_HUB) __builtin_trap();
    return 0;
}
