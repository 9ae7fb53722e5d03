# The desktop session: the programs the kernel starts for it from an ofs
# root (login first, task bar, the shell of the terminal window), their
# shared log terminal, the locale file, locking with Super+L and the lock
# program the watcher starts, a logout that ends the session user's tasks,
# and the session call's edge cases from ring 3.
import os
import re
import subprocess
import time

import screen

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.environ.get("VESK_BUILD_DIR") or os.path.join(HERE, "..", "..", "..", "build")
_PROGDISK = os.path.join(HERE, "..", "progdisk.py")
_DV = "/usr/share/fonts/truetype/dejavu/"
MONO = _DV + "DejaVuSansMono.ttf"
FONTS = [("mono", MONO), ("sans", _DV + "DejaVuSans.ttf"), ("bold", _DV + "DejaVuSans-Bold.ttf")]
ATA = ["-drive", "file={dir}/root.img,format=raw,if=ide,index=0"]
VGA = ["-vga", "none", "-device", "VGA,edid=on,xres=1024,yres=768"]
# virtio-gpu beside it: once it drives the display its scanout is the screen.
VGPU = ["-device", "virtio-gpu-pci,id=vg,xres=1024,yres=768"]
N = "[0-9]+"
PASSWORD = "Geheim-7f3q"
PROGRAMS = {"desktop": "/bin/desktop", "taskbar": "/bin/taskbar", "lock": "/bin/lock", "glogin": "/bin/glogin",
            "desktopsh": "/bin/sh"}


def session_disk(locale):
    """The root image: fonts, the session's programs, the login's account
    and what the person typed, and the locale file as it stood before."""
    texts = {"glogin.txt": "anna:%s:1000" % PASSWORD, "eingabe.txt": PASSWORD, "locale.txt": locale}
    make = " && ".join("printf '%%s\\n' '%s' > %s" % (text, name) for name, text in texts.items())
    args = ["--put %s=/lib/%s.ttf" % (path, name) for name, path in FONTS]
    args += ["--bin %s=%s" % (prog, path) for prog, path in PROGRAMS.items()]
    args += ["--put glogin.txt=/etc/glogin", "--put eingabe.txt=/etc/glogin.eingabe",
             "--put locale.txt=/users/root/config/locale"]
    return make + " && python3 %s \"$1\" %s" % (_PROGDISK, " ".join(args))


def disk_file(image, path):
    return subprocess.run([os.path.join(BUILD, "ofsck"), image, "--cat", path], capture_output=True).stdout


def locale_is(text):
    def after(workdir):
        got = disk_file(os.path.join(workdir, "root.img"), "/users/root/config/locale")
        return [] if got == text.encode() else ["locale file holds %r, expected %r" % (got, text)]
    return after


def typed(session, text):
    """Types a line on the PS/2 keyboard (US layout) and Enter."""
    names = {" ": "spc", "-": "minus", ".": "dot", "/": "slash"}
    for ch in text:
        session.keys(names.get(ch, ch))
    session.keys("ret")


# The USB report stands first (no controller here), then what the shell wrote.
USB_NONE = ["USB  hc=0 ports=0 dev=0 fund=0 hubs=0 hbprt=0 fails=0", " KEIN EINZIGES GER\u00c4T!"]
TERM_LINES = USB_NONE + ["sh: bereit", "$ echo hallo welt", "hallo welt", "$ "]


def wait_count(session, line, n, timeout=60):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if session.lines()[:-1].count(line) >= n:
            return True
        time.sleep(0.05)
    return False


def shell_shown(session, device=None):
    """The shell's lines in the terminal window against FreeType's glyphs.
    The loop composes them at its own pace, which a loaded host slows: the
    picture is taken again until it shows them, for 30 s."""
    end = time.monotonic() + 30
    while True:
        time.sleep(1)
        session.qmp("stop")
        session.qmp("screendump", filename=os.path.join(session.dir, "screen.ppm"),
                    **({"device": device} if device else {}))
        raw = open(session.log, "rb").read()
        session.qmp("cont")
        shown = window_text(session, raw)
        if not shown or time.monotonic() > end:
            return shown


def shell_on(device):
    """A driver: a line typed into the desktop's shell and its answer, as
    the screen shows them."""
    def drive(session):
        if not session.wait_line("sh: bereit"):
            return ["no shell"]
        typed(session, "echo hallo welt")
        if not session.wait_line("hallo welt"):
            return ["the shell did not echo"]
        errors = shell_shown(session, device)
        typed(session, "exit 3")
        return errors
    return drive


