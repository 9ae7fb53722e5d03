// The hypervisor core on the fake machine: option words, exit classes and
// value slots, SVM enable with its failures, VM creation and destruction
// with nested paging, the VMCB set-up, exit handling and the run loop driven
// by a scripted world switch.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "kernel/hv/hv.hpp"
#include "kernel/hv/hv_dev.hpp"
#include "kernel/hv/hv_exit.hpp"
#include "kernel/hv/hv_linux.hpp"
#include "kernel/hv/hv_vm.hpp"
#include "kernel/hv/vmcb.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/serial.hpp"
#include "kernel/sync/atomic.hpp"
#include "tests/host/fake/arena.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

// Drives the hypervisor core through its public calls on the fake machine, and checks results,
// counters, memory and serial output after each call. SetUp resets the fake machine and the
// globals below, then fills a vector table with the LSTAR value, the safe MSR routines and an
// hvvec table that holds fake_switch and the bounds of nine guest programs. Each guest entry goes
// through fake_switch, which records its three addresses in entries and then calls the guest
// lambda; that lambda plays the guest by leaving an exit code, and any register changes, in the
// VMCB. Tests that need SVM call ready() first, because VM creation is refused until enable
// succeeds. refused_writes lets a test make chosen MSR writes report success while leaving the
// value unchanged.
u64 text(const std::string& s) { return reinterpret_cast<u64>(s.c_str()); }

// ---- The machine behind the fake: safe MSR routines, a scripted guest -------

std::vector<u32> refused_writes;  // MSRs whose safe write does not stick

// Always reports status 0 and serves the value from the fake machine's MSR table, so a read never
// fails here.
u64 safe_read(u64 m, u64* out) {
    *out = fake::m().msrs[static_cast<u32>(m)];
    return 0;
}
// Returns 0 even for a refused MSR, so enable can only find a refused write by what the MSR holds
// afterwards; EnableRefusals depends on this to reach EN_NO_SVME and EN_NO_HSAVE.
u64 safe_write(u64 m, u64 v) {
    for (u32 r : refused_writes)
        if (r == m) return 0;  // "succeeds" but the value does not change
    fake::m().msrs[static_cast<u32>(m)] = v;
    return 0;
}

// One guest entry: the script's next step sees the VMCB and the register
// block and leaves the exit in the VMCB.
struct Entry {
    // The three addresses handed to the world switch, kept so tests can check that a run passes
    // the VM's register block and the HOST_STATE page.
    u64 vmcb, regs, host;
};
// One element per guest entry, in order; its size is how tests count entries, and a run that is
// refused must leave it unchanged.
std::vector<Entry> entries;
// When empty, fake_switch only records, and whatever exit code is already in the VMCB stays there.
std::function<void(u64 vmcb, u64 regs)> guest;

// Installed as hvvec[0]; the run loop then handles the exit code the lambda wrote, as if the guest
// had exited with it.
void fake_switch(u64 vmcb, u64 regs, u64 host) {
    entries.push_back({vmcb, regs, host});
    if (guest) guest(vmcb, regs);
}

// Guest programs the table points at: kind k is 16 + k bytes of value 0xA0 + k.
u8 programs[9][32];

// The same value goes into vectors[48] and the fake LSTAR MSR, so host_intact holds until a test
// changes one of them.
u64 lstar_entry = 0xFFFFFFFF80123456ull;

class Hv : public ::testing::Test {
protected:
    // The globals outlive each test, so they are cleared here; kdata is set before boot_memory,
    // which takes kd().
    void SetUp() override {
        fake::reset();
        serial::state_reset();
        refused_writes.clear();
        entries.clear();
        guest = nullptr;
        fake::m().kdata = k.kd();
        fake::boot_memory(arena, kd());
        // Kind k's program starts at hvvec[2k+1] and ends at hvvec[2k+2]. For kind 6 that is 22
        // bytes of 0xA6, so guest offsets 0x1000..0x1015 read 0xA6 and 0x1016 reads 0. Kind 8's
        // end equals its start, so it copies nothing.
        for (u64 kind = 0; kind < 9; ++kind) {
            std::memset(programs[kind], static_cast<int>(0xA0 + kind), sizeof programs[kind]);
            hvvec[2 * kind + 1] = reinterpret_cast<u64>(programs[kind]);
            hvvec[2 * kind + 2] = reinterpret_cast<u64>(programs[kind]) + (kind == 8 ? 0 : 16 + kind);
        }
        hvvec[0] = reinterpret_cast<u64>(&fake_switch);
        vectors[48] = lstar_entry;
        vectors[69] = reinterpret_cast<u64>(hvvec);
        vectors[71] = reinterpret_cast<u64>(&safe_read);
        vectors[72] = reinterpret_cast<u64>(&safe_write);
        // Publishes the table through kstate; the hv code reaches the switch, the programs and the
        // MSR routines only through this entry.
        kstate::set(kd(), layout::VECTORS, reinterpret_cast<u64>(vectors));
        fake::m().msrs[hv::MSR_LSTAR] = lstar_entry;
    }
    Kd kd() const { return k.kd(); }
    // Everything written to COM1; tests search it for log lines.
    std::string& sent() { return fake::m().com1.sent; }

    // A processor with SVM, nested paging and 16 ASIDs.
    void svm_cpu(u32 max_ext = 0x8000000A, bool svm = true, u32 asids = 16) {
        // The key puts the CPUID leaf in its upper 32 bits. Leaf 0x80000001 ECX bit 2 (the value
        // 4) is the SVM flag, and leaf 0x8000000A carries the ASID count in EBX and a feature word
        // in EDX, which feat() later returns as 0xBF.
        auto& v = fake::m().cpuid_values;
        v[0x80000000ull << 32] = {max_ext, 0, 0, 0};
        v[0x80000001ull << 32] = {0, 0, svm ? 4u : 0u, 0};
        v[0x8000000Aull << 32] = {1, asids, 0, 0xBF};
    }
    // The ASSERT inside a helper ends only the helper, so a caller keeps going after a failed
    // enable and then fails on its own checks.
    void ready() {
        svm_cpu();
        ASSERT_EQ(hv::enable(kd()), hv::EN_OK);
    }
    u64 vmcb(u64 vm) { return hv::vm_at(kd(), vm).vmcb; }
    u64 regs(u64 vm) { return hv::gpr_block(kd(), vm); }
    u64 guest_mem(u64 vm) { return mem::kva(hv::vm_at(kd(), vm).mem_base); }
    // Reads entry i of the fourth page of the nested tables, which the small-VM test shows mapping
    // the guest's 4 KiB pages.
    u64 pt_entry(u64 vm, u64 i) { return kstate::get(hv::vm_at(kd(), vm).npt + 3 * 4096, 8 * i); }
    // Always passes the VM's own VMCB and register block, so each exit is handled against the
    // state the test just wrote.
    u64 handle(u64 vm, u64 code) { return hv::handle(kd(), vm, vmcb(vm), regs(vm), code); }

    fake::Kdata k;
    // Backs the fake boot memory; frames_free counts frames taken from it.
    fake::Arena arena{64 * 1024 * 1024};
    u64 hvvec[hv::HVV_COUNT] = {};
    u64 vectors[86] = {};
};

}  // namespace

// ---- Option words -------------------------------------------------------------

TEST(HvOptions, WholeWordsOnly) {
    struct Case {
        const char* line;
        u64 bits;
    };
    // Words are matched whole, case-sensitive and split by spaces or tabs, each setting one bit.
    // "hv" is bit 0 and "gastlauf" bit 1, so "hv\tgastlauf" gives 0x3, while "hv=1", "hv," and
    // "gastlaufx" match nothing. All fourteen words together give 0x3FFF.
    const Case cases[] = {
        {"hv gastspur", 0x2001},
        {"hvx xhv hv=1 hv,", 0},
        {"root=x nosvm", 0x4},
        {"hv\tgastlauf", 0x3},
        {"gastlaufx gastlauf", 0x2},
        {"HV Gastlauf", 0},
        {"", 0},
        {"hv gastlauf nosvm nonpt gastcr gastmess gastfrei gastlang ohnelme gastgeraet gastlinux gastzp ohnee820 "
         "gastspur",
         0x3FFF},
    };
    for (const Case& c : cases) EXPECT_EQ(hv::mode_of(text(c.line)), c.bits) << c.line;
    // A zero line address finds nothing.
    EXPECT_EQ(hv::find_word(0, "hv", 2), 0u);
    std::string line = "gastlaufx gastlauf";
    // The hit is the address of the whole word at offset 10, not the "gastlaufx" prefix at offset
    // 0.
    EXPECT_EQ(hv::find_word(text(line), "gastlauf", 8), text(line) + 10);
}

TEST_F(Hv, ParseReplacesTheWord) {
    // parse overwrites OPTIONS instead of or-ing into it, so 0xFFFF becomes exactly 0x11 ("hv"
    // plus "gastcr").
    hv::set(kd(), hv::OPTIONS, 0xFFFF);
    hv::parse(kd(), text("hv gastcr"));
    EXPECT_EQ(hv::get(kd(), hv::OPTIONS), 0x11u);
    // on() is true when any bit of the mask is set: the pair passes because of O_GASTCR, while
    // O_NONPT alone fails.
    EXPECT_TRUE(hv::on(kd(), hv::O_GASTCR | hv::O_NONPT));
    EXPECT_FALSE(hv::on(kd(), hv::O_NONPT));
}

