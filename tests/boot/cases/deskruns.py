# The desktop moving its own pointer during the hold: a run of "mauslauf="
# steps and a flood of "mausflut=" packets a second, where the window
# manager must have seen every packet sent; and the three demonstrations
# (opening animation, scripted drag, blurred panels) on their time lines,
# judged from the hold's report lines.
import os
import re

import wm_case

N = "[0-9]+"


def log_lines(rundir):
    raw = open(os.path.join(rundir, "serial.log"), "rb").read()
    return raw.decode("utf-8", errors="replace").replace("\r", "").split("\n")


def field(line, name):
    m = re.search(r"(?:^|\s)%s=(\d+)" % re.escape(name), line)
    return int(m.group(1)) if m else None


def input_counts(rundir):
    lines = log_lines(rundir)
    inp = [l for l in lines if l.startswith("wminput: ")]
    after = [l for l in lines if l.startswith("wmafter: ")]
    if not inp or not after:
        return None, None, ["no wminput/wmafter lines"]
    return inp[-1], after[-1], []


def flood_balanced(rundir):
    """Every flood packet reached the window manager, one press per 250."""
    inp, after, errors = input_counts(rundir)
    if errors:
        return errors
    sent, seen = field(inp, "packets"), field(inp, "onmouse")
    if sent is None or sent < 1000:
        return ["flood too small: %r" % inp]
    # The flood's first call only places the pointer: one move more.
    if seen != sent + 1:
        errors.append("window manager saw %s moves for %s packets: %r" % (seen, sent, inp))
    want_clicks = (sent - 1) // 250 + 1
    if field(after, "clicks") != want_clicks:
        errors.append("clicks %s, want %d for %d packets: %r" % (field(after, "clicks"), want_clicks, sent, after))
    if field(inp, "drops") != 0:
        errors.append("drops in %r" % inp)
    return errors


def windows(rundir):
    return [l for l in log_lines(rundir) if l.startswith("wm: win nr=")]


def demos_done(rundir):
    errors = []
    wins = windows(rundir)
    titles = [re.search(r" t=\[(.*)\]$", l).group(1) for l in wins]
    for t in ("Muster", "Startmen\u00fc", "Leiste2   "):
        if t not in titles:
            errors.append("no window %r among %r" % (t, titles))
    if "Aufgehen" in titles:
        errors.append("the opening animation's window was not closed: %r" % titles)
    muster = [l for l in wins if l.endswith("t=[Muster]")]
    if muster and not re.search(r" layer=0 hidden=0 deco=0 x=0 y=0 w=1024 h=768 ", muster[0]):
        errors.append("pattern window %r" % muster[0])
    bar = [l for l in wins if l.endswith("t=[Leiste2   ]")]
    if bar and not re.search(r" layer=2 hidden=0 deco=0 x=0 y=672 w=1024 h=48 ", bar[0]):
        errors.append("bar panel %r" % bar[0])
    # Each step line shows where the window stands at its tick: on the drag's
    # line (9 right and 4 up a tick from tick 60 to 99), then where the last
    # move left it. A slow pass may skip ticks, never move the window off it.
    steps = [re.match(r"zieh: t=(\d+)  x=(\d+)  y=(\d+)  sx=\d+  sy=\d+$", l)
             for l in log_lines(rundir) if l.startswith("zieh: t=")]
    if not steps or None in steps:
        return errors + ["drag step lines malformed or missing"]
    last = (120, 380)
    prev_t = 0
    for m in steps:
        t, x, y = int(m.group(1)), int(m.group(2)), int(m.group(3))
        if t <= prev_t or t < 55 or t > 190:
            errors.append("drag step at tick %d after %d" % (t, prev_t))
        if 60 <= t <= 99:
            last = (120 + 9 * (t - 60), 380 - 4 * (t - 60))
        if (x, y) != last:
            errors.append("at tick %d the window is at (%d, %d), want %r" % (t, x, y, last))
        prev_t = t
    ziehen = [l for l in wins if l.endswith("t=[Ziehen]")]
    if not ziehen or not re.search(r" x=%d y=%d w=360 h=240 " % last, ziehen[0]):
        errors.append("drag window not at %r: %r" % (last, ziehen))
    vs = [l for l in log_lines(rundir) if l.startswith("wm: vsync=")]
    if not vs or (field(vs[-1], "anim") or 0) < 2:
        errors.append("no open and close animation counted: %r" % vs)
    return errors


HOLD = "wm: hold"
CASES = [
    # With "wmax" the hold also maximises a window of its own after a second:
    # its outer frame then fills the work area, which is the whole screen.
    # The ring-3 window test's window took slot 1 at the bring-up, so the
    # hold's window takes slot 2.
    wm_case.font_case(
        "desk_mauslauf", "gfx wmhold wmax mauslauf=100 noanim nohwcur nofs nomouse",
        wm_case.wm.KLICK + [HOLD, "wm: max win=2 ok=1 wx=0 wy=0 ww=1024 wh=768", "wm: go",
         "re:wm: win nr=2 id=%s z=%s layer=1 hidden=0 deco=1 x=0 y=0 w=%s h=%s focus=1 strut=0 strutedge=0 max=1 "
         "ow=1024 oh=768 t=\\[Maximized\\]" % (N, N, N, N), "kernel: done"], 150,
        anywhere=[
            "re:wminput: x=812  y=511  btn=0  packets=100  moves=100  drops=0  .*  onmouse=100  .*",
            "re:mauslauf: pakete=100  us=[1-9][0-9]*  curdef=%s  curmove=%s  curerr=0  hw=0" % (N, N),
        ],
        absent=["mausflut"]),
    # The flood wins over a run on the same line; at 1000 a second the
    # four-second hold sends thousands.
    wm_case.font_case("desk_mausflut", "gfx wmhold mausflut=1000 mauslauf=50 noanim nohwcur nofs nomouse",
                      wm_case.wm.KLICK + [HOLD, "wm: go", "re:wminput: x=.*", "kernel: done"], 150, absent=["mauslauf:"],
                      after=flood_balanced),
    wm_case.font_case(
        "desk_demos", "gfx wmhold wighalt=5 wmanim wmzieh wmacryl wmblur=6 wmbtint=20 nohwcur nofs nomouse",
        [HOLD, "zieh: angefasst", "blur: vorgefuehrt", "zieh: losgelassen", "kernel: done"], 150,
        anywhere=[
            "re:wm: wins n=%s .*" % N,
            "re:wm: vsync=.*",
            "re:blur: rad=6  tint=20  noise=%s  n=[1-9][0-9]*  cache=.*" % N,
            "re:ziehbild: n=.*",
            "re:gpu: okt=%s  rect=%s  bilder=%s  je=%s  weg=0" % (N, N, N, N),
        ],
        after=demos_done),
]
