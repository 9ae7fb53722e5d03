// One large directory on our kernel: tests/progs/dirbench.c as /bin/init of
// an ofs disk (IDE, TCG, one CPU) creates 4,000 files in one directory and
// then stats each; the cost of a name is printed per band of 1,000, so a
// band past the directory index (about 3,584 names) shows whether the
// directory is walked from memory or read from the disk again for each name.
// The line "ratio 3000-3999 / 2000-2999" compares the last band with the one
// before it.
//
//   build/dir_bench [image] [--journal]     (default build/k32.elf)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "tests/bench/guest.hpp"

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    std::string image = "build/k32.elf";
    bool journal = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--journal")
            journal = true;
        else
            image = a;
    }
    // __FILE__ may be relative to the build directory, where this program lives.
    fs::path here = fs::path(__FILE__).parent_path();
    if (here.is_relative()) here = fs::read_symlink("/proc/self/exe").parent_path() / here;
    fs::path src = here.parent_path().parent_path();
    fs::path dir = fs::temp_directory_path() / ("dir_bench." + std::to_string(getpid()));
    fs::create_directories(dir);
    std::string disk = (dir / "root.img").string(), log = (dir / "serial.log").string();
    std::string mk = "python3 " + (src / "tests/boot/progdisk.py").string() + " " + disk +
                     " --init dirbench --blocks 65536 --inodes 4400" + (journal ? " --journal" : "");
    if (guest::sh(mk) != 0) {
        std::fprintf(stderr, "dir_bench: the disk could not be made\n");
        return 1;
    }
    std::string q = "timeout 1800 qemu-system-x86_64 -accel tcg -display none -no-reboot -monitor none -m 256M"
                    " -device isa-debug-exit,iobase=0xf4,iosize=0x04 -serial file:" + log + " -kernel " + image +
                    " -drive file=" + disk + ",format=raw,if=ide,index=0 -append 'vesk nokbd' >/dev/null 2>&1";
    guest::sh(q);
    std::istringstream in(guest::slurp(log));
    std::map<std::string, long> cost;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("dirbench: ", 0) != 0) continue;
        std::printf("%s\n", line.c_str());
        auto at = line.find(" us_per_name=");
        if (at != std::string::npos) cost[line.substr(10, at - 10)] = std::atol(line.c_str() + at + 13);
    }
    for (const char* what : {"create", "stat"}) {
        long a = cost[std::string(what) + " 2000-2999"], b = cost[std::string(what) + " 3000-3999"];
        if (a > 0) std::printf("%s: ratio 3000-3999 / 2000-2999 = %.2f\n", what, double(b) / double(a));
    }
    fs::remove_all(dir);
    return cost.empty() ? 1 : 0;
}