TEST(HvBuckets, ExitClasses) {
    // Codes within a range share one class, e.g. 0x0 and 0xF give 0, and 0x10 and 0x1F give 1. ~0
    // and 0x400 have classes of their own, and codes outside every range, such as 0x20, 0x61 and
    // 0x401, fall into class 12.
    const std::pair<u64, u64> cases[] = {
        {~0ull, 11}, {0x400, 10}, {0x0, 0},  {0xF, 0},  {0x10, 1},  {0x1F, 1},  {0x20, 12}, {0x40, 2},
        {0x5F, 2},   {0x60, 3},   {0x61, 12}, {0x72, 4}, {0x78, 5},  {0x7B, 6},  {0x7C, 7},  {0x7F, 8},
        {0x81, 9},   {0x401, 12},
    };
    for (auto [code, cls] : cases) EXPECT_EQ(hv::bucket(code), cls) << std::hex << code;
}

TEST_F(Hv, ValueSlotsAndBuckets) {
    // Slots run 0..63: a put to 64 stores nothing and sets no seen bit.
    hv::value_put(kd(), 64, 7);
    EXPECT_EQ(hv::value_of(kd(), 64), 0u);
    EXPECT_EQ(hv::get(kd(), hv::VALUE_SEEN), 0u);
    // Storing zero still marks the slot seen, so value_seen and value_of answer different
    // questions.
    hv::value_put(kd(), 5, 0);
    EXPECT_EQ(hv::value_of(kd(), 5), 0u);
    EXPECT_TRUE(hv::value_seen(kd(), 5));
    EXPECT_FALSE(hv::value_seen(kd(), 4));
    hv::value_put(kd(), 63, 9);
    EXPECT_EQ(hv::value_of(kd(), 63), 9u);
    hv::count(kd(), 12);
    // Bucket 13 is past the end, so this count is dropped.
    hv::count(kd(), 13);
    EXPECT_EQ(hv::exits_bucket(kd(), 12), 1u);
    EXPECT_EQ(hv::exits_bucket(kd(), 13), 0u);
    EXPECT_EQ(hv::value_of(kd(), 0), 0u);  // the out-of-range count wrote nothing next door
}

// ---- SVM enable ---------------------------------------------------------------

TEST_F(Hv, EnableRefusals) {
    // Each refusal is made in turn by changing one input, so each check runs only once the earlier
    // checks pass.
    u64 free0 = mem::frames_free(kd());
    svm_cpu(0x8000000A, false);
    EXPECT_EQ(hv::enable(kd()), hv::EN_NO_SVM);
    EXPECT_EQ(hv::rev(kd()), 0u);
    svm_cpu(0x80000008);
    EXPECT_EQ(hv::enable(kd()), hv::EN_NO_LEAF);
    svm_cpu();
    fake::m().msrs[hv::MSR_VM_CR] = 0x10;
    EXPECT_EQ(hv::enable(kd()), hv::EN_DISABLED);
    // The ASID count and feature word are already recorded although enable stopped at VM_CR, so
    // the leaf is read before VM_CR is checked.
    EXPECT_EQ(hv::nasid(kd()), 16u);
    EXPECT_EQ(hv::feat(kd()), 0xBFu);
    fake::m().msrs[hv::MSR_VM_CR] = 0;
    svm_cpu(0x8000000A, true, 1);
    // One ASID is refused; AsidsWrapWithinTheProcessorsCount shows four are enough.
    EXPECT_EQ(hv::enable(kd()), hv::EN_FEW_ASIDS);
    svm_cpu();
    // The write reports success but EFER keeps its value, and enable notices this on its own.
    refused_writes = {hv::MSR_EFER};
    EXPECT_EQ(hv::enable(kd()), hv::EN_NO_SVME);
    refused_writes = {hv::MSR_VM_HSAVE_PA};
    EXPECT_EQ(hv::enable(kd()), hv::EN_NO_HSAVE);
    // A failed enable keeps no frame and leaves SVM off.
    EXPECT_EQ(mem::frames_free(kd()), free0);
    EXPECT_FALSE(hv::ready(kd()));
    // With enable failed, creation is refused with VM_MAX, the same value as a full table.
    EXPECT_EQ(hv::vm_create(kd(), 0, 0), hv::VM_MAX);
}

TEST_F(Hv, EnableSwitchesSvmOn) {
    u64 free0 = mem::frames_free(kd());
    ready();
    EXPECT_TRUE(hv::ready(kd()));
    // EFER bit 12 (0x1000) is SVME, which enable leaves set on the fake machine.
    EXPECT_EQ(fake::m().msrs[hv::MSR_EFER] & 0x1000, 0x1000u);
    EXPECT_EQ(fake::m().msrs[hv::MSR_VM_HSAVE_PA], hv::get(kd(), hv::HOST_SAVE));
    // ASIDs are handed out from 1, so ASID 0 never goes to a VM.
    EXPECT_EQ(hv::get(kd(), hv::NEXT_ASID), 1u);
    u64 io = mem::kva(hv::get(kd(), hv::IOPM)), ms = mem::kva(hv::get(kd(), hv::MSRPM));
    // The first and last IOPM bytes and the last MSRPM byte read 0xFF after enable.
    EXPECT_EQ(kstate::get8(io), 0xFFu);
    EXPECT_EQ(kstate::get8(io + 0x2FFF), 0xFFu);
    EXPECT_EQ(kstate::get8(ms + 0x1FFF), 0xFFu);
    EXPECT_EQ(kstate::get(mem::kva(hv::get(kd(), hv::HOST_STATE)), 0x800), 0u);
    EXPECT_TRUE(hv::cpu_ready(kd(), 0));
    // Host pages for every CPU; the other CPUs switch SVM on at their first entry.
    EXPECT_NE(hv::cpu_host_state(kd(), 7), 0u);
    // CPU 0 takes 2 + 3 + 2 frames and each other CPU 2 host frames; if CPU_MAX were 4, that would
    // be 7 + 6 = 13.
    EXPECT_EQ(free0 - mem::frames_free(kd()), 2u + 3u + 2u + 2u * (layout::CPU_MAX - 1));
}

// The boot stage and a process's first VM call may both find SVM off: the
// stage waits for the creation lock that the call holds while it enables.
TEST_F(Hv, TheStageEnablesUnderTheCreationLock) {
    svm_cpu(0x8000000A, false);  // the stage's own enable then fails and it ends
    hv::set(kd(), hv::OPTIONS, hv::O_HV);
    u64 free0 = mem::frames_free(kd());
    u64 lock = hv::create_lock(kd());
    atomic::store(lock, 2);  // CPU 1 is inside the call
    u64 waits = 0;
    // Called at each pause while the stage spins on the lock. It checks that the stage has taken
    // no frame and logged no enable while waiting, then releases the lock, so the wait ends at the
    // next check.
    fake::m().on_pause = [&] {
        ++waits;
        EXPECT_FALSE(hv::ready(kd()));
        EXPECT_EQ(mem::frames_free(kd()), free0);
        EXPECT_EQ(sent().find("hv: enable"), std::string::npos);
        atomic::store(lock, 0);
    };
    hv::stage(kd());
    fake::m().on_pause = nullptr;
    EXPECT_GE(waits, 1u);
    // Only after the lock comes free does the stage try enable and log its return code.
    EXPECT_NE(sent().find("hv: enable rc="), std::string::npos) << sent();
    // The stage releases the creation lock on its way out, even when its enable fails.
    EXPECT_EQ(atomic::load(lock), 0u);
    EXPECT_EQ(mem::frames_free(kd()), free0);
}

// ---- VM table -----------------------------------------------------------------

TEST_F(Hv, CreationFillsTheSlots) {
    ready();
    u64 free0 = mem::frames_free(kd());
    // Slots fill in order 0..7, and kind 2 is the one that gets BUDGET_LOOP.
    for (u64 i = 0; i < 8; ++i) EXPECT_EQ(hv::vm_create(kd(), i == 2 ? 2 : 0, 0), i);
    EXPECT_EQ(hv::vm_create(kd(), 0, 0), hv::VM_MAX);
    EXPECT_TRUE(hv::vm_destroy(kd(), 3));
    EXPECT_EQ(hv::vm_state(kd(), 3), 0u);
    EXPECT_FALSE(hv::vm_valid(kd(), 3));
    EXPECT_FALSE(hv::vm_destroy(kd(), 3));
    // Slot 8 equals VM_MAX and is outside the table.
    EXPECT_FALSE(hv::vm_destroy(kd(), 8));
    // The lowest free slot is reused, here 3.
    EXPECT_EQ(hv::vm_create(kd(), 1, 0), 3u);
    EXPECT_EQ(hv::vm_at(kd(), 2).budget, hv::BUDGET_LOOP);
    EXPECT_EQ(hv::vm_at(kd(), 1).budget, hv::BUDGET);
    EXPECT_NE(hv::vm_at(kd(), 0).asid, hv::vm_at(kd(), 1).asid);
    // vms_made counts every creation, the one that reused slot 3 included, so it reaches 9
    // although 8 VMs exist.
    EXPECT_EQ(hv::vms_made(kd()), 9u);
    // Returns how many VMs it freed, and all their frames come back.
    EXPECT_EQ(hv::vm_free_all(kd()), 8u);
    EXPECT_EQ(mem::frames_free(kd()), free0);
}

