/*
 * Keeps the hypervisor's global record as 8-byte words at layout::HV_AREA, with per-CPU SVM words
 * after it at layout::HV_CPUS, and switches SVM on. parse turns command-line words into the option
 * bits. enable then checks the CPU, takes the host pages and permission maps, and sets EFER.SVME
 * and the host save address on the calling CPU. Other CPUs get their pages at enable but switch
 * SVM on only later, through cpu_ready. Counters, exit buckets and value slots are plain words
 * read through get, so a bad field index reads 0 and is never written.
 */
#include "kernel/hv/hv.hpp"

#include "kernel/arch/cpu.hpp"
#include "kernel/arch/machine.hpp"
#include "kernel/arch/msr.hpp"
#include "kernel/hv/vmcb.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/sync/atomic.hpp"

namespace hv {

namespace {

u64 area(Kd kd, u64 field) { return kd + layout::HV_AREA + 8 * field; }

// Per-CPU SVM words.
constexpr u64 C_ON = 0, C_SAVE = 1, C_STATE = 2, C_WORDS = 4;
// Each CPU owns C_WORDS (4) words, of which 3 are used. For example, CPU 2's C_STATE word sits at
// byte 8*(4*2+2) = 80 past HV_CPUS.
u64 cpu_word(Kd kd, u64 cpu, u64 w) { return kd + layout::HV_CPUS + 8 * (C_WORDS * cpu + w); }

// One command-line word with its length and option bit. len must equal the text's length, because
// find_word compares exactly len bytes.
struct Word {
    const char* text;
    u64 len;
    u64 bit;
};
constexpr Word WORDS[] = {
    {"hv", 2, O_HV},           {"gastlauf", 8, O_GASTLAUF},     {"nosvm", 5, O_NOSVM},
    {"nonpt", 5, O_NONPT},     {"gastcr", 6, O_GASTCR},         {"gastmess", 8, O_GASTMESS},
    {"gastfrei", 8, O_GASTFREI}, {"gastlang", 8, O_GASTLANG},   {"ohnelme", 7, O_OHNELME},
    {"gastgeraet", 10, O_GASTGERAET}, {"gastlinux", 9, O_GASTLINUX}, {"gastzp", 6, O_GASTZP},
    {"ohnee820", 8, O_OHNEE820}, {"gastspur", 8, O_GASTSPUR},
};

// Gives back every frame of a failed enable; 0 entries were never taken.
void give_back(Kd kd, u64 save, u64 state, u64 iopm, u64 msrpm) {
    // The run lengths 3 and 2 must match the frame_run sizes in enable, or part of a run would
    // stay taken.
    if (save != 0) mem::frame_free(kd, save);
    if (state != 0) mem::frame_free(kd, state);
    if (iopm != 0) mem::frame_free_run(kd, iopm, 3);
    if (msrpm != 0) mem::frame_free_run(kd, msrpm, 2);
}

// The other CPUs' host pages; the boot CPU uses the two of hv_area.
bool take_cpu_pages(Kd kd, u64 here) {
    // The loop keeps going after a failed allocation, so every CPU's words are written, with 0 for
    // a page not taken. drop_cpu_pages can then free exactly what was taken, and ok still reports
    // the failure.
    bool ok = true;
    for (u64 c = 0; c < layout::CPU_MAX; ++c) {
        // The calling CPU is skipped because enable hands it the pages in HOST_SAVE and
        // HOST_STATE.
        if (c == here) continue;
        u64 save = mem::frame_alloc(kd), state = mem::frame_alloc(kd);
        if (save != 0) vmcb::zero_page(save);
        if (state != 0) vmcb::zero_page(state);
        kstate::set(cpu_word(kd, c, C_SAVE), 0, save);
        kstate::set(cpu_word(kd, c, C_STATE), 0, state);
        ok = ok && save != 0 && state != 0;
    }
    return ok;
}

// Frees and zeroes the save and state words of every CPU except here. Words holding 0 are only
// cleared, so this also serves after a partly failed take_cpu_pages.
void drop_cpu_pages(Kd kd, u64 here) {
    for (u64 c = 0; c < layout::CPU_MAX; ++c) {
        if (c == here) continue;
        const u64 words[] = {C_SAVE, C_STATE};
        for (u64 w : words) {
            u64 p = kstate::get(cpu_word(kd, c, w), 0);
            if (p != 0) mem::frame_free(kd, p);
            kstate::set(cpu_word(kd, c, w), 0, 0);
        }
    }
}

}  // namespace

// An out-of-range field reads as 0, and set and bump ignore it, so no index can reach past
// AREA_WORDS.
u64 get(Kd kd, u64 field) { return field < AREA_WORDS ? kstate::get(area(kd, field), 0) : 0; }
void set(Kd kd, u64 field, u64 value) {
    if (field < AREA_WORDS) kstate::set(area(kd, field), 0, value);
}
void bump(Kd kd, u64 field, u64 delta) {
    if (field < AREA_WORDS) kstate::set(area(kd, field), 0, wrap_add(get(kd, field), delta));
}
u64 create_lock(Kd kd) { return area(kd, CREATE_LOCK); }
bool on(Kd kd, u64 bits) { return (get(kd, OPTIONS) & bits) != 0; }
bool ready(Kd kd) { return get(kd, SVM_ON) != 0; }
u64 rev(Kd kd) { return get(kd, REV); }
u64 nasid(Kd kd) { return get(kd, NASID); }
u64 feat(Kd kd) { return get(kd, FEAT); }
u64 vms_made(Kd kd) { return get(kd, VMS_MADE); }
u64 runs(Kd kd) { return get(kd, VMRUNS); }
u64 exits_total(Kd kd) { return get(kd, EXITS_TOTAL); }
u64 cycles_run(Kd kd) { return get(kd, CYCLES_GUEST); }
u64 cycles_exit(Kd kd) { return get(kd, CYCLES_EXIT); }
u64 npfs(Kd kd) { return get(kd, NPF_MAPPED); }
u64 killed(Kd kd) { return get(kd, KILLED); }
u64 calls(Kd kd) { return get(kd, HYPERCALLS); }
u64 guest_out(Kd kd) { return get(kd, UART_BYTES); }
u64 injected(Kd kd) { return get(kd, INJECTED); }
u64 ioports(Kd kd) { return get(kd, IO_EXITS); }
u64 msrs(Kd kd) { return get(kd, MSR_EXITS); }
u64 crs(Kd kd) { return get(kd, CR_EXITS); }
u64 eferw(Kd kd) { return get(kd, EFER_WRITES); }

// Sorts an exit code into one of the 13 buckets that count() indexes. Codes 0..0x0F go to 0,
// 0x10..0x1F to 1 and 0x40..0x5F to 2. The listed single codes get 3..10, ~0 gets 11, and
// everything else gets 12. For example, 0x65 falls through to the default, 12.
u64 bucket(u64 c) {
    if (c == ~0ull) return 11;
    if (c == 0x400) return 10;
    if (c <= 0x0F) return 0;
    if (c >= 0x10 && c <= 0x1F) return 1;
    if (c >= 0x40 && c <= 0x5F) return 2;
    switch (c) {
    case 0x60: return 3;
    case 0x72: return 4;
    case 0x78: return 5;
    case 0x7B: return 6;
    case 0x7C: return 7;
    case 0x7F: return 8;
    case 0x81: return 9;
    default: return 12;
    }
}

void count(Kd kd, u64 cls) {
    if (cls < BUCKET_COUNT) bump(kd, BUCKETS + cls, 1);
}
u64 exits_bucket(Kd kd, u64 cls) { return cls < BUCKET_COUNT ? get(kd, BUCKETS + cls) : 0; }

// VALUE_SEEN holds one bit per slot, so value_seen can tell a stored 0 from a slot never written.
// The check n < 64 also keeps the shift in range.
void value_put(Kd kd, u64 n, u64 value) {
    if (n >= VALUE_SLOTS) return;
    set(kd, VALUES + n, value);
    set(kd, VALUE_SEEN, get(kd, VALUE_SEEN) | (1ull << n));
}
u64 value_of(Kd kd, u64 n) { return n < VALUE_SLOTS ? get(kd, VALUES + n) : 0; }
bool value_seen(Kd kd, u64 n) { return n < VALUE_SLOTS && ((get(kd, VALUE_SEEN) >> n) & 1) != 0; }

bool is_sep(u64 c) { return c == ' ' || c == '\t' || c == 0; }

// Returns the address where word starts as a whole word: at the start of text or after a space,
// tab or NUL, and followed by one of those. With "hvx gastlauf", "hv" is not found but "gastlauf"
// is. A text of 0 finds nothing.
u64 find_word(u64 text, const char* word, u64 length) {
    if (text == 0) return 0;
    for (u64 i = 0; kstate::get8(text + i) != 0; ++i) {
        if (i != 0 && !is_sep(kstate::get8(text + i - 1))) continue;
        u64 k = 0;
        while (k < length && kstate::get8(text + i + k) == static_cast<u8>(word[k])) ++k;
        if (k == length && is_sep(kstate::get8(text + i + length))) return text + i;
    }
    return 0;
}

// Any word found sets its bit. Repeated words change nothing, and unknown words are ignored.
u64 mode_of(u64 cmdline) {
    u64 bits = 0;
    for (const Word& w : WORDS)
        if (find_word(cmdline, w.text, w.len) != 0) bits |= w.bit;
    return bits;
}

void parse(Kd kd, u64 cmdline) { set(kd, OPTIONS, mode_of(cmdline)); }

bool cpu_has_svm() { return (machine::cpuid(0x80000001, 0).ecx & 4) != 0; }
u64 cpu_max_ext() { return machine::cpuid(0x80000000, 0).eax; }
u64 svm_rev() { return machine::cpuid(0x8000000A, 0).eax; }
u64 svm_nasid() { return machine::cpuid(0x8000000A, 0).ebx; }
u64 svm_feat() { return machine::cpuid(0x8000000A, 0).edx; }

// The cheap refusals come before any allocation, so they take no memory. REV, NASID and FEAT are
// recorded even when a later step fails.
u64 enable(Kd kd) {
    if (!cpu_has_svm()) return EN_NO_SVM;
    if (cpu_max_ext() < 0x8000000A) return EN_NO_LEAF;
    set(kd, REV, svm_rev());
    set(kd, NASID, svm_nasid());
    set(kd, FEAT, svm_feat());
    if ((rd_msr_safe(kd, MSR_VM_CR) & 0x10) != 0) return EN_DISABLED;
    // SVM reserves ASID 0 for the host, so at least two are needed for one guest. NEXT_ASID
    // therefore starts at 1.
    if (get(kd, NASID) < 2) return EN_FEW_ASIDS;
    u64 save = mem::frame_alloc(kd), state = mem::frame_alloc(kd);
    u64 iopm = mem::frame_run(kd, 3), msrpm = mem::frame_run(kd, 2);
    u64 here = cpu::here(kd);
    // A failed enable keeps nothing: no frame stays taken for a host that
    // can never run a guest.
    if (save == 0 || state == 0 || iopm == 0 || msrpm == 0) {
        give_back(kd, save, state, iopm, msrpm);
        return EN_NO_MEMORY;
    }
    // take_cpu_pages may have taken some pages before failing, so drop_cpu_pages runs before the
    // boot pages are given back.
    if (!take_cpu_pages(kd, here)) {
        drop_cpu_pages(kd, here);
        give_back(kd, save, state, iopm, msrpm);
        return EN_NO_MEMORY;
    }
    vmcb::zero_page(save);
    vmcb::zero_page(state);
    // Every bit of both permission maps is set, so guests trap on every I/O port and MSR until
    // something clears bits.
    fill(mem::kva(iopm, 0x3000), 0x3000, 0xFF);
    fill(mem::kva(msrpm, 0x2000), 0x2000, 0xFF);
    set(kd, HOST_SAVE, save);
    set(kd, HOST_STATE, state);
    set(kd, IOPM, iopm);
    set(kd, MSRPM, msrpm);
    set(kd, NEXT_ASID, 1);
    kstate::set(cpu_word(kd, here, C_SAVE), 0, save);
    kstate::set(cpu_word(kd, here, C_STATE), 0, state);
    // The old EFER is kept so a failed switch-on can put it back unchanged.
    u64 efer = rd_msr_safe(kd, MSR_EFER);
    wr_msr_safe(kd, MSR_EFER, efer | 0x1000);
    u64 rc = EN_OK;
    // Each MSR write is read back, because wr_msr_safe's result alone is not trusted to mean the
    // bit stuck.
    if ((rd_msr_safe(kd, MSR_EFER) & 0x1000) == 0) {
        rc = EN_NO_SVME;
    } else {
        wr_msr_safe(kd, MSR_VM_HSAVE_PA, save);
        if (rd_msr_safe(kd, MSR_VM_HSAVE_PA) != save) rc = EN_NO_HSAVE;
    }
    // The failure path undoes everything: EFER, the other CPUs' pages, this CPU's words, the
    // frames, and the four area fields, so SVM_ON stays 0 and a later enable starts clean.
    if (rc != EN_OK) {
        wr_msr_safe(kd, MSR_EFER, efer);
        drop_cpu_pages(kd, here);
        kstate::set(cpu_word(kd, here, C_SAVE), 0, 0);
        kstate::set(cpu_word(kd, here, C_STATE), 0, 0);
        give_back(kd, save, state, iopm, msrpm);
        const u64 fields[] = {HOST_SAVE, HOST_STATE, IOPM, MSRPM};
        for (u64 f : fields) set(kd, f, 0);
        return rc;
    }
    kstate::set(cpu_word(kd, here, C_ON), 0, 1);
    set(kd, SVM_ON, 1);
    return EN_OK;
}

// A double check: the cheap unlocked test first, then enable under the creation lock. Two callers
// cannot both run enable, and the second sees SVM_ON already set.
bool ready_on_demand(Kd kd) {
    if (ready(kd)) return true;
    if (!on(kd, O_HV) || on(kd, O_NOSVM)) return false;
    WordGuard guard(create_lock(kd), cpu::here(kd));
    return ready(kd) || enable(kd) == EN_OK;
}

// The MSRs are read and written on the CPU that runs this, so c must be the calling CPU. If it is
// not, the checks test the wrong CPU's state.
bool cpu_ready(Kd kd, u64 c) {
    if (!ready(kd) || c >= layout::CPU_MAX) return false;
    u64 save = kstate::get(cpu_word(kd, c, C_SAVE), 0);
    // The flag alone is not believed: a sleep of the machine clears EFER.SVME
    // and the host save address, and a VMRUN then would write host state to
    // physical page 0.
    if (kstate::get(cpu_word(kd, c, C_ON), 0) != 0) {
        if ((rd_msr_safe(kd, MSR_EFER) & 0x1000) != 0 && rd_msr_safe(kd, MSR_VM_HSAVE_PA) == save) return true;
        kstate::set(cpu_word(kd, c, C_ON), 0, 0);
    }
    // A CPU whose page allocation failed at enable has save = 0, and it is refused here.
    if (save == 0 || !cpu_has_svm() || (rd_msr_safe(kd, MSR_VM_CR) & 0x10) != 0) return false;
    wr_msr_safe(kd, MSR_EFER, rd_msr_safe(kd, MSR_EFER) | 0x1000);
    if ((rd_msr_safe(kd, MSR_EFER) & 0x1000) == 0) return false;
    wr_msr_safe(kd, MSR_VM_HSAVE_PA, save);
    if (rd_msr_safe(kd, MSR_VM_HSAVE_PA) != save) return false;
    kstate::set(cpu_word(kd, c, C_ON), 0, 1);
    return true;
}

u64 cpu_host_state(Kd kd, u64 c) { return c < layout::CPU_MAX ? kstate::get(cpu_word(kd, c, C_STATE), 0) : 0; }

u64 tsc() { return machine::cycles(); }
u64 rdmsr(u32 m) { return machine::msr_read(m); }
void wrmsr(u32 m, u64 value) { machine::msr_write(m, value); }
u64 rd_msr_safe(Kd kd, u32 m) { return msr::rd0(kd, m); }
bool wr_msr_safe(Kd kd, u32 m, u64 value) { return msr::wr(kd, m, value); }
u64 vector(Kd kd, u64 i) { return msr::vector(kd, i); }
// Reads entry i of the vector table, or gives 0 when the table is absent or i >= HVV_COUNT.
u64 hvv(Kd kd, u64 i) {
    u64 table = vector(kd, V_HV_VECTORS);
    return table != 0 && i < HVV_COUNT ? kstate::get(table, 8 * i) : 0;
}
u64 vdev_base(Kd) { return layout::HV_VDEV; }

void fill(u64 address, u64 length, u8 byte) {
    // Multiplying by 0x0101010101010101 copies the byte into all 8 bytes of a word. Only length/8
    // whole words are written, so a length that is not a multiple of 8 leaves its tail bytes
    // unset.
    machine::fill_words(address, 0x0101010101010101ull * byte, length / 8);
}
void copy(u64 destination, u64 source, u64 n) {
    for (u64 i = 0; i < n; ++i) kstate::set8(destination + i, kstate::get8(source + i));
}

}  // namespace hv
