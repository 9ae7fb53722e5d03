# Signed kernel modules and crash reports. The test disk (progdisk.py)
# carries the PS/2 mouse module that the build compiled from tests/mods/ and
# signed with its own key; crash reports are read back from the disk image
# with the project's ofsck and their back traces checked with binutils'
# addr2line on the kernel's ELF file.
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
PROGDISK = "python3 %s \"$1\"" % os.path.join(HERE, "..", "progdisk.py")
ATA = ["-drive", "file={dir}/root.img,format=raw,if=ide,index=0"]

ABI = ["k_puts", "k_putc", "k_dec", "k_hex", "k_nl", "k_text", "k_get", "k_set", "k_get8", "k_set8", "k_bind",
       "k_abi", "kdata"]
STAGE_HEAD = (["modul: abi=1", "modul: syms=13"] + ["re:modul:   %s=0x[0-9a-f]+" % n for n in ABI]
              + ["re:modul: vor init=[01] present=[01] pkt=\\d+", "modul: mount=1"])
FIGURES = ("re:modul: sigok=%s secs=\\d+ syms=\\d+ rel=\\d+ ext=\\d+ bytes=\\d+ datei=\\d+ basis=0x[0-9a-f]+ "
           "rahmen=\\d+ abi=1 initrc=0 plaetze=%s abgelehnt=%s sperre=%s")


def build_dir():
    return os.path.dirname(os.path.abspath(sys.argv[sys.argv.index("--image") + 1]))


def run(*cmd):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT).stdout.decode(errors="replace")


def symbol_names(elf):
    """Start address of every function as the built-in table names it (module.function)."""
    names = {}
    for line in run("nm", "-C", "--defined-only", elf).splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3 and parts[1] in "tT":
            name = re.sub(r"\(.*$", "", parts[2]).replace("(anonymous namespace)::", "").replace("::", ".")
            names.setdefault(name, int(parts[0], 16))
    return names


def trace_errors(elf, trace):
    """Every named frame "name+0xoff (file:line)" must be what addr2line says of that address."""
    names, errors = symbol_names(elf), []
    for line in trace:
        m = re.fullmatch(r"  #\d+ ([\w.]+)\+0x([0-9a-f]{4})(?: \(([^:]+):(\d+)\))?", line)
        if m is None:
            if not re.fullmatch(r"  #\d+ 0x[0-9a-f]{16}", line):
                errors.append("trace line %r" % line)
            continue
        if m.group(1) not in names:
            continue  # assembly labels carry no function of their own
        addr = names[m.group(1)] + int(m.group(2), 16)
        out = run("addr2line", "-f", "-C", "-i", "-e", elf, "%x" % addr).splitlines()
        funcs, locs = out[0::2], out[1::2]
        # Code of line 0 (the compiler's own) is named by the line before it,
        # as the kernel's table does: the row that covers the byte before.
        back = addr
        while locs[0].split(" ")[0].endswith(":?") and back > names[m.group(1)]:
            back -= 1
            locs = run("addr2line", "-C", "-i", "-e", elf, "%x" % back).splitlines()
        outer = re.sub(r"\(.*$", "", funcs[-1]).replace("(anonymous namespace)::", "").replace("::", ".")
        if outer != m.group(1):
            errors.append("%r: addr2line names %r" % (line, funcs[-1]))
        if m.group(3) and not locs[0].split(" ")[0].endswith("/%s:%s" % (m.group(3), m.group(4))):
            errors.append("%r: addr2line places it at %r" % (line, locs[0]))
    return errors


def rip_errors(build, lines, inner):
    """The report's rip lies inside the function named inner."""
    rip = next((l for l in lines if l.startswith("rip 0x")), None)
    if rip is None:
        return ["report has no rip line"]
    out = run("addr2line", "-f", "-C", "-e", os.path.join(build, "kernel64.elf"), rip.split(" ")[1]).splitlines()
    name = re.sub(r"\(.*$", "", out[0]).replace("::", ".")
    return [] if name == inner else ["crash address %s lies in %r, not %s" % (rip.split(" ")[1], out[0], inner)]