// A user's VM is that user's frames: at the frame reserve it is refused
// with nothing kept and its slot free again; the host root's is made.
TEST_F(Hv, AUsersGuestMemoryStopsAtTheFrameReserve) {
    ready();
    u64 free0 = mem::frames_free(kd());
    // Room for the control page, not for the nested tables after it.
    kstate::set(kd(), layout::MEM_USER_RESERVE, free0 - 3);
    // Charged to 1001, the VM stops at the reserve, and the frame it had already taken goes back.
    EXPECT_EQ(hv::vm_create(kd(), hv::KIND_HELLO, 5, 1001, 1), hv::VM_MAX);
    EXPECT_EQ(mem::frames_free(kd()), free0) << "the control page went back";
    // The slot is free again, so the next free slot is still 0.
    EXPECT_EQ(hv::vm_slot(kd()), 0u);
    u64 root = hv::vm_create(kd(), hv::KIND_HELLO, 6);
    EXPECT_EQ(root, 0u) << "the host root's VM goes on into the reserve";
    kstate::set(kd(), layout::MEM_USER_RESERVE, 0);
    EXPECT_EQ(hv::vm_create(kd(), hv::KIND_HELLO, 5, 1001, 1), 1u);
    // Both VMs are freed, the one that went into the reserve included.
    EXPECT_EQ(hv::vm_free_all(kd()), 2u);
    EXPECT_EQ(mem::frames_free(kd()), free0);
}

TEST_F(Hv, KindNineTakesNothing) {
    ready();
    u64 free0 = mem::frames_free(kd());
    // Kinds run 0..8 to match the nine programs; kind 9 is refused before any frame or slot is
    // taken, in both creation forms.
    EXPECT_EQ(hv::vm_create(kd(), 9, 0), hv::VM_MAX);
    EXPECT_EQ(hv::vm_create_big(kd(), 9, 0, 8), hv::VM_MAX);
    EXPECT_EQ(mem::frames_free(kd()), free0);
    EXPECT_EQ(hv::vm_slot(kd()), 0u);
}

TEST_F(Hv, SmallGuestMemoryAndNestedTables) {
    ready();
    u64 vm = hv::vm_create(kd(), hv::KIND_LM, 0);
    ASSERT_LT(vm, hv::VM_MAX);
    const hv::VmRecord& r = hv::vm_at(kd(), vm);
    // A small VM has 12 pages and runs in place, so run_base and mem_base are equal.
    EXPECT_EQ(r.pages, 12u);
    EXPECT_EQ(r.run_base, r.mem_base);
    // Guest page i maps frame mem_base + i * 4096 with flags 7, except page 7, which is left
    // unmapped until it is touched.
    for (u64 i = 0; i < 12; ++i) EXPECT_EQ(pt_entry(vm, i), i == 7 ? 0 : (r.mem_base + i * 4096) | 7) << i;
    // Each level of nested tables takes one page after npt; the top entry points at the next page
    // with flags 7.
    EXPECT_EQ(kstate::get(r.npt, 0), (r.npt + 4096) | 7);
    // The word 0x5A5A sits at guest 0x800, below the program.
    EXPECT_EQ(kstate::get16(guest_mem(vm) + 0x800), 0x5A5Au);
    // KIND_LM's program is programs[6]: 22 bytes of 0xA6 at 0x1000, so offset 21 is the last such
    // byte and offset 22 is zero.
    EXPECT_EQ(kstate::get8(guest_mem(vm) + 0x1000), 0xA6u);
    EXPECT_EQ(kstate::get8(guest_mem(vm) + 0x1000 + 21), 0xA6u);
    EXPECT_EQ(kstate::get8(guest_mem(vm) + 0x1000 + 22), 0u);
    // Page 7 comes on the first touch, then never again; 12 pages end at 0xC000.
    EXPECT_TRUE(hv::npt_map(kd(), vm, 0x7123));
    EXPECT_EQ(pt_entry(vm, 7), (r.mem_base + 7 * 4096) | 7);
    // The page is mapped now, so a second touch reports nothing to map.
    EXPECT_FALSE(hv::npt_map(kd(), vm, 0x7000));
    // 0xC000 is page 12, one past the 12 pages.
    EXPECT_FALSE(hv::npt_map(kd(), vm, 0xC000));
    u64 eight = hv::vm_create(kd(), 0, 0);
    EXPECT_FALSE(hv::npt_map(kd(), eight, 0x8000));
}

TEST_F(Hv, BigVmSizes) {
    ready();
    u64 free0 = mem::frames_free(kd());
    struct Case {
        u64 mib, units;
    };
    // Size is counted in 2 MiB units, rounded up with at least one unit: 0 MiB gives 1 unit, 3 MiB
    // gives 2 and 8 MiB gives 4.
    for (Case c : {Case{0, 1}, Case{3, 2}, Case{8, 4}}) {
        u64 vm = hv::vm_create_big(kd(), hv::KIND_LM, 0, c.mib);
        ASSERT_LT(vm, hv::VM_MAX);
        const hv::VmRecord& r = hv::vm_at(kd(), vm);
        EXPECT_EQ(r.big2m, c.units);
        EXPECT_EQ(r.pages, c.units * 512);
        // The run takes one unit (512 pages) more than the memory, so a 2 MiB-aligned mem_base can
        // always be found inside it.
        EXPECT_EQ(r.run_len, c.units * 512 + 512);
        EXPECT_EQ(r.mem_base % (2 * 1024 * 1024), 0u);
        EXPECT_GE(r.mem_base, r.run_base);
        EXPECT_LT(r.mem_base - r.run_base, 2u * 1024 * 1024);
        u64 pd = r.npt + 2 * 4096;
        // The table two pages after npt maps one 2 MiB page per unit with flags 0x87 (bit 7 being
        // the large-page bit), and the entry after the last unit is zero.
        for (u64 n = 0; n < c.units; ++n) EXPECT_EQ(kstate::get(pd, 8 * n), (r.mem_base + n * 0x200000) | 0x87);
        EXPECT_EQ(kstate::get(pd, 8 * c.units), 0u);
        // Big VMs are mapped whole at creation, so npt_map never adds a page to them.
        EXPECT_FALSE(hv::npt_map(kd(), vm, 0x1000));
        EXPECT_EQ(hv::vm_at(kd(), vm).budget, hv::BUDGET);
        hv::vm_destroy(kd(), vm);
    }
    // 1025 MiB is refused, and every size tried before gave back all its frames.
    EXPECT_EQ(hv::vm_create_big(kd(), hv::KIND_LM, 0, 1025), hv::VM_MAX);
    EXPECT_EQ(mem::frames_free(kd()), free0);
}

// A big VM's memory is zero beyond its first 2 MiB too, whatever the frames
// held before.
TEST_F(Hv, BigVmMemoryStartsZero) {
    ready();
    u64 vm = hv::vm_create_big(kd(), hv::KIND_LM, 0, 8);
    ASSERT_LT(vm, hv::VM_MAX);
    u64 base = hv::vm_at(kd(), vm).mem_base, bytes = hv::vm_at(kd(), vm).pages * 4096;
    // Dirties every byte so that stale contents would show if the next VM got the same frames
    // without clearing them.
    std::memset(reinterpret_cast<void*>(mem::kva(base)), 0x5A, bytes);
    hv::vm_destroy(kd(), vm);
    vm = hv::vm_create_big(kd(), hv::KIND_LM, 0, 8);
    ASSERT_LT(vm, hv::VM_MAX);
    ASSERT_EQ(hv::vm_at(kd(), vm).mem_base, base) << "the same frames again";
    const u8* p = reinterpret_cast<const u8*>(mem::kva(base));
    u64 left = 0;
    // Only bytes from 2 MiB on are counted; the first 2 MiB are written by the guest set-up
    // anyway.
    for (u64 i = 0x200000; i < bytes; ++i) left += p[i] != 0;
    EXPECT_EQ(left, 0u);
    hv::vm_destroy(kd(), vm);
}

