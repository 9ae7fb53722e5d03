# The program loader and the root launch. The test disk is an ofs image
# made by the project's mkofs from the ring-3 test programs (tests/progs)
# with scripts and broken images beside them (tests/boot/progdisk.py).
import os
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
PROGDISK = "python3 %s \"$1\"" % os.path.join(HERE, "..", "progdisk.py")
ATA = ["-drive", "file={dir}/root.img,format=raw,if=ide,index=0"]

# The test disk as the system's own root partition of a GPT disk made by sgdisk.
ROOT_GUID = "5645534B-524F-4F54-9A3C-000000000001"
PARTDISK = ("python3 %s part.ofs && truncate -s 12M \"$1\" && sgdisk -n 1:2048:10239 -t 1:%s \"$1\" "
            "&& dd if=part.ofs of=\"$1\" bs=512 seek=2048 conv=notrunc"
            % (os.path.join(HERE, "..", "progdisk.py"), ROOT_GUID))

# A boot module of 1000 bytes: one block for the RAM disk, all of it in the CRC.
MODULE = bytes(range(256)) * 3 + bytes(range(232))
MODULE_CRC = "%08x" % zlib.crc32(MODULE)
MODULE_FILE = "printf '%s' > \"$1\"" % "".join("\\%03o" % b for b in MODULE)

# What init and its children print, in order (see tests/progs/init.c).
INIT_RUN = [
    "vesk: ata0 sectors=8192", "vesk: mount=1",
    "re:vesk: bin \\.:2 \\.\\.:2 args:1 c1:1 .* init:1 ",
    "vesk: pid1 init",
    "re:elf: seg 4 v=0x40100000 f=0x[0-9a-f]+ filesz=\\d+ memsz=\\d+ w=0 x=0",
    "re:elf: seg 5 v=0x40101000 f=0x[0-9a-f]+ filesz=\\d+ memsz=\\d+ w=0 x=1",
    "re:elf: start 1 entry=0x40101000 ustack=0x4007e000 kstack=0x[0-9a-f]+ bytes=\\d+ pages=2",
    "init: pid=1 argc=1 argv0=init",
    "init: setenv=2",
    # exec (1001) with arguments and the environment set above
    "args: argc=3 page=0x4007f000", "args: argv[0]=args", "args: argv[1]=one", "args: argv[2]=two  words",
    "args: envc=2", "args: env[0]=HOME=/", "args: env[1]=LANG=C", "init: args exit=3",
    # a "#!" line with an argument: inner blanks kept, trailing ones dropped
    "args: argv[0]=/bin/args", "args: argv[1]=-x  -y", "args: argv[2]=/bin/hello.sh", "args: argv[3]=a1",
    "init: script exit=4",
    # four scripts in a chain run, a fifth is refused
    "args: argv[1]=/bin/c4", "args: argv[4]=/bin/c1", "init: chain4 exit=5",
    "elf: refused, reason 24  unknown", "init: chain5=-40",
    # an ET_DYN program whose interpreter lands at its bias and reads the start stack
    "elf: interp /lib/ld.so",
    "re:elf: seg 5 v=0x40101250 f=0x[0-9a-f]+ filesz=\\d+ memsz=\\d+ w=0 x=1",
    "re:elf: seg 5 v=0x40a01230 f=0x[0-9a-f]+ filesz=\\d+ memsz=\\d+ w=0 x=1",
    "re:elf: start \\d+ entry=0x40a01230 ustack=0x4007e000 kstack=0x[0-9a-f]+ bytes=\\d+ pages=3",
    "ld: sp=0x4007e000 argc=2", "ld: argv=dyn", "ld: argv=x", "ld: env=HOME=/", "ld: env=LANG=C",
    "ld: aux 3=0x40100040", "ld: aux 4=0x38", "ld: aux 5=0x7", "ld: aux 6=0x1000", "ld: aux 7=0x40a00000",
    "ld: aux 8=0x0", "ld: aux 9=0x40101250", "ld: aux 11=0x0", "ld: aux 12=0x0", "ld: aux 13=0x0",
    "ld: aux 14=0x0", "ld: aux 17=0x64", "ld: aux 23=0x0", "ld: aux 16=0x0",
    "re:ld: aux 25=0x4007e[89a-f][0-9a-f]{2}", "ld: random=1 entry=0x40101250",
    "re:dyn: running at 0x40101[0-9a-f]{3} argc=2 argv0=dyn", "init: dyn exit=7",
    # the refusal table, each image a mutation of a good one
    "elf: refused, reason 4  no ELF magic", "init: /bad/01=-8",
    "elf: refused, reason 5  not ELFCLASS64", "init: /bad/02=-8",
    "elf: refused, reason 9  not x86-64", "init: /bad/03=-8",
    "elf: refused, reason 8  not ET_EXEC", "init: /bad/04=-8",
    "elf: refused, reason 11  no or too many segments", "init: /bad/05=-8",
    "elf: refused, reason 15  outside the user region", "init: /bad/06=-8",
    "elf: refused, reason 17  two segments one page", "init: /bad/07=-8",
    "elf: refused, reason 13  segment past the end", "init: /bad/08=-8",
    "elf: refused, reason 14  filesz above memsz", "init: /bad/09=-8",
    "elf: refused, reason 16  not page aligned", "init: /bad/10=-8",
    "elf: refused, reason 19  entry on no exec page", "init: /bad/11=-8",
    "elf: refused, reason 21  no PT_LOAD", "init: /bad/12=-8",
    "elf: refused, reason 3  shorter than a header", "init: /bad/13=-8",
    "elf: refused, reason 26  interpreter missing", "init: /bad/14=-2",
    "elf: refused, reason 27  interpreter chained", "init: /bad/15=-40",
    "elf: refused, reason 28  interpreter format", "init: /bad/16=-8",
    "elf: refused, reason 15  outside the user region", "init: /bad/17=-8",
    "elf: refused, reason 23  unknown", "init: /bad/18=-13",
    "elf: refused, reason 24  unknown", "init: /bad/19=-40",
    # execve: a failed one returns to the caller, a good one keeps its descriptors
    "init: pipe=0", "init: execve missing=-2",
    "args: argv[1]=pipe", "init: pipe says kept across execve",
    "init: execve child exit=3",
    "init: spawn7 exit=0", "init: spawn17=-22",
    # the built-in test shell fed by the console script
    "sh: ready, type away", "sh$ echo hi  there", "hi  there", "sh$ what", "sh: what is what", "sh$ exit",
    "sh: bye", "init: shell commands=3",
    "re:vesk: kstack deepest=\\d+ of 65536", "vesk: sh exit=0",
    "re:vesk: frames_free=\\d+ of \\d+", "re:blk: treffer=\\d+  fehl=\\d+  zuege=\\d+  befehle=\\d+",
    "re:vesk: syscalls=[1-9]\\d* forks=[1-9]\\d* execves=1 pipes=1 maps=0 opens=2",
    "vesk: stackgrow=6 shebangs=9 ftype=0 magisch=0 endung=0",
    "re:k13: ofsver=3 checks=[1-9]\\d* denied=1 setids=0 chmods=0 chowns=0 suidexec=0 orphans=0 zombies=0 init=1",
    "mu: walks=64 walkdeny=0 grphits=0 suppset=0 nodechk=0",
    "kernel: done",
]

