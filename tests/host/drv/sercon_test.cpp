// The serial console: its boot words and the drain of received bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kernel/drv/con/sercon.hpp"
#include "kernel/drv/con/tty.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/serial.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

// Each test starts from a wiped fake machine whose kdata is this fixture's block and whose serial
// state is reset; parse hands sercon the command line as a raw address.
struct Sercon : ::testing::Test {
    fake::Kdata k;
    Kd kd = k.kd();
    void SetUp() override {
        fake::reset();
        fake::m().kdata = kd;
        serial::state_reset();
    }
    void parse(const char* line) { sercon::parse(kd, reinterpret_cast<u64>(line)); }
};

TEST_F(Sercon, ConsoleWords) {
    struct Row {
        const char* line;
        bool on;
        u64 port;
    } rows[] = {
        {"console=ttyS1", true, 0x2F8},
        {"a console=ttyS0 b", true, 0x3F8},
        {"console=ttyS10", false, 0x3F8},
        {"console=ttyS2", false, 0x3F8},
        {"console=tty0 console=ttyS0", false, 0x3F8},
        {"", false, 0x3F8},
    };
    // Only ttyS0 and ttyS1 switch the console on, at 0x3F8 and 0x2F8; ttyS2, ttyS10, an empty
    // line, or tty0 named before ttyS0 leave it off on 0x3F8.
    for (const Row& r : rows) {
        // Each row needs a clean kdata block and a fresh reset, else the previous row's console
        // state would carry into it.
        std::memset(k.mem, 0, layout::KDATA_SIZE);
        SetUp();
        parse(r.line);
        EXPECT_EQ(sercon::active(kd), r.on) << r.line;
        EXPECT_EQ(sercon::port_of(kd), r.port) << r.line;
        serial::set_port(kd, 0);
    }
}

TEST_F(Sercon, OffReport) {
    parse("quiet");
    sercon::report(kd);
    EXPECT_EQ(fake::m().com1.sent, "sercon: off\n");
}

TEST_F(Sercon, DrainTakesSixtyFourAtATime) {
    parse("console=ttyS0 noserirq");
    EXPECT_TRUE(kstate::mode_on(kd, sercon::MODE_NOIRQ));
    tty::init(kd);
    tty::s(kd, 0, tty::f::lflag, 0);
    for (int i = 0; i < 100; ++i) fake::m().com1.rx.push_back('a');
    // The 100 queued bytes leave in two polls because one poll takes at most 64: first 64, then
    // 36.
    EXPECT_EQ(sercon::poll(kd), 64u);
    EXPECT_EQ(sercon::poll(kd), 36u);
    EXPECT_EQ(tty::waiting(kd, 0), 100u);
    EXPECT_EQ(sercon::rx(kd), 100u);
}

TEST_F(Sercon, BytesBeforeTheTerminalsAreDropsAndCrBecomesNl) {
    parse("console=ttyS0");
    fake::m().com1.rx.push_back('x');
    // A byte drained before tty::init has no terminal to go to, so it counts as a drop.
    sercon::drain(kd);
    EXPECT_EQ(sercon::drops(kd), 1u);
    tty::init(kd);
    for (char c : std::string("ls\r")) fake::m().com1.rx.push_back(static_cast<u8>(c));
    sercon::irq(kd);
    EXPECT_EQ(sercon::irqs(kd), 1u);
    std::string got;
    for (u64 b; (b = tty::take(kd, 0)) != tty::EMPTY;) got.push_back(static_cast<char>(b));
    EXPECT_EQ(got, "ls\n");
    fake::m().com1.sent.clear();
    sercon::report(kd);
    // rx=4 counts the dropped x as well as the three bytes of ls and the carriage return.
    EXPECT_EQ(fake::m().com1.sent, "sercon: port=0x3f8  rx=4  irqs=1  drops=1  overruns=0\n");
}

}  // namespace
