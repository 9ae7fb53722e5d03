// The desktop's report lines: their exact wording from the window manager's
// figures, the derived values (means and quotients of zero counts), and the
// USB report's line builders, which stop at the line buffer's capacity.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/desk/desk_report.hpp"
#include "kernel/desk/desk_runs.hpp"
#include "kernel/gfx/wig.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/usb/usb.hpp"
#include "tests/host/wm/wm_bed.hpp"

namespace {

using wmtest::Bed;

// Splits on '\n' and drops one trailing '\r' per line. Blank lines in the middle are kept, but a
// final newline adds no empty entry, because the loop ends once at passes the end. An empty log
// gives an empty vector.
std::vector<std::string> lines_of(const std::string& log) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < log.size()) {
        size_t nl = log.find('\n', at);
        if (nl == std::string::npos) nl = log.size();
        std::string l = log.substr(at, nl - at);
        if (!l.empty() && l.back() == '\r') l.pop_back();
        out.push_back(l);
        at = nl + 1;
    }
    return out;
}

TEST(DeskReport, GpuLineWithoutFramesHasNoQuotient) {
    Bed b(320, 200);
    // On a fresh bed every counter is zero, and je must print as 0 instead of a quotient over zero
    // frames.
    kgui::say_gpu(b.kd());
    EXPECT_EQ(lines_of(b.log()), std::vector<std::string>{"gpu: okt=0  rect=0  bilder=0  je=0  weg=0"});
}

TEST(DeskReport, VsyncLinesWithoutDragFramesOrTears) {
    Bed b(320, 200);
    kgui::say_vsync(b.kd());
    std::vector<std::string> l = lines_of(b.log());
    ASSERT_EQ(l.size(), 3u);
    // rfind(prefix, 0) == 0 is a prefix test, and find != npos matches a fragment anywhere. Fields
    // between the checked pieces are not pinned.
    EXPECT_EQ(l[0].rfind("wm: vsync=0  comp=", 0), 0u) << l[0];
    EXPECT_NE(l[0].find("  ziehpx=0  swings=0"), std::string::npos) << l[0];
    EXPECT_EQ(l[1].rfind("blur: rad=", 0), 0u) << l[1];
    EXPECT_NE(l[1].find("  n=0  cache=0  quote=0%  px=0  us=0"), std::string::npos) << l[1];
    EXPECT_EQ(l[2].rfind("ziehbild: n=0  mittel=0 us  max=0 us  ueber16.7=0  ohnezug n=0  mittel=0 us  max=0 us", 0), 0u)
        << l[2];
    // No tears: the line ends with the discarded count, halt is the default 5 s.
    EXPECT_NE(l[2].find("  halt=5  verworf=0"), std::string::npos) << l[2];
    // The last 11 characters must be exactly the discarded count, so nothing follows it when there
    // are no tears.
    EXPECT_EQ(l[2].substr(l[2].size() - 11), "  verworf=0") << l[2];
}

TEST(DeskReport, ServicesLineInItsOrder) {
    Bed b(320, 200);
    Kd kd = b.kd();
    // Each counter its own value, so a field read from the wrong word shows.
    const u64 words[] = {wig::g::blits, wig::g::rows, wig::g::pixels, wig::g::glyphs, wig::g::clip_writes,
                         wig::g::clip_reads};
    // The values are 11, 22, 1000033, 44, 55 and 66: i == 2 adds 1000000 to 33, so pixels gets a
    // seven-digit value while every other field stays distinct.
    for (u64 i = 0; i < 6; ++i) kstate::set(kd, wig::STATE + words[i], 11 * (i + 1) + (i == 2 ? 1000000 : 0));
    // The line shows the window manager's shape, not the services' record.
    kstate::set(kd, wig::STATE + wig::g::shape, 7);
    // The services' word holds 7 and the window manager holds 3; the expected line shows 3.
    wm::set_shape(kd, 3);
    kgui::say_wig(kd);
    EXPECT_EQ(lines_of(b.log()), std::vector<std::string>{
                                     "wig: blits=11  rows=22  pixels=1000033  glyphs=44  clipset=55  clipget=66  shape=3"});
}

