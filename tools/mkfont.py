#!/usr/bin/env python3
"""Builds kernel/gfx/font_bits.inc, the built-in 8x16 console font, from the
glyph drawings in tools/font_art.txt: one line per character, the character,
its first pixel row and its rows separated by "/" ("#" ink, "." blank, seven
columns; the eighth, rightmost column stays blank)."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def glyphs(path):
    out = {}
    for line in open(path, encoding="ascii").read().split("\n"):
        if not line.strip():
            continue
        ch, rest = line[0], line[2:].split(" ")
        top = int(rest[0])
        rows = rest[1].split("/") if len(rest) > 1 else []
        g = [0] * 16
        for i, r in enumerate(rows):
            assert len(r) == 7, (ch, r)
            g[top + i] = sum(0x80 >> j for j, c in enumerate(r) if c == "#")
        out[ord(ch)] = g
    assert sorted(out) == list(range(0x20, 0x7F)), "every printable character once"
    return out


def main():
    g = glyphs(os.path.join(HERE, "font_art.txt"))
    lines = ["// Made by tools/mkfont.py from tools/font_art.txt; do not edit."]
    for c in range(0x20, 0x7F):
        lines.append("    " + ", ".join("0x%02X" % b for b in g[c]) + ",  // %r" % chr(c))
    dst = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "kernel", "gfx", "font_bits.inc")
    open(dst, "w").write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
