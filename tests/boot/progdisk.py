#!/usr/bin/env python3
"""Builds the loader's test disk: an ofs image (made by the project's mkofs)
holding the ring-3 test programs, scripts, and broken images made by
mutating a good one, and the signed PS/2 mouse module in /lib.
Usage: progdisk.py IMAGE [--krach] [--sperre] [--init PROGRAM] [--put HOSTFILE=PATH ...]
  --krach   /bin/sh is the crash-report test program (tests/progs/krach.c)
  --sperre  /lib/omod.sperre bans the mouse module (second of two entries)
  --init    that test program (a name in the build's progs, or a path) is /bin/init,
            and /tmp is an empty directory for it
  --put     copies a file of the host to that absolute path on the disk (repeatable)
  --bin     PROGRAM=PATH puts a test program (a name in the build's progs) there, executable (repeatable)
  --blocks  N: the volume's size in blocks (8192 without it)
  --journal the volume has its journal
  --inodes  N inodes instead of 128, for a program that makes many names"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.environ.get("VESK_BUILD_DIR") or os.path.join(HERE, "..", "..", "build")
PROGS = os.path.join(BUILD, "progs")
MODS = os.path.join(BUILD, "mods")

PHOFF, PHENT = 64, 56
BAD_IMAGES = 19  # init.c runs /bad/01 to /bad/19


def phdrs(img):
    n = struct.unpack_from("<H", img, 0x38)[0]
    return [PHOFF + i * PHENT for i in range(n)]


def loads(img):
    return [p for p in phdrs(img) if struct.unpack_from("<I", img, p)[0] == 1]


def put(img, off, fmt, value):
    struct.pack_into(fmt, img, off, value)
    return img


def mutations(good, dyn):
    """(name, bytes) of broken images, each refused for one reason."""
    first, second = loads(good)[0], loads(good)[1]
    size = len(good)
    m = []
    m.append(put(bytearray(good), 0, "<B", 0))                           # 4 no ELF magic
    m.append(put(bytearray(good), 4, "<B", 1))                           # 5 not ELFCLASS64
    m.append(put(bytearray(good), 0x12, "<H", 3))                        # 9 not x86-64
    m.append(put(bytearray(good), 0x10, "<H", 1))                        # 8 ET_REL
    m.append(put(bytearray(good), 0x38, "<H", 17))                       # 11 too many headers
    img = bytearray(good)                                                # 15 below the window
    put(img, first + 0x10, "<Q", 0x400FF000)
    m.append(img)
    img = bytearray(good)                                                # 17 two segments one page
    put(img, second + 0x10, "<Q", 0x40100000)
    m.append(img)
    img = bytearray(good)                                                # 13 file size beyond the file
    put(img, second + 0x20, "<Q", size + 0x1000)
    put(img, second + 0x28, "<Q", size + 0x1000)
    m.append(img)
    img = bytearray(good)                                                # 14 filesz above memsz
    put(img, second + 0x20, "<Q", struct.unpack_from("<Q", img, second + 0x28)[0] + 1)
    m.append(img)
    img = bytearray(good)                                                # 16 not page aligned
    put(img, second + 0x10, "<Q", struct.unpack_from("<Q", img, second + 0x10)[0] + 0x800)
    m.append(img)
    m.append(put(bytearray(good), 0x18, "<Q", 0x40100000))              # 19 entry outside text
    img = bytearray(good)                                                # 21 no PT_LOAD
    for p in loads(img):
        put(img, p, "<I", 4)
    m.append(img)
    m.append(bytes(good[:63]))                                           # 3 shorter than a header
    # PT_INTERP naming a missing interpreter (26), one with a PT_INTERP of
    # its own (27), one that is no ELF file (28).
    for name in (b"/lib/nx.so", b"/lib/dy.so", b"/lib/bd.so"):
        m.append(bytes(dyn).replace(b"/lib/ld.so\0", name + b"\0"))
    img = bytearray(dyn)                                                 # 15 reaches the interpreter
    last = loads(img)[-1]
    put(img, last + 0x28, "<Q", 0x900000)
    m.append(img)
    return m


def build_tree(root, chmod_bad=True):
    good = open(os.path.join(PROGS, "args"), "rb").read()
    dyn = open(os.path.join(PROGS, "dyn"), "rb").read()
    for d in ("bin", "lib", "bad", "proc", "dev", "mnt", "usb"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    for name, where in (("init", "bin"), ("args", "bin"), ("dyn", "bin"), ("ld.so", "lib")):
        shutil.copy(os.path.join(PROGS, name), os.path.join(root, where, name))
    shutil.copy(os.path.join(PROGS, "dyn"), os.path.join(root, "lib", "dy.so"))
    shutil.copy(os.path.join(MODS, "ps2maus.omod"), os.path.join(root, "lib", "ps2maus.omod"))
    with open(os.path.join(root, "lib", "bd.so"), "w") as f:
        f.write("not an image\n")
    scripts = {"hello.sh": "#!/bin/args -x  -y  \n",
               "c1": "#!/bin/c2\n", "c2": "#!/bin/c3\n", "c3": "#!/bin/c4\n", "c4": "#!/bin/args\n",
               "d1": "#!/bin/d2\n", "d2": "#!/bin/d3\n", "d3": "#!/bin/d4\n", "d4": "#!/bin/d5\n",
               "d5": "#!/bin/args\n"}
    for name, text in scripts.items():
        with open(os.path.join(root, "bin", name), "w") as f:
            f.write(text)
    n = 0
    for n, img in enumerate(mutations(good, dyn), 1):
        with open(os.path.join(root, "bad", "%02d" % n), "wb") as f:
            f.write(img)
    # Two more: a file nobody may execute (23) and a bad "#!" line (24).
    n += 1
    shutil.copy(os.path.join(PROGS, "args"), os.path.join(root, "bad", "%02d" % n))
    os.chmod(os.path.join(root, "bad", "%02d" % n), 0o644)
    n += 1
    with open(os.path.join(root, "bad", "%02d" % n), "w") as f:
        f.write("#!   \n")
    assert n == BAD_IMAGES, n
    for dirpath, _, files in os.walk(root):
        for f in files:
            p = os.path.join(dirpath, f)
            if not (dirpath.endswith("bad") and f == "%02d" % (n - 1)):
                os.chmod(p, 0o755)


def main():
    image = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        build_tree(tmp)
        if "--krach" in sys.argv:
            shutil.copy(os.path.join(PROGS, "krach"), os.path.join(tmp, "bin", "sh"))
            os.chmod(os.path.join(tmp, "bin", "sh"), 0o755)
        if "--sperre" in sys.argv:
            subprocess.run([sys.executable, os.path.join(HERE, "..", "..", "tools", "modsign.py"), "ban",
                            os.path.join(BUILD, "modkey", "signing.pem"), os.path.join(tmp, "lib", "omod.sperre"),
                            "-" + "ab" * 64, os.path.join(MODS, "ps2maus.omod")], check=True)
        if "--init" in sys.argv:
            prog = sys.argv[sys.argv.index("--init") + 1]
            shutil.copy(prog if "/" in prog else os.path.join(PROGS, prog), os.path.join(tmp, "bin", "init"))
            os.makedirs(os.path.join(tmp, "tmp"))
            os.chmod(os.path.join(tmp, "tmp"), 0o755)
        for i, arg in enumerate(sys.argv):
            if arg == "--put":
                src, dest = sys.argv[i + 1].split("=", 1)
                assert dest.startswith("/") and ".." not in dest.split("/"), dest
                target = os.path.join(tmp, dest.lstrip("/"))
                os.makedirs(os.path.dirname(target), exist_ok=True)
                shutil.copy(src, target)
                os.chmod(target, 0o644)
            if arg == "--names":
                # DIR=N: N empty files h0000.. in DIR, for a program that needs one large directory.
                dest, count = sys.argv[i + 1].split("=", 1)
                assert dest.startswith("/") and ".." not in dest.split("/"), dest
                target = os.path.join(tmp, dest.lstrip("/"))
                os.makedirs(target, exist_ok=True)
                for k in range(int(count)):
                    open(os.path.join(target, "h%04d" % k), "w").close()
            if arg == "--bin":
                prog, dest = sys.argv[i + 1].split("=", 1)
                assert dest.startswith("/") and ".." not in dest.split("/"), dest
                target = os.path.join(tmp, dest.lstrip("/"))
                os.makedirs(os.path.dirname(target), exist_ok=True)
                shutil.copy(os.path.join(PROGS, prog), target)
                os.chmod(target, 0o755)
        blocks = sys.argv[sys.argv.index("--blocks") + 1] if "--blocks" in sys.argv else "8192"
        inodes = sys.argv[sys.argv.index("--inodes") + 1] if "--inodes" in sys.argv else "128"
        journal = ["-j"] if "--journal" in sys.argv else []
        subprocess.run([os.path.join(BUILD, "mkofs"), "-3"] + journal + ["-b", blocks, "-i", inodes, image, tmp],
                       check=True)


if __name__ == "__main__":
    main()