def report(frames):
    """The one report on the disk: its layout, the crash address in the first
    of the given frames and the trace naming the rest in order."""
    def check(d):
        build = build_dir()
        tool, img = os.path.join(build, "ofsck"), os.path.join(d, "root.img")
        listing = [l.split(" ") for l in run(tool, img, "--ls", "/var/crash").splitlines()]
        names = [l[0] for l in listing]
        reports = [n for n in names if re.fullmatch(r"\d+(-\d+)?\.txt", n)]
        if "NEU" not in names or len(reports) != 1:
            return ["/var/crash holds %r" % names]
        text = run(tool, img, "--cat", "/var/crash/" + reports[0])
        lines = text.split("\n")
        if lines[-1] != "":
            return ["report does not end in a line feed"]
        want = [r"=== VESK ABSTURZBERICHT \(KERN\) ===", r"fassung: vesk \S+", r"zeit:  \d+", "kern:  0", "pid:   0",
                "-- register", "vektor 14  err 0x0000000[0-9a-f]  cr2 0x0000700000000000",
                "rip 0x[0-9a-f]{16}  cs 0x0008  rflags 0x[0-9a-f]{8}  rsp 0x[0-9a-f]{16}  ss 0x0010",
                "rax=0x[0-9a-f]{16} rbx=0x[0-9a-f]{16} rcx=0x[0-9a-f]{16} rdx=0x[0-9a-f]{16}",
                "rsi=0x[0-9a-f]{16} rdi=0x[0-9a-f]{16} rbp=0x[0-9a-f]{16} rsp=0x[0-9a-f]{16}",
                "r8 =0x[0-9a-f]{16} r9 =0x[0-9a-f]{16} r10=0x[0-9a-f]{16} r11=0x[0-9a-f]{16}",
                "r12=0x[0-9a-f]{16} r13=0x[0-9a-f]{16} r14=0x[0-9a-f]{16} r15=0x[0-9a-f]{16}", "-- rueckspur"]
        errors = ["report line %d %r does not match %r" % (i + 1, lines[i], w)
                  for i, w in enumerate(want) if i >= len(lines) or not re.fullmatch(w, lines[i])]
        if errors:
            return errors + [text]
        end = lines.index("-- protokoll")
        trace = lines[len(want):end]
        got = [re.sub(r"\+.*", "", l.split(" ")[3]) for l in trace if len(l.split(" ")) > 3]
        # The fault lies in the innermost frame itself (the report's rip);
        # the return addresses then name the others one after the other.
        if got[:len(frames) - 1] != frames[1:]:
            errors.append("trace starts %r, not %r" % (got[:len(frames) - 1], frames[1:]))
        errors += rip_errors(build, lines, frames[0])
        errors += trace_errors(os.path.join(build, "kernel64.elf"), trace)
        log = lines[end + 1:-1]
        if not log or not all(re.fullmatch(r"\[ *\d+\] \d+/\d+ [DIWE] \S+: .*", l) for l in log):
            errors.append("log section %r" % log)
        if "erzwungener Absturz auf Bestellung, art " not in log[-1]:
            errors.append("last log line %r" % log[-1])
        if len(text.encode()) > 8191:
            errors.append("report of %d bytes" % len(text.encode()))
        return errors
    return check


def reset_after_crash(s):
    """The first boot crashes with the file-system lock held and halts; a
    reset that keeps RAM starts the second."""
    if not s.wait_line("*** kernel halted", 150):
        return ["no crash in the first boot"]
    s.qmp("set-action", reboot="reset")
    reply = s.qmp("system_reset")
    return [] if "return" in reply else ["system_reset: %r" % reply]


KNALL = ["crash.knall_c", "crash.knall_b", "crash.knall_a", "crash.knall"]

