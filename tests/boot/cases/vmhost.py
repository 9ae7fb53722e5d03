# Virtual machines are the host's to grant, from ring 3 (tests/progs/vmt.c as
# /bin/init of its own test disk): a user holds one VM at a time, the host's
# root more, nobody inside a container any; a user's spinning guest costs
# the user's time slices, so root's 10 ms sleeps keep their time on the one
# processor; two processors making VMs at once lose no frame; and a guest
# runs after a suspend to RAM without touching physical page 0.
import os

import holdmeter

HERE = os.path.dirname(os.path.abspath(__file__))
SVM = ["-cpu", "max,+svm,+npt"]
ATA = ["-drive", "file={dir}/root.img,format=raw,if=ide,index=0"]
S3_ON = ["-M", "pc", "-global", "PIIX4_PM.disable_s3=0"]
BAD = ["KERNEL PANIC", "panic:", "sys: ENOSYS"]


def disk(prog):
    return "python3 %s \"$1\" --init %s" % (os.path.join(HERE, "..", "progdisk.py"), prog)


SHARE = [
    "vmt: start",
    # One VM for the user; a second, from the same or another of its processes, is refused (E_FULL).
    "vmt: user first=1", "vmt: user second=-5", "vmt: user sibling=-5", "vmt: user run=2",
    "vmt: user destroy=0", "vmt: user again=1", "vmt: user exit=0",
    "vmt: root holds=3",
    # Inside a container nobody makes one, root of the container included (EPERM).
    "vmt: container=1", "vmt: member root=-1", "vmt: member user=-1", "vmt: member exit=0",
    "vmt: guest spinning=1", "re:vmt: worst sleep ms=[0-9]+", "vmt: sleeps on time=1",
    "vmt: spinner killed=1", "vmt: after it=1", "vmt: done",
]

# While asleep, a copy of physical page 0; after the guests ran, the part a
# host save area would cover (EFER at 0x4d0, CR4 to RAX at 0x548-0x5ff) must
# be what it was.
WATCHED = (0x4D0, 0x600)


def wake_and_compare(s):
    s.qmp("query-status")
    if not s.wait_line("re:s3: schlafe zyklus=\\d+", timeout=200):
        return ["no sleep began"]
    if not s.wait_event("SUSPEND", timeout=30):
        return ["no SUSPEND event"]
    asleep, done = os.path.join(s.dir, "page0-asleep.bin"), os.path.join(s.dir, "page0-done.bin")
    s.qmp("pmemsave", val=0, size=4096, filename=asleep)
    s.qmp("system_wakeup")
    if not s.wait_event("WAKEUP", timeout=30):
        return ["no WAKEUP event"]
    if not s.wait_line("vmt: done", timeout=120):
        return ["the guests after the wake did not end"]
    s.qmp("pmemsave", val=0, size=4096, filename=done)
    a, b = open(asleep, "rb").read(), open(done, "rb").read()
    lo, hi = WATCHED
    changed = [hex(i) for i in range(lo, hi, 8) if a[i:i + 8] != b[i:i + 8]]
    return ["physical page 0 written at " + " ".join(changed)] if changed else []


CASES = [
    holdmeter.bounded(dict(name="vmhost_share", cmdline="vesk nokbd vfs hv",
                           qemu=SVM + ATA + ["-smp", "1"] + holdmeter.ICOUNT, files={"root.img": disk("vmt")},
                           expect=SHARE, absent=BAD, last="kernel: done", status=21, timeout=300)),
    dict(name="vmhost_race", cmdline="vesk nokbd vfs hv argonbench", qemu=SVM + ATA + ["-smp", "2"],
         files={"root.img": disk("vmtrace")},
         expect=["vmt: start", "vmt: warm-up=0", "vmt: first churn=0", "vmt: second churn=0", "vmt: frames read=1",
                 "vmt: frames kept=0", "vmt: done"],
         absent=BAD, last="kernel: done", status=21, timeout=300),
    # Without SMAP: the sleep itself reads a low page as the user's under it.
    dict(name="vmhost_after_wake", cmdline="vesk nokbd vfs hv", qemu=["-cpu", "max,+svm,+npt,-smap"] + S3_ON + ATA + ["-smp", "1"],
         files={"root.img": disk("vmts3")}, driver=wake_and_compare,
         expect=["vmt: start", "vmt: before the sleep=2", "re:s3: wach zyklus=\\d+ woke=1 stufe=4",
                 "vmt: suspend=0", "vmt: after the wake=2", "vmt: and again=2", "vmt: done"],
         absent=BAD, last="kernel: done", status=21, timeout=300),
]
