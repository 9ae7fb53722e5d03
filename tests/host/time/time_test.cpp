/*
 * Checks the kernel time code on the host. Calendar conversion (days_from_civil, epoch_of, split)
 * is tested on fixed dates and against Python's datetime on thousands of random values. RTC
 * reading from fake CMOS registers covers BCD and binary, 12- and 24-hour formats, the update
 * flag, readings that straddle an update, and random register contents. Time zone offsets, the
 * tick or TSC clock behind raw, monotonic and wall time, and TSC calibration against the tick and
 * against a modelled PIT channel 2 are covered too. rtc() writes a date into the fake CMOS, and
 * TimePit adds port handlers and a 1 ms tick thread.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kernel/cmdline.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/lib/muldiv.hpp"
#include "kernel/time/time.hpp"
#include "kernel/serial.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

constexpr u64 LEAP_DAY = 1709214330;  // 2024-02-29 13:45:30 UTC
// Status B values as rtc() uses them: bit 0x04 selects binary over BCD, and the names mark 0x02 as
// 24-hour mode.
constexpr u8 B_BCD_24H = 0x02, B_BIN_24H = 0x06, B_BCD_12H = 0x00, B_BIN_12H = 0x04;

// Packs two decimal digits into one byte: 45 becomes 0x45.
u8 bcd(u64 v) { return static_cast<u8>((v / 10) << 4 | (v % 10)); }

struct Date {
    u64 y, mo, d, h, mi, s;
};

class Time : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        serial::state_reset();
        fake::m().kdata = k.kd();
    }
    fake::Kdata k;
    Kd kd() const { return k.kd(); }
    fake::Cmos& cmos() { return fake::m().cmos; }

    // Puts a date into the CMOS registers in the format status B asks for.
    void rtc(u8 b, Date t) {
        // Register 0x00 holds seconds, 0x02 minutes, 0x04 hours, 0x07 day, 0x08 month and 0x09 the
        // two-digit year, so the century is lost here. Hours are written as given, so 12-hour
        // tests set the PM bit themselves.
        fake::Cmos& c = cmos();
        c.present = true;
        c.regs[0x0B] = b;
        auto enc = [b](u64 v) { return (b & 0x04) ? static_cast<u8>(v) : bcd(v); };
        c.regs[0x09] = enc(t.y % 100);
        c.regs[0x08] = enc(t.mo);
        c.regs[0x07] = enc(t.d);
        c.regs[0x04] = enc(t.h);
        c.regs[0x02] = enc(t.mi);
        c.regs[0x00] = enc(t.s);
    }
    // time_::split writes year, month, day, hour, minute and second into six u64 at the given
    // address.
    std::vector<u64> split(u64 s) {
        u64 out[6];
        time_::split(s, reinterpret_cast<u64>(out));
        return std::vector<u64>(out, out + 6);
    }
    void set(u64 off, u64 v) { kstate::set(kd(), off, v); }
    u64 get(u64 off) { return kstate::get(kd(), off); }
};

// Writes the input and the script to mkstemp files, runs python3 on them through popen and returns
// its whole stdout. It expects a zero exit status and removes both files afterwards. Needs python3
// on the host.
std::string run_python(const std::string& script, const std::string& input) {
    char in_path[] = "/tmp/time_cases_XXXXXX";
    char py_path[] = "/tmp/time_script_XXXXXX";
    int a = mkstemp(in_path), b = mkstemp(py_path);
    EXPECT_GE(a, 0);
    EXPECT_GE(b, 0);
    close(a);
    close(b);
    std::ofstream(in_path) << input;
    std::ofstream(py_path) << script;
    std::string cmd = std::string("python3 ") + py_path + " " + in_path;
    FILE* p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0);
    unlink(in_path);
    unlink(py_path);
    return out;
}

}  // namespace

TEST_F(Time, DaysFromCivilKnownDays) {
    EXPECT_EQ(time_::days_from_civil(1970, 1, 1), 0u);
    EXPECT_EQ(time_::days_from_civil(2000, 3, 1), 11017u);
    EXPECT_EQ(time_::days_from_civil(2000, 2, 29), 11016u);
    EXPECT_EQ(time_::days_from_civil(2100, 3, 1), 47541u);
    EXPECT_EQ(time_::epoch_of(2024, 2, 29, 13, 45, 30), LEAP_DAY);
}

TEST_F(Time, LeapYears) {
    // Leap years by the Gregorian rule: 2000 and 2400 are, 1900 and 2100 are not.
    for (u64 y : {1972u, 1996u, 2000u, 2004u, 2024u, 2400u})
        EXPECT_EQ(time_::days_from_civil(y, 3, 1) - time_::days_from_civil(y, 2, 28), 2u) << y;
    for (u64 y : {1970u, 1999u, 2023u, 2100u, 2200u, 2300u})
        EXPECT_EQ(time_::days_from_civil(y, 3, 1) - time_::days_from_civil(y, 2, 28), 1u) << y;
    EXPECT_EQ(split(time_::epoch_of(2000, 2, 29, 0, 0, 0)), (std::vector<u64>{2000, 2, 29, 0, 0, 0}));
    // 2100 is not a leap year, so the second after February 28 23:59:59 is March 1.
    EXPECT_EQ(split(time_::epoch_of(2100, 2, 28, 23, 59, 59) + 1), (std::vector<u64>{2100, 3, 1, 0, 0, 0}));
}

TEST_F(Time, SplitEdges) {
    EXPECT_EQ(split(0), (std::vector<u64>{1970, 1, 1, 0, 0, 0}));
    EXPECT_EQ(split(LEAP_DAY), (std::vector<u64>{2024, 2, 29, 13, 45, 30}));
    // These are the last second before 2000-02-29 and the last second of 2199, as the expected
    // splits show.
    EXPECT_EQ(split(951782399), (std::vector<u64>{2000, 2, 28, 23, 59, 59}));
    EXPECT_EQ(split(7258118399), (std::vector<u64>{2199, 12, 31, 23, 59, 59}));
}

TEST_F(Time, DateArithmeticAgreesWithPython) {
    std::mt19937_64 rng(20240229);
    const u64 last = time_::epoch_of(9999, 12, 31, 23, 59, 59);
    // Fixed boundary seconds plus the last second of 9999 come first, then 3000 uniform values up
    // to that second and 1000 below 2200.
    std::vector<u64> secs = {0, 59, 86399, 86400, 951782399, 951782400, 4107542399, 4107542400, last};
    for (int i = 0; i < 3000; ++i) secs.push_back(rng() % (last + 1));
    for (int i = 0; i < 1000; ++i) secs.push_back(rng() % (time_::epoch_of(2200, 1, 1, 0, 0, 0)));
    std::ostringstream in;
    // "s N" asks Python to split N, and "d y mo d h mi s" asks for the epoch of a date. The script
    // answers one line per request, in the same order.
    for (u64 s : secs) in << "s " << s << '\n';
    // Dates in calendar form, each field in its range; the day is clamped to 28
    // so every month has it.
    std::vector<Date> dates;
    for (int i = 0; i < 3000; ++i)
        dates.push_back(Date{1970 + rng() % 8030, 1 + rng() % 12, 1 + rng() % 28, rng() % 24, rng() % 60, rng() % 60});
    for (const Date& t : dates) in << "d " << t.y << ' ' << t.mo << ' ' << t.d << ' ' << t.h << ' ' << t.mi << ' ' << t.s << '\n';
    const char* script =
        "import sys, datetime, calendar\n"
        "E = datetime.datetime(1970, 1, 1)\n"
        "for l in open(sys.argv[1]):\n"
        "    w = l.split()\n"
        "    if w[0] == 's':\n"
        "        t = E + datetime.timedelta(seconds=int(w[1]))\n"
        "        print(t.year, t.month, t.day, t.hour, t.minute, t.second)\n"
        "    else:\n"
        "        print(calendar.timegm(tuple(int(x) for x in w[1:7])))\n";
    std::istringstream out(run_python(script, in.str()));
    std::string line;
    for (u64 s : secs) {
        ASSERT_TRUE(std::getline(out, line));
        std::istringstream words(line);
        std::vector<u64> want(6);
        for (u64& v : want) words >> v;
        std::vector<u64> got = split(s);
        ASSERT_EQ(got, want) << s;
        // Splitting and then joining must return the same second.
        EXPECT_EQ(time_::epoch_of(got[0], got[1], got[2], got[3], got[4], got[5]), s);
    }
    for (const Date& t : dates) {
        ASSERT_TRUE(std::getline(out, line));
        EXPECT_EQ(time_::epoch_of(t.y, t.mo, t.d, t.h, t.mi, t.s), std::stoull(line))
            << t.y << '-' << t.mo << '-' << t.d;
    }
}

TEST_F(Time, BcdLeapDayGivesItsEpoch) {
    rtc(B_BCD_24H, {2024, 2, 29, 13, 45, 30});
    EXPECT_EQ(time_::init(kd()), LEAP_DAY);
    EXPECT_EQ(time_::boot_sec(kd()), LEAP_DAY);
    EXPECT_EQ(get(layout::TIME_BOOT_EPOCH), LEAP_DAY);
    // init stores the reading as the boot epoch, and split takes it back to the date that was
    // written.
    EXPECT_EQ(split(time_::boot_sec(kd())), (std::vector<u64>{2024, 2, 29, 13, 45, 30}));
}

TEST_F(Time, BinaryModeGivesTheSameEpoch) {
    rtc(B_BIN_24H, {2024, 2, 29, 13, 45, 30});
    EXPECT_EQ(time_::init(kd()), LEAP_DAY);
}

TEST_F(Time, FieldsAndYearRange) {
    rtc(B_BCD_24H, {2024, 2, 29, 13, 45, 30});
    EXPECT_EQ(time_::rtc_field(time_::F_YEAR), 2024u);
    EXPECT_EQ(time_::rtc_field(time_::F_MONTH), 2u);
    EXPECT_EQ(time_::rtc_field(time_::F_DAY), 29u);
    EXPECT_EQ(time_::rtc_field(time_::F_HOUR), 13u);
    EXPECT_EQ(time_::rtc_field(time_::F_MINUTE), 45u);
    EXPECT_EQ(time_::rtc_field(time_::F_SECOND), 30u);
    // Any field number other than the named ones reads the seconds register.
    EXPECT_EQ(time_::rtc_field(6), 30u);   // other numbers read the second
    EXPECT_EQ(time_::rtc_field(999), 30u);
    cmos().regs[0x09] = 0x69;
    // The two-digit year gets the century 2000 added: 0x69 gives 2069.
    EXPECT_EQ(time_::rtc_field(time_::F_YEAR), 2069u);
    cmos().regs[0x09] = 0xA5;  // not BCD, yet within the accepted years
    // 0xA5 decodes as 10*10 + 5 = 105, so the year is 2105.
    EXPECT_EQ(time_::rtc_field(time_::F_YEAR), 2105u);
    EXPECT_EQ(time_::init(kd()), time_::epoch_of(2105, 2, 29, 13, 45, 30));
    cmos().regs[0x08] = 0x13;
    // Month 13 and day 0 make init reject the reading and return 0. The boot epoch then stays 0.
    EXPECT_EQ(time_::init(kd()), 0u);
    cmos().regs[0x08] = 0x02;
    cmos().regs[0x07] = 0x00;
    EXPECT_EQ(time_::init(kd()), 0u);
    EXPECT_EQ(time_::boot_sec(kd()), 0u);
}

TEST_F(Time, TwelveHourFormats) {
    rtc(B_BCD_12H, {2024, 2, 29, 1, 45, 30});
    struct {
        u8 b, reg;
        u64 hour;
    } cases[] = {{B_BCD_12H, 0x81, 13}, {B_BCD_12H, 0x92, 12}, {B_BCD_12H, 0x12, 0}, {B_BCD_12H, 0x01, 1},
                 {B_BCD_12H, 0x91, 23}, {B_BCD_12H, 0x11, 11}, {B_BIN_12H, 0x81, 13}, {B_BIN_12H, 0x8C, 12},
                 {B_BIN_12H, 0x0C, 0},  {B_BIN_12H, 0x8B, 23}, {B_BCD_24H, 0x23, 23}, {B_BIN_24H, 0x17, 23}};
    for (auto& c : cases) {
        cmos().regs[0x0B] = c.b;
        cmos().regs[0x04] = c.reg;
        EXPECT_EQ(time_::rtc_field(time_::F_HOUR), c.hour) << std::hex << int(c.b) << " " << int(c.reg);
    }
    // The PM bit belongs to the hour alone: a minute register with bit 7 set
    // in 12-hour mode is read as it stands.
    cmos().regs[0x0B] = B_BIN_12H;
    cmos().regs[0x02] = 0x85;
    EXPECT_EQ(time_::rtc_field(time_::F_MINUTE), 0x85u);
    cmos().regs[0x0B] = B_BCD_12H;
    cmos().regs[0x04] = 0x81;
    cmos().regs[0x02] = 0x45;
    EXPECT_EQ(time_::init(kd()), time_::epoch_of(2024, 2, 29, 13, 45, 30));
}

TEST_F(Time, WaitsForTheUpdateFlag) {
    rtc(B_BCD_24H, {2024, 2, 29, 13, 45, 30});
    // The update flag reads as set 500 times and then clears, which costs 501 status A reads.
    cmos().uip_reads = 500;
    EXPECT_EQ(time_::rtc_field(time_::F_SECOND), 30u);
    EXPECT_EQ(cmos().status_a_reads, 501u);
    // A flag that never clears: the field is read after the last poll anyway.
    cmos().status_a_reads = 0;
    cmos().uip_reads = ~0ull;
    EXPECT_EQ(time_::rtc_field(time_::F_MINUTE), 45u);
    // Polling stops after 100000 status A reads.
    EXPECT_EQ(cmos().status_a_reads, 100000u);
}

TEST_F(Time, ReadingThatStraddlesAnUpdateIsNotMixed) {
    const Date before{2023, 12, 31, 23, 59, 59}, after{2024, 1, 1, 0, 0, 0};
    const u64 e1 = time_::epoch_of(2023, 12, 31, 23, 59, 59), e2 = e1 + 1;
    // The after_read hook switches the whole date to the new year after the at-th data read, for
    // each at from 1 to 30. The result must be either the old second or the new one, never fields
    // mixed from both.
    for (u64 at = 1; at <= 30; ++at) {
        rtc(B_BCD_24H, before);
        cmos().data_reads = 0;
        cmos().after_read = [this, at, after](fake::Cmos& c) {
            if (c.data_reads == at) rtc(B_BCD_24H, after);
        };
        u64 e = time_::init(kd());
        EXPECT_TRUE(e == e1 || e == e2) << "update after read " << at << ": " << e;
        cmos().after_read = nullptr;
    }
}

TEST_F(Time, ClockThatNeverHoldsStillStillEnds) {
    rtc(B_BCD_24H, {2024, 2, 29, 13, 45, 0});
    // The seconds register changes every three data reads. init must still end inside that minute
    // after at most 60 data reads.
    cmos().after_read = [](fake::Cmos& c) { c.regs[0x00] = bcd((c.data_reads / 3) % 60); };
    u64 e = time_::init(kd());
    EXPECT_GE(e, time_::epoch_of(2024, 2, 29, 13, 45, 0));
    EXPECT_LT(e, time_::epoch_of(2024, 2, 29, 13, 46, 0));
    EXPECT_LE(cmos().data_reads, 5u * 12u);
}

TEST_F(Time, GarbageRtcNeverPanics) {
    std::mt19937 rng(7);
    const u64 top = time_::epoch_of(2199, 12, 31, 23, 59, 59);
    u64 accepted = 0;
    // Random bytes go into every date register and status B, 20000 times. Any accepted reading
    // must fall between 2000 and the end of 2199, and at least one must be accepted.
    for (int i = 0; i < 20000; ++i) {
        fake::Cmos& c = cmos();
        c.present = true;
        for (u8 r : {0x00, 0x02, 0x04, 0x07, 0x08, 0x09, 0x0B}) c.regs[r] = static_cast<u8>(rng());
        u64 e = time_::init(kd());
        ASSERT_LE(e, top);
        if (e != 0) {
            accepted++;
            std::vector<u64> f = split(e);
            ASSERT_GE(f[0], 2000u);
        }
    }
    EXPECT_GT(accepted, 0u);
}

TEST_F(Time, MissingRtcGivesEpochZero) {
    // No CMOS: every port read is 0xFF, the update flag never clears.
    EXPECT_EQ(time_::init(kd()), 0u);
    EXPECT_EQ(time_::now_sec(kd()), 0u);
}

TEST_F(Time, InitStartsTheTimeBase) {
    // init clears the TSC rate and the last monotonic value but keeps the backward count. It
    // stamps the boot TSC with the current cycles, which stay at 5000 because the step is 0.
    rtc(B_BCD_24H, {2024, 2, 29, 13, 45, 30});
    set(layout::TSC_KHZ, 1234);
    set(layout::TIME_MONO_LAST, 999);
    set(layout::TIME_MONO_BACK, 7);
    fake::m().cycles = 5000;
    fake::m().cycle_step = 0;
    time_::init(kd());
    EXPECT_EQ(time_::khz(kd()), 0u);
    EXPECT_EQ(get(layout::TIME_MONO_LAST), 0u);
    EXPECT_EQ(get(layout::TIME_MONO_BACK), 7u);
    EXPECT_EQ(get(layout::TIME_BOOT_TSC), 5000u);
}

TEST_F(Time, TimeZoneOnLocalRtc) {
    rtc(B_BCD_24H, {2024, 2, 29, 13, 45, 30});
    time_::set_tz(kd(), 60);
    // With a local-time RTC a 60-minute offset is subtracted: LEAP_DAY - 3600.
    EXPECT_EQ(time_::init(kd()), LEAP_DAY - 3600);
    EXPECT_EQ(time_::now_local(kd()) - time_::now_sec(kd()), 3600u);
    // The boot epoch is taken again from the stored RTC reading, not from the previous boot epoch,
    // so calling tz_anwenden twice leaves LEAP_DAY - 3600.
    time_::tz_anwenden(kd());  // a second application subtracts nothing more
    time_::tz_anwenden(kd());
    EXPECT_EQ(time_::boot_sec(kd()), LEAP_DAY - 3600);
}

TEST_F(Time, TimeZoneOnUtcRtc) {
    rtc(B_BCD_24H, {2024, 2, 29, 13, 45, 30});
    time_::set_tz(kd(), 60);
    time_::set_rtc_utc(kd(), 1);
    EXPECT_EQ(time_::rtc_utc(kd()), 1u);
    // With rtc_utc set the reading is kept as it is. The offset then only separates local time
    // from UTC.
    EXPECT_EQ(time_::init(kd()), LEAP_DAY);
    EXPECT_EQ(time_::now_local(kd()) - time_::now_sec(kd()), 3600u);
}

TEST_F(Time, TimeZoneBounds) {
    // Offsets from 0 to 1440 minutes are accepted. Larger values are refused and the previous
    // offset stays.
    time_::set_tz(kd(), 120);
    time_::set_tz(kd(), 1441);
    EXPECT_EQ(time_::tz_min(kd()), 120u);
    time_::set_tz(kd(), 99999);
    EXPECT_EQ(time_::tz_min(kd()), 120u);
    time_::set_tz(kd(), 1440);
    EXPECT_EQ(time_::tz_min(kd()), 1440u);
    time_::set_tz(kd(), 0);
    EXPECT_EQ(time_::tz_min(kd()), 0u);
}

TEST_F(Time, TimeZoneNotAboveTheReading) {
    // Before any reading nothing changes.
    time_::set_tz(kd(), 60);
    time_::tz_anwenden(kd());
    EXPECT_EQ(time_::boot_sec(kd()), 0u);
    // An offset not below the reading leaves it unchanged.
    set(layout::CLOCK_RTC_EPOCH, 3600);
    time_::tz_anwenden(kd());
    EXPECT_EQ(time_::boot_sec(kd()), 3600u);
    set(layout::CLOCK_RTC_EPOCH, 3601);
    time_::tz_anwenden(kd());
    EXPECT_EQ(time_::boot_sec(kd()), 1u);
}

TEST_F(Time, CommandLineZoneAppliesToTheLaterReading) {
    struct {
        const char* line;
        u64 boot;
    } cases[] = {{"tz=120", LEAP_DAY - 7200}, {"tz=120 rtcutc", LEAP_DAY}, {"tz=1441", LEAP_DAY}, {"", LEAP_DAY},
                 {"tz=", LEAP_DAY}, {"tz=1440", LEAP_DAY - 86400}};
    for (auto& c : cases) {
        fake::Kdata kk;
        std::string line = c.line;
        rtc(B_BCD_24H, {2024, 2, 29, 13, 45, 30});
        // Parsing the command line only records the zone and rtcutc; the boot epoch stays 0 until
        // init. "tz=1441" and "tz=" leave the offset at 0.
        cmdline::mode_of(kk.kd(), reinterpret_cast<u64>(line.c_str()));
        EXPECT_EQ(time_::boot_sec(kk.kd()), 0u) << c.line;
        EXPECT_EQ(time_::init(kk.kd()), c.boot) << c.line;
    }
}

TEST_F(Time, RawNanosecondsOnTheTick) {
    set(layout::TICKS, 250);
    // Without a TSC rate the clock runs on ticks of 10 ms: 250 ticks give 2.5 s.
    EXPECT_EQ(time_::raw_ns(kd()), 2500000000u);
}

TEST_F(Time, RawNanosecondsOnTheTsc) {
    fake::m().cycle_step = 0;
    set(layout::TIME_BOOT_TSC, 1000);
    fake::m().cycles = 1000 + 1500000000;
    set(layout::TSC_KHZ, 1000000);  // 1 GHz
    // With a rate, ns = (cycles - boot TSC) * 1e6 / kHz. At 1e6 kHz, 1.5e9 cycles give 1.5e9 ns.
    EXPECT_EQ(time_::raw_ns(kd()), 1500000000u);
    set(layout::TSC_KHZ, 3);
    fake::m().cycles = 1010;
    EXPECT_EQ(time_::raw_ns(kd()), 3333333u);  // 3 ms + a third of one
    // A TSC below the boot TSC wraps rather than panics.
    fake::m().cycles = 10;
    set(layout::TSC_KHZ, 2600000);
    // Only checks that this returns.
    time_::raw_ns(kd());
}

TEST_F(Time, NowFromBootEpochAndMonotonicClock) {
    set(layout::TIME_BOOT_EPOCH, LEAP_DAY);
    set(layout::TICKS, 250);
    time_::set_tz(kd(), 90);
    // Wall time is the boot epoch in ns plus the raw clock, and local time adds 90 minutes, which
    // is 5400 s.
    EXPECT_EQ(time_::real_ns(kd()), LEAP_DAY * 1000000000ull + 2500000000ull);
    EXPECT_EQ(time_::now_sec(kd()), LEAP_DAY + 2);
    EXPECT_EQ(time_::now_local(kd()), LEAP_DAY + 2 + 5400);
}

TEST_F(Time, AdvanceMovesTheMonotonicClockOnButNeitherBackNorTheWallClock) {
    set(layout::TIME_BOOT_EPOCH, LEAP_DAY);
    set(layout::TICKS, 300);
    u64 wall = time_::real_ns(kd());
    // From 3e9 ns raw, advancing to 8.4e9 adds a shift of 5.4e9 to the raw clock but not to the
    // wall clock.
    time_::advance_to(kd(), 8400000000);
    EXPECT_EQ(time_::raw_ns(kd()), 8400000000u);
    EXPECT_EQ(time_::real_ns(kd()), wall);
    set(layout::TICKS, 310);
    // 310 ticks give 3.1e9 ns, plus the 5.4e9 shift, for 8.5e9 ns.
    EXPECT_EQ(time_::mono_ns(kd()), 8500000000u);
    EXPECT_EQ(time_::real_ns(kd()), wall + 100000000);
    // A target below the current time moves nothing.
    time_::advance_to(kd(), 1000);
    EXPECT_EQ(time_::raw_ns(kd()), 8500000000u);
    // The same on the TSC, and a new boot starts from nothing moved.
    fake::m().cycle_step = 0;
    set(layout::TIME_BOOT_TSC, 0);
    fake::m().cycles = 2000000000;
    set(layout::TSC_KHZ, 1000000);
    EXPECT_EQ(time_::raw_ns(kd()), 2000000000u + 5400000000u);  // 2 s of TSC and the shift
    time_::init(kd());
    // A new init resets the shift to 0.
    EXPECT_EQ(get(layout::TIME_MONO_SHIFT), 0u);
}

TEST_F(Time, EqualReadingCountsAsBackward) {
    set(layout::TICKS, 5);
    // 5 ticks are 50 ms. A reading equal to the last one, or lower (4 ticks), returns the last
    // value and raises the backward count.
    EXPECT_EQ(time_::mono_ns(kd()), 50000000u);
    EXPECT_EQ(get(layout::TIME_MONO_BACK), 0u);
    EXPECT_EQ(time_::mono_ns(kd()), 50000000u);
    EXPECT_EQ(get(layout::TIME_MONO_BACK), 1u);
    set(layout::TICKS, 4);
    EXPECT_EQ(time_::mono_ns(kd()), 50000000u);
    EXPECT_EQ(get(layout::TIME_MONO_BACK), 2u);
}

TEST_F(Time, MonotonicClockNeverGoesBack) {
    std::mt19937_64 rng(99);
    fake::m().cycle_step = 0;
    set(layout::TIME_BOOT_TSC, 0);
    // The TSC sometimes drops, and the rate switches between 0 (ticks) and 2.6 GHz (TSC), so raw
    // time jumps both ways. mono_ns must never go back, and the backward count shows the clamp was
    // used.
    u64 prev = 0, tick = 0, cyc = 0;
    for (int i = 0; i < 20000; ++i) {
        // Ticks and TSC move forward with jitter, and the time base switches
        // back and forth between them, which makes the raw value jump.
        tick += rng() % 3;
        cyc += rng() % 40000000;
        if (rng() % 50 == 0) cyc -= std::min<u64>(cyc, rng() % 80000000);
        set(layout::TICKS, tick);
        fake::m().cycles = cyc;
        set(layout::TSC_KHZ, (rng() % 4 == 0) ? 0 : 2600000);
        u64 now = time_::mono_ns(kd());
        ASSERT_GE(now, prev) << i;
        prev = now;
    }
    EXPECT_GT(get(layout::TIME_MONO_BACK), 0u);
}

TEST_F(Time, MonotonicClockAcrossThreads) {
    std::atomic<u64> ticks{1};
    set(layout::TICKS, 1);
    std::atomic<bool> bad{false};
    // Both threads read the clock and bump the shared tick atomically every 16 reads. A decrease
    // within one thread sets bad.
    auto reader = [&] {
        u64 prev = 0;
        for (int i = 0; i < 200000; ++i) {
            u64 now = time_::mono_ns(kd());
            if (now < prev) bad = true;
            prev = now;
            if (i % 16 == 0) __atomic_store_n(reinterpret_cast<u64*>(kd() + layout::TICKS), ++ticks, __ATOMIC_SEQ_CST);
        }
    };
    std::thread a(reader), b(reader);
    a.join();
    b.join();
    EXPECT_FALSE(bad);
}

TEST_F(Time, CalibrationWithoutTicksRefuses) {
    set(layout::TSC_KHZ, 1234);
    set(layout::TICKS, 77);
    // The tick never moves here, so calibrate gives 0 and keeps the old rate.
    EXPECT_EQ(time_::calibrate(kd()), 0u);
    EXPECT_EQ(time_::khz(kd()), 1234u);
}

TEST_F(Time, CalibrationAgainstTheTick) {
    std::atomic<bool> stop{false};
    u64* tick = reinterpret_cast<u64*>(kd() + layout::TICKS);
    std::thread timer([&] {
        while (!stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            __atomic_fetch_add(tick, 1, __ATOMIC_SEQ_CST);
        }
    });
    // Two TSC reads bracket the measurement, so it sees exactly one step.
    fake::m().cycle_step = 2000000;
    u64 k = time_::calibrate(kd());
    // The TSC moves one step between the two reads; how many ticks the thread
    // managed meanwhile depends on the host's load, so accept any whole count.
    bool whole = false;
    // The TSC advances one step of 2000000 cycles between its two reads. Over n ticks of 10 ms
    // this is 2000000 / (10 n) kHz; for example, one tick gives 200000 kHz.
    for (u64 n = 1; n <= 200; ++n) whole |= k == 2000000 / (10 * n);
    EXPECT_TRUE(whole) << k;
    EXPECT_EQ(time_::khz(kd()), k);
    // Below 1000 kHz the result is refused and the old value stays.
    fake::m().cycle_step = 100;
    // 100 cycles over at least one tick is a rate below 1000 kHz, so it is refused.
    EXPECT_EQ(time_::calibrate(kd()), 0u);
    EXPECT_EQ(time_::khz(kd()), k);
    stop = true;
    timer.join();
}

TEST_F(Time, CmosIndexMustFitAByte) {
    rtc(B_BCD_24H, {2024, 2, 29, 13, 45, 30});
    // Index 0x09 is the BCD year 24. An index of 0x100 does not fit a byte and panics through the
    // checked cast.
    EXPECT_EQ(time_::cmos(0x09), 0x24u);
    EXPECT_DEATH(time_::cmos(0x100), "panic: integer overflow casting");
}

namespace {

// PIT channel 2 in mode 0 beside a TSC of 2.4 GHz: every port access takes
// a microsecond, and the host may stop the machine for a while after a
// given number of accesses (the pause moves both clocks, but no tick comes).
struct PitModel {
    static constexpr u64 TSC_HZ = 2400000000;
    u64 armed = 0, latched = 0, reads = 0, accesses = 0;
    bool high_byte = false;
    u64 pause_every = 0, pause_cycles = 0;

    // Channel ticks since arming, at 1193182 Hz against the 2.4 GHz TSC.
    u64 pit_ticks() const { return mul_div(fake::m().cycles - armed, 1193182, TSC_HZ); }
    void step() {
        // Adds 2400 cycles, 1 us, per call. Every pause_every-th call adds pause_cycles on top,
        // moving the TSC without any tick.
        fake::m().cycles += TSC_HZ / 1000000;
        if (pause_every != 0 && ++accesses % pause_every == 0) fake::m().cycles += pause_cycles;
    }
    void install() {
        fake::m().port_in = [this](u16 port, int, u32* v) {
            if (port == 0x61) {
                step();
                *v = pit_ticks() >= 0xFFFF ? 0x21 : 0x01;
                return true;
            }
            if (port != 0x42) return false;
            step();
            *v = high_byte ? (latched >> 8) & 0xFF : latched & 0xFF;
            high_byte = !high_byte;
            return true;
        };
        fake::m().port_out = [this](u16 port, u32 value, int) {
            // A latch command stores the down-count as 0xFFFF minus the elapsed ticks modulo
            // 0x10000, and restarts reading at the low byte.
            if (port == 0x43 && value == 0x80) {
                step();
                latched = (0xFFFF - pit_ticks() % 0x10000) & 0xFFFF;
                high_byte = false;
                return true;
            }
            if (port == 0x42) {
                // The second byte written to the channel arms it at the current cycles.
                if (high_byte) armed = fake::m().cycles;
                high_byte = !high_byte;
                return true;
            }
            // Other writes to 0x43 and 0x61 are accepted. Any other port is left to the default
            // handling.
            return port == 0x43 || port == 0x61;
        };
    }
};

class TimePit : public Time {
protected:
    void SetUp() override {
        Time::SetUp();
        pit.install();
        // Each TSC read adds 240 cycles, 0.1 us at 2.4 GHz.
        fake::m().cycle_step = 240;  // 0.1 us per TSC read
        timer = std::thread([this] {
            u64* tick = reinterpret_cast<u64*>(kd() + layout::TICKS);
            while (!stop) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                __atomic_fetch_add(tick, 1, __ATOMIC_SEQ_CST);
            }
        });
    }
    // Stops the tick thread and removes the port handlers so later tests see the default ports.
    void TearDown() override {
        stop = true;
        timer.join();
        fake::m().port_in = nullptr;
        fake::m().port_out = nullptr;
    }
    PitModel pit;
    std::atomic<bool> stop{false};
    std::thread timer;
};

}  // namespace

TEST_F(TimePit, MeasuresTheTscAgainstTheChannel) {
    u64 k = time_::calibrate(kd());
    // Within 0.1% of 2.4 GHz, which is 2400000 kHz.
    EXPECT_NEAR(static_cast<double>(k), 2400000.0, 2400.0);
    EXPECT_EQ(time_::khz(kd()), k);
}

// Pauses of the host, long and short, between any two accesses: an attempt
// the pause spoils (the channel wrapped, a stamp took too long) is left out
// and the rate stays exact. A tick count would have seen each pause as time
// of too few ticks.
TEST_F(TimePit, PausesOfTheHostDoNotSkewTheRate) {
    struct Case {
        u64 every;
        u64 ms;
    } cases[] = {{997, 30}, {3001, 8}, {50, 1}, {7, 70}};
    for (const Case& c : cases) {
        pit.pause_every = c.every;
        // For example, 30 ms is 30 * 2400000 = 72000000 cycles.
        pit.pause_cycles = c.ms * (PitModel::TSC_HZ / 1000);
        u64 k = time_::calibrate(kd());
        if (c.every == 7) {
            // Every stamp and every span spoiled: no clean reading, so the
            // tick decides, and two TSC reads 0.1 us apart are refused as a
            // rate below 1 MHz: the last good value stays.
            EXPECT_EQ(k, 0u);
            EXPECT_NEAR(static_cast<double>(time_::khz(kd())), 2400000.0, 2400.0);
            continue;
        }
        EXPECT_NEAR(static_cast<double>(k), 2400000.0, 2400.0) << c.every << " " << c.ms;
    }
}

// A polled wait gives up only once its polls and its time have both run
// out; without a known TSC rate the polls alone decide; the stretch caps it.
TEST_F(Time, PollFloorWaitsForThePollsAndTheTime) {
    // PollFloor gets a rate, a time in us, 10 polls and a stretch of 4. It is over only once 10
    // polls are made and the time has passed; without a rate the polls alone decide, and at 40
    // polls it is over in any case, while 39 is still short.
    fake::m().cycle_step = 1000;  // 1 ms per TSC read at 1 MHz
    struct Case {
        const char* what;
        u64 hz, us, made;
        bool over;
    } cases[] = {
        {"polls left", 1000000, 5000, 9, false},
        {"polls out, time not", 1000000, 500000, 10, false},
        {"no rate: polls decide", 0, 500000, 10, true},
        {"polls and time out", 1000000, 500, 10, true},
        {"stretch reached", 1000000, 500000, 40, true},
        {"below the stretch", 1000000, 500000, 39, false},
    };
    for (const Case& c : cases) {
        time_::PollFloor wait(c.hz, c.us, 10, 4);
        EXPECT_EQ(wait.over(c.made), c.over) << c.what;
    }
}
