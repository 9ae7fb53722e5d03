# Keyboard through QEMU's own i8042 (QMP send-key) and the serial console.
# The keyboard stage shows what the first keys delivered: each case's last
# key brings the count to four or more, so the line is the same however fast
# the keys arrive.
ESC = "\x1b"


def typing(*combos):
    def drive(s):
        if not s.wait_line("kbd: ready"):
            return ["no \"kbd: ready\""]
        s.keys(*combos)
        return []
    return drive


def serial_typing(data):
    def drive(s):
        if not s.wait_line("kbd: ready"):
            return ["no \"kbd: ready\""]
        s.type(data)
        return []
    return drive


CASES = [
    dict(name="kbd_none", cmdline="",
         expect=["kbd: ready", "kbd: (none)", "sercon: off", "kernel: done"], status=21),
    dict(name="kbd_nokbd_silent", cmdline="nokbd", expect=["kernel: done"], absent=["kbd: ready"], status=21),
    dict(name="kbd_us_ctrl_alt_shift", cmdline="", driver=typing("ctrl-a", "alt-down", "shift-up"),
         expect=["kbd: ready", "kbd: alt c=132 mod=1", "kbd: \x01" + ESC + "[1;2A", "kernel: done"],
         absent=["key: "], status=21),
    dict(name="kbd_function_and_arrow", cmdline="", driver=typing("right", "f6"),
         expect=["kbd: ready", "kbd: " + ESC + "[C" + ESC + "[17~", "kernel: done"], status=21),
    dict(name="kbd_german_altgr", cmdline="", driver=typing("ctrl-alt-l", "alt_r-e", "z"),
         expect=["kbd: ready", "kbd: layout=de", "kbd: \u20acy", "kernel: done"], status=21),
    dict(name="kbd_super_chord", cmdline="", driver=typing("meta_l-e", "f1"),
         expect=["kbd: ready", "hk: super+*", "kbd: " + ESC + "[11~", "kernel: done"], status=21),
    dict(name="sercon_input", cmdline="console=ttyS0", serial_in=True, driver=serial_typing(b"ls -l\r"),
         expect=["kbd: ready", "re:sercon: port=0x3f8  rx=6  irqs=[1-6]  drops=0  overruns=0", "kernel: done"],
         status=21),
    dict(name="sercon_noserirq_polls_only", cmdline="console=ttyS0 noserirq", serial_in=True,
         driver=serial_typing(b"x"),
         expect=["kbd: ready", "sercon: port=0x3f8  rx=0  irqs=0  drops=0  overruns=0", "kernel: done"],
         status=21),
]

CASES += [
    dict(name="hid_parser_selftest", cmdline="hidrep",
         expect=["hidrep: dev=0 ok=1 err=0 errat=0 felder=5 rids=1 hasid=0 top=0x10006 art=1 bits=64 posten=32 tiefe=1",
                 "hidf: 0 4 rid=0 art=1 mrk=0x0 bit=16 gr=8 anz=6 seite=0x7 geb=0x0 gmax=0x65 lmin=0x0 lmax=0x65",
                 "hidrep: dev=3 ok=1 err=0 errat=0 felder=34 rids=1 hasid=1 top=0xd0005 art=4 bits=224 posten=206 tiefe=2",
                 "hidrep: dev=17 ok=0 err=3 errat=268 felder=64 rids=1 hasid=0 top=0x10006 art=0 bits=64 posten=0 tiefe=0",
                 "hidrep: dev=19 ok=0 err=7 errat=70 felder=0 rids=0 hasid=0 top=0x10006 art=0 bits=0 posten=0 tiefe=0",
                 "hidrep: ende n=20", "kernel: done"], status=21),
    dict(name="hid_replay", cmdline="hidpad",
         expect=["hidev: druck 0x4 code=0x1e", "hidb: nr=0 desc=5 ok=1", "hidb: nr=10 desc=0 ok=0",
                 "hidev: maus 0x1 x=0xa y=0x6 r=0x0", "hidin: ende n=21",
                 "hidin: ta=15 lo=15 bew=3 rad=1 tasten=7 weg=0 ber=21 ueber=1 finger=0 rollen=1 klick=1",
                 "kernel: done"], status=21),
    dict(name="hid_i2c_scan_test", cmdline="hiddump",
         expect=["i2ctest: laenge=161 treffer=2 pnp0c50=1 prueb=6", "i2ctest: adr=0x2c", "i2ctest: adr=0x15",
                 "kernel: done"], status=21),
    dict(name="hid_latency", cmdline="hidlat",
         expect=["re:hidlat: n=2000 zyk=[0-9]+", "re:hidlat: ps2  zyk=[0-9]+ ns=[0-9]+",
                 "re:hidlat: usb-boot  zyk=[0-9]+ ns=[0-9]+", "re:hidlat: usb-gen  zyk=[0-9]+ ns=[0-9]+",
                 "re:hidlat: i2c-soft  zyk=[0-9]+ ns=[0-9]+", "re:hidlat: touchpad  zyk=[0-9]+ ns=[0-9]+",
                 "re:hidin: ta=[0-9]+ .*", "kernel: done"], status=21),
    # QEMU has no DesignWare I2C controller: the scan runs over its real tables and finds none.
    dict(name="i2chid_no_controller", cmdline="i2chid",
         expect=["re:i2chid: regler=0 mmio=0x0 adressen=0 tabellen=[0-9]+ pnp0c50=0 ding=0", "kernel: done"],
         status=21),
    dict(name="i2chid_noi2c", cmdline="i2chid noi2c", expect=["i2chid: noi2c", "kernel: done"], status=21),
]


