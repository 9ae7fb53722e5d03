// The HID report-descriptor parser on the canned descriptors (real devices'
// and broken ones) and on descriptors built here for single rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/drv/hid/hidrep.hpp"
#include "kernel/drv/hid/hidtest.hpp"
#include "kernel/serial.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

// Only the parser is exercised; canned(i) copies canned descriptor i into slot 0's raw buffer and
// parses it in place, returning the error code.
struct Hidrep : ::testing::Test {
    fake::Kdata k;
    Kd kd = k.kd();
    void SetUp() override {
        fake::reset();
        fake::m().kdata = kd;
        serial::state_reset();
    }
    u64 parse(const std::vector<u8>& d, u64 slot = 0) {
        return hidrep::parse(kd, slot, reinterpret_cast<u64>(d.data()), d.size());
    }
    u64 canned(u64 i) {
        u64 n = hidtest::load(i, hidrep::raw_of(kd, 0));
        return hidrep::parse(kd, 0, hidrep::raw_of(kd, 0), n);
    }
};

// ok err errat felder rids hasid top art bits posten tiefe, per canned descriptor.
struct Row {
    // ok and hasid hold 0 or 1 and are compared as bools.
    u64 ok, err, errat, fields, rids, hasid, top, kind, bits, items, depth;
};
// Row i describes canned descriptor i. Failed parses report items and depth 0 while fields and
// bits can still be nonzero: row 17 stops with error 3 at offset 268 after 64 fields. Rows 0 and
// 18 reappear in SelfTestLog.
const Row SUMMARY[20] = {
    {1, 0, 0, 5, 1, 0, 0x10006, 1, 64, 32, 1},    {1, 0, 0, 3, 1, 0, 0x10002, 2, 24, 26, 2},
    {1, 0, 0, 4, 1, 1, 0x10002, 2, 48, 33, 2},    {1, 0, 0, 34, 1, 1, 0xd0005, 4, 224, 206, 2},
    {1, 0, 0, 1, 1, 1, 0xc0001, 8, 32, 12, 1},    {1, 0, 0, 2, 1, 1, 0x10006, 1, 128, 17, 1},
    {0, 1, 40, 3, 1, 0, 0x10006, 0, 16, 0, 0},    {0, 1, 62, 5, 1, 0, 0x10006, 0, 64, 0, 0},
    {0, 2, 62, 5, 1, 0, 0x10006, 0, 64, 0, 0},    {0, 2, 0, 0, 0, 0, 0x0, 0, 0, 0, 0},
    {0, 2, 20, 0, 0, 0, 0x10006, 0, 0, 0, 0},     {0, 5, 6, 0, 0, 0, 0x10006, 0, 0, 0, 0},
    {0, 6, 10, 0, 0, 0, 0x10006, 0, 0, 0, 0},     {0, 6, 6, 0, 0, 0, 0x10006, 0, 0, 0, 0},
    {0, 10, 11, 0, 0, 0, 0x10006, 0, 0, 0, 0},    {0, 8, 2, 0, 0, 0, 0x0, 0, 0, 0, 0},
    {0, 9, 0, 0, 0, 0, 0x0, 0, 0, 0, 0},          {0, 3, 268, 64, 1, 0, 0x10006, 0, 64, 0, 0},
    {0, 4, 110, 16, 16, 1, 0x10006, 0, 8, 0, 0},  {0, 7, 70, 0, 0, 0, 0x10006, 0, 0, 0, 0},
};

TEST_F(Hidrep, CannedSummaries) {
    for (u64 i = 0; i < 20; ++i) {
        const Row& r = SUMMARY[i];
        EXPECT_EQ(canned(i), r.err) << i;
        EXPECT_EQ(hidrep::ok(kd, 0), r.ok == 1) << i;
        EXPECT_EQ(hidrep::errpos(kd, 0), r.errat) << i;
        EXPECT_EQ(hidrep::fields(kd, 0), r.fields) << i;
        EXPECT_EQ(hidrep::nrid(kd, 0), r.rids) << i;
        EXPECT_EQ(hidrep::hasid(kd, 0), r.hasid == 1) << i;
        EXPECT_EQ(hidrep::top_usage(kd, 0), r.top) << i;
        EXPECT_EQ(hidrep::kind(kd, 0), r.kind) << i;
        // Input bits of the first report-id entry: 64 for row 0, the eight bytes in_bytes_of gives
        // in BootKeyboardFields.
        EXPECT_EQ(hidrep::rid_inbits(kd, 0, 0), r.bits) << i;
        EXPECT_EQ(hidrep::items(kd, 0), r.items) << i;
        EXPECT_EQ(hidrep::maxdepth(kd, 0), r.depth) << i;
    }
}