TEST(DeskReport, WindowLinesAndTotals) {
    Bed b(640, 480);
    Kd kd = b.kd();
    u64 a = b.create(10, 20, 100, 50, "Erstes");
    u64 e = b.create(30, 40, 64, 32, "");
    ASSERT_LT(a, wm::SLOTS);
    ASSERT_LT(e, wm::SLOTS);
    // Drops whatever window creation logged, so only the lines from say_wins are compared.
    b.clear_log();
    kgui::say_wins(kd);
    std::vector<std::string> l = lines_of(b.log());
    ASSERT_EQ(l.size(), 4u);
    // Builds the expected line from the window manager's own getters. Only the literal fields
    // (hidden=0, deco=1, strut=0, max=0), the field order and focus are pinned; focus is 1 only
    // for the focused slot.
    auto want = [&](u64 s, const char* t) {
        return "wm: win nr=" + std::to_string(s) + " id=" + std::to_string(wm::win_id(kd, s)) +
               " z=" + std::to_string(wm::win_z(kd, s)) + " layer=" + std::to_string(wm::win_layer(kd, s)) +
               " hidden=0 deco=1 x=" + std::to_string(wm::win_x(kd, s)) + " y=" + std::to_string(wm::win_y(kd, s)) +
               " w=" + std::to_string(wm::win_w(kd, s)) + " h=" + std::to_string(wm::win_h(kd, s)) +
               " focus=" + (wm::focus(kd) == s ? "1" : "0") + " strut=0 strutedge=" +
               std::to_string(wm::win_strut_edge(kd, s)) + " max=0 ow=" + std::to_string(wm::outer_w(kd, s)) +
               " oh=" + std::to_string(wm::outer_h(kd, s)) + " t=[" + t + "]";
    };
    EXPECT_EQ(l[0], want(a, "Erstes"));
    EXPECT_EQ(l[1], want(e, ""));
    EXPECT_EQ(l[2], "wm: wins n=2 hides=0 shows=0 nolayer=0 nomin=0");
    EXPECT_EQ(l[3].rfind("wm: work x=0 y=0 w=640 h=480 nostrut=", 0), 0u) << l[3];
}

TEST(DeskReport, MaximiseCheck) {
    Bed b(640, 480);
    // Only the last line is checked. Afterwards, slot 0 must actually be maximised.
    kgui::say_max(b.kd());
    std::vector<std::string> l = lines_of(b.log());
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(l.back().rfind("wm: max win=0 ok=1 wx=", 0), 0u) << l.back();
    EXPECT_TRUE(wm::is_max(b.kd(), 0));
}

TEST(DeskReport, MauslaufOnlyWhenRequested) {
    Bed b(320, 200);
    // With run_len 0 nothing is logged. After five steps of a five-packet run, one line reports
    // pakete=5.
    kgui::say_mauslauf(b.kd());
    EXPECT_EQ(b.log(), "");
    kgui::runs(b.kd()).run_len = 5;
    for (int i = 0; i < 5; ++i) kgui::mauslauf_schritt(b.kd());
    kgui::say_mauslauf(b.kd());
    std::vector<std::string> l = lines_of(b.log());
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].rfind("mauslauf: pakete=5  us=", 0), 0u) << l[0];
    EXPECT_NE(l[0].find("  curdef=0  curmove=0  curerr=0  hw=0"), std::string::npos) << l[0];
}

TEST(DeskReport, InputLinesCountTheWindowManagersView) {
    Bed b(320, 200);
    kgui::runs(b.kd()).run_len = 7;
    for (int i = 0; i < 7; ++i) kgui::mauslauf_schritt(b.kd());
    b.clear_log();
    kgui::say_wm_input(b.kd());
    std::vector<std::string> l = lines_of(b.log());
    ASSERT_GE(l.size(), 2u);
    // On a 320 by 200 bed the pointer starts at 160, 133. Seven steps add 21 to x, and step 0
    // moves y up one, giving 181, 132. No step 7 runs to move it back down.
    EXPECT_EQ(l[0].rfind("wminput: x=181  y=132  btn=0  packets=7  moves=7  drops=0  wheel=0  irqs=0  polls=0  spurious=0  gsi=", 0), 0u)
        << l[0];
    EXPECT_NE(l[0].find("  downs=0  onmouse=7  hits=0  ev0="), std::string::npos) << l[0];
    EXPECT_EQ(l[1].rfind("wmafter: n=0  focus=16  clicks=0  status=0x", 0), 0u) << l[1];
}

