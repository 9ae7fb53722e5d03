# The file calls checked against Linux itself: tests/progs/ftest runs as
# /bin/init of the loader's test disk and, after the boot, on the host's
# Linux in a temporary directory; its "ft: " lines must agree, except for the
# documented differences below, where vesk must print exactly what is listed.
import os
import resource
import subprocess
import tempfile

import differ

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.environ.get("VESK_BUILD_DIR") or os.path.join(HERE, "..", "..", "..", "build")
FTEST_DISK = "python3 %s \"$1\" --init ftest" % os.path.join(HERE, "..", "progdisk.py")
ATA = ["-drive", "file={dir}/root.img,format=raw,if=ide,index=0"]

# case -> (what vesk prints, why it differs from Linux)
DIFFERENCES = {
    "fstat pipe mode": ("010666", "pipe ends report the fixed mode rw-rw-rw- of their template"),
    "stat bad buffer missing": ("-14", "the stat buffer is checked before the path is looked up"),
}
# The cases of the child that became uid 1000.
AS_USER = ("setuid 1000", "user open secret", "user mkdir in base", "user unlink", "user utimensat")


def ft_lines(lines):
    out = []
    for line in lines:
        # A kernel line left open by another task may stand before it.
        at = line.find("ft: ")
        if at >= 0 and " = " in line[at:]:
            name, value = line[at + 4:].split(" = ", 1)
            out.append((name, value))
    return out


def quiet():
    # New files get exactly the mode asked for, and the child that faults
    # on purpose leaves no core file.
    os.umask(0)
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def linux_run():
    prog = os.path.join(BUILD, "progs", "ftest")
    with tempfile.TemporaryDirectory() as tmp:
        os.chmod(tmp, 0o755)
        r = subprocess.run([prog, tmp], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=60,
                           preexec_fn=quiet, close_fds=True)
    return ft_lines(r.stdout.decode("utf-8", "replace").split("\n"))


def compare(linux, vesk):
    if os.geteuid() != 0:
        # Without root the host cannot become uid 1000: those cases are not compared.
        linux = [(n, v) for n, v in linux if n not in AS_USER]
        vesk = [(n, v) for n, v in vesk if n not in AS_USER]
    return differ.compare(linux, vesk, DIFFERENCES)


def ofs_file(workdir, path, data):
    """The image clean for the project's checker and path holding data."""
    img = os.path.join(workdir, "root.img")
    ck = subprocess.run([os.path.join(BUILD, "ofsck"), img], capture_output=True, text=True)
    errors = [] if ck.returncode == 0 else ["ofsck: " + ck.stdout + ck.stderr]
    cat = subprocess.run([os.path.join(BUILD, "ofsck"), img, "--cat", path], capture_output=True)
    return errors + ([] if cat.stdout == data else ["%s holds %r" % (path, cat.stdout[:80])])


def after(workdir):
    log = open(os.path.join(workdir, "serial.log"), "rb").read().decode("utf-8", "replace")
    return compare(linux_run(), ft_lines(log.split("\n")))


CASES = [
    # "vfs" mounts /dev, which the device cases use.
    dict(name="fcalls_linux", cmdline="vesk nokbd vfs", files={"root.img": FTEST_DISK}, qemu=ATA,
         expect=["vesk: pid1 init", "re:.*ft: start = 0", "re:.*ft: done = 0", "re:.*vesk: sh exit=0",
                 "kernel: done"],
         absent=["sys: ENOSYS", "proc: bad entry"], last="kernel: done", status=21, after=after, timeout=300),
    # The test shell's file commands on the native file system (init hands
    # it the console script after its own runs). The IDE disk moves its
    # blocks by bus-master DMA: the file kept is read back from the image by
    # the project's checker.
    dict(name="shell_files", cmdline="vesk nokbd script=mkdir /d;write /d/f hello there;cat /d/f;ls /d;"
                                     "rm /d/f;ls /d;cat /d/f;write /d/g kept by dma;exit",
         files={"root.img": "python3 %s \"$1\"" % os.path.join(HERE, "..", "progdisk.py")}, qemu=ATA,
         expect=["re:ata: dma=1  bm=0x[0-9a-f]+",
                 "sh$ mkdir /d", "sh: mkdir 0", "sh$ write /d/f hello there", "sh: written 11", "sh$ cat /d/f",
                 "hello there", "sh$ ls /d", "re:\\./ \\.\\./ f ?", "sh$ rm /d/f", "sh: rm 0", "sh$ ls /d",
                 "re:\\./ \\.\\./ ?", "sh$ cat /d/f", "sh: cat failed -2", "sh$ write /d/g kept by dma",
                 "sh: written 11", "sh$ exit", "re:ata: dma=1  befehle=[1-9]\\d*  fehl=0  verloren=0  pio=0",
                 "kernel: done"],
         absent=["failed -38", "mkdir -38", "rm -38"], last="kernel: done", status=21,
         after=lambda d: ofs_file(d, "/d/g", b"kept by dma\n")),
]

# The kernel's own file systems read from ring 3 through the file calls:
# /proc's global files and the program's own entry, /dev's listing and its
# data nodes (tests/progs/vfst.c as /bin/init).
VFST_DISK = "python3 %s \"$1\" --init vfst" % os.path.join(HERE, "..", "progdisk.py")
CASES += [
    dict(name="vfs_from_ring3", cmdline="vesk nokbd vfs", files={"root.img": VFST_DISK},
         qemu=["-drive", "file={dir}/root.img,format=raw,if=ide,index=0"],
         expect=["k14: root=1  proc=1  dev=1", "vesk: pid1 init",
                 "re:vfst: /proc/version Zandoria \\(Krul\\) version \\d+",
                 "re:vfst: /proc/uptime \\d+\\.\\d\\d \\d+\\.\\d\\d",
                 "re:vfst: /proc/1/status .+",
                 "vfst: proc lists version=1 dev lists null=1 fb=1",
                 "vfst: zero read=8 byte=0", "vfst: null write=3 read=0", "vesk: sh exit=0", "kernel: done"],
         last="kernel: done", status=21),
]
