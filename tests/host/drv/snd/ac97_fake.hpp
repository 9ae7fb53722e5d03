// A register model of an ICH AC'97 controller behind two I/O ranges: the
// mixer registers (NAM) and the bus-master registers (NABM) of PCM out. The
// engine does not move by itself: tests set CIV, PICB and the halted bit.
#pragma once
#include <map>

#include "kernel/bus/pci.hpp"
#include "tests/host/fake/arena.hpp"
#include "tests/host/fake/booted.hpp"
#include "tests/host/fake/kdata.hpp"
#include "tests/host/fake/pci_fake.hpp"

namespace fake {

struct Ac97 {
    static constexpr u16 NAM = 0x1000, NABM = 0x1400;
    std::map<u64, u64> nam;  // mixer registers by offset
    bool vra = true;
    bool codec_ready = true;
    u64 rate_readback = 0;    // 0: the rate register keeps what is written
    u64 bdbar = 0, civ = 0, lvi = 0, sr = 0, picb = 256, cr = 0, glob_cnt = 0;
    u64 cr_writes = 0, last_cr = 0;

    bool in(u16 port, int, u32* v) {
        if (port >= NAM && port < NAM + 0x80) {
            u64 off = port - NAM;
            if (off == 0x28) *v = vra ? 1 : 0;
            else *v = static_cast<u32>(nam[off]);
            return true;
        }
        if (port < NABM || port >= NABM + 0x40) return false;
        switch (port - NABM) {
            case 0x10: *v = static_cast<u32>(bdbar); break;
            case 0x14: *v = static_cast<u32>(civ); break;
            case 0x15: *v = static_cast<u32>(lvi); break;
            case 0x16: *v = static_cast<u32>(sr); break;
            case 0x18: *v = static_cast<u32>(picb); break;
            case 0x1B: *v = static_cast<u32>(cr); break;
            case 0x2C: *v = static_cast<u32>(glob_cnt); break;
            case 0x30: *v = codec_ready ? 0x100 : 0; break;
            default: *v = 0;
        }
        return true;
    }
    bool out(u16 port, u32 v, int) {
        if (port >= NAM && port < NAM + 0x80) {
            u64 off = port - NAM;
            nam[off] = (off == 0x2C && rate_readback) ? rate_readback : v;
            return true;
        }
        if (port < NABM || port >= NABM + 0x40) return false;
        switch (port - NABM) {
            case 0x10: bdbar = v; break;
            case 0x15: lvi = v; break;
            case 0x16: sr &= ~v; break;
            case 0x1B:
                cr = v & ~2u;  // the register reset completes at once
                last_cr = v;
                ++cr_writes;
                break;
            case 0x2C: glob_cnt = v; break;
            default: break;
        }
        return true;
    }
};

// A booted fake machine with one AC'97 function at 00:05.0 answering Ac97.
struct Ac97Machine {
    Arena arena{16 << 20};
    Kdata k;
    Kd kd = k.kd();
    Ac97 dev;

    Ac97Machine() {
        boot_machine(arena, kd);
        pci_add(pci_bdf(0, 5, 0), 0x8086, 0x2415, 0x04, 0x01, 0x00).io_bar(0, Ac97::NAM, 0x100).io_bar(1, Ac97::NABM, 0x40);
        pci::scan(kd);
        m().port_in = [this](u16 p, int w, u32* v) { return dev.in(p, w, v); };
        m().port_out = [this](u16 p, u32 v, int w) { return dev.out(p, v, w); };
    }
    ~Ac97Machine() { m() = Machine{}; }
};

}  // namespace fake
