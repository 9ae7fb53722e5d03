# The file-system lock under a user's slowest walk: tests/progs/fsbusyt.c
# runs as /bin/init of its own test disk. A uid-1000 process walks a chain
# of eight links through "s/.." in a directory of 4,000 names, over and
# over; root's 10 ms sleeps and its stat of another file each return within
# a second (the guest's monotonic clock), on one CPU and on two, where a
# CPU waiting for the lock must neither spin for ever nor be halted.
import os

import holdmeter

HERE = os.path.dirname(os.path.abspath(__file__))
# 4,000 files in one directory: 250 directory blocks and 4,000 inodes
# beside the usual files.
DISK = ("python3 %s \"$1\" --init fsbusyt --names /tmp/u/big=4000 --blocks 16384 --inodes 4400"
        % os.path.join(HERE, "..", "progdisk.py"))
ATA = ["-drive", "file={dir}/root.img,format=raw,if=ide,index=0"]

ROWS = [
    ("user tree", "0"),
    ("root sleeps return within a second", "1"), ("root stats return within a second", "1"),
    ("root stat failures", "0"), ("kill user", "0"), ("user ends", "137"),
]
EXPECT = (["vesk: pid1 init", "fsbusyt: start"] + ["fsbusyt: %s=%s" % r for r in ROWS] +
          ["fsbusyt: done", "kernel: done"])
ABSENT = ["KERNEL PANIC", "panic:", "lock: stuck"]


# One CPU runs on the instruction count (holdmeter.ICOUNT).
ICOUNT = holdmeter.ICOUNT


def one_and_two(name, cmdline, disk, qemu, expect, absent=ABSENT, timeout=220, meter=holdmeter.bounded,
                reads_bound=None, meter_two=None):
    """A test disk's init on one CPU (NAME_ring3) and on two (NAME_smp2,
    where "argonbench" brings the second CPU up before init runs); the
    kernel's hold meter bounds every stretch a CPU was held, naming the
    call, and with reads_bound the disk reads of a user's call in one hold
    of the file systems' state lock. meter_two: the two CPUs' meter, when
    it is not meter."""
    meter_two = meter_two or meter
    # Two CPUs whose lengths are bounded take turns on one host thread on
    # the instruction count: a host thread descheduled while the guest kept
    # interrupts off would lengthen the figure by the host's load.
    two = ["-smp", "2"] + (["-accel", "tcg,thread=single"] + ICOUNT if meter_two is holdmeter.bounded
                           else ["-accel", "tcg,thread=multi"])
    return [meter(dict(name=name + "_ring3", cmdline=cmdline, files={"root.img": disk},
                       qemu=qemu + ICOUNT, expect=expect, absent=absent, last="kernel: done",
                       status=21, timeout=timeout), reads_bound=reads_bound),
            meter_two(dict(name=name + "_smp2", cmdline=cmdline + " argonbench", files={"root.img": disk},
                           qemu=qemu + two, expect=expect,
                           absent=absent, last="kernel: done", status=21, timeout=timeout), reads_bound=reads_bound)]


CASES = one_and_two("fsbusy", "vesk nokbd vfs", DISK, ATA, EXPECT)

# No user's walks hold root out: tests/progs/fairt.c runs as /bin/init of
# its own test disk while, round by round, three uid-1000 processes stat,
# open with O_CREAT, or fail a mkdir through a chain of eight links over
# and over (and one of each in the last round); root's stat, open, create,
# rename and unlink each return within the bound in guest ticks.
FAIR_DISK = "python3 %s \"$1\" --init fairt" % os.path.join(HERE, "..", "progdisk.py")
FAIR_CALLS = ["stat", "open", "create", "rename", "unlink"]
FAIR_ROWS = [("user tree", "0"), ("tree maker ends", "0"), ("chain stat", "0")]
for users in ["readers", "creators", "mkdirs", "mixed"]:
    FAIR_ROWS += ([("%s: root %s within bound" % (users, c), "1") for c in FAIR_CALLS] +
                  [("%s: root call failures" % users, "0"), ("%s: watchdog ends" % users, "137"),
                   ("%s: users killed" % users, "3")])
FAIR_EXPECT = (["vesk: pid1 init", "fairt: start"] + ["fairt: %s=%s" % r for r in FAIR_ROWS] +
               ["fairt: done", "kernel: done"])
FAIR_ABSENT = ABSENT + ["fairt: watchdog ends the users"]

# The meter leaves the waits for the polled ATA disk's answers (the host's)
# out of its lengths, and bounds the disk reads of each hold of the state
# lock. On two CPUs the lengths are printed, not bounded: a CPU that waits
# for the state lock, interrupts off, while the other waits for the disk
# under it waits as long as the host takes to answer.
CASES += one_and_two("fsbusy_fair", "vesk nokbd vfs", FAIR_DISK, ATA, FAIR_EXPECT, FAIR_ABSENT,
                     reads_bound=holdmeter.READS_BOUND, meter_two=holdmeter.shown)

