# What the desktop bus shares across users and containers, and a program's
# interpreter string in the kernel's log, from ring 3: tests/progs/teilt.c
# runs as /bin/init of its own test disk.
import os

HERE = os.path.dirname(os.path.abspath(__file__))
DISK = "python3 %s \"$1\" --init teilt" % os.path.join(HERE, "..", "progdisk.py")
ATA = ["-drive", "file={dir}/root.img,format=raw,if=ide,index=0"]

TEILT = [
    "vesk: pid1 init", "teilt: start",
    # A container's root is no root of the host's segments (-3 refused);
    # a root inside maps and drops its own container's.
    "teilt: host segment=1", "teilt: container=1", "teilt: host map=1",
    "teilt: box enter=0", "teilt: box map host segment=-3", "teilt: box grant host segment=-3",
    "teilt: box drop host segment=-3", "teilt: box own segment=1", "teilt: box other member maps and drops it=1",
    "teilt: box exit=0", "teilt: host data kept=1", "teilt: host segment kept=1", "teilt: host drop=0",
    # The drag item and the notifications are the seat's (root's, with no
    # session): the user is shown none of root's (-5, 0) and sets and clears
    # no drag (-3); its own notification it reads, the seat owner all.
    "teilt: root drag=0", "teilt: root note=0",
    "teilt: user drag read=-5", "teilt: user drag active=0", "teilt: user drag types=0",
    "teilt: user map of the drag's segment=-3", "teilt: user drag set=-3", "teilt: user drag clear=-3",
    "teilt: user note peek=-5", "teilt: user note take=-5", "teilt: user note post=0", "teilt: user own note=1",
    "teilt: user exit=0", "teilt: root drag kept=1", "teilt: root map of the drag's segment=1",
    "teilt: root reads the user's note=1", "teilt: root reads its own note=1", "teilt: root drag clear=0",
    # An owner is a uid and a container: the container's root is refused
    # the host root's owner-only service (send and subscribe, -3); headers
    # show its container above the uid, and hide the host root's pid from
    # the container; the host's uid 1000 neither signals (-1, EPERM) nor
    # passes a descriptor (-2) to the container's uid 1000.
    "teilt: owner container=1", "teilt: owner root's own service=1", "teilt: owner box enter=0",
    "re:bus: ABGELEHNT dienst=[0-9]+ pid=[0-9]+ uid=0 regel=1", "teilt: owner box send to root's own=-3",
    "re:bus: ABGELEHNT dienst=[0-9]+ pid=[0-9]+ uid=0 regel=1", "teilt: owner box subscribe to root's own=-3",
    "teilt: owner box send to the open one=0", "teilt: owner box service=1",
    "teilt: owner box header pid is the sender's=1", "teilt: owner box header container is its=1",
    "teilt: owner box header uid=0", "teilt: owner root header pid=1", "teilt: owner root header uid=0",
    "teilt: owner root's own service got=-5",
    "teilt: owner user kills the box's uid 1000=-1", "teilt: owner user passes it a descriptor=-2",
    "teilt: owner user kills its own=0", "teilt: owner user exit=0",
    "teilt: owner box got=1", "teilt: owner box header pid=0", "teilt: owner box header uid=0",
    "teilt: owner box member exit=0", "teilt: owner box exit=0",
    # The container's root, seen from the host through SO_PEERCRED and its
    # SIGCHLD, has the overflow id 65534, not root's 0.
    "teilt: edge container=1", "teilt: edge box exit=0", "teilt: edge peer cred=0",
    "teilt: edge peer pid is the box's=1", "teilt: edge peer uid=65534", "teilt: edge peer gid=65534",
    "teilt: edge SIGCHLD pid is the box's=1", "teilt: edge SIGCHLD uid=65534",
    # The interpreter string is shown escaped on the loader's line; the
    # execve then fails (100 + ENOEXEC: the program loads nothing).
    "elf: interp /x\\npanic: FORGED BY UID 1000\\nkernel: done\\n", "teilt: forged program=108",
    "teilt: done",
]

CASES = [
    dict(name="teil_ring3", cmdline="vesk nokbd", files={"root.img": DISK}, qemu=ATA, expect=TEILT,
         absent=["KERNEL PANIC", "\npanic: FORGED", "\nkernel: done\n", "CONTAINER-ROOT-WROTE"],
         last="kernel: done", status=21),
]
