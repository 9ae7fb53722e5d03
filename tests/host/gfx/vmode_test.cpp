/*
 * Exercises the display-mode code against a fake kernel state block: size scans over raw EDID
 * bytes, field decoding and judging of the EDID copy held in vmode's state, the DPI scale,
 * command-line option words, the picture lookup table, the sorted mode list and the error paths
 * before any mode is set. Each test starts from fake::reset(). The fixture reaches the module's
 * state through vmode::st, so a test can plant EDID bytes and read counters directly.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "kernel/gfx/vmode.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

class Vmode : public ::testing::Test {
protected:
    fake::Kdata k;
    u64 kd() { return k.kd(); }
    // Returns a reference into the fake block, so writes made here are what the vmode functions
    // read on their next call.
    vmode::State& s() { return vmode::st(kd()); }
    void SetUp() override { fake::reset(); }
};

// The EDID QEMU's VGA offers with xres=1024,yres=768 (read by the kernel and
// decoded by edid-decode: RHT, "QEMU Monitor", 26 cm, DTD 1024x768).
const u8 QEMU_EDID[128] = {
    0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 0x49, 0x14, 0x34, 0x12, 0x00, 0x00, 0x00, 0x00,
    0x2a, 0x18, 0x01, 0x04, 0xa5, 0x1a, 0x13, 0x78, 0x06, 0xee, 0x91, 0xa3, 0x54, 0x4c, 0x99, 0x26,
    0x0f, 0x50, 0x54, 0x21, 0x08, 0x00, 0xe1, 0xc0, 0xd1, 0xc0, 0xd1, 0x00, 0xa9, 0x40, 0xb3, 0x00,
    0x95, 0x00, 0x81, 0x80, 0x81, 0x40, 0x25, 0x20, 0x00, 0x66, 0x41, 0x00, 0x1a, 0x30, 0x00, 0x1e,
    0x33, 0x40, 0x04, 0xc3, 0x10, 0x00, 0x00, 0x18, 0x00, 0x00, 0x00, 0xf7, 0x00, 0x0a, 0x00, 0x40,
    0x82, 0x00, 0x28, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xfd, 0x00, 0x32,
    0x7d, 0x1e, 0xa0, 0xff, 0x01, 0x0a, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x00, 0x00, 0x00, 0xfc,
    0x00, 0x51, 0x45, 0x4d, 0x55, 0x20, 0x4d, 0x6f, 0x6e, 0x69, 0x74, 0x6f, 0x72, 0x0a, 0x01, 0x3d};

// Writes just enough of an 18-byte detailed timing descriptor for a size scan: a nonzero pixel
// clock in bytes 0–1, the low 8 bits of width and height in bytes 2 and 5, and their high bits in
// the upper nibble of bytes 4 and 7; e.g. 1920 = 0x780 gives d[2] = 0x80 and d[4] = 0x70.
void dtd(u8* d, u64 w, u64 h) {
    d[0] = 1, d[1] = 1;
    d[2] = w & 0xFF, d[4] = static_cast<u8>((w >> 8) << 4);
    d[5] = h & 0xFF, d[7] = static_cast<u8>((h >> 8) << 4);
}

// Sets byte 127 so the 128 bytes sum to 0 modulo 256, the EDID block checksum; it must run after
// every other byte of the block is final.
void seal(u8* block) {
    u8 sum = 0;
    for (int i = 0; i < 127; ++i) sum = static_cast<u8>(sum + block[i]);
    block[127] = static_cast<u8>(-sum);
}

}  // namespace

TEST_F(Vmode, TimingScansPickTheLargestAcceptableSize) {
    std::vector<u8> b(384, 0);
    u64 a = reinterpret_cast<u64>(b.data());
    // Descriptors sit 18 bytes apart from 0x36, so 0x48 is the second; a scan of four returns the
    // larger size packed as width << 16 | height.
    dtd(&b[0x36], 1920, 1080);
    dtd(&b[0x48], 2560, 1440);
    EXPECT_EQ(vmode::dtd_scan(a, 0x36, 4, 0), 2560u << 16 | 1440);
    dtd(&b[0x36], 640, 350);  // too low
    // Zeroing the second descriptor's 18 bytes (0x48..0x59) removes 2560x1440, leaving only the
    // rejected size, so the scan finds nothing.
    std::fill(b.begin() + 0x48, b.begin() + 0x5A, 0);
    EXPECT_EQ(vmode::dtd_scan(a, 0x36, 4, 0), 0u);
    // Fills the eight two-byte standard timing slots at 0x26..0x35 with 01 01, which marks a slot
    // unused.
    for (int k = 0; k < 8; ++k) b[0x26 + 2 * k] = b[0x27 + 2 * k] = 1;
    // A standard timing of D1 C0 reads as width (0xD1 + 31) * 8 = 1920 and aspect bits 0xC0 >> 6 =
    // 3, i.e. 16:9, so the height is 1080.
    b[0x26] = 0xD1, b[0x27] = 0xC0;
    EXPECT_EQ(vmode::std_scan(a), 1920u << 16 | 1080);
    EXPECT_EQ(vmode::std_scan(reinterpret_cast<u64>(QEMU_EDID)), 2048u << 16 | 1152);
}

TEST_F(Vmode, EdidFieldsOfQemusMonitor) {
    std::copy(QEMU_EDID, QEMU_EDID + 128, s().edid);
    s().edid_valid = 1;
    EXPECT_EQ(vmode::vendor_at(kd(), 0), u64{'R'});
    EXPECT_EQ(vmode::vendor_at(kd(), 1), u64{'H'});
    EXPECT_EQ(vmode::vendor_at(kd(), 2), u64{'T'});
    EXPECT_EQ(vmode::vendor_at(kd(), 3), 0u);
    std::string name;
    for (u64 i = 0; i < 13; ++i)
        if (u64 c = vmode::model_at(kd(), i)) name += static_cast<char>(c);
    EXPECT_EQ(name, "QEMU Monitor");
    // The base block stores the screen width in cm; the 26 cm comes back as 260 mm.
    EXPECT_EQ(vmode::edid_mm_w(kd()), 260u);
    EXPECT_EQ(vmode::dtd_scan(reinterpret_cast<u64>(QEMU_EDID), 0x36, 4, 0), 1024u << 16 | 768);
    // Manufacturer bytes 0x04 0x43 form the big-endian word 0x0443, whose three 5-bit fields are
    // 1, 2 and 3; the third field, 3, decodes as 'C'.
    s().edid[8] = 0x04, s().edid[9] = 0x43;
    EXPECT_EQ(vmode::vendor_at(kd(), 2), u64{'C'});
    // With byte 8 at 0x7F the first field is (0x7F43 >> 10) & 31 = 31, beyond the 26 letters, so
    // it reads as '?'.
    s().edid[8] = 0x7F;  // letter value 31
    EXPECT_EQ(vmode::vendor_at(kd(), 0), u64{'?'});
    // Clearing the valid flag makes the field readers return 0 although the bytes are still in
    // place.
    s().edid_valid = 0;
    EXPECT_EQ(vmode::model_at(kd(), 0), 0u);
    EXPECT_EQ(vmode::edid_mm_w(kd()), 0u);
}

TEST_F(Vmode, JudgingTheCopy) {
    u8* e = s().edid;
    std::copy(QEMU_EDID, QEMU_EDID + 128, e);
    // Judging sets the reason code and the chosen width from the bytes already copied into the
    // state.
    vmode::edid_judge(kd());
    EXPECT_EQ(vmode::edid_why(kd()), vmode::EDID_VALID);
    EXPECT_EQ(vmode::edid_w(kd()), 1024u);
    // A CTA extension at d = 4 offering 3840x2160 wins; a broken one is skipped.
    e[0x7E] = 1;
    // Byte 0x7E counts extension blocks; raising it breaks the base checksum, so the block must be
    // resealed.
    seal(e);
    // Extension tag 0x02 with byte 2 = 4 places the extension's first detailed descriptor at
    // offset 4 inside it.
    e[128] = 0x02, e[130] = 4;
    dtd(&e[128 + 4], 3840, 2160);
    seal(e + 128);
    vmode::edid_judge(kd());
    EXPECT_EQ(vmode::edid_w(kd()), 3840u);
    // Flipping one bit breaks only the extension's checksum; the judge drops the extension and
    // keeps the base block's 1024.
    e[128 + 127] ^= 1;
    vmode::edid_judge(kd());
    EXPECT_EQ(vmode::edid_w(kd()), 1024u);
    // A bad header byte gives EDID_HEADER, and edid_at still returns the raw byte of the copy.
    e[7] = 1;
    vmode::edid_judge(kd());
    EXPECT_EQ(vmode::edid_why(kd()), vmode::EDID_HEADER);
    EXPECT_EQ(vmode::edid_at(kd(), 7), 1u);
    // Restoring the header but changing byte 20 leaves the checksum wrong, which marks the copy
    // invalid and zeroes the width.
    e[7] = 0, e[20] ^= 1;
    vmode::edid_judge(kd());
    EXPECT_EQ(vmode::edid_why(kd()), vmode::EDID_CHECKSUM);
    EXPECT_FALSE(vmode::edid_ok(kd()));
    EXPECT_EQ(vmode::edid_w(kd()), 0u);
}

// Byte 0x15 is the screen width in cm; the scale rises with pixels per cm (1920/60 = 32 gives 1,
// 3840/60 = 64 gives 2, 3840/34 ≈ 113 gives 3), while 0 cm and 201 cm give 0.
TEST_F(Vmode, DpiScale) {
    s().edid_valid = 1;
    struct Case {
        u8 cm;
        u64 w, scale;
    } cases[] = {{60, 1920, 1}, {60, 3840, 2}, {34, 3840, 3}, {0, 1920, 0}, {201, 1920, 0}};
    for (const Case& c : cases) {
        s().edid[0x15] = c.cm;
        EXPECT_EQ(vmode::dpi_scale(kd(), c.w), c.scale) << int(c.cm) << " " << c.w;
    }
}

// Only space-separated words equal to an option set its bit: "disp" and "dispeigenbad" count,
// while "xdisp", "disp," and "disp=1" do not.
TEST_F(Vmode, OptionWordsMatchWholeWordsOnly) {
    const char* cmd = "vesk disp dispeigenbad xdisp disp,";
    vmode::parse(kd(), reinterpret_cast<u64>(cmd));
    EXPECT_EQ(vmode::mode(kd()), vmode::O_DISP | vmode::O_EIGENBAD);
    const char* none = "xdisp disp, disp=1";
    // The second parse yields 0, so parse replaces the previous mode bits rather than adding to
    // them.
    vmode::parse(kd(), reinterpret_cast<u64>(none));
    EXPECT_EQ(vmode::mode(kd()), 0u);
}

// set_picture(brightness, contrast, gamma) fills a 256-entry table per channel; 100/100/100 is the
// identity (64 maps to 64), brightness 0 maps every entry to 0 and contrast 0 maps every entry to
// 128.
TEST_F(Vmode, PictureTableReferenceValues) {
    struct Case {
        u64 b, c, g;
        u8 at[5];  // entries 0, 64, 128, 192, 255
    } cases[] = {{100, 100, 220, {0, 136, 186, 224, 255}},
                 {100, 100, 45, {0, 12, 57, 137, 255}},
                 {100, 100, 150, {0, 101, 161, 211, 255}},
                 {100, 100, 100, {0, 64, 128, 192, 255}},
                 {0, 100, 100, {0, 0, 0, 0, 0}},
                 {100, 0, 100, {128, 128, 128, 128, 128}}};
    for (const Case& c : cases) {
        ASSERT_EQ(vmode::set_picture(kd(), c.b, c.c, c.g), 1u);
        const u8* t = s().lut;
        u64 idx[5] = {0, 64, 128, 192, 255};
        for (int i = 0; i < 5; ++i) EXPECT_EQ(t[idx[i]], c.at[i]) << c.b << " " << c.c << " " << c.g << " @" << idx[i];
        // The second and third 256-entry channels carry the same curve as the first.
        EXPECT_EQ(t[256 + 128], t[128]);
        EXPECT_EQ(t[512 + 128], t[128]);
    }
    // 200, 200, 300 are accepted as upper bounds; 201 for brightness or contrast, or a gamma
    // outside 30..300, is refused with 0.
    EXPECT_EQ(vmode::set_picture(kd(), 200, 200, 300), 1u);
    for (auto bad : {std::array<u64, 3>{201, 100, 100}, {100, 201, 100}, {100, 100, 29}, {100, 100, 301}})
        EXPECT_EQ(vmode::set_picture(kd(), bad[0], bad[1], bad[2]), 0u);
    // Refused calls leave the values of the last accepted call in place.
    EXPECT_EQ(s().brightness, 200u);
}

// Inserts keep the list ordered by width (1400 lands between 1280 and 1440), and a duplicate
// returns 0 without growing the count.
TEST_F(Vmode, ListStaysSortedWithoutDuplicates) {
    EXPECT_EQ(vmode::list_insert(kd(), 1280, 1024), 1u);
    EXPECT_EQ(vmode::list_insert(kd(), 1440, 900), 1u);
    EXPECT_EQ(vmode::list_insert(kd(), 1400, 1050), 1u);
    EXPECT_EQ(vmode::mode_w(kd(), 1), 1400u);
    EXPECT_EQ(vmode::list_insert(kd(), 1400, 1050), 0u);
    EXPECT_EQ(vmode::count(kd()), 3u);
    // A size that is not listed yields LIST_CAP, and an index at or past the count reads as 0.
    EXPECT_EQ(vmode::find_mode(kd(), 777, 333, 32), vmode::LIST_CAP);
    EXPECT_EQ(vmode::mode_at(kd(), 3), 0u);
    // Removing shifts later entries down; a second removal of the same size returns 0.
    EXPECT_EQ(vmode::list_remove(kd(), 1400, 1050), 1u);
    EXPECT_EQ(vmode::mode_w(kd(), 1), 1440u);
    EXPECT_EQ(vmode::list_remove(kd(), 1400, 1050), 0u);
    // Candidate indices 21 and 30 give the same size.
    EXPECT_EQ(vmode::cand(21), 3840u << 16 | 2160);
    EXPECT_EQ(vmode::cand(30), 3840u << 16 | 2160);
    EXPECT_EQ(vmode::cand_why(kd(), 22), 0u);
}

// On a fresh state nothing is listed to revert and nothing is pending to confirm; without a time
// base mode changes fail with E_NOT_READY and now_ms reads 0.
TEST_F(Vmode, NothingToRevertAndNoTimeBase) {
    EXPECT_EQ(vmode::revert(kd()), vmode::E_NOT_LISTED);
    EXPECT_EQ(s().reverts, 0u);
    vmode::confirm(kd());
    EXPECT_EQ(s().confirms, 0u);
    EXPECT_EQ(vmode::set_mode(kd(), 800, 600, 32), vmode::E_NOT_READY);
    EXPECT_EQ(vmode::set_custom(kd(), 800, 600, 32), vmode::E_NOT_READY);
    EXPECT_EQ(s().fails, 1u);  // a custom request counts even when not ready
    EXPECT_EQ(vmode::now_ms(kd()), 0u);
    // Maps each reason code 0..7 to the error code at its index.
    const u64 codes[] = {2, 4, 7, 8, 6, 2, 1, 2};
    for (u64 v = 0; v < 8; ++v) EXPECT_EQ(vmode::why_to_e(v), codes[v]);
}
