# Containers from ring 3: tests/progs/ctrt.c runs as /bin/init of its own
# test disk, makes a container rooted at /box with a limit of 128 pages and
# sends a child into it; the kernel's container report follows the program.
# The container's root tries to make a set-uid-root program that a host
# process of uid 1000 then runs.
import os

HERE = os.path.dirname(os.path.abspath(__file__))
CTRDISK = "python3 %s \"$1\" --init ctrt" % os.path.join(HERE, "..", "progdisk.py")
ATA = ["-drive", "file={dir}/root.img,format=raw,if=ide,index=0"]

# /geheim says "aussen", /box/geheim "innen"; /box/esc links to "/geheim",
# /box/sub/up to "../../../geheim". A program run in a child reports its
# exit code, or 100 plus the error number of its execve.
CTRT = [
    "vesk: pid1 init", "ctrt: start",
    "ctrt: outside, absolute link=aussen",
    # /bin/args ends with its argument count.
    "args: argv[1]=/box/skript", "ctrt: outside, script=2",
    "ctrt: new=1", "ctrt: enter without root=-22", "ctrt: root=0",
    # Moving the root out and loosening the limit are refused escapes.
    "ctrt: root outside=-1", "ctrt: limit=0", "ctrt: looser limit=-1", "ctrt: share=0",
    # The child inside: a member reads only its own container and creates none.
    "ctrt: kind enter=0", "ctrt: kind own=1", "ctrt: kind other container=-1", "ctrt: kind create=-1",
    # Every path, link targets included, stays below the root.
    "ctrt: kind geheim=innen", "ctrt: kind absolute link=innen", "ctrt: kind dotdot link=innen",
    "ctrt: kind dotdot path=innen", "ctrt: kind symlink=0", "ctrt: kind own link=innen",
    # Its root's own program made set-uid root keeps no set-id bit.
    "ctrt: kind chown of its program=0", "ctrt: kind set-uid bit=0", "ctrt: kind set-id bits kept=0",
    # Nor does a program it creates with mode 06755.
    "ctrt: kind create with set-id bits=1", "ctrt: kind created set-id bits=0",
    # The interpreters of /box/skript ("#!/bin/args") and of /box/dyn (a copy
    # of /bin/dyn, PT_INTERP /lib/ld.so) exist only outside: 100 + ENOENT.
    "ctrt: kind script with an outside interpreter=102", "ctrt: kind program with an outside interpreter=102",
    "ctrt: kind chdir up=0", "ctrt: kind cwd=/",
    # Its own child is in view, the first process is not there at all.
    "ctrt: kind signal own child=0", "ctrt: kind own child exit=7", "ctrt: kind signal pid 1=-3",
    # 64 pages are charged; a map past the limit fails and charges no page,
    # only the page table it took in a new region, which the space keeps.
    "ctrt: kind map 64=1", "ctrt: kind charged=64", "ctrt: kind map past the limit=-12",
    "ctrt: kind charged after refusal=65", "ctrt: kind refusals=1",
    "ctrt: members=1", "ctrt: destroy while used=-16", "ctrt: child exit=0",
    # Every page the member mapped is given back when it ends.
    "ctrt: members after=0", "ctrt: charged after=0", "ctrt: peak=1",
    "ctrt: link made inside=aussen",
    # A uid-1000 process of the host runs it as itself; the host root's own
    # set-uid program in the same tree still raises it.
    "ctrt: container root's program as uid 1000 euid=1000", "ctrt: container root's program=0",
    "ctrt: host root's program as uid 1000 euid=0", "ctrt: host root's program=0",
    # The host root's copy over the program the container's root created
    # keeps the mode it was created with, which has no set-id bit.
    "ctrt: program it created as uid 1000 euid=1000", "ctrt: program it created=0",
    "ctrt: second=2", "ctrt: destroy=0", "ctrt: count=1", "ctrt: created=2", "ctrt: destroyed=1",
    "ctrt: done", "vesk: sh exit=0",
    "ctr: count=1", "ctr: created=2", "ctr: destroyed=1",
    # The new root, the looser limit and the signal to an unseen process.
    "ctr: escapes=3",
    "re:ctr\\[1\\] lim=128 use=0 peak=128 deny=1 cpu=50 ticks=[0-9]+ procs=0",
    "kernel: done",
]

CASES = [
    dict(name="ctr_ring3", cmdline="vesk nokbd", files={"root.img": CTRDISK}, qemu=ATA, expect=CTRT,
         absent=["KERNEL PANIC", "panic:", "ctr[2]"], last="kernel: done", status=21),
]
