// The network through QEMU's TAP path: UDP datagrams per second (one in
// flight, closed loop), ICMP echo round trips, TCP throughput host to guest
// and guest to host, and TCP connections set up per second, for our kernel
// and for a Debian Linux guest (linux-image-amd64 with a small initramfs
// whose init configures the card, echoes UDP and serves the three TCP
// ports) in the same QEMU with the same card. Our TCP end is the ring-3
// program tests/progs/nbench.c on a root disk. The ratio puts the faster
// side above 1 when we are faster.
//
//   build/net_bench [image] [card]     (default build/k32.elf, e1000; card is
//                                       e1000, e1000e or virtio-net-pci)
//   build/net_bench tunnel [image] [card]
//
// NET_BENCH_SKIP=udp,linux (either word) leaves out our UDP/ICMP boot or
// the Linux guest, for quicker rounds while tuning one path.
//
// With "tunnel" the same figures come from one boot of ours twice: at the
// card's address and through its WireGuard tunnel (wireguard-go on the
// host at 10.9.0.1, the kernel at 10.9.0.2), the ratio tunnel / plain.
//
// Runs as root; it re-executes itself in a network namespace of its own
// (unshare -rn) with a TAP device at 10.0.3.1, the guest at 10.0.3.2.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/bench/guest.hpp"

namespace {

using guest::cpio, guest::out_of, guest::sh;

namespace fs = std::filesystem;
using clock_ = std::chrono::steady_clock;

const char* INIT_C = R"(
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#define NBYTES (16ul << 20)

static void load(const char* path) {
    int fd = open(path, O_RDONLY);
    if (fd >= 0) { syscall(SYS_finit_module, fd, "", 0); close(fd); }
}
static void up(int s, const char* name, const char* ip) {
    struct ifreq r;
    memset(&r, 0, sizeof r);
    strncpy(r.ifr_name, name, IFNAMSIZ - 1);
    if (ip) {
        struct sockaddr_in* a = (struct sockaddr_in*)&r.ifr_addr;
        a->sin_family = AF_INET;
        inet_pton(AF_INET, ip, &a->sin_addr);
        ioctl(s, SIOCSIFADDR, &r);
        inet_pton(AF_INET, "255.255.255.0", &a->sin_addr);
        ioctl(s, SIOCSIFNETMASK, &r);
    }
    ioctl(s, SIOCGIFFLAGS, &r);
    r.ifr_flags |= IFF_UP | IFF_RUNNING;
    ioctl(s, SIOCSIFFLAGS, &r);
}
// 7001 takes a stream until the host closes, 7002 sends NBYTES, 7003
// closes at once: as tests/progs/nbench.c does for our kernel.
static void tcp_serve(int port) {
    static char data[16384];
    int l = socket(AF_INET, SOCK_STREAM, 0), one = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a = {0};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    bind(l, (struct sockaddr*)&a, sizeof a);
    listen(l, 4);
    for (;;) {
        int c = accept(l, 0, 0);
        if (c < 0) continue;
        if (port == 7001) {
            while (read(c, data, sizeof data) > 0) {
            }
        } else if (port == 7002) {
            for (unsigned long sent = 0; sent < NBYTES;) {
                unsigned long n = NBYTES - sent < sizeof data ? NBYTES - sent : sizeof data;
                ssize_t r = write(c, data, n);
                if (r <= 0) break;
                sent += (unsigned long)r;
            }
        }
        close(c);
    }
}
int main(void) {
    static const char* mods[] = {MODULES};
    for (unsigned i = 0; i < sizeof mods / sizeof mods[0]; ++i) load(mods[i]);
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    up(s, "lo", 0);
    for (int tries = 0; tries < 100; ++tries) {
        struct ifreq r;
        memset(&r, 0, sizeof r);
        strcpy(r.ifr_name, "eth0");
        if (ioctl(s, SIOCGIFFLAGS, &r) == 0) break;
        usleep(100000);
    }
    up(s, "eth0", "10.0.3.2");
    static const int ports[] = {7001, 7002, 7003};
    for (int k = 0; k < 3; ++k)
        if (fork() == 0) tcp_serve(ports[k]);
    struct sockaddr_in me = {0};
    me.sin_family = AF_INET;
    me.sin_port = htons(7);
    bind(s, (struct sockaddr*)&me, sizeof me);
    char buf[2048];
    for (;;) {
        struct sockaddr_in from;
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(s, buf, sizeof buf, 0, (struct sockaddr*)&from, &fl);
        if (n <= 0) continue;
        for (ssize_t j = 0; j < n / 2; ++j) { char t = buf[j]; buf[j] = buf[n - 1 - j]; buf[n - 1 - j] = t; }
        sendto(s, buf, n, 0, (struct sockaddr*)&from, fl);
    }
}
)";

