# Devices and containers from ring 3: tests/progs/devt.c runs as /bin/init of
# its own test disk on QEMU's AC'97 model. Another user's stream, the
# device-wide sound and media controls, a stream left by an ending process,
# AF_UNIX names between the host, a container and another user, a member's
# memory files, bus segments and page tables against its limit, and the power
# button (pressed through QMP) peeked by a user and taken by root.
import os

HERE = os.path.dirname(os.path.abspath(__file__))
DEVDISK = "python3 %s \"$1\" --init devt" % os.path.join(HERE, "..", "progdisk.py")
ATA = ["-drive", "file={dir}/root.img,format=raw,if=ide,index=0"]
AC97 = ["-audiodev", "wav,id=snd0,path={dir}/out.wav", "-device", "AC97,audiodev=snd0"]
EPERM, ENOENT, EADDRINUSE, ENOMEM = -1, -2, -98, -12


def press(s):
    if not s.wait_line("devt: druecke", 200):
        return ["the user did not start to watch the button"]
    s.qmp("system_powerdown")
    return []


def row(what, v):
    return "devt: %s=%d" % (what, v)


DEVT = ["devt: start",
        row("owner stream", 0)] + [
        # Uid 1000 against uid 1001's stream 0 and the whole device.
        row("user " + w, EPERM) for w in ("send", "volume", "mute", "end", "close", "master volume", "master mute",
                                           "pcm open", "eject", "unplug")] + [
        row("intruder exit", 0), row("streams open", 1), row("master volume now", 100), row("master muted now", 0),
        # The owner, no root, does each of them.
        row("owner send", 100), row("owner volume", 0), row("owner mute", 0), row("owner close", 0),
        row("owner exit", 0), row("streams after owner", 0),
        # A stream its process did not close ends with the process.
        row("leaver stream", 0), row("leaver exit", 0), row("streams after leaver", 0),
        row("root master volume", 0),
        row("host listens", 1), row("container", 1), row("root", 0), row("limit", 0),
        row("member enter", 0),
        # Names: the host's is not seen inside; the member has its own.
        row("member connect host name", ENOENT), row("member bind same text", 1),
        row("member bind own name", 1),
        # Charges: 40 pages of a memory file; 40 more refused whole.
        row("member memfd 40 pages", 0), row("member charged memfd", 40), row("member second memfd", 1),
        row("member memfd past the limit", ENOMEM), row("member charged after refusal", 40),
        row("member segment 10 pages", 1), row("member charged segment", 50),
        row("member segment past the limit", -1),
        row("member map in a new table", 1), row("member charged page and table", 2),
        row("member charged table after unmap", 1),
        # The host does not reach the member's name; a user cannot take root's.
        row("connect member name", ENOENT),
        row("user bind root's name", EADDRINUSE), row("user connect host name", 0),
        row("accepted the user", 1), row("user exit", 0),
        row("member exit", 0), row("charged after member", 0),
        row("button before", 0), "devt: druecke",
        row("user button seen", 1), row("user button again", 1), row("peeker exit", 0),
        row("root takes", 1), row("root again", 0),
        "devt: done"]

CASES = [
    dict(name="devices_ring3", cmdline="vesk nokbd audio", files={"root.img": DEVDISK}, qemu=ATA + AC97,
         expect=DEVT, driver=press, absent=["KERNEL PANIC", "panic:"], status=21, timeout=300),
]
