// The decoder of intercepted instructions against GNU objdump on generated
// byte strings of every form it knows, with prefixes, in the three machine
// modes; then its limits by example.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/hv/hv_walk.hpp"

namespace {

constexpr u64 CODE = 0x10000;

// Guest memory with an identity-mapped start under four-level paging (tables
// at 0x1000-0x3FFF) and two-level paging (cr3 0x4000), the code at CODE.
struct Guest {
    std::vector<u8> m = std::vector<u8>(0x40000, 0);
    // PML4 entry 0 at 0x1000 points to 0x2000, whose entry points to 0x3000; there 0x83 sets the
    // page-size bit, so 0 to 0x1FFFFF maps to itself as one 2 MiB page, which covers all 0x40000
    // bytes.
    Guest() {
        put64(0x1000, 0x2003);
        put64(0x2000, 0x3003);
        put64(0x3000, 0x83);
        u32 big = 0x83;  // two-level paging at cr3 0x4000: a 4 MiB page at 0
        std::memcpy(&m[0x4000], &big, 4);
    }
    void put64(u64 off, u64 v) { std::memcpy(&m[off], &v, 8); }
    // The host address of the buffer serves as the base that gwalk::decode reads guest physical
    // memory from.
    u64 mem() const { return reinterpret_cast<u64>(m.data()); }
    struct Rec {
        u64 n, kind, len, reg, cr, rex;
    };
    Rec decode(u64 mode, u64 addr, u64 cr3 = 0x1000) const {
        // The record is filled with 9, so a field that decode leaves unwritten shows up as 9 and
        // cannot pass a check for zero by chance.
        u64 r[5] = {9, 9, 9, 9, 9};
        u64 rec = reinterpret_cast<u64>(r);
        u64 n = gwalk::decode(mem(), m.size(), cr3, mode, addr, rec);
        return {n, gwalk::ins_kind(rec), gwalk::ins_len(rec), gwalk::ins_reg(rec), gwalk::ins_cr(rec), gwalk::ins_rex(rec)};
    }
};

// Kinds used below: 1 moves to a control register, 2 moves from one, 3 wrmsr, 4 rdmsr, 5 cpuid, 6
// hlt, 7 in, 8 out, 0 anything else.
struct Insn {
    std::vector<u8> bytes;
    u64 kind, reg, cr;
};

// Eleven legacy prefixes, matching the rng() % 11 that picks among them.
const u8 LEGACY[] = {0x66, 0x67, 0xF0, 0xF2, 0xF3, 0x2E, 0x36, 0x3E, 0x26, 0x64, 0x65};

// One instruction of a random known form behind up to five prefixes; a REX
// byte only right before the opcode, where the processor honours it, and no
// LOCK before a control-register move (AMD reads that as CR8).
Insn generate(std::mt19937_64& rng, bool longmode) {
    Insn in{};
    // Forms 0-1 are control-register moves, 2-5 are two- or one-byte fixed opcodes, 6-9 are in/out
    // through dx, 10-14 are in/out with an imm8 (form 14 repeats 0xE6).
    u64 form = rng() % 15;
    u64 nprefix = rng() % 6;
    bool rex = longmode && nprefix > 0 && rng() % 2;
    bool crmove = form <= 1;
    // When a REX byte is present it takes the last prefix slot, so nprefix 3 gives two legacy
    // prefixes and then the REX byte.
    for (u64 i = 0; i + (rex ? 1 : 0) < nprefix; ++i) {
        u8 p = LEGACY[rng() % 11];
        if (crmove && p == 0xF0) p = 0x2E;
        in.bytes.push_back(p);
    }
    // The REX value is drawn even when unused, so a given seed always draws the same number of
    // values per instruction up to this point.
    u8 rexb = static_cast<u8>(0x40 | (rng() % 16));
    if (rex) in.bytes.push_back(rexb);
    // Mod 11 forces a register operand; the decoder refuses memory forms.
    u8 modrm = static_cast<u8>(0xC0 | (rng() % 64));
    switch (form) {
        case 0:
        case 1:
            in.bytes.insert(in.bytes.end(), {0x0F, static_cast<u8>(form == 0 ? 0x22 : 0x20), modrm});
            in.kind = form == 0 ? 1 : 2;
            // REX.R (bit 2) extends the ModRM reg field and REX.B (bit 0) extends rm, so REX 0x45
            // with ModRM 0xD9 gives cr 3+8=11 and reg 1+8=9.
            in.cr = ((modrm >> 3) & 7) + ((rex && (rexb & 4)) ? 8 : 0);
            in.reg = (modrm & 7) + ((rex && (rexb & 1)) ? 8 : 0);
            break;
        case 2: in.bytes.insert(in.bytes.end(), {0x0F, 0x30}); in.kind = 3; break;
        case 3: in.bytes.insert(in.bytes.end(), {0x0F, 0x32}); in.kind = 4; break;
        case 4: in.bytes.insert(in.bytes.end(), {0x0F, 0xA2}); in.kind = 5; break;
        case 5: in.bytes.push_back(0xF4); in.kind = 6; break;
        case 6: case 7: in.bytes.push_back(static_cast<u8>(0xEC + form - 6)); in.kind = 7; break;
        case 8: case 9: in.bytes.push_back(static_cast<u8>(0xEE + form - 8)); in.kind = 8; break;
        case 10: case 11:
            in.bytes.insert(in.bytes.end(), {static_cast<u8>(0xE4 + form - 10), static_cast<u8>(rng())});
            in.kind = 7;
            break;
        default:
            in.bytes.insert(in.bytes.end(), {static_cast<u8>(0xE6 + (form - 12) % 2), static_cast<u8>(rng())});
            in.kind = 8;
            break;
    }
    return in;
}

struct Line {
    u64 addr, len;
    std::string text;
};

std::vector<Line> objdump(const std::vector<u8>& code, const std::string& machine) {
    // The last three characters of the machine name ("086", "386", "-64") keep the three tests'
    // temporary files apart.
    std::string path = testing::TempDir() + "vesk_decode_" + machine.substr(machine.size() - 3) + ".bin";
    {
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(code.data()), static_cast<std::streamsize>(code.size()));
    }
    // A 16-byte instruction width keeps every instruction on one output line, because each line is
    // counted as exactly one instruction.
    std::string cmd = "objdump -D -b binary -m " + machine + " --insn-width=16 " + path;
    std::vector<Line> out;
    FILE* p = popen(cmd.c_str(), "r");
    // With no objdump the result is empty, and the size assertion in compare_with_objdump then
    // fails with its hint.
    if (!p) return out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) {
        std::string s(buf);
        // Only disassembly lines contain "addr:\t"; headers and blank lines are skipped, and the
        // hex bytes between the two tabs give the length.
        auto t1 = s.find(":\t");
        if (t1 == std::string::npos) continue;
        auto t2 = s.find('\t', t1 + 2);
        if (t2 == std::string::npos) continue;
        Line l{};
        l.addr = std::stoull(s.substr(0, t1), nullptr, 16);
        std::istringstream hex(s.substr(t1 + 2, t2 - t1 - 2));
        std::string b;
        while (hex >> b) ++l.len;
        l.text = s.substr(t2 + 1);
        out.push_back(l);
    }
    pclose(p);
    return out;
}

