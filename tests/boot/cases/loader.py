# The program loader and the root launch. The test disk is an ofs image
# made by the project's mkofs from the ring-3 test programs (tests/progs)
# with scripts and broken images beside them (tests/boot/progdisk.py).
import os

HERE = os.path.dirname(os.path.abspath(__file__))
PROGDISK = "python3 %s \"$1\"" % os.path.join(HERE, "..", "progdisk.py")
ATA = ["-drive", "file={dir}/root.img,format=raw,if=ide,index=0"]

CASES = [
    dict(name="vesk_init", cmdline="vesk nokbd script=echo hi  there;what;exit;echo never",
         files={"root.img": PROGDISK}, qemu=ATA,
         expect=["vesk: mount=1", "vesk: pid1 init", "kernel: done"],
         last="kernel: done", status=21),
]
