// The GUI-services test program, started once the desktop is up: the boot
// thread waits for it, since nothing else keeps the run going meanwhile.
#include "kernel/gfx/kgui.hpp"
#include "kernel/ldr/elf.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/pwr/pmon.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/serial.hpp"

namespace kgui {

namespace {

constexpr u64 WORD = 64;
constexpr u64 WAIT_TICKS = 9000;  // 90 s at 100 Hz
constexpr u64 SLICE = 2;

// "path,arg,arg" split at the commas into words of at most 63 bytes; an
// empty word ends the list. The first word is the path.
u64 split(u64 text, char (*words)[WORD], u64 most) {
    u64 n = 0, at = 0;
    while (n < most) {
        u64 len = 0;
        for (u64 c; (c = kstate::get8(text + at)) != 0 && c != ','; ++at)
            if (len + 1 < WORD) words[n][len++] = static_cast<char>(c);
        words[n][len] = 0;
        if (len == 0) break;
        ++n;
        if (kstate::get8(text + at) == 0) break;
        ++at;
    }
    return n;
}

const char* base_name(const char* p) {
    const char* b = p;
    for (; *p != 0; ++p)
        if (*p == '/') b = p + 1;
    return b;
}

}  // namespace

u64 k15_start(Kd kd) {
    char words[5][WORD] = {};
    u64 n = 0;
    if (pmon::wigapp(kd) != 0) n = split(pmon::wigapp(kd), words, 5);
    if (n == 0) {
        const char def[] = "/bin/widgetdemo";
        for (u64 i = 0; i < sizeof def; ++i) words[0][i] = def[i];
        n = 1;
    }
    u64 slot = 0;
    {
        elf::Hold hold(kd);
        u64 area = elf::arg_area(kd);
        if (area != 0) {
            u64 at = elf::copy_word(area, reinterpret_cast<u64>(base_name(words[0])), WORD);
            for (u64 i = 1; i < n; ++i) at += elf::copy_word(area + at, reinterpret_cast<u64>(words[i]), WORD);
            slot = elf::spawn(kd, reinterpret_cast<u64>(words[0]), area, n, SLICE);
        }
        if (slot == 0) elf::say_reason(area != 0 ? elf::reason(kd) : u64{elf::NO_FRAMES});
    }
    if (slot == 0) return 0;
    for (u64 t = 0; t < WAIT_TICKS; ++t) {
        if (sched::tget(kd, slot, sched::f::state) == sched::ZOMBIE) {
            u64 code = sched::tget(kd, slot, sched::f::exit);
            proc::reap(kd, slot);
            serial::puts("wig: test exit=");
            serial::dec(code);
            serial::nl();
            return slot;
        }
        sched::sleep_ticks(kd, 1);
    }
    serial::puts("wig: test still running");
    serial::nl();
    return slot;
}

}  // namespace kgui
