// FPU state: option words, the save format chosen from CPUID, the control
// registers, save areas, eager and lazy switching with owner tracking, the
// counters, kernel use of the vector registers, the vector self-test helpers
// and the reports; then the AES-NI and SHA-NI boot stages on made-up CPUs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kernel/arch/cpu.hpp"
#include "kernel/arch/x86_64/fpu.hpp"
#include "kernel/crypto/kaesni.hpp"
#include "kernel/crypto/kchacha.hpp"
#include "kernel/crypto/kshani.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/modewords.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/serial.hpp"
#include "lib/crypto/aesni.hpp"
#include "lib/crypto/chacha.hpp"
#include "lib/crypto/sha256.hpp"
#include "lib/crypto/shani.hpp"
#include "lib/crypto/xts.hpp"
#include "tests/host/crypto/aes_sha_testkit.hpp"
#include "tests/host/fake/arena.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

// The CPUID words the module reads, of one made-up processor.
struct Cpu {
    // Highest basic CPUID leaf. pin() stores every leaf anyway, so the probe has to honour this
    // itself: rows with 6, 0xC or 0 show that leaves above it are treated as absent.
    u32 max_leaf;
    // These are leaf 1 ECX and EDX. f7b below is leaf 7 sub-leaf 0 EBX, the word that holds AVX2,
    // AVX-512F and SHA.
    u32 f1c, f1d;
    u32 f7b;
    u32 d0_eax, d0_ebx, d0_ecx;  // leaf 0xD sub-leaf 0: supported, size enabled, size all
    u32 d1_eax;                  // leaf 0xD sub-leaf 1: bit 0 XSAVEOPT
};

// Leaf 1 bit positions. FXSR_SSE covers EDX bits 24 and 25 together, and a row with only one of
// them gets mode 0. XSAVE, AVX, AES and PCLMUL are ECX bits.
constexpr u32 FXSR_SSE = 3u << 24, XSAVE = 1u << 26, AVX = 1u << 28, AES = 1u << 25, PCLMUL = 1u << 1;
// Leaf 7 EBX bits, which go into Cpu::f7b.
constexpr u32 AVX512F = 1u << 16, SHA = 1u << 29;

// QEMU's default processor: FXSR and SSE, no XSAVE.
constexpr Cpu QEMU64{0xD, 0x80002001, 0x078bfbfd, 0, 0, 0, 0, 0};
// QEMU's "-cpu max" under TCG: XSAVE, XSAVEOPT, AVX, AES-NI, PCLMUL, no AVX-512.
constexpr Cpu QEMU_MAX{0xD, 0xfed8320b, 0x0fcbfbfd, 0x01d843a9, 0x21f, 832, 2696, 0xf};
// A processor with AVX-512F: supported x87, SSE, AVX, opmask, ZMM halves, ZMM16-31.
constexpr Cpu AVX512{0xD, XSAVE | AVX | AES | PCLMUL, FXSR_SSE, AVX512F | SHA, 0xE7, 2688, 2688, 1};

// Every test starts from a reset fake machine whose state block is k, and whose CPUID answers come
// from what pin() stores.
class Fpu : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        fake::m().kdata = kd();
        serial::state_reset();
        // With this set, the tests depend on pin() to supply every CPUID leaf the module reads.
        fake::m().cpuid_pinned_only = true;
    }
    // The kaesni, kshani and kchacha tests flip these switches. Putting them back here, even after
    // a failed test, keeps later tests in the same binary from inheriting hardware paths.
    void TearDown() override {
        // The crypto library's switches are process-wide: leave them as at start.
        aesni::set_cpuid(0, 0);
        xts::use_aesni(true);
        shani::set_cpuid(0, 0);
        sha256::use_shani(true);
        chacha::simd_gate(nullptr, 0);
        chacha::use_simd(0);
    }
    fake::Kdata k;
    u64 kd() { return k.kd(); }
    std::string& out() { return fake::m().com1.sent; }
    // Reads one 64-bit word of the state block at a layout offset. The option, mode and counter
    // words are all checked this way.
    u64 w(u64 off) { return kstate::get(kd(), off); }

    // Keys are leaf << 32 | sub-leaf. clear() comes first so that booting on a second Cpu keeps no
    // leaf from the first.
    void pin(const Cpu& c) {
        auto& v = fake::m().cpuid_values;
        v.clear();
        v[0x0ull << 32] = {c.max_leaf, 0, 0, 0};
        v[0x1ull << 32] = {0, 0, c.f1c, c.f1d};
        v[0x7ull << 32] = {0, c.f7b, 0, 0};
        v[0xDull << 32] = {c.d0_eax, c.d0_ebx, c.d0_ecx, 0};
        v[(0xDull << 32) | 1] = {c.d1_eax, 0, 0, 0};
    }
    // One row of a table: a state block of its own, booted on c with cmd.
    Kd fresh_boot(fake::Kdata& fresh, const Cpu& c, const char* cmd) {
        // Repoints the fake at the new block before pinning, so the fixture's own k stays as the
        // previous row left it. The caller must keep fresh alive while it uses the returned Kd.
        fake::m().kdata = fresh.kd();
        pin(c);
        fpu::parse(fresh.kd(), reinterpret_cast<u64>(cmd));
        fpu::apply(fresh.kd());
        return fresh.kd();
    }
    void boot(const Cpu& c, const char* cmd = "") {
        // parse, then apply, is the order the module needs: apply acts on the option word that
        // parse writes, and parse clears the state words that apply fills.
        pin(c);
        fpu::parse(kd(), reinterpret_cast<u64>(cmd));
        fpu::apply(kd());
    }
    void regs(u64 base) {
        // Gives lane i the value base + i, so regs_are(base) later proves every lane came back in
        // place, not just that the values match as a set.
        for (u64 i = 0; i < 32; ++i) fake::m().xmm[i] = base + i;
    }
    bool regs_zero() {
        for (u64 v : fake::m().xmm)
            if (v != 0) return false;
        return true;
    }
    bool regs_are(u64 base) {
        for (u64 i = 0; i < 32; ++i)
            if (fake::m().xmm[i] != base + i) return false;
        return true;
    }
    // The owner word of CPU c: the area whose contents are live in that CPU's registers, or 0 for
    // none.
    u64 owner(u64 c = 0) { return cpu::get(kd(), c, cpu::FPU_OWNER); }
    // CR0 bit 3 is TS. While it is set, the next FPU instruction raises #NM, which lazy mode
    // relies on.
    bool ts() { return (fake::m().cr0 & 8) != 0; }
    // Joins the recorded op letters. SaveAndRestoreFollowTheMode pins F/f in mode 1, X/x in mode 2
    // and O/x in mode 3. The letter c appears in on_nm and in lazy kernel sections.
    std::string ops() {
        std::string s;
        for (const auto& op : fake::m().fpu_ops) s += op.op;
        return s;
    }
};

// Save areas need frames: a fake physical arena with the memory stage run.
class FpuAreas : public Fpu {
protected:
    void SetUp() override {
        Fpu::SetUp();
        ASSERT_NE(arena.base(), 0u);
        // Runs the memory stage over a 16 MiB fake arena so that mem::frame_alloc and
        // fpu::area_new have frames. The plain Fpu fixture has none, and
        // VectorTestEndsAtOnceWithoutFpuOrFrame depends on that.
        fake::boot_memory(arena, kd());
    }
    fake::Arena arena{16 * 1024 * 1024};
};

}  // namespace

