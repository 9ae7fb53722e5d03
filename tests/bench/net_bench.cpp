// The network through QEMU's TAP path: UDP datagrams per second (one in
// flight, closed loop) and ICMP echo round trips, for our kernel and for a
// Debian Linux guest (linux-image-amd64 with a small initramfs whose init
// configures the card and echoes UDP) in the same QEMU with the same card.
// The ratio is ours over Linux's: above 1 we are faster.
//
//   build/net_bench [image] [card]     (default build/k32.elf, e1000)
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

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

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

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

std::string out_of(const std::string& cmd) {
    std::string s;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return s;
    char b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof b, p)) > 0) s.append(b, n);
    pclose(p);
    return s;
}

// newc cpio archive of the given (archive name, host file) pairs plus directories.
void cpio(const std::string& path, const std::vector<std::pair<std::string, std::string>>& files) {
    std::ofstream o(path, std::ios::binary);
    unsigned ino = 1;
    auto entry = [&](const std::string& name, unsigned mode, const std::string& data) {
        char h[111];
        std::snprintf(h, sizeof h, "070701%08X%08X%08X%08X%08X%08X%08zX%08X%08X%08X%08X%08zX%08X", ino++,
                      mode, 0u, 0u, 1u, 0u, data.size(), 0u, 0u, 0u, 0u, name.size() + 1, 0u);
        o.write(h, 110);
        o.write(name.c_str(), static_cast<std::streamsize>(name.size() + 1));
        size_t pad = (4 - (110 + name.size() + 1) % 4) % 4;
        o.write("\0\0\0", static_cast<std::streamsize>(pad));
        o.write(data.data(), static_cast<std::streamsize>(data.size()));
        o.write("\0\0\0", static_cast<std::streamsize>((4 - data.size() % 4) % 4));
    };
    for (const char* d : {"dev", "lib", "lib/m"}) entry(d, 040755, "");
    for (auto& [name, host] : files) {
        std::ifstream f(host, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        entry(name, 0100755, ss.str());
    }
    entry("TRAILER!!!", 0, "");
}

// The Linux guest's initramfs: a static init and the card's driver modules.
std::string linux_initrd(const std::string& dir, const std::string& release, const std::string& card) {
    std::vector<std::string> names =
        card == "e1000"    ? std::vector<std::string>{"e1000"}
        : card == "e1000e" ? std::vector<std::string>{"e1000e"}
                           : std::vector<std::string>{
                                 "virtio_ring", "virtio",   "virtio_pci_modern_dev", "virtio_pci_legacy_dev",
                                 "virtio_pci",  "failover", "net_failover",          "virtio_net"};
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

struct Figures {
    double udp_per_s = 0, rtt_ms = 0;
    bool ok = false;
};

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

Figures measure(const std::vector<std::string>& qemu, double seconds) {
    Figures f;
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
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(7);
    inet_pton(AF_INET, "10.0.3.2", &to.sin_addr);
    auto start = clock_::now();
    bool up = false;
    while (clock_::now() - start < std::chrono::seconds(180) && !(up = udp_once(s, to, 500))) {
    }
    if (up) {
        for (int i = 0; i < 50; ++i) udp_once(s, to, 1000);  // warm up
        long n = 0;
        auto t0 = clock_::now();
        while (clock_::now() - t0 < std::chrono::duration<double>(seconds)) n += udp_once(s, to, 1000);
        f.udp_per_s = n / std::chrono::duration<double>(clock_::now() - t0).count();
        std::string ping = out_of("ping -q -c 200 -i 0.01 -W 1 10.0.3.2 2>&1");
        size_t at = ping.find("rtt min/avg/max");
        if (at != std::string::npos) {
            double mn, avg;
            if (std::sscanf(ping.c_str() + ping.find('=', at) + 1, "%lf/%lf", &mn, &avg) == 2) f.rtt_ms = avg;
        }
        f.ok = f.udp_per_s > 0 && f.rtt_ms > 0;
    }
    close(s);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    std::string image = argc > 1 ? argv[1] : "build/k32.elf";
    std::string card = argc > 2 ? argv[2] : "e1000";
    if (!std::getenv("VESK_BENCH_NETNS")) {
        std::string self = fs::canonical("/proc/self/exe");
        std::string cmd =
            "VESK_BENCH_NETNS=1 unshare -rn '" + self + "' '" + fs::absolute(image).string() + "' " + card;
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
    const double seconds = 5;
    std::vector<std::string> ours = common;
    for (const char* a : {"-device", "isa-debug-exit,iobase=0xf4,iosize=0x04", "-kernel"}) ours.push_back(a);
    ours.push_back(kernel);
    ours.push_back("-append");
    ours.push_back("nic nip=10.0.3.2/24 nsvc=5 nport=7 nwait=100000");
    Figures v = measure(ours, seconds);

    Figures l;
    std::string vmlinuz = out_of("ls /boot/vmlinuz-* 2>/dev/null | head -1");
    while (!vmlinuz.empty() && vmlinuz.back() == '\n') vmlinuz.pop_back();
    if (!vmlinuz.empty()) {
        std::string release = vmlinuz.substr(vmlinuz.find("vmlinuz-") + 8);
        std::string initrd = linux_initrd(dir, release, card);
        if (!initrd.empty()) {
            std::vector<std::string> lx = common;
            for (const std::string& a : {std::string("-kernel"), vmlinuz, std::string("-initrd"), initrd,
                                         std::string("-append"), std::string("console=ttyS0 quiet panic=-1")})
                lx.push_back(a);
            l = measure(lx, seconds);
        }
    }
    std::printf("network through QEMU's TAP path, card %s, TCG\n", card.c_str());
    std::printf("%-28s %12s %12s %8s\n", "", "vesk", "linux", "ratio");
    auto row = [&](const char* what, double a, double b, bool higher_better) {
        double ratio = (a > 0 && b > 0) ? (higher_better ? a / b : b / a) : 0;
        std::printf("%-28s %12.1f %12.1f %8.2f\n", what, a, b, ratio);
    };
    row("udp datagrams/s", v.udp_per_s, l.udp_per_s, true);
    row("icmp echo rtt avg (ms)", v.rtt_ms, l.rtt_ms, false);
    row("icmp echo round trips/s", v.rtt_ms > 0 ? 1000 / v.rtt_ms : 0, l.rtt_ms > 0 ? 1000 / l.rtt_ms : 0,
        true);
    if (!v.ok) std::puts("vesk: no answer over the TAP device");
    if (!l.ok)
        std::puts(vmlinuz.empty() ? "linux: no /boot/vmlinuz-* (apt-get install linux-image-amd64)"
                                  : "linux: no answer over the TAP device");
    fs::remove_all(dir);
    return v.ok ? 0 : 1;
}
