# The window and plug-in calls from ring 3: tests/progs/wint.c runs as
# /bin/init under the window manager and prints one line per case. Its two
# filled windows must stand in a QMP screendump where the model below puts
# them, pixel for pixel; clicks and a key sent through QMP must come back
# through its event call with client coordinates computed from where the
# pointer was sent; its plug-in child must get its key chord and, gone
# without a goodbye, be swept from the registry.
import importlib.util
import os
import time

import screen

HERE = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location("wm_cases", os.path.join(HERE, "wm.py"))
wmcases = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(wmcases)

DISK = {"root.img": wmcases.FONT_DISK["root.img"] + " --init wint"}

# The window frame at UI scale 1: a 2-pixel border, a 22-pixel title bar;
# the client area starts at outer + (2, 22).
BORDER, TITLE = 2, 22


class Win:
    def __init__(self, x, y, w, h, fill):
        self.x, self.y, self.w, self.h = x + BORDER, y + TITLE, w, h
        self.rects = [(0, 0, w, h, fill)]

    def fill(self, x, y, w, h, rgb):
        # Clipped to the client area as the window manager clips it.
        self.rects.append((x, y, min(w, self.w - x), min(h, self.h - y), rgb))

    def want(self, cx, cy):
        got = None
        for x, y, w, h, rgb in self.rects:
            if x <= cx < x + w and y <= cy < y + h:
                got = rgb
        return got


