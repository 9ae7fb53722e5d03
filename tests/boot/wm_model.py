#!/usr/bin/env python3
"""A model of the window manager's first screen, written from the rules of
window painting with the theme's defaults at UI scale 1: desktop colour,
the terminal window's frame, title area, separator row, plain close box
with its cross, and the client background; the greeting's glyphs come from
FreeType (tests/boot/ftglyph.c) at the grid the kernel reports. With the
ring-3 window test's window ("Klick mich", made last, so it is on top and
holds the focus) the terminal is drawn unfocused and the test window's
face is drawn as the program paints it: its background, the button, and
its three texts in the UI font, whose ink is held against FreeType's."""
import os
import re
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

DESK, FRAME_F, TITLE_F, TEXT_F = 0x1E2A38, 0x4C9AE8, 0x1C4E7E, 0xFFFFFF
FRAME_U, TITLE_U, TEXT_U = 0x3A4654, 0x2C3848, 0x909CA8
CLOSE_FACE, CLOSE_X, TERM_FG, TERM_BG = 0xD04040, 0xFFFFFF, 0xE0E6EC, 0x10141A
BORDER, TITLE, CLOSE, PAD = 2, 22, 14, 10
HERE = os.path.dirname(os.path.abspath(__file__))
# The window test's window: frame corner, client size; its face (client
# coordinates): background, button, and the texts with their pen start
# (x, baseline) and the colour behind them.
KLICK = (420, 330, 260, 150)
K_BG, K_INK, K_BUTTON = 0x101820, 0xE8EEF4, 0x305070
K_BUTTON_AT = (20, 40, 100, 40)
K_TEXTS = [("Fenster aus Ring 3", 10, 22, K_BG), ("Klick mich", 30, 66, K_BUTTON), ("Tasten:", 10, 110, K_BG)]
UI_PX = 15


def rgb(c):
    return np.array([(c >> 16) & 255, (c >> 8) & 255, c & 255], dtype=np.int64)


def picture(ppm):
    data = open(ppm, "rb").read()
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    w, h = int(fields[1]), int(fields[2])
    return np.frombuffer(data[pos + 1:pos + 1 + w * h * 3], dtype=np.uint8).reshape(h, w, 3).astype(np.int64)


def window_geometry(W, H, s=1):
    """The terminal window's place: 24, 40, 560 x 380 at scale 1, pulled in on small screens."""
    x, y, w, h = 24 * s, 40 * s, 560 * s, 380 * s
    if W < w + 2 * x:
        x = 24
        if W < w + 48:
            w = W - 48
    if H < h + 2 * y:
        y = 40
        if H < h + 80:
            h = H - 80
    return x, y, w, h


def window(scr, x, y, w, h, focused, client):
    """Frame, title area, close box and client fill of a decorated window
    whose frame corner is (x, y) and client w x h; the close box's x."""
    frame_c, title_c = (FRAME_F, TITLE_F) if focused else (FRAME_U, TITLE_U)
    ow, oh = w + 2 * BORDER, h + TITLE + BORDER
    scr[y:y + oh, x:x + ow] = rgb(frame_c)
    scr[y + BORDER:y + TITLE - 1, x + BORDER:x + ow - BORDER] = rgb(title_c)
    bx, by = x + ow - BORDER - CLOSE - 3, y + 4
    scr[by:by + CLOSE, bx:bx + CLOSE] = rgb(CLOSE_FACE)
    for i in range(3, CLOSE - 3):
        scr[by + i, bx + i] = rgb(CLOSE_X)
        scr[by + CLOSE - 1 - i, bx + i] = rgb(CLOSE_X)
    scr[y + TITLE:y + TITLE + h, x + BORDER:x + BORDER + w] = rgb(client)
    return bx


def frame(W, H, klick=False):
    """The screen without any text, and the terminal window's geometry."""
    scr = np.zeros((H, W, 3), dtype=np.int64)
    scr[:, :] = rgb(DESK)
    x, y, w, h = window_geometry(W, H)
    bx = window(scr, x, y, w, h, not klick, TERM_BG)
    if klick:
        kx, ky, kw, kh = KLICK
        window(scr, kx, ky, kw, kh, True, K_BG)
        bx0, by0, bw, bh = K_BUTTON_AT
        cx, cy = kx + BORDER, ky + TITLE
        scr[cy + by0:cy + by0 + bh, cx + bx0:cx + bx0 + bw] = rgb(K_BUTTON)
    return scr, (x, y, w, h, bx)


