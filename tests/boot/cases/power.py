# The reboot call ends the run: ACPI S5 through QEMU's PM1 control register,
# the reset through the FADT's reset register (QEMU ends at once with
# -no-reboot; the pc machine's FADT has none, so port 0xCF9 does it), and
# the debug exit when "noacpi" skips the firmware's way.
import os

HERE = os.path.dirname(os.path.abspath(__file__))
ATA = ["-drive", "file={dir}/root.img,format=raw,if=ide,index=0"]


def disk(prog):
    return {"root.img": "python3 %s \"$1\" --init %s" % (os.path.join(HERE, "..", "progdisk.py"), prog)}


REFUSALS = ["aus: user setuid=0 reboot=-1", r"re:aus: userinfo=0 uid=0 euid=0 alive=\d+ mustat5=-22",
            "power: init sagt ab", "aus: unknown=-22", "power: init sagt ab"]
CASES = [
    dict(name="power_off_acpi", cmdline="vesk nokbd", files=disk("aus_off"), qemu=ATA,
         expect=REFUSALS + [r"re:power: acpi pm1a=0x[0-9a-f]+ s5typ=\d"],
         absent=["aus: still here", "kernel: done", "power: acpi off no"], status=0),
    dict(name="power_off_noacpi", cmdline="vesk nokbd noacpi", files=disk("aus_off"), qemu=ATA,
         expect=REFUSALS, absent=["aus: still here", "kernel: done", "power: acpi"], status=21),
    dict(name="power_restart_q35", cmdline="vesk nokbd", files=disk("aus_restart"),
         qemu=["-M", "q35", "-drive", "file={dir}/root.img,format=raw,if=none,id=r", "-device", "ide-hd,drive=r,bus=ide.0"],
         expect=REFUSALS + ["power: reset fadt reg=0xcf9 wert=15"],
         absent=["aus: still here", "kernel: done", "power: reset 8042"], status=0),
    dict(name="power_restart_pc", cmdline="vesk nokbd", files=disk("aus_restart"), qemu=ATA,
         expect=REFUSALS + ["power: reset 0xCF9"],
         absent=["aus: still here", "kernel: done", "power: reset 8042", "power: reset fadt"],
         status=0),
    dict(name="power_restart_noacpi", cmdline="vesk nokbd noacpi", files=disk("aus_restart"), qemu=ATA,
         expect=REFUSALS, absent=["aus: still here", "kernel: done", "power: reset"], status=21),
]

# The power boot stage: the processor's power features (QEMU's offer few:
# their registers fault and are counted), the battery scan of QEMU's own
# tables or of a test SSDT with a static battery, the hot thermal zone,
# the fake battery, and the energy monitor's report at the end of a root launch.
BATT = ["-acpitable", "file={build}/asl/batt.aml"]
CASES += [
    dict(name="power_stage_plain", cmdline="",
         expect=[r"re:batt: tables=\d+ batt=0 ac=0 tz=0", r"re:pwr: caps=0x[0-9a-f]+", "pwr: profile=1",
                 r"re:pwr: ratios=0x[0-9a-f]+", "pwr: tzraw=0", "pwr: batpresent=0", "pwr: acok=0",
                 r"re:pwr: tables=\d+", "kernel: done"],
         absent=["pwr: skipped", "pwr: throttle at"], status=21),
    dict(name="power_stage_off", cmdline="nopwr", expect=["pwr: skipped", "kernel: done"],
         absent=["batt: tables", "pwr: caps="], status=21),
    dict(name="power_stage_battfake_hot", cmdline="battfake pwrhot",
         expect=["batt: VORGETAEUSCHT67 %", "pwr: throttle at 90", "pwr: profile=0", "pwr: temp=90",
                 "pwr: tempok=1", "pwr: throttles=1", "pwr: tzraw=3632", "pwr: batpresent=1", "pwr: percent=67",
                 "pwr: batremain=2010", "pwr: batfull=3000", "pwr: ac=1", "pwr: acok=1", "kernel: done"],
         status=21),
    dict(name="power_stage_battery_from_tables", cmdline="battfake", qemu=BATT,
         expect=[r"re:batt: tables=\d+ batt=1 ac=1 tz=1", "pwr: throttle at 89", "pwr: tzraw=3628",
                 "pwr: batpresent=1", "pwr: percent=34", "pwr: minutes=120", "pwr: batremain=1000",
                 "pwr: batfull=2985", "pwr: batrate=500", "pwr: batstate=1", "pwr: ac=1", "pwr: acok=1",
                 "kernel: done"],
         absent=["batt: VORGETAEUSCHT"], status=21),
    dict(name="power_monitor_report", cmdline="vesk nokbd pmonsay pmonfast battfake", files=disk("args"), qemu=ATA,
         expect=["pmon: on=1", "pmon: hz=100", r"re:pmon: samples=[1-9]\d*", "pmon: rate=0", "pmon: rateok=1",
                 "pmon: unit=0", r"re:pmon: p14 \d+ 0 \d+ system"],
         status=21),
]

# The ring-3 power suite ("pwr"): every value through call 1750, the three
# profiles set through 1751 and read back, then the idle counters under a
# computing load and under a sleeping one.
CASES += [
    dict(name="power_test_ring3", cmdline="pwr battfake",
         expect=["k18: begin", "k18: caps = 0", "k18: ratiosrc = 0", "k18: setrc0 = 0", "k18: prof0 = 0",
                 "k18: perfctl0 = 4294969344", "k18: setrc1 = 0", "k18: prof1 = 1", "k18: perfctl1 = 4096",
                 "k18: setrc2 = 0", "k18: prof2 = 2", "k18: perfctl2 = 6144", "k18: batpresent = 1",
                 "k18: batwhy = 0", "k18: percent = 67", "k18: batfull = 3000", "k18: acok = 1", "k18: ac = 1",
                 "k18: tempok = 0", "k18: switches = 5", r"re:k18: hlts1 = [1-9]\d*", "k18: end = 0",
                 "k18: ring3 exit=0", "k18: load = 1", r"re:k18: idleruns_load = \d+", "k18: idle = 800",
                 r"re:k18: hlts_idle = [1-9]\d*", "kernel: done"],
         absent=["k18: skipped"], status=21),
    dict(name="power_test_off", cmdline="", expect=["k18: skipped", "kernel: done"], status=21),
]
