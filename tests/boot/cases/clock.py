# Clock stage: TSC calibration, the wall clock from the RTC with the time
# zone, and the random generator's seed line. The RTC starts at
# 2024-02-29 13:45:30 (epoch 1709214330); the kernel reads it a moment after
# QEMU starts, so the seconds may have moved on a little.
import os
import re
import signal
import subprocess
import time

BOOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RTC = ["-rtc", "base=2024-02-29T13:45:30"]
SEED = "re:rand: seed=(0x[0-9a-f]{2}){16}  hw=[01]  stirs=[0-9]+"


def wall(prefix):
    # prefix: the epoch without its last two digits; 30 to 59 seconds allowed.
    return "re:time: tsc=[0-9]+ kHz  wall=%s[3-5][0-9]  mono=[0-9]+ ns" % prefix


def host_tsc_khz(workdir):
    exe = os.path.join(workdir, "tscrate")
    subprocess.run(["cc", "-O1", "-o", exe, os.path.join(BOOT, "tscrate.c")], check=True)
    return int(subprocess.run([exe], capture_output=True, text=True, check=True).stdout)


def paused_host(s):
    """Stops QEMU for 30 ms after every 10 ms it runs until the clock stage
    has spoken, as a loaded host does: timer ticks are lost meanwhile, the
    TSC (the host's own, under TCG) runs on. The rate the guest measured
    must still be the host's."""
    end = time.time() + 60
    while time.time() < end and not any(l.startswith("time: ") for l in s.lines()):
        s.proc.send_signal(signal.SIGSTOP)
        time.sleep(0.03)
        s.proc.send_signal(signal.SIGCONT)
        time.sleep(0.01)
    host = host_tsc_khz(s.dir)
    got = [l for l in s.lines() if l.startswith("time: ")]
    m = re.match(r"time: tsc=(\d+) kHz", got[0]) if got else None
    if not m:
        return ["no clock line"]
    guest = int(m.group(1))
    if abs(guest - host) * 100 > host:
        return ["the guest measured the TSC at %d kHz, the host's runs at %d kHz" % (guest, host)]
    return []


CASES = [
    dict(name="clock_wall", cmdline="unix", qemu=RTC,
         expect=["ticks: waiting", wall("17092143"), SEED, "kernel: done"],
         absent=["rand: FIXED"], status=21),
    dict(name="clock_tz", cmdline="unix tz=120", qemu=RTC,
         expect=[wall("17092071"), SEED, "kernel: done"], status=21),
    dict(name="clock_tz_rtcutc", cmdline="unix tz=120 rtcutc", qemu=RTC,
         expect=[wall("17092143"), SEED, "kernel: done"], status=21),
    dict(name="clock_tz_too_big", cmdline="unix tz=1441", qemu=RTC,
         expect=[wall("17092143"), SEED, "kernel: done"], status=21),
    dict(name="clock_fixedrand", cmdline="unix fixedrand", qemu=RTC,
         expect=[wall("17092143"), "rand: FIXED (probe)", SEED, "kernel: done"], status=21),
    dict(name="clock_rdrand", cmdline="unix", qemu=RTC + ["-cpu", "max"],
         expect=[wall("17092143"), "re:rand: seed=(0x[0-9a-f]{2}){16}  hw=1  stirs=[0-9]+", "kernel: done"],
         status=21),
    dict(name="clock_notimer", cmdline="unix notimer", qemu=RTC,
         expect=["ticks: timer masked", "time: no tsc, ticks", SEED, "kernel: done"], status=21),
    dict(name="clock_paused_host", cmdline="unix", qemu=RTC, driver=paused_host,
         expect=[wall("17092143"), SEED, "kernel: done"], status=21, timeout=120),
    dict(name="clock_silent", cmdline="", qemu=RTC,
         expect=["kernel: done"], absent=["time: tsc", "rand: seed", "rand: FIXED"], status=21),
]
