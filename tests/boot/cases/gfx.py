# The framebuffer and the display under QEMU's standard VGA (DISPI), checked
# by pictures: screendumps compared with what tests/boot/screen.py draws on
# the host from the serial log, the font's drawings and the fixed test
# pattern. The framebuffer self-test leaves the cursor bar off.
import screen

VGA_1024 = ["-vga", "none", "-device", "VGA,edid=on,xres=1024,yres=768"]

CASES = [
    {
        "name": "gfx_console",
        "cmdline": "gfx fbhold",
        "qemu": VGA_1024,
        "expect": [
            "fb: nat=1024x768  why=0",
            "vgpu: kein Geraet",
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
        "driver": screen.console("fb: hold", "fb: console mirrored to screen", cursor=False),
    },
]


def edid_matches_decoder(rundir):
    """The EDID the kernel read and printed, decoded by edid-decode, must give
    the kernel's manufacturer, monitor name, width in cm and native size (the
    largest detailed timing)."""
    import os
    import re
    import subprocess
    import tempfile
    raw = open(os.path.join(rundir, "serial.log"), "rb").read()
    lines = raw.decode("utf-8", errors="replace").split("\n")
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
        "fb: selftest2 11 / 11",
        "disp: geom 1024x768  pitch=4096  panel=1024x768  ppitch=4096  rot=0  scale=0  lut=0  sat=100  drawback=1",
        "fb: console mirrored to screen",
        "re:disp: switch 1024x768 -> 1024x768 rc=0 us=\\d+ panel=1024x768",
        "re:disp: switch 1024x768 -> 800x600 rc=0 us=\\d+ panel=800x600",
        "re:disp: switch 800x600 -> 4096x4096 rc=2 us=\\d+ panel=800x600",
        "re:disp: switch 800x600 -> 1024x768 rc=0 us=\\d+ panel=1024x768",
        "re:disp: confirm pend=1 left=1[45]",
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
    "after": edid_matches_decoder,
    # The test picture on the 1400x1050 custom mode, text from row 14 on.
    "driver": screen.pattern("fb: hold", "Zandoria K7 FRAMEBUFFER 01234"),
})

CASES.append({
    # The drawing turned by 90 degrees: the test picture is drawn on a
    # 768x1024 buffer and presented clockwise onto the 1024x768 panel.
    "name": "gfx_rotated",
    "cmdline": "gfx disp disprot fbtest fbhold",
    "qemu": VGA_1024,
    "expect": [
        "fb: selftest2 11 / 11",
        "disp: rot=90  img=768x1024 panel=1024x768",
        "disp: sw=0  fail=2  rev=0",
        "fb: hold",
        "kernel: done",
    ],
    "driver": screen.pattern("fb: hold", "Zandoria K7 FRAMEBUFFER 01234", rotation=90),
})

CASES.append({
    # virtio-gpu presents the back buffer: its scanout shows the same console
    # the VGA path shows.
    "name": "gfx_virtio",
    "cmdline": "gfx grafik fbhold",
    "qemu": VGA_1024 + ["-device", "virtio-gpu-pci,id=vg,xres=1024,yres=768"],
    "expect": [
        "re:vgpu: bdf=0x[0-9a-f]+  schirm=1024x768  scanout=1  res=1  back=0x[0-9a-f]+  err=0  ereig=0  neu=0x0  umst=0",
        "vgpu: cursor defs=3  moves=1  uploads=2  err=0  shown=0",
        "fb: selftest 13 / 13  failed=0x0",
        "fb: console mirrored to screen",
        "grafik: -------------------- VESK GRAFIK-ERHEBUNG --------------------",
        "grafik: gpu anzahl=2  (die erste ist die VGA)",
        "re:grafik: gpu bdf=00:0[0-9a-f].0  id=1234:1111  herst=QEMU/Bochs-VBE  klasse=03:00:00  rev=02",
        "grafik: gpu bar0=0xfd000000  gross=16 MiB  (speich, 32, vorlad)",
        "re:grafik: gpu bar2=0x[0-9a-f]+  gross=4 KiB  \\(speich, 32\\)",
        "re:grafik: gpu bdf=00:0[0-9a-f].0  id=1af4:1050  herst=virtio  klasse=03:80:00  rev=01",
        "re:grafik: gpu bar4=0x[0-9a-f]+  gross=16 KiB  \\(speich, 64, vorlad\\)",
        "grafik: quelle vbe (der Kern hat den Modus selbst gesetzt)  phys=0xfd000000  oktette=3145728  bpp=32",
        "grafik: weg tafel=1024x768  bild=1024x768  gezogen=NEIN  pitch=4096/4096",
        "grafik: puffer zweit=ja  streifen=nein  uncached=nein  uiskala=1  presents=0",
        "grafik: bildspeicher in bar0 der gpu",
        "grafik: stand treiber=KEINER  3d=KEINES  opengl=NEIN  vulkan=NEIN",
        "grafik: stand alles wird vom hauptprozessor gezeichnet (kernel/fb)",
        "grafik: -------------------- ENDE DER ERHEBUNG -----------------------",
        "fb: hold",
        "kernel: done",
    ],
    "driver": screen.console("fb: hold", "fb: console mirrored to screen", cursor=False, device="vg"),
})