u64 gpr_number(std::string r) {
    static const std::map<std::string, u64> names = {
        {"rax", 0}, {"rcx", 1}, {"rdx", 2}, {"rbx", 3}, {"rsp", 4}, {"rbp", 5}, {"rsi", 6}, {"rdi", 7},
        {"eax", 0}, {"ecx", 1}, {"edx", 2}, {"ebx", 3}, {"esp", 4}, {"ebp", 5}, {"esi", 6}, {"edi", 7}};
    // Names like r8 or r12d are numbered by their digits, since stoull stops at the first letter;
    // any unknown name gives 99, which matches no decoded register.
    if (r.size() >= 2 && r[0] == 'r' && isdigit(static_cast<unsigned char>(r[1]))) return std::stoull(r.substr(1));
    auto it = names.find(r);
    return it == names.end() ? 99 : it->second;
}

// Kind, register and control register as objdump names them.
Insn classify(const std::string& text) {
    std::istringstream in(text);
    std::string tok, mnem, ops;
    // Tokens such as prefix names are skipped until a mnemonic the decoder knows appears; the next
    // token holds the operands.
    while (in >> tok) {
        if (tok == "mov" || tok == "wrmsr" || tok == "rdmsr" || tok == "cpuid" || tok == "hlt" || tok == "in" ||
            tok == "out") {
            mnem = tok;
            in >> ops;
            break;
        }
    }
    Insn r{};
    static const std::map<std::string, u64> kinds = {{"wrmsr", 3}, {"rdmsr", 4}, {"cpuid", 5},
                                                     {"hlt", 6},   {"in", 7},    {"out", 8}};
    if (kinds.count(mnem)) r.kind = kinds.at(mnem);
    if (mnem != "mov") return r;
    auto comma = ops.find(',');
    if (comma == std::string::npos) return r;
    // AT&T order is source then destination: "%rax,%cr3" gives a="rax" and b="cr3", dropping the
    // '%' and ",%" characters.
    std::string a = ops.substr(1, comma - 1), b = ops.substr(comma + 2);
    bool to_cr = b.rfind("cr", 0) == 0;
    std::string cr = to_cr ? b : a, g = to_cr ? a : b;
    // A mov with no control register on either side stays kind 0.
    if (cr.rfind("cr", 0) != 0) return r;
    r.kind = to_cr ? 1 : 2;
    r.cr = std::stoull(cr.substr(2));
    r.reg = gpr_number(g);
    return r;
}

