// The SMEP/SMAP guard: option words, the choice from CPUID and options, the
// CR4 bits written, the access windows of every user copy, the report lines
// and the provocation tests with their recovered faults.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kernel/arch/machine.hpp"
#include "kernel/arch/x86_64/guard.hpp"
#include "kernel/arch/x86_64/trap.hpp"
#include "kernel/lib/errno.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sched/signal.hpp"
#include "kernel/serial.hpp"
#include "kernel/sys/sys.hpp"
#include "tests/host/fake/arena.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

// Exercises the SMEP/SMAP guard against a fake machine whose CPUID answers, CR4, AC flag,
// STAC/CLAC counters and COM1 output the tests set and read back. The Guard fixture resets the
// fake machine, serial and trap state, points the fake at a fresh kernel data block and sets CR4
// to a known start. boot() then mirrors the kernel's order: program CPUID, parse the command line,
// apply the choice. GuardCopies adds a fake physical arena and a running process T with its own
// address space, so the user copy routines reach real page tables. Its windows_of() wraps one call
// and checks that every STAC it caused was matched by a CLAC.
constexpr u64 SMEP = machine::CR4_SMEP, SMAP = machine::CR4_SMAP;
constexpr u64 CR4_BEFORE = 0x20;  // PAE, as the boot stub leaves it

// Hands the guard the address of the string's characters, as the kernel would pass a command line;
// the string must outlive every call that reads through that address.
u64 text(const std::string& s) { return reinterpret_cast<u64>(s.c_str()); }

// A made-up processor: highest basic leaf and the leaf-7 feature bits.
void cpu(u32 max_leaf, bool smep, bool smap) {
    // The map key appears to carry the leaf in its upper 32 bits with subleaf 0 below, so leaf 0
    // is key 0 and leaf 7 is 7 << 32.
    auto& v = fake::m().cpuid_values;
    // EAX of leaf 0 is the highest basic leaf; leaf 7 counts only when this is at least 7.
    v[0] = {max_leaf, 0, 0, 0};
    // Both feature flags live in EBX of leaf 7, subleaf 0; the other registers stay zero.
    u32 ebx = (smep ? static_cast<u32>(guard::LEAF7_SMEP) : 0) | (smap ? static_cast<u32>(guard::LEAF7_SMAP) : 0);
    v[7ull << 32] = {0, ebx, 0, 0};
}

class Guard : public ::testing::Test {
protected:
    void SetUp() override {
        // The fake machine is reset first, so the lines below overwrite its defaults and not the
        // other way round.
        fake::reset();
        serial::state_reset();
        trap::state_reset();
        // Every kstate access in the guard code goes through this block, so it must be bound
        // before any parse or apply.
        fake::m().kdata = k.kd();
        fake::m().cr4 = CR4_BEFORE;
    }
    Kd kd() const { return k.kd(); }
    std::string& sent() { return fake::m().com1.sent; }
    void boot(const std::string& cmd, bool smep, bool smap) {
        // A highest leaf of 0xD puts leaf 7 in range, so only the smep and smap flags decide what
        // the processor reports.
        cpu(0xD, smep, smap);
        // parse must come before apply: apply reads the options and choices that parse stores.
        guard::parse(kd(), text(cmd));
        guard::apply(kd());
    }
    fake::Kdata k;
};

}  // namespace

// ---- Option words ------------------------------------------------------------

TEST_F(Guard, OptionWordsAreFoundAnywhereInTheLine) {
    struct Row {
        const char* cmd;
        u64 bits;
    } rows[] = {
        {"", 0},
        {"nosmep", guard::OPT_NOSMEP},
        {"nosmap", guard::OPT_NOSMAP},
        {"smapraw", guard::OPT_SMAPRAW},
        {"smepraw", guard::OPT_SMEPRAW},
        {"proc nosmap smepraw ticks", guard::OPT_NOSMAP | guard::OPT_SMEPRAW},
        {"xnosmepx", guard::OPT_NOSMEP},  // plain substring search
        {"smap smep nosma", 0},
        {"nosmep nosmap smapraw smepraw", 0xF},
    };
    // Each parse replaces the stored options instead of adding to them; the empty row after a
    // non-empty one would fail otherwise.
    for (const Row& r : rows) {
        std::string line = r.cmd;
        guard::parse(kd(), text(line));
        EXPECT_EQ(kstate::get(kd(), layout::GUARD_OPTIONS), r.bits) << r.cmd;
    }
    // The options still hold 0xF from the last row. want(0) being false shows that want tests for
    // any overlap with the mask: with the meaning "every bit is set", an empty mask would pass.
    EXPECT_TRUE(guard::want(kd(), guard::OPT_SMAPRAW | guard::OPT_NOSMEP));
    EXPECT_FALSE(guard::want(kd(), 0));
}

