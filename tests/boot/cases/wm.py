# The window manager at boot: fonts from the root disk (their figures
# against fontTools), the terminal window on the console tty with its
# greeting, the ring-3 window test that every plain bring-up starts (its
# window over the terminal, its lines in the terminal), the compositor's
# benches and the closing report; the composed screen against a model of
# the window painting with the glyphs from FreeType.
import os
import subprocess

import screen

HERE = os.path.dirname(os.path.abspath(__file__))
_PROGDISK = os.path.join(HERE, "..", "progdisk.py")
_DV = "/usr/share/fonts/truetype/dejavu/"
FONTS = [("mono", _DV + "DejaVuSansMono.ttf", 16), ("sans", _DV + "DejaVuSans.ttf", 15),
         ("bold", _DV + "DejaVuSans-Bold.ttf", 15)]
_FONT_PUTS = " ".join("--put %s=/lib/%s.ttf" % (path, name) for name, path, _ in FONTS)
FONT_DISK = {"root.img": "python3 %s \"$1\" %s" % (_PROGDISK, _FONT_PUTS)}
# The same ofs as the second partition of a GPT disk made by sgdisk, behind
# a Linux one; the disk as a whole is no ofs.
OWN_ROOT = "5645534B-524F-4F54-9A3C-000000000001"
LINUX = "8300"


def part_font_disk(kind):
    return {"root.img": "python3 %s part.ofs %s && truncate -s 12M \"$1\" && sgdisk -n 1:2048:4095 -t 1:%s "
                        "-n 2:4096:12287 -t 2:%s \"$1\" && dd if=part.ofs of=\"$1\" bs=512 seek=4096 conv=notrunc"
                        % (_PROGDISK, _FONT_PUTS, LINUX, kind)}


ATA = ["-drive", "file={dir}/root.img,format=raw,if=ide,index=0"]
VGA = ["-vga", "none", "-device", "VGA,edid=on,xres=1024,yres=768"]
N = "[0-9]+"
GREETING = ["Zandoria K10 WM 0123", "abcdefghijklm ABCDEFGHIJK +-*/"]
# The USB report follows the greeting in the terminal: no controller here.
USB_NONE = ["USB  hc=0 ports=0 dev=0 fund=0 hubs=0 hbprt=0 fails=0", " KEIN EINZIGES GER\u00c4T!"]
TERM = GREETING + USB_NONE
# The window test's window is made last and holds the focus.
LAST = "wm: windows=2  focus=1"
HOLD = "wm: hold"
# The hold's second line: nothing is composed between the two, and the
# screendumps of the hold are taken once it stands.
HALT = "wm: halt sek=5"
# The window test's lines: its checks run before the bring-up goes on.
KLICK = ["re:wclick: win h=%s" % N, "wclick: passed 10 / 10"]
STATUS = "wclick: events="
# Lines that may follow the trigger of a screendump: the window test's
# status, and the line the idle task prints when it first gets the CPU,
# which with a second CPU may be at the hold's first sleep.
ASIDE = (STATUS, "acpiev: rflags=")


def font_lines(log):
    """The "ttf:" lines against what fontTools reads from the same files."""
    errors = []
    for name, path, px in FONTS:
        want = subprocess.run(["/usr/bin/python3", os.path.join(HERE, "..", "font_facts.py"), path, str(px)],
                              capture_output=True, text=True, check=True).stdout.strip()
        line = "ttf: %s  %s  selftest 12 / 12" % (name, want)
        if line not in log:
            got = [l for l in log.split("\n") if l.startswith("ttf: " + name)]
            errors.append("font line %r, fontTools says %r" % (got, line))
    return errors


def take(session, trigger, device=None):
    """The screen once the trigger line stands in the log, the machine
    stopped; only the lines of ASIDE may follow the trigger.
    device names the display to take when there is more than one."""
    if not session.wait_line(trigger):
        return None, None, "no line %r" % trigger
    session.qmp("stop")
    path = os.path.join(session.dir, "screen.ppm")
    session.qmp("screendump", filename=path, **({"device": device} if device else {}))
    raw = open(session.log, "rb").read()
    session.qmp("cont")
    lines = raw.decode("utf-8", errors="replace").split("\n")
    if trigger not in lines or any(not l.startswith(ASIDE) for l in lines[lines.index(trigger) + 1:-1]) or lines[-1]:
        return None, None, "the kernel went on past %r before the screendump" % trigger
    return screen.read_ppm(path), raw, None


