// The module loader on the fake arena: frames for files and images, an ofs
// RAM disk holding module files, and the ABI routed through stubs inside the
// arena so that the module code the build compiled (small code model) runs
// here as it does in the kernel. Module files come from the build dir; ones
// changed by a test are signed again with the build's key through OpenSSL.
#pragma once
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kernel/block/blk.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/klog.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/mod/ksym.hpp"
#include "kernel/mod/modtab.hpp"
#include "kernel/mod/module.hpp"
#include "kernel/serial.hpp"
#include "tests/host/fake/arena.hpp"
#include "tests/host/fake/kdata.hpp"

namespace mod_world {

using Bytes = std::vector<u8>;

inline std::string build_path(const std::string& rel) { return std::string(VESK_BINARY_DIR) + "/" + rel; }

inline Bytes slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

inline void spit(const std::string& path, const Bytes& b) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

template <typename T>
T get(const Bytes& b, u64 off) {
    T v;
    std::memcpy(&v, b.data() + off, sizeof v);
    return v;
}
template <typename T>
void put(Bytes& b, u64 off, T v) {
    std::memcpy(b.data() + off, &v, sizeof v);
}

// Ed25519 with the build's private key, through OpenSSL.
inline Bytes sign(const Bytes& msg) {
    FILE* f = std::fopen(VESK_MODKEY_PEM, "r");
    EXPECT_NE(f, nullptr);
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    Bytes sig(64);
    size_t n = sig.size();
    EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key), 1);
    EXPECT_EQ(EVP_DigestSign(ctx, sig.data(), &n, msg.data(), msg.size()), 1);
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return sig;
}

// A module file signed again after its header or payload changed.
inline Bytes resign(Bytes file) {
    Bytes body(file.begin(), file.end() - 64);
    Bytes sig = sign(body);
    std::copy(sig.begin(), sig.end(), file.end() - 64);
    return file;
}

inline Bytes ban_list(const std::vector<Bytes>& sigs) {
    Bytes b = {'V', 'E', 'S', 'K', 'S', 'P', 'R', '\n', 1, 0, 0, 0, 0, 0, 0, 0};
    put<u32>(b, 12, static_cast<u32>(sigs.size()));
    for (const Bytes& s : sigs) b.insert(b.end(), s.begin(), s.end());
    Bytes sig = sign(b);
    b.insert(b.end(), sig.begin(), sig.end());
    return b;
}

// The ELF payload of a module file, read only as far as the tests need.
struct Elf {
    Bytes& f;
    static constexpr u64 P = module::HEADER;
    u64 shoff() const { return get<u64>(f, P + 0x28); }
    u64 shnum() const { return get<u16>(f, P + 0x3C); }
    u64 sh(u64 i) const { return P + shoff() + 64 * i; }
    std::string sec_name(u64 i) const {
        u64 strndx = get<u16>(f, P + 0x3E);
        u64 names = P + get<u64>(f, sh(strndx) + 0x18);
        return reinterpret_cast<const char*>(f.data() + names + get<u32>(f, sh(i)));
    }
    u64 find(const std::string& name) const {
        for (u64 i = 1; i < shnum(); ++i)
            if (sec_name(i) == name) return i;
        ADD_FAILURE() << "no section " << name;
        return 0;
    }
    u64 type(u64 i) const { return get<u32>(f, sh(i) + 4); }
    u64 off(u64 i) const { return get<u64>(f, sh(i) + 0x18); }
    u64 size(u64 i) const { return get<u64>(f, sh(i) + 0x20); }
    // File offset of the name string of the symbol called name.
    u64 sym_name_at(const std::string& name) const {
        for (u64 i = 1; i < shnum(); ++i) {
            if (type(i) != 2) continue;
            u64 str = P + off(get<u32>(f, sh(i) + 0x28));
            for (u64 s = 0; s < size(i) / 24; ++s) {
                u64 at = str + get<u32>(f, P + off(i) + 24 * s);
                if (name == reinterpret_cast<const char*>(f.data() + at)) return at;
            }
        }
        ADD_FAILURE() << "no symbol " << name;
        return 0;
    }
    // File offset of relocation entry k of the RELA section for `target`.
    u64 rela(const std::string& target, u64 k) const { return P + off(find(".rela" + target)) + 24 * k; }
    u64 relas(const std::string& target) const { return size(find(".rela" + target)) / 24; }
};

class World : public ::testing::Test {
   protected:
    static constexpr u64 BLOCKS = 4096;
    fake::Arena arena{32ull << 20};
    fake::Kdata k;
    Kd kd = k.kd();
    Bytes disk = Bytes(BLOCKS * 512);
    u64 cells[12] = {};
    u64 vectors[80] = {};
    Bytes good;

    void SetUp() override {
        fake::reset();
        serial::state_reset();
        fake::m().kdata = kd;
        ASSERT_NE(arena.base(), 0u);
        fake::boot_memory(arena, kd);
        klog::init(kd);
        // Module code runs from its frames, as in the kernel.
        ASSERT_EQ(mprotect(reinterpret_cast<void*>(arena.base()), arena.size(), PROT_READ | PROT_WRITE | PROT_EXEC),
                  0);
        u64 stubs = mem::frame_run(kd, 1);
        ASSERT_NE(stubs, 0u);
        for (u64 i = 0; i < 12; ++i) {
            u64 real = ksym::adresse_at(kd, i);
            u8* s = reinterpret_cast<u8*>(stubs + 16 * i);
            s[0] = 0x48, s[1] = 0xB8;  // movabs $real, %rax
            std::memcpy(s + 2, &real, 8);
            s[10] = 0xFF, s[11] = 0xE0;  // jmp *%rax
            cells[i] = stubs + 16 * i;
        }
        ksym::use_cells(cells);
        kstate::set(kd, layout::VECTORS, reinterpret_cast<u64>(vectors));
        blk::ram_init(kd, reinterpret_cast<u64>(disk.data()), BLOCKS);
        ASSERT_TRUE(fs::format_as(kd, 3, 128));
        ASSERT_TRUE(fs::ready(kd));
        fs::create_path(kd, "/lib", fs::T_DIR);
        module::init(kd);
        good = slurp(build_path("mods/ps2maus.omod"));
        ASSERT_GT(good.size(), 0x80u);
    }
    void TearDown() override { ksym::use_cells(nullptr); }

    void store(const char* path, const Bytes& b) {
        u64 ino = fs::path(kd, path);
        if (ino == 0) ino = fs::create_path(kd, path, fs::T_FILE);
        fs::file_truncate(kd, ino);
        ASSERT_EQ(fs::write_at(kd, ino, 0, reinterpret_cast<u64>(b.data()), b.size()), b.size());
    }
    u64 load(const Bytes& b, u64 space = 0) {
        store("/lib/m.omod", b);
        return module::load(kd, "/lib/m.omod", space);
    }
    std::string said() { return fake::m().com1.sent; }
    void said_clear() { fake::m().com1.sent.clear(); }
};

}  // namespace mod_world