def session_driver(session):
    errors = []
    if not session.wait_line("sh: bereit"):
        return ["no shell"]
    typed(session, "echo hallo welt")
    # The shell's lines in the terminal window against FreeType's glyphs,
    # once the loop has composed them (it does every tick).
    if not session.wait_line("hallo welt"):
        return ["the shell did not echo"]
    errors += shell_shown(session)
    session.keys("meta_l-l")
    if not session.wait_line("lock: nochmal=-1"):
        return errors + ["the lock program did not run"]
    if not session.wait_line("glogin: sitzung gestartet n=3"):
        return errors + ["no session"]
    typed(session, "abmelden")
    if not session.wait_line("re:abmelden: Anmeldung neu pid=%s" % N):
        return errors + ["no logout"]
    if not session.wait_line("glogin: sitzung zu n=3"):
        return errors + ["the first login's session did not end"]
    # The second login has set the session user once it starts the session.
    if not wait_count(session, "glogin: sitzung gestartet n=3", 2):
        return errors + ["the second login started no session"]
    typed(session, "sitzung")
    if not session.wait_line("sh: sitzung=1000"):
        return errors + ["the new login set no session"]
    typed(session, "exit 3")
    if not session.wait_line(P + "wm: sh exit=3"):
        return errors + ["the shell's exit was not reported"]
    return errors + same_pids(open(session.log, "rb").read().decode("utf-8", "replace"))


def end_after(line):
    """A driver for a loop that runs for good: the machine is ended once the
    line stands in the log."""
    def drive(session):
        if not session.wait_line(line, 200):
            return ["no line %r" % line]
        try:
            session.qmp("quit")
        except OSError:
            pass
        return []
    return drive


def text_area(session):
    """The terminal window's text rectangle (frame border 2, title bar 22):
    the log lines of the input pulse scroll through it, the pointer rests in
    it."""
    found = re.findall(r"^wm: fen i=0 id=\d+ x=(\d+) y=(\d+) w=(\d+) h=(\d+) ",
                       open(session.log, "rb").read().decode("utf-8", "replace"), re.M)
    x, y, w, h = map(int, found[-1])
    return x + 2, y + 22, w, h


def blank_and_back(session):
    """The idle desktop before blanking, dark past the idle time and while
    the terminal prints (a line every five seconds), and after a key the
    picture from before, but for what the terminal printed meanwhile."""
    if not session.wait_line("sh: bereit") or not session.wait_line("re:wm: fen i=0 .*"):
        return ["no shell"]
    errors = screen.blank_cycle(session, text_area(session))
    try:
        session.qmp("quit")
    except OSError:
        pass
    return errors


def closes_counted(workdir):
    """Each close of the close test leaves one window fewer, the first the
    terminal window (slot 0) through its close box; w is 17 when no window
    was left to close."""
    log = open(os.path.join(workdir, "serial.log"), "rb").read().decode("utf-8", "replace")
    said = [tuple(map(int, m)) for m in re.findall(r"^(?:\$ )?zumachen n=(\d+) w=(\d+) c=(\d+)$", log, re.M)]
    if not said or said[0][:2] != (1, 1):
        return ["close lines %r, the first should close slot 0" % said[:4]]
    errors = []
    for (n0, _, c0), (n1, w1, c1) in zip(said, said[1:]):
        if n1 != n0 + 1 or (w1 <= 16 and c1 != c0 - 1):
            errors.append("close %d after %d: %d windows after %d" % (n1, n0, c1, c0))
    return errors


def window_text(session, raw):
    stood = os.path.join(session.dir, "screen.log")
    with open(stood, "wb") as f:
        f.write(raw)
    model = subprocess.run(["/usr/bin/python3", os.path.join(HERE, "..", "wm_model.py"),
                            os.path.join(session.dir, "screen.ppm"), stood, MONO] + TERM_LINES,
                           capture_output=True, text=True)
    if model.returncode != 0:
        return ["model: " + model.stderr.strip()[-400:]]
    return [l for l in model.stdout.split("\n") if l]


