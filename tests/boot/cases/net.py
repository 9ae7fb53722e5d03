# The network cards and the network task. QEMU's own device models answer:
# its user network (slirp) answers ARP and echo requests for the gateway
# 10.0.2.2 and forwards host UDP to the kernel; a TAP device in a network
# namespace of the run's own lets the host's stack (ping, a UDP socket, its
# neighbour table) talk to the kernel. The inventory lines are compared with
# QEMU's query-pci over QMP. Loss, delay and reordering come from a relay of
# our own between QEMU's UDP socket back end and the TAP device, as the
# host kernel here has no netem queueing discipline.
import os
import re
import socket
import subprocess
import time

import echostream

MAC = "52:54:00:12:34:56"
UDP_PORT = 5555


def at_least(n):
    """A regex for a decimal count of n (a digit) or more: replies that
    arrive together after a slow tick all count."""
    return "([%d-9]|[1-9][0-9]+)" % n


def udp_exchange(addr, payloads, errors):
    """Sends each payload from a host UDP socket; the reply must be the payload reversed."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(2)
    for p in payloads:
        for _ in range(10):
            s.sendto(p, addr)
            try:
                data, _ = s.recvfrom(2048)
            except socket.timeout:
                continue
            if data != p[::-1]:
                errors.append("udp: sent %r, got back %r" % (p, data))
            break
        else:
            errors.append("udp: no answer to %r" % p)
    s.close()


def tap_side(session):
    errors = []
    t0 = time.monotonic()
    if not session.wait_line("re:nic: netd=\\d+"):
        return ["the network task never started"]
    started = time.monotonic() - t0
    ping = subprocess.run(["ping", "-c", "3", "-i", "0.3", "-W", "5", "10.0.3.2"],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if not re.search(r"3 packets transmitted, 3 received", ping.stdout):
        errors.append("host ping: " + ping.stdout.strip().replace("\n", " | "))
    udp_exchange(("10.0.3.2", 7), [b"abc", b"vesk answers udp", bytes(range(200))], errors)
    neigh = subprocess.run(["ip", "neigh", "show", "10.0.3.2"], stdout=subprocess.PIPE, text=True).stdout
    if MAC not in neigh:
        errors.append("the host did not learn the kernel's MAC: %r" % neigh)
    if errors:
        errors.append("network task up %.1f s after QEMU started, host side done %.1f s after"
                      % (started, time.monotonic() - t0))
    return errors


ECHO_BYTES = 1 << 20


def echo_exchange(nbytes, seconds):
    """Streams nbytes to the kernel's echo service and reads them back: the
    errors, and what ss said of the connection while it ran."""
    data = bytes((i * 7 + (i >> 12)) & 0xFF for i in range(nbytes))
    errors, ss_out = [], []

    def watch(sent):
        if not ss_out and sent > 0:
            ss_out.append(subprocess.run(["ss", "-tino", "dst", "10.0.3.2"], stdout=subprocess.PIPE, text=True).stdout)

    sent, back = echostream.exchange(("10.0.3.2", 7), data, seconds, watch)
    if back != data:
        errors.append("echo: sent %d bytes, got %d back%s" % (sent, len(back),
                      " (different)" if len(back) == nbytes else ""))
    return errors, ss_out[0] if ss_out else ""


def tcp_echo_side(session):
    """The host's Linux TCP streams 1 MiB to the kernel's echo service and
    reads it back; the options the two stacks agreed are read with ss."""
    if not session.wait_line("nic: listening=7"):
        return ["the echo service never listened"]
    errors, ss_out = echo_exchange(ECHO_BYTES, 120)
    # Linux lists the peer's shift first; its own depends on its buffers.
    for word in [r"ts", r"sack", r"wscale:2,\d+", r"mss:14[0-9][0-9]"]:
        if not re.search(r"(^|\s)" + word + r"(\s|$)", ss_out):
            errors.append("ss -ti shows no %r: %r" % (word, ss_out))
    return errors


SINK_BYTES = 512 << 10


def tcp_sink_side(session):
    """The host's Linux TCP streams a pattern into the kernel's sink service
    and closes; the sink only counts."""
    if not session.wait_line("nic: listening=7"):
        return ["the sink service never listened"]
    data = bytes((i * 13 + (i >> 10)) & 0xFF for i in range(SINK_BYTES))
    s = socket.create_connection(("10.0.3.2", 7), timeout=60)
    s.sendall(data)
    s.shutdown(socket.SHUT_WR)
    s.close()
    return []


LOSSY_BYTES = 2 << 20
RELAY_PORT, QEMU_PORT = 7701, 7702


def impair(stop, errors):
    """A userspace netem between QEMU's UDP socket back end and tap0: each
    frame, either way, is dropped with probability 1/25 or held back a
    random 0 to 4 ms, which also reorders it against its neighbours."""
    import fcntl
    import heapq
    import random
    import select
    import struct
    rnd = random.Random(26)
    tap = os.open("/dev/net/tun", os.O_RDWR)
    fcntl.ioctl(tap, 0x400454CA, struct.pack("16sH", b"tap0", 0x0002 | 0x1000))  # TUNSETIFF: TAP, no header
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", RELAY_PORT))
    qemu = ("127.0.0.1", QEMU_PORT)
    held, n = [], 0
    try:
        while not stop.is_set():
            now = time.monotonic()
            while held and held[0][0] <= now:
                _, _, to_tap, frame = heapq.heappop(held)
                if to_tap:
                    os.write(tap, frame)
                else:
                    udp.sendto(frame, qemu)
            wait = min(0.05, max(0.0, held[0][0] - now)) if held else 0.05
            ready, _, _ = select.select([tap, udp], [], [], wait)
            for r in ready:
                frame = os.read(tap, 65536) if r == tap else udp.recv(65536)
                n += 1
                if rnd.random() < 0.04:
                    continue
                heapq.heappush(held, (time.monotonic() + rnd.random() * 0.004, n, r == udp, frame))
    except OSError as e:
        errors.append("relay: %r" % e)
    finally:
        os.close(tap)
        udp.close()


def tcp_lossy_side(session):
    """The echo exchange through the impairing relay: the data must come
    back intact, after retransmissions and out-of-order arrivals."""
    import threading
    errors = []
    stop = threading.Event()
    relay = threading.Thread(target=impair, args=(stop, errors), daemon=True)
    relay.start()
    try:
        if not session.wait_line("nic: listening=7", timeout=200):
            return errors + ["the echo service never listened"]
        more, _ = echo_exchange(LOSSY_BYTES, 400)
        errors += more
        if not session.wait_line("re:nic: fast_rex=\\d+", timeout=100):
            errors.append("no report after the exchange")
    finally:
        stop.set()
        relay.join(10)
    return errors


def tcp_http_side(session):
    """The host fetches the kernel's fixed HTTP answer with curl."""
    if not session.wait_line("re:nic: netd=\\d+"):
        return ["the network task never started"]
    r = subprocess.run(["curl", "-sS", "--max-time", "60", "-D", "-", "http://10.0.3.2/"],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    head, _, body = r.stdout.partition(b"\r\n\r\n")
    status = head.split(b"\r\n")[0]
    if r.returncode != 0 or not re.match(rb"HTTP/1\.[01] 200 ", status) or \
            body != b"vesk speaks tcp, and this is the proof.\n":
        return ["curl: exit %d status %r body %r %r" % (r.returncode, status, body, r.stderr)]
    return []


def tcp_client_side(session):
    """A Linux echo server on the host end of the TAP answers the kernel's
    TCP client, which checks every byte that comes back."""
    import threading
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("10.0.3.1", 5007))
    srv.listen(1)
    srv.settimeout(60)
    errors = []

    def serve():
        try:
            c, _ = srv.accept()
            c.settimeout(30)
            while True:
                d = c.recv(65536)
                if not d:
                    break
                c.sendall(d)
            c.close()
        except OSError as e:
            errors.append("echo server: %r" % e)

    th = threading.Thread(target=serve, daemon=True)
    th.start()
    if not session.wait_line("re:nic: kib_per_s=\\d+"):
        errors.append("the client never finished")
    th.join(30)
    srv.close()
    return errors