def rgb(v):
    return ((v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF)


# What wint.c fills, in its order.
A = Win(600, 100, 200, 120, rgb(0x336699))
A.fill(20, 10, 50, 30, rgb(0xFF8800))
B = Win(600, 400, 160, 100, rgb(0x40A040))
B.fill(150, 90, 100, 100, rgb(0xC02020))
# wint.c draws a line of text with its baseline at client y 100 into A.
TEXT_ROWS = range(80, 106)

# The pointer goes to the top left corner first (the mouse clamps), then to
# this screen point, which lies in A's client area.
CLICK = (652, 162)


def compare(pic):
    errors = []
    for name, win, skip in (("A", A, TEXT_ROWS), ("B", B, ())):
        bad = []
        for cy in range(win.h):
            if cy in skip:
                continue
            for cx in range(win.w):
                got = pic.at(win.x + cx, win.y + cy)
                if got != win.want(cx, cy):
                    bad.append((cx, cy, got, win.want(cx, cy)))
        if bad:
            errors.append("window %s: %d pixels differ, first %r" % (name, len(bad), bad[:3]))
        # Nothing leaks past the client area on the right and below.
        for x, y in ((win.x + win.w, win.y + 5), (win.x + 5, win.y + win.h)):
            if pic.at(x, y) == win.want(5, 5):
                errors.append("window %s: the fill leaks to (%d, %d)" % (name, x, y))
    band = {pic.at(A.x + cx, A.y + cy) for cy in TEXT_ROWS for cx in range(A.w)}
    if not band - {A.want(0, 0)}:
        errors.append("window A: no text in its text band")
    return errors


def rel(session, dx, dy):
    # In steps of at most 100: the mouse's queue holds a few packets only,
    # and a longer move would be cut short.
    while dx or dy:
        sx, sy = max(-100, min(100, dx)), max(-100, min(100, dy))
        session.hmp("mouse_move %d %d" % (sx, sy))
        dx, dy = dx - sx, dy - sy
        time.sleep(0.05)
    time.sleep(0.3)


def button(session, down):
    session.hmp("mouse_button %d" % (1 if down else 0))
    time.sleep(0.3)


def drive(session):
    if not session.wait_line("wint: bereit", timeout=150):
        return ["no 'wint: bereit'"]
    path = os.path.join(session.dir, "wint.ppm")
    session.qmp("stop")
    session.qmp("screendump", filename=path)
    session.qmp("cont")
    errors = compare(screen.read_ppm(path))
    # The pointer to the corner (the mouse clamps there), then into A's
    # client area; the press gives A the focus, so the key goes to A too.
    rel(session, -1100, -1100)
    rel(session, CLICK[0], CLICK[1])
    button(session, True)
    button(session, False)
    session.keys("a")
    cx, cy = CLICK[0] - A.x, CLICK[1] - A.y
    want = ["wint: ev A typ=2 a=%d b=%d c=1" % (cx, cy), "wint: ev A typ=3 a=%d b=%d c=1" % (cx, cy),
            "wint: ev A typ=1 a=97 b=0 c=0"]
    if not session.wait_line("wintplug: bereit", timeout=60):
        return errors + ["no 'wintplug: bereit'"]
    got = [l for l in session.lines() if l.startswith("wint: ev ")]
    if got != want:
        errors.append("events %r, want %r" % (got, want))
    session.keys("z")
    return errors


N = "[0-9]+"
# One line per case, in the program's order.
TABLE = [
    'wint: create a=1',
    'wint: create b=1',
    'wint: fill a=0',
    'wint: fill a inner=0',
    'wint: fill b=0',
    'wint: fill b clipped=0',
    'wint: forged handle=-1',
    'wint: zero handle=-1',
    'wint: dup events only=1',
    'wint: fill without draw right=-2',
    'wint: destroy without manage right=-2',
    'wint: info bad item=-4',
    'wint: info width=200',
    'wint: info height=120',
    'wint: info x=600',
    'wint: info y=100',
    'wint: info dx=2',
    'wint: info dy=22',
    'wint: info focus a=0',
    'wint: info focus b=1',
    'wint: info layer=1',
    'wint: info term cols=0',
    'wint: number 2128=-4',
    'wint: number 2199=-4',
    'wint: create 31 wide=-5',
    'wint: create 15 high=-5',
    'wint: create 2305 high=-5',
    'wint: title ends on the last byte=1',
    'wint: destroy edge window=0',
    'wint: destroyed handle=-1',
    'wint: title 31 bytes without end=1',
    'wint: title runs off the page=-4',
    'wint: title unmapped=-4',
    'wint: destroy=0',
    'wint: closed handle=-1',
    'wint: stale duplicate=-8',
    'wint: stale duplicate after reuse=-8',
    'wint: text 1000 is 256=1',
    'wint: text 255 is shorter=1',
    'wint: text past the page=-4',
    'wint: terminal bytes to a plain window=0',
    'wint: events waiting=1',
    'wint: event to unmapped=-4',
    'wint: event to read-only=-4',
    'wint: events still waiting=1',
    'wint: event=1',
    'wint: event type=6',
    'wint: events after it=1',
    'wint: no event=0',
    'wint: app 0=-4',
    'wint: app 25=-4',
    'wint: app 24=0',
    'wint: app unmapped=-4',
    'wint: layer 8=-4',
    'wint: layer 2 as root=0',
    'wint: layer back=0',
    'wint: item 5=-4',
    'wint: resize 31=-4',
    'wint: move=0',
    'wint: list without right=-2',
    'wint: taskbar op without strut=-2',
    'wint: user foreign handle fill=-1',
    'wint: user foreign handle info=-1',
    'wint: user create=1',
    'wint: user layer 2=-2',
    'wint: user layer 8=-4',
    'wint: user layer 1=0',
    'wint: user strut=-2',
    'wint: user list=-2',
    'wint: user taskbar op=-2',
    'wint: user colour=-2',
    'wint: user grant=-2',
    'wint: user destroy own=0',
    'wint: user exit=0',
    'wint: strut edge 4=-4',
    'wint: strut=0',
    'wint: list 127=-4',
    'wint: list slot 16=-4',
    'wint: list empty slot=0',
    'wint: list empty zeros=128',
    'wint: list finds a=1',
    'wint: list w=200',
    'wint: list h=120',
    'wint: list title=1',
    'wint: list app=1',
    'wint: list to read-only=-4',
    'wint: taskbar op own window=-2',
    'wint: taskbar op no window=-3',
    'wint: minimise rect no window=-3',
    'wint: minimise rect=0',
    'wint: colour 11=-4',
    'wint: form 18=-4',
    'wint: compose a=0',
    'wint: compose b=0',
    'wint: grant unmapped=-4',
    'wint: grant=0',
    'wmplug: reg wintplug platz=0 rechte=0xf1f frist=200',
    'wintplug: reg=0',
    'wint: plug second reg=-5',
    'wint: plug abi 2=-9',
    'wint: plug own slot=0',
    'wint: plug rights=3871',
    'wint: plug mask=78',
    'wint: plug chord=0',
    'wint: plug bar=0',
    'wint: plug bar again=0',
    'wint: plug empty=0',
    'wint: plug act unknown window=-3',
    'wint: bar read=9',
    'wint: bar text=1',
    'wint: bar read short=3',
    'wint: bar read no plug-in=-3',
    'wint: plug pending=1',
    'wint: plug event to nowhere=-4',
    'wint: plug still pending=1',
    'wintplug: ev typ=3 a=D b=0',
    'wintplug: ev typ=1 a=D b=1',
    'wintplug: ev typ=2 a=D b=0',
    'wintplug: ev typ=3 a=other b=0',
    'wm: plugkey platz=0',
    'wintplug: chord key=122 mods=0',
    'wint: plug-in exit=0',
    're:wmplug: tot platz=0 pid=[0-9]+',
    'wmplug: unreg wintplug grund=1 holte=8 verlor=0',
    'wint: compose after the plug-in=0',
    'wint: compose again=0',
    'wint: plug-ins left=0',
]

CASES = [
    {
        "name": "wint_ring3",
        "cmdline": "gfx wm wmplug nompoll vesk noanim nohwcur",
        "qemu": wmcases.VGA + wmcases.ATA,
        "files": DISK,
        "expect": ["vesk: pid1 init", "wint: start"] + TABLE + ["kernel: done"],
        "absent": ["KERNEL PANIC", "panic:"],
        "driver": drive,
        "status": 21,
        "timeout": 200,
    },
]
