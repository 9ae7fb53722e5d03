// The framebuffer test of the ring-3 program (selector 13): eleven checks of
// /dev/fb through the plain file calls, and four colour bands painted through
// the shared mapping that stay on the screen. The count is the result; the
// process always ends with 0.
#include "kernel/uprog/uprog.hpp"

namespace uprog {

namespace {

constexpr u64 NR_READ = 0, NR_WRITE = 1, NR_OPEN = 2, NR_CLOSE = 3, NR_FSTAT = 5, NR_LSEEK = 8, NR_MMAP = 9;
constexpr u64 O_RDONLY = 0, O_RDWR = 2, SEEK_SET = 0, SEEK_END = 2;
constexpr u64 PROT_RW = 3, PROT_R = 1, MAP_SHARED = 1;
constexpr i64 EBADF = -9, EACCES = -13, EFAULT = -14, ENODEV = -19;
constexpr u64 PATTERN = 32, BAND_ROWS = 80, STAT_BYTES = 144;
constexpr u64 RED = 0xFF0000, GREEN = 0x00FF00, BLUE = 0x0000FF, YELLOW = 0xFFFF00;

// The kernel takes the path from the user window only: it is built here.
void fb_path(char* p) {
    const char* s = "/dev/fb";
    u64 i = 0;
    for (; s[i] != 0; ++i) p[i] = s[i];
    p[i] = 0;
}

i64 seek(i64 fd, u64 off, u64 whence) { return u_sys(NR_LSEEK, static_cast<u64>(fd), off, whence); }
i64 xfer(u64 nr, i64 fd, u64 buf, u64 n) { return u_sys(nr, static_cast<u64>(fd), buf, n); }

void passed(u64 n) {
    u_say("fbuser: passed ");
    u_say_num(static_cast<i64>(n));
    u_say(" / 11\n");
}

// Columns of the four bands: red, green, blue, then yellow to the edge.
u32 band_colour(u64 x, u64 w) {
    if (x < w / 4) return RED;
    if (x < w / 2) return GREEN;
    if (x < 3 * w / 4) return BLUE;
    return YELLOW;
}

}  // namespace

void u_fb(u64 p) {
    u64 w = p >> 16 & 0xFFFF, h = p & 0xFFFF;
    char path[8];
    fb_path(path);
    i64 fd = u_sys(NR_OPEN, reinterpret_cast<u64>(path), O_RDWR, 0);
    u_say_line("fbuser: open fd=", fd);
    if (fd < 0) {
        passed(0);
        return;
    }
    u64 ok = 1;
    i64 size = seek(fd, 0, SEEK_END);
    u_say_line("fbuser: bytes=", size);
    u64 s = size < 0 ? 0 : static_cast<u64>(size);
    if (size >= 0 && s >= w * h * 4) ok += 1;

    char pat[PATTERN], back[PATTERN];
    for (u64 i = 0; i < PATTERN; ++i) pat[i] = static_cast<char>('A' + i % 26), back[i] = 0;
    u64 row2 = (h - 2) * w * 4;
    seek(fd, row2, SEEK_SET);
    if (xfer(NR_WRITE, fd, reinterpret_cast<u64>(pat), PATTERN) == static_cast<i64>(PATTERN)) ok += 1;
    seek(fd, row2, SEEK_SET);
    if (xfer(NR_READ, fd, reinterpret_cast<u64>(back), PATTERN) == static_cast<i64>(PATTERN)) {
        u64 same = 1;
        for (u64 i = 0; i < PATTERN; ++i)
            if (back[i] != pat[i]) same = 0;
        ok += same;
    }
    // Nothing is written at the end of the device.
    seek(fd, s, SEEK_SET);
    if (xfer(NR_WRITE, fd, reinterpret_cast<u64>(pat), PATTERN) == 0) ok += 1;
    // A source outside user memory.
    seek(fd, 0, SEEK_SET);
    if (xfer(NR_WRITE, fd, 0x1000, PATTERN) == EFAULT) ok += 1;

    i64 map = u_sys6(NR_MMAP, 0, s, PROT_RW, MAP_SHARED, static_cast<u64>(fd), 0);
    u_say_line("fbuser: map=", map);
    if (map > 0) {
        ok += 1;
        u64 base = static_cast<u64>(map);
        for (u64 y = h - BAND_ROWS; y < h; ++y)
            for (u64 x = 0; x < w; ++x) *reinterpret_cast<volatile u32*>(base + (y * w + x) * 4) = band_colour(x, w);
        // The red pixel drawn through the mapping, read back through the file.
        u8 px[4] = {0, 0, 0, 0};
        seek(fd, (h - 40) * w * 4, SEEK_SET);
        if (xfer(NR_READ, fd, reinterpret_cast<u64>(px), 4) == 4 && px[2] == 0xFF && px[1] == 0) ok += 1;
    }

    i64 ro = u_sys(NR_OPEN, reinterpret_cast<u64>(path), O_RDONLY, 0);
    if (ro >= 0) {
        i64 wr = xfer(NR_WRITE, ro, reinterpret_cast<u64>(pat), 4);
        i64 mw = u_sys6(NR_MMAP, 0, s, PROT_RW, MAP_SHARED, static_cast<u64>(ro), 0);
        if (wr == EBADF && mw == EACCES) ok += 1;
        u_sys(NR_CLOSE, static_cast<u64>(ro), 0, 0);
    }

    if (u_sys6(NR_MMAP, 0, 4096, PROT_R, MAP_SHARED, 1, 0) == ENODEV) ok += 1;

    u8 st[STAT_BYTES];
    for (u64 i = 0; i < STAT_BYTES; ++i) st[i] = 0;
    if (u_sys(NR_FSTAT, static_cast<u64>(fd), reinterpret_cast<u64>(st), 0) == 0) {
        u64 fsize = 0, blk = 0;
        for (u64 i = 0; i < 8; ++i) {
            fsize |= static_cast<u64>(st[48 + i]) << (8 * i);
            blk |= static_cast<u64>(st[56 + i]) << (8 * i);
        }
        if (fsize == s && blk != 0 && blk / 4 == w && fsize / blk == h) ok += 1;
    }
    u_sys(NR_CLOSE, static_cast<u64>(fd), 0, 0);
    passed(ok);
}

}  // namespace uprog
