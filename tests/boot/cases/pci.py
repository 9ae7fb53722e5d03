# The boot-time PCI scan and device list. The expected identities, classes,
# BARs, interrupt lines and MSI/MSI-X capabilities are the ones QEMU itself
# reports for the same machines ("info pci", and the configuration space read
# through the q35 MMCONFIG window with "xp"), after SeaBIOS assigned them.

PC = ["-nic", "none",
      "-device", "e1000,addr=3",
      "-device", "nvme,serial=x1,addr=4",
      "-device", "qemu-xhci,addr=5",
      "-device", "ich9-ahci,addr=6",
      "-device", "intel-hda,addr=7",
      "-device", "virtio-net-pci,addr=8",
      "-device", "pci-bridge,chassis_nr=1,id=b1,addr=9",
      "-device", "e1000,bus=b1,addr=1"]

PC_LINES = [
    "pci: 00:00.0 8086:1237 class=06:00:00 host-bridge",
    "pci: 00:01.0 8086:7000 class=06:01:00 isa-bridge",
    "pci: 00:01.1 8086:7010 class=01:01:80 ide  bar4=io0xd080/0x10",
    "pci: 00:01.3 8086:7113 class=06:80:00 bridge  irq=9",
    "pci: 00:02.0 1234:1111 class=03:00:00 vga  bar0=0xfd000000/0x1000000  bar2=0xfeabc000/0x1000",
    "pci: 00:03.0 8086:100e class=02:00:00 network  bar0=0xfea80000/0x20000  bar1=io0xd000/0x40  irq=11",
    "pci: 00:04.0 1b36:0010 class=01:08:02 nvme  bar0=0xfeab0000/0x4000  irq=11  msix",
    "pci: 00:05.0 1b36:000d class=0c:03:30 usb  bar0=0xfeab4000/0x4000  irq=10  msix",
    "pci: 00:06.0 8086:2922 class=01:06:01 ahci  bar4=io0xd040/0x20  bar5=0xfeabd000/0x1000  irq=10  msi",
    "pci: 00:07.0 8086:2668 class=04:03:00 unknown  bar0=0xfeab8000/0x4000  irq=11  msi",
    "pci: 00:08.0 1af4:1000 class=02:00:00 network  bar0=io0xd060/0x20  bar1=0xfeabe000/0x1000"
    "  bar4=0xfe200000/0x4000  irq=11  msix",
    "pci: 00:09.0 1b36:0001 class=06:04:00 pci-bridge  bar0=0xfeabf000/0x100  irq=10  msi",
    "pci: 01:01.0 8086:100e class=02:00:00 network  bar0=0xfe840000/0x20000  bar1=io0xc000/0x40  irq=10",
    "pci: devices=13",
]

Q35 = ["-M", "q35", "-nic", "none",
       "-device", "pcie-root-port,id=rp1,chassis=1,slot=1,addr=4",
       "-device", "nvme,serial=x2,bus=rp1",
       "-device", "e1000,addr=5.0,multifunction=on",
       "-device", "e1000e,addr=5.1",
       "-device", "qemu-xhci,addr=6",
       "-device", "intel-hda,addr=7",
       "-device", "virtio-net-pci,addr=8"]

Q35_LINES = [
    "pci: 00:00.0 8086:29c0 class=06:00:00 host-bridge",
    "pci: 00:01.0 1234:1111 class=03:00:00 vga  bar0=0xfd000000/0x1000000  bar2=0xfeb3c000/0x1000",
    "pci: 00:04.0 1b36:000c class=06:04:00 pci-bridge  bar0=0xfeb3d000/0x1000  irq=10  msix",
    "pci: 01:00.0 1b36:0010 class=01:08:02 nvme  bar0=0xfe800000/0x4000  irq=10  msix",
    "pci: 00:05.0 8086:100e class=02:00:00 network  bar0=0xfeac0000/0x20000  bar1=io0xc000/0x40  irq=10",
    "pci: 00:05.1 8086:10d3 class=02:00:00 network  bar0=0xfeae0000/0x20000  bar1=0xfeb00000/0x20000"
    "  bar2=io0xc080/0x20  bar3=0xfeb30000/0x4000  irq=10  msi  msix",
    "pci: 00:06.0 1b36:000d class=0c:03:30 usb  bar0=0xfeb34000/0x4000  irq=11  msix",
    "pci: 00:07.0 8086:2668 class=04:03:00 unknown  bar0=0xfeb38000/0x4000  irq=11  msi",
    "pci: 00:08.0 1af4:1000 class=02:00:00 network  bar0=io0xc0a0/0x20  bar1=0xfeb3e000/0x1000"
    "  bar4=0xfe200000/0x4000  irq=10  msix",
    "pci: 00:1f.0 8086:2918 class=06:01:00 isa-bridge",
    "pci: 00:1f.2 8086:2922 class=01:06:01 ahci  bar4=io0xc0c0/0x20  bar5=0xfeb3f000/0x1000  irq=10  msi",
    "pci: 00:1f.3 8086:2930 class=0c:05:00 serial-bus  bar4=io0x700/0x40  irq=10",
    "pci: devices=12",
]

CASES = [
    dict(name="pci_pc_bridge", cmdline="", qemu=PC,
         expect=PC_LINES + ["kernel: done"], status=21),
    dict(name="pci_q35_root_port", cmdline="", qemu=Q35,
         expect=Q35_LINES + ["kernel: done"], status=21),
]
