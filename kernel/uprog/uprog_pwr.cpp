// The power tests of the ring-3 program (selectors 45 to 47): the power
// report through calls 1750/1751, a computing load and a sleeping one.
// None of them claims anything: the boot stage compares the idle counters.
#include "kernel/lib/checked.hpp"
#include "kernel/uprog/uprog.hpp"

namespace uprog {

namespace {

// Reads the kernel's power items one at a time through NR_PWRGET and prints each as a "k18: name =
// value" line. The middle part calls NR_PWRSET for profiles 0 to 2 and reads the profile items
// after each switch, then sets profile 1 before the battery and thermal items. The idle counters
// are read before and after a sleep of 600 so their two readings can be compared. u_pwrload and
// u_pwridle only compute or sleep, then print one line.
constexpr u64 NR_PWRGET = 1750, NR_PWRSET = 1751;
constexpr u64 NAME_MAX = 16;

// "k18: " name " = " value, written as one line.
void u_k18(const char* name, i64 v) {
    // The worst case fits: 5 bytes of prefix, 16 of name, 3 for " = ", at most 20 for the number,
    // then newline and terminator, 46 bytes in all.
    char line[64];
    u64 n = 0;
    for (const char* p = "k18: "; *p != 0; ++p) line[n++] = *p;
    for (u64 i = 0; name[i] != 0 && i < NAME_MAX; ++i) line[n++] = name[i];
    for (const char* p = " = "; *p != 0; ++p) line[n++] = *p;
    n += u_format_num(v, line + n);
    line[n++] = '\n';
    line[n] = 0;
    u_say(line);
}

i64 u_get(u64 item) { return u_sys(NR_PWRGET, item, 0, 0); }

// The profile's digit in place of the first "$".
void stamp(char* name, u64 p) {
    for (u64 i = 0; i < NAME_MAX && name[i] != 0; ++i)
        if (name[i] == '$') {
            // p is 0 to 2 here, so '0' + p is one digit; "setrc$" with p 2 becomes "setrc2".
            name[i] = static_cast<char>('0' + p);
            return;
        }
}

void copy(char* to, const char* from) {
    u64 i = 0;
    // The test amounts to i < NAME_MAX, so at most 16 characters plus the terminator fill the
    // 17-byte buffers.
    for (; i + 1 < NAME_MAX + 1 && from[i] != 0; ++i) to[i] = from[i];
    to[i] = 0;
}

void prof_round(u64 p) {
    char setrc[NAME_MAX + 1], prof[NAME_MAX + 1], perfctl[NAME_MAX + 1], perfback[NAME_MAX + 1];
    char misc[NAME_MAX + 1], miscback[NAME_MAX + 1], hwpreq[NAME_MAX + 1];
    copy(setrc, "setrc$");
    copy(prof, "prof$");
    copy(perfctl, "perfctl$");
    copy(perfback, "perfback$");
    copy(misc, "misc$");
    copy(miscback, "miscback$");
    copy(hwpreq, "hwpreq$");
    stamp(setrc, p);
    stamp(prof, p);
    stamp(perfctl, p);
    stamp(perfback, p);
    stamp(misc, p);
    stamp(miscback, p);
    stamp(hwpreq, p);
    u_k18(setrc, u_sys(NR_PWRSET, 0, p, 0));
    u_k18(prof, u_get(1));
    u_k18(perfctl, u_get(5));
    u_k18(perfback, u_get(6));
    u_k18(misc, u_get(9));
    u_k18(miscback, u_get(10));
    u_k18(hwpreq, u_get(7));
}

}  // namespace

void u_pwr(u64 p) {
    // Plain calls, not a table: an initialised array would need memcpy.
    u_k18("caps", u_get(2));
    u_k18("ratios", u_get(3));
    u_k18("ratiosrc", u_get(4));
    u_k18("cstate", u_get(12));
    u_k18("miscorig", u_get(11));
    u_k18("tables", u_get(36));
    // Each round switches the profile before reading, so the lines show the values of profiles 0,
    // 1 and 2 in that order.
    for (u64 prof = 0; prof < 3; ++prof) prof_round(prof);
    u_sys(NR_PWRSET, 0, 1, 0);
    u_k18("batpresent", u_get(24));
    u_k18("batwhy", u_get(35));
    u_k18("percent", u_get(25));
    u_k18("minutes", u_get(26));
    u_k18("batstate", u_get(27));
    u_k18("batrate", u_get(28));
    u_k18("batremain", u_get(29));
    u_k18("batfull", u_get(30));
    u_k18("acok", u_get(33));
    u_k18("ac", u_get(34));
    u_k18("temp", u_get(16));
    u_k18("tempok", u_get(17));
    u_k18("tzraw", u_get(37));
    u_k18("throttles", u_get(19));
    u_k18("throttled", u_get(20));
    u_k18("applies", u_get(21));
    u_k18("switches", u_get(22));
    u_k18("mwaits0", u_get(13));
    u_k18("hlts0", u_get(14));
    u_k18("idleruns0", u_get(15));
    u_sleep(0, 600);
    u_k18("mwaits1", u_get(13));
    u_k18("hlts1", u_get(14));
    u_k18("idleruns1", u_get(15));
    u_k18("mwaithint", u_get(23));
    u_k18("end", static_cast<i64>(p));
    u_exit(0);
}

void u_pwrload(u64 n) {
    u64 x = 1;
    // wrap_mul and wrap_add keep the multiply-add from tripping an overflow check; printing the
    // low byte makes the loop's result used.
    for (u64 i = 0; i < n; ++i) x = wrap_add<u64>(wrap_mul<u64>(x, 6364136223846793005ull), 1442695040888963407ull);
    u_k18("load", static_cast<i64>(x & 0xFF));
    u_exit(0);
}

void u_pwridle(u64 ms) {
    u_sleep(0, ms);
    u_k18("idle", static_cast<i64>(ms));
    u_exit(0);
}

}  // namespace uprog
