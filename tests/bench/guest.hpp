// What the benchmarks that boot a Debian Linux guest beside vesk share:
// running host commands and packing the guest's initramfs.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace guest {

inline int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// What the command printed, without its trailing newlines.
inline std::string out_of(const std::string& cmd) {
    std::string s;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return s;
    char b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof b, p)) > 0) s.append(b, n);
    pclose(p);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

inline std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A newc cpio archive of the given (archive name, host file) pairs, with
// the directories dev, lib and lib/m.
inline void cpio(const std::string& path, const std::vector<std::pair<std::string, std::string>>& files) {
    std::ofstream o(path, std::ios::binary);
    unsigned ino = 1;
    auto entry = [&](const std::string& name, unsigned mode, const std::string& data) {
        char h[111];
        std::snprintf(h, sizeof h, "070701%08X%08X%08X%08X%08X%08X%08zX%08X%08X%08X%08X%08zX%08X", ino++,
                      mode, 0u, 0u, 1u, 0u, data.size(), 0u, 0u, 0u, 0u, name.size() + 1, 0u);
        o.write(h, 110);
        o.write(name.c_str(), static_cast<std::streamsize>(name.size() + 1));
        o.write("\0\0\0", static_cast<std::streamsize>((4 - (110 + name.size() + 1) % 4) % 4));
        o.write(data.data(), static_cast<std::streamsize>(data.size()));
        o.write("\0\0\0", static_cast<std::streamsize>((4 - data.size() % 4) % 4));
    };
    for (const char* d : {"dev", "lib", "lib/m"}) entry(d, 040755, "");
    for (auto& [name, host] : files) entry(name, 0100755, slurp(host));
    entry("TRAILER!!!", 0, "");
}

}  // namespace guest
