// FPU, SSE and AVX state: the save format the processor offers, the per-task
// save areas, eager or lazy switching, kernel use of the vector registers,
// the vector-register self-test helpers and the FPU reports.
#pragma once
#include "kernel/lib/types.hpp"
#include "kernel/mm/mem.hpp"

namespace fpu {

// Option bits of the command line.
constexpr u64 OPT_NOFPU = 0x001, OPT_NOSWITCH = 0x002, OPT_LAZY = 0x004, OPT_NOXSAVE = 0x008, OPT_NOAVX = 0x010,
              OPT_VECPROC = 0x020, OPT_FORCE = 0x040, OPT_R3SMP = 0x080, OPT_BENCH = 0x100;
// Modes: how the state is saved.
constexpr u64 MODE_OFF = 0, MODE_FXSAVE = 1, MODE_XSAVE = 2, MODE_XSAVEOPT = 3;
constexpr u64 AREA = 4096;

// Options and probing (boot CPU, before other CPUs start).
void parse(Kd kd, u64 cmd);
bool want(Kd kd, u64 bits);
u64 find(u64 text, const char* word, u64 len);
void probe(Kd kd);
void enable_here(Kd kd);
void apply(Kd kd);
void apply_here(Kd kd);

bool enabled(Kd kd);
bool lazy(Kd kd);
u64 mode(Kd kd);
u64 xcr0(Kd kd);
u64 area_size(Kd kd);
u64 cpu_feat(Kd kd);

// Save areas: one frame each, 0 meaning none. area_new is the kernel's
// own; area_new_for a process's, taken under the frame rule of whose work
// it is (mem::frame_alloc_for).
u64 area_new(Kd kd);
u64 area_new_for(Kd kd, mem::For who);
void area_init(Kd kd, u64 area);
void area_free(Kd kd, u64 area);
void area_copy(Kd kd, u64 dst, u64 src);
void save(Kd kd, u64 area);
void restore(Kd kd, u64 area);

// Called by the scheduler in every context switch, interrupts off.
void switch_(Kd kd, u64 cpu, u64 leaving, u64 entering);
// Device-not-available fault: true when the current task's state was loaded.
bool on_nm(Kd kd, u64 area);
void sync_here(Kd kd, u64 area);
void adopt_now(Kd kd, u64 area);
void drop_owner(Kd kd, u64 area);

// Kernel code that uses vector registers (AES-NI, SHA-NI) brackets that use
// with these, so the registers of the task it runs for survive: the live
// state is saved first and loaded back after, with interrupts off between.
// Sections nest; only the outermost saves and restores.
struct KernelUse {
    u64 flags;
    u64 live;
    bool ts_was_set;
    bool outer;
};
KernelUse kernel_begin(Kd kd);
void kernel_end(Kd kd, const KernelUse& use);
// True inside a section on this CPU (never with the FPU off).
bool in_kernel(Kd kd);

class KernelSection {
public:
    explicit KernelSection(Kd kd) : kd_(kd), use_(kernel_begin(kd)) {}
    ~KernelSection() { kernel_end(kd_, use_); }
    KernelSection(const KernelSection&) = delete;
    KernelSection& operator=(const KernelSection&) = delete;

private:
    Kd kd_;
    KernelUse use_;
};

// A guest's vector state around one world switch. The live registers
// (whoever they belong to) wait in host_area while the guest's are loaded,
// and the guest's XCR0 is in force only while it runs. Plain XSAVE is used:
// XSAVEOPT's tracking does not see what a guest changed. The caller keeps
// task switches away from the CPU in between.
struct GuestUse {
    bool on;
    bool ts_was_set;
};
GuestUse guest_begin(Kd kd, u64 host_area, u64 guest_area, u64 guest_xcr0);
// Returns the XCR0 the guest left (0 outside XSAVE mode).
u64 guest_end(Kd kd, const GuestUse& use, u64 host_area, u64 guest_area);

// Thin machine access under the names the benchmarks and reports use.
void ts_set();
void ts_clear();
u64 cpuid_a(u64 leaf, u64 sub);
u64 cpuid_b(u64 leaf, u64 sub);
u64 cpuid_c(u64 leaf, u64 sub);
u64 cpuid_d(u64 leaf, u64 sub);
u64 max_leaf();
u64 cr0();
void cr0_set(u64 v);
u64 cr4();
void cr4_set(u64 v);
u64 xgetbv0();
void xsetbv0(u64 v);
void fxsave_to(u64 area);
void fxrstor_from(u64 area);
void xsave_to(u64 area, u64 mask);
void xsaveopt_to(u64 area, u64 mask);
void xrstor_from(u64 area, u64 mask);

// Vector-register self-test: a block is 32 words, XMMi in words 2i, 2i+1.
void vec_seed(u64 block, u64 tag);
void vec_put(u64 block);
void vec_take(u64 block);
void vec_calc();
void vec_ref(u64 block);
u64 vec_diff(u64 a, u64 b);
// The body of a vector test task: mismatches found, at most 250.
u64 vector_test(Kd kd, u64 slot);

// Reports.
void report(Kd kd);
void report_cpu(Kd kd);
void report_aps(Kd kd);
u64 yesno(u64 flag);

}  // namespace fpu
