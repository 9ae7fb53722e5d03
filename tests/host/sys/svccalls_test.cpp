// The GUI-services calls as a process makes them: pixel uploads through a
// window capability with the refusals in their order, glyph images and
// their limits, the clipboard, the stage lock that a service waits for and
// gives up on (EBUSY, nothing changed), and the services' self-test.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/fs/nidx.hpp"
#include "kernel/gfx/fb.hpp"
#include "kernel/gfx/ttf.hpp"
#include "kernel/gfx/wig.hpp"
#include "kernel/ipc/cap.hpp"
#include "kernel/sched/ctr.hpp"
#include "kernel/modewords.hpp"
#include "kernel/sys/svccalls.hpp"
#include "kernel/wm/wm.hpp"
#include "tests/host/fake/panel.hpp"
#include "tests/host/gfx/ttf_testkit.hpp"
#include "tests/host/sys/spawn_world.hpp"

namespace {

using namespace spawn_world;

const char* SANS = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const char* LIBERATION = "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf";
constexpr u64 SRC = DATA, OUT = DATA + 0x400, CLIPS = DATA + 0x800;
constexpr u64 W = 320, H = 200;

class Svc : public World {
   protected:
    std::vector<u32> screen = std::vector<u32>(W * H * 2), back = std::vector<u32>(W * H);
    std::vector<u64> ttf_arena = std::vector<u64>((4 << 20) / 8);
    std::vector<u64> stage = std::vector<u64>(wig::STAGE_FRAMES * wig::STAGE_BYTES / 8);
    std::vector<std::vector<u8>> fonts;
    u64 win = 0, handle = 0;

