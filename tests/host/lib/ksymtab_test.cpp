/*
 * Tests symbol and line lookup over tables built by osym_table::make. A fixture installs a byte
 * buffer as the table, and say() captures what the address printers send to the fake COM1. The
 * fixture keeps the buffer in a member while it is installed, and TearDown installs an empty table
 * so each test starts without one. The cases cover lookup edges, duplicate start addresses, line
 * runs, output formats, and headers whose magic, counts or offsets are damaged or cut short.
 */
#include "kernel/lib/ksymtab.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/serial.hpp"
#include "tests/host/lib/osym_table.hpp"
#include "tests/host/fake/fake_machine.hpp"

namespace {
using osym_table::Line;
using osym_table::make;
using osym_table::Sym;

// Four symbols lie between text start 0x100030 and text end 0x100300. Each line entry packs a file
// index above bit 20 with a line number below it. The entry at 0x100180 with packed value 0 marks
// where line lookup stops finding a line.
std::vector<u8> sample() {
    return make({{0x100030, "_boot"}, {0x100100, "mem.kalloc"}, {0x100200, "fat.f_lookup.inner"},
                 {0x100300, "__user_end"}},
                {{0x100100, (0u << 20) | 12}, {0x100110, (0u << 20) | 14}, {0x100180, 0},
                 {0x100200, (1u << 20) | 7}},
                {"mem.cpp", "fat.cpp"}, 0x100030, 0x100300);
}

class Ksymtab : public ::testing::Test {
protected:
    std::vector<u8> t;
    void use(std::vector<u8> v) {
        // ksymtab is handed only the address, so the vector moves into the member, where its
        // buffer stays alive while installed.
        t = std::move(v);
        ksymtab::use_table(reinterpret_cast<u64>(t.data()), t.size());
    }
    std::string say(u64 addr, bool shrt = false) {
        // Resetting the fake machine and serial state first leaves only this call's output in
        // COM1.
        fake::reset();
        serial::state_reset();
        if (shrt) ksymtab::say_addr_short(addr);
        else ksymtab::say_addr(addr);
        return fake::m().com1.sent;
    }
    // Uninstalls the table so the next test starts with none.
    void TearDown() override { ksymtab::use_table(0, 0); }
};

std::string str(u64 addr) { return addr ? std::string(reinterpret_cast<const char*>(addr)) : "<none>"; }
}  // namespace

TEST_F(Ksymtab, NoLinkedTableMeansPlainHex) {
    EXPECT_FALSE(ksymtab::have());
    EXPECT_EQ(ksymtab::n_sym(), 0u);
    // resolve returns the symbol count when nothing matches: 0 here with no table, 4 with the
    // sample.
    EXPECT_EQ(ksymtab::resolve(0x100100), 0u);
    EXPECT_EQ(say(0x100100), "0x100100");
}

TEST_F(Ksymtab, ResolveFirstLastBetweenAndPastEnd) {
    use(sample());
    ASSERT_TRUE(ksymtab::have());
    EXPECT_EQ(ksymtab::n_sym(), 4u);
    EXPECT_EQ(ksymtab::n_line(), 4u);
    EXPECT_EQ(ksymtab::resolve(0x100030), 0u);
    EXPECT_EQ(ksymtab::resolve(0x100000), 4u);  // below text start
    EXPECT_EQ(ksymtab::resolve(0x10002F), 4u);
    EXPECT_EQ(ksymtab::resolve(0x1001FF), 1u);  // gap after a function: the one before
    EXPECT_EQ(ksymtab::resolve(0x100200), 2u);
    EXPECT_EQ(ksymtab::resolve(0x100300), 3u);
    // Addresses up to text end + 0x10000 still resolve to the last symbol; one byte more does not.
    EXPECT_EQ(ksymtab::resolve(0x100300 + 0x10000), 3u);
    EXPECT_EQ(ksymtab::resolve(0x100300 + 0x10001), 4u);
    EXPECT_EQ(ksymtab::sym_addr(2), 0x100200u);
    EXPECT_EQ(str(ksymtab::sym_name(2)), "fat.f_lookup.inner");
    // Index 4 is past the last symbol, so both lookups give 0.
    EXPECT_EQ(ksymtab::sym_addr(4), 0u);
    EXPECT_EQ(ksymtab::sym_name(4), 0u);
}

TEST_F(Ksymtab, SameStartHighestIndexWins) {
    use(make({{0x1000, "a.one"}, {0x1000, "a.two"}, {0x1010, "a.three"}}, {}, {}, 0x1000, 0x1010));
    // Both a.one and a.two start at 0x1000, and 0x1004 resolves to index 1, the later of the two.
    EXPECT_EQ(ksymtab::resolve(0x1004), 1u);
}

