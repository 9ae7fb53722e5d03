# The privilege boundary of processes and files from ring 3:
# tests/progs/grenzt.c runs as /bin/init of its own test disk; root forks
# children that drop to uid 1000 and attack.
import os

HERE = os.path.dirname(os.path.abspath(__file__))
DISK = "python3 %s \"$1\" --init grenzt" % os.path.join(HERE, "..", "progdisk.py")
ATA = ["-drive", "file={dir}/root.img,format=raw,if=ide,index=0"]

GRENZT = [
    "vesk: pid1 init", "grenzt: start",
    # A lock claims the access it guards: EBADF otherwise.
    "grenzt: write lock through read-only=-9", "grenzt: write lock through read-only, waiting=-9",
    "grenzt: read lock through write-only=-9", "grenzt: read lock through read-only=0",
    "grenzt: write lock through write-only=0",
    # Sixteen locks a process, then ENOLCK; they go when it ends.
    "grenzt: child locks taken=16", "grenzt: child next lock=-37", "grenzt: held by the child=1",
    "grenzt: child exit=0", "grenzt: after the child ended=2", "grenzt: its range taken again=16",
    # Sockets in flight in their own queues are collected, at close and at
    # exit; a user has sixteen descriptors in flight at most (ETOOMANYREFS).
    "grenzt: warm-up=0",
    "grenzt: user: first ring=0", "grenzt: user: second ring=0", "grenzt: user: pairs holding four=4",
    "grenzt: user: 17th in flight=-109", "grenzt: user: third ring=0", "grenzt: user exit=0",
    "grenzt: counts read=1", "grenzt: open-file entries kept=0", "grenzt: pipes kept=0", "grenzt: sockets kept=0", "grenzt: frames kept=0",
    # /proc's private files, the host's files, the log and the change ring.
    "grenzt: root: change records name it=1",
    "grenzt: user: /proc/1/maps=-13", "grenzt: user: /proc/1/cmdline=-13", "grenzt: user: /proc/1/fd=-13",
    "grenzt: user: /proc/1/fd/0=-13", "grenzt: user: /proc/hwid=-13", "grenzt: user: /proc/klog=-13",
    "grenzt: user: /dev/klog=-13",
    "grenzt: user: /proc/1/status read=1", "grenzt: user: /proc/1/status shows the directory=0",
    "grenzt: user: own maps=1", "grenzt: user: own fd=0",
    "grenzt: user: klog line=-1", "grenzt: user: klog write=26", "grenzt: user: flood refused=1",
    "grenzt: user: change records=1", "grenzt: user: change records name it=0", "grenzt: user exit=0",
    "grenzt: root: /proc/1/maps=0", "grenzt: root: /proc/hwid=0",
    "grenzt: root: user line at information level=1", "grenzt: root: user line is one line=1",
    # A map past the end of a memfd sealed against growing fails.
    "grenzt: memfd=1", "grenzt: memfd size=0", "grenzt: memfd seal=0", "grenzt: memfd map past the end=-1",
    "grenzt: memfd grow=-1", "grenzt: memfd map of its page=1", "grenzt: memfd byte=1",
    # A uid-1000 storm of crashing children with root's crashes before and in
    # the middle of it: root's two reports stay whole beside nothing of the
    # storm; the user's directory keeps its newest eight.
    "grenzt: user storm crashed=12", "grenzt: user exit=0", "grenzt: root reports whole=2",
    "grenzt: storm reports beside root's=0", "grenzt: user reports kept=8", "grenzt: user reports newest=8",
    "grenzt: root reports=2",
    "grenzt: done",
]

# The shares of task slots and asynchronous workers: tests/progs/anteilt.c
# as /bin/init of its own disk.
ANTEIL_DISK = "python3 %s \"$1\" --init anteilt" % os.path.join(HERE, "..", "progdisk.py")
ANTEIL = [
    "vesk: pid1 init", "anteilt: start",
    # A container's root makes twelve processes with itself, no more.
    "anteilt: box set=0", "anteilt: box root forks=11", "anteilt: box root refused=-11", "anteilt: box root exit=0",
    # So does a user; three users at once leave the host's root its slots.
    "anteilt: first user forks=11", "anteilt: user refused=-11", "anteilt: user refused=-11",
    "anteilt: user refused=-11", "anteilt: root forks=3", "anteilt: root child exit=7",
    "anteilt: root child exit=7", "anteilt: root child exit=7",
    "anteilt: user exit=0", "anteilt: user exit=0", "anteilt: user exit=0",
    # Four users' reads of empty pipes wait parked; root's requests run.
    "anteilt: user reads parked=4", "anteilt: root async open=1", "anteilt: root async read=16",
    "anteilt: root read the file=1",
    "anteilt: reader exit=0", "anteilt: reader exit=0", "anteilt: reader exit=0", "anteilt: reader exit=0",
    "anteilt: done",
]