CASES = [
    dict(name="vesk_init", cmdline="vesk nokbd script=echo hi  there;what;exit;echo never",
         files={"root.img": PROGDISK}, qemu=ATA, expect=INIT_RUN,
         absent=["sh$ echo never", "vesk: sh did not load", "proc: bad entry"], last="kernel: done", status=21),
    # With "vfs" the root launch mounts /proc and /dev and makes /medien.
    dict(name="vesk_vfs_mounts", cmdline="vesk nokbd vfs initsh script=exit",
         files={"root.img": PROGDISK}, qemu=ATA,
         expect=["vesk: mount=1", "k14: root=1  proc=1  dev=1", "re:k14: medien m=0  mk=[1-9][0-9]*",
                 "kernel: done"], status=21),
    dict(name="vesk_vfs_off", cmdline="vesk nokbd vfs novfs initsh script=exit",
         files={"root.img": PROGDISK}, qemu=ATA,
         expect=["vesk: mount=1", "k14: root=1", "k14: novfs", "kernel: done"], status=21),
    # No disk at all: the controller list is tried and nothing mounts.
    dict(name="vesk_no_disk", cmdline="vesk nokbd",
         expect=["vesk: no drive", "vesk: mount=0", "kernel: done"],
         absent=["vesk: pid1", "vesk: ata0"], last="kernel: done", status=21),
    # A blank disk and a FAT-only disk: no root anywhere, no program starts.
    dict(name="vesk_no_root", cmdline="vesk nokbd", files={"root.img": "truncate -s 4M \"$1\""}, qemu=ATA,
         expect=["vesk: ata0 sectors=8192", "vesk: rootpart scan", "vesk: no ofs partition", "vesk: mount=0",
                 "kernel: done"],
         absent=["vesk: pid1", "vesk: from module"], last="kernel: done", status=21),
    dict(name="vesk_fat_only", cmdline="vesk nokbd",
         files={"root.img": "truncate -s 4M \"$1\" && mkfs.fat \"$1\""}, qemu=ATA,
         expect=["vesk: ata0 sectors=8192", "vesk: rootpart scan", "vesk: no ofs partition", "vesk: mount=0",
                 "kernel: done"],
         absent=["vesk: pid1"], last="kernel: done", status=21),
    # The whole disk holds no ofs: the root partition is found and mounted.
    # "initsh" asks for /bin/sh, which the disk lacks: the loader's refusal.
    dict(name="vesk_root_partition", cmdline="vesk nokbd initsh", files={"root.img": PARTDISK}, qemu=ATA,
         expect=["vesk: ata0 sectors=24576", "vesk: rootpart scan", "vesk: rootpart=0  first=2048  blocks=8192",
                 "vesk: mount=1", "vesk: sh did not load", "elf: refused, reason 1  no such file", "kernel: done"],
         absent=["vesk: pid1", "vesk: no ofs partition"], last="kernel: done", status=21),
    # No ATA disk: the controller list finds the test disk on NVMe.
    dict(name="vesk_nvme_root", cmdline="vesk nokbd initsh", files={"root.img": PROGDISK},
         qemu=["-drive", "file={dir}/root.img,format=raw,if=none,id=n1", "-device", "nvme,serial=r,drive=n1"],
         expect=["vesk: no drive", "vesk: mount=1", "vesk: sh did not load", "elf: refused, reason 1  no such file",
                 "kernel: done"],
         absent=["vesk: pid1"], last="kernel: done", status=21),
    # The boot module: its CRC-32 (zlib's) is accepted when "modcrc=" names it.
    dict(name="bootmod_crc", cmdline="modcrc=%s" % MODULE_CRC.upper(),
         files={"mod.bin": MODULE_FILE}, qemu=["-initrd", "{dir}/mod.bin"],
         expect=["re:mod: base=0x[0-9a-f]+  bytes=1000  blocks=1  crc=0x%s  want=0x%s  ok=1"
                 % (MODULE_CRC.lstrip("0"), MODULE_CRC.lstrip("0")),
                 "re:mod: recheck crc=0x%s  same=1" % MODULE_CRC.lstrip("0"), "kernel: done"],
         last="kernel: done", status=21),
    # The test disk as a boot module: the RAM-disk root with the right CRC,
    # refused (no drive, no root) with a wrong one. "initsh" asks for /bin/sh,
    # which the disk lacks: the loader's refusal is printed.
    dict(name="vesk_module_root", cmdline="vesk modfs initsh nokbd", files={"root.img": PROGDISK},
         qemu=["-initrd", "{dir}/root.img"],
         expect=["re:mod: base=0x[0-9a-f]+  bytes=4194304  blocks=8192  crc=0x[0-9a-f]+  want=0x0  ok=1",
                 "re:vesk: from module 0x[0-9a-f]+  blocks=8192", "vesk: mount=1",
                 "vesk: sh did not load", "elf: refused, reason 1  no such file", "kernel: done"],
         absent=["vesk: pid1"], last="kernel: done", status=21),
    dict(name="vesk_module_badcrc", cmdline="vesk modfs modcrc=12345678 nokbd", files={"root.img": PROGDISK},
         qemu=["-initrd", "{dir}/root.img"],
         expect=["re:mod: base=0x[0-9a-f]+  bytes=4194304  blocks=8192  crc=0x[0-9a-f]+  want=0x12345678  ok=0",
                 "vesk: no drive", "vesk: mount=0", "kernel: done"],
         absent=["vesk: from module"], last="kernel: done", status=21),
    # The shell stage without the root launch: the built-in test shell runs
    # the console script.
    dict(name="shell_script", cmdline="nokbd script=echo   a   b  ;nosuch;;exit",
         expect=["sh: input bytes=28", "sh: ready, type away", "sh$ echo   a   b", "a   b", "sh$ nosuch",
                 "sh: what is nosuch", "sh$ ", "sh$ exit", "sh: bye", "sh: commands=3", "kernel: done"],
         last="kernel: done", status=21),
]
