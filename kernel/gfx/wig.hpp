// The GUI services: pixel uploads from process memory into windows, glyph
// images and kerning for ring 3, the 4 KiB clipboards and the pointer shape.
// Every transfer goes through a 4 KiB staging buffer: each CPU has its own;
// "glyphblind" and "glyphsperre" make them all share one, guarded by the
// stage lock. The drawing race runs through the same buffers on every CPU.
#pragma once
#include "kernel/lib/layout.hpp"
#include "kernel/lib/types.hpp"

namespace wig {

constexpr u64 STAGE_BYTES = 4096;
constexpr u64 STAGE_CPUS = 8;
constexpr u64 STAGE_FRAMES = STAGE_CPUS + 1;  // the shared buffer last
constexpr u64 GLYPH_HEADER = 48;
constexpr u64 RACE_PX = 16;
constexpr u64 NO_FONT = 4;
constexpr u64 SPIN_GIVE_UP = 20000000;
// The service record and the clipboard in the services' block of kdata.
constexpr u64 STATE = layout::WIGS_STATE;
constexpr u64 STATE_BYTES = layout::WIGS_STATE_BYTES;
constexpr u64 CLIP = layout::WIGS_CLIP;
constexpr u64 CLIP_BYTES = layout::WIGS_CLIP_BYTES;
constexpr u64 PIECE_PX = STAGE_BYTES / 4;  // pixels of one blit piece
constexpr u64 MAX_PX = 128;                // largest glyph size served
constexpr u64 SHAPES = 9;                  // pointer shapes 0..8
constexpr u64 SELFTEST_MAX = 7;
// A service that needed the stage lock and could not get it answers BUSY
// instead of going on unlocked; the call layer turns it into EBUSY.
constexpr u64 BUSY = ~u64{0};

// gui_service_state words (byte offsets from layout::WIGS_STATE).
namespace g = layout::wigs;

// ---- Services (task: the calling task's slot) ----
u64 init(Kd kd);
bool ready(Kd kd);
u64 gs(Kd kd, u64 off);
// Pixels written; 0 refused or the source unreadable; BUSY.
u64 blit(Kd kd, u64 task, u64 slot, u64 x, u64 y, u64 w, u64 h, u64 src, u64 stride);
// Bytes of the glyph image written at dst; 0 refused; BUSY.
u64 glyph_into(Kd kd, u64 task, u64 style, u64 size, u64 cp, u64 dst, u64 cap);
i64 kern_of(Kd kd, u64 style, u64 size, u64 left, u64 right);
// The clipboard of the caller's user in the caller's container.
// n stored (cut to 4096); 0 for n = 0 or an unreadable source; BUSY.
u64 clip_set(Kd kd, u64 task, u64 src, u64 n);
// Bytes copied; BUSY.
u64 clip_get(Kd kd, u64 task, u64 dst, u64 cap);
// The length of what the task's clipboard holds.
u64 clip_len(Kd kd, u64 task);
void set_shape(Kd kd, u64 shape);
void set_icon_font(Kd kd, u64 font);
void set_bold_font(Kd kd, u64 font);
u64 icon_font(Kd kd);
u64 bold_font(Kd kd);
u64 font_of(Kd kd, u64 style);
u64 blits(Kd kd);
u64 rows_copied(Kd kd);
u64 pixels(Kd kd);
u64 glyph_calls(Kd kd);
u64 clip_writes(Kd kd);
u64 clip_reads(Kd kd);
u64 shape(Kd kd);
u64 stuecke(u64 n);
u64 selftest(Kd kd);
constexpr u64 selftest_max() { return SELFTEST_MAX; }
// The user-memory copies of the services: 1 done, 0 refused.
u64 fetch(Kd kd, u64 task, u64 kdst, u64 usrc, u64 n);
u64 store(Kd kd, u64 task, u64 udst, u64 ksrc, u64 n);

// Staging.
// Takes the frame run of the buffers once; false when there is no memory.
bool stage_setup(Kd kd);
// The buffers at base (STAGE_FRAMES x 4 KiB) instead of a frame run.
void stage_use(Kd kd, u64 base);
bool geteilte_buehne(Kd kd);
u64 stage_of(Kd kd);
u64 stage_for(Kd kd, u64 cpu);
u64 buehne_an(u64 cpu);
void stage_clear(u64 taken);
u64 stage_if_split(Kd kd);
u64 stage_if_lock(Kd kd);
u64 buehne_verloren();
u64 buehne_word();

// A glyph as its header words and coverage bytes at out; 0 when refused.
u64 glyph_build(Kd kd, u64 out, u64 font, u64 size, u64 cp, u64 cap);

// Race test.
void race_ready(Kd kd, u64 font);
u64 race_font(Kd kd);
u64 race_char(u64 n);
u64 race_probe(Kd kd, u64 n);
u64 race_soll(Kd kd, u64 n);
u64 race_line(Kd kd, u64 value);
u64 race_core(Kd kd, u64 core, u64 rounds, u64 expected);

// Host tests lower the spin limit to reach the give-up path quickly.
void set_spin_limit(u64 n);

}  // namespace wig
