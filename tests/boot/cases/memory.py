# The memory stage: memory map, frame bitmap, identity-map growth, heap and
# the two self-tests, at several memory sizes. Map figures (entries, usable
# KiB, top) are what QEMU's e820 map gives; free-frame counts depend on the
# kernel's size and are matched by their range.
HEX = "0x[0-9a-f]+"
FRAME = "0x[0-9a-f]+000"
SELFTESTS = [
    "re:heap: 0x[0-9a-f]+000  size=262144",
    # The freed frame b comes back as "again b".
    "re:frame test: a=%s  b=(%s)  c=%s  again b=\\1  free=[0-9]+" % (FRAME, FRAME, FRAME),
    "frame test: ok",
    "re:heap test: p1=0x[0-9a-f]+010  p2=(0x[0-9a-f]+040)  p3=0x[0-9a-f]+0c0  reuse=\\1"
    "  blocks=4  1M refused=1",
    "heap test: ok",
]


def case(name, mem, mmap, frames, bitmap):
    return dict(name=name, cmdline="", qemu=["-m", mem],
                expect=["re:kernel end: %s" % FRAME, mmap, frames, bitmap] + SELFTESTS + ["kernel: done"],
                absent=["FAILED"], last="kernel: done", status=21)


CASES = [
    case("mem_128m", "128M",
         "mmap: 7 entries, 130559 KiB usable, top=0x7fe0000",
         "re:frames: 131072 covered, [0-9]{5} free",
         "mem: bitmap=16384 octets  mapped=1 GiB  of 1 GiB"),
    case("mem_512m", "512M",
         "mmap: 7 entries, 523775 KiB usable, top=0x1ffe0000",
         "re:frames: 131072 covered, 1[0-9]{5} free",
         "mem: bitmap=16384 octets  mapped=1 GiB  of 1 GiB"),
    # Above 512 MiB the bitmap moves into frames; the 8,192 frames under the
    # device windows stay used, which keeps the count below 253,920.
    case("mem_1g", "1G",
         "mmap: 7 entries, 1048063 KiB usable, top=0x3ffe0000",
         "re:frames: 262112 covered, 25[0-3][0-9]{3} free",
         "mem: bitmap=32764 octets  mapped=1 GiB  of 1 GiB"),
    # RAM above 4 GiB: the identity map grows to 6 GiB (the PCI hole from
    # 3 to 4 GiB included) and the bitmap covers it all.
    case("mem_5g", "5G",
         "mmap: 8 entries, 5242367 KiB usable, top=0x180000000",
         "re:frames: 1572864 covered, 1[23][0-9]{5} free",
         "mem: bitmap=196608 octets  mapped=6 GiB  of 6 GiB"),
    dict(name="memstress_5g", cmdline="memstress nosched noproc noring3", qemu=["-m", "5G"],
         expect=["re:memstress: want=200000 got=200000 high=0x[0-9a-f]+ before=([0-9]+) low=[0-9]+ after=\\1 bad=0 seen=200000 ok=1",
                 "re:memprobe: at=0x17ffff000 ok=1", "kernel: done"], status=21),
]

# Memory pressure: ring-3 hogs map and touch memory until the kernel refuses
# (a refused mapping ends a hog with 0, the out-of-memory handler's kill
# with 137). The kernel lives on and every frame the hogs took comes back.
import os
import re


def frames_back(workdir):
    log = open(os.path.join(workdir, "serial.log"), errors="replace").read()
    before = re.findall(r"^speicherdruck: frei=(\d+)$", log, re.M)
    after = re.findall(r"^speicherdruck: nach=(\d+)$", log, re.M)
    if len(before) != 1 or before != after:
        return ["frames before %r, after %r" % (before, after)]
    return []


