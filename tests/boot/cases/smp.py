# Application processors: discovery from the MADT, INIT/SIPI start through
# the start code at 0x8000, the phase-driven self-tests on every CPU (bench,
# lock stress, frame race, inode race, log race), the APs joining the
# scheduler, the lock switches, the single-CPU paths and the GS self-test
# switch.
import os

N = "[0-9]+"
MULTI = ["-accel", "tcg,thread=multi"]


def case(name, cmdline, expect, qemu=(), absent=(), timeout=120, files=None):
    c = dict(name=name, cmdline=cmdline, qemu=list(qemu), expect=expect + ["kernel: done"],
             absent=["FAILED", "lock: stuck", "smp: no local APIC"] + list(absent), last="kernel: done",
             status=21, timeout=timeout)
    if files:
        c["files"] = files
    return c


def discovery(n):
    ids = " ".join(str(i) for i in range(n)) + " "
    return ["smp: cpus=%d  acpi=1  rev=0  apic=%s" % (n, ids)]


def percore(n):
    return "re:smp: percore" + "".join("  c%d=%s" % (i, N) for i in range(n))


def shares(n):
    return "re:smp: shares" + "".join("  c%d=%s" % (i, N) for i in range(n)) + "  sum=12"


def sound(n):
    return [
        "re:smp: bench cores=%d  units=12  step=8000000  cycles=%s  ms=%s" % (n, N, N),
        percore(n),
        shares(n),
        "re:smp: stress want=%d  got=%d  lost=0  locks=%s  spins=%s" % (1500 * n, 1500 * n, N, N),
        "re:smp: frames got=%d  dups=0  zero=0  freed=%d  rounds=8  hits=0" % (16 * n, 128 * n),
    ]


def joined(n):
    return [
        "re:smp: sched tasks=8  done=8  cores_used=[1-%d]  switches=%s  ms=%s" % (n, N, N),
        "re:smp: picks " + "".join(" c%d=%s" % (i, N) for i in range(n)),
        "re:smp: locks  l0=%s/%s.*  off=0" % (N, N),
        "smp: gs-basis kern 0 ok",
    ]


CASES = [
    case("smp_two", "", discovery(2) + ["smp: online=2 of 2  failed=0"] + sound(2) + joined(2),
         qemu=["-smp", "2"]),
    case("smp_four_parallel", "", discovery(4) + ["smp: online=4 of 4  failed=0"] + sound(4) + joined(4),
         qemu=["-smp", "4"] + MULTI),
    # One CPU: discovery, the online line and the lock report only.
    case("smp_one", "", discovery(1) + [
        "smp: online=1 of 1  failed=0",
        "re:smp: locks  l0=.*  off=0",
        "smp: gs-basis kern 0 ok",
    ], qemu=["-smp", "1"], absent=["smp: bench", "smp: sched", "smp: nosmp"]),
    # Every measurement on the boot CPU alone; the APs are never woken.
    case("smp_nosmp", "nosmp", discovery(2) + [
        "smp: nosmp, one core only",
        "smp: online=1 of 2  failed=0",
    ] + sound(1)[:1] + [
        "re:smp: percore  c0=%s  c1=0" % N,
        "smp: shares  c0=12  c1=0  sum=12",
        "re:smp: stress want=1500  got=1500  lost=0  locks=%s  spins=0" % N,
        "re:smp: frames got=16  dups=0  zero=0  freed=128  rounds=8  hits=0",
        "re:smp: sched tasks=8  done=8  cores_used=1  switches=%s  ms=%s" % (N, N),
    ], qemu=["-smp", "2"]),
    # Locks 1 and 4 off: the APs stay in the phase loop, no scheduler lines.
    case("smp_nolock", "nolock", ["smp: locks OFF (nolock)"] + discovery(2) + [
        "smp: online=2 of 2  failed=0",
        "re:smp: stress want=3000  got=%s  lost=%s  locks=0  spins=0" % (N, N),
        "re:smp: frames got=32  dups=%s  zero=0  freed=%s  rounds=8  hits=%s" % (N, N, N),
        "re:smp: locks .*  off=18",
        "smp: gs-basis kern 0 ok",
    ], qemu=["-smp", "2"] + MULTI, absent=["smp: sched", "smp: picks"]),
    case("smp_nolockall", "nolockall", [
        "smp: locks OFF (nolock)",
        "smp: locks OFF (nolockall)",
    ] + discovery(2) + ["smp: online=2 of 2  failed=0", "re:smp: locks .*off=255"],
         qemu=["-smp", "2"], absent=["smp: sched"]),
    # The inode race (every CPU reads its own inode under the file-system
    # lock) and the log race, in that order.
    case("smp_lograce", "fsrace lograce", discovery(2) + ["smp: online=2 of 2  failed=0"] + sound(2) + [
        "smp: fsrace kerne=2  runden=20000  blind=0  fehler=0",
        "re:smp: fsrace   c0  inode=%s=0  c1  inode=%s=0" % (N, N),
        "re:smp: lograce kerne=2  zeilen=20000  gesamt=%s  ring=%s  rotiert=%s  kaputt=0  ms=%s" % (N, N, N, N),
        "re:smp: logbank aufrufe=1000000  ns=%s  ms=%s  ns_je_10=%s" % (N, N, N),
    ] + joined(2), qemu=["-smp", "2"]),
    # Two APs that load a wrong GS base on purpose: they still come up and
    # join, and the boot CPU's own check is unaffected.
    case("smp_gsluege", "gsluege", discovery(3) + ["smp: online=3 of 3  failed=0"] + sound(3) + joined(3),
         qemu=["-smp", "3"]),
]

