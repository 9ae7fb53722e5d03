# Inodes and blocks of the native file system under one user's abuse:
# tests/progs/inodet.c runs as /bin/init of its own test disk, once without
# and once with the journal. rmdir never removes a link, nor what it leads
# to. Files two uid-1000 processes unlinked while holding them open keep
# their inodes, however many, so root's new 0600 files get numbers of their
# own, and the numbers come free when the holders end. A uid-1000 process
# that takes every inode and block it can leaves root room to make names
# and write. After the run the project's checker finds the volume clean.
# No call of theirs (the holder's end freeing its dozen files among them)
# makes more than 16 disk reads in one hold of the state lock, nor more
# than 16 reads or 16 writes in one stretch with interrupts off; the
# lengths follow the polled disk and are only printed.
import os
import subprocess

import holdmeter

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.environ.get("VESK_BUILD_DIR") or os.path.join(HERE, "..", "..", "..", "build")
DISK = "python3 %s \"$1\" --init inodet" % os.path.join(HERE, "..", "progdisk.py")
ATA = ["-drive", "file={dir}/root.img,format=raw,if=ide,index=0"]
NOTDIR, NOSPC = "-20", "-28"

LINKS = [
    ("rmdir link to empty dir", NOTDIR), ("rmdir link to full dir", NOTDIR), ("rmdir link with slash", NOTDIR),
    ("rmdir link to file", NOTDIR), ("unlink link to file with slash", NOTDIR),
    ("links kept", "1"), ("targets kept", "1"),
    ("unlink link to dir", "0"), ("rmdir dir with slash", "0"), ("rmdir file", NOTDIR), ("rmdir emptied dir", "0"),
]
UNLINKED_OPEN = [
    ("holder unlinked open", "12"), ("user unlinked open", "10"), ("user's last has links", "0"),
    ("root secrets", "4"), ("user reads its own", "10"), ("user reads root's", "0"), ("user exit", "0"),
    ("root secrets intact", "4"), ("holder killed", "0"), ("holder ends", "137"), ("held numbers free again", "1"),
]
RESERVE = [
    ("user names end", NOSPC), ("user", "0"), ("root names", "3"), ("user", "0"),
    ("user fill ends", NOSPC), ("user", "0"), ("root writes", "2000"), ("root mkdir", "0"),
    ("user still refused", NOSPC), ("user", "0"), ("user writes after giving back", "4096"), ("user", "0"),
]


def lines(rows):
    return ["inodet: %s=%s" % r for r in rows]


EXPECT = (["vesk: pid1 init", "inodet: start"] + lines(LINKS) + lines(UNLINKED_OPEN) + lines(RESERVE) +
          ["inodet: done", "kernel: done"])


def clean(workdir):
    ck = subprocess.run([os.path.join(BUILD, "ofsck"), os.path.join(workdir, "root.img")], capture_output=True,
                        text=True)
    return [] if ck.returncode == 0 else ["ofsck: " + ck.stdout + ck.stderr]


CASES = [
    holdmeter.shown(dict(name="inode_ring3" + tag, cmdline="vesk nokbd vfs", files={"root.img": DISK + extra},
                         qemu=ATA, expect=EXPECT, absent=["KERNEL PANIC", "panic:"], last="kernel: done", status=21,
                         timeout=300, after=clean), reads_bound=holdmeter.READS_BOUND)
    for tag, extra in (("", ""), ("_journal", " --journal"))
]
