# The hardware stage hands the 100 Hz tick from the PIT to the local APIC
# timer and routes the keyboard and the mouse through the IO-APIC. QEMU's
# APIC timer counts 1 GHz / 16 = 62.5 MHz. Under plain TCG virtual time
# follows the host clock, so a busy host stretches the 10 ms measurement
# window and the figure is matched loosely; under -icount virtual time is
# exact and the TSC runs at 1 GHz.
APIC = "re:apic: id=0  hz=[1-9][0-9]{6,9}  ioapic=24  tick=100  window=2"
KEY = "apic: keyboard gsi 1 ->33"
TICKS = ["ticks: waiting", "re:ticks: (2[0-9]|3[0-9])  traps=[0-9]+", "re:spin: ticks=\\+[0-9]+"]
EXACT = ["-icount", "shift=3,sleep=off"]
NO_APIC = ["-cpu", "qemu64,-apic"]

CASES = [
    dict(name="apic_switch", cmdline="",
         expect=[APIC, KEY] + TICKS + ["kernel: done"],
         absent=["apic: not there", "KEINE MARKE", "hw: serial gsi"], status=21),
    # The clock stage measures the TSC over 20 ticks: 1,000,000 kHz only
    # when the APIC timer really ticks at 100 Hz.
    dict(name="apic_tick_100hz", cmdline="unix", qemu=EXACT,
         expect=["re:apic: id=0  hz=625[0-9]{5}  ioapic=24  tick=100  window=2", KEY,
                 "ticks: waiting", "re:ticks: 2[0-9]  traps=[0-9]+",
                 "re:time: tsc=(99[5-9][0-9]{3}|100[0-4][0-9]{3}) kHz  wall=[0-9]+  mono=[0-9]+ ns",
                 "kernel: done"], status=21),
    dict(name="apic_smp2", cmdline="", qemu=["-smp", "2"],
         expect=[APIC, KEY] + TICKS + ["kernel: done"], absent=["apic: not there"], status=21),
    dict(name="apic_q35", cmdline="", qemu=["-M", "q35"],
         expect=[APIC, KEY] + TICKS + ["kernel: done"], absent=["apic: not there"], status=21),
    # No local APIC: the PICs and the PIT keep the tick.
    dict(name="apic_not_there", cmdline="unix", qemu=NO_APIC + EXACT,
         expect=["apic: not there", "ticks: waiting", "re:ticks: 2[0-9]  traps=[0-9]+",
                 "re:time: tsc=(99[5-9][0-9]{3}|100[0-4][0-9]{3}) kHz  wall=[0-9]+  mono=[0-9]+ ns",
                 "kernel: done"],
         absent=["apic: id=", "apic: keyboard"], status=21),
    # "notimer" stops the APIC timer, or masks the PIT when the PICs keep the tick.
    dict(name="apic_notimer", cmdline="notimer",
         expect=[APIC, KEY, "ticks: timer masked", "spin: ticks=+0", "kernel: done"], status=21),
    dict(name="apic_notimer_pic", cmdline="notimer", qemu=NO_APIC,
         expect=["apic: not there", "ticks: timer masked", "spin: ticks=+0", "kernel: done"], status=21),
]
