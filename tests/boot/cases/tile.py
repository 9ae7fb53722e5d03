# The tiling stage at the desktop's start: capacity, self-test, the binding
# file from the root disk (with and without one), the fuzz run; and the
# four-window demonstration, whose window rectangles in the log and in a
# screendump must equal the share arithmetic of an independent model.
import importlib.util
import os

import screen

HERE = os.path.dirname(os.path.abspath(__file__))
_PROGDISK = os.path.join(HERE, "..", "progdisk.py")
_SPEC = importlib.util.spec_from_file_location(
    "tile_model", os.path.join(HERE, "..", "..", "host", "tile", "tile_model.py"))
tile_model = importlib.util.module_from_spec(_SPEC)
_SPEC.loader.exec_module(tile_model)

_DV = "/usr/share/fonts/truetype/dejavu/"
_FONTS = "--put %sDejaVuSansMono.ttf=/lib/mono.ttf --put %sDejaVuSans.ttf=/lib/sans.ttf" % (_DV, _DV)
ATA = ["-drive", "file={dir}/root.img,format=raw,if=ide,index=0"]
VGA = ["-vga", "none", "-device", "VGA,edid=on,xres=1024,yres=768"]
N = "[0-9]+"
W, H = 1024, 768
BORDER, TITLE = 2, 22

# Nine lines of which seven bind: a comment, a blank and a word that is no
# action do not.
CONF = ("# tiling for the boot test\\n\\n"
        "bind mod+h focus-left\\n"
        "bind mod+l focus-right\\r\\n"
        "  bind\\tmod+shift+h move-left\\n"
        "bind mod+q nothing\\n"
        "bind mod+return float\\n"
        "bind mod+t tiling-toggle\\n"
        "bind f12 saywins\\n"
        "bind Mod+x close")
CONF_BINDS = 7
DISK = {"root.img": "python3 %s \"$1\" %s" % (_PROGDISK, _FONTS)}
CONF_DISK = {"root.img": "printf '%s' > tiling.conf && python3 %s \"$1\" %s --put tiling.conf=/users/vesk/config/"
                         "tiling.conf" % (CONF, _PROGDISK, _FONTS)}
BIG_DISK = {"root.img": "head -c 4001 /dev/zero | tr '\\0' '#' > tiling.conf && python3 %s \"$1\" %s "
                        "--put tiling.conf=/users/vesk/config/tiling.conf" % (_PROGDISK, _FONTS)}

STAGE = ["tile: 1024x768  nodes=96  maxleaf=48", "tile: selftest 25/25  failed=0x0"]
BENCH = "re:tile: bench relay2=%s ns  relay8=%s ns  relay32=%s ns  check32=%s ns" % (N, N, N, N)
FUZZ = "re:tile: fuzz ops=10000  violations=0  peak=%s  checks=10000" % N
TITLES = ["Eins", "Zwei", "Drei", "Vier"]
COLOURS = {"Eins": (0xc0, 0x30, 0x30), "Zwei": (0x30, 0xb0, 0x50), "Drei": (0x30, 0x60, 0xe0),
           "Vier": (0xe0, 0xc0, 0x30)}
# The terminal window takes slot 0; the four windows follow in order.
SLOT = {t: i + 1 for i, t in enumerate(TITLES)}
HALF = tile_model.WHOLE // 2


def leaf(title):
    return "L %d %d" % (SLOT[title], HALF)


def tree(mode):
    """The demonstration's tree as the model's text: two columns (Eins over
    Vier, Zwei over Drei), the same turned a quarter, or four tabs."""
    if mode == "tabs":
        return ["B 1 0 %d 4" % tile_model.WHOLE] + [leaf(t) for t in TITLES]
    if mode == "rot":
        return ["B 0 1 %d 2" % tile_model.WHOLE, "B 0 0 %d 2" % HALF, leaf("Vier"), leaf("Eins"),
                "B 0 0 %d 2" % HALF, leaf("Drei"), leaf("Zwei")]
    return ["B 0 0 %d 2" % tile_model.WHOLE, "B 0 1 %d 2" % HALF, leaf("Eins"), leaf("Vier"),
            "B 0 1 %d 2" % HALF, leaf("Zwei"), leaf("Drei")]


def model_rects(mode):
    root, _ = tile_model.parse(tree(mode), 0)
    out = []
    tile_model.lay(root, 0, 0, W, H, out)
    return {slot: (x, y, w, h) for slot, x, y, w, h in out}


def expected_lines(mode):
    rects = model_rects(mode)
    return ["tile: win=%d %d,%d %dx%d" % ((SLOT[t],) + rects[SLOT[t]]) for t in TITLES]


