// Two host threads acting as two CPUs: the test's own thread is CPU 1, a
// second thread CPU 0 (each reads its own local APIC id). The test holds a
// lock on CPU 1, starts work on CPU 0, and learns whether that work waits
// for the lock or runs straight through.
#pragma once
#include <atomic>
#include <functional>
#include <thread>

#include "kernel/arch/cpu.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "tests/host/fake/fake_machine.hpp"

namespace fake {

class TwoCpus {
   public:
    explicit TwoCpus(Kd kd) {
        u64 base = reinterpret_cast<u64>(lapic_);
        cpu::set_lapic(kd, base);
        m().lapic_id_reg = base + 0x20;
        for (u64 i = 0; i < 2; ++i) cpu::set(kd, i, cpu::APIC_ID, i);
        kstate::set(kd, layout::CPU_COUNT, 2);
        apic_id_here = 1;
    }
    ~TwoCpus() {
        if (t_.joinable()) t_.join();
        apic_id_here = 0;
    }
    TwoCpus(const TwoCpus&) = delete;
    TwoCpus& operator=(const TwoCpus&) = delete;

    // Starts fn on CPU 0 and returns once it spins on a lock (true) or has
    // finished without ever waiting (false).
    bool waits_on_cpu0(const std::function<void()>& fn) {
        u64 spins = __atomic_load_n(&m().pauses, __ATOMIC_SEQ_CST);
        done_ = false;
        t_ = std::thread([this, fn] {
            apic_id_here = 0;
            fn();
            done_ = true;
        });
        for (;;) {
            if (__atomic_load_n(&m().pauses, __ATOMIC_SEQ_CST) != spins) return true;
            if (done_) return false;
            std::this_thread::yield();
        }
    }
    // Waits for CPU 0's work to end (the lock must be free by now).
    void join() {
        if (t_.joinable()) t_.join();
    }

   private:
    u32 lapic_[64] = {};
    std::thread t_;
    std::atomic<bool> done_{false};
};

}  // namespace fake