# The shell's prompt shares the serial line with the kernel's lines, so a
# line that may follow a prompt allows one in front.
P = "re:(\\$ )?"
SESSION = [
    "kbd: layout en", "locale: gesetzt en rc=3",
    "desk: anmeldung vor schreibtisch",
    "re:desk: protokoll tty=7 of=%s" % N,
    "re:desk: start /bin/glogin  pid=%s  kern=0" % N,
    "re:desk: start /bin/taskbar  pid=%s  kern=0" % N,
    "desk: start /bin/launcher  pid=0  kern=0",
    "sh: bereit", P + "echo hallo welt", "hallo welt",
    P + "sperre: an \\(Win\\+L\\)",
    "lock: gesperrt=1", "lock: ich bin sperrer=1", "lock: entsperrt=0", "lock: gesperrt=0", "lock: nochmal=-1",
    P + "abmelden",
    P + "abmelden: Sitzung uid=1000", "abmelden: beendet n=3",
    "re:desk: start /bin/glogin  pid=%s  kern=0" % N,
    "re:abmelden: Anmeldung neu pid=%s" % N,
    P + "sitzung", "sh: sitzung=1000",
    P + "exit 3",
    P + "wm: sh exit=3",
    "kernel: done",
]
# A started program may speak before the kernel's line about its start;
# the shell's answer to its log-out request, which the main loop carries out
# at its next pass, may come after the loop's log-out lines.
SESSION_ANYWHERE = ["sh: abmelden=0",
                    "glogin: uid=0", "glogin: benutzer anna angenommen", "glogin: sitzung setzen=0",
                    "glogin: sitzung=1000", "glogin: sitzung gestartet n=3", "glogin: sitzung zu n=3",
                    "taskbar: start argv0=taskbar", "taskbar: ereignis=1",
                    "re:desk: start /bin/lock  pid=%s  kern=0" % N, "re:sperre: Sperrer neu, pid=%s" % N]


def same_pids(log):
    """The lock program the watcher reports is the one it started, and the
    login after the logout is the second login started."""
    starts = re.findall(r"^desk: start (/bin/\w+)  pid=(\d+)", log, re.M)
    locks = [pid for path, pid in starts if path == "/bin/lock"]
    logins = [pid for path, pid in starts if path == "/bin/glogin"]
    errors = []
    if len(re.findall(r"^desk: protokoll ", log, re.M)) != 1:
        errors.append("the log terminal was not taken exactly once")
    if re.findall(r"sperre: Sperrer neu, pid=(\d+)", log) != locks or len(locks) != 1:
        errors.append("lock program starts %s do not match the watcher's lines" % locks)
    if re.findall(r"abmelden: Anmeldung neu pid=(\d+)", log) != logins[1:] or len(logins) != 2:
        errors.append("login starts %s do not match the logout's line" % logins)
    return errors


DRAWN = ["desktop: fenster=1", "desktop: blit=1200", "desktop: blit=128", "desktop: glyph=1", "desktop: clip=5",
         "desktop: clip=5", "desktop: zeiger=0", "desktop: gezeichnet"]


def drawn_before_report(workdir):
    """The program's service calls, each with its result, all ended before
    the hold's report that counts them."""
    lines = open(os.path.join(workdir, "serial.log"), "rb").read().decode("utf-8", "replace").split("\n")
    lines = [l.rstrip("\r") for l in lines]
    if "wm: go" not in lines:
        return ["no hold report"]
    got = [l for l in lines[:lines.index("wm: go")] if l.startswith("desktop: ") and l.split(":")[1].split("=")[0]
           .strip() in ("fenster", "blit", "glyph", "clip", "zeiger", "gezeichnet")]
    return [] if got == DRAWN else ["service calls before the report %r, want %r" % (got, DRAWN)]


def usb_ports_agree(workdir):
    """Each port line's fields are the bits of its PORTSC word (connected
    bit 0, enabled bit 1, speed bits 10-13); the one keyboard stands on the
    one connected port, a USB 2 port of QEMU's controller (5..8); the free
    frames the hogs start with lie below the machine's 128 MiB."""
    log = open(os.path.join(workdir, "serial.log"), "rb").read().decode("utf-8", "replace")
    errors, connected = [], []
    ports = re.findall(r"^ P(\d+) ccs=(\d) en=(\d) sp=(\d+) psc=([0-9A-F]{8})$", log, re.M)
    for p, ccs, en, sp, psc in ports:
        v = int(psc, 16)
        if (int(ccs), int(en), int(sp)) != (v & 1, (v >> 1) & 1, (v >> 10) & 15):
            errors.append("port %s: ccs=%s en=%s sp=%s against psc=%s" % (p, ccs, en, sp, psc))
        if int(ccs):
            connected.append((p, sp))
    dev = re.findall(r"^ D0 @(\d+)\.0 sp=(\d+) ", log, re.M)
    if len(ports) != 8 or len(connected) != 1 or dev != connected:
        errors.append("ports %r, connected %r, device %r" % (ports, connected, dev))
    free = re.findall(r"^speicherdruck: frei=(\d+)$", log, re.M)
    if len(free) != 1 or int(free[0]) >= 128 * 256:
        errors.append("free frames %r" % free)
    return errors


