// ofsck: checks an ofs image, and lists or prints what it holds.
//   ofsck IMAGE                 check; exit 0 when clean, 1 with problems, 2 unusable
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
        std::fprintf(stderr, "usage: ofsck IMAGE [--first N] [--ls PATH | --cat PATH]\n");
        return 2;
    }
    std::string ls, cat;
    uint64_t first = 0;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--ls")) ls = argv[i + 1];
        else if (!std::strcmp(argv[i], "--cat")) cat = argv[i + 1];
        else if (!std::strcmp(argv[i], "--first")) first = std::stoull(argv[i + 1]);
        else {
            std::fprintf(stderr, "ofsck: unknown option %s\n", argv[i]);
            return 2;
        }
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
    std::cout << (r.clean() ? "clean" : "PROBLEMS") << "\n";
    return r.clean() ? 0 : 1;
}
