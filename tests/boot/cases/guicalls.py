# The tiling, display-setting, screenshot and input-injection calls from
# ring 3: tests/progs/guit.c runs as /bin/init under the window manager and
# prints one line per case. The driver compares the screen the program read
# (summed per band of 64 rows) with a QMP screendump of the screen held
# still, twice: once armed by root, once armed by Super+P pressed with
# QMP send-key on the program's own focused window (whose fills must stand
# where the model puts them); Super+P with no window of the program's arms
# nothing. It checks the EDID texts against edid-decode on the EDID bytes the
# kernel read from QEMU's VGA. The F12 the program injected is taken by the
# window manager's input poll during the hold that follows, from the binding
# file on the disk.
import os
import re
import subprocess
import tempfile
import time

import screen

HERE = os.path.dirname(os.path.abspath(__file__))
_PROGDISK = os.path.join(HERE, "..", "progdisk.py")
_DV = "/usr/share/fonts/truetype/dejavu/"
_FONTS = "--put %sDejaVuSansMono.ttf=/lib/mono.ttf --put %sDejaVuSans.ttf=/lib/sans.ttf" % (_DV, _DV)
DISK = {"root.img": "printf 'bind f12 saywins\\n' > tiling.conf && python3 %s \"$1\" --init guit %s "
                    "--put tiling.conf=/users/vesk/config/tiling.conf" % (_PROGDISK, _FONTS)}
ATA = ["-drive", "file={dir}/root.img,format=raw,if=ide,index=0"]
VGA = ["-vga", "none", "-device", "VGA,edid=on,xres=1024,yres=768"]
W, H = 1024, 768
HOT = "wm: hot c=140 mod=0 act=33"


