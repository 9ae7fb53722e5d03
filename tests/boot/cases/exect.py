# What an image leaves behind at execve: tests/progs/exect.c runs as
# /bin/init of its own test disk ("async" lets it hold the request workers).
# uid 1000 aims asynchronous requests at a set-uid root copy of the program
# and execs it: nothing is written into it, nothing read back, no file
# opened for it; descriptors marked close-on-exec in every way are closed;
# 200 execs that each map a bus segment leave no record behind; an
# asynchronous open through a link to "/" in a container stays inside.
import os

HERE = os.path.dirname(os.path.abspath(__file__))
DISK = "python3 %s \"$1\" --init exect" % os.path.join(HERE, "..", "progdisk.py")
ATA = ["-drive", "file={dir}/root.img,format=raw,if=ide,index=0"]

FD_CASES = ["O_CLOEXEC", "F_SETFD", "F_DUPFD_CLOEXEC", "SOCK_CLOEXEC", "MSG_CMSG_CLOEXEC"]
KEPT = ["plain", "received"]

EXECT = (
    ["vesk: pid1 init", "exect: start", "exect: suid bit=0", "exect: hold=1", "exect: attacker submitted=3",
     # The set-uid image runs with euid 0 for uid 1000.
     "exect: target euid=0", "exect: target uid=1000",
     # uid 1000 may pass descriptors to its own processes, not into it.
     "exect: pass to the set-uid process=-2", "exect: pass to its own process=12",
     "exect: let go=0",
     # The write request of the old image sent nothing, the read request
     # wrote nothing, the open request opened nothing (0-2 and its 4 pipes).
     "exect: bytes leaked=0", "exect: target secret=streng-geheim", "exect: target completions=0",
     "exect: target descriptors=7", "exect: target exit=0"]
    + ["exect: F_GETFD %s=1" % n for n in FD_CASES] + ["exect: F_GETFD %s=0" % n for n in KEPT]
    + ["exect: after exec %s=-9" % n for n in FD_CASES] + ["exect: after exec %s=0" % n for n in KEPT]
    + ["exect: fds child exit=0",
       "re:exect: bus segment=[0-9]+", "exect: bus maps through the execs=200", "exect: bus child exit=0",
       "exect: bus drop=0",
       "exect: container root=0", "exect: member symlink=0", "exect: member open=innen",
       "exect: member async completions=1", "exect: member async open=innen", "exect: member exit=0",
       # Nothing the run took is still taken.
       "exect: requests after=0", "exect: pins after=0", "exect: objects as before=1",
       "exect: frames as before=1", "exect: done", "kernel: done"])

CASES = [
    dict(name="exec_release", cmdline="vesk nokbd async", files={"root.img": DISK}, qemu=ATA, expect=EXECT,
         absent=["KERNEL PANIC", "panic:", "exect: bus map failed", "exect: attacker execve", "frames lost"],
         last="kernel: done", status=21, timeout=240),
]
