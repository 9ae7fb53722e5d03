#!/usr/bin/env python3
"""Packs and signs kernel modules and ban lists with the build's Ed25519 key.

  modsign.py keygen KEY.pem              a fresh signing key (mode 0600)
  modsign.py pubkey KEY.pem              the public key as "0x..,0x.." (32 bytes)
  modsign.py pubpem KEY.pem OUT.pem      the public key as PEM (for openssl)
  modsign.py pack KEY.pem OBJ NAME OUT   a module file from a relocatable object
  modsign.py ban KEY.pem OUT [MODULE|-HEX64 ...]
                                         a ban list naming the signatures of the
                                         given module files (or raw 64-byte hex)
"""
import os
import struct
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

MOD_MAGIC = b"VESKMOD\n"
BAN_MAGIC = b"VESKSPR\n"
FORMAT = 1
ABI = 1


def load_key(path):
    with open(path, "rb") as f:
        key = serialization.load_pem_private_key(f.read(), password=None)
    if not isinstance(key, Ed25519PrivateKey):
        sys.exit("modsign: %s is not an Ed25519 key" % path)
    return key


def public_raw(key):
    return key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def module_file(key, payload, name, fmt=FORMAT, abi=ABI):
    name = name.encode()[:32].ljust(32, b"\0")
    head = MOD_MAGIC + struct.pack("<IIQQ", fmt, abi, len(payload), 0) + name
    body = head + payload
    return body + key.sign(body)


def ban_list(key, sigs):
    body = BAN_MAGIC + struct.pack("<II", 1, len(sigs)) + b"".join(sigs)
    return body + key.sign(body)


def write(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def main(argv):
    if len(argv) < 3:
        sys.exit(__doc__)
    cmd, keyfile = argv[1], argv[2]
    if cmd == "keygen":
        pem = Ed25519PrivateKey.generate().private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption())
        fd = os.open(keyfile, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "wb") as f:
            f.write(pem)
        return
    key = load_key(keyfile)
    if cmd == "pubkey":
        print(",".join("0x%02x" % b for b in public_raw(key)), end="")
    elif cmd == "pubpem":
        write(argv[3], key.public_key().public_bytes(serialization.Encoding.PEM,
                                                     serialization.PublicFormat.SubjectPublicKeyInfo))
    elif cmd == "pack":
        obj, name, out = argv[3], argv[4], argv[5]
        with open(obj, "rb") as f:
            write(out, module_file(key, f.read(), name))
    elif cmd == "ban":
        sigs = []
        for a in argv[4:]:
            if a.startswith("-"):
                sigs.append(bytes.fromhex(a[1:]))
            else:
                with open(a, "rb") as f:
                    sigs.append(f.read()[-64:])
        write(argv[3], ban_list(key, sigs))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
