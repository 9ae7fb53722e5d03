// The bed both status-screen suites stand on: a fresh kernel state that the
// fakes route to, and what the board and the crash screen sent on COM1.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/serial.hpp"
#include "tests/host/fake/kdata.hpp"

namespace tafelbed {

class Bed : public ::testing::Test {
   protected:
    fake::Kdata k;
    Kd kd = k.kd();
    void SetUp() override {
        fake::reset();
        serial::state_reset();
        fake::m().kdata = kd;
    }
    std::string sent() const { return fake::m().com1.sent; }
    void ticks(u64 t) { kstate::set(kd, layout::TICKS, t); }

    // One step of a tick-driven pass: the clock at `tick`, `calls` calls of
    // the pass, then `counter` must read `want`.
    struct Step {
        u64 tick, calls, want;
    };
    template <class Pass>
    void steps(Pass pass, const u64& counter, std::initializer_list<Step> list) {
        for (const Step& s : list) {
            ticks(s.tick);
            for (u64 i = 0; i < s.calls; ++i) pass(kd);
            EXPECT_EQ(counter, s.want) << "tick " << s.tick << " after " << s.calls << " calls";
        }
    }
};

}  // namespace tafelbed
