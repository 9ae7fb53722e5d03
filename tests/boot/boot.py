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
  netns     shell commands run first in a network namespace of the run's
            own (the case is re-run under "unshare -rn"), e.g. to make a
            TAP device; loopback is brought up there as well
  host      a function host(log_path) run beside QEMU once it started: it
            talks to the kernel from the host side and returns a list of
            error texts (empty when all went well)
"""
import argparse
import glob
import importlib.util
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading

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


def run_in_netns(image, case, show):
    cmd = ["unshare", "-rn", sys.executable, os.path.abspath(__file__), "--image", image,
           "--case", case["name"], "--in-netns"]
    if show:
        cmd.append("--show")
    return subprocess.run(cmd).returncode


def setup_netns(case):
    for step in ["ip link set lo up"] + case["netns"]:
        subprocess.run(["sh", "-c", step], check=True,
                       env=dict(os.environ, PATH=os.environ.get("PATH", "") + ":/usr/sbin:/sbin"))


def run_qemu(cmd, case, log):
    """Runs QEMU, and the case's host side beside it; returns status, output, host errors."""
    host_errors = []
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    worker = None
    if "host" in case:
        def side():
            try:
                host_errors.extend(case["host"](log))
            except Exception as e:  # a failing host side is a test failure, not a crash
                host_errors.append("host side: %r" % e)
        worker = threading.Thread(target=side, daemon=True)
        worker.start()
    try:
        out, _ = proc.communicate(timeout=case.get("timeout", 150))
        status, qemu_out = proc.returncode, out.decode(errors="replace")
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        status, qemu_out = "timeout (hang)", ""
    if worker:
        worker.join(timeout=30)
    return status, qemu_out, host_errors


def run(image, case, show, in_netns=False):
    if "netns" in case and not in_netns:
        return run_in_netns(image, case, show)
    if "netns" in case:
        setup_netns(case)
    workdir, img = neutral_copy(image)
    log = os.path.join(workdir, "serial.log")
    try:
        for name, script in case.get("files", {}).items():
            subprocess.run(["sh", "-c", script, "sh", os.path.join(workdir, name)], check=True,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, cwd=workdir,
                           env=dict(os.environ, PATH=os.environ.get("PATH", "") + ":/usr/sbin:/sbin"))
        cmd = qemu_command(img, case, log)
        status, qemu_out, host_errors = run_qemu(cmd, case, log)
        raw = open(log, "rb").read() if os.path.exists(log) else b""
        lines = raw.decode("utf-8", errors="replace").split("\n")
        if lines and lines[-1] == "":
            lines.pop()
        errors = check(case, lines, status) + host_errors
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
    ap.add_argument("--in-netns", action="store_true")
    args = ap.parse_args()
    cases = load_cases()
    if args.list:
        print(";".join(c["name"] for c in cases))
        return 0
    chosen = [c for c in cases if not args.case or c["name"] in args.case]
    if args.case and len(chosen) != len(args.case):
        sys.exit("unknown case")
    return max([run(args.image, c, args.show, args.in_netns) for c in chosen] or [0])


if __name__ == "__main__":
    sys.exit(main())
