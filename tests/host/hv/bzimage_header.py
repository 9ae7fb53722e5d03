#!/usr/bin/python3
"""Reads a bzImage's setup header with struct, as the Linux boot protocol lays
it out, and prints what a loader for the 64-bit entry should conclude: the
check code, protected-mode offset and size, load address, entry, bytes
needed and wanted, header end, cmdline_size and init_size, in decimal."""
import struct
import sys

img = open(sys.argv[1], 'rb').read()
n = len(img)
MIB = 1 << 20


def f(fmt, off):
    return struct.unpack_from('<' + fmt, img, off)[0]


def main():
    if n < 0x400:
        return [1]
    setup = f('B', 0x1F1) or 4
    pmoff = (setup + 1) * 512
    pmbytes = max(n - pmoff, 0)
    boot_flag, magic, version = f('H', 0x1FE), f('I', 0x202), f('H', 0x206)
    align, reloc, xlf = f('I', 0x230), f('B', 0x234), f('H', 0x236)
    cmdsize, pref, init = f('I', 0x238), f('Q', 0x258), f('I', 0x260)
    if boot_flag != 0xAA55:
        return [2]
    if magic != 0x53726448:
        return [3]
    if version < 0x20C:
        return [4]
    if pmbytes == 0:
        return [5]
    if not xlf & 1:
        return [6]
    if init == 0:
        return [7]
    addr = 0x1000000 if reloc else pref
    if align > 1 and addr % align:
        addr = (addr // align + 1) * align
    need = max(0x1000000 + init, pref + init if pref else 0) + MIB
    want = max(2 * need, 0xC000000)
    hdr_end = min(max(0x202 + img[0x201], 0x268), 0x300)
    return [0, pmoff, pmbytes, addr, addr + 0x200 if addr else 0, need, want, hdr_end, cmdsize, init]


print(' '.join(str(v) for v in main()))
