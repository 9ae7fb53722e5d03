#!/usr/bin/python3
"""Guest page walk of the four paging modes, written from the description of
the walk: mode 0 flat, 1 two levels of 4-byte entries with 4 MiB pages, 2 PAE,
3 four levels. Reads guest memory from argv[1], queries (mode, cr3, va as
three little-endian u64) from argv[2], writes (physical, byte) pairs as two
u64 each to argv[3]. 'None' is all ones for the walk and 0x100 for the byte."""
import struct
import sys

NONE = (1 << 64) - 1
mem = open(sys.argv[1], 'rb').read()
n = len(mem)


def rd(off, width):
    if off + width > n:
        return None
    return int.from_bytes(mem[off:off + width], 'little')


def e64(off):
    v = rd(off, 8)
    return 0 if v is None else v


def bits(v, lo, hi):
    return (v >> lo) & ((1 << (hi - lo + 1)) - 1)


A = 0xFFFFFFFFFF000


def walk(mode, cr3, va):
    if mode == 0:
        return va if va < n else NONE
    if mode == 3:
        e = e64((cr3 & A) + 8 * bits(va, 39, 47))
        if not e & 1:
            return NONE
        e = e64((e & A) + 8 * bits(va, 30, 38))
        if not e & 1:
            return NONE
        if e & 0x80:
            return (e & 0xFFFFFC0000000) + (va & 0x3FFFFFFF)
        return pd(e, va)
    if mode == 2:
        e = e64((cr3 & 0xFFFFFFE0) + 8 * bits(va, 30, 31))
        if not e & 1:
            return NONE
        return pd(e, va)
    e = rd((cr3 & 0xFFFFF000) + 4 * bits(va, 22, 31), 4)
    if e is None or not e & 1:
        return NONE
    if e & 0x80:
        return (e & 0xFFC00000) + (va & 0x3FFFFF)
    e = rd((e & 0xFFFFF000) + 4 * bits(va, 12, 21), 4)
    if e is None or not e & 1:
        return NONE
    return (e & 0xFFFFF000) + (va & 0xFFF)


def pd(e, va):
    e = e64((e & A) + 8 * bits(va, 21, 29))
    if not e & 1:
        return NONE
    if e & 0x80:
        return (e & 0xFFFFFFFE00000) + (va & 0x1FFFFF)
    e = e64((e & A) + 8 * bits(va, 12, 20))
    if not e & 1:
        return NONE
    return (e & A) + (va & 0xFFF)


q = open(sys.argv[2], 'rb').read()
out = bytearray()
for i in range(0, len(q), 24):
    mode, cr3, va = struct.unpack_from('<QQQ', q, i)
    pa = walk(mode, cr3, va)
    byte = 0x100 if pa == NONE or pa >= n else mem[pa]
    out += struct.pack('<QQ', pa, byte)
open(sys.argv[3], 'wb').write(out)
