# The seat from ring 3: tests/progs/seatt.c runs as /bin/init under the
# window manager, with nobody logged in, so root owns the screen. A uid-1000
# child makes a window while root's has the focus; the key typed here
# through QMP must come to root's window and never to the child's. Then the
# GUI clipboard is each user's own in each container, lock and logout are
# refused to other users and to container members, one user holds only its
# share of the window and plug-in tables, and a container member's window
# buffer is charged to its container. The pointer is the seat's too.
import importlib.util
import os

HERE = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location("wm_cases", os.path.join(HERE, "wm.py"))
wmcases = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(wmcases)

DISK = {"root.img": wmcases.FONT_DISK["root.img"] + " --init seatt"}


def drive(session):
    if not session.wait_line("seatt: bereit", timeout=150):
        return ["no 'seatt: bereit'"]
    session.keys("h")
    return []


TABLE = [
    'seatt: container=1',
    'seatt: root window focus=1',
    'seatt: root pointer x seen=1',
    'seatt: user window=1',
    'seatt: user window focus=0',
    'seatt: user pointer x=-13',
    'seatt: user pointer shape=-13',
    'seatt: root window still focused=1',
    'seatt: bereit',
    'seatt: root key=104',
    'seatt: user keys=0',
    # Bits: empty before its own set, the set stored, its own text read back.
    'seatt: clip set=6',
    'seatt: clip user=7',
    'seatt: clip container root=7',
    'seatt: clip container user=7',
    'seatt: clip root len=6',
    'seatt: clip root text=1',
    'seatt: lock user=-1',
    'seatt: lock container root=-1',
    'seatt: locked=0',
    'seatt: session 1000=0',
    'seatt: logout other user=-1',
    'seatt: logout container user=-1',
    'seatt: logout container root=-1',
    'seatt: lock other user=-1',
    'seatt: locked=0',
    'seatt: session none=0',
    'seatt: user windows a=6',
    'seatt: user windows b=0',
    'seatt: root window beside them=1',
    'seatt: user a=0',
    'seatt: user b=0',
    # 120 x 60 pixels of 4 bytes: 8 pages, given back with the window.
    'seatt: container window pages=8',
    'seatt: container pages after=0',
    'seatt: user plug-in 0=0',
    'seatt: user plug-in 1=0',
    'seatt: user plug-in 2=-5',
    'seatt: root plug-in=1',
    'seatt: ende',
]

CASES = [
    {
        "name": "seat_ring3",
        "cmdline": "gfx wm wmplug nompoll vesk noanim nohwcur",
        "qemu": wmcases.VGA + wmcases.ATA,
        "files": DISK,
        "expect": ["vesk: pid1 init", "seatt: start"] + TABLE + ["kernel: done"],
        "absent": ["KERNEL PANIC", "panic:"],
        "driver": drive,
        "status": 21,
        "timeout": 200,
    },
]
