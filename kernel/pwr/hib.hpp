// The hibernation image: its record in kdata, the writer, the boot-time check
// and restore, and the two-run test cycle that drives them.
#pragma once
#include "kernel/lib/types.hpp"

namespace schlaf {

// hibernation_state, one record in kdata (layout::HIB_STATE).
struct State {
    u64 restored, why, sig_now, sig_img, frames, frames_restored, fpu_saved, fpu_why, fpu_size, regs_saved,
        devs_saved, counter, pattern, crc_expected, cycle, procs, sum, step, fpu_crc, reg_crc, dev_crc,
        crc_computed, free_boot, free_after;
};
static_assert(__builtin_offsetof(State, fpu_why) == 0x38);
static_assert(__builtin_offsetof(State, crc_expected) == 0x68);
static_assert(__builtin_offsetof(State, free_after) == 0xB8);
static_assert(sizeof(State) == 24 * 8);

namespace f {
constexpr u64 restored = 0, why = 1, sig_now = 2, sig_img = 3, frames = 4, frames_restored = 5, fpu_saved = 6,
              fpu_why = 7, fpu_size = 8, regs_saved = 9, devs_saved = 10, counter = 11, pattern = 12,
              crc_expected = 13, cycle = 14, procs = 15, sum = 16, step = 17, fpu_crc = 18, reg_crc = 19,
              dev_crc = 20, crc_computed = 21, free_boot = 22, free_after = 23;
}

State& rec(Kd kd);
u64 g(Kd kd, u64 field);
void s(Kd kd, u64 field, u64 value);
u64 regs(Kd kd);
u64 fpua(Kd kd);
u64 buf(Kd kd);
u64 buf_addr(Kd kd);
u64 devs(Kd kd);
void buf_clear(Kd kd);
// Entry i of the restored-frame list (the first HIB_FRAME_LIST_CAP frames).
u64 frame_list(Kd kd, u64 i);

u64 cpuid_a(u64 leaf);
u64 cpuid_d(u64 leaf);
u64 hwsig_now(Kd kd);
u64 img_base(Kd kd);
u64 img_blocks(Kd kd, u64 frames);
u64 wach_base(Kd kd, u64 frames);
u64 wach_reserve();
void why_name(u64 code);
void fpuwhy_name(u64 code);

// Writing.
u64 save_image(Kd kd);
void save_regs(Kd kd);
void save_fpu(Kd kd);
void save_devs(Kd kd);
u64 frames_expected(Kd kd);
u64 frame_nth(Kd kd, u64 n);
void report_save(Kd kd);
u64 read_cr3();
u64 read_flags();

// The boot check.
u64 boot_check(Kd kd);
u64 restore_devs(Kd kd);
u64 regs_valid(Kd kd);
void report_boot(Kd kd);
u64 frei_beim_start(Kd kd);

// The test cycle.
[[noreturn]] void arm_and_exit(Kd kd);
void arm(Kd kd, u64 cycle);
void build_state(Kd kd, u64 cycle);
u64 fb_pattern_write(Kd kd, u64 seed);
u64 fb_pattern_check(Kd kd, u64 seed);
u64 verify_now(Kd kd);
u64 corrupt(Kd kd);
u64 fake_hw(Kd kd);
void pruef(Kd kd, u64 free_at_start);
void mess(Kd kd);
void s3_befund(Kd kd);

}  // namespace schlaf
