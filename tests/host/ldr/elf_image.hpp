// Small ELF images for the loader's tests: a static program and an
// ET_DYN one, built byte by byte.
#pragma once
#include <cstring>
#include <string>
#include <vector>

#include "kernel/lib/types.hpp"

namespace elf_image {

constexpr u64 TEXT = 0x40101000, RODATA = 0x40100000;

template <typename T>
inline void put(std::vector<u8>& img, u64 off, T v) {
    if (img.size() < off + sizeof v) img.resize(off + sizeof v);
    std::memcpy(img.data() + off, &v, sizeof v);
}

inline void ph(std::vector<u8>& img, u64 i, u32 type, u32 flags, u64 off, u64 va, u64 filesz, u64 memsz) {
    u64 p = 64 + 56 * i;
    put<u32>(img, p, type);
    put<u32>(img, p + 4, flags);
    put<u64>(img, p + 8, off);
    put<u64>(img, p + 0x10, va);
    put<u64>(img, p + 0x20, filesz);
    put<u64>(img, p + 0x28, memsz);
}

inline void header(std::vector<u8>& img, u16 type, u64 entry, u16 phnum) {
    const u8 ident[8] = {0x7F, 'E', 'L', 'F', 2, 1, 1, 0};
    if (img.size() < 64) img.resize(64);
    std::memcpy(img.data(), ident, 8);
    put<u16>(img, 0x10, type);
    put<u16>(img, 0x12, 0x3E);
    put<u32>(img, 0x14, 1);
    put<u64>(img, 0x18, entry);
    put<u64>(img, 0x20, 64);
    put<u16>(img, 0x34, 64);
    put<u16>(img, 0x36, 56);
    put<u16>(img, 0x38, phnum);
}

// A static program: headers in a read-only page, 16 bytes of text and a bss
// of two pages after them in an executable segment.
inline std::vector<u8> good_exec() {
    std::vector<u8> img(0x1010, 0);
    header(img, 2, TEXT, 2);
    ph(img, 0, 1, 4, 0, RODATA, 0x100, 0x100);
    ph(img, 1, 1, 5, 0x1000, TEXT, 0x10, 0x2000);
    for (u64 i = 0; i < 0x10; ++i) img[0x1000 + i] = static_cast<u8>(0xC0 + i);
    return img;
}

// An ET_DYN image linked at 0 (a program or an interpreter), optionally
// naming an interpreter in PT_INTERP.
inline std::vector<u8> good_dyn(const std::string& interp, u64 text_memsz = 0x100) {
    std::vector<u8> img(0x1200, 0);
    u16 n = interp.empty() ? 2 : 3;
    header(img, 3, 0x1010, n);
    ph(img, 0, 1, 4, 0, 0, 0x200, 0x200);
    ph(img, 1, 1, 5, 0x1000, 0x1000, 0x100, text_memsz);
    if (!interp.empty()) {
        ph(img, 2, 3, 4, 0x180, 0x180, interp.size() + 1, interp.size() + 1);
        std::memcpy(img.data() + 0x180, interp.c_str(), interp.size() + 1);
    }
    return img;
}

}  // namespace elf_image
