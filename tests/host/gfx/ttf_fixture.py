#!/usr/bin/env python3
"""Builds small TrueType fonts with fontTools for the edge cases of the reader.

  ttf_fixture.py OUT.ttf   glyphs: .notdef, sq (square 0..512), circ (four off-curve
  points), n1..n6 (each a composite of the one before, n1 of sq), scaled (sq
  scaled by 1.5 at offset 100, 0), big (33 contours), many (513 points),
  fan1..fan4 (each 64 copies of the one before, fan1 of sq);
  cmap format 4 maps A->sq, B->circ, C..H->n1..n6, I->scaled, J->big, K->many,
  L->sq; format 12 also maps U+1F600->circ; kern A,A = -50 and B,A = 30.
"""
import sys
from fontTools.fontBuilder import FontBuilder
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib import newTable
from fontTools.ttLib.tables._k_e_r_n import KernTable_format_0
from fontTools.ttLib.tables._g_l_y_f import GlyphComponent
from fontTools.ttLib.tables import _c_m_a_p


def square(pen, x, y, s):
    pen.moveTo((x, y)); pen.lineTo((x, y + s)); pen.lineTo((x + s, y + s)); pen.lineTo((x + s, y)); pen.closePath()


def comp(name, x, y, scale=None):
    c = GlyphComponent()
    c.glyphName, c.x, c.y, c.flags = name, x, y, 0x4
    if scale:
        c.transform = [[scale, 0], [0, scale]]
    return c


def main(out):
    names = [".notdef", "sq", "circ"] + ["n%d" % i for i in range(1, 7)] + ["scaled", "big", "many"]
    names += ["fan%d" % i for i in range(1, 5)]
    fb = FontBuilder(1024, isTTF=True)
    fb.setupGlyphOrder(names)
    glyphs = {}
    p = TTGlyphPen(None); square(p, 0, 0, 100); glyphs[".notdef"] = p.glyph()
    p = TTGlyphPen(None); square(p, 0, 0, 512); glyphs["sq"] = p.glyph()
    p = TTGlyphPen(None); p.qCurveTo((0, 256), (256, 512), (512, 256), (256, 0), None); p.closePath(); glyphs["circ"] = p.glyph()
    p = TTGlyphPen(None)
    for i in range(33):
        square(p, (i % 8) * 100, (i // 8) * 100, 50)
    glyphs["big"] = p.glyph()
    p = TTGlyphPen(None)
    p.moveTo((0, 0))
    for i in range(1, 513):
        p.lineTo((i, (i % 2) * 300))
    p.closePath()
    glyphs["many"] = p.glyph()
    fb.setupGlyf(glyphs)
    glyf = fb.font["glyf"]
    from fontTools.ttLib.tables._g_l_y_f import Glyph
    prev = "sq"
    for i in range(1, 7):
        g = Glyph(); g.numberOfContours = -1; g.components = [comp(prev, 10, 0)]
        glyf["n%d" % i] = g
        prev = "n%d" % i
    g = Glyph(); g.numberOfContours = -1; g.components = [comp("sq", 100, 0, 1.5)]
    glyf["scaled"] = g
    prev = "sq"
    for i in range(1, 5):
        g = Glyph(); g.numberOfContours = -1; g.components = [comp(prev, k, 0) for k in range(64)]
        # Set by hand: fontTools would walk all 64^4 copies to find the box.
        g.xMin, g.yMin, g.xMax, g.yMax = 0, 0, 512 + 63 * i, 512
        glyf["fan%d" % i] = g
        prev = "fan%d" % i
    for n in names:
        if not n.startswith("fan"):
            glyf[n].recalcBounds(glyf)
    fb.font.recalcBBoxes = False
    cmap = {ord("A"): "sq", ord("B"): "circ", ord("I"): "scaled", ord("J"): "big", ord("K"): "many", ord("L"): "sq"}
    for i in range(1, 7):
        cmap[ord("B") + i] = "n%d" % i
    full = dict(cmap)
    full[0x1F600] = "circ"
    fb.setupHorizontalMetrics({n: (600, 0) for n in names})
    fb.setupHorizontalHeader(ascent=800, descent=-200, lineGap=90)
    fb.setupCharacterMap(full)
    fb.setupMaxp()
    fb.setupPost()
    fb.setupOS2()
    fb.setupNameTable({"familyName": "Probe", "styleName": "Regular"})
    kern = newTable("kern")
    kern.version = 0
    sub = KernTable_format_0()
    sub.version, sub.coverage, sub.format = 0, 1, 0
    sub.kernTable = {("sq", "sq"): -50, ("circ", "sq"): 30}
    kern.kernTables = [sub]
    fb.font["kern"] = kern
    fb.save(out)


if __name__ == "__main__":
    main(sys.argv[1])