def band_sums(pic):
    sums = []
    for band in range(H // 64):
        h = 0xcbf29ce484222325
        for b in pic.px[band * 64 * W * 3:(band + 1) * 64 * W * 3]:
            h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
        sums.append(h)
    return sums


def band_errors(session, name, pic, what):
    """The program's band lines against the same sums of the screendump."""
    want = ["guit: %s %d 0x%x" % (name, i, v) for i, v in enumerate(band_sums(pic))]
    got = [l for l in session.lines() if l.startswith("guit: %s " % name)]
    return [] if got == want else ["%s differs from the screendump: %r vs %r" % (what, got, want)]


def wait_for(session, line, timeout=60):
    if not session.wait_line(line, timeout):
        raise RuntimeError("no %r" % line)


def edid_names(lines):
    """Maker and model as edid-decode reads the EDID bytes the kernel logged."""
    raw = [l for l in lines if l.startswith("disp: edid 0x")]
    if not raw:
        return None, None
    data = bytes(int(x, 16) for x in raw[0][len("disp: edid "):].split())
    with tempfile.NamedTemporaryFile(suffix=".edid") as f:
        f.write(data)
        f.flush()
        text = subprocess.run(["edid-decode", f.name], capture_output=True, text=True).stdout
    maker = re.search(r"Manufacturer: (\S+)", text)
    model = re.search(r"Display Product Name: '([^']*)'", text)
    return maker and maker.group(1), model and model.group(1)


def still_dump(session, name):
    """A screendump once two taken 0.3 s apart agree: the screen has settled."""
    prev = None
    for i in range(40):
        path = os.path.join(session.dir, "%s%d.ppm" % (name, i))
        session.qmp("stop")
        session.qmp("screendump", filename=path)
        session.qmp("cont")
        pic = screen.read_ppm(path)
        if prev is not None and pic.px == prev.px:
            return pic
        prev = pic
        time.sleep(0.3)
    raise RuntimeError("the screen never held still")


# The window the program fills for Super+P: outer corner (300, 200), the
# client area 2 px in from the border and below the 22 px title bar.
KEY_WIN = (302, 222, 240, 160)
KEY_FILLS = [(0, 0, 240, 160, (0x20, 0x60, 0xA0)), (30, 40, 100, 50, (0xE0, 0xC0, 0x20))]


def key_window_errors(pic):
    x0, y0, w, h = KEY_WIN
    bad = []
    for cy in range(h):
        for cx in range(w):
            want = None
            for fx, fy, fw, fh, rgb in KEY_FILLS:
                if fx <= cx < fx + fw and fy <= cy < fy + fh:
                    want = rgb
            got = pic.at(x0 + cx, y0 + cy)
            if got != want:
                bad.append((cx, cy, got, want))
    return ["the Super+P window: %d pixels differ, first %r" % (len(bad), bad[:3])] if bad else []


def super_p(session):
    """Super+P on the program's focused window arms the grant; the rows it
    reads equal a screendump of the screen held still."""
    errors = []
    wait_for(session, "guit: wait superp")
    session.keys("meta_l-p")
    armed = "shot: pid=1 1024x768"
    end = time.monotonic() + 60
    while session.lines().count(armed) < 3 and time.monotonic() < end:
        time.sleep(0.1)
    if session.lines().count(armed) < 3:
        errors.append("Super+P armed no grant")
    pic = still_dump(session, "superp")
    errors += key_window_errors(pic)
    session.type(b"\n")
    wait_for(session, "guit: key window destroy=0")
    return errors + band_errors(session, "kband", pic, "the rows read after Super+P")


def drive(session):
    errors = []
    try:
        # The grant is armed and the program waits: the screen stays as it
        # is until it has read it (typed input is not echoed).
        wait_for(session, "guit: wait screen")
        pic = still_dump(session, "still")
        session.type(b"\n")
        wait_for(session, "guit: wait key")
        errors += band_errors(session, "band", pic, "the screen read")
        session.keys("meta_l-p")
        if not session.wait_line("hk: super+*", 20):
            errors.append("no Super+P chord")
        session.type(b"\n")
        errors += super_p(session)
        wait_for(session, "guit: done", 120)
        maker, model = edid_names(session.lines())
        for name, value in (("maker", maker), ("model", model)):
            if "guit: %s [%s]" % (name, value) not in session.lines():
                errors.append("edid-decode says %s %r" % (name, value))
    except RuntimeError as e:
        errors.append(str(e))
    return errors


# One line per case, in the program's order. The window manager is up
# before the program starts, and so is the ring-3 window test that every
# plain bring-up starts: tiled as the right half (508 x 744 at 512, 0), its
# window fails the three checks of its size and place (7 / 10). The tree
# holds the terminal window and that window side by side (three nodes, two
# leaves; the focused leaf holds the test's window, client 2, in the right
# half, and its parent is a plain split side by side, layout 0 and
# direction 0, so items outside the table answer -22); focus-left then
# moves the focus to the terminal, other actions that
# change nothing answer -22, and a user may not act on root's window; the
# display runs at 1024x768 with QEMU's EDID. The hold, where the injected F12
# runs its hot key, follows the program.
EXPECT = [
    "tile: binds=1",
    "re:wclick: win h=[0-9]+",
    "wclick: passed 7 / 10",
    'guit: start',
    'guit: tile get 17=17',
    'guit: tile get 3=48',
    'guit: tile get 4=96',
    'guit: tile get 0=1',
    'guit: tile get 1=3',
    'guit: tile get 2=2',
    'guit: tile get 5=1',
    'guit: tile get 8=0',
    'guit: tile get 10=2',
    'guit: tile get 13=512',
    'guit: tile get 14=0',
    'guit: tile get 15=512',
    'guit: tile get 16=768',
    'guit: tile get 11=0',
    'guit: tile get 12=0',
    'guit: tile get 18=-22',
    'guit: tile get 99=-22',
    'guit: tile do 0=-22',
    'guit: tile do 31=-22',
    'guit: tile do fullscreen=-22',
    'guit: tile do focus-left alone=0',
    'guit: tile do toggle=0',
    'guit: tile on after toggle=0',
    'guit: tile do toggle again=0',
    'guit: tile on again=1',
    'guit: tile conf length 0=-22',
    'guit: tile conf length 4097=-22',
    'guit: tile conf unmapped=-14',
    'guit: tile conf past the page=-14',
    'guit: tile binds kept=1',
    'guit: tile conf 4096=0',
    'guit: tile binds after comments=0',
    'guit: tile conf at the page end=2',
    'guit: tile binds=2',
    'guit: tile bind 0 0=104',
    'guit: tile bind 0 1=1',
    'guit: tile bind 0 7=1',
    'guit: tile bind 1 0=140',
    'guit: tile bind 1 1=0',
    'guit: tile bind 1 2=33',
    'guit: tile bind 55 0=0',
    'guit: tile bind 55 2=0',
    'guit: tile bind 56 0=-22',
    'guit: tile checks clean=0',
    'guit: disp get 47=47',
    'guit: disp get 0=1',
    'guit: disp get 5=1',
    'guit: disp get 6=0',
    'guit: disp get 7=1024',
    'guit: disp get 8=768',
    'guit: disp get 9=4',
    'guit: disp get 10=1024',
    'guit: disp get 11=768',
    'guit: disp get 12=1024',
    'guit: disp get 13=768',
    'guit: disp get 14=0',
    'guit: disp get 15=0',
    'guit: disp get 16=100',
    'guit: disp get 17=100',
    'guit: disp get 18=100',
    'guit: disp get 19=100',
    'guit: disp get 20=0',
    'guit: disp get 21=0',
    'guit: disp get 31=32',
    'guit: disp get 32=-22',
    'guit: disp get 36=320',
    'guit: disp get 39=8192',
    'guit: disp modes listed=1',
    'guit: disp first mode=0x14000c80020',
    'guit: disp mode past the list=-22',
    'guit: disp current is 1024x768=1',
    'guit: disp gamma 29=-22',
    'guit: disp gamma 301=-22',
    'guit: disp gamma kept=100',
    'guit: disp brightness 201=-22',
    'guit: disp brightness 100=0',
    'guit: disp rotation 45=-22',
    'guit: disp zoom 3=-22',
    'guit: disp saturation 201=-22',
    'guit: disp item 14=-22',
    'guit: disp not listed=-22',
    'guit: disp custom 319x200=-22',
    'guit: disp verdict=5',
    'guit: disp verdict number=319',
    'guit: disp check depth 16=-22',
    'guit: disp verdict=4',
    'guit: disp verdict number=16',
    'guit: disp check 800x600=0',
    'guit: disp verdict=0',
    'guit: disp verdict number=1920000',
    'guit: disp revert none waiting=0',
    'guit: disp maker in 3=-22',
    'guit: disp maker in 4=3',
    'guit: maker [RHT]',
    'guit: disp model=12',
    'guit: model [QEMU Monitor]',
    'guit: disp text 2=-22',
    'guit: disp text read-only=-14',
    'guit: disp text unmapped=-14',
    'user: setresuid=0',
    'user: tile get 17=17',
    'user: tile get 2=2',
    'user: tile do toggle=-1',
    'user: tile do fullscreen=-22',
    'user: tile conf=-1',
    'user: tile conf length 0=-22',
    'user: tile bind 1 2=33',
    'user: disp get 47=47',
    'user: disp get 10=1024',
    'user: disp set 3=-1',
    'user: disp set 99=-1',
    'user: disp maker=3',
    'user: shot item 0=1',
    'user: shot arm=-1',
    'user: shot arm for init=-1',
    'user: shot key=-1',
    'user: shot read=-1',
    'user: tipp arm=-1',
    'user: tipp drop=-1',
    'user: tipp key=-1',
    'guit: user exit=0',
    'guit: shot item 0=1',
    'guit: shot item 1=1024',
    'guit: shot item 2=768',
    'guit: shot item 3=3072',
    'guit: shot item 4=2359296',
    'guit: shot item 5=21',
    'guit: shot item 6=0',
    'guit: shot item 8=0',
    'guit: shot item 9=0',
    'guit: shot item 13=112',
    'guit: shot item 14=-22',
    'guit: shot op 9=-22',
    'guit: shot read unarmed=-1',
    'guit: shot drop unarmed=-1',
    'guit: shot key without chord=-1',
    'guit: shot arm for no process=-1',
    'guit: shot refusals=4',
    'shot: pid=1 1024x768',
    'guit: shot arm=0',
    'guit: shot armed=1',
    'guit: shot holder is me=1',
    'guit: shot short buffer=-22',
    'guit: shot read-only buffer=-14',
    'guit: shot unmapped buffer=-14',
    'guit: shot next row after faults=0',
    'guit: shot drop=0',
    'guit: shot armed after drop=0',
    'shot: pid=1 1024x768',
    'guit: wait screen',
    'guit: shot arm again=0',
    'guit: shot one row=3072',
    'guit: shot next row=1',
    'guit: shot chunks=37',
    'guit: shot last chunk rows=11',
    'guit: shot read after the end=-1',
    'guit: shot rows=768',
    'guit: shot completed=1',
    'guit: shot last reader is me=1',
    'guit: shot armed after=0',
    'guit: wait key',
    'guit: shot key without a window of ours=-1',
    'guit: key tiling off=0',
    'guit: key window=1',
    'guit: key window fill=0',
    'guit: key window inner=0',
    'guit: key window compose=0',
    'guit: key window focused=1',
    'guit: wait superp',
    'hk: super+*',
    'shot: pid=1 1024x768',
    'guit: shot key chord=112',
    'guit: shot key arm=0',
    'guit: shot key again at once=-1',
    'guit: shot key rows=768',
    'guit: shot key read after the end=-1',
    'guit: shot key last reader is me=1',
    'guit: shot key again later=-1',
    'guit: shot key armed after=0',
    'guit: key window destroy=0',
    'guit: key tiling on=0',
    'guit: key tiling=1',
    'guit: tipp item 7=200',
    'guit: tipp item 0=0',
    'guit: tipp item 1=0',
    'guit: tipp item 2=0',
    'guit: tipp item 8=-22',
    'guit: tipp key without permit=-1',
    'guit: tipp arm=0',
    'guit: tipp valid=1',
    'guit: tipp holder is me=1',
    'guit: tipp code 256=-22',
    'guit: tipp mods 256=-22',
    'guit: tipp buttons 8=-22',
    'guit: tipp op 9=-22',
    'guit: tipp f12=0',
    'guit: tipp release=0',
    'guit: tipp moves=198',
    'guit: tipp used=200',
    'guit: tipp 201st=-1',
    'guit: tipp valid when used up=0',
    'guit: tipp used after=200',
    'guit: tipp injected=200',
    'guit: tipp refused=2',
    'guit: tipp permits=1',
    'guit: tipp drop used up=0',
    'guit: tipp key after drop=-1',
    'guit: mode 800x600=0',
    'guit: mode waiting=1',
    'guit: mode time left=1',
    'guit: mode panel width=800',
    'guit: mode confirm=0',
    'guit: mode waiting after confirm=0',
    'guit: mode remembered=1',
    'guit: mode remembered width=800',
    'guit: mode remembered height=600',
    'guit: mode 1024x768=0',
    'guit: mode panel width=1024',
    'guit: waiting 16 s',
    'guit: mode revert none waiting=0',
    'guit: mode waiting=0',
    'guit: mode panel width after the time=800',
    'guit: mode panel height after the time=600',
    'guit: mode switches=3',
    'guit: mode reverts=1',
    'guit: mode confirms=1',
    'guit: done',
    "wm: hold", HOT, "kernel: done",
]

CASES = [
    dict(name="guicalls_ring3", cmdline="gfx disp dispedid vesk console=ttyS0 wm wmhold noanim nohwcur tile",
         qemu=VGA + ATA, files=DISK, serial_in=True, driver=drive, expect=EXPECT,
         absent=["KERNEL PANIC", "panic:"], last="kernel: done", status=21, timeout=200),
]
