// The namespace store: PkgLength, NameString resolution with the upward
// search, node and heap capacity, printing of paths; the route table and
// the interrupts of resource templates.
#include "kernel/acpi/amlns.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "kernel/acpi/aml.hpp"
#include "kernel/bus/pci.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/modewords.hpp"
#include "tests/host/acpi/firmware.hpp"

namespace {

// Packs the four characters little-endian, the first in the lowest byte, which is the segment form
// add takes; "_SB_" gives 0x5F42535F. The NUL in the fifth slot is ignored.
constexpr u64 seg(const char (&s)[5]) {
    return u64(u8(s[0])) | u64(u8(s[1])) << 8 | u64(u8(s[2])) << 16 | u64(u8(s[3])) << 24;
}

// Bytes placed in the arena heap, where the AML layer may read them.
u64 bytes(fw::Aml& a, const std::vector<u8>& b) {
    // The copy goes straight to the address heap_alloc returns, because arena addresses are host
    // pointers here.
    u64 at = amlns::heap_alloc(a.kd(), b.size());
    std::memcpy(reinterpret_cast<void*>(at), b.data(), b.size());
    return at;
}

TEST(AmlNs, PkgLength) {
    fw::Aml a;
    // The top two bits of the first byte count the bytes that follow. 0x3F has none and is 63.
    // 0x41 0x02 is 0x1 plus 0x02 << 4, which is 0x21. 0x8F 0x34 0x12 is 0xF + (0x34 << 4) + (0x12
    // << 12), which is 0x1234F. used is how far end must move.
    struct Case {
        std::vector<u8> enc;
        u64 len, used;
    } cases[] = {{{0x3F}, 63, 1}, {{0x41, 0x02}, 0x21, 2}, {{0x8F, 0x34, 0x12}, 0x1234F, 3}};
    for (const Case& c : cases) {
        u64 at = bytes(a, c.enc), end = 0;
        EXPECT_EQ(amlns::pkglen(a.kd(), at, &end), c.len);
        EXPECT_EQ(end, at + c.used);
    }
}

// There are two XXXX nodes, one at the root and one under PCI0, so the checks can tell which one
// the upward search meets first.
TEST(AmlNs, NamesResolveWithTheUpwardSearch) {
    fw::Aml a;
    u64 k = a.kd();
    u64 sb = amlns::add(k, 0, seg("_SB_"), amlns::K_SCOPE, amlns::CAPACITY);
    u64 pci = amlns::add(k, sb, seg("PCI0"), amlns::K_DEVICE, amlns::CAPACITY);
    u64 lpc = amlns::add(k, pci, seg("LPCB"), amlns::K_DEVICE, amlns::CAPACITY);
    u64 top_x = amlns::add(k, 0, seg("XXXX"), amlns::K_NAME, amlns::CAPACITY);
    u64 pci_x = amlns::add(k, pci, seg("XXXX"), amlns::K_NAME, amlns::CAPACITY);
    u64 end = 0;
    auto walk = [&](u64 scope, std::vector<u8> name) {
        u64 at = bytes(a, name);
        u64 n = amlns::walk(k, scope, at, &end);
        // Every walk, found or not, must consume the whole name so parsing can go on after it.
        EXPECT_EQ(end, at + name.size());
        return n;
    };
    EXPECT_EQ(walk(lpc, {'\\', 0}), 0u);
    // A parent prefix at the root stays at the root.
    EXPECT_EQ(walk(0, {'^', 0}), 0u);
    EXPECT_EQ(walk(lpc, {'X', 'X', 'X', 'X'}), pci_x);  // nearest ancestor
    EXPECT_EQ(walk(sb, {'X', 'X', 'X', 'X'}), top_x);
    EXPECT_EQ(walk(lpc, {'^', 'L', 'P', 'C', 'B'}), lpc);
    EXPECT_EQ(walk(lpc, {'^', 'X', 'X', 'X', 'Y'}), amlns::NONE);  // anchored: no search
    // 0x2E opens a two-segment name. PCI0 is not under LPCB, so it is met at _SB_ on the way up.
    EXPECT_EQ(walk(lpc, {0x2E, 'P', 'C', 'I', '0', 'L', 'P', 'C', 'B'}), lpc);  // first segment searched up
    // 0x2F opens a multi-segment name, and a count byte of 0 names the scope itself.
    EXPECT_EQ(walk(lpc, {0x2F, 0}), lpc);
    EXPECT_EQ(walk(lpc, {'\\', 0x2F, 3, '_', 'S', 'B', '_', 'P', 'C', 'I', '0', 'N', 'O', 'P', 'E'}), amlns::NONE);

    std::vector<u8> path = {'\\', 0x2F, 3, 'A', 'A', 'A', 'A', 'B', 'B', 'B', 'B', 'C', 'C', 'C', 'C'};
    u64 at = bytes(a, path);
    u64 before = amlns::nodes(k);
    // No segment exists yet, so walk_create adds AAAA and BBBB as scopes and CCCC with the kind
    // asked for.
    u64 n = amlns::walk_create(k, 0, at, &end, amlns::K_METHOD, amlns::CAPACITY);
    EXPECT_EQ(amlns::nodes(k), before + 3);
    EXPECT_EQ(amlns::node(k, n).kind, amlns::K_METHOD);
    EXPECT_EQ(amlns::node(k, amlns::node_parent(k, n)).kind, amlns::K_SCOPE);
    EXPECT_EQ(amlns::walk_create(k, 0, at, &end, amlns::K_METHOD, amlns::CAPACITY), n);
    EXPECT_EQ(amlns::nodes(k), before + 3);
}

TEST(AmlNs, CapacityAndHeapLimits) {
    fw::Aml a;
    u64 k = a.kd();
    // add accepts the same name under the root again and again, so only the capacity ends the
    // loop.
    while (amlns::nodes(k) < amlns::CAPACITY)
        ASSERT_NE(amlns::add(k, 0, seg("NODE"), amlns::K_SCOPE, amlns::CAPACITY), amlns::NONE);
    EXPECT_EQ(amlns::add(k, 0, seg("MORE"), amlns::K_SCOPE, amlns::CAPACITY), amlns::NONE);
    EXPECT_EQ(amlns::err(k), amlns::E_FULL);
    EXPECT_EQ(amlns::nodes(k), amlns::CAPACITY);
    // Cleared because err_set keeps the first code.
    amlns::err_set(k, 0);

    u64 t = amlns::st(k).heap_top;
    EXPECT_EQ(amlns::heap_alloc(k, 1), t);
    // One byte moves the top by 8, because sizes are rounded up to 8.
    EXPECT_EQ(amlns::st(k).heap_top, t + 8);
    u64 left = amlns::st(k).arena_end - amlns::st(k).heap_top;
    // A failed request leaves the top in place, as the exact fit below shows.
    EXPECT_EQ(amlns::heap_alloc(k, left + 1), 0u);
    EXPECT_EQ(amlns::err(k), amlns::E_HEAP);
    amlns::err_set(k, amlns::E_NAME);  // the first code stays
    EXPECT_EQ(amlns::err(k), amlns::E_HEAP);
    amlns::err_set(k, 0);
    EXPECT_NE(amlns::heap_alloc(k, left), 0u);
    EXPECT_EQ(amlns::st(k).heap_top, amlns::st(k).arena_end);
}

TEST(AmlNs, PathsPrintWithoutTrailingUnderscores) {
    fw::Aml a;
    u64 k = a.kd();
    u64 sb = amlns::add(k, 0, seg("_SB_"), amlns::K_SCOPE, amlns::CAPACITY);
    u64 pci = amlns::add(k, sb, seg("PCI0"), amlns::K_DEVICE, amlns::CAPACITY);
    u64 u = amlns::add(k, pci, seg("____"), amlns::K_NAME, amlns::CAPACITY);
    // Output goes to the fake COM1 with nothing between paths. The root prints as one backslash,
    // then \_SB.PCI0, then \_SB.PCI0._, where ____ keeps a single underscore.
    fake::m().com1.sent.clear();
    amlns::path_out(k, 0);
    amlns::path_out(k, pci);
    amlns::path_out(k, u);
    EXPECT_EQ(fake::m().com1.sent, "\\\\_SB.PCI0\\_SB.PCI0._");
}

TEST(AmlRoutes, TableLookupsAndFaults) {
    fw::Aml a;
    u64 k = a.kd();
    aml::route_add(k, 0, 3, 1, 17);
    EXPECT_EQ(aml::gsi_for(k, 0, 3, 1), aml::NO_GSI);  // not valid before an evaluation
    amlns::st(k).routes_valid = 1;
    EXPECT_EQ(aml::gsi_for(k, 0, 3, 1), 17u);
    aml::route_add(k, 0, 3, 1, 18);
    EXPECT_EQ(aml::gsi_for(k, 0, 3, 1), 17u);  // the first entry wins
    while (aml::route_count(k) < aml::MAX_ROUTES) aml::route_add(k, 1, 0, 0, 5);
    // With the table full, a further entry is dropped without growing the count.
    aml::route_add(k, 2, 0, 0, 9);
    EXPECT_EQ(aml::route_count(k), aml::MAX_ROUTES);
    EXPECT_EQ(aml::gsi_for(k, 2, 0, 0), aml::NO_GSI);
}

TEST(AmlRoutes, DriversGetTheRouteOrTheirLine) {
    fw::Aml a;
    u64 k = a.kd();
    // irq takes the line, then the pin. Pin 1 is looked up as route pin 0, pin 0 means no pin, and
    // pin 2 (INTB) has no route.
    fake::pci_add(fake::pci_bdf(0, 3, 0), 0x8086, 0x100E, 2, 0, 0).irq(11, 1);
    fake::pci_add(fake::pci_bdf(0, 4, 0), 0x8086, 0x100E, 2, 0, 0).irq(10, 0);
    fake::pci_add(fake::pci_bdf(0, 5, 0), 0x8086, 0x100E, 2, 0, 0).irq(9, 2);
    pci::scan(k);
    aml::route_add(k, 0, 3, 0, 23);
    aml::route_add(k, 0, 4, 0, 16);
    amlns::st(k).routes_valid = 1;
    u64 e3 = pci::find_bdf(k, fake::pci_bdf(0, 3, 0)), e4 = pci::find_bdf(k, fake::pci_bdf(0, 4, 0)),
        e5 = pci::find_bdf(k, fake::pci_bdf(0, 5, 0));
    EXPECT_EQ(aml::gsi_or_line(k, e3), 23u);
    EXPECT_EQ(aml::gsi_or_line(k, e4), 10u);  // no interrupt pin: the line
    EXPECT_EQ(aml::gsi_or_line(k, e5), 9u);   // no route for INTB: the line
    kstate::mode_add(k, mode::amlwrong);
    EXPECT_EQ(aml::gsi_or_line(k, e3), 0u);
}

TEST(AmlRoutes, ResourceTemplateInterrupts) {
    fw::Aml a;
    u64 k = a.kd();
    std::vector<u8> t = {0x23, 0x20, 0x08, 0x00,                          // IRQ mask 0x0820 (5, 11)
                         0x89, 0x0E, 0x00, 0x09, 0x02, 16, 0, 0, 0, 17, 0, 0, 0,  // extended: 16, 17
                         0x79, 0x00};
    u64 at = bytes(a, t);
    // Two IRQs come from the mask and two from the extended descriptor, indexed in template order:
    // 5, 11, 16, 17.
    EXPECT_EQ(amlobj::res_irq_count(k, at, t.size()), 4u);
    EXPECT_EQ(amlobj::res_first_irq(k, at, t.size()), 5u);
    EXPECT_EQ(amlobj::res_irq_at(k, at, t.size(), 1), 11u);
    EXPECT_EQ(amlobj::res_irq_at(k, at, t.size(), 3), 17u);
    EXPECT_EQ(amlobj::res_irq_at(k, at, t.size(), 4), aml::NO_GSI);
    u64 end = bytes(a, {0x79, 0x00});
    EXPECT_EQ(amlobj::res_irq_count(k, end, 2), 0u);
    EXPECT_EQ(amlobj::res_first_irq(k, end, 2), aml::NO_GSI);
    // A descriptor claiming more than the template holds is not read past it.
    std::vector<u8> cut = {0x89, 0xFF, 0x00, 0x09, 0x40, 1, 0, 0, 0};
    u64 c = bytes(a, cut);
    // The count byte claims 0x40 interrupts, but only one dword lies within the nine bytes given.
    EXPECT_EQ(amlobj::res_irq_count(k, c, cut.size()), 1u);
}

}  // namespace
