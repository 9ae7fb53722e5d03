# Root inside a container is not the root of the host: tests/progs/wirt.c as
# /bin/init mounts /proc and /dev inside /box, makes a container rooted
# there and sends two members in, one staying euid 0 and one uid 1000.
# Every host-wide change they try is refused with EPERM (the raw disk and
# the screen with EACCES), the host's processes are out of their view, and
# the host's own root then makes the allowed changes.
import os

HERE = os.path.dirname(os.path.abspath(__file__))
WIRTDISK = "python3 %s \"$1\" --init wirt" % os.path.join(HERE, "..", "progdisk.py")
ATA = ["-drive", "file={dir}/root.img,format=raw,if=ide,index=0"]

# What each member gets, the one that stays root and the one that is uid 1000 alike.
MEMBER = [
    "mount proc=-1", "mount devfs=-1", "mount disk=-1", "mount outside=-1", "umount=-1",
    # 1401: reading the native file system's state stays open to all.
    "native fs state=1", "native fs off=-1", "native fs on=-1",
    # devfs mounted by the host inside the root: no block node, no screen.
    "dev hda=-13", "dev ram0=-13", "dev fb=-13", "dev null=1",
    # Refused, and the machine stays on (the member goes on reporting).
    "power off=-1", "restart=-1",
    "ebpf load=-1", "ebpf attach=-1", "router switch=-1", "address=-1", "dhcp=-1", "fallback=-1", "rate=-1",
    "klog level=-1", "profile=-1", "brightness=-1", "blank=-1", "energy monitor=-1", "environment=-1",
    "builtin type=-1",
    # Processes: the member and its child, never pid 1.
    "monitor rows=2", "monitor init=0", "proc entries=2", "proc init=0", "proc init status=-2", "proc self=1",
    "kill init=-3", "pass to init=-3",
]

WIRT = (["vesk: pid1 init", "wirt: start", "wirt: host mount proc=0", "wirt: host mount devfs=0",
         "wirt: container=1", "wirt: root=0"]
        + ["wirt: root " + m for m in MEMBER] + ["wirt: root member exit=0"]
        + ["wirt: user " + m for m in MEMBER] + ["wirt: user member exit=0"]
        + ["wirt: host mount=0", "wirt: host umount=0", "wirt: host dev hda=1", "wirt: host profile=0",
           "wirt: host profile changed=1", "wirt: host klog level=0", "wirt: host router switch=0",
           "wirt: host fallback=0", "wirt: host monitor init=1", "wirt: host proc init=1",
           "wirt: done", "vesk: sh exit=0", "kernel: done"])

CASES = [
    dict(name="ctr_host_root", cmdline="vesk nokbd vfs", files={"root.img": WIRTDISK}, qemu=ATA, expect=WIRT,
         absent=["KERNEL PANIC", "panic:", "power: init sagt ab"], last="kernel: done", status=21),
]
