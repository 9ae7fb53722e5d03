// The hypervisor: AMD SVM with nested paging. Its global record hv_area,
// the option word, SVM enable, the counters and value slots, the small
// utilities its other files share, and the boot stage.
#pragma once
#include "kernel/lib/types.hpp"

namespace hv {

// hv_options: one bit per command-line word.
constexpr u64 O_HV = 0x1, O_GASTLAUF = 0x2, O_NOSVM = 0x4, O_NONPT = 0x8, O_GASTCR = 0x10, O_GASTMESS = 0x20,
              O_GASTFREI = 0x40, O_GASTLANG = 0x80, O_OHNELME = 0x100, O_GASTGERAET = 0x200, O_GASTLINUX = 0x400,
              O_GASTZP = 0x800, O_OHNEE820 = 0x1000, O_GASTSPUR = 0x2000;

// hv_area fields, as word indices; hv.get/set/bump take them.
enum Field : u64 {
    OPTIONS,
    SVM_ON,
    HOST_SAVE,
    HOST_STATE,
    IOPM,
    MSRPM,
    REV,
    NASID,
    FEAT,
    VMS_MADE,
    VMRUNS,
    EXITS_TOTAL,
    CYCLES_GUEST,
    CYCLES_EXIT,
    NPF_MAPPED,
    KILLED,
    HYPERCALLS,
    UART_BYTES,
    INJECTED,
    NEXT_ASID,
    IO_EXITS,
    MSR_EXITS,
    CR_EXITS,
    CR_DECODE_FAIL,
    LAST_VMRUN_FAIL,
    EFER_WRITES,
    LAST_NPF_REFUSED,
    VALUE_SEEN,
    KNOWN_MSR_WRITES,
    OTHER_MSR_WRITES,
    BUCKETS,                     // 13 words, exit_bucket counts
    VALUES = BUCKETS + 13,       // 64 words, hv_value_slots
    CREATE_LOCK = VALUES + 64,   // lock word: slot claims and per-user shares
    AREA_WORDS,
};
static_assert(AREA_WORDS == 108);

constexpr u64 BUCKET_COUNT = 13, VALUE_SLOTS = 64;

// enable result codes.
constexpr u64 EN_OK = 0, EN_NO_SVM = 1, EN_NO_LEAF = 2, EN_DISABLED = 3, EN_FEW_ASIDS = 4, EN_NO_MEMORY = 5,
              EN_NO_SVME = 6, EN_NO_HSAVE = 7;

constexpr u32 MSR_EFER = 0xC0000080, MSR_VM_CR = 0xC0010114, MSR_VM_HSAVE_PA = 0xC0010117, MSR_LSTAR = 0xC0000082;

// hv_vectors: entry 0 the world switch, 2k+1 / 2k+2 the program of guest
// kind k, 19-21 VMSAVE, STGI and CLGI.
constexpr u64 V_HV_VECTORS = 69, V_SYSCALL = 48;
constexpr u64 HVV_VMRUN = 0, HVV_GUEST_SAVE = 19, HVV_STGI = 20, HVV_CLGI = 21, HVV_COUNT = 22;

// State accessors.
u64 get(Kd kd, u64 field);
void set(Kd kd, u64 field, u64 value);
void bump(Kd kd, u64 field, u64 delta);
bool on(Kd kd, u64 bits);
bool ready(Kd kd);
u64 rev(Kd kd);
u64 nasid(Kd kd);
u64 feat(Kd kd);
u64 vms_made(Kd kd);
u64 runs(Kd kd);
u64 exits_total(Kd kd);
u64 cycles_run(Kd kd);
u64 cycles_exit(Kd kd);
u64 npfs(Kd kd);
u64 killed(Kd kd);
u64 calls(Kd kd);
u64 guest_out(Kd kd);
u64 injected(Kd kd);
u64 ioports(Kd kd);
u64 msrs(Kd kd);
u64 crs(Kd kd);
u64 eferw(Kd kd);

u64 bucket(u64 exit_code);
void count(Kd kd, u64 cls);
u64 exits_bucket(Kd kd, u64 cls);
void value_put(Kd kd, u64 n, u64 value);
u64 value_of(Kd kd, u64 n);
bool value_seen(Kd kd, u64 n);

// Options.
void parse(Kd kd, u64 cmdline);
u64 mode_of(u64 cmdline);
u64 find_word(u64 text, const char* word, u64 length);
bool is_sep(u64 c);

// SVM.
bool cpu_has_svm();
u64 cpu_max_ext();
u64 svm_rev();
u64 svm_nasid();
u64 svm_feat();
u64 enable(Kd kd);
// With "hv" on the command line, SVM is switched on by whoever needs it
// first, a process's VM call or the boot stage; true once it is on.
bool ready_on_demand(Kd kd);

// Every CPU gets its own host save and host state page at enable; a CPU
// switches SVM on for itself at its first guest entry. True when the
// calling CPU can enter guests now (interrupts must be off).
bool cpu_ready(Kd kd, u64 cpu);
u64 cpu_host_state(Kd kd, u64 cpu);

// The word of the creation lock (for a WordGuard).
u64 create_lock(Kd kd);

// Utilities.
u64 tsc();
u64 rdmsr(u32 msr);
void wrmsr(u32 msr, u64 value);
u64 rd_msr_safe(Kd kd, u32 msr);
bool wr_msr_safe(Kd kd, u32 msr, u64 value);
u64 vector(Kd kd, u64 i);
u64 hvv(Kd kd, u64 i);
u64 vdev_base(Kd kd);
void fill(u64 address, u64 length, u8 byte);
void copy(u64 destination, u64 source, u64 count);

// The boot stage (kernel/hv/hv_stage.cpp).
void stage(Kd kd);

}  // namespace hv
