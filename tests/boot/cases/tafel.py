# The status board at 1920x1080 on QEMU's standard VGA: the band in a
# screendump against a host rendering of the mirrored rows, the heartbeat
# squares, a key counted in the next board pass, a stick's arrival and
# removal reported by the media step, and the crash and panic screens of a
# kernel page fault, held at the power-off through QEMU's gdb stub.
import importlib.util
import os
import re
import subprocess
import time

import gdbstop
import screen
import tafel_model as tm

HERE = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location("wm_cases", os.path.join(HERE, "wm.py"))
wmcases = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(wmcases)
BUILD = os.environ.get("VESK_BUILD_DIR") or os.path.join(HERE, "..", "..", "..", "build")
ELF = os.path.join(BUILD, "kernel64.elf")
W, H = 1920, 1080
VGA = ["-vga", "none", "-device", "VGA,edid=on,xres=%d,yres=%d" % (W, H)]
XHCI = ["-device", "qemu-xhci,id=x", "-device", "usb-kbd,bus=x.0",
        "-drive", "if=none,id=stick,file={dir}/st.img,format=raw"]
# Started stopped: the stub is attached and its breakpoint set before the
# kernel runs, however late a loaded host lets the driver attach.
GDB = ["-S", "-gdb", "unix:{dir}/gdb.sock,server=on,wait=off"]
# virtio-gpu beside the VGA: once it drives the display, its scanout is the
# screen (the VGA keeps the boot log).
VGPU = ["-device", "virtio-gpu-pci,id=vg,xres=%d,yres=%d" % (W, H)]


def shot(s, path, device=None):
    s.qmp("screendump", filename=path, **({"device": device} if device else {}))
# Rows whose figures move with time: the tick and rate row, the raw line
# status, the heartbeat counters, the interrupt timings, the keyboard's
# re-arms under the USB silence watchdog, the clock, and the safety row,
# whose longest-row figure and colour follow row 18's moving length.
MOVING = {8, 9, 10, 16, 18, 19, 23}


def dump(s, name, device=None):
    path = os.path.join(s.dir, name)
    s.qmp("stop")
    shot(s, path, device)
    # Only whole lines: the machine may have stopped in the middle of one.
    lines = s.lines()[:-1]
    s.qmp("cont")
    return screen.read_ppm(path), lines


def beat_state(pic):
    """'on', 'off' or None (mixed or covered) for the two heartbeat squares."""
    y = H // 2 - 28 + 28
    a, b = pic.at(W - 136 + 28, y), pic.at(W - 68 + 28, y)
    if a == tm.GREEN and b == tm.YELLOW:
        return "on"
    if a == (16, 16, 16) and b == (16, 16, 16):
        return "off"
    return None


def band_rows(block):
    kbd = int(tm.num(block[11], " KBD "))
    rows = {0: ("STANDBILD STUFE 1", tm.YELLOW)}
    for line in range(1, 8):
        rows[line] = ("-- noch keine Messung --", tm.YELLOW)
    for line, text in block.items():
        if line not in MOVING:
            rows[line] = (text[:48], tm.board_colour(line, text, kbd))
    return rows


def mask(pic, geo):
    for line in MOVING:
        pic.fill(geo.x(line), geo.y(line), geo.col, 16 * geo.k, (1, 2, 3))


def check_band(pic, block):
    geo = tm.Geometry(W, H)
    want = tm.band(geo, screen.font_table(), band_rows(block))
    got = tm.crop(pic, 0, 0, geo.full, geo.band)
    mask(want, geo)
    mask(got, geo)
    return screen.compare(got, want, "status band")


def row_text(pic, line):
    geo = tm.Geometry(W, H)
    return tm.read_cells(pic, screen.font_table(), geo.x(line) + geo.k, geo.y(line), geo.k, 48, tm.BLACK)


