// The r8169 driver against a register-level model of the controller (QEMU
// has no RTL8169/8168/8125): reset, station address, interrupt status,
// PHY and MAC OCP access, and descriptor rings the model reads and writes
// like the DMA engine would. The RTL8139C+ variant also runs against QEMU's
// own rtl8139 model in the boot tests.
#include "kernel/drv/net/r8169.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "tests/host/fake/booted.hpp"
#include "tests/host/fake/kdata.hpp"
#include "tests/host/fake/pci_fake.hpp"

namespace {

using Bytes = std::vector<u8>;
// Descriptor flag bits as the model and the driver use them: OWN set means the chip may use the
// descriptor, EOR on a descriptor makes the next index wrap to 0, and FS and LS are both set on a
// whole received frame; the low 14 bits hold the length.
constexpr u64 OWN = 1u << 31, EOR = 1u << 30, FS = 1u << 29, LS = 1u << 28;

// Reads and writes go through memcpy so any address works, aligned or not.
u32 rd32(u64 a) {
    u32 v;
    std::memcpy(&v, reinterpret_cast<void*>(a), 4);
    return v;
}
void wr32(u64 a, u32 v) { std::memcpy(reinterpret_cast<void*>(a), &v, 4); }

// The controller's registers and its side of the rings.
struct Chip {
    // Variant 1, 2 or 3 (device 0x8139, 0x8168 or 0x8125 in the fixture) picks the
    // interrupt-status offset, the PHY or OCP access register and the kick register.
    u64 variant;
    // Its address is the driver's mmio base; only accesses inside it are served by read and write.
    alignas(16) u8 regs[0x5000] = {};
    u64 mac = 0x563412005452ull;  // 52:54:00:12:34:56
    // Kept outside regs so that a write clears the bits it names instead of storing the value.
    u64 isr = 0;
    // PHY register 1 starts at 0x796D, which the MDIO test reads back.
    std::map<u64, u64> phy{{1, 0x796D}};
    std::map<u64, u64> ocp;
    u64 ocp_addr = 0;
    // The chip's next descriptor in each ring and the number of transmit kicks seen.
    u64 tx_i = 0, rx_i = 0, kicks = 0;
    std::vector<Bytes> sent;

    u64 base() const { return reinterpret_cast<u64>(regs); }
    bool mine(u64 a) const { return a >= base() && a < base() + sizeof regs; }
    u64 get(u64 off, int w) const {
        u64 v = 0;
        std::memcpy(&v, regs + off, static_cast<size_t>(w));
        return v;
    }
    void put(u64 off, int w, u64 v) { std::memcpy(regs + off, &v, static_cast<size_t>(w)); }
    u64 isr_off() const { return variant == 3 ? 0x3C : 0x3E; }
    // Joins two 32-bit registers into a ring address: 0x20 gives the transmit ring, 0xE4 the
    // receive ring.
    u64 ring(u64 lo) const { return get(lo, 4) | get(lo + 4, 4) << 32; }

