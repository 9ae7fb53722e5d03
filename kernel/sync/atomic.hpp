// Atomics and the numbered spinlocks (0 task table, 1 frames and heap,
// 2 file systems, 4 SMP test, 6 network, 7 procfs).
#pragma once
#include "kernel/arch/arch.hpp"
#include "kernel/lib/types.hpp"

namespace atomic {

constexpr u64 LOCK_TASKS = 0, LOCK_MEM = 1, LOCK_FS = 2, LOCK_SMP_TEST = 4, LOCK_NET = 6, LOCK_PROCFS = 7;
constexpr u64 LOCK_COUNT = 8;
// Failed attempts after which a waiter gives up with the stuck report.
constexpr u64 SPIN_LIMIT = 60000000;

u64 cas(u64 addr, u64 expected, u64 desired);
u64 fetch_add(u64 addr, u64 v);
u64 fetch_sub(u64 addr, u64 v);
inline u64 load(u64 addr) { return arch::atomic_load(addr); }
inline void store(u64 addr, u64 v) { arch::atomic_store(addr, v); }
void pause();
void barrier();

void lock_init(u64 id);
void lock_take(u64 id, u64 cpu);
bool lock_try(u64 id, u64 cpu);
void lock_give(u64 id);
u64 lock_owner(u64 id);
u64 lock_takes(u64 id);
u64 lock_spins(u64 id);
u64 lock_total_spins();
bool off(u64 id);
u64 mask();
void set_off(u64 mask);
u64 slot(u64 id);
[[noreturn]] void stuck(u64 id);
// The spin locks a CPU holds (numbered ones and lock words): while it holds
// any, nothing running on it may sleep.
void spin_held(u64 cpu, bool more);
u64 spins_held(u64 cpu);

// Host tests lower the limit to reach the stuck report quickly.
void set_spin_limit(u64 n);

}  // namespace atomic

// Takes a numbered lock with interrupts saved and disabled, and gives both
// back in reverse order when it leaves scope.
class LockGuard {
public:
    LockGuard(u64 id, u64 cpu) : id_(id), flags_(arch::irq_save()) { atomic::lock_take(id_, cpu); }
    ~LockGuard() {
        atomic::lock_give(id_);
        arch::irq_restore(flags_);
    }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    u64 id_;
    u64 flags_;
};

// A lock word of its own (0 free, else the holder's CPU index + 1), taken
// with interrupts saved and disabled; a CPU that already holds it passes
// straight through, so holders may nest.
class WordGuard {
public:
    WordGuard(u64 word, u64 cpu) : word_(word), flags_(arch::irq_save()), cpu_(cpu), taken_(false) {
        if (atomic::load(word_) == cpu + 1) return;
        while (atomic::cas(word_, 0, cpu + 1) != 0) atomic::pause();
        taken_ = true;
        atomic::spin_held(cpu_, true);
    }
    ~WordGuard() {
        if (taken_) {
            atomic::store(word_, 0);
            atomic::spin_held(cpu_, false);
        }
        arch::irq_restore(flags_);
    }
    WordGuard(const WordGuard&) = delete;
    WordGuard& operator=(const WordGuard&) = delete;

private:
    u64 word_;
    u64 flags_;
    u64 cpu_;
    bool taken_;
};
