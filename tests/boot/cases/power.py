# The reboot call ends the run: ACPI S5 through QEMU's PM1 control register,
# the reset through the FADT's reset register (QEMU ends at once with
# -no-reboot; the pc machine's FADT has none, so port 0xCF9 does it), and
# the debug exit when "noacpi" skips the firmware's way.
import os

HERE = os.path.dirname(os.path.abspath(__file__))
ATA = ["-drive", "file={dir}/root.img,format=raw,if=ide,index=0"]


def disk(prog):
    return {"root.img": "python3 %s \"$1\" --init %s" % (os.path.join(HERE, "..", "progdisk.py"), prog)}


REFUSALS = ["aus: user setuid=0 reboot=-1", r"re:aus: userinfo=0 uid=0 euid=0 alive=\d+ mustat5=-22",
            "power: init sagt ab", "aus: unknown=-22", "power: init sagt ab"]
CASES = [
    dict(name="power_off_acpi", cmdline="vesk nokbd", files=disk("aus_off"), qemu=ATA,
         expect=REFUSALS + [r"re:power: acpi pm1a=0x[0-9a-f]+ s5typ=\d"],
         absent=["aus: still here", "kernel: done", "power: acpi off no"], status=0),
    dict(name="power_off_noacpi", cmdline="vesk nokbd noacpi", files=disk("aus_off"), qemu=ATA,
         expect=REFUSALS, absent=["aus: still here", "kernel: done", "power: acpi"], status=21),
    dict(name="power_restart_q35", cmdline="vesk nokbd", files=disk("aus_restart"),
         qemu=["-M", "q35", "-drive", "file={dir}/root.img,format=raw,if=none,id=r", "-device", "ide-hd,drive=r,bus=ide.0"],
         expect=REFUSALS + ["power: reset fadt reg=0xcf9 wert=15"],
         absent=["aus: still here", "kernel: done", "power: reset 8042"], status=0),
    dict(name="power_restart_pc", cmdline="vesk nokbd", files=disk("aus_restart"), qemu=ATA,
         expect=REFUSALS + ["power: reset 0xCF9"],
         absent=["aus: still here", "kernel: done", "power: reset 8042", "power: reset fadt"],
         status=0),
    dict(name="power_restart_noacpi", cmdline="vesk nokbd noacpi", files=disk("aus_restart"), qemu=ATA,
         expect=REFUSALS, absent=["aus: still here", "kernel: done", "power: reset"], status=21),
]
