"""A crowd on the sharing router's LAN, run inside the station's network
namespace (python3 lancrowd.py LEASE_SCRIPT): made-up MACs take leases by
DHCP and send datagrams from made-up sources, then a real station (busybox
udhcpc) asks for a lease and keeps one UDP flow while made-up stations open
many. Prints what happened, one fact a line, for the boot case to judge."""
import random
import socket
import struct
import subprocess
import sys
import time

IFACE = "veth1"
ROUTER_MAC = bytes.fromhex("525400123457")
ROUTER, HOST = "192.168.42.1", "10.0.3.1"
FAKES = 20
SPOOF_PORT, FLOW_PORT, FLOOD_PORT = 9010, 9011, 9012


def say(*words):
    print(*words, flush=True)


def csum(data):
    if len(data) % 2:
        data += b"\0"
    t = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while t >> 16:
        t = (t & 0xFFFF) + (t >> 16)
    return ~t & 0xFFFF


def udp_frame(dst_mac, src_mac, src, dst, sport, dport, payload):
    s, d = socket.inet_aton(src), socket.inet_aton(dst)
    udp = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload
    c = csum(s + d + struct.pack("!BBH", 0, 17, len(udp)) + udp) or 0xFFFF
    udp = udp[:6] + struct.pack("!H", c) + udp[8:]
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), random.randrange(65536), 0, 64, 17, 0, s, d)
    ip = ip[:10] + struct.pack("!H", csum(ip)) + ip[12:]
    return dst_mac + src_mac + b"\x08\x00" + ip + udp


def dhcp_frame(mac, xid, kind, want=None, server=None):
    opts = bytes([53, 1, kind])
    if want:
        opts += bytes([50, 4]) + socket.inet_aton(want)
    if server:
        opts += bytes([54, 4]) + socket.inet_aton(server)
    msg = struct.pack("!BBBBIHH4s4s4s4s16s64s128sI", 1, 1, 6, 0, xid, 0, 0x8000, b"\0" * 4, b"\0" * 4,
                      b"\0" * 4, b"\0" * 4, mac + b"\0" * 10, b"", b"", 0x63825363) + opts + b"\xff"
    msg += b"\0" * (300 - len(msg))
    return udp_frame(b"\xff" * 6, mac, "0.0.0.0", "255.255.255.255", 68, 67, msg)


def dhcp_reply(raw, mac, xid):
    """(message type, offered address) of a server reply to mac, else None."""
    if len(raw) < 42 + 244 or raw[12:14] != b"\x08\x00" or raw[23] != 17:
        return None
    hl = (raw[14] & 15) * 4
    udp = raw[14 + hl:]
    if struct.unpack("!HH", udp[:4]) != (67, 68):
        return None
    m = udp[8:]
    if m[0] != 2 or struct.unpack("!I", m[4:8])[0] != xid or m[28:34] != mac:
        return None
    p = 240
    while p + 1 < len(m) and m[p] != 255:
        if m[p] == 0:
            p += 1
            continue
        if m[p] == 53:
            return m[p + 2], socket.inet_ntoa(m[16:20])
        p += 2 + m[p + 1]
    return None


def ask(raw, mac, xid, frame, want_type):
    """Sends frame until a reply of want_type comes: its address, else None."""
    for _ in range(3):
        raw.send(frame)
        end = time.monotonic() + 3
        while time.monotonic() < end:
            raw.settimeout(max(0.01, end - time.monotonic()))
            try:
                r = dhcp_reply(raw.recv(2048), mac, xid)
            except socket.timeout:
                break
            if r and r[0] == want_type:
                return r[1]
            if r and r[0] == 6:
                return None
    return None


def main():
    lease_script = sys.argv[1]
    raw = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3))
    raw.bind((IFACE, 0))

    # Made-up stations take leases: full DISCOVER / REQUEST exchanges.
    leased = []
    for i in range(FAKES):
        mac = bytes([2, 0, 0x5E, 0x10, 0, i])
        xid = 0x5E100000 + i
        offer = ask(raw, mac, xid, dhcp_frame(mac, xid, 1), 2)
        if offer and ask(raw, mac, xid, dhcp_frame(mac, xid, 3, offer, ROUTER), 5) == offer:
            leased.append((mac, offer))
    say("crowd acked", len(leased))

    # Datagrams from made-up sources: outside the LAN, from MACs that hold
    # a lease and from unknown ones, and another station's leased address.
    sent = 0
    for n in range(200):
        mac = leased[n % len(leased)][0] if leased and n % 2 else bytes([2, 0, 0x5E, 0x20, 0, n % 50])
        src = "172.16.%d.%d" % (n // 200 + 1, n % 250 + 1)
        raw.send(udp_frame(ROUTER_MAC, mac, src, HOST, 30000 + n, SPOOF_PORT, b"spoof %d" % n))
        sent += 1
        time.sleep(0.002)
    for n in range(len(leased)):
        mac, other = leased[n][0], leased[(n + 1) % len(leased)][1]
        if other != leased[n][1]:
            raw.send(udp_frame(ROUTER_MAC, mac, other, HOST, 31000 + n, SPOOF_PORT, b"borrowed %d" % n))
            sent += 1
            time.sleep(0.002)
    say("spoofs sent", sent)

    # The real station asks while the table is full.
    got = subprocess.run(["busybox", "udhcpc", "-i", IFACE, "-f", "-q", "-n", "-t", "40", "-T", "3",
                          "-s", lease_script], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    text = got.stdout.decode(errors="replace")
    mine = None
    for line in text.splitlines():
        if line.startswith("lease "):
            mine = line.split()[1]
            say(line)
    if mine is None:
        say("no lease:", text.replace("\n", " | "))
        return 3

    flow = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    flow.bind((mine, 0))
    flow.settimeout(3)

    def exchange(n):
        for _ in range(10):
            flow.sendto(b"flow %d" % n, (HOST, FLOW_PORT))
            try:
                while True:
                    if flow.recv(64) == b"flow %d" % n:
                        return True
            except socket.timeout:
                pass
        return False

    say("flow 0", "ok" if exchange(0) else "lost")
    # Made-up stations that still hold leases open many flows each.
    crowd = [(mac, a) for mac, a in leased if a != mine][-8:]
    flood = 0
    for mac, a in crowd:
        for j in range(20):
            raw.send(udp_frame(ROUTER_MAC, mac, a, HOST, 40000 + j, FLOOD_PORT, b"flood"))
            flood += 1
            time.sleep(0.003)
    say("flood sent", flood)
    time.sleep(1)
    say("flow 1", "ok" if exchange(1) else "lost")
    return 0


if __name__ == "__main__":
    sys.exit(main())