def klick_lines(log):
    """What the window test wrote to the console terminal before the log
    ends: its two check lines, which the bring-up composed, and the status
    lines, which a composition may not have shown yet."""
    said = [l for l in log.split("\n") if l.startswith("wclick: ")]
    return [l for l in said if not l.startswith(STATUS)], [l for l in said if l.startswith(STATUS)]


def first_screen(session, trigger=HALT, pointer=None, device=None):
    got, raw, err = take(session, trigger, device)
    if err:
        return [err]
    log = raw.decode("utf-8", errors="replace")
    stood = os.path.join(session.dir, "screen.log")
    with open(stood, "wb") as f:
        f.write(raw)
    shown, maybe = klick_lines(log)
    # The model runs under the system's Python, which has NumPy.
    at = ["--pointer=%d,%d" % pointer] if pointer else []
    model = subprocess.run(["/usr/bin/python3", os.path.join(HERE, "..", "wm_model.py"),
                            os.path.join(session.dir, "screen.ppm"), stood, FONTS[0][1]] + at +
                           ["--klick=" + FONTS[1][1]] + ["--maybe=" + l for l in maybe] + TERM + shown,
                           capture_output=True, text=True)
    if model.returncode != 0:
        return ["model: " + model.stderr.strip()[-400:]]
    return font_lines(log) + [l for l in model.stdout.split("\n") if l]


def locked_screen(session):
    """After Super+L no window of another owner is painted: the screen is
    the desktop colour alone."""
    if not session.wait_line(HOLD):
        return ["no %r" % HOLD]
    session.keys("meta_l-l")
    got, raw, err = take(session, "sperre: an (Win+L)")
    if err:
        return [err]
    import time
    session.qmp("cont")
    time.sleep(0.5)
    session.qmp("stop")
    path = os.path.join(session.dir, "locked.ppm")
    session.qmp("screendump", filename=path)
    session.qmp("cont")
    pic = screen.read_ppm(path)
    desk = bytes((0x1E, 0x2A, 0x38))
    if pic.px != desk * (pic.w * pic.h):
        other = sum(1 for i in range(0, len(pic.px), 3) if pic.px[i:i + 3] != desk)
        return ["locked screen: %d pixels are not the desktop colour" % other]
    return []


# The pointer starts at (511, 383), the middle of the mouse's 1024 x 768
# range; QEMU's PS/2 mouse moves it by what HMP sends.
def pointer_screen(session):
    if not session.wait_line(HOLD):
        return ["no %r" % HOLD]
    session.hmp("mouse_move 150 100")
    return first_screen(session, "wm: zeiger x=661 y=483", (661, 483))


def hardware_pointer(session):
    """The pointer shown where the mouse stands, then two moves with one
    shape: the image goes to the device once, each move is a move command
    alone."""
    if not session.wait_line(HOLD):
        return ["no %r" % HOLD]
    session.hmp("mouse_move 100 50")
    if not session.wait_line("wm: zeiger x=611 y=433"):
        return ["the first move did not arrive"]
    session.hmp("mouse_move 20 10")
    return []


def quiet_hold(session):
    if not session.wait_line(HOLD):
        return ["no %r" % HOLD]
    session.hmp("mouse_move 100 50")
    session.keys("alt-tab")
    if not session.wait_line(SWITCHED[-1], 20):
        return ["Alt+Tab did not switch the focus"]
    session.keys("q", "z")
    return []


SWITCHED = ["kbd: alt c=9 mod=1", "wm: hot c=9 mod=1 act=30", "wm: hot getan=1"]


TYPED = "hi!"


