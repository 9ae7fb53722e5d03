#!/usr/bin/python3
"""scapy as the oracle of the sharing router's frames.

build: prints "name hex" lines of frames a LAN station (02:00:00:00:00:10)
       and an outside server send.
check: reads "name hex" lines of the router's frames and prints "name key
       value" lines: csum (ok/bad: scapy recomputes the IPv4, UDP, TCP and
       ICMP checksums) and the fields a DHCP reply carries.
"""
import sys

from scapy.all import BOOTP, DHCP, ICMP, IP, TCP, UDP, Ether, IPOption_NOP, Raw

CLIENT_MAC, ROUTER_MAC = "02:00:00:00:00:10", "52:54:00:12:34:57"
CLIENT_HW = bytes.fromhex("020000000010")


def frames():
    bc = Ether(dst="ff:ff:ff:ff:ff:ff", src=CLIENT_MAC)
    boot = IP(src="0.0.0.0", dst="255.255.255.255") / UDP(sport=68, dport=67)
    yield "discover", bc / boot / BOOTP(chaddr=CLIENT_HW, xid=0x1234ABCD, flags=0x8000) / DHCP(
        options=[("message-type", "discover"), "end"])
    yield "request", bc / boot / BOOTP(chaddr=CLIENT_HW, xid=0x1234ABCE) / DHCP(
        options=[("message-type", "request"), ("requested_addr", "192.168.42.100"),
                 ("server_id", "192.168.42.1"), "end"])
    lan = Ether(dst=ROUTER_MAC, src=CLIENT_MAC) / IP(src="192.168.42.100", dst="93.184.216.34", ttl=63)
    yield "syn", lan / TCP(sport=40000, dport=80, flags="S", seq=1000,
                           options=[("MSS", 1460), ("SAckOK", b""), ("WScale", 7)])
    yield "data", lan / TCP(sport=40000, dport=80, flags="PA", seq=1001, ack=5001) / Raw(b"GET / HTTP/1.0\r\n\r\n")
    yield "udp", lan / UDP(sport=5353, dport=53) / Raw(b"\x12\x34query")
    yield "opts", Ether(dst=ROUTER_MAC, src=CLIENT_MAC) / IP(
        src="192.168.42.100", dst="93.184.216.34", options=[IPOption_NOP()] * 4) / UDP(sport=7, dport=7) / Raw(b"odd")
    yield "ping_out", lan / ICMP(type=8, id=0x4242, seq=1) / Raw(b"abcdefgh" * 7)
    yield "ping_router", Ether(dst=ROUTER_MAC, src=CLIENT_MAC) / IP(src="192.168.42.100", dst="192.168.42.1") / ICMP(
        type=8, id=7, seq=9) / Raw(bytes(range(56)))
    wan = Ether(dst="52:54:00:12:34:56", src="02:00:00:00:00:01") / IP(src="93.184.216.34", dst="10.0.3.2")
    yield "synack", wan / TCP(sport=80, dport=50000, flags="SA", seq=5000, ack=1001,
                              options=[("MSS", 1400)]) / Raw(b"x")
    yield "pong", wan / ICMP(type=0, id=50003, seq=1) / Raw(b"abcdefgh" * 7)
    yield "unreach", wan / ICMP(type=3, code=3, id=50003) / Raw(b"abcdefgh" * 7)


def checksums_ok(raw):
    p = Ether(raw)
    fresh = Ether(raw)
    for layer in (IP, UDP, TCP, ICMP):
        if layer in fresh:
            del fresh[layer].chksum
    fresh = Ether(bytes(fresh))
    return all(p[layer].chksum == fresh[layer].chksum for layer in (IP, UDP, TCP, ICMP) if layer in p)


def facts(raw):
    p = Ether(raw)
    yield "csum", "ok" if checksums_ok(raw) else "bad"
    yield "len", len(raw)
    if IP in p:
        yield "ip_src", p[IP].src
        yield "ip_dst", p[IP].dst
        yield "ttl", p[IP].ttl
    if DHCP in p:
        b = p[BOOTP]
        yield "eth_dst", p.dst
        yield "sport", p[UDP].sport
        yield "dport", p[UDP].dport
        yield "op", b.op
        yield "xid", "%08x" % b.xid
        yield "flags", int(b.flags)
        yield "yiaddr", b.yiaddr
        yield "siaddr", b.siaddr
        yield "chaddr", b.chaddr[:6].hex()
        for opt in b[DHCP].options:
            if isinstance(opt, tuple):
                yield "opt_" + str(opt[0]).replace("-", "_"), opt[1]


def main():
    if sys.argv[1] == "build":
        for name, f in frames():
            print(name, bytes(f).hex())
        return
    for line in sys.stdin:
        name, hx = line.split()
        for key, value in facts(bytes.fromhex(hx)):
            print(name, key, value)


main()
