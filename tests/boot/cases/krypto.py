# The encrypted volume on the ATA primary master across several boots of one
# image: the kernel formats it (with the file system and the test tree
# inside), the image holds no plaintext, Python's cryptography and
# argon2-cffi (tools/vcrypt.py) open it, later boots unlock it, refuse a
# wrong password and move it to a second password. The other way round, a
# volume tools/vcrypt.py sealed around an mkofs image is unlocked and read
# by the kernel. Argon2id lanes on worker tasks give the serial tag under
# -smp 1 and -smp 4.
import hashlib
import importlib.util
import os
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.join(HERE, "..", "..", "..")
BUILD = os.environ.get("VESK_BUILD_DIR") or os.path.join(TOP, "build")
VCRYPT = ["/usr/bin/python3", os.path.join(TOP, "tools", "vcrypt.py")]
MULTI = ["-accel", "tcg,thread=multi"]
DISK = ["-drive", "file={dir}/hd.img,format=raw,if=ide,index=0,media=disk"]
ARGON = "kryptot=1 kryptom=1024 kryptop=4"
N = "[0-9]+"

_spec = importlib.util.spec_from_file_location("reboot", os.path.join(HERE, "..", "reboot.py"))
reboot = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(reboot)
chain = reboot.chain


def tree_file(k):
    n = (100, 700, 5000, 40000)[k]
    return bytes((37 * k + 7 * i + 3) % 256 for i in range(n))


def sha_lines():
    return ["krypto: sha %d = %s" % (k, hashlib.sha256(tree_file(k)).hexdigest()) for k in range(4)]


def again(cmdline, expect, absent=(), smp=1):
    return reboot.again(cmdline, DISK + (MULTI + ["-smp", str(smp)] if smp > 1 else []), expect, absent)


def no_plaintext(d):
    img = open(os.path.join(d, "hd.img"), "rb").read()
    errors = []
    if not img.startswith(b"VESKCRYPT"):
        errors.append("no volume header at sector 0")
    for what, text in (("the file system's magic", b"VESK-OFS"), ("test file k3", tree_file(3)[:64]),
                       ("test file k1", tree_file(1)[:64])):
        if text in img:
            errors.append("%s stands in clear on the disk" % what)
    return errors


def python_opens(password):
    def step(d):
        img, plain = os.path.join(d, "hd.img"), os.path.join(d, "plain.img")
        r = subprocess.run(VCRYPT + ["open", img, password, plain], capture_output=True, text=True)
        if r.returncode != 0:
            return ["vcrypt open: %s %s" % (r.stdout, r.stderr)]
        errors = []
        ck = subprocess.run([os.path.join(BUILD, "ofsck"), plain], capture_output=True, text=True)
        if ck.returncode != 0:
            errors.append("ofsck of the opened volume: " + ck.stdout + ck.stderr)
        for k in range(4):
            cat = subprocess.run([os.path.join(BUILD, "ofsck"), plain, "--cat", "/k%d" % k], capture_output=True)
            if cat.stdout != tree_file(k):
                errors.append("/k%d as python reads it differs" % k)
        return errors
    return step


def python_volume(password):
    """An mkofs image holding the test tree, sealed by vcrypt.py."""
    write = ("import sys\nfor k, n in enumerate((100, 700, 5000, 40000)):\n"
             "    open('t/k%d' % k, 'wb').write(bytes((37 * k + 7 * i + 3) % 256 for i in range(n)))\n")
    return ("mkdir -p t && /usr/bin/python3 -c \"%s\" && %s -3 -b 4096 plain.img t && %s create \"$1\" '%s' plain.img 1 1024 4"
            % (write, os.path.join(BUILD, "mkofs"), " ".join(VCRYPT), password))


SECRETS = ["Sesam-123", "Neu-456"]

