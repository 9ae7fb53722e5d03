# Boot cases of the connection-sharing router: card 0 is the uplink to the
# host (tap0, 10.0.3.1), card 1 serves a LAN. A Linux station in a network
# namespace of its own, cabled to card 1 through a bridge, takes its address
# from the kernel's DHCP server (busybox udhcpc), pings the router, pings the
# host and fetches a page from a host HTTP server through the kernel's NAT.
import os
import shutil
import socket
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PROGDISK = "python3 %s \"$1\" --init share" % os.path.join(HERE, "..", "progdisk.py")
PAGE = b"shared through vesk\n"
PATH = dict(os.environ, PATH=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")

# udhcpc hands the lease to this script; it configures the station.
LEASE_SCRIPT = """#!/bin/sh
case "$1" in
  bound|renew)
    ip addr add "$ip/$subnet" dev "$interface"
    for r in $router; do ip route add default via "$r" dev "$interface"; break; done
    echo "lease $ip router $router dns $dns" ;;
esac
"""

# Runs inside the station's namespace once veth1 has been moved there.
STATION = """
i=0
while ! ip link show veth1 >/dev/null 2>&1; do
  i=$((i+1)); [ $i -gt 600 ] && { echo "no veth1"; exit 9; }; sleep 0.1
done
ip link set lo up
ip link set veth1 up
busybox udhcpc -i veth1 -f -q -n -t 20 -T 3 -s "$1" || { echo "udhcpc failed"; exit 3; }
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
            f.write(LEASE_SCRIPT)
        os.chmod(lease, 0o755)
        web = subprocess.Popen(["/usr/bin/python3", "-m", "http.server", "8026", "--bind", "10.0.3.1", "--directory", tmp],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=PATH)
        station = subprocess.Popen(["unshare", "-n", "sh", "-c", STATION, "sh", lease], stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, env=PATH)
        try:
            # veth1 may only move once unshare has made the station's namespace.
            own = os.readlink("/proc/self/ns/net")
            for _ in range(600):
                if os.readlink("/proc/%d/ns/net" % station.pid) != own:
                    break
                time.sleep(0.05)
            subprocess.run(["ip", "link", "set", "veth1", "netns", str(station.pid)], check=True, env=PATH)
            out, _ = station.communicate(timeout=240)
        except (subprocess.TimeoutExpired, subprocess.CalledProcessError) as e:
            station.kill()
            out = station.communicate()[0] or b""
            errors.append("station: %r" % e)
        text = out.decode(errors="replace")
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


NETNS = ["ip tuntap add dev tap0 mode tap", "ip addr add 10.0.3.1/24 dev tap0", "ip link set tap0 up",
         "ip tuntap add dev tap1 mode tap", "ip link add br0 type bridge", "ip link set tap1 master br0",
         "ip link add veth0 type veth peer name veth1", "ip link set veth0 master br0",
         "ip link set tap1 up", "ip link set veth0 up", "ip link set br0 up"]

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
    {"name": "share_no_second_card",
     "cmdline": "nic nip=10.0.2.15 ngw=10.0.2.2 share",
     "qemu": ["-nic", "none", "-netdev", "user,id=n0", "-device", "virtio-net-pci,netdev=n0,addr=3"],
     "expect": ["share: no second card on the bus", "share: on=0 clients=0 nat=0 made=0 evict=0 out=0 in=0 "
                "offers=0 acks=0 arps=0 drops=0", "kernel: done"],
     "absent": ["share: card="]},
]
