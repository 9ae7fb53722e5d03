#!/usr/bin/python3
"""A second, independent model of the tunnel's handshake and transport,
written with python3-cryptography (X25519, ChaCha20Poly1305) and hashlib's
BLAKE2s. Reads one line of words on stdin:

  init_priv resp_priv init_rand resp_rand seconds nanos psk s1 s2 h1 h2 h4 payload counter

(keys and random buffers in hex, psk "-" for none, payload in hex or "-")
and prints one "name=hex" line each for the initiation, the response, the
initiator's send and receive keys and the transport message the initiator
builds with the given counter."""
import hashlib
import hmac
import sys

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives import serialization

CONSTRUCTION = b"Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s"
IDENTIFIER = b"WireGuard v1 zx2c4 Jason@zx2c4.com"


def HASH(b):
    return hashlib.blake2s(b).digest()


def MAC(key, b):
    return hashlib.blake2s(b, key=key, digest_size=16).digest()


def HMAC(key, b):
    return hmac.new(key, b, hashlib.blake2s).digest()


def KDF(ck, inp, n):
    t0 = HMAC(ck, inp)
    out, prev = [], b""
    for i in range(1, n + 1):
        prev = HMAC(t0, prev + bytes([i]))
        out.append(prev)
    return out


def clamp(k):
    k = bytearray(k)
    k[0] &= 248
    k[31] = (k[31] & 127) | 64
    return bytes(k)


def pub(priv):
    raw = X25519PrivateKey.from_private_bytes(priv).public_key()
    return raw.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def DH(priv, pubkey):
    return X25519PrivateKey.from_private_bytes(priv).exchange(X25519PublicKey.from_public_bytes(pubkey))


def AEAD(key, counter, plain, ad):
    return ChaCha20Poly1305(key).encrypt(b"\0" * 4 + counter.to_bytes(8, "little"), plain, ad)


def OPEN(key, counter, sealed, ad):
    return ChaCha20Poly1305(key).decrypt(b"\0" * 4 + counter.to_bytes(8, "little"), sealed, ad)


def le32(v):
    return (v & 0xFFFFFFFF).to_bytes(4, "little")


def tai64n(sec, ns):
    return (sec + (1 << 62) + 10).to_bytes(8, "big") + (ns & ~0xFFFFFF).to_bytes(4, "big")


def filler(rand, n, step):
    return bytes(rand[36 + i % 28] ^ ((step * i) & 0xFF) for i in range(n))


def main():
    w = sys.stdin.readline().split()
    si, sr = clamp(bytes.fromhex(w[0])), clamp(bytes.fromhex(w[1]))
    ri, rr = bytes.fromhex(w[2]), bytes.fromhex(w[3])
    sec, ns = int(w[4]), int(w[5])
    psk = b"\0" * 32 if w[6] == "-" else bytes.fromhex(w[6])
    s1, s2, h1, h2, h4 = (int(x) for x in w[7:12])
    payload = b"" if w[12] == "-" else bytes.fromhex(w[12])
    counter = int(w[13])
    spub_i, spub_r = pub(si), pub(sr)

    # Initiator. Each fresh device hands out sender index low half 1 first.
    idx_i = (int.from_bytes(ri[32:36], "little") & 0xFFFF0000) | 1
    ei = clamp(ri[:32])
    epub_i = pub(ei)
    C = HASH(CONSTRUCTION)
    H = HASH(C + IDENTIFIER)
    H = HASH(H + spub_r)
    H = HASH(H + epub_i)
    C = KDF(C, epub_i, 1)[0]
    C, k = KDF(C, DH(ei, spub_r), 2)
    enc_static = AEAD(k, 0, spub_i, H)
    H = HASH(H + enc_static)
    C, k = KDF(C, DH(si, spub_r), 2)
    enc_ts = AEAD(k, 0, tai64n(sec, ns), H)
    H = HASH(H + enc_ts)
    body = le32(h1) + le32(idx_i) + epub_i + enc_static + enc_ts
    mac1 = MAC(HASH(b"mac1----" + spub_r), body)
    init = filler(ri, s1, 31) + body + mac1 + b"\0" * 16

    # Responder, from what it read off the wire.
    m = init[s1:]
    Cr = HASH(CONSTRUCTION)
    Hr = HASH(Cr + IDENTIFIER)
    Hr = HASH(Hr + spub_r)
    e_remote = m[8:40]
    Hr = HASH(Hr + e_remote)
    Cr = KDF(Cr, e_remote, 1)[0]
    Cr, k = KDF(Cr, DH(sr, e_remote), 2)
    got_static = OPEN(k, 0, m[40:88], Hr)
    assert got_static == spub_i
    Hr = HASH(Hr + m[40:88])
    Cr, k = KDF(Cr, DH(sr, got_static), 2)
    OPEN(k, 0, m[88:116], Hr)
    Hr = HASH(Hr + m[88:116])
    idx_r = (int.from_bytes(rr[32:36], "little") & 0xFFFF0000) | 1
    er = clamp(rr[:32])
    epub_r = pub(er)
    Hr = HASH(Hr + epub_r)
    Cr = KDF(Cr, epub_r, 1)[0]
    Cr = KDF(Cr, DH(er, e_remote), 1)[0]
    Cr = KDF(Cr, DH(er, got_static), 1)[0]
    Cr, tau, k = KDF(Cr, psk, 3)
    Hr = HASH(Hr + tau)
    empty = AEAD(k, 0, b"", Hr)
    body = le32(h2) + le32(idx_r) + le32(idx_i) + epub_r + empty
    mac1 = MAC(HASH(b"mac1----" + spub_i), body)
    resp = filler(rr, s2, 17) + body + mac1 + b"\0" * 16
    t_recv_r, t_send_r = KDF(Cr, b"", 2)

    # Initiator's keys, derived on its own from the response.
    m = resp[s2:]
    e_r = m[12:44]
    H = HASH(H + e_r)
    C = KDF(C, e_r, 1)[0]
    C = KDF(C, DH(ei, e_r), 1)[0]
    C = KDF(C, DH(si, e_r), 1)[0]
    C, tau, k = KDF(C, psk, 3)
    H = HASH(H + tau)
    OPEN(k, 0, m[44:60], H)
    send_i, recv_i = KDF(C, b"", 2)
    assert send_i == t_recv_r and recv_i == t_send_r

    padded = payload + b"\0" * (-len(payload) % 16)
    transport = le32(h4) + le32(idx_r) + counter.to_bytes(8, "little") + AEAD(send_i, counter, padded, None)

    for name, val in [("init", init), ("resp", resp), ("send", send_i), ("recv", recv_i),
                      ("transport", transport), ("pub_i", spub_i), ("pub_r", spub_r)]:
        print("%s=%s" % (name, val.hex()))


main()
