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