def shell_typing(*steps):
    """Waits for each expected line, then types the bytes that follow it."""
    def drive(s):
        for want, data in steps:
            if not s.wait_line(want, timeout=120):
                return ["never saw %r" % want]
            s.type(data)
        return []
    return drive


import os as _os
_BUILD = _os.environ.get("VESK_BUILD_DIR") or _os.path.join(_os.path.dirname(_os.path.abspath(__file__)),
                                                          "..", "..", "..", "build")
# A root disk whose /bin/init reads the console in the foreground group.
INTR_DISK = ("mkdir -p t/bin && cp %s t/bin/init && %s -3 -b 2048 \"$1\" t"
             % (_os.path.join(_BUILD, "progs", "intr"), _os.path.join(_BUILD, "mkofs")))

LONG_LINE = b"abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVW"

# A line typed on the host's end of COM1 reaches ring-3 readers through the
# line discipline; ^C ends the foreground group's reader by SIGINT.
CASES += [
    dict(name="sercon_shell_line", cmdline="console=ttyS0 script=echo eins", serial_in=True,
         driver=shell_typing(("eins", b"echo zwei\r"), ("zwei", b"exit\r")),
         expect=["sh: ready, type away", "sh$ echo eins", "eins", "sh$ echo zwei", "zwei", "sh$ exit", "sh: bye",
                 "sh: commands=3", "kernel: done"], last="kernel: done", status=21),
    # A script without "exit": the keyboard console gives end of input after
    # its wait, the shell says goodbye and the stage goes on.
    dict(name="shell_script_without_exit", cmdline="script=echo eins",
         expect=["sh: ready, type away", "sh$ echo eins", "eins", "sh: bye", "sh: commands=1", "kernel: done"],
         absent=["sh: aufgegeben"], last="kernel: done", status=21, timeout=120),
    dict(name="sercon_ctrl_c_ends_foreground_reader", cmdline="vesk console=ttyS0", serial_in=True,
         files={"hd.img": INTR_DISK}, qemu=["-drive", "file={dir}/hd.img,format=raw,if=ide,index=0"],
         driver=shell_typing(("intr: setpgid=0 tiocspgrp=0 fg=1", b"hallo welt\r"), ("intr: line=hallo welt", b"\x03")),
         # The console does not echo (its local flags are ISIG and ICANON).
         expect=["vesk: pid1 init", "intr: setpgid=0 tiocspgrp=0 fg=1", "intr: line=hallo welt",
                 "signal: pid=1 SIGINT -- killed", "vesk: sh exit=130", "kernel: done"],
         absent=["intr: second read="], last="kernel: done", status=21, timeout=200),
    # Four CPUs: the receive interrupt and the reader's polling drain the
    # UART at once; every typed byte arrives once, in order.
    dict(name="sercon_smp_line_arrives_once", cmdline="vesk console=ttyS0", serial_in=True,
         files={"hd.img": INTR_DISK},
         qemu=["-drive", "file={dir}/hd.img,format=raw,if=ide,index=0", "-smp", "4", "-accel", "tcg,thread=multi"],
         driver=shell_typing(("intr: setpgid=0 tiocspgrp=0 fg=1", LONG_LINE + b"\r"),
                            ("intr: line=" + LONG_LINE.decode(), b"\x03")),
         expect=["vesk: pid1 init", "intr: setpgid=0 tiocspgrp=0 fg=1", "intr: line=" + LONG_LINE.decode(),
                 "signal: pid=1 SIGINT -- killed", "vesk: sh exit=130", "kernel: done"],
         absent=["intr: second read="], last="kernel: done", status=21, timeout=200),
]
