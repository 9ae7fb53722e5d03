// Guest exits beside system calls, in one boot: the hypervisor's exit
// benchmark (512 hypercalls of the g_bench guest, "hv gastmess") and the
// handle bench's getpid round trip ("handle hbench") under QEMU TCG with
// SVM. Prints both in cycles and per second (the TSC rate the handle bench
// measured) and the ratio: how many getpid round trips one guest exit costs.
//
//   build/hv_bench [image]     (default build/k32.elf)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

#include "tests/bench/guest.hpp"

namespace {

// The first number after "key=" on a line starting with prefix, or -1.
double field(const std::string& log, const std::string& prefix, const std::string& key) {
    std::regex re("^" + prefix + "(.* )?" + key + "=([0-9]+)", std::regex::multiline);
    std::smatch m;
    return std::regex_search(log, m, re) ? std::stod(m[2]) : -1;
}

}  // namespace

int main(int argc, char** argv) {
    using guest::sh;
    std::string image = argc > 1 ? argv[1] : "build/k32.elf";
    char tmpl[] = "/tmp/hvbenchXXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    std::string dir = tmpl, k = dir + "/k", log = dir + "/serial.log";
    // The loader puts the image path in front of the command line, so it
    // must hold no command-line word.
    if (sh("cp '" + image + "' '" + k + "'") != 0) return 1;
    sh("timeout 300 qemu-system-x86_64 -accel tcg -display none -no-reboot -monitor none -m 256M"
       " -cpu max,+svm,+npt -device isa-debug-exit,iobase=0xf4,iosize=0x04 -serial file:" + log +
       " -kernel " + k + " -append 'nosched noproc handle hbench hv gastmess' > /dev/null 2>&1");
    std::string out = guest::slurp(log);
    double khz = field(out, "handle:", "bench-khz");
    double getpid = field(out, "hbench:", "getpid");
    double per_exit = field(out, "hv: bench", "per-exit");
    double in_guest = field(out, "hv: bench", "in-guest"), in_host = field(out, "hv: bench", "in-host");
    double rounds = field(out, "hv: bench", "rounds");
    sh("rm -rf '" + dir + "'");
    if (khz <= 0 || getpid <= 0 || per_exit <= 0) {
        std::printf("hv bench: the boot printed no figures (khz=%.0f getpid=%.0f per-exit=%.0f)\n", khz, getpid,
                    per_exit);
        return 1;
    }
    double hz = khz * 1000;
    std::printf("QEMU TCG, -cpu max,+svm,+npt, TSC %.0f kHz\n", khz);
    std::printf("%-26s %10.0f cycles  %12.0f /s\n", "guest exit (hypercall)", per_exit, hz / per_exit);
    std::printf("%-26s world switch %.0f + exit handling %.0f cycles, %.0f rounds\n", "", in_guest, in_host,
                rounds);
    std::printf("%-26s %10.0f cycles  %12.0f /s\n", "getpid round trip", getpid, hz / getpid);
    std::printf("ratio exit/getpid %.2f (one guest exit costs that many system calls)\n", per_exit / getpid);
    return 0;
}
