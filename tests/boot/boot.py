#!/usr/bin/env python3
"""Boot tests: each case boots the image in qemu-system-x86_64 (TCG) with a
command line, captures COM1, checks the log line by line and reads the
debug-exit status (10 written to port 0xF4 ends QEMU with 21).

A case is one row of a table in tests/boot/cases/*.py:
  name      unique name (the CTest name is boot.<name>)
  cmdline   kernel command line ("" for none given)
  qemu      extra QEMU arguments (list)
  lines     the first lines of the log, exactly
  expect    lines that must appear in this order; "re:" makes a regex that
            must match the whole line
  anywhere  lines that must each appear somewhere, in any order (lines that
            two tasks print at the same time)
  absent    substrings that must not appear anywhere in the log
  last      the last line, exactly
  status    expected QEMU exit status (21 = "kernel: done")
  panic     True when the case expects a "panic: " line
  timeout   seconds before the run counts as a hang (default 150), counted
            as a fair share of a busy host (Budget)
  files     images made in the run's temp dir before QEMU starts: a dict of
            name -> shell command run there with the file name as $1 (for
            example a truncate and an sfdisk script); "{dir}" in the qemu
            arguments names that dir, "{build}" the build dir (the image's)
  driver    a function called with a Session while QEMU runs: it can wait
            for serial lines, speak QMP (send keys, take screendumps) and
            return a list of error texts; the case then also has a QMP socket
  serial_in True: COM1 is also a socket the driver can type into (Session.type)
  netns     shell commands run first in a network namespace of the run's
            own (the case is re-run under "unshare -rn"), e.g. to make a
            TAP device; loopback is brought up there as well
  after     a function called with the run's dir after QEMU has ended (for
            example to compare an image with what the kernel wrote); it
            returns a list of error texts
  blank     True: the screen blanks when idle as it would without a test
            (every other case with a command line gets "noblank" in front)
  slots     CTest slots the case claims, two per host core (default: 1, as a
            guest idles in hlt for much of a run; BUSY cases 2; CPUs in
            parallel threads 2 each, up to 4)

Cases that boot the same configuration (command line, QEMU arguments, disk
scripts, timeout, image) and need no driver, COM1 input or network
namespace share one boot when a --cache dir is given: the first to take the
configuration's lock boots, keeps the run's dir, and every case copies it
and judges the log, the status and its own "after" against it as if it had
booted alone.
"""
import argparse
import fcntl
import glob
import hashlib
import importlib.util
import json
import os
import resource
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

import holdmeter

HERE = os.path.dirname(os.path.abspath(__file__))


def load_cases(table=None):
    """All cases, each with the "table" it comes from; only that table's when
    one is named (loading every table costs a third of a CPU second)."""
    cases = []
    paths = [os.path.join(HERE, "cases", table)] if table else sorted(glob.glob(os.path.join(HERE, "cases", "*.py")))
    for path in paths:
        spec = importlib.util.spec_from_file_location(os.path.basename(path)[:-3], path)
        mod = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(mod)
        cases.extend(dict(c, table=os.path.basename(path)) for c in mod.CASES)
    names = [c["name"] for c in cases]
    dup = {n for n in names if names.count(n) > 1}
    if dup:
        sys.exit("duplicate boot case names: %s" % ", ".join(sorted(dup)))
    return cases


def neutral_copy(image):
    # QEMU puts the image path in front of the command line and mode words
    # match as substrings, so the path holds only a fixed neutral name.
    d = "/tmp/q%d" % os.getpid()
    os.makedirs(d, exist_ok=True)
    dst = os.path.join(d, "k")
    shutil.copyfile(image, dst)
    return d, dst


def qemu_command(image, case, log, build=""):
    com1 = ["-serial", "file:" + log]
    if case.get("serial_in"):
        # COM1 on two FIFOs that run_driven holds open: it copies what the
        # guest sends into the log and types into the other.
        com1 = ["-chardev", "pipe,id=com1,path=%s" % os.path.join(os.path.dirname(log), "com1"),
                "-serial", "chardev:com1"]
    cmd = ["qemu-system-x86_64", "-accel", "tcg", "-display", "none", "-no-reboot",
           "-monitor", "none"] + com1 + [
           "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
           "-kernel", image]
    extra = [a.replace("{dir}", os.path.dirname(log)).replace("{build}", build) for a in case.get("qemu", [])]
    if not any(a == "-m" for a in extra):
        cmd += ["-m", "128M"]
    cmd += extra
    if case.get("driver"):
        cmd += ["-qmp", "unix:%s,server=on,wait=off" % os.path.join(os.path.dirname(log), "qmp.sock")]
    cmdline = case.get("cmdline")
    if cmdline and not case.get("blank"):
        # A boot on a busy host can pass the idle time before the case looks
        # at the screen or composes: blanking must not decide what it finds.
        # In front, so a value that runs to the end of the line ("script=")
        # stays as it is.
        cmdline = "noblank " + cmdline
    if cmdline is not None:
        cmd += ["-append", cmdline]
    return cmd


