# Suspend to RAM on QEMU's pc machine with S3 offered (PIIX4_PM.disable_s3=0):
# the boot stage sleeps, QMP reports SUSPEND and wakes the machine, and the
# wake lines show what came back; the screen after the wake is the screen
# before it with the wake's lines added. The reboot call suspends from ring 3
# (refused with two CPUs). The disk test image is written at the end of a GPT
# disk's free space, read back, damaged and wiped, and checked on the host.
import os
import re
import subprocess
import zlib

import screen

HERE = os.path.dirname(os.path.abspath(__file__))
S3_ON = ["-M", "pc", "-global", "PIIX4_PM.disable_s3=0"]
S3_OFF = ["-M", "pc", "-global", "PIIX4_PM.disable_s3=1"]
VGA_640 = ["-vga", "none", "-device", "VGA,edid=on,xres=640,yres=480"]
ATA = ["-drive", "file={dir}/root.img,format=raw,if=ide,index=0"]
ROOT_GUID = "5645534B-524F-4F54-9A3C-000000000001"
DISK_BLOCKS = 24576  # 12 MiB


def gpt_disk(init=None):
    # The test disk as the root partition of a GPT disk made by sgdisk; the
    # space behind the partition up to the backup table is free.
    prog = (" --init %s" % init) if init else ""
    return ("python3 %s part.ofs%s && truncate -s 12M \"$1\" && sgdisk -n 1:2048:10239 -t 1:%s \"$1\" >/dev/null "
            "&& dd if=part.ofs of=\"$1\" bs=512 seek=2048 conv=notrunc 2>/dev/null"
            % (os.path.join(HERE, "..", "progdisk.py"), prog, ROOT_GUID))


def wake_when_asleep(s):
    """Waits for the SUSPEND event and wakes the machine; the errors."""
    s.qmp("query-status")  # connected before the sleep: QMP sends events only to its clients
    if not s.wait_line("re:s3: schlafe zyklus=\\d+", timeout=150):
        return ["no sleep began"]
    if not s.wait_event("SUSPEND", timeout=30):
        return ["no SUSPEND event"]
    st = s.qmp("query-status").get("return", {}).get("status")
    if st != "suspended":
        return ["status while asleep is %r" % st]
    s.qmp("system_wakeup")
    if not s.wait_event("WAKEUP", timeout=30):
        return ["no WAKEUP event"]
    # A second sleep must be seen by its own SUSPEND, not this one's.
    del s.events[:]
    return []


def console_model(pic, raw):
    want = screen.Picture(pic.w, pic.h)
    con = screen.Console(want, screen.font_table(), 1, False)
    con.mark(True)
    con.write(screen.from_line(raw, "fb: console mirrored to screen"))
    return want


def rows_of(pic, first, count):
    return bytes(pic.px[first * pic.w * 3:(first + count) * pic.w * 3])


def s3_with_picture(s):
    """The screen while asleep and after the wake: each is the text console
    the log describes, and the text rows of the first picture stand, moved
    up by the lines the wake added, in the second."""
    errors = []
    s.qmp("query-status")
    if not s.wait_line("s3: schlafe zyklus=1", timeout=150):
        return ["no sleep began"]
    if not s.wait_event("SUSPEND", timeout=30):
        return ["no SUSPEND event"]
    before_path = os.path.join(s.dir, "before.ppm")
    s.qmp("screendump", filename=before_path)
    raw_before = open(s.log, "rb").read()
    s.qmp("system_wakeup")
    if not s.wait_line("s3: bild steht", timeout=60):
        return ["no picture after the wake"]
    after_path = os.path.join(s.dir, "after.ppm")
    s.qmp("screendump", filename=after_path)
    raw_after = open(s.log, "rb").read()
    before, after = screen.read_ppm(before_path), screen.read_ppm(after_path)
    if (before.w, before.h) != (after.w, after.h):
        return ["the picture was %dx%d, after the wake %dx%d" % (before.w, before.h, after.w, after.h)]
    errors += screen.compare(before, console_model(before, raw_before), "before")
    errors += screen.compare(after, console_model(after, raw_after), "after")
    # The text rows of the first picture stand unchanged in the second, moved
    # up by the rows the wake's lines took (long lines take two).
    rows = before.h // 16
    printed = raw_after[raw_before.rindex(b"s3: schlafe zyklus=1"):].split(b"s3: bild steht")[0].count(b"\n")
    shift = next((k for k in range(1, rows - 5)
                  if rows_of(before, k * 16, (rows - 1 - k) * 16) == rows_of(after, 0, (rows - 1 - k) * 16)), None)
    if shift is None or shift > 2 * printed:
        errors.append("the rows kept from before the sleep differ after the wake (shift %r, %d lines)"
                      % (shift, printed))
    return errors[:10]


