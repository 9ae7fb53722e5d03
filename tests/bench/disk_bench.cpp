// The disk as a new user meets it: the workload tests/progs/dbench.c (the
// same binary on both sides) in QEMU (TCG, one CPU, 512 MiB, the disk on
// NVMe), on our kernel (ofs with its journal and ofs without one, the
// program as /bin/init) and once on a Debian Linux guest (linux-image-amd64;
// ext4 on the same kind of disk, the program run by a small static init from
// an initramfs). Prints every phase side by side, the ratios ours/Linux (how
// many times slower), and our block cache's counter lines.
//
//   build/disk_bench [--disk=nvme|ide|ahci] [--journal=both|on|off] [image] [files] [mib]
//                                              (default nvme both build/k32.elf 200 64)
//
// A second run with 2000 files shows whether creates grow with the directory:
// compare create2 (the second half) with create1.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/bench/guest.hpp"

namespace {

namespace fs = std::filesystem;
using guest::cpio, guest::out_of, guest::sh, guest::slurp;

// The kind of disk both systems get: QEMU's devices for it (the image is
// drive n1), Linux's driver modules and the device it names the disk.
struct Disk {
    // The value after --disk= that selects this row.
    std::string kind;
    // QEMU arguments that attach drive n1 to this controller, appended to both systems' command
    // lines.
    std::vector<std::string> qemu;
    // Module base names the Linux initrd loads, with their dependencies, before it mounts the
    // disk.
    std::vector<std::string> modules;
    // The node the Linux init waits for and then mounts as ext4.
    std::string linux_dev;
};
const Disk DISKS[] = {
    {"nvme", {"-device", "nvme,serial=b,drive=n1"}, {"nvme"}, "/dev/nvme0n1"},
    {"ide", {"-device", "ide-hd,drive=n1,bus=ide.0"}, {"ata_piix", "sd_mod"}, "/dev/sda"},
    {"ahci", {"-device", "ahci,id=ah", "-device", "ide-hd,drive=n1,bus=ah.0"}, {"ahci", "sd_mod"}, "/dev/sda"},
};
// nvme by default. main points this at the row named by --disk=, and sets it to nullptr to signal
// a usage error.
const Disk* disk = &DISKS[0];

// Source of the Linux guest's init, compiled on the host with MODULES and DISK defined by
// linux_initrd. It loads the modules and waits up to 100 times 100 ms for the disk. It then mounts
// ext4, copies dbench onto it, runs it in a chroot, and powers off so that QEMU ends.
const char* INIT_C = R"(
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

static void load(const char* path) {
    int fd = open(path, O_RDONLY);
    if (fd >= 0) { syscall(SYS_finit_module, fd, "", 0); close(fd); }
}
static int copy(const char* from, const char* to) {
    static char b[65536];
    int in = open(from, O_RDONLY), out = open(to, O_WRONLY | O_CREAT | O_TRUNC, 0755);
    long n;
    if (in < 0 || out < 0) return -1;
    while ((n = read(in, b, sizeof b)) > 0) write(out, b, n);
    close(in);
    close(out);
    return 0;
}
int main(void) {
    static const char* mods[] = {MODULES};
    mkdir("/dev", 0755);
    mount("devtmpfs", "/dev", "devtmpfs", 0, 0);
    int c = open("/dev/console", O_RDWR);
    if (c >= 0) { dup2(c, 0); dup2(c, 1); dup2(c, 2); }
    for (int i = 0; mods[i][0]; ++i) load(mods[i]);
    struct stat st;
    for (int i = 0; i < 100 && stat(DISK, &st) != 0; ++i) usleep(100000);
    mkdir("/mnt", 0755);
    if (mount(DISK, "/mnt", "ext4", 0, 0) != 0) { printf("dbench: failed mount\n"); goto end; }
    mkdir("/mnt/tmp", 01777);
    mkdir("/mnt/proc", 0755);
    mount("proc", "/mnt/proc", "proc", 0, 0);
    copy("/dbench", "/mnt/dbench");
    sync();
    pid_t p = fork();
    if (p == 0) {
        chroot("/mnt");
        chdir("/");
        char* argv[] = {"dbench", 0};
        execv("/dbench", argv);
        _exit(127);
    }
    int status = 0;
    waitpid(p, &status, 0);
    umount("/mnt/proc");
    umount("/mnt");
end:
    sync();
    reboot(RB_POWER_OFF);
    return 0;
}
)";

