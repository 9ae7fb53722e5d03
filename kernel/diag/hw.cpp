/*
 * Turns the kernel command line into a hardware mode word and a set of network values, keeps a
 * length-limited copy of the line, and runs two boot stages. parse fills a Record at a fixed
 * offset from kd. mode, on and the net_ getters only read that Record back, so parse has to run
 * before any of them. stage scans PCI and moves interrupts from the PICs to the local APIC and
 * IO-APIC unless mode bits say otherwise. blech_stage reads FADT and IVRS values, clears the GPE
 * blocks and stores its results in the same Record for the probe getters.
 */
#include "kernel/diag/hw.hpp"

#include "kernel/acpi/acpi.hpp"
#include "kernel/arch/arch.hpp"
#include "kernel/arch/x86_64/apic.hpp"
#include "kernel/arch/x86_64/idt.hpp"
#include "kernel/bus/pci.hpp"
#include "kernel/cmdline.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/serial.hpp"

namespace hw {

namespace {

// The hardware record: mode word, the probe results, the network values.
struct Record {
    // Mode word: the OR of the bits of every entry in WORDS found on the command line.
    u64 mode;
    u64 gpe_off, gpe_sts, ivrs, iommu_base, iommu_ctrl, iommu_stat, pmtmr_port, pmtmr_bits, smi, pm_hz,
        pm_dev;
    u64 ip, prefix, gw, svc, port, bytes, wait, fallback, ws, ts, sack;
};
// 23 words: the mode word, 11 probe results and 11 network values. A new field must raise this
// count and still fit before HW_RECORD_END.
static_assert(sizeof(Record) == 23 * 8);
static_assert(layout::HW_RECORD + sizeof(Record) <= layout::HW_RECORD_END);

// The Record is overlaid on the kernel state at kd + HW_RECORD, so every getter reads that same
// memory.
Record& rec(Kd kd) { return *reinterpret_cast<Record*>(kd + layout::HW_RECORD); }

struct Word {
    const char* text;
    u64 len, bit;
};
// Words are matched as substrings anywhere in the line, so a longer word also sets the shorter
// words inside it. For example, "nicnoirq" sets NIC, NOIRQ and NICNOIRQ, and "nicnobm" sets NOBM
// as well as NIC and NICNOBM.
constexpr Word WORDS[] = {
    {"nopci", 5, NOPCI},       {"noapic", 6, NOAPIC},      {"noioapic", 8, NOIOAPIC},
    {"nvme", 4, NVME},         {"nobm", 4, NOBM},          {"nomsix", 6, NOMSIX},
    {"noirq", 5, NOIRQ},       {"bench", 5, BENCH},        {"nvpoll", 6, NVPOLL},
    {"nic", 3, NIC},           {"nicintx", 7, NICINTX},    {"nicnoirq", 8, NICNOIRQ},
    {"nicnobm", 7, NICNOBM},   {"ahci", 4, AHCI},          {"nictab", 6, NICTAB},
    {"nicself", 7, NICSELF},   {"nicich", 6, NICICH},      {"nicfail", 7, NICFAIL},
};

u64 byte_at(u64 a) { return kstate::get8(a); }

// Leaves *field at its default when the word is missing. A word with no digits after it stores 0,
// because dec_of then returns 0.
void num_arg(u64 cmd, const char* word, u64 n, u64* field) {
    u64 at = find(cmd, word, n);
    if (at == 0) return;
    u64 end = 0;
    *field = dec_of(at + n, &end);
}

void line(const char* k, u64 v) {
    serial::puts(k);
    serial::dec(v);
}

// An ISA IRQ routed through the IO-APIC with the MADT's override applied.
void route_isa(Kd kd, u64 irq, u64 vector) {
    u64 flags = acpi::isa_flags(kd, irq);
    // Bits 0-1 of the override flags hold polarity and bits 2-3 the trigger mode. Only the value 3
    // selects active-low or level, so 0 and 1 both give active-high edge; for example, flags 0xF
    // gives level, active-low.
    bool active_low = (flags & 3) == 3, level = ((flags >> 2) & 3) == 3;
    // The GSI comes from the MADT override, and the interrupt is sent to the APIC whose id this
    // code reads.
    apic::route(kd, acpi::isa_gsi(kd, irq), vector, apic::id(kd), level, active_low);
}

}  // namespace

// ---- words ----

u64 find(u64 text, const char* word, u64 n) {
    if (text == 0 || n == 0) return 0;
    for (u64 p = text; byte_at(p) != 0; ++p) {
        u64 i = 0;
        while (i < n && byte_at(p + i) == static_cast<u8>(word[i])) ++i;
        if (i == n) return p;
    }
    return 0;
}

u64 dec_of(u64 text, u64* end) {
    u64 v = 0, p = text;
    // At most 20 digits are read; any further digits stay unread and *end points at them.
    for (u64 k = 0; k < 20; ++k, ++p) {
        u64 c = byte_at(p);
        if (c < '0' || c > '9') break;
        // A value too big for 64 bits saturates.
        if (!mul_ok(v, u64{10}, &v) || !add_ok(v, c - '0', &v)) v = ~0ull;
    }
    *end = p;
    return v;
}

u64 ip_of(u64 text, u64* end) {
    u64 v = 0, p = text;
    for (u64 i = 0; i < 4; ++i) {
        u64 e = 0;
        u64 field = dec_of(p, &e) & 0xFF;
        v = (v << 8) | field;
        p = e;
        if (i < 3) {
            // A missing dot makes the whole address 0, with *end at the byte that broke the form.
            if (byte_at(p) != '.') {
                *end = p;
                return 0;
            }
            ++p;
        }
    }
    *end = p;
    return v;
}

u64 mode_of(u64 cmd) {
    if (cmd == 0) return 0;
    u64 m = 0;
    for (const Word& w : WORDS)
        if (find(cmd, w.text, w.len) != 0) m |= w.bit;
    return m;
}

void parse(Kd kd, u64 cmd) {
    rec(kd).mode = mode_of(cmd);
    save_cmd(kd, cmd);
    net_parse(kd, cmd);
}

u64 mode(Kd kd) { return rec(kd).mode; }
bool on(Kd kd, u64 mask) { return (rec(kd).mode & mask) != 0; }

void save_cmd(Kd kd, u64 cmd) {
    u64 buf = kd + layout::HW_CMDLINE;
    // The buffer starts empty, so a null cmd leaves an empty string and cmd_copy then returns 0.
    kstate::set8(buf, 0);
    if (cmd == 0) return;
    u64 n = 0;
    // At most CMDLINE_BYTES - 1 bytes are copied, leaving room for the terminator; longer lines
    // are cut.
    while (n < CMDLINE_BYTES - 1 && byte_at(cmd + n) != 0) {
        kstate::set8(buf + n, byte_at(cmd + n));
        ++n;
    }
    kstate::set8(buf + n, 0);
    // Only the copy is passed to mask_secrets; the line at cmd is not written.
    cmdline::mask_secrets(buf);
}

u64 cmd_copy(Kd kd) {
    u64 buf = kd + layout::HW_CMDLINE;
    // An empty copy reads as 0 rather than as the address of an empty string.
    return byte_at(buf) != 0 ? buf : 0;
}

void net_parse(Kd kd, u64 cmd) {
    Record& r = rec(kd);
    // Defaults are written first, so values from an earlier call never survive, even when cmd is
    // 0.
    r.ip = 0;
    r.prefix = 24;
    r.gw = 0;
    r.svc = 0;
    r.port = 7;
    r.bytes = 0x40000;
    r.wait = 0;
    r.fallback = 0;
    r.ws = 1;
    r.ts = 1;
    r.sack = 1;
    if (cmd == 0) return;
    if (u64 at = find(cmd, "nip=", 4)) {
        u64 end = 0;
        r.ip = ip_of(at + 4, &end);
        if (byte_at(end) == '/') {
            u64 e2 = 0;
            u64 pre = dec_of(end + 1, &e2);
            if (pre >= 1 && pre <= 32) r.prefix = pre;
        }
    }
    if (u64 at = find(cmd, "ngw=", 4)) {
        u64 end = 0;
        r.gw = ip_of(at + 4, &end);
    }
    num_arg(cmd, "nsvc=", 5, &r.svc);
    num_arg(cmd, "nport=", 6, &r.port);
    num_arg(cmd, "nbytes=", 7, &r.bytes);
    num_arg(cmd, "nwait=", 6, &r.wait);
    num_arg(cmd, "nvfall=", 7, &r.fallback);
    num_arg(cmd, "nzws=", 5, &r.ws);
    num_arg(cmd, "nzts=", 5, &r.ts);
    num_arg(cmd, "nzsack=", 7, &r.sack);
}

u64 net_ip(Kd kd) { return rec(kd).ip; }
u64 net_prefix(Kd kd) { return rec(kd).prefix; }
u64 net_gw(Kd kd) { return rec(kd).gw; }
u64 net_svc(Kd kd) { return rec(kd).svc; }
u64 net_port(Kd kd) { return rec(kd).port; }
u64 net_bytes(Kd kd) { return rec(kd).bytes; }
u64 net_wait(Kd kd) { return rec(kd).wait; }
// Stored values above 2 read back as 0.
u64 net_fallback(Kd kd) { return rec(kd).fallback <= 2 ? rec(kd).fallback : 0; }
u64 net_ws(Kd kd) { return rec(kd).ws; }
u64 net_ts(Kd kd) { return rec(kd).ts; }
u64 net_sack(Kd kd) { return rec(kd).sack; }
// Only the low byte of b counts: 0x100 gives 0.
u64 yes(u64 b) { return (b & 0xFF) != 0 ? 1 : 0; }

// ---- boot hardware stage ----

void stage(Kd kd) {
    if (on(kd, NOPCI)) {
        serial::puts("pci: skipped");
        serial::nl();
    } else {
        pci::scan(kd);
        pci::list(kd);
    }
    if (on(kd, NOAPIC)) {
        serial::puts("apic: off, pic keeps");
        serial::nl();
        return;
    }
    // On any failure the PICs and the PIT keep the tick untouched.
    constexpr u64 MODE_SERCON = 646, MODE_NOSERIRQ = 647;
    // The MADT names the IO-APIC and the interrupt source overrides.
    acpi::find(kd);
    // The same 100 passed to init is printed as tick= below.
    if (!apic::present() || !apic::init(kd, 100)) {
        serial::puts("apic: not there");
        serial::nl();
        return;
    }
    // The PICs are switched off only after the APIC came up, so each early return above leaves
    // them running.
    apic::pic_off();
    serial::puts("apic: id=");
    serial::dec(apic::id(kd));
    serial::puts("  hz=");
    serial::dec(apic::hz(kd));
    serial::puts("  ioapic=");
    serial::dec(apic::ioapic_entries(kd));
    serial::puts("  tick=");
    serial::dec(100);
    serial::puts("  window=");
    serial::dec(apic::window_slots(kd));
    serial::nl();
    if (on(kd, NOIOAPIC)) {
        serial::puts("apic: keyboard NOT routed");
        serial::nl();
        return;
    }
    // ISA IRQ 1 goes to vector 0x21 and IRQ 12 to 0x2E; the second is routed without a report
    // line.
    route_isa(kd, 1, 0x21);
    serial::puts("apic: keyboard gsi 1 ->");
    serial::dec(0x21);
    serial::nl();
    route_isa(kd, 12, 0x2E);
    // Serial IRQs 4 and 3 share vector 0x24 and are routed only when mode 646 is on and 647 is
    // off.
    if (kstate::mode_on(kd, MODE_SERCON) && !kstate::mode_on(kd, MODE_NOSERIRQ)) {
        route_isa(kd, 4, 0x24);
        route_isa(kd, 3, 0x24);
        serial::puts("hw: serial gsi 4 ->");
        serial::dec(0x24);
        serial::nl();
    }
}

// ---- firmware probes ----

u64 gpe_block_off(Kd kd, u64 port, u64 length) {
    // A block shorter than two bytes cannot hold a status half and an enable half, so it counts as
    // 0 bits.
    if (port == 0 || length < 2) return 0;
    // The first half of the block holds status bytes and the second half the matching enable
    // bytes. Example: length 8 gives half 4, status ports port..port+3, enable ports
    // port+4..port+7, and a result of 32.
    u64 half = length / 2, acc = 0;
    for (u64 i = 0; i < half; ++i) {
        u16 sts = trunc<u16>((port + i) & 0xFFFF), en = trunc<u16>((port + half + i) & 0xFFFF);
        // Status is read before enables are cleared and status is written with 0xFF, so pending
        // bits are recorded before they are cleared.
        acc |= arch::dev_in8(sts);
        arch::dev_out8(en, 0);
        arch::dev_out8(sts, 0xFF);
    }
    // ORed rather than stored, so both blocks add to gpe_sts.
    rec(kd).gpe_sts |= acc;
    return 8 * half;
}

void blech_stage(Kd kd) {
    Record& r = rec(kd);
    u64 fadt = acpi::table(kd, "FACP");
    // The FADT length at offset 4 must reach 116, so every field read below, up to the 32-bit word
    // at 112, lies inside the table.
    if (fadt != 0 && acpi::rd32(fadt + 4) >= 116) {
        r.smi = acpi::rd32(fadt + 48);
        r.pmtmr_port = acpi::rd32(fadt + 76);
        // Bit 0x100 of the flags word selects a 32-bit PM timer; otherwise it counts 24 bits.
        r.pmtmr_bits = (acpi::rd32(fadt + 112) & 0x100) != 0 ? 32 : 24;
        r.gpe_off = gpe_block_off(kd, acpi::rd32(fadt + 80), acpi::rd8(fadt + 92)) +
                    gpe_block_off(kd, acpi::rd32(fadt + 84), acpi::rd8(fadt + 93));
    }
    line("acpi: gpe=", r.gpe_off);
    line(" sts=", r.gpe_sts);
    line(" pmtmr=", r.pmtmr_port);
    line(" bits=", r.pmtmr_bits);
    line(" smi=", r.smi);
    serial::nl();

    r.pm_hz = apic::tsc_gegen_pm(r.pmtmr_port, r.pmtmr_bits);
    // 9999 marks "no comparison" and remains when either rate is 0.
    r.pm_dev = 9999;
    u64 pit = apic::tsc_hz(kd);
    if (r.pm_hz != 0 && pit != 0) {
        u64 diff = r.pm_hz > pit ? r.pm_hz - pit : pit - r.pm_hz;
        u64 scaled = 0;
        // Deviation in parts per thousand of the PM-derived rate. Example: pm_hz 3,000,000,000 and
        // pit 2,997,000,000 give diff 3,000,000, and 3,000,000,000 / 3,000,000,000 = 1. If
        // diff*1000 overflows, diff is divided by pm_hz/1000 + 1 instead, and the +1 keeps the
        // divisor above 0.
        r.pm_dev = mul_ok(diff, u64{1000}, &scaled) ? scaled / r.pm_hz : diff / (r.pm_hz / 1000 + 1);
    }
    line("acpi: pmhz=", r.pm_hz);
    line(" pit=", pit);
    line(" abw=", r.pm_dev);
    serial::nl();

    // The label goes out before the lookup, so "keine" ends up on the same line.
    serial::puts("acpi: ivrs=");
    u64 ivrs = acpi::table(kd, "IVRS");
    if (ivrs == 0) {
        serial::puts("keine");
        serial::nl();
        return;
    }
    r.ivrs = acpi::rd32(ivrs + 36);
    u64 len = acpi::rd32(ivrs + 4), base = 0;
    // Entries start at offset 48; each has a type byte at +0 and a 16-bit length at +2. The walk
    // stops at the table end, at the first base found, or at a length below 4, which could not
    // move off forward.
    for (u64 off = 48; off + 4 <= len && base == 0;) {
        u64 type = acpi::rd8(ivrs + off), elen = acpi::rd16(ivrs + off + 2);
        if (elen < 4) break;
        // Only types 0x10, 0x11 and 0x40 supply the 64-bit base at +8, and only when the whole
        // 16-byte head lies inside the table.
        if ((type == 0x10 || type == 0x11 || type == 0x40) && off + 16 <= len) base = acpi::rd64(ivrs + off + 8);
        off += elen;
    }
    r.iommu_base = base;
    if (base != 0) {
        // The base is aligned down to 16 KiB for the mapping, and its low bits are added back to
        // reach the registers.
        u64 w = apic::map_device(kd, base & ~0x3FFFull);
        if (w != 0) {
            u64 regs = w + (base & 0x3FFF);
            r.iommu_ctrl = arch::dev_read64(regs + 0x18);
            r.iommu_stat = arch::dev_read64(regs + 0x2020);
        }
    }
    serial::dec(r.ivrs);
    line(" base=", r.iommu_base);
    line(" ctrl=", r.iommu_ctrl);
    line(" stat=", r.iommu_stat);
    serial::nl();
}

u64 gpe_abgeschaltet(Kd kd) { return rec(kd).gpe_off; }
u64 gpe_status(Kd kd) { return rec(kd).gpe_sts; }
u64 ivrs_info(Kd kd) { return rec(kd).ivrs; }
u64 iommu_base(Kd kd) { return rec(kd).iommu_base; }
u64 iommu_ctrl(Kd kd) { return rec(kd).iommu_ctrl; }
u64 iommu_stat(Kd kd) { return rec(kd).iommu_stat; }
u64 pmtmr_port(Kd kd) { return rec(kd).pmtmr_port; }
u64 pmtmr_bits(Kd kd) { return rec(kd).pmtmr_bits; }
u64 smi_cmd(Kd kd) { return rec(kd).smi; }
u64 pm_tschz(Kd kd) { return rec(kd).pm_hz; }
u64 pm_abweichung(Kd kd) { return rec(kd).pm_dev; }

void timer_off(Kd kd) {
    // The flag is set before the timer is stopped, so timer_is_off reports true whichever path
    // stops it.
    kstate::set(kd, layout::HW_TIMER_OFF, 1);
    if (apic::active(kd))
        apic::timer_stop(kd);
    else
        idt::pic_mask(0xFD, 0xFF);
}

bool timer_is_off(Kd kd) { return kstate::get(kd, layout::HW_TIMER_OFF) != 0; }

}  // namespace hw
