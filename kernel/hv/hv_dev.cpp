/*
 * Emulates the legacy port devices of each VM. io_write and io_read route a port to the UART, PIC,
 * PIT, port 0x61 or CMOS handler. Each handler keeps its registers as words of the VM's record
 * through g, s and bump, at kd + base + vm*512 + field*8. A VM or field out of range reads 0 and
 * writes nothing. UART output goes to the host serial log behind a prefix, with a partial UTF-8
 * sequence held in a spare word; loopback mode diverts bytes to the receive register instead. The
 * models advance only on guest reads: PIT channel 0 steps per read of port 0x40, channel 2 steps
 * per tick, and the clock steps by read count.
 */
#include "kernel/hv/hv_dev.hpp"

#include "kernel/lib/kstate.hpp"
#include "kernel/serial.hpp"

namespace vdev {

namespace {

// The UART covers ports 0x3F8–0x3FF, and the register index is port - COM1.
constexpr u64 COM1 = 0x3F8;

bool is_uart(u64 port) { return port >= COM1 && port <= COM1 + 7; }
bool is_pic(u64 port) { return port == 0x20 || port == 0x21 || port == 0xA0 || port == 0xA1; }
bool is_pit(u64 port) { return port >= 0x40 && port <= 0x43; }
bool is_rtc(u64 port) { return port == 0x70 || port == 0x71; }

// When LCR bit 7 (DLAB) is set, registers 0 and 1 become the divisor latch. Otherwise a write to
// register 0 transmits the byte.
void uart_write(Kd kd, u64 base, u64 vm, u64 reg, u64 v, const char* prefix) {
    bool d = dlab(kd, base, vm);
    switch (reg) {
        case 0:
            if (d) s(kd, base, vm, UART_DLL, v);
            else uart_tx(kd, base, vm, v, prefix);
            break;
        case 1: s(kd, base, vm, d ? UART_DLM : UART_IER, v); break;
        // The FCR is only stored. Reading register 2 reports the FIFO bits from FCR bit 0.
        case 2: s(kd, base, vm, UART_FCR, v); break;
        case 3: s(kd, base, vm, UART_LCR, v); break;
        case 4: s(kd, base, vm, UART_MCR, v); break;
        case 7: s(kd, base, vm, UART_SCR, v); break;
        default: break;  // line and modem status are read-only
    }
}

// With loopback (MCR bit 4) off, the result is the constant 0xB0. In loopback, MCR bits 0–3 map to
// MSR bits 0x20, 0x10, 0x40 and 0x80. For example, MCR 0x13 gives 0x30.
u64 uart_msr(Kd kd, u64 base, u64 vm) {
    u64 mcr = g(kd, base, vm, UART_MCR);
    if (!(mcr & 0x10)) return 0xB0;
    u64 r = 0;
    if (mcr & 0x01) r |= 0x20;
    if (mcr & 0x02) r |= 0x10;
    if (mcr & 0x04) r |= 0x40;
    if (mcr & 0x08) r |= 0x80;
    return r;
}

// Reading the receive register clears data-ready, so a loopback byte is seen once.
u64 uart_read(Kd kd, u64 base, u64 vm, u64 reg) {
    bool d = dlab(kd, base, vm);
    switch (reg) {
        case 0:
            if (d) return g(kd, base, vm, UART_DLL);
            s(kd, base, vm, UART_DATA_READY, 0);
            return g(kd, base, vm, UART_RBR);
        case 1: return g(kd, base, vm, d ? UART_DLM : UART_IER);
        // Bit 0 is always set. The top two bits follow FCR bit 0.
        case 2: return (g(kd, base, vm, UART_FCR) & 1) ? 0xC1 : 0x01;
        case 3: return g(kd, base, vm, UART_LCR);
        case 4: return g(kd, base, vm, UART_MCR);
        case 5: return uart_lsr(kd, base, vm);
        case 6: return uart_msr(kd, base, vm);
        // This covers register 7, the scratch register, and any index not matched above.
        default: return g(kd, base, vm, UART_SCR);
    }
}

// Bit 0 is the channel 2 gate. A 0-to-1 edge clears channel 2's output, but the count is not
// reloaded.
void p61_write(Kd kd, u64 base, u64 vm, u64 v) {
    u64 before = g(kd, base, vm, PIT2_GATE) & 1;
    s(kd, base, vm, PORT61, v);
    s(kd, base, vm, PIT2_GATE, v & 1);
    if (!before && (v & 1)) s(kd, base, vm, PIT2_OUT, 0);
}

// Each read flips bit 4 of the stored value, counts the read and ticks channel 2 once. The value
// returned is the one from before the flip. For example, stored 0x01 returns 0x01 and leaves 0x11
// stored.
u64 p61_read(Kd kd, u64 base, u64 vm) {
    u64 v = g(kd, base, vm, PORT61);
    s(kd, base, vm, PORT61, v ^ 0x10);
    bump(kd, base, vm, PORT61_READS);
    pit_tick2(kd, base, vm);
    // Stored bit 5 is replaced by channel 2's output.
    return (v & ~u64{0x20}) | (g(kd, base, vm, PIT2_OUT) ? 0x20 : 0);
}

// Low or high byte of c by the channel's byte pointer, which then flips.
u64 pit_byte(Kd kd, u64 base, u64 vm, u64 flip_field, u64 c) {
    // A byte pointer of 0 means the low byte comes next.
    if (g(kd, base, vm, flip_field) == 0) {
        s(kd, base, vm, flip_field, 1);
        return c & 0xFF;
    }
    s(kd, base, vm, flip_field, 0);
    return (c >> 8) & 0xFF;
}

}  // namespace

// There is no bounds check here; g, s and bump do the checking before they call it.
u64 at(Kd kd, u64 base, u64 vm, u64 field) { return kd + base + vm * RECORD_BYTES + field * 8; }

u64 g(Kd kd, u64 base, u64 vm, u64 field) {
    if (vm >= VMS || field >= WORDS) return 0;
    return kstate::get(at(kd, base, vm, field), 0);
}

void s(Kd kd, u64 base, u64 vm, u64 field, u64 v) {
    if (vm >= VMS || field >= WORDS) return;
    kstate::set(at(kd, base, vm, field), 0, v);
}

// Read-modify-write, wrapping at 2^64.
void bump(Kd kd, u64 base, u64 vm, u64 field) {
    if (vm >= VMS || field >= WORDS) return;
    u64 a = at(kd, base, vm, field);
    kstate::set(a, 0, kstate::get(a, 0) + 1);
}

// This is the same port set that io_write and io_read route.
bool claims(u64 port) { return is_uart(port) || is_pic(port) || is_pit(port) || port == 0x61 || is_rtc(port); }

// Every word is zeroed, then the power-on values are set: divisor 1, LCR 3, both PIC masks fully
// set, and RTC register B 2. Because bit 2 of B is clear, rtc_form returns BCD.
void reset(Kd kd, u64 base, u64 vm) {
    if (vm >= VMS) return;
    for (u64 f = 0; f < WORDS; ++f) s(kd, base, vm, f, 0);
    s(kd, base, vm, UART_DLL, 1);
    s(kd, base, vm, UART_LCR, 3);
    s(kd, base, vm, PIC1_IMR, 0xFF);
    s(kd, base, vm, PIC2_IMR, 0xFF);
    s(kd, base, vm, RTC_B, 2);
}

// Only the low byte of the value is used. WRITES counts every OUT of a valid VM, and unrouted
// ports also bump UNKNOWN.
void io_write(Kd kd, u64 base, u64 vm, u64 port, u64 value, const char* prefix) {
    if (vm >= VMS) return;
    bump(kd, base, vm, WRITES);
    u64 v = value & 0xFF;
    if (is_uart(port)) uart_write(kd, base, vm, port - COM1, v, prefix);
    else if (is_pic(port)) pic_write(kd, base, vm, port, v);
    else if (is_pit(port)) pit_write(kd, base, vm, port, v);
    else if (port == 0x61) p61_write(kd, base, vm, v);
    else if (is_rtc(port)) rtc_write(kd, base, vm, port, v);
    else bump(kd, base, vm, UNKNOWN);
}

u64 io_read(Kd kd, u64 base, u64 vm, u64 port) {
    if (vm >= VMS) return 0xFF;
    bump(kd, base, vm, READS);
    if (is_uart(port)) return uart_read(kd, base, vm, port - COM1);
    if (is_pic(port)) return pic_read(kd, base, vm, port);
    if (is_pit(port)) return pit_read(kd, base, vm, port);
    if (port == 0x61) return p61_read(kd, base, vm);
    // The CMOS index register reads back as 0xFF, not as the stored index.
    if (port == 0x70) return 0xFF;
    if (port == 0x71) return rtc_read(kd, base, vm);
    bump(kd, base, vm, UNKNOWN);
    return 0xFF;
}

bool dlab(Kd kd, u64 base, u64 vm) { return (g(kd, base, vm, UART_LCR) & 0x80) != 0; }

// Bits 5 and 6 (transmitter empty) are always set, so a guest polling before each send never
// waits. Bit 0 shows a loopback byte waiting.
u64 uart_lsr(Kd kd, u64 base, u64 vm) { return 0x60 | (g(kd, base, vm, UART_DATA_READY) ? 1 : 0); }

namespace {

constexpr u64 UTF8_MAX = 4;

// The length a UTF-8 lead byte announces; 0 for any other byte.
u64 utf8_len(u64 b) { return b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xC2 && b <= 0xDF ? 2 : 0; }

// The prefix goes out when this VM has no open line. It also goes out when the host cursor is at a
// line start, meaning another writer ended the line. A null prefix prints nothing.
void line_prefix(Kd kd, u64 base, u64 vm, const char* prefix) {
    if (prefix && (g(kd, base, vm, UART_LINE_OPEN) == 0 || serial::at_line_start())) serial::puts(prefix);
}

// The held bytes of a sequence go out by the rule for a user's text: a
// whole printable character as it is, anything else as escapes.
void utf8_flush(Kd kd, u64 base, u64 vm, const char* prefix) {
    // Layout of the held word: the count is in the low byte, and byte k of the sequence sits at
    // bits 8(k+1).
    u64 held = g(kd, base, vm, UART_UTF8);
    u64 n = held & 0xFF;
    if (n == 0) return;
    char c[UTF8_MAX];
    for (u64 i = 0; i < n && i < UTF8_MAX; ++i) c[i] = static_cast<char>((held >> (8 * (i + 1))) & 0xFF);
    // The state is cleared before printing. The line is left marked open, since a multi-byte
    // sequence never ends a line.
    s(kd, base, vm, UART_UTF8, 0);
    line_prefix(kd, base, vm, prefix);
    serial::user_text(c, n < UTF8_MAX ? n : UTF8_MAX);
    s(kd, base, vm, UART_LINE_OPEN, 1);
}

// A byte of 0x80 or more: held until its sequence is whole or broken.
void utf8_take(Kd kd, u64 base, u64 vm, u64 b, const char* prefix) {
    u64 held = g(kd, base, vm, UART_UTF8);
    u64 n = held & 0xFF;
    // A byte that is not a continuation (10xxxxxx) breaks the pending sequence. The held bytes are
    // flushed as they are and the new byte starts over.
    if (n != 0 && (b & 0xC0) != 0x80) {
        utf8_flush(kd, base, vm, prefix);
        n = 0;
        held = 0;
    }
    if (n == 0) {
        // A stray continuation byte, or a byte such as 0xC0, 0xC1 or 0xF5 or above that starts no
        // sequence, is printed alone through user_text.
        if (utf8_len(b) == 0) {
            char c = static_cast<char>(b);
            line_prefix(kd, base, vm, prefix);
            serial::user_text(&c, 1);
            s(kd, base, vm, UART_LINE_OPEN, 1);
            return;
        }
        s(kd, base, vm, UART_UTF8, b << 8 | 1);
        return;
    }
    // Trace with E2 82 AC. E2 alone gives 0xE201. Adding 82 gives 0x82E202. Adding AC gives
    // 0xAC82E203, and since 3 ≥ utf8_len(0xE2) = 3, the sequence is flushed.
    held = (held & ~0xFFull) | b << (8 * (n + 1)) | (n + 1);
    s(kd, base, vm, UART_UTF8, held);
    u64 lead = (held >> 8) & 0xFF;
    if (n + 1 >= utf8_len(lead)) utf8_flush(kd, base, vm, prefix);
}

}  // namespace

// Guest text reaches the host log one line at a time behind the prefix, with
// control bytes dropped and other bytes past ASCII shown by the rule for a
// user's text, so no guest can make a line look like the host's: a guest
// line that another writer's line interrupted is prefixed again.
void uart_tx(Kd kd, u64 base, u64 vm, u64 byte, const char* prefix) {
    if (vm >= VMS) return;
    u64 b = byte & 0xFF;
    // In loopback mode (MCR bit 4), the byte overwrites the one-byte receive register and is
    // neither logged nor counted.
    if (g(kd, base, vm, UART_MCR) & 0x10) {
        s(kd, base, vm, UART_RBR, b);
        s(kd, base, vm, UART_DATA_READY, 1);
        return;
    }
    bump(kd, base, vm, UART_OUT_BYTES);
    if (b >= 0x80) {
        utf8_take(kd, base, vm, b, prefix);
        return;
    }
    // An ASCII byte first flushes any unfinished sequence, so the truncated bytes print before it.
    utf8_flush(kd, base, vm, prefix);
    // Control bytes other than newline, and DEL, are dropped. They are still counted in
    // UART_OUT_BYTES and leave the open-line state unchanged.
    if (b != 0x0A && (b < 0x20 || b == 0x7F)) return;
    line_prefix(kd, base, vm, prefix);
    serial::put(static_cast<u8>(b));
    // A newline closes the line, so the next printed byte gets the prefix again.
    s(kd, base, vm, UART_LINE_OPEN, b == 0x0A ? 0 : 1);
}

u64 uart_out_count(Kd kd, u64 base, u64 vm) { return g(kd, base, vm, UART_OUT_BYTES); }

// A command byte with bit 4 set (ICW1) starts initialisation and clears that PIC's mask. On the
// master it also clears IRR, ISR and the read select. A byte with bit 3 set (OCW3) chooses ISR or
// IRR reads by bit 0. Bytes 0x20–0x27 clear the master's whole ISR. The slave tracks only its
// mask, base and step.
void pic_write(Kd kd, u64 base, u64 vm, u64 port, u64 value) {
    if (vm >= VMS) return;
    u64 v = value & 0xFF;
    bool slave = port == 0xA0 || port == 0xA1;
    u64 step_f = slave ? PIC2_STEP : PIC1_STEP;
    if (port == 0x20 || port == 0xA0) {
        if (v & 0x10) {
            s(kd, base, vm, step_f, 1);
            s(kd, base, vm, slave ? PIC2_IMR : PIC1_IMR, 0);
            if (!slave) {
                s(kd, base, vm, PIC1_IRR, 0);
                s(kd, base, vm, PIC1_ISR, 0);
                s(kd, base, vm, PIC1_READ_ISR, 0);
            }
        } else if (v & 0x08) {
            if (!slave) s(kd, base, vm, PIC1_READ_ISR, v & 1);
        } else if ((v & 0xF8) == 0x20) {
            if (!slave) s(kd, base, vm, PIC1_ISR, 0);
        }
        return;
    }
    if (port != 0x21 && port != 0xA1) return;
    // Step 1 takes the vector base with its low 3 bits dropped. Step 2 is ignored. Step 3 stores
    // ICW4 on the master. ICW4 is always expected, whatever ICW1 said. At step 0, data writes set
    // the mask.
    switch (g(kd, base, vm, step_f)) {
        case 1:
            s(kd, base, vm, slave ? PIC2_BASE : PIC1_BASE, v & 0xF8);
            s(kd, base, vm, step_f, 2);
            break;
        case 2: s(kd, base, vm, step_f, 3); break;
        case 3:
            if (!slave) s(kd, base, vm, PIC1_ICW4, v);
            s(kd, base, vm, step_f, 0);
            break;
        default: s(kd, base, vm, slave ? PIC2_IMR : PIC1_IMR, v); break;
    }
}

u64 pic_read(Kd kd, u64 base, u64 vm, u64 port) {
    switch (port) {
        case 0x21: return g(kd, base, vm, PIC1_IMR);
        case 0xA1: return g(kd, base, vm, PIC2_IMR);
        // Reads of the slave's command port fall to the default and return 0.
        case 0x20: return g(kd, base, vm, g(kd, base, vm, PIC1_READ_ISR) == 1 ? PIC1_ISR : PIC1_IRR);
        default: return 0;
    }
}

u64 pic_imr(Kd kd, u64 base, u64 vm, bool slave) { return g(kd, base, vm, slave ? PIC2_IMR : PIC1_IMR); }
u64 pic_base(Kd kd, u64 base, u64 vm, bool slave) { return g(kd, base, vm, slave ? PIC2_BASE : PIC1_BASE); }

// Initialisation counts as finished only with a nonzero base and a nonzero ICW4 recorded.
bool pic_ready(Kd kd, u64 base, u64 vm) {
    return vm < VMS && g(kd, base, vm, PIC1_STEP) == 0 && g(kd, base, vm, PIC1_BASE) != 0 &&
           g(kd, base, vm, PIC1_ICW4) != 0;
}

// Only the master's IRQs 0–7 are modelled, and higher numbers are ignored.
void pic_raise(Kd kd, u64 base, u64 vm, u64 irq) {
    if (irq > 7) return;
    s(kd, base, vm, PIC1_IRR, g(kd, base, vm, PIC1_IRR) | (u64{1} << irq));
}

// The lowest unmasked request wins. For example, base 0x20, IRR 0x05 and IMR 0x01 give p=0x04 and
// vector 0x22. The result is 0 when nothing is pending.
u64 pic_pending(Kd kd, u64 base, u64 vm) {
    u64 p = g(kd, base, vm, PIC1_IRR) & ~g(kd, base, vm, PIC1_IMR) & 0xFF;
    if (p == 0) return 0;
    return g(kd, base, vm, PIC1_BASE) + static_cast<u64>(__builtin_ctzll(p));
}

// This moves the IRQ from request to in-service. ISR bits are cleared only by an EOI or
// initialisation.
void pic_ack(Kd kd, u64 base, u64 vm, u64 irq) {
    if (irq > 7) return;
    u64 bit = u64{1} << irq;
    s(kd, base, vm, PIC1_IRR, g(kd, base, vm, PIC1_IRR) & ~bit);
    s(kd, base, vm, PIC1_ISR, g(kd, base, vm, PIC1_ISR) | bit);
}

// At port 0x43, bits 7–6 pick the channel. Channel 0 stores mode bits 3–1 and resets its byte
// pointer. Channel 2 resets its pointer and output. Channels 1 and 3 are ignored. Access-mode bits
// are not honoured, so counts always take low then high.
void pit_write(Kd kd, u64 base, u64 vm, u64 port, u64 value) {
    if (vm >= VMS) return;
    u64 v = value & 0xFF;
    if (port == 0x43) {
        u64 ch = v >> 6;
        if (ch == 0) {
            s(kd, base, vm, PIT0_MODE, (v >> 1) & 7);
            s(kd, base, vm, PIT0_FLIP, 0);
        } else if (ch == 2) {
            s(kd, base, vm, PIT2_FLIP, 0);
            s(kd, base, vm, PIT2_OUT, 0);
        }
        return;
    }
    if (port == 0x40) {
        bump(kd, base, vm, PIT0_WRITES);
        // For example, writing 0x9C then 0x2E loads a count of 0x2E9C.
        if (g(kd, base, vm, PIT0_FLIP) == 0) {
            s(kd, base, vm, PIT0_LOW, v);
            s(kd, base, vm, PIT0_FLIP, 1);
        } else {
            s(kd, base, vm, PIT0_COUNT, g(kd, base, vm, PIT0_LOW) | (v << 8));
            s(kd, base, vm, PIT0_FLIP, 0);
        }
    } else if (port == 0x42) {
        if (g(kd, base, vm, PIT2_FLIP) == 0) {
            s(kd, base, vm, PIT2_LOW, v);
            s(kd, base, vm, PIT2_FLIP, 1);
        } else {
            s(kd, base, vm, PIT2_COUNT, g(kd, base, vm, PIT2_LOW) | (v << 8));
            s(kd, base, vm, PIT2_FLIP, 0);
            s(kd, base, vm, PIT2_OUT, 0);
        }
    }
}

u64 pit_read(Kd kd, u64 base, u64 vm, u64 port) {
    // Each read counts down by 1, stopping at 0, and returns a byte of the pre-decrement count.
    // Low and high bytes therefore come from successive counts. For example, 0x100 reads as 0x00,
    // then as the high byte of 0xFF, which is also 0x00.
    if (port == 0x40) {
        u64 c = g(kd, base, vm, PIT0_COUNT);
        if (c > 0) s(kd, base, vm, PIT0_COUNT, c - 1);
        return pit_byte(kd, base, vm, PIT0_FLIP, c);
    }
    if (port == 0x42) return pit_byte(kd, base, vm, PIT2_FLIP, pit_tick2(kd, base, vm));
    return 0;
}

// With the gate closed the count holds. Otherwise each tick subtracts 256, stopping at 0, and
// reaching 0 sets the output. For example, 600 becomes 344, then 88, then 0 with the output set.
// After that it stays at 0.
u64 pit_tick2(Kd kd, u64 base, u64 vm) {
    u64 c = g(kd, base, vm, PIT2_COUNT);
    if ((g(kd, base, vm, PIT2_GATE) & 1) == 0) return c;
    c = c > 256 ? c - 256 : 0;
    s(kd, base, vm, PIT2_COUNT, c);
    if (c == 0) s(kd, base, vm, PIT2_OUT, 1);
    return c;
}

u64 pit_count(Kd kd, u64 base, u64 vm) { return g(kd, base, vm, PIT0_COUNT); }
u64 pit_mode(Kd kd, u64 base, u64 vm) { return g(kd, base, vm, PIT0_MODE); }
u64 pit_writes(Kd kd, u64 base, u64 vm) { return g(kd, base, vm, PIT0_WRITES); }

void rtc_write(Kd kd, u64 base, u64 vm, u64 port, u64 value) {
    if (vm >= VMS) return;
    u64 v = value & 0xFF;
    // Bit 7 of the index byte is masked off. Only register B accepts data writes.
    if (port == 0x70) s(kd, base, vm, RTC_INDEX, v & 0x7F);
    else if (port == 0x71 && g(kd, base, vm, RTC_INDEX) == 0x0B) s(kd, base, vm, RTC_B, v);
}

// A clock that starts at 00:00:00 on Thursday 1 January 2026 and moves one
// second per 64 reads.
u64 rtc_read(Kd kd, u64 base, u64 vm) {
    if (vm >= VMS) return 0xFF;
    // The counter is bumped first, so the first read sees n=1. Seconds are n/64 and minutes
    // n/3840, each mod 60, while the hours stay 0. For example, n=3900 gives 1 minute and 0
    // seconds.
    bump(kd, base, vm, RTC_READS);
    u64 n = g(kd, base, vm, RTC_READS);
    switch (g(kd, base, vm, RTC_INDEX)) {
        case 0x00: return rtc_form(kd, base, vm, (n / 64) % 60);
        case 0x02: return rtc_form(kd, base, vm, (n / 3840) % 60);
        case 0x04: return rtc_form(kd, base, vm, 0);
        case 0x06: return rtc_form(kd, base, vm, 5);
        case 0x07: return rtc_form(kd, base, vm, 1);
        case 0x08: return rtc_form(kd, base, vm, 1);
        case 0x09: return rtc_form(kd, base, vm, 26);
        case 0x32: return rtc_form(kd, base, vm, 20);
        // Bit 7 of register A is set on one read in every 16 and clear otherwise.
        case 0x0A: return n % 16 == 0 ? 0xA6 : 0x26;
        case 0x0B: return g(kd, base, vm, RTC_B);
        case 0x0D: return 0x80;
        case 0x14: return 5;
        default: return 0;
    }
}

// Bit 2 of register B selects binary. Otherwise the number is returned in BCD, so 26 becomes 0x26.
// Only two digits are kept.
u64 rtc_form(Kd kd, u64 base, u64 vm, u64 number) {
    if (g(kd, base, vm, RTC_B) & 0x04) return number;
    return (((number / 10) % 10) << 4) | (number % 10);
}

u64 rtc_index(Kd kd, u64 base, u64 vm) { return g(kd, base, vm, RTC_INDEX); }
u64 rtc_reads(Kd kd, u64 base, u64 vm) { return g(kd, base, vm, RTC_READS); }
u64 p61_reads(Kd kd, u64 base, u64 vm) { return g(kd, base, vm, PORT61_READS); }
u64 reads(Kd kd, u64 base, u64 vm) { return g(kd, base, vm, READS); }
u64 writes(Kd kd, u64 base, u64 vm) { return g(kd, base, vm, WRITES); }
u64 unknown(Kd kd, u64 base, u64 vm) { return g(kd, base, vm, UNKNOWN); }

}  // namespace vdev
