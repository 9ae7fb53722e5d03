// A whole enumeration on the register-level xHCI controller of the host
// tests, with the device's descriptors taken from the input: the device
// descriptor (first 18 bytes), the configuration descriptor and, with
// "hidgen", a report descriptor, as a device would send them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "kernel/bus/pci.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/usb/usb.hpp"
#include "tests/fuzz/fuzz_kdata.hpp"
#include "tests/host/drv/usb/xhci_fake.hpp"
#include "tests/host/fake/arena.hpp"
#include "tests/host/fake/pci_fake.hpp"

namespace {

// A device answering with the input's bytes; class requests succeed.
struct FuzzDevice : xfake::Device {
    std::vector<u8> report_desc;
    xfake::Answer control(const xfake::Setup& s, u64 buf) override {
        if (s.type == 0x81 && s.req == 6) {
            u64 n = std::min<u64>(s.length, report_desc.size());
            std::memcpy(reinterpret_cast<void*>(buf), report_desc.data(), n);
            return {n < s.length ? 13u : 1u, n};
        }
        return xfake::Device::control(s, buf);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 20 || size > 2048) return -1;
    static fake::Arena arena(16 * 1024 * 1024);
    Kd kd = fuzz::fresh_kdata();
    fake::boot_memory(arena, kd);
    fake::pci_reset();
    fake::pci_add(fake::pci_bdf(0, 4, 0), 0x1B36, 0x000D, 0x0C, 0x03, 0x30).mem_bar(0, xfake::BAR0, xfake::BAR_SIZE);
    pci::scan(kd);
    kstate::set(kd, layout::APIC_STATE + 7 * 8, 1000000);  // a 1 MHz TSC keeps the port waits short
    xfake::Controller hc;
    fake::m().dev_read = [&hc](u64 a, int, u64* out) {
        return a >= xfake::REGS && a < xfake::REGS + xfake::BAR_SIZE && hc.read(a - xfake::REGS, out);
    };
    fake::m().dev_write = [&hc](u64 a, int, u64 v) {
        return a >= xfake::REGS && a < xfake::REGS + xfake::BAR_SIZE && hc.write(a - xfake::REGS, v);
    };
    auto d = std::make_shared<FuzzDevice>();
    d->speed = 1 + data[0] % 4;
    usb::gl(kd).hidgen = data[1] & 1;
    d->dev_desc.assign(data + 2, data + 20);
    size_t cfg_len = size > 20 ? (data[1] >> 1) * 4 % (size - 20 + 1) : 0;
    d->cfg_desc.assign(data + 20, data + 20 + cfg_len);
    d->report_desc.assign(data + 20 + cfg_len, data + size);
    hc.plug(1, d);
    usb::versuch(kd, 0, 0);
    fake::m().dev_read = nullptr;
    fake::m().dev_write = nullptr;
    if (usb::count(kd) > usb::DEVS) __builtin_trap();
    return 0;
}
