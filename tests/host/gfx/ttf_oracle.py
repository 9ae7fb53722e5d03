#!/usr/bin/env python3
"""fontTools' view of a TrueType font, as plain lines for the host tests.

  outlines FONT   one line per simple glyph: "S gid ends... | flags... | x... | y..."
                  and one per composite:     "C gid comp dx dy xy_args has_transform ..."
  kern FONT       "K count subtables" (pairs of the first subtable), then "P left right value"
  cmap FONT       "M codepoint gid" for every code point of the best Unicode cmap
"""
import sys
from fontTools.ttLib import TTFont


def outlines(font):
    glyf = font["glyf"]
    order = font.getGlyphOrder()
    for gid, name in enumerate(order):
        g = glyf[name]
        if g.numberOfContours > 0:
            coords, ends, flags = g.getCoordinates(glyf)
            print("S %d %s | %s | %s | %s" % (
                gid, " ".join(map(str, ends)), " ".join(str(f & 1) for f in flags),
                " ".join(str(int(x)) for x, _ in coords), " ".join(str(int(y)) for _, y in coords)))
        elif g.isComposite():
            parts = []
            for c in g.components:
                xy = 1 if hasattr(c, "x") else 0  # fontTools keeps x, y only for offset arguments
                x = getattr(c, "x", 0)
                y = getattr(c, "y", 0)
                tr = 1 if hasattr(c, "transform") else 0
                parts.append("%d %d %d %d %d" % (font.getGlyphID(c.glyphName), x, y, xy, tr))
            print("C %d %s" % (gid, " ".join(parts)))


def kern(font):
    if "kern" not in font:
        print("K 0")
        return
    t = font["kern"]
    sub = t.kernTables[0] if t.kernTables else None
    if sub is None or getattr(sub, "format", None) != 0 or not (sub.coverage & 1):
        print("K 0")
        return
    pairs = sorted(((font.getGlyphID(l), font.getGlyphID(r)), v) for (l, r), v in sub.kernTable.items())
    print("K %d %d" % (len(pairs), len(t.kernTables)))
    for (l, r), v in pairs:
        print("P %d %d %d" % (l, r, v))


def cmap(font):
    for cp, name in sorted(font.getBestCmap().items()):
        print("M %d %d" % (cp, font.getGlyphID(name)))


if __name__ == "__main__":
    what, path = sys.argv[1], sys.argv[2]
    f = TTFont(path)
    {"outlines": outlines, "kern": kern, "cmap": cmap}[what](f)
