// ofsck: checks an ofs image, and lists or prints what it holds.
//   ofsck IMAGE                 check; exit 0 when clean, 1 with problems, 2 unusable,
//                               3 when its only findings are leaked space (blocks marked but unused;
//                               on a volume marked changed, inodes no directory names and blocks
//                               past a file's size)
//   ofsck IMAGE --repair        the same after giving leaked blocks and inodes back (only on an image
//                               without problems or files to cut short)
//   ofsck IMAGE --ls PATH       list a directory (name, inode, type)
//   ofsck IMAGE --cat PATH      print a file
// --first N takes the file system from block N of the image (a partition).
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "tools/ofs/ofsck.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: ofsck IMAGE [--first N] [--repair | --ls PATH | --cat PATH]\n");
        return 2;
    }
    std::string ls, cat;
    uint64_t first = 0;
    bool repair = false;
    for (int i = 2; i < argc; ++i) {
        bool valued = !std::strcmp(argv[i], "--ls") || !std::strcmp(argv[i], "--cat") || !std::strcmp(argv[i], "--first");
        if (!std::strcmp(argv[i], "--repair")) {
            repair = true;
            continue;
        }
        if (!valued || i + 1 == argc) {
            std::fprintf(stderr, "ofsck: unknown option or no value: %s\n", argv[i]);
            return 2;
        }
        const char* v = argv[++i];
        if (!std::strcmp(argv[i - 1], "--ls")) ls = v;
        else if (!std::strcmp(argv[i - 1], "--cat")) cat = v;
        else first = std::stoull(v);
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "ofsck: cannot read %s\n", argv[1]);
        return 2;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (first * 512 >= bytes.size()) {
        std::fprintf(stderr, "ofsck: block %llu is past the image\n", static_cast<unsigned long long>(first));
        return 2;
    }
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<long>(first * 512));
    in.close();
    if (repair) {
        uint64_t n = ofsck::repair(bytes);
        if (n != 0) {
            std::fstream out(argv[1], std::ios::binary | std::ios::in | std::ios::out);
            out.seekp(static_cast<std::streamoff>(first * 512));
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
            if (!out) {
                std::fprintf(stderr, "ofsck: cannot write %s\n", argv[1]);
                return 2;
            }
            std::cout << "repaired: " << n << " leaked blocks and inodes given back\n";
        }
    }
    ofsck::Image img(bytes);
    if (!cat.empty()) {
        std::string out;
        if (!img.read_path(cat, &out)) {
            std::fprintf(stderr, "ofsck: no file %s\n", cat.c_str());
            return 1;
        }
        std::cout << out;
        return 0;
    }
    if (!ls.empty()) {
        uint64_t dir = img.lookup(ls);
        if (dir == 0 || img.type_of(dir) != 2) {
            std::fprintf(stderr, "ofsck: no directory %s\n", ls.c_str());
            return 1;
        }
        for (const auto& e : img.list(dir))
            std::cout << e.name << " " << e.inode << " " << e.type << "\n";
        return 0;
    }
    ofsck::Result r = img.check();
    std::cout << r.text();
    if (!r.mountable) return 2;
    std::cout << "ofsck: version " << r.geo.version << ", " << r.files << " files, " << r.dirs << " directories, "
              << r.links << " links, " << r.blocks_used << " blocks, ";
    if (r.orphans != 0) std::cout << r.orphans << " orphans for the next mount to free, ";
    if (r.damaged()) std::cout << "PROBLEMS\n";
    else if (!r.clean()) std::cout << "leaked space, no damage\n";
    else std::cout << "clean\n";
    return r.damaged() ? 1 : r.clean() ? 0 : 3;
}
