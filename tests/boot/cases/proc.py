# Ring-3 processes of the built-in program: creation, system calls, faults,
# children, and the frame balance.
CASES = [
    dict(name="processes", cmdline="",
         expect=["re:proc: pages=[0-9]+", "re:proc: ptframes=[0-9]+",
                 # The kernel's line and the process's first lines come from two tasks at once.
                 "user: hello #7", "user: pid=6", "proc: hello exit=6",
                 "re:proc: data 0x[0-9a-f]+ vs 0x[0-9a-f]+  separated=1",
                 "user: touching kernel memory",
                 "re:user fault: pid=[0-9]+  vector=14  err=0x5  cr2=0x100000  rip=0x6[0-9a-f]+  -- process killed",
                 "re:  spur rsp=0x40008f[0-9a-f]+  phys=0x[0-9a-f]+  kstack=0x[0-9a-f]+  \\(keine\\)",
                 "user: touching 0x40010000",
                 "re:user fault: pid=[0-9]+  vector=14  err=0x4  cr2=0x40010000  rip=0x6[0-9a-f]+  -- process killed",
                 "proc: killed=2  exit=142  exit=142",
                 # The first fault came with RFLAGS.AC set in ring 3; no handler saw it.
                 "proc: ac-open=0",
                 "user: write(kernel)=-14", "user: write(nil)=-14", "user: read(badfd)=-9",
                 "user: nosys=-38", "user: sleep(1000s)=-22", "user: tgkill(kernel)=-3", "user: stranger's child=0",
                 "user: parent wrote 12345", "user: child inherited 12345", "user: fork child exit=5",
                 "user: parent still has 12345",
                 "proc: fork parent kept 12345",
                 "re:user: spawned pid[0-9]+", "re:user: spawned pid[0-9]+",
                 "user: child exit=41", "user: child exit=42", "user: wait(bad)=-10",
                 "proc: alive=2  exit=3",
                 "re:proc: frames_free=([0-9]+) of \\1",
                 "proc: done", "kernel: done"],
         anywhere=["proc: hello pid=6"], status=21),
]
# The same with RAM above the first GiB: user frames and the firmware tables
# the power stage reads lie there.
CASES += [dict(name="processes_" + size.lower(), cmdline="", qemu=["-m", size],
               expect=CASES[0]["expect"], anywhere=CASES[0]["anywhere"], status=21) for size in ("2G", "5G")]
CASES += [
    dict(name="processes_skipped", cmdline="noproc",
         expect=["proc: skipped", "kernel: done"], absent=["proc: hello"], status=21),
]
