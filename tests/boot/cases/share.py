# Boot cases of the connection-sharing router: card 0 is the uplink to the
# host (tap0, 10.0.3.1), card 1 serves a LAN. A Linux station in a network
# namespace of its own, cabled to card 1 through a bridge, takes its address
# from the kernel's DHCP server (busybox udhcpc), pings the router, pings the
# host and fetches a page from a host HTTP server through the kernel's NAT.
import os
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time

import lanstation
from boot import Budget

HERE = os.path.dirname(os.path.abspath(__file__))
PROGDISK = "python3 %s \"$1\" --init share" % os.path.join(HERE, "..", "progdisk.py")
PAGE = b"shared through vesk\n"
PATH = dict(os.environ, PATH=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")

# Runs inside the station's namespace once veth1 is up there.
STATION = """
busybox udhcpc -i veth1 -f -q -n -t 60 -T 3 -s "$1" || { echo "udhcpc failed"; exit 3; }
ip -4 -o addr show dev veth1
ping -c 2 -W 10 192.168.42.1 >/dev/null && echo "ping ok"
ping -c 2 -W 10 10.0.3.1 >/dev/null && echo "ping through ok"
curl -s -m 60 --retry 3 http://10.0.3.1:8026/page.txt
"""


def station_side(session):
    errors = []
    if not session.wait_line("sharing: listening=7500", timeout=200):
        return ["the ring-3 program never listened"]
    tmp = tempfile.mkdtemp()
    try:
        with open(os.path.join(tmp, "page.txt"), "wb") as f:
            f.write(PAGE)
        lease = os.path.join(tmp, "lease.sh")
        with open(lease, "w") as f:
            f.write(lanstation.LEASE_SCRIPT)
        os.chmod(lease, 0o755)
        web = subprocess.Popen(["/usr/bin/python3", "-m", "http.server", "8026", "--bind", "10.0.3.1", "--directory", tmp],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=PATH)
        # The station asks for the page as soon as it has its lease; a busy
        # host may take longer than that to start the server.
        if not lanstation.wait_listening(("10.0.3.1", 8026), 120):
            errors.append("the host's web server never listened")
        text = ""
        try:
            text, ended = lanstation.finish(lanstation.start(STATION, lease), 300)
            if not ended:
                errors.append("the station never finished: %r" % text)
        except subprocess.CalledProcessError as e:
            errors.append("station: %r" % e)
        if "lease 192.168.42.100 router 192.168.42.1 dns 10.0.3.1" not in text:
            errors.append("the station got no lease from the kernel: %r" % text)
        if "inet 192.168.42.100/24" not in text:
            errors.append("the station's address is not 192.168.42.100/24: %r" % text)
        if "ping ok" not in text:
            errors.append("the router did not answer the station's ping: %r" % text)
        if "ping through ok" not in text:
            errors.append("the host did not answer the station's ping through NAT: %r" % text)
        if PAGE.decode() not in text:
            errors.append("the page did not arrive through NAT: %r" % text)
        web.terminate()
        _, served = web.communicate(timeout=30)
        # The host saw the request come from the kernel's uplink address.
        if b'10.0.3.2 - - ' not in served or b'"GET /page.txt' not in served:
            errors.append("the host server's log shows no request from 10.0.3.2: %r" % served)
        # Now the program may read the router's figures.
        for _ in range(30):
            try:
                with socket.create_connection(("10.0.3.2", 7500), timeout=20) as s:
                    s.sendall(b"done\n")
                break
            except OSError:
                time.sleep(1)
        else:
            errors.append("could not reach the program on 10.0.3.2:7500")
        if not session.wait_line("sharing: done", timeout=120):
            errors.append("the program never finished")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return errors



# ---- two writers on the uplink card ----
# The station (static address, default route through the router) streams
# numbered UDP datagrams to a host echo server through NAT while the ring-3
# program (txmix.c) sends numbered echo requests from its own socket on the
# same card. Every frame the card puts on tap0 is captured on the host and
# checked: checksums, payload pattern, and each number exactly once.
KERNEL_MAC = bytes.fromhex("525400123456")
MIX_PORT = 9009
MIX_IDENT = 0x7A7A
MIX_WARM = b"warm"

MIX_STATION = """
ip addr add 192.168.42.100/24 dev veth1
ip route add default via 192.168.42.1 dev veth1
exec python3 -u -c "$1"
"""

MIX_SENDER = r"""
import socket, struct, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("192.168.42.100", 0))
to = ("10.0.3.1", %d)
s.settimeout(0.5)
while True:
    s.sendto(b"warm", to)
    try:
        if s.recv(64) == b"warm": break
    except socket.timeout:
        pass
print("warm", flush=True)
def payload(n):
    size = 40 + (n * 97) %% 1360
    return struct.pack(">I", n) + bytes((n * 13 + j) & 0xFF for j in range(size - 4))
s.setblocking(False)
sent, unanswered, out = 0, 0, {}
while sent < 800 or out:
    now = time.monotonic()
    if sent < 800 and len(out) < 8:
        s.sendto(payload(sent), to); out[sent] = now; sent += 1
    try:
        data = s.recv(2048)
        n = struct.unpack(">I", data[:4])[0]
        if out.pop(n, None) is not None and data != payload(n): print("bad echo", n)
    except BlockingIOError:
        time.sleep(0.0005)
    for n in [k for k, t in out.items() if now - t > 3]:
        del out[n]; unanswered += 1
print("sent %%d unanswered %%d" %% (sent, unanswered), flush=True)
# The socket stays until the host is done: an echo that comes late must find
# it, not draw a port-unreachable message the router would forward.
sys.stdin.read()
""" % MIX_PORT


def csum(data):
    if len(data) % 2:
        data += b"\0"
    t = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while t >> 16:
        t = (t & 0xFFFF) + (t >> 16)
    return t


def check_frame(f, icmp, udp, warm, bad):
    """Sorts one frame the kernel's card sent: a numbered echo request, a
    numbered datagram, something else well-formed, or garbled."""
    kind = f[12:14]
    if kind == b"\x08\x06":
        return
    if kind != b"\x08\x00" or len(f) < 34:
        return bad.append("not IPv4 or ARP: %s" % f[:64].hex())
    ip = f[14:]
    hl, total = (ip[0] & 15) * 4, struct.unpack("!H", ip[2:4])[0]
    if ip[0] >> 4 != 4 or hl < 20 or total > len(ip) or csum(ip[:hl]) != 0xFFFF:
        return bad.append("bad IP header: %s" % f[:64].hex())
    if ip[12:16] != bytes([10, 0, 3, 2]):
        return bad.append("foreign source: %s" % f[:64].hex())
    proto, l4 = ip[9], ip[hl:total]
    pseudo = ip[12:20] + struct.pack("!BBH", 0, proto, len(l4))
    if proto == 1:
        if csum(l4) != 0xFFFF:
            return bad.append("bad ICMP checksum: %s" % f[:64].hex())
        if l4[0] == 8 and struct.unpack("!H", l4[4:6])[0] == MIX_IDENT:
            n = struct.unpack("!H", l4[6:8])[0]
            if n == 0xFFFF:
                return
            if l4[8:] != bytes((n * 31 + j) & 0xFF for j in range(176)):
                return bad.append("echo %d garbled" % n)
            icmp.append(n)
    elif proto in (6, 17):
        if csum(pseudo + l4) != 0xFFFF and not (proto == 17 and l4[6:8] == b"\0\0"):
            return bad.append("bad L4 checksum: %s" % f[:64].hex())
        if proto == 17 and struct.unpack("!H", l4[2:4])[0] == MIX_PORT:
            data = l4[8:]
            if data == MIX_WARM:
                return warm.append(1)
            n = struct.unpack(">I", data[:4])[0]
            size = 40 + (n * 97) % 1360
            if data != struct.pack(">I", n) + bytes((n * 13 + j) & 0xFF for j in range(size - 4)):
                return bad.append("datagram %d garbled" % n)
            udp.append(n)


def exactly_once(seen, count, what):
    if count <= 0:
        return ["no %s counted" % what]
    dup = sorted({n for n in seen if seen.count(n) > 1}) if len(seen) != len(set(seen)) else []
    missing = sorted(set(range(count)) - set(seen))
    extra = sorted(set(seen) - set(range(count)))
    errors = []
    if missing:
        errors.append("%d of %d %s never left the card, first %r" % (len(missing), count, what, missing[:10]))
    if dup:
        errors.append("%s sent twice: %r" % (what, dup[:10]))
    if extra:
        errors.append("%s never sent seen: %r" % (what, extra[:10]))
    return errors


def knock():
    """Connects to the program and closes: its signal to go on."""
    for _ in range(30):
        try:
            with socket.create_connection(("10.0.3.2", 7500), timeout=20):
                return []
        except OSError:
            time.sleep(1)
    return ["could not reach the program on 10.0.3.2:7500"]


def mix_side(session):
    if not session.wait_line("txmix: listening=7500", timeout=200):
        return ["the ring-3 program never listened"]
    errors, frames, stop = [], [], threading.Event()
    cap = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3))
    cap.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 20)
    cap.bind(("tap0", 0))
    cap.settimeout(0.2)
    echo = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    echo.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 << 20)
    echo.bind(("10.0.3.1", MIX_PORT))
    echo.settimeout(0.2)

    def capture():
        # Once told to stop, it still takes what the socket holds: a busy host
        # may leave this thread far behind the card.
        while True:
            try:
                f, addr = cap.recvfrom(65536)
            except socket.timeout:
                if stop.is_set():
                    break
                continue
            if addr[2] != socket.PACKET_OUTGOING and f[6:12] == KERNEL_MAC:
                frames.append(f)

    def serve():
        while not stop.is_set():
            try:
                d, a = echo.recvfrom(65536)
            except socket.timeout:
                continue
            echo.sendto(d, a)

    threads = [threading.Thread(target=capture), threading.Thread(target=serve)]
    for t in threads:
        t.start()
    text, station = "", None
    try:
        # The station's socket stays open until its stdin closes, after the
        # capture: see MIX_SENDER.
        station = lanstation.start(MIX_STATION, MIX_SENDER, stdin=subprocess.PIPE)
        first = lanstation.read_line(station, 200)
        text += first
        if first.strip() != "warm":
            errors.append("the station's datagrams never came back: %r" % first)
        else:
            errors += knock()
            text += lanstation.read_line(station, 300)
        errors += knock()
    except (subprocess.CalledProcessError, OSError) as e:
        errors.append("station: %r" % e)
    if not session.wait_line("txmix: done", timeout=120):
        errors.append("the program never finished")
    # Every frame the card took has reached tap0 once QEMU has ended.
    if not session.wait_line("kernel: done", timeout=120):
        errors.append("the kernel never finished")
    ending = Budget(60)
    while session.proc.poll() is None and not ending.over():
        time.sleep(0.05)
    stop.set()
    for t in threads:
        t.join()
    if station:
        station.kill()
        text += station.communicate()[0].decode(errors="replace")
    # A frame the capture itself dropped would read as lost: say so instead.
    got, dropped = struct.unpack("II", cap.getsockopt(263, 6, 8))  # SOL_PACKET, PACKET_STATISTICS
    cap.close()
    echo.close()
    if dropped:
        errors.append("the host's capture dropped %d of %d frames" % (dropped, got))
    if not re.search(r"sent \d+ unanswered \d+", text):
        return errors + ["the station said: %r" % text]
    if not session.wait_line("re:share: on=1 .* out=\\d+ .*", timeout=60):
        return errors + ["no router report"]
    lines = session.lines()
    sent = [int(l.split("=")[1]) for l in lines if l.startswith("txmix: sent=")]
    out = [int(re.search(r" out=(\d+) ", l).group(1)) for l in lines if l.startswith("share: on=1 ")]
    icmp, udp, warm, bad = [], [], [], []
    for f in frames:
        check_frame(f, icmp, udp, warm, bad)
    if bad:
        errors.append("%d garbled frames, first: %s" % (len(bad), bad[:3]))
    errors += exactly_once(icmp, sent[0] if sent else 0, "echo requests")
    # A datagram may be lost before the router (the LAN side's queues), but
    # each one the router handed to the card must have left it, once.
    if len(udp) != len(set(udp)):
        errors.append("station datagrams sent twice: %d" % (len(udp) - len(set(udp))))
    if len(udp) + len(warm) != out[-1]:
        errors.append("the router handed %d datagrams to the card, %d left it" % (out[-1], len(udp) + len(warm)))
    if len(udp) < 500:
        errors.append("only %d station datagrams crossed the router" % len(udp))
    return errors

