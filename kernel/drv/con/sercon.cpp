/*
 * Reads the kernel command line to choose the serial console's port and modes, then moves bytes
 * received on that UART into the console terminal. parse must run first: it clears the port and
 * sets the mode bits that init, poll and report consult. The receive interrupt and polling both
 * end in drain. drain holds the terminal lock, takes at most DRAIN_MAX bytes per call, and keeps
 * receive, interrupt, drop and overrun counts in a per-kernel block of words.
 */
#include "kernel/drv/con/sercon.hpp"

#include "kernel/cmdline.hpp"
#include "kernel/drv/con/tty.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/time/rand.hpp"
#include "kernel/time/time.hpp"
#include "kernel/serial.hpp"

namespace sercon {

namespace {

// Byte offsets of the counters within the word block.
constexpr u64 RX = 0, IRQS = 8, DROPS = 16, OVERRUNS = 24;
constexpr u64 COM1 = 0x3F8, COM2 = 0x2F8;

u64 words(Kd kd) { return kd + layout::SERCON_WORDS; }
u64 count(Kd kd, u64 w) { return kstate::get(words(kd), w); }

}  // namespace

u64 find(u64 hay, const char* needle, u64 n) { return cmdline::find(hay, needle, n); }

bool find_at(u64 p, const char* word, u64 n) {
    for (u64 i = 0; i < n; ++i)
        if (kstate::get8(p + i) != static_cast<u8>(word[i])) return false;
    u64 after = kstate::get8(p + n);
    // Requiring NUL or a blank after the word keeps "ttyS1" from matching "ttyS10".
    return after == 0 || after == ' ';
}

void parse(Kd kd, u64 cmd) {
    // The port starts at 0, so without a console= option the serial console stays off.
    serial::set_port(kd, 0);
    if (cmd == 0) return;
    if (find(cmd, "noserirq", 8) != 0) kstate::mode_add(kd, MODE_NOIRQ);
    if (find(cmd, "serpoll", 7) != 0) kstate::mode_add(kd, MODE_POLL);
    u64 at = find(cmd, "console=", 8);
    if (at == 0) return;
    if (find_at(at + 8, "ttyS1", 5)) {
        serial::set_port(kd, COM2);
        serial::init();  // the log follows the console to COM2
        kstate::mode_add(kd, MODE_ON);
    } else if (find_at(at + 8, "ttyS0", 5)) {
        serial::set_port(kd, COM1);
        kstate::mode_add(kd, MODE_ON);
    }
}

void init(Kd kd) {
    // Skipped when the console is off or "noserirq" was given. Bytes that arrived before the
    // receive interrupt was enabled are drained at once.
    if (!active(kd) || kstate::mode_on(kd, MODE_NOIRQ)) return;
    serial::rx_on();
    drain(kd);
}

void irq(Kd kd) {
    kstate::add(words(kd), IRQS, 1);
    drain(kd);
}

u64 poll(Kd kd) { return active(kd) ? drain(kd) : 0; }

u64 drain(Kd kd) {
    // The interrupt handler and the read path on another CPU both drain:
    // only one may read the UART at a time, or both take the same byte.
    tty::Lock lock(kd);
    u64 n = 0;
    while (n < DRAIN_MAX) {
        u64 b = serial::rx_take();
        // A value above 0xFF means the receiver holds no byte.
        if (b > 0xFF) break;
        ++n;
        kstate::add(words(kd), RX, 1);
        rand_::stir(kd, time_::tsc());
        // Until tty::init sets G_UP, the console terminal cannot take input, so each byte is
        // counted as a drop instead.
        if (tty::global(kd, tty::G_UP) == 1)
            tty::push(kd, tty::console(), b);
        else
            kstate::add(words(kd), DROPS, 1);
    }
    if (serial::overrun()) kstate::add(words(kd), OVERRUNS, 1);
    return n;
}

bool active(Kd kd) { return kstate::mode_on(kd, MODE_ON); }
u64 port_of(Kd kd) { return serial::port(); }
u64 rx(Kd kd) { return count(kd, RX); }
u64 irqs(Kd kd) { return count(kd, IRQS); }
u64 drops(Kd kd) { return count(kd, DROPS); }
u64 overruns(Kd kd) { return count(kd, OVERRUNS); }

void report(Kd kd) {
    if (!active(kd)) {
        serial::puts("sercon: off");
        serial::nl();
        return;
    }
    serial::puts("sercon: port=");
    serial::hex_width(port_of(kd), 3);
    serial::puts("  rx=");
    serial::dec(rx(kd));
    serial::puts("  irqs=");
    serial::dec(irqs(kd));
    serial::puts("  drops=");
    serial::dec(drops(kd));
    serial::puts("  overruns=");
    serial::dec(overruns(kd));
    serial::nl();
}

}  // namespace sercon