def s3_then_quit(s):
    """The broken wake code halts the machine for good: wake it and end."""
    errors = []
    s.qmp("query-status")
    if not s.wait_event("SUSPEND", timeout=150):
        return ["no SUSPEND event"]
    s.qmp("system_wakeup")
    s.wait_line("s3: wach zyklus=1", timeout=5)
    s.qmp("quit")
    return errors


def image_on_disk(d):
    """The disk test image on the host: the header wiped, the data blocks of
    the counter-check (counter 4242, pattern 0xBEEF) with the first byte of
    block 0 inverted, at the end of the free space before the backup GPT; the
    sums the kernel printed for the two cycles are zlib's of the formula;
    sgdisk still finds the GPT intact."""
    img = os.path.join(d, "root.img")
    errors = []
    v = subprocess.run(["sgdisk", "-v", img], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    out = v.stdout.decode(errors="replace")
    if v.returncode != 0 or "No problems found" not in out:
        errors.append("sgdisk -v: %s" % out.strip())
    lba = DISK_BLOCKS - 33 - 64
    data = open(img, "rb").read()
    area = data[lba * 512:(lba + 64) * 512]
    if area[:512] != bytes(512):
        errors.append("the header block is not wiped")

    def block(counter, pattern, b):
        return bytes((pattern + 31 * b + 7 * i + 131 * counter) & 0xFF for i in range(512))
    want = bytearray(b"".join(block(4242, 0xBEEF, b) for b in range(63)))
    want[0] ^= 0xFF
    if area[512:] != bytes(want):
        errors.append("the data blocks do not follow the formula")
    log = open(os.path.join(d, "serial.log"), "rb").read().decode(errors="replace")
    sums = re.findall(r"susp: gesichert n=63 sum=0x([0-9a-f]+)", log)
    for c, got in zip((1, 2), sums):
        data_c = b"".join(block(1000 + 7 * c, 0xA5A5 + 0x1111 * c, b) for b in range(63))
        if int(got, 16) != zlib.crc32(data_c):
            errors.append("cycle %d: kernel sum %s, zlib %08x" % (c, got, zlib.crc32(data_c)))
    if len(sums) != 2:
        errors.append("%d sums printed" % len(sums))
    return errors


S3_LINES = [
    "re:s3: fadt=0x[0-9a-f]+ facs=0x[0-9a-f]+ pm1a=0x604 pm1b=0x0 slp3=1/1 blob=582",
    "s3: schlafe zyklus=1",
    "s3: wach zyklus=1 woke=1 stufe=4",
    "re:s3: apic leitungen=24 danach-falsch=0",
    "re:s3: pci geraete=[1-9]\\d* verloren=\\d+ danach-falsch=0",
]
S3_AFTER = [
    "re:s3: sci vor=(\\d) nach=\\1",
    "re:s3: speicher gleich=1 sum=(0x[0-9a-f]+) vor=\\1 w5=0x[0-9a-f]+",
    # 200 ms of the 100 Hz tick: 18.2 Hz (a PIT left at its reset rate) gives
    # 3-4 and 1 kHz 200; a loaded host delivers ticks late and in bursts, so
    # the window holds between 10 and 40 of them.
    "re:s3: ticks in 200 ms=([1-3]\\d|40) vorher-ges=\\d+",
]

CASES = [
    dict(name="susp_s3_cycle", cmdline="gfx s3", qemu=S3_ON + VGA_640, driver=s3_with_picture,
         expect=["fb: console mirrored to screen"] + S3_LINES
         + ["re:s3: bildmodus=1 8042=1 dispi-vorher=0x41 nach-wach=0x[0-9a-f]+ danach=0x41"]
         + S3_AFTER + ["s3: bild steht", "s3: fertig", "kernel: done"],
         absent=["s3: schlaf griff nicht", "s3: geht nicht"], status=21, timeout=200),
    dict(name="susp_s3_two_nobild", cmdline="s3zwei s3nobild", qemu=S3_ON, driver=lambda s: (
        wake_when_asleep(s) + (["second sleep missing"] if not s.wait_line("s3: schlafe zyklus=2", 60) else [])
        + wake_when_asleep(s)),
         expect=S3_LINES + ["re:s3: bildmodus=0 8042=1 .*"] + S3_AFTER
         + ["s3: schlafe zyklus=2", "s3: wach zyklus=2 woke=1 stufe=4", "s3: fertig", "kernel: done"],
         absent=["s3: bild steht", "s3: geht nicht"], status=21),
    dict(name="susp_s3_broken_wake", cmdline="s3kaputt", qemu=S3_ON, driver=s3_then_quit,
         expect=["s3: schlafe zyklus=1"], absent=["s3: wach", "kernel: done"], last="s3: schlafe zyklus=1",
         status=0),
    dict(name="susp_s3_syscall", cmdline="vesk nokbd", qemu=S3_ON + ATA + ["-smp", "1"],
         files={"root.img": gpt_disk("s3t")}, driver=wake_when_asleep,
         expect=["s3t: user=-1", "re:s3: schlafe zyklus=\\d+", "re:s3: wach zyklus=\\d+ woke=1 stufe=4",
                 "re:s3: speicher gleich=1 .*",
                 "s3t: suspend=0 xmm=1 fcw=0x27f", "kernel: done"],
         status=21),
]
CASES += [
    dict(name="susp_s3_unavailable", cmdline="s3", qemu=S3_OFF,
         expect=["re:s3: fadt=0x[0-9a-f]+ facs=0x[0-9a-f]+ pm1a=0x604 pm1b=0x0 slp3=0/0 blob=582",
                 "s3: geht nicht why=kein _S3", "kernel: done"],
         absent=["s3: schlafe"], status=21),
    # From ring 3: refused to a user, one sleep for root; the caller's vector
    # and x87 registers survive it.
    # "argonbench" brings the second processor up before the root launch.
    dict(name="susp_s3_syscall_two_cpus", cmdline="vesk nokbd argonbench", qemu=S3_ON + ATA + ["-smp", "2"],
         files={"root.img": gpt_disk("s3t")},
         expect=["s3t: user=-1", "s3t: suspend=-16 xmm=1 fcw=0x27f", "kernel: done"],
         absent=["s3: schlafe"], status=21),
    # The root disk on q35's AHCI: its driver moves data by DMA and cannot
    # bring the controller back after a sleep, so the sleep is refused.
    dict(name="susp_s3_syscall_dma_busy", cmdline="vesk nokbd",
         qemu=["-M", "q35", "-global", "ICH9-LPC.disable_s3=0", "-drive", "file={dir}/root.img,format=raw,if=none,id=r",
               "-device", "ide-hd,drive=r,bus=ide.0"],
         files={"root.img": gpt_disk("s3t")},
         expect=["vesk: mount=1", "s3t: user=-1", "s3t: suspend=-16 xmm=1 fcw=0x27f", "kernel: done"],
         absent=["s3: schlafe"], status=21),
    # The disk test image on a GPT disk's free end; the host checks it after.
    dict(name="susp_disk_image", cmdline="vesk nokbd initsh suspend", qemu=ATA, files={"root.img": gpt_disk()},
         expect=["re:susp: vorabmessung -- fadt=0x[0-9a-f]+ facs=0x[0-9a-f]+ flen=64 hwsig=0x[0-9a-f]+ wake=0x[0-9a-f]+",
                 "re:susp: vorabmessung -- pm1a=0x604 pm1b=0x0 s3=\\d,\\d s4=\\d,\\d",
                 "susp: vorabmessung -- disk=1 bloecke=24576 why=ok",
                 "susp: == zyklus 1", "re:susp: vorher zyklus=1 cnt=1007 pat=0xb6b6 frei=\\d+",
                 "re:susp: gesichert n=63 sum=0x[0-9a-f]+", "re:susp: eingespielt -- sum=(0x[0-9a-f]+) soll=\\1",
                 "re:susp: nachher zyklus=1 cnt=1007 pat=0xb6b6 frei=\\d+", "susp: gleich", "susp: rahmen gleich",
                 "susp: == zyklus 2", "re:susp: vorher zyklus=2 cnt=1014 pat=0xc7c7 frei=\\d+",
                 "susp: gleich", "susp: rahmen gleich",
                 "susp: == gegenprobe kaputt", "susp: KALTSTART, sauber why=Pruefsumme falsch", "kernel: done"],
         absent=["UNGLEICH", "VERLOREN", "GESCHEITERT", "nicht eingespielt"], after=image_on_disk, status=21),
    # A disk whose partition reaches the end: the image has no place and is refused.
    dict(name="susp_disk_no_room", cmdline="vesk nokbd initsh suspend", qemu=ATA,
         files={"root.img": gpt_disk() + " && sgdisk -n 2:10240:0 \"$1\" >/dev/null"},
         expect=["susp: vorabmessung -- disk=1 bloecke=24576 why=ok", "susp: == zyklus 1",
                 "susp: SICHERN GESCHEITERT", "kernel: done"],
         absent=["susp: gleich"], status=21),
    # The measurement comes right after the root mount, before the launch
    # reports it.
    dict(name="susp_report_only", cmdline="vesk nokbd initsh suspmess", qemu=ATA, files={"root.img": gpt_disk()},
         expect=["re:vesk: rootpart=\\d+ .*", "re:susp: vorabmessung -- fadt=.*", "re:susp: vorabmessung -- pm1a=0x604 .*",
                 "susp: vorabmessung -- disk=1 bloecke=24576 why=ok", "vesk: mount=1", "kernel: done"],
         absent=["susp: == zyklus"], status=21),
]
CASES += [
    # With SMAP and SMEP on: the stage and the ring-3 suspend sleep and wake
    # without a kernel fault.
    dict(name="susp_s3_cpu_max", cmdline="s3 s3nobild", qemu=S3_ON + ["-cpu", "max"], driver=wake_when_asleep,
         expect=S3_LINES + ["re:s3: bildmodus=0 8042=1 .*"] + S3_AFTER + ["s3: fertig", "kernel: done"],
         absent=["EXCEPTION", "s3: geht nicht"], status=21),
    dict(name="susp_s3_syscall_cpu_max", cmdline="vesk nokbd", qemu=S3_ON + ATA + ["-smp", "1", "-cpu", "max"],
         files={"root.img": gpt_disk("s3t")}, driver=wake_when_asleep,
         expect=["s3t: user=-1", "re:s3: schlafe zyklus=\\d+", "re:s3: wach zyklus=\\d+ woke=1 stufe=4",
                 "re:s3: speicher gleich=1 .*", "s3t: suspend=0 xmm=1 fcw=0x27f", "kernel: done"],
         absent=["EXCEPTION"], status=21),
    # The stage with a second CPU up ("argonbench" starts it): refused.
    dict(name="susp_s3_stage_two_cpus", cmdline="s3 argonbench", qemu=S3_ON + ["-smp", "2"],
         expect=["s3: geht nicht why=CPUs online=2", "kernel: done"], absent=["s3: schlafe"], status=21),
    # Without the copy of the kernel image the wake would need: no sleep.
    dict(name="susp_s3_no_image_copy", cmdline="s3 s3ohnekopie", qemu=S3_ON,
         expect=["s3: schlaf abgelehnt why=kein Speicher fuer die Abbildkopie", "s3: fertig", "kernel: done"],
         absent=["s3: schlafe"], status=21),
]
