# Hibernation over two runs on one IDE disk carrying a GPT: the first run arms
# the survivor processes and writes the image into the free space below the
# backup table, the host reads it out of the disk file with tools/hibread.py,
# the second run restores it and the rebuilt processes count on. Broken
# images (a byte flipped by the host, another amount of memory) and the words
# that switch the check and the rebuild off are refused as quoted; every
# restore attempt consumes the image, and sgdisk finds the GPT intact.
import importlib.util
import os
import re
import subprocess

import reboot

HERE = os.path.dirname(os.path.abspath(__file__))
READER = os.path.join(HERE, "..", "..", "..", "tools", "hibread.py")

# The root is the test disk as a boot module (a RAM disk), so the IDE disk
# holds no file system and no root window; "initsh" asks for a /bin/sh the
# root lacks, so no first program runs beside the test.
DISK = {"hd.img": "truncate -s 8M \"$1\" && sgdisk -o -n 1:2048:+4M -t 1:8300 \"$1\" >/dev/null",
        "root.img": "python3 %s \"$1\"" % os.path.join(HERE, "..", "progdisk.py")}
ROOT = "vesk modfs initsh nokbd "


def disk_with(script):
    return dict(DISK, **{"hd.img": "truncate -s 8M \"$1\" && " + script})


def untouched(d):
    """No byte of a disk that offers no image area was written."""
    data = open(os.path.join(d, "hd.img"), "rb").read()
    want = open(os.path.join(d, "hd.orig"), "rb").read()
    return [] if data == want else ["the kernel wrote to a disk without an image area"]


def qemu(mem="256M"):
    return ["-M", "pc", "-m", mem, "-smp", "1", "-drive", "file={dir}/hd.img,format=raw,if=ide,index=0",
            "-initrd", "{dir}/root.img"]


def reader(*args):
    def step(d):
        r = subprocess.run(["python3", READER, os.path.join(d, "hd.img")] + list(args),
                           capture_output=True, text=True)
        return [] if r.returncode == 0 else ["hibread %s: %s%s" % (" ".join(args), r.stdout, r.stderr)]
    return step


def gpt_intact(d):
    r = subprocess.run(["sgdisk", "-v", os.path.join(d, "hd.img")], capture_output=True, text=True)
    return [] if "No problems found" in r.stdout else ["sgdisk -v: " + r.stdout + r.stderr]


def flip(d):
    """One byte of the image's register block, inverted by the host."""
    sys_path = os.path.join(d, "hd.img")
    spec = importlib.util.spec_from_file_location("hibread", READER)
    hr = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(hr)
    base = hr.area_base(hr.Disk(sys_path))
    with open(sys_path, "r+b") as f:
        f.seek((base + 1) * 512 + 0x10)
        b = f.read(1)
        f.seek((base + 1) * 512 + 0x10)
        f.write(bytes([b[0] ^ 0xFF]))
    return []


def run(cmdline, mem, expect, anywhere=(), absent=()):
    """Boots the kernel again on the run dir's disk and checks the log."""
    return reboot.again(ROOT + cmdline, qemu(mem), expect, absent=list(absent) + ["panic: "], anywhere=anywhere,
                        log_name="run2-%s.log" % mem)


chain = reboot.chain


ARM = [
    "wach: == arm zyklus 1",
    r"re:wach: prozesse n=3 pids=\d+,\d+,\d+",
    r"re:wach: vorher  runden=[1-9]\d* summe=[1-9]\d*",
    "schlaf: == arm zyklus1",
    r"re:schlaf: frei0=\d+",
    "schlaf: prozesse n=2",
    "schlaf: rechnung s=55 schritt=11",
    r"re:schlaf: fbsum=0x[0-9a-f]+",
    r"re:schlaf: gesichert rahmen=[1-9]\d* regs=1 fpu=1 fpuwhy=ok fpugroe=\d+ geraete=1 sum=0x[0-9a-f]+ pids=2",
    r"re:schlaf: nachlese sum=(0x[0-9a-f]+) soll=\1",
    "schlaf: abbild steht",
    "schlaf: gast wird beendet",
]
ARM_SAVED = [r"re:wach: sich\.  pid=\d+ st=\d+ prog=65 seiten=\d+"] * 3 + \
            [r"re:wach: sich\.  pid=\d+ st=\d+ prog=64 seiten=\d+"] * 2

RESTORED = [
    "schlaf: == pruef",
    r"re:schlaf: start - abbild=1 why=ok hw=(0x[0-9a-f]+) hwimg=\1 rahmen=(\d+) zurueck=\2 cnt=2013 pat=0xf3f3 "
    r"bloecke=16384 basis=14303 sum=(0x[0-9a-f]+) soll=\3",
    r"re:schlaf: gleich cnt=2013 pat=0xf3f3 regs=1 fpu=1 geraete=1 rahmen=[1-9]\d*",
    r"re:schlaf: rechnung s=(\d+) schritt=\d+ soll=\1",
    "schlaf: weitergerechnet=1",
    r"re:schlaf: rahmen gleich frei=\d+ wach=[1-9]\d* frei1=\d+ soll=\d+",
]
RESUMED = [
    "wach: == pruef",
    r"re:wach: zurueck aufgaben=5 kstapel=85 seiten=[1-9]\d* tafeln=[1-9]\d* why=ok",
    r"re:wach: weiter  vorher=\d+ nachher=\d+ summe=\d+ soll=\d+",
    "wach: weiterlauf=3 gelaufen=3 prozesse=3 alle=1",
]