// ---- options -----------------------------------------------------------------

TEST_F(Fpu, ParseFindsEveryWordAnywhere) {
    struct row {
        const char* cmd;
        u64 bits;
    } rows[] = {
        {"", 0},
        {"nofpu", 0x001},
        {"nofpuswitch", 0x002},
        {"nofpuswitch nofpu", 0x002},
        {"x=nofpu fpulazy", 0x005},
        {"/tmp/k noxsave noavx", 0x018},
        {"vecproc fpuforce r3smp fpubench", 0x1E0},
        {"fpulazyvecproc", 0x024},
        {"nofpuswitch fpulazy noxsave noavx vecproc fpuforce r3smp fpubench", 0x1FE},
    };
    // Every row is parsed into the same block, and each parse replaces the option word. The bits
    // are nofpu 0x1, nofpuswitch 0x2, fpulazy 0x4, noxsave 0x8, noavx 0x10, vecproc 0x20, fpuforce
    // 0x40, r3smp 0x80 and fpubench 0x100; the last row sums all but nofpu to 0x1FE. Words match
    // inside other text, as in "x=nofpu" and "fpulazyvecproc", yet "nofpuswitch nofpu" yields only
    // 0x002.
    for (const auto& r : rows) {
        fpu::parse(kd(), reinterpret_cast<u64>(r.cmd));
        EXPECT_EQ(w(layout::FPU_OPTIONS), r.bits) << r.cmd;
    }
    // A null command line pointer is accepted and means no options.
    fpu::parse(kd(), 0);
    EXPECT_EQ(w(layout::FPU_OPTIONS), 0u) << "no command line";
    fpu::parse(kd(), reinterpret_cast<u64>("fpulazy r3smp"));
    EXPECT_TRUE(fpu::want(kd(), fpu::OPT_LAZY));
    // want is true when any bit of the mask is set, so r3smp alone satisfies R3SMP | BENCH.
    EXPECT_TRUE(fpu::want(kd(), fpu::OPT_R3SMP | fpu::OPT_BENCH));
    EXPECT_FALSE(fpu::want(kd(), fpu::OPT_VECPROC));
    // lazy() answers from the option word alone; apply has not run here.
    EXPECT_TRUE(fpu::lazy(kd()));
}

TEST_F(Fpu, ParseClearsTheStateWordsButNotTheCpuidWord) {
    // Fills every word from FPU_MODE through FPU_CPUID1 with 7. After parse, the words up to
    // FPU_AREAS are 0 while FPU_CPUID1 keeps its 7.
    for (u64 off = layout::FPU_MODE; off <= layout::FPU_CPUID1; off += 8) kstate::set(kd(), off, 7);
    fpu::parse(kd(), reinterpret_cast<u64>("noavx"));
    for (u64 off = layout::FPU_MODE; off <= layout::FPU_AREAS; off += 8) EXPECT_EQ(w(off), 0u) << off;
    EXPECT_EQ(w(layout::FPU_CPUID1), 7u);
}

TEST_F(Fpu, FindGivesTheFirstOccurrence) {
    const char* t = "ab nofpu nofpu";
    u64 text = reinterpret_cast<u64>(t);
    // In "ab nofpu nofpu" the first hit starts at offset 3, and find returns its address rather
    // than an index. No hit, zero length or a null text all give 0.
    EXPECT_EQ(fpu::find(text, "nofpu", 5), text + 3);
    EXPECT_EQ(fpu::find(text, "lazy", 4), 0u);
    EXPECT_EQ(fpu::find(text, "nofpu", 0), 0u);
    EXPECT_EQ(fpu::find(0, "nofpu", 5), 0u);
    // "pu nofpux" matches the tail "pu nofpu", but its final x would lie past the end of the text.
    EXPECT_EQ(fpu::find(text, "pu nofpux", 9), 0u) << "a match may not run past the end";
}

// ---- the save format from CPUID ------------------------------------------------

TEST_F(Fpu, ProbeChoosesModeMaskAndSize) {
    struct row {
        const char* what;
        Cpu cpu;
        const char* cmd;
        u64 mode, mask, size;
    } rows[] = {
        {"qemu64", QEMU64, "", 1, 0, 512},
        {"-cpu max", QEMU_MAX, "", 3, 0x7, 832},
        {"-cpu max noavx", QEMU_MAX, "noavx", 3, 0x3, 832},
        {"-cpu max noxsave", QEMU_MAX, "noxsave", 1, 0, 512},
        {"AVX-512", AVX512, "", 3, 0xE7, 2688},
        {"AVX-512 noavx", AVX512, "noavx", 3, 0x3, 2688},
        {"AVX-512 without XSAVEOPT", {0xD, XSAVE | AVX, FXSR_SSE, AVX512F, 0xE7, 2688, 2688, 0}, "", 2, 0xE7, 2688},
        {"AVX-512F unknown below leaf 7", {0x6, XSAVE | AVX, FXSR_SSE, AVX512F, 0xE7, 2688, 2688, 1}, "", 1, 0, 512},
        {"no leaf 0xD", {0xC, XSAVE | AVX, FXSR_SSE, 0, 0x7, 832, 832, 1}, "", 1, 0, 512},
        {"AVX state without the AVX bit", {0xD, XSAVE, FXSR_SSE, 0, 0x7, 576, 832, 1}, "", 3, 0x3, 576},
        {"image above one frame", {0xD, XSAVE | AVX, FXSR_SSE, 0, 0x7, 832, 8192, 1}, "", 1, 0, 512},
        {"XSAVE without SSE state", {0xD, XSAVE, FXSR_SSE, 0, 0x1, 576, 576, 1}, "", 1, 0, 512},
        {"nofpu", QEMU_MAX, "nofpu", 0, 0, 0},
        {"no FXSR", {0xD, XSAVE, 1u << 25, 0, 0x7, 832, 832, 1}, "", 0, 0, 0},
        {"no SSE", {0xD, XSAVE, 1u << 24, 0, 0x7, 832, 832, 1}, "", 0, 0, 0},
        {"no leaf 1", {0, 0, FXSR_SSE, 0, 0, 0, 0, 0}, "", 0, 0, 0},
    };
    // Each row reboots the same block, and the re-parse clears the state words. Mode 0 is off, 1
    // is FXSAVE with 512 bytes, 2 is XSAVE and 3 is XSAVE with leaf 0xD sub-leaf 1 bit 0
    // (XSAVEOPT). The size is leaf 0xD EBX, or ECX when EBX is implausible. An image over 4096
    // bytes, a leaf 0xD above max_leaf, or a supported mask without SSE state all give mode 1.
    for (const auto& r : rows) {
        boot(r.cpu, r.cmd);
        EXPECT_EQ(fpu::mode(kd()), r.mode) << r.what;
        EXPECT_EQ(fpu::xcr0(kd()), r.mask) << r.what;
        EXPECT_EQ(fpu::area_size(kd()), r.size) << r.what;
        // enabled() equals mode != 0 in every row.
        EXPECT_EQ(fpu::enabled(kd()), r.mode != 0) << r.what;
    }
}

TEST_F(Fpu, ProbeKeepsTheLeafOneWord) {
    boot(QEMU_MAX);
    // cpu_feat packs leaf 1 as ECX << 32 | EDX.
    EXPECT_EQ(fpu::cpu_feat(kd()), 0xfed8320bull << 32 | 0x0fcbfbfd);
    // Zeroed by hand because parse keeps this word; otherwise the nofpu check would still see the
    // first boot's value.
    kstate::set(kd(), layout::FPU_CPUID1, 0);
    boot(QEMU_MAX, "nofpu");
    EXPECT_EQ(fpu::cpu_feat(kd()), 0u) << "nofpu stops before CPUID is read";
}

