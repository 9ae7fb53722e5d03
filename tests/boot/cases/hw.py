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
