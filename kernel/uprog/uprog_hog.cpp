// The memory hogs of the ring-3 program (selectors 66 and 67): they map and
// touch anonymous memory in 256 KiB pieces until the kernel refuses, so the
// memory-pressure stage can watch the frame reserve and the out-of-memory
// handler. The pieces are never unmapped: they go back when the process ends.
#include "kernel/uprog/uprog.hpp"

namespace uprog {

namespace {

constexpr u64 PIECE = 0x40000, PIECE_PAGES = 64, PAGE = 4096, REPORT_PAGES = 512;
constexpr u64 NR_MMAP = 9, NR_OPEN = 2, NR_WRITE = 1, NR_CLOSE = 3;
constexpr u64 PROT_RW = 3, MAP_PRIVATE_ANON = 0x22;
constexpr u64 O_WRONLY_CREAT_TRUNC = 0x241, MODE_644 = 0644, FILE_BYTES = 64;

// Eats pieces until a mapping fails; prints the KiB obtained after `fail`.
void u_hog_eat(u64 p, const char* fail, bool progress) {
    u64 pages = 0;
    for (;;) {
        i64 a = u_sys6(NR_MMAP, 0, PIECE, PROT_RW, MAP_PRIVATE_ANON, ~0ull, 0);
        if (a <= 0) {
            u_say_line(fail, static_cast<i64>(pages * 4));
            return;
        }
        u64 base = static_cast<u64>(a);
        for (u64 off = 0; off < PIECE; off += PAGE) *reinterpret_cast<volatile u64*>(base + off) = p + pages;
        pages += PIECE_PAGES;
        if (progress && pages % REPORT_PAGES == 0) u_say_line("hog: kib=", static_cast<i64>(pages * 4));
    }
}

// The kernel takes paths only from the user window, not from the program
// image: the name is built on the stack.
void path_to(volatile char* dst, const char* src) {
    u64 i = 0;
    for (; src[i] != 0; ++i) dst[i] = src[i];
    dst[i] = 0;
}

}  // namespace

void u_hog(u64 p) {
    u_say_line("hog: start #", static_cast<i64>(p));
    u_hog_eat(p, "hog: fail=", true);
    u_say("hog: ende\n");
    u_exit(0);
}

void u_hogwrite(u64 p) {
    u_say_line("hogwrite: start #", static_cast<i64>(p));
    char path[16];
    path_to(path, "/oom-datei.txt");
    i64 fd = u_sys(NR_OPEN, reinterpret_cast<u64>(path), O_WRONLY_CREAT_TRUNC, MODE_644);
    if (fd >= 0) {
        char a[FILE_BYTES];
        for (u64 i = 0; i < FILE_BYTES; ++i) a[i] = 'A';
        u_say_line("hogwrite: wrote=", u_sys(NR_WRITE, static_cast<u64>(fd), reinterpret_cast<u64>(a), FILE_BYTES));
    }
    u_hog_eat(p, "hogwrite: fail=", false);
    u_sys(NR_CLOSE, static_cast<u64>(fd), 0, 0);
    u_exit(0);
}

}  // namespace uprog
