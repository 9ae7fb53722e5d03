# Terminal writes beside root on one CPU: tests/progs/wtermt.c runs as
# /bin/init under the window manager. A uid-1000 process makes a 4096 x 2304
# terminal window, shrinks it and makes it the largest again (call 2113),
# and for ever fills it (2101), presents it (2105) and writes 256 line feeds
# at a time into it (2108); root's 10 ms sleeps each
# return at most 200 ms late in the guest's monotonic clock, where a write
# that scrolled the whole window line by line with interrupts off kept root
# waiting for seconds. Every wait of root's is bounded in the guest's clock,
# so a silent writer fails a row. The meter's figures are bounded to 100 ms
# (each of these calls stays under 50 ms), the window calls' at boot (the
# ring-3 window test's first present paints the pointer) as well as the
# user's.
import importlib.util
import os

import holdmeter

HERE = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location("wm_cases", os.path.join(HERE, "wm.py"))
wmcases = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(wmcases)

DISK = {"root.img": wmcases.FONT_DISK["root.img"] + " --init wtermt"}

ROWS = [
    ("user setuid", "0"), ("user window", "0"), ("root sleeps at most 200 ms late", "1"),
    ("user write took", "256"), ("user shrink", "0"), ("user grow", "0"),
    ("user fill", "0"), ("user present", "0"), ("kill user", "0"), ("user ends", "137"),
]

CASES = [holdmeter.bounded(
    {
        "name": "wterm_ring3",
        "cmdline": "gfx wm nompoll vesk noanim nohwcur",
        "qemu": wmcases.VGA + wmcases.ATA + holdmeter.ICOUNT,
        "files": DISK,
        "expect": ["vesk: pid1 init", "wtermt: start"] + ["wtermt: %s=%s" % r for r in ROWS] +
                  ["wtermt: done", "kernel: done"],
        "absent": ["KERNEL PANIC", "panic:", "lock: stuck"],
        "last": "kernel: done",
        "status": 21,
        "timeout": 200,
    }, bound_us=100000, boot=True)]
