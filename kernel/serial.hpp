// The serial line: the kernel's primary output on a 16550 UART (COM1 unless
// the serial console chose COM2), polled and unbuffered, plus the one-byte
// port operations the legacy drivers share and the number printers.
#pragma once
#include "kernel/lib/types.hpp"

namespace serial {

u16 port();
void set_port(Kd kd, u64 port);
void init();
bool probe();
void put(u8 b);
void nl();
void puts(const char* s);
void text(const char* s, u64 len);
void text(u64 addr, u64 len);
// Text that comes from a user or a disk (paths, names, labels, interpreter
// strings, a program's log line) is shown by this one rule: printable ASCII
// and well-formed printable UTF-8 stay, a backslash doubles, every other
// byte (controls, C1 controls, separators, direction overrides, broken
// sequences) becomes an escape (\n, \r, \t, \xHH). Such text never ends a
// line nor steers a terminal, so the log holds only the kernel's own lines.
// escape writes the shown form of the first n bytes of s (it stops early at
// a NUL) to out, never more than cap bytes nor half an escape; the bytes
// written.
u64 escape(const char* s, u64 n, char* out, u64 cap);
// Prints the shown form of the first n bytes of s (up to a NUL).
void user_text(const char* s, u64 n = ~0ull);
void user_text(u64 addr, u64 n);
void dec(u64 v);
void pad_dec(u64 v, u64 width);
void hex(u64 v);
u64 hex_digits(u64 v);
void hex_width(u64 v, u64 w);
char digit(u64 v);

// The line for a multi-part line: 1 when taken (interrupts stay off until
// line_clear), 0 when this CPU holds it already or the wait gave up.
u64 line_at(u64 cpu);
void line_clear(u64 taken);
// The line held for as long as one of these lives: a line printed in parts
// stays whole, no other task writes into it.
class LineHold {
public:
    explicit LineHold(u64 cpu) : taken_(line_at(cpu)) {}
    ~LineHold() { line_clear(taken_); }
    LineHold(const LineHold&) = delete;
    LineHold& operator=(const LineHold&) = delete;

private:
    u64 taken_;
};
// True when the last byte sent ended a line: a line of its own started now
// cannot land inside a line another task has begun.
bool at_line_start();
u64 line_lost();

u64 off();
void set_off(u64 v);
u64 verworfen();
u64 lsr_roh();
u64 scr_roh();

bool ready();
bool rx_ready();
u64 rx_take();
bool overrun();
void drain_fifo();
void rx_on();
void rx_off();

void out8(u16 port, u8 v);
u8 in8(u16 port);
void io_wait();

// Back to the state of a fresh run (the host tests start each case here).
void state_reset();

}  // namespace serial
