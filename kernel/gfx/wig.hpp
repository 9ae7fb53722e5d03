// The GUI services' staging buffers and their lock, and the drawing race
// that every CPU runs at once through them and the shared glyph cache.
// Each CPU has its own 4 KiB buffer; "glyphblind" and "glyphsperre" make
// them all share one, guarded by the stage lock as far as the mode says.
#pragma once
#include "kernel/lib/types.hpp"

namespace wig {

constexpr u64 STAGE_BYTES = 4096;
constexpr u64 STAGE_CPUS = 8;
constexpr u64 STAGE_FRAMES = STAGE_CPUS + 1;  // the shared buffer last
constexpr u64 GLYPH_HEADER = 48;
constexpr u64 RACE_PX = 16;
constexpr u64 NO_FONT = 4;
constexpr u64 SPIN_GIVE_UP = 20000000;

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
