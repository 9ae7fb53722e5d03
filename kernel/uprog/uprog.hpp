// The built-in ring-3 test program: linked into the kernel image, run only
// in ring 3. It has no data of its own: strings and buffers live in its
// stack frames, shared state in the process's data page at 0x40000000.
#pragma once
#include "kernel/lib/types.hpp"

namespace uprog {

constexpr u64 DATA_PAGE = 0x40000000;

i64 u_sys(u64 nr, u64 a, u64 b, u64 c);
i64 u_sys6(u64 nr, u64 a, u64 b, u64 c, u64 d, u64 e, u64 f);
u64 u_length(const char* s);
i64 u_say(const char* s);
// Decimal form of v into out (at least 24 bytes); returns its length.
u64 u_format_num(i64 v, char* out);
i64 u_say_num(i64 v);
void u_say_line(const char* s, i64 v);
i64 u_sleep(u64 seconds, u64 millis);
i64 u_wait(i64 pid);
[[noreturn]] void u_exit(i64 code);
u64 h_claim(const char* name, i64 got, i64 want);
u64 h_hat(u64 have, u64 want);
u64 h_eq(u64 a, u64 b);
u64 u_tsc();
void u_hb_sort(u64* a, u64 n);

// Process and memory tests.
void u_hello(u64 p);
void u_memory(u64 p);
void u_fault(u64 p);
void u_badptr(u64 p);
void u_child(u64 p);
void u_parent(u64 p);
void u_steal(u64 p);
void u_fork(u64 p);
void u_forkchild(u64 p);

// The framebuffer and window tests.
void u_fb(u64 p);
void u_wclick(u64 p);

// Power tests.
void u_pwr(u64 p);
void u_pwrload(u64 n);
void u_pwridle(u64 ms);

// Hibernation survivors.
void u_schlaf(u64 p);
void u_wach(u64 p);
void u_zeit(u64 p);

// Memory hogs.
void u_hog(u64 p);
void u_hogwrite(u64 p);

// User and group identity tests.
void u_user(u64 p);
void u_zombie(u64 p);

// The test shell.
void u_shell(u64 p);
u64 u_streq(const char* a, const char* b);
u64 u_word(const char* line, u64 start, char* out, u64 capacity);

// The VM calls.
bool hv_err(u64 x);
void u_hv(u64 p);

// Capability calls, printed through the capability under test.
i64 c_write(u64 h, const char* buf, u64 n);
i64 c_say(u64 h, const char* s);
i64 c_num(u64 h, i64 v);
u64 c_claim(u64 h, const char* name, i64 got, i64 want);
u64 u_caps_kann(u64 h);
u64 u_caps_nicht(u64 h);
u64 u_caps_next(u64 h);
void u_caps(u64 p);

// Handle calls and their cost.
u64 u_handle_rechte(u64 r, u64 w);
u64 u_handle_veraltet(u64 r, u64 w);
u64 u_handle_wrong(u64 w);
u64 u_handle_abbruch(u64 w);
void u_handle(u64 p);
u64 u_hb(u64 nr, u64 a, u64 b, u64 c);
void u_hbench(u64 p);

// Asynchronous I/O claims and their cost.
u64 u_async_a();
u64 u_async_b();
u64 u_async_c();
u64 u_async_e();
u64 u_async_df();
u64 u_async_arten();
void u_async(u64 p);
void u_asyncfs(u64 p);
void ab_fill(u64 w, char* buf);
u64 ab_sync(u64 r, u64 w, char* buf);
u64 ab_async(u64 r, u64 w, char* buf, u64 depth);
u64 ab_submit(u64 r, u64 w, char* buf);
void u_abench(u64 p);

// The vector-register test.
u64 u_cpuid_b(u64 leaf, u64 sub);
u64 u_cpuid_c(u64 leaf, u64 sub);
u64 u_xgetbv0();
u64 u_vec_width();
u64 u_vec_regs(u64 level);
u64 u_vec_lanes(u64 level);
void u_xmm_put(u64 a);
void u_xmm_take(u64 a);
void u_xmm_add();
void u_ymm_put(u64 a);
void u_ymm_take(u64 a);
void u_ymm_add();
void u_zmm_put(u64 a);
void u_zmm_take(u64 a);
void u_zmm_add();
void u_vec_put(u64 level, u64 a);
void u_vec_take(u64 level, u64 a);
void u_vec_calc(u64 level);
u64 u_vec_wrap_add(u64 a, u64 b);
void u_vec_calc_ref(u64 a, u64 regs, u64 lanes);
void u_vec_seed(u64 a, u64 words, u64 seed);
u64 u_vec_diff(u64 a, u64 b, u64 words);
void u_vec(u64 p);

// The system-call fuzzer.
u64 u_fuzz_rand(u64* state);
u64 u_fuzz_value(u64 v, u64 s);
u64 u_fuzz_seed(u64 variant);
void u_fuzz(u64 p);

// Message-bus tests.
i64 u_bus(u64 op, u64 a1, u64 a2, u64 a3, u64 a4);
u64 u_bustext(char* buf, u64 seed);
u64 u_fnv(const void* p, u64 n);
u64 u_nsec();
void u_busa(u64 p);
void u_busb(u64 p);
void u_busd(u64 p);
void u_buss(u64 p);
void u_flut_sender(u64 p);
void u_flut_receiver(u64 p);
void u_flut_subscriber(u64 p);

}  // namespace uprog
