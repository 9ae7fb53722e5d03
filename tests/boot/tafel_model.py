"""The status band, the crash lines and the panic screen as the host draws
them, for the boot tests' screendumps.

Written from the board's rules: the scale k = width // 900 clamped to 2..4,
columns of 394k pixels (3, 2 or 1 of them as they fit), lines of 16k pixels
filling the first column from the top, text starting k pixels right of a
line's left edge with every font pixel a k x k square, a black band ending
in a yellow rule k pixels thick. Colours are the traffic-light set."""
import re

import screen

GREEN = (0x00, 0xFF, 0x66)
RED = (0xFF, 0x40, 0x40)
WHITE = (0xFF, 0xFF, 0xFF)
YELLOW = (0xFF, 0xE0, 0x00)
BLACK = (0, 0, 0)
PANIC_BG = (0x80, 0x00, 0x00)
PANIC_HEAD = (0xFF, 0xDC, 0x50)
LINES = 25


class Geometry:
    def __init__(self, w, h):
        self.w, self.h = w, h
        self.k = min(max(w // 900, 2), 4)
        self.col = min(8 * self.k * 49 + 2 * self.k, w)
        self.cols = 3 if 3 * self.col <= w else 2 if 2 * self.col <= w else 1
        self.per = (self.cols + LINES - 1) // self.cols
        self.full = min(self.cols * self.col, w)
        self.band = 16 * self.k * ((LINES + self.cols - 1) // self.cols) + 2 * self.k

    def x(self, line):
        return min(line // self.per, self.cols - 1) * self.col

    def y(self, line):
        return (line % self.per) * 16 * self.k + self.k


def draw_text(pic, font, x, y, k, text, rgb, limit_x):
    """Glyphs at (x, y) scaled by k, ink only, stopping before a glyph would
    pass limit_x."""
    p = x
    for ch in text.encode("latin-1"):
        if p + 8 * k > limit_x:
            break
        c = ch if 0x20 <= ch <= 0x7E else 0x3F
        for r in range(16):
            bits = font[(c - 0x20) * 16 + r]
            for col in range(8):
                if (bits >> (7 - col)) & 1:
                    pic.fill(p + col * k, y + r * k, k, k, rgb)
        p += 8 * k


def band(geo, font, rows):
    """The band picture (full width x band height) for rows: {line: (text, rgb)}."""
    pic = screen.Picture(geo.full, geo.band)
    pic.fill(0, geo.band - geo.k, geo.full, geo.k, YELLOW)
    for line, (text, rgb) in rows.items():
        x, y = geo.x(line), geo.y(line)
        if y + 16 * geo.k >= geo.h or x >= geo.w:
            continue
        w = geo.col if x + geo.col <= geo.w else geo.w - x
        draw_text(pic, font, x + geo.k, y, geo.k, text, rgb, x + w)
    return pic


def crop(pic, x, y, w, h):
    out = screen.Picture(w, h)
    for j in range(h):
        i = ((y + j) * pic.w + x) * 3
        out.px[j * w * 3:(j + 1) * w * 3] = pic.px[i:i + w * 3]
    return out


def read_cells(pic, font, x, y, k, n, bg):
    """Text read back from n k-scaled cells at (x, y): every pixel other than
    bg is ink, matched against the font; '?' where nothing matches."""
    glyphs = {bytes(font[i * 16:(i + 1) * 16]): chr(0x20 + i) for i in range(95)}
    out = []
    for i in range(n):
        cx = x + 8 * k * i
        if cx + 8 * k > pic.w or y + 16 * k > pic.h:
            break
        rows = bytearray()
        for r in range(16):
            bits = 0
            for c in range(8):
                if pic.at(cx + c * k, y + r * k) != bg:
                    bits |= 0x80 >> c
            rows.append(bits)
        out.append(glyphs.get(bytes(rows), "\x01"))
    return "".join(out).rstrip(" ")


def ink(pic, x, y, w, h, bg):
    for j in range(y, min(y + h, pic.h)):
        for i in range(x, min(x + w, pic.w)):
            if pic.at(i, j) != bg:
                return pic.at(i, j)
    return None


def num(text, label):
    m = re.search(re.escape(label) + r"(-?[0-9A-F]+)", text)
    if m is None:
        raise ValueError("no %r in %r" % (label, text))
    return m.group(1)


def ampel(v):
    return GREEN if v != 0 else RED


def board_colour(line, text, kbd_dev):
    """The colour of a board row (8..24) from what it says; row 14's rule
    reads the USB keyboard's number, which row 11 shows."""
    d = lambda label: int(num(text, label))
    if line == 8:
        return ampel(d(" LOOP "))
    if line == 9:
        return GREEN if d(" ABW ") < 10 else RED
    if line == 10:
        return ampel(d("SCHL "))
    if line == 11:
        return ampel(d(" FUND "))
    if line == 12:
        return ampel(d(" RND "))
    if line == 13:
        pde = int(num(text, " PDE "), 16)
        return GREEN if pde & (1 << 12 | 1 << 3 | 1 << 4) else RED
    if line == 14:
        return ampel(kbd_dev)
    if line == 15:
        return ampel(d("H "))
    if line == 16:
        return RED if d("MAX ") > 5000 else GREEN
    if line == 17:
        return RED if d(" CTL ") & 1 else GREEN
    if line == 18:
        return GREEN if d("D ") != 0 and d(" BER ") != 0 else RED
    if line == 19:
        return None  # the clock: masked
    if line == 20:
        return GREEN if d("EP") == 1 else RED
    if line == 21:
        return ampel(len(re.findall(r"\d+:...B ", text)))
    if line == 22:
        return RED if d("K") == 0 else ampel(d(" L "))
    if line == 23:
        bad = d("WA ") != 0 or d(" R3W ") != 0 or d(" LG ") != 0
        return RED if bad else GREEN
    if line == 24:
        m = re.match(r"24 FB (\d+)x(\d+) T(\d+)x(\d+) ", text)
        return GREEN if m.group(1) == m.group(3) and m.group(2) == m.group(4) else RED
    raise ValueError(line)


def mirror_blocks(lines):
    """Complete mirrored board passes in the log: lists of 17 row texts in
    the pass's order 8..19, 24, 20..23."""
    order = [8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 24, 20, 21, 22, 23]
    blocks, cur = [], []
    for l in lines:
        if not l.startswith("tafel: "):
            continue
        text = l[len("tafel: "):]
        want = order[len(cur)]
        if text.startswith("%d " % want):
            cur.append(text)
            if len(cur) == len(order):
                blocks.append(dict(zip(order, cur)))
                cur = []
        else:
            cur = [text] if text.startswith("8 ") else []
    return blocks