// The QEMU cards both guests drive, with the Linux guest's driver modules
// for each (in load order).
struct Card {
    const char* qemu_name;
    std::vector<std::string> modules;
};
const std::vector<Card>& cards() {
    static const std::vector<Card> all = {
        {"e1000", {"e1000"}},
        {"e1000e", {"e1000e"}},
        {"virtio-net-pci",
         {"virtio_ring", "virtio", "virtio_pci_modern_dev", "virtio_pci_legacy_dev", "virtio_pci", "failover",
          "net_failover", "virtio_net"}},
    };
    return all;
}

const Card* card_named(const std::string& name) {
    for (const Card& c : cards())
        if (name == c.qemu_name) return &c;
    return nullptr;
}

bool known_card(const std::string& name) { return card_named(name) != nullptr; }

std::string card_list() {
    std::string s;
    for (const Card& c : cards()) s += (s.empty() ? "" : ", ") + std::string(c.qemu_name);
    return s;
}

// The Linux guest's initramfs: a static init and the card's driver modules.
std::string linux_initrd(const std::string& dir, const std::string& release, const std::string& card) {
    const std::vector<std::string>& names = card_named(card)->modules;
    std::vector<std::pair<std::string, std::string>> files;
    std::string mods;
    for (auto& n : names) {
        std::string found = out_of("find /lib/modules/" + release + " -name '" + n + ".ko*' | head -1");
        while (!found.empty() && found.back() == '\n') found.pop_back();
        if (found.empty()) continue;  // built into the kernel
        std::string plain = dir + "/" + n + ".ko";
        if (found.size() > 3 && found.substr(found.size() - 3) == ".xz")
            sh("xz -dc '" + found + "' > " + plain);
        else
            sh("cp '" + found + "' " + plain);
        files.emplace_back("lib/m/" + n + ".ko", plain);
        mods += "\"/lib/m/" + n + ".ko\",";
    }
    std::string src = dir + "/init.c";
    std::ofstream(src) << INIT_C;
    if (sh("clang -static -O2 -DMODULES='" + mods + "\"\"' -o " + dir + "/init " + src) != 0) return "";
    files.emplace_back("init", dir + "/init");
    std::string path = dir + "/initrd.cpio";
    cpio(path, files);
    return path;
}

constexpr unsigned long NBYTES = 16ul << 20;  // what the guests' port 7002 sends

// The address the measurements talk to: the guest's card, or its tunnel address.
std::string peer = "10.0.3.2";

struct Figures {
    double udp_per_s = 0, rtt_ms = 0;
    double up_mib_s = 0, down_mib_s = 0, conn_per_s = 0;
    bool ok = false, tcp_ok = false;
};

