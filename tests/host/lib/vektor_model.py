#!/usr/bin/env python3
"""An independent model of the vector library: paths, curve flattening,
shapes, strokes and 4x4-sampled coverage. Reads a script (one command a
line, integers in 1/64 pixel) on stdin; each "rastern RULE" prints
"C width height x_origin y_origin hex" (hex "-" when nothing was drawn).

  pillow KIND ...  instead draws the ideal shape with Pillow at 16x and
  prints its exact-area coverage over the given box: "P hex".
"""
import sys


def rdiv(a, b):
    if b == 0:
        return 0
    if b < 0:
        a, b = -a, -b
    return (a + b // 2) // b if a >= 0 else -((-a + b // 2) // b)


def tdiv(a, b):
    if b == 0:
        return 0
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q


def root(n):
    if n < 1:
        return 0
    r = int(n ** 0.5) + 2
    while r * r > n:
        r -= 1
    return r


class Path:
    def __init__(self):
        self.pts, self.edges, self.start, self.open = [], [], 0, False
        self.width, self.end, self.corner = 64, 0, 0

    def point(self, x, y):
        if len(self.pts) < 640:
            self.pts.append((x, y))

    def edge(self, a, b):
        if a[1] != b[1] and len(self.edges) < 640:
            self.edges.append((a, b))

    def move(self, x, y):
        self.start = len(self.pts)
        self.point(x, y)
        self.open = True

    def line(self, x, y):
        if self.open:
            self.point(x, y)
        else:
            self.move(x, y)

    def curve(self, ctrl, end, cubic):
        if not self.open:
            self.move(*end)
            return
        p0 = self.pts[-1]
        for i in range(1, 17):
            u = 16 - i
            if cubic:
                w, d = (u ** 3, 3 * u * u * i, 3 * u * i * i, i ** 3), 4096
            else:
                w, d = (u * u, 2 * u * i, i * i), 256
            ps = [p0] + ctrl + [end]
            self.point(rdiv(sum(wk * p[0] for wk, p in zip(w, ps)), d), rdiv(sum(wk * p[1] for wk, p in zip(w, ps)), d))

    def arc(self, s, k, e):
        c1 = (s[0] + rdiv((k[0] - s[0]) * 35, 64), s[1] + rdiv((k[1] - s[1]) * 35, 64))
        c2 = (e[0] + rdiv((k[0] - e[0]) * 35, 64), e[1] + rdiv((k[1] - e[1]) * 35, 64))
        self.curve([c1, c2], e, True)

    def close(self):
        if len(self.pts) <= self.start + 1:
            return
        sub = self.pts[self.start:]
        for a, b in zip(sub, sub[1:] + sub[:1]):
            self.edge(a, b)
        self.start, self.open = len(self.pts), False

    def rect(self, x, y, w, h):
        if w > 0 and h > 0:
            self.move(x, y); self.line(x + w, y); self.line(x + w, y + h); self.line(x, y + h); self.close()

    def rundeck(self, x, y, w, h, r):
        if w < 1 or h < 1:
            return
        r = min(max(r, 0), tdiv(w, 2), tdiv(h, 2))
        if r == 0:
            return self.rect(x, y, w, h)
        R, B = x + w, y + h
        self.move(x + r, y); self.line(R - r, y); self.arc((R - r, y), (R, y), (R, y + r))
        self.line(R, B - r); self.arc((R, B - r), (R, B), (R - r, B))
        self.line(x + r, B); self.arc((x + r, B), (x, B), (x, B - r))
        self.line(x, y + r); self.arc((x, y + r), (x, y), (x + r, y)); self.close()

    def ellipse(self, cx, cy, rx, ry):
        if rx <= 0 or ry <= 0:
            return
        t, r, b, l = (cx, cy - ry), (cx + rx, cy), (cx, cy + ry), (cx - rx, cy)
        self.move(*t)
        self.arc(t, (cx + rx, cy - ry), r); self.arc(r, (cx + rx, cy + ry), b)
        self.arc(b, (cx - rx, cy + ry), l); self.arc(l, (cx - rx, cy - ry), t); self.close()

    def polygon(self, r, pts):
        n = len(pts)
        if n < 3:
            return
        for i, P in enumerate(pts):
            A, B = pts[(i - 1) % n], pts[(i + 1) % n]
            da, db = (A[0] - P[0], A[1] - P[1]), (B[0] - P[0], B[1] - P[1])
            la, lb = root(da[0] ** 2 + da[1] ** 2), root(db[0] ** 2 + db[1] ** 2)
            if r < 1 or la == 0 or lb == 0:
                (self.move if i == 0 else self.line)(*P)
                continue
            rad = min(r, tdiv(la, 2), tdiv(lb, 2))
            p1 = (P[0] + tdiv(da[0] * rad, la), P[1] + tdiv(da[1] * rad, la))
            p2 = (P[0] + tdiv(db[0] * rad, lb), P[1] + tdiv(db[1] * rad, lb))
            (self.move if i == 0 else self.line)(*p1)
            self.arc(p1, P, p2)
        self.close()

    def stroke(self):
        h = tdiv(self.width, 2)
        pts = list(self.pts)
        n = len(pts)
        if h < 1 or n < 2:
            return
        self.pts, self.start, self.open = [], 0, False
        for forward in (True, False):
            seq = pts if forward else pts[::-1]
            for i in range(n - 1):
                A, B = seq[i], seq[i + 1]
                d = (B[0] - A[0], B[1] - A[1])
                ln = root(d[0] ** 2 + d[1] ** 2)
                if ln == 0:
                    continue
                o = (-tdiv(d[1] * h, ln), tdiv(d[0] * h, ln))
                if forward and i == 0:
                    back = (tdiv(d[0] * h, ln), tdiv(d[1] * h, ln)) if self.end == 2 else (0, 0)
                    self.move(A[0] + o[0] - back[0], A[1] + o[1] - back[1])
                else:
                    self.line(A[0] + o[0], A[1] + o[1])
                self.line(B[0] + o[0], B[1] + o[1])
                if self.corner == 1 and i + 2 < n:
                    C = seq[i + 2]
                    d2 = (C[0] - B[0], C[1] - B[1])
                    l2 = root(d2[0] ** 2 + d2[1] ** 2)
                    if l2 > 0:
                        o2 = (-tdiv(d2[1] * h, l2), tdiv(d2[0] * h, l2))
                        self.arc((B[0] + o[0], B[1] + o[1]), B, (B[0] + o2[0], B[1] + o2[1]))
        self.close()

    def rastern(self, rule):
        if self.start + 1 < len(self.pts):
            self.close()
        if not self.edges:
            return None
        xs = [p[0] for e in self.edges for p in e]
        ys = [p[1] for e in self.edges for p in e]
        xo, yo = min(xs) >> 6, min(ys) >> 6
        w, h = ((max(xs) + 63) >> 6) - xo, ((max(ys) + 63) >> 6) - yo
        if w < 1 or h < 1:
            return None
        w, h = min(w, 256), min(h, 256)
        out = bytearray()
        for y in range(yo, yo + h):
            cnt = [0] * w
            for s in range(4):
                sy = 64 * y + 8 + 16 * s
                cr = []
                for (x0, y0), (x1, y1) in self.edges:
                    if min(y0, y1) <= sy < max(y0, y1):
                        cr.append((x0 + rdiv((x1 - x0) * (sy - y0), y1 - y0), -1 if y1 < y0 else 1))
                cr = cr[:640]
                cr.sort(key=lambda c: c[0])
                spans = []
                if rule == 0:
                    wind = 0
                    for x, d in cr:
                        was, wind = wind, wind + d
                        if was == 0 and wind != 0:
                            opened = x
                        elif was != 0 and wind == 0:
                            spans.append((opened, x))
                else:
                    spans = [(cr[i][0], cr[i + 1][0]) for i in range(0, len(cr) - 1, 2)]
                for a, b in spans:
                    for k in range(max((a + 7) >> 4, 4 * xo), min((b + 7) >> 4, 4 * (xo + w))):
                        if 0 <= (k >> 2) - xo < w:
                            cnt[(k >> 2) - xo] += 1
            out += bytes((min(v, 16) * 255 + 8) // 16 for v in cnt)
        return w, h, xo, yo, bytes(out)


def pillow(args):
    from PIL import Image, ImageDraw
    kind, vals = args[0], [int(v) for v in args[1:]]
    bx, by, bw, bh = vals[:4]  # the box in whole pixels
    S = 16
    img = Image.new("L", (bw * S, bh * S), 0)
    d = ImageDraw.Draw(img)
    f = lambda v: v * S / 64.0  # 1/64 pixel to supersampled pixels
    g = vals[4:]
    if kind == "ellipse":
        cx, cy, rx, ry = g
        d.ellipse([f(cx - rx) - bx * S, f(cy - ry) - by * S, f(cx + rx) - bx * S - 1, f(cy + ry) - by * S - 1], fill=255)
    elif kind == "rundeck":
        x, y, w, h, r = g
        d.rounded_rectangle([f(x) - bx * S, f(y) - by * S, f(x + w) - bx * S - 1, f(y + h) - by * S - 1], radius=f(r), fill=255)
    elif kind == "polygon":
        d.polygon([(f(g[i]) - bx * S, f(g[i + 1]) - by * S) for i in range(0, len(g), 2)], fill=255)
    small = img.reduce(S)
    print("P " + small.tobytes().hex())


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "pillow":
        return pillow(sys.argv[2:])
    p = Path()
    for line in sys.stdin:
        w = line.split()
        if not w:
            continue
        c, a = w[0], [int(v) for v in w[1:]]
        if c == "new":
            keep = (p.width, p.end, p.corner)
            p = Path()
            p.width, p.end, p.corner = keep
        elif c == "move": p.move(*a)
        elif c == "line": p.line(*a)
        elif c == "quad": p.curve([(a[0], a[1])], (a[2], a[3]), False)
        elif c == "kubik": p.curve([(a[0], a[1]), (a[2], a[3])], (a[4], a[5]), True)
        elif c == "close": p.close()
        elif c == "rechteck": p.rect(*a)
        elif c == "rundeck": p.rundeck(*a)
        elif c == "ellipse": p.ellipse(*a)
        elif c == "polygon": p.polygon(a[0], [(a[i], a[i + 1]) for i in range(1, len(a), 2)])
        elif c == "style": p.width, p.end, p.corner = a
        elif c == "stroke": p.stroke()
        elif c == "rastern":
            r = p.rastern(a[0])
            print("C 0 0 0 0 -" if r is None else "C %d %d %d %d %s" % (r[0], r[1], r[2], r[3], r[4].hex()))


if __name__ == "__main__":
    main()
