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
  absent    substrings that must not appear anywhere in the log
  last      the last line, exactly
  status    expected QEMU exit status (21 = "kernel: done")
  panic     True when the case expects a "panic: " line
  timeout   seconds before the run counts as a hang (default 150)
  files     images made in the run's temp dir before QEMU starts: a dict of
            name -> shell command run there with the file name as $1 (for
            example a truncate and an sfdisk script); "{dir}" in the qemu
            arguments names that dir
  screens   pictures of the screen: a list of (trigger line, check); when the
            trigger line stands complete in the log, the harness stops the
            machine through QMP, takes a screendump (PPM) and lets it run on;
            after the run check(picture file, log bytes up to the picture,
            image) returns a list of error texts (screen.py holds the models)
  verify    a function of the log lines returning a list of error texts, for
            checks against an outside tool (the EDID against edid-decode)
"""
import argparse
import glob
import importlib.util
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def load_cases():
    cases = []
    for path in sorted(glob.glob(os.path.join(HERE, "cases", "*.py"))):
        spec = importlib.util.spec_from_file_location(os.path.basename(path)[:-3], path)
        mod = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(mod)
        cases.extend(mod.CASES)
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


def qemu_command(image, case, log):
    cmd = ["qemu-system-x86_64", "-accel", "tcg", "-display", "none", "-no-reboot",
           "-monitor", "none", "-serial", "file:" + log,
           "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
           "-kernel", image]
    extra = [a.replace("{dir}", os.path.dirname(log)) for a in case.get("qemu", [])]
    if not any(a == "-m" for a in extra):
        cmd += ["-m", "128M"]
    cmd += extra
    if case.get("cmdline") is not None:
        cmd += ["-append", case["cmdline"]]
    return cmd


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


class Qmp:
    def __init__(self, path, deadline):
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX)
                self.sock.connect(path)
                break
            except OSError:
                if time.time() > deadline:
                    raise
                time.sleep(0.05)
        self.buf = b""
        self.read()
        self.cmd("qmp_capabilities")

    def read(self):
        while b"\n" not in self.buf:
            data = self.sock.recv(65536)
            if not data:
                raise OSError("QMP closed")
            self.buf += data
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)

    def cmd(self, name, **args):
        self.sock.sendall(json.dumps({"execute": name, "arguments": args}).encode() + b"\n")
        while True:
            msg = self.read()
            if "return" in msg or "error" in msg:
                return msg


def run_with_screens(cmd, case, log, workdir):
    """Runs QEMU and takes a screendump at each trigger line. Returns the exit
    status, QEMU's output and the list of picture files (None when missed)."""
    sock = os.path.join(workdir, "qmp.sock")
    cmd = cmd + ["-qmp", "unix:%s,server=on,wait=off" % sock]
    out = open(os.path.join(workdir, "qemu.out"), "wb")
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
    deadline = time.time() + case.get("timeout", 150)
    shots = []
    try:
        qmp = Qmp(sock, deadline)
        for i, (trigger, _check) in enumerate(case["screens"]):
            want = (trigger + "\n").encode()
            shot = None
            while proc.poll() is None and time.time() < deadline:
                raw = open(log, "rb").read() if os.path.exists(log) else b""
                if raw.startswith(want) or (b"\n" + want) in raw:
                    qmp.cmd("stop")
                    path = os.path.join(workdir, "shot%d.ppm" % i)
                    qmp.cmd("screendump", filename=path)
                    # The log as it stood when the machine stopped: what the screen shows.
                    shot = (path, open(log, "rb").read())
                    qmp.cmd("cont")
                    break
                time.sleep(0.02)
            shots.append(shot)
        proc.wait(timeout=max(1, deadline - time.time()))
        status = proc.returncode
    except (subprocess.TimeoutExpired, OSError):
        proc.kill()
        proc.wait()
        status = "timeout (hang)"
    out.close()
    while len(shots) < len(case["screens"]):
        shots.append(None)
    return status, open(os.path.join(workdir, "qemu.out"), "rb").read().decode(errors="replace"), shots


def run(image, case, show):
    workdir, img = neutral_copy(image)
    log = os.path.join(workdir, "serial.log")
    try:
        for name, script in case.get("files", {}).items():
            subprocess.run(["sh", "-c", script, "sh", os.path.join(workdir, name)], check=True,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, cwd=workdir,
                           env=dict(os.environ, PATH=os.environ.get("PATH", "") + ":/usr/sbin:/sbin"))
        cmd = qemu_command(img, case, log)
        shots = []
        if case.get("screens"):
            status, qemu_out, shots = run_with_screens(cmd, case, log, workdir)
        else:
            try:
                proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT, timeout=case.get("timeout", 150))
                status, qemu_out = proc.returncode, proc.stdout.decode(errors="replace")
            except subprocess.TimeoutExpired:
                status, qemu_out = "timeout (hang)", ""
        raw = open(log, "rb").read() if os.path.exists(log) else b""
        lines = raw.decode("utf-8", errors="replace").split("\n")
        if lines and lines[-1] == "":
            lines.pop()
        errors = check(case, lines, status)
        if "verify" in case:
            errors += case["verify"](lines)
        for (trigger, picture_check), shot in zip(case.get("screens", []), shots):
            if shot is None or not os.path.exists(shot[0]):
                errors.append("no screendump at %r" % trigger)
            elif not shot[1].endswith((trigger + "\n").encode()):
                errors.append("screendump at %r taken after the kernel went on" % trigger)
            else:
                errors += picture_check(shot[0], shot[1], image)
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
            print("ok %s" % case["name"])
        return 1 if errors else 0
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--image")
    ap.add_argument("--case", action="append")
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--show", action="store_true")
    args = ap.parse_args()
    cases = load_cases()
    if args.list:
        print(";".join(c["name"] for c in cases))
        return 0
    chosen = [c for c in cases if not args.case or c["name"] in args.case]
    if args.case and len(chosen) != len(args.case):
        sys.exit("unknown case")
    return max([run(args.image, c, args.show) for c in chosen] or [0])


if __name__ == "__main__":
    sys.exit(main())
