// A PCI configuration space for the host tests: functions addressed by
// bus/device/function, 256 bytes each, answering configuration mechanism 1
// at ports 0xCF8 and 0xCFC..0xCFF with byte, word and dword accesses. Each
// dword has a mask of writable bits and a mask of write-one-to-clear bits,
// so BAR sizing (all ones written, the size mask read back) and status
// registers behave as on hardware. Off (no port is taken) until a function
// is added.
#pragma once
#include <map>
#include <vector>

#include "kernel/lib/types.hpp"

namespace fake {

struct PciFunction {
    u32 dw[64] = {};
    u32 writable[64] = {};
    u32 clear_on_one[64] = {};

    u32 get32(u32 reg) const { return dw[(reg & 0xFF) / 4]; }
    u8 get8(u32 reg) const { return static_cast<u8>(get32(reg) >> ((reg & 3) * 8)); }
    void set32(u32 reg, u32 v) { dw[(reg & 0xFF) / 4] = v; }
    void set16(u32 reg, u16 v);
    void set8(u32 reg, u8 v);

    // Memory BAR n of the given size (a power of two) at base; a 64-bit BAR
    // also takes register n + 1.
    PciFunction& mem_bar(u32 n, u64 base, u64 size, bool is64 = false, bool prefetch = false);
    // I/O BAR n; decode16 models a device that answers only 16 address bits.
    PciFunction& io_bar(u32 n, u32 base, u32 size, bool decode16 = false);
    // Capability list: the status bit, the list head at head_reg, and entries
    // of (offset, id, next).
    PciFunction& caps(u8 first, u32 head_reg = 0x34);
    PciFunction& cap(u8 off, u8 id, u8 next);
    PciFunction& irq(u8 line, u8 pin);
    PciFunction& bridge_buses(u8 primary, u8 secondary, u8 subordinate);
};

struct PciWrite {
    u16 bdf;
    u32 reg;
    u32 value;
    int width;
};

struct PciSpace {
    bool on = false;
    u32 address = 0;
    std::map<u16, PciFunction> fns;
    std::vector<PciWrite> writes;  // configuration writes in order
    u64 data_reads = 0;
};

PciSpace& pci();
void pci_reset();
constexpr u16 pci_bdf(u32 bus, u32 dev, u32 fn) {
    return static_cast<u16>((bus & 0xFF) << 8 | (dev & 0x1F) << 3 | (fn & 7));
}
// Adds a function with its identity and header type; writable defaults:
// command register yes, status write-one-to-clear, identity and BARs no,
// the rest of the header yes.
PciFunction& pci_add(u16 bdf, u16 vendor, u16 device, u8 cls, u8 subclass, u8 prog_if, u8 header = 0);

// Hooks for the fake machine's ports; true when the access was taken.
bool pci_port_out(u16 port, u32 v, int width);
bool pci_port_in(u16 port, int width, u32* out);

}  // namespace fake