CASES = [
    # Load, signature, the operations the module binds, unload with every
    # frame given back.
    dict(name="modul_laden", cmdline="modul modulaus nokbd", files={"root.img": PROGDISK}, qemu=ATA,
         expect=STAGE_HEAD + [
             "ps2maus: abi=1 maus=1 leer=0", "ps2maus: op 0=bericht", "ps2maus: op 4=pakete", "modul: laden=ok",
             FIGURES % (1, 5, 0, 0), "re:modul: nach init=[01] present=[01] id=\\d+ pkt=\\d+", "modul: warte",
             "re:modul: pkt=\\d+ mov=\\d+ x=\\d+ y=\\d+ btn=\\d+ irqs=\\d+", "ps2maus: ende pkt=0",
             "re:modul: entladen=1 present=[01] pkt=\\d+", "re:modul: frei=(\\d+)=\\1", "modul: warte",
             "modul: ende", "kernel: done"],
         last="kernel: done", status=21, timeout=200),
    # A ban list naming the module's signature (second of two entries).
    dict(name="modul_gesperrt", cmdline="modul nokbd", files={"root.img": PROGDISK + " --sperre"}, qemu=ATA,
         expect=STAGE_HEAD + ["modul: laden=gesperrt",
                              "re:modul: sigok=1 secs=0 syms=0 rel=0 ext=0 bytes=0 datei=\\d+ basis=0x0 rahmen=0 "
                              "abi=1 initrc=0 plaetze=0 abgelehnt=1 sperre=2", "modul: ende", "kernel: done"],
         absent=["ps2maus:", "modul: warte"], last="kernel: done", status=21),
    # Without the word the stage says so; without a disk the file is missing.
    dict(name="modul_ohne_platte", cmdline="modul nokbd nofs",
         expect=["modul: abi=1", "modul: mount=0", "modul: laden=datei-fehlt", "modul: ende", "kernel: done"],
         absent=["modul: warte"], last="kernel: done", status=21),
    # "krachjetzt": the forced crash at the end of the run writes its report
    # to the mounted root; the trace names the three nested frames.
    dict(name="krach_bericht", cmdline="vesk nokbd initsh krachjetzt", files={"root.img": PROGDISK}, qemu=ATA,
         expect=["vesk: mount=1", "absturz: kein offener Bericht",
                 "re:\\[ *\\d+\\] 0/\\d+ E absturz: erzwungener Absturz auf Bestellung, art 0",
                 "*** EXCEPTION 14 #PF  err=0x0  cr2=0x700000000000",
                 "re:absturz: bericht  /var/crash/\\d+\\.txt  geschrieben \\d+  oktett", "*** kernel halted"],
         absent=["kernel: done"], status=63,
         after=report(KNALL + ["kmain.kernel_main"])),
    # A crash with the file-system lock held (call 1861, kind 2, from /bin/sh)
    # leaves its report in RAM only; after a QMP system_reset the next boot
    # rescues it to a file, and /bin/sh then finds the marker and ends.
    dict(name="krach_speicher", cmdline="vesk nokbd initsh krach absturzhalt",
         files={"root.img": PROGDISK + " --krach"}, qemu=ATA, driver=reset_after_crash,
         expect=["vesk: mount=1", "absturz: kein offener Bericht", "krach: bericht wartet=0",
                 "*** EXCEPTION 14 #PF  err=0x0  cr2=0x700000000000",
                 "absturz: Dateisystem gesperrt, kein Bericht", "*** kernel halted",
                 "vesk: mount=1", "absturz: bericht aus dem speicher gerettet",
                 "re:absturz: bericht  /var/crash/\\d+\\.txt  geschrieben \\d+  oktett",
                 "absturz: ein Bericht vom letzten Start liegt vor", "krach: bericht wartet=1", "vesk: sh exit=0",
                 "kernel: done"],
         absent=["krach: zurueck"], last="kernel: done", status=21, timeout=240,
         after=report(KNALL + ["sys.do_krach"])),
]

# QEMU's own PS/2 mouse behind the i8042: while the stage waits with the
# mouse module loaded, QMP moves the pointer and clicks.
def mouse_moves(s):
    if not s.wait_line("modul: warte", timeout=150):
        return ["never waited"]
    # Two commands, so that both land well inside the stage's five seconds
    # on a loaded host: the moves with the press, then the release.
    rel = [{"type": "rel", "data": {"axis": a, "value": v}} for a, v in (("x", 40), ("y", 25), ("x", -10))]
    s.qmp("input-send-event", events=rel + [{"type": "btn", "data": {"button": "left", "down": True}}])
    s.qmp("input-send-event", events=[{"type": "btn", "data": {"button": "left", "down": False}}])
    return []


CASES += [
    dict(name="modul_ps2_mouse_from_qemu", cmdline="modul nokbd", files={"root.img": PROGDISK}, qemu=ATA,
         driver=mouse_moves,
         expect=["modul: laden=ok", "modul: warte", "re:modul: pkt=[1-5] mov=[1-3] x=430 y=325 btn=0 irqs=1",
                 "modul: ende", "kernel: done"],
         last="kernel: done", status=21, timeout=200),
]
