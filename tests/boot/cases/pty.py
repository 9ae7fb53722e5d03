# Pseudo-terminal pairs used from ring 3 (tests/progs/ptyt.c as /bin/init).
import os

HERE = os.path.dirname(os.path.abspath(__file__))
DISK = "python3 %s \"$1\" --init ptyt" % os.path.join(HERE, "..", "progdisk.py")

CASES = [
    dict(name="pty_ring3", cmdline="vesk nokbd", files={"root.img": DISK},
         qemu=["-drive", "file={dir}/root.img,format=raw,if=ide,index=0"],
         expect=["ptyt: openpty=0", "ptyt: raw fd=3", "ptyt: line fd=4", "ptyt: raw mode=8192", "ptyt: line mode=8192",
                 "ptyt: tcgets=0", "ptyt: cflag=0xcbd canon=1 echo=1",
                 # Whole edited lines only; the echo and the output with CR LF, as on Linux.
                 "ptyt: partial=-1 ", "ptyt: line read=4 abc\\0a", "ptyt: echo=9 abx\\08 \\08c\\0d\\0a",
                 "ptyt: output=5 out\\0d\\0a",
                 # One window size for the pair, set on one side and read on the other.
                 "ptyt: setwinsz=0", "ptyt: getwinsz=30100",
                 "ptyt: tcsets=0", "ptyt: raw read=2 xy", "ptyt: raw echo=-1 ", "ptyt: cflag kept=0xcbd",
                 "ptyt: ioctl pipe=-25", "ptyt: ioctl unknown=-22", "ptyt: ioctl nil=-14", "ptyt: openpty nil=-14",
                 # Terminals 1-7 hold three pairs; closing gives every one back.
                 "ptyt: pairs=3", "ptyt: full=-23", "ptyt: pairs again=3", "vesk: sh exit=0"],
         last="kernel: done", status=21),
]
