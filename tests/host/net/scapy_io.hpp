// What the scapy-checked network tests share: frames as byte vectors, their
// hex form on the Python scripts' lines, and running a script.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kernel/lib/types.hpp"

namespace scapy_io {

using Bytes = std::vector<u8>;

inline bool have_scapy() { return std::system("/usr/bin/python3 -c 'import scapy.all' >/dev/null 2>&1") == 0; }

// Every line a command prints, line ends kept.
inline std::vector<std::string> lines_of(const std::string& cmd) {
    std::vector<std::string> out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char line[8192];
    while (fgets(line, sizeof line, p)) out.emplace_back(line);
    pclose(p);
    return out;
}

inline Bytes unhex(const std::string& h) {
    Bytes b;
    for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<u8>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return b;
}

inline std::string hex(const Bytes& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (u8 c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

}  // namespace scapy_io