def masked_signature(d):
    """The report's image signature is this machine's XOR the kernel's mask."""
    text = open(os.path.join(d, "run2-256M.log"), errors="replace").read()
    m = re.search(r"schlaf: start - abbild=0 why=Hardware anders hw=0x([0-9a-f]+) hwimg=0x([0-9a-f]+) ", text)
    if not m:
        return ["no boot report with both signatures"]
    hw, img = int(m.group(1), 16), int(m.group(2), 16)
    return [] if hw ^ img == 0x5A5AA5A5 else ["hw %#x and hwimg %#x differ by more than the mask" % (hw, img)]


NO_ROOM = ["schlaf: == arm zyklus1", "schlaf: prozesse n=2", "schlaf: SICHERN GESCHEITERT",
           "schlaf: gast wird beendet"]


def cold(why):
    return ["schlaf: == pruef", r"re:schlaf: start - abbild=0 why=%s .*" % why, "schlaf: KALTSTART, sauber why=" + why]


CASES = [
    dict(name="hib_cycle", cmdline=ROOT + "schlafarm wacharm", files=DISK, qemu=qemu(), timeout=240,
         expect=ARM, anywhere=ARM_SAVED, last="schlaf: gast wird beendet",
         status=21,
         after=chain(reader("--tasks", "5"),
                     run("schlafpruef wachpruef", "256M", RESTORED + RESUMED,
                         absent=["RAHMEN VERLOREN", "UNGLEICH"]),
                     reader("--consumed"), gpt_intact,
                     # Consumed: a third boot finds nothing to restore.
                     run("schlafpruef", "256M", cold("kein Abbild")))),
    dict(name="hib_flipped", cmdline=ROOT + "schlafarm", files=DISK, qemu=qemu(), timeout=240,
         expect=ARM[3:], last="schlaf: gast wird beendet", status=21,
         after=chain(reader(), flip, run("schlafpruef", "256M", cold("Pruefsumme falsch")),
                     reader("--consumed"), gpt_intact)),
    dict(name="hib_other_memory", cmdline=ROOT + "schlafarm", files=DISK, qemu=qemu(), timeout=240,
         expect=ARM[3:], last="schlaf: gast wird beendet", status=21,
         after=chain(run("schlafpruef", "640M", cold("Hardware anders")), reader("--consumed"))),
    dict(name="hib_switched_off", cmdline=ROOT + "schlafarm wacharm", files=DISK, qemu=qemu(), timeout=240,
         expect=ARM, last="schlaf: gast wird beendet", status=21,
         after=chain(run("schlafpruef noschlaf", "256M", cold("abgeschaltet")),
                     # "noschlaf" leaves the image alone; "nowach" restores the
                     # frames but rebuilds no task.
                     reader("--tasks", "5"),
                     run("schlafpruef wachpruef nowach", "256M",
                         ["schlaf: == pruef", "re:schlaf: gleich .*",
                          "wach: zurueck aufgaben=0 kstapel=0 seiten=0 tafeln=0 why=abgeschaltet",
                          "wach: weiterlauf=0"]),
                     reader("--consumed"))),
    # A partition up to the end of the usable range, or no partition table
    # at all (a file system may span the disk): no image area, nothing written.
    dict(name="hib_no_room", cmdline=ROOT + "schlafarm", qemu=qemu(), timeout=240,
         files=disk_with("sgdisk -o -n 1:2048:0 \"$1\" >/dev/null && cp \"$1\" hd.orig"),
         expect=NO_ROOM, last="schlaf: gast wird beendet", status=21,
         after=chain(untouched, gpt_intact, run("schlafpruef", "256M", cold("keine Platte")))),
    dict(name="hib_bare_disk", cmdline=ROOT + "schlafarm", qemu=qemu(), timeout=240,
         files=disk_with("printf 'OFS!' | dd of=\"$1\" conv=notrunc 2>/dev/null && cp \"$1\" hd.orig"),
         expect=NO_ROOM, last="schlaf: gast wird beendet", status=21, after=untouched),
    # The kernel's own falsified signature: refused, and the report shows
    # the image's value as this machine's XOR the mask.
    dict(name="hib_fake_signature", cmdline=ROOT + "schlafarm schlafhw", files=DISK, qemu=qemu(), timeout=240,
         expect=ARM[3:-1] + ["schlaf: hardware-kennung fals", "schlaf: gast wird beendet"],
         last="schlaf: gast wird beendet", status=21,
         after=chain(run("schlafpruef", "256M", cold("Hardware anders")), masked_signature,
                     reader("--consumed"))),
]
