// A test case with a kernel state block of its own: before each case the
// fake machine is fresh, the serial line empty and the block registered.
#pragma once
#include <gtest/gtest.h>

#include "kernel/serial.hpp"
#include "tests/host/fake/fake_machine.hpp"
#include "tests/host/fake/kdata.hpp"

namespace fake {

class KdTest : public ::testing::Test {
   protected:
    Kdata k;
    Kd kd = k.kd();
    void SetUp() override {
        reset();
        serial::state_reset();
        m().kdata = kd;
    }
};

}  // namespace fake
