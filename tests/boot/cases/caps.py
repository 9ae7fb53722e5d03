# Capabilities and handles: the in-kernel checks of the capability, handle
# and handle-bench stages and the exit codes of their ring-3 suites, which
# count the claims that failed (0: all held).
FAST = "nosched noproc "

CAPS = ["cap: handles instead of ambient",
        "caps: ring 3 begin", "  [ ok ] dup-less", "  [ ok ] transfer-kernel", "caps: 19/19 proofs",
        "cap: ring 3 exit=0",
        "caps: 19/19 proofs",
        "re:cap: first 0x[0-9a-f]+00000001  second 0x[0-9a-f]+00000001  differ=1",
        "cap: ring 3 exit=0",
        "re:cap: slot t1=([1-9][0-9]*)  t2=\\1  left=0",
        "cap: done"]

HANDLES = ["handle: begin",
           "re:handle: ha=0x[0-9a-f]*00000001  hb=0x[0-9a-f]*00000001  differ=1  cross=1  nonce-differ=1",
           "handle: pass=1  shrink=1  notransfer=1  refs=2",
           "handle: ring 3 beginnt", "  [ ok ] veraltet", "  [ ok ] nicht-an-den-kern",
           "  [ ok ] auftraege-begrenzt", "  [ ok ] close-raeumt-ab",
           "handle: 37/37 Zusagen",
           "handle: ring 3 exit=0",
           "re:handle: checks=[1-9][0-9]*", "re:handle: denied=[1-9][0-9]*", "re:handle: stale=[1-9][0-9]*",
           "handle: cancels=1", "handle: deferred=1", "re:handle: opened=[1-9][0-9]*",
           "re:handle: closed=[1-9][0-9]*", "re:handle: passed=[1-9][0-9]*", "re:handle: escalate=[1-9][0-9]*",
           # Every object the suites opened is closed again, and no pin is left.
           "handle: objects=0", "handle: inflight=0",
           "handle: done"]

BENCH = ["handle: bench-fdok=1", "re:handle: bench-leer=[0-9]+", "re:handle: bench-fd-of=[0-9]+",
         "re:handle: bench-khz=[0-9]+", "handle: bench-iters=16896",
         "re:hbench: getpid=[0-9]+", "re:hbench: lseek=[0-9]+", "hbench: iters=8448"]

CASES = [
    dict(name="caps_stage", cmdline=FAST + "caps",
         expect=CAPS + ["handle: skipped", "kernel: done"],
         absent=["[FAIL]", "handle: begin", "handle: bench"], status=21),
    dict(name="caps_handle_stages", cmdline=FAST + "caps handle hbench",
         expect=CAPS + HANDLES + BENCH + ["kernel: done"], absent=["[FAIL]"], status=21),
    # "nogen" lets a lookup pass a nonce that is not the task's own.
    dict(name="caps_handle_nogen", cmdline=FAST + "handle nogen",
         expect=["cap: skipped", "handle: begin",
                 "re:handle: ha=0x[0-9a-f]+  hb=0x[0-9a-f]+  differ=1  cross=0  nonce-differ=1",
                 "handle: pass=1  shrink=1  notransfer=1  refs=2", "handle: objects=0", "handle: done",
                 "kernel: done"], status=21),
    dict(name="caps_stages_skipped", cmdline=FAST,
         expect=["cap: skipped", "handle: skipped", "kernel: done"],
         absent=["cap: handles", "handle: begin", "handle: bench"], status=21),
]