// Holds a zeroed buffer of UB_CAP chars. at() hands its address over as an integer, the form the
// ub_* builders take.
struct Builder {
    char buf[kgui::UB_CAP];
    Builder() {
        for (char& c : buf) c = 0;
    }
    u64 at() { return reinterpret_cast<u64>(buf); }
};

TEST(DeskUsb, BuildersStopAtTheBuffersCapacity) {
    Builder b;
    std::string long_text(300, 'x');
    // A 300-character text stops at UB_CAP - 1. Once the buffer is full, ub_num and ub_hexn return
    // the same position without advancing.
    u64 p = kgui::ub_text(b.at(), 0, long_text.c_str());
    EXPECT_EQ(p, kgui::UB_CAP - 1);
    EXPECT_EQ(kgui::ub_num(b.at(), p, 12345), p);
    EXPECT_EQ(kgui::ub_hexn(b.at(), p, 0xAB, 2), p);
    Builder c;
    p = kgui::ub_text(c.at(), 0, "id=");
    // ub_hexn pads to the given digit count, so 0x627 with 4 digits gives 0627. ub_cls prints its
    // three values as two-digit hex joined by colons: 3, 1, 0x2A gives 03:01:2A.
    p = kgui::ub_hexn(c.at(), p, 0x627, 4);
    p = kgui::ub_num(c.at(), kgui::ub_text(c.at(), p, " n="), 0);
    p = kgui::ub_sp(0, c.at(), p);
    p = kgui::ub_cls(0, c.at(), p, 3, 1, 0x2A);
    EXPECT_EQ(std::string(c.buf, p), "id=0627 n=0 03:01:2A");
    // A number cut at the edge keeps its leading digits.
    Builder d;
    // For these checks to pass, UB_CAP - 1 is 127. Three digits of 98765 fit between positions 124
    // and 127, and the last two are dropped.
    p = kgui::ub_text(d.at(), 0, std::string(124, 'y').c_str());
    p = kgui::ub_num(d.at(), p, 98765);
    EXPECT_EQ(p, kgui::UB_CAP - 1);
    EXPECT_EQ(std::string(d.buf + 124, 3), "987");
}

TEST(DeskUsb, NoWindowNoLinesAtAll) {
    Bed b(320, 200);
    // With wm::NONE as the window, nothing at all is logged.
    kgui::usb_bericht(b.kd(), wm::NONE);
    EXPECT_EQ(b.log(), "");
}

TEST(DeskUsb, HeaderAndNoDeviceLine) {
    Bed b(320, 200);
    kgui::usb_bericht(b.kd(), 0);
    EXPECT_EQ(lines_of(b.log()), (std::vector<std::string>{"USB  hc=0 ports=0 dev=0 fund=0 hubs=0 hbprt=0 fails=0",
                                                          " KEIN EINZIGES GER\xC3\x84T!"}));
}

TEST(DeskUsb, DeviceBehindAHub) {
    Bed b(320, 200);
    Kd kd = b.kd();
    // The arguments 2, 3, 3 appear in the line as @2.3 sp=3. Flag 0x1F prints in decimal as f=31.
    // The header counts fund=1 while dev stays 0.
    u64 i = usb::found_new(kd, 2, 3, 3);
    usb::fund_id(kd, i, 0x0627, 0x0001);
    usb::fund_dev_class(kd, i, 0, 0, 0);
    usb::fund_if_class(kd, i, 3, 1, 2);
    usb::fund_ifaces_set(kd, i, 1);
    usb::fund_flag(kd, i, 0x1F);
    usb::fund_driver_set(kd, i, usb::DRV_MOUSE);
    kgui::usb_bericht(kd, 0);
    std::vector<std::string> l = lines_of(b.log());
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0], "USB  hc=0 ports=0 dev=0 fund=1 hubs=0 hbprt=0 fails=0");
    EXPECT_EQ(l[1], " D0 @2.3 sp=3 id=0627.0001 dev=00:00:00 if=03:01:02 n=1 f=31 drv=2");
}

}  // namespace
