# Hibernation over two runs on one IDE disk carrying a GPT: the first run arms
# the survivor processes and writes the image into the free space below the
# backup table, the host reads it out of the disk file with tools/hibread.py,
# the second run restores it and the rebuilt processes count on. Broken
# images (a byte flipped by the host, another amount of memory) and the words
# that switch the check and the rebuild off are refused as quoted; every
# restore attempt consumes the image, and sgdisk finds the GPT intact.
import hashlib
import importlib.util
import os
import re
import struct
import subprocess
import zlib

import reboot

HERE = os.path.dirname(os.path.abspath(__file__))
READER = os.path.join(HERE, "..", "..", "..", "tools", "hibread.py")

# The root is the test disk in the IDE disk's root partition: the machine's
# secret lives there from one run to the next, the image in the free space
# behind it. "initsh" asks for a /bin/sh the root lacks, so no first program
# runs beside the test.
ROOT_GUID = "5645534B-524F-4F54-9A3C-000000000001"
PART_FIRST, PART_LAST = 2048, 10239
DISK = {"hd.img": ("python3 %s part.ofs && truncate -s 12M \"$1\" && sgdisk -o -n 1:%d:%d -t 1:%s \"$1\" "
                   ">/dev/null && dd if=part.ofs of=\"$1\" bs=512 seek=%d conv=notrunc 2>/dev/null"
                   % (os.path.join(HERE, "..", "progdisk.py"), PART_FIRST, PART_LAST, ROOT_GUID, PART_FIRST))}
ROOT = "vesk initsh nokbd "
# Without a root partition the root is the test disk as a boot module (a RAM
# disk), so the IDE disk holds no file system and no root window.
MODDISK = {"root.img": "python3 %s \"$1\"" % os.path.join(HERE, "..", "progdisk.py")}
MODROOT = "vesk modfs initsh nokbd "


def disk_with(script):
    return dict(MODDISK, **{"hd.img": "truncate -s 8M \"$1\" && " + script})


def untouched(d):
    """No byte of a disk that offers no image area was written."""
    data = open(os.path.join(d, "hd.img"), "rb").read()
    want = open(os.path.join(d, "hd.orig"), "rb").read()
    return [] if data == want else ["the kernel wrote to a disk without an image area"]


def qemu(mem="256M", cpu=None, initrd=False):
    return (["-M", "pc", "-m", mem, "-smp", "1", "-drive", "file={dir}/hd.img,format=raw,if=ide,index=0"]
            + (["-cpu", cpu] if cpu else []) + (["-initrd", "{dir}/root.img"] if initrd else []))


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


def run(cmdline, mem, expect, anywhere=(), absent=(), cpu=None, log=None):
    """Boots the kernel again on the run dir's disk and checks the log."""
    return reboot.again(ROOT + cmdline, qemu(mem, cpu), expect, absent=list(absent) + ["panic: ", "EXCEPTION"],
                        anywhere=anywhere, log_name=log or "run2-%s.log" % mem)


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
ARM_SAVED = [r"re:wach: sich\.  pid=\d+ st=\d+ prog=65 seiten=\d+ platz=\d+"] * 3 + \
            [r"re:wach: sich\.  pid=\d+ st=\d+ prog=64 seiten=\d+ platz=\d+"] * 2

