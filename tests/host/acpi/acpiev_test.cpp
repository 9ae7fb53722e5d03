// The ACPI event layer on a register-level model of the ACPI hardware (PM1
// status and enable with write-one-to-clear status bits, PM1 control with
// SCI_EN, SMI_CMD, a GPE block) and on firmware made of QEMU's pc DSDT plus
// the test SSDT tests/host/acpi/asl/evfw.asl compiled by iasl: GPE method
// names, GPE register arithmetic, the ACPI-mode switch, the SCI handler and
// the pump, device discovery, Notify routing, the lid lock, the battery
// percentage at its edges and the change mask.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "kernel/acpi/acpiev.hpp"
#include "kernel/drv/hid/kbd.hpp"
#include "kernel/modewords.hpp"
#include "tests/host/acpi/firmware.hpp"
#include "tests/host/fake/arena.hpp"

namespace {

using acpiev::st;

u64 seg(const char* n) {
    return u64(u8(n[0])) | u64(u8(n[1])) << 8 | u64(u8(n[2])) << 16 | u64(u8(n[3])) << 24;
}

TEST(AcpiEvNames, GpeNumberAndKindFromTheMethodName) {
    struct Case {
        const char* name;
        u64 want;
    } cases[] = {
        {"_L1B", 0x36}, {"_E03", 7}, {"_LFF", 0x1FE}, {"_E00", 1}, {"_L00", 0},
        {"_LID", 0xFFFF}, {"_Lff", 0xFFFF}, {"_E0g", 0xFFFF}, {"_X01", 0xFFFF}, {"AL01", 0xFFFF},
        {"_E0G", 0xFFFF}, {"_L:0", 0xFFFF},
    };
    for (const Case& c : cases) EXPECT_EQ(acpiev::gpe_of_name(seg(c.name)), c.want) << c.name;
    EXPECT_EQ(acpiev::hexval('0'), 0u);
    EXPECT_EQ(acpiev::hexval('F'), 15u);
    EXPECT_EQ(acpiev::hexval('a'), 0xFFu);
    EXPECT_EQ(acpiev::hexval('G'), 0xFFu);
}

TEST(AcpiEvRegisters, GpePortsInBothBlocks) {
    fake::Kdata k;
    acpiev::State& s = st(k.kd());
    s.gpe0 = 0x600, s.gpe0_len = 4, s.gpe1 = 0x700, s.gpe1_len = 4, s.gpe1_base = 0x20;
    struct Case {
        u64 gpe, sts, en;
    } cases[] = {
        {0, 0x600, 0x602}, {9, 0x601, 0x603}, {15, 0x601, 0x603}, {16, 0, 0}, {0x1F, 0, 0},
        {0x20, 0x700, 0x702}, {0x29, 0x701, 0x703}, {0x2F, 0x701, 0x703}, {0x30, 0, 0}, {200, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(acpiev::gpe_sts_port(k.kd(), c.gpe), c.sts) << c.gpe;
        EXPECT_EQ(acpiev::gpe_en_port(k.kd(), c.gpe), c.en) << c.gpe;
    }
    s.gpe0 = 0;  // only GPE1: GPE 0 has no register any more
    EXPECT_EQ(acpiev::gpe_sts_port(k.kd(), 0), 0u);
    EXPECT_EQ(acpiev::gpe_sts_port(k.kd(), 0x21), 0x700u);
}

TEST(AcpiEvBattery, PercentAtItsEdges) {
    struct Case {
        u64 remaining, full, keep, want;
    } cases[] = {
        {4500, 5000, 7, 90}, {5200, 5000, 7, 100}, {0, 5000, 7, 0}, {4999, 5000, 7, 99},
        {0xFFFFFFFF, 5000, 7, 7}, {100, 0, 7, 7},
        // Figures beyond 32 bits are clamped (a remaining capacity then reads
        // as unknown): remaining x 100 cannot overflow.
        {~0ull, 5000, 7, 7}, {1ull << 60, 0xFFFFFFFE, 7, 7}, {0xFFFFFFFE, ~0ull, 7, 99},
        {0xFFFFFFFE, 0xFFFFFFFE, 7, 100}, {0xFFFFFFFE, 1, 7, 100},
    };
    for (const Case& c : cases)
        EXPECT_EQ(acpiev::percent_of(c.remaining, c.full, c.keep), c.want) << c.remaining << "/" << c.full;
}

// PIIX4-like ACPI hardware behind ports, with QEMU's pc addresses.
struct Hw {
    static constexpr u16 PM1A = 0x600, PM1B = 0x640, CNT = 0x604, SMI = 0xB2, GPE0 = 0xAFE0;
    u16 sts[2] = {}, en[2] = {}, cnt = 0;
    u8 gsts[2] = {}, gen[2] = {};
    bool answers = true;  // SMI_CMD switches SCI_EN on
    bool has_b = false;
    std::map<u16, int> writes;

    Hw() {
        fake::m().port_in = [this](u16 p, int w, u32* v) { return in(p, w, v); };
        fake::m().port_out = [this](u16 p, u32 v, int w) { return out(p, v, w); };
    }
    ~Hw() {
        fake::m().port_in = nullptr;
        fake::m().port_out = nullptr;
    }
    int blk(u16 p) const { return p == PM1A ? 0 : (has_b && p == PM1B) ? 1 : -1; }
    bool in(u16 p, int w, u32* v) {
        if (w == 2 && blk(p) >= 0) return *v = sts[blk(p)], true;
        if (w == 2 && blk(p - 2) >= 0) return *v = en[blk(p - 2)], true;
        if (w == 2 && p == CNT) return *v = cnt, true;
        if (w == 1 && p >= GPE0 && p < GPE0 + 2) return *v = gsts[p - GPE0], true;
        if (w == 1 && p >= GPE0 + 2 && p < GPE0 + 4) return *v = gen[p - GPE0 - 2], true;
        return false;
    }
    bool out(u16 p, u32 v, int w) {
        writes[p]++;
        if (w == 2 && blk(p) >= 0) return sts[blk(p)] &= static_cast<u16>(~v), true;
        if (w == 2 && blk(p - 2) >= 0) return en[blk(p - 2)] = static_cast<u16>(v), true;
        if (w == 1 && p == SMI) {
            if (answers && v == 0xF1) cnt |= 1;
            return true;
        }
        if (w == 1 && p >= GPE0 && p < GPE0 + 2) return gsts[p - GPE0] &= static_cast<u8>(~v), true;
        if (w == 1 && p >= GPE0 + 2 && p < GPE0 + 4) return gen[p - GPE0 - 2] = static_cast<u8>(v), true;
        return false;
    }
};

// QEMU's pc DSDT and MADT, a test SSDT (none: nullptr), and a FADT with pc's event registers.
struct Board {
    static constexpr u64 SSDT = 0x7FE8000, FADT = fw::Memory::FADT;
    fw::Memory mem;
    fw::Aml aml;
    fake::Arena frames{16 * 1024 * 1024};
    Hw hw;

    explicit Board(const char* ssdt = "evfw", u64 sci = 9) {
        mem.qemu("pc");
        std::vector<u64> tables = {0x7FF2000};
        if (ssdt != nullptr) {
            std::vector<u8> t = compiled(ssdt);
            EXPECT_GT(t.size(), 36u);
            mem.put(SSDT, t);
            tables.push_back(SSDT);
        }
        mem.firmware(0x7FE0040, tables);
        mem.put8(FADT + 46, sci);
        mem.put32(FADT + 48, Hw::SMI);
        mem.put8(FADT + 52, 0xF1);
        mem.put32(FADT + 56, Hw::PM1A);
        mem.put32(FADT + 64, Hw::CNT);
        mem.put32(FADT + 80, Hw::GPE0);
        mem.put8(FADT + 88, 4);
        mem.put8(FADT + 92, 4);
        mem.seal(FADT, 116, 9);
        fake::boot_memory(frames, kd());
        fake::m().com1.sent.clear();
    }
    static std::vector<u8> compiled(const std::string& name) {
        std::ifstream f(std::string(VESK_ASL_DIR) + "/" + name + ".aml", std::ios::binary);
        return {std::istreambuf_iterator<char>(f), {}};
    }
    u64 kd() const { return aml.kd(); }
    acpiev::State& s() const { return st(kd()); }
    std::string out() const { return fake::m().com1.sent; }
    void mailbox(u64 lid, u64 pct, u64 state, u64 ac) {
        mem.put8(acpiev::MAILBOX, lid);
        mem.put8(acpiev::MAILBOX + 1, pct);
        mem.put8(acpiev::MAILBOX + 2, state);
        mem.put8(acpiev::MAILBOX + 3, ac);
    }
    u64 locked() const { return kstate::get(kd() + layout::SCREEN_LOCK, kbd::lockf::locked); }
    u64 locks() const { return kstate::get(kd() + layout::SCREEN_LOCK, kbd::lockf::locks); }
};

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

TEST(AcpiEvMode, SwitchResults) {
    Board b(nullptr);
    u64 fadt = Board::FADT;
    EXPECT_EQ(acpiev::acpi_mode_on(b.kd(), fadt), acpiev::M_SWITCHED);
    EXPECT_EQ(acpiev::acpi_mode_on(b.kd(), fadt), acpiev::M_WAS_ON);
    b.hw.cnt = 0;
    b.hw.answers = false;
    EXPECT_EQ(acpiev::acpi_mode_on(b.kd(), fadt), acpiev::M_TIMEOUT);
    b.mem.put32(fadt + 48, 0);
    EXPECT_EQ(acpiev::acpi_mode_on(b.kd(), fadt), acpiev::M_NO_SMI);
    b.mem.put32(fadt + 64, 0);
    EXPECT_EQ(acpiev::acpi_mode_on(b.kd(), fadt), acpiev::M_NO_CNT);
}

TEST(AcpiEvStage, QemuFirmwareAlone) {
    Board b(nullptr);
    acpiev::stage(b.kd());
    EXPECT_TRUE(acpiev::ready(b.kd()));
    EXPECT_EQ(acpiev::why(b.kd()), 0u);
    EXPECT_EQ(acpiev::sci_gsi(b.kd()), 9u);
    EXPECT_EQ(acpiev::meth_n(b.kd()), 2u);
    EXPECT_EQ(acpiev::gpe_armed(b.kd()), 2u);
    EXPECT_EQ(b.hw.gen[0], 0x06);     // GPE 1 and 2 enabled
    EXPECT_EQ(b.hw.en[0], 0x100);     // PWRBTN_EN
    EXPECT_EQ(b.hw.cnt & 1, 1);       // ACPI mode
    EXPECT_FALSE(acpiev::lid_present(b.kd()));
    EXPECT_FALSE(acpiev::batt_present(b.kd()));
    EXPECT_FALSE(acpiev::ac_online(b.kd()));
    EXPECT_EQ(acpiev::lid_state(b.kd()), 2u);
    EXPECT_NE(b.out().find("acpiev: ready=1 why=0 sci=9 gpearm=2 meth=2 lid=2 batt=0 pct=0 ac=0 irqs=0"),
              std::string::npos)
        << b.out();
}

TEST(AcpiEvStage, EarlyStopsKeepTheReason) {
    {
        Board b;
        kstate::mode_add(b.kd(), mode::noacpiev);
        acpiev::stage(b.kd());
        EXPECT_EQ(acpiev::why(b.kd()), acpiev::W_OFF);
        EXPECT_TRUE(b.hw.writes.empty());  // no port touched
        EXPECT_FALSE(acpiev::lid_present(b.kd()));
    }
    {
        Board b("evfw", 0);
        acpiev::stage(b.kd());
        EXPECT_EQ(acpiev::why(b.kd()), acpiev::W_NO_SCI);
        EXPECT_EQ(b.hw.cnt & 1, 1);  // switched to ACPI mode all the same
        EXPECT_FALSE(acpiev::ready(b.kd()));
    }
    {
        Board b;
        kstate::mode_add(b.kd(), mode::evnohold);
        acpiev::stage(b.kd());
        EXPECT_EQ(acpiev::why(b.kd()), acpiev::W_NO_NAMESPACE);
        // Not armed: an SCI is only counted.
        b.hw.sts[0] = 0x100;
        acpiev::irq(b.kd());
        EXPECT_EQ(b.s().scis, 1u);
        EXPECT_EQ(b.hw.sts[0], 0x100);
        EXPECT_EQ(acpiev::take_change(b.kd()), 0u);
    }
}

TEST(AcpiEvSci, PowerButtonInBothBlocksIsOnePress) {
    Board b(nullptr);
    b.hw.has_b = true;
    b.mem.put32(Board::FADT + 60, Hw::PM1B);
    b.mem.seal(Board::FADT, 116, 9);
    acpiev::stage(b.kd());
    EXPECT_EQ(b.hw.en[1], 0x100);
    b.hw.sts[0] = 0x101;  // power button and the timer bit, which stays
    b.hw.sts[1] = 0x300;
    acpiev::irq(b.kd());
    EXPECT_EQ(b.hw.sts[0], 0x001);
    EXPECT_EQ(b.hw.sts[1], 0);
    EXPECT_EQ(b.s().presses, 1u);
    EXPECT_EQ(b.s().wakeups, 1u);
    EXPECT_EQ(b.s().last_sts, 0x301u);
    // A second press before the pump: one "ev taste" line, one event.
    b.hw.sts[0] = 0x100;
    acpiev::irq(b.kd());
    b.hw.sts[0] = 0;
    acpiev::irq(b.kd());  // nothing to do: no wakeup
    EXPECT_EQ(b.s().wakeups, 2u);
    u64 events = acpiev::events(b.kd());
    acpiev::pump(b.kd());
    acpiev::pump(b.kd());
    EXPECT_EQ(count_of(b.out(), "acpiev: ev taste\n"), 1u);
    EXPECT_EQ(acpiev::events(b.kd()), events + 1);
    EXPECT_EQ(acpiev::button_take(b.kd()), 1u);
    EXPECT_EQ(acpiev::button_take(b.kd()), 0u);
    EXPECT_EQ(acpiev::take_change(b.kd()) & acpiev::CH_BUTTON, acpiev::CH_BUTTON);
}

TEST(AcpiEvSci, ArmedGpeIsClearedAndRunByThePump) {
    Board b;
    b.mailbox(1, 50, 1, 0);
    acpiev::stage(b.kd());
    ASSERT_EQ(acpiev::meth_n(b.kd()), 5u);
    EXPECT_EQ(b.hw.gen[0], 0x3E);  // GPEs 1-5
    u64 lid = acpiev::meth_find(b.kd(), 3);
    ASSERT_NE(lid, acpiev::NO_ENTRY);
    EXPECT_EQ(acpiev::meth_art(b.kd(), lid), 0u);
    acpiev::take_change(b.kd());
    // The lid closes: GPE 3 rises, and GPE 9, which nobody armed, too.
    b.mailbox(0, 50, 1, 0);
    b.hw.gsts[0] = 0x08;
    b.hw.gsts[1] = 0x02;
    acpiev::irq(b.kd());
    EXPECT_EQ(b.hw.gsts[0], 0);
    EXPECT_EQ(b.hw.gsts[1], 0x02);  // left set
    EXPECT_EQ(b.s().pending, 1ull << lid);
    EXPECT_EQ(acpiev::lid_state(b.kd()), 1u);  // no AML in the handler
    acpiev::pump(b.kd());
    EXPECT_EQ(b.s().pending, 0u);
    EXPECT_EQ(acpiev::lid_state(b.kd()), 0u);
    EXPECT_EQ(b.locked(), 1u);
    EXPECT_EQ(b.locks(), 1u);
    EXPECT_NE(b.out().find("acpiev: deckel zu -- gesperrt\n"), std::string::npos);
    EXPECT_EQ(acpiev::take_change(b.kd()), acpiev::CH_LID);
}

TEST(AcpiEvDevices, FoundAndReadFromTheTestFirmware) {
    Board b;
    b.mailbox(1, 77, 1, 0);
    acpiev::stage(b.kd());
    EXPECT_EQ(b.s().lid_dev, b.aml.node("\\_SB_.LID0"));
    EXPECT_EQ(b.s().pwrb_dev, b.aml.node("\\_SB_.PWRB"));
    EXPECT_EQ(b.s().bat_dev, b.aml.node("\\_SB_.BAT0"));
    EXPECT_EQ(b.s().ac_dev, b.aml.node("\\_SB_.ADP0"));
    EXPECT_EQ(b.s().bif, b.aml.node("\\_SB_.BAT0._BIF"));
    EXPECT_TRUE(acpiev::lid_present(b.kd()));
    EXPECT_TRUE(acpiev::batt_present(b.kd()));
    EXPECT_EQ(acpiev::lid_state(b.kd()), 1u);
    EXPECT_EQ(b.s().full, 10000u);
    EXPECT_EQ(acpiev::batt_percent(b.kd()), 77u);
    EXPECT_EQ(acpiev::batt_state(b.kd()), 1u);
    EXPECT_FALSE(acpiev::ac_online(b.kd()));
    EXPECT_EQ(b.locked(), 0u);  // from unknown to open: no lock
    // Lid and battery changed from the unknown state; AC stayed off.
    EXPECT_EQ(acpiev::take_change(b.kd()), acpiev::CH_LID | acpiev::CH_BATTERY);
    EXPECT_EQ(acpiev::take_change(b.kd()), 0u);
}

TEST(AcpiEvNotify, RoutedToTheDevices) {
    Board b;
    b.mailbox(1, 77, 1, 0);
    acpiev::stage(b.kd());
    acpiev::take_change(b.kd());
    // Lid closes and AC comes: the change mask holds both.
    b.mailbox(0, 77, 1, 1);
    acpiev::handle_notify(b.kd(), b.s().lid_dev, 0x80);
    acpiev::handle_notify(b.kd(), b.s().ac_dev, 0x80);
    EXPECT_EQ(acpiev::take_change(b.kd()), 0xAu);
    EXPECT_EQ(acpiev::take_change(b.kd()), 0u);
    // The same state again raises nothing.
    acpiev::handle_notify(b.kd(), b.s().bat_dev, 0x80);
    EXPECT_EQ(acpiev::take_change(b.kd()), 0u);
    // A battery Notify 0x81 reads the information again, 0x80 does not.
    b.s().full = 5000;
    acpiev::handle_notify(b.kd(), b.s().bat_dev, 0x80);
    EXPECT_EQ(b.s().full, 5000u);
    acpiev::handle_notify(b.kd(), b.s().bat_dev, 0x81);
    EXPECT_EQ(b.s().full, 10000u);
    EXPECT_EQ(acpiev::take_change(b.kd()), acpiev::CH_BATTERY);  // 100 % against 5000, 77 % again
    // Power-button device Notify: a pending press.
    acpiev::handle_notify(b.kd(), b.s().pwrb_dev, 0x80);
    EXPECT_EQ(acpiev::button_take(b.kd()), 1u);
    // Any other node, or none, is ignored.
    acpiev::handle_notify(b.kd(), acpiev::NONE, 0x80);
    acpiev::handle_notify(b.kd(), b.aml.node("\\_SB_.PCI0"), 0x80);
    EXPECT_EQ(acpiev::take_change(b.kd()), acpiev::CH_BUTTON);
}

TEST(AcpiEvFake, ScenarioStepsByHand) {
    Board b;
    acpiev::stage(b.kd());
    acpiev::fake_set(b.kd(), 1, 77, 1, 0);
    EXPECT_EQ(*b.mem.at(acpiev::MAILBOX + 1), 77);
    acpiev::fake_all(b.kd());
    EXPECT_EQ(acpiev::lid_state(b.kd()), 1u);
    acpiev::fake_set(b.kd(), 0, 77, 1, 0);
    EXPECT_EQ(acpiev::ev_fake(b.kd(), 3), 1u);
    EXPECT_EQ(b.locks(), 1u);
    // Closing again while locked changes nothing more.
    acpiev::fake_set(b.kd(), 1, 40, 1, 0);
    acpiev::ev_fake(b.kd(), 3);
    EXPECT_NE(b.out().find("acpiev: deckel auf\n"), std::string::npos);
    acpiev::ev_fake(b.kd(), 4);
    EXPECT_EQ(acpiev::batt_percent(b.kd()), 40u);
    acpiev::fake_set(b.kd(), 0, 40, 1, 0);
    acpiev::ev_fake(b.kd(), 3);
    EXPECT_EQ(b.locks(), 1u);
    EXPECT_EQ(acpiev::lid_state(b.kd()), 0u);
    acpiev::fake_set(b.kd(), 0, 41, 2, 1);
    acpiev::ev_fake(b.kd(), 5);
    EXPECT_TRUE(acpiev::ac_online(b.kd()));
    EXPECT_EQ(acpiev::batt_state(b.kd()), 2u);
    EXPECT_EQ(acpiev::batt_percent(b.kd()), 41u);
    u64 events = acpiev::events(b.kd());
    EXPECT_EQ(acpiev::ev_fake(b.kd(), 7), 0u);
    EXPECT_EQ(acpiev::events(b.kd()), events);
    EXPECT_NE(b.out().find("acpiev: fake gpe b=0x07 keine Methode\n"), std::string::npos);
    EXPECT_EQ(b.out().find("gpe fehler"), std::string::npos);
}

TEST(AcpiEvPump, LidTestRunsOnceOnThe2000thArmedCall) {
    Board b;
    b.mailbox(1, 60, 1, 0);
    acpiev::stage(b.kd());
    kstate::mode_add(b.kd(), mode::evlid);
    for (int i = 0; i < 1999; ++i) acpiev::pump(b.kd());
    EXPECT_EQ(acpiev::lid_state(b.kd()), 1u);
    acpiev::pump(b.kd());
    EXPECT_EQ(acpiev::lid_state(b.kd()), 0u);
    EXPECT_EQ(b.locks(), 1u);
    EXPECT_NE(b.out().find("acpiev: setze lid=0 pct=60 zust=1 ac=0\n"), std::string::npos);
    b.mailbox(1, 60, 1, 0);
    for (int i = 0; i < 3000; ++i) acpiev::pump(b.kd());
    EXPECT_EQ(count_of(b.out(), "acpiev: setze lid=0"), 1u);
}

TEST(AcpiEvPump, DumpLineEvery200thCallAndOneFirstLine) {
    Board b(nullptr);
    kstate::mode_add(b.kd(), mode::evdump);
    acpiev::stage(b.kd());
    b.hw.sts[0] = 0x0001;
    for (int i = 0; i < 599; ++i) acpiev::pump(b.kd());
    EXPECT_EQ(count_of(b.out(), "acpiev: pm1sts=0x0001 pumpn="), 2u);
    EXPECT_EQ(count_of(b.out(), "acpiev: rflags="), 1u);
    EXPECT_NE(b.out().find(" pm1en=0x0100 sts=0x0001\n"), std::string::npos);
    acpiev::pump(b.kd());
    EXPECT_EQ(count_of(b.out(), "acpiev: pm1sts="), 3u);
}

TEST(AcpiEvPump, SecondEvaluatorWaits) {
    Board b;
    b.mailbox(1, 60, 1, 0);
    acpiev::stage(b.kd());
    b.hw.gsts[0] = 0x10;  // GPE 4
    acpiev::irq(b.kd());
    ASSERT_NE(b.s().pending, 0u);
    // Another caller is in the middle of an evaluation: the pump leaves the work.
    ASSERT_TRUE(acpiev::try_eval(b.kd()));
    acpiev::pump(b.kd());
    EXPECT_NE(b.s().pending, 0u);
    EXPECT_EQ(b.s().eval_refused, 1u);
    acpiev::end_eval(b.kd());
    acpiev::pump(b.kd());
    EXPECT_EQ(b.s().pending, 0u);
}

TEST(AcpiEvSelftest, OkAndBlocksRestored) {
    Board b(nullptr);
    acpiev::stage(b.kd());
    acpiev::selftest(b.kd());
    EXPECT_NE(b.out().find("acpiev: selbst name ok\nacpiev: selbst reg ok\n"), std::string::npos);
    EXPECT_EQ(b.s().gpe0, Hw::GPE0);
    EXPECT_EQ(b.s().gpe0_len, 4u);
    EXPECT_EQ(b.s().gpe1, 0u);
}

TEST(AcpiEvDevices, IdsOfTheWrongKindAndBatteryVariants) {
    Board b("evodd");
    kstate::mode_add(b.kd(), mode::evdump);
    acpiev::stage(b.kd());
    // A lid with a String id and an AC adapter with an integer id are not found.
    EXPECT_FALSE(acpiev::lid_present(b.kd()));
    EXPECT_EQ(b.s().lid_dev, acpiev::NONE);
    EXPECT_EQ(b.s().ac_dev, acpiev::NONE);
    // The first battery has both: _BIF is used, full 5000, 4500 remaining is 90 %.
    EXPECT_EQ(b.s().bif, b.aml.node("\\_SB_.BAT1._BIF"));
    EXPECT_EQ(b.s().full, 5000u);
    EXPECT_EQ(acpiev::batt_percent(b.kd()), 90u);
    // _BIX (20 elements and more) gives its element 3.
    b.s().bif = b.aml.node("\\_SB_.BAT2._BIX");
    acpiev::handle_notify(b.kd(), b.s().bat_dev, 0x81);
    EXPECT_EQ(b.s().full, 8000u);
    EXPECT_EQ(acpiev::batt_percent(b.kd()), 56u);  // 4500 of 8000
    // A _BST that fails still ends the dump line and changes nothing.
    b.s().bst = b.aml.node("\\_SB_.BAT2._BST");
    fake::m().com1.sent.clear();
    acpiev::read_bst(b.kd());
    EXPECT_EQ(b.out(), "acpiev: bst\n");
    EXPECT_EQ(acpiev::batt_percent(b.kd()), 56u);
    EXPECT_EQ(amlns::err(b.kd()), 0u);
}

TEST(AcpiEvDevices, BatteryWithoutStatusIsNotPresent) {
    Board b("evnobst");
    acpiev::stage(b.kd());
    EXPECT_EQ(b.s().bat_dev, b.aml.node("\\_SB_.BATN"));
    EXPECT_FALSE(acpiev::batt_present(b.kd()));
}

TEST(AcpiEvGpe, TableLimitSharedGpeAndFailingMethod) {
    Board b("evodd");
    b.mailbox(1, 50, 1, 0);
    acpiev::stage(b.kd());
    // 2 methods in the DSDT and 35 in the SSDT: the table keeps 32.
    EXPECT_EQ(acpiev::meth_n(b.kd()), acpiev::MAX_METHODS);
    for (u64 i = 1; i < acpiev::meth_n(b.kd()); ++i)
        EXPECT_LT(acpiev::meth_node(b.kd(), i - 1), acpiev::meth_node(b.kd(), i)) << i;
    // Two methods for GPE 9: by hand only the first in table order runs.
    u64 first = acpiev::meth_node(b.kd(), acpiev::meth_find(b.kd(), 9));
    bool edge_first = first == b.aml.node("\\_GPE._E09");
    acpiev::ev_fake(b.kd(), 9);
    EXPECT_EQ(b.aml.call("\\CNTE").v1, edge_first ? 1u : 0u);
    EXPECT_EQ(b.aml.call("\\CNTL").v1, edge_first ? 0u : 1u);
    // A failing method prints its GPE, clears the error, and the next
    // evaluation works.
    EXPECT_EQ(acpiev::ev_fake(b.kd(), 7), 1u);
    EXPECT_NE(b.out().find("acpiev: gpe fehler b=0x07\n"), std::string::npos);
    EXPECT_EQ(amlns::err(b.kd()), 0u);
    b.s().full = 0;
    acpiev::refresh_all(b.kd());
    EXPECT_EQ(b.s().full, 5000u);
}

}  // namespace