TEST_F(Fpu, ForcedComponentsAreOnlyThoseXsaveCanHold) {
    // Leaf 1 denies AVX, XSAVE supports it: the forced mask takes it.
    boot({0xD, XSAVE, FXSR_SSE, 0, 0x7, 832, 832, 1}, "fpuforce");
    // The forced mask is leaf 0xD's supported mask, 0x7 here, and the fake's own XCR0 shows that
    // XSETBV really wrote it.
    EXPECT_EQ(fpu::xcr0(kd()), 0x7u);
    EXPECT_EQ(fake::m().xcr0, 0x7u);
    // Nothing beyond SSE supported: XSETBV would fault on 0xE4.
    boot({0xD, XSAVE, FXSR_SSE, 0, 0x3, 576, 576, 1}, "fpuforce");
    // A supported mask of 0x3 caps the forced mask at 0x3.
    EXPECT_EQ(fpu::xcr0(kd()), 0x3u);
    // "noavx" is overridden where the processor has the state.
    boot(AVX512, "noavx fpuforce");
    // fpuforce gives the full supported 0xE7 despite noavx. Zero #UD faults show the write was
    // accepted.
    EXPECT_EQ(fpu::xcr0(kd()), 0xE7u);
    EXPECT_EQ(fake::m().ud_faults, 0u);
}

// ---- control registers ---------------------------------------------------------

TEST_F(Fpu, ApplySetsControlRegistersAndXcr0) {
    fake::m().cr0 = 0x80000011 | 0x4 | 0x8;  // EM and TS set, as a loader may leave them
    boot(QEMU_MAX);
    // 0x2 is MP and 0x20 is NE. The other CR0 bits, 0x80000011, pass through unchanged.
    EXPECT_EQ(fake::m().cr0, 0x80000011u | 0x2 | 0x20) << "EM and TS clear, MP and NE set";
    // CR4 bits 9 and 10 (OSFXSR, OSXMMEXCPT) and bit 18 (OSXSAVE) are all set in XSAVE mode.
    EXPECT_EQ(fake::m().cr4 & 0x40600, 0x40600u);
    EXPECT_EQ(fake::m().xcr0, 0x7u);
    EXPECT_EQ(fpu::area_size(kd()), 832u) << "the size of what is enabled";
    EXPECT_EQ(fake::m().ud_faults, 0u) << "CR4.OSXSAVE before XSETBV";

    // Resets the fake but keeps the same state block. boot's parse clears the module's words, so
    // this works as another first boot.
    fake::reset();
    fake::m().kdata = kd();
    fake::m().cpuid_pinned_only = true;
    boot(QEMU64);
    EXPECT_EQ(fake::m().cr4 & 0x40600, 0x600u) << "FXSAVE mode leaves OSXSAVE off";
    EXPECT_EQ(fake::m().xcr0, 1u) << "XCR0 untouched";

    fake::reset();
    fake::m().kdata = kd();
    fake::m().cpuid_pinned_only = true;
    boot(QEMU_MAX, "nofpu");
    EXPECT_EQ(fake::m().cr4, 0x20u) << "nothing enabled with nofpu";
}

TEST_F(Fpu, ApplyKeepsTheFullSizeWhenTheEnabledSizeIsImplausible) {
    // Enabled sizes of 100 and 5000 are both rejected in favour of ECX's full 832.
    boot({0xD, XSAVE | AVX, FXSR_SSE, 0, 0x7, 100, 832, 1});
    EXPECT_EQ(fpu::area_size(kd()), 832u);
    boot({0xD, XSAVE | AVX, FXSR_SSE, 0, 0x7, 5000, 832, 1});
    EXPECT_EQ(fpu::area_size(kd()), 832u);
    // apply is repeatable: a second run on the same options leaves the same mode.
    fpu::apply(kd());
    EXPECT_EQ(fpu::mode(kd()), 3u) << "a second apply repeats the first";
}

TEST_F(Fpu, ApplyHereCountsProcessorsThatKeptTheBits) {
    boot(QEMU_MAX);
    fake::m().cr4 = 0x20;
    // apply_here is the per-processor step. It sets the CR4 bits and XCR0 on a processor that
    // lacks them, and adds one to FPU_APS when the bits read back.
    fpu::apply_here(kd());
    EXPECT_EQ(w(layout::FPU_APS), 1u);
    EXPECT_EQ(fake::m().xcr0, 0x7u);
    fake::m().cr4 = 0x20;
    // The fake now drops CR4 bit 18 on write, so the read-back fails and the count stays at 1.
    fake::m().cr4_refused = 1u << 18;
    fpu::apply_here(kd());
    EXPECT_EQ(w(layout::FPU_APS), 1u) << "OSXSAVE did not stick";
    boot(QEMU_MAX, "nofpu");
    fake::m().cr4_refused = 0;
    fake::m().cr4 = 0x20;
    // After the nofpu reboot the count starts from 0, and apply_here neither sets OSFXSR or
    // OSXMMEXCPT nor counts.
    fpu::apply_here(kd());
    EXPECT_EQ(w(layout::FPU_APS), 0u);
    EXPECT_EQ(fake::m().cr4 & 0x600, 0u);
}

// ---- areas, saves and restores ----------------------------------------------------

TEST_F(FpuAreas, FreshAreaHasTheDefaultControlWords) {
    boot(QEMU_MAX);
    u64 free0 = mem::frames_free(kd());
    // area_new takes exactly one frame per area, page aligned, and adds one to FPU_AREAS.
    u64 a = fpu::area_new(kd());
    ASSERT_NE(a, 0u);
    EXPECT_EQ(a % 4096, 0u);
    EXPECT_EQ(mem::frames_free(kd()), free0 - 1);
    EXPECT_EQ(w(layout::FPU_AREAS), 1u);
    const u8* p = reinterpret_cast<const u8*>(a);
    // The fresh image starts with FCW 0x037F. Bytes 24 and 28 hold MXCSR 0x1F80 and MXCSR_MASK
    // 0xFFFF. Every other byte of the frame is zero, including FSW and FTW at bytes 2 to 5.
    EXPECT_EQ(p[0] | p[1] << 8, 0x037F);
    u32 mx, mask;
    std::memcpy(&mx, p + 24, 4);
    std::memcpy(&mask, p + 28, 4);
    EXPECT_EQ(mx, 0x1F80u);
    EXPECT_EQ(mask, 0xFFFFu);
    for (u64 i = 32; i < 4096; ++i) ASSERT_EQ(p[i], 0) << i;
    EXPECT_EQ(p[2] | p[3] | p[4] | p[5], 0);

    u64 b = fpu::area_new(kd());
    std::memset(reinterpret_cast<void*>(b), 0x5A, 4096);
    // area_copy(dst, src) copies the whole frame: b, first filled with 0x5A, comes out equal to a.
    fpu::area_copy(kd(), b, a);
    EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(a), reinterpret_cast<void*>(b), 4096), 0);
    std::memset(reinterpret_cast<void*>(b), 0x5A, 4096);
    // area_init rewrites an area to exactly the fresh image.
    fpu::area_init(kd(), b);
    EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(a), reinterpret_cast<void*>(b), 4096), 0);
    // A zero area on either side of copy, or given to init or free, is ignored without faulting.
    fpu::area_copy(kd(), 0, a);
    fpu::area_copy(kd(), a, 0);
    fpu::area_init(kd(), 0);
    fpu::area_free(kd(), 0);
    fpu::area_free(kd(), a);
    fpu::area_free(kd(), b);
    EXPECT_EQ(mem::frames_free(kd()), free0);
    // FPU_AREAS never falls on free: two areas were made, so it stays 2.
    EXPECT_EQ(w(layout::FPU_AREAS), 2u) << "areas made, not areas live";
}