def typed_text(session):
    """The window test's window holds the focus: Alt+Tab, the window
    switcher, gives it to the terminal, as a user would, before typing. The
    terminal then holds its greeting, what the window test wrote, and the
    echo of each key at the cursor: at the start of the row after the
    lines written before it, and a status line written after a key goes on
    in that key's row."""
    if not session.wait_line(HOLD):
        return ["no %r" % HOLD]
    session.keys("alt-tab")
    if not session.wait_line(SWITCHED[-1], 20):
        return ["Alt+Tab did not switch the focus"]
    before = len([l for l in session.lines()[:-1] if l.startswith("wclick: ")])
    session.keys("h", "i", "shift-1")
    if not session.wait_line("wm: go", 60):
        return ["no end of the hold"]
    lines = session.lines()[:-1]
    # The serial line carries the same bytes: an echo may stand in front of
    # a status line there too.
    said = [l.lstrip(TYPED) for l in lines if l.lstrip(TYPED).startswith("wclick: ")]
    rows = [l for l in lines if l.startswith("wm: termzeile ")]
    options = []
    n = len(said)
    for k1 in range(before, n + 1):
        for k2 in range(k1, n + 1):
            for k3 in range(k2, n + 1):
                cut = [k1, k2, k3]
                text = "".join("".join(c for c, k in zip(TYPED, cut) if k == j) + said[j] + "\n" for j in range(n))
                text += "".join(c for c, k in zip(TYPED, cut) if k == n)
                text = TERM + text.split("\n")
                if not text[-1]:
                    text.pop()
                options.append(["wm: termzeile %d [%s]" % (i, l.replace("\u00c4", " ")) for i, l in enumerate(text)])
    if rows not in options:
        return ["terminal rows %r, want one of %r" % (rows, options[:4])]
    return []


def signature_stripes(session):
    """Both stripes of the terminal window carry one colour of the eight
    frame signatures."""
    got, raw, err = take(session, HALT)
    if err:
        return [err]
    palette = {(0xFF, 0, 0), (0, 0xFF, 0), (0, 0, 0xFF), (0xFF, 0xFF, 0), (0xFF, 0, 0xFF), (0, 0xFF, 0xFF),
               (0xFF, 0x80, 0), (0xFF, 0xFF, 0xFF)}
    # The terminal window's outer frame: 24, 40, 564 x 404 at scale 1.
    x, y, ow, oh = 24, 40, 564, 404
    errors = []
    for name, top in (("top", y), ("bottom", y + oh - 4)):
        seen = {got.at(xx, yy) for yy in range(top, top + 4) for xx in range(x, x + ow)}
        if len(seen) != 1 or not seen <= palette:
            errors.append("%s stripe holds %s" % (name, sorted(seen)[:4]))
    return errors


def hold_blanks(session):
    """The hold sleeps between its passes, so the idle task runs and blanks
    the screen past the idle time; a key brings the picture back. The
    terminal's text may change meanwhile (the echo of the keys)."""
    if not session.wait_line(HOLD):
        return ["no hold"]
    return screen.blank_cycle(session, (26, 62, 560, 380))


def presented_per_pass(rundir):
    """With "vgpuuhr" every pass of the hold presents a frame: the
    presentations outnumber what the boot presented besides the hold (a
    line of the mirrored console each, a few frames of the bring-up) by at
    least 20 a second of the three-second hold."""
    lines = open(os.path.join(rundir, "serial.log"), "rb").read().decode("utf-8", "replace").split("\n")
    gpu = [l for l in lines if l.startswith("gpu: okt=")]
    if not gpu or HOLD not in lines:
        return ["no gpu line or hold"]
    rects = int(gpu[-1].split("rect=")[1].split()[0])
    besides = lines.index(HOLD) + 20
    if rects < besides + 3 * 20:
        return ["%d presentations, want at least %d + 60 for the hold" % (rects, besides)]
    return []


VGPU = ["-device", "virtio-gpu-pci,id=vg,xres=1024,yres=768"]

