#!/usr/bin/env python3
"""A model of the window manager's first screen, written from the rules of
window painting with the theme's defaults at UI scale 1: desktop colour,
the focused terminal window's frame, title area, separator row, plain close
box with its cross, and the client background; the greeting's glyphs come
from FreeType (tests/boot/ftglyph.c) at the grid the kernel reports."""
import os
import re
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

DESK, FRAME_F, TITLE_F, TEXT_F = 0x1E2A38, 0x4C9AE8, 0x1C4E7E, 0xFFFFFF
CLOSE_FACE, CLOSE_X, TERM_FG, TERM_BG = 0xD04040, 0xFFFFFF, 0xE0E6EC, 0x10141A
BORDER, TITLE, CLOSE, PAD = 2, 22, 14, 10
HERE = os.path.dirname(os.path.abspath(__file__))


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


def frame(W, H):
    """The screen without any text, and the window's geometry."""
    scr = np.zeros((H, W, 3), dtype=np.int64)
    scr[:, :] = rgb(DESK)
    x, y, w, h = window_geometry(W, H)
    ow, oh = w + 2 * BORDER, h + TITLE + BORDER
    scr[y:y + oh, x:x + ow] = rgb(FRAME_F)
    scr[y + BORDER:y + TITLE - 1, x + BORDER:x + ow - BORDER] = rgb(TITLE_F)
    bx, by = x + ow - BORDER - CLOSE - 3, y + 4
    scr[by:by + CLOSE, bx:bx + CLOSE] = rgb(CLOSE_FACE)
    for i in range(3, CLOSE - 3):
        scr[by + i, bx + i] = rgb(CLOSE_X)
        scr[by + CLOSE - 1 - i, bx + i] = rgb(CLOSE_X)
    scr[y + TITLE:y + TITLE + h, x + BORDER:x + BORDER + w] = rgb(TERM_BG)
    return scr, (x, y, w, h, bx)


def ft_glyphs(font, px, text):
    import ftref
    found = ftref.glyphs(font, px, [ord(c) for c in sorted(set(text))])
    return {chr(cp): (g["left"], g["top"], np.array(g["rows"], dtype=np.int64).reshape(g["h"], g["w"]))
            for cp, g in found.items()}


def check(ppm, log, font_mono, greeting, pointer=None):
    """Error texts: every pixel outside the text equals the model; the
    greeting's cells match FreeType within the fonts' tolerance (no pixel
    off by more than 80 of 255 coverage, a glyph's summed difference below
    35 % of its ink); the title row outside its text is plain."""
    got = picture(ppm)
    H, W = got.shape[:2]
    want, (x, y, w, h, bx) = frame(W, H)
    if pointer is not None:
        import pointer_model
        pointer_model.paint(want, pointer[0], pointer[1])
    grid = re.search(r"wm: termgitter win=\d+ x=(\d+) y=(\d+) cellw=(\d+) cellh=(\d+) asc=(\d+) px=(\d+)", log)
    if not grid:
        return ["no termgitter line"]
    gx, gy, cw, ch, asc, px = (int(v) for v in grid.groups())
    errors = []
    if (gx, gy) != (x + BORDER, y + TITLE):
        errors.append("grid at %d,%d, model %d,%d" % (gx, gy, x + BORDER, y + TITLE))
    text_mask = np.zeros((H, W), dtype=bool)
    # The title text lies between the left padding and the close box.
    text_mask[y + BORDER:y + TITLE - 1, x + BORDER + PAD:bx - 4] = True
    text_mask[gy:gy + ch * len(greeting), gx:gx + w] = True
    bad = np.argwhere((got != want).any(axis=2) & ~text_mask)
    if len(bad):
        yy, xx = bad[0]
        errors.append("%d pixels differ outside the text, first at (%d, %d): screen %s, model %s" %
                      (len(bad), xx, yy, list(got[yy, xx]), list(want[yy, xx])))
    # Title text: only shades between the title colour and white, and some ink.
    band = got[y + BORDER:y + TITLE - 1, x + BORDER + PAD:bx - 4]
    t, f = rgb(TITLE_F), rgb(TEXT_F)
    cov = (band - t) * 255 // (f - t)
    spread = cov.max(axis=2) - cov.min(axis=2)
    if (spread > 3).any() or (cov < 0).any():
        errors.append("title row holds colours off the title-to-text line")
    if (cov.min(axis=2) > 128).sum() < 40:
        errors.append("no title text")
    # Terminal cells against FreeType.
    glyphs = ft_glyphs(font_mono, px, "".join(greeting))
    fg, bg = rgb(TERM_FG), rgb(TERM_BG)
    seen = (got[:, :, 1] - bg[1]) * 255 / (fg[1] - bg[1])
    # A glyph may reach past its cell (the dots of a capital umlaut stand in
    # the cell above), so the text is laid out on one sheet of the grid first.
    sheet = np.zeros((ch * len(greeting), w))
    for r, line in enumerate(greeting):
        for c, chx in enumerate(line):
            if chx == " ":
                continue
            left, top, bm = glyphs[chx]
            for j in range(bm.shape[0]):
                for i in range(bm.shape[1]):
                    mx, my = c * cw + left + i, r * ch + asc - top + j
                    if 0 <= mx < w and 0 <= my < sheet.shape[0]:
                        sheet[my, mx] = max(sheet[my, mx], bm[j, i])
    for r, line in enumerate(greeting):
        for c, chx in enumerate(line):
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
    # usage: wm_model.py SCREEN.ppm SERIAL.log MONO.ttf [--pointer=X,Y] GREETING-LINE...
    rest, at = sys.argv[4:], None
    if rest and rest[0].startswith("--pointer="):
        at = tuple(int(v) for v in rest.pop(0).split("=")[1].split(","))
    for e in check(sys.argv[1], open(sys.argv[2], "rb").read().decode("utf-8", "replace"), sys.argv[3], rest,
                   at):
        print(e)
