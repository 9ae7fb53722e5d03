"""Models of what the screen must show, for the boot tests' screendumps.

Each model draws, in plain Python, the picture the kernel should have produced from
the same inputs: the bytes of the serial log (which the text console mirrors),
the font's drawings, and the fixed test pattern. The
drawing rules are the console's own: 8x16 cells, the cursor bar in the two
bottom rows of its cell, line feed scrolling the grid up at the last row."""
import importlib.util
import os
import time

FG = bytes((200, 208, 216))
BG = bytes((0, 0, 0))


class Picture:
    """A w x h picture of RGB bytes."""

    def __init__(self, w, h, data=None):
        self.w, self.h = w, h
        self.px = bytearray(data) if data is not None else bytearray(w * h * 3)

    def at(self, x, y):
        i = (y * self.w + x) * 3
        return tuple(self.px[i:i + 3])

    def put(self, x, y, rgb):
        i = (y * self.w + x) * 3
        self.px[i:i + 3] = bytes(rgb)

    def fill(self, x, y, w, h, rgb):
        w, h = min(w, self.w - x), min(h, self.h - y)
        if w <= 0 or h <= 0:
            return
        row = bytes(rgb) * w
        for yy in range(y, y + h):
            i = (yy * self.w + x) * 3
            self.px[i:i + 3 * w] = row


def read_ppm(path):
    data = open(path, "rb").read()
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos) + 1
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    pos += 1
    assert fields[0] == b"P6" and fields[3] == b"255", fields
    w, h = int(fields[1]), int(fields[2])
    return Picture(w, h, data[pos:pos + w * h * 3])


def font_table():
    """The 95 glyphs of 16 rows from the font's drawings (tools/font_art.txt),
    through the same reader that makes the kernel's table."""
    tools = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
    spec = importlib.util.spec_from_file_location("mkfont", os.path.join(tools, "mkfont.py"))
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    g = mod.glyphs(os.path.join(tools, "font_art.txt"))
    return bytes(b for c in range(0x20, 0x7F) for b in g[c])


class Console:
    def __init__(self, pic, font, scale=1, cursor=True):
        self.p = pic
        self.font = font
        self.sc = scale
        self.cols = pic.w // (8 * scale)
        self.rows = pic.h // (16 * scale)
        self.cx = self.cy = 0
        self.cursor = cursor
        self.glyphs = {}

    def cell(self):
        return self.cx * 8 * self.sc, self.cy * 16 * self.sc

    def glyph(self, ch):
        if ch < 0x20 or ch > 0x7E:
            ch = 0x3F
        if ch not in self.glyphs:
            rows = []
            for r in range(16):
                bits = self.font[(ch - 0x20) * 16 + r]
                line = b"".join((FG if (bits >> (7 - c)) & 1 else BG) * self.sc for c in range(8))
                rows += [line] * self.sc
            self.glyphs[ch] = rows
        x, y = self.cell()
        w = min(8 * self.sc, self.p.w - x)
        for r, line in enumerate(self.glyphs[ch]):
            if y + r >= self.p.h or w <= 0:
                break
            i = ((y + r) * self.p.w + x) * 3
            self.p.px[i:i + 3 * w] = line[:3 * w]

    def mark(self, on):
        if not self.cursor:
            return
        x, y = self.cell()
        self.p.fill(x, y + 14 * self.sc, 8 * self.sc, 2 * self.sc, FG if on else BG)

    def scroll(self):
        l = 16 * self.sc
        g = self.rows * l - l
        row = self.p.w * 3
        if self.p.h <= l or g + l > self.p.h:
            self.p.px[:] = bytes(len(self.p.px))
            self.cx = self.cy = 0
            return
        self.p.px[0:g * row] = self.p.px[l * row:(l + g) * row]
        self.p.px[g * row:] = bytes((self.p.h - g) * row)

    def nl(self):
        self.cx = 0
        if self.cy + 1 < self.rows:
            self.cy += 1
        else:
            self.scroll()
            self.cy = self.rows - 1

    def advance(self):
        if self.cx + 1 < self.cols:
            self.cx += 1
        else:
            self.nl()

    def putc(self, b):
        self.mark(False)
        if b == 10:
            self.nl()
        elif b == 13:
            self.cx = 0
        elif b == 8:
            if self.cx > 0:
                self.cx -= 1
                self.glyph(32)
        elif b == 9:
            for _ in range(8 - self.cx % 8):
                self.glyph(32)
                self.advance()
        else:
            self.glyph(b)
            self.advance()
        self.mark(True)

    def write(self, data):
        for b in data:
            self.putc(b)


