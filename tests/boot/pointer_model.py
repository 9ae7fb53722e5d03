#!/usr/bin/env python3
"""The pointer as the screen must show it, written from the pointer rules:
the shape's closed outline on a 96-unit grid sampled 4 x 4 per pixel with
the even-odd rule on integers, an outline ring and a shadow grown from it by
square maxima, each pixel's three coverages, and the three blends (shadow
black at 90/255 where neither ring nor body covers, ring white, body black)
taken to the nearest integer."""
import numpy as np

ARROW = [(8, 8), (8, 76), (25, 60), (36, 86), (46, 81), (36, 56), (54, 56)]
HOT = (8, 8)


def inside(points, n, s):
    """Sub-sample (c, r) of an n x n grid inside the outline scaled by s,
    tested at ((2c + 1) * 96, (2r + 1) * 96)."""
    c = (2 * np.arange(n, dtype=np.int64) + 1) * 96
    X, Y = np.meshgrid(c, c)
    out = np.zeros((n, n), dtype=bool)
    for i in range(len(points)):
        xi, yi = points[i][0] * s, points[i][1] * s
        xj, yj = points[i - 1][0] * s, points[i - 1][1] * s
        counts = (Y < yi) != (Y < yj)
        dy = yj - yi
        left = (X - xi) * dy
        right = (xj - xi) * (Y - yi)
        flip = counts & ((left < right) if dy > 0 else (left > right))
        out ^= flip
    return out


def grow(m, before, after):
    """Sample (x, y) becomes the maximum over [x - before, x + after] x
    [y - before, y + after], clipped to the grid."""
    n = m.shape[0]
    rows = np.zeros_like(m)
    for x in range(n):
        rows[:, x] = m[:, max(0, x - before):min(n, x + after + 1)].any(axis=1)
    out = np.zeros_like(m)
    for y in range(n):
        out[y, :] = rows[max(0, y - before):min(n, y + after + 1), :].any(axis=0)
    return out


def coverage(size, points=ARROW):
    """(body, ring, shadow) alphas, size x size each."""
    n = 4 * size
    s = 8 * size
    ins = inside(points, n, s)
    d = max(n // 18, 1)
    cls = np.where(grow(ins, 0, 2 * d), 1, 0)
    cls[grow(ins, d, d)] = 2
    cls[ins] = 3
    blocks = cls.reshape(size, 4, size, 4)
    count = lambda k: ((blocks == k).sum(axis=(1, 3)) * 255) >> 4
    return count(3), count(2), count(1)


def mix(dst, colour, a):
    """fb blend of one colour over pixels at alpha a (arrays), 0 skipped,
    255 stored."""
    a = a[..., None]
    out = (colour * a + dst * (255 - a) + 127) // 255
    out = np.where(a >= 255, colour, out)
    return np.where(a == 0, dst, out)


def paint(scr, x, y, size=24, hot=HOT, points=ARROW):
    """Blends the pointer with its hotspot at (x, y) into scr (h x w x 3, int)."""
    body, ring, shadow = coverage(size, points)
    hx, hy = hot[0] * size // 96, hot[1] * size // 96
    left, top = x - hx, y - hy
    H, W = scr.shape[:2]
    y0, y1, x0, x1 = max(top, 0), min(top + size, H), max(left, 0), min(left + size, W)
    if y1 <= y0 or x1 <= x0:
        return scr
    sl = (slice(y0 - top, y1 - top), slice(x0 - left, x1 - left))
    part = scr[y0:y1, x0:x1]
    b, r, sh = body[sl], ring[sl], shadow[sl]
    black, white = np.array([0, 0, 0]), np.array([255, 255, 255])
    part = mix(part, black, np.where((b == 0) & (r == 0), sh * 90 // 255, 0))
    part = mix(part, white, r)
    part = mix(part, black, b)
    scr[y0:y1, x0:x1] = part
    return scr