void compare_with_objdump(const std::string& machine, u64 mode, u64 seed) {
    std::mt19937_64 rng(seed);
    Guest g;
    std::vector<Insn> insns;
    std::vector<u8> code;
    // At least 0x6000 bytes are generated; placed at CODE they stay well inside the mapped 0x40000
    // bytes.
    while (code.size() < 0x6000) {
        Insn in = generate(rng, mode == 3);
        code.insert(code.end(), in.bytes.begin(), in.bytes.end());
        insns.push_back(in);
    }
    std::memcpy(&g.m[CODE], code.data(), code.size());
    std::vector<Line> lines = objdump(code, machine);
    ASSERT_EQ(lines.size(), insns.size()) << "objdump from binutils is needed, or lengths disagree";
    u64 off = 0, i = 0;
    for (const Insn& in : insns) {
        const Line& l = lines[i++];
        std::string what = machine + " at " + std::to_string(off) + ": " + l.text;
        ASSERT_EQ(l.addr, off) << what;
        ASSERT_EQ(l.len, in.bytes.size()) << what;
        Insn od = classify(l.text);
        // Long mode walks the four-level tables at 0x1000; the two other modes get the two-level
        // directory at 0x4000.
        Guest::Rec r = g.decode(mode, CODE + off, mode == 3 ? 0x1000 : 0x4000);
        ASSERT_EQ(r.n, l.len) << what;
        ASSERT_EQ(r.len, l.len) << what;
        ASSERT_EQ(r.kind, od.kind) << what;
        // Register and control-register numbers only mean something for the two move kinds.
        if (od.kind <= 2) {
            ASSERT_EQ(r.cr, od.cr) << what;
            ASSERT_EQ(r.reg, od.reg) << what;
        }
        off += in.bytes.size();
    }
}

// Fixed seeds make each byte stream, and so any failure, repeat from run to run.
TEST(GuestDecode, AgreesWithObjdumpIn8086) { compare_with_objdump("i8086", 0, 86); }
TEST(GuestDecode, AgreesWithObjdumpIn386) { compare_with_objdump("i386", 1, 386); }
TEST(GuestDecode, AgreesWithObjdumpInX8664) { compare_with_objdump("i386:x86-64", 3, 64); }

TEST(GuestDecode, RexMoveToControlRegister) {
    Guest g;
    // REX 0x49 sets W and B, so rm 0 becomes register 8.
    const u8 b[] = {0x49, 0x0F, 0x22, 0xC0};
    std::memcpy(&g.m[CODE], b, 4);
    Guest::Rec r = g.decode(3, CODE);
    EXPECT_EQ(r.n, 4u);
    EXPECT_EQ(r.kind, 1u);
    EXPECT_EQ(r.reg, 8u);
    EXPECT_EQ(r.cr, 0u);
    EXPECT_EQ(r.rex, 0x49u);
    EXPECT_EQ(r.len, 4u);
    // Outside long mode 0x49 is an opcode of its own.
    r = g.decode(1, CODE, 0x4000);
    EXPECT_EQ(r.n, 0u);
    EXPECT_EQ(r.kind, 0u);
    EXPECT_EQ(r.len, 0u);
    // 44 0F 20 E1: REX.R, from cr12 into rcx; a later REX replaces an earlier one.
    const u8 c[] = {0x48, 0x44, 0x0F, 0x20, 0xE1};
    std::memcpy(&g.m[CODE], c, 5);
    r = g.decode(3, CODE);
    EXPECT_EQ(r.kind, 2u);
    EXPECT_EQ(r.cr, 12u);
    EXPECT_EQ(r.reg, 1u);
    EXPECT_EQ(r.rex, 0x44u);
    EXPECT_EQ(r.n, 5u);
}