class Budget:
    """A case's seconds as a fair share of the host: while more runnable
    work stands on the host than this run has cores, a wall second counts
    for less, so a case judged on a busy machine gets the time it would have
    had on a quiet one. A real hang still ends, after at most STRETCH times
    the budget in wall time."""
    STRETCH = 4

    def __init__(self, seconds):
        self.left, self.last = seconds, time.monotonic()
        self.wall_end = self.last + seconds * self.STRETCH

    def over(self):
        now = time.monotonic()
        dt, self.last = now - self.last, now
        cores = len(os.sched_getaffinity(0))
        load = os.getloadavg()[0]
        self.left -= dt * (min(1.0, cores / load) if load > 0 else 1.0)
        return self.left <= 0 or now >= self.wall_end


class Session:
    """What a driver sees of a running case: the serial log, QMP and the run's dir."""

    def __init__(self, workdir, log, proc, com1=None):
        self.dir, self.log, self.proc = workdir, log, proc
        self.sock, self.buf, self.com1 = None, b"", com1
        self.events = []  # QMP events seen so far, in order

    def lines(self):
        raw = open(self.log, "rb").read() if os.path.exists(self.log) else b""
        return raw.decode("utf-8", errors="replace").split("\n")

    def wait_line(self, pattern, timeout=120):
        """Waits until a complete log line matches (exactly, or "re:" regex); True when seen."""
        budget = Budget(timeout)
        while not budget.over():
            if any(line_matches(pattern, l) for l in self.lines()[:-1]):
                return True
            if self.proc.poll() is not None:
                return any(line_matches(pattern, l) for l in self.lines())
            time.sleep(0.05)
        return False

    def _connect(self):
        path = os.path.join(self.dir, "qmp.sock")
        for _ in range(400):
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(path)
                self.sock = s
                break
            except OSError:
                time.sleep(0.05)
        if self.sock is None:
            raise RuntimeError("no QMP socket")
        self._reply()  # greeting
        self.qmp("qmp_capabilities")

    def _reply(self):
        while True:
            while b"\n" not in self.buf:
                chunk = self.sock.recv(65536)
                if not chunk:
                    raise RuntimeError("QMP closed")
                self.buf += chunk
            line, self.buf = self.buf.split(b"\n", 1)
            msg = json.loads(line)
            if "event" not in msg:
                return msg
            self.events.append(msg)

    def qmp(self, command, **arguments):
        if self.sock is None and command != "qmp_capabilities":
            self._connect()
        req = {"execute": command}
        if arguments:
            req["arguments"] = arguments
        self.sock.sendall(json.dumps(req).encode() + b"\n")
        return self._reply()

    def wait_event(self, name, timeout=60):
        """Waits until QMP has sent the event name; True when seen."""
        budget = Budget(timeout)
        while not budget.over():
            self.qmp("query-status")
            if any(e.get("event") == name for e in self.events):
                return True
            if self.proc.poll() is not None:
                return False
            time.sleep(0.1)
        return False

    def type(self, data):
        """Sends bytes to COM1 (a case with serial_in)."""
        os.write(self.com1, data)
        time.sleep(0.2)

    def keys(self, *combos):
        """Presses each combination in turn on the PS/2 keyboard, e.g. "ctrl-alt-l"."""
        for combo in combos:
            self.qmp("send-key", keys=[{"type": "qcode", "data": k} for k in combo.split("-")])

    def hmp(self, line):
        return self.qmp("human-monitor-command", **{"command-line": line}).get("return", "")


def line_matches(pattern, line):
    if pattern.startswith("re:"):
        return re.fullmatch(pattern[3:], line) is not None
    return pattern == line