    void SetUp() override {
        World::SetUp();
        fb::State& st = fb::st(kd());
        fake::panel(st, W, H, W, reinterpret_cast<u64>(screen.data()));
        st.back = st.draw_at = reinterpret_cast<u64>(back.data());
        st.back_bytes = back.size() * 4;
        ASSERT_TRUE(ttf::init(kd(), reinterpret_cast<u64>(ttf_arena.data()), ttf_arena.size() * 8));
        ASSERT_EQ(load(SANS), 0u);
        ASSERT_EQ(load(LIBERATION), 1u);
        wig::stage_use(kd(), reinterpret_cast<u64>(stage.data()));
        wig::set_spin_limit(1000);
        // Before the window manager: every service but the file index refuses.
        EXPECT_EQ(call(1805, 0), err(errno_::enodev));
        EXPECT_EQ(call(1809, 4), nidx::RECORDS);
        ASSERT_NE(wm::init(kd(), W, H, 0, 0), 0u);
        wm::set_fonts(kd(), 0, 15, 0, 16);
        EXPECT_EQ(call(1805, 0), err(errno_::enodev)) << "the services are not up yet";
        ASSERT_EQ(wig::init(kd()), 1u);
        wig::set_bold_font(kd(), 1);
        win = wm::create(kd(), ME, 10, 20, 64, 32, 0, reinterpret_cast<u64>("t"));
        ASSERT_LT(win, wm::SLOTS);
        handle = window_cap(cap::R_WRITE | cap::R_READ);
    }
    void TearDown() override {
        wig::set_spin_limit(wig::SPIN_GIVE_UP);
        World::TearDown();
    }
    u64 load(const char* path) {
        fonts.push_back(ttfkit::read_file(path));
        return ttf::load_font(kd(), reinterpret_cast<u64>(fonts.back().data()), fonts.back().size());
    }
    u64 window_cap(u64 rights, u64 slot = ~u64{0}) {
        if (slot == ~u64{0}) slot = win;
        return cap::insert(kd(), ME, cap::KIND_WINDOW, rights, slot | wm::win_id(kd(), slot) << 8);
    }
    u64 call(u64 nr, u64 a0, u64 a1 = 0, u64 a2 = 0, u64 a3 = 0, u64 a4 = 0) {
        return sysgui::wig_call(kd(), ME, nr, a0, a1, a2, a3, a4);
    }
    u8* user(u64 va) { return reinterpret_cast<u8*>(proc::translate(kd(), ME, va)); }
    u64 word(u64 va) {
        u64 v;
        std::memcpy(&v, user(va), 8);
        return v;
    }
    static u64 packed(u64 a, u64 b) { return a << 16 | b; }
    // The end of the mapped run that starts at DATA.
    u64 edge() {
        u64 a = DATA;
        while (proc::user_ok(kd(), ME, a, 1)) a += 4096;
        return a;
    }
};

// Pixel i of the source is 0xA0000000 + i.
void fill_source(u8* p) {
    for (u32 i = 0; i < 1024; ++i) {
        u32 v = 0xA0000000u + i;
        std::memcpy(p + 4 * i, &v, 4);
    }
}

TEST_F(Svc, UploadsRefuseInTheirOrder) {
    fill_source(user(SRC));
    u64 console = cap::insert(kd(), ME, cap::KIND_CONSOLE, cap::R_WRITE, 0);
    u64 no_draw = window_cap(cap::R_READ);
    u64 other = wm::create(kd(), ME, 100, 20, 40, 40, 0, reinterpret_cast<u64>("u"));
    u64 stale = window_cap(cap::R_WRITE, other);
    ASSERT_NE(wm::destroy(kd(), other), 0u);
    struct Case {
        const char* what;
        u64 handle, pos, size, stride, want;
    } cases[] = {
        {"unknown handle", handle ^ 0x100000000ull, 0, packed(4, 4), 16, err(errno_::ebadf)},
        {"not a window", console, 0, packed(4, 4), 16, err(errno_::einval)},
        {"no draw right", no_draw, 0, packed(4, 4), 16, err(errno_::eacces)},
        {"window destroyed", stale, 0, packed(4, 4), 16, err(errno_::ebadf)},
        {"origin at the client width", handle, packed(64, 0), packed(4, 4), 16, 0},
        {"origin at the client height", handle, packed(0, 32), packed(4, 4), 16, 0},
        {"no width", handle, 0, packed(0, 4), 16, 0},
        {"no height", handle, 0, packed(4, 0), 16, 0},
        {"source unmapped", handle, 0, packed(4, 4), 0x100000, 0},
        {"8x4 with stride 16", handle, packed(2, 3), packed(8, 4), 16, 32},
        {"overhang clipped", handle, packed(60, 30), packed(8, 8), 16, 8},
    };
    u64 untouched = wm::wget(kd(), win, 3, 1);
    ASSERT_NE(untouched, 0xA0000000u + 16 + 3);
    for (const Case& c : cases) EXPECT_EQ(call(1800, c.handle, c.pos, c.size, SRC, c.stride), c.want) << c.what;
    // The unmapped source failed on its second row: the first stays written.
    EXPECT_EQ(wm::wget(kd(), win, 3, 0), 0xA0000003u);
    EXPECT_EQ(wm::wget(kd(), win, 3, 1), untouched);
    // Rows of the source 64 bytes apart land in the client area at (2, 3).
    for (u64 r = 0; r < 4; ++r)
        for (u64 x = 0; x < 8; ++x) ASSERT_EQ(wm::wget(kd(), win, 2 + x, 3 + r), 0xA0000000u + r * 16 + x) << r << x;
    EXPECT_EQ(wm::wget(kd(), win, 62, 31), 0xA0000000u + 16 + 2) << "the clipped part, row 1 column 2";
    // A stride of 0 reads rows w pixels apart.
    EXPECT_EQ(call(1800, handle, 0, packed(5, 2), SRC, 0), 10u);
    EXPECT_EQ(wm::wget(kd(), win, 0, 1), 0xA0000000u + 5);
    EXPECT_EQ(wig::blits(kd()), 3u);
    EXPECT_EQ(wig::pixels(kd()), 32u + 8 + 10);
    EXPECT_EQ(wig::rows_copied(kd()), 1u + 4 + 2 + 2);
}

TEST_F(Svc, GlyphImagesAndTheirLimits) {
    u64 n = call(1801, 0, 16, 'A', OUT, 1024);
    ASSERT_LT(n, 1024u);
    u64 s = ttf::glyph(kd(), 0, 'A', 16);
    ASSERT_LT(s, ttf::SLOTS);
    EXPECT_EQ(word(OUT), ttf::g_w(kd(), s));
    EXPECT_EQ(word(OUT + 8), ttf::g_h(kd(), s));
    EXPECT_EQ(static_cast<i64>(word(OUT + 16)), ttf::g_left(kd(), s));
    EXPECT_EQ(static_cast<i64>(word(OUT + 24)), ttf::g_top(kd(), s));
    EXPECT_EQ(static_cast<i64>(word(OUT + 32)), ttf::g_adv(kd(), s));
    EXPECT_EQ(n, 48 + word(OUT) * word(OUT + 8));
    EXPECT_EQ(word(OUT + 40), n - 48);
    for (u64 y = 0; y < word(OUT + 8); ++y)
        for (u64 x = 0; x < word(OUT); ++x)
            ASSERT_EQ(user(OUT + 48)[y * word(OUT) + x], ttf::g_pixel(kd(), s, x, y)) << x << "," << y;
    const u64 inval = err(errno_::einval);
    struct Case {
        const char* what;
        u64 style, px, cp, dst, cap, want;
    } cases[] = {
        {"exact capacity", 0, 16, 'A', OUT, n, n},
        {"one byte short", 0, 16, 'A', OUT, n - 1, inval},
        {"capacity 47", 0, 16, ' ', OUT, 47, inval},
        {"size 0", 0, 0, 'A', OUT, 1024, inval},
        {"size 129", 0, 129, 'A', OUT, 1024, inval},
        {"style 4", 4, 16, 'A', OUT, 1024, inval},
        {"no icon font", 2, 16, 'A', OUT, 1024, inval},
        {"larger than a buffer", 0, 128, 'W', OUT, 1 << 20, inval},
        {"destination unmapped", 0, 16, 'A', 0x1000, 1024, inval},
        {"destination past the mapped pages", 0, 16, 'A', edge() - 40, 1024, inval},
    };
    for (const Case& c : cases) EXPECT_EQ(call(1801, c.style, c.px, c.cp, c.dst, c.cap), c.want) << c.what;
    // A blank has no bitmap but its advance.
    EXPECT_EQ(call(1801, 0, 16, ' ', OUT, 1024), 48u);
    EXPECT_EQ(word(OUT), 0u);
    EXPECT_EQ(static_cast<i64>(word(OUT + 32)), ttf::advance26(kd(), 0, ttf::glyph_of(kd(), 0, ' '), 16));
    // Style 3 is the bold font's place, Liberation Sans here.
    EXPECT_EQ(static_cast<i64>(call(1802, 3, 32, 'A', 'V')),
              ttf::kern26(kd(), 1, ttf::glyph_of(kd(), 1, 'A'), ttf::glyph_of(kd(), 1, 'V'), 32));
    EXPECT_NE(call(1802, 3, 32, 'A', 'V'), call(1802, 0, 32, 'A', 'V'));
    EXPECT_EQ(call(1802, 2, 32, 'A', 'V'), 0u);
}

TEST_F(Svc, ClipboardAndScreenItems) {
    for (u64 i = 0; i < 300; ++i) user(SRC)[i] = static_cast<u8>(i * 3);
    EXPECT_EQ(call(1803, SRC, 4097), err(errno_::erange));
    EXPECT_EQ(call(1803, SRC, 300), 300u);
    EXPECT_EQ(call(1805, 5), 300u);
    EXPECT_EQ(call(1804, CLIPS, 10), 10u);
    EXPECT_EQ(call(1805, 5), 300u) << "reading keeps the content";
    EXPECT_EQ(call(1804, CLIPS, 1000), 300u);
    EXPECT_EQ(std::memcmp(user(CLIPS), user(SRC), 300), 0);
    EXPECT_EQ(call(1803, 0x1000, 10), 0u);
    EXPECT_EQ(call(1805, 5), 300u) << "an unreadable source keeps the old content";
    EXPECT_EQ(call(1804, edge() - 10, 300), 0u) << "a destination past the mapped pages";
    EXPECT_EQ(call(1803, SRC, 0), 0u);
    EXPECT_EQ(call(1805, 5), 0u);
    EXPECT_EQ(call(1804, CLIPS, 100), 0u);
    EXPECT_EQ(wig::clip_writes(kd()), 2u);
    EXPECT_EQ(wig::clip_reads(kd()), 2u);
    EXPECT_EQ(call(1805, 0), W);
    EXPECT_EQ(call(1805, 1), H);
    EXPECT_EQ(call(1805, 6), 1u);
    EXPECT_EQ(call(1805, 7), err(errno_::einval));
    EXPECT_EQ(call(1806, 2), err(errno_::einval));
    EXPECT_EQ(call(1806, 1), 0u);
    EXPECT_EQ(wig::shape(kd()), 1u);
    EXPECT_EQ(call(1809, 5), nidx::RECORD);
    EXPECT_EQ(call(1809, 8), err(errno_::einval));
}

// The clipboard is each user's own in each container: another user, or the
// same uid in a container, neither reads root's text nor replaces it. With
// more users than clipboards the one written longest ago goes, never the
// seat owner's.
TEST_F(Svc, EachUserAndContainerHasItsOwnClipboard) {
    auto as = [&](u64 uid, u64 c) {
        for (u64 w : {sched::f::uid, sched::f::euid}) sched::tset(kd(), ME, w, uid);
        ctr::set_ctr(kd(), ME, c);
    };
    auto text = [&](u64 n) { return std::string(reinterpret_cast<char*>(user(CLIPS)), n); };
    std::memcpy(user(SRC), "geheim", 6);
    ASSERT_EQ(call(1803, SRC, 6), 6u);
    const struct {
        u64 uid, ctr;
        const char* mine;
    } others[] = {{1000, 0, "fremd"}, {0, 1, "kiste"}, {1000, 1, "kiste1000"}, {1001, 0, "noch einer"}};
    for (const auto& o : others) {
        as(o.uid, o.ctr);
        EXPECT_EQ(call(1805, 5), 0u) << o.mine;
        EXPECT_EQ(call(1804, CLIPS, 64), 0u) << o.mine;
        u64 n = std::strlen(o.mine);
        std::memcpy(user(SRC), o.mine, n);
        EXPECT_EQ(call(1803, SRC, n), n);
        EXPECT_EQ(call(1804, CLIPS, 64), n);
        EXPECT_EQ(text(n), o.mine);
    }
    // Three clipboards: uid 1000's went first, then root-in-a-container's.
    as(1000, 0);
    EXPECT_EQ(call(1804, CLIPS, 64), 0u);
    as(0, 0);
    EXPECT_EQ(call(1804, CLIPS, 64), 6u);
    EXPECT_EQ(text(6), "geheim");
}

// Another CPU holds the stage lock and keeps it: a service that needs it
// gives up and answers EBUSY, and neither the clipboard nor the caller's
// memory changed.
TEST_F(Svc, AHeldStageLockGivesBusyAndChangesNothing) {
    for (u64 i = 0; i < 16; ++i) user(SRC)[i] = 0x55;
    ASSERT_EQ(call(1803, SRC, 16), 16u);
    ASSERT_EQ(wig::buehne_an(5), 1u);
    for (u64 i = 0; i < 16; ++i) user(SRC)[i] = 0x77;
    std::memset(user(CLIPS), 0, 64);
    EXPECT_EQ(call(1803, SRC, 16), err(errno_::ebusy));
    EXPECT_EQ(call(1804, CLIPS, 64), err(errno_::ebusy));
    EXPECT_EQ(user(CLIPS)[0], 0);
    // The per-CPU buffers of the default mode need no lock for glyphs...
    EXPECT_LT(call(1801, 0, 16, 'A', OUT, 1024), 1024u);
    // ...the shared one does.
    kstate::mode_add(kd(), mode::glyphsperre);
    std::memset(user(OUT), 0, 64);
    EXPECT_EQ(call(1801, 0, 16, 'A', OUT, 1024), err(errno_::ebusy));
    EXPECT_EQ(word(OUT), 0u);
    EXPECT_EQ(call(1800, handle, 0, packed(4, 4), SRC, 4), err(errno_::ebusy));
    u64 lost = wig::buehne_verloren();
    EXPECT_GE(lost, 4u);
    wig::stage_clear(1);
    EXPECT_EQ(call(1804, CLIPS, 64), 16u);
    EXPECT_EQ(user(CLIPS)[0], 0x55);
    EXPECT_LT(call(1801, 0, 16, 'A', OUT, 1024), 1024u);
    EXPECT_EQ(wig::buehne_word(), 0u) << "released after the call";
}

TEST_F(Svc, SelfTestHoldsAndSeesKerningInTheIconFont) {
    ASSERT_EQ(call(1803, SRC, 7), 7u);
    EXPECT_EQ(wig::selftest(kd()), wig::selftest_max());
    EXPECT_EQ(wig::clip_len(kd(), ME), 7u) << "the self-test puts the length back";
    // DejaVu Sans kerns A and V: as the icon font it fails one claim.
    wig::set_icon_font(kd(), 0);
    EXPECT_EQ(wig::selftest(kd()), wig::selftest_max() - 1);
    wig::set_icon_font(kd(), 4);
    EXPECT_EQ(wig::icon_font(kd()), wig::NO_FONT);
    const u64 rows[] = {0, 1, 1024, 1025, 2048, 3840}, pieces[] = {0, 1, 1, 2, 2, 4};
    for (u64 i = 0; i < 6; ++i) EXPECT_EQ(wig::stuecke(rows[i]), pieces[i]) << rows[i];
}

}  // namespace
