# The WireGuard tunnel against Debian's userspace wireguard-go and wg in the
# run's own network namespace: the kernel sits behind a TAP device at
# 10.0.3.2, the host's tunnel interface is 10.9.0.1 and the kernel's
# tunnel address 10.9.0.2. Each case starts its own wireguard-go in the
# foreground and stops it (by its own pid) when the driver ends.
import base64
import hashlib
import os
import random
import re
import socket
import subprocess
import threading
import time
import zlib

import echostream
import lanstation
import tapcap
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey

KERNEL_PRIV = bytes(range(0x40, 0x60))
HOST_PRIV = bytes(range(0x90, 0xB0))
STRANGER_PRIV = bytes(range(0xC0, 0xE0))
PSK = bytes(range(0x11, 0x31))
MAC = "52:54:00:12:34:56"


def public(priv):
    k = X25519PrivateKey.from_private_bytes(priv).public_key()
    return k.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def b64(raw):
    return base64.b64encode(raw).decode()


TAP = ["ip tuntap add dev tap0 mode tap", "ip addr add 10.0.3.1/24 dev tap0", "ip link set tap0 up"]
QEMU = ["-nic", "none", "-netdev", "tap,id=n0,ifname=tap0,script=no,downscript=no",
        "-device", "virtio-net-pci,netdev=n0,addr=3"]
ENV = dict(os.environ, PATH=os.environ.get("PATH", "") + ":/usr/sbin:/sbin",
           WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD="1")


def sh(cmd):
    return subprocess.run(["sh", "-c", cmd], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=ENV)


