# The information calls and the root launch's closing report. tests/progs/infot.c
# runs as /bin/init and asks 1002 (system information), 1003 (a task slot's
# status), 1004 (the plain kill), 1101 (terminal figures), 1102 (signal
# information), 1314 (the last Super chord, typed through QMP when the program
# asks), 1703 (keyboard layout), 1752 (the battery's texts, from the test
# firmware's SSDT) and 1970 (frame-codec counters). What it prints is held
# against what it did itself, against /proc/stat, against the kernel's own
# lines and, for the date and time, against the host's clock read when the
# line arrives.
import calendar
import os
import re
import subprocess
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.environ.get("VESK_BUILD_DIR") or os.path.join(HERE, "..", "..", "..", "build")
INFODISK = "python3 %s \"$1\" --init infot" % os.path.join(HERE, "..", "progdisk.py")
ATA = ["-drive", "file={dir}/root.img,format=raw,if=ide,index=0"]
BATT = ["-acpitable", "file={build}/asl/batt.aml"]
STOPPED = 7  # task_state of a stopped task
RUNNING, ZOMBIE, KIND_BOOT, KIND_PROCESS = 2, 5, 0, 3
MODEL = "M123456789012345678901234567890123456789012345678901234567890123456789"[:63]
E = "infot: "

INFOT = [
    "vesk: ata0 sectors=8192", "vesk: pid1 init", E + "start",
    # the root window is the whole ATA master; /proc/version's number
    E + "blocks=8192", E + "version=6", E + "block size=512", E + "frames below total=1",
    "re:infot: inodes=[1-9][0-9]*",
    E + "wrote=4096", E + "used inodes more=1", E + "free blocks fewer=1", E + "used inodes after unlink=0",
    E + "syscalls between=1",
    E + "live with child=1", E + "proc forks more=1", E + "child exit=5", E + "live after wait=0",
    # a program started by selector is a process, not a fork
    E + "proc forks after spawn=1",
    E + "tz=0", E + "unknown selector=-22",
    "re:infot: date=\\d{4} \\d{1,2} \\d{1,2} \\d{1,2} \\d{1,2} \\d{1,2}",
    E + "pstat own slot=1", E + "pstat own state=%d" % RUNNING, E + "pstat parent is getppid=1",
    E + "pstat own kind=%d" % KIND_PROCESS, E + "pstat own pages=1", E + "pstat field 12=-22",
    E + "pstat slot 32=-22", E + "pstat own pid=1", E + "pstat boot task kind=%d" % KIND_BOOT,
    E + "kill_pid kernel task=-1", E + "kill_pid no such pid=-3",
    E + "pstat child parent=1", E + "kill_pid child=0", E + "pstat killed state=%d" % ZOMBIE,
    E + "pstat killed code=42", E + "kill_pid zombie=-3", E + "killed child exit=42", E + "pstat reaped pid=0",
    E + "pstat faulted faults=1", E + "faulted child exit=139", E + "kill_pid as user=-1",
    E + "tty count=1", E + "tty lflag=1", E + "tty pgrp=1", E + "tty rows=1", E + "tty cols=1",
    E + "tty rows set=33", E + "tty cols set=111", E + "tty echo flipped=8", E + "tty waiting=0",
    E + "tty signals=0", E + "tty 7=-22",
    E + "battery text 0=63 " + MODEL, E + "battery text 1=2 42", E + "battery text 2=4 LION",
    E + "battery text 3=8 Zandoria", E + "battery text short room=-22", E + "battery text 4=-22",
    E + "battery text bad buffer=-14",
    E + "codec reset=0", E + "codec 3 1 7 1280 720 66 0", E + "codec item 7=-22", E + "codec op 5=-22",
    E + "codec frames after reset=0",
    E + "blocked=1", E + "pending=1", E + "pending by pid=1", E + "posted more=1",
    E + "handler ran=12", E + "last taken=12", E + "own handlers more=1", E + "handlers more=1",
    E + "taken more=1",
    E + "stopped now=1", E + "child state stopped=%d" % STOPPED, E + "stops more=1",
    "re:infot: child ran ticks=\\d+", E + "stopped after cont=0",
    # stop, continue and terminate: three default actions
    E + "defaults more=3", E + "terminal signals=0",
    E + "no such pid=-3", E + "selector 15=-22", E + "selector 23=-22", E + "pending after ignore=0",
    E + "chords before=0", E + "press super+e", "hk: super+*",
    E + "chords=1", E + "chord key=101", E + "chord before now=1", E + "super held=0",
    E + "press super", "hk: super allein", E + "chords after super=1", E + "super alone key=0", E + "hotkey 4=-22",
    E + "layouts=2", E + "layout=0", E + "set german=0", E + "layout now=1", E + "set 2=-22",
    E + "layout kept=1", E + "set us=0", E + "switches more=2", E + "kbd 4=-22",
    "re:infot: forks=\\d+", "re:infot: syscalls=\\d+", E + "done",
    "re:vesk: kstack deepest=\\d+ of 65536", "vesk: sh exit=0",
    "re:vesk: frames_free=\\d+ of \\d+", "re:blk: treffer=\\d+  fehl=\\d+  zuege=\\d+  befehle=\\d+",
    # the closing report in its order
    "re:k14: mounts=3 lookups=\\d+ crossings=\\d+ ops=\\d+ indirect=\\d+",
    "re:vesk: syscalls=\\d+ forks=\\d+ execves=0 pipes=0 maps=\\d+ opens=\\d+",
    "re:vesk: stackgrow=\\d+ shebangs=0 ftype=0 magisch=0 endung=0",
    # one child became uid 1000 and was refused the plain kill of init
    "re:k13: ofsver=3 checks=\\d+ denied=1 setids=1 chmods=0 chowns=0 suidexec=0 orphans=0 zombies=0 init=1",
    "re:mu: walks=[1-9]\\d* walkdeny=0 grphits=0 suppset=0 nodechk=0",
    "re:netmon: on=1 lookup=0 .*",
    "kernel: done",
]


