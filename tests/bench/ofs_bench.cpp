// ofs on a RAM image beside the host's own file system on /dev/shm (tmpfs,
// through the system calls): sequential write and read of a 64 MiB file,
// 10,000 small-file creates (100 directories of 100 files) and a path lookup
// eight directories deep. ofs runs version 3 with and without its journal.
// Prints MB/s or operations per second and the ratio ours/host.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kernel/block/blk.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/modewords.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

// Each run moves the 64 MiB file in 64 KiB steps, so both the write pass and the read pass make
// 1024 calls.
constexpr u64 FILE_BYTES = 64ull << 20;
constexpr u64 STEP = 64 * 1024;
// 100 directories of 100 files give the 10,000 timed creates, and the same product sizes the inode
// count handed to the format.
constexpr int DIRS = 100, PER_DIR = 100;
constexpr int LOOKUPS = 20000;
// The loop that builds this chain reads only the letters, taking every second character from the
// 'a'. It must keep one letter per level.
const char* DEEP = "/a/b/c/d/e/f/g/h";

// Times one call of f with the steady clock and returns wall seconds.
double seconds(const std::function<void()>& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Figures {
    double write_mbs, read_mbs, creates, lookups;
};

// Each run gets fresh fake kernel data and its own zeroed RAM disk, so the plain and journal
// figures share no state. The journal mode word is added before the disk is set up and formatted.
Figures ofs_run(bool journal) {
    fake::Kdata k;
    Kd kd = k.kd();
    if (journal) kstate::mode_add(kd, mode::jrnlfmt);
    // 150,000 blocks of 512 bytes is 76.8 MB, about 73 MiB, which holds the 64 MiB file with room
    // left over.
    u64 blocks = 150000;
    std::vector<u8> disk(blocks * 512);
    blk::ram_init(kd, reinterpret_cast<u64>(disk.data()), blocks);
    // Version 3 with 10,200 inodes: 10,000 small files plus 200 for the big file, the 100
    // directories, the eight-level chain and the root.
    if (!fs::format_as(kd, 3, DIRS * PER_DIR + 200)) std::abort();
    std::vector<u8> buf(STEP, 0x5A);
    u64 ino = fs::create_path(kd, "/big", fs::T_FILE);
    Figures r{};
    // Any short write aborts the whole program, so no figure ever comes from a partial pass.
    double w = seconds([&] {
        for (u64 off = 0; off < FILE_BYTES; off += STEP)
            if (fs::write_at(kd, ino, off, reinterpret_cast<u64>(buf.data()), STEP) != STEP) std::abort();
    });
    double rd = seconds([&] {
        for (u64 off = 0; off < FILE_BYTES; off += STEP)
            if (fs::read_at(kd, ino, off, reinterpret_cast<u64>(buf.data()), STEP) != STEP) std::abort();
    });
    // MB here means 10^6 bytes. For example, 67,108,864 bytes written in 0.5 s gives 134.2 MB/s.
    r.write_mbs = FILE_BYTES / w / 1e6;
    r.read_mbs = FILE_BYTES / rd / 1e6;
    fs::file_truncate(kd, ino);
    double c = seconds([&] {
        for (int d = 0; d < DIRS; ++d) {
            std::string dir = "/d" + std::to_string(d);
            fs::create_path(kd, dir.c_str(), fs::T_DIR);
            for (int f = 0; f < PER_DIR; ++f) {
                std::string p = dir + "/f" + std::to_string(f);
                // A file create that returns 0 aborts the run, but the directory create's result
                // is not checked.
                if (fs::create_path(kd, p.c_str(), fs::T_FILE) == 0) std::abort();
            }
        }
    });
    r.creates = DIRS * PER_DIR / c;
    std::string p;
    // Creates /a, /a/b and so on up to /a/b/c/d/e/f/g/h, one new level per call, outside the
    // timing.
    for (const char* s = DEEP + 1; *s; s += 2) {
        p += "/";
        p += *s;
        fs::create_path(kd, p.c_str(), fs::T_DIR);
    }
    // The inode is looked up once before timing. Every timed lookup must return the same nonzero
    // value.
    u64 want = fs::path(kd, DEEP);
    double l = seconds([&] {
        for (int i = 0; i < LOOKUPS; ++i)
            if (fs::path(kd, DEEP) != want || want == 0) std::abort();
    });
    r.lookups = LOOKUPS / l;
    return r;
}

Figures host_run() {
    // The process id keeps concurrent runs apart. remove_all clears anything left under the same
    // name before the run starts.
    std::string root = "/dev/shm/ofs_bench_" + std::to_string(getpid());
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    std::vector<u8> buf(STEP, 0x5A);
    Figures r{};
    std::string big = root + "/big";
    int fd = open(big.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
    double w = seconds([&] {
        // pwrite and pread take explicit offsets, so the host side uses the same 64 KiB steps with
        // no seeks in between.
        for (u64 off = 0; off < FILE_BYTES; off += STEP)
            if (pwrite(fd, buf.data(), STEP, static_cast<off_t>(off)) != static_cast<ssize_t>(STEP)) std::abort();
    });
    double rd = seconds([&] {
        for (u64 off = 0; off < FILE_BYTES; off += STEP)
            if (pread(fd, buf.data(), STEP, static_cast<off_t>(off)) != static_cast<ssize_t>(STEP)) std::abort();
    });
    close(fd);
    r.write_mbs = FILE_BYTES / w / 1e6;
    r.read_mbs = FILE_BYTES / rd / 1e6;
    double c = seconds([&] {
        for (int d = 0; d < DIRS; ++d) {
            std::string dir = root + "/d" + std::to_string(d);
            mkdir(dir.c_str(), 0755);
            for (int f = 0; f < PER_DIR; ++f) {
                std::string p = dir + "/f" + std::to_string(f);
                int h = open(p.c_str(), O_CREAT | O_WRONLY, 0644);
                if (h < 0) std::abort();
                close(h);
            }
        }
    });
    r.creates = DIRS * PER_DIR / c;
    // The whole chain is made untimed in one call; only stat is measured.
    std::filesystem::create_directories(root + DEEP);
    std::string deep = root + DEEP;
    double l = seconds([&] {
        struct stat st;
        for (int i = 0; i < LOOKUPS; ++i)
            if (stat(deep.c_str(), &st) != 0) std::abort();
    });
    r.lookups = LOOKUPS / l;
    std::filesystem::remove_all(root);
    return r;
}

// Both ratios are ofs over the host, so a value above 1 means ofs was faster on that row.
void row(const char* what, const char* unit, double ours_plain, double ours_j, double host) {
    std::printf("%-28s %12.1f %12.1f %12.1f %s   ratio %.3f / %.3f\n", what, ours_plain, ours_j, host, unit,
                ours_plain / host, ours_j / host);
}

}  // namespace

int main() {
    Figures plain = ofs_run(false), journal = ofs_run(true), host = host_run();
    std::printf("%-28s %12s %12s %12s\n", "", "ofs", "ofs+journal", "host tmpfs");
    row("sequential write 64 MiB", "MB/s", plain.write_mbs, journal.write_mbs, host.write_mbs);
    row("sequential read 64 MiB", "MB/s", plain.read_mbs, journal.read_mbs, host.read_mbs);
    row("small-file creates", "op/s", plain.creates, journal.creates, host.creates);
    row("lookup 8 levels deep", "op/s", plain.lookups, journal.lookups, host.lookups);
    return 0;
}
