# The file-system lock under a user's slowest walk: tests/progs/fsbusyt.c
# runs as /bin/init of its own test disk. A uid-1000 process walks a chain
# of eight links through "s/.." in a directory of 4,000 names, over and
# over; root's 10 ms sleeps and its stat of another file each return within
# a second (the guest's monotonic clock), on one CPU and on two, where a
# CPU waiting for the lock must neither spin for ever nor be halted.
import os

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

CASES = [
    dict(name="fsbusy_ring3", cmdline="vesk nokbd vfs", files={"root.img": DISK}, qemu=ATA, expect=EXPECT,
         absent=ABSENT, last="kernel: done", status=21, timeout=220),
    # "argonbench" brings the second CPU up before init runs.
    dict(name="fsbusy_smp2", cmdline="vesk nokbd vfs argonbench", files={"root.img": DISK},
         qemu=ATA + ["-smp", "2", "-accel", "tcg,thread=multi"], expect=EXPECT, absent=ABSENT,
         last="kernel: done", status=21, timeout=220),
]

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

CASES += [
    dict(name="fsbusy_fair_ring3", cmdline="vesk nokbd vfs", files={"root.img": FAIR_DISK}, qemu=ATA,
         expect=FAIR_EXPECT, absent=FAIR_ABSENT, last="kernel: done", status=21, timeout=220),
    dict(name="fsbusy_fair_smp2", cmdline="vesk nokbd vfs argonbench", files={"root.img": FAIR_DISK},
         qemu=ATA + ["-smp", "2", "-accel", "tcg,thread=multi"], expect=FAIR_EXPECT, absent=FAIR_ABSENT,
         last="kernel: done", status=21, timeout=220),
]
