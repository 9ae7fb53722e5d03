#!/usr/bin/env python3
"""An independent model of a composed desktop: desktop colour, window
shadows (corner masks and edge ramps), rounded frames, title bars with the
plain close box, client images cut inside the rounded bottom corners,
translucent undecorated windows as glass and opaque ones with rounded
anti-aliased edges, painted bottom to top.

usage: compose_model.py [scale=S] [rings] W H RADIUS SF NF SU NU  then per window
       x,y,w,h,decorated,focused,opacity,seed
With "rings" the shadows are concentric rounded one-pixel rings. At UI
scale S border, title height and close box grow S times; the close box's
place and its cross's inset stay in plain pixels.
Prints H lines of W pixels as 8 hex digits each."""
import sys

DESK, FRAME, FRAME_F, BAR, BAR_F, BACK = 0x1E2A38, 0x3A4654, 0x4C9AE8, 0x2C3848, 0x1C4E7E, 0x10141A
BORDER, TITLE = 2, 22
CLOSE, CLOSE_FACE, CLOSE_X = 14, 0xD04040, 0xFFFFFF


def skip(r, row):
    """Pixels cut at each end of a client row row pixels above the frame's bottom edge."""
    a = r - row
    if a * a >= r * r:
        return r
    for k in range(r):
        if (r - k) * (r - k) + a * a <= r * r:
            return k
    return r


def pattern(x, y, seed):
    return ((x * 7 + y * 13 + seed * 50) & 255) << 16 | ((x * 3 + seed) & 255) << 8 | ((y * 5) & 255)


def mix(d, s, a):
    out = 0
    for sh in (16, 8, 0):
        out |= (((s >> sh) & 255) * a + ((d >> sh) & 255) * (255 - a) + 127) // 255 << sh
    return out


def cov(dx, dy, r):
    """Coverage of the pixel dx, dy pixels in from the corner circle's centre, 4 x 4 samples."""
    if r == 0:
        return 255
    inside = 0
    for j in range(4):
        for i in range(4):
            sx, sy = dx + (2 * i + 1) / 8, dy + (2 * j + 1) / 8
            inside += sx * sx + sy * sy <= r * r
    return inside * 255 // 16


class Screen:
    def __init__(self, w, h):
        self.w, self.h = w, h
        self.px = [[DESK] * w for _ in range(h)]

    def put(self, x, y, c, a=255):
        if 0 <= x < self.w and 0 <= y < self.h and a > 0:
            self.px[y][x] = c if a >= 255 else mix(self.px[y][x], c, a)


def fill_round(scr, x, y, w, h, r, c, clip_y1=None):
    if w < 2 * r:
        r = w // 2
    if h < 2 * r:
        r = h // 2
    for yy in range(y, y + h):
        if clip_y1 is not None and yy >= clip_y1:
            continue
        for xx in range(x, x + w):
            i = xx - x if xx - x < r else (x + w - 1 - xx if x + w - 1 - xx < r else None)
            j = yy - y if yy - y < r else (y + h - 1 - yy if y + h - 1 - yy < r else None)
            if i is not None and j is not None:
                scr.put(xx, yy, c, cov(r - 1 - i, r - 1 - j, r))
            else:
                scr.put(xx, yy, c)


def isqrt(n):
    r = 0
    while (r + 1) * (r + 1) <= n:
        r += 1
    return r


