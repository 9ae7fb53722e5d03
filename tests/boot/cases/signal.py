# Signals: a ring-3 fault without a handler ends its process once, with
# 128 + vector, also when signal delivery is switched off ("nosig").
FAULTS = ["re:user fault: pid=[0-9]+  vector=14  err=0x5  cr2=0x100000  rip=0x6[0-9a-f]+  -- process killed",
          "re:  spur rsp=0x[0-9a-f]+  phys=0x[0-9a-f]+  kstack=0x[0-9a-f]+  .*",
          "re:user fault: pid=[0-9]+  vector=14  err=0x4  cr2=0x40010000  rip=0x6[0-9a-f]+  -- process killed",
          "re:  spur rsp=0x[0-9a-f]+  phys=0x[0-9a-f]+  kstack=0x[0-9a-f]+  .*",
          "proc: killed=2  exit=142  exit=142", "proc: ac-open=0"]

import os

HERE = os.path.dirname(os.path.abspath(__file__))
SIGIGN_DISK = "python3 %s \"$1\" --init sigign" % os.path.join(HERE, "..", "progdisk.py")

CASES = [
    dict(name="signal_fault_ends_process", cmdline="",
         expect=FAULTS + ["proc: done", "kernel: done"], absent=["signal: pid="], status=21),
    dict(name="signal_fault_ends_process_nosig", cmdline="nosig",
         expect=FAULTS + ["proc: done", "kernel: done"], absent=["signal: pid="], status=21),
    # SIGCHLD ignored, by default or by SIG_IGN: a child's end does not cut
    # the parent's blocking read or poll short.
    dict(name="signal_ignored_sigchld_keeps_waits", cmdline="vesk nokbd", files={"root.img": SIGIGN_DISK},
         qemu=["-drive", "file={dir}/root.img,format=raw,if=ide,index=0"],
         expect=["vesk: pid1 init", "sigign: default read=5 daten", "sigign: poll=1 revents=1", "sigign: ignore=0",
                 "sigign: ignored read=5 daten", "vesk: sh exit=0", "kernel: done"],
         last="kernel: done", status=21),
]
