# Disks on QEMU's own controllers: NVMe with two namespaces, AHCI (with an
# optical drive on another port, and the one built into q35), IDE master and
# slave. The images are made by the test (sfdisk, sgdisk, plain bytes); what
# the kernel writes is checked on the host after QEMU exits, and what the
# host wrote is read by the kernel (partition tables, namespace sums).
# Errors come from QEMU's blkdebug driver.
import os
import re
import subprocess
import sys

GUID_ROOT = "5645534B-524F-4F54-9A3C-000000000001"
GUID_BASIC = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"
GUID_EFI = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"

SELF_BLOCK = 2047


def self_pattern(dev):
    # The bytes the "blkself" stage writes to SELF_BLOCK of block device dev.
    return bytes((j * 7 + dev * 0x31 + 0x40) & 0xFF for j in range(512))


def holds(image, block, data):
    # A check of the image after QEMU has ended: data stands from block on.
    def check(d):
        with open(os.path.join(d, image), "rb") as f:
            f.seek(block * 512)
            got = f.read(len(data))
        return [] if got == data else ["%s block %d does not hold what the kernel wrote" % (image, block)]
    return check


def ofs_holds(image, path, text):
    # The project's own independent ofs reader (built beside the kernel image)
    # checks the file system the kernel formatted and the file it wrote.
    def check(d):
        build = os.path.dirname(os.path.abspath(sys.argv[sys.argv.index("--image") + 1]))
        tool = os.path.join(build, "ofsck")
        img = os.path.join(d, image)
        ck = subprocess.run([tool, img], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if ck.returncode != 0:
            return ["ofsck %s: %s" % (image, ck.stdout.decode(errors="replace").strip())]
        cat = subprocess.run([tool, img, "--cat", path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        return [] if cat.stdout == text else ["%s%s holds %r" % (image, path, cat.stdout)]
    return check


def both(*checks):
    return lambda d: [e for c in checks for e in c(d)]


def raw(size, block0=b""):
    # A zeroed image whose block 0 starts with block0.
    return ("truncate -s %s \"$1\" && python3 -c \"import sys; f=open(sys.argv[1],'r+b'); f.write(bytes.fromhex('%s'))\" \"$1\""
            % (size, block0.hex()))


def sgdisk(size, *args):
    return "truncate -s %s \"$1\" && sgdisk -o %s \"$1\" >/dev/null" % (size, " ".join(args))


def sfdisk(size, script):
    return ("truncate -s %s \"$1\" && printf '%s' | sfdisk --no-reread --no-tell-kernel -q \"$1\""
            % (size, script.replace("\n", "\\n")))


def flip_byte(offset):
    # Inverts one byte of the image, so it differs whatever it held, and
    # makes sure sgdisk finds the main header or table broken.
    return ("python3 -c \"import sys; f=open(sys.argv[1],'r+b'); f.seek(%d); b=f.read(1); f.seek(%d); "
            "f.write(bytes([b[0] ^ 0xFF]))\" \"$1\" && sgdisk -v \"$1\" 2>&1 | grep -q '^Main .*: ERROR'"
            % (offset, offset))


def weighted_sum(block):
    return sum(b * (j + 1) for j, b in enumerate(block))


NS1_BLOCK0 = bytes(range(256)) * 2
NS2_BLOCK0 = bytes([7]) * 512
GPT3 = sgdisk("8M", "-n 1:2048:+1M -t 1:%s -n 2:0:+1M -t 2:%s -n 3:0:+1M -t 3:%s" % (GUID_ROOT, GUID_BASIC, GUID_EFI))
GPT3_ROWS = [
    "blkdev: part1 first=2048  blocks=2048  kind=5  scheme=2",
    "blkdev: part2 first=4096  blocks=2048  kind=4  scheme=2",
    "blkdev: part3 first=6144  blocks=2048  kind=2  scheme=2",
]
GPT20 = sgdisk("8M", " ".join("-n %d:0:+128K" % i for i in range(1, 21)), "-t 1:" + GUID_ROOT)
MBR4 = sfdisk("8M", "label: dos\nstart=2048, size=2048, type=c\nstart=4096, size=2048, type=83\n"
                    "start=6144, size=1024, type=7\n")
STRIPE = bytes(((i + 17 * (i // 512)) & 0xFF) for i in range(4096))
# An error rule of QEMU's blkdebug driver, armed by the first request of
# that kind and failing every later request of that kind on the sector.
BLKDEBUG = ("printf '[inject-error]\\nevent = \"%s_aio\"\\niotype = \"%s\"\\nerrno = \"5\"\\nsector = \"%d\"\\n' > \"$1\"")

def pci_matches_qemu(s):
    # QEMU's own "info pci" is the oracle for the PCI section of the report.
    info = s.hmp("info pci")
    want, at = [], None
    for l in info.splitlines():
        m = re.match(r"\s*Bus\s+(\d+), device\s+(\d+), function (\d+):", l)
        if m:
            at = "%02x:%02x.%x" % tuple(int(x) for x in m.groups())
        m = re.search(r"PCI device ([0-9a-f]{4}):([0-9a-f]{4})", l)
        if m and at:
            want.append("hwdiag: pci %s %s:%s" % (at, m.group(1), m.group(2)))
            at = None
    if not s.wait_line("hwdiag: ==================== ENDE DER DIAGNOSE ========================"):
        return ["no end of the diagnosis"]
    got = [l.split("  class=")[0] for l in s.lines() if re.match(r"hwdiag: pci [0-9a-f]{2}:", l)]
    return [] if got == want and want else ["pci lines %r, QEMU says %r" % (got, want)]


AHCI_WRITES = [holds("hd.img", 4096, bytes([0x5A]) * 512), holds("hd.img", 5000, STRIPE)]

CASES = [
    dict(name="disk_nvme_namespaces", cmdline="blkself nvme",
         files={"ns1.img": raw("4M", NS1_BLOCK0), "ns2.img": raw("2M", NS2_BLOCK0)},
         qemu=["-drive", "file={dir}/ns1.img,format=raw,if=none,id=n1",
               "-drive", "file={dir}/ns2.img,format=raw,if=none,id=n2",
               "-device", "nvme,serial=vesk0,id=nv",
               "-device", "nvme-ns,drive=n1,bus=nv,nsid=1", "-device", "nvme-ns,drive=n2,bus=nv,nsid=2"],
         expect=["blkdev: self d0 nvme  da=1  bloecke=8192  bsize=512",
                 "part: mbr=0  gpt=0  parts=0",
                 "blkdev: self dev=2  wr=1  rd=1  same=1",
                 "nvme: blocks=8192  lbasz=512  irq=msix  master=1",
                 "nvme: ns count=2  in list=2",
                 "nvme: ns0 nsid=1  blocks=8192  lbasz=512",
                 "nvme: ns1 nsid=2  blocks=4096  lbasz=512",
                 "nvme: ns0 nsid=1  lba0=1  sum=%d" % weighted_sum(NS1_BLOCK0),
                 "nvme: ns1 nsid=2  lba0=1  sum=%d" % weighted_sum(NS2_BLOCK0),
                 "nvme: format 1  mount=1",
                 "re:nvme: wrote=30  read=30  same=1  irqs=[1-9]\\d*  waits=\\d+",
                 "nvme: list .:2 ..:2 nvme.txt:1 ",
                 "kernel: done"],
         absent=["nvme: skipped"], last="kernel: done", status=21,
         after=ofs_holds("ns1.img", "/nvme.txt", b"nvme wrote this line over DMA\n")),
    # Legacy INTx through the IO-APIC, and the read benchmark against the IDE master.
    dict(name="disk_nvme_intx_bench", cmdline="nvme nomsix bench",
         files={"ns1.img": raw("4M", NS1_BLOCK0), "ns2.img": raw("2M", NS2_BLOCK0), "m.img": raw("1M")},
         qemu=["-M", "pc", "-drive", "file={dir}/m.img,format=raw,if=ide,index=0",
               "-drive", "file={dir}/ns1.img,format=raw,if=none,id=n1",
               "-drive", "file={dir}/ns2.img,format=raw,if=none,id=n2",
               "-device", "nvme,serial=vesk0,id=nv",
               "-device", "nvme-ns,drive=n1,bus=nv,nsid=1", "-device", "nvme-ns,drive=n2,bus=nv,nsid=2"],
         expect=["nvme: blocks=8192  lbasz=512  irq=intx  master=1", "nvme: ns count=2  in list=2",
                 "nvme: ns0 nsid=1  lba0=1  sum=%d" % weighted_sum(NS1_BLOCK0),
                 "nvme: ns1 nsid=2  lba0=1  sum=%d" % weighted_sum(NS2_BLOCK0),
                 "re:bench: tsc=[1-9]\\d*",
                 "re:bench: ata blocks=256  cycles=\\d+  us=\\d+  KiB_s=\\d+  inwords=65536  halts=0  ok=256",
                 "re:bench: nvme blocks=256  cycles=\\d+  us=\\d+  KiB_s=\\d+  inwords=0  halts=\\d+  ok=256",
                 "re:bench: nvme16 blocks=256  cycles=\\d+  us=\\d+  KiB_s=\\d+  inwords=0  halts=0  ok=256",
                 "re:bench: faster=\\d+ permil",
                 "kernel: done"],
         last="kernel: done", status=21),
    # On q35 the firmware's PCI routes put the NVMe pin on an IO-APIC input
    # of its own (GSI 16-23, active-low).
    dict(name="disk_nvme_q35_intx_routes", cmdline="aml nvme nomsix",
         files={"ns1.img": raw("4M", NS1_BLOCK0), "ns2.img": raw("2M", NS2_BLOCK0)},
         qemu=["-M", "q35", "-drive", "file={dir}/ns1.img,format=raw,if=none,id=n1",
               "-drive", "file={dir}/ns2.img,format=raw,if=none,id=n2",
               "-device", "nvme,serial=vesk0,id=nv",
               "-device", "nvme-ns,drive=n1,bus=nv,nsid=1", "-device", "nvme-ns,drive=n2,bus=nv,nsid=2"],
         expect=["re:aml: gsi 00:03.0 pin=1 aml=(1[6-9]|2[0-3]) line=\\d+",
                 "nvme: blocks=8192  lbasz=512  irq=intx  master=1",
                 "nvme: ns0 nsid=1  lba0=1  sum=%d" % weighted_sum(NS1_BLOCK0),
                 "nvme: ns1 nsid=2  lba0=1  sum=%d" % weighted_sum(NS2_BLOCK0),
                 "re:nvme: wrote=30  read=30  same=1  irqs=[1-9]\\d*  waits=\\d+",
                 "kernel: done"],
         last="kernel: done", status=21),
    # Without bus mastering no command completes: the first lost one resets
    # the queues, the second gives the controller up, and the file-system
    # test fails quickly instead of waiting for every block.
    dict(name="disk_nvme_nobm", cmdline="nvme nobm",
         files={"ns1.img": raw("4M", NS1_BLOCK0)},
         qemu=["-drive", "file={dir}/ns1.img,format=raw,if=none,id=n1", "-device", "nvme,serial=v,drive=n1"],
         expect=["nvme: blocks=8192  lbasz=512  irq=msix  master=0", "nvme: format 0  mount=0",
                 "re:nvme: wrote=0  read=0  same=0  irqs=\\d+  waits=\\d+", "nvme: list ", "kernel: done"],
         last="kernel: done", status=21),
    # With the interrupt masked the read waiting for it times out, the queues
    # are reset, and the completion it left is not taken for a later command.
    dict(name="disk_nvme_noirq", cmdline="blkself nvme noirq",
         files={"ns1.img": raw("4M", NS1_BLOCK0)},
         qemu=["-drive", "file={dir}/ns1.img,format=raw,if=none,id=n1", "-device", "nvme,serial=v,drive=n1"],
         expect=["blkdev: self dev=2  wr=1  rd=1  same=1",
                 "nvme: blocks=8192  lbasz=512  irq=msix masked  master=1",
                 "nvme: noirq  onirq=0  found=0  polled=1  irqs=0", "kernel: done"],
         last="kernel: done", status=21, after=holds("ns1.img", SELF_BLOCK, self_pattern(2))),
    dict(name="disk_ahci_hd_and_cd", cmdline="ahci blkself", files={"hd.img": GPT3},
         qemu=["-device", "ahci,id=ah", "-device", "ide-cd,bus=ah.0",
               "-drive", "file={dir}/hd.img,format=raw,if=none,id=hd", "-device", "ide-hd,drive=hd,bus=ah.2"],
         expect=["blkdev: self d0 ahci  da=1  bloecke=16384  bsize=512",
                 "part: mbr=2  gpt=1  parts=3"] + GPT3_ROWS + [
                 "blkdev: self dev=5  wr=1  rd=1  same=1",
                 "ahci: blocks=16384  lbasz=512  port=2  ports=2  slots=32  master=1",
                 "ahci: one wr=1  rd=1  pre=0  same=1",
                 "ahci: many wr=1  rd=1  n=4096  same=1",
                 "ahci: format 1  mount=1",
                 "ahci: wrote=30  read=30  same=1",
                 "ahci: list .:2 ..:2 sata.txt:1 ",
                 "re:ahci:   cmds=\\d+  errs=0  dead=0  alive=1",
                 "kernel: done"],
         last="kernel: done", status=21,
         after=both(*AHCI_WRITES, ofs_holds("hd.img", "/sata.txt", b"ahci wrote this line over DMA\n"))),
    # With both words only the AHCI test runs.
    dict(name="disk_q35_ahci", cmdline="ahci nvme", files={"hd.img": "truncate -s 4M \"$1\""},
         qemu=["-M", "q35", "-drive", "file={dir}/hd.img,format=raw,if=none,id=hd",
               "-device", "ide-hd,drive=hd,bus=ide.0"],
         expect=["ahci: blocks=8192  lbasz=512  port=0  ports=1  slots=32  master=1",
                 "ahci: one wr=1  rd=1  pre=0  same=1", "ahci: many wr=1  rd=1  n=4096  same=1",
                 "kernel: done"],
         absent=["nvme: "], last="kernel: done", status=21, after=both(*AHCI_WRITES)),
    # A PC whose only disk controller is the IDE one, and one without NVMe.
    dict(name="disk_ahci_ide_only", cmdline="ahci", qemu=["-M", "pc"],
         expect=["ahci: mode=ide  set BIOS to AHCI", "kernel: done"], last="kernel: done", status=21),
    dict(name="disk_nvme_none", cmdline="nvme", qemu=["-M", "q35"],
         expect=["nvme: no device", "kernel: done"], last="kernel: done", status=21),
    dict(name="disk_ide_master_slave", cmdline="blkself", files={"m.img": MBR4, "s.img": GPT20},
         qemu=["-M", "pc", "-drive", "file={dir}/m.img,format=raw,if=ide,index=0",
               "-drive", "file={dir}/s.img,format=raw,if=ide,index=1"],
         expect=["re:ata: dma=1  bm=0x[0-9a-f]+",
                 "blkdev: self d0 ide  da=1  bloecke=16384  bsize=512",
                 "part: mbr=1  gpt=0  parts=3",
                 "blkdev: part1 first=2048  blocks=2048  kind=1  scheme=1",
                 "blkdev: part2 first=4096  blocks=2048  kind=3  scheme=1",
                 "blkdev: part3 first=6144  blocks=1024  kind=0  scheme=1",
                 "blkdev: self dev=1  wr=1  rd=1  same=1",
                 "part: mbr=2  gpt=1  parts=16",
                 "blkdev: part1 first=2048  blocks=256  kind=5  scheme=2",
                 "re:blkdev: part16 first=\\d+  blocks=256  kind=3  scheme=2",
                 "blkdev: self dev=3  wr=1  rd=1  same=1",
                 # Reads go through the 8-entry read-ahead cache: the slave's
                 # GPT array (sectors 2-33) is fetched in runs of 8 and read
                 # twice; each write empties the cache.
                 "blk: treffer=61  fehl=8  zuege=8  befehle=8",
                 # Every command above went by bus-master DMA, the writes
                 # checked on the images below.
                 "re:ata: dma=1  befehle=[1-9]\\d*  fehl=0  verloren=0  pio=0",
                 "kernel: done"],
         absent=["blkdev: part17", "ata: drive present"], last="kernel: done", status=21,
         after=both(holds("m.img", SELF_BLOCK, self_pattern(1)), holds("s.img", SELF_BLOCK, self_pattern(3)))),
    # One byte changed in the GPT header of the master and in the entry array
    # of the slave; a hybrid MBR on the AHCI disk counts as protective.
    # The master's disk GUID is fixed so that the byte changed already holds
    # 'X': writing a constant there instead of flipping it left a valid header
    # once in 256 runs.
    dict(name="disk_gpt_crc_and_hybrid", cmdline="blkself",
         files={"m.img": GPT3.replace("sgdisk -o", "sgdisk -o -U 12345678-9A58-4C3D-8E9F-0123456789AB")
                         + " && " + flip_byte(512 + 60),
                "s.img": GPT3 + " && " + flip_byte(1024 + 60),
                "h.img": GPT3 + " && sgdisk -h 1:2 \"$1\" >/dev/null"},
         qemu=["-M", "pc", "-drive", "file={dir}/m.img,format=raw,if=ide,index=0",
               "-drive", "file={dir}/s.img,format=raw,if=ide,index=1",
               "-device", "ahci,id=ah", "-drive", "file={dir}/h.img,format=raw,if=none,id=hd",
               "-device", "ide-hd,drive=hd,bus=ah.0"],
         expect=["part: mbr=2  gpt=1  parts=3"] + GPT3_ROWS + [
                 "blkdev: self dev=5  wr=1  rd=1  same=1",
                 "part: gpt crc mismatch", "part: mbr=2  gpt=1  parts=0",
                 "blkdev: self dev=1  wr=1  rd=1  same=1",
                 "part: gpt crc mismatch", "part: mbr=2  gpt=1  parts=0",
                 "blkdev: self dev=3  wr=1  rd=1  same=1",
                 "kernel: done"],
         last="kernel: done", status=21, after=holds("h.img", SELF_BLOCK, self_pattern(5))),
    # A read error on the first namespace fails that read only.
    dict(name="disk_nvme_blkdebug", cmdline="nvme",
         files={"ns1.img": raw("4M", NS1_BLOCK0), "ns1.cfg": BLKDEBUG % ("read", "read", 0),
                "ns2.img": raw("2M", NS2_BLOCK0)},
         qemu=["-drive", "file=blkdebug:{dir}/ns1.cfg:{dir}/ns1.img,format=raw,if=none,id=n1",
               "-drive", "file={dir}/ns2.img,format=raw,if=none,id=n2",
               "-device", "nvme,serial=vesk0,id=nv",
               "-device", "nvme-ns,drive=n1,bus=nv,nsid=1", "-device", "nvme-ns,drive=n2,bus=nv,nsid=2"],
         expect=["nvme: ns count=2  in list=2",
                 "nvme: ns0 nsid=1  lba0=0  sum=0",
                 "nvme: ns1 nsid=2  lba0=1  sum=%d" % weighted_sum(NS2_BLOCK0),
                 "kernel: done"],
         last="kernel: done", status=21),
    # I/O errors reach the error lines and the callers as failures.
    dict(name="disk_blkdebug_errors", cmdline="blkself ahci",
         files={"m.img": MBR4, "m.cfg": BLKDEBUG % ("read", "read", 0), "hd.img": "truncate -s 4M \"$1\"",
                "hd.cfg": BLKDEBUG % ("write", "write", 4096)},
         qemu=["-M", "pc", "-drive", "file=blkdebug:{dir}/m.cfg:{dir}/m.img,format=raw,if=ide,index=0",
               "-device", "ahci,id=ah", "-drive", "file=blkdebug:{dir}/hd.cfg:{dir}/hd.img,format=raw,if=none,id=hd",
               "-device", "ide-hd,drive=hd,bus=ah.1"],
         expect=["re:ata: read fehl b=0  st=0x[0-9a-f]+  n=1",
                 "part: mbr=0  gpt=0  parts=0",
                 "blkdev: self dev=1  wr=1  rd=1  same=1",
                 "ahci: one wr=0  rd=1  pre=0  same=0",
                 "ahci: many wr=1  rd=1  n=4096  same=1",
                 "re:ahci:   cmds=\\d+  errs=1  dead=0  alive=1",
                 "kernel: done"],
         last="kernel: done", status=21,
         after=both(holds("hd.img", 4096, bytes(512)), holds("hd.img", 5000, STRIPE))),
    # The inventory in root-selection order (NVMe before AHCI before IDE,
    # whatever the PCI order), and the controllers without a driver.
    dict(name="disk_inventory", cmdline="hwdiag",
         files={"n.img": "truncate -s 1M \"$1\""},
         qemu=["-M", "pc", "-device", "ahci", "-device", "megasas", "-device", "lsi53c895a",
               "-device", "pci-ohci", "-device", "qemu-xhci",
               "-drive", "file={dir}/n.img,format=raw,if=none,id=n1", "-device", "nvme,serial=v,drive=n1"],
         expect=["re:hwdiag: =+ Zandoria HARDWARE-DIAGNOSE =+",
                 "re:hwdiag: firmware=BIOS  vgarom=0xc0000  smbios=0x[0-9a-f]+  rsdp=0x[0-9a-f]+",
                 "re:hwdiag: cpu vendor=.{12}  hersteller=(AMD|Intel|unbekannt)",
                 "hwdiag: fb=KEINER -- diese Maschine hat keinen Rahmenpuffer",
                 "re:hwdiag: pci devices=\\d+",
                 "hwdiag: disk IDE    bdf=0x9 8086:7010",
                 "re:hwdiag: disk AHCI   bdf=0x[0-9a-f]+ 8086:2922",
                 "re:hwdiag: disk andere bdf=0x[0-9a-f]+ 1000:0060",
                 "re:hwdiag: disk andere bdf=0x[0-9a-f]+ 1000:0012",
                 "re:hwdiag: disk NVMe   bdf=0x[0-9a-f]+ 1b36:0010",
                 "blkdev: reihenfolge: nvme > ahci > usb > usb > ide",
                 "re:blkdev: d0=nvme bdf=0x[0-9a-f]+ QEMU \\(1b36:0010\\)",
                 "re:blkdev: d1=ahci bdf=0x[0-9a-f]+ Intel \\(8086:2922\\)",
                 "re:blkdev: d2=usb bdf=0x[0-9a-f]+ \\(106b:003f\\)",
                 "re:blkdev: d3=usb bdf=0x[0-9a-f]+ QEMU \\(1b36:000d\\)",
                 "blkdev: d4=ide bdf=0x9 Intel (8086:7010)",
                 "blkdev: kein Treiber fuer MegaRAID (1000:0060)  -- RAID-Modus -- im BIOS \"SATA Mode\" auf AHCI stellen",
                 "blkdev: kein Treiber fuer LSI/Broadcom (1000:0012)  -- SCSI, kein Treiber",
                 "re:rootsel: usb OHCI    bdf=0x[0-9a-f]+ 106b:003f  \\(kein Treiber\\)",
                 "re:rootsel: usb xHCI    bdf=0x[0-9a-f]+ 1b36:000d",
                 "hwdiag: net -- was netdev daraus macht:",
                 "netdev: bestand 00:03.0 8086:100e 82540EM (1G) -> e1000",
                 "hwdiag: ==================== ENDE DER DIAGNOSE ========================",
                 "nvme: skipped", "kernel: done"],
         absent=["net=KEINE KARTE"], last="kernel: done", status=21, driver=pci_matches_qemu),
    # A machine with no network card and only the IDE controller.
    dict(name="disk_inventory_bare", cmdline="hwdiag", qemu=["-M", "pc", "-nic", "none"],
         expect=["hwdiag: disk IDE    bdf=0x9 8086:7010", "blkdev: reihenfolge: ide",
                 "hwdiag: net -- was netdev daraus macht:",
                 "hwdiag: net=KEINE KARTE -- kein Ethernet auf dem Bus",
                 "hwdiag: ==================== ENDE DER DIAGNOSE ========================", "kernel: done"],
         absent=["blkdev: kein Treiber", "rootsel: usb"], last="kernel: done", status=21),
]
