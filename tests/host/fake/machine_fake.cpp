// Host implementation of the machine layer over fake::Machine.
#include "kernel/arch/machine.hpp"

#include <atomic>
#include <cstring>

#include "tests/host/fake/fake_machine.hpp"
#include "tests/host/fake/pci_fake.hpp"

namespace fake {

Machine& m() {
    static Machine machine;
    return machine;
}

void reset() {
    m() = Machine{};
    pci_reset();
}

namespace {

Uart* uart_at(u16 port) {
    Machine& mm = m();
    if (port >= mm.com1.base && port < mm.com1.base + 8) return &mm.com1;
    if (port >= mm.com2.base && port < mm.com2.base + 8) return &mm.com2;
    return nullptr;
}

bool dlab(const Uart& u) { return (u.regs[3] & 0x80) != 0; }

void uart_out(Uart& u, u16 reg, u8 v) {
    if (!u.present) return;
    if (reg == 0 && dlab(u)) u.dll = v;
    else if (reg == 1 && dlab(u)) u.dlm = v;
    else if (reg == 0) u.sent.push_back(static_cast<char>(v));
    else u.regs[reg] = v;
}

u8 uart_in(Uart& u, u16 reg) {
    if (!u.present) return 0xFF;
    switch (reg) {
    case 0:
        if (dlab(u)) return u.dll;
        if (u.rx.empty()) return 0;
        {
            u8 b = u.rx.front();
            u.rx.pop_front();
            return b;
        }
    case 5: {
        u.lsr_reads++;
        u8 lsr = 0;
        if (!u.rx.empty()) lsr |= 0x01;
        if (u.overrun) lsr |= 0x02;
        if (u.tx_ready) lsr |= 0x60;
        return lsr;
    }
    case 7:
        return u.regs[7];
    default:
        return u.regs[reg];
    }
}

bool cmos_port(u16 port, int width) { return m().cmos.present && width == 1 && (port == 0x70 || port == 0x71); }

u8 cmos_in(u16 port) {
    Cmos& c = m().cmos;
    if (port == 0x70) return c.index;
    u8 reg = c.index & 0x7F;
    if (reg == 0x0A) {
        c.status_a_reads++;
        if (c.uip_reads > 0) {
            c.uip_reads--;
            return c.regs[reg] | 0x80;
        }
        return c.regs[reg] & 0x7F;
    }
    c.data_reads++;
    u8 v = c.regs[reg];
    if (c.after_read) c.after_read(c);
    return v;
}

void port_out(u16 port, u32 v, int width) {
    if (cmos_port(port, width)) {
        if (port == 0x70) m().cmos.index = static_cast<u8>(v);
        return;
    }
    if (Uart* u = uart_at(port); u && width == 1) {
        uart_out(*u, static_cast<u16>(port - u->base), static_cast<u8>(v));
        return;
    }
    if (pci_port_out(port, v, width)) return;
    m().writes.push_back(PortWrite{port, v, width});
}

u32 port_in(u16 port, int width) {
    if (cmos_port(port, width)) return cmos_in(port);
    if (Uart* u = uart_at(port); u && width == 1) return uart_in(*u, static_cast<u16>(port - u->base));
    if (u32 v; pci_port_in(port, width, &v)) return v;
    auto it = m().in_values.find(port);
    if (it != m().in_values.end()) return it->second;
    return width == 1 ? 0xFF : width == 2 ? 0xFFFF : 0xFFFFFFFFu;
}

}  // namespace
}  // namespace fake

