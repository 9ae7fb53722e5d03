// The interpreter's opcodes on AML that iasl compiled from
// tests/host/acpi/asl/*.asl: integer arithmetic and widths, conversions,
// strings and buffers, control flow, arguments and locals, references and
// Index, field creation, Notify, the synchronisation opcodes, field access
// with the update rules, the limits (errors 3, 6, 7, 8, 10, 11) and the
// heap roll-back after calls.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/acpi/aml.hpp"
#include "kernel/acpi/amlev.hpp"
#include "kernel/lib/kstate.hpp"
#include "tests/host/acpi/firmware.hpp"

namespace {

using amlobj::Value;
constexpr u64 ONES = ~0ull;
// DSDT sits inside the 128 MiB of fw::Memory. RAM is the area the field methods read and write,
// checked through mem.
constexpr u64 DSDT = 0x7000000, RAM = 0x200000;

std::vector<u8> compiled(const std::string& name) {
    std::ifstream f(std::string(VESK_ASL_DIR) + "/" + name + ".aml", std::ios::binary);
    // A missing file gives an empty vector, which the Asl constructor catches by requiring more
    // than the 36-byte table header.
    return {std::istreambuf_iterator<char>(f), {}};
}

struct Asl {
    fw::Memory mem;
    fw::Aml aml;
    explicit Asl(const char* name = "ops") {
        std::vector<u8> t = compiled(name);
        EXPECT_GT(t.size(), 36u) << name;
        // The table goes in first, then firmware builds the RSDP, the RSDT and a FADT that names
        // it.
        mem.put(DSDT, t);
        mem.firmware(DSDT, {});
        // The array zero-fills past its listed bytes. The nonzero presets show which bits the
        // field writes keep, as byte 8 going from 0x3F to 0x7F does.
        const u8 ram[16] = {0xF0, 0x00, 0xFF, 0, 0, 0, 0, 0, 0x3F, 0xFE};
        for (u64 i = 0; i < 16; ++i) mem.put8(RAM + i, ram[i]);
        kstate::set(kd(), layout::MEM_MAPPED_GIB, 1);
        aml::load_all(kd());
        EXPECT_EQ(amlns::err(kd()), 0u);
    }
    u64 kd() const { return aml.kd(); }
    // Names get the root prefix, and fw::Aml::call returns a default Value when the node is
    // absent.
    Value call(const std::string& m, std::vector<Value> args = {}) const { return aml.call("\\" + m, args); }
    u64 err() const { return amlns::err(kd()); }
    // Buffers and strings carry their address in v1 and their length in v2.
    std::vector<u8> bytes(const Value& v) const {
        return std::vector<u8>(reinterpret_cast<const u8*>(v.v1), reinterpret_cast<const u8*>(v.v1) + v.v2);
    }
};

Value I(u64 n) { return amlobj::integer(n); }

TEST(AmlAsl, IntegerResults) {
    // SHL1 and SHR1 give 0 for a count of 64, while 63 gives a single end bit, so counts past the
    // width empty the value. FSL1 and FSR1 give bit positions counted from 1, and 0 when no bit is
    // set: 1 << 63 gives 64 and 6 gives 2.
    struct Case {
        const char* method;
        std::vector<Value> args;
        u64 want;
    } cases[] = {
        {"ADD1", {}, 0}, {"SUB1", {}, ONES}, {"MUL1", {}, 0x80000000Full},
        {"SHL1", {I(64)}, 0}, {"SHL1", {I(63)}, 1ull << 63}, {"SHR1", {I(64)}, 0}, {"SHR1", {I(63)}, 1},
        {"NAN1", {}, ~3ull}, {"XOR1", {}, 0x33}, {"MOD1", {}, 2},
        {"FSL1", {I(1)}, 1}, {"FSL1", {I(1ull << 63)}, 64}, {"FSL1", {I(0)}, 0},
        {"FSR1", {I(1ull << 63)}, 64}, {"FSR1", {I(6)}, 2}, {"FSR1", {I(0)}, 0},
        {"INC1", {}, 0}, {"DEC1", {}, ONES}, {"LAN1", {}, 0},
        {"CAL7", {}, 1 + 2 + 3 + 4 + 5 + 6 + 700}, {"LOC8", {}, 36}, {"WHL1", {}, 30}, {"RET1", {}, 5},
        {"IFE1", {I(1)}, 0}, {"IFE1", {I(0)}, 1},
        {"REV1", {}, 2}, {"CND1", {}, 0}, {"CND2", {}, ONES}, {"OBT1", {}, 6}, {"OBT2", {}, 1}, {"MTX1", {}, 0},
        {"STE1", {}, 0}, {"STE2", {}, ONES}, {"STL1", {}, ONES}, {"STL2", {}, ONES}, {"BFE1", {}, 0},
        {"LNE1", {}, ONES}, {"LGE1", {}, 0},
        {"TOI1", {}, 0x030201}, {"TOI2", {}, 0x0807060504030201ull},
        {"BFS1", {}, 8}, {"BFS2", {}, 4}, {"PKS1", {}, 4}, {"STS1", {}, 5},
        {"REF1", {}, 1}, {"CRF2", {}, 0x20}, {"CRF3", {}, 0},
    };
    Asl a;
    for (const Case& c : cases) {
        Value v = a.call(c.method, c.args);
        EXPECT_EQ(a.err(), 0u) << c.method;
        EXPECT_EQ(v.type, amlobj::T_INT) << c.method;
        EXPECT_EQ(v.v1, c.want) << c.method;
        // Cleared after each case, since a latched code would otherwise stay and show under the
        // next method.
        amlns::err_set(a.kd(), 0);
    }
    // LAnd evaluated its second operand although the first was false.
    EXPECT_EQ(a.call("CNT2").v1, 1u);
}

TEST(AmlAsl, StringsAndConversions) {
    Asl a;
    // TOH1 gives uppercase hex without leading zeros, and TOD1 gives the full 20-digit decimal of
    // all ones. TOB1 gives the 8 little-endian bytes of 0x0102.
    EXPECT_EQ(fw::text(a.call("TOH1", {I(0)})), "0");
    EXPECT_EQ(fw::text(a.call("TOH1", {I(0xAB)})), "AB");
    EXPECT_EQ(fw::text(a.call("TOD1", {I(ONES)})), "18446744073709551615");
    EXPECT_EQ(a.bytes(a.call("TOB1")), (std::vector<u8>{2, 1, 0, 0, 0, 0, 0, 0}));
    // A write through Index into a string read from a literal: the string
    // (stored values share their bytes) changes, the table does not.
    EXPECT_EQ(fw::text(a.call("STRW")), "Abc");
    EXPECT_EQ(fw::text(a.call("STR1")), "Abc");
    // The node's a field points at the literal in the table: the 0x0D prefix byte, a lowercase abc
    // and its terminator.
    const u8* lit = reinterpret_cast<const u8*>(amlns::node(a.kd(), a.aml.node("\\STR1")).a);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(lit), 5), std::string("\x0D" "abc", 4) + '\0');
    EXPECT_EQ(a.err(), 0u);
}

