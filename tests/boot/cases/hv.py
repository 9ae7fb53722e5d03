# The hypervisor's boot self-test under TCG, which offers AMD SVM with
# nested paging on "-cpu max,+svm,+npt": the built-in guests in their VMs,
# every claim line in order, the frame count after the VMs are gone, and the
# counter-checks without SVM.

import signal
import time

SVM = ["-cpu", "max,+svm,+npt"]
NO_SVM = ["-cpu", "max,-svm"]

HEAD = ["hv: a hypervisor -- AMD-V, nested paging",
        "hv: no vmx here: TCG cannot do VT-x, so this is SVM instead"]


def ok(*texts):
    return ["hv: OK  " + t for t in texts]


def guest(name, slot, exits, out, result, state):
    return "re:hv: guest %s slot=%d exits=%s out=%d result=%s state=%d cycles=[0-9]+ " % (
        name, slot, exits, out, result, state)


ENABLED = ["re:hv: enable rc=0 ",
           "hv: OK  svm switched on, rc = 0",
           "re:hv: cpu host-rflags=0x[0-9a-f]+ rev=[0-9]+ asids=[0-9]+ feat=0x[0-9a-f]+ np=yes nrip=(yes|no) "
           "decode=(yes|no) clean=(yes|no) ",
           "hv: OK  it can do nested page tables"]

HELLO = ["gast| hallo vom gast",
         guest("hello", 0, "[0-9]+", 2, "0x1234", 3)] + ok(
    "guest 1 signed off with 0x1234",
    "guest 1 was told the host's cpu name",
    "guest 1 sees the hypervisor bit in cpuid 1",
    "guest 1 read the pattern through the npt",
    "guest 1 took the interrupt the host threw",
    "guest 1 printed through a port it has")

PM = [guest("pm", 1, "[0-9]+", 2, "0x2222", 3)] + ok(
    "guest 2 signed off with 0x2222",
    "guest 2 read back through its OWN page table",
    "guest 2 really turned on pe and paging",
    "guest 2 runs on its own cr3 0x2000")

FAULT = [guest("fault", 2, "[0-9]+", 2, "0x3333", 3)] + ok(
    "guest 4 signed off with 0x3333",
    "guest 4 read back what it wrote after the npf",
    "the host laid a frame under it on demand")

CRASH = [guest("crash", 3, "[0-9]+", 3, "0x0", 4)] + ok(
    "guest 5 still reported 0x4444 before it",
    "guest 5 was shut down by a triple fault",
    "and the host's syscall path is untouched")

LOOP = [guest("loop", 4, "64", 5, "0x0", 1)] + ok(
    "the host took the runaway guest's processor",
    "and the runaway guest counted onwards")

LM = ["re:hv: guest lm slot=4 exits=[0-9]+ out=2 result=0x6464 state=3 big2m=4 pages=2048 "] + ok(
    "guest 7 signed off with 0x6464",
    "guest 7 reached LONG MODE: efer.lme and lma",
    "guest 7 runs with pe and paging on cr0",
    "guest 7 turned on pae -- without it no",
    "guest 7 really has 64 bit wide registers",
    "guest 7 wrote through a 2 MiB page and read",
    "and the host really took the efer.lme write",
    "and its npt is built from 2 MiB pages, not 4K")

DEV = ["gast| geraete geprueft",
       guest("dev", 5, "[0-9]+", 2, "0x7777", 3)] + ok(
    "guest 8 signed off with 0x7777",
    "the uart scratch register really holds 0x5A",
    "the uart says thre and temt: it can send",
    "and the lsr is NOT 0xFF -- linux would give up",
    "behind dlab lies the divisor, not the data",
    "the pic took the full icw1..icw4 sequence",
    "and its vector base is the guest's 0x30, not",
    "the timer joined both halves into 0x2E9C",
    "and the pic is fully initialised, step 0")

WALK = ok("without cr0.pg a guest does not translate",
          "with pg and no pae the walk is two level",
          "with pae and no lma it is three level",
          "and with lma it is four level, 64 bit",
          "the host walked the GUEST's own page table",
          "and it knows a 2 MiB page from a pointer",
          "an unmapped address really comes back bad",
          "the decoder read rex.b: r8 and not rax, len 4")

