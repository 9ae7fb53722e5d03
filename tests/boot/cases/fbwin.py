# The ring-3 framebuffer test (selector 13, started by the display hold
# stage with "fbuser"): eleven checks of /dev/fb through the file calls, and
# four colour bands painted through the shared mapping, which a screendump
# must show on an otherwise black screen.
import screen

VGA_1024 = ["-vga", "none", "-device", "VGA,edid=on,xres=1024,yres=768"]
N = "[0-9]+"


def bands(w, h):
    """The screen after the test: cleared, then the bottom 80 rows red,
    green, blue and yellow from left to right in quarters."""
    pic = screen.Picture(w, h)
    colours = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 0)]
    edges = [0, w // 4, w // 2, 3 * w // 4, w]
    for i, c in enumerate(colours):
        pic.fill(edges[i], h - 80, edges[i + 1] - edges[i], 80, c)
    return pic


def drive_bands(session):
    got, _, err = screen.take(session, "fb: hold")
    if err:
        return [err]
    return screen.compare(got, bands(got.w, got.h), "bands")


CASES = [
    {
        "name": "fb_user",
        "cmdline": "gfx fbuser fbhold",
        "qemu": VGA_1024,
        "expect": [
            "fb: console mirrored to screen",
            "fb: ring 3 paints, mirror off",
            "re:fbuser: open fd=" + N,
            "fbuser: bytes=3145728",
            "re:fbuser: map=" + N,
            "fbuser: passed 11 / 11",
            "fb: ring 3 exit=0",
            "fb: hold",
            "fb: go",
            "kernel: done",
        ],
        "driver": drive_bands,
        "status": 21,
        "timeout": 120,
    },
]

CASES.append({
    # The power layer's brightness and blanking seen in a square of a known
    # raw value: half of each channel at 50, all back at 100, nothing blanked.
    "name": "fb_power_square",
    "cmdline": "gfx pwr pwrdim pwrblank",
    "qemu": VGA_1024,
    "expect": [
        "fb: console mirrored to screen",
        "pwr: px_a=0xc86432",
        "pwr: px_b=0x643219",
        "pwr: px_c=0xc86432",
        "pwr: px_d=0x0",
        "pwr: px_e=1",
        "pwr: shot",
        "pwr: shotgo",
        "kernel: done",
    ],
    "status": 21,
    "timeout": 120,
})