TEST_F(Ksymtab, LineLookup) {
    use(sample());
    EXPECT_EQ(ksymtab::line_of(0x1000FF), 0u);
    // line_of returns the packed entry, which for file 0 equals the line number. For 0x900000 the
    // last entry applies and p is (1 << 20) | 7, which line_file and line_nr split apart.
    EXPECT_EQ(ksymtab::line_of(0x100100), 12u);
    EXPECT_EQ(ksymtab::line_of(0x10010F), 12u);
    EXPECT_EQ(ksymtab::line_of(0x100110), 14u);
    EXPECT_EQ(ksymtab::line_of(0x100190), 0u);  // the sequence ended
    u64 p = ksymtab::line_of(0x900000);          // no upper bound
    EXPECT_EQ(ksymtab::line_file(p), 1u);
    EXPECT_EQ(ksymtab::line_nr(p), 7u);
    EXPECT_EQ(str(ksymtab::file_name(0)), "mem.cpp");
    EXPECT_EQ(str(ksymtab::file_name(1)), "fat.cpp");
    EXPECT_EQ(ksymtab::file_name(2), 0u);
}

TEST_F(Ksymtab, SayAddr) {
    use(sample());
    // The full form adds "(file:line)" after "name+offset"; the short form stops after the offset.
    EXPECT_EQ(say(0x100114), "mem.kalloc+0x14 (mem.cpp:14)");
    EXPECT_EQ(say(0x100114, true), "mem.kalloc+0x14");
    EXPECT_EQ(say(0x100210), "fat.f_lookup.inner+0x10 (fat.cpp:7)");
    // 0x100040 is past _boot's start but before the first line entry, so no line part is printed.
    EXPECT_EQ(say(0x100040), "_boot+0x10");          // before the first line entry
    EXPECT_EQ(say(0x100190), "mem.kalloc+0x90");     // no line known there
    EXPECT_EQ(say(0x12345678), "0x12345678");
    EXPECT_EQ(say(0x1000), "0x1000");
}

TEST_F(Ksymtab, DamagedMagicMeansPlainHex) {
    std::vector<u8> v = sample();
    // Byte 4 lies inside the 8-byte magic at the start, so the whole table is refused.
    v[4] = '2';
    use(v);
    EXPECT_FALSE(ksymtab::have());
    EXPECT_EQ(ksymtab::n_sym(), 0u);
    EXPECT_EQ(ksymtab::n_line(), 0u);
    EXPECT_EQ(ksymtab::file_name(0), 0u);
    EXPECT_EQ(say(0x100114), "0x100114");
}

TEST_F(Ksymtab, DamagedCountsAndOffsetsStayInside) {
    auto set = [](std::vector<u8>& v, u64 off, u64 val) {
        for (int i = 0; i < 8; ++i) v[off + i] = static_cast<u8>((val >> (8 * i)) & 0xFF);
    };
    std::vector<u8> v = sample();
    set(v, ksymtab::H_NSYM, ~0ull);
    set(v, ksymtab::H_NLINE, 1ull << 40);
    // With counts this large, every lookup finds no symbol or line and printing falls back to hex.
    use(v);
    EXPECT_EQ(ksymtab::n_sym(), 0u);
    EXPECT_EQ(ksymtab::n_line(), 0u);
    EXPECT_EQ(say(0x100114), "0x100114");

    v = sample();
    set(v, ksymtab::H_NAME_POOL, ~0ull - 3);
    set(v, ksymtab::H_NFILE, 1ull << 62);
    set(v, ksymtab::H_TEXT_END, ~0ull);
    use(v);
    EXPECT_EQ(ksymtab::sym_name(1), 0u);
    EXPECT_EQ(ksymtab::file_name(0), 0u);
    EXPECT_EQ(say(0x100114), "0x100114");
    EXPECT_EQ(ksymtab::resolve(~0ull), 3u);

    v = sample();
    set(v, ksymtab::H_FILE_POOL, v.size() - 2);  // the name runs off the end
    v.back() = 'x';
    use(v);
    EXPECT_EQ(say(0x100114), "mem.kalloc+0x14 (x:14)");

    // make places the symbol addresses at 0x60, after the header, so 0x40 bytes cannot hold a
    // whole header.
    use(std::vector<u8>(v.begin(), v.begin() + 0x40));  // cut header
    EXPECT_FALSE(ksymtab::have());
    EXPECT_EQ(say(0x100114), "0x100114");
}