def user_side(session):
    errors = []
    if not session.wait_line("re:nic: netd=\\d+"):
        return ["the network task never started"]
    udp_exchange(("127.0.0.1", UDP_PORT), [b"abc", b"through slirp", b"x" * 1472], errors)
    return errors


def inventory_side(session):
    devices = session.qmp("query-pci")["return"]
    if not session.wait_line("re:netdev: bestand \\d+ geraete.*"):
        return ["no inventory summary"]
    text = "\n".join(session.lines())
    errors, seen = [], 0
    for bus in devices:
        for d in bus["devices"]:
            if d["class_info"]["class"] >> 8 != 2:
                continue
            seen += 1
            head = "netdev: bestand %02x:%02x.%x %04x:%04x " % (bus["bus"], d["slot"], d["function"],
                                                              d["id"]["vendor"], d["id"]["device"])
            if head not in text:
                errors.append("query-pci shows %r, the inventory does not" % head)
    if seen != 7:
        errors.append("query-pci shows %d network functions" % seen)
    return errors


INET_BYTES = 24 << 20
DEBIAN_PYTHON = "/usr/bin/python3"  # where Debian's python3-dnspython is


def inet_side(session):
    """The ring-3 program tests/progs/inet.c against the host: python
    streams to its server, socat takes its client's stream, a UDP echo
    answers, and dnspython makes the query the fake name service answers."""
    import os
    import random
    import tempfile
    import threading
    import zlib
    errors = []
    tmp = tempfile.mkdtemp()
    sink = os.path.join(tmp, "from_kernel.bin")
    socat = subprocess.Popen(["socat", "-u", "TCP-LISTEN:7200,bind=10.0.3.1,reuseaddr", "CREATE:" + sink],
                             stderr=subprocess.PIPE)

    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("10.0.3.1", 7300))
    udp.settimeout(120)

    def udp_echo():
        try:
            for _ in range(2):
                data, peer = udp.recvfrom(2048)
                udp.sendto(data[::-1], peer)
        except OSError as e:
            errors.append("udp echo: %r" % e)

    dnscheck = [DEBIAN_PYTHON, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "dnscheck.py")]
    query = bytes.fromhex(subprocess.run(dnscheck + ["query", "zandoria.example."], stdout=subprocess.PIPE,
                                         text=True, check=True).stdout.strip())
    dns_reply = []
    dns_srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    dns_srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    dns_srv.bind(("10.0.3.1", 7400))
    dns_srv.listen(1)
    dns_srv.settimeout(300)

    def dns_link():
        try:
            c, _ = dns_srv.accept()
            c.settimeout(120)
            c.sendall(len(query).to_bytes(2, "big") + query)
            data = b""
            while True:
                d = c.recv(4096)
                if not d:
                    break
                data += d
            c.close()
            dns_reply.append(data)
        except OSError as e:
            errors.append("dns link: %r" % e)

    threads = [threading.Thread(target=f, daemon=True) for f in (udp_echo, dns_link)]
    for t in threads:
        t.start()
    try:
        if not session.wait_line("inet: listening=7100", timeout=200):
            return ["the ring-3 server never listened"]
        data = random.Random(26).randbytes(INET_BYTES)
        s = socket.create_connection(("10.0.3.2", 7100), timeout=120)
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)
        answer = b""
        while not answer.endswith(b"\n"):
            d = s.recv(100)
            if not d:
                break
            answer += d
        s.close()
        want = "%d %08x" % (len(data), zlib.crc32(data))
        if answer.decode(errors="replace").strip() != want:
            errors.append("server answered %r, the host sent %r" % (answer, want))
        if not session.wait_line("re:inet: sent crc=0x[0-9a-f]+", timeout=300):
            errors.append("the ring-3 client never finished")
        try:
            socat.wait(60)
        except subprocess.TimeoutExpired:
            socat.kill()
            errors.append("socat never saw the end of the stream")
        got = open(sink, "rb").read() if os.path.exists(sink) else b""
        said = [l for l in session.lines() if l.startswith("inet: sent crc=")]
        if len(got) != INET_BYTES or not said or int(said[-1].split("=")[1], 16) != zlib.crc32(got):
            errors.append("socat took %d bytes with crc %08x; the kernel says %r"
                          % (len(got), zlib.crc32(got), said))
        poll_steps(session, errors)
        if not session.wait_line("inet: done", timeout=200):
            errors.append("the program never finished")
        for t in threads:
            t.join(30)
        if not dns_reply:
            errors.append("no dns answer came back")
        else:
            wire = dns_reply[0]
            n = int.from_bytes(wire[:2], "big")
            said = subprocess.run(dnscheck + ["check", query.hex(), wire[2:2 + n].hex()], stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True).stdout.strip()
            if said:
                errors.append("dns: " + said)
            if wire[2 + n:] != b"bye\n":
                errors.append("the real link after narrowing carried %r" % wire[2 + n:])
    finally:
        socat.kill()
        udp.close()
        dns_srv.close()
    return errors


