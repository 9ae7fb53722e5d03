"""Later boots of the same kernel on the disk images of a case's run dir,
for checks that span several boots (used as a case's "after")."""
import importlib.util
import os
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location("bootharness", os.path.join(HERE, "boot.py"))
boot = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(boot)


def again(cmdline, qemu, expect, absent=(), anywhere=(), log_name="again.log"):
    """A step that boots once more with cmdline and checks the log as a case would."""
    def step(d):
        case = dict(cmdline=cmdline, qemu=list(qemu), expect=list(expect) + ["kernel: done"],
                    absent=list(absent), anywhere=list(anywhere), last="kernel: done", status=21)
        log = os.path.join(d, log_name)
        cmd = [a.replace("{dir}", d) for a in boot.qemu_command(os.path.join(d, "k"), case, log)]
        try:
            status = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=240).returncode
        except subprocess.TimeoutExpired:
            return ["%r: timeout (hang)" % cmdline]
        lines = open(log, "rb").read().decode("utf-8", errors="replace").split("\n")
        if lines and lines[-1] == "":
            lines.pop()
        return ["%r: %s\n%s" % (cmdline, e, "\n".join(lines[-60:])) for e in boot.check(case, lines, status)]
    return step


def files_hold(build, want, image="hd.img"):
    """A step that reads files of the ofs image with the project's checker:
    each path must hold exactly the bytes given, and the image must check clean."""
    def step(d):
        errors = []
        img = os.path.join(d, image)
        for path, text in want.items():
            cat = subprocess.run([os.path.join(build, "ofsck"), img, "--cat", path], capture_output=True)
            if cat.stdout != text:
                errors.append("%s holds %r, expected %r" % (path, cat.stdout, text))
        ck = subprocess.run([os.path.join(build, "ofsck"), img], capture_output=True, text=True)
        if ck.returncode != 0:
            errors.append("ofsck: " + ck.stdout + ck.stderr)
        return errors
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
