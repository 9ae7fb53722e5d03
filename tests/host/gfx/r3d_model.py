#!/usr/bin/env python3
"""An independent model of the software 3D pipeline drawing the test stage's
textured cube: 16.16 fixed point in 64-bit words, the sine recurrence, row-
vector matrices, edge functions, depth test, texture and flat light.

  r3d_model.py WIDTH HEIGHT ANGLE   prints the picture as "pixels COUNT" and
                                    one line of hex per row (0x00RRGGBB words)
"""
import sys

M64 = (1 << 64) - 1
ONE = 1 << 16


def s64(v):
    v &= M64
    return v - (1 << 64) if v >> 63 else v


def mul(a, b):
    m = ((abs(a) * abs(b)) & M64) >> 16
    return s64(-m if (a < 0) != (b < 0) else m)


def div(a, b):
    if b == 0:
        return 0
    m = ((abs(a) << 16) & M64) // abs(b)
    return s64(-m if (a < 0) != (b < 0) else m)


def to_int(v):
    return v >> 16 if v >= 0 else -((-v) >> 16)


def root(v):
    if v <= 0:
        return 0
    g = ONE if v < ONE else v
    for _ in range(8):
        g = ((g + div(v, g)) & M64) >> 1
        if g == 0:
            return 0
    return s64(g)


def sine_table():
    def m3232(a, b):
        m = ((abs(a) >> 16) * (abs(b) >> 16)) & M64
        return s64(-m if (a < 0) != (b < 0) else m)
    C, S = 0xFFFFDFC2, 0x01921FB5
    c, s = 1 << 32, 0
    t = []
    for _ in range(1024):
        t.append(s >> 16 if s >= 0 else -((-s) >> 16))
        c, s = s64(m3232(c, C) - m3232(s, S)), s64(m3232(c, S) + m3232(s, C))
    t[0], t[256], t[512], t[768] = 0, ONE, 0, -ONE
    return t


def ident():
    return [[ONE if r == c else 0 for c in range(4)] for r in range(4)]


def matmul(a, b):
    return [[s64(sum(mul(a[r][k], b[k][c]) for k in range(4))) for c in range(4)] for r in range(4)]


def transform(m, p):
    return [s64(mul(p[0], m[0][c]) + mul(p[1], m[1][c]) + mul(p[2], m[2][c]) + m[3][c]) for c in range(4)]


def edge(a, b, p):
    return s64(mul(b[0] - a[0], p[1] - a[1]) - mul(b[1] - a[1], p[0] - a[0]))


def cube():
    faces = [
        [(-1, -1, -1), (1, -1, -1), (1, 1, -1), (-1, 1, -1)], [(1, -1, 1), (-1, -1, 1), (-1, 1, 1), (1, 1, 1)],
        [(-1, -1, 1), (-1, -1, -1), (-1, 1, -1), (-1, 1, 1)], [(1, -1, -1), (1, -1, 1), (1, 1, 1), (1, 1, -1)],
        [(-1, 1, -1), (1, 1, -1), (1, 1, 1), (-1, 1, 1)], [(-1, -1, 1), (1, -1, 1), (1, -1, -1), (-1, -1, -1)],
    ]
    tris = []
    for p in faces:
        for idx, uv in (((0, 1, 2), ((0, 0), (ONE, 0), (ONE, ONE))), ((0, 2, 3), ((0, 0), (ONE, ONE), (0, ONE)))):
            tris.append([(tuple(c * ONE for c in p[i]), t) for i, t in zip(idx, uv)])
    return tris