TEST_F(Guard, ParseClearsTheChoicesAndTheWindowCount) {
    kstate::set(kd(), layout::GUARD_SMEP, 1);
    kstate::set(kd(), layout::GUARD_SMAP, 1);
    kstate::set(kd(), layout::GUARD_WINDOWS, 77);
    kstate::set(kd(), layout::GUARD_OPTIONS, 0xF);
    // Address 0 stands for no command line at all. parse must still clear the earlier SMEP/SMAP
    // choices and the window count, not only the options.
    guard::parse(kd(), 0);
    EXPECT_EQ(kstate::get(kd(), layout::GUARD_OPTIONS), 0u) << "no command line: no options";
    EXPECT_FALSE(guard::smep_on(kd()));
    EXPECT_FALSE(guard::smap_on(kd()));
    EXPECT_EQ(guard::windows(kd()), 0u);
}

TEST_F(Guard, FindRefusesAMissingTextOrAnEmptyWord) {
    std::string line = "a nosmap b";
    // A hit returns the address of the match, here two bytes into the line. A miss, a null text or
    // a zero length all return 0.
    EXPECT_EQ(guard::find(text(line), "nosmap", 6), text(line) + 2);
    EXPECT_EQ(guard::find(text(line), "nosmep", 6), 0u);
    EXPECT_EQ(guard::find(0, "nosmap", 6), 0u);
    EXPECT_EQ(guard::find(text(line), "nosmap", 0), 0u);
}

TEST(GuardYesno, OnlyTheLowByteCounts) {
    EXPECT_EQ(guard::yesno(0), 0u);
    EXPECT_EQ(guard::yesno(1), 1u);
    // 0x80 has a set bit in the low byte and counts as yes, while 0x100 has it only above the low
    // byte and counts as no.
    EXPECT_EQ(guard::yesno(0x80), 1u);
    EXPECT_EQ(guard::yesno(0x100), 0u);
}

// ---- The choice ----------------------------------------------------------------

TEST_F(Guard, CpuidBitsAndOptionsDecideTheCr4Bits) {
    struct Row {
        bool has_smep, has_smap;
        const char* cmd;
        bool smep, smap;
    } rows[] = {
        {false, false, "", false, false},
        {true, false, "", true, false},
        {false, true, "", false, true},
        {true, true, "", true, true},
        {true, true, "nosmap", true, false},
        {true, true, "nosmep", false, true},
        {true, true, "nosmep nosmap", false, false},
        {false, false, "nosmep nosmap", false, false},
        {true, true, "smapraw smepraw", true, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string("cpu smep=") + (r.has_smep ? "1" : "0") + " smap=" + (r.has_smap ? "1" : "0") +
                     " cmd='" + r.cmd + "'");
        // CR4 is reset on each row because apply only ORs bits in, so one row's bits would leak
        // into the next.
        fake::m().cr4 = CR4_BEFORE;
        boot(r.cmd, r.has_smep, r.has_smap);
        EXPECT_EQ(guard::smep_on(kd()), r.smep);
        EXPECT_EQ(guard::smap_on(kd()), r.smap);
        // Each bit is set only when the processor reports it and its "no" word is absent. The raw
        // words do not change the choice, as the last row shows.
        u64 want = CR4_BEFORE | (r.smep ? SMEP : 0) | (r.smap ? SMAP : 0);
        EXPECT_EQ(fake::m().cr4, want) << "the other CR4 bits stay as they were";
        // These read CPUID again on their own, so they report the processor whatever the options
        // say.
        EXPECT_EQ(guard::cpu_has_smep(), r.has_smep);
        EXPECT_EQ(guard::cpu_has_smap(), r.has_smap);
    }
}

