# Text, vector and 3D drawing: the software 3D test stage. Until the display
# offers a drawing buffer the stage reports that it has no screen; without a
# word containing "r3d" it prints nothing.


def case(name, cmdline, expect, absent=()):
    return dict(name=name, cmdline=cmdline, qemu=[], expect=expect + ["kernel: done"],
                absent=["FAILED"] + list(absent), last="kernel: done", status=21)


CASES = [
    case("r3d_no_screen", "r3d", ["r3d: kein Bildschirm -- der Rasterer braucht einen"],
         absent=["r3d: backend="]),
    case("r3d_off", "logall", [], absent=["r3d:"]),
]