TEST_F(FpuAreas, NoAreasWithTheFpuOff) {
    boot(QEMU_MAX, "nofpu");
    EXPECT_EQ(fpu::area_new(kd()), 0u);
    EXPECT_EQ(w(layout::FPU_AREAS), 0u);
}

TEST_F(FpuAreas, SaveAndRestoreFollowTheMode) {
    struct row {
        Cpu cpu;
        const char* cmd;
        const char* ops;
    } rows[] = {{QEMU64, "", "Ff"}, {QEMU_MAX, "", "Ox"}, {{0xD, XSAVE | AVX, FXSR_SSE, 0, 7, 832, 832, 0}, "", "Xx"},
                {QEMU_MAX, "nofpu", ""}};
    // For each row, letters follow the mode: F then f in mode 1, X then x in mode 2, O then x in
    // mode 3, and none in mode 0. Every recorded op carries the module's XCR0 as its mask.
    for (const auto& r : rows) {
        boot(r.cpu, r.cmd);
        // A bare frame rather than area_new, so the nofpu row, where area_new gives 0, still has
        // memory.
        u64 a = mem::frame_alloc(kd());
        fake::m().fpu_ops.clear();
        fpu::save(kd(), a);
        fpu::restore(kd(), a);
        EXPECT_EQ(ops(), r.ops) << r.cmd;
        for (const auto& op : fake::m().fpu_ops) EXPECT_EQ(op.mask, fpu::xcr0(kd()));
        // Counters rise even in mode 0, but area 0 leaves them alone.
        EXPECT_EQ(w(layout::FPU_SAVES), 1u) << "a save counts even in mode 0";
        EXPECT_EQ(w(layout::FPU_RESTORES), 1u);
        fpu::save(kd(), 0);
        fpu::restore(kd(), 0);
        EXPECT_EQ(w(layout::FPU_SAVES), 1u) << "area 0 changes no counter";
        EXPECT_EQ(w(layout::FPU_RESTORES), 1u);
        mem::frame_free(kd(), a);
    }
}

TEST_F(FpuAreas, FreshAreaLoadsDefaultControlAndStatus) {
    // In both FXSAVE and XSAVE modes, restoring a fresh area resets FCW and MXCSR and zeroes every
    // lane, whatever ran before.
    for (const Cpu& c : {QEMU64, QEMU_MAX}) {
        boot(c);
        fake::m().fcw = 0x1234;
        fake::m().mxcsr = 0x9999;
        regs(100);
        u64 a = fpu::area_new(kd());
        fpu::restore(kd(), a);
        EXPECT_EQ(fake::m().fcw, 0x037F);
        EXPECT_EQ(fake::m().mxcsr, 0x1F80u);
        EXPECT_TRUE(regs_zero());
        fpu::area_free(kd(), a);
    }
}

// ---- switching -----------------------------------------------------------------

TEST_F(FpuAreas, EagerSwitchKeepsEachTasksRegisters) {
    boot(QEMU_MAX);
    u64 a = fpu::area_new(kd()), b = fpu::area_new(kd());
    regs(1000);  // task A's values
    // In eager mode, switch_(kd, cpu, from, to) saves from, loads to and makes to the CPU's owner.
    // Each switch adds one save and one restore, so three switches give 3 and 3.
    fpu::switch_(kd(), 0, a, b);
    EXPECT_EQ(owner(), b);
    EXPECT_TRUE(regs_zero()) << "B starts from a fresh area";
    regs(2000);  // task B's values
    fpu::switch_(kd(), 0, b, a);
    EXPECT_EQ(owner(), a);
    EXPECT_TRUE(regs_are(1000));
    fpu::switch_(kd(), 0, a, b);
    EXPECT_TRUE(regs_are(2000));
    EXPECT_EQ(w(layout::FPU_SAVES), 3u);
    EXPECT_EQ(w(layout::FPU_RESTORES), 3u);
    EXPECT_FALSE(ts());
    EXPECT_FALSE(fpu::on_nm(kd(), a)) << "#NM is not the module's in eager mode";
    fpu::switch_(kd(), 0, b, 0);
    EXPECT_EQ(owner(), 0u) << "a task without an area owns nothing";
    EXPECT_EQ(fake::m().nm_faults, 0u);
}

TEST_F(FpuAreas, LazySwitchLoadsOnFirstUse) {
    boot(QEMU_MAX, "fpulazy");
    u64 a = fpu::area_new(kd()), b = fpu::area_new(kd());
    // A runs and has used the FPU.
    cpu::set(kd(), 0, cpu::FPU_OWNER, a);
    regs(1000);
    fake::m().fpu_ops.clear();
    fpu::switch_(kd(), 0, a, b);
    EXPECT_EQ(ops(), "O") << "only the owner's registers are saved, nothing is loaded";
    EXPECT_EQ(owner(), 0u);
    EXPECT_TRUE(ts());
    // B's first FPU instruction faults.
    EXPECT_TRUE(fpu::on_nm(kd(), b));
    EXPECT_FALSE(ts());
    EXPECT_EQ(owner(), b);
    EXPECT_TRUE(regs_zero());
    EXPECT_EQ(w(layout::FPU_NM), 1u);
    regs(2000);
    // B leaves; A comes back and uses the FPU.
    fpu::switch_(kd(), 0, b, a);
    EXPECT_TRUE(fpu::on_nm(kd(), a));
    EXPECT_TRUE(regs_are(1000));
    // A leaves for C, which never touches the FPU; C leaves for B.
    u64 c = fpu::area_new(kd());
    fpu::switch_(kd(), 0, a, c);
    fake::m().fpu_ops.clear();
    // The switch from A to C saved A and left no owner. C never faulted, so at C to B there is
    // nothing to save.
    fpu::switch_(kd(), 0, c, b);
    EXPECT_EQ(ops(), "") << "C owned nothing, so nothing is saved for it";
    EXPECT_TRUE(fpu::on_nm(kd(), b));
    EXPECT_TRUE(regs_are(2000));
    // Three faults were handled: B, A, then B.
    EXPECT_EQ(w(layout::FPU_NM), 3u);
    EXPECT_EQ(fake::m().nm_faults, 0u);
}

TEST_F(FpuAreas, LazyFaultSavesAnotherOwnerFirst) {
    boot(QEMU64, "fpulazy");
    u64 a = fpu::area_new(kd()), b = fpu::area_new(kd());
    cpu::set(kd(), 0, cpu::FPU_OWNER, a);
    regs(500);
    fake::m().cr0 |= 8;
    fake::m().fpu_ops.clear();
    // The owner word still names A while TS is set. on_nm records c, then F saving A's area (op
    // 1), then f loading B's (op 2), so A's values are kept before B's load overwrites them.
    EXPECT_TRUE(fpu::on_nm(kd(), b));
    EXPECT_EQ(ops(), "cFf");
    EXPECT_EQ(fake::m().fpu_ops[1].area, a);
    EXPECT_EQ(fake::m().fpu_ops[2].area, b);
    fake::m().fpu_ops.clear();
    // B already owns the registers, so only the load remains: cf.
    EXPECT_TRUE(fpu::on_nm(kd(), b));
    EXPECT_EQ(ops(), "cf") << "the owner itself is not saved over";
    // A task with no area is still handled, and the CPU is left with no owner.
    EXPECT_TRUE(fpu::on_nm(kd(), 0));
    EXPECT_EQ(owner(), 0u);
}

