#!/usr/bin/env python3
"""Foreign volumes as people make them, for the host tests of FAT, ext4 and
NTFS and for the boot test that mounts them from ring 3.
Usage:
  foreignvol.py tree DIR [frag]   the source tree: 500 files in one directory,
                                  20 nested directories, a few larger files
                                  (frag: and the extras of ntfs-frag)
  foreignvol.py vol KIND IMG TREE a volume of KIND made from TREE by the real
                                  tools (kinds below); status 77 when FUSE is
                                  refused (NTFS is filled through ntfs-3g)
  foreignvol.py sums TREE         "sha256 path" of every file, sorted
  foreignvol.py disk IMG [N [K,..]] a GPT disk with every kind (or the kinds
                                  K) as a partition in the order of KINDS, and
                                  IMG.sums for its tree (N files in the one
                                  directory, default 500); IMG.skipped names
                                  the NTFS kinds left out for want of FUSE
"""
import hashlib
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile

PATH = os.environ.get("PATH", "") + ":/usr/sbin:/sbin"
MANY = 500
DEPTH = 20

# name: (mount type, volume size in KiB)
KINDS = {
    "fat32": ("vfat", 34000),
    "ext4-1k": ("ext4", 12288),
    "ext4-1k-meta": ("ext4", 12288),
    "ext4-4k": ("ext4", 16384),
    "ext4-4k-meta": ("ext4", 81920),
    "ntfs-4k": ("ntfs", 16384),
    "ntfs-8k": ("ntfs", 16384),
    "ntfs-64k": ("ntfs", 24576),
    # An MFT grown in thousands of small pieces (its runs continue in
    # extension records through an attribute list) and a file of many
    # holes whose data attribute fills several extension records.
    "ntfs-frag": ("ntfs", 32768),
}
# The extra files of the ntfs-frag tree: GROW_DIRS x GROW_FILES empty files
# and HOLES pieces of 4 KiB, each followed by a 4 KiB hole.
GROW_DIRS, GROW_FILES, HOLES = 80, 100, 700


# Smaller volumes for the boot disk, which must stay below 128 MiB (reads
# beyond fail on the second IDE disk).
BOOT_KIB = {"fat32": 34000, "ext4-1k": 8192, "ext4-1k-meta": 8192, "ext4-4k": 16384, "ext4-4k-meta": 16384,
            "ntfs-4k": 8192, "ntfs-8k": 8192, "ntfs-64k": 16384, "ntfs-frag": 32768}