CASES.append({
    # The present bench moves to the largest listed mode and times the flush
    # paths: plain, colour table, one table line, saturation, rotation.
    "name": "gfx_dispbench",
    "cmdline": "gfx disp dispbench",
    "qemu": VGA_1024,
    "expect": [
        "disp: bench want 2560x1600 rc=0",
        "re:disp: bench 2560x1600  px=4096000  flush=\\d+ us  lut=\\d+ us  lutline=\\d+ us  sat=\\d+ us  rot90=[1-9]\\d* us",
        "disp: sw=1  fail=2  rev=0",
        "kernel: done",
    ],
})

CASES.append({
    # Stripe mode: the framebuffer is reached through one 2 MiB window that
    # each flush re-points; the console at font scale 2 (16x32 cells).
    "name": "gfx_stripe",
    "cmdline": "gfx fbstreifen uiscale=2 fbhold",
    "qemu": VGA_1024,
    "expect": [
        "re:fb: 1024x768x32  pitch=4096  src=vbe  phys=0x[0-9a-f]+  win=0x3e[0-9a-f]+  huge=1  "
        "cols=64  rows=24  back=0x[0-9a-f]+  uc=0  wc=1",
        "fb: skala x2  quelle=2  streifen=1  mm=260",
        "fb: selftest 13 / 13  failed=0x0",
        "re:        durchsatz:   pde=0x[0-9a-f]+  pat=0x[0-9a-f]+  wc=1  uc=0  streifen=1",
        "fb: hold",
        "kernel: done",
    ],
    "absent": ["fbbench: direct"],
    "driver": screen.console("fb: hold", "fb: console mirrored to screen", scale=2, cursor=False),
})

CASES.append({
    # No display adapter at all: bring-up fails with its line, the display
    # report is not reached, and the graphics report says what is missing.
    "name": "gfx_none",
    "cmdline": "gfx disp grafik",
    "qemu": ["-vga", "none"],
    "expect": [
        "fb: nat=0x0  why=0",
        "fb: kein Rahmenpuffer",
        "grafik: -------------------- VESK GRAFIK-ERHEBUNG --------------------",
        "grafik: gpu=KEINE -- kein Gerät der Klasse 03 auf diesem Bus",
        "grafik: KEINE -- kein Bildspeicher da",
        "grafik: stand treiber=KEINER  3d=KEINES  opengl=NEIN  vulkan=NEIN",
        "grafik: stand alles wird vom hauptprozessor gezeichnet (kernel/fb)",
        "grafik: -------------------- ENDE DER ERHEBUNG -----------------------",
        "kernel: done",
    ],
    "absent": ["disp: ", "fb: selftest", "grafik: weg"],
})

# The remembered display mode across boots of one disk: a confirmed
# 1280x1024 is set at the next two starts (the try counter raised in the file
# first), given up at the third, and the fourth finds no remembered mode.
import importlib.util as _ilu
import os as _os

_HERE = _os.path.dirname(_os.path.abspath(__file__))
_BUILD = _os.environ.get("VESK_BUILD_DIR") or _os.path.join(_HERE, "..", "..", "..", "build")
_spec = _ilu.spec_from_file_location("reboot", _os.path.join(_HERE, "..", "reboot.py"))
reboot = _ilu.module_from_spec(_spec)
_spec.loader.exec_module(reboot)
_DISK = VGA_1024 + ["-drive", "file={dir}/hd.img,format=raw,if=ide,index=0,media=disk"]


def _mode_disk(text):
    return "mkdir -p t/system && printf '%s' > t/system/BILDMODUS && %s -3 -b 2048 \"$1\" t" % (
        text.replace("\n", "\\n"), _os.path.join(_BUILD, "mkofs"))


CASES.append(dict(
    name="gfx_mode_remembered", cmdline="gfx disp vesk",
    files={"hd.img": _mode_disk("w=00001280 h=00001024 t=32 v=0\n")}, qemu=_DISK,
    expect=["disp: save on 1280x1024x 32  v=1", "kernel: done"], last="kernel: done", status=21, timeout=300,
    after=reboot.chain(
        reboot.files_hold(_BUILD, {"/system/BILDMODUS": b"w=00001280 h=00001024 t=32 v=1\n"}),
        reboot.again("gfx disp vesk", _DISK, ["disp: save on 1280x1024x 32  v=2"]),
        reboot.again("gfx disp vesk", _DISK, ["disp: save aufgebraucht  v=2  (Startmodus bleibt)"]),
        reboot.files_hold(_BUILD, {"/system/BILDMODUS": b"w=00000000 h=00000000 t=32 v=0\n"}),
        reboot.again("gfx disp vesk", _DISK, ["disp: save none"]))))
CASES.append(dict(
    name="gfx_mode_file_unreadable", cmdline="gfx disp vesk",
    files={"hd.img": _mode_disk("w=0000128x h=00001024 t=32 v=0\n")}, qemu=_DISK,
    expect=["disp: save unlesbar", "kernel: done"], last="kernel: done", status=21,
    after=reboot.files_hold(_BUILD, {"/system/BILDMODUS": b"w=0000128x h=00001024 t=32 v=0\n"})))

# The hardware diagnosis reads the framebuffer the graphics stage set up.
CASES.append(dict(
    name="gfx_hwdiag_fb", cmdline="gfx hwdiag", qemu=VGA_1024,
    expect=["re:hwdiag: mem usable=.*", "re:hwdiag: fb 1024x768  bpp=32  pitch=4096  src=vbe  phys=0x[0-9a-f]+  "
            "cols/rows=128/48", "re:hwdiag: pci devices=\\d+", "kernel: done"],
    last="kernel: done", status=21))