def poll_steps(session, errors):
    """Each step of the ring-3 poll check: connect, send, half-close, then a
    second connection ended by a reset (SO_LINGER 0)."""
    import struct

    def step(line):
        if not session.wait_line(line, timeout=200):
            raise OSError("no line %r" % line)

    try:
        step("inet: poll listening=7500")
        s = socket.create_connection(("10.0.3.2", 7500), timeout=60)
        step("inet: poll fresh revents=4")
        s.sendall(b"ping")
        step("inet: poll data read=4")
        s.shutdown(socket.SHUT_WR)
        step("re:inet: poll after eof writable=\\d+")
        s.close()
        r = socket.create_connection(("10.0.3.2", 7500), timeout=60)
        step("inet: poll second accepted=1")
        r.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        r.close()
    except OSError as e:
        errors.append("poll steps: %r" % e)


TAP = ["ip tuntap add dev tap0 mode tap", "ip addr add 10.0.3.1/24 dev tap0", "ip link set tap0 up"]
REPORT_END = ["re:mm: frei_f=\\d+",
              "re:netmon: on=1 lookup=\\d+ hit=\\d+ miss=\\d+ systx=\\d+ sysrx=\\d+ chit=\\d+ cscan=\\d+",
              "kernel: done"]

INET_PROGDISK = "python3 %s \"$1\" --init inet" % os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                                                 "progdisk.py")

