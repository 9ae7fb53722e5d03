"""The LAN behind the sharing router: card 1's TAP on a bridge with one end
of a veth pair; the other end goes into a station's own network namespace."""
import os
import select
import socket
import subprocess
import time

from boot import Budget

PATH = dict(os.environ, PATH=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")

NETNS = ["ip tuntap add dev tap0 mode tap", "ip addr add 10.0.3.1/24 dev tap0", "ip link set tap0 up",
         "ip tuntap add dev tap1 mode tap", "ip link add br0 type bridge", "ip link set tap1 master br0",
         "ip link add veth0 type veth peer name veth1", "ip link set veth0 master br0",
         "ip link set tap1 up", "ip link set veth0 up", "ip link set br0 up"]

# Two virtio cards: 0 the uplink on tap0, 1 the LAN on tap1.
TWO_CARDS = ["-nic", "none", "-netdev", "tap,id=n0,ifname=tap0,script=no,downscript=no",
             "-device", "virtio-net-pci,netdev=n0,addr=3",
             "-netdev", "tap,id=n1,ifname=tap1,script=no,downscript=no",
             "-device", "virtio-net-pci,netdev=n1,addr=4,mac=52:54:00:12:34:57"]

# udhcpc hands the lease to this script; it configures the station.
LEASE_SCRIPT = """#!/bin/sh
case "$1" in
  bound|renew)
    ip addr add "$ip/$subnet" dev "$interface"
    for r in $router; do ip route add default via "$r" dev "$interface"; break; done
    echo "lease $ip router $router dns $dns" ;;
esac
"""

# The start of every station script: veth1 has arrived and is up.
ARRIVE = """
i=0
while ! ip link show veth1 >/dev/null 2>&1; do
  i=$((i+1)); [ $i -gt 600 ] && { echo "no veth1"; exit 9; }; sleep 0.1
done
ip link set lo up
ip link set veth1 up
"""


def start(script, *args, stdin=None):
    """Runs ARRIVE + script in a new network namespace and moves veth1 there."""
    station = subprocess.Popen(["unshare", "-n", "sh", "-c", ARRIVE + script, "sh"] + list(args),
                               stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=PATH)
    # veth1 may only move once unshare has made the station's namespace.
    own = os.readlink("/proc/self/ns/net")
    for _ in range(600):
        if os.readlink("/proc/%d/ns/net" % station.pid) != own:
            break
        time.sleep(0.05)
    subprocess.run(["ip", "link", "set", "veth1", "netns", str(station.pid)], check=True, env=PATH)
    return station


def read_line(station, seconds):
    """The station's next line of output, waited for as a fair share of a
    busy host; what came so far (no newline) when the time is up or the
    station has ended."""
    budget, got = Budget(seconds), b""
    fd = station.stdout.fileno()
    while not got.endswith(b"\n") and not budget.over():
        if not select.select([fd], [], [], 0.2)[0]:
            continue
        # One byte at a time, so nothing past the line is taken from the pipe.
        b = os.read(fd, 1)
        if not b:
            break
        got += b
    return got.decode(errors="replace")


def finish(station, seconds):
    """The station's output once it has ended, waited for as a fair share of
    a busy host, and whether it ended by itself (else it is killed)."""
    budget = Budget(seconds)
    while True:
        try:
            return station.communicate(timeout=1)[0].decode(errors="replace"), True
        except subprocess.TimeoutExpired:
            if budget.over():
                station.kill()
                return (station.communicate()[0] or b"").decode(errors="replace"), False


def wait_listening(addr, seconds):
    """Waits until a host server takes connections at addr."""
    budget = Budget(seconds)
    while not budget.over():
        try:
            socket.create_connection(addr, timeout=5).close()
            return True
        except OSError:
            time.sleep(0.1)
    return False
