// The wake code as assembled: nm gives the offsets of its parts (fixed by
// the far jumps that name them) and its length; objdump shows the far
// jumps, the far return and the descriptor table with its pointer.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>

namespace {

std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

std::map<std::string, unsigned long> symbols() {
    std::map<std::string, unsigned long> m;
    std::istringstream in(run(std::string("nm ") + VESK_S3WAKE_OBJ));
    std::string addr, kind, name;
    while (in >> addr >> kind >> name) m[name] = std::stoul(addr, nullptr, 16);
    return m;
}

// Disassembly of [from, to) of the wake section in one processor mode.
std::string dis(const char* mode, unsigned long from, unsigned long to) {
    char cmd[512];
    std::snprintf(cmd, sizeof cmd,
                  "objdump -d -j .text.s3wake -M %s --start-address=0x%lx --stop-address=0x%lx %s", mode, from, to,
                  VESK_S3WAKE_OBJ);
    return run(cmd);
}

TEST(S3Wake, PartsLieAtTheirFixedOffsets) {
    auto m = symbols();
    ASSERT_TRUE(m.count("s3_wake")) << "no object at " << VESK_S3WAKE_OBJ;
    const std::pair<const char*, unsigned long> want[] = {
        {"s3_wake", 0x000},  {"s3_prot32", 0x02D}, {"s3_long64", 0x07F}, {"s3_csdone", 0x0B6},
        {"s3_wrmsr_abs", 0x214}, {"s3_gdt", 0x220}, {"s3_gdtptr", 0x240}, {"s3_wake_end", 0x246},
    };
    for (const auto& w : want) {
        ASSERT_TRUE(m.count(w.first)) << w.first;
        EXPECT_EQ(m[w.first] - m["s3_wake"], w.second) << w.first;
    }
    EXPECT_EQ(m["s3_wake_end"] - m["s3_wake"], 582u);
    // s3_save runs in place and is no part of the copied code.
    ASSERT_TRUE(m.count("s3_save"));
    std::string sec = run(std::string("objdump -h ") + VESK_S3WAKE_OBJ);
    EXPECT_NE(sec.find(".text.s3wake  00000246"), std::string::npos) << sec;
}

TEST(S3Wake, JumpsNameTheCopyAt0x8000) {
    std::string real = dis("i8086,addr16,data16", 0, 0x2D);
    EXPECT_NE(real.find("ljmpl  $0x18,$0x802d"), std::string::npos) << real;
    // objdump shows 16-bit addresses signed: the bytes name 0x8240 and 0x8D20.
    EXPECT_NE(real.find("66 0f 01 16 40 82    \tlgdtl"), std::string::npos) << real;
    EXPECT_NE(real.find("66 c7 06 20 8d 01 00 \tmovl   $0x1,"), std::string::npos) << real;
    std::string prot = dis("i386", 0x2D, 0x7F);
    EXPECT_NE(prot.find("ljmp   $0x8,$0x807f"), std::string::npos) << prot;
    EXPECT_NE(prot.find("movl   $0x2,0x8d20"), std::string::npos) << prot;
    EXPECT_NE(prot.find("mov    0x8d38,%eax"), std::string::npos) << prot;  // the wake root
    EXPECT_NE(prot.find("wrmsr"), std::string::npos) << prot;
    std::string lng = dis("x86-64", 0x7F, 0xB6);
    EXPECT_NE(lng.find("push   $0x80b6"), std::string::npos) << lng;
    EXPECT_NE(lng.find("lretq"), std::string::npos) << lng;
    EXPECT_NE(lng.find("lgdt   0x60(%rdi)"), std::string::npos) << lng;
    EXPECT_NE(lng.find("lidt   0x70(%rdi)"), std::string::npos) << lng;
    std::string tail = dis("x86-64", 0xB6, 0x214);
    EXPECT_NE(tail.find("ltr"), std::string::npos) << tail;
    EXPECT_NE(tail.find("xsetbv"), std::string::npos) << tail;
    // Every call inside the copy goes to s3_wrmsr_abs, relatively, and
    // nothing in it is relocated to an absolute address.
    char cmd[512];
    std::snprintf(cmd, sizeof cmd, "objdump -dr -j .text.s3wake --start-address=0 --stop-address=0x246 %s",
                  VESK_S3WAKE_OBJ);
    std::string rel = run(cmd);
    size_t calls = 0;
    for (size_t p = rel.find("R_X86_64_PLT32\ts3_wrmsr_abs-0x4"); p != std::string::npos;
         p = rel.find("R_X86_64_PLT32\ts3_wrmsr_abs-0x4", p + 1))
        ++calls;
    EXPECT_EQ(calls, 8u) << rel;
    EXPECT_EQ(rel.find("R_X86_64_32"), std::string::npos) << rel;
    EXPECT_EQ(rel.find("R_X86_64_64"), std::string::npos) << rel;
}

TEST(S3Wake, DescriptorTableAndPointer) {
    std::string hex = run(std::string("objdump -s -j .text.s3wake --start-address=0x220 --stop-address=0x246 ") +
                          VESK_S3WAKE_OBJ);
    EXPECT_NE(hex.find(" 0220 00000000 00000000 ffff0000 009aaf00"), std::string::npos) << hex;
    EXPECT_NE(hex.find(" 0230 ffff0000 0092cf00 ffff0000 009acf00"), std::string::npos) << hex;
    EXPECT_NE(hex.find(" 0240 1f002082 0000"), std::string::npos) << hex;
}

}  // namespace
