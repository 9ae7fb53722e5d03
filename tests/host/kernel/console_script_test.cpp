// The console script taken from "script=": ";" becomes a newline, "^" and a
// byte from 0x40 to 0x5F a control byte, the rest of the line is the script,
// cut to 4094 bytes and ended by a newline.
#include <gtest/gtest.h>

#include <string>

#include "kernel/start/kmain.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

std::string load(Kd kd, const std::string& line) {
    u64 n = kmain::console_load(kd, reinterpret_cast<u64>(line.c_str()));
    EXPECT_EQ(n, kstate::get(kd, layout::CONSOLE_SCRIPT_LEN));
    return std::string(reinterpret_cast<const char*>(kd + layout::CONSOLE_SCRIPT), n);
}

TEST(ConsoleScript, SeparatorsControlBytesAndTheEnd) {
    fake::Kdata k;
    Kd kd = k.kd();
    EXPECT_EQ(load(kd, "vesk script=ls /;cat a^D"), std::string("ls /\ncat a\x04\n"));
    EXPECT_EQ(load(kd, "script=^@x^a ^"), std::string("\0x^a ^\n", 7));
    EXPECT_EQ(load(kd, "script=echo  a ;"), "echo  a \n");
    EXPECT_EQ(load(kd, "nokbd script="), "");
    EXPECT_EQ(load(kd, "nokbd"), "");
    std::string big = load(kd, "script=" + std::string(5000, 'x'));
    EXPECT_EQ(big.size(), 4095u);
    EXPECT_EQ(big.back(), '\n');
    EXPECT_EQ(kstate::get(kd, layout::CONSOLE_SCRIPT_POS), 0u);
}

}  // namespace
