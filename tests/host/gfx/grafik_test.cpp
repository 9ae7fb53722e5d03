/*
 * Tests the graphics report and the adapter search against the fake PCI bus and fake kernel data.
 * Devices are added with their BARs, pci::scan records them, and grafik::bericht writes its
 * findings as text to COM1, which the fixture reads back. The adapter test goes through
 * vmode::find_card instead. It checks which BARs the search takes, that the PCI command word of a
 * card it passes over is still changed, and that EDID probing gives up without an MMIO BAR.
 */
#include <gtest/gtest.h>

#include <string>

#include "kernel/bus/pci.hpp"
#include "kernel/gfx/fb.hpp"
#include "kernel/gfx/grafik.hpp"
#include "kernel/gfx/vmode.hpp"
#include "kernel/serial.hpp"
#include "tests/host/fake/kdata.hpp"
#include "tests/host/fake/pci_fake.hpp"

namespace {

class Grafik : public ::testing::Test {
   protected:
    fake::Kdata k;
    u64 kd() { return k.kd(); }
    void SetUp() override {
        // Clears the fake machine and the serial state, so each test reads only its own COM1
        // output.
        fake::reset();
        serial::state_reset();
    }
    std::string out() { return fake::m().com1.sent; }
};

}  // namespace

TEST_F(Grafik, VendorsAndTheWord) {
    const char* cmd = "nografik";
    EXPECT_TRUE(grafik::wanted(reinterpret_cast<u64>(cmd)));
    EXPECT_FALSE(grafik::wanted(0));
    struct Case {
        u64 vendor;
        const char* name;
    } cases[] = {{0x8086, "Intel"},  {0x1002, "AMD"},    {0x1022, "AMD"},     {0x10DE, "NVIDIA"},
                 {0x1234, "QEMU/Bochs-VBE"}, {0x15AD, "VMware"}, {0x1AF4, "virtio"}, {0x1B36, "virtio"},
                 {0x5333, "unbekannt"}};
    // Two IDs each name AMD and virtio, and 0x5333 is not in the table, so it reads as unbekannt.
    for (const Case& c : cases) EXPECT_STREQ(grafik::hersteller_name(grafik::hersteller_von(c.vendor)), c.name);
}

TEST_F(Grafik, ReportOfADisplayFunctionAndAFirmwareFramebuffer) {
    fake::pci_add(fake::pci_bdf(0, 2, 0), 0x1234, 0x1111, 3, 0, 0)
        .mem_bar(0, 0xFD000000, 0x1000000, false, true)
        .mem_bar(2, 0xFEBF0000, 0x1000)
        .io_bar(4, 0xC000, 32);
    pci::scan(kd());
    fb::State& s = fb::st(kd());
    // A firmware framebuffer at 0xE0000000 lies outside all three BARs. Panel and image are both
    // 1024x768, so the report says gezogen=NEIN.
    s.ready = 1, s.source = 1, s.phys = 0xE0000000, s.bytes = 4096 * 768, s.bpp = 32;
    s.width = s.panel_w = 1024, s.height = s.panel_h = 768, s.pitch = s.panel_pitch = 4096, s.saturation = 100;
    grafik::bericht(kd());
    std::string o = out();
    for (const char* want : {"grafik: gpu anzahl=1\n",
                             "grafik: gpu bdf=00:02.0  id=1234:1111  herst=QEMU/Bochs-VBE  klasse=03:00:00  rev=00\n",
                             "grafik: gpu bar0=0xfd000000  gross=16 MiB  (speich, 32, vorlad)\n",
                             "grafik: gpu bar2=0xfebf0000  gross=4 KiB  (speich, 32)\n",
                             "grafik: gpu bar4=0xc000  gross=32 Oktett  (tor)\n",
                             "grafik: quelle multiboot (der Lader, UEFI-GOP oder VESA)  phys=0xe0000000",
                             "grafik: weg tafel=1024x768  bild=1024x768  gezogen=NEIN  pitch=4096/4096\n",
                             "grafik: bildspeicher in KEINEM bar der gpu (Firmware)\n"})
        EXPECT_NE(o.find(want), std::string::npos) << want << "\n" << o;
}

TEST_F(Grafik, AdapterSearchSetsMemorySpaceAndSkipsIoBars) {
    // Device 2 offers its BAR 0 as I/O: passed over, yet its memory bit is set.
    fake::pci_add(fake::pci_bdf(0, 2, 0), 0x1234, 0x1111, 3, 0, 0).io_bar(0, 0xC000, 32);
    fake::pci_add(fake::pci_bdf(0, 3, 0), 0x1234, 0x1111, 3, 0, 0)
        .mem_bar(0, 0xFD000000, 0x1000000, false, true)
        .io_bar(2, 0xC100, 32);
    EXPECT_EQ(vmode::find_card(kd()), 1u);
    EXPECT_EQ(vmode::st(kd()).card_dev, 3u);
    EXPECT_EQ(vmode::st(kd()).fb_bar, 0xFD000000u);
    EXPECT_EQ(vmode::st(kd()).mmio_bar, 0u);
    // Offset 4 is the PCI command register, and bit 1 is its memory-space enable.
    EXPECT_NE(fake::pci().fns[fake::pci_bdf(0, 2, 0)].get32(4) & 2, 0u);
    EXPECT_EQ(fb::find_lfb(), 0xFD000000u);
    vmode::edid_probe(kd());
    // BAR 2 of the chosen card is I/O, so mmio_bar stays 0 and EDID probing stops with
    // EDID_NO_BAR.
    EXPECT_EQ(vmode::edid_why(kd()), vmode::EDID_NO_BAR);
}