TEST_F(FpuAreas, NoSwitchingWithNofpuswitchOrFpuOff) {
    // nofpuswitch keeps the FPU enabled and areas allocatable, but switch_ then does nothing: no
    // ops and no owner.
    boot(QEMU_MAX, "nofpuswitch");
    EXPECT_TRUE(fpu::enabled(kd()));
    u64 a = fpu::area_new(kd()), b = fpu::area_new(kd());
    ASSERT_NE(a, 0u);
    regs(7);
    fpu::switch_(kd(), 0, a, b);
    EXPECT_TRUE(regs_are(7)) << "tasks share the live registers";
    EXPECT_EQ(ops(), "");
    EXPECT_EQ(owner(), 0u);
    // Once nofpu is set, fpulazy has no effect: TS is never set and #NM is left to the ordinary
    // fault path.
    boot(QEMU_MAX, "nofpu fpulazy");
    fpu::switch_(kd(), 0, a, b);
    EXPECT_FALSE(ts());
    EXPECT_FALSE(fpu::on_nm(kd(), a)) << "#NM with the FPU off is an ordinary fault";
    EXPECT_EQ(w(layout::FPU_SAVES) + w(layout::FPU_RESTORES), 0u);
}

TEST_F(FpuAreas, ForkExecAndReapHelpers) {
    boot(QEMU_MAX);
    u64 a = fpu::area_new(kd()), b = fpu::area_new(kd());
    cpu::set(kd(), 0, cpu::FPU_OWNER, a);
    regs(300);
    // sync_here saves an area only when it is the live owner on this CPU, so the parent's area
    // holds its current registers before the copy.
    fpu::sync_here(kd(), b);
    EXPECT_EQ(ops(), "") << "not this CPU's live state";
    fpu::sync_here(kd(), a);
    EXPECT_EQ(ops(), "O");
    fpu::area_copy(kd(), b, a);
    regs(0);
    // In eager mode adopt_now loads the area at once and makes it the owner.
    fpu::adopt_now(kd(), b);
    EXPECT_TRUE(regs_are(300)) << "the child starts with the parent's registers";
    EXPECT_EQ(owner(), b);

    boot(QEMU_MAX, "fpulazy");
    cpu::set(kd(), 0, cpu::FPU_OWNER, b);
    // In lazy mode adopt_now only drops the current owner and sets TS; the load waits for #NM.
    fpu::adopt_now(kd(), a);
    EXPECT_EQ(owner(), 0u);
    EXPECT_TRUE(ts());

    // Odd CPUs own A and even CPUs own B. drop_owner(A) clears only the CPUs whose owner is A.
    for (u64 c = 0; c < cpu::MAX; ++c) cpu::set(kd(), c, cpu::FPU_OWNER, c % 2 ? a : b);
    fpu::drop_owner(kd(), a);
    for (u64 c = 0; c < cpu::MAX; ++c) EXPECT_EQ(owner(c), c % 2 ? 0 : b) << c;
    // drop_owner(0) changes nothing, even on CPUs that hold an area.
    fpu::drop_owner(kd(), 0);
    EXPECT_EQ(owner(0), b);
}

// The scheduler's side: fork copies the synced parent area, exec resets.
TEST_F(FpuAreas, SchedulerForkAndExecUseTheAreas) {
    boot(QEMU64);
    sched::state_reset();
    sched::init(kd());
    // sched::init gives task 0 an area; task 5 gets its area by hand below.
    u64 parent = sched::fpu_area(kd(), 0);
    ASSERT_NE(parent, 0u);
    u64 child_area = fpu::area_new(kd());
    sched::fpu_set_area(kd(), 5, child_area);
    cpu::set(kd(), 0, cpu::FPU_OWNER, parent);
    regs(40);
    // fpu_inherit(0, 5) puts the parent's current registers, live on CPU 0, into task 5's area.
    // Restoring that area shows the copy.
    sched::fpu_inherit(kd(), 0, 5);
    fpu::restore(kd(), child_area);
    EXPECT_TRUE(regs_are(40));
    regs(9);
    // fpu_reset reinitialises task 5's area, loads it and leaves it as the owner.
    sched::fpu_reset(kd(), 5);
    EXPECT_TRUE(regs_zero()) << "exec starts from fresh registers";
    EXPECT_EQ(owner(), child_area);
}

// ---- kernel use of the vector registers --------------------------------------------

TEST_F(FpuAreas, KernelSectionKeepsTheTasksRegistersEager) {
    boot(QEMU_MAX);
    sched::state_reset();
    sched::init(kd());
    u64 mine = sched::fpu_area(kd(), 0);
    ASSERT_NE(mine, 0u);
    // Interrupts start enabled, so the section's masking is observable.
    fake::m().irq = true;
    regs(0x1000);
    {
        // The outermost section masks interrupts, saves the task's state into its area (O) and
        // reloads it on exit (x). The inner section adds only depth.
        fpu::KernelSection outer(kd());
        EXPECT_FALSE(fake::m().irq) << "no switch may save kernel values as the task's";
        regs(0xBAD);  // AES rounds in the registers
        {
            fpu::KernelSection inner(kd());
            regs(0xBAD2);
        }
        EXPECT_TRUE(regs_are(0xBAD2)) << "an inner section leaves the registers to the outer";
        EXPECT_FALSE(fake::m().irq);
    }
    EXPECT_TRUE(fake::m().irq);
    EXPECT_TRUE(regs_are(0x1000));
    EXPECT_EQ(ops(), "Ox");
    // The save went into task 0's own area.
    EXPECT_EQ(fake::m().fpu_ops[0].area, mine);
    // The depth is back to 0 after both sections close.
    EXPECT_EQ(w(layout::FPU_KERNEL_DEPTH), 0u);
}

TEST_F(FpuAreas, KernelSectionInLazyMode) {
    boot(QEMU64, "fpulazy");
    u64 a = fpu::area_new(kd());
    // Right after a switch: no owner, TS set. The section must not fault and
    // must leave TS set, so the task still loads its own state on first use.
    fake::m().cr0 |= 8;
    {
        // With no owner there is no task state to save. Only c is recorded, and the exit sets TS
        // again.
        fpu::KernelSection s(kd());
        EXPECT_FALSE(ts());
        regs(0xBAD);
    }
    EXPECT_TRUE(ts());
    EXPECT_EQ(ops(), "c");
    // The task owns the live state: it is saved and loaded back.
    fake::m().cr0 &= ~u64(8);
    // Now A owns the live state with TS clear: the section saves and reloads A, and TS stays
    // clear.
    cpu::set(kd(), 0, cpu::FPU_OWNER, a);
    regs(77);
    {
        fpu::KernelSection s(kd());
        regs(0xBAD);
    }
    EXPECT_TRUE(regs_are(77));
    EXPECT_FALSE(ts());
    EXPECT_EQ(fake::m().nm_faults, 0u);
}

