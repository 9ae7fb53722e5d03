# The hardware words of the boot hardware stage and the firmware probes.
CASES = [
    dict(name="hw_nopci_noapic", cmdline="nopci noapic",
         expect=["pci: skipped", "apic: off, pic keeps", "acpi: gpe=16 sts=0 pmtmr=1544 bits=24 smi=178",
                 r"re:acpi: pmhz=\d+ pit=0 abw=9999", "acpi: ivrs=keine", "kernel: done"],
         absent=["pci: 00:", "apic: id="], status=21),
    dict(name="hw_noioapic_q35", cmdline="noioapic", qemu=["-M", "q35"],
         expect=[r"re:apic: id=0  hz=\d+  ioapic=24  tick=100  window=2", "apic: keyboard NOT routed",
                 "acpi: gpe=64 sts=0 pmtmr=1544 bits=24 smi=178", "kernel: done"],
         absent=["apic: keyboard gsi"], status=21),
]

# The parking points of the hardware diagnosis: the machine stops for good
# with its screen as it is; nothing after the parking lines runs.
import os as _os
import time as _time

_BUILD = _os.environ.get("VESK_BUILD_DIR") or _os.path.join(_os.path.dirname(_os.path.abspath(__file__)),
                                                          "..", "..", "..", "build")
PARKED = ["hwdiag: ANGEHALTEN. Der Bildschirm bleibt so stehen.",
          "hwdiag: Rechner ausschalten, wenn alles abgelesen ist."]


def stays_parked(s):
    if not s.wait_line(PARKED[1], timeout=240):
        return ["never parked"]
    seen = len(s.lines())
    _time.sleep(2)
    later = s.lines()[seen - 1:]
    s.qmp("quit")
    return ["lines after parking: %r" % later] if any(later) else []


# A disk whose /bin/sh is the argument printer, and the script it is given.
NETLAUF_DISK = ("mkdir -p t/bin t/etc && cp %s t/bin/sh && echo 'true' > t/etc/netlauf.sh && %s -3 -b 2048 \"$1\" t"
                % (_os.path.join(_BUILD, "progs", "args"), _os.path.join(_BUILD, "mkofs")))

CASES += [
    dict(name="hwdiag_park_after_memory", cmdline="hwdiagstop", driver=stays_parked,
         expect=["re:hwdiag: =+ Zandoria HARDWARE-DIAGNOSE =+"] + PARKED, absent=["kernel: done"], status=0),
    dict(name="hwdiag_park_after_usb", cmdline="usbstop", driver=stays_parked,
         expect=PARKED, absent=["kernel: done", "hwdiag: =="], status=0),
    dict(name="hwdiag_park_after_shell", cmdline="vesk nokbd netlauf", files={"hd.img": NETLAUF_DISK},
         qemu=["-drive", "file={dir}/hd.img,format=raw,if=ide,index=0"], driver=stays_parked,
         expect=["args: argv[0]=sh", "args: argv[1]=/etc/netlauf.sh", "vesk: sh exit=2"] + PARKED,
         absent=["kernel: done"], status=0),
]