CASES = [
    {
        "name": "wm_bringup",
        "cmdline": "gfx wmhold noanim nohwcur nofs nomouse",
        "qemu": VGA + ATA,
        "files": FONT_DISK,
        "expect": [
            "wm: mount=1",
            "re:ttf: mono  glyphs=%s  upm=2048  .*selftest 12 / 12" % N,
            "re:ttf: sans  glyphs=%s  upm=2048  .*selftest 12 / 12" % N,
            "re:ttf: bold  glyphs=%s  upm=2048  .*selftest 12 / 12" % N,
            "mouse: kein Zeiger",
            "wm: glastest 9 / 9",
            "fb: flip=0",
            "wm: no icon font",
            "wm: 1024x768  cursor=0  dirty=1  focus=1  arena=524288",
            "wm: term win=0  cols=56  rows=20  cell=10x19",
            "wm: termgitter win=0 x=26 y=62 cellw=10 cellh=19 asc=14 px=16",
            USB_NONE[0],
            USB_NONE[1],
        ] + KLICK + [
            "re:wmbench: compose full=%s us  small=%s us  factor=%s" % (N, N, N),
            "re:wmbench: glyph cold=%s us  warm=%s us  factor=%s \\(je 95 Zn\\)" % (N, N, N),
            "re:wm: composites=%s  blits=%s  pixels=%s  cached=%s  hits=%s  miss=%s" % (N, N, N, N, N, N),
            # No glass panel on this desktop: full opacity wanted and shown.
            "re:wm: glas alpha_soll=100 alpha_ist=100 alpha_max=%s hoch=%s px=%s" % (N, N, N),
            "re:wm: schlieren grow=%s alpha=100 blur=%s aus=%s unterpx=%s.*" % (N, N, N, N),
            "re:bildzeit: n=%s  mittel=%s us  max=%s us  ueber16=%s" % (N, N, N, N),
            "re:bildfach: (%s ){8}  betrieb max=%s us  ueber16=%s" % (N, N, N),
            LAST,
            HOLD,
            HALT,
            # After the hold: its last composition, the bench, the counters.
            "re:wmbench2: compose full=%s us  small=%s us  shadowpx=%s  aapx=%s  shbuild=%s" % (N, N, N, N, N),
            "re:wmbench2: ohne    full=%s us" % N,
            "re:wmbench2: maske   full=%s us  shadowpx=%s  aapx=%s" % (N, N, N),
            "re:wmbench2: ringe   full=%s us  shadowpx=%s  aapx=%s" % (N, N, N),
            "re:wm: vsync=0  comp=%s  pres=0  .*" % N,
            "re:ziehbild: .*  liest=0  risse=0  .*  halt=5  verworf=0",
            "re:gpu: okt=%s  rect=%s  bilder=0  je=0  weg=0" % (N, N),
            "vgpu: kein Geraet",
            "wm: go",
            # No program used the services: the one clipboard write is the
            # services' self-test emptying it; the pointer shape is the arrow.
            "wig: blits=0  rows=0  pixels=0  glyphs=0  clipset=1  clipget=0  shape=0",
            "kernel: done",
        ],
        # Painting reports the focused window's outer frame: the window
        # test's client of 260 x 150 with the border of 2 and the title of 22.
        "anywhere": ["wm: rahmen x=420 y=330 w=264 h=174 r=0"],
        "absent": ["ttf: keine Schrift", "wm: kein"],
        "driver": first_screen,
        "status": 21,
        "timeout": 120,
    },
    {
        # The same bring-up with virtio-gpu driving the display: the frames
        # reach the device's scanout, which shows what the VGA shows without
        # it (the VGA itself keeps the boot log).
        "name": "wm_bringup_vgpu",
        "cmdline": "gfx wmhold noanim nohwcur nofs nomouse",
        "qemu": VGA + VGPU + ATA,
        "files": FONT_DISK,
        "expect": KLICK + [LAST, HOLD, "wm: go", "kernel: done"],
        "absent": ["ttf: keine Schrift", "wm: kein"],
        "driver": lambda s: first_screen(s, device="vg"),
        "status": 21,
        "timeout": 120,
    },
    {
        # The fonts from the system's own root partition: what the screen
        # shows is drawn with the glyphs of the files on that partition.
        "name": "wm_rootpart",
        "cmdline": "gfx wmhold noanim nohwcur nofs nomouse",
        "qemu": VGA + ATA,
        "files": part_font_disk(OWN_ROOT),
        "expect": ["wm: rootpart scan", "wm: rootpart=1  first=4096  blocks=8192", "wm: mount=1",
                   "re:ttf: mono  glyphs=%s  upm=2048  .*selftest 12 / 12" % N] + KLICK + [LAST, HOLD, "wm: go",
                                                                                          "kernel: done"],
        "absent": ["ttf: keine Schrift", "wm: kein", "wm: keine OFS-Part."],
        "driver": first_screen,
        "status": 21,
        "timeout": 120,
    },
    {
        # The same ofs in a partition of another kind is not the system's root.
        "name": "wm_rootpart_none",
        "cmdline": "gfx wmhold nofs nomouse",
        "qemu": VGA + ATA,
        "files": part_font_disk(LINUX),
        "expect": ["wm: rootpart scan", "wm: keine OFS-Part.", "wm: mount=0", "ttf: keine Schrift gefunden",
                   "kernel: done"],
        "absent": ["wm: rootpart=", "wm: term"],
        "status": 21,
        "timeout": 60,
    },
    {
        # The bring-up's stages: tiling, plug-ins, then the screen goes from
        # the text console to the compositor (the status board's first
        # phase is drawn there), then the terminal window.
        "name": "wm_stages",
        "cmdline": "gfx wm tafel noanim nohwcur nofs nomouse",
        "qemu": VGA + ATA,
        "files": FONT_DISK,
        "expect": ["re:wig: selftest %s / %s" % (N, N), "re:tile: %sx%s  nodes=%s  maxleaf=%s" % (N, N, N, N),
                   "re:tile: selftest %s/%s  failed=0x0" % (N, N), "tile: binds=0",
                   "wmplug: abi=1  tafel= zu  frist=50", "tafel: STANDBILD gemalt", "re:wm: term win=0  .*",
                   "kernel: done"],
        "status": 21,
        "timeout": 90,
    },
    {
        # Without "wm" nothing of the desktop starts; the mode words are shown.
        "name": "wm_skipped",
        "cmdline": "gfx",
        "qemu": VGA,
        "expect": ["re:wm: skipped  modus w0\\.\\.3 0x[0-9a-f]+ 0x[0-9a-f]+ 0x[0-9a-f]+ 0x[0-9a-f]+", "kernel: done"],
        "absent": ["wm: term"],
        "status": 21,
        "timeout": 60,
    },
    {
        # No disk: no font, so the bring-up stops after saying so.
        "name": "wm_nofont",
        "cmdline": "gfx wmhold nofs",
        "qemu": VGA,
        "expect": ["ttf: keine Schrift gefunden", "kernel: done"],
        "absent": ["wm: term", "wm: mount="],
        "status": 21,
        "timeout": 60,
    },
    {
        "name": "wm_pointer",
        "cmdline": "gfx wmhold wmspur noanim nohwcur nofs",
        "qemu": VGA + ATA,
        "files": FONT_DISK,
        "expect": ["wm: 1024x768  cursor=1  dirty=1  focus=1  arena=524288"] + KLICK +
                  [HOLD, "wm: zeiger x=661 y=483", "wm: go", "kernel: done"],
        "absent": ["wm: hwcur"],
        "driver": pointer_screen,
        "status": 21,
        "timeout": 120,
    },
    {
        "name": "wm_hwcursor",
        "cmdline": "gfx wmhold wmspur noanim nofs",
        "qemu": VGA + VGPU + ATA,
        "files": FONT_DISK,
        "expect": KLICK + [HOLD, "wm: zeiger x=611 y=433", "wm: zeiger x=631 y=443", "wm: hwcur defs=1 moves=2 uploads=1",
                   "wm: go", "kernel: done"],
        "driver": hardware_pointer,
        "status": 21,
        "timeout": 120,
    },
    {
        # Without "wmspur" the hold reports only its figures: no pointer
        # trace, no terminal dump, no cursor commands, and a key typed into
        # the terminal is not echoed to the serial line.
        "name": "wm_hold_quiet",
        "cmdline": "gfx wmhold noanim nofs",
        "qemu": VGA + VGPU + ATA,
        "files": FONT_DISK,
        "expect": KLICK + [HOLD, "wm: go", "kernel: done"],
        "absent": ["wm: zeiger", "wm: termzeile", "wm: hwcur", "qz"],
        "driver": quiet_hold,
        "status": 21,
        "timeout": 120,
    },
    {
        # Keys typed on the PS/2 keyboard go to the focused terminal's tty,
        # whose echo writes them into the window.
        "name": "wm_keys",
        "cmdline": "gfx wmhold wmspur noanim nohwcur nofs nomouse",
        "qemu": VGA + ATA,
        "files": FONT_DISK,
        # The window's dump shows what is not ASCII as a blank.
        "expect": KLICK + [HOLD] + SWITCHED +
                  ["wm: termzeile %d [%s]" % (i, l.replace("\u00c4", " ")) for i, l in enumerate(TERM)] +
                  ["re:wm: termzeile %d \\[wclick: win h=%s\\]" % (len(TERM), N),
                   "wm: termzeile %d [wclick: passed 10 / 10]" % (len(TERM) + 1), "wm: go", "kernel: done"],
        # The keys reach the terminal, none the window test.
        "absent": ["wclick: key"],
        "driver": typed_text,
        "status": 21,
        "timeout": 120,
    },
    {
        "name": "wm_sig",
        "cmdline": "gfx wmhold noanim nohwcur nofs nomouse wmsig",
        "qemu": VGA + ATA + ["-smp", "2"],
        "files": FONT_DISK,
        "expect": KLICK + [HOLD, "re:ziehbild: n=0  mittel=0 us  max=0 us  ueber16.7=0  ohnezug n=%s  mittel=%s us  max=%s us  "
                   "liest=[1-9][0-9]*  risse=%s  flip=0  flips=0  r_ob=%s  r_un=%s  ohnesig=%s  halt=5  verworf=%s.*"
                   % (N, N, N, N, N, N, N, N), "wm: go", "kernel: done"],
        "driver": signature_stripes,
        "status": 21,
        "timeout": 120,
    },
    {
        # One CPU: the tear reader runs in the hold's passes, around each
        # composition and presentation.
        "name": "wm_sig_one",
        "cmdline": "gfx wmhold noanim nohwcur nofs nomouse wmsig",
        "qemu": VGA + ATA,
        "files": FONT_DISK,
        "expect": KLICK + [HOLD, HALT, "re:ziehbild: n=0  .*  liest=[1-9][0-9]*  risse=%s  .*  halt=5  verworf=%s.*"
                   % (N, N), "wm: go", "kernel: done"],
        "status": 21,
        "timeout": 120,
    },
    {
        # The hold on virtio-gpu forces one display event in its first pass
        # and, with "vgpuuhr", presents a frame every pass; the device's
        # line follows the hold's counters.
        "name": "wm_vgpu_hold",
        "cmdline": "gfx wmhold wighalt=3 noanim nohwcur nofs nomouse vgpuereig vgpuuhr",
        "qemu": VGA + VGPU + ATA,
        "files": FONT_DISK,
        # ("wighalt=" holds "wig": the window test does not start.)
        "expect": [HOLD, "wm: halt sek=3",
                   "re:wmbench2: compose full=%s us  small=%s us  shadowpx=%s  aapx=%s  shbuild=%s" % (N, N, N, N, N),
                   "re:wm: vsync=0  comp=%s  .*" % N,
                   "re:ziehbild: .*  halt=3  verworf=0",
                   "re:gpu: okt=%s  rect=%s  bilder=0  je=0  weg=1" % (N, N),
                   "re:vgpu: bdf=0x[0-9a-f]+  schirm=1024x768  scanout=1  res=1  back=0x[0-9a-f]+  err=0  ereig=1  "
                   "neu=1024x768  umst=0",
                   "wm: go", "kernel: done"],
        "after": presented_per_pass,
        "status": 21,
        "timeout": 120,
    },
    {
        # Left idle past the blanking time the hold's screen goes dark (on
        # one CPU the idle task runs only while the hold sleeps); one key
        # brings back the same picture.
        "name": "wm_hold_blank",
        "cmdline": "gfx wmhold wighalt=60 noanim nohwcur nofs nomouse",
        "qemu": VGA + ATA,
        "files": FONT_DISK,
        "expect": [HOLD, "wm: halt sek=60", "wm: go", "kernel: done"],
        "absent": ["panic:"],
        "driver": hold_blanks,
        "blank": True,
        "status": 21,
        "timeout": 200,
    },
    {
        "name": "wm_lock",
        "cmdline": "gfx wmhold noanim nohwcur nofs nomouse",
        "qemu": VGA + ATA,
        "files": FONT_DISK,
        "expect": ["wm: term win=0  cols=56  rows=20  cell=10x19"] + KLICK + [HOLD, "sperre: an (Win+L)", "wm: go",
                   "kernel: done"],
        "driver": locked_screen,
        "status": 21,
        "timeout": 120,
    },
]
