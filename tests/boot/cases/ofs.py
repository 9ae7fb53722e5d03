# The native file system on QEMU's own disks: the disk test formats and
# mounts ofs on the first 2048 blocks of an AHCI disk (version 2) and of an
# NVMe namespace (version 3 with its journal), writes a file and lists the
# root. After QEMU has ended the project's own checker, which reads the
# image without the kernel's code, must find the volume clean and the file
# as written. With a home block that QEMU's blkdebug driver refuses to
# write, the kernel stops its commit after the commit block: the image holds
# the transaction, the host mounts it with the kernel's code (mkofs -m),
# which replays it once, and the checker then finds it clean. Blocks marked
# in the AHCI volume's bitmap with nothing naming them, as a power cut
# without the journal leaves them, are leaked space to the checker, and the
# next boot's mount gives them back.
import importlib.util
import os
import re
import subprocess
import holdmeter

import holdmeter

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.environ.get("VESK_BUILD_DIR") or os.path.join(HERE, "..", "..", "..", "build")


def ofs_clean(image, path, text):
    def check(d):
        img = os.path.join(d, image)
        ck = subprocess.run([os.path.join(BUILD, "ofsck"), img], capture_output=True, text=True)
        errors = [] if ck.returncode == 0 else ["ofsck %s: %s" % (image, ck.stdout + ck.stderr)]
        cat = subprocess.run([os.path.join(BUILD, "ofsck"), img, "--cat", path], capture_output=True)
        if cat.stdout != text:
            errors.append("%s %s holds %r" % (image, path, cat.stdout))
        return errors
    return check


def ofs_waits(image):
    def check(d):
        ck = subprocess.run([os.path.join(BUILD, "ofsck"), os.path.join(d, image)], capture_output=True, text=True)
        return [] if "waiting for replay" in ck.stdout else ["no transaction waits in %s: %s" % (image, ck.stdout)]
    return check


def ofs_replays(image, path, text):
    def check(d):
        img = os.path.join(d, image)
        ck = subprocess.run([os.path.join(BUILD, "ofsck"), img], capture_output=True, text=True)
        if "waiting for replay" not in ck.stdout:
            return ["ofsck %s finds no transaction to replay: %s" % (image, ck.stdout + ck.stderr)]
        errors = []
        for want in ("ofsj: nachgetragen=", ""):
            m = subprocess.run([os.path.join(BUILD, "mkofs"), "-m", img], capture_output=True, text=True)
            if m.returncode != 0 or (want and not m.stdout.startswith(want)) or (not want and m.stdout):
                errors.append("mkofs -m %s: %r %r" % (image, m.stdout, m.stderr))
        return errors + ofs_clean(image, path, text)(d)
    return check