def title_errors(got, x, y, w, focused, what):
    """The title row outside its text is plain (masked by the caller); its
    text holds only shades between the title colour and the text colour,
    and some ink."""
    bx = x + w + 2 * BORDER - BORDER - CLOSE - 3
    band = got[y + BORDER:y + TITLE - 1, x + BORDER + PAD:bx - 4]
    t, f = (rgb(TITLE_F), rgb(TEXT_F)) if focused else (rgb(TITLE_U), rgb(TEXT_U))
    cov = (band - t) * 255 // (f - t)
    spread = cov.max(axis=2) - cov.min(axis=2)
    errors = []
    if (spread > 3).any() or (cov < 0).any():
        errors.append("%s: title row holds colours off the title-to-text line" % what)
    if (cov.min(axis=2) > 128).sum() < 40:
        errors.append("%s: no title text" % what)
    return errors


def text_boxes(font_ui):
    """Per text of the window test: the screen box its glyphs may reach
    (FreeType's boxes at the advances and the kerning pairs of the font's
    kern table, two pixels of slack either way for rounding), FreeType's
    summed coverage of its glyphs, and the first and last column FreeType
    inks."""
    import ftref
    from fontTools.ttLib import TTFont
    tt = TTFont(font_ui)
    cmap = tt.getBestCmap()
    pairs = {}
    if "kern" in tt:
        for sub in tt["kern"].kernTables:
            pairs.update(getattr(sub, "kernTable", {}))
    raw = ftref.glyphs(font_ui, UI_PX, sorted({ord(c) for t, _, _, _ in K_TEXTS for c in t}))
    out = []
    cx, cy = KLICK[0] + BORDER, KLICK[1] + TITLE
    for text, px0, base, behind in K_TEXTS:
        pen, ink, cols, x0, x1, y0, y1 = float(px0), 0, [], 10 ** 6, -1, 10 ** 6, -1
        placed = []
        for i, ch in enumerate(text):
            g = raw[ord(ch)]
            if i:
                pen += pairs.get((cmap[ord(text[i - 1])], cmap[ord(ch)]), 0) * UI_PX / g["upm"]
            left, top = g["left"], g["top"]
            bm = np.array(g["rows"], dtype=np.int64).reshape(g["h"], g["w"])
            if bm.size:
                gx = int(pen) + left
                placed.append((ch, cx + gx, cy + base - top, bm))
                x0, x1 = min(x0, gx), max(x1, gx + bm.shape[1])
                y0, y1 = min(y0, base - top), max(y1, base - top + bm.shape[0])
                ink += bm.sum()
                inked = np.nonzero(bm.max(axis=0) > 64)[0]
                if len(inked):
                    cols += [gx + int(inked[0]), gx + int(inked[-1])]
            pen += g["units"] * UI_PX / g["upm"]
        out.append(dict(text=text, box=(cx + x0 - 2, cy + y0 - 1, cx + x1 + 2, cy + y1 + 1), ink=ink,
                        first=cx + min(cols), last=cx + max(cols), behind=behind, glyphs=placed))
    return out


