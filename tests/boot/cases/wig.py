# The GUI-services calls from ring 3: tests/progs/wigt.c is started by the
# desktop once it is up ("wig", "wigapp="). The pixels it uploads into a
# window 1200 pixels wide must stand in a QMP screendump where the model
# below puts them, pixel for pixel. Its glyph images are compared
# with FreeType's unhinted rendering of the same fonts (tests/boot/ftglyph.c)
# and its kerning with the kern tables fontTools reads (ttx -t kern); its
# walk over the file system lists exactly what ofsck lists on the image as
# it was built. The fonts: DejaVu Sans (style 0), DejaVu Sans Mono (style 1)
# and Liberation Sans in the bold font's place (style 3); no icon font.
import importlib.util
import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location("guicalls_cases", os.path.join(HERE, "guicalls.py"))
guicalls = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(guicalls)
BOOT = os.path.join(HERE, "..")
sys.path.insert(0, BOOT)
import ftref  # noqa: E402

BUILD = os.environ.get("VESK_BUILD_DIR") or os.path.join(HERE, "..", "..", "..", "build")
_DV = "/usr/share/fonts/truetype/dejavu/"
_LIB = "/usr/share/fonts/truetype/liberation/"
STYLES = {0: _DV + "DejaVuSans.ttf", 1: _DV + "DejaVuSansMono.ttf", 3: _LIB + "LiberationSans-Regular.ttf"}
DISK = {"root.img": "python3 %s \"$1\" --init wigt --put %s=/lib/sans.ttf --put %s=/lib/mono.ttf "
                    "--put %s=/lib/bold.ttf && cp \"$1\" orig.img"
                    % (os.path.join(BOOT, "progdisk.py"), STYLES[0], STYLES[1], STYLES[3])}
ATA = ["-drive", "file={dir}/root.img,format=raw,if=ide,index=0"]
# Wider than 1024 pixels, so a window's row crosses the upload's pieces on screen.
VGA = ["-vga", "none", "-device", "VGA,edid=on,xres=1280,yres=800"]
# FreeType and the kernel rasterise independently: no pixel off by more than
# 80 of 255, a glyph's summed difference below 35 % of its ink.
PIXEL_TOLERANCE, INK_SHARE = 80, 0.35


def build_dir():
    for d in (os.environ.get("VESK_BUILD_DIR"), os.path.join(HERE, "..", "..", "..", "build")):
        if d and os.path.exists(os.path.join(d, "ofsck")):
            return d
    return BUILD


def freetype(font, px, cps, workdir):
    return ftref.glyphs(font, px, cps, exe=os.path.join(workdir, "ftglyph"))


def by_pen(left, top, w, h, value):
    """Coverage keyed by (column from the pen, row above the baseline)."""
    return {(left + x, top - y): value(x, y) for y in range(h) for x in range(w)}


GLYPH = re.compile(r"wigt: glyph s=(\d+) px=(\d+) cp=(\d+) n=(-?\d+)(?: w=(\d+) h=(\d+) left=(-?\d+) top=(-?\d+) "
                   r"adv=(-?\d+) bytes=(\d+) px:([0-9a-f]*))?$")


