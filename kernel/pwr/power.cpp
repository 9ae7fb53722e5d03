#include "kernel/pwr/power.hpp"

#include "kernel/acpi/acpi.hpp"
#include "kernel/arch/arch.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/serial.hpp"

namespace power {

namespace {

constexpr u16 DEBUG_EXIT_PORT = 0xF4;
constexpr u64 DSDT_MAX = 0x100000;
constexpr u64 FADT_READ = 0x84;  // the bytes of the FADT read here
constexpr u64 RESET_REG_SUP = 0x400;

void set_off(Kd kd, u64 r) { kstate::set(kd + layout::POWER_OFF_REASON, 0, r); }
void set_reset(Kd kd, u64 r) { kstate::set(kd + layout::POWER_RESET_REASON, 0, r); }

// A port from the firmware that does not fit the 16-bit port space is not
// written at all: truncating it would hit an unrelated device.
bool out8(u64 port, u64 v) {
    if (port > 0xFFFF) return false;
    arch::dev_out8(static_cast<u16>(port), trunc<u8>(v));
    return true;
}
bool out16(u64 port, u64 v) {
    if (port > 0xFFFF) return false;
    arch::dev_out16(static_cast<u16>(port), trunc<u16>(v));
    return true;
}
void spin(u64 n) {
    for (u64 i = 0; i < n; ++i) arch::pause();
}
void short_wait() { spin(2000000); }

// One sleep-type element: BytePrefix and its byte, or a one-byte constant.
u64 element(u64 e, u64* next) {
    if (kstate::get8(e) == 0x0A) {
        *next = e + 2;
        return kstate::get8(e + 1);
    }
    *next = e + 1;
    return kstate::get8(e) & 7;
}

u64 refuse_off(Kd kd, u64 r) {
    set_off(kd, r);
    serial::puts("power: acpi off no ");
    serial::dec(r);
    serial::nl();
    return 0;
}

}  // namespace

void shutdown(u64 code) {
    arch::dev_out8(DEBUG_EXIT_PORT, trunc<u8>(code));
    machine::halt_forever();
}
void halt_forever() { machine::halt_forever(); }

bool s5_values(u64 dsdt, u64* pair) {
    if (dsdt == 0) return false;
    u64 len = kstate::get32(dsdt + 4);
    if (len < 0x24 || len > DSDT_MAX) return false;
    for (u64 p = dsdt + 0x24; p + 8 < dsdt + len; ++p) {
        if (kstate::get8(p) != '_' || kstate::get8(p + 1) != 'S' || kstate::get8(p + 2) != '5' ||
            kstate::get8(p + 3) != '_')
            continue;
        if (kstate::get8(p + 4) != 0x12) return false;
        u64 e = p + 6 + ((kstate::get8(p + 5) >> 6) & 3) + 1, next = 0;
        pair[0] = element(e, &next);
        pair[1] = element(next, &next);
        return true;
    }
    return false;
}

u64 off_with(Kd kd, u64 fadt) {
    set_off(kd, off::begun);
    if (fadt == 0) return refuse_off(kd, off::no_fadt);
    u64 pm1a = kstate::get32(fadt + 0x40), pm1b = kstate::get32(fadt + 0x44);
    if (pm1a == 0) return refuse_off(kd, off::no_pm1a);
    u64 pair[2] = {0, 0};
    if (!s5_values(mem::kva(kstate::get32(fadt + 0x28), DSDT_MAX), pair)) return refuse_off(kd, off::no_s5);
    set_off(kd, off::written);
    serial::puts("power: acpi pm1a=");
    serial::hex(pm1a);
    serial::puts(" s5typ=");
    serial::dec(pair[0]);
    serial::nl();
    // SLP_TYP and SLP_EN in one write: a read-modify-write could keep
    // stale enable bits of the firmware's.
    out16(pm1a, (pair[0] & 7) << 10 | 0x2000);
    if (pm1b != 0) out16(pm1b, (pair[1] & 7) << 10 | 0x2000);
    spin(100000);
    return 0;
}

u64 reset_with(Kd kd, u64 fadt) {
    set_reset(kd, reset::begun);
    if (fadt != 0 && kstate::get32(fadt + 4) >= 0x81 && (kstate::get32(fadt + 0x70) & RESET_REG_SUP) != 0) {
        // The register's address sits in its generic address structure at
        // 0x74 + 4, the 64-bit field at 0x78 the ACPI tables define.
        u64 addr = kstate::get(fadt + 0x78, 0), value = kstate::get8(fadt + 0x80), space = kstate::get8(fadt + 0x74);
        if (addr != 0) {
            set_reset(kd, reset::fadt);
            serial::puts("power: reset fadt reg=");
            serial::hex(addr);
            serial::puts(" wert=");
            serial::dec(value);
            serial::nl();
            if (space == 1)
                out8(addr, value);
            else if (space == 0)
                kstate::set8(addr, value);
            short_wait();
        }
    }
    set_reset(kd, reset::cf9);
    serial::puts("power: reset 0xCF9");
    serial::nl();
    out8(0xCF9, 2);
    out8(0xCF9, 6);
    short_wait();
    set_reset(kd, reset::kbc);
    serial::puts("power: reset 8042");
    serial::nl();
    out8(0x64, 0xFE);
    short_wait();
    return 0;
}

// The tables are read through the map every space shares: a process may ask.
u64 acpi_off(Kd kd) { return off_with(kd, mem::kva(acpi::table(kd, "FACP"), FADT_READ)); }
u64 acpi_reset(Kd kd) { return reset_with(kd, mem::kva(acpi::table(kd, "FACP"), FADT_READ)); }
u64 off_reason(Kd kd) { return kstate::get(kd + layout::POWER_OFF_REASON, 0); }
u64 reset_reason(Kd kd) { return kstate::get(kd + layout::POWER_RESET_REASON, 0); }

}  // namespace power
