// Host implementation of the machine layer over fake::Machine.
#include "kernel/arch/machine.hpp"
#include "kernel/arch/x86_64/blend4.hpp"
#include "kernel/arch/x86_64/trap.hpp"
#include "kernel/lib/checked.hpp"

#include <atomic>
#include <cstring>

#include "tests/host/fake/fake_machine.hpp"
#include "tests/host/fake/ata_fake.hpp"
#include "tests/host/fake/pci_fake.hpp"

namespace fake {

// One process-wide Machine; reset assigns a fresh one in place, so references taken earlier stay
// on the same object.
Machine& m() {
    static Machine machine;
    return machine;
}

// Also resets the PCI and ATA fakes, so each test starts with all three at their defaults and the
// ATA channel off.
void reset() {
    m() = Machine{};
    pci_reset();
    ata_reset();
}

namespace {

// COM1 is checked first, so it wins if a test gives the two UARTs overlapping bases.
Uart* uart_at(u16 port) {
    Machine& mm = m();
    if (port >= mm.com1.base && port < mm.com1.base + 8) return &mm.com1;
    if (port >= mm.com2.base && port < mm.com2.base + 8) return &mm.com2;
    return nullptr;
}

// Bit 7 of the line control register at offset 3 is the divisor latch access bit.
bool dlab(const Uart& u) { return (u.regs[3] & 0x80) != 0; }

// Writes to a missing UART vanish; with DLAB set, offsets 0 and 1 go to the divisor, otherwise
// offset 0 transmits and the others are stored per register.
void uart_out(Uart& u, u16 reg, u8 v) {
    if (!u.present) return;
    if (reg == 0 && dlab(u)) u.dll = v;
    else if (reg == 1 && dlab(u)) u.dlm = v;
    else if (reg == 0) u.sent.push_back(static_cast<char>(v));
    else u.regs[reg] = v;
}

// A missing UART reads all ones, and receiving from an empty queue yields 0. Line status sets bit
// 0 for data waiting, bit 1 for overrun and 0x60 when tx_ready.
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

// CMOS ports answer only byte accesses while the Cmos is present; other widths fall through to
// later handlers.
bool cmos_port(u16 port, int width) { return m().cmos.present && width == 1 && (port == 0x70 || port == 0x71); }

// Index bit 7 is masked off, so index 0x8A reads register 0x0A.
u8 cmos_in(u16 port) {
    Cmos& c = m().cmos;
    if (port == 0x70) return c.index;
    u8 reg = c.index & 0x7F;
    // Status A shows bit 7 for the first uip_reads reads and clears it after, e.g. uip_reads 2
    // gives two busy reads, then a clear one.
    if (reg == 0x0A) {
        c.status_a_reads++;
        if (c.uip_reads > 0) {
            c.uip_reads--;
            return c.regs[reg] | 0x80;
        }
        return c.regs[reg] & 0x7F;
    }
    // after_read runs after the value is taken, so a moving clock changes the next read, not this
    // one.
    c.data_reads++;
    u8 v = c.regs[reg];
    if (c.after_read) c.after_read(c);
    return v;
}

bool dispi_port(u16 port, int width) { return m().dispi.present && width == 2 && (port == 0x1CE || port == 0x1CF); }

// Register 1 and 2 values above their maxima are dropped whole, register 7 values are clamped to
// max_virt_h, and a register 1 value larger than register 6 raises register 6 to it.
void dispi_out(u16 port, u16 v) {
    Dispi& d = m().dispi;
    if (port == 0x1CE) {
        d.index = v;
        return;
    }
    // Indices past the 16 modelled registers are ignored on write and read as 0.
    if (d.index >= 16) return;
    if (d.index == 1 && v > d.max_xres) return;
    if (d.index == 2 && v > d.max_yres) return;
    if (d.index == 7 && v > d.max_virt_h) v = d.max_virt_h;
    d.regs[d.index] = v;
    if (d.index == 1 && d.regs[6] < v) d.regs[6] = v;
}

u16 dispi_in(u16 port) {
    const Dispi& d = m().dispi;
    if (port == 0x1CE) return d.index;
    return d.index < 16 ? d.regs[d.index] : 0;
}

// Handlers are tried in a fixed order, DISPI, CMOS, the UARTs, PCI, ATA, then the test's port_out;
// only a write none of them takes is recorded in writes.
void port_out(u16 port, u32 v, int width) {
    if (dispi_port(port, width)) {
        dispi_out(port, static_cast<u16>(v));
        return;
    }
    // The index write is kept; a data-port write is accepted and discarded, so CMOS registers
    // change only from the test.
    if (cmos_port(port, width)) {
        if (port == 0x70) m().cmos.index = static_cast<u8>(v);
        return;
    }
    if (Uart* u = uart_at(port); u && width == 1) {
        uart_out(*u, static_cast<u16>(port - u->base), static_cast<u8>(v));
        return;
    }
    if (pci_port_out(port, v, width)) return;
    if (ata_port_out(port, v, width)) return;
    if (m().port_out && m().port_out(port, v, width)) return;
    m().writes.push_back(PortWrite{port, v, width});
}

// Same order as port_out; an unclaimed port reads its in_values entry, or all ones for the width,
// e.g. 0xFFFF for a 16-bit read.
u32 port_in(u16 port, int width) {
    if (dispi_port(port, width)) return dispi_in(port);
    if (cmos_port(port, width)) return cmos_in(port);
    if (Uart* u = uart_at(port); u && width == 1) return uart_in(*u, static_cast<u16>(port - u->base));
    if (u32 v; pci_port_in(port, width, &v)) return v;
    if (u32 v; ata_port_in(port, width, &v)) return v;
    if (u32 v; m().port_in && m().port_in(port, width, &v)) return v;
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
// Each word goes through write16, so a dev_write hook sees the string input one word at a time.
void in16_many(u16 port, u64 addr, u64 n) {
    for (u64 i = 0; i < n; ++i) write16(addr + i * 2, in16(port));
}
// Port 0x80 is an ordinary write here, so each wait appears in writes.
void io_wait() { out8(0x80, 0); }

namespace {
// The device hook gets the first chance at each access; when it declines or is unset, the address
// is read as host memory through volatile, so every access really happens.
template <typename T> T dev_rd(u64 a) {
    u64 v = 0;
    auto& hook = fake::m().dev_read;
    if (hook && hook(a, sizeof(T), &v)) return static_cast<T>(v);
    return *reinterpret_cast<volatile T*>(a);
}
template <typename T> void dev_wr(u64 a, T v) {
    auto& hook = fake::m().dev_write;
    if (hook && hook(a, sizeof(T), v)) return;
    *reinterpret_cast<volatile T*>(a) = v;
}
}  // namespace

u8 read8(u64 a) { return dev_rd<u8>(a); }
u16 read16(u64 a) { return dev_rd<u16>(a); }
// Reads of the configured id register give the calling thread's apic_id_here in bits 24-31; a
// lapic_id_reg of 0 turns this off.
u32 read32(u64 a) {
    if (a != 0 && a == fake::m().lapic_id_reg) return fake::apic_id_here << 24;
    return dev_rd<u32>(a);
}
u64 read64(u64 a) { return dev_rd<u64>(a); }
void write8(u64 a, u8 v) { dev_wr<u8>(a, v); }
void write16(u64 a, u16 v) { dev_wr<u16>(a, v); }
void write32(u64 a, u32 v) { dev_wr<u32>(a, v); }
void write64(u64 a, u64 v) { dev_wr<u64>(a, v); }

// after_load is moved out and cleared before it runs, so it fires once, and an atomic_load inside
// it does not run it again.
u64 atomic_load(u64 a) {
    u64 v = __atomic_load_n(reinterpret_cast<u64*>(a), __ATOMIC_SEQ_CST);
    if (auto hook = std::move(fake::m().after_load)) {
        fake::m().after_load = nullptr;
        hook();
    }
    return v;
}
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
// Device ordering is only a release fence here; cache_writeback has nothing to do because device
// memory is host memory.
void barrier_device() { std::atomic_thread_fence(std::memory_order_release); }
void cache_writeback() {}

// Turning interrupts on ends the current interrupts-off runs of words, reads and writes (their
// maxima stay), then delivers a one-shot on_irq_on.
void irq_on() {
    fake::m().irq = true;
    fake::m().off_words = 0;
    fake::m().off_reads = 0;
    fake::m().off_writes = 0;
    if (auto hook = std::move(fake::m().on_irq_on)) {
        fake::m().on_irq_on = nullptr;
        hook();
    }
}
void irq_off() { fake::m().irq = false; }
// The returned flags have bit 1 always and IF (0x200) when interrupts were on, as RFLAGS does;
// irq_restore looks only at 0x200.
u64 irq_save() {
    u64 f = fake::m().irq ? 0x202 : 0x2;
    fake::m().irq = false;
    return f;
}
// Restoring an off state changes nothing; only flags with IF turn interrupts on, reset the runs
// and fire on_irq_restore once.
void irq_restore(u64 flags) {
    if (flags & 0x200) {
        fake::m().irq = true;
        fake::m().off_words = 0;
        fake::m().off_reads = 0;
        fake::m().off_writes = 0;
        if (auto hook = std::move(fake::m().on_irq_restore)) {
            fake::m().on_irq_restore = nullptr;
            hook();
        }
    }
}
bool irq_are_on() { return fake::m().irq; }
// A halt is counted and lets on_pause advance fake devices, then returns at once.
void idle() {
    fake::m().halts++;
    if (fake::m().on_pause) fake::m().on_pause();
}
// A pending interrupt (on_irq_on) is taken and ends the halt at once.
void idle_irq_on() {
    fake::m().irq = true;
    fake::m().off_words = 0;
    fake::m().off_reads = 0;
    fake::m().off_writes = 0;
    if (auto hook = std::move(fake::m().on_irq_on)) {
        fake::m().on_irq_on = nullptr;
        hook();
        return;
    }
    // With no pending interrupt the halt proceeds as idle does.
    idle();
}
// The counter is bumped atomically because two test threads may spin at once; on_pause itself runs
// unlocked.
void pause() {
    __atomic_fetch_add(&fake::m().pauses, 1, __ATOMIC_SEQ_CST);
    if (fake::m().on_pause) fake::m().on_pause();
}
void halt_forever() { std::abort(); }
void monitor(u64 addr) { fake::m().monitored = addr; }
void mwait_irq_on(u32 hint) { fake::m().mwaits.push_back(hint); }
void trap_here() { std::abort(); }

// Counts the words written with interrupts off (see Machine::off_words).
static void words_off(u64 n) {
    // Only writes with interrupts off count; the run grows across calls until irq_on, irq_restore
    // or idle_irq_on resets it.
    fake::Machine& m = fake::m();
    if (m.irq) return;
    m.off_words += n;
    if (m.off_words > m.off_words_max) m.off_words_max = m.off_words;
}

void fill_words(u64 d, u64 v, u64 n) {
    words_off(n);
    auto* p = reinterpret_cast<u64*>(d);
    for (u64 i = 0; i < n; ++i) p[i] = v;
}
void copy_words(u64 d, u64 s, u64 n) {
    words_off(n);
    // n counts 8-byte words; memmove permits overlapping ranges, and n of 0 skips the call.
    if (n) std::memmove(reinterpret_cast<void*>(d), reinterpret_cast<void*>(s), n * 8);
}
void copy_octets(u64 d, u64 s, u64 n) {
    if (n) std::memmove(reinterpret_cast<void*>(d), reinterpret_cast<void*>(s), n);
}

u64 kdata_base() { return fake::m().kdata; }
u64 direct_base() { return fake::m().direct; }
u64 page_root() { return fake::m().cr3; }
void page_root_set(u64 v) { fake::m().cr3 = v; }
void tlb_flush_all() {}
void tlb_flush_page(u64) {}
void callee_saved(u64* out) {
    for (u64 i = 0; i < 6; ++i) out[i] = fake::m().callee[i];
}
// Each call advances the counter before returning it, so with the default step the first read
// returns 1000 and two reads differ by 1000.
u64 cycles() { return fake::m().cycles += fake::m().cycle_step; }
bool has_io_ports() { return true; }

u64 cr0() { return fake::m().cr0; }
void cr0_set(u64 v) { fake::m().cr0 = v; }
u64 cr2() { return fake::m().cr2; }
u64 cr4() { return fake::m().cr4; }
// Bits in cr4_refused are dropped, so code that writes CR4 and reads it back sees what the
// processor kept.
void cr4_set(u64 v) { fake::m().cr4 = v & ~fake::m().cr4_refused; }
// An unknown MSR reads 0, and the read inserts that entry into msrs.
u64 msr_read(u32 msr) { return fake::m().msrs[msr]; }
void msr_write(u32 msr, u64 v) { fake::m().msrs[msr] = v; }

void lidt(u64 d) { fake::m().idt_descriptor = d; }
void lgdt(u64 d) { fake::m().gdt_descriptor = d; }
// The descriptor address points at a pseudo-descriptor whose 64-bit base follows the 16-bit limit
// at offset 2; with none loaded the base reads 0.
u64 gdt_base() {
    u64 d = fake::m().gdt_descriptor, base = 0;
    if (d != 0) std::memcpy(&base, reinterpret_cast<const void*>(d + 2), 8);
    return base;
}
void ltr(u16 sel) { fake::m().task_register = sel; }
void fault_divide() { std::abort(); }
void fault_read(u64) { std::abort(); }
void fault_write(u64) { std::abort(); }
void fault_stack() { std::abort(); }

namespace {

// CR0 bit 3 (TS) makes x87/SSE use raise #NM: counted here, and the caller skips the instruction.
bool ts_fault() {
    if ((fake::m().cr0 & 8) == 0) return false;
    fake::m().nm_faults++;
    return true;
}

// Only FCW, MXCSR and the 16 XMM registers are written at their standard offsets; the rest of the
// area keeps its bytes.
void legacy_save(u64 area) {
    fake::Machine& mm = fake::m();
    std::memcpy(reinterpret_cast<void*>(area), &mm.fcw, 2);
    std::memcpy(reinterpret_cast<void*>(area + 24), &mm.mxcsr, 4);
    std::memcpy(reinterpret_cast<void*>(area + 160), mm.xmm, sizeof mm.xmm);
}

void legacy_load(u64 area, bool x87, bool sse) {
    fake::Machine& mm = fake::m();
    if (x87) std::memcpy(&mm.fcw, reinterpret_cast<void*>(area), 2);
    if (sse) {
        std::memcpy(&mm.mxcsr, reinterpret_cast<void*>(area + 24), 4);
        std::memcpy(mm.xmm, reinterpret_cast<void*>(area + 160), sizeof mm.xmm);
    }
}

// Without CR4 bit 18 the call counts a #UD before the TS check and logs nothing. legacy_save
// writes x87 and SSE fields whatever the mask, while XSTATE_BV keeps bits outside mask & XCR0 and
// sets its x87 and SSE bits; e.g. old bv 4, mask 3, XCR0 1 gives bv 5.
void xsave_any(char op, u64 area, u64 mask) {
    fake::Machine& mm = fake::m();
    if ((mm.cr4 & (1u << 18)) == 0) {
        mm.ud_faults++;
        return;
    }
    if (ts_fault()) return;
    mm.fpu_ops.push_back({op, area, mask});
    u64 rfbm = mask & mm.xcr0;
    legacy_save(area);
    u64 bv;
    std::memcpy(&bv, reinterpret_cast<void*>(area + 512), 8);
    bv = (bv & ~rfbm) | (rfbm & 3);
    std::memcpy(reinterpret_cast<void*>(area + 512), &bv, 8);
}

}  // namespace

// Without CR4 bit 9 a #UD is counted, and the save still proceeds unless TS is set.
void fxsave(u64 area) {
    if ((fake::m().cr4 & (1u << 9)) == 0) fake::m().ud_faults++;
    if (ts_fault()) return;
    fake::m().fpu_ops.push_back({'F', area, 0});
    legacy_save(area);
}
void fxrstor(u64 area) {
    if ((fake::m().cr4 & (1u << 9)) == 0) fake::m().ud_faults++;
    if (ts_fault()) return;
    fake::m().fpu_ops.push_back({'f', area, 0});
    legacy_load(area, true, true);
}
void xsave(u64 area, u64 mask) { xsave_any('X', area, mask); }
void xsaveopt(u64 area, u64 mask) { xsave_any('O', area, mask); }
// Requested components absent from XSTATE_BV come back initial, FCW 0x037F or zeroed XMM
// registers. MXCSR is loaded from offset 24 whenever the requested bitmap has bit 1 or 2,
// regardless of XSTATE_BV.
void xrstor(u64 area, u64 mask) {
    fake::Machine& mm = fake::m();
    if ((mm.cr4 & (1u << 18)) == 0) {
        mm.ud_faults++;
        return;
    }
    if (ts_fault()) return;
    mm.fpu_ops.push_back({'x', area, mask});
    u64 rfbm = mask & mm.xcr0, bv;
    std::memcpy(&bv, reinterpret_cast<void*>(area + 512), 8);
    // Components absent from XSTATE_BV come back in their initial state.
    if (rfbm & 1) {
        if (bv & 1) legacy_load(area, true, false);
        else mm.fcw = 0x037F;
    }
    if (rfbm & 2) {
        if (bv & 2) legacy_load(area, false, true);
        else std::memset(mm.xmm, 0, sizeof mm.xmm);
    }
    if (rfbm & 6) std::memcpy(&mm.mxcsr, reinterpret_cast<void*>(area + 24), 4);
}
// Without OSXSAVE a #UD is counted and the value is still returned; only XCR0 exists, other
// indices read 0.
u64 xgetbv(u32 reg) {
    if ((fake::m().cr4 & (1u << 18)) == 0) fake::m().ud_faults++;
    return reg == 0 ? fake::m().xcr0 : 0;
}
void xsetbv(u32 reg, u64 v) {
    if ((fake::m().cr4 & (1u << 18)) == 0) fake::m().ud_faults++;
    if (reg == 0) fake::m().xcr0 = v;
}
// Logged as 'c', so tests can check the order of clts against the saves and restores.
void clts() {
    fake::m().cr0 &= ~u64(8);
    fake::m().fpu_ops.push_back({'c', 0, 0});
}
void vec_load(u64 block) {
    if (ts_fault()) return;
    std::memcpy(fake::m().xmm, reinterpret_cast<void*>(block), sizeof fake::m().xmm);
}
void vec_store(u64 block) {
    if (ts_fault()) return;
    std::memcpy(reinterpret_cast<void*>(block), fake::m().xmm, sizeof fake::m().xmm);
}
void blend_span4(u64 p, u64 n, u32 c, u64 a) { blend4::span(p, n, c, a); }

// XMMi += XMM(i+1) lane by lane with wrapping for i 0 to 14; ascending order means each sum uses
// the next register's value before it is updated.
void vec_add_chain() {
    if (ts_fault()) return;
    u64* x = fake::m().xmm;
    for (int i = 0; i < 15; ++i)
        for (int j = 0; j < 2; ++j) x[2 * i + j] = wrap_add(x[2 * i + j], x[2 * i + 2 + j]);
}

// Pinned leaves win; otherwise the host processor answers, unless cpuid_pinned_only makes every
// unpinned leaf read as zeros. Leaf 7 subleaf 0 is keyed 0x700000000.
CpuidResult cpuid(u32 leaf, u32 subleaf) {
    auto pinned = fake::m().cpuid_values.find((static_cast<u64>(leaf) << 32) | subleaf);
    if (pinned != fake::m().cpuid_values.end()) {
        const auto& r = pinned->second;
        return CpuidResult{r[0], r[1], r[2], r[3]};
    }
    if (fake::m().cpuid_pinned_only) return CpuidResult{0, 0, 0, 0};
    u32 a, b, c, d;
    __asm__ volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(leaf), "c"(subleaf));
    return CpuidResult{a, b, c, d};
}

// A failed attempt still counts and stores 0; a successful one returns rdrand_next and increments
// it, so consecutive values differ by one.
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

// A STAC while AC is already set counts as a nested window.
void stac() {
    fake::Machine& mm = fake::m();
    if (mm.ac) mm.stac_while_open++;
    mm.ac = true;
    mm.stacs++;
}
void clac() {
    fake::m().ac = false;
    fake::m().clacs++;
}
bool ac_open() { return fake::m().ac; }

namespace {

// Where the fake's probes pretend to live: any distinct values do.
constexpr ProbeSites FAKE_SITES{0x7000010, 0x7000020, 0x7000030, 0x7000040};

// A ring-0 page fault delivered as the processor would: a trap frame handed
// to the dispatcher, which must either recover (move rip) or not return.
void page_fault(u64 frame, u64 addr, u64 err, u64 rip, u64 rsp) {
    // Builds a ring-0 frame with vector 14, records the address in CR2, sets RFLAGS bit 18 when AC
    // is on, and hands the frame with the registered state block to trap::entry.
    fake::Machine& mm = fake::m();
    mm.probe_faults++;
    mm.cr2 = addr;
    auto* f = reinterpret_cast<u64*>(frame);
    f[trap::CS / 8] = 0x08;
    f[trap::SS / 8] = 0x10;
    f[trap::VECTOR / 8] = 14;
    f[trap::ERROR / 8] = err;
    f[trap::RIP / 8] = rip;
    f[trap::RSP / 8] = rsp;
    f[trap::RFLAGS / 8] = mm.ac ? 0x40002 : 0x2;
    trap::entry(frame, mm.kdata);
}

}  // namespace

// A fault happens only with CR4.SMAP on and AC clear; the frame is 22 words and its faulting rsp
// points at the last one. Error code 1 marks a present-page read.
u64 probe_read8(u64 addr) {
    fake::Machine& mm = fake::m();
    mm.probe_reads++;
    if ((mm.cr4 & CR4_SMAP) == 0 || mm.ac) return *reinterpret_cast<volatile u8*>(addr);
    u64 frame[22] = {};
    page_fault(reinterpret_cast<u64>(frame), addr, 0x1, FAKE_SITES.read_at, reinterpret_cast<u64>(&frame[21]));
    // Not moved: the processor would run the read again and fault for ever.
    if (frame[trap::RIP / 8] != FAKE_SITES.read_fail) std::abort();
    return PROBE_FAULTED;
}

// Under SMEP the fault's rip is the target and rsp points at a return address; the handler must
// resume at call_fail with rsp raised by 8, as a ret would, or the process aborts. Error 0x11 sets
// the present and instruction-fetch bits.
bool probe_call(u64 addr) {
    fake::Machine& mm = fake::m();
    mm.probe_calls++;
    if ((mm.cr4 & CR4_SMEP) == 0) return true;  // the page's ret would come straight back
    u64 frame[22] = {};
    u64 stack[2] = {FAKE_SITES.call_back, 0};
    u64 rsp = reinterpret_cast<u64>(&stack[0]);
    page_fault(reinterpret_cast<u64>(frame), addr, 0x11, addr, rsp);
    if (frame[trap::RIP / 8] != FAKE_SITES.call_fail || frame[trap::RSP / 8] != rsp + 8) std::abort();
    return false;
}

ProbeSites probe_sites() { return FAKE_SITES; }

namespace {
constexpr CopySites FAKE_COPY{0x7000050, 0x7000058, 0x7000060};
}  // namespace

// Only the first copy whose source or destination range holds copy_fault_at faults, since the
// address is then cleared; any other copy is a plain memmove.
bool user_copy(u64 dst, u64 src, u64 n) {
    fake::Machine& mm = fake::m();
    mm.user_copies++;
    u64 bad = mm.copy_fault_at;
    bool hits = bad != 0 && ((bad >= src && bad - src < n) || (bad >= dst && bad - dst < n));
    if (!hits) {
        std::memmove(reinterpret_cast<void*>(dst), reinterpret_cast<const void*>(src), n);
        return true;
    }
    mm.copy_fault_at = 0;
    // Words first, then the bytes left: a fault in the last n % 8 bytes stops
    // the second instruction, as on the machine.
    u64 off = bad >= src && bad - src < n ? bad - src : bad - dst;
    // E.g. n 20 with the fault at offset 17: 17 >= 20 - 4 = 16, so the tail site is reported;
    // offset 15 would report the word loop's site.
    u64 site = off >= n - n % 8 ? FAKE_COPY.tail : FAKE_COPY.at;
    u64 frame[22] = {};
    // Error code 3 (present, write) is used whichever range was hit; no bytes were copied before
    // the fault.
    page_fault(reinterpret_cast<u64>(frame), bad, 0x3, site, reinterpret_cast<u64>(&frame[21]));
    if (frame[trap::RIP / 8] != FAKE_COPY.fail) std::abort();
    return false;
}

CopySites copy_sites() { return FAKE_COPY; }

}  // namespace machine
