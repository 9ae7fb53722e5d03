// The software 3D test stage: the rasteriser's self-test, a textured cube
// drawn rotating on the screen, the time per frame against the TSC, and the
// final picture left on the screen (held there with "r3dhold").
#pragma once
#include "kernel/lib/types.hpp"

namespace r3dtest {

// The drawing buffer the stage renders into.
struct Screen {
    u64 pixels, width, height, pitch;
};

// Scene words beside the pipeline's record.
constexpr u64 TEXTUR = 0, TEXTUR_FRAMES = 8, WUERFEL = 16, WUERFEL_FRAMES = 24;
constexpr u64 BACKGROUND = 0x101018;

void stage(Kd kd, u64 cmd);
// The stage on a given drawing buffer (step 3 onwards).
void run(Kd kd, u64 cmd, const Screen& scr);
bool screen_of(Kd kd, Screen& scr);
void present(Kd kd);

u64 g(Kd kd, u64 off);
void s(Kd kd, u64 off, u64 v);
bool bauen(Kd kd);
u64 textur_bauen(Kd kd);
u64 wuerfel_bauen(Kd kd);
u64 area(u64 list, u64 i, const i64* p0, const i64* p1, const i64* p2, const i64* p3, i64 r, i64 gr, i64 b);
void set_corner(u64 list, u64 i, i64 x, i64 y, i64 z, i64 u, i64 v, i64 r, i64 gr, i64 b);
void wuerfel_malen(Kd kd, u64 angle, u64 w, u64 h);
u64 khz_messen(Kd kd);
u64 messen(Kd kd, u64 frames, u64 khz, u64 w, u64 h);
u64 ns_von(u64 ticks, u64 count, u64 khz);
void teilzeiten(Kd kd, u64 khz, u64 frames, u64 w, u64 h);
void line_measure(Kd kd, u64 w, u64 h, u64 ns, u64 frames);
void dezimal2(u64 v);
void tag();
u64 find(u64 text, const char* word, u64 len);
bool wanted(u64 cmd);
bool wants_hold(u64 cmd);
[[noreturn]] void hold(Kd kd);

}  // namespace r3dtest