    bool read(u64 a, int w, u64* v) {
        if (!mine(a)) return false;
        u64 off = a - base();
        // The station address is split across two reads: 0x563412005452 gives 0x12005452 at offset
        // 0 and 0x5634 at offset 4.
        if (off == 0x00 && w == 4)
            *v = mac & 0xFFFFFFFF;
        else if (off == 0x04 && w == 4)
            *v = mac >> 32;
        else if (off == isr_off())
            *v = isr;
        else if (off == 0xB0 && variant == 3)
            *v = ocp[ocp_addr];
        else
            *v = get(off, w);
        return true;
    }
    bool write(u64 a, int w, u64 v) {
        if (!mine(a)) return false;
        u64 off = a - base();
        if (off == 0x37) {
            // Clearing bit 0x10 on store lets a driver that polls for the reset see it done at
            // once; the other bits stay, so bring-up leaves 0x0C.
            put(off, 1, v & ~0x10ull);  // the reset completes at once
        } else if (off == isr_off()) {
            // Writing back the bits it read acknowledges them: writing 0x61 after reading 0x61
            // leaves 0.
            isr &= ~v;
        } else if (off == 0x60 && variant == 2) {
            // Bits 16 to 20 pick the PHY register. Bit 31 set is a write: the value is stored and
            // bit 31 drops to show completion. Clear is a read: reading register 1 puts 0x8001796D
            // back in the register.
            u64 reg = v >> 16 & 0x1F;
            if (v & 0x80000000) {
                phy[reg] = v & 0xFFFF;
                put(off, 4, v & 0x7FFFFFFF);
            } else {
                put(off, 4, 0x80000000 | reg << 16 | phy[reg]);
            }
        } else if (off == 0xB0 && variant == 3) {
            // Bits 15 and up give the OCP address that later reads at 0xB0 return; bit 31 also
            // stores the low 16 bits there.
            ocp_addr = v >> 15 & 0xFFFF;
            if (v & 0x80000000) ocp[ocp_addr] = v & 0xFFFF;
        } else if ((variant == 1 && off == 0xD9 && v == 0x40) ||
                   (variant == 2 && off == 0x38 && w == 1 && v == 0x40) ||
                   (variant == 3 && off == 0x90 && w == 2 && v == 1)) {
            // A kick is counted, not stored, and sends right away, so chip.sent is filled before
            // the driver's send returns.
            ++kicks;
            transmit();
        } else {
            put(off, w, v);
        }
        return true;
    }
    // Sends every descriptor the driver handed over, while the transmitter is on.
    void transmit() {
        // Sends nothing while bit 4 of register 0x37 is clear; with the transmitter off the
        // descriptors stay owned and the ring fills.
        if (!(get(0x37, 1) & 4)) return;
        u64 ring = this->ring(0x20);
        for (;;) {
            u64 d = ring + 16 * tx_i;
            u32 o = rd32(d);
            if (!(o & OWN)) return;
            u64 buf = rd32(d + 8) | static_cast<u64>(rd32(d + 12)) << 32;
            const u8* p = reinterpret_cast<const u8*>(buf);
            // The length comes from the descriptor's low 14 bits; clearing OWN hands the
            // descriptor back.
            sent.emplace_back(p, p + (o & 0x3FFF));
            wr32(d, o & ~static_cast<u32>(OWN));
            tx_i = (o & EOR) ? 0 : tx_i + 1;
        }
    }
    // Writes a received frame (plus a 4-byte CRC) into the next free buffer.
    bool receive(const Bytes& f, u32 extra = 0, u32 without = 0) {
        // Fails when the next receive descriptor is not offered. The stored length counts a 4-byte
        // CRC (60 bytes give 64); extra adds status bits and without removes them, such as LS for
        // a frame split over buffers.
        u64 d = ring(0xE4) + 16 * rx_i;
        u32 o = rd32(d);
        if (!(o & OWN)) return false;
        u64 buf = rd32(d + 8) | static_cast<u64>(rd32(d + 12)) << 32;
        std::memcpy(reinterpret_cast<void*>(buf), f.data(), f.size());
        wr32(d, static_cast<u32>(((o & EOR) | FS | LS | extra | ((f.size() + 4) & 0x3FFF)) & ~without));
        rx_i = (o & EOR) ? 0 : rx_i + 1;
        return true;
    }
};

struct R8169 : ::testing::TestWithParam<u64> {
    fake::Kdata k;
    Kd kd = k.kd();
    fake::Arena arena{16 * 1024 * 1024};
    // Aggregate initialisation sets variant from the test parameter.
    Chip chip{GetParam()};
    void SetUp() override {
        ASSERT_NE(arena.base(), 0u);
        fake::boot_machine(arena, kd);
        // The hooks capture this, so TearDown clears them before the fixture goes away.
        fake::m().dev_read = [this](u64 a, int w, u64* v) { return chip.read(a, w, v); };
        fake::m().dev_write = [this](u64 a, int w, u64 v) { return chip.write(a, w, v); };
        u16 device = GetParam() == 1 ? 0x8139 : GetParam() == 2 ? 0x8168 : 0x8125;
        fake::pci_add(fake::pci_bdf(0, 3, 0), 0x10EC, device, 2, 0, 0).irq(11, 1);
        r8169::Unit& u = r8169::unit(kd, 0);
        u.bdf = fake::pci_bdf(0, 3, 0);
        u.idx = 0;
        u.device_id = device;
        u.variant = GetParam();
        chip.put(0x6C, 1, 0x12);  // PHYstatus: link, 1000 Mb/s
    }
    void TearDown() override {
        fake::m().dev_read = nullptr;
        fake::m().dev_write = nullptr;
    }
    u64 up(bool want_irq = true) { return r8169::bring_up(kd, 0, chip.base(), want_irq, 0); }
    r8169::Unit& u() { return r8169::unit(kd, 0); }
    u64 send(const Bytes& f) { return r8169::tx_frame_on(kd, 0, reinterpret_cast<u64>(f.data()), f.size()); }
};

TEST_P(R8169, BringUpProgramsTheChip) {
    ASSERT_EQ(up(), 1u);
    EXPECT_EQ(u().ready, 1u);
    EXPECT_EQ(r8169::OPS.mac_at_on(kd, 0, 0), 0x52u);
    EXPECT_EQ(r8169::OPS.mac_at_on(kd, 0, 5), 0x56u);
    EXPECT_EQ(r8169::OPS.mac_at_on(kd, 0, 6), 0u);
    // 0x0C is the reset bit cleared by the model plus the 0x08 and 0x04 bits the driver set;
    // transmit needs the 0x04.
    EXPECT_EQ(chip.get(0x37, 1), 0x0Cu);
    EXPECT_EQ(chip.get(0x44, 4), 0xE70Au);
    EXPECT_EQ(chip.get(0x40, 4), 0x3000900u);
    EXPECT_EQ(chip.get(0x50, 1), 0u);
    EXPECT_EQ(chip.get(0xDA, 2), 0x800u);
    EXPECT_EQ(chip.get(0xE0, 2) & 3, GetParam() == 1 ? 3u : 0u);
    EXPECT_EQ(chip.get(0xEC, 1), GetParam() == 1 ? 0u : 0x3Bu);
    EXPECT_EQ(chip.get(GetParam() == 3 ? 0x38 : 0x3C, GetParam() == 3 ? 4 : 2), 0x807Fu);
    // Descriptor 127 carries EOR in both rings.
    EXPECT_EQ(rd32(chip.ring(0xE4) + 16 * 127), 0xC0000800u);
    EXPECT_EQ(rd32(chip.ring(0x20) + 16 * 127), 0x40000000u);
    if (GetParam() == 3) EXPECT_EQ(chip.get(0x34, 1), 1u);
    EXPECT_EQ(r8169::OPS.link_up_on(kd, 0), GetParam() == 1 ? 0u : 1u);
}

TEST_P(R8169, BadStationAddressFails) {
    // All zeros, all ones, and an address whose first byte 0x53 has the group bit set.
    for (u64 mac : {0ull, 0xFFFFFFFFFFFFull, 0x563412005453ull}) {
        chip.mac = mac;
        EXPECT_EQ(up(), 0u) << std::hex << mac;
        EXPECT_EQ(u().mmio, 0u);
    }
}

TEST_P(R8169, ReceiveLengthsAndOwnership) {
    ASSERT_EQ(up(), 1u);
    u64 frame = 0, token = 0;
    // Nothing arrived, so descriptor 0 still carries OWN and nothing is taken.
    EXPECT_EQ(r8169::rx_take_on(kd, 0, &frame, &token), 0u);  // OWN still set
    Bytes f(60, 0xAB);
    ASSERT_TRUE(chip.receive(f));
    EXPECT_EQ(r8169::OPS.poll_on(kd, 0), 1u);
    // The chip wrote 64 bytes; the driver leaves out the 4 CRC bytes.
    EXPECT_EQ(r8169::rx_take_on(kd, 0, &frame, &token), 60u);
    EXPECT_EQ(token, 0u);
    EXPECT_EQ(reinterpret_cast<u8*>(frame)[59], 0xAB);
    // The buffer stays the driver's until it is recycled.
    u64 d0 = chip.ring(0xE4);
    EXPECT_EQ(rd32(d0) & OWN, 0u);
    r8169::rx_recycle_on(kd, 0, token);
    // Recycling gives the descriptor back with OWN and the 2048-byte size, without EOR since it is
    // descriptor 0.
    EXPECT_EQ(rd32(d0), 0x80000800u);
    // Length 4 (CRC only), a frame split over buffers and an error all count.
    chip.receive(Bytes{});
    EXPECT_EQ(r8169::rx_take_on(kd, 0, &frame, &token), 0u);
    chip.receive(Bytes(64), 0, static_cast<u32>(LS));
    EXPECT_EQ(r8169::rx_take_on(kd, 0, &frame, &token), 0u);
    // Saved before the receive so it names the descriptor that will carry error bit 21.
    u64 d = chip.ring(0xE4) + 16 * chip.rx_i;
    chip.receive(Bytes(64), 1u << 21);
    EXPECT_EQ(r8169::rx_take_on(kd, 0, &frame, &token), 0u);
    EXPECT_EQ(u().rx_errors, 3u);
    EXPECT_EQ(rd32(d) & OWN, OWN);  // handed straight back
    EXPECT_EQ(u().rx_frames, 1u);
    EXPECT_EQ(u().rx_octets, 60u);
}

TEST_P(R8169, TransmitPadsKicksAndFillsTheRing) {
    ASSERT_EQ(up(), 1u);
    Bytes small(20, 0x11);
    ASSERT_EQ(send(small), 1u);
    ASSERT_EQ(chip.sent.size(), 1u);
    // A 20-byte frame goes out padded with zeros to 60, while tx_octets counts only the 20 given.
    ASSERT_EQ(chip.sent[0].size(), 60u);
    EXPECT_EQ(chip.sent[0][19], 0x11);
    EXPECT_EQ(chip.sent[0][20], 0);
    EXPECT_EQ(u().tx_octets, 20u);
    EXPECT_EQ(send(Bytes(2049)), 0u);
    EXPECT_EQ(u().oversize, 1u);
    EXPECT_EQ(send(Bytes(2048, 1)), 1u);
    EXPECT_EQ(chip.sent.back().size(), 2048u);
    // With the transmitter stopped the ring fills: 127 fit, then drops.
    chip.put(0x37, 1, 0x08);
    u64 fit = 0;
    for (int i = 0; i < 130; ++i) fit += send(Bytes(64, 2));
    EXPECT_EQ(fit, 127u);
    EXPECT_EQ(u().tx_drops, 3u);
    EXPECT_EQ(r8169::tx_room_on(kd, 0), 0u);
    // Turning the transmitter on and draining by hand frees the whole ring again.
    chip.put(0x37, 1, 0x0C);
    chip.transmit();
    EXPECT_EQ(r8169::tx_room_on(kd, 0), 127u);
}

TEST_P(R8169, SelfTestOnAHealthyUnit) {
    ASSERT_EQ(up(), 1u);
    std::string& out = fake::m().com1.sent;
    out.clear();
    r8169::selftest_on(kd, 0);
    // The self-test writes its counts to COM1 and leaves tx_frames, register 0x37 and the ring as
    // it found them.
    EXPECT_NE(out.find("r8169: self fit=127 drop=9 over=1 "), std::string::npos) << out;
    EXPECT_NE(out.find(" slots=128\n"), std::string::npos);
    EXPECT_EQ(u().tx_frames, 0u);
    EXPECT_EQ(chip.get(0x37, 1), 0x0Cu);
    EXPECT_EQ(r8169::tx_room_on(kd, 0), 127u);
}

TEST_P(R8169, InterruptAcknowledgesWhatItSaw) {
    ASSERT_EQ(up(), 1u);
    chip.isr = 0x61;  // receive OK, link change, FIFO overflow
    r8169::OPS.irq_on(kd, 0);
    EXPECT_EQ(chip.isr, 0u);
    EXPECT_EQ(u().irqs, 1u);
    EXPECT_EQ(u().rx_overflows, 1u);
    u64 changes = u().link_changes;
    // The PHY status is still the 0x12 set in SetUp, so no change is counted.
    r8169::read_link(kd, 0);
    EXPECT_EQ(u().link_changes, changes);  // unchanged link: no count
}

INSTANTIATE_TEST_SUITE_P(Variants, R8169, ::testing::Values(1u, 2u, 3u));

TEST(R8169Phy, MdioOnVariantTwo) {
    fake::Kdata k;
    // No machine is booted here; unit 1 gets its mmio and variant directly, with no bring-up.
    fake::reset();
    fake::m().kdata = k.kd();
    Chip chip{2};
    fake::m().dev_read = [&](u64 a, int w, u64* v) { return chip.read(a, w, v); };
    fake::m().dev_write = [&](u64 a, int w, u64 v) { return chip.write(a, w, v); };
    r8169::Unit& u = r8169::unit(k.kd(), 1);
    u.mmio = chip.base();
    u.variant = 2;
    EXPECT_EQ(r8169::mdio_read(k.kd(), 1, 1), 0x796Du);
    EXPECT_TRUE(r8169::mdio_write(k.kd(), 1, 4, 0x1E1));
    EXPECT_EQ(chip.phy[4], 0x1E1u);
    u.variant = 3;
    // With variant 3 the same unit reads 0xFFFFFFFF and refuses the write.
    EXPECT_EQ(r8169::mdio_read(k.kd(), 1, 1), 0xFFFFFFFFu);
    EXPECT_FALSE(r8169::mdio_write(k.kd(), 1, 4, 0));
    fake::m().dev_read = nullptr;
    fake::m().dev_write = nullptr;
}

}  // namespace