def check(case, lines, status):
    errors = []
    want_status = case.get("status", 21)
    if status != want_status:
        errors.append("exit status %s, expected %s" % (status, want_status))
    for i, want in enumerate(case.get("lines", [])):
        got = lines[i] if i < len(lines) else "<missing>"
        if not line_matches(want, got):
            errors.append("line %d is %r, expected %r" % (i + 1, got, want))
    pos = 0
    for want in case.get("expect", []):
        while pos < len(lines) and not line_matches(want, lines[pos]):
            pos += 1
        if pos == len(lines):
            errors.append("missing (in order): %r" % want)
            pos = 0
        else:
            pos += 1
    for want in case.get("anywhere", []):
        if not any(line_matches(want, l) for l in lines):
            errors.append("missing: %r" % want)
    text = "\n".join(lines)
    for bad in case.get("absent", []):
        if bad in text:
            errors.append("must not appear: %r" % bad)
    if not case.get("panic") and any(l.startswith("panic: ") for l in lines):
        errors.append("the kernel panicked")
    if "last" in case:
        got = lines[-1] if lines else "<empty log>"
        if got != case["last"]:
            errors.append("last line is %r, expected %r" % (got, case["last"]))
    return errors


DRIVER_GRACE = 180


def run_driven(cmd, case, log, workdir, driver_errors):
    """Runs QEMU to its end; a case's driver speaks to it meanwhile."""
    com1 = copier = None
    if case.get("serial_in"):
        # Both ends are opened for reading and writing, so that neither
        # QEMU's open nor ours waits for the other side.
        base = os.path.join(workdir, "com1")
        os.mkfifo(base + ".in")
        os.mkfifo(base + ".out")
        com1 = os.open(base + ".in", os.O_RDWR)
        out_fd = os.open(base + ".out", os.O_RDWR | os.O_NONBLOCK)
        done = threading.Event()

        def copy_out():
            with open(log, "ab") as f:
                while True:
                    ready, _, _ = select.select([out_fd], [], [], 0.05)
                    if ready:
                        try:
                            f.write(os.read(out_fd, 65536))
                            f.flush()
                        except BlockingIOError:
                            pass
                    elif done.is_set():
                        break
            os.close(out_fd)
        copier = threading.Thread(target=copy_out, daemon=True)
        copier.start()
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    t = None
    if case.get("driver"):
        def drive():
            try:
                driver_errors.extend(case["driver"](Session(workdir, log, proc, com1)) or [])
            except Exception as e:  # a driver that breaks fails the case
                driver_errors.append("driver: %r" % e)
        t = threading.Thread(target=drive, daemon=True)
        t.start()
    budget, out = Budget(case.get("timeout", 150)), None
    while out is None:
        try:
            out, _ = proc.communicate(timeout=1)
        except subprocess.TimeoutExpired:
            if budget.over():
                break
    if out is not None:
        status, qemu_out = proc.returncode, out.decode(errors="replace")
    else:
        proc.kill()
        proc.communicate()
        status, qemu_out = "timeout (hang)", ""
    if t is not None:
        # A driver's checks may outlast QEMU (pictures compared, helpers
        # built); what it finds must count, so it is waited for, and one
        # that never ends fails the case instead of passing it unheard.
        t.join(DRIVER_GRACE)
        if t.is_alive():
            driver_errors.append("driver: still running %d s after QEMU ended" % DRIVER_GRACE)
    if com1 is not None:
        done.set()
        copier.join(10)
        os.close(com1)
    return status, qemu_out


def run_in_netns(image, case, show):
    cmd = ["unshare", "-rn", sys.executable, os.path.abspath(__file__), "--image", image,
           "--case", case["name"], "--table", case["table"], "--in-netns"]
    if show:
        cmd.append("--show")
    return subprocess.run(cmd).returncode


def setup_netns(case):
    for step in ["ip link set lo up"] + case["netns"]:
        subprocess.run(["sh", "-c", step], check=True,
                       env=dict(os.environ, PATH=os.environ.get("PATH", "") + ":/usr/sbin:/sbin"))


def count_checks(case):
    """The judgements a run of the case makes: the status, every line of
    lines/expect/anywhere/absent, the last line, the panic watch, the
    driver's and the after check's verdicts."""
    n = 1 + sum(len(case.get(k, [])) for k in ("lines", "expect", "anywhere", "absent"))
    n += ("last" in case) + (not case.get("panic")) + bool(case.get("driver")) + bool(case.get("after"))
    return n