def check_shot(mode):
    def drive(session):
        pic, raw, err = screen.take(session, "wm: halt sek=5")
        if err:
            return [err]
        errors = []
        rects = model_rects(mode)
        shown = ["Vier"] if mode == "tabs" else TITLES
        for t in shown:
            x, y, w, h = rects[SLOT[t]]
            # The client area, kept clear of the frame and of shadows.
            x0, y0, x1, y1 = x + BORDER + 24, y + TITLE + 24, x + w - BORDER - 24, y + h - BORDER - 24
            bad = 0
            for py in range(y0, y1, 17):
                for px in range(x0, x1, 19):
                    if pic.at(px, py) != COLOURS[t]:
                        bad += 1
            if bad:
                errors.append("%s: %d sampled pixels of %r are not %r (one is %r)" % (
                    t, bad, (x0, y0, x1, y1), COLOURS[t], pic.at(x0, y0)))
            # The frame's top edge lies on the leaf's: above it another
            # window or the bar, inside it not this window's colour.
            if pic.at(x + w // 2, y + 1) == COLOURS[t]:
                errors.append("%s: title bar at %d,%d has the client colour" % (t, x + w // 2, y + 1))
        if mode == "tabs":
            # One row of four cells, the last (Vier, shown) marked.
            for i in range(4):
                want = (0x1c, 0x4e, 0x7e) if i == 3 else (0x2c, 0x38, 0x48)
                got = pic.at(i * 256 + 200, 2)
                if got != want:
                    errors.append("tab cell %d at %d,2 is %r, not %r" % (i, i * 256 + 200, got, want))
                sep = pic.at(i * 256 + 255, 10)
                if sep != (0x3a, 0x46, 0x54):
                    errors.append("tab cell %d has no separator at x=%d (%r)" % (i, i * 256 + 255, sep))
        return errors
    return drive


def shot_case(name, words, mode, hidden):
    return {
        "name": name,
        "cmdline": "gfx wmhold noanim nohwcur nofs nomouse " + words,
        "qemu": VGA + ATA,
        "files": DISK,
        "expect": STAGE + ["tile: binds=0"] + expected_lines(mode) + [
            "tile: tabs=%d  hidden=%d" % (1 if mode == "tabs" else 0, hidden),
            "re:tile: dirty split=%s  close=%s  screen=786432" % (N, N),
            "wm: hold", "kernel: done"],
        "absent": ["panic"],
        "driver": check_shot(mode),
        "status": 21,
        "timeout": 150,
    }


CASES = [
    {
        "name": "tile_stage",
        "cmdline": "gfx wmhold noanim nohwcur nofs nomouse tilefuzz",
        "qemu": VGA + ATA,
        "files": DISK,
        "expect": STAGE + [BENCH, FUZZ, "tile: binds=0", "wm: hold", "kernel: done"],
        "absent": ["panic", "tile: win="],
        "status": 21,
        "timeout": 150,
    },
    {
        "name": "tile_conf",
        "cmdline": "gfx wmhold noanim nohwcur nofs nomouse",
        "qemu": VGA + ATA,
        "files": CONF_DISK,
        "expect": STAGE + [BENCH, "tile: binds=%d" % CONF_BINDS, "wm: hold", "kernel: done"],
        "absent": ["panic", "tile: fuzz"],
        "status": 21,
        "timeout": 150,
    },
    {
        "name": "tile_conf_too_big",
        "cmdline": "gfx wmhold noanim nohwcur nofs nomouse",
        "qemu": VGA + ATA,
        "files": BIG_DISK,
        "expect": STAGE + ["tile: binds=0", "kernel: done"],
        "status": 21,
        "timeout": 150,
    },
    shot_case("tile_shot", "tileshot", "split", 0),
    shot_case("tile_shot_tabs", "tileshot tiletabs", "tabs", 3),
    shot_case("tile_shot_rot", "tileshot tilerot", "rot", 0),
]


def hot_keys(session):
    """Chords pressed on QEMU's keyboard during the hold run the actions the
    binding file bound; the file's table, not the defaults, is in force."""
    import time
    if not session.wait_line("wm: hold"):
        return ["no 'wm: hold'"]
    for combo in ("f12", "alt-t", "alt-h", "alt-z"):
        session.keys(combo)
        time.sleep(0.05)
    end = time.time() + 20
    want = "wm: hot c=122 mod=1 act=0"
    while want not in session.lines():
        if time.time() > end:
            return ["no %r: %r" % (want, [l for l in session.lines() if l.startswith("wm: hot")])]
        time.sleep(0.1)
    return []


CASES.append({
    "name": "tile_hotkeys",
    "cmdline": "gfx wmhold noanim nohwcur nofs nomouse tile",
    "qemu": VGA + ATA,
    "files": CONF_DISK,
    "expect": STAGE + ["tile: binds=%d" % CONF_BINDS, "wm: hold",
                       "wm: hot c=140 mod=0 act=33", "re:wm: work x=0 y=0 w=1024 h=768 .*", "wm: hot getan=1",
                       "wm: hot c=116 mod=1 act=29", "wm: hot getan=1",
                       "wm: hot c=104 mod=1 act=1", "wm: hot getan=0",
                       "wm: hot c=122 mod=1 act=0", "wm: hot getan=0", "wm: go", "kernel: done"],
    "driver": hot_keys,
    "status": 21,
    "timeout": 150,
})