TEST_F(Guard, NoLeafSevenMeansNoFeatures) {
    // Above its highest basic leaf a processor repeats that leaf's values.
    cpu(5, true, true);
    guard::parse(kd(), text(""));
    guard::apply(kd());
    // With a highest leaf of 5, leaf 7 is out of range and its feature bits are ignored, even
    // though the fake holds both.
    EXPECT_FALSE(guard::smep_on(kd()));
    EXPECT_FALSE(guard::smap_on(kd()));
    EXPECT_EQ(fake::m().cr4, CR4_BEFORE);
}

TEST_F(Guard, ApplyClosesTheWindowWhenSmapComesOn) {
    // AC starts set, so apply must clear it when it turns SMAP on; otherwise the kernel would
    // begin with user access open.
    fake::m().ac = true;
    boot("", true, true);
    EXPECT_FALSE(fake::m().ac);
}

TEST_F(Guard, ApplicationProcessorsTakeTheBootChoice) {
    boot("nosmap", true, true);
    // apply_here does not parse or query anything; it writes the choice that boot() recorded, here
    // SMEP alone.
    fake::m().cr4 = CR4_BEFORE;  // the next CPU
    guard::apply_here(kd());
    EXPECT_EQ(fake::m().cr4, CR4_BEFORE | SMEP);
    // aps counts processors on which the written bits took hold.
    EXPECT_EQ(guard::aps(kd()), 1u);

    // Its own CPUID is not asked: the recorded choice is applied as it is.
    cpu(0xD, false, false);
    fake::m().cr4 = CR4_BEFORE;
    guard::apply_here(kd());
    EXPECT_EQ(fake::m().cr4, CR4_BEFORE | SMEP);
    EXPECT_EQ(guard::aps(kd()), 2u);
}

TEST_F(Guard, ProcessorThatDropsTheBitsIsNotCounted) {
    boot("", true, true);
    fake::m().cr4 = CR4_BEFORE;
    // The fake drops SMAP from the next CR4 write, so the bits read back differ from the choice
    // and this processor is not counted.
    fake::m().cr4_refused = SMAP;
    guard::apply_here(kd());
    EXPECT_EQ(guard::aps(kd()), 0u);
}

TEST_F(Guard, ProcessorWithNothingWantedIsStillCounted) {
    boot("", false, false);
    guard::apply_here(kd());
    guard::apply_here(kd());
    // With nothing chosen, CR4 already matches the (empty) choice, so both calls count and CR4
    // stays at its start value.
    EXPECT_EQ(guard::aps(kd()), 2u);
    EXPECT_EQ(fake::m().cr4, CR4_BEFORE);
}

// ---- The window ----------------------------------------------------------------

TEST_F(Guard, WindowWithoutSmapDoesNothing) {
    boot("nosmap", true, true);
    guard::stac(kd());
    guard::clac(kd());
    // With SMAP off, stac and clac must do nothing, including the count.
    EXPECT_EQ(guard::windows(kd()), 0u);
    EXPECT_EQ(fake::m().stacs, 0u) << "STAC is an undefined instruction without SMAP";
    EXPECT_EQ(fake::m().clacs, 0u);
}

TEST_F(Guard, WindowWithSmapOpensClosesAndCounts) {
    boot("", false, true);
    // apply itself issued a CLAC when it turned SMAP on, so clacs is measured from here. stacs
    // needs no baseline.
    u64 clacs_before = fake::m().clacs;
    guard::stac(kd());
    EXPECT_TRUE(fake::m().ac);
    guard::clac(kd());
    EXPECT_FALSE(fake::m().ac);
    guard::stac(kd());
    guard::clac(kd());
    EXPECT_EQ(guard::windows(kd()), 2u);
    EXPECT_EQ(fake::m().stacs, 2u);
    EXPECT_EQ(fake::m().clacs - clacs_before, 2u);
}

// ---- Report lines --------------------------------------------------------------

