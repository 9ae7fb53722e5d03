# Signals: a ring-3 fault without a handler ends its process once, with
# 128 + vector, also when signal delivery is switched off ("nosig").
FAULTS = ["re:user fault: pid=[0-9]+  vector=14  err=0x5  cr2=0x100000  rip=0x6[0-9a-f]+  -- process killed",
          "re:  spur rsp=0x[0-9a-f]+  phys=0x[0-9a-f]+  kstack=0x[0-9a-f]+  .*",
          "re:user fault: pid=[0-9]+  vector=14  err=0x4  cr2=0x40010000  rip=0x6[0-9a-f]+  -- process killed",
          "re:  spur rsp=0x[0-9a-f]+  phys=0x[0-9a-f]+  kstack=0x[0-9a-f]+  .*",
          "proc: killed=2  exit=142  exit=142", "proc: ac-open=0"]

CASES = [
    dict(name="signal_fault_ends_process", cmdline="",
         expect=FAULTS + ["proc: done", "kernel: done"], absent=["signal: pid="], status=21),
    dict(name="signal_fault_ends_process_nosig", cmdline="nosig",
         expect=FAULTS + ["proc: done", "kernel: done"], absent=["signal: pid="], status=21),
]
