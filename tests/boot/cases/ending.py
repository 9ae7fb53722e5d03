# What a process leaves behind when it ends: tests/progs/endt.c runs as
# /bin/init of its own test disk ("async" lets it read the request figures).
# A uid-1000 child takes one of everything, with an asynchronous read waiting
# on its own empty pipe, and ends by exit and by SIGKILL (in a call and while
# running in ring 3): each time it is reaped and the tables and free frames
# are what they were before. A pipe's reader killed by a signal closes its
# end before it is reaped.
import os

HERE = os.path.dirname(os.path.abspath(__file__))
DISK = "python3 %s \"$1\" --init endt" % os.path.join(HERE, "..", "progdisk.py")
ATA = ["-drive", "file={dir}/root.img,format=raw,if=ide,index=0"]

HOLDS = ["files", "pipes", "sockets", "pin", "maps", "bus", "request"]
AS_BEFORE = ["requests", "pins", "objects", "pipes", "frames"]


def ends(name, status):
    return (["endt: holder setuid=0"] + ["endt: holder %s=1" % h for h in HOLDS]
            + ["endt: %s reaped=%d" % (name, status)]
            + ["endt: %s %s as before=1" % (name, t) for t in AS_BEFORE])


EXPECT = (["vesk: pid1 init", "endt: start"] + ends("warm", 0) + ends("exit", 0) + ends("kill", 137)
          + ends("spin", 137)
          # The writer meets EPIPE while its killed reader is not reaped yet.
          + ["endt: writer to a killed reader=-32", "endt: reader status=137", "endt: done", "kernel: done"])
ABSENT = ["KERNEL PANIC", "panic:", "endt: frames lost"]

CASES = [
    dict(name="end_releases_everything", cmdline="vesk nokbd async", files={"root.img": DISK}, qemu=ATA,
         expect=EXPECT, absent=ABSENT, last="kernel: done", status=21, timeout=240),
    # Two CPUs: the worker, the ending task and its reaper run at once.
    dict(name="end_releases_everything_smp2", cmdline="vesk nokbd async", files={"root.img": DISK},
         qemu=ATA + ["-smp", "2", "-accel", "tcg,thread=multi"], expect=EXPECT, absent=ABSENT, last="kernel: done",
         status=21, timeout=240),
]