namespace machine {

void out8(u16 port, u8 v) { fake::port_out(port, v, 1); }
void out16(u16 port, u16 v) { fake::port_out(port, v, 2); }
void out32(u16 port, u32 v) { fake::port_out(port, v, 4); }
u8 in8(u16 port) { return static_cast<u8>(fake::port_in(port, 1)); }
u16 in16(u16 port) { return static_cast<u16>(fake::port_in(port, 2)); }
u32 in32(u16 port) { return fake::port_in(port, 4); }
void io_wait() { out8(0x80, 0); }

u8 read8(u64 a) { return *reinterpret_cast<volatile u8*>(a); }
u16 read16(u64 a) { return *reinterpret_cast<volatile u16*>(a); }
u32 read32(u64 a) { return *reinterpret_cast<volatile u32*>(a); }
u64 read64(u64 a) { return *reinterpret_cast<volatile u64*>(a); }
void write8(u64 a, u8 v) { *reinterpret_cast<volatile u8*>(a) = v; }
void write16(u64 a, u16 v) { *reinterpret_cast<volatile u16*>(a) = v; }
void write32(u64 a, u32 v) { *reinterpret_cast<volatile u32*>(a) = v; }
void write64(u64 a, u64 v) { *reinterpret_cast<volatile u64*>(a) = v; }

u64 atomic_load(u64 a) { return __atomic_load_n(reinterpret_cast<u64*>(a), __ATOMIC_SEQ_CST); }
void atomic_store(u64 a, u64 v) { __atomic_store_n(reinterpret_cast<u64*>(a), v, __ATOMIC_SEQ_CST); }
u64 atomic_fetch_add(u64 a, u64 d) { return __atomic_fetch_add(reinterpret_cast<u64*>(a), d, __ATOMIC_SEQ_CST); }
bool atomic_cas(u64 a, u64 expected, u64 desired) {
    return __atomic_compare_exchange_n(reinterpret_cast<u64*>(a), &expected, desired, false,
                                       __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}
u64 atomic_swap(u64 a, u64 v) { return __atomic_exchange_n(reinterpret_cast<u64*>(a), v, __ATOMIC_SEQ_CST); }

void barrier() { std::atomic_thread_fence(std::memory_order_seq_cst); }
void barrier_read() { std::atomic_thread_fence(std::memory_order_acquire); }
void barrier_write() { std::atomic_thread_fence(std::memory_order_release); }
void barrier_device() { std::atomic_thread_fence(std::memory_order_release); }
void cache_writeback() {}

void irq_on() { fake::m().irq = true; }
void irq_off() { fake::m().irq = false; }
u64 irq_save() {
    u64 f = fake::m().irq ? 0x202 : 0x2;
    fake::m().irq = false;
    return f;
}
void irq_restore(u64 flags) {
    if (flags & 0x200) fake::m().irq = true;
}
bool irq_are_on() { return fake::m().irq; }
void idle() { fake::m().halts++; }
void pause() {}
void halt_forever() { std::abort(); }
void trap_here() { std::abort(); }

void fill_words(u64 d, u64 v, u64 n) {
    auto* p = reinterpret_cast<u64*>(d);
    for (u64 i = 0; i < n; ++i) p[i] = v;
}
void copy_words(u64 d, u64 s, u64 n) {
    if (n) std::memmove(reinterpret_cast<void*>(d), reinterpret_cast<void*>(s), n * 8);
}
void copy_octets(u64 d, u64 s, u64 n) {
    if (n) std::memmove(reinterpret_cast<void*>(d), reinterpret_cast<void*>(s), n);
}

u64 kdata_base() { return fake::m().kdata; }
u64 page_root() { return fake::m().cr3; }
void page_root_set(u64 v) { fake::m().cr3 = v; }
void tlb_flush_all() {}
void tlb_flush_page(u64) {}
u64 cycles() { return fake::m().cycles += fake::m().cycle_step; }
bool has_io_ports() { return true; }

u64 cr0() { return fake::m().cr0; }
void cr0_set(u64 v) { fake::m().cr0 = v; }
u64 cr2() { return fake::m().cr2; }
u64 cr4() { return fake::m().cr4; }
void cr4_set(u64 v) { fake::m().cr4 = v; }
u64 msr_read(u32 msr) { return fake::m().msrs[msr]; }
void msr_write(u32 msr, u64 v) { fake::m().msrs[msr] = v; }

void lidt(u64 d) { fake::m().idt_descriptor = d; }
void ltr(u16 sel) { fake::m().task_register = sel; }
void fault_divide() { std::abort(); }
void fault_read(u64) { std::abort(); }
void fault_write(u64) { std::abort(); }
void fault_stack() { std::abort(); }

CpuidResult cpuid(u32 leaf, u32 subleaf) {
    auto pinned = fake::m().cpuid_values.find((static_cast<u64>(leaf) << 32) | subleaf);
    if (pinned != fake::m().cpuid_values.end()) {
        const auto& r = pinned->second;
        return CpuidResult{r[0], r[1], r[2], r[3]};
    }
    u32 a, b, c, d;
    __asm__ volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(leaf), "c"(subleaf));
    return CpuidResult{a, b, c, d};
}

bool rdrand64(u64* out) {
    fake::Machine& mm = fake::m();
    mm.rdrand_calls++;
    *out = mm.rdrand_ok ? mm.rdrand_next++ : 0;
    return mm.rdrand_ok;
}
bool rdseed64(u64* out) {
    fake::Machine& mm = fake::m();
    mm.rdseed_calls++;
    *out = mm.rdseed_ok ? mm.rdseed_next++ : 0;
    return mm.rdseed_ok;
}

}  // namespace machine
