// The hold meter: per CPU, the longest stretch with interrupts off and the
// longest a task kept the CPU while another waited for it, each with what
// ran when it began (a call, a trap, else the kind of kernel task), and the
// most disk reads one hold of the file systems' state lock made (that lock
// is held with interrupts off, so each read is a stretch a slower disk
// makes longer: a count that does not follow the host's speed). The time a
// CPU waits for a polled disk's answer is the disk's, not the CPU's work:
// it leaves the stretches' and holds' lengths and shows apart, the longest
// in one stretch, while the disk commands in a stretch are counted. Test
// instrumentation: it records and prints only with the word "holdmeter".
// Its hooks are the machine layer's interrupt-flag changes, the trap and
// call entries, the scheduler's tick and switch, the state lock's outermost
// take and release, and the disk drivers' commands and waits.
#pragma once
#include "kernel/lib/types.hpp"

namespace meter {

// A tag: its class in the top byte, a number below.
constexpr u64 TAG_NONE = 0, TAG_CALL = 1ull << 56, TAG_TRAP = 2ull << 56, TAG_KIND = 3ull << 56;
constexpr u64 TAG_CLASS = 0xFFull << 56;

// The figures' two sorts.
constexpr u64 OFF = 0, HOLD = 1;

// Stretches past LONG are kept by tag (the longest and how many), up to
// LONG_TAGS tags per CPU and sort.
constexpr u64 LONG_TAGS = 12;

struct Long {
    u64 tag, most, count, site;
};

struct Cpu {
    u64 off_from, off_tag;    // interrupts off since (TSC), 0 while on
    u64 off_site;             // the code that turned them off, 0 for an entry
    u64 hold_from, hold_tag;  // another task waits for this CPU since, 0 none
    u64 hold_seen;            // the last tick that saw one waiting
    u64 most[2], most_tag[2], most_site;
    Long longs[2][LONG_TAGS];
    u64 long_lost[2];         // long stretches with no room left for their tag
    // The state-lock hold running on this CPU (its holder cannot move while
    // it holds): open, its disk reads so far, its tag and the code that
    // took the lock; and the hold with the most reads.
    u64 lock_in, lock_reads, lock_tag, lock_site;
    u64 most_reads, most_reads_tag, most_reads_site;
    // The same count over a stretch with interrupts off, which may span
    // several holds (a call runs with them off between its holds).
    u64 off_reads, most_off_reads, most_off_reads_tag, most_off_reads_site;
    // Writes and flushes likewise, over a stretch with interrupts off.
    u64 off_writes, most_off_writes, most_off_writes_tag, most_off_writes_site;
    // Time spent waiting for a disk's answer inside the open stretch and
    // the open hold, left out of their lengths; the most in one stretch.
    u64 off_wait, hold_wait, most_wait, most_wait_tag;
};

// ---- Bookkeeping: times are TSC readings, `lng` the LONG threshold -------
// Interrupts go off; was_on tells whether they were on before. A stretch
// still open while they were on lost its end out of sight (an iretq or a
// sysret turned them on) and starts again; a nested disable keeps its start.
void off(Cpu& c, u64 now, bool was_on, u64 tag, u64 site = 0);
// Interrupts go on: a stretch open while they were off ends.
void on(Cpu& c, u64 now, bool was_on, u64 lng);
// A tick found another task waiting for this CPU (waiting) or none; tag is
// what runs now.
void tick(Cpu& c, u64 now, bool waiting, u64 tag, u64 lng);
// The CPU switches to another task (tag: what the new one runs): a hold
// ends, and a stretch with interrupts off goes on under the new task's tag.
void switched(Cpu& c, u64 now, u64 tag, u64 lng);
void record(Cpu& c, u64 sort, u64 length, u64 tag, u64 lng);
// The state lock is taken (outermost) or let go; a disk read command goes
// to a device. A read outside a hold counts nowhere: nothing then keeps
// interrupts off across it on the lock's behalf.
void lock_taken(Cpu& c, u64 tag, u64 site);
void lock_given(Cpu& c);
void disk_read(Cpu& c);
void disk_write(Cpu& c);
// A wait of `length` for a disk's answer ended.
void disk_waited(Cpu& c, u64 length);

// ---- The kernel's meter ---------------------------------------------------
// Read on every interrupt-flag change: one load when the word is absent.
extern u64 armed;
inline bool enabled() { return armed != 0; }
// Starts recording (the mode word's stage) with the TSC's rate.
void start(Kd kd);
void state_reset();
Cpu& cpu_record(u64 cpu);
// The first user program starts: the figures so far become the boot's,
// printed apart ("holdmeter: boot cpuN ..."), and the CPUs' figures start
// again from nothing.
void users_begin(Kd kd);
const Cpu& boot_record(u64 cpu);

// The hooks, each a no-op without the word.
// site: the return address into the code that turned interrupts off.
void irq_off_hook(bool was_on, u64 site);
void irq_on_hook(bool was_on);
void call_begin(Kd kd, u64 nr);
void call_end(Kd kd);
// Around a trap handler: what the interrupted code had, to put back.
u64 trap_begin(Kd kd, u64 vector, bool irq_were_on, u64 rip = 0);
void trap_end(Kd kd, u64 saved, bool irq_back_on);
void tick_hook(Kd kd, bool waiting);
void switch_hook(Kd kd, u64 new_slot);
// A slot's new task is in no call or trap yet: a task that ended inside a
// trap (killed there) never came back to clear its mark.
void task_new(u64 slot);
// site: the return address into the code that takes the lock.
void lock_taken_hook(u64 site);
void lock_given_hook();
void disk_read_hook();
void disk_write_hook();
// Around a wait for a disk's answer: begin gives the start (0 without
// the word), end takes it.
u64 disk_wait_begin();
void disk_wait_end(u64 from);

// What runs on this CPU now, as a tag.
u64 tag_now(Kd kd);
// A tag as text into out (at least 32 bytes): "call 9 mmap", "trap 0x20",
// "task boot".
void tag_text(u64 tag, char* out);
// The figures, each CPU on its lines (with the word only).
void report(Kd kd);

}  // namespace meter
