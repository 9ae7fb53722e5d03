# The ring-3 system-call fuzzer: the common calls with null, kernel, boundary
# and random arguments must all come back, on one CPU and on four. The
# process ends by its own exit (0; a fault in it would show 142), and every
# frame it took is back once it is reaped. The first series closes
# descriptor 1 early, so its progress lines stop after a few.
FAST = "nosched noproc fuzz "

END = ["fuzz: ring 3 exit=0", "fuzz: frames lost=0", "fuzz: done", "kernel: done"]
NOT = ["user fault:", "panic:"]

CASES = [
    # The full series of 100,000 calls; its first progress lines are fixed.
    dict(name="fuzzer_smp1", cmdline=FAST,
         expect=["fuzz: begin", "fuzz: runden=100000", "fuzz: bei=24", "fuzz: bei=999", "fuzz: bei=39"] + END, absent=NOT, status=21),
    dict(name="fuzzer_smp4", cmdline=FAST, qemu=["-smp", "4"],
         expect=["fuzz: begin", "fuzz: runden=100000", "fuzz: bei=24", "fuzz: bei=999", "fuzz: bei=39"] + END, absent=NOT, status=21),
    # Other series, 20,000 calls each.
    dict(name="fuzzer_seeds_smp4", cmdline=FAST + "fuzzrunden=20 fuzzsaat=1", qemu=["-smp", "4"],
         expect=["fuzz: begin", "fuzz: runden=20000"] + END, absent=NOT, status=21),
    dict(name="fuzzer_seed2", cmdline=FAST + "fuzzrunden=20 fuzzsaat=2",
         expect=["fuzz: begin", "fuzz: runden=20000"] + END, absent=NOT, status=21),
    dict(name="fuzzer_seed3", cmdline=FAST + "fuzzrunden=20 fuzzsaat=3",
         expect=["fuzz: begin", "fuzz: runden=20000"] + END, absent=NOT, status=21),
    dict(name="fuzzer_off", cmdline="nosched noproc",
         expect=["fuzz: skipped", "kernel: done"], absent=["fuzz: begin"], status=21),
]