// newc cpio archive of (archive name, host file) pairs.
// Modules to load for names, dependencies first, from modules.dep; the ones
// built in have no file and are skipped.
std::vector<std::string> with_deps(const std::string& release, const std::vector<std::string>& names) {
    // deps maps a module base name to its dependencies' base names, and path_of maps it to its
    // file under the release's modules directory.
    std::map<std::string, std::vector<std::string>> deps;
    std::map<std::string, std::string> path_of;
    std::istringstream in(slurp("/lib/modules/" + release + "/modules.dep"));
    std::string line;
    // Strips the directory and everything from ".ko" on, so a/b/ext4.ko.xz becomes ext4.
    auto base = [](const std::string& p) {
        std::string b = p.substr(p.rfind('/') + 1);
        return b.substr(0, b.find(".ko"));
    };
    while (std::getline(in, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string mod = line.substr(0, colon), b = base(mod);
        path_of[b] = "/lib/modules/" + release + "/" + mod;
        std::istringstream ds(line.substr(colon + 1));
        std::string d;
        while (ds >> d) deps[b].push_back(base(d));
    }
    std::vector<std::string> order;
    std::set<std::string> seen;
    // Depth-first post-order pushes each dependency before the module that needs it. seen stops a
    // shared module from being added twice and ends cycles. A name missing from modules.dep, such
    // as a built-in one, is skipped.
    std::function<void(const std::string&)> visit = [&](const std::string& n) {
        if (seen.count(n) || !path_of.count(n)) return;
        seen.insert(n);
        for (auto& d : deps[n]) visit(d);
        order.push_back(path_of[n]);
    };
    for (auto& n : names) visit(n);
    return order;
}

std::string linux_initrd(const std::string& dir, const std::string& release, const std::string& workload) {
    std::vector<std::pair<std::string, std::string>> files;
    std::string mods;
    int i = 0;
    std::vector<std::string> wanted = disk->modules;
    // crc32c_generic and ext4 are added to the disk's modules so the init can mount ext4.
    wanted.insert(wanted.end(), {"crc32c_generic", "ext4"});
    for (auto& found : with_deps(release, wanted)) {
        std::string plain = dir + "/m" + std::to_string(i) + ".ko";
        // .xz modules are decompressed because the init calls finit_module with no flags.
        if (found.size() > 3 && found.substr(found.size() - 3) == ".xz")
            sh("xz -dc '" + found + "' > " + plain);
        else
            sh("cp '" + found + "' " + plain);
        std::string name = "lib/m/m" + std::to_string(i++) + ".ko";
        files.emplace_back(name, plain);
        // mods becomes a list of quoted paths, each followed by a comma. The compile line adds a
        // final "" entry, which ends the init's loading loop.
        mods += "\"/" + name + "\",";
    }
    std::string src = dir + "/init.c";
    std::ofstream(src) << INIT_C;
    // If the compile fails the result is an empty string, and main then skips the Linux run.
    if (sh("clang -static -O2 -w -DMODULES='" + mods + "\"\"' -DDISK='\"" + disk->linux_dev + "\"' -o " + dir +
           "/init " + src) != 0)
        return "";
    // The archive holds the init at its root beside dbench, which the init copies onto ext4.
    files.emplace_back("init", dir + "/init");
    files.emplace_back("dbench", workload);
    std::string path = dir + "/initrd.cpio";
    cpio(path, files);
    return path;
}

// Runs QEMU until it ends or limit seconds pass.
void run(const std::vector<std::string>& args, double limit) {
    // The child execs args[0] through PATH. The parent polls every 200 ms without blocking and
    // kills QEMU with SIGKILL once limit seconds of wall time have passed.
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // If exec fails, the child exits at once rather than return into the benchmark.
        _exit(127);
    }
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) == pid) return;
        std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
        if (d.count() > limit) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            std::printf("(qemu stopped after %.0f s)\n", limit);
            return;
        }
        usleep(200000);
    }
}

