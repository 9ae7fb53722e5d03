"""Models of what the screen must show, for the boot tests' screendumps.

Each model draws, in plain Python, the picture the kernel should have produced from
the same inputs: the bytes of the serial log (which the text console mirrors),
the font table read out of the kernel image, and the fixed test pattern. The
drawing rules are the console's own: 8x16 cells, the cursor bar in the two
bottom rows of its cell, line feed scrolling the grid up at the last row."""
import os
import struct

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


def kernel_font(image):
    """The 95 glyphs of 16 rows, read through the symbol table of
    kernel64.elf (beside the image) from the section that holds them."""
    elf = open(os.path.join(os.path.dirname(os.path.abspath(image)), "kernel64.elf"), "rb").read()
    shoff, = struct.unpack_from("<Q", elf, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", elf, 0x3A)
    secs = [struct.unpack_from("<IIQQQQIIQQ", elf, shoff + i * shentsize) for i in range(shnum)]
    for name, typ, flags, addr, off, size, link, info, align, entsize in secs:
        if typ != 2:  # SHT_SYMTAB
            continue
        strtab = secs[link]
        for k in range(size // 24):
            st_name, st_info, st_other, st_shndx, st_value, st_size = struct.unpack_from("<IBBHQQ", elf, off + 24 * k)
            s0 = strtab[4] + st_name
            if elf[s0:elf.index(b"\0", s0)] != b"vesk_bitmap_font":
                continue
            sec = secs[st_shndx]
            where = sec[4] + st_value - sec[3]
            return elf[where:where + st_size]
    raise ValueError("no font in the image")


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


def console(start, scale=1, cursor=True):
    """The text console after a clear, replaying the log from the line that
    begins with start (the first line printed with the screen echo on)."""
    def check(shot, raw, image):
        got = read_ppm(shot)
        want = Picture(got.w, got.h)
        con = Console(want, kernel_font(image), scale, cursor)
        con.mark(True)
        con.write(from_line(raw, start))
        return compare(got, want, "console")
    return check


def pattern(header, scale=1):
    """The fixed test picture: four squares in red, green, blue and white, a
    yellow line, then the console (cursor bar off) from row 14 on, replaying
    the log from the header line."""
    def check(shot, raw, image):
        got = read_ppm(shot)
        want = Picture(got.w, got.h)
        for i, c in enumerate([(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255)]):
            want.fill(100 * i, 0, 100, 100, c)
        for x, y in line_points(0, 110, 399, 210):
            want.put(x, y, (255, 255, 0))
        con = Console(want, kernel_font(image), scale, cursor=False)
        con.cy = 14
        con.write(from_line(raw, header))
        return compare(got, want, "pattern")
    return check
