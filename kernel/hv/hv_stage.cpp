/*
 * Runs the hypervisor's boot self-test. After switching SVM on, it creates and runs each test
 * guest in turn, then compares what each left behind with expected numbers: value slots, results,
 * states and host counters. Every comparison goes through a Tally, which counts claims made and
 * passed and prints one OK or BAD line through zusage; the stage ends by printing passed / made.
 * Preemption is off for the whole stage and restored at the end. The free-frame count taken before
 * the first guest must equal the count after every guest is destroyed. Optional guests and checks
 * depend on O_ flags.
 */
#include "kernel/hv/hv_stage.hpp"

#include "kernel/arch/cpu.hpp"
#include "kernel/arch/machine.hpp"
#include "kernel/hv/hv.hpp"
#include "kernel/hv/hv_dev.hpp"
#include "kernel/hv/hv_exit.hpp"
#include "kernel/hv/hv_linux.hpp"
#include "kernel/hv/hv_vm.hpp"
#include "kernel/hv/hv_walk.hpp"
#include "kernel/hv/vmcb.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/ldr/bootmod.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/serial.hpp"
#include "kernel/sync/atomic.hpp"

namespace hv {

namespace {

// The value guest 1 must leave in slot 1, checked as "the host's cpu name".
constexpr u64 SIG_VESK = 0x6B736556;

// Counts every claim in made and every match in passed; both are printed at the end of the stage.
struct Tally {
    u64 passed = 0, made = 0;
    void claim(const char* text, u64 observed, u64 expected) {
        ++made;
        passed += zusage(text, observed, expected);
    }
    void truth(const char* text, bool flag) {
        ++made;
        passed += zusage_true(text, flag);
    }
};

// Closes any line a guest left open, then prints the run's fields without ending the line, so the
// caller can append its own fields before serial::nl.
void guest_line_head(const char* name, u64 vm, u64 reason, Kd kd) {
    guest_line_end();
    say("hv: guest ");
    say(name);
    serial::put(' ');
    kv("slot", vm);
    kv("exits", vm_exits(kd, vm));
    kv("out", reason);
    kx("result", vm_result(kd, vm));
    kv("state", vm_state(kd, vm));
}

// Claims 39-46: the guest page walker and the instruction decoder on a
// scratch guest memory of 8 frames.
void walk_checks(Kd kd, Tally& t) {
    // walk_mode takes CR0, CR4 and EFER. PG alone gives 1, adding PAE (0x20) gives 2, adding LMA
    // (0x400) gives 3, and without PG the result is 0.
    t.claim("without cr0.pg a guest does not translate", gwalk::walk_mode(0, 0, 0), 0);
    t.claim("with pg and no pae the walk is two level", gwalk::walk_mode(0x80000000, 0, 0), 1);
    t.claim("with pae and no lma it is three level", gwalk::walk_mode(0x80000000, 0x20, 0), 2);
    t.claim("and with lma it is four level, 64 bit", gwalk::walk_mode(0x80000000, 0x20, 0x400), 3);
    u64 run = mem::frame_run(kd, 8);
    // Without frames, the four memory claims are still recorded as failures, so the made count
    // does not depend on free memory.
    if (run == 0) {
        t.claim("the host walked the GUEST's own page table", 0, 1);
        t.claim("and it knows a 2 MiB page from a pointer", 0, 1);
        t.claim("an unmapped address really comes back bad", 0, 1);
        t.claim("the decoder read rex.b: r8 and not rax, len 4", 0, 1);
        return;
    }
    for (u64 i = 0; i < 8; ++i) vmcb::zero_page(run + i * 4096);
    u64 m = mem::kva(run, 0x8000), len = 0x8000;
    // Builds a four-level table rooted at offset 0: PML4 entry 0 → 0x1000, PDPT entry 1 → 0x2000,
    // PD entry 1 → 0x3000, PT entry 1 → 0x5000. For 0x40201234 the indices are 0, 1, 1, 1 and the
    // offset is 0x234, giving 0x5234.
    kstate::set(m, 0, 0x1003);
    kstate::set(m, 0x1008, 0x2003);
    kstate::set(m, 0x2008, 0x3003);
    kstate::set(m, 0x3008, 0x5003);
    t.claim("the host walked the GUEST's own page table", gwalk::walk(m, len, 0, 3, 0x40201234), 0x5234);
    // PD entry 1 becomes a 2 MiB page at 0x400000 (bit 7 set), so the low 21 bits of the address,
    // 0x1234, are added: 0x401234.
    kstate::set(m, 0x2008, 0x400083);
    t.claim("and it knows a 2 MiB page from a pointer", gwalk::walk(m, len, 0, 3, 0x40201234), 0x401234);
    // 0x80000000 has PDPT index 2, an empty entry, so the walk returns ~0.
    t.claim("an unmapped address really comes back bad", gwalk::walk(m, len, 0, 3, 0x80000000), ~0ull);
    // Restores the pointer to the page table, so that 0x40201000 again maps to 0x5000, where the
    // decoder's bytes are placed.
    kstate::set(m, 0x2008, 0x3003);
    // The four instruction bytes, stored low byte first, are the instruction the claim below
    // names.
    for (u64 i = 0; i < 4; ++i) kstate::set8(m + 0x5000 + i, (0xC0220F49ull >> (8 * i)) & 0xFF);
    u64 rec[gwalk::REC_WORDS] = {};
    u64 r = reinterpret_cast<u64>(&rec[0]);
    gwalk::decode(m, len, 0, 3, 0x40201000, r);
    // Packs kind, register and length into one number: kind 1, register 8 and length 4 give 184.
    t.claim("the decoder read rex.b: r8 and not rax, len 4",
            gwalk::ins_kind(r) * 100 + gwalk::ins_reg(r) * 10 + gwalk::ins_len(r), 184);
    mem::frame_free_run(kd, run, 8);
}

}  // namespace

// Prints OK and the text on a match, otherwise BAD with the observed (ist) and expected (soll)
// values in hex. Returns 1 or 0 so that Tally can add it up.
u64 zusage(const char* text, u64 observed, u64 expected) {
    if (observed == expected) {
        say("hv: OK  ");
        say(text);
        serial::nl();
        return 1;
    }
    say("hv: BAD ");
    say(text);
    say("  ist=");
    serial::hex(observed);
    say("  soll=");
    serial::hex(expected);
    serial::nl();
    return 0;
}

u64 zusage_true(const char* text, bool flag) { return flag ? zusage(text, 1, 1) : zusage(text, 0, 1); }

// Creates a small guest of the kind, runs it once over its whole budget, and prints its line
// together with the guest cycles the run used. The slot is returned even when the guest was
// killed, so its values can still be read; VM_MAX is returned only when creation failed.
u64 lauf(Kd kd, u64 kind, const char* name) {
    u64 vm = vm_create(kd, kind, 0);
    if (vm == VM_MAX) return VM_MAX;
    u64 c0 = cycles_run(kd);
    u64 reason = vm_run(kd, vm);
    guest_line_head(name, vm, reason, kd);
    kv("cycles", wrap_sub(cycles_run(kd), c0));
    serial::nl();
    return vm;
}

// Works like lauf for a guest on 2 MiB pages, reporting its count of large nested entries and its
// pages instead of cycles.
u64 lauf_big(Kd kd, u64 kind, const char* name, u64 mib) {
    u64 vm = vm_create_big(kd, kind, 0, mib);
    if (vm == VM_MAX) return VM_MAX;
    u64 reason = vm_run(kd, vm);
    guest_line_head(name, vm, reason, kd);
    kv("big2m", vm_big(kd, vm));
    kv("pages", vm_pages(kd, vm));
    serial::nl();
    return vm;
}

void report_cpu(Kd kd) {
    // Saving and at once restoring the flags only reads the host's RFLAGS for the report.
    u64 flags = machine::irq_save();
    machine::irq_restore(flags);
    u64 f = feat(kd);
    say("hv: cpu ");
    kx("host-rflags", flags);
    kv("rev", rev(kd) & 0xFF);
    kv("asids", nasid(kd));
    kx("feat", f);
    // Feature bits tested: 1 for nested paging, 8 for nrip, 0x80 for decode, 0x20 for clean.
    yesno("np", (f & 1) != 0);
    yesno("nrip", (f & 8) != 0);
    yesno("decode", (f & 0x80) != 0);
    yesno("clean", (f & 0x20) != 0);
    serial::nl();
}

void report_exits(Kd kd) {
    say("hv: exits ");
    kv("total", exits_total(kd));
    struct Pair {
        const char* name;
        u64 cls;
    };
    // Each name is printed with the exit counter of its class number; the order here is only the
    // printing order.
    constexpr Pair PAIRS[] = {{"cpuid", 4}, {"ioio", 6},  {"msr", 7},      {"hlt", 5},  {"vmmcall", 9}, {"npf", 10},
                              {"intr", 3},  {"shutdown", 8}, {"exc", 2}, {"crwr", 1}, {"err", 11},    {"other", 12}};
    for (const Pair& p : PAIRS) kv(p.name, exits_bucket(kd, p.cls));
    serial::nl();
}

// Runs the bench guest for 512 entries and divides the guest and exit-handling cycles gathered
// during that run by its exit count. With no exits, only the totals are printed. The VM is
// destroyed at once.
void bench(Kd kd) {
    u64 vm = vm_create(kd, KIND_BENCH, 0);
    if (vm == VM_MAX) return;
    u64 g0 = get(kd, CYCLES_GUEST), h0 = get(kd, CYCLES_EXIT);
    vset(kd, vm, VF_BUDGET, 512);
    vm_run(kd, vm);
    u64 n = vm_exits(kd, vm);
    u64 g = wrap_sub(get(kd, CYCLES_GUEST), g0), h = wrap_sub(get(kd, CYCLES_EXIT), h0);
    say("hv: bench ");
    kv("rounds", n);
    kv("cycles", wrap_add(g, h));
    if (n > 0) {
        kv("per-exit", wrap_add(g, h) / n);
        kv("in-guest", g / n);
        kv("in-host", h / n);
    }
    serial::nl();
    vm_destroy(kd, vm);
}

void stage(Kd kd) {
    if (!on(kd, O_HV)) {
        say("hv: skipped\n");
        return;
    }
    say("hv: a hypervisor -- AMD-V, nested paging\n");
    say("hv: no vmx here: TCG cannot do VT-x, so this is SVM instead\n");
    Tally t;
    t.truth("the processor can do svm", cpu_has_svm());
    // With O_NOSVM, SVM_ON is cleared and no guest runs.
    if (on(kd, O_NOSVM)) {
        say("hv: counter-check nosvm: SVM stays off\n");
        set(kd, SVM_ON, 0);
        say("hv: done\n");
        return;
    }
    // A process's first VM call may switch it on at the same time: both
    // enable under the creation lock, so only one of them does.
    u64 rc = EN_OK;
    {
        WordGuard guard(create_lock(kd), cpu::here(kd));
        if (!ready(kd)) rc = enable(kd);
    }
    say("hv: enable ");
    kv("rc", rc);
    serial::nl();
    t.claim("svm switched on, rc = 0", rc, 0);
    // Nothing below runs without SVM on.
    if (rc != 0) {
        say("hv: done\n");
        return;
    }
    report_cpu(kd);
    t.truth("it can do nested page tables", (feat(kd) & 1) != 0);
    // Preemption stays off while the guests run; the saved value is set back at the end.
    u64 preempt = sched::preempt_on(kd);
    sched::preempt_set(kd, 0);
    // Taken before the first guest, so the final claim can prove that every guest frame came back.
    u64 before = mem::frames_free(kd);

    // Processes' guests may have printed before the stage.
    u64 out0 = guest_out(kd);
    u64 hello = lauf(kd, KIND_HELLO, "hello");
    t.claim("guest 1 signed off with 0x1234", vm_result(kd, hello), 0x1234);
    t.claim("guest 1 was told the host's cpu name", value_of(kd, 1), SIG_VESK);
    t.claim("guest 1 sees the hypervisor bit in cpuid 1", value_of(kd, 2) & 0x80000000, 0x80000000);
    t.claim("guest 1 read the pattern through the npt", value_of(kd, 3), 0x5A5A);
    t.claim("guest 1 took the interrupt the host threw", value_of(kd, 4), 0xABCD);
    // Counted from out0, so output that processes' guests printed before the stage is left out;
    // guest 1 must print exactly 15 bytes.
    t.claim("guest 1 printed through a port it has", wrap_sub(guest_out(kd), out0), 15);

    u64 pm = lauf(kd, KIND_PM, "pm");
    t.claim("guest 2 signed off with 0x2222", vm_result(kd, pm), 0x2222);
    t.claim("guest 2 read back through its OWN page table", value_of(kd, 5), 0x5A5AC0DE);
    t.claim("guest 2 really turned on pe and paging", value_of(kd, 6) & 0x80000001, 0x80000001);
    t.claim("guest 2 runs on its own cr3 0x2000", value_of(kd, 7), 0x2000);

    u64 npf0 = npfs(kd);
    u64 fault = lauf(kd, KIND_FAULT, "fault");
    t.claim("guest 4 signed off with 0x3333", vm_result(kd, fault), 0x3333);
    t.claim("guest 4 read back what it wrote after the npf", value_of(kd, 8), 0xC0DE);
    t.truth("the host laid a frame under it on demand", npfs(kd) > npf0);

    u64 crash = lauf(kd, KIND_CRASH, "crash");
    t.claim("guest 5 still reported 0x4444 before it", value_of(kd, 9), 0x4444);
    t.claim("guest 5 was shut down by a triple fault", vm_state(kd, crash), VM_KILLED);
    t.truth("and the host's syscall path is untouched", host_intact(kd));

    // The loop guest is destroyed here because it is not in the list destroyed at the end.
    if (on(kd, O_GASTLAUF)) {
        u64 intr0 = exits_bucket(kd, 3);
        u64 loop = lauf(kd, KIND_LOOP, "loop");
        t.truth("the host took the runaway guest's processor", exits_bucket(kd, 3) > intr0);
        t.truth("and the runaway guest counted onwards", vm_exits(kd, loop) > 1);
        vm_destroy(kd, loop);
    }
    u64 lm = VM_MAX;
    if (on(kd, O_GASTLANG)) {
        u64 efer0 = eferw(kd);
        lm = lauf_big(kd, KIND_LM, "lm", 8);
        t.claim("guest 7 signed off with 0x6464", vm_result(kd, lm), 0x6464);
        t.claim("guest 7 reached LONG MODE: efer.lme and lma", value_of(kd, 10) & 0x500, 0x500);
        t.claim("guest 7 runs with pe and paging on cr0", value_of(kd, 11) & 0x80000001, 0x80000001);
        t.claim("guest 7 turned on pae -- without it no", value_of(kd, 12) & 0x20, 0x20);
        t.claim("guest 7 really has 64 bit wide registers", value_of(kd, 13), 0x12345678);
        t.claim("guest 7 wrote through a 2 MiB page and read", value_of(kd, 14), 0xC0FFEE64);
        t.truth("and the host really took the efer.lme write", eferw(kd) > efer0);
        t.truth("and its npt is built from 2 MiB pages, not 4K", vm_big(kd, lm) > 1);
    }
    u64 dev = VM_MAX;
    if (on(kd, O_GASTGERAET)) {
        dev = lauf(kd, KIND_DEV, "dev");
        u64 b = vdev_base(kd);
        t.claim("guest 8 signed off with 0x7777", vm_result(kd, dev), 0x7777);
        t.claim("the uart scratch register really holds 0x5A", value_of(kd, 40), 0x5A);
        t.claim("the uart says thre and temt: it can send", value_of(kd, 41), 0x60);
        t.truth("and the lsr is NOT 0xFF -- linux would give up", value_of(kd, 41) != 0xFF);
        t.claim("behind dlab lies the divisor, not the data", value_of(kd, 42), 12);
        t.claim("the pic took the full icw1..icw4 sequence", value_of(kd, 44), 0xFD);
        t.claim("and its vector base is the guest's 0x30, not", vdev::pic_base(kd, b, dev, false), 0x30);
        t.claim("the timer joined both halves into 0x2E9C", vdev::pit_count(kd, b, dev), 0x2E9C);
        // pic_ready is only asked with a valid slot; the claims above read slot VM_MAX as 0 when
        // creation failed.
        t.truth("and the pic is fully initialised, step 0", dev < VM_MAX && vdev::pic_ready(kd, b, dev));
    }
    walk_checks(kd, t);

    if (on(kd, O_GASTZP)) {
        zp_selftest(kd);
        t.claim("a self-built bzImage header passes check", value_of(kd, 30), 0);
        t.claim("and one without HdrS is refused with reason 3", value_of(kd, 31), 3);
        t.claim("the zero page carries 3 e820 entries", value_of(kd, 32), 3);
        t.claim("type_of_loader is 0xFF as the boot protocol says", value_of(kd, 33), 0xFF);
        t.claim("cmd_line_ptr points at the command line", value_of(kd, 34), 0x11000);
        t.claim("the setup header really got copied along", value_of(kd, 35), 1);
        t.claim("the 64 bit entry is load address plus 0x200", value_of(kd, 36), 1);
    }
    u64 lx = VM_MAX;
    if (on(kd, O_GASTLINUX)) {
        u64 length = bootmod::bytes(kd);
        if (length == 0) {
            say("hv: linux: no boot module, nothing\n");
        } else {
            lx = linux_boot(kd, mem::kva(bootmod::base(kd), length), length);
            // These slots were filled by linux_boot: 50 the check result, 52 the bytes loaded, 53
            // the e820 entries, 55 the bytes said, 58 the ticks injected, and 59 and 60 the RTC
            // and port 0x61 reads.
            t.claim("the real bzImage passed every check", value_of(kd, 50), 0);
            t.truth("and its protected part was moved in full", value_of(kd, 52) > 1000000);
            t.claim("linux got a memory map it can believe", value_of(kd, 53), 3);
            t.truth("AND LINUX REALLY SPOKE ON THE SERIAL LINE", value_of(kd, 55) > 0);
            t.truth("and it kept talking: a whole boot log, not a", value_of(kd, 55) > 0x1000);
            t.truth("the host gave linux a timer of its own", value_of(kd, 58) > 0);
            t.truth("and linux read the clock instead of hanging", value_of(kd, 59) > 0 && value_of(kd, 59) < 0x100);
            t.truth("it calibrated against the pit and moved on", value_of(kd, 60) > 0 && value_of(kd, 60) < 0x200);
        }
    }

    if (on(kd, O_GASTMESS)) bench(kd);
    report_exits(kd);
    // Guests that were never made hold VM_MAX, which vm_destroy refuses because vm_valid is false.
    const u64 made[] = {hello, pm, fault, crash, lm, dev, lx};
    for (u64 vm : made) vm_destroy(kd, vm);
    u64 after = mem::frames_free(kd);
    say("hv: frames ");
    kv("before", before);
    kv("after", after);
    kv("leak", wrap_sub(before, after));
    serial::nl();
    t.claim("every frame of every guest came back", before, after);
    sched::preempt_set(kd, preempt);
    say("hv: host alive\n");
    say("hv: proofs ");
    serial::dec(t.passed);
    say(" / ");
    serial::dec(t.made);
    serial::nl();
    say("hv: done\n");
}

}  // namespace hv
