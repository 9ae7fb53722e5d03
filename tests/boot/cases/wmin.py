# Input routing on QEMU's own devices: the PS/2 keyboard and mouse driven by
# QMP and HMP while the bring-up holds with a probe window nobody reads.
# Keys fill its event ring until one loss is logged; the mouse drags it by
# its title bar, pulls its right edge and closes it with the close box. The
# "wm: zieh" line and two screendumps must agree with the path sent. Also
# the plug-in registry's boot stage and self-test, and the window-manager
# self-test at bring-up. The ring-3 window test that every plain bring-up
# starts has made its window (slot 1; its second, short-lived window took
# slot 2 and gave it back) and run its checks before the probe is made, so
# the probe takes slot 2 and the focus.
import importlib.util
import os
import re
import time

import screen
import wm_case

HERE = os.path.dirname(os.path.abspath(__file__))
# The fonts' disk and the display of the window manager's own cases.

N = "[0-9]+"
HOLD = "wm: hold"
DESK = (0x1E, 0x2A, 0x38)      # desktop colour
CLIENT = (0x10, 0x14, 0x1A)    # a plain window's background
# The probe window on 1024x768 at UI scale 1: client 240x120 at outer (744, 60);
# border 2, title bar 22, the close box 14 pixels square, 3 in from the border.
PROBE = "wm: sonde win=2 id=%s x=744 y=60 w=240 h=120"
KLICK = wm_case.wm.KLICK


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


class Pointer:
    """QEMU's PS/2 mouse driven by HMP. One packet carries at most 255
    either way and QEMU keeps the rest for the next packet, which could be
    a button change: moves go in steps of 200, each a packet and an update
    of its own, and a button waits until the hold has seen the pointer at
    the end of the path. It starts where the mouse self-test left it."""

    def __init__(self, session, x=511, y=383):
        self.session, self.x, self.y = session, x, y

    def hmp(self, line):
        self.session.hmp(line)
        time.sleep(0.15)

    def button(self, bits):
        self.hmp("mouse_button %d" % bits)

    def move(self, dx, dy):
        self.x += dx
        self.y += dy
        while dx or dy:
            sx, sy = max(-200, min(200, dx)), max(-200, min(200, dy))
            self.hmp("mouse_move %d %d" % (sx, sy))
            dx, dy = dx - sx, dy - sy
        there = "wm: zeiger x=%d y=%d" % (self.x, self.y)
        if not wait_for(self.session, lambda l: l == there):
            raise AssertionError("the pointer did not reach (%d, %d)" % (self.x, self.y))


def guarded(driver):
    def run(session):
        try:
            return driver(session)
        except AssertionError as e:
            return [str(e)]
    return run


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
    if len(lost) != 1 or not re.fullmatch(r"wm: RINGVERLUST i=2 id=%s typ=1 kind=0 an=32" % N, lost[0]):
        errors.append("after 33 keys the loss lines are %r" % lost)

    # The pointer starts where the mouse self-test left it, (511, 383).
    # Title bar point (794, 70), drag by (-200, +100): the window goes to
    # (544, 160).
    p = Pointer(session)
    p.move(283, -313)
    p.button(1)
    p.move(-200, 100)
    p.button(0)
    # The right edge: client right is 544 + 2 + 240 = 786; press at (784, 242)
    # (client x 238, inside the grip) and pull 60 to the right.
    p.move(190, 72)
    p.button(1)
    p.move(60, 0)
    p.button(0)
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
    p.move(-10, -71)
    p.button(1)
    p.button(0)
    # The focus goes back to the window test's window; the hold lasts a
    # second more.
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


# Drag to tile with tiling on from the start. The expected places come from
# the share arithmetic of the tiling model, not from the kernel. The
# terminal (slot 0) fills the left half; the window test's window (slot 1)
# took the right half and the probe (slot 2) split it, top and bottom (the
# window test's window, tiled at 508 x 744, fails the three checks of its
# size and place). The probe dragged by its title bar onto the left edge
# leaves the tree, so the right box falls back to the test window's leaf,
# and is snapped in as the left half of a new root, the old root on its
# right; pulling its right edge 100 pixels moves 100 * 720720 / 1024 share
# units to it from that box, whose two windows keep their halves of it.
_MSPEC = importlib.util.spec_from_file_location(
    "tile_model", os.path.join(HERE, "..", "..", "host", "tile", "tile_model.py"))
