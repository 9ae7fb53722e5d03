# Paths as the task that gives them: tests/progs/walkt.c runs as /bin/init
# of its own test disk; the second disk holds a FAT32 and an ext4 partition.
# Behind the 0700 directory /sec (the FAT volume is mounted inside it), and
# the ext4 volume's own 0700 directory, a uid-1000 process gets nothing by any path call, named directly, relatively, through links
# and chains or from an open directory; the sticky /tmp keeps other users'
# entries; file-type rows of a user reach neither root nor other users, and
# 1901 starts only programs of root or of the caller; a container's links
# and file-type calls stay below its root. Root's answers close the run.
import os

HERE = os.path.dirname(os.path.abspath(__file__))
DISK = "python3 %s \"$1\" --init walkt" % os.path.join(HERE, "..", "progdisk.py")
# The second disk: a FAT32 partition, then an ext4 one holding a 0700
# directory with a file, an open file and a link to /sec/f.
DISK2 = ("truncate -s 56M \"$1\" && printf 'label: dos\\nstart=2048, size=92160, type=c\\n"
         "start=94208, size=8192, type=83\\n' | sfdisk -q --no-reread --no-tell-kernel \"$1\" "
         "&& mkfs.fat -F 32 --offset 2048 \"$1\" 46080 >/dev/null "
         "&& t=$(mktemp -d) && mkdir -m 700 $t/d && echo x > $t/d/f && echo o > $t/open.txt && ln -s /sec/f $t/lk "
         "&& mkfs.ext4 -q -F -E offset=48234496 -d $t \"$1\" 4M >/dev/null; r=$?; rm -rf \"$t\"; exit $r")
DISKS = ["-drive", "file={dir}/root.img,format=raw,if=ide,index=0",
         "-drive", "file={dir}/disk2.img,format=raw,if=ide,index=1"]

ACC, PERM, NOENT, NOEXEC, NOSPC = "-13", "-1", "-2", "-8", "-28"


def lines(rows):
    return ["walkt: %s=%s" % r for r in rows]


BEHIND = [
    ("open direct", ACC), ("open link", ACC), ("open relative link", ACC), ("open chain", ACC),
    ("open dir link", ACC), ("open deeper", ACC),
    ("stat direct", ACC), ("stat link", ACC), ("lstat link itself", "0"), ("lstat through parent", ACC),
    ("lstat missing behind", ACC),
    ("unlink", ACC), ("rename out", ACC), ("rename in", ACC), ("link of linked", "0"), ("open new link", ACC),
    ("link behind linked dir", ACC), ("link into", ACC),
    ("mkdir", ACC), ("symlink", ACC),
    ("readlink behind", ACC), ("readlink own side", "6"),
    ("utimensat", ACC), ("utimensat nofollow behind", ACC), ("chmod", ACC),
    ("chdir link", ACC), ("chdir deeper", ACC),
    # 100 plus the error number of execve
    ("execve", "113"), ("execve direct", "113"),
    ("ftype", ACC), ("ftype link", ACC), ("fopen", ACC),
    ("chdir pub", "0"), ("open relative", ACC), ("open relative link", ACC), ("open dotdot", ACC),
    ("dirfd", "1"), ("fchmodat", ACC), ("faccessat", ACC), ("fchownat", ACC), ("utimensat dirfd", ACC),
    ("faccessat open side", "0"),
    ("fat open", ACC), ("fat link", ACC), ("fat stat link", ACC), ("fat unlink", ACC), ("fat rename", ACC),
    ("open side", "0"),
    ("ext4 behind its 0700", ACC), ("ext4 stat behind", ACC), ("ext4 link to sec", ACC), ("ext4 open side", "0"),
]
STICKY = [
    ("sticky unlink other", PERM), ("sticky rename other", PERM), ("sticky rmdir other", PERM),
    ("sticky rename onto other", PERM), ("sticky rename own", "0"), ("sticky unlink own", "0"),
    ("sticky mkdir own", "0"), ("sticky rmdir own", "0"), ("sticky dir owner unlinks", "0"),
    ("sticky other user unlink", PERM), ("sticky other user rename", PERM),
    ("sticky root unlinks", "0"), ("sticky root rmdir", "0"),
]
TYPES = [
    ("types own row", "1"), ("types own applies", "1"),
    # /tmp/evil is a copy of /bin/args, which ends with its argument count
    ("types own opens", "2"),
    ("types builtin", PERM), ("types magic row", "1"), ("types builtin wins", "1"),
    ("types third", "1"), ("types fourth", "1"), ("types fifth", NOSPC), ("types replace own", "1"),
    ("types give back", "1"), ("types room again", "1"),
    ("types root", NOEXEC), ("types root opens", NOEXEC), ("types root script", "1"),
    ("types root row", "1"), ("types root prog of user", ACC), ("types root runs user file", ACC),
    ("types other user", NOEXEC), ("types other user opens", NOEXEC), ("types other user prog", ACC),
]
BOX = [
    ("box root", "0"), ("box enter", "0"), ("box ftype outside", NOENT), ("box ftype link", NOENT),
    ("box fopen link", NOENT), ("box fopen setuid", NOENT), ("box fat link", NOENT), ("box own", "0"),
    ("box ext4 link", NOENT), ("box ext4 file", "0"),
    ("box child", "0"),
]
ROOT = [
    ("root open link", "0"), ("root open chain", "0"), ("root open dir link", "0"), ("root fat link", "0"),
    ("root stat link", "0"), ("root execve", "1"), ("root ftype link", "5"),
]

EXPECT = (["vesk: pid1 init", "walkt: start", "walkt: mount fat=0", "walkt: mount ext4=0"] + lines(BEHIND) + lines(STICKY) +
          lines(TYPES) + lines(BOX) + lines(ROOT) + ["walkt: done", "kernel: done"])

# tests/progs/swapt.c on two CPUs: uid 1000 swaps its directory /tmp/a for a
# link to root's 0700 /rootdir while its other process opens, creates,
# unlinks and links through /tmp/a; root's files stay root's and untouched.
# "argonbench" brings the second CPU up before init runs; the two trees of
# 150 directories each need more inodes than the usual disk has.
SWAP_DISK = "python3 %s \"$1\" --init swapt --inodes 512" % os.path.join(HERE, "..", "progdisk.py")
SWAP = [
    ("user tree", "0"), ("kill swapper", "0"), ("swapper ends", "137"),
    ("root file opened for writing", "0"), ("root file linked", "0"),
    ("own directory used", "1"), ("link met", "1"),
    ("root f intact", "1"), ("root v intact", "1"),
]
SWAP_EXPECT = (["vesk: pid1 init", "swapt: start"] + ["swapt: %s=%s" % r for r in SWAP] +
               ["swapt: root pub holds v", "swapt: done", "kernel: done"])

CASES = [
    dict(name="walk_ring3", cmdline="vesk nokbd vfs", files={"root.img": DISK, "disk2.img": DISK2}, qemu=DISKS,
         expect=EXPECT, absent=["KERNEL PANIC", "panic:"], last="kernel: done", status=21),
    dict(name="walk_swap_smp2", cmdline="vesk nokbd vfs argonbench", files={"root.img": SWAP_DISK},
         qemu=["-drive", "file={dir}/root.img,format=raw,if=ide,index=0", "-smp", "2", "-accel", "tcg,thread=multi"],
         expect=SWAP_EXPECT, absent=["KERNEL PANIC", "panic:"], last="kernel: done", status=21, timeout=220),
]
