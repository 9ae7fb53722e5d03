# FAT32 on the second IDE disk, mounted on /mnt by the root launch ("vfs").
# The volumes are made by mkfs.fat and filled by mtools; the cluster count
# the kernel prints is checked against the boot sector on the host.
import os
import re
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
PROGDISK = "python3 %s \"$1\"" % os.path.join(HERE, "..", "progdisk.py")
DISKS = ["-drive", "file={dir}/root.img,format=raw,if=ide,index=0",
         "-drive", "file={dir}/fat.img,format=raw,if=ide,index=1"]

# A Linux partition first, then the FAT32 one, which the launch must pick.
PARTED = ("truncate -s 48M \"$1\" && printf 'label: dos\\nstart=2048, size=4096, type=83\\nstart=8192, type=c\\n' "
          "| sfdisk -q --no-reread --no-tell-kernel \"$1\" && mkfs.fat -F 32 --offset 8192 \"$1\" >/dev/null "
          "&& echo hello > hello.txt && MTOOLS_SKIP_CHECK=1 mcopy -i \"$1\"@@4M hello.txt '::/A long name.txt'")
WHOLE = "mkfs.fat -F 32 -s 2 -C \"$1\" 72000 >/dev/null"


def clusters_match(first):
    # The kernel's "fat: spc=" line against the boot sector of the volume at block first.
    def check(d):
        with open(os.path.join(d, "fat.img"), "rb") as f:
            f.seek(first * 512)
            bs = f.read(512)
        spc, reserved, fats = bs[13], struct.unpack_from("<H", bs, 14)[0], bs[16]
        total, fsz = struct.unpack_from("<I", bs, 32)[0], struct.unpack_from("<I", bs, 36)[0]
        want = "fat: spc=%d clusters=%d root=2" % (spc, (total - reserved - fats * fsz) // spc)
        log = open(os.path.join(d, "serial.log"), "rb").read().decode(errors="replace")
        return [] if want in log.split("\n") else ["no line %r" % want]
    return check


CASES = [
    dict(name="fat_mnt_partition", cmdline="vesk nokbd vfs initsh script=exit",
         files={"root.img": PROGDISK, "fat.img": PARTED}, qemu=DISKS,
         expect=["vesk: mount=1", "k14: root=1  proc=1  dev=1", "k14: disk2=1", "  parts=2",
                 "re:fat: spc=1 clusters=\\d+ root=2", "k14:   fat=1  mounts=4", "kernel: done"],
         absent=["fat: not fat32"], after=clusters_match(8192), status=21),
    # The whole disk with "nopart", read-only with "fatro".
    dict(name="fat_mnt_whole_readonly", cmdline="vesk nokbd vfs nopart fatro initsh script=exit",
         files={"root.img": PROGDISK, "fat.img": WHOLE}, qemu=DISKS,
         expect=["k14: disk2=1", "  parts=0", "re:fat: spc=2 clusters=\\d+ root=2", "k14:   fat=1  mounts=4",
                 "kernel: done"],
         after=clusters_match(0), status=21),
    dict(name="fat_mnt_not_fat", cmdline="vesk nokbd vfs initsh script=exit",
         files={"root.img": PROGDISK, "fat.img": "mkfs.fat -F 16 -C \"$1\" 16000 >/dev/null"}, qemu=DISKS,
         expect=["k14: disk2=1", "fat: not fat32 (4", "k14:   fat=0  mounts=3", "kernel: done"], status=21),
]

# A FAT32 stick on QEMU's xHCI, mounted on /usb by the root launch
# ("usbstick"): its FAT partition, or the whole stick without a table.
XHCI_STICK = ["-drive", "file={dir}/root.img,format=raw,if=ide,index=0", "-device", "qemu-xhci,id=x",
              "-drive", "file={dir}/st.img,format=raw,if=none,id=st", "-device", "usb-storage,drive=st,bus=x.0"]
STICK_PARTED = ("truncate -s 40M \"$1\" && printf 'label: dos\\nstart=2048, type=c\\n' "
                "| sfdisk -q --no-reread --no-tell-kernel \"$1\" && mkfs.fat -F 32 --offset 2048 \"$1\" >/dev/null")
CASES += [
    dict(name="fat_usb_stick_partition", cmdline="vesk nokbd vfs usbstick initsh script=exit",
         files={"root.img": PROGDISK, "st.img": STICK_PARTED}, qemu=XHCI_STICK,
         expect=["vesk: mount=1", "k14: root=1  proc=1  dev=1", "k17: stick parts=1  first=2048  blocks=79872  mount=1",
                 "kernel: done"],
         absent=["k17: stick rd="], status=21),
    dict(name="fat_usb_stick_whole", cmdline="vesk nokbd vfs usbstick initsh script=exit",
         files={"root.img": PROGDISK, "st.img": "mkfs.fat -F 32 -C \"$1\" 40000 >/dev/null"}, qemu=XHCI_STICK,
         expect=["k17: stick parts=0  first=0  blocks=80000  mount=1", "kernel: done"], status=21),
]
