# USB on QEMU's own xHCI model (qemu-xhci): enumeration of its keyboard,
# mouse and stick models, boot-keyboard reports from QMP send-key, a stick
# image made here whose block the kernel reads and whose block it writes is
# compared on the host, and the handover self-test.
import importlib.util
import os

HERE = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location("disk_cases", os.path.join(HERE, "disk.py"))
disk = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(disk)
holds, weighted_sum = disk.holds, disk.weighted_sum

STICK_BLOCK1 = bytes((i * 13 + 7) & 0xFF for i in range(512))
STICK_BLOCK2 = bytes((i * 7 + 0x5A) & 0xFF for i in range(512))


def stick(size):
    # A zeroed image whose block 1 holds STICK_BLOCK1.
    return ("truncate -s %s \"$1\" && python3 -c \"import sys; f=open(sys.argv[1],'r+b'); f.seek(512); "
            "f.write(bytes.fromhex('%s'))\" \"$1\"" % (size, STICK_BLOCK1.hex()))


def hot_plug(s):
    # A keyboard plugged in and the stick pulled at once: one hot-plug pass
    # or two, well inside the hold however slow the machine.
    if not s.wait_line("k17: hold"):
        return ["no \"k17: hold\""]
    s.qmp("device_add", driver="usb-kbd", bus="x.0", id="k1")
    s.qmp("device_del", id="st0")
    return []


def hub_typing(s):
    if not s.wait_line("k17: hold"):
        return ["no \"k17: hold\""]
    s.keys("z")
    s.qmp("input-send-event", events=[{"type": "rel", "data": {"axis": "x", "value": 40}},
                                      {"type": "rel", "data": {"axis": "y", "value": 20}}])
    return []


def ehci_typing(s):
    if not s.wait_line("re:ehci: selftest lba=64 .*"):
        return ["no self-test of block 64"]
    s.keys("e", "h")
    return []


def typing(*combos):
    def drive(s):
        if not s.wait_line("k17: hold"):
            return ["no \"k17: hold\""]
        s.keys(*combos)
        return []
    return drive


XHCI = ["-device", "qemu-xhci,id=x"]
STICK = ["-drive", "file={dir}/st.img,format=raw,if=none,id=st", "-device", "usb-storage,drive=st,bus=x.0,id=st0"]