# A user's cut of a sparse file goes in steps: tests/progs/cutt.c runs as
# /bin/init of its own test volume while a uid-1000 process cuts a file of
# 4,000 blocks, each 32 KiB after the last, to nothing with one ftruncate,
# then writes it again, unlinks it while open and closes it; root's 10 ms
# sleeps come back at most 200 ms late (in timer ticks) beside either cut,
# on one CPU and on two, and every block, pointer blocks included, is free
# again after each.
CUT_DISK = "python3 %s \"$1\" --init cutt --blocks 20000" % os.path.join(HERE, "..", "progdisk.py")
CUT_ROWS = [("user file", "0"), ("file holds its pointer blocks", "1"), ("user cut", "0"),
            ("root sleeps at most 200 ms late", "1"), ("every block back", "1"), ("user file again", "0"),
            ("user ends", "0"), ("last close: root sleeps at most 200 ms late", "1"),
            ("last close: every block back", "1")]
CUT_EXPECT = (["vesk: pid1 init", "cutt: start"] + ["cutt: %s=%s" % r for r in CUT_ROWS] +
              ["cutt: done", "kernel: done"])
# The volume is a RAM disk (the boot module): a disk's flushes, which a
# busy host takes long to finish, are not the kernel's work.
CUT_RAM = ["-initrd", "{dir}/root.img"]

CASES += one_and_two("fsbusy_cut", "vesk modfs nokbd vfs", CUT_DISK, CUT_RAM, CUT_EXPECT)

# A user's load of a big program gives way: tests/progs/loadt.c runs as
# /bin/init of its own test volume while a uid-1000 process runs, twice, a
# program whose 16 segments each read its whole 6 MiB file; root's 10 ms
# sleeps come back at most 200 ms late (in timer ticks), on one CPU and on
# two.
LOAD_DISK = "python3 %s \"$1\" --init loadt --blocks 16000" % os.path.join(HERE, "..", "progdisk.py")
LOAD_ROWS = [("user program", "0"), ("user runs", "0"), ("root sleeps at most 200 ms late", "1")]
LOAD_EXPECT = (["vesk: pid1 init", "loadt: start"] + ["loadt: %s=%s" % r for r in LOAD_ROWS] +
               ["loadt: done", "kernel: done"])

CASES += one_and_two("fsbusy_load", "vesk modfs nokbd vfs", LOAD_DISK, CUT_RAM, LOAD_EXPECT)

# A user's fork of a big process gives way: tests/progs/forkt.c runs as
# /bin/init of its own test volume while a uid-1000 process touches 120 MiB
# and forks three times; root's 10 ms sleeps come back at most 200 ms late
# (in timer ticks), on one CPU and on two.
FORK_DISK = "python3 %s \"$1\" --init forkt" % os.path.join(HERE, "..", "progdisk.py")
FORK_ROWS = [("user memory", "0"), ("user forks", "0"), ("root sleeps at most 200 ms late", "1")]
FORK_EXPECT = (["vesk: pid1 init", "forkt: start"] + ["forkt: %s=%s" % r for r in FORK_ROWS] +
               ["forkt: done", "kernel: done"])

CASES += one_and_two("fsbusy_fork", "vesk modfs nokbd vfs", FORK_DISK, CUT_RAM + ["-m", "512M"], FORK_EXPECT)

# A user's stat loops give way: tests/progs/statt.c runs as /bin/init of
# its own test volume while a uid-1000 process stats names in five
# directories of 1,200 names in turn, more than the directory index holds
# at once; root's 10 ms sleeps come back at most 200 ms late (in timer
# ticks), on one CPU and on two. The volume is a RAM disk: the loops read
# more directory blocks than the block cache keeps, and a polled disk's
# reads, which a busy host takes long to answer, are not the kernel's work.
STAT_DISK = ("python3 %s \"$1\" --init statt --inodes 6400 --blocks 16384 " % os.path.join(HERE, "..", "progdisk.py") +
             " ".join("--names /tmp/r/d%d=1200" % d for d in range(5)))
STAT_ROWS = [("user ready", "0"), ("user stats", "0"), ("root sleeps at most 200 ms late", "1")]
STAT_EXPECT = (["vesk: pid1 init", "statt: start"] + ["statt: %s=%s" % r for r in STAT_ROWS] +
               ["statt: done", "kernel: done"])

CASES += one_and_two("fsbusy_stat", "vesk modfs nokbd vfs", STAT_DISK, CUT_RAM, STAT_EXPECT)

# A user's name calls in a directory of 60,000 names give way:
# tests/progs/namet.c runs as /bin/init of its own test volume on the ATA
# disk while a uid-1000 process unlinks, renames twice, creates and stats
# four names there;
# root's 10 ms sleeps come back at most 200 ms late (in timer ticks) beside
# the disk's own waits, on one CPU and on two; its creates and unlinks in
# /root between them all succeed
# (how long they waited for the name lock is printed: it follows how fast
# the host answers the polled disk, see the README's limits).
NAME_DISK = ("python3 %s \"$1\" --init namet --inodes 64000 --blocks 90000 --names /tmp/u/big=60000"
             % os.path.join(HERE, "..", "progdisk.py"))
