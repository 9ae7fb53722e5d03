/*
 * Arms ACPI event delivery and keeps the lid, battery, AC and power-button facts it yields.
 * `stage` reads the FADT's PM1 and GPE register blocks, switches the firmware into ACPI mode,
 * holds the AML namespace, finds the devices, collects the `_Lxx`/`_Exx` methods under `_GPE`,
 * enables their GPE bits, routes the SCI and only then sets `armed`. `irq` runs in interrupt
 * context and evaluates no AML: it acknowledges PM1 events and turns each armed, set GPE into a
 * bit of `pending`. `pump` runs in task context, takes the evaluating flag and runs the pending
 * methods, whose Notify calls trigger re-reads of the device methods. Every word shared between
 * handler and tasks changes only by atomic read-modify-write, and consumers take the accumulated
 * change bits atomically.
 */
#include "kernel/acpi/acpiev.hpp"

#include "kernel/acpi/acpi.hpp"
#include "kernel/acpi/aml.hpp"
#include "kernel/acpi/amlev.hpp"
#include "kernel/acpi/amlns.hpp"
#include "kernel/arch/arch.hpp"
#include "kernel/arch/x86_64/apic.hpp"
#include "kernel/drv/hid/kbd.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/modewords.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/time/time.hpp"
#include "kernel/serial.hpp"
#include "kernel/sync/atomic.hpp"