TEST_F(Hv, VmcbSetUp) {
    ready();
    u64 vm = hv::vm_create(kd(), hv::KIND_HELLO, 0);
    u64 p = vmcb(vm);
    // These are the defaults for a VM the host makes under empty options; later VMs show how
    // options and the owner change them.
    EXPECT_EQ(vmcb::rd32(p, vmcb::CR_INTERCEPTS), 0u);
    EXPECT_EQ(vmcb::rd32(p, vmcb::INTERCEPTS1), 0x9904000Bu);
    EXPECT_EQ(vmcb::rd32(p, vmcb::INTERCEPTS2), 0x7Fu);
    EXPECT_EQ(vmcb::rd(p, vmcb::NP_ENABLE), 1u);
    EXPECT_EQ(vmcb::rd(p, vmcb::N_CR3), hv::vm_at(kd(), vm).npt);
    EXPECT_EQ(vmcb::rd32(p, vmcb::VINTR), 0x1000000u);
    EXPECT_EQ(vmcb::rd(p, vmcb::IOPM_BASE), hv::get(kd(), hv::IOPM));
    EXPECT_EQ(kstate::get8(mem::kva(p) + vmcb::TLB_CONTROL), 1u);
    // Selector 0x100 with base 0x1000 follows real-mode addressing (0x100 * 16 = 0x1000), so the
    // program copied to guest 0x1000 starts at IP 0.
    EXPECT_EQ(vmcb::seg_sel(p, vmcb::CS), 0x100u);
    EXPECT_EQ(vmcb::seg_base(p, vmcb::CS), 0x1000u);
    EXPECT_EQ(kstate::get16(mem::kva(p) + vmcb::CS + 2), 0x9Bu);
    EXPECT_EQ(kstate::get32(mem::kva(p) + vmcb::IDTR + 4), 0xFFFFu);
    EXPECT_EQ(vmcb::rd(p, vmcb::EFER), 0x1000u);
    EXPECT_EQ(vmcb::rd(p, vmcb::CR0), 0x10u);
    // The stack starts at 0xFF0, just below the program.
    EXPECT_EQ(vmcb::rd(p, vmcb::RSP), 0xFF0u);
    EXPECT_EQ(vmcb::rd(p, vmcb::RFLAGS), 2u);
    EXPECT_EQ(vmcb::rd(p, vmcb::DR6), 0xFFFF0FF0u);
    EXPECT_EQ(vmcb::rd(p, vmcb::G_PAT), 0x0007040600070406ull);
    u64 crash = hv::vm_create(kd(), hv::KIND_CRASH, 0);
    // The crash kind gets an IDT limit of 0 where other kinds get 0xFFFF.
    EXPECT_EQ(kstate::get32(mem::kva(vmcb(crash)) + vmcb::IDTR + 4), 0u);
    hv::parse(kd(), text("gastcr gastfrei"));
    u64 other = hv::vm_create(kd(), hv::KIND_HELLO, 0);
    p = vmcb(other);
    // With "gastcr gastfrei", CR writes are intercepted and V_INTR masking is dropped for a VM the
    // host makes.
    EXPECT_EQ(vmcb::rd32(p, vmcb::CR_INTERCEPTS), 0x190000u);
    EXPECT_EQ(vmcb::rd32(p, vmcb::VINTR), 0u);
    // A VM a process made keeps V_INTR masking: its guest cannot shut the host's interrupts out.
    u64 users = hv::vm_create(kd(), hv::KIND_HELLO, 7);
    EXPECT_EQ(vmcb::rd32(vmcb(users), vmcb::VINTR), 0x1000000u);
    // "nonpt" makes no VM at all; the set-up alone shows what it would do.
    hv::parse(kd(), text("nonpt"));
    u64 free0 = mem::frames_free(kd());
    EXPECT_EQ(hv::vm_create(kd(), hv::KIND_HELLO, 0), hv::VM_MAX);
    EXPECT_EQ(hv::vm_create_big(kd(), hv::KIND_LM, 0, 8), hv::VM_MAX);
    EXPECT_EQ(mem::frames_free(kd()), free0);
    // parse has replaced the options with "nonpt" alone, so the rebuilt VMCB has nested paging off
    // and V_INTR masking back, since "gastfrei" is gone.
    hv::vmcb_setup(kd(), other);
    EXPECT_EQ(vmcb::rd(vmcb(other), vmcb::NP_ENABLE), 0u);
    EXPECT_EQ(vmcb::rd(vmcb(other), vmcb::N_CR3), 0u);
    EXPECT_EQ(vmcb::rd32(vmcb(other), vmcb::VINTR), 0x1000000u);
}

// ---- Exit handling ------------------------------------------------------------