NETNS = lanstation.NETNS

# ---- a crowd on the LAN ----
# Made-up MACs take every lease and send datagrams from made-up sources
# (lancrowd.py, inside the station's namespace); none of those may reach
# the host, a real station still gets a lease, and its UDP flow keeps its
# outside port while made-up stations open flows past the NAT table's size.
CROWD = os.path.join(HERE, "..", "lancrowd.py")
CROWD_STATION = 'exec /usr/bin/python3 -u "$1" "$2"\n'


def crowd_side(session):
    if not session.wait_line("sharing: listening=7500", timeout=200):
        return ["the ring-3 program never listened"]
    errors, stop = [], threading.Event()
    seen = {9010: [], 9011: [], 9012: []}
    socks = []
    for port in seen:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("10.0.3.1", port))
        s.settimeout(0.2)
        socks.append((port, s))

    def serve(port, s):
        while not stop.is_set():
            try:
                d, a = s.recvfrom(2048)
            except socket.timeout:
                continue
            seen[port].append((a, d))
            if port == 9011:
                s.sendto(d, a)

    threads = [threading.Thread(target=serve, args=ps) for ps in socks]
    for t in threads:
        t.start()
    tmp = tempfile.mkdtemp()
    text, station = "", None
    try:
        lease = os.path.join(tmp, "lease.sh")
        with open(lease, "w") as f:
            f.write(lanstation.LEASE_SCRIPT)
        os.chmod(lease, 0o755)
        station = lanstation.start(CROWD_STATION, CROWD, lease)
        text, ended = lanstation.finish(station, 400)
        if not ended:
            errors.append("the station never finished: %r" % text)
    except (subprocess.CalledProcessError, OSError) as e:
        errors.append("station: %r" % e)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    time.sleep(1)
    stop.set()
    for t in threads:
        t.join()
    for _, s in socks:
        s.close()
    acked = re.search(r"crowd acked (\d+)", text)
    if not acked or int(acked.group(1)) < 16:
        errors.append("the made-up stations did not take every lease: %r" % text)
    spoofs = re.search(r"spoofs sent (\d+)", text)
    if not spoofs or int(spoofs.group(1)) < 200:
        errors.append("the spoofed datagrams were not sent: %r" % text)
    if seen[9010]:
        errors.append("%d datagrams from made-up sources reached the host" % len(seen[9010]))
    if not re.search(r"lease 192\.168\.42\.1\d\d router 192\.168\.42\.1 ", text):
        errors.append("the real station got no lease: %r" % text)
    if "flow 0 ok" not in text or "flow 1 ok" not in text:
        errors.append("the station's flow lost its answers: %r" % text)
    ports = {a[1] for a, d in seen[9011] if a[0] == "10.0.3.2"}
    if len(ports) != 1:
        errors.append("the station's flow left by outside ports %r" % sorted(ports))
    # Three made-up stations fill their shares; the table never holds more
    # flows than its entries, the station's among them.
    flood = len({a for a, d in seen[9012]})
    if not 48 <= flood < 64:
        errors.append("%d flood flows crossed the router" % flood)
    errors += knock()
    if not session.wait_line("sharing: done", timeout=120):
        errors.append("the program never finished")
    # The router reports once at boot and once more after the program ends.
    if not session.wait_line("kernel: done", timeout=120):
        return errors + ["the kernel never finished"]
    lines = session.lines()
    after = lines[lines.index("sharing: done"):] if "sharing: done" in lines else []
    report = [l for l in after if l.startswith("share: natshare=")]
    if not report:
        return errors + ["no router report after the program"]
    line = report[-1]
    strays = int(re.search(r" strays=(\d+)", line).group(1))
    if spoofs and strays < int(spoofs.group(1)):
        errors.append("the router counted %d strays of %s spoofed datagrams: %r" % (strays, spoofs.group(1), line))
    return errors


