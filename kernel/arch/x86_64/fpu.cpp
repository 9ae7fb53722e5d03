/*
 * Picks how the processor's x87, SSE and AVX state is saved, switches that state on for each CPU,
 * and moves it between per-task save areas and the registers. parse records the options and clears
 * the shared words. probe reads CPUID to choose a mode, an XCR0 mask and an area size. apply and
 * apply_here then set CR0, CR4 and XCR0 on the boot CPU and on each later CPU. All shared state
 * lives in kstate words at layout offsets, plus a per-CPU owner word that the switching calls keep
 * in step with what the registers actually hold.
 */
#include "kernel/arch/x86_64/fpu.hpp"

#include "kernel/arch/cpu.hpp"
#include "kernel/arch/machine.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/serial.hpp"

namespace fpu {
namespace {

// Architectural bit positions. XCR0 bit 1 is SSE state and bit 2 AVX state, and 0xE0 covers the
// three AVX-512 components, which must be enabled together.
constexpr u64 CR0_MP = 1ull << 1, CR0_EM = 1ull << 2, CR0_TS = 1ull << 3, CR0_NE = 1ull << 5;
constexpr u64 CR4_OSFXSR = 1ull << 9, CR4_OSXMMEXCPT = 1ull << 10, CR4_OSXSAVE = 1ull << 18;
constexpr u64 XCR0_SSE = 1ull << 1, XCR0_AVX = 1ull << 2, XCR0_AVX512 = 0xE0;

u64 word(Kd kd, u64 off) { return kstate::get(kd, off); }
void set_word(Kd kd, u64 off, u64 v) { kstate::set(kd, off, v); }
void count(Kd kd, u64 off) { kstate::add(kd, off, 1); }

// The save area whose contents this CPU's registers currently hold; 0 means none.
u64 owner(Kd kd, u64 cpu_index) { return cpu::get(kd, cpu_index, cpu::FPU_OWNER); }
void owner_set(Kd kd, u64 cpu_index, u64 area) { cpu::set(kd, cpu_index, cpu::FPU_OWNER, area); }

// Both XSAVE modes share the same XCR0 setup and the same XRSTOR restore.
bool xsave_mode(u64 m) { return m == MODE_XSAVE || m == MODE_XSAVEOPT; }

// The length is stored with each word because find compares exactly len bytes.
struct option_word {
    const char* text;
    u64 len;
    u64 bit;
};

// "nofpu" is looked for only when "nofpuswitch" is absent (see parse).
constexpr option_word OPTION_WORDS[] = {
    {"fpulazy", 7, OPT_LAZY},   {"noxsave", 7, OPT_NOXSAVE}, {"noavx", 5, OPT_NOAVX},
    {"vecproc", 7, OPT_VECPROC}, {"fpuforce", 8, OPT_FORCE}, {"r3smp", 5, OPT_R3SMP},
    {"fpubench", 8, OPT_BENCH},
};

// Each CPU has its own 8-byte nesting counter for kernel_begin sections, placed after
// FPU_KERNEL_DEPTH at 8 bytes per CPU index.
u64 kernel_depth_at(Kd kd, u64 cpu_index) { return layout::FPU_KERNEL_DEPTH + 8 * index_in(cpu_index, cpu::MAX); }

}  // namespace

// ---- options and probing ---------------------------------------------------

u64 find(u64 text, const char* word, u64 len) {
    // Naive substring search over NUL-terminated text. A mismatch on the terminator ends the inner
    // loop, so the search never compares past the end.
    if (text == 0 || len == 0) return 0;
    const char* t = reinterpret_cast<const char*>(text);
    for (u64 i = 0; t[i] != 0; ++i) {
        u64 k = 0;
        while (k < len && t[i + k] == word[k]) ++k;
        // Returns an address, not an index, so a match at offset 0 still comes back nonzero.
        if (k == len) return text + i;
    }
    return 0;
}

void parse(Kd kd, u64 cmd) {
    u64 opts = 0;
    if (cmd != 0) {
        // Matches are substrings, so "nofpuswitch" would also match "nofpu". The two are therefore
        // tested as exclusive alternatives.
        if (find(cmd, "nofpuswitch", 11) != 0) opts |= OPT_NOSWITCH;
        else if (find(cmd, "nofpu", 5) != 0) opts |= OPT_NOFPU;
        for (const option_word& w : OPTION_WORDS)
            if (find(cmd, w.text, w.len) != 0) opts |= w.bit;
    }
    set_word(kd, layout::FPU_OPTIONS, opts);
    // Zero is MODE_OFF, so enabled() stays false until probe stores a mode.
    set_word(kd, layout::FPU_MODE, 0);
    set_word(kd, layout::FPU_XCR0, 0);
    set_word(kd, layout::FPU_SIZE, 0);
    // Clears every word from FPU_APS through FPU_AREAS inclusive, which are the counters that
    // report_aps prints.
    for (u64 off = layout::FPU_APS; off <= layout::FPU_AREAS; off += 8) set_word(kd, off, 0);
}

bool want(Kd kd, u64 bits) { return (word(kd, layout::FPU_OPTIONS) & bits) != 0; }

void probe(Kd kd) {
    auto store = [&](u64 m, u64 mask, u64 size) {
        set_word(kd, layout::FPU_MODE, m);
        set_word(kd, layout::FPU_XCR0, mask);
        set_word(kd, layout::FPU_SIZE, size);
    };
    if (want(kd, OPT_NOFPU)) {
        set_word(kd, layout::FPU_MODE, MODE_OFF);
        return;
    }
    // A highest basic leaf of 0 means leaf 1 cannot be read, so the FPU stays off.
    u64 top = max_leaf();
    if (top == 0) {
        set_word(kd, layout::FPU_MODE, MODE_OFF);
        return;
    }
    u64 ecx = cpuid_c(1, 0), edx = cpuid_d(1, 0);
    // Kept for cpu_feat, with leaf-1 ECX in the high half and EDX in the low half.
    set_word(kd, layout::FPU_CPUID1, ecx << 32 | edx);
    // EDX bit 24 is FXSR and bit 25 is SSE. Without both, the fallback FXSAVE format cannot be
    // used.
    bool fxsr = (edx >> 24 & 1) != 0, sse = (edx >> 25 & 1) != 0;
    if (!fxsr || !sse) {
        set_word(kd, layout::FPU_MODE, MODE_OFF);
        return;
    }
    bool has_xsave = (ecx >> 26 & 1) != 0;
    // ECX bit 26 advertises XSAVE, but leaf 0xD must also be readable to size the area.
    if (!has_xsave || want(kd, OPT_NOXSAVE) || top < 0xD) {
        store(MODE_FXSAVE, 0, 512);
        return;
    }
    u64 supported = cpuid_a(0xD, 0);
    // The x87 bit 0 is always set, and SSE bit 1 is added when leaf 0xD supports it, which gives
    // 3.
    u64 mask = (supported & XCR0_SSE) != 0 ? 3 : 1;
    if (!want(kd, OPT_NOAVX)) {
        // AVX needs SSE already in the mask, AVX support in leaf 0xD, and leaf-1 ECX bit 28.
        if ((mask & XCR0_SSE) != 0 && (supported & XCR0_AVX) != 0 && (ecx >> 28 & 1) != 0) mask |= XCR0_AVX;
        // AVX-512 needs AVX, all three 0xE0 components, and leaf-7 EBX bit 16.
        if ((mask & XCR0_AVX) != 0 && (supported & XCR0_AVX512) == XCR0_AVX512 && top >= 7 &&
            (cpuid_b(7, 0) >> 16 & 1) != 0)
            mask |= XCR0_AVX512;
    }
    // Leaf 0xD ECX is the area size needed for every component the processor supports, which
    // bounds the size for any mask.
    u64 size = cpuid_c(0xD, 0);
    if (want(kd, OPT_FORCE)) {
        // XSETBV faults on a component XSAVE does not support, and the AVX-512
        // components go in together or not at all.
        u64 forced = (XCR0_AVX | XCR0_AVX512) & supported;
        // Example: supported 0x67 gives forced (0x04|0xE0)&0x67 = 0x64. Its AVX-512 part 0x60 is
        // incomplete, so forced becomes 0x04.
        if ((forced & XCR0_AVX512) != XCR0_AVX512) forced &= ~XCR0_AVX512;
        mask |= forced;
    }
    // An XSAVE area must fit the single 4096-byte frame; otherwise FXSAVE's fixed 512 bytes is
    // used. Leaf 0xD sub-leaf 1 EAX bit 0 selects XSAVEOPT.
    if (size <= AREA && (mask & XCR0_SSE) != 0)
        store((cpuid_a(0xD, 1) & 1) != 0 ? MODE_XSAVEOPT : MODE_XSAVE, mask, size);
    else
        store(MODE_FXSAVE, 0, 512);
}

void enable_here(Kd kd) {
    u64 m = mode(kd);
    // Clearing EM and TS lets FPU and SSE instructions run without trapping. MP and NE are set as
    // well.
    cr0_set((cr0() & ~(CR0_EM | CR0_TS)) | CR0_MP | CR0_NE);
    u64 c4 = cr4() | CR4_OSFXSR | CR4_OSXMMEXCPT;
    // OSXSAVE must already be set in CR4 before the XSETBV below, or that instruction faults.
    if (xsave_mode(m)) c4 |= CR4_OSXSAVE;
    cr4_set(c4);
    if (xsave_mode(m)) xsetbv0(xcr0(kd));
}

void apply(Kd kd) {
    probe(kd);
    u64 m = mode(kd);
    if (m == MODE_OFF) return;
    enable_here(kd);
    if (xsave_mode(m)) {
        // After XSETBV, leaf 0xD EBX gives the size for the enabled components only. It is
        // accepted only between 576 (512 legacy bytes plus a 64-byte header) and AREA.
        u64 now = cpuid_b(0xD, 0);
        if (now >= 576 && now <= AREA) set_word(kd, layout::FPU_SIZE, now);
    }
}

// Reuses the boot CPU's mode without probing, and counts this CPU in FPU_APS only when CR4 kept
// the wanted bits.
void apply_here(Kd kd) {
    u64 m = mode(kd);
    if (m == MODE_OFF) return;
    enable_here(kd);
    u64 expected = CR4_OSFXSR | CR4_OSXMMEXCPT | (xsave_mode(m) ? CR4_OSXSAVE : 0);
    if ((cr4() & expected) == expected) kstate::add(kd, layout::FPU_APS, 1);
}

bool enabled(Kd kd) { return mode(kd) != MODE_OFF; }
bool lazy(Kd kd) { return want(kd, OPT_LAZY); }
u64 mode(Kd kd) { return word(kd, layout::FPU_MODE); }
u64 xcr0(Kd kd) { return word(kd, layout::FPU_XCR0); }
u64 area_size(Kd kd) { return word(kd, layout::FPU_SIZE); }
u64 cpu_feat(Kd kd) { return word(kd, layout::FPU_CPUID1); }

// ---- save areas ------------------------------------------------------------

namespace {

u64 area_made(Kd kd, u64 area) {
    // A failed allocation passes through as 0 and is not counted.
    if (area == 0) return 0;
    area_init(kd, area);
    kstate::add(kd, layout::FPU_AREAS, 1);
    return area;
}

}  // namespace

u64 area_new(Kd kd) { return enabled(kd) ? area_made(kd, mem::frame_alloc(kd)) : 0; }

u64 area_new_for(Kd kd, mem::For who) { return enabled(kd) ? area_made(kd, mem::frame_alloc_for(kd, who)) : 0; }

void area_init(Kd, u64 area) {
    if (area == 0) return;
    // Zeroes the whole frame, then writes the FXSAVE-layout defaults: control word 0x037F masks
    // every x87 exception, and MXCSR 0x1F80 masks every SIMD exception.
    machine::fill_words(area, 0, AREA / 8);
    kstate::set(area, 0, 0x037F);           // x87 control word (16 bits at byte 0)
    kstate::set(area, 24, 0xFFFFull << 32 | 0x1F80);  // MXCSR, then the MXCSR mask
}

void area_free(Kd kd, u64 area) {
    if (area != 0) mem::frame_free(kd, area);
}

void area_copy(Kd, u64 dst, u64 src) {
    if (dst != 0 && src != 0) machine::copy_words(dst, src, AREA / 8);
}

void save(Kd kd, u64 area) {
    if (area == 0) return;
    switch (mode(kd)) {
    // XSAVE stores the components in the XCR0 mask. XSAVEOPT may skip components that are
    // unchanged since the last restore.
    case MODE_FXSAVE: fxsave_to(area); break;
    case MODE_XSAVE: xsave_to(area, xcr0(kd)); break;
    case MODE_XSAVEOPT: xsaveopt_to(area, xcr0(kd)); break;
    default: break;
    }
    count(kd, layout::FPU_SAVES);
}

void restore(Kd kd, u64 area) {
    if (area == 0) return;
    switch (mode(kd)) {
    case MODE_FXSAVE: fxrstor_from(area); break;
    case MODE_XSAVE:
    case MODE_XSAVEOPT: xrstor_from(area, xcr0(kd)); break;
    default: break;
    }
    count(kd, layout::FPU_RESTORES);
}

// ---- switching -------------------------------------------------------------

void switch_(Kd kd, u64 cpu_index, u64 leaving, u64 entering) {
    if (!enabled(kd) || want(kd, OPT_NOSWITCH)) return;
    // In lazy mode the leaving task's state is saved only if it is this CPU's owner. TS is then
    // set, so the next vector instruction raises #NM and lands in on_nm.
    if (lazy(kd)) {
        if (leaving != 0 && owner(kd, cpu_index) == leaving) save(kd, leaving);
        owner_set(kd, cpu_index, 0);
        ts_set();
        return;
    }
    // In eager mode the state is saved and loaded every time. save and restore ignore an area of
    // 0.
    save(kd, leaving);
    restore(kd, entering);
    owner_set(kd, cpu_index, entering);
}

bool on_nm(Kd kd, u64 area) {
    if (!enabled(kd) || !lazy(kd)) return false;
    // TS is cleared first, because the save and restore below would otherwise fault with #NM
    // themselves.
    ts_clear();
    u64 me = cpu::here(kd);
    u64 held = owner(kd, me);
    // Another task's live state goes back to its own area before this task's state replaces it.
    if (held != 0 && held != area) save(kd, held);
    restore(kd, area);
    owner_set(kd, me, area);
    count(kd, layout::FPU_NM);
    return true;
}

void sync_here(Kd kd, u64 area) {
    if (!enabled(kd) || area == 0) return;
    // Brings the area up to date only when this CPU's registers hold it; otherwise the area is
    // already current.
    if (owner(kd, cpu::here(kd)) == area) save(kd, area);
}

void adopt_now(Kd kd, u64 area) {
    if (!enabled(kd) || area == 0) return;
    u64 me = cpu::here(kd);
    // In lazy mode nothing is loaded now: with no owner and TS set, the first vector use faults
    // the area in through on_nm.
    if (lazy(kd)) {
        owner_set(kd, me, 0);
        ts_set();
        return;
    }
    restore(kd, area);
    owner_set(kd, me, area);
}

void drop_owner(Kd kd, u64 area) {
    if (area == 0) return;
    // Clears area from every CPU's owner slot, so no later switch_ or on_nm saves into it.
    for (u64 c = 0; c < cpu::MAX; ++c)
        if (owner(kd, c) == area) owner_set(kd, c, 0);
}

// ---- kernel use of the vector registers ------------------------------------

// The live registers belong to the CPU's owner in lazy mode (none while TS
// is set); otherwise they are always the current task's.
KernelUse kernel_begin(Kd kd) {
    // Interrupts go off first, so no switch can run between the depth update and the save.
    KernelUse use{machine::irq_save(), 0, false, false};
    if (!enabled(kd)) return use;
    u64 me = cpu::here(kd);
    u64 at = kernel_depth_at(kd, me);
    u64 depth = kstate::get(kd, at);
    kstate::set(kd, at, depth + 1);
    // A nested section only counts its depth; the outer one has already saved the state.
    if (depth != 0) return use;
    use.outer = true;
    // In lazy mode the owner may be 0, and then save and restore do nothing.
    use.live = lazy(kd) ? owner(kd, me) : sched::fpu_area(kd, sched::current(kd));
    use.ts_was_set = (cr0() & CR0_TS) != 0;
    // TS is cleared so the save and the kernel's own vector instructions run without #NM. It is
    // set again in kernel_end.
    if (use.ts_was_set) ts_clear();
    save(kd, use.live);
    return use;
}

bool in_kernel(Kd kd) { return enabled(kd) && kstate::get(kd, kernel_depth_at(kd, cpu::here(kd))) != 0; }

void kernel_end(Kd kd, const KernelUse& use) {
    if (enabled(kd)) {
        u64 at = kernel_depth_at(kd, cpu::here(kd));
        u64 depth = kstate::get(kd, at);
        // The counter never drops below 0, even if kernel_end is called once too often.
        if (depth != 0) kstate::set(kd, at, depth - 1);
        if (use.outer) {
            // Only the outermost section loads the saved state back and re-arms TS.
            restore(kd, use.live);
            if (use.ts_was_set) ts_set();
        }
    }
    // Interrupts are restored even when the FPU is off, matching the irq_save in kernel_begin.
    machine::irq_restore(use.flags);
}

// ---- guest vector state ----------------------------------------------------

GuestUse guest_begin(Kd kd, u64 host_area, u64 guest_area, u64 guest_xcr0) {
    GuestUse use{false, false};
    // A use with on false makes guest_end do nothing.
    if (!enabled(kd) || host_area == 0 || guest_area == 0) return use;
    use.on = true;
    use.ts_was_set = (cr0() & CR0_TS) != 0;
    if (use.ts_was_set) ts_clear();
    if (xsave_mode(mode(kd))) {
        // Every component the host has is loaded before a narrower guest
        // XCR0 applies, so none of the host's registers stays visible.
        xsave_to(host_area, xcr0(kd));
        xrstor_from(guest_area, xcr0(kd));
        // The guest's XCR0 goes in only after the XRSTOR under the host mask. A value of 0, or one
        // equal to the host's, keeps the host XCR0.
        if (guest_xcr0 != 0 && guest_xcr0 != xcr0(kd)) xsetbv0(guest_xcr0);
    } else {
        fxsave_to(host_area);
        fxrstor_from(guest_area);
    }
    return use;
}

u64 guest_end(Kd kd, const GuestUse& use, u64 host_area, u64 guest_area) {
    if (!use.on) return 0;
    u64 left = 0;
    if (xsave_mode(mode(kd))) {
        // The guest's XCR0 is read before the host's goes back, because the XSAVE below with the
        // host mask needs the host XCR0 in force.
        left = xgetbv0();
        if (left != xcr0(kd)) xsetbv0(xcr0(kd));
        xsave_to(guest_area, xcr0(kd));
        xrstor_from(host_area, xcr0(kd));
    } else {
        fxsave_to(guest_area);
        fxrstor_from(host_area);
    }
    if (use.ts_was_set) ts_set();
    return left;
}

// ---- machine access --------------------------------------------------------

void ts_set() { machine::cr0_set(machine::cr0() | CR0_TS); }
void ts_clear() { machine::clts(); }
u64 cpuid_a(u64 leaf, u64 sub) { return machine::cpuid(trunc<u32>(leaf), trunc<u32>(sub)).eax; }
u64 cpuid_b(u64 leaf, u64 sub) { return machine::cpuid(trunc<u32>(leaf), trunc<u32>(sub)).ebx; }
u64 cpuid_c(u64 leaf, u64 sub) { return machine::cpuid(trunc<u32>(leaf), trunc<u32>(sub)).ecx; }
u64 cpuid_d(u64 leaf, u64 sub) { return machine::cpuid(trunc<u32>(leaf), trunc<u32>(sub)).edx; }
u64 max_leaf() { return cpuid_a(0, 0); }
u64 cr0() { return machine::cr0(); }
void cr0_set(u64 v) { machine::cr0_set(v); }
u64 cr4() { return machine::cr4(); }
void cr4_set(u64 v) { machine::cr4_set(v); }
u64 xgetbv0() { return machine::xgetbv(0); }
void xsetbv0(u64 v) { machine::xsetbv(0, v); }
void fxsave_to(u64 area) { machine::fxsave(area); }
void fxrstor_from(u64 area) { machine::fxrstor(area); }
void xsave_to(u64 area, u64 mask) { machine::xsave(area, mask); }
void xsaveopt_to(u64 area, u64 mask) { machine::xsaveopt(area, mask); }
void xrstor_from(u64 area, u64 mask) { machine::xrstor(area, mask); }

// ---- vector-register self-test ---------------------------------------------

void vec_seed(u64 block, u64 tag) {
    // Example: tag 2, word 1 gives 0x02000200020001A5, so a block shows both its owning task and
    // its word index.
    for (u64 i = 0; i < 32; ++i) kstate::set(block, 8 * i, tag << 56 | tag << 40 | tag << 24 | i << 8 | 0xA5);
}

void vec_put(u64 block) { machine::vec_load(block); }
void vec_take(u64 block) { machine::vec_store(block); }
void vec_calc() { machine::vec_add_chain(); }

// Software reference for vec_calc. Each XMMi lane for i 0..14 adds the same lane of XMM(i+1), 16
// bytes on, before that register is updated. XMM15 stays unchanged, and addition wraps.
void vec_ref(u64 block) {
    for (u64 i = 0; i < 15; ++i)
        for (u64 j = 0; j < 2; ++j) {
            u64 at = 8 * (2 * i + j);
            kstate::set(block, at, wrap_add(kstate::get(block, at), kstate::get(block, at + 16)));
        }
}

u64 vec_diff(u64 a, u64 b) {
    u64 n = 0;
    for (u64 i = 0; i < 32; ++i)
        if (kstate::get(a, 8 * i) != kstate::get(b, 8 * i)) ++n;
    return n;
}

// Between vec_put and vec_take only the state switching touches the vector
// registers; the yields hand the CPU to other vector tasks on purpose.
u64 vector_test(Kd kd, u64 slot) {
    constexpr u64 PASSES = 200, CAP = 250;
    if (!enabled(kd)) return 0;
    u64 frame = mem::frame_alloc(kd);
    // Without a frame, the test reports the capped worst case.
    if (frame == 0) return CAP;
    // Each 32-word block is 256 bytes, so both blocks fit in one frame.
    u64 mine = frame, regs = frame + 256;
    vec_seed(mine, sched::pid_of(kd, slot));
    // The registers are loaded once. Each pass then yields, computes both in the registers and in
    // memory, yields again and compares, so any state lost across a switch shows up as a mismatch.
    vec_put(mine);
    u64 errors = 0;
    for (u64 pass = 1; pass <= PASSES; ++pass) {
        sched::yield_now(kd);
        vec_calc();
        vec_ref(mine);
        sched::yield_now(kd);
        vec_take(regs);
        errors += vec_diff(mine, regs);
        // Publishes the pass number as the task's progress.
        sched::tset(kd, slot, sched::f::work, pass);
    }
    mem::frame_free(kd, frame);
    return errors < CAP ? errors : CAP;
}

// ---- reports ---------------------------------------------------------------

void report(Kd kd) {
    u64 m = mode(kd);
    serial::puts("fpu: mode=");
    serial::dec(m);
    serial::puts("  cr4=");
    serial::hex(cr4());
    serial::puts("  xcr0=");
    // XGETBV is only usable with OSXSAVE set, so other modes print 0.
    serial::hex(xsave_mode(m) ? xgetbv0() : 0);
    serial::puts("  size=");
    serial::dec(area_size(kd));
    serial::puts("  lazy=");
    serial::dec(lazy(kd) ? 1 : 0);
    serial::nl();
    report_cpu(kd);
}

void report_cpu(Kd) {
    u64 top = max_leaf();
    serial::puts("fpu: f1c=");
    serial::hex(cpuid_c(1, 0));
    serial::puts("  f1d=");
    serial::hex(cpuid_d(1, 0));
    serial::puts("  f7b=");
    // Leaves above the highest basic leaf are not queried; 0 is printed instead.
    serial::hex(top >= 7 ? cpuid_b(7, 0) : 0);
    serial::puts("  sup=");
    serial::hex(top >= 0xD ? cpuid_a(0xD, 0) : 0);
    serial::puts("  need=");
    serial::dec(top >= 0xD ? cpuid_c(0xD, 0) : 0);
    serial::nl();
}

void report_aps(Kd kd) {
    serial::puts("fpu: aps=");
    serial::dec(word(kd, layout::FPU_APS));
    serial::puts("  saves=");
    serial::dec(word(kd, layout::FPU_SAVES));
    serial::puts("  restores=");
    serial::dec(word(kd, layout::FPU_RESTORES));
    serial::puts("  nm=");
    serial::dec(word(kd, layout::FPU_NM));
    serial::puts("  areas=");
    serial::dec(word(kd, layout::FPU_AREAS));
    serial::nl();
}

// Only the low byte is tested, so 0x100 yields 0.
u64 yesno(u64 flag) { return (flag & 0xFF) != 0 ? 1 : 0; }

}  // namespace fpu