def num(lines, pattern):
    for l in lines:
        m = re.fullmatch(pattern, l)
        if m:
            return [int(g) for g in m.groups()]
    return None


def clock_driver(s):
    """Holds the program's date against the host's clock, and types the chord."""
    errors = []
    if not s.wait_line("re:infot: date=.*", timeout=150):
        return ["no date line"]
    host = time.time()
    got = num(s.lines(), r"infot: date=(\d+) (\d+) (\d+) (\d+) (\d+) (\d+)")
    guest = calendar.timegm(tuple(got) + (0, 0, 0))
    if abs(guest - host) > 5:
        errors.append("guest date %r is %d s from the host's" % (got, guest - host))
    if not s.wait_line("infot: press super+e", timeout=120):
        return errors + ["no request for the chord"]
    s.keys("meta_l-e")
    if not s.wait_line("infot: press super", timeout=120):
        return errors + ["no request for Super alone"]
    s.keys("meta_l")
    return errors


def counters_moved(d):
    """The closing report's counters cover what the program did."""
    lines = open(os.path.join(d, "serial.log"), "rb").read().decode(errors="replace").split("\n")
    errors = []
    seen = num(lines, r"infot: syscalls=(\d+)")
    forks = num(lines, r"infot: forks=(\d+)")
    total = num(lines, r"vesk: syscalls=(\d+) forks=(\d+) execves=\d+ pipes=\d+ maps=(\d+) opens=\d+")
    if seen is None or total is None or forks is None:
        return ["report lines missing"]
    # The program's last count comes before its own last calls (write, exit).
    if not seen[0] < total[0]:
        errors.append("syscalls %d in the report, %d seen by the program" % (total[0], seen[0]))
    # /proc/stat and the report count the same forks; the program made two
    # and the ring-3 stages before it theirs
    if total[1] != forks[0] or total[1] < 2:
        errors.append("forks=%d in the report, %d in /proc/stat" % (total[1], forks[0]))
    if total[2] < 3:
        errors.append("maps=%d, the program mapped three pages" % total[2])
    return errors


def hog_file(d):
    """The writing hog's file on the image, read by the project's checker."""
    img = os.path.join(d, "root.img")
    ck = subprocess.run([os.path.join(BUILD, "ofsck"), img], capture_output=True, text=True)
    errors = [] if ck.returncode == 0 else ["ofsck: " + ck.stdout + ck.stderr]
    cat = subprocess.run([os.path.join(BUILD, "ofsck"), img, "--cat", "/oom-datei.txt"], capture_output=True)
    if cat.stdout != b"A" * 64:
        errors.append("/oom-datei.txt holds %r" % cat.stdout[:80])
    return errors


CASES = [
    dict(name="info_calls", cmdline="vesk vfs", files={"root.img": INFODISK}, qemu=ATA + BATT,
         expect=INFOT, driver=clock_driver, after=counters_moved,
         absent=["panic:", "user fault: pid=1 "], last="kernel: done", status=21, timeout=200),
    # The writing hog names its file from its stack; with the root disk
    # mounted it writes 64 bytes before it eats memory, and the file is on
    # the image afterwards.
    dict(name="info_hogwrite_file", cmdline="nosched noproc hogwrite", files={"root.img": INFODISK}, qemu=ATA,
         expect=["speicherdruck: start", "speicherdruck: fs=1", "hogwrite: start #1", "hogwrite: wrote=64",
                 "re:speicherdruck: code=(0|137)", "speicherdruck: lebt=1", "kernel: done"],
         after=hog_file, absent=["panic:"], status=21),
    # Without a disk the hog has nowhere to write: no line about it.
    dict(name="info_hogwrite_nodisk", cmdline="nosched noproc hogwrite",
         expect=["speicherdruck: start", "hogwrite: start #1", "re:speicherdruck: code=(0|137)", "kernel: done"],
         absent=["panic:", "hogwrite: wrote=", "speicherdruck: fs="], status=21),
]