def oom_story(workdir):
    """The killer's figures agree with what the hogs show: one line per
    kill, a sync before each, at least one hog of the three killed (the
    kill always falls on one of them), the lone writing hog killed without
    its failure line, and an end line for each hog that ended by itself."""
    log = open(os.path.join(workdir, "serial.log"), errors="replace").read()
    errors = []
    # A hog preempted in the middle of its line may stand in front of it.
    kills = re.findall(r"oom: kill pid=(\d+)  pages=(\d+)  frei=(\d+)$", log, re.M)
    word = lambda k: int((re.findall(r"^speicherdruck: %s=(\d+)$" % k, log, re.M) or ["-1"])[0])
    if len(kills) < 2 or word("kills") != len(kills) or word("syncs") != len(kills):
        errors.append("kill lines %d, kills=%d, syncs=%d" % (len(kills), word("kills"), word("syncs")))
    for pid, pages, frei in kills:
        # Only a ring-3 process with pages is a victim.
        if int(pid) < 2 or int(pages) == 0:
            errors.append("kill of pid %s with %s pages at %s free frames" % (pid, pages, frei))
    codes = re.findall(r"^speicherdruck: code=(.*)$", log, re.M)
    if len(codes) != 2:
        return errors + ["code lines %r" % codes]
    three = codes[0].split(" ")
    if "137" not in three or any(c not in ("0", "137") for c in three):
        errors.append("three hogs ended %r" % three)
    # A hog that ended by itself printed its end line (one may still be
    # killed between that line and its exit: it was eligible until then).
    if len(re.findall(r"hog: ende", log)) < three.count("0"):
        errors.append("%d end lines for %r" % (len(re.findall(r"hog: ende", log)), three))
    if codes[1] != "137" or "hogwrite: fail=" in log:
        errors.append("writing hog ended %r" % codes[1])
    return errors


PRESSURE = "nosched noproc "
FIGURES = ["re:speicherdruck: res=[0-9]+", "re:speicherdruck: hits=[0-9]+", "re:speicherdruck: kills=[0-9]+",
           "re:speicherdruck: syncs=[0-9]+", "speicherdruck: lebt=1", "kernel: done"]
CASES += [
    dict(name="speicherdruck_hogs", cmdline=PRESSURE + "memhogn hogwrite",
         after=lambda w: frames_back(w) + oom_story(w),
         # The three hogs print at the same time, so their start lines can
         # run into each other: only the kernel's lines are checked.
         expect=["speicherdruck: start", "re:speicherdruck: frei=[0-9]+",
                 "re:.*oom: kill pid=[0-9]+  pages=[0-9]+  frei=[0-9]+",
                 "re:speicherdruck: code=(0|137) (0|137) (0|137)$", "hogwrite: start #1",
                 "re:.*oom: kill pid=[0-9]+  pages=[0-9]+  frei=[0-9]+",
                 "speicherdruck: code=137",
                 "re:speicherdruck: nach=[0-9]+"] + FIGURES,
         absent=["panic:", "user fault:"], status=21),
    dict(name="speicherdruck_nooom", cmdline=PRESSURE + "memhog nooom noreserve", after=frames_back,
         expect=["speicherdruck: start", "hog: start #1", "re:speicherdruck: code=0$", "speicherdruck: res=0",
                 "re:speicherdruck: hits=[0-9]+", "speicherdruck: kills=0", "speicherdruck: syncs=0",
                 "speicherdruck: lebt=1", "kernel: done"],
         absent=["oom: kill", "panic:"], status=21),
    dict(name="speicherdruck_desk", cmdline=PRESSURE + "memhog desk",
         expect=["kernel: done"], absent=["speicherdruck", "hog: start"], status=21),
]

# RAM above the first GiB used by ring 3: tests/progs/himem.c runs as
# /bin/init; a uid-1000 child maps, dirties, unmaps and maps again, forks
# with copies and ends. User frames come from above the first GiB first, and
# the firmware tables lie near the top of RAM, so the kernel reaches both
# only through the direct map that every space shares.
HIMEMDISK = "python3 %s \"$1\" --init himem" % os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                                           "progdisk.py")
HIMEM = ["vesk: pid1 init", "himem: start", "himem: more than 1 GiB=1", "himem: warm-up=3",
         "himem: user dirty pages=0", "himem: user wrong pages=0", "himem: fork child=40", "himem: parent kept=1",
         "himem: user child=0", "himem: frames back=1", "himem: done", "vesk: sh exit=0", "kernel: done"]
CASES += [
    dict(name="himem_" + size.lower(), cmdline="vesk nokbd", files={"root.img": HIMEMDISK},
         qemu=["-m", size, "-drive", "file={dir}/root.img,format=raw,if=ide,index=0"], expect=HIMEM,
         absent=["panic:", "KERNEL PANIC"], last="kernel: done", status=21)
    for size in ("2G", "5G")
]
# Four CPUs: every one reaches those frames through the shared direct map,
# whichever space it runs.
CASES += [dict(CASES[-1], name="himem_5g_smp4", qemu=CASES[-1]["qemu"] + ["-smp", "4"])]
