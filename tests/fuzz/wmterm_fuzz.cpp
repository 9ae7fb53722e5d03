// A terminal window takes whatever bytes a program writes to its tty. The
// input is split into runs; a run's first byte chooses a new client size
// (some narrower than one cell) or is written, the rest is written as text.
// After every run the cursor lies inside a non-empty grid, the store holds
// only blanks and printable Latin-1, and the grid's size follows the client.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "kernel/wm/wm.hpp"
#include "tests/host/wm/wm_bed.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return -1;
    static wmtest::Bed* bed = new wmtest::Bed(1024, 768);
    Kd kd = bed->kd();
    for (u64 s = 0; s < wm::SLOTS; ++s) wm::destroy(kd, s);
    u64 t = wm::create(kd, 1, 10, 40, 160, 96, 1, 0);
    if (t >= wm::SLOTS) abort();
    size_t i = 0;
    while (i < size) {
        size_t n = 1 + (data[i] & 31);
        if (data[i] >= 0xF0 && i + 2 < size) {
            u64 w = 32 + data[i + 1] * 3u, h = 16 + data[i + 2] * 2u;
            wm::resize_win(kd, t, w, h);
            i += 3;
            continue;
        }
        if (i + n > size) n = size - i;
        wm::term_write(kd, t, reinterpret_cast<u64>(data + i), n);
        i += n;
        const wm::Win& r = wm::win(kd, t);
        if (r.cols != r.w / r.cell_w || r.rows != r.h / r.cell_h) abort();
        if (r.cols == 0 || r.rows == 0) {
            if (r.cursor_col != 0 || r.cursor_row != 0) abort();
            continue;
        }
        if (r.cursor_col >= r.cols || r.cursor_row >= r.rows) abort();
        for (u64 row = 0; row < r.rows; ++row)
            for (u64 col = 0; col < r.cols; ++col) {
                u64 b = wm::cell_get(kd, t, col, row);
                if (b < 0x20 || (b >= 0x7F && b <= 0x9F)) abort();
            }
    }
    return 0;
}