// "dbench: PHASE us=N" lines of a serial log.
std::map<std::string, double> phases(const std::string& log, std::string* extra) {
    std::map<std::string, double> out;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        size_t at = line.find("dbench: ");
        // Counter lines from the block cache, the block layer and ATA DMA are kept verbatim for
        // printing.
        if (line.rfind("bcache: ", 0) == 0 || line.rfind("blk: ", 0) == 0 || line.rfind("ata: dma=", 0) == 0) *extra += line + "\n";
        if (at == std::string::npos) continue;
        std::string rest = line.substr(at + 8);
        // A failure message after the dbench prefix is kept as well.
        if (rest.rfind("failed", 0) == 0) *extra += line + "\n";
        size_t us = rest.find(" us=");
        if (us == std::string::npos) continue;
        // Microseconds become seconds; for example, "dbench: create1 us=2500000" stores create1 =
        // 2.5. A later line with the same phase overwrites the earlier one.
        out[rest.substr(0, us)] = std::atof(rest.c_str() + us + 4) / 1e6;
    }
    return out;
}

// One run of ours on an ofs made with or without the journal: its phases,
// the counter lines in *extra, the wall time in *wall.
std::map<std::string, double> run_ours(const std::string& dir, const fs::path& build, const fs::path& image,
                                       const std::vector<std::string>& common, bool journal, long blocks,
                                       int files, std::string* extra, double* wall) {
    // The j or p tag keeps the two runs' roots, images and logs apart in the one directory.
    std::string tag = journal ? "j" : "p";
    std::string root = dir + "/root" + tag, vimg = dir + "/vesk" + tag + ".img", log = dir + "/vesk" + tag + ".log";
    fs::create_directories(root + "/bin");
    fs::create_directories(root + "/tmp");
    // The workload becomes the image's /bin/init, so the kernel runs it at boot.
    fs::copy_file(dir + "/dbench", root + "/bin/init");
    // The image gets 64 inodes more than the number of files the workload creates.
    if (sh("'" + (build / "mkofs").string() + "' -3 " + (journal ? "-j " : "") + "-b " + std::to_string(blocks) +
           " -i " + std::to_string(files + 64) + " " + vimg + " " + root + " > /dev/null") != 0) {
        std::puts("disk_bench: mkofs failed");
        return {};
    }
    std::string kernel = dir + "/k";
    // The kernel image is copied once into the temporary directory and reused by both runs.
    if (!fs::exists(kernel)) fs::copy_file(image, kernel);
    std::vector<std::string> ours = common;
    for (const std::string& a :
         {std::string("-serial"), "file:" + log, std::string("-device"),
          std::string("isa-debug-exit,iobase=0xf4,iosize=0x04"), std::string("-drive"),
          "file=" + vimg + ",format=raw,if=none,id=n1", std::string("-kernel"), kernel, std::string("-append"),
          std::string("vesk nokbd")})
        ours.push_back(a);
    ours.insert(ours.end(), disk->qemu.begin(), disk->qemu.end());
    auto t0 = std::chrono::steady_clock::now();
    // Four hours of wall time at most. A killed run yields only the phases the log reached.
    run(ours, 4 * 3600);
    std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    *wall = d.count();
    return phases(slurp(log), extra);
}

}  // namespace

