# Removable media on QEMU's xHCI: a FAT32 stick (mkfs.fat, filled by mtools)
# that is there from boot is mounted at /medien/usb0 by the media watcher of
# the hold; a second one, partitioned, is plugged in over QMP, mounted at
# /medien/usb1 and pulled out again. A ring-3 program (tests/progs/medt.c as
# /bin/init) lists and reads the first stick, writes a file to it and ejects
# it; the host then checks the volume with fsck.fat and reads the new file
# with mtools.
import os
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
MEDT_DISK = "python3 %s \"$1\" --init medt" % os.path.join(HERE, "..", "progdisk.py")

MTOOLS = "MTOOLS_SKIP_CHECK=1 "
WHOLE = ("truncate -s 40M \"$1\" && mkfs.fat -F 32 -n STICK \"$1\" >/dev/null && printf 'hallo vom stick\\n' > h.txt "
         "&& " + MTOOLS + "mcopy -i \"$1\" h.txt ::HALLO.TXT")
PARTED = ("truncate -s 40M \"$1\" && printf 'label: dos\\nstart=2048, type=c\\n' "
          "| sfdisk -q --no-reread --no-tell-kernel \"$1\" && mkfs.fat -F 32 --offset 2048 \"$1\" >/dev/null")


SECOND = ("truncate -s 40M \"$1\" && mkfs.fat -F 32 -n STICK2 \"$1\" >/dev/null && "
          "printf 'hallo vom zweiten stick\\n' > h2.txt && " + MTOOLS + "mcopy -i \"$1\" h2.txt ::HALLO.TXT")
PLUGT_DISK = MEDT_DISK.replace("--init medt", "--init plugt")


def plug_while_running(s):
    if not s.wait_line("plugt: bereit traeger=1", timeout=120):
        return ["the program never started with the first stick mounted"]
    s.qmp("device_add", driver="usb-storage", drive="st1", bus="x.0", id="stick1")
    return []


def plug_and_pull(s):
    if not s.wait_line("k17: hold"):
        return ["no \"k17: hold\""]
    s.qmp("device_add", driver="usb-storage", drive="st1", bus="x.0", id="stick1")
    if not s.wait_line("re:wechsel: kommt dev=6 .*"):
        return ["the plugged stick did not arrive"]
    s.qmp("device_del", id="stick1")
    return []


def written_back(d):
    img = os.path.join(d, "st0.img")
    ck = subprocess.run(["fsck.fat", "-n", img], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if ck.returncode != 0:
        return ["fsck.fat: %s" % ck.stdout.decode(errors="replace").strip()]
    got = subprocess.run(["mtype", "-i", img, "::NEU.TXT"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         env=dict(os.environ, MTOOLS_SKIP_CHECK="1")).stdout
    return [] if got == b"vom kern geschrieben\n" else ["NEU.TXT holds %r" % got]


BOOT_STICK = ["-drive", "file={dir}/root.img,format=raw,if=ide,index=0", "-device", "qemu-xhci,id=x",
              "-drive", "file={dir}/st0.img,format=raw,if=none,id=st0",
              "-device", "usb-storage,drive=st0,bus=x.0,id=stick0"]

CASES = [
    dict(name="medien_plug_list_eject", cmdline="vesk nokbd vfs usb usbhold",
         files={"root.img": MEDT_DISK, "st0.img": WHOLE, "st1.img": PARTED},
         qemu=["-drive", "file={dir}/root.img,format=raw,if=ide,index=0", "-device", "qemu-xhci,id=x",
               "-drive", "file={dir}/st0.img,format=raw,if=none,id=st0",
               "-device", "usb-storage,drive=st0,bus=x.0,id=stick0",
               "-drive", "file={dir}/st1.img,format=raw,if=none,id=st1"],
         driver=plug_and_pull,
         expect=["k14: root=1  proc=1  dev=1", "k17: hold",
                 "wechsel: kommt dev=4  parts=0  first=0  blocks=81920  fs=4  mount=1",
                 "wechsel: kommt dev=6  parts=1  first=2048  blocks=79872  fs=4  mount=1",
                 "re:wechsel: geht  dev=6  mnt=\\d  opens=0",
                 "k17: free", "vesk: pid1 init",
                 # the second stick came and went in the hold
                 "medt: usb bereit=1 geraete=1 tastatur=0 msc=1 bloecke=81920 groesse=512 abgezogen=1 angesteckt=1"
                 " selbsttest=8 sel24=0",
                 "medt: traeger=1 pfad=/medien/usb0",
                 "medt: liste /medien/usb0 HALLO.TXT",
                 "medt: gelesen hallo vom stick",
                 "medt: neu open=0 write=21",
                 "wechsel: auswerfen i=0  rc=16", "wechsel: auswerfen i=0  rc=0",
                 "medt: auswerfen offen=-16 zu=0 traeger=0 usbio=1",
                 "medt: liste /medien/usb0",
                 "vesk: sh exit=0", "kernel: done"],
         last="kernel: done", status=21, timeout=240, after=written_back),
    # No hold loop: the watcher task mounts the stick that was there at boot
    # once the VFS is up, and the one plugged while the program runs.
    dict(name="medien_plug_while_running", cmdline="vesk nokbd vfs usb",
         files={"root.img": PLUGT_DISK, "st0.img": WHOLE, "st1.img": SECOND},
         qemu=["-drive", "file={dir}/root.img,format=raw,if=ide,index=0", "-device", "qemu-xhci,id=x",
               "-drive", "file={dir}/st0.img,format=raw,if=none,id=st0",
               "-device", "usb-storage,drive=st0,bus=x.0,id=stick0",
               "-drive", "file={dir}/st1.img,format=raw,if=none,id=st1"],
         driver=plug_while_running,
         expect=["vesk: pid1 init", "plugt: bereit traeger=1", "plugt: liste /medien/usb0 HALLO.TXT",
                 "wechsel: kommt dev=6  parts=0  first=0  blocks=81920  fs=4  mount=1",
                 "plugt: angekommen traeger=2", "plugt: liste /medien/usb1 HALLO.TXT",
                 "plugt: gelesen hallo vom zweiten stick", "vesk: sh exit=0", "kernel: done"],
         absent=["k17: hold"], last="kernel: done", status=21, timeout=240),
    # Without "vfs" the launch sets up no VFS: the stick there from boot
    # starts it over the root when it arrives, and is mounted and listed.
    dict(name="medien_stick_starts_the_vfs", cmdline="vesk nokbd usb usbhold",
         files={"root.img": MEDT_DISK, "st0.img": WHOLE}, qemu=BOOT_STICK,
         expect=["vesk: mount=1", "k17: hold",
                 "wechsel: kommt dev=4  parts=0  first=0  blocks=81920  fs=4  mount=1",
                 "k17: free", "vesk: pid1 init",
                 "medt: usb bereit=1 geraete=1 tastatur=0 msc=1 bloecke=81920 groesse=512 abgezogen=0 angesteckt=0"
                 " selbsttest=8 sel24=0",
                 "medt: traeger=1 pfad=/medien/usb0",
                 "medt: liste /medien/usb0 HALLO.TXT",
                 "medt: gelesen hallo vom stick",
                 "medt: neu open=0 write=21",
                 "medt: auswerfen offen=-16 zu=0 traeger=0 usbio=1",
                 "vesk: sh exit=0", "kernel: done"],
         absent=["k14: root="], last="kernel: done", status=21, timeout=240, after=written_back),
]
