// The task part of the hibernation image: ring-3 processes saved with their
// kernel stacks and page lists, rebuilt as live tasks at the next boot, and
// the two-run test that shows them counting on.
#pragma once
#include "kernel/lib/types.hpp"

namespace wach {

// task_resume_state, byte offsets of its words (layout::HIB_WACH).
namespace o {
constexpr u64 armed = 0x00, in_image = 0x08, back = 0x10, resumed = 0x18, kwritten = 0x20, krestored = 0x28,
              pages = 0x30, remapped = 0x38, why = 0x40, crc = 0x48, start = 0x50, blocks = 0x58, tick = 0x60,
              pids = 0x68, sum_before = 0x88, rounds_before = 0x90, continued = 0x98, cycle = 0xA0,
              taken_pid = 0xA8, table_frames = 0xB0, gap = 0xB8, END = 0xC0;
}

u64 g(Kd kd, u64 off);
void s(Kd kd, u64 off, u64 value);
u64 tsl(Kd kd, u64 i);
u64 pgl(Kd kd, u64 i);
u64 tsget(Kd kd, u64 i, u64 off);
void tsset(Kd kd, u64 i, u64 off, u64 value);
u64 pgget(Kd kd, u64 i, u64 off);
void pgset(Kd kd, u64 i, u64 off, u64 value);

bool saveable(Kd kd, u64 slot);
u64 kstack_frames();
u64 part_blocks(u64 tasks, u64 pages);
u64 collect(Kd kd);
u64 save_tasks(Kd kd, u64 device, u64 start, u64 buffer);
// serial_no: the number of the image the part must belong to.
u64 restore_tasks(Kd kd, u64 device, u64 start, u64 buffer, u64 serial_no);
// The identity of this kernel build: a hash of its text and of the ring-3
// program, which the saved kernel stacks return into.
void build_tag(Kd kd, u8* out);

void why_name(u64 code);
u64 frames_taken(Kd kd);
u64 ready(Kd kd);
u64 resumed(Kd kd);
u64 count(Kd kd);
u64 tasks_back(Kd kd);
u64 tasks_in_image(Kd kd);

void arm(Kd kd, u64 cycle);
// "wachzeit": a process that reads the clocks against its last readings
// until long after the next boot, started before the image is written.
void zeit_arm(Kd kd);
void pruef(Kd kd);
void mess(Kd kd);
void bericht(Kd kd);
u64 running(Kd kd);

}  // namespace wach
