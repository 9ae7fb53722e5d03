"""The kernel's hold meter in a boot log: with "holdmeter" on the command
line the kernel prints, before "kernel: done", per CPU the longest stretch
with interrupts off and the longest hold of a CPU another task waited for,
each with the call (or trap, or kernel task) it began in:

    holdmeter: cpu0 irq-off us=1834  in call 9 mmap
    holdmeter: cpu0 hold us=0  in -

and each tag whose stretches passed 20 ms ("over 20 ms: us=... times=...");
and the most disk reads one hold of the file systems' state lock made
(interrupts stay off through it), with what took the lock:

    holdmeter: cpu0 disk-reads n=9  in call 2 open

and the most in one stretch with interrupts off, across the holds inside
it ("irq-off-reads n="), bounded the same way.

A count of reads, unlike a length, does not follow how fast the host
answers a polled disk, so a case on such a disk bounds the count. For the
same reason the time a CPU waits for a polled disk's answer is left out of
the lengths and printed apart, the longest in one stretch ("disk-wait
us="), and the writes and flushes of a stretch with interrupts off are
counted ("irq-off-writes n="), bounded like its reads.
The figures count from the start of the first user program; those of the
boot before it come first, as "holdmeter: boot cpu0 ...", and bound
nothing here unless a case asks for them: root's lateness begins with
root's programs, but the ring-3 programs the boot runs before them (the
window test's) make calls whose stretches are a user's too. bounded()
makes a case pass the word and fail when a figure passes the bound,
naming the call."""
import os
import re

BOUND_US = 200000
# A case on one CPU runs on QEMU's instruction count, 8 ns each (about what
# TCG gives on a quiet host, where the reviews timed the calls): its guest
# ticks and figures are the guest's own work, whatever else the host runs
# meanwhile. (A shift QEMU picks itself follows the host's speed, load
# included; two CPUs in parallel threads cannot count instructions.) While
# every CPU halts the clock jumps to the next timer instead of following the
# host's clock: with two CPUs taking turns on one thread, a CPU in the
# middle of its timer interrupt gave the other its turn at a pause, and a
# loaded host's late wake-ups then showed as 517 ms with interrupts off.
ICOUNT = ["-icount", "shift=3,sleep=off"]
FIGURE = re.compile(r"holdmeter: cpu(\d+) (irq-off|hold) us=(\d+)  in (.*)")
DISK_WAIT = re.compile(r"holdmeter: cpu(\d+) disk-wait us=(\d+)  in (.*)")
READS = re.compile(r"holdmeter: cpu(\d+) (disk-reads|irq-off-reads|irq-off-writes) n=(\d+)  in (.*)")
# Disk reads a user's call may make in one hold of the state lock: a step
# of a directory search or an inode-table scan reads STEP_BLOCKS (8), and
# the act after it a few more (its inode, a bitmap block, the entry's
# block, a pointer block): two steps' worth.
READS_BOUND = 16
# A boot figure of a call: the longest stretch, or one of the calls' stretches
# past 20 ms.
BOOT_CALL = re.compile(r"holdmeter: boot cpu(\d+) (irq-off|hold)(?: over \d+ ms:)? us=(\d+)(?: times=\d+)?"
                       r"  in (call .*?)(?:  at .*)?")


def figures(lines):
    """(cpu, sort, microseconds, tag) for each figure line."""
    out = []
    for line in lines:
        m = FIGURE.fullmatch(line)
        if m:
            out.append((int(m.group(1)), m.group(2), int(m.group(3)), m.group(4)))
    return out


def boot_calls(lines):
    """(cpu, sort, microseconds, tag) for each boot figure of a call."""
    out = []
    for line in lines:
        m = BOOT_CALL.fullmatch(line)
        if m:
            out.append((int(m.group(1)), m.group(2), int(m.group(3)), m.group(4)))
    return out