def ramp(s, n, d):
    L = 16 * (n + 1)
    return 0 if d == 0 or d >= L else (s * 255 // 100) * (L - d) // L


def shadow(scr, x, y, w, h, r, s, n, e, mask_of):
    """Shadow alphas are painted as the kernel's painter lays its runs out:
    four corner blocks, then top and bottom bands, then the side bands."""
    y1 = y + 1
    bx, by = x + r - e, y1 + r - e
    for k in range(e):
        low = y1 + h - 1 - r + e - k
        for c in range(e):
            a = mask_of(k, c)
            scr.put(bx + c, by + k, 0, a)
            scr.put(x + w - r + c, by + k, 0, mask_of(k, e - 1 - c))
            scr.put(bx + c, low, 0, a)
            scr.put(x + w - r + c, low, 0, mask_of(k, e - 1 - c))
    if w - 2 * r > 0:
        for d in range(1, n + 1):
            a = ramp(s, n, 16 * d)
            for xx in range(x + r, x + w - r):
                scr.put(xx, y1 - d, 0, a)
                scr.put(xx, y1 + h - 1 + d, 0, a)
    if h - 2 * r > 0:
        for row in range(y1 + r, y1 + h - r):
            for d in range(1, n + 1):
                scr.put(x - d, row, 0, ramp(s, n, 16 * d))
                scr.put(x + w - 1 + d, row, 0, ramp(s, n, 16 * d))


def ring(scr, x, y, w, h, r, a):
    """A one-pixel rounded outline; corners get the coverage between radius r and r - 1."""
    if w < 2 * r:
        r = w // 2
    if h < 2 * r:
        r = h // 2
    for xx in range(x + r, x + w - r):
        scr.put(xx, y, 0, a)
        scr.put(xx, y + h - 1, 0, a)
    for yy in range(y + r, y + h - r):
        scr.put(x, yy, 0, a)
        scr.put(x + w - 1, yy, 0, a)
    q = r - 1 if r >= 2 else 0
    for j in range(r):
        for i in range(r):
            c = cov(r - 1 - i, r - 1 - j, r) - (cov(r - 1 - i, r - 1 - j, q) if q else 0)
            if c <= 0:
                continue
            al = c * a // 255
            for px, py in ((x + i, y + j), (x + w - 1 - i, y + j), (x + i, y + h - 1 - j), (x + w - 1 - i, y + h - 1 - j)):
                scr.put(px, py, 0, al)


def rings(scr, x, y, w, h, r, s, n):
    A = s * 255 // 100
    for i in range(n, 0, -1):
        al = A * (n + 1 - i) // (n + 1)
        if al:
            ring(scr, x - i, y - i + 1, w + 2 * i, h + 2 * i, r + i, al)


def main():
    global BORDER, TITLE, CLOSE
    a = sys.argv[1:]
    if a[0].startswith("scale="):
        sc = int(a.pop(0)[6:])
        BORDER, TITLE, CLOSE = 2 * sc, 22 * sc, 14 * sc
    use_rings = a[0] == "rings"
    if use_rings:
        a = a[1:]
    W, H, R, SF, NF, SU, NU = (int(v) for v in a[:7])
    wins = [[int(v) for v in spec.split(",")] for spec in a[7:]]
    scr = Screen(W, H)
    e = min(R + max(NF, NU), 40)

    def mask(s, n):
        def at(k, c):
            t = isqrt(((e - c) ** 2 + (e - k) ** 2) * 256)
            return ramp(s, n, t - 16 * R if t > 16 * R else 0)
        return at

    for x, y, w, h, deco, focused, opac, seed in wins:
        ow, oh = (w + 2 * BORDER, h + TITLE + BORDER) if deco else (w, h)
        # The visible part of the outer frame: caption pieces are clipped to it.
        vis = (max(x, 0), max(y, 0), min(x + ow, W), min(y + oh, H))
        if deco:
            s, n = (SF, NF) if focused else (SU, NU)
            if s and n and use_rings:
                rings(scr, x, y, ow, oh, R, s, n)
            elif s and n:
                shadow(scr, x, y, ow, oh, R, s, n, e, mask(s, n))
            fill_round(scr, x, y, ow, oh, R, FRAME_F if focused else FRAME)
            # Title area: below the top border, above the separator row;
            # only its top corners are rounded.
            th = TITLE - 1 - BORDER
            tr = min(R - BORDER if R > BORDER else 0, th)
            bar = BAR_F if focused else BAR
            fill_round(scr, x + BORDER, y + BORDER, ow - 2 * BORDER, th, tr, bar)
            for yy in range(y + BORDER + tr, y + BORDER + th):
                for xx in range(x + BORDER, x + ow - BORDER):
                    scr.put(xx, yy, bar)
            # Caption buttons off: the plain close box with its cross.
            bx, by = x + ow - BORDER - CLOSE - 3, y + 4

            def vput(px, py, c):
                if vis[0] <= px < vis[2] and vis[1] <= py < vis[3]:
                    scr.put(px, py, c)
            for yy in range(by, by + CLOSE):
                for xx in range(bx, bx + CLOSE):
                    vput(xx, yy, CLOSE_FACE)
            for i in range(3, CLOSE - 3):
                vput(bx + i, by + i, CLOSE_X)
                vput(bx + i, by + CLOSE - 1 - i, CLOSE_X)
            cx, cy = x + BORDER, y + TITLE
            for j in range(h):
                sy = cy + j
                b = y + oh - 1 - sy
                k = skip(R, b) if R and 0 <= b < R else 0
                for i in range(k, w - k):
                    scr.put(cx + i, sy, pattern(i, j, seed))
            continue
        A = 100
        if opac < 255:
            A = min(A, opac * 100 // 255)
        if A < 100:
            # Glass over black: a pixel far from the glass colour is opaque.
            for j in range(h):
                for i in range(w):
                    p = pattern(i, j, seed)
                    d = min(96, sum((p >> sh) & 255 for sh in (16, 8, 0)))
                    a = A + (100 - A) * d // 96
                    scr.put(x + i, y + j, p, a * 255 // 100)
            continue
        r = min(R, w // 2)
        r = min(r, h // 2)
        for j in range(h):
            d = min(j, h - 1 - j)
            cut = 0
            if r and d < r:
                q = isqrt(r * r - (r - d) * (r - d))
                cut = r - q if q < r else 0
            for i in range(cut, w - cut):
                scr.put(x + i, y + j, pattern(i, j, seed))
            if cut:
                for i in range(r):
                    c = cov(r - 1 - i, r - 1 - d, r)
                    if 0 < c < 255:
                        scr.put(x + i, y + j, pattern(i, j, seed), c)
                        scr.put(x + w - 1 - i, y + j, pattern(w - 1 - i, j, seed), c)
    for row in scr.px:
        print("".join("%08X" % p for p in row))


main()