// A TCP connection to the guest, or -1; every later wait ends after timeout_ms.
int tcp_to(int port, int timeout_ms) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, peer.c_str(), &to.sin_addr);
    if (connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Bytes until the guest closes, or -1 on an error.
long drain(int s) {
    static char b[65536];
    long total = 0;
    for (;;) {
        ssize_t n = recv(s, b, sizeof b, 0);
        if (n == 0) return total;
        if (n < 0) return -1;
        total += n;
    }
}

// Connect to the port that closes at once and see the close.
bool setup_once(int timeout_ms) {
    int s = tcp_to(7003, timeout_ms);
    if (s < 0) return false;
    bool ok = drain(s) == 0;
    close(s);
    return ok;
}

// MiB/s of one stream: bytes to the guest (up) or from it; 0 on a failure.
double stream(bool up, unsigned long bytes) {
    int s = tcp_to(up ? 7001 : 7002, 60000);
    if (s < 0) return 0;
    static char b[65536];
    auto t0 = clock_::now();
    long got = 0;
    if (up) {
        for (unsigned long sent = 0; sent < bytes;) {
            ssize_t n = send(s, b, std::min<unsigned long>(sizeof b, bytes - sent), MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<unsigned long>(n);
        }
        shutdown(s, SHUT_WR);
        got = drain(s) == 0 ? static_cast<long>(bytes) : -1;  // the guest closes once it has it all
    } else {
        got = drain(s);
    }
    double secs = std::chrono::duration<double>(clock_::now() - t0).count();
    close(s);
    if (got != static_cast<long>(up ? bytes : NBYTES) || secs <= 0) return 0;
    return got / secs / (1 << 20);
}

void measure_tcp(Figures& f, double seconds) {
    for (int i = 0; i < 5; ++i) setup_once(5000);  // warm up
    long n = 0;
    auto t0 = clock_::now();
    while (clock_::now() - t0 < std::chrono::duration<double>(seconds)) {
        if (!setup_once(5000)) break;
        ++n;
    }
    f.conn_per_s = n / std::chrono::duration<double>(clock_::now() - t0).count();
    f.up_mib_s = stream(true, NBYTES);
    f.down_mib_s = stream(false, NBYTES);
    f.tcp_ok = f.conn_per_s > 0 && f.up_mib_s > 0 && f.down_mib_s > 0;
}

// One round trip: a datagram out, its reversal back.
bool udp_once(int s, const sockaddr_in& to, int timeout_ms) {
    static const char msg[] = "vesk-bench-0123456789abcdefghijklmnopqrstuvwxyz";
    timeval tv{0, timeout_ms * 1000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sendto(s, msg, sizeof msg - 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    char b[256];
    ssize_t n = recv(s, b, sizeof b, 0);
    return n == static_cast<ssize_t>(sizeof msg - 1) && b[0] == msg[sizeof msg - 2];
}

// UDP and ICMP round trips to the current peer.
void measure_udp(Figures& f, double seconds) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(7);
    inet_pton(AF_INET, peer.c_str(), &to.sin_addr);
    for (int i = 0; i < 50; ++i) udp_once(s, to, 1000);  // warm up
    long n = 0;
    auto t0 = clock_::now();
    while (clock_::now() - t0 < std::chrono::duration<double>(seconds)) n += udp_once(s, to, 1000);
    f.udp_per_s = n / std::chrono::duration<double>(clock_::now() - t0).count();
    std::string ping = out_of("ping -q -c 200 -i 0.01 -W 1 " + peer + " 2>&1");
    size_t at = ping.find("rtt min/avg/max");
    if (at != std::string::npos) {
        double mn, avg;
        if (std::sscanf(ping.c_str() + ping.find('=', at) + 1, "%lf/%lf", &mn, &avg) == 2) f.rtt_ms = avg;
    }
    f.ok = f.udp_per_s > 0 && f.rtt_ms > 0;
    close(s);
}

// Boots the guest and measures what it serves (UDP and ICMP, TCP, or both)
// at each of the peers, one after another, in the one boot.
std::vector<Figures> measure_at(const std::vector<std::string>& qemu, double seconds, bool udp, bool tcp,
                                const std::vector<std::string>& peers) {
    std::vector<Figures> all(peers.size());
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (auto& a : qemu) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    for (size_t i = 0; i < peers.size(); ++i) {
        peer = peers[i];
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(7);
        inet_pton(AF_INET, peer.c_str(), &to.sin_addr);
        auto start = clock_::now();
        bool up = false;
        while (clock_::now() - start < std::chrono::seconds(180) &&
               !(up = udp ? udp_once(s, to, 500) : setup_once(500))) {
            if (!udp) usleep(200000);
        }
        if (up && tcp) measure_tcp(all[i], seconds);
        if (up && udp) measure_udp(all[i], seconds);
    }
    close(s);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    peer = "10.0.3.2";
    return all;
}

Figures measure(const std::vector<std::string>& qemu, double seconds, bool udp, bool tcp) {
    return measure_at(qemu, seconds, udp, tcp, {"10.0.3.2"})[0];
}

void table_row(const char* what, double a, double b, bool higher_better) {
    double ratio = (a > 0 && b > 0) ? (higher_better ? a / b : b / a) : 0;
    std::printf("%-28s %12.1f %12.1f %8.2f\n", what, a, b, ratio);
}

void table(const Figures& a, const Figures& b) {
    table_row("udp datagrams/s", a.udp_per_s, b.udp_per_s, true);
    table_row("icmp echo rtt avg (ms)", a.rtt_ms, b.rtt_ms, false);
    table_row("icmp echo round trips/s", a.rtt_ms > 0 ? 1000 / a.rtt_ms : 0, b.rtt_ms > 0 ? 1000 / b.rtt_ms : 0,
              true);
    table_row("tcp host->guest MiB/s", a.up_mib_s, b.up_mib_s, true);
    table_row("tcp guest->host MiB/s", a.down_mib_s, b.down_mib_s, true);
    table_row("tcp connections/s", a.conn_per_s, b.conn_per_s, true);
}

// tests/boot/progdisk.py; a compiler cache may leave __FILE__ relative to
// the build directory.
fs::path progdisk_script(const fs::path& build) {
    fs::path src = __FILE__;
    if (src.is_relative()) src = build / src;
    return src.parent_path().parent_path() / "boot" / "progdisk.py";
}

// The kernel's and the host's tunnel keys (the kernel's reaches it on the
// command line, as the tunnel's boot tests do) and the host's wireguard-go
// end at 10.9.0.1 with the kernel as its one peer at 10.9.0.2.
const char* KERNEL_KEY = "404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f";
const char* HOST_KEY_B64 = "kJGSk5SVlpeYmZqbnJ2en6ChoqOkpaanqKmqq6ytrq8=";

std::string tunnel_words() {
    std::string host_pub =
        out_of("echo " + std::string(HOST_KEY_B64) + " | wg pubkey | base64 -d | od -An -v -tx1 | tr -d ' \\n'");
    return " wgpriv=" + std::string(KERNEL_KEY) + " wgaddr=10.9.0.2/24 wgpeer=" + host_pub +
           " wgallow=10.9.0.0/24 wgep=10.0.3.1:51821 wgup";
}

bool host_tunnel(const std::string& dir) {
    std::string kernel_pub = out_of("python3 -c 'import base64, sys; print(base64.b64encode(bytes.fromhex(sys.argv[1])).decode())' " +
                                    std::string(KERNEL_KEY) + " | wg pubkey");
    std::ofstream(dir + "/host.key") << HOST_KEY_B64 << "\n";
    return sh("WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 wireguard-go wgb0 >/dev/null 2>&1 && "
              "for i in $(seq 100); do wg show wgb0 >/dev/null 2>&1 && break; sleep 0.1; done && "
              "wg set wgb0 private-key " + dir + "/host.key listen-port 51821 peer " + kernel_pub +
              " allowed-ips 10.9.0.2/32 endpoint 10.0.3.2:51820 && ip addr add 10.9.0.1/24 dev wgb0 && "
              "ip link set wgb0 up") == 0;
}

}  // namespace

namespace {

// The same boot measured at its card's address and at its tunnel address.
int tunnel_main(const std::string& dir, const std::string& kernel, const std::vector<std::string>& common,
                const std::string& image, const std::string& card) {
    if (!host_tunnel(dir)) {
        std::puts("net_bench: no host tunnel (wireguard-go and wireguard-tools, run as root)");
        return 1;
    }
    const double seconds = 5;
    std::vector<std::string> udp = common;
    for (const std::string& a : {std::string("-device"), std::string("isa-debug-exit,iobase=0xf4,iosize=0x04"),
                                 std::string("-kernel"), kernel, std::string("-append"),
                                 "nic nip=10.0.3.2/24 ngw=10.0.3.1 nsvc=5 nport=7 nwait=100000" + tunnel_words()})
        udp.push_back(a);
    auto u = measure_at(udp, seconds, true, false, {"10.0.3.2", "10.9.0.2"});
    fs::path build = fs::absolute(image).parent_path();
    fs::path progdisk = progdisk_script(build);
    std::string disk = dir + "/root.img";
    std::vector<Figures> t(2);
    if (sh("VESK_BUILD_DIR='" + build.string() + "' python3 '" + progdisk.string() + "' " + disk +
           " --init nbench") == 0) {
        std::vector<std::string> tcp = common;
        for (const std::string& a :
             {std::string("-device"), std::string("isa-debug-exit,iobase=0xf4,iosize=0x04"), std::string("-drive"),
              "file=" + disk + ",format=raw,if=ide,index=0", std::string("-kernel"), kernel, std::string("-append"),
              "nic nip=10.0.3.2/24 ngw=10.0.3.1 vesk nokbd" + tunnel_words()})
            tcp.push_back(a);
        t = measure_at(tcp, seconds, false, true, {"10.0.3.2", "10.9.0.2"});
    }
    for (int i = 0; i < 2; ++i) {
        u[i].up_mib_s = t[i].up_mib_s;
        u[i].down_mib_s = t[i].down_mib_s;
        u[i].conn_per_s = t[i].conn_per_s;
        u[i].tcp_ok = t[i].tcp_ok;
    }
    sh("ip link del wgb0 2>/dev/null");
    std::printf("vesk through its WireGuard tunnel and beside it, one boot each, card %s, TCG\n", card.c_str());
    std::printf("%-28s %12s %12s %8s\n", "", "tunnel", "plain", "ratio");
    table(u[1], u[0]);
    bool ok = u[0].ok && u[1].ok && u[0].tcp_ok && u[1].tcp_ok;
    if (!ok) std::puts("vesk: a measurement failed (no answer on one of the paths)");
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    bool tunnel = argc > 1 && std::string(argv[1]) == "tunnel";
    if (tunnel) {
        --argc;
        ++argv;
    }
    std::string image = argc > 1 ? argv[1] : "build/k32.elf";
    std::string card = argc > 2 ? argv[2] : "e1000";
    if (argc > 3 || !known_card(card)) {
        std::fprintf(stderr, "usage: net_bench [tunnel] [image] [card]   card: %s (default e1000)\n",
                     card_list().c_str());
        return 2;
    }
    if (!std::getenv("VESK_BENCH_NETNS")) {
        std::string self = fs::canonical("/proc/self/exe");
        std::string cmd = "VESK_BENCH_NETNS=1 unshare -rn '" + self + "' " + (tunnel ? "tunnel '" : "'") +
                          fs::absolute(image).string() + "' " + card;
        return sh(cmd) == 0 ? 0 : 1;
    }
    if (sh("ip link set lo up && ip tuntap add dev tap0 mode tap && ip addr add 10.0.3.1/24 dev tap0 && "
           "ip link set tap0 up") != 0) {
        std::puts("net_bench: no TAP device (run as root)");
        return 1;
    }
    char tmpl[] = "/tmp/netbenchXXXXXX";
    std::string dir = mkdtemp(tmpl);
    // A neutral path: the image path goes in front of the kernel command line.
    std::string kernel = dir + "/k";
    fs::copy_file(image, kernel);
    std::vector<std::string> common = {"qemu-system-x86_64",
                                       "-accel",
                                       "tcg",
                                       "-display",
                                       "none",
                                       "-no-reboot",
                                       "-monitor",
                                       "none",
                                       "-serial",
                                       "file:" + dir + "/serial.log",
                                       "-nic",
                                       "none",
                                       "-netdev",
                                       "tap,id=n0,ifname=tap0,script=no,downscript=no",
                                       "-device",
                                       card + ",netdev=n0",
                                       "-m",
                                       "256M"};
    if (tunnel) {
        int rc = tunnel_main(dir, kernel, common, image, card);
        fs::remove_all(dir);
        return rc;
    }
    const double seconds = 5;
    std::string skip = std::getenv("NET_BENCH_SKIP") ? std::getenv("NET_BENCH_SKIP") : "";
    bool skip_udp = skip.find("udp") != std::string::npos, skip_linux = skip.find("linux") != std::string::npos;
    std::vector<std::string> ours = common;
    for (const char* a : {"-device", "isa-debug-exit,iobase=0xf4,iosize=0x04", "-kernel"}) ours.push_back(a);
    ours.push_back(kernel);
    ours.push_back("-append");
    ours.push_back("nic nip=10.0.3.2/24 nsvc=5 nport=7 nwait=100000");
    Figures v;
    if (!skip_udp) v = measure(ours, seconds, true, false);

    // Our TCP end is a ring-3 program: a second boot, from a root disk.
    fs::path build = fs::absolute(image).parent_path();
    fs::path progdisk = progdisk_script(build);
    std::string disk = dir + "/root.img";
    if (sh("VESK_BUILD_DIR='" + build.string() + "' python3 '" + progdisk.string() + "' " + disk +
           " --init nbench") == 0) {
        std::vector<std::string> tcp = common;
        for (const std::string& a :
             {std::string("-device"), std::string("isa-debug-exit,iobase=0xf4,iosize=0x04"), std::string("-drive"),
              "file=" + disk + ",format=raw,if=ide,index=0", std::string("-kernel"), kernel, std::string("-append"),
              std::string("nic nip=10.0.3.2/24 ngw=10.0.3.1 vesk nokbd")})
            tcp.push_back(a);
        Figures t = measure(tcp, seconds, false, true);
        v.up_mib_s = t.up_mib_s;
        v.down_mib_s = t.down_mib_s;
        v.conn_per_s = t.conn_per_s;
        v.tcp_ok = t.tcp_ok;
    }

    Figures l;
    std::string vmlinuz = out_of("ls /boot/vmlinuz-* 2>/dev/null | head -1");
    while (!vmlinuz.empty() && vmlinuz.back() == '\n') vmlinuz.pop_back();
    if (!vmlinuz.empty() && !skip_linux) {
        std::string release = vmlinuz.substr(vmlinuz.find("vmlinuz-") + 8);
        std::string initrd = linux_initrd(dir, release, card);
        if (!initrd.empty()) {
            std::vector<std::string> lx = common;
            for (const std::string& a : {std::string("-kernel"), vmlinuz, std::string("-initrd"), initrd,
                                         std::string("-append"), std::string("console=ttyS0 quiet panic=-1")})
                lx.push_back(a);
            l = measure(lx, seconds, !skip_udp, true);
        }
    }
    std::printf("network through QEMU's TAP path, card %s, TCG\n", card.c_str());
    std::printf("%-28s %12s %12s %8s\n", "", "vesk", "linux", "ratio");
    table(v, l);
    if (!v.ok && !skip_udp) std::puts("vesk: no answer over the TAP device");
    if (!v.tcp_ok) std::puts("vesk: the TCP measurements failed (is build/progs/nbench there?)");
    if (!l.ok && !l.tcp_ok && !skip_linux)
        std::puts(vmlinuz.empty() ? "linux: no /boot/vmlinuz-* (apt-get install linux-image-amd64)"
                                  : "linux: no answer over the TAP device");
    fs::remove_all(dir);
    return (v.ok || skip_udp) && v.tcp_ok ? 0 : 1;
}
