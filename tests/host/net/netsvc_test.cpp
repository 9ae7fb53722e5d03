/*
 * Checks two boot-line parsers: parse_ip, which reads a dotted IPv4 address with an optional
 * /prefix, and words_of, which turns a command line into switches and values.
 */
#include "kernel/net/netsvc.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/host/fake/kdata.hpp"

namespace {

// The parsers take a string's address as a u64 word, so the string must outlive the call.
u64 line(const std::string& s) { return reinterpret_cast<u64>(s.c_str()); }

TEST(NetWords, Addresses) {
    struct Case {
        const char* text;
        u64 ip, prefix;
    } cases[] = {
        {"10.0.2.15", 0x0A00020F, 24},
        {"10.0.2.15/32", 0x0A00020F, 32},
        {"192.168.42.1/0 next", 0xC0A82A01, 0},
        {"255.255.255.255", 0xFFFFFFFF, 24},
        {"256.0.0.1", 0, 0},
        {"10.0.2", 0, 0},
        {"10.0.2.15/33", 0, 0},
        {"10.0.2.15x", 0, 0},
        {"1000.0.0.1", 0, 0},
        {"", 0, 0},
    };
    for (const auto& c : cases) {
        std::string s = c.text;
        u64 prefix = 0;
        EXPECT_EQ(netsvc::parse_ip(line(s), &prefix), c.ip) << c.text;
        // 0 means rejection, so the prefix is checked only on success. With no /prefix it defaults
        // to 24, and parsing stops at a space.
        if (c.ip) EXPECT_EQ(prefix, c.prefix) << c.text;
    }
}

TEST(NetWords, Switches) {
    fake::Kdata k;
    std::string a = "k nicintx nip=10.0.2.15/16 ngw=10.0.2.2 nsvc=5 nwait=99999999999999999999999";
    netsvc::Words w = netsvc::words_of(line(a));
    EXPECT_TRUE(w.nic);  // any word starting with "nic" switches the stage on
    EXPECT_TRUE(w.intx);
    EXPECT_FALSE(w.noirq);
    EXPECT_EQ(w.ip, 0x0A00020Fu);
    EXPECT_EQ(w.prefix, 16u);
    EXPECT_EQ(w.gw, 0x0A000202u);
    EXPECT_EQ(w.svc, 5u);
    // No port word is given, so port keeps its default of 7.
    EXPECT_EQ(w.port, 7u);
    std::string b = "k nic";
    netsvc::Words v = netsvc::words_of(line(b));
    EXPECT_TRUE(v.nic);
    EXPECT_EQ(v.ip, 0u);
    EXPECT_EQ(v.svc, 0u);
    std::string c = "k nip=10.0.2.15";
    EXPECT_FALSE(netsvc::words_of(line(c)).nic);
}

}  // namespace
