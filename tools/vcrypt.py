#!/usr/bin/python3
"""The encrypted-volume format built from Python's cryptography (AES-256-XTS,
HMAC-SHA256) and argon2-cffi (Argon2id), independent of the kernel's code.

  vcrypt.py create IMAGE PASSWORD PLAIN [T M P]  wraps the plain image PLAIN
                                                 (its blocks become the data
                                                 area) into a new volume IMAGE
  vcrypt.py open IMAGE PASSWORD OUT              unlocks IMAGE and writes the
                                                 decrypted data area to OUT;
                                                 prints the opening slot
  vcrypt.py retune IMAGE SLOT T M P              rewrites a slot's Argon2
                                                 settings and the header
                                                 digest, as anyone who can
                                                 write the disk could
Exit status 1 for a bad header or no slot the password opens.
"""
import hashlib
import hmac
import os
import struct
import sys

from argon2.low_level import Type, hash_secret_raw
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

HEADER, SECTOR, SLOT_BASE, SLOT = 4096, 512, 0x100, 256


def xts(key, unit, data, encrypt):
    c = Cipher(algorithms.AES(key), modes.XTS(struct.pack("<QQ", unit, 0)))
    op = c.encryptor() if encrypt else c.decryptor()
    return op.update(data) + op.finalize()


def derive(password, salt, t, m, p):
    return hash_secret_raw(password, salt, time_cost=t, memory_cost=m, parallelism=p, hash_len=96,
                           type=Type.ID, version=0x13)


def digest(header):
    h = bytearray(header)
    h[0x30:0x50] = bytes(32)
    return hashlib.sha256(h).digest()


def create(image, password, plain, t=1, m=1024, p=4):
    data = open(plain, "rb").read()
    data += bytes(-len(data) % SECTOR)
    sectors = len(data) // SECTOR
    master = os.urandom(64)
    h = bytearray(HEADER)
    h[0:9] = b"VESKCRYPT"
    struct.pack_into("<IIII", h, 0x10, 1, 1, 1, SECTOR)
    struct.pack_into("<QQ", h, 0x20, 8, sectors)
    salt = os.urandom(32)
    dk = derive(password, salt, t, m, p)
    wrapped = xts(dk[:64], 0, master, True)
    slot = struct.pack("<IIII", 1, t, m, p) + salt + wrapped + hmac.new(dk[64:], wrapped, "sha256").digest()
    h[SLOT_BASE:SLOT_BASE + len(slot)] = slot
    h[0x30:0x50] = digest(h)
    with open(image, "wb") as f:
        f.write(h)
        for i in range(sectors):
            f.write(xts(master, i, data[i * SECTOR:(i + 1) * SECTOR], True))


def open_volume(image, password, out):
    img = open(image, "rb").read()
    h = img[:HEADER]
    if h[0:9] != b"VESKCRYPT" or digest(h) != h[0x30:0x50]:
        print("header invalid")
        return 1
    version, cipher, kdf, size = struct.unpack_from("<IIII", h, 0x10)
    first, sectors = struct.unpack_from("<QQ", h, 0x20)
    if (version, cipher, kdf, size) != (1, 1, 1, SECTOR) or first < 8:
        print("header invalid")
        return 1
    for i in range(8):
        s = h[SLOT_BASE + i * SLOT:SLOT_BASE + (i + 1) * SLOT]
        used, t, m, p = struct.unpack_from("<IIII", s, 0)
        if used == 0:
            continue
        dk = derive(password, s[0x10:0x30], t, m, p)
        wrapped = s[0x30:0x70]
        if not hmac.compare_digest(hmac.new(dk[64:], wrapped, "sha256").digest(), s[0x70:0x90]):
            continue
        master = xts(dk[:64], 0, wrapped, False)
        with open(out, "wb") as f:
            for n in range(sectors):
                at = (first + n) * SECTOR
                f.write(xts(master, n, img[at:at + SECTOR], False))
        print("slot %d" % i)
        return 0
    print("no slot opens")
    return 1


def retune(image, slot, t, m, p):
    with open(image, "r+b") as f:
        h = bytearray(f.read(HEADER))
        struct.pack_into("<III", h, SLOT_BASE + slot * SLOT + 4, t, m, p)
        h[0x30:0x50] = digest(h)
        f.seek(0)
        f.write(h)


def main(argv):
    if len(argv) >= 5 and argv[1] == "create":
        create(argv[2], argv[3].encode(), argv[4], *[int(x) for x in argv[5:8]])
        return 0
    if len(argv) == 7 and argv[1] == "retune":
        retune(argv[2], *[int(x) for x in argv[3:7]])
        return 0
    if len(argv) == 5 and argv[1] == "open":
        return open_volume(argv[2], argv[3].encode(), argv[4])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
