# The ring-3 window test (selector 14, started by every plain window-manager
# boot): ten checks of the window calls, then its window answers clicks and
# keys sent through QMP input-send-event on QEMU's PS/2 mouse and keyboard.
# Each press prints the client point (screen point less the client origin)
# and leaves an 8x8 square there, which a screendump must show.
import os
import re
import time

import screen
import wm_case

N = "[0-9]+"
HOLD = "wm: hold"
# The window's frame at (420, 330); border 2 and title bar 22 at UI scale 1
# put the client area's origin at (422, 352).
CLIENT = (422, 352)
BG = (16, 24, 32)
MARK = (255, 192, 32)
BUTTON = (48, 80, 112)
# The probe window that keeps the hold open stands at (744, 60), 240 wide:
# its close box is 14 pixels square, 3 in from the right border.
PROBE_CLOSE = (975, 70)
# Client points pressed, in order; the pointer is first walked to the
# screen's corner, then to each point in short steps.
POINTS = [(89, 31), (149, 71), (49, 51), (169, 121)]


def presses():
    return [(CLIENT[0] + x, CLIENT[1] + y) for x, y in POINTS]


def walk(session, dx, dy):
    while dx or dy:
        sx, sy = max(-100, min(100, dx)), max(-100, min(100, dy))
        send(session, [{"type": "rel", "data": {"axis": "x", "value": sx}},
                       {"type": "rel", "data": {"axis": "y", "value": sy}}])
        dx, dy = dx - sx, dy - sy


def send(session, events):
    session.qmp("input-send-event", events=events)
    time.sleep(0.1)


def drive(session):
    if not session.wait_line(HOLD) or not session.wait_line("wclick: passed 10 / 10", timeout=30):
        return ["no hold with the window test's checks passed"]
    time.sleep(0.5)
    errors = []
    walk(session, -1200, -900)
    at = (0, 0)
    for x, y in presses():
        walk(session, x - at[0], y - at[1])
        at = (x, y)
        send(session, [{"type": "btn", "data": {"down": True, "button": "left"}}])
        send(session, [{"type": "btn", "data": {"down": False, "button": "left"}}])
    for key in ("k", "l", "i", "c", "k"):
        session.keys(key)
        time.sleep(0.1)
    want = ["wclick: down %d,%d" % (x - CLIENT[0], y - CLIENT[1]) for x, y in presses()]
    end = time.time() + 20
    while time.time() < end:
        got = [l for l in session.lines()[:-1] if l.startswith("wclick: down ")]
        keys = [l for l in session.lines()[:-1] if l.startswith("wclick: key ")]
        if len(got) >= len(want) and len(keys) >= 5:
            break
        time.sleep(0.1)
    if got != want:
        errors.append("press lines %r, want %r" % (got, want))
    if keys != ["wclick: key %d" % ord(c) for c in "klick"]:
        errors.append("key lines %r" % keys)
    # The pointer leaves the marks before the picture: it would cover one.
    walk(session, PROBE_CLOSE[0] - at[0], PROBE_CLOSE[1] - at[1])
    time.sleep(0.5)
    path = os.path.join(session.dir, "shot.ppm")
    session.qmp("stop")
    session.qmp("screendump", filename=path)
    session.qmp("cont")
    got_pic = screen.read_ppm(path)
    for x, y in presses():
        for px, py in ((x, y), (x + 7, y + 7), (x + 3, y + 4)):
            if got_pic.at(px, py) != MARK:
                errors.append("no mark at (%d, %d): %s" % (px, py, got_pic.at(px, py)))
        for px, py in ((x + 8, y + 3), (x + 3, y + 8), (x - 1, y + 3), (x + 3, y - 1)):
            if got_pic.at(px, py) == MARK:
                errors.append("mark reaches (%d, %d), outside the 8x8 square at (%d, %d)" % (px, py, x, y))
    # The hold lasts while the probe window stands: its close box ends it.
    send(session, [{"type": "btn", "data": {"down": True, "button": "left"}}])
    send(session, [{"type": "btn", "data": {"down": False, "button": "left"}}])
    # The client background, the button, and a place no press reached.
    for (cx, cy), want_c in (((250, 140), BG), ((30, 45), BUTTON), ((255, 5), BG)):
        p = got_pic.at(CLIENT[0] + cx, CLIENT[1] + cy)
        if p != want_c:
            errors.append("client (%d, %d) is %s, want %s" % (cx, cy, p, want_c))
    return errors


CASES = [
    wm_case.font_case("wclick_ring3", "gfx wmhold wmsonde noanim nohwcur nofs",
                      ["re:wclick: win h=%s" % N, "wclick: passed 10 / 10", HOLD, "kernel: done"], 200, driver=drive),
]
