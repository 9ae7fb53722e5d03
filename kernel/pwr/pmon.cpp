/*
 * Keeps the power monitor's record in kernel state at layout::PMON_RECORD: scalars, one row per
 * task slot, eleven brightness buckets, a 64-byte app name, a halt value, a ring of rate samples
 * and one row per program. parse clears the record through init and then reads the command line;
 * arm switches sampling on, and tick calls sample once per interval. Each sample turns the
 * run-tick deltas of live tasks into pending ticks (task word 5), learns an idle floor and has
 * attribute charge the rate above it to task and program rows. Ticks of tasks that end between
 * samples reach program word 5 and s::flushed through flush. The accessors check every index, and
 * report prints over serial.
 */
#include "kernel/pwr/pmon.hpp"

#include "kernel/arch/arch.hpp"
#include "kernel/cmdline.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/pwr/batt.hpp"
#include "kernel/pwr/pwr.hpp"
#include "kernel/sched/release.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/serial.hpp"

namespace pmon {

namespace {

// The record's parts, in order.
constexpr u64 ROW = 12 * 8;
// Byte offsets inside the record: TT=312, BT=3384, WA=3648, WH=3712, RG=3720, PT=7816, END=9352.
// Each task or program row is 12 words: 0/1 window ticks and energy, 2/3 the day's ticks and
// energy, 4 the run-tick baseline (tasks) or link count (programs), 5 pending ticks.
constexpr u64 SC = 0, TT = SC + SCALARS * 8, BT = TT + TASKS * ROW, WA = BT + BUCKETS * 24, WH = WA + 64,
              RG = WH + 8, PT = RG + RING * 16, END = PT + PROGRAMS * ROW;
static_assert(END <= layout::PMON_RECORD_END - layout::PMON_RECORD);
// Task words 6 and 10 hold the pid and the link; names span three words (24 bytes), from word 7 in
// task rows and word 6 in program rows.
constexpr u64 T_NAME = 7, T_LINK = 10, P_NAME = 6;

u64 pm(Kd kd) { return kd + layout::PMON_RECORD; }
u64 tat(Kd kd, u64 i) { return pm(kd) + TT + i * ROW; }
u64 bat(Kd kd, u64 i) { return pm(kd) + BT + i * 24; }
u64 rat(Kd kd, u64 i) { return pm(kd) + RG + i * 16; }
u64 prat(Kd kd, u64 i) { return pm(kd) + PT + i * ROW; }

u64 sc(Kd kd, u64 i) { return kstate::get(pm(kd), 8 * i); }
void scs(Kd kd, u64 i, u64 v) { kstate::set(pm(kd), 8 * i, v); }
void sca(Kd kd, u64 i, u64 v) { kstate::add(pm(kd), 8 * i, v); }
u64 tw(Kd kd, u64 slot, u64 w) { return kstate::get(tat(kd, slot), 8 * w); }
void tws(Kd kd, u64 slot, u64 w, u64 v) { kstate::set(tat(kd, slot), 8 * w, v); }
void twa(Kd kd, u64 slot, u64 w, u64 v) { kstate::add(tat(kd, slot), 8 * w, v); }
u64 pw(Kd kd, u64 row, u64 w) { return kstate::get(prat(kd, row), 8 * w); }
void pws(Kd kd, u64 row, u64 w, u64 v) { kstate::set(prat(kd, row), 8 * w, v); }
void pwa(Kd kd, u64 row, u64 w, u64 v) { kstate::add(prat(kd, row), 8 * w, v); }
u64 now(Kd kd) { return kstate::get(kd, layout::TICKS); }

u64 run_ticks(Kd kd, u64 slot) { return sched::tget(kd, slot, sched::f::ticks); }
bool alive(Kd kd, u64 slot) { return sched::tget(kd, slot, sched::f::state) != sched::FREE; }

// A program row counts as used once the first byte of its name is nonzero.
bool prog_named(Kd kd, u64 row) { return kstate::get8(prat(kd, row) + 8 * P_NAME) != 0; }
void name_set_row(Kd kd, u64 row, const char* name) {
    u64 at = prat(kd, row) + 8 * P_NAME;
    for (u64 i = 0; i < NAME_BYTES; ++i) kstate::set8(at + i, 0);
    // The bytes are zeroed first, so at most 23 are copied and the name always ends in a zero.
    for (u64 i = 0; i + 1 < NAME_BYTES && name[i] != 0; ++i) kstate::set8(at + i, static_cast<u8>(name[i]));
}
// All 24 bytes are compared, zero tails included; this works because both writers zero-fill before
// copying.
bool same_name(Kd kd, u64 row, u64 slot) {
    u64 a = prat(kd, row) + 8 * P_NAME, b = tat(kd, slot) + 8 * T_NAME;
    for (u64 i = 0; i < NAME_BYTES; ++i)
        if (kstate::get8(a + i) != kstate::get8(b + i)) return false;
    return true;
}
// The row is stored as row+1 so that 0 means unlinked; program word 4 counts the tasks linked to
// the row.
u64 link(Kd kd, u64 slot, u64 row) {
    tws(kd, slot, T_LINK, row + 1);
    pwa(kd, row, 4, 1);
    return row;
}

// The head is the next index to write; after 256 samples the oldest entry is overwritten.
void ring_push(Kd kd, u64 rate, u64 tick) {
    u64 h = sc(kd, s::ring_head) % RING;
    kstate::set(rat(kd, h), 0, rate);
    kstate::set(rat(kd, h), 8, tick);
    scs(kd, s::ring_head, (h + 1) % RING);
}

// Up to 63 bytes are copied, stopping at a zero or a space, so the terminator at n ≤ 63 stays
// inside the 64-byte area. Without the key the area stays zero from init.
void take_wigapp(Kd kd, u64 cmd) {
    u64 p = cmdline::find(cmd, "wigapp=", 7);
    if (p == 0) return;
    p += 7;
    u64 n = 0;
    for (; n < 63; ++n) {
        u64 c = kstate::get8(p + n);
        if (c == 0 || c == ' ') break;
        kstate::set8(pm(kd) + WA + n, c);
    }
    kstate::set8(pm(kd) + WA + n, 0);
}

// Reads at most six digits and caps the value at 900: "wighalt=1234" gives 900, and "wighalt=x"
// gives 0.
void take_wighalt(Kd kd, u64 cmd) {
    u64 p = cmdline::find(cmd, "wighalt=", 8);
    if (p == 0) return;
    p += 8;
    u64 v = 0;
    for (u64 i = 0; i < 6; ++i) {
        u64 c = kstate::get8(p + i);
        if (c < '0' || c > '9') break;
        v = v * 10 + (c - '0');
    }
    kstate::set(pm(kd), WH, v > 900 ? 900 : v);
}

void say(const char* key, u64 v) {
    serial::puts("pmon: ");
    serial::puts(key);
    serial::puts("=");
    serial::dec(v);
    serial::nl();
}

// The rate-weighted shares of one attributed sample.
void attribute(Kd kd, u64 a) {
    // For each task with pending ticks w, w goes to the window and day tick words, and a·w to the
    // window and day energy words, of both the task and its program; e.g. a=50, w=3 adds 150.
    // Program rows then take their own flushed ticks, which are cleared afterwards.
    sca(kd, s::windows, 1);
    for (u64 t = 0; t < TASKS; ++t) {
        u64 w = tw(kd, t, 5);
        if (w == 0) continue;
        twa(kd, t, 0, w);
        twa(kd, t, 2, w);
        twa(kd, t, 1, a * w);
        twa(kd, t, 3, a * w);
        sca(kd, s::proce, a * w);
        u64 row = prog_row(kd, t);
        pwa(kd, row, 0, w);
        pwa(kd, row, 2, w);
        pwa(kd, row, 1, a * w);
        pwa(kd, row, 3, a * w);
    }
    for (u64 r = 0; r < PROGRAMS; ++r) {
        u64 p = pw(kd, r, 5);
        if (p == 0) continue;
        pwa(kd, r, 0, p);
        pwa(kd, r, 2, p);
        pwa(kd, r, 1, a * p);
        pwa(kd, r, 3, a * p);
        sca(kd, s::proce, a * p);
        pws(kd, r, 5, 0);
    }
    scs(kd, s::flushed, 0);
}

}  // namespace

namespace {

// The run time of an ended task not yet counted goes to its program.
void release_task(Kd kd, u64 slot, u64 why) {
    // Only an ended task is flushed, before its slot can be reused.
    if ((why & release::END) != 0) flush(kd, slot);
}

}  // namespace

void init(Kd kd, u64 flags) {
    // init wipes the whole record, so parse must read the command-line values only after calling
    // it.
    for (u64 off = 0; off < END; off += 8) kstate::set(pm(kd), off, 0);
    release::add(kd, release::O_HOLDINGS, release_task);
    scs(kd, s::flags, flags);
    scs(kd, s::hz, 100);
    // Samples come every tick with pmonfast, otherwise every 10 ticks.
    scs(kd, s::interval, (flags & flag::fast) != 0 ? 1 : 10);
    // Bucket word 2 holds its lower brightness bound; for example, bucket 3 holds 30.
    for (u64 b = 0; b < BUCKETS; ++b) kstate::set(bat(kd, b), 16, b * 10);
}

void parse(Kd kd, u64 cmd) {
    u64 f = 0;
    if (cmdline::find(cmd, "nopowermon", 10) != 0) f |= flag::nopowermon;
    if (cmdline::find(cmd, "pmonfast", 8) != 0) f |= flag::fast;
    if (cmdline::find(cmd, "pmonnofloor", 11) != 0) f |= flag::nofloor;
    if (cmdline::find(cmd, "pmonsay", 7) != 0) f |= flag::say;
    init(kd, f);
    take_wigapp(kd, cmd);
    take_wighalt(kd, cmd);
}

void arm(Kd kd) {
    // armed is set even with nopowermon, but on stays 0, so tick does nothing.
    scs(kd, s::armed, 1);
    if ((sc(kd, s::flags) & flag::nopowermon) != 0) return;
    scs(kd, s::on, 1);
    u64 t = now(kd);
    scs(kd, s::last_sample, t);
    scs(kd, s::day_start, t);
}

void tick(Kd kd) {
    if (sc(kd, s::on) == 0) return;
    // With last=100 and interval 10, the next sample runs once now ≥ 110.
    if (sc(kd, s::last_sample) + sc(kd, s::interval) > now(kd)) return;
    u64 t0 = arch::cycles();
    sample(kd);
    u64 t1 = arch::cycles();
    // The cost only grows when the cycle counter advanced, but costn counts every sample.
    if (t1 > t0) sca(kd, s::cost, t1 - t0);
    sca(kd, s::costn, 1);
}

void sample(Kd kd) {
    u64 t = now(kd), last = sc(kd, s::last_sample);
    // dt is 0 when the clock has not moved; energy is then not summed for this sample.
    u64 dt = last < t ? t - last : 0;
    scs(kd, s::last_sample, t);
    sca(kd, s::samples, 1);
    batt::refresh(kd);
    u64 r = batt::value(kd, batt::o::rate);
    // A present rate is a 32-bit value; a wider constant from the firmware
    // is no reading (its energy sums would overflow).
    bool valid = batt::present(kd) && r < 0xFFFFFFFF;
    if (valid) {
        scs(kd, s::rate, r);
        scs(kd, s::rateok, 1);
        scs(kd, s::unit, batt::value(kd, batt::o::unit));
        scs(kd, s::minutes, batt::minutes(kd));
        if (r > sc(kd, s::rate_max)) scs(kd, s::rate_max, r);
        // A rate_min of 0 is taken as not set yet.
        if (sc(kd, s::rate_min) == 0 || r < sc(kd, s::rate_min)) scs(kd, s::rate_min, r);
        if (batt::ac_known(kd)) {
            bool ac = batt::ac_online(kd);
            scs(kd, ac ? s::ac_rate : s::dc_rate, r);
            scs(kd, ac ? s::ac_rate_ok : s::dc_rate_ok, 1);
        }
        u64 full = batt::value(kd, batt::o::full), design = batt::value(kd, batt::o::design);
        u64 h = 0;
        // Health is full·100/design, capped at 100: full 4500 and design 5000 give 90. The value
        // is skipped if the product would overflow.
        if (full != 0 && design != 0 && mul_ok<u64>(full, 100, &h)) {
            h /= design;
            scs(kd, s::health, h > 100 ? 100 : h);
            scs(kd, s::healthok, 1);
        }
        ring_push(kd, r, t);
        // Brightness 57 falls in bucket 5; 100 and above fall in bucket 10. Word 0 counts samples
        // and word 8 sums their rates.
        u64 b = pwr::bright(kd) / 10;
        if (b > 10) b = 10;
        kstate::add(bat(kd, b), 0, 1);
        kstate::add(bat(kd, b), 8, r);
    } else {
        sca(kd, s::misses, 1);
        scs(kd, s::rateok, 0);
        // A zero rate makes the later floor and attribution both 0.
        r = 0;
    }
    u64 busy = 0, idle = 0;
    for (u64 slot = 0; slot < TASKS; ++slot) {
        if (alive(kd, slot)) {
            u64 pid = sched::pid_of(kd, slot);
            // A different pid means the slot holds a new task: its row is reset and the baseline
            // set to its present run ticks, so the previous task's ticks are not charged to it.
            if (tw(kd, slot, 6) != pid) task_clear(kd, slot, pid);
            u64 run = run_ticks(kd, slot), base = tw(kd, slot, 4);
            u64 d = run > base ? run - base : 0;
            tws(kd, slot, 4, run);
            // Idle-kind tasks add to idle and never hold pending ticks.
            if (sched::kind_of(kd, slot) == sched::KIND_IDLE) {
                tws(kd, slot, 5, 0);
                idle += d;
            } else {
                twa(kd, slot, 5, d);
            }
        }
        busy += tw(kd, slot, 5);
    }
    // Ticks that ended tasks flushed since the last sample count as busy too.
    busy += sc(kd, s::flushed);
    scs(kd, s::busy, busy);
    scs(kd, s::idle, idle);
    // The floor is the running mean of samples with no busy ticks: idle rates 800 and 1000 give
    // 900.
    if (valid && busy == 0 && (sc(kd, s::flags) & flag::nofloor) == 0) {
        sca(kd, s::base_sum, r);
        sca(kd, s::basen, 1);
        scs(kd, s::base, sc(kd, s::base_sum) / sc(kd, s::basen));
        scs(kd, s::baseok, 1);
        if (sc(kd, s::base_min) == 0 || r < sc(kd, s::base_min)) scs(kd, s::base_min, r);
    }
    u64 base = sc(kd, s::baseok) != 0 ? sc(kd, s::base) : 0;
    // Taking the smaller of rate and floor keeps a from underflowing: r=1500 and base 900 give
    // a=600, while r=700 gives a=0.
    u64 floor = r < base ? r : base;
    u64 a = valid ? r - floor : 0;
    scs(kd, s::attrib, a);
    if (dt > 0 && valid) {
        // The floor covers the whole interval and a covers its unbusy ticks: dt=10, busy=4, floor
        // 900 and a=600 give 9000+3600.
        u64 sys = floor * dt;
        if (busy < dt) sys += a * (dt - busy);
        sca(kd, s::syse, sys);
        if (busy > 0) attribute(kd, a);
    }
    // Pending ticks are cleared even when the sample was invalid or dt was 0, so those ticks are
    // dropped.
    for (u64 slot = 0; slot < TASKS; ++slot) tws(kd, slot, 5, 0);
}

// A cached link is used first. An unnamed task goes to the system row; otherwise the first free
// row among 0–13 takes the name, or a row with the same name is reused. Past those rows,
// everything else goes to "other".
u64 prog_row(Kd kd, u64 slot) {
    u64 l = tw(kd, slot, T_LINK);
    if (l != 0) return l - 1;
    if (kstate::get8(tat(kd, slot) + 8 * T_NAME) == 0) {
        if (!prog_named(kd, ROW_SYSTEM)) name_set_row(kd, ROW_SYSTEM, "system");
        return link(kd, slot, ROW_SYSTEM);
    }
    for (u64 row = 0; row < ROW_SYSTEM; ++row) {
        if (!prog_named(kd, row)) {
            u64 a = prat(kd, row) + 8 * P_NAME, b = tat(kd, slot) + 8 * T_NAME;
            for (u64 i = 0; i < NAME_BYTES; ++i) kstate::set8(a + i, kstate::get8(b + i));
            return link(kd, slot, row);
        }
        if (same_name(kd, row, slot)) return link(kd, slot, row);
    }
    if (!prog_named(kd, ROW_OTHER)) name_set_row(kd, ROW_OTHER, "other");
    return link(kd, slot, ROW_OTHER);
}

void flush(Kd kd, u64 slot) {
    if (slot >= TASKS || sc(kd, s::on) == 0 || sched::kind_of(kd, slot) == sched::KIND_IDLE) return;
    u64 run = run_ticks(kd, slot), base = tw(kd, slot, 4);
    // Moving the baseline forward stops the next sample from counting these ticks a second time;
    // orphans counts the flushes.
    if (run <= base) return;
    tws(kd, slot, 4, run);
    pwa(kd, prog_row(kd, slot), 5, run - base);
    sca(kd, s::flushed, run - base);
    sca(kd, s::orphans, 1);
}

void task_clear(Kd kd, u64 slot, u64 pid) {
    if (slot >= TASKS) return;
    // All 12 words are cleared, name and link included.
    for (u64 w = 0; w < 12; ++w) tws(kd, slot, w, 0);
    tws(kd, slot, 6, pid);
    tws(kd, slot, 4, run_ticks(kd, slot));
}

void name_set(Kd kd, u64 slot, const char* path) {
    if (slot >= TASKS) return;
    tws(kd, slot, T_LINK, 0);
    const char* base = path;
    // Only the last path part is kept: "/bin/x" gives "x". The cleared link makes prog_row resolve
    // the program again.
    for (const char* p = path; *p != 0; ++p)
        if (*p == '/') base = p + 1;
    u64 at = tat(kd, slot) + 8 * T_NAME;
    for (u64 i = 0; i < NAME_BYTES; ++i) kstate::set8(at + i, 0);
    for (u64 i = 0; i + 1 < NAME_BYTES && base[i] != 0; ++i) kstate::set8(at + i, static_cast<u8>(base[i]));
}

void roll_day(Kd kd) {
    // A day roll clears only the day words, 2 and 3.
    for (u64 t = 0; t < TASKS; ++t) tws(kd, t, 2, 0), tws(kd, t, 3, 0);
    for (u64 r = 0; r < PROGRAMS; ++r) pws(kd, r, 2, 0), pws(kd, r, 3, 0);
    scs(kd, s::day_start, now(kd));
    sca(kd, s::days, 1);
}

void reset_window(Kd kd) {
    // Program rows are wiped along with their names, so clearing the task links makes every task
    // look its program up again.
    for (u64 t = 0; t < TASKS; ++t) {
        for (u64 w = 0; w < 4; ++w) tws(kd, t, w, 0);
        tws(kd, t, T_LINK, 0);
    }
    for (u64 r = 0; r < PROGRAMS; ++r)
        for (u64 w = 0; w < 12; ++w) pws(kd, r, w, 0);
    scs(kd, s::proce, 0);
    scs(kd, s::syse, 0);
    scs(kd, s::windows, 0);
}

bool on(Kd kd) { return sc(kd, s::on) != 0; }
void set_on(Kd kd, u64 value) { scs(kd, s::on, value); }
u64 mode_word(Kd kd) { return sc(kd, s::flags); }

// Index 38 reads as 0 here, although set_scalar still writes it.
u64 scalar(Kd kd, u64 i) { return i < SCALARS && i != 38 ? sc(kd, i) : 0; }
void set_scalar(Kd kd, u64 i, u64 value) {
    if (i < SCALARS) scs(kd, i, value);
}
// Only words 0–5 are exposed here; the pid and the name have their own accessors.
u64 tget(Kd kd, u64 slot, u64 j) { return slot < TASKS && j < 6 ? tw(kd, slot, j) : 0; }
u64 task_pid(Kd kd, u64 slot) { return slot < TASKS ? tw(kd, slot, 6) : 0; }
bool task_alive(Kd kd, u64 slot) { return slot < TASKS && alive(kd, slot); }
u64 name_at(Kd kd, u64 slot, u64 i) {
    return slot < TASKS && i < NAME_BYTES ? kstate::get8(tat(kd, slot) + 8 * T_NAME + i) : 0;
}
u64 prog_get(Kd kd, u64 row, u64 j) { return row < PROGRAMS && j < 6 ? pw(kd, row, j) : 0; }
u64 prog_name_at(Kd kd, u64 row, u64 i) {
    return row < PROGRAMS && i < NAME_BYTES ? kstate::get8(prat(kd, row) + 8 * P_NAME + i) : 0;
}
bool prog_used(Kd kd, u64 row) { return row < PROGRAMS && prog_named(kd, row); }
u64 bucket_at(Kd kd, u64 i, u64 j) { return i < BUCKETS && j < 3 ? kstate::get(bat(kd, i), 8 * j) : 0; }
u64 sample_rate(Kd kd, u64 i) { return i < RING ? kstate::get(rat(kd, i), 0) : 0; }
u64 sample_tick(Kd kd, u64 i) { return i < RING ? kstate::get(rat(kd, i), 8) : 0; }
// Returns the address of the app name, or 0 when none was given.
u64 wigapp(Kd kd) { return kstate::get8(pm(kd) + WA) != 0 ? pm(kd) + WA : 0; }
u64 wighalt(Kd kd) { return kstate::get(pm(kd), WH); }

namespace {
// A task's or program's name is the user's: printed through the escape rule.
void say_name(Kd kd, u64 at, u64 (*byte)(Kd, u64, u64)) {
    // The name is copied into a local buffer through the given accessor, so one printer serves
    // both task and program rows.
    char name[NAME_BYTES] = {};
    for (u64 i = 0; i < NAME_BYTES; ++i) name[i] = static_cast<char>(byte(kd, at, i));
    serial::user_text(name, NAME_BYTES);
}
}  // namespace

void report(Kd kd) {
    // Prints nothing unless pmonsay was given.
    if ((sc(kd, s::flags) & flag::say) == 0) return;
    struct Key {
        const char* name;
        u64 index;
    };
    const Key keys[] = {{"on", s::on},         {"hz", s::hz},           {"samples", s::samples},   {"rate", s::rate},
                        {"rateok", s::rateok}, {"base", s::base},       {"baseok", s::baseok},     {"basen", s::basen},
                        {"attrib", s::attrib}, {"proce", s::proce},     {"syse", s::syse},         {"health", s::health},
                        {"healthok", s::healthok}, {"minutes", s::minutes}, {"cost", s::cost},     {"costn", s::costn},
                        {"misses", s::misses}, {"windows", s::windows}, {"busy", s::busy},         {"idle", s::idle},
                        {"days", s::days},     {"orphans", s::orphans}, {"unit", s::unit}};
    for (const Key& k : keys) say(k.name, sc(kd, k.index));
    for (u64 t = 0; t < TASKS; ++t) {
        // Task lines show slot, pid, window ticks, energy and name, and only for tasks with window
        // ticks.
        if (tw(kd, t, 0) == 0) continue;
        serial::puts("pmon: t");
        serial::dec(t);
        serial::puts(" ");
        serial::dec(tw(kd, t, 6));
        serial::puts(" ");
        serial::dec(tw(kd, t, 0));
        serial::puts(" ");
        serial::dec(tw(kd, t, 1));
        serial::puts(" ");
        // An empty name prints as "-", and its zero bytes are still passed to user_text.
        if (name_at(kd, t, 0) == 0) serial::puts("-");
        say_name(kd, t, name_at);
        serial::nl();
    }
    for (u64 r = 0; r < PROGRAMS; ++r) {
        if (!prog_named(kd, r)) continue;
        // Program lines show row, window ticks, energy, linked task count and name.
        serial::puts("pmon: p");
        serial::dec(r);
        serial::puts(" ");
        serial::dec(pw(kd, r, 0));
        serial::puts(" ");
        serial::dec(pw(kd, r, 1));
        serial::puts(" ");
        serial::dec(pw(kd, r, 4));
        serial::puts(" ");
        say_name(kd, r, prog_name_at);
        serial::nl();
    }
}

}  // namespace pmon