EXITS = "re:hv: exits total=[0-9]+ cpuid=[0-9]+ ioio=[0-9]+ msr=[0-9]+ hlt=[0-9]+ vmmcall=[0-9]+ npf=[0-9]+ " \
        "intr=[0-9]+ shutdown=1 exc=0 crwr=0 err=0 other=0 "


def tail(n):
    return ["re:hv: frames before=([0-9]+) after=\\1 leak=0 ",
            "hv: OK  every frame of every guest came back",
            "hv: host alive",
            "hv: proofs %d / %d" % (n, n),
            "hv: done"]


ZP = ["re:hv: zp: check=0 need=22020096 e820=3 ent=0x1000200 "] + ok(
    "a self-built bzImage header passes check",
    "and one without HdrS is refused with reason 3",
    "the zero page carries 3 e820 entries",
    "type_of_loader is 0xFF as the boot protocol says",
    "cmd_line_ptr points at the command line",
    "the setup header really got copied along",
    "the 64 bit entry is load address plus 0x200")


def paused_stage(s):
    """Holds QEMU back in short bursts from the stage's first line to its
    last; what the guests did is judged from the log as usual."""
    end = time.time() + 240
    while time.time() < end and not any(l.startswith("hv: a hypervisor") for l in s.lines()):
        if s.proc.poll() is not None:
            return []
        time.sleep(0.02)
    while time.time() < end and s.proc.poll() is None and not any(l.startswith("hv: done") for l in s.lines()):
        s.proc.send_signal(signal.SIGSTOP)
        try:
            time.sleep(0.05)
        finally:
            s.proc.send_signal(signal.SIGCONT)
        time.sleep(0.01)
    return []


CASES = [
    dict(name="hv_skipped", cmdline="",
         expect=["hv: skipped", "kernel: done"],
         absent=["hv: a hypervisor", "hv: BAD"], status=21),
    dict(name="hv_selftest", cmdline="hv", qemu=SVM,
         expect=HEAD + ["hv: OK  the processor can do svm"] + ENABLED + HELLO + PM + FAULT + CRASH + WALK
         + [EXITS] + tail(28) + ["kernel: done"],
         absent=["hv: BAD", "hv: guest loop", "hv: guest lm", "hv: bench"], status=21),
    dict(name="hv_selftest_all_guests", cmdline="hv gastlauf gastlang gastgeraet gastzp gastlinux gastmess",
         qemu=SVM,
         expect=HEAD + ["hv: OK  the processor can do svm"] + ENABLED + HELLO + PM + FAULT + CRASH + LOOP + LM
         + DEV + WALK + ZP + ["hv: linux: no boot module, nothing"]
         + ["re:hv: bench rounds=512 cycles=[0-9]+ per-exit=[0-9]+ in-guest=[0-9]+ in-host=[0-9]+ ", EXITS]
         + tail(54) + ["kernel: done"],
         absent=["hv: BAD"], status=21),
    # With a second CPU up, the stage still runs on the first; every CPU's
    # host pages are taken at enable, before the frame count.
    dict(name="hv_selftest_two_cpus", cmdline="hv gastlauf", qemu=SVM + ["-smp", "2"],
         expect=HEAD + ["hv: OK  the processor can do svm"] + ENABLED + HELLO + PM + FAULT + CRASH + LOOP + WALK
         + [EXITS] + tail(30) + ["kernel: done"],
         absent=["hv: BAD"], status=21),
    # QEMU stopped for 50 ms after every 10 ms it runs while the stage runs,
    # as a loaded host does: the TSC (the host's own, under TCG) runs on and
    # the host's clock catches up several ticks at one timer interrupt. The
    # runaway guest still gets its 64 entries, one per host interrupt.
    dict(name="hv_selftest_paused_host", cmdline="hv gastlauf", qemu=SVM, driver=paused_stage,
         expect=HEAD + ["hv: OK  the processor can do svm"] + ENABLED + HELLO + PM + FAULT + CRASH + LOOP + WALK
         + [EXITS] + tail(30) + ["kernel: done"],
         absent=["hv: BAD"], status=21, timeout=300),
    dict(name="hv_nosvm", cmdline="hv nosvm", qemu=SVM,
         expect=HEAD + ["hv: OK  the processor can do svm",
                        "hv: counter-check nosvm: SVM stays off",
                        "hv: done", "kernel: done"],
         absent=["hv: enable", "hv: proofs", "hv: guest"], status=21),
    dict(name="hv_cpu_without_svm", cmdline="hv", qemu=NO_SVM,
         expect=HEAD + ["hv: BAD the processor can do svm  ist=0x0  soll=0x1",
                        "re:hv: enable rc=1 ",
                        "hv: BAD svm switched on, rc = 0  ist=0x1  soll=0x0",
                        "hv: done", "kernel: done"],
         absent=["hv: proofs", "hv: guest", "hv: cpu "], status=21),
]

