// The interpreter against clang's BPF back end: the filters of
// bpf_oracle_progs.c, compiled by clang for eBPF (as the original 64-bit
// instruction set and as the one with 32-bit jumps and subregisters), run
// over a 64-byte input window, must return what the same C compiled for the
// host returns, and leave the same bytes behind. clang is the independent
// side: nobody here wrote its code generator.
#include <elf.h>
#include <unistd.h>

#include <cstdio>
#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "tests/host/net/ebpf_world.hpp"

namespace native {
#define FN static __attribute__((no_sanitize("integer"), noinline))
#include "tests/host/net/bpf_oracle_progs.c"
#undef FN
}  // namespace native

namespace {

using namespace ebpf_world;
using Filter = native::u64 (*)(native::u8*);

const std::map<std::string, Filter> FILTERS = {
    {"mix", native::mix},         {"narrow32", native::narrow32}, {"udiv", native::udiv},
    {"signs", native::signs},     {"shifts", native::shifts},     {"branches", native::branches},
    {"narrow_loads", native::narrow_loads}, {"stack", native::stack}, {"stores", native::stores},
    {"constants", native::constants},
};

// The code of every .text.<name> section of a relocatable ELF file.
std::map<std::string, Prog> sections(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string img((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::map<std::string, Prog> out;
    if (img.size() < sizeof(Elf64_Ehdr)) return out;
    Elf64_Ehdr eh;
    std::memcpy(&eh, img.data(), sizeof eh);
    auto shdr = [&](size_t i) {
        Elf64_Shdr sh;
        std::memcpy(&sh, img.data() + eh.e_shoff + i * sizeof sh, sizeof sh);
        return sh;
    };
    Elf64_Shdr names = shdr(eh.e_shstrndx);
    for (size_t i = 0; i < eh.e_shnum; ++i) {
        Elf64_Shdr sh = shdr(i);
        std::string name(img.data() + names.sh_offset + sh.sh_name);
        if (sh.sh_type == SHT_REL || sh.sh_type == SHT_RELA) out["reloc " + name] = {};
        if (name.rfind(".text.", 0) != 0) continue;
        Prog p(sh.sh_size / 8);
        std::memcpy(p.data(), img.data() + sh.sh_offset, p.size() * 8);
        out[name.substr(6)] = p;
    }
    return out;
}

class Oracle : public World {
   public:
    std::string dir;
    void SetUp() override {
        World::SetUp();
        char tmpl[] = "/tmp/ebpf-oracle-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        std::system(("rm -rf '" + dir + "'").c_str());
        World::TearDown();
    }
    bool compile(const std::string& cpu, std::string* obj) {
        *obj = dir + "/" + cpu + ".o";
        std::string cmd = "clang -target bpf -mcpu=" + cpu + " -O2 -ffunction-sections -c '" VESK_SOURCE_DIR
                          "/tests/host/net/bpf_oracle_progs.c' -o '" + *obj + "' 2>/dev/null";
        return std::system(cmd.c_str()) == 0;
    }
};

std::vector<std::array<u8, 64>> inputs() {
    std::vector<std::array<u8, 64>> v;
    for (u8 fill : {0x00, 0xFF, 0x80, 0x7F, 0x01}) {
        std::array<u8, 64> a;
        a.fill(fill);
        v.push_back(a);
    }
    u64 x = 0x2545F4914F6CDD1Dull;
    for (int n = 0; n < 300; ++n) {
        std::array<u8, 64> a;
        for (size_t i = 0; i < 64; ++i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            // Now and then a byte from a small set, so equal words and edges occur.
            a[i] = (x >> 60) < 3 ? static_cast<u8>(0x80 >> (x & 7)) : static_cast<u8>(x >> 24);
        }
        if (n % 7 == 0) std::memcpy(a.data(), "\xF0\xDE\xBC\x9A\x78\x56\x34\x12", 8);
        if (n % 11 == 0) std::memset(a.data() + 4, 0, 4);
        v.push_back(a);
    }
    return v;
}

TEST_F(Oracle, ClangBpfMatchesNativeCode) {
    for (const std::string cpu : {"v1", "v3"}) {
        std::string obj;
        if (!compile(cpu, &obj)) GTEST_SKIP() << "clang without the BPF target";
        std::map<std::string, Prog> code = sections(obj);
        for (const auto& [name, p] : code) EXPECT_NE(name.rfind("reloc ", 0), 0u) << "relocations in " << name;
        for (const auto& [name, filter] : FILTERS) {
            ASSERT_TRUE(code.count(name)) << name;
            const Prog& p = code[name];
            ASSERT_GT(p.size(), 0u);
            ASSERT_LE(p.size(), ebpf::MAX_INSNS) << name;
            raw(0, p);
            for (const auto& in : inputs()) {
                std::array<u8, 64> a = in, b = in;
                u64 want = filter(a.data());
                u64 got = ebpf::run(kd, 0, reinterpret_cast<u64>(b.data()), reinterpret_cast<u64>(b.data()) + 64);
                ASSERT_EQ(ebpf::err_of(kd), ebpf::E_NONE) << cpu << " " << name;
                ASSERT_EQ(got, want) << cpu << " " << name;
                ASSERT_EQ(a, b) << cpu << " " << name << ": the bytes left behind";
            }
        }
    }
}

}  // namespace