def leaked_by_a_cut(image, count):
    """Marks count free blocks at the end of the image's data area, as a power
    cut between a write-back that un-names blocks and the one that clears
    their bits leaves them: the checker must call it leaked space the next
    mount frees (the kernel marked the volume changed), not damage."""
    def step(d):
        img = os.path.join(d, image)
        with open(img, "r+b") as f:
            sb = f.read(512)
            total, bm = int.from_bytes(sb[0x10:0x18], "little"), int.from_bytes(sb[0x20:0x28], "little")
            f.seek(bm * 512)
            bits = bytearray(f.read(512))
            marked = 0
            for b in range(min(total, 4096) - 1, 0, -1):
                if marked < count and not bits[b // 8] >> (b % 8) & 1:
                    bits[b // 8] |= 1 << (b % 8)
                    marked += 1
            f.seek(bm * 512)
            f.write(bits)
        ck = subprocess.run([os.path.join(BUILD, "ofsck"), img], capture_output=True, text=True)
        want = "leaked: %d blocks marked but unused" % count
        if ck.returncode != 3 or want not in ck.stdout or "the next mount frees them" not in ck.stdout:
            return ["ofsck after the cut: %d %s" % (ck.returncode, ck.stdout + ck.stderr)]
        return []
    return step


# The data block of the test file: version 3 with the journal on 2048
# blocks puts the data area at 588, the root directory takes 588 and 589.
FROZEN_BLOCK = 590
BLKDEBUG_WRITE = ("printf '[inject-error]\\nevent = \"write_aio\"\\niotype = \"write\"\\nerrno = \"5\"\\n"
                  "sector = \"%d\"\\n' > \"$1\"" % FROZEN_BLOCK)

_spec = importlib.util.spec_from_file_location("reboot", os.path.join(HERE, "..", "reboot.py"))
reboot = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(reboot)
Q35_PLAIN = ["-M", "q35", "-drive", "file={dir}/hd.img,format=raw,if=none,id=hd", "-device", "ide-hd,drive=hd,bus=ide.0"]

# A file reaching through every level of pointer blocks deleted on NVMe
# without the journal, where the pointer blocks' blocks are read together
# (tests/progs/stutzt.c as /bin/init); the file that stayed is as written.
# Read one at a time, the pointer blocks alone took about 90 commands more
# than the whole run takes now; read together, a step reads no more of
# them than its share, so the unlink's reaper makes at most 16 disk reads
# in one hold of the state lock.
def few_reads(most):
    def check(d):
        log = open(os.path.join(d, "serial.log"), errors="replace").read()
        m = re.search(r"^bcache: treffer=\d+  fehl=\d+  lesen=(\d+)", log, re.M)
        if not m:
            return ["no bcache line"]
        return [] if int(m.group(1)) <= most else ["bcache: %s read commands, at most %d expected" % (m.group(1), most)]
    return check


def both_checks(*checks):
    return lambda d: [e for c in checks for e in c(d)]


STUTZT_KEPT = bytes((p * 13 + p // 509 + 2 * 71) & 0xFF for p in range(1 << 20))
STUTZT = ["vesk: pid1 init"] + ["stutzt: %s=1" % w for w in ("big", "kept")] + ["stutzt: big gone=0", "stutzt: new=1"] + \
    ["stutzt: %s=1" % w for w in ("kept whole", "new whole")] + ["stutzt: new gone=0", "stutzt: done", "kernel: done"]

CASES = [
    holdmeter.shown(dict(
        name="ofs_nvme_cut", cmdline="vesk nokbd",
        files={"root.img": "python3 %s \"$1\" --init stutzt --blocks 40000" % os.path.join(HERE, "..", "progdisk.py")},
        qemu=["-drive", "file={dir}/root.img,format=raw,if=none,id=n1", "-device", "nvme,serial=v,drive=n1"],
        expect=STUTZT, absent=["panic:"], last="kernel: done", status=21, timeout=200,
        after=both_checks(ofs_clean("root.img", "/tmp/kept", STUTZT_KEPT), few_reads(80))),
        reads_bound=holdmeter.READS_BOUND),
    dict(name="ofs_ahci_format", cmdline="ahci", files={"hd.img": "truncate -s 4M \"$1\""},
         qemu=["-M", "q35", "-drive", "file={dir}/hd.img,format=raw,if=none,id=hd",
               "-device", "ide-hd,drive=hd,bus=ide.0"],
         expect=["ahci: format 1  mount=1", "ahci: wrote=30  read=30  same=1",
                 "re:ahci: list \\.:2 \\.\\.:2 sata\\.txt:1 ?", "kernel: done"],
         last="kernel: done", status=21,
         # Then blocks leaked as by a power cut: the next boot's mount gives
         # them back, and the volume is clean.
         after=reboot.chain(
             ofs_clean("hd.img", "/sata.txt", b"ahci wrote this line over DMA\n"),
             leaked_by_a_cut("hd.img", 3),
             reboot.again("vesk nokbd initsh script=exit", Q35_PLAIN, ["ofs: Bitmap neu  frei=3  inodes=0  gekürzt=0", "vesk: mount=1"]),
             ofs_clean("hd.img", "/sata.txt", b"ahci wrote this line over DMA\n"))),
    dict(name="ofs_nvme_journal", cmdline="nvme ofs3fmt jrnlfmt", files={"ns.img": "truncate -s 2M \"$1\""},
         qemu=["-drive", "file={dir}/ns.img,format=raw,if=none,id=n1", "-device", "nvme,serial=v,drive=n1"],
         expect=["nvme: format 1  mount=1", "re:nvme: wrote=30  read=30  same=1  irqs=\\d+  waits=\\d+",
                 "re:nvme: list \\.:2 \\.\\.:2 nvme\\.txt:1 ?", "kernel: done"],
         absent=["ofsj: nachgetragen"], last="kernel: done", status=21,
         after=ofs_clean("ns.img", "/nvme.txt", b"nvme wrote this line over DMA\n")),
    dict(name="ofs_ahci_frozen_commit", cmdline="ahci ofs3fmt jrnlfmt",
         files={"hd.img": "truncate -s 4M \"$1\"", "hd.cfg": BLKDEBUG_WRITE},
         qemu=["-M", "q35", "-drive", "file=blkdebug:{dir}/hd.cfg:{dir}/hd.img,format=raw,if=none,id=hd",
               "-device", "ide-hd,drive=hd,bus=ide.0"],
         expect=["ahci: format 1  mount=1", "ahci: wrote=30  read=30  same=1",
                 "re:ahci: list \\.:2 \\.\\.:2 sata\\.txt:1 ?", "kernel: done"],
         absent=["ofsj: nachgetragen"], last="kernel: done", status=21,
         after=ofs_replays("hd.img", "/sata.txt", b"ahci wrote this line over DMA\n")),
    # The same frozen commit found by the kernel itself at the next boot: the
    # root launch mounts the disk and replays it once; the boot after that
    # replays nothing, and the file reads back.
    dict(name="ofs_kernel_replays_at_boot", cmdline="ahci ofs3fmt jrnlfmt",
         files={"hd.img": "truncate -s 4M \"$1\"", "hd.cfg": BLKDEBUG_WRITE},
         qemu=["-M", "q35", "-drive", "file=blkdebug:{dir}/hd.cfg:{dir}/hd.img,format=raw,if=none,id=hd",
               "-device", "ide-hd,drive=hd,bus=ide.0"],
         expect=["ahci: format 1  mount=1", "kernel: done"], last="kernel: done", status=21,
         after=reboot.chain(
             ofs_waits("hd.img"),
             reboot.again("vesk nokbd initsh script=exit", Q35_PLAIN,
                          ["re:ofsj: nachgetragen=[1-9][0-9]*", "vesk: mount=1"]),
             reboot.again("vesk nokbd initsh script=exit", Q35_PLAIN, ["vesk: mount=1"],
                          absent=["ofsj: nachgetragen"]),
             ofs_clean("hd.img", "/sata.txt", b"ahci wrote this line over DMA\n"))),
]

# The file-system stage on its RAM disk (every boot without "nofs") and the
# ATA stage, whose file the project's checker reads back from the image.
FS_STAGE = ["re:fs: disk=0x[0-9a-f]+  blocks=2048", "fs: mount unformatted=0",
            "re:fs: format 1=1  free=\\d+  inodes=1", "fs: small wrote=14  read=14  same=1",
            "re:fs: big wrote=1500  read=1500  same=1  free=\\d+",
            "re:fs: limit asked=1228800  wrote=(\\d+)  size=\\1", "fs: list .:2 ..:2 hello.txt:1 docs:2 ",
            "fs: subdir .:2 ..:2 big.bin:1 ", "re:fs: unlink 1  gone=1  after=\\d+ of \\d+", "fs: done"]
CASES += [
    dict(name="stage_filesystem", cmdline="", expect=FS_STAGE + ["ata: skipped", "kernel: done"],
         last="kernel: done", status=21),
    dict(name="stage_filesystem_off", cmdline="nofs", expect=["fs: skipped", "kernel: done"],
         absent=["fs: disk="], last="kernel: done", status=21),
    dict(name="stage_ata", cmdline="ata nofs", files={"hd.img": "truncate -s 2M \"$1\""},
         qemu=["-drive", "file={dir}/hd.img,format=raw,if=ide,index=0"],
         expect=["ata: drive present", "ata: format 1  mount=1", "ata: wrote=29  read=29  same=1",
                 "ata: list .:2 ..:2 ata.txt:1 ", "kernel: done"],
         last="kernel: done", status=21, after=ofs_clean("hd.img", "/ata.txt", b"ata disk holds this line r62\n")),
    dict(name="stage_ata_no_drive", cmdline="ata nofs", qemu=["-drive", "if=none,id=x,file=/dev/null,format=raw"],
         expect=["ata: no drive", "kernel: done"], last="kernel: done", status=21),
]

# A ring-3 program (tests/progs/wfail.c) writes 3 MiB in 4 KiB calls under
# an ofs root with its journal on NVMe, then calls fsync, while QEMU's
# blkdebug driver refuses every write to one sector in the middle of the
# file's data. The call whose commit meets the refused block and every call
# after it answer -5, and so does fsync; nothing acknowledged is missing on
# the disk once the host has replayed what the journal holds.
WFAIL_DISK = "python3 %s \"$1\" --init wfail --blocks 20480 --journal" % os.path.join(HERE, "..", "progdisk.py")
# Where a clean run of the program puts byte 1.5 MiB of the file.
WFAIL_SECTOR = 4108
WFAIL_TOTAL = 3 << 20


def wfail_pattern(n):
    return b"".join((off).to_bytes(8, "little") for off in range(0, n, 8))


def wfail_disk_holds_what_was_acked(d):
    lines = open(os.path.join(d, "serial.log"), "rb").read().decode(errors="replace").split("\n")
    acked = [int(l.split("=", 1)[1]) for l in lines if l.startswith("wf: acked=")]
    if not acked:
        return ["no wf: acked= line"]
    img = os.path.join(d, "root.img")
    m = subprocess.run([os.path.join(BUILD, "mkofs"), "-m", img], capture_output=True, text=True)
    if m.returncode != 0:
        return ["mkofs -m: %r %r" % (m.stdout, m.stderr)]
    ck = subprocess.run([os.path.join(BUILD, "ofsck"), img], capture_output=True, text=True)
    errors = [] if ck.returncode == 0 else ["ofsck: " + ck.stdout + ck.stderr]
    got = subprocess.run([os.path.join(BUILD, "ofsck"), img, "--cat", "/tmp/big"], capture_output=True).stdout
    want = wfail_pattern(acked[0])
    if len(got) < len(want) or got[:len(want)] != want:
        bad = next((i for i in range(min(len(got), len(want))) if got[i] != want[i]), min(len(got), len(want)))
        errors.append("/tmp/big holds %d bytes, %d acknowledged; first difference at %d" % (len(got), len(want), bad))
    return errors


CASES.append(
    dict(name="ofs_write_errors_reach_the_caller", cmdline="vesk nokbd",
         files={"root.img": WFAIL_DISK,
                "bd.cfg": "printf '[inject-error]\\nevent = \"write_aio\"\\niotype = \"write\"\\nerrno = \"5\"\\n"
                          "sector = \"%d\"\\n' > \"$1\"" % WFAIL_SECTOR},
         qemu=["-drive", "file=blkdebug:{dir}/bd.cfg:{dir}/root.img,format=raw,if=none,id=n1",
               "-device", "nvme,serial=r,drive=n1"],
         expect=["vesk: mount=1", "wf: open=0", "wf: acked=1572864", "wf: first=-5", "wf: later_same=1",
                 "wf: fsync=-5", "vesk: sh exit=0", "kernel: done"],
         last="kernel: done", status=21, timeout=240, after=wfail_disk_holds_what_was_acked))

# The host root's remount of a volume marked changed (no journal: init's
# first change marks it) while a uid-1000 process on the other CPU makes,
# writes, renames and removes names over and over (tests/progs/remountt.c):
# the mount's check ends with the volume checked, and none of the user's
# calls fails, they wait for the check; once it is over, what it left
# unknown is looked for in short holds, not in a call's act.
REMOUNT_DISK = "python3 %s \"$1\" --init remountt --blocks 16384 --inodes 6000" % os.path.join(HERE, "..", "progdisk.py")
CASES.append(holdmeter.shown(
    dict(name="ofs_remount_while_users_write", cmdline="vesk nokbd vfs nojournal argonbench",
         files={"root.img": REMOUNT_DISK},
         qemu=["-drive", "file={dir}/root.img,format=raw,if=ide,index=0", "-smp", "2", "-accel", "tcg,thread=multi"],
         expect=["remountt: start", "remountt: user runs=1", "re:ofs: Bitmap neu  frei=\\d+  inodes=\\d+  gekürzt=\\d+", "remountt: remount=1",
                 "remountt: user calls failed=0", "remountt: user went on=1", "remountt: user ends=0",
                 "remountt: done", "kernel: done"],
         absent=["Bitmap nicht neu", "ofs: Namen neu", "panic:", "KERNEL PANIC"], last="kernel: done", status=21,
         timeout=200), reads_bound=holdmeter.READS_BOUND))
