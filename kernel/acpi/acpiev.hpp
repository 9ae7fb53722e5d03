// The ACPI event layer: the SCI and the fixed power button, the GPE blocks
// with the GPE methods under \_GPE, the lid, battery, AC adapter and power
// button devices of the kept namespace, the deferred work (the pump) that
// runs all AML, the test mailbox and the event self-test with its scripted
// scenario. The SCI handler only moves status bits into words; everything
// that evaluates AML runs in task context under one evaluating flag.
#pragma once
#include "kernel/lib/types.hpp"

namespace acpiev {

constexpr u64 VECTOR = 0x25;
constexpr u64 NONE = 0xFFFFFFFF;
constexpr u64 MAX_METHODS = 32;
constexpr u64 NO_ENTRY = 0xFFFF;
constexpr u64 NOT_GPE = 0xFFFF;

// acpi_event_why
enum Why : u64 { W_ARMED = 0, W_NO_FADT = 1, W_NO_NAMESPACE = 3, W_OFF = 4, W_NO_SCI = 5 };
// acpi_change_mask
enum Change : u64 { CH_BUTTON = 1, CH_LID = 2, CH_BATTERY = 4, CH_AC = 8 };
// Results of the ACPI-mode switch.
enum Mode : u64 { M_NO_CNT = 0, M_WAS_ON = 1, M_NO_SMI = 2, M_SWITCHED = 3, M_TIMEOUT = 4 };

// The test mailbox a test machine's firmware reads (lid, percent, state, AC).
constexpr u64 MAILBOX = 0x9F00;

struct Method {
    u64 gpe, node, edge;
};

// acpi_event_state (layout::ACPIEV_STATE).
struct State {
    u64 armed;            // 0x000
    u64 why;              // 0x008
    u64 sci;              // 0x010
    u64 pm1a;             // 0x018
    u64 pm1b;             // 0x020
    u64 gpe0;             // 0x028
    u64 gpe0_len;         // 0x030
    u64 gpe1;             // 0x038
    u64 gpe1_len;         // 0x040
    u64 gpe1_base;        // 0x048
    u64 gpes_armed;       // 0x050
    u64 events;           // 0x058
    u64 wakeups;          // 0x060
    u64 pending;          // 0x068
    u64 button;           // 0x070
    u64 change;           // 0x078
    u64 lid_method;       // 0x080
    u64 lid_dev;          // 0x088
    u64 lid;              // 0x090
    u64 bat_dev;          // 0x098
    u64 bst;              // 0x0A0
    u64 bif;              // 0x0A8
    u64 full;             // 0x0B0
    u64 remaining;        // 0x0B8
    u64 bat_state;        // 0x0C0
    u64 percent;          // 0x0C8
    u64 bat_present;      // 0x0D0
    u64 psr;              // 0x0D8
    u64 ac_dev;           // 0x0E0
    u64 ac;               // 0x0E8
    u64 ns;               // 0x0F0
    u64 presses_seen;     // 0x0F8
    u64 armed_map[4];     // 0x100
    u64 scis;             // 0x120
    u64 last_sts;         // 0x128
    u64 pwrb_dev;         // 0x130
    u64 dumps;            // 0x138
    u64 mode;             // 0x140
    u64 methods;          // 0x148
    Method table[MAX_METHODS];  // 0x150
    u64 pm1_len;          // 0x450
    u64 lid_tests;        // 0x458
    u64 first_pump;       // 0x460
    u64 pumps;            // 0x468
    u64 sts_seen;         // 0x470
    u64 presses;          // 0x478
    // Words of this kernel beyond the fixed ones.
    u64 evaluating;       // 0x480: 1 while a caller evaluates AML
    u64 eval_refused;     // pump calls that found the flag taken
};
static_assert(__builtin_offsetof(State, ns) == 0x0F0);
static_assert(__builtin_offsetof(State, armed_map) == 0x100);
static_assert(__builtin_offsetof(State, scis) == 0x120);
static_assert(__builtin_offsetof(State, methods) == 0x148);
static_assert(__builtin_offsetof(State, table) == 0x150);
static_assert(__builtin_offsetof(State, pm1_len) == 0x450);
static_assert(__builtin_offsetof(State, presses) == 0x478);
static_assert(__builtin_offsetof(State, evaluating) == 0x480);

State& st(Kd kd);
u64 g(Kd kd, u64 off);
void s(Kd kd, u64 off, u64 value);

// ---- the event layer ----
void stage(Kd kd);
void irq(Kd kd);
void pump(Kd kd);
u64 acpi_mode_on(Kd kd, u64 fadt);
void collect_gpe(Kd kd);
u64 gpe_of_name(u64 seg);
u64 hexval(u64 byte);
u64 meth_n(Kd kd);
u64 meth_bit(Kd kd, u64 i);
u64 meth_node(Kd kd, u64 i);
u64 meth_art(Kd kd, u64 i);
u64 meth_find(Kd kd, u64 gpe);
u64 gpe_sts_port(Kd kd, u64 gpe);
u64 gpe_en_port(Kd kd, u64 gpe);
void gpe_enable(Kd kd, u64 gpe);
void gpe_clear(Kd kd, u64 gpe);
bool gpe_is_set(Kd kd, u64 gpe);
bool gpe_armed_bit(Kd kd, u64 gpe);
void run_gpe(Kd kd, u64 i);
void handle_notify(Kd kd, u64 node, u64 code);
void report(Kd kd);
void fake_set(Kd kd, u64 lid, u64 percent, u64 state, u64 ac);
u64 ev_fake(Kd kd, u64 gpe);
u64 in8(u64 port);
void out8(u64 port, u64 v);
u64 in16(u64 port);
void out16(u64 port, u64 v);

// One caller at a time evaluates AML in the kept namespace (the pump, the
// scripted tests, suspend and battery reads): try_eval takes the flag or
// says no, hold_eval waits for it.
bool try_eval(Kd kd);
void hold_eval(Kd kd);
void end_eval(Kd kd);
class EvalGuard {
public:
    explicit EvalGuard(Kd kd) : kd_(kd) { hold_eval(kd); }
    ~EvalGuard() { end_eval(kd_); }
    EvalGuard(const EvalGuard&) = delete;
    EvalGuard& operator=(const EvalGuard&) = delete;

private:
    Kd kd_;
};

// ---- devices ----
u64 child(Kd kd, u64 parent, u64 seg);
u64 name_int(Kd kd, u64 node);
u64 find_hid(Kd kd, u64 eisa);
u64 find_hid_str(Kd kd, const char* hid);
bool streq(u64 a, u64 b);
u64 pkg_int(Kd kd, u64 value, u64 index);
void find_devices(Kd kd);
void read_lid(Kd kd);
void read_bif(Kd kd);
void read_bst(Kd kd);
void read_ac(Kd kd);
void refresh_all(Kd kd);
void mark(Kd kd, u64 bits);
// Battery percent from a status and the full capacity; keep when unknown.
u64 percent_of(u64 remaining, u64 full, u64 keep);

bool ready(Kd kd);
u64 why(Kd kd);
u64 sci_gsi(Kd kd);
u64 gpe_armed(Kd kd);
u64 events(Kd kd);
u64 wakeups(Kd kd);
u64 lid_state(Kd kd);
bool lid_present(Kd kd);
bool batt_present(Kd kd);
u64 batt_percent(Kd kd);
u64 batt_state(Kd kd);
bool ac_online(Kd kd);
u64 button_take(Kd kd);
u64 take_change(Kd kd);
u64 button_pending(Kd kd);
u64 changed(Kd kd);

// ---- self-test and scenario ----
void selftest(Kd kd);
void wait_loop(Kd kd, u64 ms);
void fake_all(Kd kd);

}  // namespace acpiev
