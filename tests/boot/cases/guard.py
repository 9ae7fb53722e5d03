# SMEP and SMAP: the default CPU (qemu64) has neither; "-cpu max" has both,
# and the kernel must then still run its processes (every user copy inside
# an access window) and survive the provocation tests that touch a user
# page from ring 0 on purpose.
import importlib.util
import os

_spec = importlib.util.spec_from_file_location("proc_cases", os.path.join(os.path.dirname(__file__), "proc.py"))
_proc = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_proc)
# The processes stage exactly as its own table expects it, up to "proc: done".
PROC = [c for c in _proc.CASES if c["name"] == "processes"][0]["expect"]
PROC = PROC[:PROC.index("proc: done") + 1]

MAX = ["-cpu", "max"]
# CR4 with bits 20 (SMEP) and 21 (SMAP): the sixth hex digit from the right.
CR4_BOTH = "0x[0-9a-f]*[37bf][0-9a-f]{5}"
CR4_SMEP_ONLY = "0x[0-9a-f]*[159d][0-9a-f]{5}"
CR4_SMAP_ONLY = "0x[0-9a-f]*[26ae][0-9a-f]{5}"
CR4_NEITHER = "0x([0-9a-f]{1,5}|[0-9a-f]*[048c][0-9a-f]{5})"
RAW = ["smap: raw", "smep: raw", "got=", "came back"]

CASES = [
    dict(name="guard_default_cpu", cmdline="",
         expect=["re:guard: cr4=%s  smep=0  smap=0  cpu=0/0" % CR4_NEITHER,
                 "proc: done",
                 "guard: aps=0  windows=0",
                 "kernel: done"],
         absent=RAW, status=21),
    dict(name="guard_max_cpu", cmdline="", qemu=MAX,
         expect=["re:guard: cr4=%s  smep=1  smap=1  cpu=1/1" % CR4_BOTH]
         + PROC
         + ["re:guard: aps=0  windows=[1-9][0-9]*", "kernel: done"],
         absent=RAW, status=21),
    dict(name="guard_max_cpu_provoked", cmdline="smapraw smepraw", qemu=MAX,
         expect=["re:guard: cr4=%s  smep=1  smap=1  cpu=1/1" % CR4_BOTH,
                 "re:smap: raw read @ 0x[0-9a-f]+",
                 "smap: raw read faulted  err=0x1  -- protection held",
                 "re:smep: raw call @ 0x[0-9a-f]+",
                 "smep: raw call faulted  err=0x11  -- protection held"]
         + PROC
         + ["kernel: done"],
         absent=["got=", "came back", "EXCEPTION"], status=21),
    dict(name="guard_default_cpu_provoked", cmdline="smapraw smepraw",
         expect=["re:guard: cr4=%s  smep=0  smap=0  cpu=0/0" % CR4_NEITHER,
                 "re:smap: raw read @ 0x[0-9a-f]+",
                 "  got=0x5a",
                 "re:smep: raw call @ 0x[0-9a-f]+",
                 "smep: came back (!)",
                 "proc: done", "kernel: done"],
         absent=["faulted"], status=21),
    dict(name="guard_max_cpu_nosmap", cmdline="nosmap smapraw", qemu=MAX,
         expect=["re:guard: cr4=%s  smep=1  smap=0  cpu=1/1" % CR4_SMEP_ONLY,
                 "re:smap: raw read @ 0x[0-9a-f]+",
                 "  got=0x5a"]
         + PROC
         + ["guard: aps=0  windows=0", "kernel: done"],
         absent=["faulted", "smep: raw"], status=21),
    dict(name="guard_max_cpu_nosmep", cmdline="nosmep smepraw", qemu=MAX,
         expect=["re:guard: cr4=%s  smep=0  smap=1  cpu=1/1" % CR4_SMAP_ONLY,
                 "re:smep: raw call @ 0x[0-9a-f]+",
                 "smep: came back (!)",
                 "proc: done", "kernel: done"],
         absent=["faulted", "smap: raw"], status=21),
    # A ring-3 fault during the round trip on the kernel's own tables: the
    # report scans the user stack, which with SMAP on needs a window.
    dict(name="guard_max_cpu_ring3fault", cmdline="ring3fault", qemu=MAX,
         expect=["ring3: syscall 1 arg 59", "*** EXCEPTION 13 #GP  err=0x0",
                 "re:  rip=0x60[0-9a-f]+  cs=0x2b  rflags=0x[0-9a-f]+  rsp=0x[0-9a-f]+  ss=0x23",
                 "re:  kspur: .*",
                 "*** kernel halted"],
         absent=["kernel: done"], status=63),
]
