/*
 * Checks how the kernel's network-card layer picks a driver for each PCI id and records why it
 * rejects the rest. It also checks how probing fills card slots and units, and what the inventory,
 * card list and demonstration table print on the serial port. Each test adds fake PCI functions,
 * runs pci::scan and then asks netdev. The unsupported list is already filled after the scan
 * alone, without probe. Text is read back from the fake COM1 buffer, which scan() empties so that
 * scan output never reaches the expected strings.
 */
#include "kernel/net/netdev.hpp"

#include <gtest/gtest.h>

#include <string>

#include "kernel/bus/pci.hpp"
#include "kernel/serial.hpp"
#include "tests/host/fake/kdata.hpp"
#include "tests/host/fake/pci_fake.hpp"

namespace {

using fake::pci_add;
using fake::pci_bdf;

// Each test gets fresh fake kernel data, cleared fakes and a reset serial state, so PCI devices
// and sent text never carry over between tests.
struct NetDev : ::testing::Test {
    fake::Kdata k;
    Kd kd = k.kd();
    void SetUp() override {
        fake::reset();
        fake::m().kdata = kd;
        serial::state_reset();
    }
    std::string& sent() { return fake::m().com1.sent; }
    // A network-class function at device dev of bus 0.
    void card(u32 dev, u16 vendor, u16 device, u8 rev = 0, u8 subclass = 0) {
        // Offset 8 of PCI configuration space is the revision ID, which driver_for weighs for some
        // ids. In the first table, 10EC:8139 picks a driver at rev 0x20 and gets reason 4 at rev
        // 0x10.
        pci_add(pci_bdf(0, dev, 0), vendor, device, 2, subclass, 0).set8(8, rev);
    }
    void scan() {
        pci::scan(kd);
        sent().clear();
    }
};

TEST_F(NetDev, DriverChoice) {
    struct Case {
        u16 vendor, device;
        u8 rev;
        u64 kind, reason;
    } cases[] = {
        {0x1AF4, 0x1000, 0, netdev::KIND_VIRTIO, 0},
        {0x1AF4, 0x1041, 1, netdev::KIND_VIRTIO, 0},
        {0x1AF4, 0x1042, 0, netdev::KIND_NONE, 0},
        {0x8086, 0x100E, 3, netdev::KIND_E1000, 0},
        {0x8086, 0x10D3, 0, netdev::KIND_E1000, 0},
        {0x8086, 0x15B7, 0, netdev::KIND_I219, 0},
        {0x8086, 0x15F3, 0, netdev::KIND_NONE, 1},
        {0x8086, 0x1533, 0, netdev::KIND_NONE, 2},
        {0x8086, 0x2723, 0, netdev::KIND_NONE, 3},
        {0x8086, 0x0D4C, 0, netdev::KIND_NONE, 6},  // an I219 id the driver does not list
        {0x8086, 0x1209, 0, netdev::KIND_NONE, 0},
        {0x10EC, 0x8139, 0x20, netdev::KIND_R8169, 0},
        {0x10EC, 0x8139, 0x10, netdev::KIND_NONE, 4},
        {0x10EC, 0x8125, 0, netdev::KIND_R8169, 0},
        {0x10EC, 0xC822, 0, netdev::KIND_NONE, 3},
        {0x10EC, 0x8029, 0, netdev::KIND_NONE, 5},
        {0x168C, 0x0042, 0, netdev::KIND_NONE, 3},
        {0x15AD, 0x07B0, 0, netdev::KIND_NONE, 5},
        {0x1234, 0x5678, 0, netdev::KIND_NONE, 0},
    };
    // The expected reason is compared only when no driver is chosen. Ids with no known reason,
    // such as 1234:5678, give reason 0.
    for (const auto& c : cases) {
        EXPECT_EQ(netdev::driver_for(c.vendor, c.device, c.rev), c.kind)
            << std::hex << c.vendor << ":" << c.device;
        if (c.kind == netdev::KIND_NONE)
            EXPECT_EQ(netdev::reason_for(c.vendor, c.device, c.rev), c.reason) << std::hex << c.device;
    }
}

TEST_F(NetDev, ProbeSlotsUnitsAndUnsupported) {
    card(3, 0x1AF4, 0x1000);
    card(4, 0x1AF4, 0x1041);
    card(5, 0x1AF4, 0x1000);  // third virtio: passed over
    card(6, 0x8086, 0x100E);
    card(7, 0x8086, 0x15B7);            // I219: the e1000 driver's unit 1
    card(8, 0x8086, 0x10D3);            // a third of the family: passed over
    card(9, 0x10EC, 0x8139, 0x10);      // unsupported, reason 4
    card(10, 0x8086, 0x1234, 0, 0x80);  // not Ethernet: in no list
    scan();
    netdev::probe(kd);
    struct Slot {
        u64 kind, unit;
    } want[] = {{1, 0}, {1, 1}, {2, 0}, {4, 1}};
    for (u64 c = 0; c < 4; ++c) {
        EXPECT_EQ(netdev::kind_on(kd, c), want[c].kind) << c;
        EXPECT_EQ(netdev::unit_of(kd, c), want[c].unit) << c;
    }
    // Slot 4 is empty and slot 8 lies past the filled slots. Both read kind 0, an unused slot's
    // index reads 32, and the RX take and byte 6 of a MAC read 0.
    EXPECT_EQ(netdev::kind_on(kd, 4), 0u);
    EXPECT_EQ(netdev::kind_on(kd, 8), 0u);
    EXPECT_EQ(netdev::idx_on(kd, 5), 32u);
    u64 f = 0, t = 0;
    EXPECT_EQ(netdev::rx_take_on(kd, 6, &f, &t), 0u);
    EXPECT_EQ(netdev::mac_at_on(kd, 0, 6), 0u);
    // Only the 8139 card at rev 0x10 is listed as unsupported. The subclass 0x80 card is neither
    // driven nor listed.
    ASSERT_EQ(netdev::unsupported_count(kd), 1u);
    EXPECT_EQ(netdev::unsupported_device(kd, 0), 0x8139u);
    EXPECT_EQ(netdev::unsupported_reason(kd, 0), 4u);
    // Only slot 0 gets an interrupt vector, 0x2D, which appears as vec=45 in the card list. Slot 1
    // has no vector and reads as polled, while the empty slot 5 does not.
    EXPECT_EQ(netdev::vector_for(0), 0x2Du);
    EXPECT_EQ(netdev::vector_for(1), 0u);
    EXPECT_FALSE(netdev::polled_on(kd, 0));
    EXPECT_TRUE(netdev::polled_on(kd, 1));
    EXPECT_FALSE(netdev::polled_on(kd, 5));

    netdev::print_inventory(kd);
    EXPECT_NE(sent().find("netdev: bestand 00:0a.0 8086:1234 Intel -> kein Treiber (kein Ethernet-Port)\n"),
              std::string::npos);
    // The count of 6 with a driver includes the two cards passed over for lack of a slot. The 2
    // without are the rev 0x10 card and the non-Ethernet one.
    EXPECT_NE(sent().find("netdev: bestand 8 geraete, 6 mit treiber, 2 ohne\n"), std::string::npos) << sent();
}

TEST_F(NetDev, SeventeenUnsupportedKeepSixteen) {
    // The 17 cards get devices 0x1601 through 0x1611. Only the first 16 are kept in the
    // unsupported list, and the scan alone records them.
    for (u32 d = 1; d <= 17; ++d) card(d, 0x14E4, static_cast<u16>(0x1600 + d));
    scan();
    EXPECT_EQ(netdev::unsupported_count(kd), 16u);
}

TEST_F(NetDev, CardListTexts) {
    card(3, 0x8086, 0x15F3);
    card(4, 0x1AF4, 0x1000);
    scan();
    netdev::print_cards(kd);
    EXPECT_EQ(
        sent(),
        "netdev: c0=virtio-net bdf=0x20  vec=45\n"
        "netdev: no driver for 0x8086:0x15f3  igc silicon, advanced descriptors -- eigener Treiber noetig,"
        " e1000 passt NICHT  [I225-V (2,5G)]\n");
    sent().clear();
    // Given kind 7 and reason 6, the two calls together send only "none".
    netdev::print_kind(7);
    netdev::print_reason(6);
    EXPECT_EQ(sent(), "none");
}

TEST_F(NetDev, DemonstrationTable) {
    netdev::print_table(kd);
    u64 lines = 0;
    for (char c : sent()) lines += c == '\n';
    // The table prints 32 lines, and four of them are checked word for word.
    EXPECT_EQ(lines, 32u);
    for (const char* l : {
             "netdev: tab 0x8086:0x15b7 rev=0x0 -> i219  [I219-LM (1G)]\n",
             "netdev: tab 0x10ec:0x8125 rev=0x0 -> r8169 (8125/8126, Quelle, NICHT gemessen)  [RTL8125 (2,5 "
             "GBit)]\n",
             "netdev: tab 0x10ec:0x8168 rev=0x0 -> r8169 (8169/8168, Datenblatt)  [RTL8111/8168/8411]\n",
             "netdev: tab 0x1969:0xe0b1 rev=0x0 -> none  other vendor, no driver -- kein Treiber in diesem "
             "Kern"
             "  [Killer E2500 (1G)]\n",
         })
        EXPECT_NE(sent().find(l), std::string::npos) << l;
}

}  // namespace
