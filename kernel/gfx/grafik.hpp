// The graphics report: the PCI display functions, where the framebuffer came
// from and how it is buffered and mapped; it changes nothing.
#pragma once
#include "kernel/lib/types.hpp"

namespace grafik {

void stage(Kd kd, u64 cmd);
bool wanted(u64 cmd);
void bericht(Kd kd);
u64 find(u64 text, const char* word, u64 len);
u64 hersteller_von(u64 vendor);
const char* hersteller_name(u64 kind);
bool ist_grafik(Kd kd, u64 entry);
u64 gpu_count(Kd kd);
u64 gpu_index(Kd kd);
void gpu_lines(Kd kd);
void gpu_line(Kd kd, u64 entry);
void bar_lines(Kd kd, u64 entry);
void source_line(Kd kd);
void gone_line(Kd kd);
void buffer_line(Kd kd);
void mapping_line(Kd kd);
void state_line();
void tag();
void line(const char* text);

}  // namespace grafik
