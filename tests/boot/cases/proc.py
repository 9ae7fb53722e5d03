# Ring-3 processes of the built-in program: creation, system calls, faults,
# children, and the frame balance.
CASES = [
    dict(name="processes", cmdline="",
         expect=["re:proc: pages=[0-9]+", "re:proc: ptframes=[0-9]+",
                 "proc: hello pid=6", "proc: hello exit=6",
                 "re:proc: data 0x[0-9a-f]+ vs 0x[0-9a-f]+  separated=1",
                 "re:user fault: pid=[0-9]+  vector=14  err=0x5  cr2=0x100000  rip=0x6[0-9a-f]+  -- process killed",
                 "re:  spur rsp=0x40008f[0-9a-f]+  phys=0x[0-9a-f]+  kstack=0x[0-9a-f]+  \\(keine\\)",
                 "re:user fault: pid=[0-9]+  vector=14  err=0x4  cr2=0x40010000  rip=0x6[0-9a-f]+  -- process killed",
                 "proc: killed=2  exit=142  exit=142",
                 "proc: fork parent kept 12345",
                 "re:proc: alive=[0-9]+  exit=3",
                 "re:proc: frames_free=([0-9]+) of \\1",
                 "proc: done", "kernel: done"], status=21),
    dict(name="processes_skipped", cmdline="noproc",
         expect=["proc: skipped", "kernel: done"], absent=["proc: hello"], status=21),
]
