# Foreign volumes as Debian's tools make them, mounted from ring 3
# (tests/progs/fvolt.c as /bin/init): the second disk holds FAT32, ext4 with
# and without meta_bg at 1 KiB and 4 KiB blocks, and NTFS with 4, 8 and
# 64 KiB clusters, each filled from one tree by tests/boot/foreignvol.py,
# which also writes the SHA-256 of every file for the program to compare.
# The FAT volume is then written and synced but never unmounted: afterwards
# fsck.fat must find it whole, with the right free count in FSInfo.
import os
import struct
import subprocess

import holdmeter

HERE = os.path.dirname(os.path.abspath(__file__))
# 120 files in the one directory: each listing and lookup walks the
# directory from its start, so the 500 of the host tests would cost minutes.
# The NTFS volumes are filled through ntfs-3g; where FUSE is refused the
# builder leaves them out (fv.img.skipped) and only their lines are skipped.
FVOL = "python3 %s disk \"$1\" 120 fat32,ext4-1k,ext4-1k-meta,ext4-4k,ext4-4k-meta,ntfs-4k,ntfs-8k,ntfs-64k" % os.path.join(
    HERE, "..", "foreignvol.py")
DISK = "python3 %s \"$1\" --init fvolt --put fv.img.sums=/etc/fvol.sums" % os.path.join(HERE, "..", "progdisk.py")
QEMU = ["-drive", "file={dir}/root.img,format=raw,if=ide,index=0",
        "-drive", "file={dir}/fv.img,format=raw,if=ide,index=1"]
TAGS = ["fat32", "ext4-1k", "ext4-1k-meta", "ext4-4k", "ext4-4k-meta"]
NTFS = ["ntfs-4k", "ntfs-8k", "ntfs-64k"]
WHOLE = "listed=164 once=142 more=0 equal=142 differ=0 unknown=0 missing=-2 deep=1 umount=0"
FAT_FIRST, FAT_KIB = 2048, 34000  # the first partition, as foreignvol.py lays it out


def ntfs_whole(d):
    # Every NTFS volume that was made is read whole; one left out for want
    # of FUSE is not there at all.
    with open(os.path.join(d, "fv.img.skipped")) as f:
        skipped = set(f.read().split())
    with open(os.path.join(d, "serial.log"), errors="replace") as f:
        log = f.read().splitlines()
    errors = []
    for t in NTFS:
        mine = [l for l in log if l.startswith("fvol: %s " % t)]
        want = [] if t in skipped else ["fvol: %s mount=0 %s" % (t, WHOLE)]
        if t in skipped:
            print("skipped %s: no FUSE mount to fill it" % t)
            mine = [l for l in mine if " mount=" not in l]
        if mine != want:
            errors.append("%s: %s, not %s" % (t, mine, want))
    return errors


def fat_whole(d):
    errors = ntfs_whole(d)
    img = os.path.join(d, "fat.part")
    with open(os.path.join(d, "fv.img"), "rb") as f, open(img, "wb") as o:
        f.seek(FAT_FIRST * 512)
        o.write(f.read(FAT_KIB * 1024))
    env = dict(os.environ, PATH=os.environ.get("PATH", "") + ":/usr/sbin:/sbin", MTOOLS_SKIP_CHECK="1")
    r = subprocess.run(["fsck.fat", "-n", img], capture_output=True, text=True, env=env)
    if r.returncode != 0:
        errors.append("fsck.fat: " + r.stdout)
    with open(img, "rb") as f:
        v = f.read()
    spc, reserved, fats = v[13], struct.unpack_from("<H", v, 14)[0], v[16]
    total, fsz = struct.unpack_from("<I", v, 32)[0], struct.unpack_from("<I", v, 36)[0]
    count = (total - reserved - fats * fsz) // spc
    free = sum(1 for c in range(2, count + 2) if struct.unpack_from("<I", v, reserved * 512 + c * 4)[0] & 0x0FFFFFFF == 0)
    info = struct.unpack_from("<H", v, 48)[0] * 512
    said = struct.unpack_from("<I", v, info + 488)[0]
    if said != free:
        errors.append("FSInfo free count %d, really %d" % (said, free))
    r = subprocess.run(["mtype", "-i", img, "::/written/3 file.txt"], capture_output=True, env=env)
    want = b"".join(bytes((ord("a") + (k + 3) % 26) for k in range(4096)) for _ in range(3))
    if r.stdout != want:
        errors.append("written file reads %d bytes, not the %d written" % (len(r.stdout), len(want)))
    r = subprocess.run(["mdir", "-i", img, "-b", "::/written"], capture_output=True, text=True, env=env)
    if len(r.stdout.splitlines()) != 19 or "/5 file.txt" in r.stdout:
        errors.append("written/ holds " + r.stdout)
    return errors


RING3 = dict(name="fvol_ring3", cmdline="vesk nokbd vfs", files={"fv.img": FVOL, "root.img": DISK}, qemu=QEMU,
             expect=["fvol: start", "fvol: sums=142"]
             + ["fvol: %s mount=0 %s" % (t, WHOLE) for t in TAGS]
             + ["fvol: fat write mount=0 mkdir=0 files=20 unlink=0 big=0 sync=0",
                "fvol: fat holds user=8+0 refused=-23/-23 root=1 children=0", "fvol: done", "kernel: done"],
             absent=["differs", "unknown "], after=fat_whole, timeout=300, status=21)

# The hold meter bounds the disk reads of each hold of the state lock and
# the reads and writes of each stretch with interrupts off: an unlink of a
# big file or a write growing a chain goes in steps of a few, a lookup
# searches one directory per hold and goes on from the last directory it
# passed, a directory listing lets the interrupts in between its entries.
# A path call walks its path under one hold, pausing by time only: on
# ext4 with 1 KiB blocks and meta_bg, where each inode read also reads its
# group's descriptor block, the open of the file 20 directories deep reads
# about 40 blocks in one hold (see the README's limits), hence the bound
# of 64. The lengths, which follow how fast the host answers the polled
# ATA disk, are printed.
CASES = [holdmeter.shown(RING3, reads_bound=64)]
