// The legacy PC devices every VM sees: a 16550 UART on COM1, the 8259 pair,
// channels 0 and 2 of the 8254 with the port-0x61 gate, and the CMOS clock.
// Each VM slot has one record of 64 words at base + 512 * vm in the state
// block; time in the models moves only with the guest's own port reads.
#pragma once
#include "kernel/lib/types.hpp"

namespace vdev {

constexpr u64 VMS = 8;
constexpr u64 WORDS = 64;
constexpr u64 RECORD_BYTES = WORDS * 8;

// guest_device_state, word indices in their fixed order.
enum Field : u64 {
    UART_RBR = 0,
    UART_IER,
    UART_FCR,
    UART_LCR,
    UART_MCR,
    UART_DLL,
    UART_DLM,
    UART_SCR,
    UART_DATA_READY,
    UART_OUT_BYTES,
    PIC1_IMR,
    PIC1_IRR,
    PIC1_ISR,
    PIC1_BASE,
    PIC1_STEP,
    PIC2_IMR,
    PIC2_BASE,
    PIC2_STEP,
    PIC1_READ_ISR,
    PIC1_ICW4,
    PIT0_COUNT,
    PIT0_MODE,
    PIT0_LOW,
    PIT0_FLIP,
    PIT0_WRITES,
    PORT61,
    READS,
    WRITES,
    UNKNOWN,
    RTC_INDEX,
    RTC_B,
    RTC_READS,
    PIT2_COUNT,
    PIT2_LOW,
    PIT2_FLIP,
    PIT2_GATE,
    PIT2_OUT,
    PORT61_READS,
    // Spare words used by the model itself: 1 while the VM's last printed
    // byte left a line open on the host log; the bytes of a UTF-8 sequence
    // begun but not yet whole (the count in the low byte, the bytes above).
    UART_LINE_OPEN,
    UART_UTF8,
};
static_assert(UART_UTF8 < WORDS);

// Field access; a VM number of 8 or more reads 0 and is not written.
u64 at(Kd kd, u64 base, u64 vm, u64 field);
u64 g(Kd kd, u64 base, u64 vm, u64 field);
void s(Kd kd, u64 base, u64 vm, u64 field, u64 v);
void bump(Kd kd, u64 base, u64 vm, u64 field);

bool claims(u64 port);
void reset(Kd kd, u64 base, u64 vm);
// One guest OUT (low 8 bits of value) and IN. prefix, when not null, is
// printed before every line the VM's UART sends to the host log.
void io_write(Kd kd, u64 base, u64 vm, u64 port, u64 value, const char* prefix);
u64 io_read(Kd kd, u64 base, u64 vm, u64 port);

// UART.
bool dlab(Kd kd, u64 base, u64 vm);
u64 uart_lsr(Kd kd, u64 base, u64 vm);
void uart_tx(Kd kd, u64 base, u64 vm, u64 byte, const char* prefix);
u64 uart_out_count(Kd kd, u64 base, u64 vm);

// PIC pair.
void pic_write(Kd kd, u64 base, u64 vm, u64 port, u64 value);
u64 pic_read(Kd kd, u64 base, u64 vm, u64 port);
u64 pic_imr(Kd kd, u64 base, u64 vm, bool slave);
u64 pic_base(Kd kd, u64 base, u64 vm, bool slave);
bool pic_ready(Kd kd, u64 base, u64 vm);
void pic_raise(Kd kd, u64 base, u64 vm, u64 irq);
u64 pic_pending(Kd kd, u64 base, u64 vm);
void pic_ack(Kd kd, u64 base, u64 vm, u64 irq);

// PIT (and port 0x61 through io_write/io_read).
void pit_write(Kd kd, u64 base, u64 vm, u64 port, u64 value);
u64 pit_read(Kd kd, u64 base, u64 vm, u64 port);
u64 pit_tick2(Kd kd, u64 base, u64 vm);
u64 pit_count(Kd kd, u64 base, u64 vm);
u64 pit_mode(Kd kd, u64 base, u64 vm);
u64 pit_writes(Kd kd, u64 base, u64 vm);

// CMOS clock.
void rtc_write(Kd kd, u64 base, u64 vm, u64 port, u64 value);
u64 rtc_read(Kd kd, u64 base, u64 vm);
u64 rtc_form(Kd kd, u64 base, u64 vm, u64 number);
u64 rtc_index(Kd kd, u64 base, u64 vm);
u64 rtc_reads(Kd kd, u64 base, u64 vm);

// Counters.
u64 p61_reads(Kd kd, u64 base, u64 vm);
u64 reads(Kd kd, u64 base, u64 vm);
u64 writes(Kd kd, u64 base, u64 vm);
u64 unknown(Kd kd, u64 base, u64 vm);

}  // namespace vdev
