# The storage-driver table printed with "blktab", on a PC with and without a
# disk on the legacy IDE channel (the disk partitioned by sfdisk).
TABLE = [
    "blkdev: tab 01:08:02 -> nvme",
    "blkdev: tab 01:06:01 -> ahci",
    "blkdev: tab 01:06:00 -> none  SATA, aber nicht AHCI",
    "blkdev: tab 01:01:80 -> ide",
    "blkdev: tab 01:01:8a -> ide",
    "blkdev: tab 0c:03:30 -> usb",
    "blkdev: tab 0c:03:20 -> usb",
    "blkdev: tab 01:04:00 -> none  RAID-Modus -- im BIOS \"SATA Mode\" auf AHCI stellen",
    "blkdev: tab 01:07:00 -> none  SAS, kein Treiber",
    "blkdev: tab 01:00:00 -> none  SCSI, kein Treiber",
    "blkdev: tab 01:08:00 -> none  NVM-Klasse, aber nicht NVMe-Schnittstelle",
    "blkdev: tab 08:05:01 -> none  SD/eMMC-Regler, kein Treiber",
    "blkdev: tab 02:00:00 -> none",
]

DISK = {"disk.img": "truncate -s 8M \"$1\" && printf 'label: dos\\nstart=2048, size=4096, type=c\\n"
                    "start=6144, size=8192, type=83\\n' | sfdisk --no-reread --no-tell-kernel -q \"$1\""}

CASES = [
    dict(name="blktab_ide_disk", cmdline="blktab", files=DISK,
         qemu=["-M", "pc", "-drive", "file={dir}/disk.img,format=raw,if=ide,index=0"],
         expect=TABLE + ["kernel: done"], absent=["ata: drive present"], last="kernel: done", status=21),
    dict(name="blktab_no_disk", cmdline="blktab", qemu=["-M", "pc"],
         expect=TABLE + ["kernel: done"], absent=["ata: drive present"], last="kernel: done", status=21),
    dict(name="blktab_off", cmdline="", qemu=["-M", "pc"],
         absent=["blkdev: tab"], last="kernel: done", status=21),
]