TEST_F(Guard, ReportLineShowsCr4ChoicesAndProcessorSupport) {
    boot("nosmap", true, true);
    sent().clear();
    guard::report(kd());
    // The printed CR4 is the 0x20 start value with the SMEP bit (0x100000) added. cpu=1/1 reports
    // processor support for SMEP and SMAP, separate from the choices.
    EXPECT_EQ(sent(), "guard: cr4=0x100020  smep=1  smap=0  cpu=1/1\n");
}

TEST_F(Guard, ReportLineOnAProcessorWithoutEither) {
    boot("", false, false);
    sent().clear();
    guard::report(kd());
    EXPECT_EQ(sent(), "guard: cr4=0x20  smep=0  smap=0  cpu=0/0\n");
}

TEST_F(Guard, ApLineShowsProcessorsAndWindows) {
    boot("", true, true);
    guard::apply_here(kd());
    for (int i = 0; i < 5; ++i) {
        guard::stac(kd());
        guard::clac(kd());
    }
    sent().clear();
    guard::report_aps(kd());
    // aps=1 comes from the single apply_here call; windows=5 comes from the five stac/clac pairs.
    EXPECT_EQ(sent(), "guard: aps=1  windows=5\n");
}

// ---- User copies on a real address space ----------------------------------------

namespace {

namespace f = sched::f;
constexpr u64 MiB = 1024 * 1024;
// The task id that SetUp turns into a running process with its own page tables.
constexpr u64 T = 1;
// The lowest address of the user window.
constexpr u64 W0 = sys::WINDOW_LOW;

class GuardCopies : public Guard {
protected:
    void SetUp() override {
        Guard::SetUp();
        // The arena must get a low host address range to act as physical memory; without it no
        // later step can build page tables.
        ASSERT_NE(arena.base(), 0u) << "no low host address range for the fake physical arena";
        fake::boot_memory(arena, kd());
        sched::tset(kd(), T, f::kind, sched::KIND_PROCESS);
        sched::tset(kd(), T, f::state, sched::RUNNING);
        // The address space is built before page_root is set, and it is checked for failure (0)
        // first.
        u64 root = proc::space_build(kd(), T);
        ASSERT_NE(root, 0u);
        sched::tset(kd(), T, f::page_root, root);
    }
    // Windows opened by one call, with every window closed again.
    template <typename Fn>
    u64 windows_of(Fn fn) {
        // Counts are taken as differences, since boot() and earlier calls have already moved them.
        u64 w0 = guard::windows(kd()), s0 = fake::m().stacs, c0 = fake::m().clacs;
        fn();
        u64 opened = fake::m().stacs - s0;
        // Every STAC needs a matching CLAC, and AC must end clear so no window stays open after
        // the call.
        EXPECT_EQ(opened, fake::m().clacs - c0) << "every window is closed";
        EXPECT_FALSE(fake::m().ac);
        // The fake counts any STAC issued while AC was already set, so a nested window would show
        // here.
        EXPECT_EQ(fake::m().stac_while_open, 0u) << "windows never nest";
        EXPECT_EQ(guard::windows(kd()) - w0, opened);
        return opened;
    }
    fake::Arena arena{16 * MiB};
};

}  // namespace

TEST_F(GuardCopies, EachPageOfACopyHasItsOwnWindow) {
    boot("", true, true);
    std::vector<u8> buf(6000, 0xAB), back(6000, 0);
    u64 kb = reinterpret_cast<u64>(buf.data()), kk = reinterpret_cast<u64>(back.data());
    // 0x...F00 + 6000 bytes touches three pages.
    EXPECT_EQ(windows_of([&] { EXPECT_TRUE(sys::copy_out(kd(), T, W0 + 0xF00, kb, 6000)); }), 3u);
    // W0+0xF00 through W0+0x246F touches three pages: 256 bytes to the end of the first page, 4096
    // in the next, then 1648 in the third, which add up to 6000.
    EXPECT_EQ(windows_of([&] { EXPECT_TRUE(sys::copy_in(kd(), T, kk, W0 + 0xF00, 6000)); }), 3u);
    EXPECT_EQ(back, buf);
    // A zero length copies nothing and opens no window.
    EXPECT_EQ(windows_of([&] { EXPECT_TRUE(sys::copy_out(kd(), T, W0, kb, 0)); }), 0u);
}