def judge(lines, bound_us=BOUND_US, boot=False):
    """Error texts: one for each figure past the bound, naming its call; one
    when the log holds no figures at all. boot: the calls' figures before
    the first user program are bounded too."""
    got = figures(lines)
    if not got:
        return ["holdmeter: no figures in the log"]
    said = [("cpu%d" % c, s, us, tag) for c, s, us, tag in got]
    if boot:
        said += [("boot cpu%d" % c, s, us, tag) for c, s, us, tag in boot_calls(lines)]
    errors = []
    for where, s, us, tag in said:
        text = "holdmeter: %s held %s %d ms in %s (bound %d ms)" % (
            where, "with interrupts off for" if s == "irq-off" else "from a waiting task for", us // 1000, tag,
            bound_us // 1000)
        if us > bound_us and text not in errors:
            errors.append(text)
    return errors


def reads(lines):
    """(cpu, sort, count, tag) for each users' disk-reads, irq-off-reads and
    irq-off-writes line."""
    out = []
    for line in lines:
        m = READS.fullmatch(line)
        if m:
            out.append((int(m.group(1)), m.group(2), int(m.group(3)), m.group(4)))
    return out


def judge_reads(lines, bound=READS_BOUND):
    """Error texts: one for each CPU whose users' calls made more than bound
    disk reads in one hold of the state lock, or more than bound reads or
    writes in one stretch with interrupts off, naming the call; one when the
    log holds no count."""
    got = reads(lines)
    if not got:
        return ["holdmeter: no disk-reads figures in the log"]
    return ["holdmeter: cpu%d made %d disk %s in one %s in %s (bound %d)" %
            (c, n, "writes" if s == "irq-off-writes" else "reads",
             "state-lock hold" if s == "disk-reads" else "stretch with interrupts off", tag, bound)
            for c, s, n, tag in got if n > bound and tag.startswith("call ")]


def late_beside_disk(prefix, bound_ms=BOUND_US // 1000, tick_ms=10):
    """A check for a case whose program prints how late root's sleeps came
    back at most ("<prefix>most late ticks=N") beside a user's calls on the
    polled ATA disk: the guest's clock runs on while a CPU waits for the
    host's answers with interrupts off, so that wait (the longest the meter
    saw in one stretch of a user's call) is the host's and not held against
    the bound; the rest of root's lateness is."""
    late = re.compile(re.escape(prefix) + r"most late ticks=(\d+)")

    def check(lines):
        ticks = [int(m.group(1)) for m in map(late.fullmatch, lines) if m]
        if not ticks:
            return ["no line %smost late ticks=" % prefix]
        waits = [int(m.group(2)) for m in map(DISK_WAIT.fullmatch, lines) if m]
        wait_ms = max(waits, default=0) // 1000
        if ticks[-1] * tick_ms > bound_ms + wait_ms:
            return ["root's sleeps came back %d ms late, past %d ms beside the disk's longest wait of %d ms"
                    % (ticks[-1] * tick_ms, bound_ms, wait_ms)]
        return []
    return check


def read_log(workdir):
    path = os.path.join(workdir, "serial.log")
    if not os.path.exists(path):
        return []
    with open(path, "rb") as f:
        return f.read().decode("utf-8", errors="replace").split("\n")


def with_check(case, check):
    own = case.get("after")

    def after(workdir):
        errors = list(own(workdir) or []) if own else []
        return errors + check(read_log(workdir))
    cmdline = case.get("cmdline") or ""
    if "holdmeter" not in cmdline.split():
        cmdline += " holdmeter"
    return dict(case, cmdline=cmdline, after=after)


def bounded(case, bound_us=BOUND_US, reads_bound=None, boot=False):
    """The case with "holdmeter" on its command line and an after check that
    fails on a figure past bound_us, and with reads_bound on a users' call's
    hold of the state lock past that many disk reads (kept beside the
    case's own); boot: the calls' boot figures are bounded too."""
    return with_check(case, lambda lines: judge(lines, bound_us, boot) +
                      (judge_reads(lines, reads_bound) if reads_bound is not None else []))


def shown(case, reads_bound=None):
    """The case with "holdmeter" on its command line and its lengths printed,
    not bounded: for the cases whose lengths follow how fast the host
    answers the polled ATA disk (see the README's limits), where a bound
    would judge the host. With reads_bound, their disk reads per hold are
    bounded instead."""
    return with_check(case, lambda lines: judge_reads(lines, reads_bound) if reads_bound is not None else [])