def text_errors(got, t):
    """A text of the window test against FreeType: every pixel of its box on
    the line from the colour behind it to the ink, the summed coverage
    within 12 % of FreeType's, the inked columns within two pixels."""
    x0, y0, x1, y1 = t["box"]
    band = got[y0:y1, x0:x1]
    b, f = rgb(t["behind"]), rgb(K_INK)
    cov = (band - b) * 255 / (f - b)
    errors = []
    if (cov.max(axis=2) - cov.min(axis=2) > 4).any() or (cov < -1).any() or (cov > 256).any():
        errors.append("text %r holds colours off the line to its ink" % t["text"])
        return errors
    c = cov.mean(axis=2)
    total = c.sum()
    if abs(total - t["ink"]) > 0.12 * t["ink"]:
        errors.append("text %r: ink %d, FreeType %d" % (t["text"], total, t["ink"]))
    inked = np.nonzero(c.max(axis=0) > 64)[0]
    if not len(inked) or abs(x0 + inked[0] - t["first"]) > 2 or abs(x0 + inked[-1] - t["last"]) > 2:
        errors.append("text %r: inked columns %s, FreeType %d..%d" % (
            t["text"], (x0 + inked[0], x0 + inked[-1]) if len(inked) else None, t["first"], t["last"]))
    # Glyph by glyph: the text laid out on one sheet at FreeType's places;
    # each glyph's box on the screen matches the sheet within the fonts'
    # tolerance (as the terminal's cells) at one of the shifts -1, 0, 1,
    # which the pen's rounding may give it.
    sheet = np.zeros((y1 - y0, x1 - x0 + 2))
    for _, gx, gy, bm in t["glyphs"]:
        part = sheet[gy - y0:gy - y0 + bm.shape[0], gx - x0 + 1:gx - x0 + 1 + bm.shape[1]]
        np.maximum(part, bm, out=part)
    for ch, gx, gy, bm in t["glyphs"]:
        h, w = bm.shape
        cell = c[gy - y0:gy - y0 + h, gx - x0:gx - x0 + w]
        best = None
        for dx in (-1, 0, 1):
            model = sheet[gy - y0:gy - y0 + h, gx - x0 + 1 - dx:gx - x0 + 1 - dx + w]
            diff = np.abs(cell - model)
            if best is None or diff.sum() < best[1]:
                best = (diff.max(), diff.sum())
        if best[0] > 80 or best[1] > 0.35 * bm.sum():
            errors.append("text %r, glyph %r at %d,%d: worst %d, difference %d of ink %d" %
                          (t["text"], ch, gx, gy, best[0], best[1], bm.sum()))
    return errors


def ft_glyphs(font, px, text):
    import ftref
    found = ftref.glyphs(font, px, [ord(c) for c in sorted(set(text))])
    return {chr(cp): (g["left"], g["top"], np.array(g["rows"], dtype=np.int64).reshape(g["h"], g["w"]))
            for cp, g in found.items()}


def check(ppm, log, font_mono, greeting, pointer=None, font_ui=None, maybe=()):
    """Error texts: every pixel outside the text equals the model; the
    greeting's cells match FreeType within the fonts' tolerance (no pixel
    off by more than 80 of 255 coverage, a glyph's summed difference below
    35 % of its ink); the title rows outside their text are plain. With
    font_ui the window test's window stands over the terminal. The lines of
    maybe follow the greeting, those the screen shows before blank rows."""
    greeting, maybe = list(greeting), list(maybe)
    got = picture(ppm)
    H, W = got.shape[:2]
    klick = font_ui is not None
    want, (x, y, w, h, bx) = frame(W, H, klick)
    if pointer is not None:
        import pointer_model
        pointer_model.paint(want, pointer[0], pointer[1])
    grid = re.search(r"wm: termgitter win=\d+ x=(\d+) y=(\d+) cellw=(\d+) cellh=(\d+) asc=(\d+) px=(\d+)", log)
    if not grid:
        return ["no termgitter line"]
    gx, gy, cw, ch, asc, px = (int(v) for v in grid.groups())
    rows = re.search(r"wm: term win=\d+  cols=\d+  rows=(\d+)", log)
    if not rows or len(greeting) + len(maybe) > int(rows.group(1)):
        return ["%d text lines for the terminal's rows (%s): the model does not scroll" %
                (len(greeting) + len(maybe), rows and rows.group(1))]
    errors = []
    if (gx, gy) != (x + BORDER, y + TITLE):
        errors.append("grid at %d,%d, model %d,%d" % (gx, gy, x + BORDER, y + TITLE))
    text_mask = np.zeros((H, W), dtype=bool)
    # The title text lies between the left padding and the close box.
    text_mask[y + BORDER:y + TITLE - 1, x + BORDER + PAD:bx - 4] = True
    text_mask[gy:gy + ch * (len(greeting) + len(maybe)), gx:gx + w] = True
    texts = []
    if klick:
        kx, ky, kw, _ = KLICK
        kbx = kx + kw + 2 * BORDER - BORDER - CLOSE - 3
        text_mask[ky + BORDER:ky + TITLE - 1, kx + BORDER + PAD:kbx - 4] = True
        texts = text_boxes(font_ui)
        for t in texts:
            x0, y0, x1, y1 = t["box"]
            text_mask[y0:y1, x0:x1] = True
        if pointer is not None:
            # The pointer over a text box would hide its ink.
            for t in texts:
                x0, y0, x1, y1 = t["box"]
                if x0 - 24 < pointer[0] < x1 and y0 - 24 < pointer[1] < y1:
                    return ["the pointer at %r stands over the text %r" % (pointer, t["text"])]
    bad = np.argwhere((got != want).any(axis=2) & ~text_mask)
    if len(bad):
        yy, xx = bad[0]
        errors.append("%d pixels differ outside the text, first at (%d, %d): screen %s, model %s" %
                      (len(bad), xx, yy, list(got[yy, xx]), list(want[yy, xx])))
    errors += title_errors(got, x, y, w, not klick, "terminal")
    if klick:
        errors += title_errors(got, KLICK[0], KLICK[1], KLICK[2], True, "window test")
        for t in texts:
            errors += text_errors(got, t)
    # Terminal cells against FreeType. Lines that may have come after the
    # last composition (maybe) show as a prefix: the first k of them, the
    # rows of the rest blank.
    glyphs = ft_glyphs(font_mono, px, "".join(greeting + maybe))
    fg, bg = rgb(TERM_FG), rgb(TERM_BG)
    seen = (got[:, :, 1] - bg[1]) * 255 / (fg[1] - bg[1])
    cols = w // cw
    tries = []
    for k in range(len(maybe) + 1):
        lines = greeting + maybe[:k] + [""] * (len(maybe) - k)
        tries.append(cell_errors(seen, glyphs, lines, len(greeting), gx, gy, cw, ch, asc, w, cols))
        if not tries[-1]:
            return errors
    return errors + min(tries, key=len)