TEST_F(GuardCopies, RefusedCopiesOpenNoWindow) {
    boot("", true, true);
    std::vector<u8> buf(64, 0);
    u64 kb = reinterpret_cast<u64>(buf.data());
    // W0-8 lies below the user window. These refusals, like the null name pointer below that
    // returns -EFAULT, happen before any window opens.
    EXPECT_EQ(windows_of([&] { EXPECT_FALSE(sys::copy_out(kd(), T, W0 - 8, kb, 64)); }), 0u);
    EXPECT_EQ(windows_of([&] { EXPECT_FALSE(sys::copy_in(kd(), T, kb, W0 + 0x9000, 8)); }), 0u);
    EXPECT_EQ(windows_of([&] { EXPECT_EQ(sys::fetch_name(kd(), T, 0, kb, 64), errno_::neg(errno_::efault)); }), 0u);
}

TEST_F(GuardCopies, BytesAndWordsOpenOneWindowPerByteNamesOnePerPiece) {
    boot("", true, true);
    EXPECT_EQ(windows_of([&] { EXPECT_TRUE(sys::poke(kd(), T, W0 + 5, 0x41)); }), 1u);
    EXPECT_EQ(windows_of([&] { EXPECT_EQ(sys::peek(kd(), T, W0 + 5), 0x41u); }), 1u);
    // put32 and get32 open four windows, one per byte. 258 is 0x102, so the bytes are 02 01 00 00;
    // user_word reads eight bytes the same way.
    EXPECT_EQ(windows_of([&] { EXPECT_TRUE(sys::put32(kd(), T, W0 + 16, 258)); }), 4u);
    EXPECT_EQ(windows_of([&] { EXPECT_EQ(sys::get32(kd(), T, W0 + 16), 258u); }), 4u);
    EXPECT_EQ(windows_of([&] { EXPECT_EQ(sys::user_word(kd(), T, W0 + 16), 258u); }), 8u);
    const char name[] = "abc";
    // The loop also writes the NUL, since sizeof name includes it.
    for (u64 i = 0; i < sizeof name; ++i) sys::poke(kd(), T, W0 + 0x100 + i, static_cast<u8>(name[i]));
    std::vector<u8> kbuf(64, 0xEE);
    EXPECT_EQ(windows_of([&] {
                  // The result is the length without the NUL; all four bytes sit in one page, so a
                  // single piece is read.
                  EXPECT_EQ(sys::fetch_name(kd(), T, W0 + 0x100, reinterpret_cast<u64>(kbuf.data()), 64), 3u);
              }),
              1u)
        << "three bytes and the NUL in one piece";
    EXPECT_EQ(std::string(reinterpret_cast<char*>(kbuf.data())), "abc");
    // A name across a page boundary: the piece up to the page's end, then
    // one in the next page; every byte arrives and the length is exact.
    std::string longer(100, 'n');
    for (u64 i = 0; i < 100; ++i) longer[i] = static_cast<char>('a' + i % 26);
    // The name starts 0x30 bytes before a page end: the first piece holds 48 characters, and the
    // second holds the other 52 plus the NUL.
    for (u64 i = 0; i <= longer.size(); ++i) sys::poke(kd(), T, W0 + 0xFD0 + i, i < longer.size() ? longer[i] : 0);
    std::vector<u8> big(256, 0xEE);
    EXPECT_EQ(windows_of([&] {
                  EXPECT_EQ(sys::fetch_name(kd(), T, W0 + 0xFD0, reinterpret_cast<u64>(big.data()), 256), 100u);
              }),
              2u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(big.data())), longer);
    // No NUL within the limit: too long, however the pieces fall.
    EXPECT_EQ(sys::fetch_name(kd(), T, W0 + 0xFD0, reinterpret_cast<u64>(big.data()), 100),
              errno_::neg(errno_::enametoolong));
    EXPECT_EQ(sys::fetch_name(kd(), T, W0 + 0xFD0, reinterpret_cast<u64>(big.data()), 101), 100u);
}

