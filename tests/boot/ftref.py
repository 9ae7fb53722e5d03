"""FreeType's unhinted rendering of characters (tests/boot/ftglyph.c), the
reference the boot tests hold the kernel's glyphs and pictures against."""
import os
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def build(exe):
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "freetype2"], capture_output=True, text=True,
                           check=True).stdout.split()
    subprocess.run(["cc", "-O1", "-o", exe, os.path.join(HERE, "ftglyph.c")] + flags, check=True)


def glyphs(font, px, cps, exe=None):
    """{cp: dict(gi, left, top, w, h, units, upm, rows)} for the code points
    at px pixels; rows are h lists of w coverage values 0..255. exe names a
    build of the helper to keep (made when missing); without it a private
    build is made and removed again."""
    own = exe is None
    if own:
        fd, exe = tempfile.mkstemp(prefix="vesk-ftglyph-")
        os.close(fd)
        os.unlink(exe)
    try:
        if not os.path.exists(exe):
            build(exe)
        out = subprocess.run([exe, font, str(px)] + [str(c) for c in cps], capture_output=True, text=True,
                             check=True).stdout.split("\n")
    finally:
        if own and os.path.exists(exe):
            os.unlink(exe)
    found, i = {}, 0
    while i < len(out) and out[i]:
        cp, gi, left, top, w, h, units, upm = (int(v) for v in out[i].split())
        rows = [[int(v) for v in out[i + 1 + r].split()] for r in range(h)]
        if any(len(r) != w for r in rows):
            raise ValueError("ftglyph: row width of cp %d is not %d" % (cp, w))
        found[cp] = dict(gi=gi, left=left, top=top, w=w, h=h, units=units, upm=upm, rows=rows)
        i += 1 + h
    return found
