// The power boot stage: the processor's power features, the battery and
// thermal-zone scan, the balanced profile, one throttle check, the energy
// monitor armed, and the power report.
#include "kernel/start/kmain.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/kutil.hpp"
#include "kernel/modewords.hpp"
#include "kernel/pwr/batt.hpp"
#include "kernel/pwr/pmon.hpp"
#include "kernel/pwr/pwr.hpp"
#include "kernel/serial.hpp"

namespace kmain {

namespace {

// About 90 degrees Celsius in the thermal zone's tenths of a kelvin.
constexpr u64 HOT_ZONE = 3632;

// Prints the power, thermal and battery figures; phex for register-style words and pnum for counts
// and readings.
void power_report(Kd kd) {
    namespace o = pwr::o;
    kutil::phex("caps", pwr::caps(kd));
    kutil::pnum("profile", pwr::cur_profile(kd));
    kutil::phex("ratios", pwr::value(kd, o::ratios));
    kutil::pnum("ratiosrc", pwr::value(kd, o::ratiosrc));
    kutil::phex("perfctl", pwr::value(kd, o::perfctl));
    kutil::phex("perfback", pwr::value(kd, o::perfback));
    kutil::phex("hwpreq", pwr::value(kd, o::hwpreq));
    kutil::phex("hwpback", pwr::value(kd, o::hwpback));
    kutil::phex("misc", pwr::value(kd, o::misc));
    kutil::phex("miscback", pwr::value(kd, o::miscback));
    kutil::phex("miscorig", pwr::value(kd, o::miscorig));
    kutil::pnum("cstate", pwr::value(kd, o::cstate));
    kutil::pnum("temp", pwr::temp_c(kd));
    kutil::pnum("tempok", pwr::value(kd, o::tempok));
    kutil::pnum("tjmax", pwr::value(kd, o::tjmax));
    kutil::pnum("throttles", pwr::value(kd, o::throttles));
    kutil::pnum("applies", pwr::value(kd, o::applies));
    kutil::pnum("tzraw", pwr::value(kd, o::tzraw));
    kutil::pnum("batpresent", batt::present(kd) ? 1 : 0);
    kutil::pnum("percent", batt::percent(kd));
    kutil::pnum("minutes", batt::minutes(kd));
    kutil::pnum("batremain", batt::value(kd, batt::o::remaining));
    kutil::pnum("batfull", batt::value(kd, batt::o::full));
    kutil::pnum("batrate", batt::value(kd, batt::o::rate));
    kutil::pnum("batstate", batt::value(kd, batt::o::state));
    kutil::pnum("ac", batt::ac_online(kd) ? 1 : 0);
    kutil::pnum("acok", batt::ac_known(kd) ? 1 : 0);
    kutil::pnum("tables", batt::value(kd, batt::o::tables));
}

// Prints one "k18: name = value" line in decimal.
void kpair(const char* name, u64 n) {
    serial::puts("k18: ");
    serial::puts(name);
    serial::puts(" = ");
    serial::dec(n);
    serial::nl();
}

// A snapshot of the three idle counters.
struct Idle {
    u64 mwaits, hlts, runs;
};
Idle idle_now(Kd kd) {
    return {pwr::value(kd, pwr::o::mwaits), pwr::value(kd, pwr::o::hlts), pwr::value(kd, pwr::o::idleruns)};
}
// Prints how much each counter rose since before, using unsigned subtraction.
void idle_pairs(Kd kd, const Idle& before, const char* mw, const char* hl, const char* ir) {
    Idle now = idle_now(kd);
    kpair(mw, now.mwaits - before.mwaits);
    kpair(hl, now.hlts - before.hlts);
    kpair(ir, now.runs - before.runs);
}

}  // namespace

// The ring-3 power suite, then the idle counters under a computing load and
// under a sleeping one.
void power_test(Kd kd) {
    if (!kstate::mode_on(kd, mode::pwr)) {
        serial::puts("k18: skipped");
        serial::nl();
        return;
    }
    serial::puts("k18: begin");
    serial::nl();
    // The exit code is printed as unsigned, so -1 shows as 18446744073709551615.
    i64 code = run_and_wait(kd, 45, 0);
    serial::puts("k18: ring3 exit=");
    serial::dec(static_cast<u64>(code));
    serial::nl();
    // A fresh snapshot before each run makes each pair of figures count only that run's idle
    // events.
    Idle before = idle_now(kd);
    run_and_wait(kd, 47, 4000000);
    idle_pairs(kd, before, "mwaits_load", "hlts_load", "idleruns_load");
    before = idle_now(kd);
    run_and_wait(kd, 46, 800);
    idle_pairs(kd, before, "mwaits_idle", "hlts_idle", "idleruns_idle");
}

void power_stage(Kd kd) {
    if (kstate::mode_on(kd, mode::nopwr)) {
        serial::puts("pwr: skipped");
        serial::nl();
        return;
    }
    // Probe and battery scan come first, because the thermal zone copied below comes from the
    // scan.
    pwr::probe(kd);
    batt::scan(kd);
    if (kstate::mode_on(kd, mode::battfake)) batt::fake(kd);
    // When a thermal zone was found, its reading becomes tzraw and the thermal_zone cap bit is
    // added.
    if (batt::value(kd, batt::o::tz_found) != 0) {
        pwr::set_value(kd, pwr::o::tzraw, batt::value(kd, batt::o::tz));
        pwr::set_value(kd, pwr::o::caps, pwr::caps(kd) | pwr::cap::thermal_zone);
    }
    // Applied after the zone copy, so pwrhot overrides a real reading.
    if (kstate::mode_on(kd, mode::pwrhot)) pwr::set_value(kd, pwr::o::tzraw, HOT_ZONE);
    pwr::set_profile(kd, 1);
    // The throttle check runs after profile 1 is set and tzraw holds its final value. The report
    // then shows the outcome.
    pwr::throttle_check(kd);
    pmon::arm(kd);
    power_report(kd);
}

}  // namespace kmain
