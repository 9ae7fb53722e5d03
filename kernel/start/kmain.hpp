// The start-up sequence, the root launch and the boot stages of the core.
#pragma once
#include "kernel/lib/types.hpp"

namespace kmain {

void kernel_main(u64 mbi, u64 vectors, Kd kd, u64 kernel_end, u64 gdt, u64 tss);
void memory(Kd kd, u64 mbi, u64 kernel_end);
u64 at(u64 table, u64 i);

// Root launch.
void vesk(Kd kd);
// Encrypted-volume stages of the root launch (kmain_krypto.cpp).
void krypto_stufe(Kd kd, bool no_drive);
void krypto_baum(Kd kd, bool mounted);
void krypto_wechsel(Kd kd);
// The volume stage and the mount on the device the root window names;
// whether a root is mounted.
bool krypto_mount(Kd kd, bool no_drive);
// After the sleep checks: the new file system of a new volume, the test
// tree and the key slots. Whether a root is mounted now.
bool krypto_after(Kd kd, bool mounted);
u64 console_load(Kd kd, u64 cmd);
// A desktop word is given: the window manager owns the shell.
bool wm_owns_shell(Kd kd);

// Boot stages, each gated by its own words.
void hid_stage(Kd kd);
void provoke(Kd kd);
void ticks(Kd kd);
void clock(Kd kd);
void scheduler(Kd kd);
void keyboard(Kd kd);
void processes(Kd kd);
void capabilities(Kd kd);
void handles(Kd kd);
void handle_bench(Kd kd);
void fuzzer(Kd kd);
void asyncs(Kd kd);
void async_bench(Kd kd);
void vectors(Kd kd);
void speicherdruck(Kd kd);
void users(Kd kd);
void busround(Kd kd);
void clipdemo(Kd kd);
void busflut(Kd kd);
void power_stage(Kd kd);
// Starts ring-3 test selector `selector` with `arg` and waits for its exit
// code: -1 when it could not start, -2 when it did not end in time.
i64 run_and_wait(Kd kd, u64 selector, u64 arg);
void power_test(Kd kd);
void filesystem(Kd kd);
void asyncs_fs(Kd kd);
void shell(Kd kd);
void ata_disk(Kd kd);
void usb_stage(Kd kd);
void audio_stage(Kd kd);
void moduls(Kd kd);
void usb_hold(Kd kd);
void vectors_smp(Kd kd);
void ring3_smp(Kd kd);
void fpu_bench(Kd kd);
void hv_ring3(Kd kd);
void ring3(Kd kd);
void ebpfhook_report(Kd kd);
void mem_stress_report(Kd kd);
u64 spin(Kd kd);
u64 workers_alive(Kd kd);
u64 alternations(Kd kd, u64 low_pid, u64 high_pid);

}  // namespace kmain
