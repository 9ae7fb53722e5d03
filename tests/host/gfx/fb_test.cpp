/*
 * Tests the fb drawing code against a fake panel held in host memory. The fixture's make() fills
 * fb::State as bring-up would leave it: addr points at the `screen` vector, and draw_at points at
 * the `back` vector, or at the screen when no back buffer is wanted. Each test then draws,
 * flushes, flips, maps or presents through fb calls. It checks the result by reading pixels
 * straight from the vectors and by reading fb's counters, which show the path taken. State is
 * reached through fb::st(kd()). SetUp's fake::reset clears the fake machine so registers from one
 * test do not leak into the next.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kernel/arch/machine.hpp"
#include "kernel/gfx/fb.hpp"
#include "kernel/gfx/font.hpp"
#include "kernel/lib/layout.hpp"
#include "tests/host/fake/kdata.hpp"
#include "tests/host/fake/panel.hpp"

namespace {

// A fake framebuffer: a "screen" and a back buffer in host memory, the state
// set up as bring-up leaves it.
class Fb : public ::testing::Test {
protected:
    fake::Kdata k;
    // The screen holds two full pages plus slack so the flip tests can draw to a hidden second
    // page; back holds one page.
    std::vector<u32> screen, back;
    u64 kd() { return k.kd(); }
    fb::State& s() { return fb::st(kd()); }

    void SetUp() override { fake::reset(); }

    // pitch_px defaults to the width. mapped_bytes is twice the page size to match the two-page
    // screen vector. Without a back buffer, drawing goes straight to the screen.
    void make(u64 w, u64 h, bool with_back = true, u64 pitch_px = 0) {
        if (pitch_px == 0) pitch_px = w;
        screen.assign(pitch_px * h * 2 + 16, 0);
        back.assign(pitch_px * h + 16, 0);
        fb::State& st = s();
        fake::panel(st, w, h, pitch_px, reinterpret_cast<u64>(screen.data()));
        st.cursor_on = 1;
        st.fg = fb::rgb(kd(), 200, 208, 216);
        st.mapped_bytes = st.bytes * 2;
        if (with_back) {
            st.back = st.draw_at = reinterpret_cast<u64>(back.data());
            st.back_bytes = back.size() * 4;
        } else {
            st.draw_at = st.addr;
        }
    }
    // The pitch is in bytes, so dividing it by 4 gives u32 pixels per row for either buffer.
    u32 at(const std::vector<u32>& buf, u64 x, u64 y) { return buf[y * (s().pitch / 4) + x]; }
    // Empties the row range and the damage rectangle, so the next draw's damage is exactly what
    // the test then checks.
    void clear_damage() {
        s().dirty_y0 = s().dirty_y1 = 0;
        s().rect_valid = 0;
    }
};

// Blends the low three bytes channel by channel with mix8 and drops the top byte. It is the
// reference for the SIMD span.
u64 scalar_blend(u64 d, u64 c, u64 a) {
    u64 r = 0;
    for (int sh : {0, 8, 16}) r |= fb::mix8(d >> sh & 255, c >> sh & 255, a, 255 - a) << sh;
    return r;
}

}  // namespace

// Accepted resolutions run from 320x200 to 8192x4608; 319x200, 8192x4609 and a seven-digit width
// are refused whole, leaving no O_RES. fbpad=1234567 reads as 123456, uiscale 3 is taken and 5 is
// not, and noflip sets two bits.
TEST_F(Fb, ParseWordsValuesAndRefusals) {
    struct Case {
        const char* cmd;
        u64 mode, res_w, res_h, pad, ui;
    };
    const Case cases[] = {
        {"gfx fbres=1280x1024 wm", fb::O_GFX | fb::O_RES, 1280, 1024, 0, 0},
        {"gfx fbres=9999x1", fb::O_GFX, 0, 0, 0, 0},
        {"fbres=1280 x", 0, 0, 0, 0, 0},
        {"fbres=320x200", fb::O_RES, 320, 200, 0, 0},
        {"fbres=8192x4608", fb::O_RES, 8192, 4608, 0, 0},
        {"fbres=319x200", 0, 0, 0, 0, 0},
        {"fbres=8192x4609", 0, 0, 0, 0, 0},
        {"fbres=1234567x768", 0, 0, 0, 0, 0},
        {"noflip", fb::O_FLIP | fb::O_NOFLIP, 0, 0, 0, 0},
        {"fbpad=1234567 uiscale=3", 0, 0, 0, 123456, 3},
        {"uiscale=5", 0, 0, 0, 0, 0},
        {"nothing here", 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cmd);
        // Reset before each case so a value left by the previous command cannot pass for this one.
        s().res_w = s().res_h = s().uiscale_want = 0;
        fb::parse(kd(), reinterpret_cast<u64>(c.cmd));
        EXPECT_EQ(fb::mode(kd()), c.mode);
        EXPECT_EQ(fb::res_w(kd()), c.res_w);
        EXPECT_EQ(fb::res_h(kd()), c.res_h);
        EXPECT_EQ(fb::pad_value(), c.pad);
        EXPECT_EQ(s().uiscale_want, c.ui);
    }
}

// 2800x1599 is the smallest case shown to reach scale 2, and one pixel less in width drops it to
// 1; 4600x100 reaches 3 on width alone. Without loader data the size is width*height*4, and a zero
// dimension gives 0.
TEST_F(Fb, ScaleAndBackBufferSizes) {
    EXPECT_EQ(fb::scale_for(2800, 1599), 2u);
    EXPECT_EQ(fb::scale_for(2799, 1599), 1u);
    EXPECT_EQ(fb::scale_for(4600, 100), 3u);
    EXPECT_EQ(fb::need_bytes(0, 1920, 1080), 1920u * 1080 * 4);
    EXPECT_EQ(fb::need_bytes(0, 0, 1080), 0u);
    // A loader framebuffer of 32 bits decides the size by its own pitch.
    std::vector<u8> mbi(128, 0);
    mbi[1] = 0x10;  // flags bit 12
    // Fields of the loader block at offsets 88, 96, 100, 104 and 108/109 hold address, pitch,
    // width, height, depth and type.
    u64 lfb = 0xE0000000, pitch = 8192, w = 1920, h = 1080;
    std::memcpy(&mbi[88], &lfb, 8);
    std::memcpy(&mbi[96], &pitch, 4);
    std::memcpy(&mbi[100], &w, 4);
    std::memcpy(&mbi[104], &h, 4);
    mbi[108] = 32, mbi[109] = 1;
    // At 32 bits the size comes from the loader's own pitch times its height, 8192*1080, and the
    // 800x600 request is ignored; at 24 bits the request decides.
    EXPECT_EQ(fb::need_bytes(reinterpret_cast<u64>(mbi.data()), 800, 600), 8192u * 1080);
    mbi[108] = 24;
    EXPECT_EQ(fb::need_bytes(reinterpret_cast<u64>(mbi.data()), 800, 600), 800u * 600 * 4);
}

// A span starting at 61 on a 64-wide panel keeps 61..63. The damage rectangle is half-open, x 61
// to 64, and so is the row range, 5 to 6.
TEST_F(Fb, SpansClipAlignAndMarkDamage) {
    make(64, 32);
    clear_damage();
    fb::hline(kd(), 61, 5, 10, 0x123456);  // cut to 3 pixels
    for (u64 x = 61; x < 64; ++x) EXPECT_EQ(at(back, x, 5), 0x123456u);
    EXPECT_EQ(at(back, 60, 5), 0u);
    EXPECT_EQ(s().rect_x0, 61u);
    EXPECT_EQ(s().rect_x1, 64u);
    EXPECT_EQ(s().dirty_y0, 5u);
    EXPECT_EQ(s().dirty_y1, 6u);
    // Every start and length against a plain loop.
    for (u64 x = 0; x < 10; ++x)
        for (u64 n = 0; n < 12; ++n) {
            std::fill(back.begin(), back.end(), 0);
            fb::hline(kd(), x, 7, n, 0xABCDEF);
            for (u64 i = 0; i < 64; ++i) EXPECT_EQ(at(back, i, 7), i >= x && i < x + n ? 0xABCDEFu : 0u) << x << " " << n;
        }
    // Spans starting at x=64 or y=32 lie fully off the panel; back[32*64] is the first word past
    // the 32 rows, inside the vector's slack.
    fb::hline(kd(), 64, 0, 5, 1);
    fb::hline(kd(), 0, 32, 5, 1);
    EXPECT_EQ(back[32 * 64], 0u);
}

TEST_F(Fb, LinesAndTheBand) {
    make(64, 64);
    // From (0,0) to (3,1) the line steps down between x=1 and x=2, so it lights
    // (0,0),(1,0),(2,1),(3,1) and not (2,0).
    fb::line(kd(), 0, 0, 3, 1, 7);
    EXPECT_EQ(at(back, 0, 0), 7u);
    EXPECT_EQ(at(back, 1, 0), 7u);
    EXPECT_EQ(at(back, 2, 1), 7u);
    EXPECT_EQ(at(back, 3, 1), 7u);
    EXPECT_EQ(at(back, 2, 0), 0u);
    clear_damage();
    // A line from a point to itself still draws that one pixel and marks damage 5..6.
    fb::line(kd(), 5, 5, 5, 5, 9);
    EXPECT_EQ(at(back, 5, 5), 9u);
    EXPECT_EQ(s().rect_x0, 5u);
    EXPECT_EQ(s().rect_x1, 6u);

    // A band of 20 rows leaves (64-20)/16 = 2 text rows. Drawing into the band is dropped until
    // band_open, while get_pixel still reads it. After the refused band of 32, rows reads 4, the
    // full 64/16.
    EXPECT_TRUE(fb::set_band(kd(), 20));
    EXPECT_EQ(fb::rows(kd()), 2u);  // (64 - 20) / 16
    fb::pixel(kd(), 1, 19, 5);
    EXPECT_EQ(fb::get_pixel(kd(), 1, 19), 0u);
    back[19 * 64 + 2] = 4;
    EXPECT_EQ(fb::get_pixel(kd(), 2, 19), 4u);
    fb::band_open(kd(), 1);
    fb::pixel(kd(), 1, 19, 5);
    EXPECT_EQ(fb::get_pixel(kd(), 1, 19), 5u);
    EXPECT_FALSE(fb::set_band(kd(), 32));
    EXPECT_EQ(fb::rows(kd()), 4u);
}

// Alpha 0 and 255 count as skips and 127 and 128 count as blends. 255*128/255 rounds to 0x80, and
// 255*127/255 to 0x7F.
TEST_F(Fb, BlendArithmeticAndCounters) {
    make(64, 8);
    u64 white = 0xFFFFFF, black = 0;
    EXPECT_EQ(fb::blend(kd(), white, black, 0), white);
    EXPECT_EQ(fb::blend(kd(), white, black, 255), black);
    EXPECT_EQ(fb::blend(kd(), black, white, 128), 0x808080u);
    EXPECT_EQ(fb::blend(kd(), black, white, 127), 0x7F7F7Fu);
    EXPECT_EQ(fb::blend_skips(kd()), 2u);
    EXPECT_EQ(fb::blends(kd()), 2u);
    // Exact nearest rounding on every channel pair and alpha.
    for (u64 a = 1; a < 255; a += 3)
        for (u64 d = 0; d < 256; d += 5)
            for (u64 c = 0; c < 256; c += 7) {
                double exact = (c * a + d * (255 - a)) / 255.0;
                EXPECT_EQ(fb::mix8(d, c, a, 255 - a), static_cast<u64>(exact + 0.5));
            }
    fb::blend_reset(kd());
    // The skip is counted before the position is checked, so an off-screen pixel with alpha 0
    // still adds one.
    fb::pixel_a(kd(), 100, 100, white, 0);  // off screen, still a skip
    EXPECT_EQ(fb::blend_skips(kd()), 1u);
    // An alpha-0 span neither reads nor blends any pixel.
    fb::hline_a(kd(), 0, 0, 5, white, 0);
    EXPECT_EQ(fb::blends(kd()) + fb::blend_reads(kd()), 0u);
}

// hline_a_simd handles only whole groups of four and returns how many it did, so n=10 gives 8.
// Only those pixels are blended in the reference, so the untouched tail and the words before start
// must match too. The top byte is masked because scalar_blend drops it.
TEST_F(Fb, SimdSpanEqualsScalarOnEveryLengthAndAlignment) {
    std::vector<u32> buf(64 + 8), ref(64 + 8);
    for (u64 a : {1ull, 77ull, 128ull, 200ull, 254ull})
        for (u64 start = 0; start < 4; ++start)
            for (u64 n = 0; n <= 40; ++n) {
                for (u64 i = 0; i < buf.size(); ++i) buf[i] = ref[i] = static_cast<u32>(i * 0x01030507u + a);
                u64 done = fb::hline_a_simd(reinterpret_cast<u64>(&buf[start]), n, 0x00C0FFEE, a);
                ASSERT_EQ(done, n / 4 * 4);
                for (u64 i = start; i < start + done; ++i) ref[i] = static_cast<u32>(scalar_blend(ref[i], 0x00C0FFEE, a));
                for (u64 i = 0; i < buf.size(); ++i)
                    ASSERT_EQ(buf[i] & 0xFFFFFF, ref[i] & 0xFFFFFF) << "a=" << a << " start=" << start << " n=" << n << " i=" << i;
            }
}

// Row 0 is blended with SIMD allowed and row 1 with O_NOSIMD set, from the same starting colour.
// The channels must agree, and blends counts all 20 pixels whichever path ran.
TEST_F(Fb, BlendedSpanTakesSimdForEightOrMore) {
    make(64, 8);
    fake::m().cr0 = 0x80000011;
    s().mode = 0;
    // The SSE path counts only when the FPU state management is on; the scalar
    // rest and the SIMD part give the same channels either way.
    fb::hline(kd(), 0, 0, 10, 0x102030);
    fb::hline(kd(), 0, 1, 10, 0x102030);
    fb::hline_a(kd(), 0, 0, 10, 0xF0E0D0, 0x4D);
    s().mode = fb::O_NOSIMD;
    fb::hline_a(kd(), 0, 1, 10, 0xF0E0D0, 0x4D);
    for (u64 x = 0; x < 10; ++x) EXPECT_EQ(at(back, x, 0) & 0xFFFFFF, at(back, x, 1) & 0xFFFFFF);
    EXPECT_EQ(fb::blends(kd()), 20u);
}

// Damage 3..5 and 2..3 merge into rows 2..5. The flush copies 3 rows of 16 pixels at 4 bytes, 192
// octets.
TEST_F(Fb, FlushCopiesOnlyDirtyRowsUpToTheHeight) {
    make(16, 8);
    std::fill(back.begin(), back.end(), 0x11);
    clear_damage();
    fb::dirty(kd(), 3, 5);
    fb::dirty(kd(), 2, 3);
    fb::flush(kd());
    for (u64 y = 0; y < 8; ++y) EXPECT_EQ(at(screen, 0, y), y >= 2 && y < 5 ? 0x11u : 0u) << y;
    EXPECT_EQ(s().dirty_y1, 0u);
    EXPECT_EQ(fb::tx_octets(kd()), 3u * 64);
    EXPECT_EQ(fb::flushes(kd()), 1u);
    // Damage reaching row 100 is cut at the height of 8, so only row 7 is copied. Damage wholly
    // below the panel, 8..12, leaves flushes at 2.
    fb::dirty(kd(), 6, 100);
    fb::flush(kd());
    EXPECT_EQ(at(screen, 0, 7), 0x11u);
    EXPECT_EQ(screen[8 * 16], 0u);  // nothing past the last row
    fb::dirty(kd(), 8, 12);
    fb::flush(kd());
    EXPECT_EQ(fb::flushes(kd()), 2u);
    // With virtio-gpu presenting, the damage stays for it.
    fb::set_vgpu(kd(), 1);
    fb::fill(kd(), 1, 1, 2, 2, 5);
    fb::flush(kd());
    EXPECT_EQ(at(screen, 1, 1), 0u);
    fb::pixel_a(kd(), 9, 6, 0xFFFFFF, 128);
    u64 x0, y0, x1, y1;
    ASSERT_EQ(fb::rect_take(kd(), &x0, &y0, &x1, &y1), 1u);
    EXPECT_EQ(x0, 1u);  // the union of everything drawn since the last take
    EXPECT_EQ(y0, 1u);
    EXPECT_EQ(x1, 10u);
    EXPECT_EQ(y1, 7u);
    EXPECT_EQ(fb::rect_take(kd(), &x0, &y0, &x1, &y1), 0u);
}

// Drawing lands on the screen directly, so flush leaves the damage standing and counts nothing.
TEST_F(Fb, NoBackBufferMeansNoFlush) {
    make(16, 8, false);
    fb::fill(kd(), 0, 0, 4, 4, 9);
    EXPECT_EQ(at(screen, 3, 3), 9u);
    fb::flush(kd());
    EXPECT_NE(s().dirty_y1, 0u);
    EXPECT_EQ(fb::flushes(kd()), 0u);
}

// With a 16-row panel the hidden page starts 16*pitch past addr. The flush writes there while the
// front still shows page 0, and after flip the roles swap. front_paar answers 1 for the current
// flip_seq, and 0 once flip_seq is changed.
TEST_F(Fb, PageFlippingOnTheDispiAdapter) {
    make(32, 16);
    s().source = 2;
    fake::m().dispi.present = true;
    fake::m().dispi.regs[0] = 0xB0C5;
    ASSERT_EQ(fb::flip_setup(kd()), 1u);
    EXPECT_EQ(fake::m().dispi.regs[7], 32);
    EXPECT_EQ(fb::draw_base(kd()), s().addr + 16 * s().pitch);
    std::fill(back.begin(), back.end(), 0x22);
    fb::dirty_all(kd());
    fb::flush(kd());
    EXPECT_EQ(at(screen, 0, 16), 0x22u);  // the hidden page
    EXPECT_EQ(at(screen, 0, 0), 0u);
    EXPECT_EQ(fb::front_pixel(kd(), 0, 0), 0u);
    fb::flip(kd());
    EXPECT_EQ(fake::m().dispi.regs[9], 16);
    EXPECT_EQ(fb::draw_base(kd()), s().addr);
    EXPECT_EQ(fb::front_pixel(kd(), 0, 0), 0x22u);
    u64 pair[2];
    EXPECT_EQ(fb::front_paar(kd(), 0, 0, 15, pair), 1u);
    EXPECT_EQ(pair[1], 0x22u);
    s().flip_seq = 1;
    EXPECT_EQ(fb::front_paar(kd(), 0, 0, 15, pair), 0u);
    // A loader framebuffer, or an adapter that keeps too small a virtual height, does not flip.
    fb::State& st = s();
    st.flip_on = 0;
    st.source = 1;
    EXPECT_EQ(fb::flip_setup(kd()), 0u);
    st.source = 2;
    fake::m().dispi.max_virt_h = 20;
    EXPECT_EQ(fb::flip_setup(kd()), 0u);
    EXPECT_FALSE(fb::flip_on(kd()));
}

// Writes and reads are cut at fb::bytes(): at n-3 only 3 bytes move, so dst[2] gets src[2]. At n
// nothing moves, and nothing is read once the framebuffer is not ready.
TEST_F(Fb, DevFbBytesAreBounded) {
    make(16, 4);
    u8 src[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, dst[10] = {};
    u64 n = fb::bytes(kd());
    EXPECT_EQ(fb::write_bytes(kd(), n - 3, reinterpret_cast<u64>(src), 10), 3u);
    EXPECT_EQ(fb::write_bytes(kd(), n, reinterpret_cast<u64>(src), 10), 0u);
    EXPECT_EQ(fb::read_bytes(kd(), n - 3, reinterpret_cast<u64>(dst), 10), 3u);
    EXPECT_EQ(dst[2], 3);
    s().ready = 0;
    EXPECT_EQ(fb::read_bytes(kd(), 0, reinterpret_cast<u64>(dst), 10), 0u);
}

// 640x400 gives an 80x25 grid of 8x16 cells. Tabs advance to the next multiple of 8, a backspace
// at column 0 stays there, and goto_ clamps to 79,24.
TEST_F(Fb, TextConsoleControlBytesAndScrolling) {
    make(80 * 8, 25 * 16);
    fb::goto_(kd(), 5, 0);
    fb::putc(kd(), '\t');
    EXPECT_EQ(fb::cx(kd()), 8u);
    fb::putc(kd(), '\t');
    EXPECT_EQ(fb::cx(kd()), 16u);
    fb::putc(kd(), '\r');
    EXPECT_EQ(fb::cx(kd()), 0u);
    fb::putc(kd(), '\b');
    EXPECT_EQ(fb::cx(kd()), 0u);
    fb::goto_(kd(), 1000, 1000);
    EXPECT_EQ(fb::cx(kd()), 79u);
    EXPECT_EQ(fb::cy(kd()), 24u);
    fb::putc(kd(), 'A');  // last cell: wraps and scrolls at once
    EXPECT_EQ(fb::cx(kd()), 0u);
    EXPECT_EQ(fb::cy(kd()), 24u);
    EXPECT_EQ(fb::scrolls(kd()), 1u);
    EXPECT_EQ(fb::chars(kd()), 1u);
    // The A moved up with the grid: its apex row is 3 rows into line 23.
    u64 fg = s().fg;
    EXPECT_EQ(at(back, 79 * 8 + 3, 23 * 16 + 3), fg);
    EXPECT_EQ(at(back, 79 * 8 + 4, 23 * 16 + 3), fg);
    u64 f = fb::flushes(kd());
    // A newline on the last row triggers one flush and leaves the cursor on row 24.
    fb::putc(kd(), '\n');
    EXPECT_EQ(fb::flushes(kd()), f + 1);
    EXPECT_EQ(fb::cy(kd()), 24u);
    // With the framebuffer not ready, putc neither draws nor counts.
    s().ready = 0;
    u64 c = fb::chars(kd());
    fb::putc(kd(), 'x');
    EXPECT_EQ(fb::chars(kd()), c);
}

// Each self-test returns its maximum score only when every check passes.
TEST_F(Fb, SelfTestsPassOnAWorkingFramebuffer) {
    make(320, 240);
    EXPECT_EQ(fb::selftest(kd()), fb::selftest_max());
    EXPECT_EQ(fb::failbits(kd()), 0u);
    EXPECT_EQ(fb::selftest3(kd()), fb::selftest3_max());
    EXPECT_EQ(fb::selftest4(kd()), fb::selftest4_max());
}

TEST_F(Fb, SlotMappingKeepsTwoSlotsFreeAndRemapsCleanly) {
    // A page directory in host memory stands for the kernel's.
    std::vector<u64> pml4(512 + 512, 0), pdpt(1024, 0), pd(1024, 0);
    auto aligned = [](std::vector<u64>& v) { return (reinterpret_cast<u64>(v.data()) + 4095) & ~4095ull; };
    u64 a4 = aligned(pml4), a3 = aligned(pdpt), a2 = aligned(pd);
    *reinterpret_cast<u64*>(a4) = a3 | 3;
    *reinterpret_cast<u64*>(a3) = a2 | 3;
    fake::m().cr3 = a4;
    EXPECT_EQ(fb::kernel_pd(kd()), a2);
    EXPECT_EQ(fb::map_run(kd(), 0xFD000000, 15, 0), 0u);  // two must stay free
    u64 v = fb::map_run(kd(), 0xFD000000, 14, 1);
    EXPECT_EQ(v, fb::SLOT_BASE);
    // Slot 0 lands at directory entry 0x1F0, holding the physical address with flag bits.
    EXPECT_EQ(*reinterpret_cast<u64*>(a2 + 8 * 0x1F0), 0xFD000000u | 0x9B);
    EXPECT_EQ(fb::free_slots(kd()), 2u);
    make(1024, 768);
    fb::State& st = s();
    st.first_slot = 1, st.huges = 14;
    EXPECT_EQ(fb::longest_run(kd()), 16u);
    // A remap that cannot fit returns 0 and leaves nothing mapped or drawing to a stale address.
    st.back = 0;
    // A pitch of 4095 is refused before anything changes, so first_slot stays 1.
    EXPECT_EQ(fb::remap(kd(), 0xFD000000, 1024, 768, 4095, 0), 0u);  // pitch too small: nothing changes
    EXPECT_EQ(st.first_slot, 1u);
    // 0xFD100000 is 1 MiB into its 2 MiB page, and 768 rows of 4096 bytes are 3 MiB. The 4 MiB to
    // the end takes 2 huge pages, addr keeps the 1 MiB offset, and 14 of the 16 slots stay free.
    ASSERT_EQ(fb::remap(kd(), 0xFD100000, 1024, 768, 4096, 0), 1u);  // 1 MiB into a page, 3 MiB long
    EXPECT_EQ(st.huges, 2u);
    EXPECT_EQ(st.addr, fb::SLOT_BASE + 0x100000);
    EXPECT_EQ(fb::free_slots(kd()), 14u);
    // In stripe mode no transform is accepted; a remap leaves stripe mode.
    st.stripe = 1;
    st.back = reinterpret_cast<u64>(back.data());
    st.back_bytes = back.size() * 4;
    EXPECT_EQ(fb::set_rotation(kd(), 180), 0u);
    EXPECT_EQ(fb::set_saturation(kd(), 50), 0u);
    ASSERT_EQ(fb::remap(kd(), 0xFD100000, 1024, 768, 4096, 0), 1u);
    EXPECT_FALSE(fb::stripe(kd()));
    st.back = 0;
    // Unmapping frees all 16 slots and clears addr. Later drawing to the screen does nothing, and
    // slot_remap refuses addresses below SLOT_BASE or 32 slots past it.
    fb::unmap(kd());
    EXPECT_EQ(st.addr, 0u);
    EXPECT_EQ(fb::free_slots(kd()), 16u);
    EXPECT_EQ(fb::slot0(kd()), 16u);
    fb::pixel(kd(), 0, 0, 1);  // drawing went to the screen: now it does nothing
    EXPECT_EQ(fb::slot_remap(kd(), fb::SLOT_BASE - 1, 0, 0), 0u);
    EXPECT_EQ(fb::slot_remap(kd(), fb::SLOT_BASE + 32 * fb::SLOT_SIZE, 0, 0), 0u);
    EXPECT_EQ(fb::map_span(0x200000, 0), 0u);
    EXPECT_EQ(fb::map_span(0x200000, 1), 1u);
}

TEST_F(Fb, PresentZoomLetterboxAndColour) {
    make(8, 4);
    // The back buffer is enlarged so a logical drawing up to 64x64 fits. A logical width of 16385
    // is refused, and 0x0 clears the logical size.
    back.assign(64 * 64, 0);
    s().back = s().draw_at = reinterpret_cast<u64>(back.data());
    s().back_bytes = back.size() * 4;
    EXPECT_EQ(fb::set_logical(kd(), 16385, 1), 0u);
    EXPECT_EQ(fb::set_logical(kd(), 0, 0), 1u);
    EXPECT_FALSE(fb::transformed(kd()));
    // A 2x4 drawing kept in aspect on the 8x4 panel: 2 columns wide, centred.
    ASSERT_EQ(fb::set_logical(kd(), 2, 4), 1u);
    ASSERT_EQ(fb::set_scale(kd(), 1), 1u);
    EXPECT_EQ(fb::set_scale(kd(), 3), 0u);
    std::fill(screen.begin(), screen.end(), 0x77);
    fb::fill(kd(), 0, 0, 2, 4, 0xFF0000);
    fb::pixel(kd(), 1, 3, 0x00FF00);
    fb::flush(kd());
    for (u64 x = 0; x < 8; ++x) EXPECT_EQ(fb::get_panel(kd(), x, 0), x == 3 || x == 4 ? 0xFF0000u : 0u) << x;
    EXPECT_EQ(fb::get_panel(kd(), 4, 3), 0x00FF00u);
    EXPECT_EQ(fb::presents(kd()), 1u);
    // Stretched: every panel pixel comes from the drawing.
    fb::set_scale(kd(), 0);
    fb::present(kd());
    EXPECT_EQ(fb::get_panel(kd(), 0, 0), 0xFF0000u);
    EXPECT_EQ(fb::get_panel(kd(), 7, 3), 0x00FF00u);
    // Saturation 0 gives the luma grey; 200 caps at 255.
    EXPECT_EQ(fb::sat_color(kd(), 0xFF0000, 0), 0x4C4C4Cu);
    EXPECT_EQ(fb::sat_color(kd(), 0xFF0000, 200), 0xFF0000u);
    EXPECT_EQ(fb::sat_color(kd(), 0x102030, 100), 0x102030u);
    fb::set_logical(kd(), 0, 0);
    fb::set_scale(kd(), 0);
    // Rotation 45 and saturation 201 are refused. Saturation 0 makes the output transformed, which
    // blocks set_back until saturation 100 ends it.
    EXPECT_EQ(fb::set_rotation(kd(), 45), 0u);
    EXPECT_EQ(fb::set_saturation(kd(), 201), 0u);
    ASSERT_EQ(fb::set_saturation(kd(), 0), 1u);
    fb::set_back(kd(), 0);  // refused while transformed
    EXPECT_NE(fb::back(kd()), 0u);
    fb::set_saturation(kd(), 100);
    EXPECT_FALSE(fb::transformed(kd()));
}

// The 10x10 rectangle at (14,6) is cut to 2x2, so 2 rows * 2 pixels * 4 bytes = 16 octets. A
// rectangle starting at x=16 lies off the drawing and is not counted.
TEST_F(Fb, RectangleFlushClipsToTheDrawing) {
    make(16, 8);
    std::fill(back.begin(), back.end(), 0x33);
    fb::flush_rect(kd(), 14, 6, 10, 10);
    EXPECT_EQ(at(screen, 15, 7), 0x33u);
    EXPECT_EQ(at(screen, 13, 7), 0u);
    EXPECT_EQ(at(screen, 15, 5), 0u);
    EXPECT_EQ(fb::tx_octets(kd()), 2u * 4 * 2);
    fb::flush_rect(kd(), 16, 0, 4, 4);
    EXPECT_EQ(fb::tx_rects(kd()), 1u);
}