TEST(GuestDecode, PrefixLimitAndUnknownForms) {
    Guest g;
    struct {
        std::vector<u8> bytes;
        u64 mode, n, kind, rex;
    } cases[] = {
        {{0x66, 0x2E, 0x3E, 0x26, 0x64, 0xF4}, 3, 6, 6, 0},
        {{0x66, 0x2E, 0x3E, 0x26, 0x64, 0x65, 0xF4}, 3, 0, 0, 0},
        {{0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0xF4}, 3, 0, 0, 0},
        {{0x48, 0x66, 0xF4}, 3, 3, 6, 0x48},  // a legacy prefix after REX leaves it
        {{0x0F, 0x22, 0x00}, 3, 0, 0, 0},     // memory operand
        {{0x0F, 0x20, 0x80}, 1, 0, 0, 0},
        {{0x0F, 0x31}, 3, 0, 0, 0},           // rdtsc
        {{0x41, 0x90}, 3, 0, 0, 0x41},        // the rex stays in the record
        {{0xCC}, 0, 0, 0, 0},
        {{0xE5, 0x60}, 1, 2, 7, 0},
        {{0x66, 0xEF}, 0, 2, 8, 0},
    };
    for (auto& c : cases) {
        // Clearing first keeps trailing bytes of an earlier, longer case from completing a shorter
        // one.
        std::memset(&g.m[CODE], 0, 16);
        std::memcpy(&g.m[CODE], c.bytes.data(), c.bytes.size());
        Guest::Rec r = g.decode(c.mode, CODE, c.mode == 3 ? 0x1000 : 0x4000);
        EXPECT_EQ(r.n, c.n) << c.bytes.size();
        EXPECT_EQ(r.len, c.n);
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(r.rex, c.rex);
    }
}

TEST(GuestDecode, BytesAcrossPagesAndBeyondMemory) {
    Guest g;
    // Two-level paging: virtual page 0x400000 maps 0x20000, 0x401000 is absent,
    // 0x402000 maps 0x21000; an instruction crosses into each.
    u32 pde = 0x5001, pte0 = 0x20001, pte2 = 0x21001;
    // Directory entry 1 covers 0x400000-0x7FFFFF through the table at 0x5000; table entry 1 stays
    // zero, so 0x401000 is unmapped.
    std::memcpy(&g.m[0x4000 + 4], &pde, 4);
    std::memcpy(&g.m[0x5000], &pte0, 4);
    std::memcpy(&g.m[0x5000 + 8], &pte2, 4);
    g.m[0x20FFF] = 0x0F;
    EXPECT_EQ(g.decode(1, 0x400FFF, 0x4000).n, 0u);  // second byte unmapped
    g.m[0x21FFE] = 0x0F;
    g.m[0x21FFF] = 0x22;
    // Table entry 3 maps 0x403000 back onto 0x20000, so the third byte of the instruction at
    // 0x402FFE is read from there.
    u32 pte3 = 0x20001;
    std::memcpy(&g.m[0x5000 + 12], &pte3, 4);
    // ModRM 0xD8 is 11 011 000, which gives cr3 as the target and register 0 as the source.
    g.m[0x20000] = 0xD8;
    Guest::Rec r = g.decode(1, 0x402FFE, 0x4000);
    EXPECT_EQ(r.n, 3u);
    EXPECT_EQ(r.kind, 1u);
    EXPECT_EQ(r.cr, 3u);
    EXPECT_EQ(r.reg, 0u);
    // Flat: the last byte of memory is readable, one beyond is not.
    u64 last = g.m.size() - 1;
    g.m[last] = 0xF4;
    EXPECT_EQ(g.decode(0, last, 0).n, 1u);
    // A two-byte opcode starting on the last byte needs a byte beyond memory, so decoding yields
    // 0.
    g.m[last] = 0x0F;
    EXPECT_EQ(g.decode(0, last, 0).n, 0u);
    EXPECT_EQ(g.decode(0, g.m.size(), 0).n, 0u);
    // The linear address wraps instead of overflowing.
    EXPECT_EQ(g.decode(3, ~u64{0}, 0x1000).n, 0u);
}

}  // namespace
