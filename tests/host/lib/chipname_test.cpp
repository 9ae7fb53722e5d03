/*
 * Checks chipname::storage on vendor and device IDs. The helper resets the fake machine and serial
 * state before each call, so the pair it returns holds only that call's COM1 output and the
 * returned flag.
 */
#include "kernel/lib/chipname.hpp"

#include <gtest/gtest.h>

#include <string>

#include "kernel/serial.hpp"
#include "tests/host/fake/fake_machine.hpp"

namespace {

// What a call printed and returned.
std::pair<std::string, bool> storage(u64 v, u64 d) {
    fake::reset();
    serial::state_reset();
    bool known = chipname::storage(v, d);
    return {fake::m().com1.sent, known};
}

}  // namespace

TEST(Chipname, StorageNamesFallBackToTheVendor) {
    EXPECT_EQ(storage(0x8086, 0x2826), std::make_pair(std::string("RST-RAID"), true));
    EXPECT_EQ(storage(0x8086, 0x2922), std::make_pair(std::string("Intel"), true));
    EXPECT_EQ(storage(0x1000, 0x005B), std::make_pair(std::string("MegaRAID"), true));
    EXPECT_EQ(storage(0x1000, 0x0072), std::make_pair(std::string("LSI/Broadcom"), true));
    // A vendor with no entry prints nothing and returns false. Known vendors fall back to the
    // vendor name when the device has no name of its own.
    EXPECT_EQ(storage(0xABCD, 0x0001), std::make_pair(std::string(), false));
    EXPECT_EQ(storage(0x9005, 0x0001), std::make_pair(std::string("Adaptec"), true));
}