CASES = [
    {"name": "share_lan_station",
     "cmdline": "nic nip=10.0.3.2/24 ngw=10.0.3.1 share vesk nokbd",
     "files": {"root.img": PROGDISK},
     "qemu": ["-drive", "file={dir}/root.img,format=raw,if=ide,index=0", "-nic", "none",
              "-netdev", "tap,id=n0,ifname=tap0,script=no,downscript=no",
              "-device", "virtio-net-pci,netdev=n0,addr=3",
              "-netdev", "tap,id=n1,ifname=tap1,script=no,downscript=no",
              "-device", "virtio-net-pci,netdev=n1,addr=4,mac=52:54:00:12:34:57"],
     "netns": NETNS, "driver": station_side, "timeout": 400,
     "expect": ["share: card=1  ip=192.168.42.1  pool=192.168.42.100-192.168.42.150",
                "sharing: on=1", "sharing: router=192.168.42.1", "sharing: mask=255.255.255.0",
                "sharing: pool first=192.168.42.100", "sharing: pool last=192.168.42.150",
                "sharing: records=16", "sharing: uplink=0", "sharing: lan=1", "sharing: client 16=-22",
                "sharing: selector 16=-22", "sharing: stray offset=0", "sharing: listening=7500",
                "sharing: host came=1", "sharing: station found=1", "sharing: client used=1", "sharing: client address=192.168.42.100",
                "sharing: client mac set=1", "sharing: octets from=1", "sharing: octets to=1",
                "sharing: nat live=1", "sharing: offers=1", "sharing: acks=1", "sharing: forwarded=1",
                "sharing: delivered=1", "sharing: switch off=0", "sharing: off=0", "sharing: switch on=0",
                "sharing: setuid=0", "sharing: switch as user=-1", "sharing: still on=1", "sharing: done",
                "re:share: on=1 clients=[1-9]\\d* nat=[1-9]\\d* made=[1-9]\\d* evict=0 out=[1-9]\\d* in=[1-9]\\d* "
                "offers=[1-9]\\d* acks=[1-9]\\d* arps=[1-9]\\d* drops=\\d+",
                "re:share: rxf=[1-9]\\d* txf=[1-9]\\d* rxo=[1-9]\\d* txo=[1-9]\\d* turns=[1-9]\\d* "
                "mac=82840185287",
                "kernel: done"],
     "absent": ["share: no second card on the bus"]},
    {"name": "share_two_writers",
     "cmdline": "nic nip=10.0.3.2/24 ngw=10.0.3.1 share vesk nokbd",
     "files": {"root.img": PROGDISK.replace("--init share", "--init txmix")},
     "qemu": ["-smp", "4", "-drive", "file={dir}/root.img,format=raw,if=ide,index=0", "-nic", "none",
              "-netdev", "tap,id=n0,ifname=tap0,script=no,downscript=no",
              "-device", "virtio-net-pci,netdev=n0,addr=3",
              "-netdev", "tap,id=n1,ifname=tap1,script=no,downscript=no",
              "-device", "virtio-net-pci,netdev=n1,addr=4,mac=52:54:00:12:34:57"],
     "netns": NETNS, "driver": mix_side, "timeout": 400,
     "expect": ["share: card=1  ip=192.168.42.1  pool=192.168.42.100-192.168.42.150", "txmix: echo socket=1",
                "txmix: enough=1", "txmix: done", "kernel: done"]},
    {"name": "share_lan_crowd",
     "cmdline": "nic nip=10.0.3.2/24 ngw=10.0.3.1 share vesk nokbd",
     "files": {"root.img": PROGDISK},
     "qemu": ["-drive", "file={dir}/root.img,format=raw,if=ide,index=0"] + lanstation.TWO_CARDS,
     "netns": NETNS, "driver": crowd_side, "timeout": 600,
     "expect": ["share: card=1  ip=192.168.42.1  pool=192.168.42.100-192.168.42.150", "sharing: listening=7500",
                "sharing: done",
                "re:share: on=1 clients=\\d+ nat=\\d+ made=\\d+ evict=\\d+ out=[1-9]\\d* in=[1-9]\\d* .*",
                "re:share: natshare=16 strays=[1-9]\\d* natfull=[1-9]\\d* overshare=[1-9]\\d* reclaimed=[1-9]\\d*",
                "kernel: done"]},
    {"name": "share_no_second_card",
     "cmdline": "nic nip=10.0.2.15 ngw=10.0.2.2 share",
     "qemu": ["-nic", "none", "-netdev", "user,id=n0", "-device", "virtio-net-pci,netdev=n0,addr=3"],
     "expect": ["share: no second card on the bus", "share: on=0 clients=0 nat=0 made=0 evict=0 out=0 in=0 "
                "offers=0 acks=0 arps=0 drops=0", "kernel: done"],
     "absent": ["share: card="]},
]
