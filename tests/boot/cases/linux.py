# Compiled C programs against Linux itself: each program of
# tests/progs/linux/ is built with musl-gcc into the program window, runs
# as /bin/init of a root disk and, after the boot, on the host's Linux as an
# unprivileged user in a temporary directory; their "lx: " lines must
# agree, except for the differences listed below, where vesk must print
# exactly what is listed.
import os
import resource
import shutil
import subprocess
import sys
import tempfile

# Also run as a script (the image build step), so the shared module is found by path.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import differ  # noqa: E402
import holdmeter  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.join(HERE, "..", "..", "progs", "linux")
PROGDISK = os.path.join(HERE, "..", "progdisk.py")
ATA = ["-drive", "file={dir}/root.img,format=raw,if=ide,index=0"]
# Static, at the start of the window, each segment on its own pages.
CFLAGS = ["-static", "-no-pie", "-fno-pie", "-O2", "-Wall", "-Werror", "-fuse-ld=lld", "-Wl,--no-dynamic-linker",
          "-Wl,--image-base=0x40100000", "-Wl,-z,separate-loadable-segments", "-Wl,-z,noexecstack",
          "-Wl,--build-id=none", "-Wl,-z,norelro"]
NOBODY = 65534
# Words a program's boot needs beyond the common ones: Internet sockets
# want the network stack up (QEMU's default e1000 with user networking).
WORDS = {"lfile": " nic nip=10.0.2.15/24 ngw=10.0.2.2"}

# program -> {case: (what vesk prints, why it differs from Linux)}
DIFFERENCES = {
    "lstart": {},
    "lsig": {},
    "lfile": {},
    "lmem": {},
    "lthread": {},
    # Not built: each answers -ENOSYS (README, "Calls not built").
    "labsent": dict({c: ("-38", "not built") for c in (
        "fdatasync", "truncate", "statfs", "fchdir", "getsid", "getpriority", "rt_sigtimedwait",
        "rt_sigqueueinfo", "sigaltstack", "timer_create", "madvise", "mremap", "sendfile", "sched_getaffinity",
        "membarrier")}, **{
        "auxv execfn": ("0", "the auxiliary vector has no AT_EXECFN"),
        "auxv hwcap": ("0", "AT_HWCAP is 0; programs ask CPUID"),
        "threads at once": ("0", "32 task slots for the whole machine, kernel tasks included"),
    }),
    "lproc": {
        "execve 3000-byte argument": ("107", "the strings must fit the start stack's one page (E2BIG)"),
        "execve 3000-byte environment": ("107", "the strings must fit the start stack's one page (E2BIG)"),
    },
}


def build(prog, out):
    subprocess.run(["musl-gcc"] + CFLAGS + ["-o", out, os.path.join(SRC, prog + ".c")], check=True)


def disk(prog):
    # The program is built next to the image, where the host run finds it.
    return "python3 %s %s \"$(dirname \"$1\")/%s\" && python3 %s \"$1\" --init \"$(dirname \"$1\")/%s\"" % (
        os.path.abspath(__file__), prog, prog, PROGDISK, prog)


def lx_lines(lines):
    out = []
    for line in lines:
        # A kernel line left open by another task may stand before it.
        at = line.find("lx: ")
        if at >= 0 and " = " in line[at:]:
            name, value = line[at + 4:].split(" = ", 1)
            out.append((name, value.rstrip("\r")))
    return out


def as_nobody():
    # No core files from the children that fault on purpose, and the
    # calls run without any privilege.
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    if os.geteuid() == 0:
        os.setgroups([])
        os.setgid(NOBODY)
        os.setuid(NOBODY)


def linux_run(binary):
    with tempfile.TemporaryDirectory() as tmp:
        os.chmod(tmp, 0o777)
        prog = os.path.join(tmp, os.path.basename(binary))
        shutil.copy(binary, prog)
        os.chmod(prog, 0o755)
        r = subprocess.run([prog, tmp], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                           timeout=60, preexec_fn=as_nobody, close_fds=True, cwd=tmp)
    return lx_lines(r.stdout.decode("utf-8", "replace").split("\n"))


def compare(prog, linux, vesk):
    return differ.compare(linux, vesk, DIFFERENCES[prog])


def after_of(prog):
    def after(workdir):
        log = open(os.path.join(workdir, "serial.log"), "rb").read().decode("utf-8", "replace")
        return compare(prog, linux_run(os.path.join(workdir, prog)), lx_lines(log.split("\n")))
    return after


def case(prog, suffix="", qemu=()):
    return dict(name="linux_" + prog + suffix, cmdline="vesk nokbd vfs" + WORDS.get(prog, ""),
                files={"root.img": disk(prog)}, qemu=ATA + list(qemu),
                expect=["vesk: pid1 init", "re:.*lx: start = 0", "kernel: done"],
                absent=["sys: ENOSYS", "proc: bad entry"], last="kernel: done", status=21, after=after_of(prog),
                timeout=300)


# Its megabyte reads and writes run page by page with interrupts let in
# between, so no stretch with them off makes more than a user's call may.
CASES = [case(prog) for prog in ("lstart", "lsig", "lmem", "lproc", "labsent", "lthread")] + [
    holdmeter.shown(case("lfile"), reads_bound=holdmeter.READS_BOUND),
    # Threads that end on one CPU while their process runs on the other.
    case("lthread", "_smp2", ["-smp", "2", "-accel", "tcg,thread=multi"]),
]


if __name__ == "__main__":
    build(sys.argv[1], sys.argv[2])
