// The boot-time exercises on the host: all self-test cases pass and leave
// the filter as they should; the drop program and its probe, also with the
// hooks switched off; the benchmark line.
#include <regex>
#include <string>

#include "kernel/net/ebpfmap.hpp"
#include "kernel/net/ebpftest.hpp"
#include "kernel/serial.hpp"
#include "tests/host/net/ebpf_world.hpp"

namespace {

using namespace ebpf_world;

class SelfTest : public World {
   public:
    void SetUp() override {
        World::SetUp();
        serial::state_reset();
        out().clear();
    }
    std::string& out() { return fake::m().com1.sent; }
    u64 count(const std::string& what) {
        u64 n = 0;
        for (size_t at = out().find(what); at != std::string::npos; at = out().find(what, at + 1)) ++n;
        return n;
    }
};

TEST_F(SelfTest, AllCasesPass) {
    ebpftest::selftest(kd);
    EXPECT_EQ(count("ebpf: OK    "), ebpftest::CASES);
    EXPECT_EQ(count("ebpf: FAIL"), 0u);
    EXPECT_NE(out().find("ebpf: Kreisprobe beginnt\n"), std::string::npos) << out();
    EXPECT_NE(out().find("ebpf: proben  gut=41 boese=0"), std::string::npos);
    EXPECT_NE(out().find("ebpf: OK    alu.arsh=18446744073709551612"), std::string::npos);
    EXPECT_NE(out().find("ebpf: OK    alu.umlauf=18446744073709551615"), std::string::npos);
    EXPECT_EQ(ebpftest::passed(kd), 41u);
    // What the run leaves behind: no map, nothing attached, switch on,
    // slot 0 holding the program that returns 1.
    for (u64 m = 0; m < ebpfmap::MAPS; ++m) EXPECT_EQ(ebpfmap::kind_of(kd, m), 0u);
    EXPECT_EQ(ebpfhook::attached(kd, 1), ebpfhook::NONE);
    EXPECT_EQ(ebpfhook::on(kd), 1u);
    EXPECT_EQ(ebpf::run(kd, 0, 0, 0), 1u);
}

TEST_F(SelfTest, FailureLine) {
    ebpftest::expect(kd, "x.y", 3, 4);
    EXPECT_EQ(out(), "ebpf: FAIL  x.y ist=3 soll=4\n");
    EXPECT_EQ(ebpftest::failed(kd), 1u);
}

TEST_F(SelfTest, DropProgramAndProbe) {
    EXPECT_EQ(ebpftest::load_drop_icmp(kd), 0u);
    ebpftest::drop_probe(kd);
    EXPECT_EQ(out(), "ebpf: drop-icmp pruef0 haengt=1\nebpf: probe icmp verwerf=1\nebpf: probe tcp  durch=1\n");
    // 23 bytes pass, 24 with EtherType IPv4 and protocol 1 drop, whatever byte 14 says.
    u8 f[24] = {};
    f[12] = 0x08;
    f[23] = 1;
    u64 a = reinterpret_cast<u64>(f);
    EXPECT_EQ(ebpfhook::xdp(kd, a, 23), ebpfhook::PASS);
    EXPECT_EQ(ebpfhook::xdp(kd, a, 24), ebpfhook::DROP);
    f[12] = 0x86;
    EXPECT_EQ(ebpfhook::xdp(kd, a, 24), ebpfhook::PASS);
}

TEST_F(SelfTest, ProbeWithHooksOff) {
    ebpfhook::set_on(kd, 0);
    ebpftest::load_drop_icmp(kd);
    ebpftest::drop_probe(kd);
    EXPECT_NE(out().find("ebpf: probe icmp verwerf=0\nebpf: probe tcp  durch=1\n"), std::string::npos) << out();
}

TEST_F(SelfTest, BenchLine) {
    ebpftest::bench(kd);
    EXPECT_TRUE(std::regex_search(out(), std::regex("ebpf: bench Takte/Rahmen n=2000 leer=\\d+ klein=\\d+ gross=\\d+\n")))
        << out();
    EXPECT_EQ(ebpfhook::attached(kd, 1), ebpfhook::NONE);
    EXPECT_EQ(ebpfhook::seen(kd), 4000u);
    EXPECT_EQ(ebpfhook::aborts(kd), 0u);
    EXPECT_EQ(ebpf::ticks_used(kd), 9u) << "the IPv4 frame takes words 0 to 8";
}

}  // namespace