tile_model = importlib.util.module_from_spec(_MSPEC)
_MSPEC.loader.exec_module(tile_model)
W, H, BORDER, TITLE = 1024, 768, 2, 22
WHOLE = tile_model.WHOLE
HALF = WHOLE // 2
KLICK_TILED = ["re:wclick: win h=%s" % N, "wclick: passed 7 / 10"]


def lay(tree):
    """Outer rectangles of the leaves of a tree in the model's notation."""
    root, _ = tile_model.parse(tree, 0)
    out = []
    tile_model.lay(root, 0, 0, W, H, out)
    return {c: (x, y, w, h) for c, x, y, w, h in out}


def snapped(share):
    """The probe on the left with share, the old root on the right."""
    return lay(["B 0 0 %d 2" % WHOLE, "L 2 %d" % share, "B 0 0 %d 2" % (WHOLE - share),
                "L 0 %d" % HALF, "L 1 %d" % HALF])


BEFORE = lay(["B 0 0 %d 2" % WHOLE, "L 0 %d" % HALF, "B 0 1 %d 2" % HALF, "L 1 %d" % HALF, "L 2 %d" % HALF])
DROPPED = snapped(HALF)
PULL = 100
PULLED = snapped(HALF + PULL * WHOLE // W)
FEN = re.compile(r"wm: fen i=(\d+) id=\d+ x=(-?\d+) y=(-?\d+) w=(\d+) h=(\d+) ")
SLOTS = (0, 1, 2)


def client(rect):
    x, y, w, h = rect
    return (x, y, w - 2 * BORDER, h - TITLE - BORDER)


def report(session, nth):
    """Presses F12 (the window report by default) and returns the windows of
    the nth report as slot -> (outer x, y, client w, h)."""
    session.keys("f12")
    if not wait_for(session, lambda l: sum(1 for x in session.lines()[:-1] if x == "wm: hot getan=1") >= nth):
        return None
    lines = session.lines()[:-1]
    ends = [i for i, l in enumerate(lines) if l == "wm: hot getan=1"]
    starts = [i for i, l in enumerate(lines) if l == "wm: hot c=140 mod=0 act=33"]
    part = lines[starts[nth - 1]:ends[nth - 1]]
    return {int(m.group(1)): tuple(int(v) for v in m.groups()[1:]) for m in map(FEN.match, part) if m}


# The probe's title bar at its middle; the drag goes 760 left, 100 down.
GRAB = (BEFORE[2][0] + BEFORE[2][2] // 2, BEFORE[2][1] + 12)
DRAG = (-760, 100)


def clamp_line():
    """Released from the tree the probe keeps its tiled size; moved with
    the pointer it stands partly off the screen and is pulled back in."""
    x, y = BEFORE[2][0] + DRAG[0], BEFORE[2][1] + DRAG[1]
    ow, oh = BEFORE[2][2], BEFORE[2][3]
    nx, ny = max(W - ow if x + ow > W else x, 0), max(H - oh if y + oh > H else y, 0)
    return "wm: geklemmt id=%s x=%d y=%d vorx=%d vory=%d w=%d h=%d" % (N, nx, ny, x % 2 ** 64, y, ow, oh)


@guarded
def drag_tile(session):
    if not session.wait_line(HOLD):
        return ["no %r" % HOLD]
    errors = []
    p = Pointer(session)
    move = p.move

    # From (511, 383) to the probe's title bar; dragged into the left band.
    move(GRAB[0] - p.x, GRAB[1] - p.y)
    p.button(1)
    move(*DRAG)
    p.button(0)
    clamp = re.compile(clamp_line())
    if not wait_for(session, lambda l: clamp.fullmatch(l)):
        return ["no clamp line %r: %r" % (clamp.pattern, [l for l in session.lines() if "geklemmt" in l])]
    got = report(session, 1)
    want = {s: client(DROPPED[s]) for s in SLOTS}
    if got != want:
        errors.append("after the drop the windows are %r, want %r" % (got, want))

    # The probe's right grip, pulled 100 at the height of 300.
    right = DROPPED[2][2] - 1
    move(right - p.x, 300 - p.y)
    p.button(1)
    move(PULL + 1, 0)
    p.button(0)
    time.sleep(0.3)
    got = report(session, 2)
    want = {s: client(PULLED[s]) for s in SLOTS}
    if got != want:
        errors.append("after the border drag the windows are %r, want %r" % (got, want))
    time.sleep(0.5)
    pic = dump(session, "tiled.ppm")
    px, py, pw, ph = PULLED[2]
    tx = PULLED[0][0]
    # The probe's client reaches to its new right border; its frame and the
    # terminal's follow there.
    expect_px(pic, [((BORDER, 300), CLIENT), ((pw - BORDER - 1, 300), CLIENT), ((pw - BORDER - 1, ph - BORDER - 1), CLIENT),
                    ((pw // 2, TITLE + 5), CLIENT)], errors, "tiled")
    for x in (pw - 1, tx, tx + 1):
        if pic.at(x, 300) == CLIENT:
            errors.append("tiled: pixel (%d, 300) on the frames is the probe's client colour" % x)

    # The close box of the probe, outer width pw: left edge pw - 2 - 14 - 3.
    bx = pw - BORDER - 14 - 3
    move(bx + 7 - p.x, 10 - p.y)
    p.button(1)
    p.button(0)
    if not session.wait_line("wm: go", 30):
        errors.append("the probe window was not closed")
    return errors


CASES = [
    wm_case.font_case(
        "wm_drag_tile", "gfx wmhold wmsonde wmspur noanim nohwcur nofs tile",
        [
            "re:wm: selftest 31 / 31  failed=0x0  mw=%s  max=1" % N,
            "tile: binds=0",
        ] + KLICK_TILED + [
            "re:wm: sonde win=2 id=%s x=%d y=%d w=%d h=%d" % ((N,) + client(BEFORE[2])),
            HOLD,
            "re:" + clamp_line(),
            "wm: hot c=140 mod=0 act=33",
            "wm: hot getan=1",
            "wm: hot c=140 mod=0 act=33",
            "wm: hot getan=1",
            "wm: go",
            "kernel: done",
        ], 150, absent=["wm: zieh", "wm: kein", "panic"], driver=drag_tile),
    wm_case.font_case(
        "wm_input_qemu", "gfx wmhold wmsonde wmspur noanim nohwcur nofs",
        [
            "re:wm: selftest 31 / 31  failed=0x0  mw=%s  max=1" % N,
            "wmplug: abi=1  tafel= zu  frist=50",
        ] + KLICK + [
            "re:" + PROBE % N,
            HOLD,
            "re:wm: RINGVERLUST i=2 id=%s typ=1 kind=0 an=32" % N,
            "wm: zieh k=2 w=298 h=120 x=544 vorw=240 vorh=120 vorx=544 vory=160 rc=1",
            "wm: go",
            "kernel: done",
        ], 180, absent=["wm: kein", "wm: plugkey"], driver=guarded(drive)),
    # The registry's self-test; "wmplug" keeps it open, "plugfrist"
    # shortens the deadline.
    wm_case.font_case(
        "wm_plug_selftest", "gfx wmplug plugtest plugfrist noanim nohwcur nofs nomouse",
        [
            "re:wm: selftest 31 / 31  failed=0x0  mw=%s  max=1" % N,
            "wmplug: reg selbstte platz=0 rechte=0xf frist=50",
            "wmplug: tot platz=2 pid=0",
            "wmplug: selftest 15 / 15  failed=0x0",
            "wmplug: abi=1  tafel= offen  frist=3",
            "kernel: done",
        ], 120),
    # "plugtest" alone runs the self-test and leaves the registry closed;
    # "plugaus" closes it even with "wmplug".
    wm_case.font_case(
        "wm_plug_closed", "gfx wmplug plugaus plugtest noanim nohwcur nofs nomouse",
        ["wmplug: selftest 15 / 15  failed=0x0", "wmplug: abi=1  tafel= zu  frist=50", "kernel: done"], 120),
]