TEST_F(Fpu, KernelSectionWithTheFpuOffOnlyMasksInterrupts) {
    // With the FPU off there is no state to keep, so only interrupts are masked and restored.
    boot(QEMU_MAX, "nofpu");
    fake::m().irq = true;
    {
        fpu::KernelSection s(kd());
        EXPECT_FALSE(fake::m().irq);
    }
    EXPECT_TRUE(fake::m().irq);
    EXPECT_EQ(ops(), "");
}

// A guest entry swaps the guest's registers in and the live ones back out,
// whichever save format and whether or not TS was set.
TEST_F(FpuAreas, GuestEntrySwapsTheVectorStateBothWays) {
    struct Case {
        const Cpu* cpu;
        const char* cmd;
        bool xsave;
    };
    // The cases are XSAVE eager, XSAVE lazy with TS set, and FXSAVE eager.
    const Case cases[] = {{&QEMU_MAX, "", true}, {&QEMU_MAX, "fpulazy", true}, {&QEMU64, "", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cmd);
        // A full reset and a new memory stage for every case, so no frames or fake registers carry
        // over.
        fake::reset();
        fake::m().kdata = kd();
        fake::m().cpuid_pinned_only = true;
        fake::boot_memory(arena, kd());
        boot(*c.cpu, c.cmd);
        u64 host = fpu::area_new(kd()), guest = fpu::area_new(kd());
        ASSERT_NE(host, 0u);
        u64 host_xcr0 = fake::m().xcr0;
        bool lazy = std::string(c.cmd) == "fpulazy";
        if (lazy) fake::m().cr0 |= 8;  // another task's state is live, TS set
        regs(0x1000);

        // guest_begin keeps the host's registers in host, loads guest with the XCR0 the guest left
        // last time (0 on the first entry) and clears TS.
        fpu::GuestUse use = fpu::guest_begin(kd(), host, guest, 0);
        EXPECT_FALSE(ts());
        EXPECT_TRUE(regs_zero()) << "a new guest sees none of the host's registers";
        regs(0x2000);  // the guest computes
        if (c.xsave) fake::m().xcr0 = 3;  // and narrows XCR0
        // guest_end keeps the guest's registers in guest, restores the host's registers and XCR0,
        // and returns the guest's XCR0. That is 3 under XSAVE and 0 under FXSAVE. TS comes back
        // set only in the lazy case.
        u64 left = fpu::guest_end(kd(), use, host, guest);
        EXPECT_TRUE(regs_are(0x1000)) << "the host's registers come back";
        EXPECT_EQ(fake::m().xcr0, host_xcr0);
        EXPECT_EQ(left, c.xsave ? 3u : 0u);
        EXPECT_EQ(ts(), lazy);

        // Passing left back in lets the guest find both its registers and its narrowed XCR0 again.
        use = fpu::guest_begin(kd(), host, guest, left);
        EXPECT_TRUE(regs_are(0x2000)) << "the guest finds its registers of the last entry";
        if (c.xsave) EXPECT_EQ(fake::m().xcr0, 3u);
        fpu::guest_end(kd(), use, host, guest);
        EXPECT_TRUE(regs_are(0x1000));
        EXPECT_EQ(fake::m().ud_faults + fake::m().nm_faults, 0u);
        EXPECT_EQ(ops().find('O'), std::string::npos) << "XSAVEOPT would miss what the guest changed";
    }
}

TEST_F(Fpu, GuestEntryWithTheFpuOffTouchesNothing) {
    boot(QEMU_MAX, "nofpu");
    // With use.on false, guest_end does nothing and returns 0.
    fpu::GuestUse use = fpu::guest_begin(kd(), 0x1000, 0x2000, 0);
    EXPECT_FALSE(use.on);
    EXPECT_EQ(fpu::guest_end(kd(), use, 0x1000, 0x2000), 0u);
    EXPECT_EQ(ops(), "");
}

// ---- vector self-test helpers ---------------------------------------------------

TEST_F(Fpu, VecSeedPattern) {
    u64 block[32];
    // Word i gets i * 256 + 0xA5, with the seed placed at bits 24, 40 and 56. For seed 0x1FF at
    // word 3, 0x1FF << 56 keeps only 0xFF, then add 0x1FF << 40, 0x1FF << 24 and 3 * 256 + 0xA5 =
    // 0x3A5.
    fpu::vec_seed(reinterpret_cast<u64>(block), 0);
    for (u64 i = 0; i < 32; ++i) EXPECT_EQ(block[i], i * 256 + 0xA5);
    fpu::vec_seed(reinterpret_cast<u64>(block), 1);
    EXPECT_EQ(block[0], (1ull << 56) | (1ull << 40) | (1ull << 24) | 0xA5);
    fpu::vec_seed(reinterpret_cast<u64>(block), 0x1FF);
    EXPECT_EQ(block[3], 0xFF00000000000000ull | (0x1FFull << 40) | (0x1FFull << 24) | 0x3A5) << "bits past 64 drop";
}

TEST_F(Fpu, VecCalcMatchesTheReferenceAndWrapsPerLane) {
    boot(QEMU64);
    // The 32 words map to XMM0 to XMM15, two 64-bit lanes each, so a[2] and a[3] are XMM1's low
    // and high lanes.
    u64 a[32], b[32], orig[32];
    fpu::vec_seed(reinterpret_cast<u64>(a), 42);
    a[2] = ~0ull;  // XMM1's low lane overflows; nothing carries into its high lane
    a[4] = 5;
    std::memcpy(orig, a, sizeof a);
    fpu::vec_put(reinterpret_cast<u64>(a));
    // The checks below show XMM1 gaining XMM2 and XMM0 gaining XMM1's old value, lane by lane with
    // wrap-around.
    fpu::vec_calc();
    fpu::vec_take(reinterpret_cast<u64>(b));
    // vec_ref applies the same computation in place to a, so a and b should agree.
    fpu::vec_ref(reinterpret_cast<u64>(a));
    EXPECT_EQ(fpu::vec_diff(reinterpret_cast<u64>(a), reinterpret_cast<u64>(b)), 0u);
    // ~0 + 5 wraps to 4 in the low lane, and no carry reaches a[3].
    EXPECT_EQ(a[2], 4u);
    EXPECT_EQ(a[3], orig[3] + orig[5]);
    EXPECT_EQ(a[0], wrap_add(orig[0], orig[2])) << "XMM0 takes XMM1 before XMM1 changes";
    EXPECT_EQ(a[31], orig[31]) << "XMM15 stays";
    // vec_diff counts differing words, so one flipped bit gives 1.
    b[31] ^= 1;
    EXPECT_EQ(fpu::vec_diff(reinterpret_cast<u64>(a), reinterpret_cast<u64>(b)), 1u);
}

TEST_F(Fpu, VectorTestEndsAtOnceWithoutFpuOrFrame) {
    boot(QEMU_MAX, "nofpu");
    // With the FPU off vector_test returns 0 at once. With it on, this fixture has no frames, and
    // the result is 250.
    EXPECT_EQ(fpu::vector_test(kd(), 0), 0u);
    boot(QEMU_MAX);
    EXPECT_EQ(fpu::vector_test(kd(), 0), 250u) << "no frame free";
}

TEST_F(Fpu, YesNoLooksAtTheLowByte) {
    // Only the low byte counts, so 0x100 is no.
    EXPECT_EQ(fpu::yesno(1), 1u);
    EXPECT_EQ(fpu::yesno(0x100), 0u);
    EXPECT_EQ(fpu::yesno(0), 0u);
}