# Cases whose guest keeps a host core busy for most of the run (QEMU's CPU
# time at least 0.8 of its wall time on an idle machine, as the ok line
# shows); without a timer ("notimer") a guest never idles either.
BUSY = {
    "apic_not_there", "apic_notimer", "apic_notimer_pic", "apic_tick_100hz", "audio_ac97_beep_half",
    "audio_ac97_mix_clip", "audio_ac97_muted", "audio_ac97_sine", "audio_ac97_starve_close",
    "audio_calls_ring3", "audio_hda_sine", "audio_hda_starve_beep_half", "audio_killed_players",
    "audio_noac97", "audio_nohda_takes_ac97", "clock_notimer", "desk_mauslauf", "ctr_host_root", "ctr_ring3", "fat_mnt_not_fat",
    "fat_mnt_partition", "fat_mnt_whole_readonly", "fvol_ring3", "gfx_dispbench", "grenz_ring3", "himem_2g",
    "himem_5g", "himem_5g_smp4", "r3d_cube", "vesk_module_badcrc", "vfs_from_ring3"
}


def slots(case):
    if "slots" in case:
        return case["slots"]
    qemu = case.get("qemu", [])
    if any("thread=multi" in a for a in qemu) and "-smp" in qemu:
        return min(4, 2 * int(qemu[qemu.index("-smp") + 1].split(",")[0]))
    if case["name"] in BUSY or "notimer" in (case.get("cmdline") or "").split():
        return 2
    return 1


def shared_config(case):
    """What decides a boot's log, or None when the case interacts with the run."""
    if case.get("driver") or case.get("serial_in") or "netns" in case:
        return None
    return json.dumps([case.get("cmdline"), case.get("qemu", []), case.get("files", {}),
                       case.get("timeout", 150)], sort_keys=True)


def make_files(case, workdir):
    for name, script in case.get("files", {}).items():
        subprocess.run(["sh", "-c", script, "sh", os.path.join(workdir, name)], check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, cwd=workdir,
                       env=dict(os.environ, PATH=os.environ.get("PATH", "") + ":/usr/sbin:/sbin"))


def boot_once(image, case, workdir, img):
    """Makes the case's files and runs QEMU to its end in workdir."""
    make_files(case, workdir)
    log = os.path.join(workdir, "serial.log")
    cmd = qemu_command(img, case, log, os.path.dirname(os.path.abspath(image)))
    driver_errors = []
    before, t0 = resource.getrusage(resource.RUSAGE_CHILDREN), time.monotonic()
    status, qemu_out = run_driven(cmd, case, log, workdir, driver_errors)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return dict(status=status, qemu_out=qemu_out, cmd=cmd, driver_errors=driver_errors,
                wall=time.monotonic() - t0, cpu=cpu)


def copy_dir(src, dst):
    # cp keeps the holes of sparse disk images.
    subprocess.run(["cp", "-a", "--sparse=always", src + "/.", dst], check=True)


def shared_boot(image, case, workdir, img, cache, users):
    """Boots once per configuration and run (the cache dir is emptied at the
    start of a test run); the last of its users removes the kept dir."""
    h = hashlib.sha256()
    with open(image, "rb") as f:
        h.update(f.read())
    h.update(shared_config(case).encode())
    entry = os.path.join(cache, h.hexdigest()[:32])
    os.makedirs(cache, exist_ok=True)
    with open(entry + ".lock", "a+") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        result_file = os.path.join(entry, "result.json")
        if os.path.exists(result_file):
            with open(result_file) as f:
                result = json.load(f)
            copy_dir(os.path.join(entry, "dir"), workdir)
            result["shared"] = True
        else:
            result = boot_once(image, case, workdir, img)
            os.makedirs(os.path.join(entry, "dir"), exist_ok=True)
            copy_dir(workdir, os.path.join(entry, "dir"))
            result["uses"] = 0
        result["uses"] += 1
        if result["uses"] >= users:
            shutil.rmtree(entry, ignore_errors=True)
        else:
            with open(result_file + ".new", "w") as f:
                json.dump(dict(result, shared=False), f)
            os.replace(result_file + ".new", result_file)
    return result


def metered(case):
    """VESK_HOLDMETER=1 runs every case with a command line under the
    kernel's hold meter, to survey the stretches a CPU is held (the case's
    own checks still judge; the long stretches, and the holds and stretches
    with more disk reads than a user's call may make, are printed beside
    them).
    VESK_HOLDMETER_ICOUNT=1 also runs each case on one CPU on the
    instruction count, so the host's load does not lengthen its figures."""
    cmdline = case.get("cmdline")
    if os.environ.get("VESK_HOLDMETER") != "1" or cmdline is None:
        return case
    qemu = case.get("qemu", [])
    if os.environ.get("VESK_HOLDMETER_ICOUNT") == "1" and "-icount" not in qemu and \
            not any("thread=multi" in a for a in qemu) and \
            not ("-smp" in qemu and qemu[qemu.index("-smp") + 1].split(",")[0] != "1"):
        case = dict(case, qemu=qemu + holdmeter.ICOUNT)
    if "holdmeter" in cmdline.split():
        return case
    return dict(case, cmdline=cmdline + " holdmeter")