def cell_errors(seen, glyphs, lines, fixed, gx, gy, cw, ch, asc, w, cols):
    """The cells of the text lines against FreeType; the rows from fixed on
    are checked in every column, blank cells included."""
    errors = []
    # A glyph may reach past its cell (the dots of a capital umlaut stand in
    # the cell above), so the text is laid out on one sheet of the grid first.
    sheet = np.zeros((ch * len(lines), w))
    for r, line in enumerate(lines):
        for c, chx in enumerate(line):
            if chx == " ":
                continue
            left, top, bm = glyphs[chx]
            for j in range(bm.shape[0]):
                for i in range(bm.shape[1]):
                    mx, my = c * cw + left + i, r * ch + asc - top + j
                    if 0 <= mx < w and 0 <= my < sheet.shape[0]:
                        sheet[my, mx] = max(sheet[my, mx], bm[j, i])
    for r, line in enumerate(lines):
        for c in range(len(line) if r < fixed else cols):
            chx = line[c] if c < len(line) else " "
            cx0, cy0 = gx + c * cw, gy + r * ch
            model = sheet[r * ch:(r + 1) * ch, c * cw:(c + 1) * cw]
            cell = seen[cy0:cy0 + ch, cx0:cx0 + cw]
            diff = np.abs(cell - model)
            ink = model.sum()
            if diff.max() > 80 or (ink and diff.sum() > 0.35 * ink) or (not ink and diff.max() > 1):
                errors.append("cell %d,%d %r: worst %d, difference %d of ink %d" %
                              (c, r, chx, diff.max(), diff.sum(), ink))
    return errors


if __name__ == "__main__":
    import sys
    # usage: wm_model.py SCREEN.ppm SERIAL.log MONO.ttf [--pointer=X,Y] [--klick=UI.ttf] [--maybe=LINE]...
    #        GREETING-LINE...
    rest, at, ui, maybe = sys.argv[4:], None, None, []
    while rest and rest[0].startswith("--"):
        opt, val = rest.pop(0).split("=", 1)
        if opt == "--pointer":
            at = tuple(int(v) for v in val.split(","))
        elif opt == "--klick":
            ui = val
        elif opt == "--maybe":
            maybe.append(val)
    for e in check(sys.argv[1], open(sys.argv[2], "rb").read().decode("utf-8", "replace"), sys.argv[3], rest,
                   at, ui, maybe):
        print(e)
