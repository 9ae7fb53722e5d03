#!/usr/bin/env python3
"""An independent model of the glyph rasteriser: fontTools decodes the font,
this file scales the points to 26.6, cuts curves into straight pieces and
samples each pixel at 4 x 4 points under the nonzero rule.

  ttf_model.py FONT SIZE GID...   prints "R gid size width height left top advance hex"
"""
import sys
from fontTools.ttLib import TTFont


def tdiv(a, b):
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q


class Model:
    def __init__(self, path):
        self.font = TTFont(path)
        self.glyf = self.font["glyf"]
        self.order = self.font.getGlyphOrder()
        self.upm = self.font["head"].unitsPerEm
        self.hmtx = self.font["hmtx"]

    def f26(self, v):
        return (v * self.s) >> 10

    def edges_of(self, gid, dx, dy, depth, out):
        if depth > 4 or gid >= len(self.order):
            return
        g = self.glyf[self.order[gid]]
        if g.numberOfContours == 0:
            return
        if g.isComposite():
            for c in g.components:
                x, y = (c.x, c.y) if hasattr(c, "x") else (0, 0)
                self.edges_of(self.font.getGlyphID(c.glyphName), dx + self.f26(x), dy + self.f26(y), depth + 1, out)
            return
        coords, ends, flags = g.getCoordinates(self.glyf)
        if len(ends) > 32 or ends[-1] + 1 > 512:
            return
        mx, my = tdiv(dx * 1024, self.s), tdiv(dy * 1024, self.s)
        pts = [(self.f26(int(x) + mx), self.f26(int(y) + my), f & 1) for (x, y), f in zip(coords, flags)]
        first = 0
        for e in ends:
            self.contour(pts[first:e + 1], out)
            first = e + 1

    def contour(self, c, out):
        n = len(c)
        if n < 2:
            return
        on = [i for i in range(n) if c[i][2]]
        if on:
            p = on[0]
            start = c[p][:2]
        else:
            start = ((c[-1][0] + c[0][0]) >> 1, (c[-1][1] + c[0][1]) >> 1)
            p = n - 1
        cur = start
        k = 1
        while k <= n:
            P = c[(p + k) % n]
            if P[2]:
                self.add(out, cur, P[:2])
                cur = P[:2]
                k += 1
                continue
            Q = c[(p + k + 1) % n]
            if Q[2]:
                end = Q[:2]
                k += 2
            else:
                end = ((P[0] + Q[0]) >> 1, (P[1] + Q[1]) >> 1)
                k += 1
            self.quad(out, cur, P[:2], end)
            cur = end
        self.add(out, cur, start)

    def quad(self, out, a, b, c):
        length = abs(b[0] - a[0]) + abs(b[1] - a[1]) + abs(c[0] - b[0]) + abs(c[1] - b[1])
        n = min(32, (length >> 6) // 3 + 2)
        prev = a
        for i in range(1, n + 1):
            u = n - i
            pt = (tdiv(u * u * a[0] + 2 * u * i * b[0] + i * i * c[0], n * n),
                  tdiv(u * u * a[1] + 2 * u * i * b[1] + i * i * c[1], n * n))
            self.add(out, prev, pt)
            prev = pt

    @staticmethod
    def add(out, a, b):
        if a[1] != b[1] and len(out) < 1536:
            out.append((a[0], a[1], b[0], b[1]))

    def render(self, gid, size):
        self.s = (size * 65536) // self.upm
        adv = self.f26(self.hmtx[self.order[gid]][0] if gid < len(self.order) else 0)
        edges = []
        self.edges_of(gid, 0, 0, 0, edges)
        if not edges:
            return (0, 0, 0, 0, adv, b"")
        xs = [e[0] for e in edges] + [e[2] for e in edges]
        ys = [e[1] for e in edges] + [e[3] for e in edges]
        L, R, B, T = min(xs) >> 6, (max(xs) + 63) >> 6, min(ys) >> 6, (max(ys) + 63) >> 6
        w, h = R - L, T - B
        if not (1 <= w <= 256 and 1 <= h <= 256):
            return (0, 0, 0, 0, adv, b"")
        rows = []
        for y in range(B, T):
            cnt = [0] * w
            for q in range(4):
                sy = 64 * y + 8 + 16 * q
                cr = []
                for x0, y0, x1, y1 in edges:
                    lo, hi = min(y0, y1), max(y0, y1)
                    if lo <= sy < hi:
                        cr.append((x0 + tdiv((x1 - x0) * (sy - y0), y1 - y0), 1 if y1 >= y0 else -1))
                cr = cr[:128]
                cr.sort(key=lambda t: t[0])  # stable: equal x keep their order
                wind = 0
                for x, d in cr:
                    was = wind
                    wind += d
                    if was == 0 and wind != 0:
                        opened = x
                    elif was != 0 and wind == 0:
                        for k in range(max((opened + 7) >> 4, 4 * L), min((x + 7) >> 4, 4 * R)):
                            cnt[(k >> 2) - L] += 1
            rows.append(bytes((min(v, 16) * 255 + 8) // 16 for v in cnt))
        return (w, h, L, T, adv, b"".join(reversed(rows)))


if __name__ == "__main__":
    m = Model(sys.argv[1])
    size = int(sys.argv[2])
    for g in sys.argv[3:]:
        w, h, l, t, adv, data = m.render(int(g), size)
        print("R %s %d %d %d %d %d %d %s" % (g, size, w, h, l, t, adv, data.hex() or "-"))