TEST_F(Hv, CpuidView) {
    ready();
    u64 vm = hv::vm_create(kd(), 0, 0), p = vmcb(vm), g = regs(vm);
    struct Case {
        u64 rax, a, b, c, d;
    };
    // The upper half of RAX is ignored, so (1 << 32) | 1 is answered as leaf 1. Leaf 0x40000000
    // returns the same three words as leaf 0 in another order, and extended leaves come back as
    // zeros.
    const Case cases[] = {
        {0, 1, 0x6B736556, 0x73697672, 0x65707948},
        {(1ull << 32) | 1, 0x601, 0, 0x80000000, 0x0100A171},
        {0x40000000, 0x40000001, 0x6B736556, 0x65707948, 0x73697672},
        {0x80000000, 0, 0, 0, 0},
        {0x80000001, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        vmcb::wr(p, vmcb::RAX, c.rax);
        // RBX is set to all ones first, so a zero in the result shows the handler wrote the
        // register.
        hv::gpr_set(g, hv::G_RBX, ~0ull);
        vmcb::wr(p, vmcb::RIP, 0x10);
        EXPECT_EQ(handle(vm, hv::EXIT_CPUID), hv::STOP_NONE);
        EXPECT_EQ(vmcb::rd(p, vmcb::RAX), c.a) << std::hex << c.rax;
        EXPECT_EQ(hv::gpr(g, hv::G_RBX), c.b);
        EXPECT_EQ(hv::gpr(g, hv::G_RCX), c.c);
        EXPECT_EQ(hv::gpr(g, hv::G_RDX), c.d);
        // Each CPUID advances RIP by its 2-byte length.
        EXPECT_EQ(vmcb::rd(p, vmcb::RIP), 0x12u);
    }
    // CPUID's exit code 0x72 falls in class 4, so the five exits above are counted there.
    EXPECT_EQ(hv::exits_bucket(kd(), 4), 5u);
}

TEST_F(Hv, PortAccess) {
    ready();
    u64 vm = hv::vm_create(kd(), 0, 0), p = vmcb(vm);
    // IN: port in bits 16-31, bit 0 in, size bits 4 (8), 5 (16), else 32.
    vmcb::wr(p, vmcb::RAX, 0x1122334455667788ull);
    // 0x21 is a 16-bit IN from port 0x80, which nobody claims. It reads all ones in the low 16
    // bits and keeps RAX's upper bits, and RIP moves to the next-RIP value in EXITINFO2.
    vmcb::wr(p, vmcb::EXITINFO1, (0x80ull << 16) | 0x21);
    vmcb::wr(p, vmcb::EXITINFO2, 0x1234);
    EXPECT_EQ(handle(vm, hv::EXIT_IOIO), hv::STOP_NONE);
    EXPECT_EQ(vmcb::rd(p, vmcb::RAX), 0x112233445566FFFFull);
    EXPECT_EQ(vmcb::rd(p, vmcb::RIP), 0x1234u);
    // Neither size bit set means 32 bits. The result replaces all of RAX, zeroing the upper half,
    // as a 32-bit register write does.
    vmcb::wr(p, vmcb::EXITINFO1, (0x80ull << 16) | 0x41);
    handle(vm, hv::EXIT_IOIO);
    EXPECT_EQ(vmcb::rd(p, vmcb::RAX), 0xFFFFFFFFull);
    // A claimed 8-bit register read by a wider IN comes back zero-extended.
    vmcb::wr(p, vmcb::EXITINFO1, (0x21ull << 16) | 0x41);
    handle(vm, hv::EXIT_IOIO);
    EXPECT_EQ(vmcb::rd(p, vmcb::RAX), 0xFFu);
    // OUT 0x41 to the UART with garbage above the low byte.
    vmcb::wr(p, vmcb::RAX, 0xDEADBEEF12345641ull);
    // Only the low byte 0x41 ('A') reaches the guest output, counted by guest_out and logged as a
    // "gast|" line.
    vmcb::wr(p, vmcb::EXITINFO1, (0x3F8ull << 16) | 0x10);
    handle(vm, hv::EXIT_IOIO);
    EXPECT_EQ(hv::guest_out(kd()), 1u);
    EXPECT_NE(sent().find("gast| A"), std::string::npos) << sent();
    // An OUT nobody claims changes nothing.
    vmcb::wr(p, vmcb::EXITINFO1, (0x510ull << 16) | 0x10);
    handle(vm, hv::EXIT_IOIO);
    EXPECT_EQ(hv::guest_out(kd()), 1u);
    // All five IO exits are counted, including those that changed nothing.
    EXPECT_EQ(hv::ioports(kd()), 5u);
}

TEST_F(Hv, MsrEmulation) {
    ready();
    u64 vm = hv::vm_create(kd(), 0, 0), p = vmcb(vm), g = regs(vm);
    // Junk goes into the upper halves of RCX and RAX, so the emulation must use only their low 32
    // bits, with the value's high half taken from RDX.
    auto wrmsr = [&](u64 m, u64 v) {
        hv::gpr_set(g, hv::G_RCX, (0xABull << 32) | m);
        vmcb::wr(p, vmcb::RAX, (0x77ull << 32) | (v & 0xFFFFFFFF));
        hv::gpr_set(g, hv::G_RDX, v >> 32);
        vmcb::wr(p, vmcb::EXITINFO1, 1);
        return handle(vm, hv::EXIT_MSR);
    };
    auto rdmsr = [&](u64 m) {
        hv::gpr_set(g, hv::G_RCX, m);
        vmcb::wr(p, vmcb::RAX, ~0ull);
        vmcb::wr(p, vmcb::EXITINFO1, 0);
        handle(vm, hv::EXIT_MSR);
        // A read must leave RAX's upper half clear, with the high half of the value in RDX.
        EXPECT_EQ(vmcb::rd(p, vmcb::RAX) >> 32, 0u);
        return vmcb::rd(p, vmcb::RAX) | (hv::gpr(g, hv::G_RDX) << 32);
    };
    vmcb::wr(p, vmcb::EFER, 0x1D01);  // SCE, LME, LMA, NXE, SVME
    // Writing 0 leaves 0x1400, and writing all ones gives 0x1D01; the guest's EFER ends at those
    // values whatever it writes.
    EXPECT_EQ(wrmsr(hv::MSR_EFER, 0), hv::STOP_NONE);
    EXPECT_EQ(vmcb::rd(p, vmcb::EFER), 0x1400u);
    EXPECT_EQ(hv::eferw(kd()), 1u);
    wrmsr(hv::MSR_EFER, 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(vmcb::rd(p, vmcb::EFER), 0x1D01u);
    EXPECT_EQ(rdmsr(hv::MSR_EFER), 0x1D01u);
    hv::parse(kd(), text("ohnelme"));
    wrmsr(hv::MSR_EFER, 0);
    // Under "ohnelme" EFER writes are still counted but no longer change EFER.
    EXPECT_EQ(vmcb::rd(p, vmcb::EFER), 0x1D01u);
    EXPECT_EQ(hv::eferw(kd()), 2u);
    EXPECT_EQ(rdmsr(0x1B), 0u);
    // LSTAR goes to the guest's VMCB field, never to the host MSR, so host_intact stays true.
    wrmsr(hv::MSR_LSTAR, 0x1122334455667788ull);
    EXPECT_EQ(vmcb::rd(p, vmcb::LSTAR), 0x1122334455667788ull);
    EXPECT_EQ(rdmsr(hv::MSR_LSTAR), 0x1122334455667788ull);
    EXPECT_TRUE(hv::host_intact(kd()));
    wrmsr(0xC0000100, 0xABC);
    EXPECT_EQ(vmcb::rd(p, vmcb::FS + 8), 0xABCu);
    // The two known writes are LSTAR and 0xC0000100, which lands in the VMCB's FS base; EFER
    // writes are counted in eferw.
    EXPECT_EQ(hv::get(kd(), hv::KNOWN_MSR_WRITES), 2u);
    wrmsr(0x10, 5);
    wrmsr(0x1B, 5);
    EXPECT_EQ(hv::get(kd(), hv::OTHER_MSR_WRITES), 2u);
    fake::m().cycles = 0x123456789ull;
    // An MSR 0x10 read is at least the fake cycle counter.
    EXPECT_GE(rdmsr(0x10), 0x123456789ull);
    fake::m().msrs[hv::MSR_LSTAR] = 1;
    // host_intact compares the host LSTAR MSR with the value from the vector table, so changing
    // the MSR fails it.
    EXPECT_FALSE(hv::host_intact(kd()));
}

TEST_F(Hv, Hypercalls) {
    ready();
    u64 vm = hv::vm_create(kd(), 0, 0), p = vmcb(vm), g = regs(vm);
    auto call = [&](u64 fn, u64 value, u64 slot) {
        // Bit 40 in RAX and RBX does not reach the function number or the stored value.
        vmcb::wr(p, vmcb::RAX, (1ull << 40) | fn);
        hv::gpr_set(g, hv::G_RBX, (1ull << 40) | value);
        hv::gpr_set(g, hv::G_RCX, slot);
        return handle(vm, hv::EXIT_VMMCALL);
    };
    vmcb::wr(p, vmcb::RIP, 0x20);
    EXPECT_EQ(call(1, 0x99, 12), hv::STOP_NONE);
    // VMMCALL is 3 bytes long, so RIP advances from 0x20 to 0x23.
    EXPECT_EQ(vmcb::rd(p, vmcb::RIP), 0x23u);
    EXPECT_EQ(hv::value_of(kd(), 12), 0x99u);
    // The value goes both to the global slot and to this VM's own slot.
    EXPECT_EQ(hv::vm_value_of(kd(), vm, 12), 0x99u);
    EXPECT_TRUE(hv::vm_value_seen(kd(), vm, 12));
    // Slot 64 is out of range and unknown function 7 is ignored; neither stops the guest, and both
    // count as calls.
    EXPECT_EQ(call(1, 0x99, 64), hv::STOP_NONE);
    EXPECT_EQ(call(7, 0, 0), hv::STOP_NONE);
    EXPECT_EQ(hv::calls(kd()), 3u);
    // An event already pending is not overwritten by hypercall 3.
    vmcb::wr(p, vmcb::EVENTINJ, 0x80000031);
    call(3, 0, 0);
    EXPECT_EQ(vmcb::rd(p, vmcb::EVENTINJ), 0x80000031u);
    vmcb::wr(p, vmcb::EVENTINJ, 0);
    call(3, 0, 0);
    // On an empty EVENTINJ, hypercall 3 writes vector 0x20 with the valid bit 0x80000000.
    EXPECT_EQ(vmcb::rd(p, vmcb::EVENTINJ), 0x80000020u);
    EXPECT_EQ(hv::injected(kd()), 1u);
    // Function 2 ends the run and keeps RBX's value as the VM's result.
    EXPECT_EQ(call(2, 0x1234, 0), hv::STOP_SIGNED_OFF);
    EXPECT_EQ(hv::vm_result(kd(), vm), 0x1234u);
    EXPECT_EQ(hv::vm_at(kd(), vm).signed_off, 1u);
    EXPECT_EQ(hv::vm_value_of(kd(), vm + 1, 12), 0u);  // another slot's values stay its own
}

TEST_F(Hv, HaltFaultsAndOtherExits) {
    ready();
    u64 vm = hv::vm_create(kd(), hv::KIND_FAULT, 0), p = vmcb(vm);
    vmcb::wr(p, vmcb::RIP, 0x40);
    vmcb::wr(p, vmcb::RFLAGS, 0x202);
    // With IF (0x200) set, HLT only advances RIP; with IF clear it stops the run, and RIP still
    // advances.
    EXPECT_EQ(handle(vm, hv::EXIT_HLT), hv::STOP_NONE);
    EXPECT_EQ(vmcb::rd(p, vmcb::RIP), 0x41u);
    vmcb::wr(p, vmcb::RFLAGS, 2);
    EXPECT_EQ(handle(vm, hv::EXIT_HLT), hv::STOP_HALT);
    EXPECT_EQ(handle(vm, hv::EXIT_INTR), hv::STOP_NONE);
    EXPECT_EQ(vmcb::rd(p, vmcb::RIP), 0x42u);
    // The first fault at 0x7000 maps KIND_FAULT's page 7 and the guest goes on. The second finds
    // it mapped, is refused, and the address is kept in LAST_NPF_REFUSED.
    vmcb::wr(p, vmcb::EXITINFO2, 0x7000);
    EXPECT_EQ(handle(vm, hv::EXIT_NPF), hv::STOP_NONE);
    EXPECT_EQ(hv::npfs(kd()), 1u);
    EXPECT_EQ(handle(vm, hv::EXIT_NPF), hv::STOP_NPF);
    EXPECT_EQ(hv::get(kd(), hv::LAST_NPF_REFUSED), 0x7000u);
    vmcb::wr(p, vmcb::EXITINFO1, 0xDEAD);
    // A failed VMRUN keeps EXITINFO1 for diagnosis.
    EXPECT_EQ(handle(vm, hv::EXIT_INVALID), hv::STOP_VMRUN_FAILED);
    EXPECT_EQ(hv::get(kd(), hv::LAST_VMRUN_FAIL), 0xDEADu);
    EXPECT_EQ(handle(vm, hv::EXIT_SHUTDOWN), hv::STOP_SHUTDOWN);
    // None of these codes moves RIP, so the unhandled instruction is not skipped.
    for (u64 code : {0x46ull, 0x03ull, 0x61ull, 0x80ull, 0x8Aull}) EXPECT_EQ(handle(vm, code), hv::STOP_UNHANDLED);
    EXPECT_EQ(vmcb::rd(p, vmcb::RIP), 0x42u);
}

TEST_F(Hv, MovToCrDecoding) {
    ready();
    u64 vm = hv::vm_create(kd(), 0, 0), p = vmcb(vm), g = regs(vm), m = guest_mem(vm);
    struct Case {
        std::vector<u8> bytes;
        u64 cr, len;
    };
    // Bytes sit at guest 0x1020 (CS base 0x1000 plus RIP 0x20). ModRM 0xD8 names CR3 with EAX and
    // 0xE3 CR4 with EBX, and len 0 marks a refusal. Two prefixes decode, but five 0x66, an F3 or a
    // REX byte are refused.
    const Case cases[] = {
        {{0x66, 0x2E, 0x0F, 0x22, 0xD8}, 3, 5},           // mov cr3, eax
        {{0x0F, 0x22, 0xE3}, 4, 3},                        // mov cr4, ebx
        {{0x66, 0x66, 0x66, 0x66, 0x66, 0x0F, 0x22, 0xD8}, 3, 0},
        {{0xF3, 0x0F, 0x22, 0xD8}, 3, 0},
        {{0x41, 0x0F, 0x22, 0xD8}, 3, 0},                  // REX is not taken
        {{0x0F, 0x22, 0x18}, 3, 0},                        // memory operand
        {{0x0F, 0x22, 0xD8}, 4, 0},                        // another CR than the exit's
        {{0x0F, 0x20, 0xD8}, 3, 0},                        // MOV from CR
    };
    for (const Case& c : cases) {
        for (u64 i = 0; i < c.bytes.size(); ++i) kstate::set8(m + 0x1000 + 0x20 + i, c.bytes[i]);
        vmcb::wr(p, vmcb::RIP, 0x20);
        vmcb::wr(p, vmcb::RAX, 0xFFFFFFFF00003000ull);
        hv::gpr_set(g, hv::G_RBX, 0x20);
        u64 fails = hv::get(kd(), hv::CR_DECODE_FAIL);
        // A refusal leaves RIP in place and adds one to CR_DECODE_FAIL.
        EXPECT_EQ(handle(vm, hv::EXIT_CR_WRITE0 + c.cr), c.len ? hv::STOP_NONE : hv::STOP_UNHANDLED);
        EXPECT_EQ(vmcb::rd(p, vmcb::RIP), 0x20 + c.len);
        EXPECT_EQ(hv::get(kd(), hv::CR_DECODE_FAIL), fails + (c.len ? 0 : 1));
    }
    // Only the low 32 bits of RAX are taken, so 0xFFFFFFFF00003000 writes CR3 = 0x3000.
    EXPECT_EQ(vmcb::rd(p, vmcb::CR3), 0x3000u);
    EXPECT_EQ(vmcb::rd(p, vmcb::CR4), 0x20u);
    // CR0 with PG and EFER.LME sets LMA; PG off clears it.
    const u8 mov_cr0[] = {0x0F, 0x22, 0xC0};
    for (u64 i = 0; i < 3; ++i) kstate::set8(m + 0x1000 + 0x20 + i, mov_cr0[i]);
    vmcb::wr(p, vmcb::EFER, 0x1100);
    vmcb::wr(p, vmcb::RIP, 0x20);
    vmcb::wr(p, vmcb::RAX, 0x80000011);
    EXPECT_EQ(handle(vm, hv::EXIT_CR_WRITE0), hv::STOP_NONE);
    // EFER 0x1100 has LME, so turning PG on adds LMA (0x400) and gives 0x1500.
    EXPECT_EQ(vmcb::rd(p, vmcb::EFER), 0x1500u);
    EXPECT_EQ(vmcb::rd(p, vmcb::CR0), 0x80000011u);
    // With paging on nothing is decoded.
    vmcb::wr(p, vmcb::RIP, 0x20);
    EXPECT_EQ(handle(vm, hv::EXIT_CR_WRITE0), hv::STOP_UNHANDLED);
    // Outside guest memory everything reads 0.
    EXPECT_EQ(hv::guest_byte(kd(), vm, 0x8000), 0u);
    EXPECT_EQ(hv::guest_byte(kd(), vm, 0x1000), 0xA0u);
    // Ten CR exits: the eight cases, the CR0 write and the refused write with paging on.
    EXPECT_EQ(hv::get(kd(), hv::CR_EXITS), 10u);
}

TEST_F(Hv, TraceLines) {
    ready();
    u64 vm = hv::vm_create(kd(), 0, 0), p = vmcb(vm);
    handle(vm, hv::EXIT_INTR);
    // Without "gastspur", exits are not traced.
    EXPECT_EQ(sent().find("hv: sp"), std::string::npos);
    hv::parse(kd(), text("gastspur"));
    vmcb::wr(p, vmcb::RIP, 0x1F);
    vmcb::wr(p, vmcb::EXITINFO1, 0);
    vmcb::wr(p, vmcb::EXITINFO2, 0xAB);
    handle(vm, hv::EXIT_INTR);
    // The line gives the exit code, RIP and both exit infos in lower-case hex.
    EXPECT_NE(sent().find("hv: sp c=0x60 rip=0x1f i1=0x0 i2=0xab \n"), std::string::npos) << sent();
    hv::gpr_set(regs(vm), hv::G_RCX, 0xC0000080);
    vmcb::wr(p, vmcb::EXITINFO1, 1);
    handle(vm, hv::EXIT_MSR);
    // An MSR exit traces the MSR number from RCX and "wr" when EXITINFO1 is 1.
    EXPECT_NE(sent().find("hv: msr 0xc0000080 wr\n"), std::string::npos) << sent();
}

// ---- Run loop -----------------------------------------------------------------

TEST_F(Hv, LoopGuestEndsOnItsBudget) {
    ready();
    u64 vm = hv::vm_create(kd(), hv::KIND_LOOP, 0);
    guest = [](u64 v, u64) { vmcb::wr(v, vmcb::EXITCODE, hv::EXIT_INTR); };
    EXPECT_EQ(hv::vm_run(kd(), vm), hv::STOP_BUDGET);
    // BUDGET_LOOP allows 64 entries; the VM stays READY, not killed.
    EXPECT_EQ(entries.size(), 64u);
    EXPECT_EQ(hv::vm_state(kd(), vm), hv::VM_READY);
    EXPECT_EQ(hv::vm_exits(kd(), vm), 64u);
    EXPECT_EQ(hv::runs(kd()), 64u);
    EXPECT_EQ(entries[0].host, hv::get(kd(), hv::HOST_STATE));
    EXPECT_EQ(entries[0].regs, regs(vm));
    // The budget is spent, so the second run returns at once without an entry or an exit.
    EXPECT_EQ(hv::vm_run(kd(), vm), hv::STOP_BUDGET);
    EXPECT_EQ(entries.size(), 64u);
    EXPECT_EQ(hv::vm_exits(kd(), vm), 64u);
}

// A lagging host catches its clock up several ticks at one interrupt: a run
// is bounded by its budget and by the host interrupts that took the guest's
// processor back, never by how far the clock moved meanwhile.
TEST_F(Hv, RunIsBoundedByCountsNotByTheClock) {
    ready();
    struct Case {
        u64 kind, budget, exit, ticks_per_entry, entries;
    };
    const Case cases[] = {
        {hv::KIND_LOOP, hv::BUDGET_LOOP, hv::EXIT_INTR, 7, hv::BUDGET_LOOP},  // the runaway guest, host lagging
        {0, hv::BUDGET, hv::EXIT_INTR, 0, hv::RUN_INTERRUPTS},               // a spinner with a big budget
        {0, hv::BUDGET, hv::EXIT_CPUID, 7, hv::BUDGET},                      // exits of its own: only its budget
    };
    for (const Case& c : cases) {
        u64 vm = hv::vm_create(kd(), c.kind, 0);
        entries.clear();
        Kd k = kd();
        // c and k are captured by value because the lambda is stored in a global that outlives
        // this iteration's variables.
        guest = [c, k](u64 v, u64) {
            vmcb::wr(v, vmcb::EXITCODE, c.exit);
            kstate::add(k, layout::TICKS, c.ticks_per_entry);
        };
        EXPECT_EQ(hv::vm_run(kd(), vm), hv::STOP_BUDGET);
        EXPECT_EQ(entries.size(), c.entries);
        EXPECT_EQ(hv::vm_exits(kd(), vm), c.entries);
        // Each entry takes one unit from the budget, whichever bound ended the run.
        EXPECT_EQ(hv::vm_at(kd(), vm).budget, c.budget - c.entries);
        EXPECT_EQ(hv::vm_state(kd(), vm), hv::VM_READY);
        hv::vm_destroy(kd(), vm);
    }
}

TEST_F(Hv, StopReasonsAndStates) {
    ready();
    struct Case {
        u64 exit, reason, state;
    };
    const Case cases[] = {
        {hv::EXIT_SHUTDOWN, hv::STOP_SHUTDOWN, hv::VM_KILLED},
        {0x46, hv::STOP_UNHANDLED, hv::VM_KILLED},
        {hv::EXIT_INVALID, hv::STOP_VMRUN_FAILED, hv::VM_KILLED},
        {hv::EXIT_NPF, hv::STOP_NPF, hv::VM_KILLED},
        {hv::EXIT_HLT, hv::STOP_HALT, hv::VM_HALTED},
    };
    u64 killed = 0;
    for (const Case& c : cases) {
        u64 vm = hv::vm_create(kd(), 0, 0);
        // 0x100000 lies outside the small guest, so the NPF case is refused and kills the VM.
        vmcb::wr(vmcb(vm), vmcb::EXITINFO2, 0x100000);
        u64 code = c.exit;
        guest = [code](u64 v, u64) { vmcb::wr(v, vmcb::EXITCODE, code); };
        EXPECT_EQ(hv::vm_run(kd(), vm), c.reason);
        EXPECT_EQ(hv::vm_state(kd(), vm), c.state);
        if (c.state == hv::VM_KILLED) {
            ++killed;
            EXPECT_EQ(hv::vm_at(kd(), vm).kill_reason, c.reason);
            u64 n = entries.size();
            // A killed VM keeps its kill reason and is never entered again.
            EXPECT_EQ(hv::vm_run(kd(), vm), hv::STOP_BAD_VM);
            EXPECT_EQ(entries.size(), n);
        }
        // Every case took exactly one entry, hence one unit of budget.
        EXPECT_EQ(hv::vm_at(kd(), vm).budget, hv::BUDGET - 1);
        hv::vm_destroy(kd(), vm);
    }
    EXPECT_EQ(hv::killed(kd()), killed);
    EXPECT_EQ(hv::vm_run(kd(), 8), hv::STOP_BAD_VM);
}

TEST_F(Hv, HaltedGuestRunsOnAndSignsOff) {
    ready();
    u64 vm = hv::vm_create(kd(), 0, 0);
    std::deque<u64> script = {hv::EXIT_CPUID, hv::EXIT_HLT, hv::EXIT_CPUID, hv::EXIT_VMMCALL};
    // RAX 2 makes the final VMMCALL sign off with RBX's 0x77. The default RFLAGS of 2 has IF
    // clear, so the HLT halts the guest.
    guest = [&script](u64 v, u64 g) {
        u64 code = script.front();
        script.pop_front();
        vmcb::wr(v, vmcb::EXITCODE, code);
        vmcb::wr(v, vmcb::RAX, code == hv::EXIT_VMMCALL ? 2 : 0);
        hv::gpr_set(g, hv::G_RBX, 0x77);
    };
    EXPECT_EQ(hv::vm_run(kd(), vm), hv::STOP_HALT);
    EXPECT_EQ(hv::vm_state(kd(), vm), hv::VM_HALTED);
    // RIP 3 is CPUID (2 bytes) plus HLT (1 byte); the halt stopped before the second CPUID.
    EXPECT_EQ(vmcb::rd(vmcb(vm), vmcb::RIP), 3u);
    // A halted VM runs on from where it stopped.
    EXPECT_EQ(hv::vm_run(kd(), vm), hv::STOP_SIGNED_OFF);
    EXPECT_EQ(hv::vm_state(kd(), vm), hv::VM_FINISHED);
    EXPECT_EQ(hv::vm_result(kd(), vm), 0x77u);
    // A finished VM is refused and stays FINISHED.
    EXPECT_EQ(hv::vm_run(kd(), vm), hv::STOP_BAD_VM);
    EXPECT_EQ(hv::vm_state(kd(), vm), hv::VM_FINISHED);
    EXPECT_EQ(hv::exits_total(kd()), 4u);
}

TEST_F(Hv, TimerTicks) {
    ready();
    u64 vm = hv::vm_create(kd(), 0, 0), p = vmcb(vm), b = hv::vdev_base(kd());
    std::vector<u64> injected_at;
    u64 n = 0;
    guest = [&](u64 v, u64) {
        ++n;
        u64 e = vmcb::rd(v, vmcb::EVENTINJ);
        if (e & vmcb::EVENT_VALID) injected_at.push_back(n);
        vmcb::wr(v, vmcb::EVENTINJ, 0);  // the processor took it
        vmcb::wr(v, vmcb::EXITCODE, hv::EXIT_INTR);
        // IF comes on only from the 100th entry.
        vmcb::wr(v, vmcb::RFLAGS, n >= 99 ? 0x202 : 2);
    };
    vdev::s(kd(), b, vm, vdev::PIC1_IMR, 0xFE);
    vdev::s(kd(), b, vm, vdev::PIC1_BASE, 0x21);
    hv::vset(kd(), vm, hv::VF_BUDGET, 200);
    EXPECT_EQ(hv::vm_run(kd(), vm), hv::STOP_BUDGET);
    // Due at entry 64 but IF off until entry 100; then every 64 entries.
    EXPECT_EQ(injected_at, (std::vector<u64>{100, 164}));
    EXPECT_EQ(hv::vm_at(kd(), vm).ticks, 2u);
    EXPECT_EQ(hv::injected(kd()), 2u);
    vdev::s(kd(), b, vm, vdev::PIC1_BASE, 0);
    // With the PIC base set to 0 the injected event is 0x80000008.
    EXPECT_TRUE(hv::tick_inject(kd(), vm, p));
    EXPECT_EQ(vmcb::rd(p, vmcb::EVENTINJ), 0x80000008u);
    EXPECT_FALSE(hv::may_inject(kd(), vm, p));  // one pending already
    vmcb::wr(p, vmcb::EVENTINJ, 0);
    vdev::s(kd(), b, vm, vdev::PIC1_IMR, 0xFF);
    // With every line masked, nothing may be injected either.
    EXPECT_FALSE(hv::may_inject(kd(), vm, p));
}

TEST_F(Hv, OneCpuAtATime) {
    ready();
    u64 vm = hv::vm_create(kd(), 0, 0);
    guest = [](u64 v, u64) { vmcb::wr(v, vmcb::EXITCODE, hv::EXIT_SHUTDOWN); };
    // A running value of 2 is read as another CPU inside a run, so both run and destroy are
    // refused without touching budget or state.
    hv::vset(kd(), vm, hv::VF_RUNNING, 2);  // CPU 1 is in the middle of a run
    EXPECT_EQ(hv::vm_run(kd(), vm), hv::RUN_BUSY);
    EXPECT_FALSE(hv::vm_destroy(kd(), vm));
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(hv::vm_state(kd(), vm), hv::VM_READY);
    EXPECT_EQ(hv::vm_at(kd(), vm).budget, hv::BUDGET);
    hv::vset(kd(), vm, hv::VF_RUNNING, 0);
    EXPECT_EQ(hv::vm_run(kd(), vm), hv::STOP_SHUTDOWN);
    // The flag is given back after a run ends.
    EXPECT_EQ(hv::vget(kd(), vm, hv::VF_RUNNING), 0u);
    EXPECT_TRUE(hv::vm_destroy(kd(), vm));
}

// ASIDs stay below the processor's count however many VMs were made.
TEST_F(Hv, AsidsWrapWithinTheProcessorsCount) {
    svm_cpu(0x8000000A, true, 4);
    ASSERT_EQ(hv::enable(kd()), hv::EN_OK);
    std::vector<u64> seen;
    for (u64 i = 0; i < 10; ++i) {
        u64 vm = hv::vm_create(kd(), 0, 0);
        ASSERT_LT(vm, hv::VM_MAX);
        seen.push_back(hv::vm_at(kd(), vm).asid);
        EXPECT_EQ(vmcb::rd32(vmcb(vm), vmcb::ASID), seen.back());
        EXPECT_TRUE(hv::vm_destroy(kd(), vm));
    }
    // With four ASIDs only 1..3 are handed out, wrapping back to 1; the VMCB's ASID always matches
    // the record.
    EXPECT_EQ(seen, (std::vector<u64>{1, 2, 3, 1, 2, 3, 1, 2, 3, 1}));
}

// A run that names a generation refuses a VM made again in the same slot,
// and a destroyed VM is not entered.
TEST_F(Hv, RunRefusesAStaleGenerationAndADestroyedVm) {
    ready();
    guest = [](u64 v, u64) { vmcb::wr(v, vmcb::EXITCODE, hv::EXIT_SHUTDOWN); };
    u64 vm = hv::vm_create(kd(), 0, 0);
    u64 old = hv::vm_generation(kd(), vm);
    EXPECT_TRUE(hv::vm_destroy(kd(), vm));
    // The generation read before destroy no longer matches, for the freed slot and for the VM made
    // again in it.
    EXPECT_EQ(hv::vm_run(kd(), vm, old), hv::STOP_BAD_VM);
    ASSERT_EQ(hv::vm_create(kd(), 0, 0), vm);
    EXPECT_EQ(hv::vm_run(kd(), vm, old), hv::STOP_BAD_VM);
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(hv::vget(kd(), vm, hv::VF_RUNNING), 0u) << "the flag is given back";
    EXPECT_EQ(hv::vm_run(kd(), vm, hv::vm_generation(kd(), vm)), hv::STOP_SHUTDOWN);
    // Teardown holds the flag: it is free again afterwards, and a run of the
    // freed slot is refused.
    EXPECT_TRUE(hv::vm_destroy(kd(), vm));
    EXPECT_EQ(hv::vget(kd(), vm, hv::VF_RUNNING), 0u);
    EXPECT_EQ(hv::vm_run(kd(), vm), hv::STOP_BAD_VM);
}

TEST_F(Hv, NoEntryWithoutSvmOnThisCpu) {
    ready();
    u64 vm = hv::vm_create(kd(), 0, 0);
    // A CPU whose SVM cannot be switched on is refused, nothing changes.
    kstate::set(kd() + layout::HV_CPUS, 0, 0);
    fake::m().msrs[hv::MSR_VM_CR] = 0x10;
    hv::vm_at(kd(), vm).state = hv::VM_HALTED;
    EXPECT_EQ(hv::vm_run(kd(), vm), hv::RUN_BUSY);
    EXPECT_EQ(hv::vm_state(kd(), vm), hv::VM_HALTED);
    EXPECT_TRUE(entries.empty());
    fake::m().msrs[hv::MSR_VM_CR] = 0;
    guest = [](u64 v, u64) { vmcb::wr(v, vmcb::EXITCODE, hv::EXIT_SHUTDOWN); };
    EXPECT_EQ(hv::vm_run(kd(), vm), hv::STOP_SHUTDOWN);
    // Once VM_CR allows it, the entry switches SVM on again and writes the host save address.
    EXPECT_EQ(fake::m().msrs[hv::MSR_VM_HSAVE_PA], hv::get(kd(), hv::HOST_SAVE));
}

// A sleep of the machine takes SVME and the host save address away while
// the CPU's flag still says on: the next entry sets both up again.
TEST_F(Hv, EntryAfterTheMachineSleptSetsSvmUpAgain) {
    ready();
    u64 vm = hv::vm_create(kd(), 0, 0);
    ASSERT_TRUE(hv::cpu_ready(kd(), 0));
    struct Lost {
        u64 efer, hsave;
    };
    // Three losses: both values, SVME alone, and the host save address alone.
    const Lost cases[] = {{0, 0}, {fake::m().msrs[hv::MSR_EFER] & ~0x1000ull, hv::get(kd(), hv::HOST_SAVE)},
                          {fake::m().msrs[hv::MSR_EFER], 0}};
    for (const Lost& c : cases) {
        fake::m().msrs[hv::MSR_EFER] = c.efer;
        fake::m().msrs[hv::MSR_VM_HSAVE_PA] = c.hsave;
        u64 seen_hsave = ~0ull, seen_efer = 0;
        guest = [&](u64 v, u64) {
            // Read inside the switch, so they show what the MSRs held at the moment of entry.
            seen_hsave = fake::m().msrs[hv::MSR_VM_HSAVE_PA];
            seen_efer = fake::m().msrs[hv::MSR_EFER];
            vmcb::wr(v, vmcb::EXITCODE, hv::EXIT_SHUTDOWN);
        };
        hv::vm_at(kd(), vm).state = hv::VM_READY;
        EXPECT_EQ(hv::vm_run(kd(), vm), hv::STOP_SHUTDOWN);
        EXPECT_EQ(seen_hsave, hv::get(kd(), hv::HOST_SAVE));
        EXPECT_EQ(seen_efer & 0x1000, 0x1000u);
    }
}

// A user's share counts the VMs charged to it, those being made included;
// the host's own and other users' VMs do not count, and a refusal takes
// no slot and no frame.
TEST_F(Hv, SharesCountPerCharge) {
    ready();
    u64 free0 = mem::frames_free(kd());
    u64 a = hv::vm_create(kd(), 0, 5, 1001, 1);
    ASSERT_LT(a, hv::VM_MAX);
    u64 free1 = mem::frames_free(kd());
    // 1001 already has one VM, so a second is refused without a slot or a frame.
    EXPECT_EQ(hv::vm_create(kd(), 0, 6, 1001, 1), hv::VM_MAX);
    EXPECT_EQ(mem::frames_free(kd()), free1);
    EXPECT_LT(hv::vm_create(kd(), 0, 7, 1002, 1), hv::VM_MAX);
    EXPECT_LT(hv::vm_create(kd(), 0, 0), hv::VM_MAX);
    // Charged to uid 1 with last argument 0, two VMs are allowed.
    EXPECT_LT(hv::vm_create(kd(), 0, 8, 1, 0), hv::VM_MAX);
    EXPECT_LT(hv::vm_create(kd(), 0, 8, 1, 0), hv::VM_MAX);
    EXPECT_EQ(hv::vms_charged(kd(), 1001), 1u);
    EXPECT_EQ(hv::vms_charged(kd(), 1), 2u);
    // A slot some creation holds is neither handed out again nor destroyable.
    u64 free_slot = hv::vm_slot(kd());
    ASSERT_LT(free_slot, hv::VM_MAX);
    // MAKING marks a slot a creation holds; it also counts toward its charge, so 1002 shows two.
    hv::vm_at(kd(), free_slot).running = hv::MAKING;
    hv::vm_at(kd(), free_slot).charged = 1002;
    EXPECT_NE(hv::vm_slot(kd()), free_slot);
    EXPECT_FALSE(hv::vm_destroy(kd(), free_slot));
    EXPECT_EQ(hv::vms_charged(kd(), 1002), 2u);
    EXPECT_NE(hv::vm_create(kd(), 0, 0), free_slot);
    hv::vm_at(kd(), free_slot).running = 0;
    hv::vm_at(kd(), free_slot).charged = 0;
    EXPECT_TRUE(hv::vm_destroy(kd(), a));
    EXPECT_EQ(hv::vms_charged(kd(), 1001), 0u);
    EXPECT_LT(hv::vm_create(kd(), 0, 6, 1001, 1), hv::VM_MAX);
    hv::vm_free_all(kd());
    EXPECT_EQ(mem::frames_free(kd()), free0);
}

// ---- The Linux guest's entry state and the zero-page self-test ----------------

TEST_F(Hv, LinuxEntryState) {
    ready();
    // Zero MiB still gives one 2 MiB unit.
    u64 vm = hv::vm_create_big(kd(), hv::KIND_LINUX, 0, 0);
    ASSERT_LT(vm, hv::VM_MAX);
    u64 m = guest_mem(vm), p = vmcb(vm), g = regs(vm);
    EXPECT_EQ(kstate::get8(m + 0x1000), 0u);  // kind 8 copies no program
    hv::gpr_set(g, hv::G_R15, 5);
    hv::linux_state(kd(), vm, 0x1000200, 0x10000);
    // The tables sit in guest memory: 0x13000 points at 0x14000, whose two entries point at
    // 0x15000 and 0x16000. These map 2 MiB pages in order, e.g. entry 3 is 0x600000 and the second
    // table's entry 511 is 1023 * 0x200000 = 0x7FE00000.
    EXPECT_EQ(kstate::get(m, 0x13000), 0x14003u);
    EXPECT_EQ(kstate::get(m, 0x14000), 0x15003u);
    EXPECT_EQ(kstate::get(m, 0x14008), 0x16003u);
    EXPECT_EQ(kstate::get(m, 0x15000 + 8 * 3), 0x600083u);
    EXPECT_EQ(kstate::get(m, 0x16000 + 8 * 511), 0x7FE00083u);
    EXPECT_EQ(kstate::get(m, 0x12010), 0x00AF9A000000FFFFull);
    EXPECT_EQ(kstate::get(m, 0x12018), 0x00CF92000000FFFFull);
    EXPECT_EQ(kstate::get16(mem::kva(p) + vmcb::CS + 2), 0x29Bu);
    EXPECT_EQ(kstate::get16(mem::kva(p) + vmcb::SS), 0x18u);
    EXPECT_EQ(kstate::get16(mem::kva(p) + vmcb::SS + 2), 0xC93u);
    EXPECT_EQ(vmcb::seg_base(p, vmcb::GDTR), 0x12000u);
    // A GDTR limit of 0x1F covers four 8-byte descriptors.
    EXPECT_EQ(kstate::get32(mem::kva(p) + vmcb::GDTR + 4), 0x1Fu);
    EXPECT_EQ(vmcb::rd(p, vmcb::CR0), 0x80000031u);
    EXPECT_EQ(vmcb::rd(p, vmcb::CR3), 0x13000u);
    EXPECT_EQ(vmcb::rd(p, vmcb::CR4), 0x20u);
    EXPECT_EQ(vmcb::rd(p, vmcb::EFER), 0x1D00u);
    EXPECT_EQ(vmcb::rd(p, vmcb::RIP), 0x1000200u);
    EXPECT_EQ(vmcb::rd(p, vmcb::RSP), 0x1F000u);
    // RSI carries the zero page address passed in, as the Linux 64-bit boot protocol expects, and
    // R15 is cleared.
    EXPECT_EQ(hv::gpr(g, hv::G_RSI), 0x10000u);
    EXPECT_EQ(hv::gpr(g, hv::G_R15), 0u);
    std::vector<char> buf(128, 'x');
    // Returns the length without the terminating zero and writes the terminated line into the
    // buffer.
    EXPECT_EQ(hv::linux_cmdline(reinterpret_cast<u64>(buf.data())), 82u);
    EXPECT_EQ(std::string(buf.data()),
              "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200 nokaslr keep_bootcon panic=-1");
}

TEST_F(Hv, ZeroPageSelfTest) {
    ready();
    u64 free0 = mem::frames_free(kd());
    hv::zp_selftest(kd());
    const std::pair<u64, u64> slots[] = {{30, 0}, {31, 3}, {32, 3}, {33, 0xFF}, {34, 0x11000}, {35, 1}, {36, 1}};
    for (auto [n, v] : slots) EXPECT_EQ(hv::value_of(kd(), n), v) << n;
    EXPECT_NE(sent().find("hv: zp: check=0 need=22020096 e820=3 ent=0x1000200 \n"), std::string::npos) << sent();
    // The self-test gives back every frame it took.
    EXPECT_EQ(mem::frames_free(kd()), free0);
}

TEST_F(Hv, LinuxBootRefusals) {
    ready();
    std::vector<u8> tiny(0x200, 0);
    // A 0x200-byte image is refused with check 1 and takes no slot.
    EXPECT_EQ(hv::linux_boot(kd(), reinterpret_cast<u64>(tiny.data()), tiny.size()), hv::VM_MAX);
    EXPECT_EQ(hv::value_of(kd(), 50), 1u);
    EXPECT_NE(sent().find("hv: linux check=1 "), std::string::npos) << sent();
    EXPECT_EQ(hv::vm_slot(kd()), 0u);
    // A whole header refused for its flags still reports its sizes.
    std::vector<u8> no64(0x1000, 0);
    // The protected-mode part starts after 1 + 1 setup sectors, at 0x400, so the image's 0x1000
    // bytes leave 3072 for it.
    no64[0x1F1] = 1;  // setup_sects: the protected-mode part starts at 0x400
    no64[0x1FE] = 0x55, no64[0x1FF] = 0xAA;
    std::memcpy(&no64[0x202], "HdrS", 4);
    no64[0x206] = 0x0F, no64[0x207] = 0x02;
    EXPECT_EQ(hv::linux_boot(kd(), reinterpret_cast<u64>(no64.data()), no64.size()), hv::VM_MAX);
    EXPECT_EQ(hv::value_of(kd(), 50), 6u);
    EXPECT_NE(sent().find("hv: linux check=6 ver=0x20f setup=1 pmbytes=3072 initsize=0 \n"), std::string::npos)
        << sent();
}
