# The memory calls, poll and blocking reads from ring 3: tests/progs/memt.c
# runs as /bin/init of the loader's test disk and prints one line per case.
import os

HERE = os.path.dirname(os.path.abspath(__file__))
MEMDISK = "python3 %s \"$1\" --init memt" % os.path.join(HERE, "..", "progdisk.py")
ATA = ["-drive", "file={dir}/root.img,format=raw,if=ide,index=0"]

MEMT = [
    "vesk: pid1 init", "memt: start",
    "memt: brk0=0x40080000", "memt: brk1=0x4008100a", "memt: brk shrink=0x4008000a",
    "memt: brk too high=0x4008000a",
    "memt: map1=0x400ef000", "memt: map2=0x400ee000", "memt: map big=0x4c500000",
    "memt: unmap=0", "memt: map3=0x400ed000", "memt: fixed=1",
    "memt: map huge=-12", "memt: map zero=-22", "memt: unmap segments=-22", "memt: unmap odd=-22",
    "memt: unmap wrap=-22", "memt: protect odd=-22", "memt: protect hole=-12", "memt: fixed segments=-22",
    "memt: fork child=40", "memt: parent kept=1",
    "memt: protect ro=0", "memt: read ro=1",
    # 128 + 14: the page fault's exit code
    "memt: store to ro exit=139",
    "memt: read into ro=-14", "memt: protect none=0", "memt: write from none=-14", "memt: protect rw=0",
    "memt: after rw=1", "memt: unmap a=0", "memt: write from unmapped=-14",
    # poll: 1 POLLIN, 4 POLLOUT, 0x10 POLLHUP, 0x20 POLLNVAL
    "memt: poll ready=2", "memt: revents empty read end=0", "memt: revents write end=4", "memt: revents fd -1=0",
    "memt: revents closed fd=32", "memt: poll 33=-22", "memt: poll bad array=-14",
    "memt: poll 50ms=0", "memt: poll endless=1", "memt: revents data=1",
    "memt: blocking read=4", "memt: poll after writers=1", "memt: revents hangup=16", "memt: read at end=0",
    "memt: aio poll submitted=1", "memt: aio poll not yet=0", "memt: aio poll done=1", "memt: aio poll result=1",
    "memt: poll console out=1",
    "memt: sleep until=0", "memt: slept until the time=1", "memt: sleep until the past=0",
    "memt: done", "vesk: sh exit=0", "kernel: done",
]

CASES = [
    dict(name="mem_calls", cmdline="vesk nokbd", files={"root.img": MEMDISK}, qemu=ATA, expect=MEMT,
         absent=["proc: bad entry", "KERNEL PANIC", "sys: ENOSYS"], last="kernel: done", status=21),
]