def board(s, device=None):
    """Within the USB hold: the stick comes and goes while the heartbeat is
    sampled; the band is taken after a mirrored pass; then a key."""
    if not s.wait_line("k17: hold"):
        return ["no \"k17: hold\""]
    errors = []
    s.qmp("device_add", driver="usb-storage", drive="stick", bus="x.0", id="st1")
    stick, beats, band_pic, block = "added", [], None, None
    # Pulled as soon as the media step has seen it: the hold is the guest's
    # clock, and on a loaded host the pictures below come slowly.
    if s.wait_line("re:kgui: wechsel gen=1  weg=0  vfs=[01]", 30):
        s.qmp("device_del", id="st1")
        stick = "pulled"
    blocks_at_gone = None
    end = time.monotonic() + 60
    n = 0
    while time.monotonic() < end and (stick != "gone" or len(set(beats) - {None}) < 2 or band_pic is None):
        n += 1
        pic, lines = dump(s, "beat%d.ppm" % n, device)
        beats.append(beat_state(pic))
        if stick == "added" and any(re.fullmatch(r"kgui: wechsel gen=1  weg=0  vfs=[01]", l) for l in lines):
            s.qmp("device_del", id="st1")
            stick = "pulled"
        blocks = tm.mirror_blocks(lines)
        if stick == "pulled" and any(re.fullmatch(r"kgui: wechsel gen=1  weg=1  vfs=[01]", l) for l in lines):
            stick, blocks_at_gone = "gone", len(blocks)
        if band_pic is None and stick == "gone" and len(blocks) > blocks_at_gone:
            if block is None:
                block = blocks[-1]
                time.sleep(0.1)  # the pass draws after it has mirrored
                continue
            band_pic = pic
        if any(l.startswith("k17: free") for l in lines):
            break
        time.sleep(0.1)
    covered = sum(1 for b in beats if b is None)
    states = set(beats) - {None}
    if states != {"on", "off"}:
        errors.append("heartbeat squares seen only %s in %d pictures (%d mixed or covered)" % (sorted(states), n, covered))
    if stick != "gone":
        errors.append("media step: the stick got only to %r" % stick)
    if band_pic is None:
        return errors + ["no mirrored board pass after the stick was pulled"]
    errors += check_band(band_pic, block)
    keys = row_text(band_pic, 18)
    if not keys.startswith("18 KEYS  D 1 BER "):
        errors.append("row 18 reads %r" % keys)
    before = int(tm.num(row_text(band_pic, 11), " TAS "))
    s.keys("a")
    time.sleep(0.5)
    pic, _ = dump(s, "key.ppm", device)
    after = int(tm.num(row_text(pic, 11), " TAS "))
    if after <= before:
        errors.append("key not counted on row 11: TAS %d then %d" % (before, after))
    return errors


# ---- Crash and panic screens ----

def elf_names(addrs):
    """The function addr2line names for each address, in the board's dotted
    form: the outermost of its inline chain, the one the symbol table has."""
    out = subprocess.run(["addr2line", "-a", "-i", "-f", "-C", "-e", ELF] + ["%x" % a for a in addrs],
                         capture_output=True, text=True, check=True).stdout.splitlines()
    groups = []
    for line in out:
        if re.fullmatch(r"0x[0-9a-f]+", line):
            groups.append([])
        else:
            groups[-1].append(line)
    names = []
    for g in groups:
        fn = g[-2].replace("(anonymous namespace)::", "")  # function, file:line pairs
        names.append(re.sub(r"\(.*$", "", fn).replace("::", "."))
    return names


