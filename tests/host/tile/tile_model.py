#!/usr/bin/env python3
"""Leaf rectangles of a tiling tree, computed from its description alone.

Input on stdin: first line "x y w h" (the tiling area), then the tree in
pre-order, one node a line:
  L <client> <share>
  B <layout> <dir> <share> <children>
layout 0 divides the box's length by the children's shares out of 720720
(dir 0: the width, dir 1: the height); layouts 1 (tabbed, one 22-pixel bar)
and 2 (stacked, 22 pixels per child) put every child below the bar.
Output: "<client> <x> <y> <w> <h>" for every leaf, in pre-order.
"""
import sys

WHOLE = 720720
BAR = 22


def parse(lines, i):
    f = lines[i].split()
    if f[0] == "L":
        return {"leaf": True, "client": int(f[1]), "share": int(f[2])}, i + 1
    node = {"leaf": False, "layout": int(f[1]), "dir": int(f[2]), "share": int(f[3]), "kids": []}
    i += 1
    for _ in range(int(f[4])):
        kid, i = parse(lines, i)
        node["kids"].append(kid)
    return node, i


def lay(node, x, y, w, h, out):
    if node["leaf"]:
        out.append((node["client"], x, y, w, h))
        return
    kids = node["kids"]
    if node["layout"] == 0:
        length = w if node["dir"] == 0 else h
        # Edges at the truncated proportional positions of the running share sum.
        edges, acc = [], 0
        for k, kid in enumerate(kids):
            acc += kid["share"]
            edge = length if k == len(kids) - 1 else min(length, length * acc // WHOLE)
            edges.append(max(edge, edges[-1] if edges else 0))
        start = 0
        for kid, edge in zip(kids, edges):
            if node["dir"] == 0:
                lay(kid, x + start, y, edge - start, h, out)
            else:
                lay(kid, x, y + start, w, edge - start, out)
            start = edge
        return
    bar = min(h, BAR * (len(kids) if node["layout"] == 2 else 1)) if kids else 0
    body = max(h - bar, 0)
    for kid in kids:
        lay(kid, x, y + bar, w, body, out)


def main():
    lines = [l for l in sys.stdin.read().splitlines() if l.strip()]
    x, y, w, h = map(int, lines[0].split())
    out = []
    if len(lines) > 1:
        root, _ = parse(lines, 1)
        lay(root, x, y, w, h, out)
    for rec in out:
        print(*rec)


if __name__ == "__main__":
    main()