# The glyph race: every CPU draws its own letter 1,000 times through the
# shared glyph cache from cold, into its own staging buffer ("glyphrace"),
# a shared one written partly without the lock ("glyphblind": collisions are
# allowed and counted) or a shared one fully under the lock ("glyphsperre").
# The font is Debian's DejaVu Sans, read from /lib/sans.ttf of the root disk,
# which the race mounts itself ("nofs": the file-system self-test would leave
# its RAM disk mounted instead). "glyphsperre" alone does not start the race.
_PROGDISK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "progdisk.py")
_SANS = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
FONT_DISK = {"root.img": "python3 %s \"$1\" --put %s=/lib/sans.ttf" % (_PROGDISK, _SANS)}
ATA = ["-drive", "file={dir}/root.img,format=raw,if=ide,index=0"]


def glyph_race(blind, sperre, errors):
    each = "".join("  c%d  zeichen=%d=%s" % (i, 65 + i, errors) for i in range(4))
    return ["  fs=1gui: grace font=0",
            "re:smp: zeichenrennen kerne=4  runden=1000  blind=%d  sperre=%d  fehler=%s  zyklen=%s  kalt=25"
            % (blind, sperre, errors, N),
            "re:smp: zeichenrennen " + each]


CASES += [
    case("smp_glyphrace", "glyphrace nofs", discovery(4) + glyph_race(0, 0, "0") + joined(4)[:2],
         qemu=["-smp", "4"] + MULTI + ATA, absent=["keine Schrift"], timeout=240, files=FONT_DISK),
    case("smp_glyphblind", "glyphblind nofs", glyph_race(1, 0, N) + joined(4)[:2],
         qemu=["-smp", "4"] + MULTI + ATA, timeout=240, files=FONT_DISK),
    case("smp_glyphsperre", "glyphrace glyphsperre nofs", glyph_race(0, 1, "0") + joined(4)[:2],
         qemu=["-smp", "4"] + MULTI + ATA, timeout=240, files=FONT_DISK),
    # No disk, so no font: the race says so and the stage goes on.
    case("smp_glyph_nofont", "glyphrace", ["gui: grace font=4", "smp: zeichenrennen  keine Schrift"] + joined(2)[:1],
         qemu=["-smp", "2"]),
]