TEST_F(Hidrep, BootKeyboardFields) {
    ASSERT_EQ(canned(0), 0u);
    struct F {
        u64 kind, flags, bit, size, count, page, umin, umax;
    } want[5] = {{1, 2, 0, 1, 8, 7, 0xE0, 0xE7}, {1, 1, 8, 8, 1, 7, 0, 0},       {2, 2, 0, 1, 5, 8, 1, 5},
                 {2, 1, 5, 3, 1, 8, 0, 0},       {1, 0, 16, 8, 6, 7, 0, 0x65}};
    // Kind 1 and kind 2 records keep separate bit offsets: kind 1 has eight one-bit elements at 0,
    // one 8-bit at 8 and six 8-bit at 16, ending at 64; kind 2 has five one-bit at 0 and one 3-bit
    // at 5, one byte.
    for (u64 i = 0; i < 5; ++i) {
        EXPECT_EQ(hidrep::f_kind(kd, 0, i), want[i].kind) << i;
        EXPECT_EQ(hidrep::f_flags(kd, 0, i), want[i].flags) << i;
        EXPECT_EQ(hidrep::f_bitoff(kd, 0, i), want[i].bit) << i;
        EXPECT_EQ(hidrep::f_bitsz(kd, 0, i), want[i].size) << i;
        EXPECT_EQ(hidrep::f_count(kd, 0, i), want[i].count) << i;
        EXPECT_EQ(hidrep::f_page(kd, 0, i), want[i].page) << i;
        EXPECT_EQ(hidrep::f_usage(kd, 0, i), want[i].umin) << i;
        EXPECT_EQ(hidrep::f_umax(kd, 0, i), want[i].umax) << i;
    }
    EXPECT_EQ(hidrep::f_lmax(kd, 0, 4), 0x65u);
    EXPECT_EQ(hidrep::in_bytes_of(kd, 0, 0), 8u);
    // Index 1 lies past the single report-id entry, so it has no input bytes.
    EXPECT_EQ(hidrep::in_bytes_of(kd, 0, 1), 0u);
}

TEST_F(Hidrep, MouseAxesAreOneSignedRecord) {
    ASSERT_EQ(canned(1), 0u);
    // Usages 0x30 and 0x31 share one record of count 2.
    EXPECT_EQ(hidrep::f_usage(kd, 0, 2), 0x30u);
    EXPECT_EQ(hidrep::f_umax(kd, 0, 2), 0x31u);
    EXPECT_EQ(hidrep::f_count(kd, 0, 2), 2u);
    EXPECT_EQ(hidrep::f_lmin(kd, 0, 2), static_cast<u64>(-127));
    EXPECT_EQ(hidrep::f_lmax(kd, 0, 2), 127u);
    fake::m().com1.sent.clear();
    // The log is cleared first so the search sees only this output, where -127 appears
    // sign-extended to 64 bits.
    hidrep::say_fields(kd, 0, 1);
    EXPECT_NE(fake::m().com1.sent.find("lmin=0xffffffffffffff81 lmax=0x7f"), std::string::npos);
}

TEST_F(Hidrep, LogicalLimitSignRule) {
    // 16-bit minimum 0x8001 makes the maximum signed; minimum 0 keeps it unsigned.
    std::vector<u8> a = {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x16, 0x01, 0x80, 0x26, 0xFF, 0x7F,
                         0x75, 0x10, 0x95, 0x01, 0x09, 0x30, 0x81, 0x02, 0xC0};
    ASSERT_EQ(parse(a), 0u);
    // 0x8001 as a signed 16-bit value is -32767; with that minimum the maximum 0x7FFF is read as
    // signed, 32767.
    EXPECT_EQ(static_cast<i64>(hidrep::f_lmin(kd, 0, 0)), -32767);
    EXPECT_EQ(static_cast<i64>(hidrep::f_lmax(kd, 0, 0)), 32767);
    std::vector<u8> b = {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x15, 0x00, 0x26, 0x20, 0x0E,
                         0x75, 0x10, 0x95, 0x01, 0x09, 0x30, 0x81, 0x02, 0xC0};
    ASSERT_EQ(parse(b), 0u);
    // The unsigned maximum 0x0E20 is 3616.
    EXPECT_EQ(hidrep::f_lmax(kd, 0, 0), 3616u);
}

TEST_F(Hidrep, VariableUsageRuns) {
    // Usages 4, 5, 6, 9 over four elements: runs 4..6 and 9..9.
    std::vector<u8> d = {0x05, 0x07, 0x09, 0x06, 0xA1, 0x01, 0x09, 0x04, 0x09, 0x05, 0x09, 0x06, 0x09, 0x09,
                         0x75, 0x02, 0x95, 0x04, 0x81, 0x02, 0xC0};
    ASSERT_EQ(parse(d), 0u);
    ASSERT_EQ(hidrep::fields(kd, 0), 2u);
    // The first record covers usages 4..6 with count 3, and the second starts at bit 6 = 3 × 2
    // with usage 9.
    EXPECT_EQ(hidrep::f_count(kd, 0, 0), 3u);
    EXPECT_EQ(hidrep::f_umax(kd, 0, 0), 6u);
    EXPECT_EQ(hidrep::f_bitoff(kd, 0, 1), 6u);
    EXPECT_EQ(hidrep::f_usage(kd, 0, 1), 9u);
    // Usages 4, 5 over four elements: 4..5 and a record of two with maximum 0.
    std::vector<u8> e = {0x05, 0x07, 0x09, 0x06, 0xA1, 0x01, 0x09, 0x04, 0x09, 0x05,
                         0x75, 0x01, 0x95, 0x04, 0x81, 0x02, 0xC0};
    ASSERT_EQ(parse(e), 0u);
    ASSERT_EQ(hidrep::fields(kd, 0), 2u);
    // The two elements without usages reuse the last usage, 5, and that record's maximum reads 0.
    EXPECT_EQ(hidrep::f_count(kd, 0, 1), 2u);
    EXPECT_EQ(hidrep::f_usage(kd, 0, 1), 5u);
    EXPECT_EQ(hidrep::f_umax(kd, 0, 1), 0u);
}

