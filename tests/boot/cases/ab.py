# The A/B generation trial across boots of one disk: generation 7 is tried
# twice, the third unconfirmed boot rolls back to 6 (AKTUELL rewritten), and
# later boots find the trial settled; the project's checker then reads the
# files the kernel wrote.
import importlib.util
import os

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.environ.get("VESK_BUILD_DIR") or os.path.join(HERE, "..", "..", "..", "build")
_spec = importlib.util.spec_from_file_location("reboot", os.path.join(HERE, "..", "reboot.py"))
reboot = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(reboot)

DISK = ["-drive", "file={dir}/hd.img,format=raw,if=ide,index=0,media=disk"]


def image(record):
    return ("mkdir -p t/system && printf '%s' > t/system/ERPROBUNG && printf '00000007\\n' > t/system/AKTUELL && "
            "%s -3 -b 2048 \"$1\" t" % (record.replace("\n", "\\n"), os.path.join(BUILD, "mkofs")))


def files_hold(want):
    return reboot.files_hold(BUILD, want)


CASES = [
    dict(name="ab_trial_rolls_back", cmdline="vesk",
         files={"hd.img": image("gen=00000007 vor=00000006 v=00 ok=0\n")}, qemu=DISK,
         expect=["ab: gen=7 versuch=1 von 3", "kernel: done"], last="kernel: done", status=21, timeout=300,
         after=reboot.chain(
             reboot.again("vesk", DISK, ["ab: gen=7 versuch=2 von 3"]),
             files_hold({"/system/ERPROBUNG": b"gen=00000007 vor=00000006 v=02 ok=0\n",
                         "/system/AKTUELL": b"00000007\n"}),
             reboot.again("vesk", DISK, ["ab: ERPROBUNG gescheitert, zurueck auf 6"]),
             reboot.again("vesk", DISK, ["ab: gen=6 bestaetigt"]),
             files_hold({"/system/ERPROBUNG": b"gen=00000006 vor=00000006 v=00 ok=1\n",
                         "/system/AKTUELL": b"00000006\n"}))),
    dict(name="ab_confirmed", cmdline="vesk", files={"hd.img": image("gen=00000007 vor=00000006 v=01 ok=1\n")},
         qemu=DISK, expect=["ab: gen=7 bestaetigt", "kernel: done"], last="kernel: done", status=21),
]
