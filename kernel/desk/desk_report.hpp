// What the desktop counted, printed at the end of the hold so that a run
// can be judged from the serial log alone: the window manager, compositor,
// tear reader, framebuffer transfer and GUI services, the pointer and the
// USB devices.
#pragma once
#include "kernel/lib/types.hpp"

namespace kgui {

u64 bool_num(bool b);
u64 ja1(bool b);
void say_vsync(Kd kd);
void say_gpu(Kd kd);
void say_wig(Kd kd);
void say_wins(Kd kd);
void say_max(Kd kd);
void say_wm_input(Kd kd);
void wmplug_bilanz(Kd kd);
void say_mauslauf(Kd kd);
void speicherdruck_gui(Kd kd);

// The USB report into the terminal window, line by line, echoed to the
// serial log. A line is built in a buffer of UB_CAP bytes; the builders
// stop one byte short of it, which keeps the line feed.
constexpr u64 UB_CAP = 128;
void usb_bericht(Kd kd, u64 term_slot);
void ub_line(Kd kd, u64 slot, u64 buf, u64 len);
u64 ub_text(u64 buf, u64 pos, const char* s);
u64 ub_num(u64 buf, u64 pos, u64 v);
u64 ub_hexn(u64 buf, u64 pos, u64 v, u64 digits);
u64 ub_cls(Kd kd, u64 buf, u64 pos, u64 cls, u64 sub, u64 proto);
u64 ub_sp(Kd kd, u64 buf, u64 pos);

}  // namespace kgui