TEST_F(Hidrep, ErrorTable) {
    struct Case {
        const char* what;
        std::vector<u8> d;
        u64 err, pos;
    } cases[] = {
        {"data past the end", {0x05, 0x01, 0x26, 0xFF}, 1, 2},
        {"nine pushes", {0xA4, 0xA4, 0xA4, 0xA4, 0xA4, 0xA4, 0xA4, 0xA4, 0xA4}, 5, 8},
        {"size 8 count 1024",
         {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x75, 0x08, 0x96, 0x00, 0x04, 0x81, 0x02, 0xC0}, 10, 11},
        {"report grows past 4096 bits",
         {0x75, 0x20, 0x95, 0x80, 0x81, 0x02, 0x95, 0x01, 0x81, 0x02}, 10, 8},
        {"1025 bytes", std::vector<u8>(1025, 0), 9, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(parse(c.d), c.err) << c.what;
    // Each case is parsed again before errpos is read, since slot 0 keeps only the last parse. The
    // position is the failing item's offset: 2 for data running past the end, 8 for the ninth
    // push, 11 and 8 for the overflowing inputs, 0 for the 1025-byte input refused before any
    // item.
    for (const Case& c : cases) {
        parse(c.d);
        EXPECT_EQ(hidrep::errpos(kd, 0), c.pos) << c.what;
    }
    // An out-of-range slot gets 9, the code the 1025-byte input also gets, and err reads it back
    // at that index.
    EXPECT_EQ(hidrep::parse(kd, hidrep::SLOTS, 0, 1), 9u);
    EXPECT_EQ(hidrep::err(kd, hidrep::SLOTS), 9u);
}

TEST_F(Hidrep, ConstantWithoutBitsWritesNothing) {
    // A constant input with no bits, whether by size or by count, makes no record and the parse
    // still succeeds.
    std::vector<u8> d = {0x75, 0x00, 0x95, 0x04, 0x81, 0x01, 0x75, 0x04, 0x95, 0x00, 0x81, 0x01};
    ASSERT_EQ(parse(d), 0u);
    EXPECT_EQ(hidrep::fields(kd, 0), 0u);
}

TEST_F(Hidrep, SelfTestLog) {
    // One line per canned descriptor: dev=0 and dev=18 repeat SUMMARY rows 0 and 18, and n=20
    // counts them.
    hidrep::selbsttest(kd);
    const std::string& log = fake::m().com1.sent;
    EXPECT_NE(log.find("hidrep: dev=0 ok=1 err=0 errat=0 felder=5 rids=1 hasid=0 top=0x10006 art=1 bits=64 posten=32 tiefe=1\n"),
              std::string::npos);
    EXPECT_NE(log.find("hidrep: dev=18 ok=0 err=4 errat=110 felder=16 rids=16 hasid=1 top=0x10006 art=0 bits=8 posten=0 tiefe=0\n"),
              std::string::npos);
    EXPECT_NE(log.find("hidrep: ende n=20\n"), std::string::npos);
}

TEST(HidTest, FixtureShapes) {
    EXPECT_EQ(hidtest::len_of(3), 433u);
    // 10 + 16 × 6 + 1 = 107 is the offset read from canned descriptor 18.
    EXPECT_EQ(hidtest::oktett(18, 10 + 16 * 6 + 1), 17u);  // the 17th report id
    EXPECT_EQ(hidtest::load(16, 0), 0u);
    u64 sum = 0;
    for (u64 k = 0; k < hidtest::alen(); ++k) sum += hidtest::aoktett(k);
    // The bytes aoktett returns sum to 0 modulo 256.
    EXPECT_EQ(sum % 256, 0u);
    // Offsets 72 and 111 hold the two addresses the I2C table scan in hidin_test lists.
    EXPECT_EQ(hidtest::aoktett(56 + 16), 0x2Cu);
    EXPECT_EQ(hidtest::aoktett(95 + 16), 0x15u);
    EXPECT_EQ(hidtest::name_of(0), 0x20746f6f6264626bull);  // "kbdboot "
}

}  // namespace