# The session call's edge cases; a child acts as a second program.
LOCKTAB = [
    "start gesperrt=0", "op 11=-22", "sperren=0", "nochmal sperren=0", "sperrungen=1", "gesperrt=1",
    "entsperren ohne sperrer=-1", "noch gesperrt=1",
    "sperrer werden als 1000=-1", "sperrer werden=0", "sperrer ist ich=1", "zweiter sperrer=-1",
    "fremd entsperren=-1", "entsperren=0", "nach entsperren gesperrt=0", "leerlauf unter 1 s=1",
    "leerlauf nach 300 ms=1", "entsperrungen=1",
    "kind wird sperrer=0", "sperrer nach kindesende=0", "sperrer wieder ich=1",
    "ereignis zaehlt=1", "ereignisse=1", "sperrer-starts=0",
    "sitzung als 1000=-1", "sitzung danach=0", "sitzung als root=0", "sitzung=1000",
    "abmelden als 1001=-1", "abmelden als 1000=0", "abmelden als root=0", "abmeldungen=0",
]

CASES = [
    {
        "name": "desk_session",
        "cmdline": "vesk gfx desk anmeldung wmshell lang=en nomouse noanim nohwcur",
        "qemu": VGA + ATA,
        "files": {"root.img": session_disk("de")},
        "expect": SESSION,
        "anywhere": SESSION_ANYWHERE,
        "absent": [PASSWORD, "panic:", "KEINE SHELL"],
        "driver": session_driver,
        "after": locale_is("en\n"),
        "status": 21,
        "timeout": 150,
    },
    {
        # Without the login the desktop starts at once; "noanmeldung" holds
        # "anmeldung" too. The "wigapp=" program comes with its arguments;
        # without /bin/sh the main loop has no shell to watch. That program
        # uses the GUI services a known number of times, which the hold's
        # report line must count.
        "name": "desk_plain",
        "cmdline": "vesk gfx desk noanmeldung nostart wmshell wmhold lang=de wigapp=/bin/desktop,zeichnen,zwei "
                   "nomouse noanim nohwcur",
        "qemu": VGA + ATA,
        "files": {"root.img": session_disk("en").replace(" --bin desktopsh=/bin/sh", "")},
        "expect": ["kbd: layout de", "locale: gesetzt de rc=3", "desk: OHNE anmeldung -- uid bleibt",
                   "re:desk: start /bin/desktop  pid=%s  kern=0" % N, "re:desk: start /bin/taskbar  pid=%s  kern=0" % N,
                   "re:desk: start /bin/desktop  pid=%s  kern=0" % N, "wm: KEINE SHELL, weiter",
                   "re:wm: windows=%s  focus=%s" % (N, N), "wm: hold", "wm: go",
                   # Two uploads, 40 x 30 and 16 x 8; the self-test's emptying
                   # write stands before the program's; the shape it set.
                   "wig: blits=2  rows=38  pixels=1328  glyphs=1  clipset=2  clipget=1  shape=1",
                   "kernel: done"],
        "anywhere": ["desktop: start argv0=desktop argc=1", "desktop: start argv0=desktop argc=3", "desktop: uid=0",
                     "desktop: sitzung=0", "desktop: gesperrt=0", "taskbar: ereignis=1"],

        "absent": ["panic:", "/bin/launcher", "/bin/glogin", "wm: sh exit="],
        "after": lambda w: locale_is("de\n")(w) + drawn_before_report(w),
        "status": 21,
        "timeout": 90,
    },
    {
        # The GUI-services test program without the desktop: the "wigapp="
        # list takes the place of /bin/explorer, the option words follow
        # its arguments; its lines go to the terminal window's console.
        "name": "desk_k15",
        "cmdline": "gfx wm wigfiles wigapp=/bin/widgetdemo,eins wignokeys nofs nomouse noanim nohwcur",
        "qemu": VGA + ATA,
        "files": {"root.img": "python3 %s \"$1\" --bin args=/bin/widgetdemo %s" % (
            _PROGDISK, " ".join("--put %s=/lib/%s.ttf" % (path, name) for name, path in FONTS))},
        # The program may print before the start line is written.
        "expect": ["wm: mount=1", "re:args: argc=3 .*",
                   "args: argv[0]=widgetdemo", "args: argv[1]=eins", "args: argv[2]=nokeys", "kernel: done"],
        "anywhere": ["re:k15: start /bin/widgetdemo  pid=%s" % N],
        "absent": ["panic:", "/bin/explorer", "desk: "],
        "status": 21,
        "timeout": 90,
    },
    {
        # The desktop start with a USB keyboard behind the xHCI controller:
        # the USB report in the terminal window and the serial log, and the
        # memory hogs the desktop starts after its programs.
        "name": "desk_usb_druck",
        "cmdline": "gfx wm desk noanmeldung memhogn usb nofs nomouse noanim nohwcur",
        "qemu": VGA + ATA + ["-device", "qemu-xhci", "-device", "usb-kbd"],
        "files": {"root.img": "python3 %s \"$1\" %s" % (
            _PROGDISK, " ".join("--put %s=/lib/%s.ttf" % (path, name) for name, path in FONTS))},
        "expect": ["wm: termgitter win=0 x=26 y=62 cellw=10 cellh=19 asc=14 px=16",
                   "USB  hc=1 ports=8 dev=1 fund=1 hubs=0 hbprt=0 fails=0"] +
                  ["re: P%d ccs=[01] en=[01] sp=[0-9]+ psc=[0-9A-F]{8}" % p for p in range(1, 9)] +
                  ["re: D0 @[5-8]\\.0 sp=[0-9]+ id=0627\\.0001 dev=00:00:00 if=03:01:01 n=1 f=[0-9]+ drv=1",
                   "desk: OHNE anmeldung -- uid bleibt", "desk: start /bin/launcher  pid=0  kern=0",
                   "speicherdruck: gui start", "re:speicherdruck: frei=[1-9][0-9]*", "kernel: done"],
        "anywhere": ["hog: start #1", "hog: start #2", "hog: start #3"],
        # The stage's own run of the hogs, which waits for them, stays off.
        "absent": ["speicherdruck: start", "speicherdruck: code=", "KEIN EINZIGES", "panic:"],
        "after": usb_ports_agree,
        "status": 21,
        "timeout": 90,
    },
    {
        # The desktop on virtio-gpu: the shell's lines reach its scanout
        # while every pass of the loop also draws the clock patch.
        "name": "desk_vgpu",
        "cmdline": "vesk gfx desk noanmeldung wmshell lang=en nomouse noanim nohwcur vgpuuhr",
        "qemu": VGA + ATA + VGPU,
        "files": {"root.img": session_disk("en")},
        "expect": ["sh: bereit", P + "echo hallo welt", "hallo welt", P + "exit 3", P + "wm: sh exit=3", "kernel: done"],
        "absent": ["panic:"],
        "driver": shell_on("vg"),
        "status": 21,
        "timeout": 150,
    },
    {
        # The main loop's close test: after tick 1000 the terminal window
        # through a click on its close box, then the topmost window every
        # five seconds, each reported with the windows left.
        # The loop runs for good ("wmdauer"); the test ends the machine after
        # the second close.
        "name": "desk_zumachen",
        "cmdline": "vesk gfx desk noanmeldung wmshell wmdauer zumachen lang=en nomouse noanim nohwcur",
        "qemu": VGA + ATA,
        "files": {"root.img": session_disk("en")},
        # The shell's prompt may stand before a close line.
        "expect": ["re:(\\$ )?wm: dauer", "re:(\\$ )?zumachen n=1 w=1 c=%s" % N, "re:(\\$ )?zumachen n=2 w=%s c=%s" % (N, N)],
        "absent": ["panic:", "zumachen: n="],
        "driver": end_after("re:(\\$ )?zumachen n=2 w=%s c=%s" % (N, N)),
        "after": closes_counted,
        "status": 0,
        "timeout": 240,
    },
    {
        # Left idle past the blanking time the desktop goes black; one key
        # brings back the same picture.
        "name": "desk_blank",
        "cmdline": "vesk gfx desk noanmeldung wmshell wmdauer",
        "qemu": VGA + ATA,
        "files": {"root.img": session_disk("en")},
        # The shell runs from its start on, and the loop prints its own line
        # only after that start: the two lines stand in either order, and the
        # shell's prompt may stand before the loop's.
        "anywhere": ["re:(\\$ )?wm: dauer", "sh: bereit"],
        "absent": ["panic:"],
        "driver": blank_and_back,
        "blank": True,
        "status": 0,
        "timeout": 200,
    },
    {
        "name": "desk_locktab",
        "cmdline": "vesk nokbd",
        "qemu": ATA,
        "files": {"root.img": "python3 %s \"$1\" --init locktab" % _PROGDISK},
        "expect": ["vesk: pid1 init"] + ["locktab: " + l for l in LOCKTAB] + ["locktab: done", "vesk: sh exit=0",
                                                                            "kernel: done"],
        "absent": ["panic:"],
        "status": 21,
        "timeout": 60,
    },
]
