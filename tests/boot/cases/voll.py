# A full native volume: tests/progs/vollt.c runs as /bin/init of its own
# test disk, once without and once with the journal. A uid-1000 process
# fills the volume to the edge of root's reserve; its refused names leave
# their directory in whole entries. It then crashes a hundred children:
# their reports are its writes, stop at the reserve and are not stored, so
# root keeps all of the reserve and writes a file and makes a directory.
# Root's own refused name after it took the reserve leaves its directory
# whole too. After the run the project's checker finds the volume clean.
# No call makes more than 16 disk reads in one hold of the state lock, nor
# more than 16 reads or 16 writes in one stretch with interrupts off; the
# lengths follow the polled disk and are only printed.
import os
import subprocess

import holdmeter

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.environ.get("VESK_BUILD_DIR") or os.path.join(HERE, "..", "..", "..", "build")
DISK = "python3 %s \"$1\" --init vollt" % os.path.join(HERE, "..", "progdisk.py")
ATA = ["-drive", "file={dir}/root.img,format=raw,if=ide,index=0"]
NOSPC = "-28"

ROWS = [
    ("user fill ends", NOSPC), ("user name", "0"), ("user name refused", NOSPC), ("user mkdir refused", NOSPC),
    ("user directory kept", "1"), ("user", "0"), ("root room", "1"),
    ("children crashed", "100"), ("user", "0"),
    ("root writes", "2000"), ("root mkdir", "0"), ("root room kept", "1"),
    ("root fill ends", NOSPC), ("root name refused", NOSPC), ("root directory kept", "1"),
]
EXPECT = ["vesk: pid1 init", "vollt: start"] + ["vollt: %s=%s" % r for r in ROWS] + ["vollt: done", "kernel: done"]


def clean(workdir):
    ck = subprocess.run([os.path.join(BUILD, "ofsck"), os.path.join(workdir, "root.img")], capture_output=True,
                        text=True)
    return [] if ck.returncode == 0 else ["ofsck: " + ck.stdout + ck.stderr]


CASES = [
    holdmeter.shown(dict(name="voll_ring3" + tag, cmdline="vesk nokbd vfs", files={"root.img": DISK + extra},
                         qemu=ATA, expect=EXPECT, absent=["KERNEL PANIC", "panic:", "absturz: bericht  "],
                         last="kernel: done", status=21, timeout=400, after=clean),
                    reads_bound=holdmeter.READS_BOUND)
    for tag, extra in (("", ""), ("_journal", " --journal"))
]