def panic_rows(pic, geo, scale):
    """The console rows below the band: (text, colour of its ink)."""
    font = screen.font_table()
    rows = []
    for r in range((H - geo.band) // (16 * scale)):
        y = geo.band + r * 16 * scale
        text = tm.read_cells(pic, font, 0, y, scale, W // (8 * scale), tm.PANIC_BG)
        rows.append((text, tm.ink(pic, 0, y, W, 16 * scale, tm.PANIC_BG)))
    return rows


def panic_render(geo, rows, scale):
    pic = screen.Picture(W, H - geo.band)
    pic.fill(0, 0, W, pic.h, tm.PANIC_BG)
    font = screen.font_table()
    for r, (text, colour) in enumerate(rows):
        if text:
            tm.draw_text(pic, font, 0, r * 16 * scale, scale, text, colour, W)
    return pic


def crash_screens(s, own_line=None, device=None):
    """The crash band and the panic screen at the power-off; own_line, when
    given, is the text of the log line the crash wrote just before it. The
    machine stays held until the pictures are checked, so the case cannot
    end before its verdict."""
    stub = gdbstop.Stub(gdbstop.stub_path(s))
    try:
        stub.run_to(gdbstop.symbol(ELF, "_ZN5power8shutdownEm"), 240)
        path = os.path.join(s.dir, "crash.ppm")
        shot(s, path, device)
        return check_crash(s, path, s.lines(), own_line)
    finally:
        stub.release()


def check_crash(s, path, lines, own_line):
    errors = []
    pic = screen.read_ppm(path)
    if os.environ.get("TAFEL_KEEP"):
        import shutil
        shutil.copy(path, os.environ["TAFEL_KEEP"])
    geo = tm.Geometry(W, H)
    font = screen.font_table()

    crash = [l for l in lines if l.startswith("absturz:  ")]
    if len(crash) != 10:
        return ["%d crash lines on the serial line" % len(crash)]
    rows = {}
    for i, l in enumerate(crash):
        m = re.match(r"absturz:  (\d) (.*)$", l)
        if m is None or int(m.group(1)) != i:
            return ["crash line %r" % l]
        rows[i] = (m.group(2), tm.RED if i < 5 else tm.YELLOW)
    want = screen.Picture(W, geo.band)
    inner = tm.band(geo, font, rows)
    for y in range(geo.band):
        want.px[y * W * 3:(y * W + geo.full) * 3] = inner.px[y * geo.full * 3:(y + 1) * geo.full * 3]
    errors += screen.compare(tm.crop(pic, 0, 0, W, geo.band), want, "crash band")

    # The trace on the band (low 32 bits) and on the panic screen name the
    # functions addr2line names for the same addresses.
    spur = [int(a, 16) for a in crash[8].split()[3:]]
    skala = [re.match(r"fb: skala x(\d+)", l) for l in lines]
    skala = [m for m in skala if m]
    scale = int(skala[0].group(1)) if skala else 1
    prow = panic_rows(pic, geo, scale)
    texts = [t for t, _ in prow]
    errors += screen.compare(tm.crop(pic, 0, geo.band, W, H - geo.band), panic_render(geo, prow, scale),
                             "panic screen re-rendered")
    exc = [l for l in lines if l.startswith("*** EXCEPTION 14 #PF")][0]
    err = int(re.search(r"err=0x([0-9a-f]+)", exc).group(1), 16)
    if texts[0] != "*** VESK  KERNEL-PANIK ***  VEK 14 #PF  ERR 0x%08x  KERN 0" % err:
        errors.append("panic row 1: %r" % texts[0])
    rip_line = [l for l in lines if l.startswith("  rip=0x")][0]
    f = dict(re.findall(r"(\w+)=0x([0-9a-f]+)", rip_line))
    want3 = "RSP 0x%016x  CS 0x%04x  SS 0x%04x  FLG 0x%08x  CR2 0x%016x" % (
        int(f["rsp"], 16), int(f["cs"], 16), int(f["ss"], 16), int(f["rflags"], 16),
        int(re.search(r"cr2=0x([0-9a-f]+)", exc).group(1), 16))
    if texts[3] != want3:
        errors.append("panic row 4: %r, expected %r" % (texts[3], want3))
    regs = {}
    for l in lines:
        if re.match(r"  (rax|rsi|r8 |r12)=", l):
            regs.update({k.strip(): int(v, 16) for k, v in re.findall(r"(r\w\w? ?)=0x([0-9a-f]{16})", l)})
    for i, names in enumerate((["rax", "rbx", "rcx", "rdx"], ["rsi", "rdi", "rbp", "rsp"],
                               ["r8 ", "r9 ", "r10", "r11"], ["r12", "r13", "r14", "r15"])):
        want_row = "  ".join("%s=0x%016x" % (n, regs.get(n.strip(), -1)) for n in names)
        if texts[4 + i] != want_row:
            errors.append("panic registers row %d: %r, expected %r" % (5 + i, texts[4 + i], want_row))
    rip = int(f["rip"], 16)
    names = elf_names([rip] + spur)
    if not texts[2].startswith("RIP %s+0x" % names[0]):
        errors.append("panic RIP row %r, addr2line says %s" % (texts[2], names[0]))
    if texts[8] != "-- RUECKSPUR" or prow[8][1] != tm.PANIC_HEAD:
        errors.append("panic trace heading %r" % (prow[8],))
    for i, name in enumerate(names[1:]):
        if not texts[9 + i].startswith("  %s+0x" % name):
            errors.append("panic trace row %d %r, addr2line says %s" % (i, texts[9 + i], name))
    at = texts.index("-- PROTOKOLL") if "-- PROTOKOLL" in texts else -1
    end = texts.index("*** BITTE FOTOGRAFIEREN -- Maschine steht") if "*** BITTE FOTOGRAFIEREN -- Maschine steht" in texts else -1
    if at < 0 or end < 0 or not texts[end - 1].startswith("-- BERICHT "):
        return errors + ["panic rows after the trace: %r" % texts[9:]]
    log = texts[at + 1:end - 1]
    cut = bool(log) and log[0] == "  ... abgeschnitten"
    if cut:
        log = log[1:]
    # The newest log lines are those the fault report printed from the log
    # (bytes outside the font drawn as "?"), nothing logged after it.
    raw = open(s.log, "rb").read().split(b"\n")
    start = raw.index(b"*** die letzten Protokollzeilen") + 1
    tail = []
    for l in raw[start:]:
        if not l.startswith(b"["):
            break
        tail.append("".join(chr(c) if 0x20 <= c <= 0x7E else "?" for c in l).rstrip(" "))
    if not log or log != tail[-len(log):] or (len(log) == len(tail)) == cut:
        errors.append("panic log rows %r, the report's log tail %r" % (log, tail))
    elif own_line is not None and own_line not in log[-1]:
        errors.append("the crash's own log line is not the newest")
    return errors


def crash_case(name, cmdline, cr2, own_line=None, disk=None, stufe="\\d+ MAX \\d+ RND \\d+", device=None):
    """A kernel page fault at cr2 (address, error code) with the board on:
    the ten crash lines on the serial line and in the band, the panic screen
    below it, status 63. stufe is the pattern of the step marks and the
    loop's pass count on line 5."""
    return dict(name=name, cmdline=cmdline, qemu=VGA + GDB + (wmcases.ATA if disk else []) + (VGPU if device else []),
                files=disk or {}, driver=lambda s: crash_screens(s, own_line, device),
                expect=["fb: band=420  kol=2 1", "*** EXCEPTION 14 #PF  err=0x%x  cr2=0x%x" % (cr2[1], cr2[0]), "*** kernel halted",
                        "absturz:  0 *** ABSTURZ *** VEK 14 #PF",
                        "re:absturz:  1 RIP 0000000000[0-9A-F]{6}",
                        "absturz:  2 CR2 %016X" % cr2[0],
                        "absturz:  3 ERR %08X  CS 0008" % cr2[1],
                        "re:absturz:  4 RSP 0000000000[0-9A-F]{6}",
                        "re:absturz:  5 STUFE ST " + stufe,
                        "re:absturz:  6 AUF \\d+ PID \\d+ ART \\d+ PRG \\S* BAD 0",
                        "re:absturz:  7 KERN 0 LAEUFT WEITER -- BITTE FOTO  NR 1",
                        "re:absturz:  8 SPUR ([0-9A-F]{8} ){4}",
                        "absturz:  9 ANDERE KERNE: keiner -- allein"],
                absent=["kernel: done"], status=63, timeout=200)


CASES = [
    dict(name="tafel_board", cmdline="tafel gfx usb usbhold herz pulsled",
         qemu=VGA + XHCI, files={"st.img": "truncate -s 1M \"$1\""}, driver=board,
         expect=["fb: band=420  kol=2 1", "tafel: STANDBILD gemalt", "k17: hold", "re:kgui: wechsel gen=1  weg=0  vfs=[01]",
                 "re:kgui: wechsel gen=1  weg=1  vfs=[01]", "k17: free", "kernel: done"],
         status=21, timeout=200),
    # The board, its heartbeat and a counted key on virtio-gpu's scanout.
    dict(name="tafel_board_vgpu", cmdline="tafel gfx usb usbhold herz pulsled",
         qemu=VGA + VGPU + XHCI, files={"st.img": "truncate -s 1M \"$1\""}, driver=lambda s: board(s, "vg"),
         expect=["fb: band=420  kol=2 1", "tafel: STANDBILD gemalt", "k17: hold", "re:kgui: wechsel gen=1  weg=0  vfs=[01]",
                 "re:kgui: wechsel gen=1  weg=1  vfs=[01]", "k17: free", "kernel: done"],
         status=21, timeout=200),
    # "notafel" keeps the board's still picture but reserves no band.
    dict(name="tafel_ohne_band", cmdline="gfx notafel", qemu=VGA,
         expect=["tafel: STANDBILD gemalt", "fb: console mirrored to screen", "kernel: done"],
         absent=["fb: band="], status=21, timeout=120),
    # The crash of the end of the boot ("krach krachjetzt": a read of an
    # unmapped address, err 0), after a bring-up of the window manager
    # without a shell: its last step mark, the end of the program step (24),
    # is also the highest, and no loop ran.
    crash_case("tafel_crash", "tafel gfx wm nofs krach krachjetzt", (0x700000000000, 0),
               own_line="erzwungener Absturz auf Bestellung, art 0", disk=wmcases.FONT_DISK,
               stufe="24 MAX 24 RND 0"),
    # The desktop's own crash test: the main loop writes to an unmapped
    # kernel address after tick 1000 (err 2: a write to a page not present).
    # The window manager takes its fonts from the root disk, which only a
    # boot without the RAM file-system test ("nofs") leaves to it.
    # The fault comes right after the pass has painted the header rows (mark
    # 37). A pass that got to its end left 38 as the highest mark; the pass
    # number cannot exceed the ticks the loop has run, fewer than 1002.
    # The same crash with virtio-gpu driving the display: both screens reach
    # its scanout.
    crash_case("tafel_crash_vgpu", "tafel gfx wm nofs krach krachjetzt", (0x700000000000, 0),
               own_line="erzwungener Absturz auf Bestellung, art 0", disk=wmcases.FONT_DISK,
               stufe="24 MAX 24 RND 0", device="vg"),
    crash_case("tafel_knall", "knall wmshell wmdauer tafel gfx wm nofs", (0x7FFFFFFF0000, 2),
               disk=wmcases.FONT_DISK, stufe="37 MAX (37 RND 0|38 RND ([1-9]\\d{0,2}|100[01]))"),
]
