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

# The hardware identity from QEMU's own SMBIOS tables (filled from -smbios),
# the NVMe controller's Identify data and the card's MAC; then the EFI way in.
HWID_QEMU = ["-smbios", "type=1,manufacturer=Zandoria,product=Testmaschine,version=1.0,serial=SN-4711,"
             "uuid=01020304-0506-0708-090a-0b0c0d0e0f10",
             "-smbios", "type=2,manufacturer=Brett,product=B1,serial=BS-1",
             "-drive", "file={dir}/n.img,format=raw,if=none,id=n1", "-device", "nvme,serial=vesk-nvme-7,drive=n1",
             "-nic", "user,model=e1000,mac=52:54:00:12:34:56"]
CASES += [
    dict(name="hwid_smbios_nvme_mac", cmdline="hwidefi nvme nic", files={"n.img": "truncate -s 1M \"$1\""},
         qemu=HWID_QEMU,
         expect=["hwid: ok=1", "re:hwid: entry=0xf[0-9a-f]{4}", "hwid: kind=2", "re:hwid: version=\\d{3}",
                 "re:hwid: count=\\d+", "hwid: tried=1",
                 "hwid: sys_man=Zandoria", "hwid: sys_prod=Testmaschine", "hwid: sys_ver=1.0",
                 "hwid: sys_ser=SN-4711", "hwid: brd_man=Brett", "hwid: brd_prod=B1", "hwid: brd_ser=BS-1",
                 # SMBIOS keeps the first three UUID groups little-endian.
                 "hwid: uuid=0403020106050807090a0b0c0d0e0f10", "hwid: uuid_ok=1",
                 "hwid: nvme_ser=vesk-nvme-7", "hwid: nvme_mod=QEMU NVMe Ctrl", "hwid: nvme_ok=1",
                 "hwid: mac=525400123456", "hwid: mac_ok=1",
                 "re:hwidefi: scanned=0xf[0-9a-f]{4}", "hwidefi: zero=1", "hwidefi: nosig=1", "hwidefi: decoy=1",
                 "hwidefi: ok=1", "re:hwidefi: entry=0xf[0-9a-f]{4}", "hwidefi: same=1",
                 "hwidefi: sys_man=Zandoria", "kernel: done"],
         last="kernel: done", status=21),
    dict(name="hwid_bare", cmdline="hwid", qemu=["-nic", "none"],
         expect=["hwid: ok=1", "hwid: nvme_ser=(empty)", "hwid: nvme_ok=0", "hwid: mac=000000000000",
                 "hwid: mac_ok=0", "kernel: done"],
         absent=["hwidefi:"], last="kernel: done", status=21),
]

# Volume passwords leave no trace in guest memory: the loader's copy of the
# command line is overwritten, and the kernel's own copy is kept only for
# the root launch and wiped after its volume stages. Memory is saved while
# the machine is parked.
def memory_free_of(*secrets):
    def drive(s):
        if not s.wait_line(PARKED[1], timeout=240):
            return ["never parked"]
        dump = _os.path.join(s.dir, "mem.bin")
        s.qmp("stop")
        s.qmp("pmemsave", val=0, size=128 << 20, filename=dump)
        mem = open(dump, "rb").read()
        _os.remove(dump)
        s.qmp("quit")
        return ["%r found at %#x" % (w, mem.find(w)) for w in secrets if mem.find(w) >= 0]
    return drive


CASES += [
    dict(name="passwords_gone_without_root_launch", cmdline="hwdiagstop kryptopw=geheim123 kryptopw2=zweitesPW",
         driver=memory_free_of(b"geheim123", b"zweitesPW"), expect=PARKED, absent=["geheim123", "zweitesPW"],
         status=0),
    dict(name="passwords_gone_after_root_launch", cmdline="vesk nokbd netlauf kryptopw=geheim123",
         files={"hd.img": NETLAUF_DISK}, qemu=["-drive", "file={dir}/hd.img,format=raw,if=ide,index=0"],
         driver=memory_free_of(b"geheim123"), expect=["vesk: sh exit=2"] + PARKED, absent=["geheim123"],
         status=0),
]
