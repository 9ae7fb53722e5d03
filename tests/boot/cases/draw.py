# Text, vector and 3D drawing: the software 3D test stage. With "r3dhold" the
# machine holds the final picture; a screendump of it must equal the Python
# model's rendering of the same scene (tests/host/gfx/r3d_model.py), except
# the console cells of the two hold lines, which the console mirrors onto
# the screen after the picture was drawn.
import os
import sys

import screen

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "host", "gfx"))
import r3d_model  # noqa: E402

VGA_640 = ["-vga", "none", "-device", "VGA,edid=on,xres=640,yres=480"]
HOLD = ["r3d: ANGEHALTEN. Der Wuerfel bleibt so stehen.", "r3d: Fuer das Bildschirmfoto. Rechner ausschalten."]
CELL_W, CELL_H = 8, 16


def cube_on_screen(s):
    if not s.wait_line(HOLD[1], timeout=120):
        return ["the stage never held"]
    path = os.path.join(s.dir, "cube.ppm")
    s.qmp("screendump", filename=path)
    s.qmp("quit")
    pic = screen.read_ppm(path)
    lines = s.lines()
    row = lines.index(HOLD[0]) - lines.index("fb: console mirrored to screen")
    text = {}  # console cells of the hold lines: (cell column, cell row)
    for k, line in enumerate(HOLD):
        for c in range(len(line)):
            text[(c, row + k)] = True
    want, _ = r3d_model.render(pic.w, pic.h, 128)
    errors, cube = [], 0
    for y in range(pic.h):
        for x in range(pic.w):
            got = pic.at(x, y)
            if (x // CELL_W, y // CELL_H) in text:
                if got not in (tuple(screen.FG), tuple(screen.BG)):
                    errors.append("(%d,%d) in a text cell is %r" % (x, y, got))
                continue
            w = want[y][x]
            cube += w != 0x101018
            if got != (w >> 16, (w >> 8) & 255, w & 255):
                errors.append("(%d,%d) is %r, the model says %06x" % (x, y, got, w))
    if cube < 5000:
        errors.append("the model's cube covers only %d pixels" % cube)
    return errors[:10]


def case(name, cmdline, expect, **more):
    c = dict(name=name, cmdline=cmdline, qemu=[], expect=expect + ["kernel: done"], absent=["FAILED"],
             last="kernel: done", status=21)
    c.update(more)
    return c


CASES = [
    case("r3d_no_screen", "r3d", ["r3d: kein Bildschirm -- der Rasterer braucht einen"]),
    # QEMU ends through QMP after the screendump: status 0, no "kernel: done".
    dict(name="r3d_cube", cmdline="gfx r3dhold", qemu=VGA_640, driver=cube_on_screen, status=0,
         expect=["fb: console mirrored to screen", "r3d: backend=software (r3dsoft)", "r3d: selbsttest ALLE OK",
                 "re:r3d: mess  640x480  ns/bild=[1-9][0-9]*  fps=[0-9]+\\.[0-9]{2}  bilder=60  bildpunkte=[1-9][0-9]*",
                 "re:r3d: teil  loeschen=[0-9]+  rastern=[0-9]+ ns"] + HOLD,
         absent=["kernel: done", "FAILED"]),
]