TEST_F(GuardCopies, SignalFrameWordsOpenOneWindowEach) {
    boot("", true, true);
    EXPECT_EQ(windows_of([&] { EXPECT_TRUE(signal_::poke64(kd(), T, W0 + 0x40, 0x1122334455667788ull)); }), 1u);
    EXPECT_EQ(windows_of([&] { EXPECT_EQ(signal_::peek64(kd(), T, W0 + 0x40), 0x1122334455667788ull); }), 1u);
    // A word across a page boundary: both pieces inside one window.
    EXPECT_EQ(windows_of([&] { EXPECT_TRUE(signal_::poke64(kd(), T, W0 + 0xFFC, 0x0102030405060708ull)); }), 1u);
    EXPECT_EQ(windows_of([&] { EXPECT_EQ(signal_::peek64(kd(), T, W0 + 0xFFC), 0x0102030405060708ull); }), 1u);
    // An address the call rejects opens no window.
    EXPECT_EQ(windows_of([&] { EXPECT_FALSE(signal_::poke64(kd(), T, W0 + 0x9000, 1)); }), 0u);
}

TEST_F(GuardCopies, WithoutSmapCopiesWorkAndCountNothing) {
    boot("nosmap", true, true);
    std::vector<u8> buf(100, 7);
    EXPECT_TRUE(sys::copy_out(kd(), T, W0, reinterpret_cast<u64>(buf.data()), 100));
    EXPECT_EQ(sys::peek(kd(), T, W0 + 99), 7u);
    EXPECT_TRUE(signal_::poke64(kd(), T, W0 + 8, 5));
    // Copies work without SMAP because user pages can be reached directly; no STAC is issued and
    // the window count stays 0.
    EXPECT_EQ(guard::windows(kd()), 0u);
    EXPECT_EQ(fake::m().stacs, 0u);
}

// ---- Provocation tests -----------------------------------------------------------

namespace {

// The page-table entry of an identity-mapped page in the current tables.
u64 pte_of(u64 va) {
    // Keeps address bits 12 to 51 of a table entry, dropping the flag bits below and the bits
    // above.
    constexpr u64 A = 0x000FFFFFFFFFF000ull;
    // Each level is indexed by nine bits of the address; kstate::get reads tables through their
    // physical addresses, which works only because those addresses are mapped one to one.
    u64 e = kstate::get(machine::page_root() & A, 8 * ((va >> 39) & 511));
    e = kstate::get(e & A, 8 * ((va >> 30) & 511));
    e = kstate::get(e & A, 8 * ((va >> 21) & 511));
    // Bit 7 at the third level marks a 2 MiB page, so that entry is the last one and is returned
    // as it is.
    if (e & 0x80) return e;
    return kstate::get(e & A, 8 * ((va >> 12) & 511));
}

std::string hex(u64 v) {
    char b[32];
    // Lower-case hex with a 0x prefix, the same form as the report lines, so whole lines can be
    // compared.
    std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
    return b;
}

}  // namespace

TEST_F(GuardCopies, OpenPageIsAUserPageHoldingTheByte) {
    boot("", true, true);
    u64 page = guard::open_page(kd(), 0x5A);
    ASSERT_NE(page, 0u);
    EXPECT_EQ(page % 4096, 0u);
    EXPECT_EQ(kstate::get8(page), 0x5Au);
    // Bits 0, 1 and 2 (present, writable, user) are set, and bit 7 is clear, so the walk ends at a
    // 4 KiB entry.
    EXPECT_EQ(pte_of(page) & 0x87, 0x7u) << "present, writable, user, a 4 KiB page";
}

TEST_F(GuardCopies, ProvocationTestsRunOnlyWithTheirWords) {
    boot("", true, true);
    sent().clear();
    guard::raw_read(kd());
    guard::raw_exec(kd());
    EXPECT_EQ(sent(), "");
    // Without smapraw or smepraw both calls print nothing and run no probe.
    EXPECT_EQ(fake::m().probe_reads + fake::m().probe_calls, 0u);
}

