// The serial console: with "console=ttyS0" or "console=ttyS1" bytes received
// on that UART are typed into the console terminal, by the receive interrupt
// and by polling from the terminal read path.
#pragma once
#include "kernel/lib/types.hpp"

namespace sercon {

constexpr u64 MODE_ON = 646, MODE_NOIRQ = 647, MODE_POLL = 648;
constexpr u64 DRAIN_MAX = 64;

void parse(Kd kd, u64 cmd);
void init(Kd kd);
void irq(Kd kd);
u64 poll(Kd kd);
u64 drain(Kd kd);
bool active(Kd kd);
u64 port_of(Kd kd);
u64 rx(Kd kd);
u64 irqs(Kd kd);
u64 drops(Kd kd);
u64 overruns(Kd kd);
void report(Kd kd);

// The first place in NUL-terminated hay where the n bytes of needle follow, or 0;
// whether the n bytes at p are word followed by NUL or a blank.
u64 find(u64 hay, const char* needle, u64 n);
bool find_at(u64 p, const char* word, u64 n);

}  // namespace sercon