namespace acpiev {

namespace {

using amlobj::Value;

constexpr u64 SEG_GPE = 0x4550475F;  // "_GPE"
constexpr u64 SEG_LID = 0x44494C5F;  // "_LID"
constexpr u64 SEG_BST = 0x5453425F;  // "_BST"
constexpr u64 SEG_BIF = 0x4649425F;  // "_BIF"
constexpr u64 SEG_BIX = 0x5849425F;  // "_BIX"
constexpr u64 SEG_PSR = 0x5253505F;  // "_PSR"
constexpr u64 SEG_HID = 0x4449485F;  // "_HID"
constexpr u64 EISA_LID = 0x0D0CD041, EISA_PWRB = 0x0C0CD041, EISA_BAT = 0x0A0CD041;
constexpr u64 UNKNOWN = 0xFFFFFFFF;

// PM1 status and enable masks for the power button, sleep button and RTC events; SCI_EN is bit 0
// of the PM1 control register.
constexpr u64 PWRBTN = 0x100, SLPBTN = 0x200, RTC = 0x400, SCI_EN = 1;
// A count of polls of SCI_EN after the enable write, not a time.
constexpr u64 MODE_TRIES = 3000000;
// Under evlid, the pump count at which one lid close is simulated; the equality test fires it only
// once.
constexpr u64 LID_TEST_AT = 2000;
// GPE numbers the simulated scenario and the lid simulation hand to ev_fake.
constexpr u64 GPE_LID = 3, GPE_BAT = 4, GPE_AC = 5;

bool on(Kd kd, u64 m) { return kstate::mode_on(kd, m); }
// The atomic:: calls take addresses, so each shared word is passed by reference and turned into
// its address here.
u64 addr(u64& w) { return reinterpret_cast<u64>(&w); }

// The words the SCI handler shares with task context change only by atomic
// read-modify-write, so no bit set by the handler is lost.
void or_word(u64& w, u64 bits) {
    u64 a = addr(w);
    for (;;) {
        u64 old = atomic::load(a);
        // Returns without a write when the bits are already set; a failed cas means another writer
        // changed the word, so the loop reloads and retries.
        if ((old | bits) == old || atomic::cas(a, old, old | bits) == old) return;
    }
}
void clear_bits(u64& w, u64 bits) {
    u64 a = addr(w);
    for (;;) {
        u64 old = atomic::load(a);
        if ((old & ~bits) == old || atomic::cas(a, old, old & ~bits) == old) return;
    }
}
// Hands back the old value and leaves 0; with word 0b101 it returns 0b101 and the next take
// returns 0 without writing.
u64 take_word(u64& w) {
    u64 a = addr(w);
    for (;;) {
        u64 old = atomic::load(a);
        if (old == 0 || atomic::cas(a, old, 0) == old) return old;
    }
}
// fetch_add, so counts from the handler and from tasks never overwrite each other.
void count(u64& w) { atomic::fetch_add(addr(w), 1); }

void kv(const char* k, u64 v) {
    serial::puts(k);
    serial::dec(v);
}
void kx(const char* k, u64 v, u64 digits) {
    serial::puts(k);
    serial::hex_width(v, digits);
}
void line(const char* s) {
    serial::puts(s);
    serial::nl();
}

// Both NONE and 0 mean absent; the namespace scans start at node 1, so 0 is never a found node.
bool is_node(u64 n) { return n != NONE && n != 0; }

// ---- registers ----

u64 pm1_sts(u64 block) { return block == 0 ? 0 : in16(block); }

// PM1 status bits clear when 1 is written to them; the same mask goes to both blocks.
void pm1_clear(Kd kd, u64 bits) {
    State& s = st(kd);
    if (s.pm1a != 0) out16(s.pm1a, bits);
    if (s.pm1b != 0) out16(s.pm1b, bits);
}

// The enable register is the second half of the PM1 event block: with pm1_len 4 it sits at pm1a +
// 2.
u64 pm1a_en(Kd kd) {
    State& s = st(kd);
    if (s.pm1a == 0 || s.pm1_len == 0) return 0;
    return in16(s.pm1a + s.pm1_len / 2);
}

// The SCI's IO-APIC input: the override of its ISA interrupt when it has one.
u64 sci_input(Kd kd) {
    // ISA numbers 0..15 pass through the MADT overrides; higher numbers are taken as GSIs
    // directly. SCI 9 without an override stays input 9.
    u64 sci = st(kd).sci;
    return sci < 16 ? acpi::isa_gsi(kd, sci) : sci;
}

void route_sci(Kd kd) {
    u64 sci = st(kd).sci;
    // The SCI is level-triggered and active-low unless the MADT overrides
    // either (QEMU's override makes it active-high).
    u64 flags = sci < 16 ? acpi::isa_flags(kd, sci) : 0;
    // Polarity 1 means active-high, so 0 (bus default) and 3 give active-low; trigger 1 means
    // edge, anything else level. Flags 0x000D give active-high and level.
    bool active_low = (flags & 3) != 1;
    bool level = ((flags >> 2) & 3) != 1;
    // Delivered at VECTOR to the processor running the stage.
    apic::route(kd, sci_input(kd), VECTOR, apic::id(kd), level, active_low);
}

// ---- evaluation ----

bool eval(Kd kd, u64 node, Value* out) {
    // On failure the namespace error word is reset to 0 so it does not carry into the next
    // evaluation.
    if (aml::eval_node(kd, node, out)) return true;
    amlns::err_set(kd, 0);
    return false;
}

// FADT fields at fixed byte offsets, read through the firmware window; 0 when outside it.
u64 fadt_byte(u64 fadt, u64 off) { return acpi::rd8(fadt + off); }
u64 fadt_word(u64 fadt, u64 off) { return acpi::rd32(fadt + off); }

bool aml_string_is(Kd kd, const Value& v, const char* want) {
    // Only String values compare; an integer `_HID` never matches here.
    if (v.type != amlobj::T_STR) return false;
    u64 n = 0;
    while (want[n] != 0) ++n;
    u64 len = v.v2;
    // A stored String may count its terminating NUL.
    if (len == n + 1 && amlns::rd8(kd, v.v1 + n) == 0) len = n;
    // With want "ACPI0003" (n = 8), a stored length of 9 whose byte 8 is 0 is cut to 8 and then
    // compared.
    if (len != n) return false;
    for (u64 i = 0; i < n; ++i)
        if (amlns::rd8(kd, v.v1 + i) != static_cast<u8>(want[i])) return false;
    return true;
}

// Writes lid 0 into the mailbox, keeping the current percent, state 1 and AC 0, then runs the lid
// GPE method as if it had fired.
void simulate_lid_close(Kd kd) {
    fake_set(kd, 0, st(kd).percent, 1, 0);
    ev_fake(kd, GPE_LID);
}

// Runs with the evaluating flag held (from pump). The handler only counts presses, so each new
// count is reported here once by comparing against presses_seen.
void pump_work(Kd kd) {
    State& s = st(kd);
    u64 presses = atomic::load(addr(s.presses));
    if (presses != s.presses_seen) {
        s.presses_seen = presses;
        count(s.events);
        line("acpiev: ev taste");
        report(kd);
    }
    if (on(kd, mode::evdump)) {
        count(s.dumps);
        // Under evdump, a status line every 200th pump.
        if (s.dumps % 200 == 0) {
            if (s.pm1a != 0) kx("acpiev: pm1sts=", pm1_sts(s.pm1a), 4);
            else serial::puts("acpiev:");
            kv(" pumpn=", s.pumps);
            kv(" irqs=", s.scis);
            kx(" stsor=", s.sts_seen, 4);
            serial::nl();
        }
    }
    // First pump only: the save/restore pair just reads the CPU flags word and leaves interrupts
    // as they were; the IO-APIC entry, PM1 enable and status follow.
    if (s.first_pump == 0) {
        s.first_pump = 1;
        u64 flags = arch::irq_save();
        arch::irq_restore(flags);
        kx("acpiev: rflags=", flags, 4);
        kx(" ioapic=", apic::gsi_entry(kd, sci_input(kd)) & 0xFFFFFFFF, 8);
        if (s.pm1a != 0 && s.pm1_len != 0) kx(" pm1en=", pm1a_en(kd), 4);
        if (s.pm1a != 0) kx(" sts=", pm1_sts(s.pm1a), 4);
        serial::nl();
    }
    if (on(kd, mode::evlid)) {
        ++s.lid_tests;
        if (s.lid_tests == LID_TEST_AT) simulate_lid_close(kd);
    }
    // Each pending bit is cleared before its method runs, so an SCI arriving during the run sets
    // it again and the method runs at the next pump.
    for (u64 i = 0; i < s.methods && i < MAX_METHODS; ++i) {
        if ((atomic::load(addr(s.pending)) >> i & 1) == 0) continue;
        clear_bits(s.pending, 1ull << i);
        run_gpe(kd, i);
        count(s.events);
        if (on(kd, mode::evdump)) {
            kx("acpiev: ev gpe b=", s.table[i].gpe, 2);
            serial::nl();
        }
    }
}

// Records why staging ended early and reports it.
void stop(Kd kd, u64 why) {
    st(kd).why = why;
    report(kd);
}

}  // namespace

// State sits at ACPIEV_STATE inside kdata; g and s read and write its words by byte offset.
State& st(Kd kd) { return *reinterpret_cast<State*>(kd + layout::ACPIEV_STATE); }
u64 g(Kd kd, u64 off) { return kstate::get(kd + layout::ACPIEV_STATE, off); }
void s(Kd kd, u64 off, u64 value) { kstate::set(kd + layout::ACPIEV_STATE, off, value); }

// ---- ports ----

u64 in8(u64 port) { return serial::in8(trunc<u16>(port)); }
// Port numbers are truncated to 16 bits and values to the port's width.
void out8(u64 port, u64 v) { serial::out8(trunc<u16>(port), trunc<u8>(v)); }
u64 in16(u64 port) { return arch::dev_in16(trunc<u16>(port)); }
void out16(u64 port, u64 v) { arch::dev_out16(trunc<u16>(port), trunc<u16>(v)); }

// ---- the evaluating flag ----

bool try_eval(Kd kd) { return atomic::cas(addr(st(kd).evaluating), 0, 1) == 0; }

// Yields until the flag is taken; irq never calls this, it only reads the words the pump shares.
void hold_eval(Kd kd) {
    while (!try_eval(kd)) sched::yield_now(kd);
}

// Releases the flag for the next try_eval.
void end_eval(Kd kd) { atomic::store(addr(st(kd).evaluating), 0); }

// ---- stage ----

u64 acpi_mode_on(Kd kd, u64 fadt) {
    // PM1a control block and SMI command port from the FADT. A set SCI_EN means the firmware is
    // already in ACPI mode; otherwise the enable value at offset 52 is written to the SMI port and
    // SCI_EN polled.
    u64 cnt = fadt_word(fadt, 64), smi = fadt_word(fadt, 48);
    if (cnt == 0) return M_NO_CNT;
    if (in16(cnt) & SCI_EN) return M_WAS_ON;
    if (smi == 0) return M_NO_SMI;
    out8(smi, fadt_byte(fadt, 52));
    for (u64 i = 0; i < MODE_TRIES; ++i)
        if (in16(cnt) & SCI_EN) return M_SWITCHED;
    return M_TIMEOUT;
}

void stage(Kd kd) {
    State& s = st(kd);
    // Every device node is marked absent before any early return. lid 2 is neither open (1) nor
    // closed (0), so the first read_lid always records a change.
    s.lid_method = s.lid_dev = s.bat_dev = s.bst = s.bif = s.psr = s.ac_dev = s.pwrb_dev = NONE;
    s.lid = 2;
    if (on(kd, mode::noacpiev)) return stop(kd, W_OFF);
    u64 fadt = acpi::table(kd, "FACP");
    if (fadt == 0) return stop(kd, W_NO_FADT);
    // PM1 event length and block addresses, GPE block addresses and lengths, and the GPE1 base
    // number.
    s.pm1_len = fadt_byte(fadt, 88);
    s.pm1a = fadt_word(fadt, 56);
    s.pm1b = fadt_word(fadt, 60);
    s.gpe0 = fadt_word(fadt, 80);
    s.gpe0_len = fadt_byte(fadt, 92);
    s.gpe1 = fadt_word(fadt, 84);
    s.gpe1_len = fadt_byte(fadt, 93);
    s.gpe1_base = fadt_byte(fadt, 94);
    s.mode = acpi_mode_on(kd, fadt);
    // The SCI number is a 16-bit field; 0 stops staging.
    s.sci = acpi::rd16(fadt + 46);
    if (s.sci == 0) return stop(kd, W_NO_SCI);
    // evnohold skips holding the namespace and so ends in W_NO_NAMESPACE.
    u64 ns = on(kd, mode::evnohold) ? 0 : aml::ns_hold(kd);
    if (ns == 0) return stop(kd, W_NO_NAMESPACE);
    s.ns = ns;
    {
        // find_devices evaluates `_HID` methods, so it runs under the evaluation flag.
        EvalGuard e(kd);
        find_devices(kd);
    }
    collect_gpe(kd);
    u64 armed = 0;
    // Only GPEs that lie inside a block are touched; clearing first drops a stale status so
    // enabling does not fire an old event at once.
    for (u64 i = 0; i < s.methods; ++i) {
        u64 gpe = s.table[i].gpe;
        if (gpe_sts_port(kd, gpe) == 0) continue;
        gpe_clear(kd, gpe);
        gpe_enable(kd, gpe);
        ++armed;
    }
    s.gpes_armed = armed;
    // For each present PM1 block: clear the power and sleep button status, then set only the power
    // button bit in the enable half.
    u64 half = s.pm1_len / 2;
    const u64 blocks[2] = {s.pm1a, s.pm1b};
    for (u64 block : blocks) {
        if (block == 0 || half == 0) continue;
        out16(block, PWRBTN | SLPBTN);
        out16(block + half, in16(block + half) | PWRBTN);
    }
    // The SCI is routed before armed is stored, and irq returns early until armed is 1.
    route_sci(kd);
    atomic::store(addr(s.armed), 1);
    s.why = W_ARMED;
    // evfake writes the first mailbox values before the initial refresh reads them.
    if (on(kd, mode::evfake)) fake_set(kd, 1, 77, 1, 0);
    {
        EvalGuard e(kd);
        refresh_all(kd);
    }
    report(kd);
}

// ---- GPE methods and registers ----

u64 hexval(u64 b) {
    // Uppercase hex only; 0xFF marks any other byte.
    if (b >= '0' && b <= '9') return b - '0';
    if (b >= 'A' && b <= 'F') return b - 'A' + 10;
    return 0xFF;
}

u64 gpe_of_name(u64 seg) {
    // The name segment packs its characters little-endian, byte 0 first. The result is GPE × 2 +
    // edge bit: "_L1B" gives 27 × 2 = 0x36, "_E03" gives 3 × 2 + 1 = 7. Two hex digits limit GPEs
    // to 0..255.
    u64 b0 = seg & 0xFF, b1 = seg >> 8 & 0xFF, h = hexval(seg >> 16 & 0xFF), l = hexval(seg >> 24 & 0xFF);
    if (b0 != '_' || (b1 != 'L' && b1 != 'E') || h == 0xFF || l == 0xFF) return NOT_GPE;
    return (16 * h + l) * 2 + (b1 == 'E' ? 1 : 0);
}

void collect_gpe(Kd kd) {
    State& s = st(kd);
    s.methods = 0;
    u64 n = amlns::nodes(kd);
    // Every method whose parent node is named `_GPE` counts; the table stops filling at
    // MAX_METHODS, and table index i is bit i of pending.
    for (u64 i = 1; i < n && s.methods < MAX_METHODS; ++i) {
        const amlns::Node& node = amlns::node(kd, i);
        if (node.kind != amlns::K_METHOD) continue;
        if (amlns::node(kd, amlns::node_parent(kd, i)).name != SEG_GPE) continue;
        u64 r = gpe_of_name(node.name);
        if (r == NOT_GPE) continue;
        // r >> 1 is the GPE number, r & 1 the edge flag.
        s.table[s.methods] = Method{r >> 1, i, r & 1};
        ++s.methods;
    }
}

u64 meth_n(Kd kd) { return st(kd).methods; }
u64 meth_bit(Kd kd, u64 i) { return st(kd).table[i].gpe; }
u64 meth_node(Kd kd, u64 i) { return st(kd).table[i].node; }
u64 meth_art(Kd kd, u64 i) { return st(kd).table[i].edge; }

// First entry with that GPE, NO_ENTRY when none.
u64 meth_find(Kd kd, u64 gpe) {
    State& s = st(kd);
    for (u64 i = 0; i < s.methods && i < MAX_METHODS; ++i)
        if (s.table[i].gpe == gpe) return i;
    return NO_ENTRY;
}

namespace {

// Status port of a GPE's byte; *half receives the offset of its enable byte.
u64 gpe_port(Kd kd, u64 gpe, u64* half) {
    State& s = st(kd);
    // Each block holds status bytes in its first half and enable bytes in its second, 8 GPEs per
    // byte. With gpe0 0x600 and length 4, GPE 9 has status 0x601 and enable 0x603. GPE0 is checked
    // first.
    u64 half0 = s.gpe0_len / 2, half1 = s.gpe1_len / 2;
    if (s.gpe0 != 0 && gpe < half0 * 8) {
        *half = half0;
        return s.gpe0 + gpe / 8;
    }
    // GPE1 numbers start at gpe1_base: with base 0x20 at 0x700, GPE 0x29 has status 0x701.
    if (s.gpe1 != 0 && gpe >= s.gpe1_base && gpe - s.gpe1_base < half1 * 8) {
        *half = half1;
        return s.gpe1 + (gpe - s.gpe1_base) / 8;
    }
    *half = 0;
    return 0;
}

}  // namespace

u64 gpe_sts_port(Kd kd, u64 gpe) {
    u64 half = 0;
    return gpe_port(kd, gpe, &half);
}

u64 gpe_en_port(Kd kd, u64 gpe) {
    u64 half = 0;
    u64 p = gpe_port(kd, gpe, &half);
    return p == 0 ? 0 : p + half;
}

void gpe_enable(Kd kd, u64 gpe) {
    u64 en = gpe_en_port(kd, gpe);
    if (en == 0) return;
    // Read-modify-write of the enable byte. The armed_map bit, covering GPEs below 256 in four
    // words, is what irq checks.
    out8(en, in8(en) | 1ull << (gpe % 8));
    if (gpe < 256) or_word(st(kd).armed_map[gpe / 64], 1ull << (gpe % 64));
}

void gpe_clear(Kd kd, u64 gpe) {
    u64 p = gpe_sts_port(kd, gpe);
    // Writing 1 to just this bit clears its status; the 0 bits leave the others in the byte
    // unchanged.
    if (p != 0) out8(p, 1ull << (gpe % 8));
}

bool gpe_is_set(Kd kd, u64 gpe) {
    u64 p = gpe_sts_port(kd, gpe);
    return p != 0 && (in8(p) >> (gpe % 8) & 1) != 0;
}

bool gpe_armed_bit(Kd kd, u64 gpe) {
    return gpe < 256 && (atomic::load(addr(st(kd).armed_map[gpe / 64])) >> (gpe % 64) & 1) != 0;
}

// ---- the SCI handler ----

void irq(Kd kd) {
    // Counts every SCI but acts only once armed. It acknowledges the fixed PM1 events, records a
    // power press in button, presses and change, and moves each armed, set GPE into pending.
    // wakeups counts SCIs that found a cause.
    State& s = st(kd);
    count(s.scis);
    if (atomic::load(addr(st(kd).armed)) != 1) return;
    u64 status = pm1_sts(s.pm1a) | pm1_sts(s.pm1b);
    s.last_sts = status;
    // last_sts keeps the latest status; sts_seen accumulates every bit ever seen.
    or_word(s.sts_seen, status);
    bool found = false;
    if (status & PWRBTN) {
        pm1_clear(kd, PWRBTN);
        atomic::store(addr(s.button), 1);
        count(s.presses);
        or_word(s.change, CH_BUTTON);
        found = true;
    }
    if (status & SLPBTN) {
        pm1_clear(kd, SLPBTN);
        found = true;
    }
    if (status & RTC) {
        pm1_clear(kd, RTC);
        found = true;
    }
    for (u64 i = 0; i < s.methods && i < MAX_METHODS; ++i) {
        u64 gpe = s.table[i].gpe;
        // Only GPEs marked in armed_map are taken; the status is cleared before the pending bit is
        // set.
        if (!gpe_armed_bit(kd, gpe) || !gpe_is_set(kd, gpe)) continue;
        gpe_clear(kd, gpe);
        or_word(s.pending, 1ull << i);
        found = true;
    }
    if (found) count(s.wakeups);
}

// ---- the pump ----

void pump(Kd kd) {
    // Task-context half of event handling; it does nothing until armed.
    State& s = st(kd);
    count(s.pumps);
    if (atomic::load(addr(st(kd).armed)) != 1) return;
    // An interrupted evaluation of another caller keeps the flag: come back later.
    if (!try_eval(kd)) {
        count(s.eval_refused);
        return;
    }
    pump_work(kd);
    end_eval(kd);
}

void run_gpe(Kd kd, u64 i) {
    State& s = st(kd);
    // Notifications and nesting depth are reset first, so only this method's Notify calls are
    // dispatched. A failed run logs its GPE and resets the error word; a run with no Notify
    // re-reads every device.
    u64 node = s.table[i].node;
    if (node == NONE) return;
    amlev::not_clear(kd);
    amlev::depth_reset(kd);
    Value v{};
    if (!aml::eval_node(kd, node, &v)) {
        kx("acpiev: gpe fehler b=", s.table[i].gpe, 2);
        serial::nl();
        amlns::err_set(kd, 0);
        return;
    }
    u64 n = amlev::not_count(kd);
    for (u64 k = 0; k < n; ++k) handle_notify(kd, amlev::not_node(kd, k), amlev::not_code(kd, k));
    if (n == 0) refresh_all(kd);
}

void handle_notify(Kd kd, u64 node, u64 code) {
    State& s = st(kd);
    if (node == NONE) return;
    // A battery notify with code 0x81, or with full capacity still unknown, re-reads the info
    // method before the status. An AC notify also re-reads the battery status.
    if (node == s.lid_dev) {
        read_lid(kd);
    } else if (node == s.bat_dev) {
        if (code == 0x81 || s.full == 0) read_bif(kd);
        read_bst(kd);
    } else if (node == s.ac_dev) {
        read_ac(kd);
        read_bst(kd);
    } else if (node == s.pwrb_dev) {
        // A Notify on the power button device counts like the fixed PM1 power button.
        atomic::store(addr(s.button), 1);
        or_word(s.change, CH_BUTTON);
    }
}

void report(Kd kd) {
    // One serial line of overall state, then one per collected GPE method with its edge flag and
    // armed bit.
    State& s = st(kd);
    kv("acpiev: ready=", s.armed);
    kv(" why=", s.why);
    kv(" sci=", s.sci);
    kv(" gpearm=", s.gpes_armed);
    kv(" meth=", s.methods);
    kv(" lid=", s.lid);
    kv(" batt=", s.bat_present);
    kv(" pct=", s.percent);
    kv(" ac=", s.ac);
    kv(" irqs=", s.scis);
    kx(" sts=", s.last_sts, 4);
    kx(" pm1a=", s.pm1a, 4);
    kx(" pm1en=", pm1a_en(kd), 4);
    kv(" evlen=", s.pm1_len);
    // Before the stage found a FADT there is no SCI input to read.
    kx(" ioapic=", s.sci == 0 ? 0 : apic::gsi_entry(kd, sci_input(kd)) & 0xFFFFFFFF, 8);
    kv(" mode=", s.mode);
    kv(" pumpn=", s.pumps);
    kv(" ev=", s.events);
    kv(" pwrb=", is_node(s.pwrb_dev) ? 1 : 0);
    serial::nl();
    for (u64 i = 0; i < s.methods && i < MAX_METHODS; ++i) {
        kx("acpiev: gpe b=", s.table[i].gpe, 2);
        kv(" art=", s.table[i].edge);
        kv(" on=", gpe_armed_bit(kd, s.table[i].gpe) ? 1 : 0);
        serial::nl();
    }
}

void fake_set(Kd kd, u64 lid, u64 percent, u64 state, u64 ac) {
    // Written through the firmware window: the bytes are the firmware's.
    u64 box = acpi::map(MAILBOX, 4);
    const u64 v[4] = {lid, percent, state, ac};
    if (box != 0)
        for (u64 i = 0; i < 4; ++i) kstate::set8(box + i, v[i] & 0xFF);
    kv("acpiev: setze lid=", lid);
    kv(" pct=", percent);
    kv(" zust=", state);
    kv(" ac=", ac);
    serial::nl();
}

u64 ev_fake(Kd kd, u64 gpe) {
    // Runs the GPE's method as if its SCI had fired, without touching hardware status; 1 when a
    // method exists. Every caller shown holds the evaluation flag.
    u64 i = meth_find(kd, gpe);
    kx("acpiev: fake gpe b=", gpe, 2);
    if (i == NO_ENTRY) {
        line(" keine Methode");
        return 0;
    }
    serial::nl();
    run_gpe(kd, i);
    count(st(kd).events);
    return 1;
}

// ---- devices ----

u64 child(Kd kd, u64 parent, u64 seg) {
    // A linear scan of all nodes, so find_hid, which calls it per device, grows with the square of
    // the namespace size.
    u64 n = amlns::nodes(kd);
    for (u64 i = 1; i < n; ++i) {
        const amlns::Node& node = amlns::node(kd, i);
        if (node.name == seg && amlns::node_parent(kd, i) == parent) return i;
    }
    return NONE;
}

u64 name_int(Kd kd, u64 node) {
    // NONE and a failed evaluation both give 0.
    if (node == NONE) return 0;
    Value v{};
    if (!eval(kd, node, &v)) return 0;
    return amlobj::to_int(kd, v);
}

u64 find_hid(Kd kd, u64 eisa) {
    u64 n = amlns::nodes(kd);
    for (u64 i = 1; i < n; ++i) {
        // The first device whose `_HID` evaluates to a non-string equal to eisa; string IDs are
        // left to find_hid_str.
        if (amlns::node(kd, i).kind != amlns::K_DEVICE) continue;
        u64 hid = child(kd, i, SEG_HID);
        if (hid == NONE) continue;
        Value v{};
        if (!eval(kd, hid, &v) || v.type == amlobj::T_STR) continue;
        if (amlobj::to_int(kd, v) == eisa) return i;
    }
    return NONE;
}

u64 find_hid_str(Kd kd, const char* want) {
    u64 n = amlns::nodes(kd);
    for (u64 i = 1; i < n; ++i) {
        if (amlns::node(kd, i).kind != amlns::K_DEVICE) continue;
        u64 hid = child(kd, i, SEG_HID);
        if (hid == NONE) continue;
        Value v{};
        if (eval(kd, hid, &v) && aml_string_is(kd, v, want)) return i;
    }
    return NONE;
}

bool streq(u64 a, u64 b) {
    // Compares at most 64 bytes; no terminator within them gives false.
    for (u64 i = 0; i < 64; ++i) {
        u64 x = kstate::get8(a + i), y = kstate::get8(b + i);
        if (x != y) return false;
        if (x == 0) return true;
    }
    return false;
}

u64 pkg_int(Kd kd, u64 value, u64 index) {
    // value is an object address. A non-package or out-of-range index gives 0; the element is
    // dereferenced before conversion.
    const Value& v = *amlobj::at(value);
    if (v.type != amlobj::T_PKG || index >= v.v2) return 0;
    Value e = *amlobj::pkg_at(v, index);
    amlev::deref(kd, &e);
    return amlobj::to_int(kd, e);
}

void find_devices(Kd kd) {
    State& s = st(kd);
    // The first match for each kind of device is kept.
    u64 lid = find_hid(kd, EISA_LID);
    if (lid != NONE) {
        s.lid_dev = lid;
        s.lid_method = child(kd, lid, SEG_LID);
    }
    u64 pwrb = find_hid(kd, EISA_PWRB);
    if (pwrb != NONE) s.pwrb_dev = pwrb;
    u64 bat = find_hid(kd, EISA_BAT);
    if (bat != NONE) {
        s.bat_dev = bat;
        s.bst = child(kd, bat, SEG_BST);
        u64 bif = child(kd, bat, SEG_BIF);
        // `_BIF` is preferred, `_BIX` otherwise; the battery counts as present only when `_BST`
        // exists.
        s.bif = bif != NONE ? bif : child(kd, bat, SEG_BIX);
        s.bat_present = s.bst != NONE ? 1 : 0;
    }
    u64 ac = find_hid_str(kd, "ACPI0003");
    if (ac != NONE) {
        s.ac_dev = ac;
        s.psr = child(kd, ac, SEG_PSR);
    }
}

void read_lid(Kd kd) {
    State& s = st(kd);
    if (!is_node(s.lid_method)) return;
    Value v{};
    if (!eval(kd, s.lid_method, &v)) return;
    // Any nonzero result counts as open (1).
    u64 now = amlobj::to_int(kd, v) != 0 ? 1 : 0;
    if (now == s.lid) return;
    u64 old = s.lid;
    s.lid = now;
    mark(kd, CH_LID);
    u64 lock = kd + layout::SCREEN_LOCK;
    // Only an open-to-closed edge locks the screen, and only when it is not already locked.
    // Starting from 2, the first reading never locks.
    if (now == 0 && old == 1 && kstate::get(lock, kbd::lockf::locked) == 0) {
        kstate::set(lock, kbd::lockf::locked, 1);
        kstate::add(lock, kbd::lockf::locks, 1);
        line("acpiev: deckel zu -- gesperrt");
    }
    if (now == 1 && old == 0) line("acpiev: deckel auf");
}

void read_bif(Kd kd) {
    State& s = st(kd);
    if (!is_node(s.bif)) return;
    Value v{};
    if (!eval(kd, s.bif, &v) || v.type != amlobj::T_PKG) return;
    // Last full capacity sits at index 2 in a `_BIF` package; packages of 20 or more elements are
    // taken as `_BIX`, which has it at index 3. A 0 or UNKNOWN value keeps the old one.
    u64 full = pkg_int(kd, amlobj::addr_of(&v), v.v2 < 20 ? 2 : 3);
    if (full != 0 && full != UNKNOWN) s.full = full;
}

u64 percent_of(u64 remaining, u64 full, u64 keep) {
    // Capacities are 32-bit figures: clamped there, remaining x 100 fits.
    if (remaining > UNKNOWN) remaining = UNKNOWN;
    if (full > UNKNOWN) full = UNKNOWN;
    if (full == 0 || remaining == UNKNOWN) return keep;
    // Remaining 3000 of 6000 gives 50; 6500 of 6000 gives 108, clamped to 100; full 0 or remaining
    // UNKNOWN keeps the last percent.
    u64 p = remaining * 100 / full;
    return p > 100 ? 100 : p;
}

void read_bst(Kd kd) {
    State& s = st(kd);
    bool dump = on(kd, mode::evdump);
    if (dump) serial::puts("acpiev: bst");
    Value v{};
    if (!is_node(s.bst) || !eval(kd, s.bst, &v)) {
        if (dump) serial::nl();
        return;
    }
    if (dump) {
        kv(" typ=", v.type);
        kv(" n=", v.v2);
    }
    if (v.type != amlobj::T_PKG) {
        if (dump) serial::nl();
        return;
    }
    // Package index 0 is the battery state, index 2 the remaining capacity.
    u64 state = pkg_int(kd, amlobj::addr_of(&v), 0), remaining = pkg_int(kd, amlobj::addr_of(&v), 2);
    if (dump) {
        kv(" rem=", remaining);
        kv(" full=", s.full);
        serial::nl();
    }
    u64 pct = percent_of(remaining, s.full, s.percent);
    // A change is marked only when state or percent moved; remaining alone never marks one.
    if (state == s.bat_state && pct == s.percent) return;
    s.bat_state = state;
    s.remaining = remaining;
    s.percent = pct;
    mark(kd, CH_BATTERY);
}

void read_ac(Kd kd) {
    State& s = st(kd);
    if (!is_node(s.psr)) return;
    Value v{};
    if (!eval(kd, s.psr, &v)) return;
    u64 online = amlobj::to_int(kd, v) != 0 ? 1 : 0;
    // Marks CH_AC only when the online state actually flips.
    if (online == s.ac) return;
    s.ac = online;
    mark(kd, CH_AC);
}

void refresh_all(Kd kd) {
    read_lid(kd);
    // Battery info is evaluated only while full capacity is unknown.
    if (st(kd).full == 0) read_bif(kd);
    read_bst(kd);
    read_ac(kd);
}

void mark(Kd kd, u64 bits) { or_word(st(kd).change, bits); }

bool ready(Kd kd) { return atomic::load(addr(st(kd).armed)) == 1; }
u64 why(Kd kd) { return st(kd).why; }
u64 sci_gsi(Kd kd) { return st(kd).sci; }
u64 gpe_armed(Kd kd) { return st(kd).gpes_armed; }
u64 events(Kd kd) { return st(kd).events; }
u64 wakeups(Kd kd) { return st(kd).wakeups; }
u64 lid_state(Kd kd) { return st(kd).lid; }
bool lid_present(Kd kd) { return is_node(st(kd).lid_method); }
bool batt_present(Kd kd) { return st(kd).bat_present == 1; }
u64 batt_percent(Kd kd) { return st(kd).percent; }
u64 batt_state(Kd kd) { return st(kd).bat_state; }
bool ac_online(Kd kd) { return st(kd).ac == 1; }
// Returns 1 once per pending press and clears it; take_change likewise returns all bits gathered
// so far and clears them.
u64 button_take(Kd kd) { return take_word(st(kd).button) != 0 ? 1 : 0; }
u64 take_change(Kd kd) { return take_word(st(kd).change); }
// Peek without clearing.
u64 button_pending(Kd kd) { return st(kd).button; }
u64 changed(Kd kd) { return st(kd).change; }

// ---- self-test and scenario ----

namespace {

u64 seg(const char* n) {
    // Packs four characters little-endian like namespace names, so n needs at least four bytes.
    return u64(u8(n[0])) | u64(u8(n[1])) << 8 | u64(u8(n[2])) << 16 | u64(u8(n[3])) << 24;
}

void set_blocks(State& s, u64 gpe0, u64 len0, u64 gpe1, u64 len1, u64 base1) {
    s.gpe0 = gpe0;
    s.gpe0_len = len0;
    s.gpe1 = gpe1;
    s.gpe1_len = len1;
    s.gpe1_base = base1;
}

void verdict(const char* title, bool ok) {
    serial::puts(title);
    line(ok ? " ok" : " FEHL");
}

struct Step {
    const char* title;
    u64 lid, pct, state, ac;
    // Mailbox values for one step and up to two GPEs to fire.
    u64 gpes[2];  // 0 = none; the first step runs every table entry
};

}  // namespace

void fake_all(Kd kd) {
    State& s = st(kd);
    for (u64 i = 0; i < s.methods && i < MAX_METHODS; ++i) ev_fake(kd, s.table[i].gpe);
}

void selftest(Kd kd) {
    // Expects the worked values: "_L1B" gives 0x36, "_E03" gives 7, "_LFF" gives 0x1FE, and "_LID"
    // is not a GPE.
    bool names = gpe_of_name(seg("_L1B")) == 0x36 && gpe_of_name(seg("_E03")) == 7 &&
                 gpe_of_name(seg("_LID")) == NOT_GPE && gpe_of_name(seg("_LFF")) == 0x1FE;
    verdict("acpiev: selbst name", names);
    State& s = st(kd);
    // The real blocks are saved, replaced by test blocks for the port checks, then restored.
    const u64 saved[5] = {s.gpe0, s.gpe0_len, s.gpe1, s.gpe1_len, s.gpe1_base};
    set_blocks(s, 0x600, 4, 0x700, 4, 0x20);
    bool regs = gpe_sts_port(kd, 0) == 0x600 && gpe_en_port(kd, 0) == 0x602 && gpe_sts_port(kd, 9) == 0x601 &&
                gpe_en_port(kd, 9) == 0x603 && gpe_sts_port(kd, 0x20) == 0x700 && gpe_en_port(kd, 0x20) == 0x702 &&
                gpe_sts_port(kd, 0x29) == 0x701 && gpe_sts_port(kd, 200) == 0;
    set_blocks(s, saved[0], saved[1], saved[2], saved[3], saved[4]);
    verdict("acpiev: selbst reg", regs);
}

void wait_loop(Kd kd, u64 ms) {
    kv("acpiev: warte ms=", ms);
    serial::nl();
    if (on(kd, mode::evfake)) {
        // Under evfake, four scripted steps each write the mailbox and fire GPEs under the
        // evaluation flag; the first step runs every collected method.
        static constexpr Step steps[] = {
            {"acpiev: --- 1 deckel auf, 77 %", 1, 77, 1, 0, {0, 0}},
            {"acpiev: --- 2 deckel ZU", 0, 77, 1, 0, {GPE_LID, 0}},
            {"acpiev: --- 3 deckel auf, 40 %", 1, 40, 1, 0, {GPE_LID, GPE_BAT}},
            {"acpiev: --- 4 am netz, laedt", 1, 41, 2, 1, {GPE_AC, 0}},
        };
        for (const Step& step : steps) {
            line(step.title);
            fake_set(kd, step.lid, step.pct, step.state, step.ac);
            {
                EvalGuard e(kd);
                if (step.gpes[0] == 0) fake_all(kd);
                for (u64 gpe : step.gpes)
                    if (gpe != 0) ev_fake(kd, gpe);
            }
            report(kd);
        }
    }
    // Then pumps for ms milliseconds, reporting whenever the change mask differs from the last one
    // seen. changed() does not clear it, so the mask only grows unless another caller takes it.
    u64 start = time_::mono_ns(kd) / 1000000, last = 0;
    for (;;) {
        u64 now = time_::mono_ns(kd) / 1000000;
        if (wrap_sub(now, start) >= ms) break;
        pump(kd);
        u64 mask = changed(kd);
        if (mask != last) {
            report(kd);
            last = mask;
        }
        // Halts until the next interrupt when interrupts are on, else only spins briefly.
        if (arch::irq_are_on()) arch::idle();
        else arch::pause();
    }
    kv("acpiev: warte ms=", 0);
    serial::nl();
    report(kd);
}

}  // namespace acpiev