int main(int argc, char** argv) {
    // Index 0 is the run without the journal and index 1 the run with it. v, vextra and vwall
    // below use the same indexing.
    bool kinds[2] = {true, true};  // without, with the journal
    // Leading options are consumed one at a time by shifting argv, so the positional arguments
    // after them are read at argv[1] to argv[3].
    for (;;) {
        if (argc > 1 && std::strncmp(argv[1], "--disk=", 7) == 0) {
            disk = nullptr;
            for (const Disk& d : DISKS)
                if (d.kind == argv[1] + 7) disk = &d;
        } else if (argc > 1 && std::strncmp(argv[1], "--journal=", 10) == 0) {
            std::string j = argv[1] + 10;
            kinds[0] = j == "both" || j == "off";
            kinds[1] = j == "both" || j == "on";
            // A --journal value that is not recognised clears both kinds and reuses disk = nullptr
            // as the usage-error signal.
            if (!kinds[0] && !kinds[1]) disk = nullptr;
        } else {
            break;
        }
        if (disk == nullptr) {
            std::puts("usage: disk_bench [--disk=nvme|ide|ahci] [--journal=both|on|off] [kernel image] [files] [MiB]");
            return 2;
        }
        ++argv;
        --argc;
    }
    fs::path image = argc > 1 ? argv[1] : "build/k32.elf";
    int files = argc > 2 ? std::atoi(argv[2]) : 200;
    int mib = argc > 3 ? std::atoi(argv[3]) : 64;
    // The file count must lie between 2 and 9999, and the big file must be at least 1 MiB.
    if (!fs::exists(image) || files < 2 || files > 9999 || mib < 1) {
        std::puts("usage: disk_bench [--disk=nvme|ide|ahci] [--journal=both|on|off] [kernel image] [files 2..9999] [MiB]");
        return 2;
    }
    fs::path build = fs::read_symlink("/proc/self/exe").parent_path();
    // __FILE__ may be relative to the build directory, where this program lives.
    fs::path here = fs::path(__FILE__).parent_path();
    if (here.is_relative()) here = fs::read_symlink("/proc/self/exe").parent_path() / here;
    // dbench.c is looked up in tests/progs, beside this file's tests/bench directory.
    fs::path src = here.parent_path() / "progs";
    char tmpl[] = "/tmp/diskbenchXXXXXX";
    // mkdtemp replaces the XXXXXX with a unique name and creates the directory.
    std::string dir = mkdtemp(tmpl);
    std::string workload = dir + "/dbench";
    std::string flags =
        "--target=x86_64-linux-gnu -ffreestanding -fno-builtin -nostdlib -O2 -fno-stack-protector -mno-red-zone "
        "-mgeneral-regs-only -fno-jump-tables -fuse-ld=lld -Wl,--build-id=none -Wl,-z,noexecstack -static "
        "-fno-pic -Wl,--image-base=0x40100000 -Wl,-z,separate-loadable-segments";
    // FILES and BIG_MIB set the workload's file count and big-file size at compile time.
    if (sh("clang " + flags + " -DFILES=" + std::to_string(files) + " -DBIG_MIB=" + std::to_string(mib) + " -I'" +
           src.string() + "' -o " + workload + " '" + (src / "dbench.c").string() + "'") != 0) {
        std::puts("disk_bench: the workload did not build");
        return 1;
    }
    // QEMU arguments shared by both systems. Each run then appends its serial log, drive, kernel
    // and disk devices.
    std::vector<std::string> common = {"qemu-system-x86_64", "-accel", "tcg", "-smp", "1", "-m", "512M",
                                       "-display", "none", "-no-reboot", "-monitor", "none", "-nic", "none"};

    // Ours: ofs large enough for the file and the names, without and with
    // the journal.
    long blocks = static_cast<long>(mib) * 2048 * 3 / 2 + files * 4L + 65536;
    std::map<std::string, double> v[2];
    std::string vextra[2];
    double vwall[2] = {0, 0};
    for (int k = 0; k < 2; ++k)
        if (kinds[k]) v[k] = run_ours(dir, build, image, common, k == 1, blocks, files, &vextra[k], &vwall[k]);

    // Linux: ext4 on the same kind of disk.
    std::string lextra;
    std::map<std::string, double> l;
    // The first /boot/vmlinuz-* on the host. The text after "vmlinuz-" is the release that names
    // its modules directory.
    std::string vmlinuz = out_of("ls /boot/vmlinuz-* 2>/dev/null | head -1");
    if (!vmlinuz.empty()) {
        std::string release = vmlinuz.substr(vmlinuz.find("vmlinuz-") + 8);
        std::string initrd = linux_initrd(dir, release, workload);
        std::string limg = dir + "/linux.img";
        // The ext4 image is blocks * 512 bytes, the same size as ours. With the defaults this is
        // 64 * 2048 * 3 / 2 + 800 + 65536 = 262,944 blocks, about 128 MiB.
        if (!initrd.empty() && sh("truncate -s " + std::to_string(blocks * 512) + " " + limg +
                                  " && mkfs.ext4 -q -F " + limg + " > /dev/null") == 0) {
            std::vector<std::string> lx = common;
            for (const std::string& a :
                 {std::string("-serial"), "file:" + dir + "/linux.log", std::string("-drive"),
                  "file=" + limg + ",format=raw,if=none,id=n1", std::string("-kernel"), vmlinuz,
                  std::string("-initrd"), initrd, std::string("-append"), std::string("console=ttyS0 quiet panic=-1")})
                lx.push_back(a);
            lx.insert(lx.end(), disk->qemu.begin(), disk->qemu.end());
            // Thirty minutes of wall time at most for the Linux guest.
            run(lx, 1800);
            l = phases(slurp(dir + "/linux.log"), &lextra);
        }
    }

    std::printf("disk workload: %d files in one directory, a %d MiB file; QEMU TCG, %s\n", files, mib,
                disk->kind.c_str());
    std::printf("%-12s %12s %12s %12s %10s %10s\n", "phase", "ofs (s)", "ofs+j (s)", "linux (s)", "ofs/linux",
                "ofs+j/lx");
    // A missing phase prints -1. A ratio prints 0 when either side is missing or not positive.
    auto at = [](std::map<std::string, double>& m, const char* p) { return m.count(p) ? m[p] : -1.0; };
    for (const char* p : {"create1", "create2", "create", "stat", "write", "fsync", "write+fsync", "read", "unlink"}) {
        double a = at(v[0], p), j = at(v[1], p), b = at(l, p);
        std::printf("%-12s %12.4f %12.4f %12.4f %10.1f %10.1f\n", p, a, j, b, a > 0 && b > 0 ? a / b : 0.0,
                    j > 0 && b > 0 ? j / b : 0.0);
    }
    bool ok = true;
    for (int k = 0; k < 2; ++k) {
        if (!kinds[k]) continue;
        const char* name = k == 1 ? "ofs+j" : "ofs";
        // A value above 1 means the second half of the creates was slower than the first.
        if (v[k].count("create1") && v[k].count("create2") && v[k]["create1"] > 0)
            std::printf("%s create2/create1: %.2f\n", name, v[k]["create2"] / v[k]["create1"]);
        std::printf("%s wall time %.0f s\n", name, vwall[k]);
        std::istringstream lines(vextra[k]);
        for (std::string line; std::getline(lines, line);) std::printf("%s: %s\n", name, line.c_str());
        // The unlink phase is the one checked here; without it the run counts as unfinished, and
        // the exit status becomes 1.
        if (!v[k].count("unlink")) {
            std::printf("%s: the workload did not finish (log kept in %s)\n", name, dir.c_str());
            ok = false;
        }
    }
    if (!lextra.empty()) std::printf("linux: %s", lextra.c_str());
    if (vmlinuz.empty()) std::puts("linux: no /boot/vmlinuz-* (apt-get install linux-image-amd64)");
    if (!l.count("unlink")) std::printf("linux: the workload did not finish (log kept in %s)\n", dir.c_str());
    // The temporary directory is removed only when every run of ours and the Linux run reached
    // unlink; otherwise it is kept for its logs.
    if (ok && l.count("unlink")) fs::remove_all(dir);
    // The exit status reflects only our runs.
    return ok ? 0 : 1;
}
