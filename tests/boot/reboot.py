"""Later boots of the same kernel on the disk images of a case's run dir,
for checks that span several boots (used as a case's "after")."""
import importlib.util
import os
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location("bootharness", os.path.join(HERE, "boot.py"))
boot = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(boot)


def again(cmdline, qemu, expect, absent=()):
    """A step that boots once more with cmdline and checks the log as a case would."""
    def step(d):
        case = dict(cmdline=cmdline, qemu=list(qemu), expect=list(expect) + ["kernel: done"],
                    absent=list(absent), last="kernel: done", status=21)
        log = os.path.join(d, "again.log")
        cmd = [a.replace("{dir}", d) for a in boot.qemu_command(os.path.join(d, "k"), case, log)]
        try:
            status = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=240).returncode
        except subprocess.TimeoutExpired:
            return ["%r: timeout (hang)" % cmdline]
        lines = open(log, "rb").read().decode("utf-8", errors="replace").split("\n")
        if lines and lines[-1] == "":
            lines.pop()
        return ["%r: %s\n%s" % (cmdline, e, "\n".join(lines[-40:])) for e in boot.check(case, lines, status)]
    return step


def chain(*steps):
    """Runs the steps in order and stops at the first that reports errors."""
    def after(d):
        for s in steps:
            errors = s(d)
            if errors:
                return errors
        return []
    return after