TEST(AmlAsl, IndexAndFieldsChangeTheNamedObjects) {
    Asl a;
    EXPECT_EQ(a.call("IDX1").v1, 9u);
    Value pkg = a.call("PKG1");
    ASSERT_EQ(pkg.type, amlobj::T_PKG);
    // Element 1 holds 9 after IDX1 ran, and element 2 remains uninitialised.
    EXPECT_EQ(amlobj::pkg_at(pkg, 1)->v1, 9u);
    EXPECT_EQ(amlobj::pkg_at(pkg, 2)->type, amlobj::T_NONE);
    EXPECT_EQ(a.bytes(a.call("IDX2")), (std::vector<u8>{1, 2, 0x33, 4}));
    EXPECT_EQ(a.bytes(a.call("CRF1")), (std::vector<u8>{0x44, 0x33, 0x22, 0x11}));
    // BUF1 returns the same bytes as CRF1, 0x11223344 in little-endian order, once CRF1 has run.
    EXPECT_EQ(a.bytes(a.call("BUF1")), (std::vector<u8>{0x44, 0x33, 0x22, 0x11}));
    EXPECT_EQ(a.bytes(a.call("CRF4")), (std::vector<u8>{0xFF, 0xFD}));
    Value div = a.call("DIV1");
    ASSERT_EQ(div.type, amlobj::T_PKG);
    EXPECT_EQ(amlobj::pkg_at(div, 0)->v1, 1u);  // remainder
    EXPECT_EQ(amlobj::pkg_at(div, 1)->v1, 3u);  // quotient
    EXPECT_EQ(a.err(), 0u);
}

TEST(AmlAsl, FieldWritesKeepTheUpdateRule) {
    Asl a;
    a.call("FLDW");
    EXPECT_EQ(a.err(), 0u);
    const u8 want[10] = {0xF5, 0xF5, 0x05, 0, 0x44, 0x33, 0x22, 0x11, 0x7F, 0xFF};
    // Checked byte by byte with the offset streamed, so a failure names the byte whose update rule
    // broke.
    for (u64 i = 0; i < 10; ++i) EXPECT_EQ(*a.mem.at(RAM + i), want[i]) << i;
    Value r = a.call("FLDR");
    ASSERT_EQ(r.type, amlobj::T_PKG);
    EXPECT_EQ(amlobj::pkg_at(r, 0)->v1, 5u);
    EXPECT_EQ(amlobj::pkg_at(r, 1)->v1, 0x11223344u);
    EXPECT_EQ(amlobj::pkg_at(r, 2)->v1, 5u);
}

