# The framebuffer and the display under QEMU's standard VGA (DISPI), checked
# by pictures: screendumps compared with what tests/boot/screen.py draws on
# the host from the serial log, the font read out of the image and the fixed
# test pattern. The framebuffer self-test leaves the cursor bar off.
import screen

VGA_1024 = ["-vga", "none", "-device", "VGA,edid=on,xres=1024,yres=768"]

CASES = [
    {
        "name": "gfx_console",
        "cmdline": "gfx fbhold",
        "qemu": VGA_1024,
        "expect": [
            "fb: nat=1024x768  why=0",
            "re:fb: 1024x768x32  pitch=4096  src=vbe  phys=0x[0-9a-f]+  win=0x3e[0-9a-f]+  huge=2  "
            "cols=128  rows=48  back=0x[0-9a-f]+  uc=0  wc=1",
            "fb: skala x1  quelle=2  streifen=0  mm=260",
            "fb: selftest 13 / 13  failed=0x0",
            "re:        fbbench: direct    fill=\\d+ us  scroll=\\d+ us  line=\\d+ us",
            "re:        fbbench: buffered  fill=\\d+ us  scroll=\\d+ us  flush=\\d+ us  line=\\d+ us",
            "re:        paintbench: 1024x768  fill=\\d+ cyc  fill_a=\\d+ cyc .*simd_ok=1  fpu_en=1  skips=0  dbl=1",
            "        paint: selftest  gezaehlt=14 of 14  ok",
            "re:        durchsatz: 1024x768  bytes=3145728  us=\\d+  mb_s=\\d+  fps=\\d+",
            "re:        durchsatz:   pde=0x[0-9a-f]+10e3  pat=0x[0-9a-f]+  wc=1  uc=0  streifen=0",
            "fb: console mirrored to screen",
            "fb: hold",
            "fb: go",
            "kernel: done",
        ],
        "screens": [("fb: hold", screen.console("fb: console mirrored to screen", cursor=False))],
    },
]


def edid_matches_decoder(lines):
    """The EDID the kernel read and printed, decoded by edid-decode, must give
    the kernel's manufacturer, monitor name, width in cm and native size (the
    largest detailed timing)."""
    import re
    import subprocess
    import tempfile
    dump = [l for l in lines if l.startswith("disp: edid 0x")]
    summary = [l for l in lines if l.startswith("disp: edid ok")]
    skala = [l for l in lines if l.startswith("fb: skala")]
    if not dump or not summary or not skala:
        return ["no EDID lines to check"]
    data = bytes(int(t, 16) for t in dump[0].split()[2:])
    with tempfile.NamedTemporaryFile(suffix=".bin") as f:
        f.write(data)
        f.flush()
        out = subprocess.run(["edid-decode", f.name], capture_output=True, text=True).stdout
    errors = []
    maker = re.search(r"Manufacturer: (\w+)", out).group(1)
    name = re.search(r"Display Product Name: '([^']*)'", out).group(1)
    cm = int(re.search(r"Maximum image size: (\d+) cm", out).group(1))
    dtds = [(int(w), int(h)) for w, h in re.findall(r"DTD \d+:\s+(\d+)x(\d+)", out)]
    w, h = max(dtds, key=lambda s: s[0] * s[1])
    want = "disp: edid ok  nat=%dx%d  ven=%s  mod=%s" % (w, h, maker, name)
    if summary[0] != want:
        errors.append("EDID line %r, edid-decode says %r" % (summary[0], want))
    if not skala[0].endswith("mm=%d" % (cm * 10)):
        errors.append("%r, edid-decode says %d cm" % (skala[0], cm))
    return errors


DISP_WORDS = "gfx disp dispedid dispbig dispback dispbad dispconfirm dispeigen dispeigenbad fbtest fbhold"
MODES = ["320x200", "640x400", "640x480", "800x600", "1024x768", "1152x864", "1280x720", "1280x800",
         "1280x1024", "1360x768", "1440x900", "1600x900", "1600x1200", "1680x1050", "1920x1080", "1920x1200",
         "2048x1152", "2560x1080", "2560x1440", "2560x1600"]

CASES.append({
    # QEMU's VGA keeps widths that are multiples of 8 only (1366 is refused)
    # and offers 16 MiB: 3840x2160 is refused for its width register, and a
    # custom 3840x2160 is larger than the video memory.
    "name": "gfx_modes",
    "cmdline": DISP_WORDS,
    "qemu": VGA_1024,
    "timeout": 200,
    "expect": [
        "fb: nat=1024x768  why=0",
        "disp: vram=16384 KiB  depths=0x101018110  maplimit=29360128  probed=22  refused=2  toobig=0  unmappable=0",
        "disp: modes 20",
    ] + ["disp:   %sx 32" % m for m in MODES] + [
        "disp: out   1366x768  reason=1",
        "disp: out   3840x2160  reason=1",
        "disp: edid ok  nat=1024x768  ven=RHT  mod=QEMU Monitor",
        "disp: selftest 15 / 15",
        "disp: kacheln alle=16  frei=12  belegt=4  fb=2  laufmax=14",
        "disp: custom selftest 9 / 9",
        "disp: geom 1024x768  pitch=4096  panel=1024x768  ppitch=4096  rot=0  scale=0  lut=0  sat=100  drawback=1",
        "fb: console mirrored to screen",
        "re:disp: switch 1024x768 -> 1024x768 rc=0 us=\\d+ panel=1024x768",
        "re:disp: switch 1024x768 -> 800x600 rc=0 us=\\d+ panel=800x600",
        "re:disp: switch 800x600 -> 4096x4096 rc=2 us=\\d+ panel=800x600",
        "re:disp: switch 800x600 -> 1024x768 rc=0 us=\\d+ panel=1024x768",
        "disp: confirm pend=1 left=14",
        "disp: confirm pend=0 after=1 panel=800x600",
        "re:disp: eigen 1400x1050x 32 rc=0  why=0  num=5880000  vram=16777216  maplimit=29360128  custom=1 "
        "panel=1400x1050 us=\\d+",
        "re:disp: eigen 3840x2160x 32 rc=7  why=2  num=33177600  .* panel=1400x1050 us=\\d+",
        "re:disp: eigen 1366x768x 32 rc=4  why=1  num=1360  .* panel=1400x1050 us=\\d+",
        "re:disp: eigen 1400x1050x 16 rc=6  why=4  num=16  .* panel=1400x1050 us=\\d+",
        "disp: sw=4  fail=6  rev=1",
        "fb: hold",
        "kernel: done",
    ],
    "verify": edid_matches_decoder,
    # The test picture on the 1400x1050 custom mode, text from row 14 on.
    "screens": [("fb: hold", screen.pattern("Zandoria K7 FRAMEBUFFER 01234"))],
})