TEST_F(GuardCopies, RawReadWithoutSmapReadsTheByte) {
    boot("smapraw nosmap", true, true);
    sent().clear();
    guard::raw_read(kd());
    ASSERT_EQ(fake::m().probe_reads, 1u);
    EXPECT_EQ(fake::m().probe_faults, 0u);
    size_t at = sent().find('@');
    ASSERT_NE(at, std::string::npos);
    // at+4 skips "@ 0x" to the hex digits; stoull stops at the newline that follows.
    u64 page = std::stoull(sent().substr(at + 4), nullptr, 16);
    EXPECT_EQ(sent(), "smap: raw read @ " + hex(page) + "\n  got=0x5a\n");
    // After the test the user bit is cleared, so the page is left as a kernel-only page.
    EXPECT_EQ(pte_of(page) & 4, 0u) << "no process can reach the page afterwards";
}

TEST_F(GuardCopies, RawReadWithSmapFaultsAndResumes) {
    boot("smapraw", true, true);
    sent().clear();
    guard::raw_read(kd());
    EXPECT_EQ(fake::m().probe_faults, 1u);
    EXPECT_EQ(sent().find("got="), std::string::npos);
    // The recovered fault reports error code 0x1, a protection fault on a present page during a
    // read, and the run resumes past the probe.
    EXPECT_NE(sent().find("smap: raw read faulted  err=0x1  -- protection held\n"), std::string::npos) << sent();
    EXPECT_EQ(sent().rfind("smap: raw read @ 0x", 0), 0u);
    // The probe reads without STAC, which is why SMAP faults it.
    EXPECT_EQ(guard::windows(kd()), 0u) << "the test opens no window";
}

TEST_F(GuardCopies, RawCallWithoutSmepComesBack) {
    boot("smepraw nosmep", true, true);
    sent().clear();
    guard::raw_exec(kd());
    EXPECT_EQ(fake::m().probe_calls, 1u);
    EXPECT_EQ(sent().rfind("smep: raw call @ 0x", 0), 0u);
    // Without SMEP the call into the user page runs and returns, and the "(!)" line records that.
    EXPECT_NE(sent().find("\nsmep: came back (!)\n"), std::string::npos) << sent();
}

TEST_F(GuardCopies, RawCallWithSmepFaultsAndResumes) {
    boot("smepraw", true, true);
    sent().clear();
    guard::raw_exec(kd());
    EXPECT_EQ(fake::m().probe_faults, 1u);
    EXPECT_EQ(sent().find("came back"), std::string::npos);
    // Error 0x11 adds the instruction-fetch bit to the present bit.
    EXPECT_NE(sent().find("smep: raw call faulted  err=0x11  -- protection held\n"), std::string::npos) << sent();
}

TEST_F(Guard, ProvocationWithoutFramesSaysNoPage) {
    // The plain Guard fixture sets up no fake physical memory, so open_page has no frame to give
    // and each test prints "no page".
    boot("smapraw smepraw", true, true);
    sent().clear();
    guard::raw_read(kd());
    guard::raw_exec(kd());
    EXPECT_EQ(sent(), "smap: raw read no page\nsmep: raw call no page\n");
}

TEST_F(Guard, OtherRingZeroPageFaultsAreNotTaken) {
    u64 frame[22] = {};
    // The frame is laid out as u64 words, and trap's constants are byte offsets, hence the
    // division by 8; 14 is the page-fault vector.
    frame[trap::VECTOR / 8] = 14;
    frame[trap::ERROR / 8] = 1;
    frame[trap::RIP / 8] = machine::probe_sites().read_at;
    fake::m().cr2 = 0x123000;
    // The fault is at the probe site with a user error code, but no test is running, so
    // catch_fault declines it and leaves RIP unchanged.
    EXPECT_FALSE(guard::catch_fault(kd(), reinterpret_cast<u64>(frame))) << "no test in flight";
    EXPECT_EQ(frame[trap::RIP / 8], machine::probe_sites().read_at);
}

TEST_F(GuardCopies, FaultReportReadsTheUserStackInsideWindows) {
    boot("", true, true);
    sent().clear();
    // 256 words of a zeroed stack page: none looks like code, all are read.
    EXPECT_EQ(windows_of([&] { trap::trace_say(kd(), T, W0 + 0x100); }), 256u);
}