# Every table a user fills: tests/progs/tafelt.c as /bin/init of its own
# disk. Per table: what three uid-1000 holders took in turn (the third runs
# with euid 0 for real uid 1000), the first one's refusal, and whether the
# host's root still got an entry.
TAFEL_DISK = "python3 %s \"$1\" --init tafelt" % os.path.join(HERE, "..", "progdisk.py")
TAFEL = [
    "vesk: pid1 init", "tafelt: start",
    "tafelt: open files user took=11 11 10 refused=-24 root gets one=1",
    "tafelt: pipes user took=4 0 0 refused=-23 root gets one=1",
    "tafelt: unix sockets user took=11 1 0 refused=-24 root gets one=1",
    "tafelt: internet sockets user took=6 0 0 refused=-23 root gets one=1",
    "tafelt: memory objects user took=6 0 0 refused=-23 root gets one=1",
    "tafelt: pty pairs user took=2 0 0 refused=-23 root gets one=1",
    "tafelt: async requests user took=16 16 0 refused=-11 root gets one=1",
    "tafelt: record locks user took=16 16 0 refused=-37 root gets one=1",
    "tafelt: bus services user took=16 0 0 refused=-1 root gets one=1",
    "tafelt: bus subscriptions user took=32 0 0 refused=-1 root gets one=1",
    "tafelt: bus segments user took=16 0 0 refused=-1 root gets one=1",
    "tafelt: bus segment pages user took=2 0 0 refused=-1 root gets one=1",
    "tafelt: task slots user took=11 0 0 refused=-11 root gets one=1",
    "tafelt: done",
]

CASES = [
    dict(name="grenz_tables", cmdline="nic nip=10.0.2.15/24 ngw=10.0.2.2 vesk nokbd vfs", files={"root.img": TAFEL_DISK},
         qemu=ATA + ["-nic", "none", "-netdev", "user,id=n0", "-device", "e1000,netdev=n0,addr=3"], expect=TAFEL,
         absent=["KERNEL PANIC", "panic:", "tafelt: holders failed"], last="kernel: done", status=21, timeout=400),
    dict(name="grenz_shares", cmdline="vesk nokbd vfs", files={"root.img": ANTEIL_DISK}, qemu=ATA, expect=ANTEIL,
         absent=["KERNEL PANIC", "panic:"], last="kernel: done", status=21, timeout=400),
    dict(name="grenz_ring3", cmdline="vesk nokbd vfs", files={"root.img": DISK}, qemu=ATA, expect=GRENZT,
         absent=["KERNEL PANIC", "panic:", "sys: ENOSYS"], last="kernel: done", status=21),
]

# Memory is a table a user fills too: tests/progs/reservet.c as /bin/init
# with the killer off, so a uid-1000 fill stays. Its fork's copies stop at
# the frame reserve (-ENOMEM), its maps stop there (-ENOMEM), and root then
# forks, execs (exit 42: 1 MiB mapped, written and read back) and maps.
RESERVE_DISK = "python3 %s \"$1\" --init reservet" % os.path.join(HERE, "..", "progdisk.py")
RESERVE = [
    "vesk: pid1 init", "reservet: start", "reservet: warm-up=3",
    "reservet: user learns its line=-12", "reservet: user fork=-12", "reservet: user fills to its line=1",
    "reservet: user refused=-12", "reservet: user filled=1",
    "reservet: root fork=1", "reservet: root exec, map and write=42", "reservet: root map=1",
    "reservet: user exit=0", "reservet: frames back=1", "reservet: done",
]
# tests/progs/oomt.c as /bin/init: root's daemon holds an eighth of memory,
# a uid-1001 idle process a tenth; a uid-1000 holder's six memory objects
# hold half, mapped by nobody, and eleven uid-1000 mappers map until refused.
# The killer ends the holder (137), never the daemon nor 1001's process, which
# read back all they wrote (0); with the mappers ended and none reaped, root
# maps 8 MiB within a second. Then uid-1000 fillers hold memory down to just
# above the frame reserve three times, and each time root's work needs more
# than root's part of the reserve: root's fork of a 2 MiB process, its exec
# of a 2 MiB program (42) and its stack grown past its part (42) each get
# their frames once the killer has ended a filler.
OOM_DISK = "python3 %s \"$1\" --init oomt --bin oombig=/bin/oombig" % os.path.join(HERE, "..", "progdisk.py")
OOM = [
    "vesk: pid1 init", "oomt: start", "oomt: daemon ready=1", "oomt: idle ready=1", "oomt: holder objects=6",
    "re:.*oom: kill pid=[0-9]+  pages=[0-9]+  frei=[0-9]+",
    "oomt: root maps 8 MiB within a second, the mappers unreaped=1",
    "oomt: holder=137", "oomt: mappers ended=11", "oomt: root maps after the fill=1", "oomt: daemon=0", "oomt: idle=0",
    "oomt: user fills to the line=1", "oomt: root forks a 2 MiB process=1",
    "oomt: user fills to the line=1", "oomt: root execs a 2 MiB program=42",
    "oomt: user fills to the line=1", "oomt: root's stack grows past its part=42",
    "oomt: fillers the killer ended=3",
    "oomt: done",
]
CASES += [
    dict(name="grenz_memory_reserve", cmdline="vesk nokbd nooom", files={"root.img": RESERVE_DISK},
         qemu=ATA + ["-m", "128M"], expect=RESERVE, absent=["KERNEL PANIC", "panic:"], last="kernel: done", status=21),
    dict(name="grenz_memory_oom", cmdline="vesk nokbd", files={"root.img": OOM_DISK}, qemu=ATA + ["-m", "192M"],
         expect=OOM, absent=["KERNEL PANIC", "panic:"], last="kernel: done", status=21),
    dict(name="grenz_memory_oom_512", cmdline="vesk nokbd", files={"root.img": OOM_DISK}, qemu=ATA + ["-m", "512M"],
         expect=OOM, absent=["KERNEL PANIC", "panic:"], last="kernel: done", status=21),
]
# The same on two CPUs.
CASES += [dict(c, name=c["name"] + "_smp2", qemu=c["qemu"] + ["-smp", "2"]) for c in CASES[-2:]]
