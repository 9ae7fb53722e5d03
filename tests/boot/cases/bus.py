# The message bus: the ring-3 bus suites of the bus round and the clipboard
# demonstration with the bus counters, the bus switched off ("nobus": every
# call answers -19), and three processes exchanging numbered messages on
# four CPUs while a subscriber comes and goes. The access-rule test's
# program becomes uid 1000 and is refused the send (-3, its exit code).
FAST = "nosched noproc "

ROUND = ["bus: begin",
         # The partner runs beside the first program: only the orders that
         # the exchange fixes are checked.
         "busa: start", "busa: reg=0", "busb: reg=1", "busb: got=100", "busb: leer=0", "busa: ende",
         "bus: a exit=0",
         "busd: reg=0", "busd: vor=0", "busd: uid=1000", "busd: ruf=-3", "bus: d exit=3",
         "buss: seg=0", "buss: adr=1280311296", "buss: byt=1048576", "re:buss: us=[0-9]+",
         "buss: sum=8590786560", "bus: s exit=0",
         "bus: meldungen=2", "bus: neu=2",
         "bus: regs=3", "bus: sends=201", "bus: recvs=200", "bus: denied=1", "bus: drops=0",
         "bus: clipsets=100", "bus: clipgets=100", "bus: segs=1", "bus: segseiten=256",
         "re:bus: sperre=[1-9][0-9]+", "bus: verlauf=20", "bus: done"]

CLIP = ["clipdemo: begin", "clipdemo: verlauf0=0", "busa: abw=0", "clipdemo: a exit=0",
        "clipdemo: clipsets=100", "clipdemo: clipgets=100", "clipdemo: verlauf=20", "clipdemo: done"]

FLUT = ["bus: skipped", "bus: flut begin", "flut: gesendet=600", "flut: erhalten=600", "flut: falsch=0",
        "flut: publiziert=60", "flut: segment=1", "flut: zurueck=1",
        "bus: flut a exit=0", "bus: flut b exit=0", "bus: flut s exit=0",
        "bus: flut reste=0", "bus: flut rahmen=0", "re:bus: flut cpus=[0-4]", "bus: flut done"]

CASES = [
    dict(name="bus_round", cmdline=FAST + "busbench notidemo",
         expect=["bus: 64 Dienste, 128 Nachrichten"] + ROUND + ["clipdemo: skipped", "kernel: done"],
         absent=["bus: Sperre haengt", "bus: flut"], status=21),
    dict(name="bus_clipdemo", cmdline=FAST + "clipdemo",
         expect=["bus: skipped"] + CLIP + ["kernel: done"], absent=["bus: begin", "busd:"], status=21),
    dict(name="bus_nobus", cmdline=FAST + "busbench clipdemo nobus notidemo",
         expect=["bus: begin", "busa: reg=-19", "bus: a exit=90", "busd: reg=-19", "bus: d exit=90",
                 "buss: seg=-19", "bus: s exit=90", "bus: meldungen=0", "bus: neu=0", "bus: regs=0",
                 "bus: sends=0", "re:bus: sperre=[0-9]+", "bus: verlauf=0", "bus: done", "clipdemo: nobus",
                 "kernel: done"],
         absent=["bus: 64 Dienste", "clipdemo: begin"], status=21),
    dict(name="bus_flut_smp4", cmdline=FAST + "bus r3alle",
         qemu=["-smp", "4", "-accel", "tcg,thread=multi"],
         expect=FLUT + ["kernel: done"], absent=["bus: begin", "bus: Sperre haengt"], status=21),
]
