#include "kernel/time/time.hpp"

#include "kernel/arch/arch.hpp"
#include "kernel/arch/x86_64/pit.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/lib/muldiv.hpp"
#include "kernel/sync/atomic.hpp"

namespace {

constexpr u16 CMOS_INDEX = 0x70;
constexpr u16 CMOS_DATA = 0x71;
constexpr u8 STATUS_A = 0x0A;
constexpr u8 STATUS_B = 0x0B;
constexpr u64 A_UPDATING = 0x80;
constexpr u64 B_BINARY = 0x04;
constexpr u64 B_24H = 0x02;
constexpr u64 HOUR_PM = 0x80;
constexpr u64 UIP_POLLS = 100000;
// Field registers in field-number order: year, month, day, hour, minute, second.
constexpr u8 FIELD_REG[6] = {0x09, 0x08, 0x07, 0x04, 0x02, 0x00};
// Readings of the whole date until two in a row agree; more than two can
// only be needed when the RTC changes faster than once a second.
constexpr u64 RTC_READINGS = 5;

constexpr u64 NS_PER_TICK = 10000000;
constexpr u64 NS_PER_MS = 1000000;
constexpr u64 NS_PER_SEC = 1000000000;
constexpr u64 FIRST_TICK_POLLS = 200000000;
constexpr u64 SPAN_POLLS = 2000000000;
constexpr u64 SPAN_TICKS = 20;
constexpr u64 MONO_TRIES = 64;

// The index write and the data read are two port accesses; a second reader
// in between (another CPU, or the status board in the timer's bottom half)
// would read the wrong register. Not in kdata: cmos() has no kd.
u64 cmos_busy = 0;

class CmosLock {
public:
    CmosLock() : flags_(arch::irq_save()) {
        u64 a = reinterpret_cast<u64>(&cmos_busy);
        while (atomic::cas(a, 0, 1) != 0) arch::pause();
    }
    ~CmosLock() {
        atomic::store(reinterpret_cast<u64>(&cmos_busy), 0);
        arch::irq_restore(flags_);
    }
    CmosLock(const CmosLock&) = delete;
    CmosLock& operator=(const CmosLock&) = delete;

private:
    u64 flags_;
};

u64 cmos_raw(u8 reg) {
    arch::dev_out8(CMOS_INDEX, reg);
    return arch::dev_in8(CMOS_DATA);
}

u64 ticks(Kd kd) { return kstate::get(kd, layout::TICKS); }

// The TSC against PIT channel 2. A host that stops the machine for a while
// (a loaded host does, often) loses timer ticks, so a measurement counted
// in ticks then sees too many cycles per tick and the clock runs slow. The
// channel's counter keeps running meanwhile: read between two TSC reads, it
// gives both clocks at one instant, whatever happened before or after.
constexpr u64 PIT_SPAN = 23864;          // about 20 ms of the channel's count
constexpr u64 PIT_FULL = 0xFFFF;
constexpr u64 PIT_TRIES = 8;
constexpr u64 PIT_CLEAN = 3;
constexpr u64 PIT_READS = 4;             // per stamp; the tightest one is kept
constexpr u64 PIT_POLLS = 1000000;
constexpr u64 PIT_STILL = 10000;  // reads of a counter that never moves: no channel
// Both stamps together may take this share of the measured span at most.
constexpr u64 BRACKET_PARTS = 1000;

struct Stamp {
    u64 tsc;
    u64 count;
    u64 bracket;
};

Stamp pit_stamp() {
    Stamp best{0, 0, ~0ull};
    for (u64 i = 0; i < PIT_READS; ++i) {
        pit::Stamp s = pit::stamp(pit::count);
        u64 w = wrap_sub(s.after, s.before);
        if (w < best.bracket) best = Stamp{s.before + w / 2, s.value, w};
    }
    return best;
}

// One measurement over about 20 ms with the channel counting down from
// 0xFFFF once (mode 0: its output rises at zero, so a wrap shows); kHz and
// the stamps' combined bracket, or 0 (dead: the counter does not count).
u64 pit_once(u64* bracket, bool* dead) {
    pit::arm(PIT_FULL);
    Stamp s = pit_stamp();
    if (s.count > PIT_FULL || s.count < PIT_FULL - PIT_SPAN) return 0;
    u64 c = s.count;
    for (u64 i = 0; i < PIT_POLLS && c + PIT_SPAN > s.count && c <= s.count; ++i) {
        c = pit::count();
        if (i == PIT_STILL && c == s.count) {
            *dead = true;
            return 0;
        }
    }
    Stamp e = pit_stamp();
    if (pit::ended() || e.count >= s.count) return 0;
    u64 elapsed = s.count - e.count, cycles = wrap_sub(e.tsc, s.tsc);
    if (elapsed < PIT_SPAN / 2 || cycles == 0) return 0;
    *bracket = s.bracket + e.bracket;
    if (*bracket >= cycles / BRACKET_PARTS) return 0;
    return mul_div(cycles, pit::HZ, elapsed * 1000);
}

// Of the first clean readings, the one with the tightest stamps; 0 when no
// attempt gave a clean reading.
u64 pit_khz() {
    u64 best = 0, best_bracket = ~0ull, clean = 0;
    for (u64 t = 0; t < PIT_TRIES && clean < PIT_CLEAN; ++t) {
        u64 bracket = ~0ull;
        bool dead = false;
        u64 k = pit_once(&bracket, &dead);
        if (dead) return 0;
        if (k == 0) continue;
        ++clean;
        if (bracket < best_bracket) {
            best = k;
            best_bracket = bracket;
        }
    }
    return best;
}

void read_date(u64 out[6]) {
    for (u64 i = 0; i < 6; ++i) out[i] = time_::rtc_field(i);
}

bool same_date(const u64 a[6], const u64 b[6]) {
    for (u64 i = 0; i < 6; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// Fields read one by one can straddle an RTC update (59 minutes before it,
// 00 seconds after), which may put the reading off by up to a year; a date
// is taken only when two whole readings in a row agree.
void read_stable_date(u64 date[6]) {
    read_date(date);
    for (u64 n = 1; n < RTC_READINGS; ++n) {
        u64 again[6];
        read_date(again);
        if (same_date(date, again)) return;
        for (u64 i = 0; i < 6; ++i) date[i] = again[i];
    }
}

bool date_ok(const u64 f[6]) {
    return f[0] >= 1970 && f[0] <= 2199 && f[1] >= 1 && f[1] <= 12 && f[2] >= 1 && f[2] <= 31 && f[3] < 24 &&
           f[4] < 60 && f[5] < 60;
}

}  // namespace

namespace time_ {

u64 tsc() { return arch::cycles(); }

PollFloor::PollFloor(u64 hz, u64 us, u64 polls, u64 stretch)
    : floor_(hz == 0 ? 0 : tsc() + hz / 1000000 * us), polls_(polls), most_(polls * stretch) {}

bool PollFloor::over(u64 made) const {
    return made >= polls_ && (floor_ == 0 || made >= most_ || tsc() >= floor_);
}
u64 khz(Kd kd) { return kstate::get(kd, layout::TSC_KHZ); }

u64 cmos(u64 reg) {
    u8 r = narrow<u8>(reg);
    CmosLock g;
    return cmos_raw(r);
}

u64 rtc_field(u64 field) {
    u8 reg = field < 6 ? FIELD_REG[field] : FIELD_REG[F_SECOND];
    u64 b, v;
    {
        CmosLock g;
        for (u64 i = 0; i < UIP_POLLS && (cmos_raw(STATUS_A) & A_UPDATING); ++i) {
        }
        b = cmos_raw(STATUS_B);
        v = cmos_raw(reg);
    }
    bool h12 = field == F_HOUR && !(b & B_24H);
    bool pm = h12 && (v & HOUR_PM);
    if (pm) v &= ~HOUR_PM;
    if (!(b & B_BINARY)) v = (v & 0x0F) + (v >> 4) * 10;
    if (h12) {
        if (pm && v < 12) v += 12;
        else if (!pm && v == 12) v = 0;
    }
    if (field == F_YEAR) v += 2000;
    return v;
}

u64 days_from_civil(u64 y, u64 m, u64 d) {
    if (m < 3) y = y - 1;
    u64 era = y / 400;
    u64 yoe = y - era * 400;
    u64 mp = m < 3 ? m + 9 : m - 3;
    return era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + (153 * mp + 2) / 5 + d - 719469;
}

u64 epoch_of(u64 y, u64 mo, u64 d, u64 h, u64 mi, u64 s) {
    return days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
}

void split(u64 secs, u64 out) {
    u64 days = secs / 86400, rest = secs % 86400;
    u64 z = days + 719468;
    u64 era = z / 146097;
    u64 doe = z % 146097;
    u64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    u64 y = yoe + era * 400;
    u64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    u64 mp = (5 * doy + 2) / 153;
    u64 day = doy - (153 * mp + 2) / 5 + 1;
    u64 month;
    if (mp < 10) {
        month = mp + 3;
    } else {
        month = mp - 9;
        y = y + 1;
    }
    const u64 v[6] = {y, month, day, rest / 3600, (rest % 3600) / 60, rest % 60};
    for (u64 i = 0; i < 6; ++i) kstate::set(out, i * 8, v[i]);
}

u64 init(Kd kd) {
    u64 f[6];
    read_stable_date(f);
    u64 epoch = date_ok(f) ? epoch_of(f[0], f[1], f[2], f[3], f[4], f[5]) : 0;
    kstate::set(kd, layout::TIME_BOOT_EPOCH, epoch);
    kstate::set(kd, layout::CLOCK_RTC_EPOCH, epoch);
    kstate::set(kd, layout::TIME_BOOT_TSC, tsc());
    kstate::set(kd, layout::TSC_KHZ, 0);
    kstate::set(kd, layout::TIME_MONO_LAST, 0);
    kstate::set(kd, layout::TIME_MONO_SHIFT, 0);
    tz_anwenden(kd);
    return boot_sec(kd);
}

u64 calibrate(Kd kd) {
    u64 t0 = ticks(kd);
    for (u64 i = 0; i < FIRST_TICK_POLLS && ticks(kd) == t0; ++i) {
    }
    if (ticks(kd) == t0) return 0;
    u64 ref = pit_khz();
    if (ref >= 1000) {
        kstate::set(kd, layout::TSC_KHZ, ref);
        return ref;
    }
    u64 s = ticks(kd);
    u64 c0 = tsc();
    for (u64 i = 0; i < SPAN_POLLS && ticks(kd) < s + SPAN_TICKS; ++i) {
    }
    u64 c1 = tsc();
    u64 n = ticks(kd) - s;
    if (n == 0) return 0;
    u64 cycles = wrap_sub(c1, c0);
    u64 ms = n * 10;
    if (cycles == 0 || ms == 0) return 0;
    u64 k = cycles / ms;
    if (k < 1000) return 0;
    kstate::set(kd, layout::TSC_KHZ, k);
    return k;
}

u64 raw_ns(Kd kd) {
    u64 shift = kstate::get(kd, layout::TIME_MONO_SHIFT);
    u64 k = khz(kd);
    if (k == 0) return wrap_add(wrap_mul(ticks(kd), NS_PER_TICK), shift);
    u64 d = wrap_sub(tsc(), kstate::get(kd, layout::TIME_BOOT_TSC));
    // Split at whole milliseconds so the product stays small.
    return wrap_add(wrap_add(wrap_mul(d / k, NS_PER_MS), wrap_mul(d % k, NS_PER_MS) / k), shift);
}

void advance_to(Kd kd, u64 ns) {
    u64 now = raw_ns(kd);
    if (now < ns) kstate::add(kd, layout::TIME_MONO_SHIFT, ns - now);
}

u64 mono_ns(Kd kd) {
    u64 raw = raw_ns(kd);
    u64 at = kd + layout::TIME_MONO_LAST;
    u64 last = atomic::load(at);
    for (u64 tries = 0; raw > last && tries < MONO_TRIES; ++tries) {
        u64 seen = atomic::cas(at, last, raw);
        if (seen == last) return raw;
        last = seen;
    }
    if (raw <= last) {
        kstate::add(kd, layout::TIME_MONO_BACK, 1);
        return last;
    }
    return raw;
}

// The shift is time the machine spent in another boot, not wall time here.
u64 real_ns(Kd kd) {
    u64 shift = kstate::get(kd, layout::TIME_MONO_SHIFT), mono = mono_ns(kd);
    return boot_sec(kd) * NS_PER_SEC + (mono > shift ? mono - shift : 0);
}
u64 now_sec(Kd kd) { return real_ns(kd) / NS_PER_SEC; }
u64 now_local(Kd kd) { return now_sec(kd) + tz_min(kd) * 60; }
u64 boot_sec(Kd kd) { return kstate::get(kd, layout::TIME_BOOT_EPOCH); }

void set_tz(Kd kd, u64 minutes) {
    if (minutes <= 1440) kstate::set(kd, layout::TIME_TZ_MINUTES, minutes);
}
u64 tz_min(Kd kd) { return kstate::get(kd, layout::TIME_TZ_MINUTES); }
void set_rtc_utc(Kd kd, u64 flag) { kstate::set(kd, layout::TIME_RTC_UTC, flag); }
u64 rtc_utc(Kd kd) { return kstate::get(kd, layout::TIME_RTC_UTC); }

void tz_anwenden(Kd kd) {
    u64 rtc = kstate::get(kd, layout::CLOCK_RTC_EPOCH);
    if (rtc == 0) return;
    u64 shift = tz_min(kd) * 60;
    u64 boot = (rtc_utc(kd) == 0 && shift < rtc) ? rtc - shift : rtc;
    kstate::set(kd, layout::TIME_BOOT_EPOCH, boot);
}

}  // namespace time_