// ---- reports ---------------------------------------------------------------------

TEST_F(Fpu, ReportLines) {
    boot(QEMU_MAX, "fpulazy");
    fake::m().cr4 = 0x340620;
    // Prints mode, CR4, XCR0, area size and the lazy bit. Then it prints leaf 1 ECX and EDX, leaf
    // 7 EBX, and leaf 0xD EAX as sup and ECX as need, in hex without leading zeros.
    fpu::report(kd());
    EXPECT_EQ(out(),
              "fpu: mode=3  cr4=0x340620  xcr0=0x7  size=832  lazy=1\n"
              "fpu: f1c=0xfed8320b  f1d=0xfcbfbfd  f7b=0x1d843a9  sup=0x21f  need=2696\n");
    out().clear();
    boot(QEMU64, "nofpu fpulazy");
    fake::m().cr4 = 0x20;
    // nofpu zeroes mode, XCR0 and size, yet lazy=1 still shows the option, and the CPUID line
    // still shows leaf 1, read again for the report.
    fpu::report(kd());
    EXPECT_EQ(out(),
              "fpu: mode=0  cr4=0x20  xcr0=0x0  size=0  lazy=1\n"
              "fpu: f1c=0x80002001  f1d=0x78bfbfd  f7b=0x0  sup=0x0  need=0\n");
    out().clear();
    // With max_leaf 6, leaves 7 and 0xD are not read, so f7b, sup and need print 0 although they
    // are pinned.
    pin({0x6, 1, 2, 3, 4, 5, 6, 7});
    fpu::report_cpu(kd());
    EXPECT_EQ(out(), "fpu: f1c=0x1  f1d=0x2  f7b=0x0  sup=0x0  need=0\n");
    out().clear();
    kstate::set(kd(), layout::FPU_APS, 3);
    kstate::set(kd(), layout::FPU_SAVES, 10);
    kstate::set(kd(), layout::FPU_RESTORES, 11);
    kstate::set(kd(), layout::FPU_NM, 12);
    kstate::set(kd(), layout::FPU_AREAS, 13);
    // report_aps prints the five counter words as they stand.
    fpu::report_aps(kd());
    EXPECT_EQ(out(), "fpu: aps=3  saves=10  restores=11  nm=12  areas=13\n");
}

// ---- AES-NI and SHA-NI boot stages ---------------------------------------------------

TEST_F(Fpu, KaesniApplyRecordsTheDecision) {
    struct row {
        Cpu cpu;
        const char* cmd;
        bool noaesni;
        u64 have, pclmul, used, fpu_on;
        const char* line;
    } rows[] = {
        {QEMU_MAX, "", false, 1, 1, 1, 1, "aesni: have=1  pclmul=1  used=1  fpu=1\n"},
        {QEMU_MAX, "", true, 1, 1, 0, 1, "aesni: have=1  pclmul=1  used=0  fpu=1\n"},
        {QEMU_MAX, "nofpu", false, 1, 1, 0, 0, "aesni: have=1  pclmul=1  used=0  fpu=0\n"},
        {QEMU64, "", false, 0, 0, 0, 1, "aesni: have=0  pclmul=0  used=0  fpu=1\n"},
        {{0, QEMU_MAX.f1c, 0, 0, 0, 0, 0, 0}, "", false, 0, 0, 0, 0, "aesni: have=0  pclmul=0  used=0  fpu=0\n"},
    };
    // Each row gets its own state block. have is leaf 1's AES bit and pclmul its PCLMUL bit. used
    // needs have, the FPU on and mode::noaesni absent. With max_leaf 0, leaf 1 is not read, so
    // have is 0 although f1c carries AES.
    for (const auto& r : rows) {
        fake::Kdata fresh;
        Kd kd = fresh_boot(fresh, r.cpu, r.cmd);
        if (r.noaesni) kstate::mode_add(kd, mode::noaesni);
        kaesni::apply(kd);
        EXPECT_EQ(kaesni::g(kd, kaesni::W_HAVE), r.have) << r.line;
        EXPECT_EQ(kaesni::g(kd, kaesni::W_PCLMUL), r.pclmul) << r.line;
        EXPECT_EQ(kaesni::g(kd, kaesni::W_USED), r.used) << r.line;
        // The used decision is mirrored into the crypto state word at CRYPTO_AES + 0x10.
        EXPECT_EQ(kstate::get(kd, layout::CRYPTO_AES + 0x10), r.used);
        EXPECT_EQ(kaesni::have(kd), r.have != 0);
        EXPECT_EQ(kaesni::used(kd), r.used != 0);
        EXPECT_EQ(xts::aesni_on(), r.used != 0) << "XTS follows the switch";
        out().clear();
        kaesni::report(kd);
        EXPECT_EQ(out(), r.line);
    }
}

TEST_F(Fpu, KaesniSelftestAndBenchWithoutAesni) {
    boot(QEMU64);
    kaesni::apply(kd());
    out().clear();
    // Without AES-NI, selftest returns true at once: nothing is tested, counted or printed.
    EXPECT_TRUE(kaesni::selftest(kd()));
    EXPECT_EQ(out(), "") << "nothing tested, stored or printed";
    EXPECT_EQ(kaesni::g(kd(), kaesni::W_AGREED) + kaesni::g(kd(), kaesni::W_DIFFERED), 0u);
    // bench still measures cycles. With no TSC rate recorded, mibs100 stays 0.
    kaesni::bench(kd());
    EXPECT_NE(out().find("  mibs100=0  runden=20  weg=0\n"), std::string::npos) << out();
    EXPECT_EQ(out().rfind("aesni: takt512=", 0), 0u);
    EXPECT_NE(kaesni::g(kd(), kaesni::W_CYCLES), 0u);
    EXPECT_EQ(kaesni::g(kd(), kaesni::W_MIBS100), 0u) << "no TSC rate";
}

TEST_F(FpuAreas, KaesniSelftestRunsInsideAKernelSection) {
    // The instructions really run, so the host must have AES-NI.
    if (!testkit::host_has_aesni()) GTEST_SKIP() << "no AES-NI on this CPU";
    boot(QEMU_MAX);
    sched::state_reset();
    sched::init(kd());
    kaesni::apply(kd());
    regs(0x77);
    out().clear();
    // The test runs inside a kernel section: task 0's state is saved before and reloaded after,
    // and the lanes from regs(0x77) survive.
    EXPECT_TRUE(kaesni::selftest(kd()));
    EXPECT_EQ(out(), "aesni: gleich=385  ungleich=0\n");
    EXPECT_EQ(kaesni::g(kd(), kaesni::W_AGREED), 385u);
    EXPECT_EQ(kaesni::g(kd(), kaesni::W_DIFFERED), 0u);
    EXPECT_EQ(ops(), "Ox") << "the task's state saved before and loaded after";
    EXPECT_TRUE(regs_are(0x77));
    // 1,000,000 kHz is 1 GHz, so a cycle is 1 ns. With the fake counter stepping 2000 * 700 and
    // runden=2000, that is 700 cycles per 512-byte sector. 512 B / 700 ns is 731,428,571 B/s,
    // divided by 1,048,576 that is 697.54 MiB/s, stored times 100 as 69754.
    kstate::set(kd(), layout::TSC_KHZ, 1000000);
    fake::m().cycle_step = 2000 * 700;  // 700 cycles per sector
    out().clear();
    u64 fills = xts::fuellungen();
    kaesni::bench(kd());
    EXPECT_NE(out().find("  runden=2000  weg=1\n"), std::string::npos) << out();
    // One bench adds exactly one to what xts::fuellungen returns.
    EXPECT_EQ(xts::fuellungen(), fills + 1);
    EXPECT_EQ(kaesni::g(kd(), kaesni::W_CYCLES), 700u);
    EXPECT_EQ(kaesni::g(kd(), kaesni::W_MIBS100), 69754u) << "512 bytes per 700 ns";
}

