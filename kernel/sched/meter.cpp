/*
 * Records, per CPU, the longest stretch with interrupts off and the longest time a task kept the
 * CPU while another waited, along with the disk commands and disk waits inside them, and prints
 * these figures over serial. Each hook returns at once unless armed is set. Otherwise it finds
 * this CPU's record in the one global State and passes a TSC reading to the bookkeeping functions
 * off, on, tick and switched, or to the disk counters. Per-slot call and trap marks decide which
 * tag a stretch gets when it begins. users_begin copies the figures into the boot set once and
 * clears them, and report prints both sets, turning cycles into microseconds with the TSC rate in
 * kHz.
 */
#include "kernel/sched/meter.hpp"

#include "kernel/arch/cpu.hpp"
#include "kernel/arch/machine.hpp"
#include "kernel/lib/ksymtab.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/serial.hpp"
#include "kernel/time/time.hpp"

namespace meter {

namespace {

// Outside kdata: the hooks run in the machine layer's interrupt-flag
// functions, before and beside everything kdata's accessors guard.
struct State {
    // TSC rate in kHz. While it is 0, micros reports every length as 0.
    u64 khz;
    // The long threshold in cycles, khz * LONG_MS; at 2,000,000 kHz that is 40,000,000 cycles.
    // While it is 0, record keeps no long stretches.
    u64 lng;
    Cpu cpus[cpu::MAX];
    Cpu boot[cpu::MAX];  // the figures before the first user program
    // Nonzero once users_begin has copied the boot figures. After that users_begin does nothing,
    // and report also prints the boot set.
    u64 split;
    u64 calls[sched::SLOTS];  // the call a task is in, number + 1
    u64 traps[sched::SLOTS];  // the trap a task is in, vector + 1
};
// The only instance; state_reset rebuilds it from nothing.
State g;

// Matches the "over 20 ms" text that say_cpu prints for long stretches.
constexpr u64 LONG_MS = 20;
// tag_of compares the trap mark against TIMER + 1 so that a tick can report what it interrupted
// rather than itself.
constexpr u64 TIMER = 0x20;

// Clamps to 0 when `to` is not after `from`, so a length never wraps around to a huge value.
u64 span(u64 from, u64 to) { return to > from ? to - from : 0; }

// Reuses the entry already holding this tag, else takes the first empty one. Entries are filled in
// order and cleared only all at once, so an existing tag is always found before any empty entry.
// When all LONG_TAGS entries hold other tags, the stretch only adds to long_lost.
void keep_long(Cpu& c, u64 sort, u64 length, u64 tag, u64 site) {
    Long* row = c.longs[sort];
    for (u64 i = 0; i < LONG_TAGS; ++i) {
        if (row[i].count != 0 && row[i].tag != tag) continue;
        row[i].tag = tag;
        row[i].count++;
        if (length > row[i].most) {
            row[i].most = length;
            row[i].site = site;
        }
        return;
    }
    c.long_lost[sort]++;
}

// An out-of-range CPU index uses CPU 0's record instead of reading past the arrays.
u64 here_cpu(Kd kd) {
    u64 i = cpu::here(kd);
    return i < cpu::MAX ? i : 0;
}

// Returns nullptr for numbers it has no name for; tag_text then prints the number alone.
const char* call_name(u64 nr) {
    switch (nr) {
        case 0: return "read";
        case 1: return "write";
        case 2: return "open";
        case 3: return "close";
        case 4: return "stat";
        case 5: return "fstat";
        case 6: return "lstat";
        case 7: return "poll";
        case 9: return "mmap";
        case 10: return "mprotect";
        case 11: return "munmap";
        case 12: return "brk";
        case 16: return "ioctl";
        case 22: return "pipe";
        case 35: return "nanosleep";
        case 56: return "clone";
        case 57: return "fork";
        case 59: return "execve";
        case 60: return "exit";
        case 61: return "wait4";
        case 62: return "kill";
        case 72: return "fcntl";
        case 76: return "truncate";
        case 77: return "ftruncate";
        case 82: return "rename";
        case 83: return "mkdir";
        case 84: return "rmdir";
        case 85: return "creat";
        case 86: return "link";
        case 87: return "unlink";
        case 217: return "getdents64";
        case 231: return "exit_group";
        case 257: return "openat";
        case 319: return "memfd_create";
        default: return nullptr;
    }
}

// The index is the scheduler's task kind; any kind past the table prints as "kernel".
const char* kind_name(u64 k) {
    constexpr const char* NAMES[] = {"boot", "idle",   "worker", "process", "grinder", "net",
                                     "aio",  "vector", "yield",  "argon",   "usbwatch"};
    return k < sizeof(NAMES) / sizeof(NAMES[0]) ? NAMES[k] : "kernel";
}

// Writes no terminator; tag_text adds one at the end.
void put(char*& o, const char* s) {
    while (*s) *o++ = *s++;
}

// Digits are gathered least significant first and then written in reverse. The do-while makes 0
// print as "0", and 20 digits hold any u64.
void put_dec(char*& o, u64 v) {
    char tmp[20];
    u64 n = 0;
    do {
        tmp[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0) *o++ = tmp[--n];
}

// Same scheme as put_dec, in hexadecimal: one nibble per digit, at most 16 digits.
void put_hex(char*& o, u64 v) {
    put(o, "0x");
    char tmp[16];
    u64 n = 0;
    do {
        tmp[n++] = "0123456789abcdef"[v & 15];
        v >>= 4;
    } while (v != 0);
    while (n > 0) *o++ = tmp[--n];
}

// Splits the value into whole milliseconds and a remainder so that ticks * 1000 cannot overflow.
// 3,500,000 ticks at 2,000,000 kHz give 1 * 1000 + 1,500,000 * 1000 / 2,000,000 = 1750 us.
u64 micros(u64 ticks) { return g.khz == 0 ? 0 : ticks / g.khz * 1000 + ticks % g.khz * 1000 / g.khz; }

// phase is "boot " or "", so a line begins "holdmeter: boot cpu0" or "holdmeter: cpu0".
void say_head(const char* phase, u64 i) {
    serial::puts("holdmeter: ");
    serial::puts(phase);
    serial::puts("cpu");
    serial::dec(i);
}

// "holdmeter: <phase>cpu<i> <sort> <key><value>  in <tag>".
void say_tagged(const char* phase, u64 i, const char* sort, const char* key, u64 value, u64 tag) {
    char text[48];
    tag_text(tag, text);
    say_head(phase, i);
    serial::puts(" ");
    serial::puts(sort);
    serial::puts(key);
    serial::dec(value);
    serial::puts("  in ");
    serial::puts(text);
    serial::nl();
}

void say_figure(const char* phase, const char* sort, u64 i, u64 length, u64 tag) {
    say_tagged(phase, i, sort, " us=", micros(length), tag);
}

// The line naming the code that began the record is printed only when a site was kept.
void say_reads(const char* phase, u64 i, const char* sort, u64 n, u64 tag, u64 site) {
    say_tagged(phase, i, sort, " n=", n, tag);
    if (site != 0) {
        say_head(phase, i);
        serial::puts(" ");
        serial::puts(sort);
        serial::puts(" began at ");
        ksymtab::say_addr(site);
        serial::nl();
    }
}

// Prints the maxima first, then each non-empty long entry per sort, then how many long stretches
// found no free entry.
void say_cpu(const char* phase, u64 i, const Cpu& c) {
    say_figure(phase, "irq-off", i, c.most[OFF], c.most_tag[OFF]);
    if (c.most_site != 0) {
        say_head(phase, i);
        serial::puts(" irq-off began at ");
        ksymtab::say_addr(c.most_site);
        serial::nl();
    }
    say_figure(phase, "hold", i, c.most[HOLD], c.most_tag[HOLD]);
    say_reads(phase, i, "disk-reads", c.most_reads, c.most_reads_tag, c.most_reads_site);
    say_reads(phase, i, "irq-off-reads", c.most_off_reads, c.most_off_reads_tag, c.most_off_reads_site);
    say_reads(phase, i, "irq-off-writes", c.most_off_writes, c.most_off_writes_tag, c.most_off_writes_site);
    say_figure(phase, "disk-wait", i, c.most_wait, c.most_wait_tag);
    for (u64 sort = 0; sort < 2; ++sort) {
        for (const Long& l : c.longs[sort]) {
            if (l.count == 0) continue;
            char text[48];
            tag_text(l.tag, text);
            say_head(phase, i);
            serial::puts(sort == OFF ? " irq-off" : " hold");
            serial::puts(" over 20 ms: us=");
            serial::dec(micros(l.most));
            serial::puts(" times=");
            serial::dec(l.count);
            serial::puts("  in ");
            serial::puts(text);
            if (l.site != 0) {
                serial::puts("  at ");
                ksymtab::say_addr(l.site);
            }
            serial::nl();
        }
        if (c.long_lost[sort] != 0) {
            say_head(phase, i);
            serial::puts(" untagged long stretches=");
            serial::dec(c.long_lost[sort]);
            serial::nl();
        }
    }
}

}  // namespace

// Keeps the maximum per sort, with a site only for OFF stretches, since holds have none.
// Separately, any length above lng also goes to keep_long, so one stretch can be both the new
// maximum and a long entry.
void record(Cpu& c, u64 sort, u64 length, u64 tag, u64 lng) {
    if (length > c.most[sort]) {
        c.most[sort] = length;
        c.most_tag[sort] = tag;
        if (sort == OFF) c.most_site = c.off_site;
    }
    if (lng != 0 && length > lng) keep_long(c, sort, length, tag, sort == OFF ? c.off_site : 0);
}

namespace {

// The wait can exceed the measured span in odd cases; the result then clamps to 0.
u64 less_wait(u64 length, u64 wait) { return length > wait ? length - wait : 0; }

// The open stretch with interrupts off ends at now.
void end_off(Cpu& c, u64 now, u64 lng) {
    // Records the stretch without its disk wait. The wait is kept as its own maximum, and off_wait
    // is reset for the next stretch. off_from is left for the caller to clear or restart.
    record(c, OFF, less_wait(span(c.off_from, now), c.off_wait), c.off_tag, lng);
    if (c.off_wait > c.most_wait) {
        c.most_wait = c.off_wait;
        c.most_wait_tag = c.off_tag;
    }
    c.off_wait = 0;
}

// Setting hold_from to 0 is what tick and switched read as "no hold open".
void end_hold(Cpu& c, u64 until, u64 lng) {
    record(c, HOLD, less_wait(span(c.hold_from, until), c.hold_wait), c.hold_tag, lng);
    c.hold_from = 0;
    c.hold_wait = 0;
}

}  // namespace

// Each outermost take starts its read count from 0; most_reads keeps the best hold so far.
void lock_taken(Cpu& c, u64 tag, u64 site) {
    c.lock_in = 1;
    c.lock_reads = 0;
    c.lock_tag = tag;
    c.lock_site = site;
}

void lock_given(Cpu& c) { c.lock_in = 0; }

// A read counts toward the stretch only while one is open (off_from != 0), and toward the hold
// only while lock_in is set.
void disk_read(Cpu& c) {
    if (c.off_from != 0 && ++c.off_reads > c.most_off_reads) {
        c.most_off_reads = c.off_reads;
        c.most_off_reads_tag = c.off_tag;
        c.most_off_reads_site = c.off_site;
    }
    if (c.lock_in == 0) return;
    // Kept as it grows: a hold the boot's end finds open still shows.
    if (++c.lock_reads > c.most_reads) {
        c.most_reads = c.lock_reads;
        c.most_reads_tag = c.lock_tag;
        c.most_reads_site = c.lock_site;
    }
}

void disk_write(Cpu& c) {
    if (c.off_from != 0 && ++c.off_writes > c.most_off_writes) {
        c.most_off_writes = c.off_writes;
        c.most_off_writes_tag = c.off_tag;
        c.most_off_writes_site = c.off_site;
    }
}

// A wait is added to whichever of the open stretch and the open hold exist, which may be both.
void disk_waited(Cpu& c, u64 length) {
    if (c.off_from != 0) c.off_wait += length;
    if (c.hold_from != 0) c.hold_wait += length;
}

// Only a first disable, or one arriving while the record says a stretch is already open, restarts
// the start time, tag, site and counts. A nested disable with was_on false keeps the outer
// stretch's start.
void off(Cpu& c, u64 now, bool was_on, u64 tag, u64 site) {
    if (was_on || c.off_from == 0) {
        c.off_from = now;
        c.off_tag = tag;
        c.off_site = site;
        c.off_reads = 0;
        c.off_writes = 0;
        c.off_wait = 0;
    }
}

// Ends a stretch only if interrupts really were off, but clears off_from in every case.
void on(Cpu& c, u64 now, bool was_on, u64 lng) {
    if (!was_on && c.off_from != 0) end_off(c, now, lng);
    c.off_from = 0;
}

// The first tick that finds a waiter opens the hold and fixes its tag. Later waiting ticks only
// move hold_seen forward.
void tick(Cpu& c, u64 now, bool waiting, u64 tag, u64 lng) {
    if (waiting) {
        if (c.hold_from == 0) {
            c.hold_from = now;
            c.hold_tag = tag;
            c.hold_wait = 0;
        }
        c.hold_seen = now;
        return;
    }
    // Nobody waits any more (another CPU took them): the hold ended when
    // one was last seen waiting.
    if (c.hold_from != 0) end_hold(c, c.hold_seen, lng);
}

// The open stretch is split here: the part so far is recorded under the old tag, and the rest
// restarts now under the new task's tag with no site.
void switched(Cpu& c, u64 now, u64 tag, u64 lng) {
    if (c.hold_from != 0) end_hold(c, now, lng);
    if (c.off_from != 0) {
        end_off(c, now, lng);
        c.off_from = now;
        c.off_tag = tag;
        c.off_site = 0;
        c.off_reads = 0;
        c.off_writes = 0;
    }
}

// Kept outside the anonymous namespace because the header declares it extern for enabled().
u64 armed = 0;

// khz may still be 0 this early; tick_hook fills it in later.
void start(Kd kd) {
    g.khz = time_::khz(kd);
    g.lng = g.khz * LONG_MS;
    armed = 1;
}

void state_reset() {
    g = State{};
    armed = 0;
}

Cpu& cpu_record(u64 i) { return g.cpus[i < cpu::MAX ? i : 0]; }
const Cpu& boot_record(u64 i) { return g.boot[i < cpu::MAX ? i : 0]; }

// The open stretch, the open hold and lock_in are left as they are, so whatever is running now
// finishes into the new figures.
void users_begin(Kd kd) {
    (void)kd;
    if (armed == 0 || g.split != 0) return;
    for (u64 i = 0; i < cpu::MAX; ++i) {
        Cpu& c = g.cpus[i];
        g.boot[i] = c;
        for (u64 sort = 0; sort < 2; ++sort) {
            c.most[sort] = 0;
            c.most_tag[sort] = TAG_NONE;
            c.long_lost[sort] = 0;
            for (Long& l : c.longs[sort]) l = Long{};
        }
        c.most_site = 0;
        c.most_reads = c.most_reads_tag = c.most_reads_site = 0;
        c.most_off_reads = c.most_off_reads_tag = c.most_off_reads_site = 0;
        c.off_reads = 0;
        c.most_off_writes = c.most_off_writes_tag = c.most_off_writes_site = 0;
        c.off_writes = 0;
        c.most_wait = c.most_wait_tag = 0;
        // A hold open now counts on from here.
        c.lock_reads = 0;
    }
    g.split = 1;
}

namespace {

// What a task runs, as a tag; below_tick: what the timer's tick interrupted.
u64 tag_of(Kd kd, u64 slot, bool below_tick) {
    // A trap mark wins over a call mark, and a call mark over the task kind. With below_tick, the
    // timer's own mark is skipped, so the tag falls to the call or the kind underneath.
    if (slot >= sched::SLOTS) return TAG_NONE;
    if (g.traps[slot] != 0 && !(below_tick && g.traps[slot] == TIMER + 1)) return TAG_TRAP | (g.traps[slot] - 1);
    if (g.calls[slot] != 0) return TAG_CALL | (g.calls[slot] - 1);
    return TAG_KIND | sched::kind_of(kd, slot);
}

u64 slot_here(Kd kd) { return cpu::get(kd, here_cpu(kd), cpu::CURRENT); }

}  // namespace

u64 tag_now(Kd kd) { return tag_of(kd, slot_here(kd), false); }

// Called from the machine layer without a kd, so kdata_base supplies one.
void irq_off_hook(bool was_on, u64 site) {
    if (armed == 0) return;
    Kd kd = machine::kdata_base();
    off(g.cpus[here_cpu(kd)], machine::cycles(), was_on, tag_now(kd), site);
}

void irq_on_hook(bool was_on) {
    if (armed == 0) return;
    Kd kd = machine::kdata_base();
    on(g.cpus[here_cpu(kd)], machine::cycles(), was_on, g.lng);
}

// Stores nr + 1 so that call 0 is told apart from no call. No site is passed, so the stretch's
// site is 0.
void call_begin(Kd kd, u64 nr) {
    if (armed == 0) return;
    u64 slot = sched::current(kd);
    if (slot >= sched::SLOTS) return;
    g.calls[slot] = nr + 1;
    // The entry turned interrupts off in the instruction that entered.
    off(g.cpus[here_cpu(kd)], machine::cycles(), true, TAG_CALL | nr);
}

// Passes was_on false so that an open stretch ends at the return.
void call_end(Kd kd) {
    if (armed == 0) return;
    u64 slot = sched::current(kd);
    if (slot < sched::SLOTS) g.calls[slot] = 0;
    // Ring 3 runs with interrupts on again after the return.
    on(g.cpus[here_cpu(kd)], machine::cycles(), false, g.lng);
}

// Returns the previous mark so that a nested trap can put it back. A timer trap arriving inside a
// page fault saves the fault's mark, sets 0x21, and trap_end restores the fault's mark.
u64 trap_begin(Kd kd, u64 vector, bool irq_were_on, u64 rip) {
    if (armed == 0) return 0;
    u64 slot = sched::current(kd);
    if (slot >= sched::SLOTS) return 0;
    u64 saved = g.traps[slot];
    g.traps[slot] = vector + 1;
    off(g.cpus[here_cpu(kd)], machine::cycles(), irq_were_on, TAG_TRAP | vector, rip);
    return saved;
}

// Closes the stretch only when the trap's return turns interrupts back on.
void trap_end(Kd kd, u64 saved, bool irq_back_on) {
    if (armed == 0) return;
    u64 slot = sched::current(kd);
    if (slot < sched::SLOTS) g.traps[slot] = saved;
    if (irq_back_on) on(g.cpus[here_cpu(kd)], machine::cycles(), false, g.lng);
}

// Retries the rate each tick until the first nonzero lng is computed.
void tick_hook(Kd kd, bool waiting) {
    if (armed == 0) return;
    // The TSC's rate is measured after the meter starts.
    if (g.lng == 0) {
        g.khz = time_::khz(kd);
        g.lng = g.khz * LONG_MS;
    }
    tick(g.cpus[here_cpu(kd)], machine::cycles(), waiting, tag_of(kd, slot_here(kd), true), g.lng);
}

// Not gated by armed, so a reused slot never inherits a mark from its previous task.
void task_new(u64 slot) {
    if (slot >= sched::SLOTS) return;
    g.calls[slot] = 0;
    g.traps[slot] = 0;
}

void switch_hook(Kd kd, u64 new_slot) {
    if (armed == 0) return;
    switched(g.cpus[here_cpu(kd)], machine::cycles(), tag_of(kd, new_slot, false), g.lng);
}

void lock_taken_hook(u64 site) {
    if (armed == 0) return;
    Kd kd = machine::kdata_base();
    lock_taken(g.cpus[here_cpu(kd)], tag_now(kd), site);
}

void lock_given_hook() {
    if (armed == 0) return;
    lock_given(g.cpus[here_cpu(machine::kdata_base())]);
}

void disk_read_hook() {
    if (armed == 0) return;
    disk_read(g.cpus[here_cpu(machine::kdata_base())]);
}

void disk_write_hook() {
    if (armed == 0) return;
    disk_write(g.cpus[here_cpu(machine::kdata_base())]);
}

// Returns 0 while disarmed; disk_wait_end ignores 0, so a wait begun before arming never counts.
u64 disk_wait_begin() { return armed == 0 ? 0 : machine::cycles(); }

void disk_wait_end(u64 from) {
    if (armed == 0 || from == 0) return;
    disk_waited(g.cpus[here_cpu(machine::kdata_base())], span(from, machine::cycles()));
}

// The class comes from the top byte and the number from the rest. TAG_CALL | 9 becomes "call 9
// mmap", and TAG_TRAP | 0x20 becomes "trap 0x20".
void tag_text(u64 tag, char* out) {
    char* o = out;
    u64 n = tag & ~TAG_CLASS;
    switch (tag & TAG_CLASS) {
        case TAG_CALL:
            put(o, "call ");
            put_dec(o, n);
            if (const char* name = call_name(n)) {
                put(o, " ");
                put(o, name);
            }
            break;
        case TAG_TRAP:
            put(o, "trap ");
            put_hex(o, n);
            break;
        case TAG_KIND:
            put(o, "task ");
            put(o, kind_name(n));
            break;
        default: put(o, "-"); break;
    }
    *o = 0;
}

// Reads the TSC rate again before printing. A CPU count of 0 prints one CPU, and the count is
// capped at cpu::MAX.
void report(Kd kd) {
    if (armed == 0) return;
    g.khz = time_::khz(kd);
    u64 n = cpu::count(kd);
    if (n == 0) n = 1;
    for (u64 i = 0; i < n && i < cpu::MAX; ++i) {
        if (g.split != 0) say_cpu("boot ", i, g.boot[i]);
        say_cpu("", i, g.cpus[i]);
    }
}

}  // namespace meter
