# Tasks, the scheduler stage, GS checks and the ring-3 round trip.
WORKER = "re:task: pid=%d  kind=2  prio=%d  state=5  runs=[0-9]+  ticks=[0-9]+  work=40  end=[0-9]+  exit=40"

CASES = [
    dict(name="scheduler_stage", cmdline="",
         expect=["re:user: gs-basis 0x[0-9a-f]+  kstack 0x[0-9a-f]+",
                 "sched: preempt=1", "sched: workers 3 4 5",
                 "re:sched: switches=[0-9]+  alternations=([5-9]|[1-9][0-9]+)  entries=[0-9]+",
                 "re:trace: ([0-9]+ )+",
                 "re:task: pid=1  kind=0  prio=2  state=2 .*",
                 "re:task: pid=2  kind=1  prio=1 .*",
                 WORKER % (3, 1), WORKER % (4, 2), WORKER % (5, 3),
                 "re:sched: frames_free=([0-9]+) of \\1", "sched: done",
                 "smp: gs-basis kern 0 ok", "kernel: done"], status=21),
    dict(name="scheduler_nopreempt", cmdline="nopreempt",
         expect=["sched: preempt=0", "re:sched: switches=[0-9]+  alternations=[0-4]  entries=[0-9]+",
                 "sched: done", "kernel: done"], status=21),
    dict(name="scheduler_skipped", cmdline="nosched",
         expect=["sched: skipped", "kernel: done"], absent=["sched: workers"], status=21),
    dict(name="ring3_round_trip", cmdline="",
         expect=["re:ring3: entering at rip=0x600000  stack=0x[0-9a-f]+", "ring3: syscall 1 arg 59",
                 "ring3: syscall 2, back to ring 0", "ring3: back in ring 0", "kernel: done"], status=21),
    dict(name="ring3_skipped", cmdline="noring3",
         expect=["ring3: skipped", "kernel: done"], absent=["ring3: entering"], status=21),
    dict(name="ring3fault", cmdline="ring3fault",
         expect=["ring3: syscall 1 arg 59", "*** EXCEPTION 13 #GP  err=0x0",
                 "re:  rip=0x60[0-9a-f]+  cs=0x2b  rflags=0x[0-9a-f]+  rsp=0x[0-9a-f]+  ss=0x23",
                 "*** kernel halted"], absent=["kernel: done"], status=63),
]