TEST_F(Fpu, KchachaLevelFollowsCpuidAndXcr0) {
    // AVX2 is leaf 7 EBX bit 5.
    constexpr u32 AVX2 = 1u << 5;
    Cpu sse_only_with_avx2 = QEMU64;
    sse_only_with_avx2.f7b = AVX2;
    Cpu avx2_no_leaf7 = QEMU_MAX;
    avx2_no_leaf7.max_leaf = 6;
    avx2_no_leaf7.f7b = AVX2;
    struct row {
        Cpu cpu;
        const char* cmd;
        u64 level;
    } rows[] = {
        {QEMU_MAX, "", 2},
        {QEMU_MAX, "noavx", 1},          // CPUID has AVX2, XCR0 has no YMM state
        {QEMU_MAX, "noxsave", 1},        // FXSAVE keeps only the XMM registers
        {QEMU_MAX, "nofpu", 0},
        {QEMU64, "", 1},
        {sse_only_with_avx2, "", 1},     // AVX2 reported, no XSAVE to keep YMM
        {avx2_no_leaf7, "", 1},          // leaf 7 above the maximum is not read
        {AVX512, "", 1},                 // AVX-512F without AVX2
    };
    // Level 2 needs AVX2 in a readable leaf 7 plus YMM state in XCR0. Level 1 needs only the FPU
    // on. Level 0 comes with nofpu.
    for (const auto& r : rows) {
        fake::Kdata fresh;
        Kd kd = fresh_boot(fresh, r.cpu, r.cmd);
        // Presets a level other than the expected one, so a pass proves that apply wrote it.
        chacha::use_simd(r.level == 2 ? 1 : 2);
        kchacha::apply(kd);
        EXPECT_EQ(chacha::simd(), r.level) << r.cmd << " xcr0=" << fpu::xcr0(kd);
        out().clear();
        kchacha::report(kd);
        // In these rows fpu=1 is printed exactly when the level is nonzero.
        EXPECT_EQ(out(), "chacha: simd=" + std::to_string(r.level) + "  fpu=" + (r.level != 0 ? "1" : "0") + "\n");
    }
}

TEST_F(FpuAreas, KchachaVectorPathOnlyInsideAKernelSection) {
    // Runs once with the FPU on and once with it off.
    for (const char* cmd : {"", "nofpu"}) {
        boot(QEMU_MAX, cmd);
        sched::state_reset();
        sched::init(kd());
        kchacha::apply(kd());
        bool fpu_on = fpu::enabled(kd());
        // Outside a section simd_now is false even with a vector level chosen; only a section
        // opens the vector path.
        EXPECT_FALSE(chacha::simd_now()) << cmd;
        u8 key[32], nonce[12] = {1, 2, 3}, in[1000], portable[1000], inside[1000];
        for (u32 i = 0; i < 32; ++i) key[i] = static_cast<u8>(i * 7);
        for (u32 i = 0; i < sizeof in; ++i) in[i] = static_cast<u8>(i);
        {
            fpu::KernelSection vectors(kd());
            EXPECT_EQ(chacha::simd_now(), fpu_on) << cmd;
            {
                fpu::KernelSection nested(kd());
                EXPECT_EQ(chacha::simd_now(), fpu_on) << cmd;
            }
            EXPECT_EQ(chacha::simd_now(), fpu_on) << "still inside the outer section";
            // Only hosts with AVX2 run the cipher here, since the chosen vector code really
            // executes.
            if (__builtin_cpu_supports("avx2")) EXPECT_EQ(chacha::chacha20(key, nonce, 1, in, sizeof in, inside), 1u);
        }
        EXPECT_FALSE(chacha::simd_now()) << cmd;
        if (__builtin_cpu_supports("avx2")) {
            // Level 0 forces the portable path, and both outputs must match byte for byte.
            chacha::use_simd(0);
            EXPECT_EQ(chacha::chacha20(key, nonce, 1, in, sizeof in, portable), 1u);
            EXPECT_EQ(std::memcmp(inside, portable, sizeof in), 0) << cmd;
        }
    }
}

TEST_F(Fpu, KshaniApplyRecordsTheDecision) {
    struct row {
        Cpu cpu;
        const char* cmd;
        bool noshani;
        const char* line;
    } rows[] = {
        {AVX512, "", false, "shani: have=1  used=1  fpu=1\n"},
        {AVX512, "", true, "shani: have=1  used=0  fpu=1\n"},
        {AVX512, "nofpu", false, "shani: have=1  used=0  fpu=0\n"},
        {QEMU_MAX, "", false, "shani: have=0  used=0  fpu=1\n"},
        {{6, AVX512.f1c, AVX512.f1d, SHA, 0, 0, 0, 0}, "", false, "shani: have=0  used=0  fpu=1\n"},
    };
    // have is leaf 7 EBX's SHA bit, read only when max_leaf reaches 7: the last row has the bit
    // but max_leaf 6. used needs have, the FPU on and mode::noshani absent, and CRYPTO_SHA + 8
    // mirrors it.
    for (const auto& r : rows) {
        fake::Kdata fresh;
        Kd kd = fresh_boot(fresh, r.cpu, r.cmd);
        if (r.noshani) kstate::mode_add(kd, mode::noshani);
        kshani::apply(kd);
        out().clear();
        kshani::report(kd);
        EXPECT_EQ(out(), r.line);
        bool used = std::string(r.line).find("used=1") != std::string::npos;
        EXPECT_EQ(kshani::used(kd), used);
        EXPECT_EQ(kstate::get(kd, layout::CRYPTO_SHA + 8), used ? 1u : 0u);
        EXPECT_EQ(sha256::shani_on(), used);
        sha256::use_shani(false);  // the made-up CPU may claim what the host lacks
    }
}

TEST_F(Fpu, KshaniSelftestCounts814) {
    testkit::host_cpuid host;
    Cpu c = QEMU_MAX;
    // The made-up CPU takes the host's real leaf 7 EBX, so SHA-NI is chosen only when the host can
    // run it. A host whose max leaf is below 7 gets 6, which hides leaf 7.
    c.max_leaf = host.max_leaf >= 7 ? 0xD : 6;
    c.f7b = host.leaf7_ebx;
    for (const char* cmd : {"", "nofpu"}) {
        boot(c, cmd);
        kshani::apply(kd());
        out().clear();
        kshani::selftest(kd());
        // 814 agreements both with and without the FPU; with nofpu the comparison still runs, with
        // SHA-NI not used.
        EXPECT_EQ(out(), "shani: kreis g=814  ungl=0\n") << cmd;
        EXPECT_EQ(kshani::g(kd(), kshani::W_EQUAL), 814u);
        EXPECT_EQ(kshani::g(kd(), kshani::W_DIFFERING), 0u);
        EXPECT_EQ(sha256::shani_on(), kshani::used(kd())) << "the choice is put back";
    }
}