def line_points(x0, y0, x1, y1):
    dx, dy = abs(x1 - x0), abs(y1 - y0)
    n = max(dx, dy)
    if n == 0:
        return [(x0, y0)]
    sx = 1 if x1 >= x0 else -1
    sy = 1 if y1 >= y0 else -1
    return [(x0 + sx * ((dx * i + n // 2) // n), y0 + sy * ((dy * i + n // 2) // n)) for i in range(n + 1)]


def compare(got, want, what):
    if (got.w, got.h) != (want.w, want.h):
        return ["%s: screen is %dx%d, model %dx%d" % (what, got.w, got.h, want.w, want.h)]
    if got.px == want.px:
        return []
    diffs = [i // 3 for i in range(0, len(got.px), 3) if got.px[i:i + 3] != want.px[i:i + 3]]
    x, y = diffs[0] % got.w, diffs[0] // got.w
    return ["%s: %d pixels differ, first at (%d, %d): screen %s, model %s" %
            (what, len(diffs), x, y, got.at(x, y), want.at(x, y))]


def from_line(raw, start):
    """The log from the start of the line that begins with start."""
    at = raw.rfind(b"\n" + start.encode())
    if at < 0:
        raise ValueError("no line %r in the log" % start)
    return raw[at + 1:]


def take(session, trigger, device=None):
    """Stops the machine once the trigger line stands complete in the log,
    takes a screendump and lets it run on. Returns the picture and the log as
    it stood (what the console had mirrored), or an error text."""
    if not session.wait_line(trigger):
        return None, None, "no line %r" % trigger
    session.qmp("stop")
    path = os.path.join(session.dir, "screen.ppm")
    if device:
        session.qmp("screendump", filename=path, device=device)
    else:
        session.qmp("screendump", filename=path)
    raw = open(session.log, "rb").read()
    session.qmp("cont")
    if not raw.endswith((trigger + "\n").encode()):
        return None, None, "the kernel went on past %r before the screendump" % trigger
    return read_ppm(path), raw, None


def console(trigger, start, scale=1, cursor=True, device=None):
    """A driver: at the trigger line the screen must show the text console
    after a clear, replaying the log from the line that begins with start
    (the first line printed with the screen echo on). device names the
    display to take when there is more than one."""
    def drive(session):
        got, raw, err = take(session, trigger, device)
        if err:
            return [err]
        want = Picture(got.w, got.h)
        con = Console(want, font_table(), scale, cursor)
        con.mark(True)
        con.write(from_line(raw, start))
        return compare(got, want, "console")
    return drive


def present(src, pw, ph, rotation=0, zoom=0):
    """The panel picture of a drawing buffer under a rotation (clockwise) and
    a zoom mode (0 stretch, 1 keep aspect, 2 unscaled), nearest neighbour in
    16.16 steps, centred with black bars."""
    lw, lh = src.w, src.h
    rw, rh = (lh, lw) if rotation in (90, 270) else (lw, lh)
    dw, dh = pw, ph
    if zoom == 2:
        dw, dh = min(rw, pw), min(rh, ph)
    elif zoom == 1:
        if rw * ph <= pw * rh:
            dw, dh = rw * ph // rh, ph
        else:
            dw, dh = pw, rh * pw // rw
        dw, dh = min(max(dw, 1), pw), min(max(dh, 1), ph)
    ox, oy = (pw - dw) // 2, (ph - dh) // 2
    sx, sy = (rw << 16) // dw, (rh << 16) // dh
    out = Picture(pw, ph)
    for j in range(dh):
        t = (j * sy) >> 16
        for i in range(dw):
            u = min((i * sx) >> 16, rw - 1)
            x, y = {0: (u, t), 90: (t, lh - 1 - u), 180: (lw - 1 - u, lh - 1 - t), 270: (lw - 1 - t, u)}[rotation]
            k = (y * lw + x) * 3
            o = ((oy + j) * pw + ox + i) * 3
            out.px[o:o + 3] = src.px[k:k + 3]
    return out


def pattern(trigger, header, scale=1, rotation=0):
    """A driver: at the trigger line the screen must show the fixed test
    picture (four squares in red, green, blue and white, a yellow line), then
    the console (cursor bar off) from row 14 on, replaying the log from the
    header line; drawn on the turned drawing buffer and presented when a
    rotation is given."""
    def drive(session):
        got, raw, err = take(session, trigger)
        if err:
            return [err]
        turned = rotation in (90, 270)
        want = Picture(got.h, got.w) if turned else Picture(got.w, got.h)
        for i, c in enumerate([(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255)]):
            want.fill(100 * i, 0, 100, 100, c)
        for x, y in line_points(0, 110, 399, 210):
            want.put(x, y, (255, 255, 0))
        con = Console(want, font_table(), scale, cursor=False)
        con.cy = 14
        con.write(from_line(raw, header))
        if rotation:
            want = present(want, got.w, got.h, rotation)
        return compare(got, want, "pattern")
    return drive


def dump(session, name, device=None):
    """A screendump of the running machine into the run's dir."""
    path = os.path.join(session.dir, name)
    session.qmp("screendump", filename=path, **({"device": device} if device else {}))
    return read_ppm(path)


def masked(pic, area):
    """The picture with the rectangle (x, y, w, h) painted black."""
    x0, y0, w, h = area
    out = Picture(pic.w, pic.h, pic.px)
    out.fill(x0, y0, w, h, (0, 0, 0))
    return out


def blank_cycle(session, area, device=None):
    """An idle screen goes dark past the blanking time and stays dark; one
    key that changes nothing on its own (an erase on an empty line) brings
    back the picture from before, but for the rectangle area (x, y, w, h)
    where text may have been printed meanwhile. The idle time counts from
    the last key (from the first tick without one), which a slow boot may
    already have used up: it starts with a key of its own."""
    session.keys("backspace")
    time.sleep(3)
    before = dump(session, "before.ppm", device)
    black = bytes(len(before.px))
    errors = ["the screen was black before blanking"] if before.px == black else []
    end, dark = time.monotonic() + 60, False
    while not dark and time.monotonic() < end:
        time.sleep(1)
        dark = dump(session, "blank.ppm", device).px == black
    if not dark:
        errors.append("the idle screen did not go dark")
    # And it stays dark while the machine goes on printing.
    for _ in range(7):
        if not dark:
            break
        time.sleep(1)
        if dump(session, "blank.ppm", device).px != black:
            errors.append("the blanked screen lit up again without a key")
            break
    session.keys("backspace")
    time.sleep(3)
    return errors + compare(masked(dump(session, "after.ppm", device), area), masked(before, area), "after the key")