# Debian's own kernel as the boot module: tests/host/hv/vmlinuz.sh finds or
# fetches it into a cache beside the user's other caches.
import os as _os
_ROOT = _os.path.abspath(_os.path.join(_os.path.dirname(__file__), "..", "..", ".."))
_CACHE = _os.path.join(_os.environ.get("XDG_CACHE_HOME", _os.path.expanduser("~/.cache")), "vesk")
VMLINUZ = 'mkdir -p "%s" && p=$(sh "%s/tests/host/hv/vmlinuz.sh" "%s") && test -n "$p" && cp "$p" "$1"' % (
    _CACHE, _ROOT, _CACHE)

LINUX_CLAIMS = ok("the real bzImage passed every check",
                  "and its protected part was moved in full",
                  "linux got a memory map it can believe",
                  "AND LINUX REALLY SPOKE ON THE SERIAL LINE",
                  # Measured with Debian's 6.1 kernel on QEMU 7.2 TCG: it boots
                  # to the root mount and stops there for want of a disk
                  # ("said" about 25600 bytes, about 185000 exits, out=5); it
                  # takes injected ticks, reads the CMOS clock and polls
                  # port 0x61 a few dozen times while calibrating.
                  "and it kept talking: a whole boot log, not a",
                  "the host gave linux a timer of its own",
                  "and linux read the clock instead of hanging",
                  "it calibrated against the pit and moved on")

CASES += [
    dict(name="hv_all_words_linux_guest", cmdline="hv gastlauf gastlang gastgeraet gastzp gastlinux gastmess",
         qemu=SVM + ["-m", "512M", "-initrd", "{dir}/vmlinuz"], files={"vmlinuz": VMLINUZ}, timeout=600,
         expect=HEAD + ["hv: OK  the processor can do svm"] + ENABLED + HELLO + PM + FAULT + CRASH + LOOP + LM
         + DEV + WALK + ZP
         + ["re:hv: linux check=0 ver=0x2[0-9a-f]+ setup=[0-9]+ pmbytes=[0-9]+ initsize=[0-9]+ need=[0-9]+ mib=[0-9]+ ",
            "re:hv: linux slot=6 loaded=[0-9]+ e820=3 entry=0x[0-9a-f]+ zp=0x10000 ",
            "re:gast\\| \\[ *0\\.0+\\] Linux version .*",
            "re:hv: linux exits=[0-9]+ out=[0-9] state=[0-9] rip=0x[0-9a-f]+ exitcode=0x[0-9a-f]+ said=[0-9]+ "
            "lastnpf=0x[0-9a-f]+ cr0=0x[0-9a-f]+ cr3=0x[0-9a-f]+ efer=0x[0-9a-f]+ decfail=[0-9]+ "]
         + LINUX_CLAIMS
         + ["re:hv: bench rounds=512 cycles=[0-9]+ per-exit=[0-9]+ in-guest=[0-9]+ in-host=[0-9]+ "]
         + tail(62) + ["kernel: done"],
         absent=["hv: BAD", "panic: "], status=21),
]