CASES = [
    dict(name="usb_no_controller_nohid", cmdline="usb nohid",
         expect=["usb: rang ok=1 / 6", "usb: no controller", "kernel: done"], status=21),
    # QEMU's USB 3 ports are root ports 1-4 and its USB 2 ports 5-8: the
    # stick comes up at SuperSpeed on port 2, the keyboard (USB 2 port 1) on
    # root port 5. The boot keyboard scores 8. The handover test clears the
    # SMI enables and leaves the RW1C status bits it wrote.
    dict(name="usb_kbd_and_stick", cmdline="usb usbstick usbleg",
         files={"st.img": stick("1M")},
         qemu=XHCI + ["-device", "usb-kbd,bus=x.0,port=1"] + STICK,
         expect=["usbleg: fall 0 cap=x0110 soll=x0110 vor=x00010001 nach=x01000001 bios=0 os=1 ms=1000 hart=1"
                 " ctl=xe000000e OK",
                 "usbleg: fall 1 cap=x0110 soll=x0110 vor=x01000001 nach=x01000001 bios=0 os=1 ms=0 hart=0"
                 " ctl=xe000000e OK",
                 "usbleg: gut=2 schlecht=0",
                 "usb: rang ok=6 / 6",
                 "usb: xhci slots=64  ports=8  ctx=32  irq=1  hc=0",
                 "usb: msc blocks=2048  bsize=512  inq=36 QEMU    ",
                 "usb: port=2 route=0 speed=4 slot=1 id=46f4:0001 class=08:06:50 driver=msc",
                 "usb: port=5 route=0 speed=3 slot=2 id=0627:0001 class=03:01:01 driver=kbd",
                 "re:usb: hc0 bdf=0x00[0-9a-f]{2} id=1b36:000d bar=0x[0-9a-f]{8} hciv=0100 slots=64 ports=8 ctx=32",
                 "usb: hc0 xecp=0x0020 id=2 usb2 p5..8 id=2 usb3 p1..4",
                 "usb: hc0 legsup=KEINE (nie fremd besetzt) halt=1 hcrst=1",
                 "usb: hc0 melde=msi-x strom=8/8 verbunden=2 frei=2",
                 "re:usb: devices=2 kbd=1 mouse=0 msc=1 enums=2 fails=0 events=\\d+ irqs=[1-9]\\d* cmds=\\d+",
                 "usb: wahl hc0=8  -> hc0",
                 "k17: stick rd=1  sum=%d  wr=1  back=1  same=1" % weighted_sum(STICK_BLOCK1),
                 "kernel: done"],
         status=21, after=holds("st.img", 2, STICK_BLOCK2)),
    # Keys typed through QMP reach the USB boot keyboard (QEMU routes them to
    # the newest keyboard) and arrive at the keyboard layer as key presses
    # and releases: once through the interrupt alone, once by polling alone.
    dict(name="usb_kbd_keys_irq", cmdline="usb usbhold",
         qemu=XHCI + ["-device", "usb-kbd,bus=x.0"], driver=typing("x", "shift-y"),
         expect=["usb: xhci slots=64  ports=8  ctx=32  irq=1  hc=0",
                 "usb: port=5 route=0 speed=3 slot=1 id=0627:0001 class=03:01:01 driver=kbd",
                 "k17: hold",
                 "re:usb: keys=3 reports=\\d+ moves=0 events=\\d+ irqs=[1-9]\\d* xhcierr=0 .*",
                 "re:hidin: ta=3 lo=3 .*",
                 "k17: free", "kernel: done"],
         status=21, timeout=200),
    dict(name="usb_kbd_keys_polled", cmdline="usb usbhold usbpoll usbnoirq",
         qemu=XHCI + ["-device", "usb-kbd,bus=x.0"], driver=typing("a", "b", "shift-c"),
         expect=["usb: xhci slots=64  ports=8  ctx=32  irq=0  hc=0",
                 "usb: port=5 route=0 speed=3 slot=1 id=0627:0001 class=03:01:01 driver=kbd",
                 "k17: hold",
                 "re:usb: keys=4 reports=\\d+ moves=0 events=\\d+ irqs=0 xhcierr=0 mscio=0 mscerr=0 unplugs=0"
                 " hotplugs=0 devices=1 selftest=8 .*",
                 "hid: gen=0 rdlen=0 rdfail=0",
                 "re:hidin: ta=4 lo=4 .*",
                 "k17: free", "kernel: done"],
         status=21, timeout=200),
    # A tablet is a HID device without a boot interface: with "hidgen" its
    # report descriptor is read and parsed and it becomes the mouse; the
    # boot mouse after it is read the same way and keeps report protocol.
    dict(name="usb_tablet_hidgen", cmdline="usb hidgen",
         qemu=XHCI + ["-device", "usb-tablet,bus=x.0", "-device", "usb-mouse,bus=x.0"],
         expect=["re:hidrep: dev=0 ok=1 err=0 .* art=2 .*",
                 "usb: port=5 route=0 speed=3 slot=1 id=0627:0001 class=03:00:00 driver=mouse",
                 "re:hidrep: dev=1 ok=1 err=0 .* art=2 .*",
                 "usb: port=6 route=0 speed=3 slot=2 id=0627:0001 class=03:01:02 driver=mouse",
                 "re:usb: devices=2 kbd=0 mouse=1 msc=0 enums=2 fails=0 .*",
                 "usb: wahl hc0=11  -> hc0", "hid: gen=2 rdlen=52 rdfail=0", "kernel: done"],
         status=21),
    # A full-speed hub on USB 2 port 1 (root port 5) with a keyboard on its
    # port 2 and a mouse on its port 4: both are enumerated through the hub
    # with their route strings, and their reports come through it.
    dict(name="usb_hub_keyboard_mouse", cmdline="usb usbhold",
         qemu=XHCI + ["-device", "usb-hub,bus=x.0,port=1", "-device", "usb-kbd,bus=x.0,port=1.2",
                      "-device", "usb-mouse,bus=x.0,port=1.4"],
         driver=hub_typing,
         expect=["usb: hub p=5 ports=8 slot=1",
                 "usb: port=5 route=2 speed=1 slot=2 id=0627:0001 class=03:01:01 driver=kbd",
                 "usb: port=5 route=4 speed=1 slot=3 id=0627:0001 class=03:01:02 driver=mouse",
                 "usb: port=5 route=0 speed=1 slot=1 id=0409:55aa class=09:00:00 driver=hub",
                 "re:usb: devices=3 kbd=1 mouse=1 msc=0 enums=3 fails=0 .*",
                 "usb: wahl hc0=16  -> hc0", "k17: hold",
                 "re:usb: keys=1 reports=\\d+ moves=[1-9]\\d* .* devices=3 .* mpkt=[1-9]\\d* mclk=0",
                 "k17: free", "kernel: done"],
         status=21, timeout=200),
    # Hot plug during the hold: a keyboard comes, the stick that was there
    # from boot goes and its slot is freed.
    dict(name="usb_hot_plug", cmdline="usb usbhold", files={"st.img": stick("1M")},
         qemu=XHCI + STICK, driver=hot_plug,
         expect=["usb: port=1 route=0 speed=4 slot=1 id=46f4:0001 class=08:06:50 driver=msc", "k17: hold",
                 "re:usb: keys=0 .* unplugs=1 hotplugs=1 devices=1 .*", "k17: free", "kernel: done"],
         anywhere=["re:usb: port=[5-8] route=0 speed=3 slot=[12] id=0627:0001 class=03:01:01 driver=kbd",
                   "usb: unplug port=1 driver=msc"],
         status=21, timeout=200),
    dict(name="usb_unplug_all", cmdline="usb unplug", files={"st.img": stick("1M")},
         qemu=XHCI + ["-device", "usb-kbd,bus=x.0"] + STICK,
         expect=["re:usb: devices=2 kbd=1 mouse=0 msc=1 .*", "k17: before unplug=1  devices=2",
                 "usb: unplug port=2 driver=msc", "usb: unplug port=5 driver=kbd",
                 "k17: after unplug=0  devices=0  present=2", "kernel: done"],
         status=21),
    # Without a controller the unplug test does not run at all.
    dict(name="usb_unplug_no_usb", cmdline="usb unplug", expect=["usb: no controller", "kernel: done"],
         absent=["k17:"], status=21),
    # The hardware diagnosis lists the controller without bringing it up;
    # without the word "usb" the USB stage does not run.
    dict(name="usb_hw_overview", cmdline="hwdiag", qemu=XHCI + ["-device", "usb-kbd,bus=x.0"],
         expect=["usb: regler=1", "re:usb: hc0 bdf=0x00[0-9a-f]{2} id=1b36:000d ports=8 besitz=frei strom=8 verbunden=1",
                 "hwdiag: ==================== ENDE DER DIAGNOSE ========================", "usb: skipped",
                 "kernel: done"], absent=["usb: xhci"], status=21),
    # The polled EHCI path on QEMU's EHCI: a stick read block by block and a
    # boot keyboard whose keys arrive as scan codes.
    dict(name="ehci_stick_and_keyboard", cmdline="ehcitest", files={"st.img": stick("1M")},
         qemu=["-device", "usb-ehci,id=e", "-drive", "file={dir}/st.img,format=raw,if=none,id=st",
               "-device", "usb-storage,drive=st,bus=e.0,port=1", "-device", "usb-kbd,bus=e.0,port=2"],
         driver=ehci_typing,
         expect=["re:ehci: bdf=0x[0-9a-f]+  caplen=32  hcc=0x[0-9a-f]+  ports=6  legacy=0x[0-9a-f]+  handoff=[01]",
                 "re:ehci: port 0  portsc=0x[0-9a-f]+  speed=2",
                 "re:ehci: port 1  portsc=0x[0-9a-f]+  speed=2",
                 "re:ehci: dev 0  addr=1  klasse=3  46f4:0001",
                 "re:ehci: dev 1  addr=2  klasse=1  0627:0001",
                 "re:ehci: enum=2  fehler=0  ctrl=\\d+  tasten=0  berichte=0  abfragen=0",
                 "ehci: msc blocks=2048  bsize=512",
                 "ehci: selftest lba=0  ok=1  sum=0  first=0",
                 "ehci: selftest lba=1  ok=1  sum=%d  first=%d" % (weighted_sum(STICK_BLOCK1), STICK_BLOCK1[0]),
                 "ehci: selftest lba=64  ok=1  sum=0  first=0",
                 # Beside the stage's 900 polls the idle loop polls too: each key counted once.
                 "re:ehci: enum=2  fehler=0  ctrl=\\d+  tasten=2  berichte=\\d+  abfragen=(90[1-9]|9[1-9]\\d|[1-9]\\d{3,})",
                 "ehci: codes 12 23", "ehci: msc blocks=2048  bsize=512", "kernel: done"],
         status=21, timeout=200),
    # Two controllers (NEC's model with MSI, QEMU's with MSI-X): a boot mouse
    # and a boot keyboard score 8 each, so the first is taken into use again
    # after the second was tried; the found list counts all three scans.
    dict(name="usb_two_controllers", cmdline="usb",
         qemu=["-device", "nec-usb-xhci,id=a,msix=off", "-device", "usb-mouse,bus=a.0",
               "-device", "qemu-xhci,id=b", "-device", "usb-kbd,bus=b.0"],
         expect=["usb: xhci slots=64  ports=8  ctx=32  irq=1  hc=0",
                 "usb: port=5 route=0 speed=3 slot=1 id=0627:0001 class=03:01:02 driver=mouse",
                 "re:usb: hc0 bdf=0x00[0-9a-f]{2} id=1033:0194 .*", "usb: hc0 melde=msi strom=8/8 verbunden=1 frei=1",
                 "usb: xhci slots=64  ports=8  ctx=32  irq=1  hc=1",
                 "usb: port=5 route=0 speed=3 slot=1 id=0627:0001 class=03:01:01 driver=kbd",
                 "usb: hc1 melde=msi-x strom=8/8 verbunden=1 frei=1",
                 "re:usb: devices=1 kbd=1 mouse=0 msc=0 enums=2 fails=0 events=\\d+ irqs=[1-9]\\d* cmds=3",
                 "usb: xhci slots=64  ports=8  ctx=32  irq=1  hc=0",
                 "re:usb: devices=1 kbd=0 mouse=1 msc=0 enums=3 fails=0 events=\\d+ irqs=[1-9]\\d* cmds=3",
                 "usb: wahl hc0=8 hc1=8  -> hc0", "kernel: done"],
         status=21),
]
