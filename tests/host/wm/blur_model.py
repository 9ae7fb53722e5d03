#!/usr/bin/env python3
"""NumPy model of the background blur's box passes: each output channel is
the sum of the source pixels within r of it inside the block, divided by
their count through the reciprocal ceil(2^19 / n) and rounded with
+2^18 >> 19.

usage: blur_model.py IN OUT W H R PASSES   (raw little-endian 32-bit pixels;
PASSES a string of h and v, applied in order)"""
import sys

import numpy as np


def box(a, r, axis):
    n_len = a.shape[axis]
    c = np.cumsum(a, axis=axis, dtype=np.int64)
    zero_shape = list(a.shape)
    zero_shape[axis] = 1
    c = np.concatenate([np.zeros(zero_shape, dtype=np.int64), c], axis=axis)
    idx = np.arange(n_len)
    lo, hi = np.maximum(idx - r, 0), np.minimum(idx + r, n_len - 1) + 1
    sums = np.take(c, hi, axis=axis) - np.take(c, lo, axis=axis)
    n = (hi - lo).astype(np.int64)
    recip = (n + 524287) // n
    shape = [1] * a.ndim
    shape[axis] = n_len
    return (sums * recip.reshape(shape) + 262144) >> 19


def main():
    src, dst, w, h, r, passes = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6]
    px = np.fromfile(src, dtype="<u4").reshape(h, w).astype(np.int64)
    ch = [(px >> s) & 255 for s in (0, 8, 16)]
    for p in passes:
        ch = [box(c, r, 1 if p == "h" else 0) for c in ch]
    out = (ch[0] | (ch[1] << 8) | (ch[2] << 16)).astype("<u4")
    out.tofile(dst)


main()
