#include "kernel/arch/x86_64/guard.hpp"

#include "kernel/arch/machine.hpp"
#include "kernel/arch/x86_64/trap.hpp"
#include "kernel/arch/x86_64/user.hpp"
#include "kernel/cmdline.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/serial.hpp"

namespace guard {

namespace {

// The provocation test in flight: the user page it touches, and what the
// trap dispatcher saw when the protection held.
struct Probe {
    u64 page;
    u64 err;
};
Probe probe;

// A fault that is no protection violation (page not present) is not ours.
constexpr u64 PF_PRESENT = 0x1;

}  // namespace

void parse(Kd kd, u64 cmd) {
    u64 opts = 0;
    if (find(cmd, "nosmep", 6)) opts |= OPT_NOSMEP;
    if (find(cmd, "nosmap", 6)) opts |= OPT_NOSMAP;
    if (find(cmd, "smapraw", 7)) opts |= OPT_SMAPRAW;
    if (find(cmd, "smepraw", 7)) opts |= OPT_SMEPRAW;
    kstate::set(kd, layout::GUARD_OPTIONS, opts);
    kstate::set(kd, layout::GUARD_SMEP, 0);
    kstate::set(kd, layout::GUARD_SMAP, 0);
    kstate::set(kd, layout::GUARD_WINDOWS, 0);
}

bool want(Kd kd, u64 mask) { return (kstate::get(kd, layout::GUARD_OPTIONS) & mask) != 0; }

u64 find(u64 text, const char* word, u64 length) {
    if (text == 0 || length == 0) return 0;
    return cmdline::find(text, word, length);
}

u64 leaf7_ebx() {
    // Above the highest basic leaf a processor answers with that leaf's
    // values, whose bits would claim features it lacks.
    if (machine::cpuid(0, 0).eax < 7) return 0;
    return machine::cpuid(7, 0).ebx;
}

bool cpu_has_smep() { return (leaf7_ebx() & LEAF7_SMEP) != 0; }
bool cpu_has_smap() { return (leaf7_ebx() & LEAF7_SMAP) != 0; }
u64 cr4() { return machine::cr4(); }
void cr4_set(u64 value) { machine::cr4_set(value); }

void apply(Kd kd) {
    u64 c = cr4();
    u64 smep = 0, smap = 0;
    if (!want(kd, OPT_NOSMEP) && cpu_has_smep()) {
        c |= machine::CR4_SMEP;
        smep = 1;
    }
    if (!want(kd, OPT_NOSMAP) && cpu_has_smap()) {
        c |= machine::CR4_SMAP;
        smap = 1;
    }
    cr4_set(c);
    kstate::set(kd, layout::GUARD_SMEP, smep);
    kstate::set(kd, layout::GUARD_SMAP, smap);
    // The window starts closed whatever RFLAGS.AC held before.
    if (smap) machine::clac();
}

void apply_here(Kd kd) {
    u64 wanted = (smep_on(kd) ? machine::CR4_SMEP : 0) | (smap_on(kd) ? machine::CR4_SMAP : 0);
    cr4_set(cr4() | wanted);
    if ((cr4() & wanted) == wanted) kstate::add(kd, layout::GUARD_APS, 1);
    if (wanted & machine::CR4_SMAP) machine::clac();
}

bool smep_on(Kd kd) { return kstate::get(kd, layout::GUARD_SMEP) != 0; }
bool smap_on(Kd kd) { return kstate::get(kd, layout::GUARD_SMAP) != 0; }

void stac(Kd kd) {
    if (!smap_on(kd)) return;
    machine::stac();
    // A plain update: two CPUs racing may lose a count, never a window.
    kstate::set(kd, layout::GUARD_WINDOWS, kstate::get(kd, layout::GUARD_WINDOWS) + 1);
}

void clac(Kd kd) {
    if (smap_on(kd)) machine::clac();
}

u64 windows(Kd kd) { return kstate::get(kd, layout::GUARD_WINDOWS); }
u64 aps(Kd kd) { return kstate::get(kd, layout::GUARD_APS); }

u64 open_page(Kd kd, u64 byte) {
    u64 page = mem::frame_alloc(kd);
    if (page == 0) return 0;
    u64 spare = mem::frame_alloc(kd);
    if (spare == 0) {
        mem::frame_free(kd, page);
        return 0;
    }
    // Written while it is still a kernel page: with SMAP on the kernel may
    // not store into it once it is a user page.
    kstate::set8(page, byte & 0xFF);
    if (!user::map_user_pt(kd, page, true, spare)) {
        mem::frame_free(kd, spare);
        mem::frame_free(kd, page);
        return 0;
    }
    return page;
}

void raw_read(Kd kd) {
    if (!want(kd, OPT_SMAPRAW)) return;
    u64 page = open_page(kd, 0x5A);
    if (page == 0) {
        serial::puts("smap: raw read no page");
        serial::nl();
        return;
    }
    serial::puts("smap: raw read @ ");
    serial::hex(page);
    serial::nl();
    probe = Probe{page, 0};
    u64 got = machine::probe_read8(page);
    u64 err = probe.err;
    probe = Probe{};
    if (got == machine::PROBE_FAULTED) {
        serial::puts("smap: raw read faulted  err=");
        serial::hex(err);
        serial::puts("  -- protection held");
    } else {
        serial::puts("  got=");
        serial::hex(got);
    }
    serial::nl();
    // The page stays allocated but no process may reach it.
    user::unmap_user(kd, page);
}

void raw_exec(Kd kd) {
    if (!want(kd, OPT_SMEPRAW)) return;
    u64 page = open_page(kd, 0xC3);  // ret
    if (page == 0) {
        serial::puts("smep: raw call no page");
        serial::nl();
        return;
    }
    serial::puts("smep: raw call @ ");
    serial::hex(page);
    serial::nl();
    probe = Probe{page, 0};
    bool back = machine::probe_call(page);
    u64 err = probe.err;
    probe = Probe{};
    if (back) {
        serial::puts("smep: came back (!)");
    } else {
        serial::puts("smep: raw call faulted  err=");
        serial::hex(err);
        serial::puts("  -- protection held");
    }
    serial::nl();
    user::unmap_user(kd, page);
}

void report(Kd kd) {
    serial::puts("guard: cr4=");
    serial::hex(cr4());
    serial::puts("  smep=");
    serial::dec(yesno(smep_on(kd)));
    serial::puts("  smap=");
    serial::dec(yesno(smap_on(kd)));
    serial::puts("  cpu=");
    serial::dec(yesno(cpu_has_smep()));
    serial::put('/');
    serial::dec(yesno(cpu_has_smap()));
    serial::nl();
}

void report_aps(Kd kd) {
    serial::puts("guard: aps=");
    serial::dec(aps(kd));
    serial::puts("  windows=");
    serial::dec(windows(kd));
    serial::nl();
}

u64 yesno(u64 flag) { return (flag & 0xFF) != 0 ? 1 : 0; }

bool catch_fault(Kd, u64 frame) {
    // A user page unmapped or write-protected under a running copy: the copy
    // reports the failure instead of reaching a frame that may be freed.
    machine::CopySites c = machine::copy_sites();
    u64 at = trap::word(frame, trap::RIP);
    if (at == c.at || at == c.tail) {
        u64 a = trap::cr2();
        if (a < proc::WINDOW_LOW || a >= proc::WINDOW_END) return false;
        kstate::set(frame, trap::RIP, c.fail);
        return true;
    }
    if (probe.page == 0) return false;
    u64 err = trap::word(frame, trap::ERROR);
    if ((err & PF_PRESENT) == 0 || trap::cr2() != probe.page) return false;
    machine::ProbeSites s = machine::probe_sites();
    u64 rip = trap::word(frame, trap::RIP);
    if (rip == s.read_at) {
        kstate::set(frame, trap::RIP, s.read_fail);
    } else if (rip == probe.page && kstate::get(trap::word(frame, trap::RSP), 0) == s.call_back) {
        // Resume as if the call had returned, into its failure exit.
        kstate::set(frame, trap::RSP, trap::word(frame, trap::RSP) + 8);
        kstate::set(frame, trap::RIP, s.call_fail);
    } else {
        return false;
    }
    probe.err = err;
    return true;
}

}  // namespace guard
