# Input routing on QEMU's own devices: the PS/2 keyboard and mouse driven by
# QMP and HMP while the bring-up holds with a probe window nobody reads.
# Keys fill its event ring until one loss is logged; the mouse drags it by
# its title bar, pulls its right edge and closes it with the close box. The
# "wm: zieh" line and two screendumps must agree with the path sent. Also
# the plug-in registry's boot stage and self-test, and the window-manager
# self-test at bring-up.
import importlib.util
import os
import re
import time

import screen

HERE = os.path.dirname(os.path.abspath(__file__))
# The fonts' disk and the display of the window manager's own cases.
_spec = importlib.util.spec_from_file_location("wm_cases", os.path.join(HERE, "wm.py"))
wmcases = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(wmcases)

N = "[0-9]+"
HOLD = "wm: hold"
DESK = (0x1E, 0x2A, 0x38)      # desktop colour
CLIENT = (0x10, 0x14, 0x1A)    # a plain window's background
# The probe window on 1024x768 at UI scale 1: client 240x120 at outer (744, 60);
# border 2, title bar 22, the close box 14 pixels square, 3 in from the border.
PROBE = "wm: sonde win=1 id=%s x=744 y=60 w=240 h=120"


def loss_lines(session):
    return [l for l in session.lines() if l.startswith("wm: RINGVERLUST")]


def wait_for(session, what, timeout=20):
    end = time.time() + timeout
    while time.time() < end:
        if any(what(l) for l in session.lines()):
            return True
        time.sleep(0.05)
    return False


def after(session, line):
    """The complete log lines after the first one equal to line."""
    lines = session.lines()[:-1]
    return lines[lines.index(line) + 1:] if line in lines else []


def dump(session, name):
    path = os.path.join(session.dir, name)
    session.qmp("stop")
    session.qmp("screendump", filename=path)
    session.qmp("cont")
    return screen.read_ppm(path)


def expect_px(pic, points, errors, when):
    for (x, y), want in points:
        got = pic.at(x, y)
        if got != want:
            errors.append("%s: pixel (%d, %d) is %s, want %s" % (when, x, y, got, want))


def drive(session):
    if not session.wait_line(HOLD):
        return ["no %r" % HOLD]
    errors = []
    # 33 keys to the probe: 32 stay, the first is lost, one line.
    for _ in range(33):
        session.keys("a")
    if not wait_for(session, lambda l: l.startswith("wm: RINGVERLUST")):
        return ["no loss line after 33 keys"]
    time.sleep(1.0)
    lost = loss_lines(session)
    if len(lost) != 1 or not re.fullmatch(r"wm: RINGVERLUST i=1 id=%s typ=1 kind=0 an=32" % N, lost[0]):
        errors.append("after 33 keys the loss lines are %r" % lost)

    # The pointer starts where the mouse self-test left it, (511, 383).
    # Title bar point (794, 70), drag by (-200, +100): the window goes to
    # (544, 160).
    def mouse(line):
        session.hmp(line)
        time.sleep(0.15)

    mouse("mouse_move 283 -313")
    mouse("mouse_button 1")
    mouse("mouse_move -200 100")
    mouse("mouse_button 0")
    # The right edge: client right is 544 + 2 + 240 = 786; press at (784, 242)
    # (client x 238, inside the grip) and pull 60 to the right.
    mouse("mouse_move 190 72")
    mouse("mouse_button 1")
    mouse("mouse_move 60 0")
    mouse("mouse_button 0")
    zieh = "wm: zieh k=2 w=298 h=120 x=544 vorw=240 vorh=120 vorx=544 vory=160 rc=1"
    if not wait_for(session, lambda l: l == zieh):
        got = [l for l in session.lines() if l.startswith("wm: zieh")]
        return errors + ["no %r, got %r" % (zieh, got)]
    time.sleep(1.0)
    pic = dump(session, "moved.ppm")
    # Client now (546..844) x (182..302); its old place is empty.
    expect_px(pic, [((700, 250), CLIENT), ((840, 250), CLIENT), ((560, 190), CLIENT),
                    ((950, 120), DESK), ((900, 250), DESK), ((700, 130), DESK)], errors, "after drag and resize")
    # The close box of the window at (544, 160), outer width 302: left edge
    # 544 + 302 - 2 - 14 - 3 = 827, top 164; the pointer is at (844, 242).
    mouse("mouse_move -10 -71")
    mouse("mouse_button 1")
    mouse("mouse_button 0")
    # The focus goes back to the terminal window; the hold lasts a second more.
    end = time.time() + 20
    while not any(re.fullmatch(r"wm: fokus id=%s vor=0" % N, l) for l in after(session, zieh)):
        if time.time() > end:
            return errors + ["the probe window was not closed: %r" % after(session, zieh)]
        time.sleep(0.05)
    time.sleep(0.3)
    pic = dump(session, "closed.ppm")
    expect_px(pic, [((700, 250), DESK), ((840, 250), DESK)], errors, "after the close box")
    later = loss_lines(session)[1:]
    bad = [l for l in later if " typ=1 " in l]
    if bad:
        errors.append("keys lost after the first loss: %r" % bad)
    return errors


CASES = [
    {
        "name": "wm_input_qemu",
        "cmdline": "gfx wmhold wmsonde noanim nohwcur nofs",
        "qemu": wmcases.VGA + wmcases.ATA,
        "files": wmcases.FONT_DISK,
        "expect": [
            "re:wm: selftest 31 / 31  failed=0x804200  mw=%s  max=1" % N,
            "wmplug: abi=1  tafel= zu  frist=50",
            "re:" + PROBE % N,
            HOLD,
            "re:wm: RINGVERLUST i=1 id=%s typ=1 kind=0 an=32" % N,
            "wm: zieh k=2 w=298 h=120 x=544 vorw=240 vorh=120 vorx=544 vory=160 rc=1",
            "wm: go",
            "kernel: done",
        ],
        "absent": ["wm: kein", "wm: plugkey"],
        "driver": drive,
        "status": 21,
        "timeout": 180,
    },
    {
        # The registry's self-test; "wmplug" keeps it open, "plugfrist"
        # shortens the deadline.
        "name": "wm_plug_selftest",
        "cmdline": "gfx wmplug plugtest plugfrist noanim nohwcur nofs nomouse",
        "qemu": wmcases.VGA + wmcases.ATA,
        "files": wmcases.FONT_DISK,
        "expect": [
            "re:wm: selftest 31 / 31  failed=0x804200  mw=%s  max=1" % N,
            "wmplug: reg selbstte platz=0 rechte=0xf frist=50",
            "wmplug: tot platz=2 pid=0",
            "wmplug: selftest 15 / 15  failed=0x0",
            "wmplug: abi=1  tafel= offen  frist=3",
            "kernel: done",
        ],
        "status": 21,
        "timeout": 120,
    },
    {
        # "plugtest" alone runs the self-test and leaves the registry closed;
        # "plugaus" closes it even with "wmplug".
        "name": "wm_plug_closed",
        "cmdline": "gfx wmplug plugaus plugtest noanim nohwcur nofs nomouse",
        "qemu": wmcases.VGA + wmcases.ATA,
        "files": wmcases.FONT_DISK,
        "expect": ["wmplug: selftest 15 / 15  failed=0x0", "wmplug: abi=1  tafel= zu  frist=50", "kernel: done"],
        "status": 21,
        "timeout": 120,
    },
]
