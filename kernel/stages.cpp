// Boot stages of the core. Each decides from its own words whether to run.
#include "kernel/kmain.hpp"

namespace kmain {

void hid_stage(Kd) {}
void provoke(Kd) {}
void ticks(Kd) {}
void clock(Kd) {}
void scheduler(Kd) {}
void keyboard(Kd) {}
void processes(Kd) {}
void capabilities(Kd) {}
void handles(Kd) {}
void handle_bench(Kd) {}
void fuzzer(Kd) {}
void asyncs(Kd) {}
void async_bench(Kd) {}
void vectors(Kd) {}
void speicherdruck(Kd) {}
void users(Kd) {}
void busround(Kd) {}
void clipdemo(Kd) {}
void power_stage(Kd) {}
void power_test(Kd) {}
void filesystem(Kd) {}
void asyncs_fs(Kd) {}
void shell(Kd) {}
void ata_disk(Kd) {}
void usb_stage(Kd) {}
void audio_stage(Kd) {}
void moduls(Kd) {}
void usb_hold(Kd) {}
void vectors_smp(Kd) {}
void ring3_smp(Kd) {}
void fpu_bench(Kd) {}
void hv_ring3(Kd) {}
void ring3(Kd) {}
void ebpfhook_report(Kd) {}
void mem_stress_report(Kd) {}

}  // namespace kmain