def run(cmd, cwd=None):
    subprocess.run(cmd, shell=True, check=True, cwd=cwd, env=dict(os.environ, PATH=PATH, MTOOLS_SKIP_CHECK="1"),
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def content(seed, n):
    return random.Random(seed).randbytes(n)


def tree(d, many=MANY, frag=False):
    os.makedirs(os.path.join(d, "many"), exist_ok=True)
    for i in range(many):
        # Every fifth name needs a long name on FAT; most files are small
        # enough to live in their MFT record on NTFS, some are not.
        name = ("File %03d with a long name.txt" if i % 5 == 0 else "f%03d.dat") % i
        size = 5000 + i * 13 if i % 50 == 7 else (i * 97) % 700
        with open(os.path.join(d, "many", name), "wb") as f:
            f.write(content(i, size))
    p = os.path.join(d, "nest")
    for k in range(1, DEPTH + 1):
        p = os.path.join(p, "d%02d" % k)
        os.makedirs(p)
        with open(os.path.join(p, "leaf-%02d.bin" % k), "wb") as f:
            f.write(content(1000 + k, k * 300))
    with open(os.path.join(d, "big.bin"), "wb") as f:
        f.write(content(4242, 150000))
    with open(os.path.join(d, "empty"), "wb"):
        pass
    if frag:
        for g in range(GROW_DIRS):
            os.makedirs(os.path.join(d, "grow", "g%02d" % g))
            for i in range(GROW_FILES):
                open(os.path.join(d, "grow", "g%02d" % g, "x%03d" % i), "wb").close()
        write_sparse(os.path.join(d, "holes.bin"), [(i * 8192, content(7000 + i, 4096)) for i in range(HOLES)])


def write_sparse(path, pieces):
    with open(path, "wb") as f:
        for pos, data in pieces:
            f.seek(pos)
            f.write(data)


def copy_sparse(src, dst):
    """Only the 4 KiB blocks that are not all zeros are written."""
    with open(src, "rb") as f:
        data = f.read()
    zero = bytes(4096)
    write_sparse(dst, [(p, data[p:p + 4096]) for p in range(0, len(data), 4096) if data[p:p + 4096] != zero])
    os.truncate(dst, len(data))


def files(t):
    out = []
    for root, _, names in os.walk(t):
        for n in names:
            out.append(os.path.relpath(os.path.join(root, n), t))
    return sorted(out)


def sums(t):
    lines = []
    for rel in files(t):
        with open(os.path.join(t, rel), "rb") as f:
            lines.append("%s %s" % (hashlib.sha256(f.read()).hexdigest(), rel))
    return "\n".join(lines) + "\n"


def make_fat(img, t, kib):
    run("mkfs.fat -F 32 -s 1 -C '%s' %d" % (img, kib))
    run("mcopy -s -i '%s' %s ::/" % (img, " ".join("'%s'" % os.path.join(t, n) for n in sorted(os.listdir(t)))))


def make_ext4(img, t, kind, kib):
    # Small groups and few inodes in each, so the tree's inodes reach past
    # the first meta group (16 groups at 1 KiB, 64 at 4 KiB with 64-bit
    # descriptors).
    if kind.startswith("ext4-1k"):
        opts = "-b 1024 -g 256 -I 256 -N 768"
    elif kind.endswith("-meta"):
        opts = "-b 4096 -g 256 -I 512 -N %d" % max(kib // 1024 * 8, 256)
    else:
        opts = "-b 4096"

    if kind.endswith("-meta"):
        opts += " -O meta_bg,^resize_inode"
    run("truncate -s %dK '%s' && mke2fs -q -F -t ext4 %s -d '%s' '%s'" % (kib, img, opts, t, img))


def make_ntfs(img, t, kind, kib):
    cluster = {"ntfs-4k": 4096, "ntfs-8k": 8192, "ntfs-64k": 65536, "ntfs-frag": 4096}[kind]
    run("truncate -s %dK '%s' && mkntfs -F -Q -q -c %d '%s'" % (kib, img, cluster, img))
    mp = tempfile.mkdtemp(prefix="vesk_ntfs_")
    try:
        if subprocess.run(["ntfs-3g", img, mp], env=dict(os.environ, PATH=PATH), stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode != 0:
            sys.exit(77)
        try:
            # Fill the volume with pieces, free every other one, then let the
            # tree's records grow the MFT into the holes: an MFT in several
            # runs (in thousands of them for ntfs-frag).
            piece = 4096 if kind == "ntfs-frag" else max(cluster, 65536)
            fill = os.path.join(mp, "fill")
            os.mkdir(fill)
            n = 0
            while True:
                try:
                    with open(os.path.join(fill, "%d" % n), "wb") as f:
                        f.write(b"\xAA" * piece)
                except OSError:
                    break
                n += 1
            for i in range(0, n, 2):
                os.unlink(os.path.join(fill, "%d" % i))
            for rel in files(t):
                os.makedirs(os.path.dirname(os.path.join(mp, rel)), exist_ok=True)
                if kind == "ntfs-frag":
                    copy_sparse(os.path.join(t, rel), os.path.join(mp, rel))
                else:
                    shutil.copyfile(os.path.join(t, rel), os.path.join(mp, rel))
            shutil.rmtree(fill)
        finally:
            subprocess.run(["fusermount", "-u", mp], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    finally:
        os.rmdir(mp)


def vol(kind, img, t, kib=None):
    kib = kib or KINDS[kind][1]
    if kind == "fat32":
        make_fat(img, t, kib)
    elif kind.startswith("ext4"):
        make_ext4(img, t, kind, kib)
    else:
        make_ntfs(img, t, kind, kib)


def disk(img, many, kinds=tuple(KINDS)):
    work = tempfile.mkdtemp(prefix="vesk_fvol_")
    try:
        t = os.path.join(work, "tree")
        tree(t, many)
        with open(img + ".sums", "w") as f:
            f.write(sums(t))
        start = 2048
        script = "label: gpt\n"
        places = []
        sizes = KINDS if many == MANY else {k: (KINDS[k][0], BOOT_KIB[k]) for k in KINDS if k in kinds}
        for kind, (_, kib) in sizes.items():
            sectors = kib * 2
            script += "start=%d, size=%d, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\n" % (start, sectors)
            places.append((kind, start))
            start += sectors + 2048
        run("truncate -s %d '%s'" % ((start + 2048) * 512, img))
        subprocess.run(["sfdisk", "-q", "--no-reread", "--no-tell-kernel", img], input=script.encode(), check=True,
                       env=dict(os.environ, PATH=PATH), stdout=subprocess.DEVNULL)
        skipped = []
        for kind, first in places:
            v = os.path.join(work, kind + ".img")
            try:
                vol(kind, v, t, sizes[kind][1])
            except SystemExit as e:
                # No FUSE mount here: the partition stays empty and is named
                # in IMG.skipped, so the test skips that volume alone.
                if e.code != 77:
                    raise
                skipped.append(kind)
                continue
            run("dd if='%s' of='%s' bs=512 seek=%d conv=notrunc,sparse status=none" % (v, img, first))
            os.unlink(v)
        with open(img + ".skipped", "w") as f:
            f.write("".join(k + "\n" for k in skipped))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    a = sys.argv[1:]
    if a[:1] == ["tree"]:
        tree(a[1], frag=a[2:3] == ["frag"])
    elif a[:1] == ["vol"]:
        vol(a[1], a[2], a[3])
    elif a[:1] == ["sums"]:
        sys.stdout.write(sums(a[1]))
    elif a[:1] == ["disk"]:
        disk(a[1], int(a[2]) if len(a) > 2 else MANY, a[3].split(",") if len(a) > 3 else tuple(KINDS))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