CASES = [
    {"name": "net_tap_inet_calls",
     "cmdline": "nic nip=10.0.3.2/24 ngw=10.0.3.1 vesk nokbd",
     "files": {"root.img": INET_PROGDISK},
     "qemu": ["-drive", "file={dir}/root.img,format=raw,if=ide,index=0",
              "-nic", "none", "-netdev", "tap,id=n0,ifname=tap0,script=no,downscript=no",
              "-device", "virtio-net-pci,netdev=n0,addr=3"],
     "netns": TAP, "driver": inet_side, "timeout": 280,
     "expect": ["inet: socket tcp/udp=-93", "inet: socket raw=-93", "inet: socket inet6=-97",
                "inet: socket echo ok=1", "inet: bind short=-22", "inet: bind family=-97",
                "inet: bind foreign=-99", "inet: bind fault=-14", "inet: setsockopt pipe=-9",
                "inet: setsockopt sock=0", "inet: sendto pipe=-9", "inet: peer unconnected=-107",
                "inet: accept4 not listening=-22", "inet: shutdown udp=-95", "inet: send unaddressed udp=-89",
                "inet: bind udp=0", "inet: bind twice=-22", "inet: getsockname=0", "inet: getsockname len=16",
                "inet: getsockname port=7002", "inet: getsockname tail kept=1", "inet: connect refused=-111",
                "inet: connect nonblocking=-115",
                "inet: bind=0", "inet: listen=0", "inet: listening=7100", "inet: accepted=1",
                "inet: peer=10.0.3.1:0", "inet: got=%d" % INET_BYTES, "re:inet: crc=0x[0-9a-f]+",
                "re:inet: answer=\\d+", "inet: close=0", "inet: close listener=0",
                "inet: connect=0", "inet: local ephemeral=1", "inet: shutdown=0", "inet: eof after shutdown=0",
                "inet: sent=%d" % INET_BYTES, "re:inet: sent crc=0x[0-9a-f]+", "inet: close=0",
                "inet: monitor slot found=1", "inet: monitor payload in=1", "inet: monitor payload out=1",
                "inet: monitor octets above payload=1", "inet: monitor frames in=1", "inet: monitor accounting=1",
                "inet: monitor bad table=-22", "inet: monitor bad task=-3", "inet: own address=10.0.3.2:0",
                "re:inet: link state=[23]",
                "inet: udp sendto=13", "inet: udp reply=13", "inet: udp says pdu revo ksev",
                "inet: udp from=10.0.3.1:7300", "inet: udp connect=0", "inet: udp write=9", "inet: udp read=9",
                "inet: dns link=0", "re:inet: query=\\d+", "inet: view=0", "inet: allow add=0",
                "inet: allow count=1", "inet: set allow view=0", "inet: allowed connect=-111",
                "inet: fake connect=0", "re:inet: fake send=\\d+", "inet: fake http bytes=87",
                "inet: fake http HTTP/1.1 204 No Content", "inet: fake self=198.51.100.2:0",
                "inet: fake peer=93.184.216.34:80", "inet: set fake view=0", "inet: fake interface=198.51.100.2:0", "re:inet: dns sendto=\\d+",
                "re:inet: dns answer=\\d+", "inet: dns from=8.8.8.8:53", "inet: dns again=-11",
                "re:inet: dns relayed=\\d+", "inet: ping sendto=64", "inet: ping reply=64", "inet: ping type=0",
                "re:inet: fake sent=\\d+", "inet: fake opened=3", "inet: fake replies=3",
                "inet: set no network=0", "inet: no interface=-19", "inet: refused connect=-101", "inet: refused sendto=-101",
                "inet: denied=2", "inet: bind without effect=0", "inet: accept without network=-11",
                "inet: real after narrowing=4", "inet: back to full=0", "inet: allow count after clear=0",
                "inet: address with a mask hole=-22", "inet: address zero with a gateway=-22",
                "inet: poll idle listener=0", "inet: poll listening=7500", "inet: poll accept ready=1",
                "inet: poll accept revents=1", "inet: poll fresh=1", "inet: poll fresh revents=4",
                "inet: poll data ready=1", "inet: poll data revents=1", "inet: poll data read=4",
                "inet: poll eof ready=1", "inet: poll eof in=1", "inet: poll eof hup=1", "inet: poll eof read=0",
                "inet: poll after eof writable=1", "inet: poll second ready=1", "inet: poll second accepted=1",
                "inet: poll reset ready=1", "inet: poll reset hup=1", "inet: poll reset err=1",
                "inet: poll reset read=-104",
                "re:inet: ctr create=[1-7]", "inet: ctr root=0", "inet: ctr root through dots=-1", "inet: ctr view=0",
                "inet: ctr enter=0", "inet: ctr member view=3", "inet: ctr member connect=-101",
                "inet: ctr member widens=-1", "inet: ctr member parent view=-3", "inet: ctr member parent set=-3",
                "inet: ctr child=1", "inet: ctr parent view=0", "inet: ctr destroy=0",
                "inet: done", "re:nv: dropped=\\d+", "nv: opened=3", "nv: denied=3", "nv: replies=3",
                "re:nv: wire_o=[1-9]\\d*", "nv: fallb=0", "re:nv: link=[23]", "nv: fbview=0",
                "re:netmon: on=1 lookup=[1-9]\\d* hit=[1-9]\\d* miss=\\d+ systx=\\d+ sysrx=\\d+ chit=[1-9]\\d* cscan=\\d+",
                "kernel: done"],
     "absent": ["inet: send error", "inet: recv error"]},
    {"name": "net_skipped", "cmdline": "",
     "expect": ["nic: skipped", "kernel: done"], "absent": ["netdev:"]},
    {"name": "net_no_device", "cmdline": "nic nip=10.0.2.15", "qemu": ["-nic", "none"],
     "expect": ["netdev: bestand 0 geraete, 0 mit treiber, 0 ohne", "nic: no device", "kernel: done"],
     "absent": ["nic: netd="]},
    {"name": "net_no_stack", "cmdline": "nicnoirq",
     "qemu": ["-nic", "none", "-netdev", "user,id=n0", "-device", "e1000,netdev=n0,addr=3"],
     "expect": ["nic: queue=32  features=0x100e  irq=intx masked  master=1", "nic: no stack ", "kernel: done"],
     "absent": ["nic: netd=", "net:  ip="]},
    {"name": "net_user_e1000_ping",
     "cmdline": "nic nip=10.0.2.15 ngw=10.0.2.2 nping=3",
     "qemu": ["-nic", "none", "-netdev", "user,id=n0", "-device", "e1000,netdev=n0,addr=3"],
     "expect": ["netdev: c0=e1000 bdf=0x18  vec=45",
                "netdev: bestand 00:03.0 8086:100e 82540EM (1G) -> e1000",
                "netdev: bestand 1 geraete, 1 mit treiber, 0 ohne",
                "nic: queue=32  features=0x100e  irq=intx  master=1",
                "net:  ip=10.0.2.15  mac=52:54:00:12:34:56",
                "re:nic: netd=\\d+",
                "re:nic: ping_sent=%s" % at_least(3), "re:nic: ping_back=%s" % at_least(3), "nic: gw_known=1",
                "nic: link=1"] + REPORT_END},
    {"name": "net_user_virtio_udp",
     "cmdline": "nic nip=10.0.2.15/24 ngw=10.0.2.2 nping=2 nsvc=5 nport=7 nwait=2000",
     "qemu": ["-nic", "none", "-netdev", "user,id=n0,hostfwd=udp:127.0.0.1:%d-:7" % UDP_PORT,
              "-device", "virtio-net-pci,netdev=n0,addr=3"],
     "netns": [], "driver": user_side,
     "expect": ["netdev: c0=virtio-net bdf=0x18  vec=45",
                "re:nic: queue=64  features=0x1000[01]0020  irq=msix  master=1",
                "re:nic: ping_back=%s" % at_least(2), "nic: udp_got=3", "nic: udp_sent=3",
                "re:nic: drops=0"] + REPORT_END},
    {"name": "net_tap_e1000e",
     "cmdline": "nic nip=10.0.3.2/24 ngw=10.0.3.1 nsvc=5 nport=7 nwait=2000",
     "qemu": ["-nic", "none", "-netdev", "tap,id=n0,ifname=tap0,script=no,downscript=no",
              "-device", "e1000e,netdev=n0,addr=3"],
     "netns": TAP, "driver": tap_side,
     "expect": ["netdev: c0=e1000 bdf=0x18  vec=45", "nic: queue=32  features=0x10d3  irq=intx  master=1",
                "nic: udp_got=3", "nic: udp_sent=3", "re:nic: arp_seen=[1-9]\\d*", "re:nic: icmp=[3-9]"]
               + REPORT_END},
    {"name": "net_tap_tcp_echo",
     "cmdline": "nic nip=10.0.3.2/24 nsvc=2 nport=7 nbytes=%d" % ECHO_BYTES,
     "qemu": ["-nic", "none", "-netdev", "tap,id=n0,ifname=tap0,script=no,downscript=no",
              "-device", "virtio-net-pci,netdev=n0,addr=3"],
     "netns": TAP, "driver": tcp_echo_side,
     "expect": ["nic: listening=7", "nic: accepted=1", "nic: octets=%d" % ECHO_BYTES,
                "nic: echoed=%d" % ECHO_BYTES, "nic: ws_ok=1", "re:nic: snd_ws=[1-9]\\d*", "nic: rcv_ws=2", "nic: ts_ok=1",
                "nic: sack_ok=1", "nic: rcv_cap=262144", "nic: csum=0"] + REPORT_END},
    # The sink: every byte the host sent is counted, none sent back; the
    # traffic monitor attributed the connection's frames to its socket.
    {"name": "net_tap_tcp_sink",
     "cmdline": "nic nip=10.0.3.2/24 nsvc=1 nport=7 nbytes=%d" % SINK_BYTES,
     "qemu": ["-nic", "none", "-netdev", "tap,id=n0,ifname=tap0,script=no,downscript=no",
              "-device", "virtio-net-pci,netdev=n0,addr=3"],
     "netns": TAP, "driver": tcp_sink_side,
     "expect": ["nic: listening=7", "nic: accepted=1", "nic: octets=%d" % SINK_BYTES, "nic: echoed=0",
                "re:nic: us=[1-9]\\d*", "re:nic: kib_per_s=[1-9]\\d*", "nic: ws_ok=1", "nic: ts_ok=1",
                "nic: sack_ok=1", "nic: rcv_cap=262144", "nic: csum=0", "re:mm: frei_f=\\d+",
                "re:netmon: on=1 lookup=[1-9]\\d* hit=[1-9]\\d* miss=\\d+ systx=\\d+ sysrx=\\d+ chit=[1-9]\\d* cscan=\\d+",
                "kernel: done"]},
    {"name": "net_tap_tcp_lossy",
     "cmdline": "nic nip=10.0.3.2/24 nsvc=2 nport=7 nbytes=%d" % LOSSY_BYTES,
     "qemu": ["-nic", "none",
              "-netdev", "socket,id=n0,udp=127.0.0.1:%d,localaddr=127.0.0.1:%d" % (RELAY_PORT, QEMU_PORT),
              "-device", "virtio-net-pci,netdev=n0,addr=3"],
     "netns": TAP, "driver": tcp_lossy_side, "timeout": 560,
     "expect": ["nic: listening=7", "nic: accepted=1", "nic: octets=%d" % LOSSY_BYTES,
                "nic: echoed=%d" % LOSSY_BYTES, "nic: sack_ok=1", "re:nic: rexmit=[1-9]\\d*", "nic: csum=0",
                "re:nic: ooo=[1-9]\\d*", "re:nic: sack_rx=[1-9]\\d*", "re:nic: sack_tx=[1-9]\\d*"] + REPORT_END},
    {"name": "net_tap_tcp_http",
     "cmdline": "nic nip=10.0.3.2/24 nsvc=3 nport=80 nzsack=0",
     "qemu": ["-nic", "none", "-netdev", "tap,id=n0,ifname=tap0,script=no,downscript=no",
              "-device", "e1000,netdev=n0,addr=3"],
     "netns": TAP, "driver": tcp_http_side,
     "expect": ["nic: accepted=1", "re:nic: request=[1-9]\\d*", "nic: answer=124"] + REPORT_END},
    {"name": "net_tap_tcp_client",
     "cmdline": "nic nip=10.0.3.2/24 ngw=10.0.3.1 nsvc=4 nport=5007 nbytes=300000 nzts=0",
     "qemu": ["-nic", "none", "-netdev", "tap,id=n0,ifname=tap0,script=no,downscript=no",
              "-device", "e1000e,netdev=n0,addr=3"],
     "netns": TAP, "driver": tcp_client_side,
     "expect": ["nic: connect=1", "nic: sent=300000", "nic: back=300000", "nic: wrong=0"] + REPORT_END},
    {"name": "net_tap_virtio_intx",
     "cmdline": "nic nicintx nip=10.0.3.2/24 nsvc=5 nport=7 nwait=2000",
     "qemu": ["-smp", "2", "-accel", "tcg,thread=multi",
              "-nic", "none", "-netdev", "tap,id=n0,ifname=tap0,script=no,downscript=no",
              "-device", "virtio-net-pci,netdev=n0,addr=3"],
     "netns": TAP, "driver": tap_side,
     # Two CPUs, yet the guest waits for the host's datagrams for most of
     # the run (QEMU's CPU time a fifth of its wall time): one slot.
     "slots": 1,
     "expect": ["re:nic: queue=64  features=0x\\w+  irq=intx  master=1",
                "nic: udp_got=3", "nic: udp_sent=3", "re:nic: arp_seen=[1-9]\\d*", "re:nic: icmp=[3-9]"]
               + REPORT_END},
    {"name": "net_inventory_rtl8139",
     "cmdline": "nic nicself nictab nip=10.0.2.15 ngw=10.0.2.2 nping=2",
     "qemu": ["-nic", "none", "-netdev", "user,id=n0", "-device", "rtl8139,netdev=n0,addr=3",
              "-device", "ne2k_pci,addr=4", "-device", "pcnet,addr=5", "-device", "vmxnet3,addr=6",
              "-device", "tulip,addr=7", "-device", "i82559er,addr=8", "-device", "e1000,addr=9"],
     "driver": inventory_side,
     "expect": [
         "netdev: c0=r8169 bdf=0x18  vec=45",
         "netdev: c1=e1000 bdf=0x48  abgefragt (kein Vektor frei)",
         "netdev: no driver for 0x10ec:0x8029  other vendor, no driver -- kein Treiber in diesem Kern"
         "  [RTL8029 (ne2000)]",
         "netdev: no driver for 0x1022:0x2000  other vendor, no driver -- kein Treiber in diesem Kern  [PCnet32]",
         "netdev: no driver for 0x15ad:0x7b0  other vendor, no driver -- kein Treiber in diesem Kern  [vmxnet3]",
         "netdev: no driver for 0x1011:0x19  other vendor, no driver -- kein Treiber in diesem Kern",
         "netdev: no driver for 0x8086:0x1209",
         "netdev: bestand 00:03.0 10ec:8139 RTL8139 (100 MBit) -> r8169",
         "netdev: bestand 00:04.0 10ec:8029 RTL8029 (ne2000) -> kein Treiber: other vendor, no driver"
         " -- kein Treiber in diesem Kern",
         "netdev: bestand 00:05.0 1022:2000 PCnet32 -> kein Treiber: other vendor, no driver"
         " -- kein Treiber in diesem Kern",
         "netdev: bestand 00:06.0 15ad:07b0 vmxnet3 -> kein Treiber: other vendor, no driver"
         " -- kein Treiber in diesem Kern",
         "netdev: bestand 00:07.0 1011:0019 DEC -> kein Treiber: other vendor, no driver"
         " -- kein Treiber in diesem Kern",
         "netdev: bestand 00:08.0 8086:1209 Intel -> kein Treiber",
         "netdev: bestand 00:09.0 8086:100e 82540EM (1G) -> e1000",
         "netdev: bestand 7 geraete, 2 mit treiber, 5 ohne",
         "netdev: tab 0x1af4:0x1000 rev=0x0 -> virtio-net",
         "netdev: tab 0x10ec:0x8139 rev=0x20 -> r8169 (8139C+, gemessen)  [RTL8139 (100 MBit)]",
         "netdev: tab 0x10ec:0x8139 rev=0x10 -> none  rtl8139 rev < 0x20, no C+ mode -- nur der alte Ring"
         "  [RTL8139 (100 MBit)]",
         "netdev: tab 0x8086:0x15f3 rev=0x0 -> none  igc silicon, advanced descriptors -- eigener Treiber noetig,"
         " e1000 passt NICHT  [I225-V (2,5G)]",
         "netdev: tab 0x1234:0x5678 rev=0x0 -> none",
         "nic: queue=128  features=0x8139  irq=intx  master=1",
         "r8169: reg var=1 rev=0x20 bar=1 cr=0xd cpcmd=0x3 rcr=0xe70a isr=0x0 msr=0xd0",
         "r8169: self fit=127 drop=9 over=1 link=1 lchg=1 rerr=0 ovw=0 slots=128",
         "re:nic: ping_back=%s" % at_least(2), "nic: over=1", "nic: drops=9"] + REPORT_END},
    # The ICH/PCH bring-up forced onto QEMU's 82574L, which models the
    # software flag, MDIC and MSI (its PHY has no pages, so leaving ULP
    # warns 0x020).
    {"name": "net_ich_e1000e",
     "cmdline": "nic nicich nip=10.0.2.15 ngw=10.0.2.2 nping=2",
     "qemu": ["-nic", "none", "-netdev", "user,id=n0", "-device", "e1000e,netdev=n0,addr=3"],
     "expect": ["e1000: s1 pci: d0, bar0, memory + bus master", "e1000: s2 first register read (status)",
                "e1000: s3 ulp off", "e1000: s4 swflag (sw semaphore)", "e1000: s5 phy id over mdic",
                "e1000:     phy id=0x1410cb0", "e1000: s9 gio master disable",
                "e1000: s11 global reset, 20ms without any access", "e1000: s12 reset bit clear?",
                "e1000: s14 phy power up / autoneg", "e1000: s16 rings",
                "e1000: s17 interrupt: msi, else intx from _prt, else poll", "e1000:     irq=msi vec=0x2d",
                "re:e1000: up phy=0x1410cb0 link=1 irq=2 warn=0x[0-9a-f]+",
                "nic: queue=32  features=0x10d3  irq=msi  master=1", "re:nic: ping_back=%s" % at_least(2)] + REPORT_END},
    {"name": "net_ich_fail",
     "cmdline": "nic nicich nicfail nip=10.0.2.15",
     "qemu": ["-nic", "none", "-netdev", "user,id=n0", "-device", "e1000e,netdev=n0,addr=3"],
     "expect": ["e1000: s12 reset bit clear?",
                "re:nic: init failed: e1000 step 12 -- chip did not come out of reset \\(warn=0x[0-9a-f]+\\)",
                "nic: init failed", "kernel: done"],
     "absent": ["e1000: s13", "net:  ip="]},
]