NAME_ROWS = [("user ready", "0"), ("user calls", "0"), ("root call failures", "0")]
NAME_EXPECT = (["vesk: pid1 init", "namet: start"] + ["namet: %s=%s" % r for r in NAME_ROWS] +
               ["namet: done", "kernel: done"])

# Each disk read of these searches is a polled ATA read whose length is the
# host's: the meter leaves it out of the lengths, and how many of them one
# hold of the state lock makes is bounded (the lengths on two CPUs are
# printed, as for the fair cases).
# Root's lateness is bounded the same way: the waits for the disk's answers
# run on the guest's clock too, even on the instruction count (the guest
# polls while the host answers), so the longest of them is not held against
# the bound (a loaded host's 37 ms a read made root 210 ms late once).
CASES += [holdmeter.with_check(c, holdmeter.late_beside_disk("namet: "))
          for c in one_and_two("fsbusy_names", "vesk nokbd vfs", NAME_DISK, ATA, NAME_EXPECT,
                               reads_bound=holdmeter.READS_BOUND, meter_two=holdmeter.shown)]

# A user's large maps and memory objects hold no CPU:
# tests/progs/mapt.c runs as /bin/init of its own test volume while a
# uid-1000 process maps, touches and unmaps 120 MiB; then grows two 16 MiB
# memory objects, maps one ten times, leaves the other to a second process
# that maps it with no descriptor, and maps and unmaps one page again and
# again. Root's 10 ms sleeps come back at most 200 ms late (in timer ticks)
# and its own unmaps of one page take at most 200 ms, on one CPU and on two.
MAP_DISK = "python3 %s \"$1\" --init mapt" % os.path.join(HERE, "..", "progdisk.py")
MAP_ROWS = [("big: user ends", "0"), ("big: root sleeps at most 200 ms late", "1"),
            ("objects: user ready", "0"), ("objects: user ends", "0"),
            ("objects: root sleeps at most 200 ms late", "1"), ("objects: root unmaps at most 200 ms", "1")]
MAP_EXPECT = (["vesk: pid1 init", "mapt: start"] + ["mapt: %s=%s" % r for r in MAP_ROWS] +
              ["mapt: done", "kernel: done"])

CASES += one_and_two("fsbusy_map", "vesk modfs nokbd vfs", MAP_DISK, CUT_RAM + ["-m", "512M"], MAP_EXPECT)

# An execve's old image goes without the loader's lock: tests/progs/execrt.c
# runs as /bin/init of its own test volume; uid 1000 execs with a big
# unlinked file open close-on-exec, and root's exec of a program, started
# once the file's blocks come back, returns while the file is still being
# cut, before the new image runs.
EXECR_DISK = "python3 %s \"$1\" --init execrt --blocks 16000" % os.path.join(HERE, "..", "progdisk.py")
EXECR_ROWS = [("user file", "0"), ("spawn", "0"), ("spawned program ends", "0"), ("new image runs", "0"),
              ("user ends", "0"), ("spawn returns while the old image goes", "1"), ("every block back", "1")]
EXECR_EXPECT = (["vesk: pid1 init", "execrt: start"] + ["execrt: %s=%s" % r for r in EXECR_ROWS] +
                ["execrt: done", "kernel: done"])

CASES += [dict(name="fsbusy_execve_ring3", cmdline="vesk modfs nokbd vfs", files={"root.img": EXECR_DISK},
               qemu=CUT_RAM + ICOUNT, expect=EXECR_EXPECT, absent=ABSENT, last="kernel: done", status=21, timeout=220)]

# Every call whose work a user sizes, one boot: tests/progs/holdt.c runs as
# /bin/init of its own test volume while, round by round, a uid-1000
# process forks 120 MiB it touched (watched from before its map), maps and
# unmaps 120 MiB, cuts a sparse file of 4,000 blocks, loads a 6 MiB program
# of 16 segments, stats names rotating over five directories of 1,200, and
# unmaps a page of a 16 MiB memory object mapped ten times while another
# process maps a second one; root's 10 ms sleeps come back at most 200 ms
# late beside each, and the meter's figures stay within 200 ms, on one CPU
# and on two.
HOLD_DISK = ("python3 %s \"$1\" --init holdt --inodes 6400 --blocks 24000 " % os.path.join(HERE, "..", "progdisk.py") +
             " ".join("--names /tmp/r/d%d=1200" % d for d in range(5)))
HOLD_ROUNDS = ["fork", "map", "cut", "load", "stat", "reclaim"]
HOLD_EXPECT = (["vesk: pid1 init", "holdt: start"] +
               [line for r in HOLD_ROUNDS for line in
                ["holdt: %s: user ready=0" % r, "holdt: %s: user work=0" % r,
                 "holdt: %s: root sleeps at most 200 ms late=1" % r]] +
               ["holdt: done", "kernel: done"])

CASES += one_and_two("fsbusy_hold", "vesk modfs nokbd vfs", HOLD_DISK, CUT_RAM + ["-m", "768M"], HOLD_EXPECT,
                     timeout=400, reads_bound=holdmeter.READS_BOUND)