TEST(AmlAsl, NotifyIsQueued) {
    Asl a;
    // Cleared so the queue holds only NTF1's two notifications, kept in the order they were made.
    amlev::not_clear(a.kd());
    a.call("NTF1");
    EXPECT_EQ(a.err(), 0u);
    ASSERT_EQ(amlev::not_count(a.kd()), 2u);
    EXPECT_EQ(amlev::not_node(a.kd(), 0), a.aml.node("\\DEV0"));
    EXPECT_EQ(amlev::not_code(a.kd(), 0), 0x80u);
    EXPECT_EQ(amlev::not_node(a.kd(), 1), a.aml.node("\\DEV1"));
    EXPECT_EQ(amlev::not_code(a.kd(), 1), 2u);
}

TEST(AmlAsl, FailuresLatchTheirCode) {
    struct Case {
        const char* method;
        std::vector<Value> args;
        u64 budget, code;
    } cases[] = {
        {"DIV0", {I(0)}, aml::BUDGET, amlns::E_DIV},   {"IDX3", {}, aml::BUDGET, amlns::E_TYPE},
        {"FLDX", {}, aml::BUDGET, amlns::E_FIELD},     {"HEAP", {}, aml::BUDGET, amlns::E_HEAP},
        {"LOOP", {}, 20000, amlns::E_STEPS},           {"DEEP", {}, 200000, amlns::E_LIMIT},
    };
    // Each case gets a fresh Asl, since a latched code would hide the next one. LOOP gets a small
    // budget so the step limit is hit soon, and DEEP a large one so the depth limit comes first.
    for (const Case& c : cases) {
        Asl a;
        u64 n = a.aml.node(std::string("\\") + c.method);
        ASSERT_NE(n, amlns::NONE) << c.method;
        amlev::budget_set(a.kd(), c.budget);
        // Seven argument slots, as AML methods take at most seven arguments.
        Value args[7] = {}, out{};
        for (u64 i = 0; i < c.args.size(); ++i) args[i] = c.args[i];
        amlev::call_method(a.kd(), n, c.args.size(), args, &out);
        EXPECT_EQ(a.err(), c.code) << c.method;
        EXPECT_EQ(out.type, amlobj::T_NONE) << c.method;
        EXPECT_EQ(amlns::st(a.kd()).calls, 0u) << c.method;
        // After any failure the result is empty and the call count and depth are back at 0.
        EXPECT_EQ(amlns::st(a.kd()).depth, 0u) << c.method;
    }
}

TEST(AmlAsl, CallsGiveTheirHeapBack) {
    Asl a;
    a.call("ROLL");
    // The top is read only after one run, and each of the 500 runs that follow must leave it
    // exactly there, so every call gives back all the heap it took.
    u64 top = amlns::st(a.kd()).heap_top;
    for (int i = 0; i < 500; ++i) EXPECT_EQ(a.call("ROLL").v1, 3u);
    EXPECT_EQ(amlns::st(a.kd()).heap_top, top);
    // A Name inside a method is made once and taken over by later runs.
    EXPECT_EQ(a.call("NAM1").v1, 6u);
    u64 nodes = amlns::nodes(a.kd());
    top = amlns::st(a.kd()).heap_top;
    EXPECT_EQ(a.call("NAM1").v1, 6u);
    EXPECT_EQ(amlns::nodes(a.kd()), nodes);
    EXPECT_EQ(amlns::st(a.kd()).heap_top, top);
    EXPECT_EQ(a.err(), 0u);
}

// A revision 1 table makes integers 32 bits wide: all ones is 0xFFFFFFFF and TOB1 yields 4 bytes.
TEST(AmlAsl, RevisionOneTablesHave32BitIntegers) {
    Asl a("ops32");
    EXPECT_EQ(a.call("ALL1").v1, 0xFFFFFFFFu);
    EXPECT_EQ(a.call("ADD1").v1, 0u);
    EXPECT_EQ(a.call("NOT0").v1, 0xFFFFFFFFu);
    EXPECT_EQ(a.call("LEQ1").v1, 0xFFFFFFFFu);
    EXPECT_EQ(a.bytes(a.call("TOB1")), (std::vector<u8>{4, 3, 2, 1}));
    EXPECT_EQ(a.err(), 0u);
}

}  // namespace
