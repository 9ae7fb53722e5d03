// The battery scan over firmware tables: a test SSDT compiled by iasl beside
// QEMU's own DSDT, hand-built byte tables for the refusals, and the
// percent and minutes arithmetic.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kernel/pwr/batt.hpp"
#include "tests/host/acpi/firmware.hpp"

namespace {

namespace o = batt::o;

// Reads the whole compiled AML file in binary mode, so every byte reaches the scan exactly as iasl
// wrote it.
std::vector<u8> compiled(const std::string& name) {
    std::ifstream f(std::string(VESK_ASL_DIR) + "/" + name + ".aml", std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

class Batt : public ::testing::Test {
   public:
    static constexpr u64 DSDT = 0x7FE0040, SSDT = 0x7FE8000, SSDT2 = 0x7FE9000;
    void SetUp() override {
        fake::reset();
        fake::m().kdata = kd();
    }
    Kd kd() const { return k.kd(); }
    u64 v(u64 off) { return batt::value(kd(), off); }
    std::string text(u64 i) { return reinterpret_cast<const char*>(batt::text_at(kd(), i)); }
    std::string out() { return fake::m().com1.sent; }
    // Zeroes o::end bytes of the battery record, so a loop's next case starts from an empty record
    // and not from the last case's results.
    void clear() { std::memset(reinterpret_cast<void*>(kd() + layout::BATT_RECORD), 0, o::end); }
    // A table of the given AML behind a 36-byte header, at phys.
    void table(u64 phys, const std::vector<u8>& aml, u64 tail = 8) {
        // The header length is 36 plus the AML plus tail bytes; with tail 0 the table ends on the
        // last AML byte, which the cases that run past the end rely on.
        mem.header(phys, "SSDT", 36 + aml.size() + tail, 2);
        mem.put(phys + 36, aml);
        mem.seal(phys, 36 + aml.size() + tail, 9);
    }
    // Loads QEMU's DSDT image at DSDT and lists it with the extra tables; a FADT is counted too,
    // so one extra SSDT gives tables=3.
    void qemu_with(std::vector<u64> extra) {
        mem.put(DSDT, fw::file("tests/host/acpi/data/pc_dsdt.aml"));
        mem.firmware(DSDT, extra);
    }

    fw::Memory mem;
    fake::Kdata k;
};

TEST_F(Batt, ReadsTheStaticObjectsOfACompiledTable) {
    mem.put(SSDT, compiled("batt"));
    qemu_with({SSDT});
    batt::scan(kd());
    EXPECT_EQ(out(), "batt: tables=3 batt=1 ac=1 tz=1\n");  // DSDT, FADT, SSDT
    EXPECT_EQ(v(o::why), batt::why::found);
    EXPECT_EQ(v(o::state), 1u);
    EXPECT_EQ(v(o::rate), 500u);
    EXPECT_EQ(v(o::remaining), 1000u);
    EXPECT_EQ(v(o::voltage), 12000u);
    EXPECT_EQ(v(o::design), 3000u);
    EXPECT_EQ(v(o::full), 2985u);
    EXPECT_EQ(v(o::low), 100u);
    EXPECT_EQ(v(o::bif_found), 1u);
    EXPECT_EQ(text(0), std::string("M12345678901234567890123456789012345678901234567890123456789012"));
    EXPECT_EQ(text(1), "42");
    EXPECT_EQ(text(2), "LION");
    EXPECT_EQ(text(3), "Zandoria");
    EXPECT_TRUE(batt::ac_known(kd()));
    EXPECT_TRUE(batt::ac_online(kd()));
    EXPECT_EQ(v(o::tz), 0x0E2Cu);
    EXPECT_EQ(v(o::sta), 0x1Fu);
}

TEST_F(Batt, ARefreshRereadsTheKnownAddressesOnly) {
    mem.put(SSDT, compiled("batt"));
    qemu_with({SSDT});
    batt::refresh(kd());
    u64 at = v(o::bst_at);
    ASSERT_NE(at, 0u);
    // The firmware changes its remaining capacity (the third element, WordPrefix).
    u8* third = mem.at(at) + 1 + 3;
    // The first element is one byte and the second a three-byte WordPrefix value, so at + 1 + 3
    // lands on the third element's prefix byte.
    ASSERT_EQ(third[0], 0x0B);
    third[1] = 0x10;
    third[2] = 0x00;
    batt::refresh(kd());
    // Bytes 0x10 0x00 read little-endian as 16 at the stored address; tables stays 3 because no
    // new search ran.
    EXPECT_EQ(v(o::remaining), 0x10u);
    EXPECT_EQ(v(o::tables), 3u);
}

struct TableCase {
    const char* what;
    std::vector<u8> aml;
    u64 why, present, state, rate;
};

TEST_F(Batt, MalformedPackagesSayWhy) {
    // Each _BST is NameOp, the name, PackageOp, a length and an element count. Three elements are
    // too short. A string third element stops the read after state 1 and rate 50 are stored.
    // OnesOp gives 0xFFFFFFFF. A QWordPrefix with one byte left keeps state 2 and is not an
    // integer. _BSX is no _BST.
    const TableCase cases[] = {
        {"three elements", {0x08, '_', 'B', 'S', 'T', 0x12, 0x05, 0x03, 0x01, 0x00, 0x00}, batt::why::too_short, 0,
         0, 0},
        {"a string third", {0x08, '_', 'B', 'S', 'T', 0x12, 0x0A, 0x04, 0x01, 0x0A, 0x32, 0x0D, 'x', 0, 0x00},
         batt::why::not_integer, 0, 1, 50},
        {"OnesOp reads as 32 ones", {0x08, '_', 'B', 'S', 'T', 0x12, 0x08, 0x04, 0x0A, 0x02, 0xFF, 0x00, 0x00},
         batt::why::found, 1, 2, 0xFFFFFFFF},
        {"elements running past the table", {0x08, '_', 'B', 'S', 'T', 0x12, 0x08, 0x04, 0x0A, 0x02, 0x0E, 0x01},
         batt::why::not_integer,
         0, 2, 0},
        {"no _BST", {0x08, '_', 'B', 'S', 'X', 0x12, 0x06, 0x04, 0x00, 0x00, 0x00, 0x00}, batt::why::no_bst, 0, 0, 0},
    };
    for (const TableCase& c : cases) {
        clear();
        // The header's length ends the table right after these bytes.
        table(SSDT, c.aml, 0);
        mem.firmware(0, {SSDT});
        batt::refresh(kd());
        EXPECT_EQ(v(o::why), c.why) << c.what;
        EXPECT_EQ(v(o::present), c.present) << c.what;
        EXPECT_EQ(v(o::state), c.state) << c.what;
        EXPECT_EQ(v(o::rate), c.rate) << c.what;
    }
}

TEST_F(Batt, NamesAfterAnythingButAConstantAreSkippedAndTheFirstTableWins) {
    // _PSR as a method: its flags byte 0x00 reads as ZeroOp (AC known, offline).
    table(SSDT, {0x14, 0x08, '_', 'P', 'S', 'R', 0x00, 0xA4, 0x01, 0x08, '_', 'T', 'M', 'P', 0x0B, 0x2C, 0x0E});
    // The second table is searched as well: its _STA 0x0F is the only one, while its _PSR and _TMP
    // lose to the first table's.
    table(SSDT2, {0x08, '_', 'P', 'S', 'R', 0x01, 0x08, '_', 'T', 'M', 'P', 0x0B, 0xB8, 0x0B, 0x08, '_', 'S', 'T',
                  'A', 0x0A, 0x0F});
    mem.firmware(0, {SSDT, SSDT2});
    batt::scan(kd());
    EXPECT_TRUE(batt::ac_known(kd()));
    EXPECT_FALSE(batt::ac_online(kd()));
    EXPECT_EQ(v(o::tz), 0x0E2Cu);
    EXPECT_EQ(v(o::sta), 0x0Fu);
    EXPECT_EQ(v(o::why), batt::why::no_bst);
    EXPECT_EQ(out(), "batt: tables=3 batt=0 ac=1 tz=1\n");
}

TEST_F(Batt, WithoutABatteryTheSameTablesAreNotSearchedAgain) {
    // 14 AML bytes plus 20 of tail give 36 + 34 = 70, the same length as the 26 bytes plus 8 of
    // tail written below, so the table list looks unchanged.
    table(SSDT, {0x08, '_', 'P', 'S', 'R', 0x01, 0x08, '_', 'T', 'M', 'P', 0x0B, 0xB8, 0x0B}, 20);
    mem.firmware(0, {SSDT});
    batt::refresh(kd());
    ASSERT_EQ(v(o::why), batt::why::no_bst);
    ASSERT_EQ(v(o::tz), 0x0BB8u);
    // The constants found are read again where they are; a _BST written
    // into the same table (same place, same length) is not seen: the list
    // of tables is unchanged, so no new search runs.
    table(SSDT, {0x08, '_', 'P', 'S', 'R', 0x00, 0x08, '_', 'T', 'M', 'P', 0x0B, 0xB8, 0x0C, 0x08, '_', 'B', 'S',
                 'T', 0x12, 0x06, 0x04, 0x01, 0x00, 0x00, 0x00},
          8);
    batt::refresh(kd());
    // _TMP is reread at its stored place: 0x0B 0xB8 0x0C now gives 0x0CB8, and _PSR's 0x00 reads
    // as offline.
    EXPECT_EQ(v(o::tz), 0x0CB8u);
    EXPECT_FALSE(batt::ac_online(kd()));
    EXPECT_FALSE(batt::present(kd()));
    EXPECT_EQ(v(o::tables), 2u);
    // A changed list is searched whole again: the first table's _BST wins
    // over the new table's.
    table(SSDT2, {0x08, '_', 'B', 'S', 'T', 0x12, 0x06, 0x04, 0x01, 0x0A, 0x05, 0x00, 0x00});
    mem.firmware(0, {SSDT, SSDT2});
    batt::refresh(kd());
    EXPECT_TRUE(batt::present(kd()));
    EXPECT_EQ(v(o::tables), 3u);
    // The first table's _BST, 04 01 00 00 00, has rate 0; the second's would have given 5.
    EXPECT_EQ(v(o::rate), 0u);
    // In the first table, Name _PSR takes 6 bytes, Name _TMP with its word 8, NameOp _BST 5, then
    // PackageOp, length and count 3: 6 + 8 + 5 + 3 = 22.
    EXPECT_EQ(v(o::bst_at), SSDT + 36 + 22);  // its first element
}

TEST_F(Batt, WithoutTablesNothingIsSearched) {
    batt::scan(kd());
    EXPECT_EQ(v(o::why), batt::why::no_tables);
    EXPECT_EQ(out(), "batt: tables=0 batt=0 ac=0 tz=0\n");
}

// The percent rows expect the nearest integer: 2985 of 3000 is 99.5 and reads 100, and 2000 of
// 3000 reads 67; full 0 gives 0. State 1 rows divide remaining by rate, and 2010 * 60 / 500 =
// 241.2 reads 241. State 2 rows divide the gap to full, (3000 - 2000) * 60 / 500 = 120. A rate of
// 0 or 0xFFFFFFFF gives 0 minutes.
TEST_F(Batt, PercentAndMinutes) {
    struct {
        u64 state, rate, remaining, full, percent, minutes;
    } cases[] = {
        {1, 500, 2010, 3000, 67, 241}, {1, 500, 2985, 3000, 100, 358}, {1, 500, 1000, 0, 0, 120},
        {2, 500, 2000, 3000, 67, 120}, {2, 500, 3000, 3000, 100, 0},   {1, 0xFFFFFFFF, 1000, 3000, 33, 0},
        {1, 0, 1000, 3000, 33, 0},
        // 64-bit constants from the firmware: no overflow panic.
        {1, 500, 1ull << 62, 1ull << 62, 100, (1ull << 62) / 500 * 60},
        {2, 500, 1, ~0ull, 0, (~0ull - 1) / 500 * 60},
    };
    for (auto& c : cases) {
        kstate::set(kd() + layout::BATT_RECORD, o::state, c.state);
        kstate::set(kd() + layout::BATT_RECORD, o::rate, c.rate);
        kstate::set(kd() + layout::BATT_RECORD, o::remaining, c.remaining);
        kstate::set(kd() + layout::BATT_RECORD, o::full, c.full);
        EXPECT_EQ(batt::percent(kd()), c.percent) << c.remaining << "/" << c.full;
        EXPECT_EQ(batt::minutes(kd()), c.minutes) << c.remaining << " at " << c.rate;
    }
}

TEST_F(Batt, TheFakeBatteryOnlyWhereNoneIs) {
    batt::fake(kd());
    EXPECT_EQ(out(), "batt: VORGETAEUSCHT67 %\n");
    EXPECT_EQ(v(o::fake), 1u);
    batt::refresh(kd());
    EXPECT_EQ(v(o::remaining), 2010u);  // refresh leaves the fake alone
    // Record and log are emptied so the second fake call is judged alone: with the compiled
    // battery found, it logs nothing and leaves the flag at 0.
    clear();
    fake::m().com1.sent.clear();
    mem.put(SSDT, compiled("batt"));
    qemu_with({SSDT});
    batt::refresh(kd());
    batt::fake(kd());
    EXPECT_EQ(out(), "");
    EXPECT_EQ(v(o::fake), 0u);
}

// Each row gives the bytes, the count aml_int must report as used, and the value. ZeroOp, OneOp
// and OnesOp are read as 32 ones. Byte, Word, DWord and QWord prefixes are read little-endian. A
// DWord cut to two bytes and a lone StringPrefix report 0.
TEST_F(Batt, IntegerAndStringConstantsStayInsideTheTable) {
    constexpr u64 AT = 0x100000;  // firmware memory of the window
    struct {
        std::vector<u8> bytes;
        u64 used, value;
    } ints[] = {
        {{0x00}, 1, 0}, {{0x01}, 1, 1}, {{0xFF}, 1, 0xFFFFFFFF}, {{0x0A, 0x7F}, 2, 0x7F},
        {{0x0B, 0x34, 0x12}, 3, 0x1234}, {{0x0C, 0x78, 0x56, 0x34, 0x12}, 5, 0x12345678},
        {{0x0E, 1, 2, 3, 4, 5, 6, 7, 8}, 9, 0x0807060504030201}, {{0x0C, 0x78, 0x56}, 0, 0}, {{0x0D}, 0, 0},
    };
    for (auto& c : ints) {
        u64 v = 0;
        mem.put(AT, c.bytes);
        EXPECT_EQ(batt::aml_int(AT, AT + c.bytes.size(), &v), c.used);
        if (c.used != 0) EXPECT_EQ(v, c.value);
    }
    char field[64];
    mem.put(AT, {0x0D, 'a', 'b', 0});
    // 4 counts the prefix, both characters and the NUL.
    EXPECT_EQ(batt::aml_str(AT, AT + 4, reinterpret_cast<u64>(field)), 4u);
    EXPECT_STREQ(field, "ab");
    EXPECT_EQ(batt::aml_str(AT, AT + 3, reinterpret_cast<u64>(field)), 0u);  // no NUL before the end
    mem.put(AT, {0x46, 0x02});
    u64 len = 0;
    // The lead byte 0x46 has top bits 01, so one more byte follows: its low nibble 6 plus 0x02 <<
    // 4 gives 0x26, using 2 bytes. With the end right after the lead byte, the read fails with 0.
    EXPECT_EQ(batt::pkglen(AT, AT + 2, &len), 2u);
    EXPECT_EQ(len, 0x26u);
    EXPECT_EQ(batt::pkglen(AT, AT + 1, &len), 0u);
}

}  // namespace
