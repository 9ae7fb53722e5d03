// mkofs: builds an ofs image from a directory tree with the kernel's own
// file-system code (run on the host over a RAM disk).
//   mkofs [-3] [-j] [-b BLOCKS] [-i INODES] IMAGE [DIR]
//   mkofs -m IMAGE
// -3 writes version 3 (long names, symbolic links, times), -j adds the
// journal (version 3 only), -b sets the size in 512-byte blocks (default
// 4096), -i the number of inodes (default 128). Regular files, directories
// and symbolic links are copied with their permission bits; owners are 0.
// -m mounts an existing image as the kernel does, replaying a transaction
// its journal holds, and writes it back ("ofsj: nachgetragen=<n>").
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kernel/block/blk.hpp"
#include "kernel/cmdline.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/ofsj.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/modewords.hpp"
#include "tests/host/fake/kdata.hpp"

namespace sfs = std::filesystem;

namespace {

// Past this many names a directory's empty files are appended after its
// last entry without a search each (the host's listing has no name twice):
// searching for each would make the copy take time in the square of the
// count.
constexpr size_t MANY = 4096;

u64 append_empty(Kd kd, const std::string& dir, const std::string& name) {
    u64 d = fs::path(kd, dir.empty() ? "/" : dir.c_str());
    u64 e = fs::dirent_size(kd), nl = fs::name_len(kd);
    if (d == 0 || name.size() + 1 > nl) return 0;
    u64 ino = fs::inode_alloc(kd, fs::T_FILE);
    if (ino == 0) return 0;
    std::vector<u8> ent(e, 0);
    std::memcpy(ent.data(), &ino, 8);
    std::memcpy(ent.data() + 8, name.data(), name.size());
    if (fs::write_at(kd, d, fs::slot_count(kd, d) * e, reinterpret_cast<u64>(ent.data()), e) != e) return 0;
    return ino;
}

bool copy_tree(Kd kd, const sfs::path& from, const std::string& to) {
    std::vector<sfs::directory_entry> items;
    for (const auto& e : sfs::directory_iterator(from)) items.push_back(e);
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.path() < b.path(); });
    for (const auto& e : items) {
        std::string dst = to + "/" + e.path().filename().string();
        struct stat st{};
        if (lstat(e.path().c_str(), &st) != 0) return false;
        u64 ino = 0;
        if (items.size() > MANY && S_ISREG(st.st_mode) && st.st_size == 0) {
            ino = append_empty(kd, to, e.path().filename().string());
        } else if (S_ISLNK(st.st_mode)) {
            std::string target = sfs::read_symlink(e.path()).string();
            ino = fs::symlink_path(kd, target.c_str(), dst.c_str());
        } else if (S_ISDIR(st.st_mode)) {
            ino = fs::create_path(kd, dst.c_str(), fs::T_DIR);
            if (ino != 0 && !copy_tree(kd, e.path(), dst)) return false;
        } else if (S_ISREG(st.st_mode)) {
            ino = fs::create_path(kd, dst.c_str(), fs::T_FILE);
            std::ifstream in(e.path(), std::ios::binary);
            std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (ino != 0 && fs::write_at(kd, ino, 0, reinterpret_cast<u64>(data.data()), data.size()) != data.size()) {
                std::fprintf(stderr, "mkofs: %s: no room\n", dst.c_str());
                return false;
            }
        } else {
            continue;
        }
        if (ino == 0) {
            std::fprintf(stderr, "mkofs: cannot create %s\n", dst.c_str());
            return false;
        }
        if (!S_ISLNK(st.st_mode)) fs::set_meta(kd, ino, st.st_mode & 07777, 0, 0);
    }
    return true;
}

// Mounts the image file as the kernel would and stores the result.
int mount_image(const std::string& image) {
    std::ifstream in(image, std::ios::binary);
    std::vector<u8> disk;
    if (in) disk.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (disk.size() < 512) {
        std::fprintf(stderr, "mkofs: cannot read %s\n", image.c_str());
        return 1;
    }
    fake::Kdata k;
    Kd kd = k.kd();
    blk::ram_init(kd, reinterpret_cast<u64>(disk.data()), disk.size() / 512);
    if (!fs::mount(kd)) {
        std::fprintf(stderr, "mkofs: %s holds no ofs that mounts\n", image.c_str());
        return 1;
    }
    u64 n = ofsj::counter(kd, ofsj::g::replays) != 0 ? ofsj::counter(kd, ofsj::g::last_replay) : 0;
    if (n != 0) std::printf("ofsj: nachgetragen=%llu\n", static_cast<unsigned long long>(n));
    std::ofstream out(image, std::ios::binary | std::ios::in | std::ios::out);
    out.write(reinterpret_cast<const char*>(disk.data()), static_cast<std::streamsize>(disk.size()));
    return out ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && !std::strcmp(argv[1], "-m")) return mount_image(argv[2]);
    bool v3 = false, journal = false;
    u64 blocks = 4096, inodes = fs::FORMAT_INODES;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        if (!std::strcmp(argv[i], "-3")) v3 = true;
        else if (!std::strcmp(argv[i], "-j")) journal = true;
        else if (!std::strcmp(argv[i], "-b") && i + 1 < argc) blocks = std::stoull(argv[++i]);
        else if (!std::strcmp(argv[i], "-i") && i + 1 < argc) inodes = std::stoull(argv[++i]);
        else {
            std::fprintf(stderr, "usage: mkofs [-3] [-j] [-b BLOCKS] [-i INODES] IMAGE [DIR]\n");
            return 2;
        }
    }
    if (i >= argc) {
        std::fprintf(stderr, "usage: mkofs [-3] [-j] [-b BLOCKS] [-i INODES] IMAGE [DIR]\n");
        return 2;
    }
    if (journal && !v3) {
        std::fprintf(stderr, "mkofs: a journal needs version 3 (-3)\n");
        return 2;
    }
    std::string image = argv[i];
    fake::Kdata k;
    Kd kd = k.kd();
    if (journal) kstate::mode_add(kd, mode::jrnlfmt);
    std::vector<u8> disk(blocks * 512);
    blk::ram_init(kd, reinterpret_cast<u64>(disk.data()), blocks);
    if (inodes == 0 || !fs::format_as(kd, v3 ? 3 : 2, inodes)) {
        std::fprintf(stderr, "mkofs: %llu blocks are too few for the layout\n", static_cast<unsigned long long>(blocks));
        return 1;
    }
    if (i + 1 < argc && !copy_tree(kd, argv[i + 1], "")) return 1;
    // Every write reached the image: nothing is leaked, so the kernel's
    // first mount has no bitmap to rebuild.
    std::memset(disk.data() + fs::sb::state, 0, 8);
    std::ofstream out(image, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(disk.data()), static_cast<std::streamsize>(disk.size()));
    if (!out) {
        std::fprintf(stderr, "mkofs: cannot write %s\n", image.c_str());
        return 1;
    }
    return 0;
}
