#!/usr/bin/env python3
"""fontTools' figures of a font at a pixel size, as the kernel's "ttf:" line
gives them: glyphs, units per em, ascent, descent, line height (hhea, with
the 16.16 scale of the pixel size) and the printable ASCII pairs whose
kerning (first kern subtable) is not zero at that size.

usage: font_facts.py FONT PIXELS"""
import sys

from fontTools.ttLib import TTFont

font = TTFont(sys.argv[1])
size = int(sys.argv[2])
upm = font["head"].unitsPerEm
hhea = font["hhea"]
scale = size * 65536 // upm


def f26(v):
    return (v * scale) >> 10


asc = f26(hhea.ascent) >> 6
desc = (-f26(hhea.descent)) >> 6
lh = max(1, (f26(hhea.ascent - hhea.descent + hhea.lineGap) + 63) >> 6)
pairs = 0
if "kern" in font and font["kern"].kernTables:
    table = font["kern"].kernTables[0].kernTable
    cmap = font.getBestCmap()
    names = {c: cmap.get(c) for c in range(0x20, 0x7F)}
    for a in range(0x20, 0x7F):
        for b in range(0x20, 0x7F):
            v = table.get((names[a], names[b]), 0) if names[a] and names[b] else 0
            pairs += f26(v) != 0
print("glyphs=%d  upm=%d  asc=%d  desc=%d  lh=%d  kern=%d" % (len(font.getGlyphOrder()), upm, asc, desc, lh, pairs))
