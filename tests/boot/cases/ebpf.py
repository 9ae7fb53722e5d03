# The packet filter: the 41 self-test cases, the benchmark line and the
# hook report; the drop-ICMP program and its synthetic probe, also with the
# hooks switched off; the eBPF calls from ring 3 (tests/progs/ebpft.c); and
# real pings dropped before the stack sees them: the kernel's own pings to
# QEMU's user-network gateway, and the host's pings over a TAP device while
# UDP on the same link still gets through.
import importlib.util
import os
import re
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location("net_cases", os.path.join(HERE, "net.py"))
net = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(net)
EBPFT_DISK = "python3 %s \"$1\" --init ebpft" % os.path.join(HERE, "..", "progdisk.py")
ATA = ["-drive", "file={dir}/root.img,format=raw,if=ide,index=0"]
N = "\\d+"

SELFTEST = [
    ("alu.add64", 42), ("alu.sub32", 4294967294), ("alu.mul", 42), ("alu.arsh", 18446744073709551612),
    ("alu.umlauf", 18446744073709551615), ("alu.div0", 0), ("jmp.jeq", 1), ("jmp.nichtge", 99), ("jmp.jsgt", 7),
    ("jmp.ja", 5), ("mem.stapel", 4660), ("mem.oktett", 205), ("mem.paket", 205), ("mem.daneben", 65535),
    ("ld.imm64", 1234605616436508552), ("ver.rueckwae", 1), ("ver.kein_exit", 3), ("ver.uninit", 4), ("ver.r10", 5),
    ("ver.fremdruf", 7), ("ver.sprungziel", 2), ("ver.halber_ld", 2), ("ver.stapel_ob", 10), ("ver.paket_roh", 6),
    ("ver.unbekannt", 8), ("ver.gut", 0), ("map.feld", 1234), ("map.streu", 77), ("map.loeschen", 0),
    ("map.fehlt", 0), ("map.kette", 1), ("map.ids", 120), ("map.voll", 1), ("map.h3", 3), ("map.destroy", 1),
    ("map.platz", 3), ("map.ausprog", 4242), ("hook.leer", 2), ("hook.durch", 2), ("hook.verwerf", 1),
    ("hook.zaehler", 1),
]
assert len(SELFTEST) == 41

DROP_OK = ["ebpf: drop-icmp pruef0 haengt=1", "ebpf: probe icmp verwerf=1", "ebpf: probe tcp  durch=1"]

EBPFT = [
    "vesk: pid1 init", "ebpft: start", "ebpft: slots=4", "ebpft: max=512", "ebpft: budget=4096", "ebpft: on=1",
    "ebpft: stat bad=-22", "ebpft: load slot 4=-22", "ebpft: load count 0=-22", "ebpft: load count 513=-22",
    "ebpft: load bad address=-14", "ebpft: load uninit=4", "ebpft: failing index=0", "ebpft: load backward=1",
    "ebpft: failing index=1", "ebpft: load good=0", "ebpft: loads=1", "ebpft: verified=3",
    "ebpft: attach empty slot=-22", "ebpft: attach hook 3=-22", "ebpft: attach=0", "ebpft: hook 1=2",
    "ebpft: hook 2=4", "ebpft: query slot 4=-22", "ebpft: map hash=0", "ebpft: map array=1",
    "ebpft: map bad kind=-28", "ebpft: stage=0", "ebpft: update=0", "ebpft: lookup=77", "ebpft: update array 4=1",
    "ebpft: capacity=4", "ebpft: kind=2", "ebpft: delete=0", "ebpft: delete again=1", "ebpft: lookup gone=0",
    "ebpft: unload=0", "ebpft: hook 1 after=4", "ebpft: setuid=0", "ebpft: user load=-1", "ebpft: user attach=-1",
    "ebpft: user map=-1", "ebpft: user stat=512", "ebpft: done", "vesk: sh exit=0",
    # the closing reports: one program loaded, no frame met it
    "ebpf: on=1 laden=1 sehen=0 verwerf=0 durch=0 abbruch=0",
]


def tap_drop_side(session):
    """The host pings the kernel (every echo request is dropped by the
    attached program) and then talks UDP to its echo service (which passes)."""
    errors = []
    if not session.wait_line("re:nic: netd=\\d+"):
        return ["the network task never started"]
    ping = subprocess.run(["ping", "-c", "3", "-i", "0.3", "-W", "1", "10.0.3.2"],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if not re.search(r"3 packets transmitted, 0 received", ping.stdout):
        errors.append("host ping should go unanswered: " + ping.stdout.strip().replace("\n", " | "))
    net.udp_exchange(("10.0.3.2", 7), [b"abc", b"past the filter"], errors)
    return errors


def case(name, cmdline, expect, **kw):
    d = dict(name=name, cmdline=cmdline, expect=expect + ["kernel: done"], last="kernel: done", status=21,
             absent=["ebpf: FAIL", "KERNEL PANIC"] + kw.pop("absent", []))
    d.update(kw)
    return d


CASES = [
    case("ebpf_selftest", "ebpftest ebpfbench ebpfdrop",
         ["ebpf: Kreisprobe beginnt"] + ["ebpf: OK    %s=%d" % c for c in SELFTEST]
         + ["ebpf: proben  gut=41 boese=0",
            "re:ebpf: bench Takte/Rahmen n=2000 leer=%s klein=%s gross=%s" % (N, N, N),
            "ebpf: on=1 laden=2 sehen=4000 verwerf=0 durch=4000 abbruch=0"] + DROP_OK),
    # With the hooks off the program still loads and attaches, but every
    # frame passes uncounted.
    case("ebpf_off_probe", "noebpf ebpfdrop",
         ["ebpf: on=0 laden=0 sehen=0 verwerf=0 durch=0 abbruch=0", "ebpf: drop-icmp pruef0 haengt=1",
          "ebpf: probe icmp verwerf=0", "ebpf: probe tcp  durch=1"]),
    case("ebpf_ring3_calls", "vesk nokbd", EBPFT, files={"root.img": EBPFT_DISK}, qemu=ATA,
         absent=["sys: ENOSYS"]),
    # The gateway's echo replies meet the drop program before the ICMP catcher.
    case("ebpf_drop_user_ping", "nic nip=10.0.2.15/24 ngw=10.0.2.2 nping=2 ebpfdrop",
         DROP_OK + ["re:nic: ping_sent=[1-9]\\d*", "nic: ping_back=0", "nic: gw_known=1"],
         qemu=["-nic", "none", "-netdev", "user,id=n0", "-device", "e1000,netdev=n0,addr=3"]),
    case("ebpf_drop_tap_ping", "nic nip=10.0.3.2/24 ngw=10.0.3.1 nsvc=5 nport=7 nwait=2000 ebpfdrop",
         DROP_OK + ["nic: udp_got=2", "nic: udp_sent=2", "re:nic: arp_seen=[1-9]\\d*", "nic: icmp=0"],
         qemu=["-nic", "none", "-netdev", "tap,id=n0,ifname=tap0,script=no,downscript=no",
               "-device", "e1000,netdev=n0,addr=3"],
         netns=net.TAP, driver=tap_drop_side),
]
