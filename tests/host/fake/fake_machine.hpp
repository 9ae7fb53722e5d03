// The host tests' machine: ports, a 16550 model on COM1 and COM2, MSRs,
// control registers and an interrupt flag, all plain memory a test can set
// up and inspect. Device memory is ordinary host memory.
#pragma once
#include <array>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kernel/lib/types.hpp"

namespace fake {

struct PortWrite {
    u16 port;
    u32 value;
    int width;
};

struct Uart {
    u16 base = 0x3F8;
    bool present = true;    // scratch register keeps what is written
    bool tx_ready = true;   // line status bit 5
    std::string sent;       // bytes written to the transmit register
    std::deque<u8> rx;      // bytes waiting to be received
    bool overrun = false;
    u8 regs[8] = {};        // last value written per register (divisor latch aside)
    u8 dll = 0, dlm = 0;
    u64 lsr_reads = 0;
};

// The CMOS real-time clock behind ports 0x70 (index) and 0x71 (data).
struct Cmos {
    bool present = false;   // off: the ports behave like any other port
    u8 index = 0;
    u8 regs[128] = {};
    u64 uip_reads = 0;      // reads of status A that still show an update in progress
    u64 status_a_reads = 0;
    u64 data_reads = 0;     // reads of any other register
    std::function<void(Cmos&)> after_read;  // runs after each data read (a clock that moves)
};

// The Bochs/QEMU DISPI registers behind ports 0x1CE (index) and 0x1CF (data).
// A register keeps what is written unless a test made it refuse values.
struct Dispi {
    bool present = false;
    u16 index = 0;
    u16 regs[16] = {};
    u16 max_xres = 2560, max_yres = 1600;  // larger sizes are not kept
    u16 max_virt_h = 0xFFFF;               // the virtual height stops here
};

inline Uart com2_default() {
    Uart u;
    u.base = 0x2F8;
    return u;
}

struct Machine {
    Uart com1{};
    Uart com2 = com2_default();
    std::vector<PortWrite> writes;         // every port write outside the UARTs
    std::map<u16, u32> in_values;          // what a port read returns (default all ones)
    // A device model behind ports (registers with side effects): it answers
    // a port by returning true; its writes are not recorded in writes.
    std::function<bool(u16 port, int width, u32* value)> port_in;
    std::function<bool(u16 port, u32 value, int width)> port_out;
    std::map<u32, u64> msrs;
    u64 cr0 = 0x80000011, cr2 = 0, cr3 = 0x1000, cr4 = 0x20;
    u64 direct = 0;  // the direct map's base: 0, fake physical addresses are host addresses
    bool irq = false;
    u64 kdata = 0;
    u64 cycles = 0;
    u64 cycle_step = 1000;  // the TSC advances this much per read
    u64 callee[6] = {};     // what callee_saved reports
    u64 halts = 0;
    u64 monitored = 0;     // the last MONITOR address
    std::vector<u32> mwaits;  // the hint of every MWAIT
    u64 idt_descriptor = 0;
    u64 gdt_descriptor = 0;
    u16 task_register = 0;
    Cmos cmos{};
    Dispi dispi{};
    // A device model behind memory-mapped registers: when set, every device
    // memory access asks it first; true means it took the access (a read
    // stores its value), false leaves the access to plain memory.
    std::function<bool(u64 addr, int width, u64* value)> dev_read;
    std::function<bool(u64 addr, int width, u64 value)> dev_write;
    // Processor random sources: each successful attempt returns the next value.
    bool rdrand_ok = true, rdseed_ok = true;
    u64 rdrand_next = 0x0123456789ABCDEFull, rdseed_next = 0x0FEDCBA987654321ull;
    u64 rdrand_calls = 0, rdseed_calls = 0;
    // CPUID leaves pinned by a test, keyed (leaf << 32) | subleaf; the rest come from the host.
    std::map<u64, std::array<u32, 4>> cpuid_values;
    // When set, a leaf that is not pinned reads as all zeros (a made-up processor).
    bool cpuid_pinned_only = false;
    // x87/SSE state: XMM0-XMM15 as 32 lanes (low lane of XMMi at 2i), the
    // x87 control word, MXCSR and XCR0. The save instructions write the
    // standard layout: FCW at 0, MXCSR at 24, XMMi at 160 + 16i, XSTATE_BV at 512.
    u64 xmm[32] = {};
    u16 fcw = 0x037F;
    u32 mxcsr = 0x1F80;
    u64 xcr0 = 1;
    struct FpuOp {
        char op;   // 'F' fxsave, 'f' fxrstor, 'X' xsave, 'O' xsaveopt, 'x' xrstor, 'c' clts
        u64 area;
        u64 mask;
    };
    std::vector<FpuOp> fpu_ops;
    // What a real processor would have refused: an x87/SSE instruction while
    // CR0.TS is set (#NM), FXSAVE without CR4.OSFXSR or XSAVE/XSETBV without
    // CR4.OSXSAVE (#UD).
    u64 nm_faults = 0, ud_faults = 0;
    // RFLAGS.AC and the window instructions that changed it.
    bool ac = false;
    u64 stacs = 0, clacs = 0;
    u64 stac_while_open = 0;  // a STAC with AC already set: a nested window
    // The self-test probes act like the processor: a read with CR4.SMAP on and
    // AC clear, or any call with CR4.SMEP on, raises a page fault through the
    // trap dispatcher, which must move rip to the probe's failure exit.
    u64 probe_reads = 0, probe_calls = 0, probe_faults = 0;
    // User copies through the current tables (host addresses here): the
    // next copy with a byte at this address faults part-way, as an unmap
    // racing the copy would make it; 0 for none.
    u64 copy_fault_at = 0;
    u64 user_copies = 0;
    // CR4 bits a write cannot set (a processor that does not keep them).
    u64 cr4_refused = 0;
    // Runs at every pause and halt of the code under test: the time in which
    // fake devices make progress.
    std::function<void()> on_pause;
    std::function<void()> on_irq_on;  // runs once: an interrupt arriving as interrupts come on
    std::function<void()> on_irq_restore;  // runs once: the next restore that turns interrupts back on
    std::function<void()> after_load;  // runs once, right after the next atomic load
    // Two host threads act as two CPUs: a 32-bit read of this address (the
    // local APIC's id register) gives the calling thread's apic_id_here << 24.
    u64 lapic_id_reg = 0;
    // Words written by fill_words and copy_words while interrupts are off:
    // the current run (ended when interrupts come on) and the longest run.
    u64 off_words = 0, off_words_max = 0;
    // Disk read commands sent while interrupts are off, counted the same way.
    u64 off_reads = 0, off_reads_max = 0;
    // Disk write and flush commands sent while interrupts are off, the same way.
    u64 off_writes = 0, off_writes_max = 0;
    // Spin-wait rounds taken (machine::pause), counted atomically.
    u64 pauses = 0;
};

inline thread_local u32 apic_id_here = 0;

Machine& m();
void reset();

}  // namespace fake