def glyph_errors(lines, workdir):
    errors, seen = [], 0
    wanted = {}
    for l in lines:
        m = GLYPH.match(l)
        if m:
            wanted.setdefault((int(m.group(1)), int(m.group(2))), []).append(m)
    for (style, px), ms in sorted(wanted.items()):
        ft = freetype(STYLES[style], px, [int(m.group(3)) for m in ms], workdir)
        for m in ms:
            seen += 1
            cp, n = int(m.group(3)), int(m.group(4))
            f = ft[cp]
            name = "glyph s=%d px=%d cp=%d" % (style, px, cp)
            if m.group(5) is None:
                errors.append("%s: refused (%d)" % (name, n))
                continue
            w, h, left, top, adv, nbytes = (int(m.group(i)) for i in range(5, 11))
            cov = bytes.fromhex(m.group(11))
            if nbytes != w * h or len(cov) != w * h or n != 48 + w * h:
                errors.append("%s: %d bytes for %dx%d, call said %d" % (name, len(cov), w, h, n))
                continue
            want_adv = (f["units"] * ((px * 65536) // f["upm"])) >> 10
            if adv != want_adv:
                errors.append("%s: advance %d, FreeType's hmtx gives %d" % (name, adv, want_adv))
            if (w == 0) != (f["w"] == 0):
                errors.append("%s: %dx%d, FreeType %dx%d" % (name, w, h, f["w"], f["h"]))
                continue
            if abs(left - f["left"]) > 1 or abs(top - f["top"]) > 1:
                errors.append("%s: bearings %d,%d, FreeType %d,%d" % (name, left, top, f["left"], f["top"]))
            ours = by_pen(left, top, w, h, lambda x, y: cov[y * w + x])
            theirs = by_pen(f["left"], f["top"], f["w"], f["h"], lambda x, y: f["rows"][y][x])
            diff = [abs(ours.get(k, 0) - theirs.get(k, 0)) for k in set(ours) | set(theirs)]
            ink = sum(theirs.values())
            if diff and (max(diff) > PIXEL_TOLERANCE or sum(diff) >= INK_SHARE * max(ink, 1)):
                errors.append("%s: off by at most %d, %d in all against FreeType's ink %d"
                              % (name, max(diff), sum(diff), ink))
    if seen != 36:
        errors.append("%d glyph lines, expected 36" % seen)
    return errors


def kern_model(font, workdir):
    out = os.path.join(workdir, os.path.basename(font) + ".ttx")
    subprocess.run(["/usr/bin/python3", "-m", "fontTools.ttx", "-q", "-t", "kern", "-t", "cmap", "-t", "head",
                    "-o", out, font], check=True)
    root = ET.parse(out).getroot()
    upm = int(root.find("head/unitsPerEm").get("value"))
    cmap = {}
    for sub in root.find("cmap"):
        if sub.get("platformID") == "3" and sub.get("platEncID") in ("1", "10"):
            for m in sub.findall("map"):
                cmap.setdefault(int(m.get("code"), 16), m.get("name"))
    pairs = {}
    first = root.find("kern/kernsubtable")
    if first is not None:
        for p in first.findall("pair"):
            pairs[(p.get("l"), p.get("r"))] = int(p.get("v"))
    return upm, cmap, pairs


KERN = re.compile(r"wigt: kern s=(\d+) px=(\d+) (.*)$")


def kern_errors(lines, workdir):
    errors, rows, nonzero = [], 0, 0
    models = {}
    for l in lines:
        m = KERN.match(l)
        if not m:
            continue
        rows += 1
        style, px = int(m.group(1)), int(m.group(2))
        if style not in models:
            models[style] = kern_model(STYLES[style], workdir)
        upm, cmap, pairs = models[style]
        for item in m.group(3).split(" "):
            pair, got = item[:2], int(item[3:])
            v = pairs.get((cmap.get(ord(pair[0])), cmap.get(ord(pair[1]))))
            want = 0 if v is None else (v * ((px * 65536) // upm)) >> 10
            nonzero += want != 0
            if got != want:
                errors.append("kern s=%d px=%d %s: %d, the kern table gives %d" % (style, px, pair, got, want))
    if rows != 4 or nonzero < 20:
        errors.append("%d kern lines with %d kerned pairs" % (rows, nonzero))
    return errors


SCAN = re.compile(r"wigt: scan dir=(\d+) ino=(\d+) type=(\d+) name=(.*)$")


def scan_errors(lines, workdir):
    ofsck = os.path.join(build_dir(), "ofsck")
    img = os.path.join(workdir, "orig.img")
    root_line = [l for l in lines if l.startswith("wigt: index ")]
    m = re.search(r" 6=(\d+)", root_line[0]) if root_line else None
    if not m:
        return ["no index line with the root inode"]
    want = set()

    def walk(path, ino):
        out = subprocess.run([ofsck, img, "--ls", path], capture_output=True, text=True, check=True).stdout
        for l in out.split("\n"):
            if not l:
                continue
            name, child, kind = l.rsplit(" ", 2)
            if name in (".", ".."):
                continue
            want.add((ino, int(child), int(kind), name.encode()[:24].decode(errors="replace")))
            if kind == "2":
                walk(path.rstrip("/") + "/" + name, int(child))
    walk("/", int(m.group(1)))
    got = [(int(a), int(b), int(c), d) for a, b, c, d in (SCAN.match(l).groups() for l in lines if SCAN.match(l))]
    errors = []
    if len(got) != len(set(got)):
        errors.append("the walk reported an entry twice")
    total = [l for l in lines if l.startswith("wigt: scan total=")]
    if not total or total[0] != "wigt: scan total=%d" % len(got):
        errors.append("scan total %r for %d lines" % (total, len(got)))
    for e in sorted(want - set(got))[:5]:
        errors.append("ofsck lists %r, the walk does not" % (e,))
    for e in sorted(set(got) - want)[:5]:
        errors.append("the walk lists %r, ofsck does not" % (e,))
    if len(want) < 20:
        errors.append("ofsck lists only %d entries" % len(want))
    return errors


# ---- uploads into a window ----

SRC_W = 1250
# The window's outer corner (0, 300): the client area 2 px in from the border
# and below the 22 px title bar, 1200x100.
UP_X, UP_Y, UP_W, UP_H = 2, 322, 1200, 100


def pix(x, y):
    v = (x & 0xFF) << 16 | ((((x >> 8) << 6) ^ (y & 0x3F)) & 0xFF) << 8 | ((x * 3 + y * 7) & 0xFF)
    return (v >> 16 & 0xFF, v >> 8 & 0xFF, v & 0xFF)


def upload_model():
    """Client pixel -> colour, from what wigt.c uploads, in its order."""
    m = {}
    for cy in range(UP_H):
        for cx in range(UP_W):
            m[cx, cy] = (0x10, 0x18, 0x20)
    for cy in range(40):
        for cx in range(1200):
            m[cx, cy] = pix(cx, cy)
    for j in range(20):
        for i in range(100):
            m[1100 + i, 50 + j] = pix(10 + i, j)
    for i in range(32 * 20):
        v = 0xA00000 | i
        m[i % 32, 80 + i // 32] = (v >> 16 & 0xFF, v >> 8 & 0xFF, v & 0xFF)
    for k in range(8):
        for j in range(16):
            for i in range(64):
                m[100 + 64 * k + i, 50 + j] = pix(64 * k + i, 40 + j)
    return m


def found_at(pic):
    """Where the upload's first row stands instead, for the failure message."""
    first = [pix(x, 0) for x in range(8)]
    for y in range(pic.h):
        for x in range(pic.w - 8):
            if pic.at(x, y) == first[0] and [pic.at(x + i, y) for i in range(8)] == first:
                return " (its first row stands at %d,%d)" % (x, y)
    return " (its first row is nowhere on the screen)"


def drive(session):
    if not session.wait_line("wigt: upload bereit", 120):
        return ["no 'wigt: upload bereit'"]
    errors = []
    try:
        pic = guicalls.still_dump(session, "upload")
    except RuntimeError as e:
        return [str(e)]
    bad = []
    for (cx, cy), want in sorted(upload_model().items(), key=lambda kv: (kv[0][1], kv[0][0])):
        got = pic.at(UP_X + cx, UP_Y + cy)
        if got != want:
            bad.append((cx, cy, got, want))
    if bad:
        errors.append("uploaded window: %d pixels differ, first %r%s" % (len(bad), bad[:3], found_at(pic)))
    session.keys("ret")
    return errors


def compare(workdir):
    log = os.path.join(workdir, "serial.log")
    lines = open(log, "rb").read().decode("utf-8", errors="replace").split("\n")
    return glyph_errors(lines, workdir) + kern_errors(lines, workdir) + scan_errors(lines, workdir)


WIGT = [
    "wig: selftest 7 / 7",
    "wigt: start",
    "wigt: screen 0=1280 1=800 5=0 6=1 7=-22",
    "wigt: shape 1=0", "wigt: shape 0=0", "wigt: shape 2=-22", "wigt: blit unknown handle=-9",
    "wigt: upload window=1", "wigt: upload background=0",
    # Pixels written: the wide rows whole, the clipped one cut to the
    # window's width, the stride-0 tile cut to its height, 8 pieces of 1024.
    "wigt: upload wide=48000", "wigt: upload clipped=2000", "wigt: upload stride 0=640",
    "wigt: upload pieces=8192", "wigt: upload unmapped source=0", "wigt: upload past the right edge=0",
    "wigt: upload below the window=0", "wigt: upload width 0=0", "wigt: upload without draw right=-13",
    "wigt: upload compose=0", "wigt: upload bereit", "wigt: upload destroy=0",
    "wigt: glyph size 0=-22", "wigt: glyph size 129=-22", "wigt: glyph style 4=-22",
    "wigt: glyph style 2 without icon font=-22", "wigt: glyph capacity 47=-22",
    "wigt: glyph larger than a buffer=-22", "wigt: glyph unmapped=-22", "wigt: glyph into program text=-22",
    "wigt: glyph exact=1", "wigt: glyph one short=-22", "wigt: glyph at page end=1",
    "wigt: kern style 5=0", "wigt: kern style 2 without icon font=0",
    # The clipboard holds 4096 bytes and refuses 4097 with ERANGE, keeping them.
    "wigt: clip set 4096=4096", "wigt: clip len=4096", "wigt: clip get 4096=4096", "wigt: clip same=1",
    "wigt: clip set 4097=-34", "wigt: clip len after 4097=4096", "wigt: clip set unmapped=0",
    "wigt: clip set reaching past the window=0", "wigt: clip len kept=4096",
    "wigt: clip get into program text=0", "wigt: clip get unmapped=0",
    "wigt: clip set 100=100", "wigt: clip get 10=10", "wigt: clip len 100=100", "wigt: clip get 0=0",
    "wigt: clip set 0=0", "wigt: clip len 0=0", "wigt: clip get empty=0",
    "re:wigt: index 4=127 5=64 6=[0-9]+ 7=-22",
    "re:wigt: scan total=[0-9]+",
    "wigt: scan none wanted=0", "wigt: scan cursor unmapped=-14", "wigt: scan records unmapped=-14",
    "wigt: scan records in program text=-14",
    # Creates, a size change and an unlink, in order; the freed file ends at size 0.
    "wigt: changes k1:eins k3:100 k1:zwei k2:eins k3:0",
    "wigt: changes none wanted=0", "wigt: changes into program text=-14", "wigt: changes unmapped=-14",
    "wigt: changes past the newest=0",
    # A user sees neither the entry in /geheim (mode 0700) in the walk nor
    # its creation in the change records: the record comes back blank.
    "wigt: root sees verborgen=1", "wigt: user sees verborgen=0", "wigt: user misses=1",
    "wigt: user change records=2", "wigt: user change hidden=1", "wigt: user change shown=10",
    "wigt: user exit=0", "wigt: done", "wig: test exit=0",
    "kernel: done",
]

CASES = [
    dict(name="wig_ring3", cmdline="vesk gfx wm wig noanim nohwcur nofs nomouse wigapp=/bin/init",
         qemu=VGA + ATA, files=DISK, expect=WIGT, after=compare, status=21, timeout=180,
         driver=drive,
         absent=["KERNEL PANIC", "wig: test still running"]),
]