def texel(x, y):
    if x % 8 == 0 or y % 8 == 0:
        return 0x101010
    return 0x204880 if (x // 8 + y // 8) % 2 == 0 else 0xE8E8E8


def render(w, h, a):
    sin = sine_table()
    rot_y, rot_x = ident(), ident()
    sa, ca = sin[a & 1023], sin[(a + 256) & 1023]
    rot_y[0][0], rot_y[0][2], rot_y[2][0], rot_y[2][2] = ca, -sa, sa, ca
    b = 3 * a // 7
    sb, cb = sin[b & 1023], sin[(b + 256) & 1023]
    rot_x[1][1], rot_x[1][2], rot_x[2][1], rot_x[2][2] = cb, -sb, sb, cb
    model = matmul(rot_y, rot_x)
    view = ident()
    view[3] = [0, 0, 4 * ONE, ONE]
    proj = ident()
    far, near = 100 * ONE, 0x1999
    proj[0][0], proj[1][1] = div(ONE, (w << 16) // h), ONE
    proj[2][2], proj[3][2] = div(far, far - near), div(-mul(far, near), far - near)
    proj[2][3], proj[3][3] = ONE, 0
    t = matmul(matmul(model, view), proj)
    ln = root(mul(-0x5555, -0x5555) + mul(-0x8000, -0x8000) + mul(-ONE, -ONE))
    light = (div(-0x5555, ln), div(-0x8000, ln), div(-ONE, ln))
    img = [[0x101018] * w for _ in range(h)]
    depth = [[(1 << 63) - 1] * w for _ in range(h)]
    pixels = 0
    for tri in cube():
        scr = []
        for (p, uv) in tri:
            X, Y, Z, W = transform(t, p)
            if W < 0x100:
                scr = None
                break
            scr.append((mul(div(X, W) + ONE, (w << 16) >> 1), mul(ONE - div(Y, W), (h << 16) >> 1), div(Z, W)))
        if scr is None:
            continue
        area = edge(scr[0], scr[1], scr[2])
        if area <= 0:
            continue
        xs, ys = [s[0] for s in scr], [s[1] for s in scr]
        x0, y0 = max(to_int(min(xs)), 0), max(to_int(min(ys)), 0)
        x1, y1 = to_int(max(xs)) + 1, to_int(max(ys)) + 1
        if x1 < 0 or y1 < 0:
            continue
        x1, y1 = min(x1, w), min(y1, h)
        if x1 <= x0 or y1 <= y0:
            continue
        P = [q[0] for q in tri]
        av = [P[1][i] - P[0][i] for i in range(3)]
        bv = [P[2][i] - P[0][i] for i in range(3)]
        n = (mul(av[1], bv[2]) - mul(av[2], bv[1]), mul(av[2], bv[0]) - mul(av[0], bv[2]),
             mul(av[0], bv[1]) - mul(av[1], bv[0]))
        r = [s64(mul(n[0], model[0][c]) + mul(n[1], model[1][c]) + mul(n[2], model[2][c])) for c in range(3)]
        ln2 = root(s64(mul(r[0], r[0]) + mul(r[1], r[1]) + mul(r[2], r[2])))
        if ln2 == 0:
            bright = 0x4000
        else:
            d = -(mul(div(r[0], ln2), light[0]) + mul(div(r[1], ln2), light[1]) + mul(div(r[2], ln2), light[2]))
            bright = 0x4000 + mul(max(d, 0), ONE)
            if (bright & M64) > ONE:
                bright = ONE
        for y in range(y0, y1):
            for x in range(x0, x1):
                p = ((x << 16) + 0x8000, (y << 16) + 0x8000)
                e = (edge(scr[0], scr[1], p), edge(scr[1], scr[2], p), edge(scr[2], scr[0], p))
                if min(e) < 0:
                    continue
                wt = [((e[1] << 16) & M64) // area, ((e[2] << 16) & M64) // area, ((e[0] << 16) & M64) // area]
                z = sum((abs(scr[i][2]) * wt[i] & M64) >> 16 if scr[i][2] >= 0 else -((abs(scr[i][2]) * wt[i] & M64) >> 16)
                        for i in range(3))
                if z >= depth[y][x]:
                    continue
                depth[y][x] = z
                u = sum((tri[i][1][0] * wt[i] & M64) >> 16 for i in range(3)) & M64
                v = sum((tri[i][1][1] * wt[i] & M64) >> 16 for i in range(3)) & M64
                col = ((u * (64 << 16) & M64) >> 32) & 63
                row = ((v * (64 << 16) & M64) >> 32) & 63
                tx = texel(col, row)
                ch = [min(((tx >> sh & 255) * bright & M64) >> 16, 255) for sh in (16, 8, 0)]
                img[y][x] = ch[0] << 16 | ch[1] << 8 | ch[2]
                pixels += 1
    return img, pixels


if __name__ == "__main__":
    w, h, a = (int(v) for v in sys.argv[1:4])
    img, n = render(w, h, a)
    print("pixels %d" % n)
    for row in img:
        print("".join("%08x" % p for p in row))