def run(image, case, show, in_netns=False, cache=None, users=1):
    case = metered(case)
    if "netns" in case and not in_netns:
        return run_in_netns(image, case, show)
    if "netns" in case:
        setup_netns(case)
    workdir, img = neutral_copy(image)
    log = os.path.join(workdir, "serial.log")
    try:
        if cache and users > 1:
            result = shared_boot(image, case, workdir, img, cache, users)
        else:
            result = boot_once(image, case, workdir, img)
        status, qemu_out, cmd = result["status"], result["qemu_out"], result["cmd"]
        raw = open(log, "rb").read() if os.path.exists(log) else b""
        lines = raw.decode("utf-8", errors="replace").split("\n")
        if lines and lines[-1] == "":
            lines.pop()
        if os.environ.get("VESK_HOLDMETER") == "1":
            for line in lines:
                m = re.fullmatch(r"holdmeter: (?:boot )?cpu\d+ (irq-off|hold)( over 20 ms:)? us=(\d+).*", line)
                if m and int(m.group(3)) > 20000:
                    print("holdmeter %s: %s" % (case["name"], line))
                m = re.fullmatch(r"holdmeter: (?:boot )?cpu\d+ (?:disk-reads|irq-off-reads|irq-off-writes) n=(\d+).*",
                                 line)
                if m and int(m.group(1)) > holdmeter.READS_BOUND:
                    print("holdmeter %s: %s" % (case["name"], line))
        errors = check(case, lines, status) + result["driver_errors"]
        if case.get("after"):
            errors += case["after"](workdir) or []
        # Before the log as well: a long log may be cut where it is shown.
        for e in errors:
            print("FAIL %s: %s" % (case["name"], e))
        if errors or show:
            print("$ " + " ".join(cmd))
            print("---- serial log ----")
            print("\n".join(lines))
            print("--------------------")
            if qemu_out.strip():
                print("qemu: " + qemu_out.strip())
        for e in errors:
            print("FAIL %s: %s" % (case["name"], e))
        if not errors:
            print("ok %s  (%d checks; QEMU %.1f s, CPU %.1f s%s)" % (
                case["name"], count_checks(case), result["wall"], result["cpu"],
                ", boot shared" if result.get("shared") else ""))
        return 1 if errors else 0
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--image")
    ap.add_argument("--case", action="append")
    ap.add_argument("--table", help="load only this file of cases/")
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--list-ctest", action="store_true",
                    help="list name,table,slots,users for each case (users: cases sharing its boot)")
    ap.add_argument("--show", action="store_true")
    ap.add_argument("--in-netns", action="store_true")
    ap.add_argument("--cache", help="dir where cases of one configuration share their boot")
    ap.add_argument("--users", type=int, help="cases that share the boot (default: counted over all tables)")
    ap.add_argument("--count", action="store_true", help="print the number of cases, boots and checks")
    args = ap.parse_args()
    cases = load_cases(args.table)
    if args.list:
        print(";".join(c["name"] for c in cases))
        return 0
    configs = [shared_config(c) for c in cases]

    def users(c):
        return configs.count(shared_config(c)) if shared_config(c) else 1
    if args.list_ctest:
        gone = BUSY - {c["name"] for c in cases}
        if gone:
            print("boot.py: no such case for BUSY: %s" % ", ".join(sorted(gone)), file=sys.stderr)
        print(";".join("%s,%s,%d,%d" % (c["name"], c["table"], slots(c), users(c)) for c in cases))
        return 0
    if args.count:
        boots = len(cases) - sum(configs.count(k) - 1 for k in set(configs) if k is not None)
        print("%d cases, %d boots, %d checks" % (len(cases), boots, sum(count_checks(c) for c in cases)))
        return 0
    chosen = [c for c in cases if not args.case or c["name"] in args.case]
    if args.case and len(chosen) != len(args.case):
        sys.exit("unknown case")
    return max([run(args.image, c, args.show, args.in_netns, args.cache, args.users or users(c))
                for c in chosen] or [0])


if __name__ == "__main__":
    sys.exit(main())