class Tunnel:
    """One wireguard-go interface of the host, configured with wg."""

    def __init__(self, name, priv, port, addr, peer_pub, allowed, endpoint=None, psk=None):
        # The control socket's directory is shared by every network
        # namespace on the host: a run of the same case beside this one
        # (another tree's tests) must not reach this run's wireguard-go.
        name = self.name = "%s%x" % (name, os.getpid())
        self.sock = "/var/run/wireguard/%s.sock" % name
        # A socket left by an earlier run keeps wireguard-go from starting.
        if os.path.exists(self.sock):
            os.remove(self.sock)
        self.proc = subprocess.Popen(["wireguard-go", "-f", name], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, env=ENV)
        for _ in range(600):
            if os.path.exists(self.sock) and sh("ip link show " + name).returncode == 0:
                break
            time.sleep(0.05)
        keyfile = "/tmp/h43-wg-%s-%d.key" % (name, os.getpid())
        with open(os.open(keyfile, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(b64(priv) + "\n")
        cmd = "wg set %s private-key %s listen-port %d peer %s allowed-ips %s" % (
            name, keyfile, port, b64(peer_pub), allowed)
        if endpoint:
            cmd += " endpoint " + endpoint
        if psk:
            pskfile = keyfile + ".psk"
            with open(os.open(pskfile, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
                f.write(b64(psk) + "\n")
            cmd += " preshared-key " + pskfile
        self.errors = []
        for c in [cmd, "ip addr add %s dev %s" % (addr, name), "ip link set %s up" % name]:
            r = sh(c)
            if r.returncode != 0:
                self.errors.append("%s: %s" % (c, r.stdout.strip()))
        for f in [keyfile, keyfile + ".psk"]:
            if os.path.exists(f):
                os.remove(f)

    def dump(self):
        """The peer line of wg show dump: transfer rx, tx and latest handshake."""
        out = sh("wg show %s dump" % self.name).stdout.strip().split("\n")
        if len(out) < 2:
            return None
        f = out[1].split("\t")
        return {"handshake": int(f[4]), "rx": int(f[5]), "tx": int(f[6])}

    def close(self):
        sh("ip link del %s" % self.name)
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(5)
        if os.path.exists(self.sock):
            os.remove(self.sock)


def value(session, key):
    said = [l for l in session.lines() if l.startswith(key)]
    return int(said[-1][len(key):].split()[0]) if said else None


def ping(addr, count, interval=0.3):
    r = sh("ping -c %d -i %s -W 5 %s" % (count, interval, addr))
    m = re.search(r"(\d+) packets transmitted, (\d+) received", r.stdout)
    return (int(m.group(1)), int(m.group(2))) if m else (count, 0), r.stdout


def check_pub(session, errors):
    line = [l for l in session.lines() if l.startswith("wg: port=")]
    r = subprocess.run(["wg", "pubkey"], input=b64(KERNEL_PRIV) + "\n", stdout=subprocess.PIPE, text=True)
    want = base64.b64decode(r.stdout.strip()).hex()
    if not line or not line[0].endswith(" pub=" + want):
        errors.append("status line %r, wg pubkey says %s" % (line, want))


def check_figures(session, tun, errors, host_hs):
    """wg show against the kernel's counters once both ends are quiet: what
    the host counts as sent the kernel decrypted, what it counts as
    received the kernel built, and both saw the same last handshake."""
    d = tun.dump()
    if d is None:
        errors.append("wg show dump has no peer")
        return
    rx_good, hs_ok = value(session, "wg: rx_good="), value(session, "wg: hs_ok=")
    peer = [l for l in session.lines() if l.startswith("wg: peer=0 ")]
    if not peer or rx_good is None or hs_ok is None:
        errors.append("no tunnel report")
        return
    k = dict(w.split("=") for w in peer[-1][4:].split())
    # wireguard-go counts whole datagrams: the kernel's plaintext bytes
    # plus 32 per transport message, and its own handshake messages
    # (host_hs bytes each); nothing is lost on a TAP.
    want = int(k["rx"]) + 32 * rx_good + host_hs * hs_ok
    if d["tx"] != want:
        errors.append("wg show tx=%d, kernel rx=%s in %d messages and %d handshakes" % (
            d["tx"], k["rx"], rx_good, hs_ok))
    # The kernel's sent bytes leave out the zero fill of up to 15 bytes.
    built = int(k["built"])
    if not int(k["tx"]) + 32 * built <= d["rx"] <= int(k["tx"]) + 47 * built + 148 * (hs_ok + 2):
        errors.append("wg show rx=%d, kernel tx=%s in %d messages" % (d["rx"], k["tx"], built))
    # Both ends name the same handshake. The kernel's microseconds come from
    # a TSC rate it calibrated against the timer at boot, which under TCG
    # on a loaded host can be off by a tenth and more: the ages agree
    # within 2 s plus a quarter of the age.
    age = time.time() - d["handshake"]
    if d["handshake"] == 0 or age < 0 or abs(age - int(k["hs_ago"])) > 2 + age / 4:
        errors.append("wg show latest handshake %.1f s ago, kernel %s s ago" % (age, k["hs_ago"]))
    if hs_ok < 1:
        errors.append("kernel hs_ok=%r" % hs_ok)


STREAM_BYTES = 8 << 20


def stream(nbytes, seconds):
    """nbytes through the kernel's echo service over the tunnel: the CRC of
    what comes back must be the CRC of what went."""
    data = random.Random(43).randbytes(nbytes)
    sent, back = echostream.exchange(("10.9.0.2", 7), data, seconds)
    if zlib.crc32(back) != zlib.crc32(data) or len(back) != nbytes:
        return ["stream: sent %d bytes crc %08x, got %d back crc %08x" % (
            sent, zlib.crc32(data), len(back), zlib.crc32(back))]
    return []


def udp_through(errors):
    t = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    t.settimeout(5)
    t.sendto(b"through the tunnel", ("10.9.0.2", 7))
    try:
        data, peer = t.recvfrom(100)
        if data != b"lennut eht hguorht" or peer != ("10.9.0.2", 7):
            errors.append("tunnel echo %r from %r" % (data, peer))
    except socket.timeout:
        errors.append("no echo through the tunnel")
    t.close()


def kernel_initiates(session):
    """The kernel has the endpoint: it starts the handshake and pings
    through the tunnel; then the host pings it for 20 s while the shortened
    rekey interval (8 s) runs out twice, and not one ping may be lost."""
    tun = Tunnel("wgk1", HOST_PRIV, 51821, "10.9.0.1/24", public(KERNEL_PRIV), "10.9.0.2/32", psk=PSK)
    errors = list(tun.errors)
    if errors:
        tun.close()
        return errors
    try:
        if not session.wait_line("re:wg: ping_back=\\d+", timeout=200):
            return errors + ["the kernel never finished its pings"]
        check_pub(session, errors)
        udp_through(errors)
        (sent, got), text = ping("10.9.0.2", 100, 0.2)
        if got != sent:
            errors.append("pings across the rekeys: " + " | ".join(text.strip().splitlines()[-2:]))
        if not session.wait_line("re:wg: peer=0 .*", timeout=100):
            return errors + ["no report"]
        check_figures(session, tun, errors, 92)
        hs_ok = value(session, "wg: hs_ok=")
        if hs_ok is None or hs_ok < 3:
            errors.append("only %r handshakes: no rekey" % hs_ok)
    finally:
        tun.close()
    return errors


def host_initiates(session):
    """The kernel has no endpoint: the host's first ping starts the
    handshake, the kernel then pings back through the tunnel, and the host
    streams several MiB through the kernel's echo service."""
    tun = Tunnel("wgk2", HOST_PRIV, 51821, "10.9.0.1/24", public(KERNEL_PRIV), "10.9.0.2/32",
                 endpoint="10.0.3.2:51820")
    errors = list(tun.errors)
    if errors:
        tun.close()
        return errors
    try:
        if not session.wait_line("re:nic: netd=\\d+", timeout=200):
            return errors + ["the network task never started"]
        (sent, got), text = ping("10.9.0.2", 5)
        if got != sent:
            errors.append("host ping: " + text.strip().replace("\n", " | "))
        if not session.wait_line("re:wg: ping_back=\\d+", timeout=100):
            errors.append("the kernel never finished its pings")
        check_pub(session, errors)
        if not session.wait_line("nic: listening=7", timeout=100):
            return errors + ["the echo service never listened"]
        errors += stream(STREAM_BYTES, 200)
        if not session.wait_line("re:wg: peer=0 .*", timeout=100):
            return errors + ["no report"]
        check_figures(session, tun, errors, 148)
    finally:
        tun.close()
    return errors


def to_kernel(frames):
    """The transport messages with data (longer than a keepalive) among
    frames, sent to the kernel's tunnel port."""
    return [f for f in frames if len(f) > 42 + 32 and f[12:14] == b"\x08\x00" and f[23] == 17 and
            f[30:34] == bytes([10, 0, 3, 2]) and f[36:38] == (51820).to_bytes(2, "big") and
            f[42:46] == b"\x04\0\0\0"]


def kill_switch(session):
    """Kill switch armed: whatever the kernel sends on the TAP is ARP or a
    tunnel datagram, though its UDP echo service answers a host socket in
    the clear and its ping goes to an address outside the tunnel. A
    transport datagram replayed raw on the TAP is refused, and a second
    host tunnel with a key the kernel does not know fails its handshakes."""
    cap = tapcap.Capture("tap0")
    tun = Tunnel("wgk3", HOST_PRIV, 51821, "10.9.0.1/24", public(KERNEL_PRIV), "10.9.0.2/32")
    stranger = Tunnel("wgk4", STRANGER_PRIV, 51822, "10.8.0.1/24", public(KERNEL_PRIV), "10.8.0.2/32",
                      endpoint="10.0.3.2:51820")
    errors = tun.errors + stranger.errors
    if errors:
        cap.close()
        tun.close()
        stranger.close()
        return errors
    try:
        if not session.wait_line("re:wg: ping_back=\\d+", timeout=200) or \
                not session.wait_line("re:nic: ping_back=\\d+", timeout=100):
            return errors + ["the kernel never finished its pings"]
        time.sleep(1)  # the UDP service binds its port right after
        # In the clear: the echo service's answer must not leave.
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.settimeout(1)
        u.sendto(b"clear", ("10.0.3.2", 7))
        try:
            errors.append("an answer in the clear came back: %r" % (u.recvfrom(100),))
        except socket.timeout:
            pass
        # Through the tunnel: one datagram, answered; then its outer
        # datagram replayed three times.
        mark = len(cap.frames())
        t = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        t.settimeout(5)
        t.sendto(b"through the tunnel", ("10.9.0.2", 7))
        try:
            data, _ = t.recvfrom(100)
            if data != b"lennut eht hguorht":
                errors.append("tunnel echo %r" % data)
        except socket.timeout:
            errors.append("no echo through the tunnel")
        # The host's sealed datagram was queued on the capture before the
        # TAP handed it to QEMU, so once the answer is here it is among the
        # frames taken now, however late the capture's thread runs.
        sent = to_kernel(cap.frames()[mark:])
        if not sent:
            errors.append("the tunnel datagram was not captured")
        else:
            raw = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
            raw.bind(("tap0", 0))
            for _ in range(3):
                raw.send(sent[0])
            raw.close()
        sh("ping -c 3 -i 0.5 -W 2 10.8.0.2")
        time.sleep(1)
        t.close()
        u.close()
        if not session.wait_line("re:nic: udp_sent=\\d+", timeout=200):
            return errors + ["the udp service never ended"]
        if not session.wait_line("re:wg: peer=0 .*", timeout=60):
            return errors + ["no report"]
    finally:
        frames = cap.close()
        tun.close()
        stranger.close()
    if cap.dropped:
        errors.append("the capture dropped %d frames" % cap.dropped)
    mac = bytes.fromhex(MAC.replace(":", ""))
    for f in frames:
        if f[6:12] != mac:
            continue
        if f[12:14] == b"\x08\x06":
            continue
        own = (f[12:14] == b"\x08\x00" and f[23] == 17 and f[26:30] == bytes([10, 0, 3, 2]) and
               f[34:36] == (51820).to_bytes(2, "big"))
        if not own:
            errors.append("the kernel sent a frame in the clear: %s" % f[:48].hex())
            break
    return errors


ROUTED_STATION = """
busybox udhcpc -i veth1 -f -q -n -t 20 -T 3 -s "$1" >/dev/null || { echo "udhcpc failed"; exit 3; }
ping -c 3 -i 0.3 -W 5 -w 60 10.9.0.1 | grep transmitted
ping -c 2 -i 0.3 -W 3 10.0.3.1 | grep transmitted
"""


def routed_kill_switch(session):
    """Kill switch armed with the sharing router on: a LAN station's ping to
    the host's tunnel address goes out sealed and its answer comes back to
    the station; its ping to the host's plain address never leaves; every
    frame the kernel puts on the uplink is ARP or a tunnel datagram."""
    cap = tapcap.Capture("tap0")
    tun = Tunnel("wgr5", HOST_PRIV, 51821, "10.9.0.1/24", public(KERNEL_PRIV), "10.9.0.2/32")
    errors = list(tun.errors)
    lease = "/tmp/vesk-wg-lease-%d.sh" % os.getpid()
    try:
        if errors:
            return errors
        if not session.wait_line("re:wg: ping_back=\\d+", timeout=200):
            return errors + ["the kernel never finished its pings"]
        with open(lease, "w") as f:
            f.write(lanstation.LEASE_SCRIPT)
        os.chmod(lease, 0o755)
        station = lanstation.start(ROUTED_STATION, lease)
        try:
            text = station.communicate(timeout=120)[0].decode(errors="replace")
        except subprocess.TimeoutExpired:
            station.kill()
            return errors + ["the station never finished"]
        said = re.findall(r"(\d+) packets transmitted, (\d+) received", text)
        if len(said) != 2:
            return errors + ["the station said: %r" % text]
        # A ping lost to a busy host is sent again until three came back.
        if said[0][1] != "3":
            errors.append("pings to the tunnel address: %s sent, %s answered" % said[0])
        if said[1][1] != "0":
            errors.append("a ping in the clear was answered: %s of %s" % (said[1][1], said[1][0]))
        time.sleep(1)  # a late frame in the clear still shows
    finally:
        frames = cap.close()
        tun.close()
        if os.path.exists(lease):
            os.remove(lease)
    if cap.dropped:
        errors.append("the capture dropped %d frames" % cap.dropped)
    kernel = bytes.fromhex(MAC.replace(":", ""))
    sealed = 0
    for f in frames:
        if f[6:12] != kernel or f[12:14] == b"\x08\x06":
            continue
        if f[12:14] == b"\x08\x00" and f[23] == 17 and f[34:36] == (51820).to_bytes(2, "big"):
            sealed += 1
            continue
        errors.append("a frame left in the clear: %s" % f[:48].hex())
        break
    if sealed < 3:
        errors.append("only %d tunnel datagrams on the uplink" % sealed)
    return errors


def mac1_of(body, pub):
    key = hashlib.blake2s(b"mac1----" + pub).digest()
    return hashlib.blake2s(body, key=key, digest_size=16).digest()


def flood_then_handshake(session):
    """A flood of initiations with valid mac1 from one port of the host: the
    kernel answers them with cookie replies. wireguard-go meanwhile starts
    a handshake of its own, gets a cookie reply too, and completes the
    handshake with mac2 on its retry: its ping goes through."""
    errors = []
    if not session.wait_line("re:nic: netd=\\d+", timeout=200):
        return ["the network task never started"]
    pub = public(KERNEL_PRIV)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("10.0.3.1", 40000))
    sock.setblocking(False)
    stop = threading.Event()
    seen = {"cookies": 0, "other": 0, "sent": 0}

    def flood():
        # About 2,500 initiations a second, as the flood that showed the
        # fault: far past the under-load mark, yet paced, so that a slow host
        # does not turn it into a full receive ring that no real peer's
        # packet can enter.
        while not stop.is_set():
            for _ in range(25):
                body = b"\x01\0\0\0" + os.urandom(112)
                try:
                    sock.sendto(body + mac1_of(body, pub) + bytes(16), ("10.0.3.2", 51820))
                    seen["sent"] += 1
                except BlockingIOError:
                    break
            time.sleep(0.01)
            try:
                while True:
                    got = sock.recv(2048)
                    seen["cookies" if len(got) == 64 and got[0] == 3 else "other"] += 1
            except (socket.timeout, BlockingIOError):
                pass

    th = threading.Thread(target=flood, daemon=True)
    th.start()
    tun = None
    try:
        time.sleep(1.0)
        tun = Tunnel("wgf", HOST_PRIV, 51821, "10.9.0.1/24", pub, "10.9.0.2/32", endpoint="10.0.3.2:51820")
        errors += tun.errors
        end, through = time.time() + 40, False
        while not errors and not through and time.time() < end:
            (sent, got), _ = ping("10.9.0.2", 1)
            through = got == 1
        if not through:
            errors.append("no ping through the tunnel during the flood")
        d = tun.dump()
        if not d or d["handshake"] == 0:
            errors.append("wireguard-go completed no handshake: %r" % d)
    finally:
        stop.set()
        th.join(5)
        if tun:
            tun.close()
    if seen["cookies"] == 0:
        errors.append("no cookie reply to %d initiations" % seen["sent"])
    if seen["other"] != 0:
        errors.append("%d answers to the flood other than cookie replies" % seen["other"])
    return errors


def cmdline(extra, ep=True, psk=False):
    words = ["nic", "nip=10.0.3.2/24", "ngw=10.0.3.1", "wgpriv=" + KERNEL_PRIV.hex(), "wgaddr=10.9.0.2/24",
             "wgpeer=" + public(HOST_PRIV).hex(), "wgallow=10.9.0.0/24", "wgup"]
    if ep:
        words.append("wgep=10.0.3.1:51821")
    if psk:
        words.append("wgpsk=" + PSK.hex())
    return " ".join(words + extra)


SECRETS = [KERNEL_PRIV.hex(), PSK.hex()]
REPORT = ["re:wg: hs_ok=[1-9]\\d*", "wg: hs_fail=0", "re:wg: encap=[1-9]\\d*", "re:wg: decap=[1-9]\\d*",
          "wg: wgkilled=0", "re:wg: ticks=[1-9]\\d*", "re:wg: rx_good=[1-9]\\d*", "wg: rx_bad=0"]

CASES = [
    {"name": "wg_absent",
     "cmdline": "nic nip=10.0.2.15 ngw=10.0.2.2 nsvc=5 nport=7 nwait=20 wgup wgkill",
     "qemu": ["-nic", "none", "-netdev", "user,id=n0", "-device", "e1000,netdev=n0,addr=3"],
     "expect": ["wg: absent", "wg: hs_ok=0", "wg: hs_fail=0", "wg: encap=0", "wg: decap=0", "wg: wgkilled=0",
                "wg: ticks=0", "wg: rx_good=0", "wg: rx_bad=0", "re:mm: frei_f=\\d+", "kernel: done"],
     "absent": ["wg: peer="]},
    # 63 digits: the key is refused, nothing else of the line applies, and
    # neither the log nor the saved line shows the digits.
    {"name": "wg_bad_key",
     "cmdline": "nic nip=10.0.2.15 ngw=10.0.2.2 nsvc=5 nport=7 nwait=20 wgpriv=%s wgpsk=%s wgup wgport=99999"
                % (KERNEL_PRIV.hex()[:63], PSK.hex()),
     "qemu": ["-nic", "none", "-netdev", "user,id=n0", "-device", "e1000,netdev=n0,addr=3"],
     "expect": ["re:mb: .*wgpriv=\\*\\*\\*.*", "wg: port=51820 kill=0 peers=0 up=0 pub=" + "0" * 64,
                "wg: hs_ok=0", "wg: ticks=0", "kernel: done"],
     "absent": [KERNEL_PRIV.hex()[:63], PSK.hex()]},
    {"name": "wg_tap_kernel_initiates",
     "cmdline": cmdline(["wgping=10.9.0.1", "wgrekey=8", "nsvc=5", "nport=7", "nwait=3500"], psk=True),
     "qemu": QEMU, "netns": TAP, "driver": kernel_initiates, "timeout": 300,
     "expect": ["re:wg: port=51820 kill=0 peers=1 up=1 pub=[0-9a-f]{64}", "wg: ping_sent=5", "wg: ping_back=5",
                "nic: udp_got=1", "nic: udp_sent=1"] + REPORT + ["re:wg: peer=0 .*", "kernel: done"],
     "absent": SECRETS},
    {"name": "wg_tap_host_initiates",
     "cmdline": cmdline(["wgping=10.9.0.1", "nsvc=2", "nport=7", "nbytes=%d" % STREAM_BYTES], ep=False),
     "qemu": QEMU, "netns": TAP, "driver": host_initiates, "timeout": 300,
     "expect": ["re:wg: port=51820 kill=0 peers=1 up=1 pub=[0-9a-f]{64}", "wg: ping_sent=5", "wg: ping_back=5",
                "nic: octets=%d" % STREAM_BYTES, "nic: echoed=%d" % STREAM_BYTES]
               + REPORT + ["re:wg: peer=0 .*", "kernel: done"],
     "absent": SECRETS},
    # The same under "-cpu max": the tunnel's keystream on the AVX2 path.
    {"name": "wg_tap_host_initiates_max",
     "cmdline": cmdline(["wgping=10.9.0.1", "nsvc=2", "nport=7", "nbytes=%d" % STREAM_BYTES], ep=False),
     "qemu": QEMU + ["-cpu", "max"], "netns": TAP, "driver": host_initiates, "timeout": 300,
     "expect": ["chacha: simd=2  fpu=1", "re:wg: port=51820 kill=0 peers=1 up=1 pub=[0-9a-f]{64}",
                "wg: ping_sent=5", "wg: ping_back=5", "nic: octets=%d" % STREAM_BYTES, "nic: echoed=%d" % STREAM_BYTES]
               + REPORT + ["re:wg: peer=0 .*", "kernel: done"],
     "absent": SECRETS},
    # Under a flood of handshakes the kernel speaks cookie replies, and a
    # real peer still completes its handshake through them.
    {"name": "wg_tap_flood_cookies",
     "cmdline": cmdline(["nsvc=5", "nport=7", "nwait=6000"], ep=False),
     "qemu": QEMU, "netns": TAP, "driver": flood_then_handshake, "timeout": 300,
     "expect": ["re:wg: port=51820 kill=0 peers=1 up=1 pub=[0-9a-f]{64}", "re:wg: hs_ok=[1-9]\\d*",
                "re:wg: decap=[1-9]\\d*", "kernel: done"],
     "absent": SECRETS},
    {"name": "wg_tap_kill_switch",
     "cmdline": cmdline(["wgkill", "wgping=10.9.0.1", "nping=2", "nsvc=5", "nport=7", "nwait=2500"]),
     "qemu": QEMU, "netns": TAP, "driver": kill_switch, "timeout": 300,
     "expect": ["re:wg: port=51820 kill=1 peers=1 up=1 pub=[0-9a-f]{64}", "wg: ping_back=5", "nic: ping_back=0",
                "nic: udp_got=2", "nic: udp_sent=2", "re:wg: hs_ok=[1-9]\\d*", "re:wg: hs_fail=[1-9]\\d*",
                "re:wg: wgkilled=[1-9]\\d*", "re:wg: rx_bad=3", "kernel: done"],
     "absent": SECRETS},
    {"name": "wg_router_kill_switch",
     "cmdline": cmdline(["share", "wgkill", "wgping=10.9.0.1", "nping=2", "nsvc=5", "nport=7", "nwait=4000"]),
     "qemu": lanstation.TWO_CARDS, "netns": lanstation.NETNS, "driver": routed_kill_switch, "timeout": 300,
     "expect": ["re:wg: port=51820 kill=1 peers=1 up=1 pub=[0-9a-f]{64}", "re:share: card=1 .*",
                "re:wg: wgkilled=[1-9]\\d*", "re:share: on=1 clients=1 .*", "kernel: done"],
     "absent": SECRETS},
]
