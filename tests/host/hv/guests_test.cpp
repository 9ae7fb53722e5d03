// The built-in guest programs as nasm assembled them: sizes, the addresses
// of their labels (from nasm's symbol maps), the data the host relies on,
// and the far jumps between the modes as objdump disassembles them.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

#ifdef VESK_HV_GUEST_DIR
// Directory of the assembled guests; when the build does not define it the string is empty and
// every test skips in SetUp.
const std::string DIR = VESK_HV_GUEST_DIR;
#else
const std::string DIR;
#endif

// Reads the whole binary; a missing file yields an empty vector, which the size test reports as a
// mismatch.
std::vector<unsigned char> bin(const std::string& g) {
    std::ifstream f(DIR + "/" + g + ".bin", std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Label name -> guest-physical address (the programs run at 0x1000).
std::map<std::string, unsigned> labels(const std::string& g) {
    // Lines before the header naming the Real and Name columns are ignored; each later line with
    // at least three whitespace-separated fields is read as real address in hex, virtual address
    // and name.
    std::ifstream f(DIR + "/" + g + ".map");
    std::map<std::string, unsigned> out;
    std::string line;
    bool in_table = false;
    while (std::getline(f, line)) {
        if (line.find("Real") != std::string::npos && line.find("Name") != std::string::npos) {
            in_table = true;
            continue;
        }
        std::istringstream s(line);
        std::string real, virt, name;
        // The real address is an offset into the program, so 0x1000 is added to give the
        // guest-physical address.
        if (in_table && (s >> real >> virt >> name)) out[name] = 0x1000 + std::stoul(real, nullptr, 16);
    }
    return out;
}

// Little-endian read; the top byte is cast to unsigned before the shift so a value of 0x80 or more
// does not shift into int's sign bit.
unsigned u32at(const std::vector<unsigned char>& b, unsigned off) {
    return b[off] | b[off + 1] << 8 | b[off + 2] << 16 | static_cast<unsigned>(b[off + 3]) << 24;
}
unsigned long long u64at(const std::vector<unsigned char>& b, unsigned off) {
    return u32at(b, off) | static_cast<unsigned long long>(u32at(b, off + 4)) << 32;
}

// Start and stop are offsets in the file, moved by 0x1000 to match --adjust-vma; stderr is merged
// so objdump's own errors show in a failing message.
std::string objdump(const std::string& g, const char* machine, unsigned start, unsigned stop) {
    std::string cmd = "objdump -D -b binary -m " + std::string(machine) + " --adjust-vma=0x1000" +
                      " --start-address=" + std::to_string(0x1000 + start) +
                      " --stop-address=" + std::to_string(0x1000 + stop) + " " + DIR + "/" + g + ".bin 2>&1";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[512];
    while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
    pclose(p);
    return out;
}

class Guests : public ::testing::Test {
protected:
    void SetUp() override {
        if (DIR.empty()) GTEST_SKIP() << "the kernel image is not built here";
    }
};

}  // namespace

TEST_F(Guests, SizesInTheirOrder) {
    const std::pair<const char*, size_t> sizes[] = {{"g_hello", 192}, {"g_pm", 264},  {"g_loop", 20},
                                                    {"g_fault", 64},  {"g_crash", 36}, {"g_lm", 360},
                                                    {"g_bench", 32},  {"g_dev", 256}};
    for (auto [g, n] : sizes) {
        EXPECT_EQ(bin(g).size(), n) << g;
        // Each program must end below 0x2000, inside the 4 KiB that begins at its load address
        // 0x1000.
        EXPECT_LT(0x1000 + n, 0x2000u) << g;
    }
}

TEST_F(Guests, LabelAddresses) {
    struct Case {
        const char *guest, *label;
        unsigned address;
    };
    const Case cases[] = {
        {"g_hello", "g_hello_isr", 0x10AC}, {"g_pm", "g_pm_32", 0x1026},  {"g_pm", "g_pm_gdt", 0x10E8},
        {"g_pm", "g_pm_gdtr", 0x1100},      {"g_lm", "g_lm_32", 0x1026},  {"g_lm", "g_lm_64", 0x109D},
        {"g_lm", "g_lm_gdt", 0x1138},       {"g_lm", "g_lm_gdtr", 0x1160},
    };
    for (const Case& c : cases) {
        auto m = labels(c.guest);
        ASSERT_TRUE(m.count(c.label)) << c.label;
        EXPECT_EQ(m[c.label], c.address) << c.label;
    }
    EXPECT_TRUE(labels("g_hello").count("g_hello_txt"));
    EXPECT_TRUE(labels("g_dev").count("g_dev_txt"));
}

TEST_F(Guests, TextsAndDescriptorTables) {
    auto hello = bin("g_hello");
    // A label address minus 0x1000 gives the file offset; each text is compared together with its
    // trailing NUL.
    unsigned t = labels("g_hello")["g_hello_txt"] - 0x1000;
    EXPECT_EQ(std::string(hello.begin() + t, hello.begin() + t + 16), std::string("hallo vom gast\n\0", 16));
    auto dev = bin("g_dev");
    t = labels("g_dev")["g_dev_txt"] - 0x1000;
    EXPECT_EQ(std::string(dev.begin() + t, dev.begin() + t + 18), std::string("geraete geprueft\n\0", 18));
    // The handler: MOV BP, 0xABCD; IRET.
    EXPECT_EQ(hello[0xAC], 0xBD);
    EXPECT_EQ(hello[0xAD] | hello[0xAE] << 8, 0xABCD);
    EXPECT_EQ(hello[0xAF], 0xCF);
    auto pm = bin("g_pm");
    // The GDTR at g_pm_gdtr (0x1100): limit 0x17 = 3 * 8 - 1 for three descriptors, base 0x10E8 =
    // g_pm_gdt.
    EXPECT_EQ(pm[0x100] | pm[0x101] << 8, 0x17);
    EXPECT_EQ(u32at(pm, 0x102), 0x10E8u);
    // A null descriptor, then a code and a data descriptor, both with base 0 and a page-granular
    // limit of 0xFFFFF.
    EXPECT_EQ(u64at(pm, 0xE8), 0u);
    EXPECT_EQ(u64at(pm, 0xF0), 0x00CF9A000000FFFFull);
    EXPECT_EQ(u64at(pm, 0xF8), 0x00CF92000000FFFFull);
    auto lm = bin("g_lm");
    // Limit 0x27 = 5 * 8 - 1 for five descriptors, base 0x1138 = g_lm_gdt.
    EXPECT_EQ(lm[0x160] | lm[0x161] << 8, 0x27);
    EXPECT_EQ(u32at(lm, 0x162), 0x1138u);
    // The fourth descriptor differs from the second only in its flag nibble (A instead of C),
    // which sets the long-mode bit; its selector is 0x18.
    const unsigned long long gdt[] = {0, 0x00CF9A000000FFFFull, 0x00CF92000000FFFFull, 0x00AF9A000000FFFFull,
                                      0x00CF92000000FFFFull};
    for (unsigned i = 0; i < 5; ++i) EXPECT_EQ(u64at(lm, 0x138 + 8 * i), gdt[i]) << i;
}

TEST_F(Guests, ModeSwitchesAsObjdumpReadsThem) {
    // Every program begins with CLI.
    for (const char* g : {"g_hello", "g_pm", "g_loop", "g_fault", "g_crash", "g_lm", "g_bench", "g_dev"})
        EXPECT_EQ(bin(g)[0], 0xFA) << g;
    // Each range is disassembled in the mode it runs in: g_pm up to g_pm_32 (0x26) as 16-bit code,
    // whose far jump goes through selector 0x8 to g_pm_32.
    std::string pm = objdump("g_pm", "i8086", 0, 0x26);
    EXPECT_NE(pm.find("ljmpl  $0x8,$0x1026"), std::string::npos) << pm;
    EXPECT_NE(pm.find("lgdtw  0x100"), std::string::npos) << pm;
    // g_lm's 32-bit part runs from g_lm_32 (0x26) to g_lm_64 (0x9D) and far-jumps through selector
    // 0x18, the long-mode code descriptor.
    std::string lm = objdump("g_lm", "i386", 0x26, 0x9D);
    EXPECT_NE(lm.find("ljmp   $0x18,$0x109d"), std::string::npos) << lm;
    EXPECT_NE(lm.find("wrmsr"), std::string::npos) << lm;
    // From g_lm_64 to the GDT at 0x138 the code is read as 64-bit.
    std::string lm64 = objdump("g_lm", "i386:x86-64", 0x9D, 0x138);
    EXPECT_NE(lm64.find("movabs $0x1234567800000000,%rbx"), std::string::npos) << lm64;
    EXPECT_NE(lm64.find("movl   $0xc0ffee64,0x200000"), std::string::npos) << lm64;
    std::string crash = objdump("g_crash", "i8086", 0, 36);
    EXPECT_NE(crash.find("ud2"), std::string::npos) << crash;
    std::string hello = objdump("g_hello", "i8086", 0, 0xAC);
    // The 16-bit part writes the handler's offset 0xAC to es:0x80.
    EXPECT_NE(hello.find("movw   $0xac,%es:0x80"), std::string::npos) << hello;
    EXPECT_NE(hello.find("vmmcall"), std::string::npos) << hello;
}
