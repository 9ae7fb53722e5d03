#!/usr/bin/python3
"""Frames built by scapy, the oracle for the network library's checksums.

build: prints "name hex" lines of frames addressed to 10.0.2.15
       (52:54:00:12:34:56) from 10.0.2.2 (02:00:00:00:00:02).
check: reads "name hex" lines and prints "name ok" when scapy recomputes
       the same IPv4, UDP and ICMP checksums, else "name bad".
"""
import sys

from scapy.all import ARP, ICMP, IP, UDP, Ether, IPOption_NOP, Raw

OWN_MAC, PEER_MAC = "52:54:00:12:34:56", "02:00:00:00:00:02"
OWN, PEER = "10.0.2.15", "10.0.2.2"


def frames():
    e = Ether(dst=OWN_MAC, src=PEER_MAC)
    yield "udp_odd", e / IP(src=PEER, dst=OWN, id=77) / UDP(sport=4000, dport=7) / Raw(b"abcde")
    yield "udp_empty", e / IP(src=PEER, dst=OWN) / UDP(sport=1, dport=7)
    yield "udp_big", e / IP(src=PEER, dst=OWN) / UDP(sport=9, dport=7) / Raw(bytes(range(256)) * 5)
    yield "udp_opts", e / IP(src=PEER, dst=OWN, options=[IPOption_NOP()] * 4) / UDP(sport=5, dport=7) / Raw(b"x")
    yield "udp_bcast", e / IP(src=PEER, dst="10.0.2.255") / UDP(sport=6, dport=7) / Raw(b"all")
    yield "echo", e / IP(src=PEER, dst=OWN) / ICMP(type=8, id=0x1234, seq=3) / Raw(b"ping data 0123456789")
    yield "echo_odd", e / IP(src=PEER, dst=OWN) / ICMP(type=8, id=1, seq=1) / Raw(b"odd")
    yield "arp", Ether(dst="ff:ff:ff:ff:ff:ff", src=PEER_MAC) / ARP(op=1, hwsrc=PEER_MAC, psrc=PEER, pdst=OWN)


def recomputed(raw):
    p = Ether(raw)
    fresh = Ether(raw)
    for layer in (IP, UDP, ICMP):
        if layer in fresh:
            del fresh[layer].chksum
    fresh = Ether(bytes(fresh))
    for layer in (IP, UDP, ICMP):
        if layer in p and p[layer].chksum != fresh[layer].chksum:
            return False
    return True


def main():
    if sys.argv[1] == "build":
        for name, f in frames():
            print(name, bytes(f).hex())
    else:
        for line in sys.stdin:
            name, hx = line.split()
            print(name, "ok" if recomputed(bytes.fromhex(hx)) else "bad")


main()
