// The portable face of the machine layer. Each operation forwards unchanged
// to the machine operation of the same role.
#pragma once
#include "kernel/arch/machine.hpp"

namespace arch {

inline void dev_out8(u16 port, u8 v) { machine::out8(port, v); }
inline void dev_out16(u16 port, u16 v) { machine::out16(port, v); }
inline void dev_out32(u16 port, u32 v) { machine::out32(port, v); }
inline u8 dev_in8(u16 port) { return machine::in8(port); }
inline u16 dev_in16(u16 port) { return machine::in16(port); }
inline u32 dev_in32(u16 port) { return machine::in32(port); }
// The address a and count n are handed to the machine layer unchanged.
inline void dev_in16_many(u16 port, u64 a, u64 n) { machine::in16_many(port, a, n); }
inline void dev_io_wait() { machine::io_wait(); }
inline u8 dev_read8(u64 a) { return machine::read8(a); }
inline u16 dev_read16(u64 a) { return machine::read16(a); }
inline u32 dev_read32(u64 a) { return machine::read32(a); }
inline u64 dev_read64(u64 a) { return machine::read64(a); }
inline void dev_write8(u64 a, u8 v) { machine::write8(a, v); }
inline void dev_write16(u64 a, u16 v) { machine::write16(a, v); }
inline void dev_write32(u64 a, u32 v) { machine::write32(a, v); }
inline void dev_write64(u64 a, u64 v) { machine::write64(a, v); }
inline u64 atomic_load(u64 a) { return machine::atomic_load(a); }
inline void atomic_store(u64 a, u64 v) { machine::atomic_store(a, v); }
inline void barrier() { machine::barrier(); }
inline void barrier_read() { machine::barrier_read(); }
inline void barrier_write() { machine::barrier_write(); }
inline void barrier_device() { machine::barrier_device(); }
inline void cache_writeback() { machine::cache_writeback(); }
inline void irq_on() { machine::irq_on(); }
inline void irq_off() { machine::irq_off(); }
// The returned flags are meant to be handed back to irq_restore, which puts back the interrupt
// state they recorded.
inline u64 irq_save() { return machine::irq_save(); }
inline void irq_restore(u64 flags) { machine::irq_restore(flags); }
inline bool irq_are_on() { return machine::irq_are_on(); }
inline void idle() { machine::idle(); }
inline void idle_irq_on() { machine::idle_irq_on(); }
// Goes with mwait_irq_on. The hint is passed through as given.
inline void monitor(u64 addr) { machine::monitor(addr); }
inline void mwait_irq_on(u32 hint) { machine::mwait_irq_on(hint); }
inline void pause() { machine::pause(); }
inline void fill_words(u64 d, u64 v, u64 n) { machine::fill_words(d, v, n); }
inline void copy_words(u64 d, u64 s, u64 n) { machine::copy_words(d, s, n); }
inline void copy_octets(u64 d, u64 s, u64 n) { machine::copy_octets(d, s, n); }
// kdata_base is the base that kernel records such as the AML State are placed at by offset.
inline u64 kdata_base() { return machine::kdata_base(); }
inline u64 direct_base() { return machine::direct_base(); }
inline u64 page_root() { return machine::page_root(); }
inline void page_root_set(u64 v) { machine::page_root_set(v); }
inline void tlb_flush_all() { machine::tlb_flush_all(); }
inline void tlb_flush_page(u64 a) { machine::tlb_flush_page(a); }
inline u64 cycles() { return machine::cycles(); }
inline bool has_io_ports() { return machine::has_io_ports(); }
// A fixed 4096 bytes, answered here without asking the machine layer.
inline u64 page_size() { return 4096; }

}  // namespace arch
