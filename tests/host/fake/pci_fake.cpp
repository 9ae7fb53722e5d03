/*
 * Emulates PCI configuration mechanism 1 for the host tests, in one static PciSpace that
 * pci_port_out and pci_port_in reach. A dword write to 0xCF8 latches the address, and accesses to
 * 0xCFC..0xCFF then reach the function it names. Tests build functions with pci_add and the
 * chained builder methods, which preset the register values and their writable and
 * write-one-to-clear masks. Data writes are logged even when no function answers. pci_reset
 * replaces the whole space, which turns it off again.
 */
#include "tests/host/fake/pci_fake.hpp"

namespace fake {

namespace {

// Width 1 gives 0xFF, width 2 gives 0xFFFF, and any other width is treated as a dword.
u32 lane_mask(int width) { return width == 1 ? 0xFFu : width == 2 ? 0xFFFFu : 0xFFFFFFFFu; }

// Bit 31 is the enable bit; with it clear, no function answers. Bits 8..23 form the key in
// pci_bdf's layout, so address 0x80001810 selects bdf 0x0018 (bus 0, device 3, function 0) at
// register 0x10.
PciFunction* addressed(u32* reg) {
    PciSpace& s = pci();
    if (!(s.address & 0x80000000u)) return nullptr;
    *reg = s.address & 0xFC;
    auto it = s.fns.find(static_cast<u16>((s.address >> 8) & 0xFFFF));
    return it == s.fns.end() ? nullptr : &it->second;
}

}  // namespace

PciSpace& pci() {
    static PciSpace space;
    return space;
}

void pci_reset() { pci() = PciSpace{}; }

void PciFunction::set16(u32 reg, u16 v) {
    // Only bit 1 picks the half, so register 0x02 gives shift 16.
    u32 shift = (reg & 2) * 8;
    u32& d = dw[(reg & 0xFF) / 4];
    d = (d & ~(0xFFFFu << shift)) | static_cast<u32>(v) << shift;
}

void PciFunction::set8(u32 reg, u8 v) {
    u32 shift = (reg & 3) * 8;
    u32& d = dw[(reg & 0xFF) / 4];
    d = (d & ~(0xFFu << shift)) | static_cast<u32>(v) << shift;
}

PciFunction& PciFunction::mem_bar(u32 n, u64 base, u64 size, bool is64, bool prefetch) {
    u32 reg = 0x10 + 4 * n;
    // Size must be a power of two. Size 0x1000 leaves 0xFFFFF000 writable, so writing all ones
    // reads back the size mask with the type bits.
    u64 mask = ~(size - 1);
    set32(reg, static_cast<u32>(base & 0xFFFFFFF0u) | (is64 ? 4u : 0u) | (prefetch ? 8u : 0u));
    writable[reg / 4] = static_cast<u32>(mask & 0xFFFFFFF0u);
    if (is64) {
        set32(reg + 4, static_cast<u32>(base >> 32));
        writable[reg / 4 + 1] = static_cast<u32>(mask >> 32);
    }
    return *this;
}

PciFunction& PciFunction::io_bar(u32 n, u32 base, u32 size, bool decode16) {
    u32 reg = 0x10 + 4 * n;
    set32(reg, (base & ~3u) | 1u);
    // With decode16, the bits above 16 stay zero when sizing.
    u32 mask = ~(size - 1) & ~3u;
    writable[reg / 4] = decode16 ? mask & 0xFFFFu : mask;
    return *this;
}

PciFunction& PciFunction::caps(u8 first, u32 head_reg) {
    // Sets bit 4 of the status register (offset 0x06), which announces a capability list.
    dw[1] |= 0x00100000u;
    set8(head_reg, first);
    return *this;
}

PciFunction& PciFunction::cap(u8 off, u8 id, u8 next) {
    set8(off, id);
    set8(off + 1u, next);
    return *this;
}

PciFunction& PciFunction::irq(u8 line, u8 pin) {
    set8(0x3C, line);
    set8(0x3D, pin);
    return *this;
}

PciFunction& PciFunction::bridge_buses(u8 primary, u8 secondary, u8 subordinate) {
    set8(0x18, primary);
    set8(0x19, secondary);
    set8(0x1A, subordinate);
    return *this;
}

PciFunction& pci_add(u16 bdf, u16 vendor, u16 device, u8 cls, u8 subclass, u8 prog_if, u8 header) {
    PciSpace& s = pci();
    s.on = true;
    // Assigning replaces any function already at this bdf.
    PciFunction& f = s.fns[bdf] = PciFunction{};
    for (u32& w : f.writable) w = 0xFFFFFFFFu;
    // Identity and class are read-only. Only the command half of dword 1 is writable; its status
    // bits in 0xF9000000 clear on one. The header-type byte of dword 3 is read-only, and the BARs
    // stay read-only until mem_bar or io_bar sets their masks.
    f.writable[0] = 0;
    f.writable[1] = 0x0000FFFFu;
    f.clear_on_one[1] = 0xF9000000u;
    f.writable[2] = 0;
    f.writable[3] = 0xFF00FFFFu;
    for (u32 i = 4; i <= 9; ++i) f.writable[i] = 0;
    f.set16(0x00, vendor);
    f.set16(0x02, device);
    f.set8(0x09, prog_if);
    f.set8(0x0A, subclass);
    f.set8(0x0B, cls);
    f.set8(0x0E, header);
    return f;
}

bool pci_port_out(u16 port, u32 v, int width) {
    PciSpace& s = pci();
    if (!s.on) return false;
    // Only a dword access latches the address; narrower accesses to 0xCF8 are not taken.
    if (port == 0xCF8 && width == 4) {
        s.address = v;
        return true;
    }
    if (port < 0xCFC || port > 0xCFF) return false;
    u32 lane = port - 0xCFCu;
    u32 reg = 0;
    PciFunction* f = addressed(&reg);
    s.writes.push_back(
        PciWrite{static_cast<u16>((s.address >> 8) & 0xFFFF), reg + lane, v & lane_mask(width), width});
    if (!f) return true;
    u32 bytes = lane_mask(width) << (lane * 8);
    u32 data = (v & lane_mask(width)) << (lane * 8);
    u32& d = f->dw[reg / 4];
    u32 wm = f->writable[reg / 4] & bytes;
    u32 clear = f->clear_on_one[reg / 4] & bytes & data;
    // Clearing is applied after the write. For example, 0xFFFF written at 0xCFE lands in the
    // status half and clears the 0xF9000000 bits but sets none of them.
    d = ((d & ~wm) | (data & wm)) & ~clear;
    return true;
}

bool pci_port_in(u16 port, int width, u32* out) {
    PciSpace& s = pci();
    if (!s.on) return false;
    if (port == 0xCF8 && width == 4) {
        *out = s.address;
        return true;
    }
    if (port < 0xCFC || port > 0xCFF) return false;
    s.data_reads++;
    u32 lane = port - 0xCFCu;
    u32 reg = 0;
    PciFunction* f = addressed(&reg);
    *out = f ? (f->dw[reg / 4] >> (lane * 8)) & lane_mask(width) : lane_mask(width);
    return true;
}

}  // namespace fake