CASES = [
    dict(name="krypto_volume_boots",
         cmdline="vesk kryptoneu kryptotest kryptobaum kryptopw=Sesam-123 " + ARGON,
         files={"hd.img": "truncate -s 4M \"$1\""}, qemu=DISK,
         expect=["krypto:  neu=1", "krypto: selbst=1", "krypto: fsformat=1", "krypto: kopfda=1",
                 "krypto: mount=1", "krypto: baum=4", "kernel: done"],
         absent=SECRETS, last="kernel: done", status=21, timeout=600,
         after=chain(no_plaintext, python_opens("Sesam-123"),
                     again("vesk kryptoauf kryptotest kryptopruef kryptopw=Sesam-123",
                           ["krypto:  auf=1 fehler=0 platz=0",
                            "re:argon: par=0  spur=0  kerne=0  seg=0  laeufe=1  takte=%s" % N,
                            "krypto: selbst=1", "krypto: mount=1"] + sha_lines() + ["krypto: pruef=4"],
                           absent=SECRETS),
                     again("vesk kryptofalsch kryptopw=Sesam-123", ["krypto:  auf=0 fehler=1 platz=0"],
                           absent=SECRETS),
                     again("vesk kryptoauf kryptowechs kryptokill kryptopw=Sesam-123 kryptopw2=Neu-456 " + ARGON,
                           ["krypto:  auf=1 fehler=0 platz=0", "krypto: wechsel=1", "krypto: kill=1",
                            "krypto: plaetze=1"], absent=SECRETS),
                     again("vesk kryptoauf kryptopw=Sesam-123", ["krypto:  auf=0 fehler=1 platz=0"]),
                     again("vesk kryptoauf kryptopruef kryptopw=Neu-456", ["krypto:  auf=1 fehler=0 platz=1",
                                                                            "krypto: pruef=4"]))),
    # The password is itself a volume word: it must neither format nor show.
    dict(name="krypto_python_volume",
         cmdline="vesk kryptoauf kryptopruef kryptopw=kryptoneu",
         files={"hd.img": python_volume("kryptoneu")}, qemu=DISK + MULTI + ["-smp", "4"],
         expect=["re:smp: frueh online=4 of 4", "krypto:  auf=1 fehler=0 platz=0",
                 "re:argon: par=1  spur=4  kerne=%s  seg=16  laeufe=1  takte=%s" % (N, N),
                 "krypto: mount=1"] + sha_lines() + ["krypto: pruef=4", "kernel: done"],
         absent=["neu=", "fsformat", "kryptopw=kryptoneu"], last="kernel: done", status=21, timeout=300),
    # Nothing protects a slot's Argon2 settings: one rewritten to take hours
    # is refused before any derivation, with its line, and the boot goes on.
    dict(name="krypto_crafted_settings",
         cmdline="vesk kryptoauf kryptopw=Sesam-123",
         files={"hd.img": python_volume("Sesam-123") + " && %s retune \"$1\" 0 4000000000 1024 4" % " ".join(VCRYPT)},
         qemu=DISK,
         expect=["krypto:  auf=0 fehler=1 platz=0",
                 "krypto: argon2-werte zu hoch, plaetze abgelehnt=1  hoechstens t=16 m=524288 p=16 t*m=524288",
                 "kernel: done"],
         absent=["krypto: mount=1"], last="kernel: done", status=21, timeout=120),
    # The AES-NI sector path (QEMU's "max" processor) reads what Python's
    # cryptography wrote, and lazy vector-state switching stays clean after it.
    dict(name="krypto_aesni_volume",
         cmdline="vesk kryptoauf kryptopruef kryptopw=Ein-Wort noargonpar fpulazy vecproc",
         files={"hd.img": python_volume("Ein-Wort")}, qemu=DISK + ["-cpu", "max"],
         expect=["re:aesni: have=1  pclmul=1  used=1  fpu=1", "krypto:  auf=1 fehler=0 platz=0",
                 "re:argon: par=0  spur=0  kerne=0  seg=0  laeufe=1  takte=%s" % N, "krypto: mount=1"]
                + sha_lines() + ["krypto: pruef=4", "vecsmp: clean=1", "kernel: done"],
         last="kernel: done", status=21, timeout=300),
    dict(name="argon_smp1", cmdline="argonbench", qemu=[],
         expect=["re:argonbench: m=2048  spur=4  seriell=%s  parallel=%s  kerne=0  gleich=1" % (N, N),
                 "re:argon: par=0  spur=0  kerne=0  seg=0  laeufe=1  takte=%s" % N, "kernel: done"],
         last="kernel: done", status=21, timeout=300),
    # The processes stage then runs with the three processors already taking
    # tasks: ring-3 children fork, exit and are waited for on four CPUs (their
    # three idle tasks count among the living), and no frame is lost.
    dict(name="argon_smp4", cmdline="argonbench", qemu=MULTI + ["-smp", "4"],
         expect=["smp: frueh online=4 of 4",
                 "re:argonbench: m=2048  spur=4  seriell=%s  parallel=%s  kerne=[1-4]  gleich=1" % (N, N),
                 "re:argon: par=1  spur=4  kerne=[1-4]  seg=16  laeufe=1  takte=%s" % N,
                 "re:proc: hello exit=%s" % N,
                 "re:proc: data 0x[0-9a-f]+ vs 0x[0-9a-f]+  separated=1",
                 "proc: killed=2  exit=142  exit=142",
                 "proc: fork parent kept 12345",
                 "proc: alive=5  exit=3",
                 "re:proc: frames_free=([0-9]+) of \\1",
                 "proc: done", "smp: messungen aus -- kerne planen schon", "kernel: done"],
         anywhere=["user: fork child exit=5", "user: child exit=41", "user: child exit=42"],
         absent=["EXCEPTION", "18446744073709551614"],
         last="kernel: done", status=21, timeout=300),
]
