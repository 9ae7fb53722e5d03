// The "wigapp=" word comes from the kernel command line: any text parses
// into a path and argument strings that stay inside their buffers, each
// argument NUL-terminated, their bytes adding up to the recorded length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kernel/desk/desk.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 256) return -1;
    std::vector<char> text(data, data + size);
    text.push_back(0);
    kgui::WigApp w;
    std::memset(&w, 0x5A, sizeof w);
    kgui::wigapp_parse(text.data(), w);
    if (w.path[63] != 0 || w.length > sizeof w.args) std::abort();
    if (w.present == 0) {
        if (w.count != 0 || w.length != 0) std::abort();
        return 0;
    }
    if (w.count == 0 || w.args[0] == 0) std::abort();
    u64 at = 0;
    for (u64 i = 0; i < w.count; ++i) {
        const void* end = std::memchr(w.args + at, 0, w.length - at);
        if (end == nullptr) std::abort();
        at = static_cast<u64>(static_cast<const char*>(end) - w.args) + 1;
    }
    if (at != w.length) std::abort();
    return 0;
}