RESTORED = [
    "schlaf: == pruef",
    r"re:schlaf: start - abbild=1 why=ok hw=(0x[0-9a-f]+) hwimg=\1 rahmen=(\d+) zurueck=\2 cnt=2013 pat=0xf3f3 "
    r"bloecke=24576 basis=22495 sum=(0x[0-9a-f]+) soll=\3",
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


NO_ROOM = ["schlaf: == arm zyklus1", "schlaf: prozesse n=2", "schlaf: SICHERN GESCHEITERT why=keine Platte",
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
    dict(name="hib_no_room", cmdline=MODROOT + "schlafarm", qemu=qemu(initrd=True), timeout=240,
         files=disk_with("sgdisk -o -n 1:2048:0 \"$1\" >/dev/null && cp \"$1\" hd.orig"),
         expect=NO_ROOM, last="schlaf: gast wird beendet", status=21,
         after=chain(untouched, gpt_intact,
                     reboot.again(MODROOT + "schlafpruef", qemu(initrd=True), cold("keine Platte"),
                                  absent=["panic: "]))),
    dict(name="hib_bare_disk", cmdline=MODROOT + "schlafarm", qemu=qemu(initrd=True), timeout=240,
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


def hibread_module():
    spec = importlib.util.spec_from_file_location("hibread", READER)
    hr = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(hr)
    return hr


def area_range(d):
    hr = hibread_module()
    base = hr.area_base(hr.Disk(os.path.join(d, "hd.img")))
    return base * 512, (base + hr.AREA) * 512


def keep_area(d):
    """The whole image area copied aside by the host, as someone with the disk could."""
    lo, hi = area_range(d)
    with open(os.path.join(d, "hd.img"), "rb") as f:
        f.seek(lo)
        open(os.path.join(d, "area.kept"), "wb").write(f.read(hi - lo))
    return []


def put_back_area(d):
    lo, _ = area_range(d)
    with open(os.path.join(d, "hd.img"), "r+b") as f:
        f.seek(lo)
        f.write(open(os.path.join(d, "area.kept"), "rb").read())
    return []


def rewrite(d, key=None):
    """One byte of the first saved frame changed, both CRCs made to match;
    with key, the seal made again as keyed BLAKE2b-256 over the blocks and the
    header with its seal zeroed."""
    path = os.path.join(d, "hd.img")
    hr = hibread_module()
    base = hr.area_base(hr.Disk(path))
    img = bytearray(open(path, "rb").read())
    at = base * 512
    hdr = img[at:at + 512]
    n, fsize = hr.u64(hdr, 0x40), hr.u64(hdr, 0x58)
    fb, lb = -(-fsize // 512), -(-(n * 8) // 512)
    total = 2 + fb + lb + 8 * n
    frame0 = (base + 2 + fb + lb) * 512
    img[frame0 + 0x10] ^= 0x5A
    body = bytes(img[(base + 1) * 512:(base + total) * 512])
    crc = zlib.crc32(body)
    struct.pack_into("<Q", img, at + 0x18, crc)
    struct.pack_into("<Q", img, at + 0x80, crc)
    if key is not None:
        h = bytearray(img[at:at + 512])
        h[0x100:0x120] = bytes(32)
        seal = hashlib.blake2b(body + bytes(h), digest_size=32, key=key).digest()
        img[at + 0x100:at + 0x120] = seal
    open(path, "wb").write(img)
    return []


def root_secret(d):
    """The machine's secret as the host reads it from the root partition."""
    path = os.path.join(d, "hd.img")
    part = open(path, "rb").read()[PART_FIRST * 512:(PART_LAST + 1) * 512]
    open(os.path.join(d, "part.read"), "wb").write(part)
    build = os.environ.get("VESK_BUILD_DIR") or os.path.join(HERE, "..", "..", "..", "build")
    cat = subprocess.run([os.path.join(build, "ofsck"), os.path.join(d, "part.read"), "--cat", "/schlaf.geheim"],
                         capture_output=True)
    return cat.stdout[16:] if len(cat.stdout) == 48 else None


def reseal_with_secret(d):
    key = root_secret(d)
    if key is None:
        return ["no secret file on the root volume"]
    return rewrite(d, key)


def secret_not_in_kernel(d):
    """The secret the kernel keeps on the root volume, read by the host from
    the partition, appears nowhere in the kernel image."""
    secret = root_secret(d)
    if secret is None:
        return ["no secret file on the root volume"]
    return ["the secret is in the kernel image"] if secret in open(os.path.join(d, "k"), "rb").read() else []


CASES += [
    # The whole area is empty after a restore: no saved page or stack stays.
    dict(name="hib_area_wiped", cmdline=ROOT + "schlafarm wacharm", files=DISK, qemu=qemu(), timeout=300,
         expect=ARM, anywhere=ARM_SAVED, last="schlaf: gast wird beendet", status=21,
         after=chain(reader("--tasks", "5"), secret_not_in_kernel,
                     run("schlafpruef wachpruef", "256M", RESTORED + RESUMED),
                     reader("--wiped"))),
    # The area written back after a restore (the image and its task part as
    # they were): refused by the counter, and wiped again.
    dict(name="hib_replay", cmdline=ROOT + "schlafarm", files=DISK, qemu=qemu(), timeout=300,
         expect=ARM[3:], last="schlaf: gast wird beendet", status=21,
         after=chain(keep_area, run("schlafpruef", "256M", RESTORED[:3]), put_back_area, reader(),
                     run("schlafpruef", "256M", cold("Zaehler alt"), log="run3.log"), reader("--wiped"))),
    # A saved page changed and both CRCs mended: the seal refuses it.
    dict(name="hib_seal_mismatch", cmdline=ROOT + "schlafarm", files=DISK, qemu=qemu(), timeout=300,
         expect=ARM[3:], last="schlaf: gast wird beendet", status=21,
         after=chain(lambda d: rewrite(d), reader(), run("schlafpruef", "256M", cold("Siegel falsch")),
                     reader("--wiped"))),
    # The same change sealed again with the machine's secret from the root
    # volume: taken, so the refusal above is the seal's and nothing else's.
    dict(name="hib_resealed_with_secret", cmdline=ROOT + "schlafarm", files=DISK, qemu=qemu(), timeout=300,
         expect=ARM[3:], last="schlaf: gast wird beendet", status=21,
         after=chain(reseal_with_secret, reader(), run("schlafpruef", "256M", RESTORED[:3]), reader("--wiped"))),
    # The arm boot and the restore with SMAP and SMEP on.
    dict(name="hib_cpu_max", cmdline=ROOT + "schlafarm wacharm", files=DISK, qemu=qemu(cpu="max"), timeout=300,
         expect=ARM, anywhere=ARM_SAVED, absent=["EXCEPTION"], last="schlaf: gast wird beendet", status=21,
         after=chain(reader("--tasks", "5"),
                     run("schlafpruef wachpruef", "256M", RESTORED + RESUMED, cpu="max"))),
    # The broken image the kernel itself makes, and the measuring words.
    dict(name="hib_kaputt_and_mess", cmdline=ROOT + "schlafarm schlafkaputt", files=DISK, qemu=qemu(), timeout=300,
         expect=ARM[3:-1] + ["schlaf: abbild beschaedigt", "schlaf: gast wird beendet"],
         last="schlaf: gast wird beendet", status=21,
         after=chain(run("schlafpruef schlafmess wachmess", "256M",
                         [r"re:schlaf: messung hw=0x[0-9a-f]+ fpuan=1 fpugroe=\d+ rahmen=\d+ bloecke=24576 "
                          r"reserve=2048"]
                         + cold("Pruefsumme falsch")
                         + [r"re:wach: messung gesich\.=0 zurueck=0 gelaufen=\d+ maxsave=8"]),
                     reader("--wiped"))),
]


def own_slots(d):
    """Every task the first run saved came back in the slot it had, though
    that run held a slot below them that the second run found free."""
    first = open(os.path.join(d, "serial.log"), errors="replace").read()
    second = open(os.path.join(d, "run2-256M.log"), errors="replace").read()
    gap = re.search(r"wach: luecke platz=(\d+)", first)
    saved = dict(re.findall(r"wach: sich\.  pid=(\d+) st=\d+ prog=\d+ seiten=\d+ platz=(\d+)", first))
    back = dict(re.findall(r"wach: zur\.  pid=(\d+) platz=(\d+)", second))
    errors = []
    if not gap or not saved:
        return ["no gap or no saved tasks in the first run"]
    if not all(int(s) > int(gap.group(1)) for s in saved.values()):
        errors.append("the gap %s is not below the saved slots %s" % (gap.group(1), saved))
    if back != saved:
        errors.append("saved in %s, back in %s" % (saved, back))
    return errors


CASES += [
    # A slot free in the second run that the first run held: each task still
    # comes back in its own slot and counts on from its sleep call.
    dict(name="hib_other_slots", cmdline=ROOT + "schlafarm wacharm wachluecke", files=DISK, qemu=qemu(), timeout=300,
         expect=ARM[:1] + [r"re:wach: luecke platz=\d+"] + ARM[1:], anywhere=ARM_SAVED,
         last="schlaf: gast wird beendet", status=21,
         after=chain(reader("--tasks", "5"),
                     run("schlafpruef wachpruef", "256M", RESTORED + RESUMED), own_slots)),
]


ZEIT = re.compile(r"user: zeit n=(\d+) mono=(\d+) uptime=(-?\d+) zurueck=(\d+) uzurueck=(\d+)")
ZEIT_CLEAN = r"re:user: zeit n=\d+ mono=\d+ uptime=-?\d+ zurueck=0 uzurueck=0"


def clocks_went_on(d):
    """The watcher's readings in the second run continue its count from the
    first run's, so they were compared with the readings before the save."""
    first = open(os.path.join(d, "serial.log"), errors="replace").read()
    second = open(os.path.join(d, "run2-256M.log"), errors="replace").read()
    # The image is taken somewhere between these two lines.
    saved = first.split("schlaf: fbsum=", 1)[0]
    before = [int(m.group(1)) for m in ZEIT.finditer(saved)]
    after = [int(m.group(1)) for m in ZEIT.finditer(second)]
    if not before or not after:
        return ["no clock readings before the save (%d) or after the restore (%d)" % (len(before), len(after))]
    errors = [m.group(0) for m in ZEIT.finditer(first + second) if m.group(4, 5) != ("0", "0")]
    if min(after) <= max(before):
        errors.append("readings after the restore counted from %d, before it up to %d" % (min(after), max(before)))
    return errors


CASES += [
    # A process reads the monotonic clock and /proc/uptime before the save
    # and on after the restore: neither goes back.
    dict(name="hib_clocks_go_on", cmdline=ROOT + "vfs schlafarm wachzeit", files=DISK, qemu=qemu(), timeout=300,
         expect=[r"re:wach: zeit pid=[1-9]\d*"] + ARM[3:], anywhere=[ZEIT_CLEAN],
         absent=["user: zeit zurueck"], last="schlaf: gast wird beendet", status=21,
         after=chain(reader("--tasks", "3"),
                     run("vfs schlafpruef wachpruef", "256M",
                         RESTORED[:3] + ["wach: == pruef", "re:wach: zurueck aufgaben=3 .* why=ok"],
                         anywhere=[ZEIT_CLEAN], absent=["user: zeit zurueck"]),
                     clocks_went_on)),
]


# The root on NVMe, which only the controller list finds, and the image on
# the IDE disk beside it, which holds no file system: the check at the root
# mount finds no secret yet and comes again once the root is there.
NVME_ROOT = {"hd.img": "truncate -s 12M \"$1\" && sgdisk -o -n 1:2048:10239 \"$1\" >/dev/null",
             "nvme.img": "python3 %s \"$1\"" % os.path.join(HERE, "..", "progdisk.py")}
ON_NVME = qemu() + ["-drive", "file={dir}/nvme.img,format=raw,if=none,id=n1", "-device", "nvme,serial=r,drive=n1"]

CASES += [
    dict(name="hib_root_on_nvme", cmdline=ROOT + "schlafarm", files=NVME_ROOT, qemu=ON_NVME, timeout=240,
         expect=["vesk: no ofs partition", "vesk: mount=1"] + ARM[3:], last="schlaf: gast wird beendet", status=21,
         after=chain(reader("--tasks", "2"),
                     reboot.again(ROOT + "schlafpruef", ON_NVME, RESTORED[:3], absent=["panic: ", "EXCEPTION"],
                                  log_name="run2.log"),
                     reader("--consumed"))),
]


# Cycle 2: "schlaf" and "wach" as words of their own change the test values
# the image carries and the second run compares.
ARM2 = [l.replace("arm zyklus 1", "arm zyklus 2").replace("arm zyklus1", "arm zyklus2") for l in ARM]
RESTORED2 = [l.replace("cnt=2013 pat=0xf3f3", "cnt=2026 pat=0x11615") for l in RESTORED]

# The image area begins at block 22495 of the 12 MiB test disk; its first
# block behind the header fails every write.
WRITE_FAILS = ("printf '[inject-error]\\nevent = \"write_aio\"\\niotype = \"write\"\\nerrno = \"5\"\\n"
               "sector = \"22496\"\\n' > \"$1\"")


def failing_qemu():
    q = qemu()
    i = q.index("file={dir}/hd.img,format=raw,if=ide,index=0")
    q[i] = "file=blkdebug:{dir}/hd.cfg:{dir}/hd.img,format=raw,if=ide,index=0"
    return q


# A root on a RAM disk and room for an image on the IDE disk: the secret
# would not outlive the machine, so no image is written.
RAM_ROOT_DISK = disk_with("truncate -s 12M \"$1\" && sgdisk -o -n 1:2048:10239 \"$1\" >/dev/null && cp \"$1\" hd.orig")

CASES += [
    dict(name="hib_cycle_two", cmdline=ROOT + "schlaf schlafarm wach wacharm", files=DISK, qemu=qemu(), timeout=240,
         expect=ARM2, anywhere=ARM_SAVED, last="schlaf: gast wird beendet", status=21,
         after=chain(reader("--tasks", "5"),
                     run("schlafpruef wachpruef", "256M", RESTORED2 + RESUMED,
                         absent=["RAHMEN VERLOREN", "UNGLEICH"]))),
    dict(name="hib_ram_root", cmdline=MODROOT + "schlafarm", qemu=qemu(initrd=True), timeout=240,
         files=RAM_ROOT_DISK,
         expect=["schlaf: == arm zyklus1", "schlaf: prozesse n=2", "schlaf: SICHERN GESCHEITERT why=Wurzel fluechtig",
                 "schlaf: gast wird beendet"],
         absent=["schlaf: abbild steht"], last="schlaf: gast wird beendet", status=21, after=untouched),
    dict(name="hib_write_fails", cmdline=ROOT + "schlafarm", files=dict(DISK, **{"hd.cfg": WRITE_FAILS}),
         qemu=failing_qemu(), timeout=240,
         expect=["schlaf: == arm zyklus1", "schlaf: prozesse n=2", "schlaf: SICHERN GESCHEITERT why=Schreiben",
                 "schlaf: gast wird beendet"],
         absent=["schlaf: abbild steht"], last="schlaf: gast wird beendet", status=21),
]
