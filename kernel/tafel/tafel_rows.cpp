// What each of the 25 board rows says and its colour. Rows 0..7 are the
// header pass's, 8..24 the board pass's; every value is read afresh.
#include "kernel/arch/x86_64/trap.hpp"
#include "kernel/diag/hw.hpp"
#include "kernel/drv/hid/hidin.hpp"
#include "kernel/drv/hid/ps2m.hpp"
#include "kernel/drv/usb/xhci.hpp"
#include "kernel/gfx/fb.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/lib/version.hpp"
#include "kernel/net/inet.hpp"
#include "kernel/net/netdev.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/serial.hpp"
#include "kernel/tafel/row.hpp"
#include "kernel/tafel/tafel.hpp"
#include "kernel/time/time.hpp"
#include "kernel/usb/usb.hpp"
#include "kernel/wm/wm.hpp"

namespace kgui {

namespace {


// The colour of a counter row is left to wm::mess_ampel, which is given the row's main counter.
u64 ampel(Kd kd, u64 v) { return wm::mess_ampel(kd, v); }
u64 ticks(Kd kd) { return kstate::get(kd, layout::TICKS); }

// Device values of a USB device number (index + 1); 0 without one.
u64 epstate(Kd kd, u64 x) { return x == 0 ? 0 : usb::dev_epstate(kd, x - 1); }
// Uses the same device-number rule as epstate: 0 reads as 0, and n reads device index n-1.
u64 errs(Kd kd, u64 x) { return x == 0 ? 0 : usb::dev_errs(kd, x - 1); }
u64 heal(Kd kd, u64 x) { return x == 0 ? 0 : usb::dev_heal(kd, x - 1); }

// Maps the first DHCP word to one letter. Word 0 = 1 is the only state that also looks at the
// second word ('x' when it is zero, 'd' otherwise), and any unlisted value shows '.'.
char dhcp_letter(Kd kd) {
    u64 w0 = inet::dhcp_get(kd, 0), w1 = inet::dhcp_get(kd, 1);
    switch (w0) {
    case 1: return w1 == 0 ? 'x' : 'd';
    case 2: return 'o';
    case 3: return 'r';
    case 4: return 'A';
    case 5: return 't';
    case 6: return 'n';
    default: return '.';
    }
}

// Each round clears the lowest set bit, so the loop runs once per set bit. For 0b1011 it goes
// 0b1010, 0b1000, 0, giving 3.
u64 bits_set(u64 v) {
    u64 n = 0;
    for (; v != 0; v &= v - 1) ++n;
    return n;
}

// Rows 0..7. Any row number that reaches the default case is composed as row 7. Each case appends
// its text to r and returns the row's colour.
u64 header_row(Kd kd, u64 row, Row& r) {
    switch (row) {
    case 0:
        r.t(version::text()).t(" B").d(wm::composites(kd)).t(" T").d(ticks(kd)).t(" sh").d(board(kd).shell_slot);
        r.t(" TO").d(wm::term_outs(kd)).t(" TP").d(wm::term_puts_n(kd));
        // Row 0 is always white and never uses the traffic-light colour.
        return wm::mess_weiss(kd);
    case 1:
        r.t("1 USB  BER ").d(usb::reports(kd)).t(" WAHL ").d(usb::wahl(kd));
        return ampel(kd, usb::reports(kd));
    case 2:
        r.t("2 QUEUE ").t("T").d(usb::hid_keys(kd)).t(" M").d(ps2m::packets(kd)).t(" K").d(ps2m::clicks(kd));
        r.t(" D").d(wm::downs(kd));
        return ampel(kd, usb::hid_keys(kd) + ps2m::packets(kd));
    case 3:
        r.t("3 SERV  ").t("T").d(wm::keyin(kd)).t(" M").d(wm::moves_seen(kd));
        return ampel(kd, wm::keyin(kd) + wm::moves_seen(kd));
    case 4:
        r.t("4 RING   ").d(wm::evpush(kd)).t("  VERL ").d(wm::evdrops(kd)).t(" KOAL ").d(wm::evkoal(kd));
        // A single dropped event turns the row red, whatever the push count.
        return wm::evdrops(kd) != 0 ? wm::mess_rot(kd) : ampel(kd, wm::evpush(kd));
    case 5:
        r.t("5 APP    ").d(wm::evpop(kd));
        return ampel(kd, wm::evpop(kd));
    case 6:
        r.t("6 CURSOR ").t("X").d(wm::curx(kd)).t(" Y").d(wm::cury(kd));
        return ampel(kd, wm::moves_seen(kd));
    default: {
        r.t("7 PANEL  ");
        u64 p = wm::panel_win(kd);
        // With no panel window the row ends after "KEIN" and shows red.
        if (p >= wm::NONE) {
            r.t("KEIN");
            return wm::mess_rot(kd);
        }
        u64 owner = wm::win_owner(kd, p);
        // The owner's task state is read only when the owner is a valid slot; otherwise 0 is
        // shown.
        u64 state = owner < sched::SLOTS ? sched::tget(kd, owner, sched::f::state) : 0;
        r.t("id").d(wm::win_id(kd, p)).t(" y").sd(wm::win_y(kd, p)).t(" MAL ").d(wm::win_paints(kd, p));
        r.t(" fl").d(wm::win_flags(kd, p)).t(" ZU ").d(state).t(" TK ").d(wm::title_clipped(kd));
        // A clipped title takes priority and makes the row red; otherwise the colour follows the
        // panel's paint count.
        return wm::title_clipped(kd) != 0 ? wm::mess_rot(kd) : ampel(kd, wm::win_paints(kd, p));
    }
    }
}

// Rows 8..24. Any number not listed, including 25 and above, falls into the default case and is
// composed as row 24.
u64 board_row(Kd kd, u64 row, Row& r) {
    const Board& b = board(kd);
    switch (row) {
    case 8:
        r.t("8 TICK  ").t("IRQ ").d(b.tick_calls).t(" MAL ").d(b.board_passes).t(" LOOP ").d(b.header_passes);
        r.t(" PRE ").d(sched::preempt_on(kd) != 0 ? 1 : 0).t(" HZ ").d(hz_takt(kd));
        return ampel(kd, b.header_passes);
    case 9: {
        u64 khz = time_::khz(kd), dev = hw::pm_abweichung(kd);
        // PIT is the kHz value divided by 1000 and PM is the raw rate divided by 1000000. Only the
        // deviation decides the colour: below 10 is green.
        r.t("9 CALIB  ").t("LSR ").h2(serial::lsr_roh()).t(" PIT ").d(khz / 1000).t(" PM ");
        r.d(hw::pm_tschz(kd) / 1000000).t(" ABW ").d(dev).t(" FB ");
        // UC wins over WC, and WB is shown only when neither applies.
        r.t(fb::uncached(kd) ? "UC" : fb::wc(kd) != 0 ? "WC" : "WB");
        return dev < 10 ? wm::mess_gruen(kd) : wm::mess_rot(kd);
    }
    case 10:
        r.t("10 BEAT  ").t("SCHL ").d(beat_num()).t(" TOT ").d(sched::tote_schlaefe(kd)).t(" LED ");
        r.d(usb::leds_sent(kd)).t("/").d(usb::leds_try(kd)).t("/").d(usb::leds_fail(kd)).t(" BLINK ");
        r.d(beat_brightnum());
        return ampel(kd, beat_num());
    case 11:
        r.t("11 USB   ").t("DEV ").d(usb::count(kd)).t(" FUND ").d(usb::fund_count(kd)).t(" HUB ").d(usb::hubs(kd));
        r.t(" KBD ").d(usb::kbd_dev(kd)).t(" TAS ").d(usb::hid_keys(kd)).t(" FAIL ").d(usb::fails(kd));
        return ampel(kd, usb::fund_count(kd));
    case 12:
        r.t("12 STAGE ").t("ST ").d(b.step_mark).t(" MAX ").d(b.step_mark_max).t(" RND ").d(b.loop_rounds);
        r.t(" LOOP ").d(b.header_passes).t(" TB ").d(taskbar_state(kd));
        return ampel(kd, b.loop_rounds);
    case 13: {
        u64 pde = fb::pde_roh(kd);
        r.t("13 IMAGE ").t(" PDE ").h(pde, 4).t(" PAT ").h(fb::pat_roh(kd) >> 32 & 0xFF, 2).t(" KCH ");
        r.d(fb::stripe_slots(kd));
        // Green when any of bits 3, 4 or 12 of the raw PDE is set.
        return (pde & (1u << 12 | 1u << 3 | 1u << 4)) != 0 ? wm::mess_gruen(kd) : wm::mess_rot(kd);
    }
    case 14: {
        // At most four controllers' packet counters are listed, separated by commas.
        u64 hcs = xhci::count_hc(kd), shown = hcs < 4 ? hcs : 4;
        r.t("14 PICK  ").t("HC ").d(usb::wahl(kd)).t("/").d(hcs).t(" P ");
        for (u64 i = 0; i < shown; ++i) {
            if (i != 0) r.t(",");
            r.d(usb::pkt_get(kd, i));
        }
        r.t(" RVR ").d(xhci::reset_vorbelegt(kd)).t(" RFL ").d(xhci::reset_fails(kd)).t(" MMU ");
        r.h(xhci::bar_pde(kd), 3);
        return ampel(kd, usb::kbd_dev(kd));
    }
    case 15:
        r.t("15 STRIP ").t("H ").d(fb::band(kd)).t(" KOL ").d(wm::mess_kol(kd)).t(" SP ").d(ROW_CHARS);
        r.t(" BR ").d(wm::mess_vollbreite(kd));
        return ampel(kd, fb::band(kd));
    case 16:
        r.t("16 ISR ").t("MAX ").d(trap::isr_us_max()).t(" TVERL ").d(trap::ticks_lost()).t(" SPAET ");
        r.d(trap::ticks_late()).t(" LM ").d(trap::ticks_lost_at() / 100);
        // Red once the longest ISR time goes above 5000; LM shows ticks_lost_at divided by 100.
        return trap::isr_us_max() > 5000 ? wm::mess_rot(kd) : wm::mess_gruen(kd);
    case 17:
        r.t("17 BOARD ").t("GPE ").d(hw::gpe_abgeschaltet(kd)).t(" ST ").h2(hw::gpe_status(kd)).t(" IVR ");
        r.h(hw::ivrs_info(kd), 4).t(" CTL ").d(hw::iommu_ctrl(kd) & 1).t(" PMT ").h(hw::pmtmr_port(kd), 4);
        return (hw::iommu_ctrl(kd) & 1) != 0 ? wm::mess_rot(kd) : wm::mess_gruen(kd);
    case 18: {
        u64 k = usb::kbd_dev(kd);
        r.t("18 KEYS  ").t("D ").d(k);
        // Without a keyboard device the row stops at "D 0" and is red; the per-device reads below
        // need k-1 to be a valid index.
        if (k == 0) return wm::mess_rot(kd);
        u64 dv = k - 1, raw = usb::dev_rohw(kd, dv);
        r.t(" BER ").d(usb::dev_reps(kd, dv)).t(" ARM ").d(usb::dev_arms(kd, dv)).t(" CC ").d(usb::dev_cc(kd, dv));
        // Prints four bytes of the raw word, from bits 0-7, 16-23, 24-31 and 32-39, as one run of
        // two hex digits each with no separators.
        r.t(" RK ").h(raw & 0xFF, 2).h(raw >> 16 & 0xFF, 2).h(raw >> 24 & 0xFF, 2).h(raw >> 32 & 0xFF, 2);
        r.t(" N ").d(usb::dev_rohn(kd, dv)).t(" W ").d(usb::wachen(kd)).t(" NEU ").d(usb::wiedern(kd));
        return usb::dev_reps(kd, dv) != 0 ? wm::mess_gruen(kd) : wm::mess_rot(kd);
    }
    case 19: {
        // Seconds into the local day. For example, 45296 shows as 12:34:56 in the K field.
        u64 l = time_::now_local(kd) % 86400;
        u64 rh = time_::rtc_field(time_::F_HOUR), rm = time_::rtc_field(time_::F_MINUTE);
        u64 rs = time_::rtc_field(time_::F_SECOND);
        r.t("19 UHR ").t("RTC ").two(rh).t(":").two(rm).t(":").two(rs).t(" K ").two(l / 3600).t(":");
        r.two(l % 3600 / 60).t(":").two(l % 60).t(" Z ").d(time_::tz_min(kd)).t(" D ");
        r.two(time_::rtc_field(time_::F_DAY)).t(".").two(time_::rtc_field(time_::F_MONTH)).t(" U ");
        r.d(time_::rtc_utc(kd));
        // Green when the local clock's minute matches the RTC minute, so a clock that drifts by
        // whole minutes or has the wrong time zone shows red.
        return l / 60 % 60 == rm ? wm::mess_gruen(kd) : wm::mess_rot(kd);
    }
    case 20: {
        u64 k = usb::kbd_dev(kd), m = usb::mouse_dev(kd);
        r.t("20 ENDP  ").t("KBD ").t("EP").d(epstate(kd, k)).t(" F").d(errs(kd, k)).t(" H").d(heal(kd, k));
        r.t(" MAU ").t("EP").d(epstate(kd, m)).t(" F").d(errs(kd, m)).t(" HEI ").d(usb::heilungen(kd));
        r.t(" OP ").d(usb::without_space(kd));
        // Only the keyboard endpoint state decides the colour: green when it is 1.
        return epstate(kd, k) == 1 ? wm::mess_gruen(kd) : wm::mess_rot(kd);
    }
    case 21: {
        static const char LETTERS[] = "ADCB";
        u64 found = usb::fund_count(kd), shown = found < 5 ? found : 5, bound = 0;
        r.t("21 FOUND ");
        for (u64 i = 0; i < shown; ++i) {
            u64 flags = usb::fund_flags(kd, i);
            r.d(usb::fund_port(kd, i)).t(":");
            for (u64 bit = 0; bit < 4; ++bit) {
                // Flag bits 0..3 print as 'A', 'D', 'C', 'B' in that order, and a clear bit prints
                // as '-'. For example, flags 0b1001 print "AD-B" wait — flags 0b1001 print "A--B".
                char c[2] = {(flags >> bit & 1) != 0 ? LETTERS[bit] : '-', 0};
                r.t(c);
            }
            r.t(" ");
            // Bit 3 marks an entry counted in bound, and that count drives the colour.
            if ((flags & 8) != 0) ++bound;
        }
        // Only the first five entries are listed; for example, 8 found entries end with "+3".
        if (found > 5) r.t("+").d(found - 5);
        return ampel(kd, bound);
    }
    case 22: {
        u64 kind = netdev::kind_on(kd, 0), ip = inet::ip(kd), abl = netdev::unsupported_count(kd);
        r.t("22 NET  ").t("K").d(kind).t(" BDF ").h(netdev::bdf_on(kd, 0), 4).t(" L ");
        r.d(netdev::link_up_on(kd, 0) != 0 ? 1 : 0).t(" ABL ").d(abl);
        if (abl != 0) r.t(":").h(netdev::unsupported_vendor(kd, 0), 4).t(":").h(netdev::unsupported_device(kd, 0), 4);
        // The IP is printed high byte first. For example, 0xC0A80001 prints as 192.168.0.1.
        r.t(" IP ").d(ip >> 24 & 255).t(".").d(ip >> 16 & 255).t(".").d(ip >> 8 & 255).t(".").d(ip & 255);
        char letter[2] = {dhcp_letter(kd), 0};
        r.t(" D").t(letter);
        // With no device kind the row is red, whatever the link state.
        if (kind == 0) return wm::mess_rot(kd);
        return ampel(kd, netdev::link_up_on(kd, 0));
    }
    case 23: {
        // Only the 25 bits for rows 0..24 are counted. For example, a mask of 0b101 gives LG 2.
        u64 over = bits_set(b.board_overflow_mask & ((1ull << ROWS) - 1));
        r.t("23 SAFETY  ").t("WA ").d(sched::guard_faults()).t(" KS ").d(kstack_up(kd)).t(" R3W ");
        r.d(sched::gs_error()).t(" R3K ").d(sched::ring3_kerne(kd)).t(" LG ").d(over);
        if (over != 0) r.t(" Z").d(b.board_overflow_row).t(" ").d(b.board_overflow_max);
        // Red if any guard fault or GS error exists, or if any bit is set in the overflow mask.
        bool bad = sched::guard_faults() != 0 || sched::gs_error() != 0 || b.board_overflow_mask != 0;
        return bad ? wm::mess_rot(kd) : wm::mess_gruen(kd);
    }
    default:
        r.t("24 FB ").d(fb::width(kd)).t("x").d(fb::height(kd)).t(" T").d(fb::panel_w(kd)).t("x");
        r.d(fb::panel_h(kd)).t(" Z").d(fb::pitch(kd)).t(" B").d(fb::bpp(kd)).t(" S").d(fb::uiscale(kd));
        r.t(" R").d(fb::stripe(kd) ? 1 : 0);
        // Green only when the framebuffer size matches the panel size exactly.
        return fb::width(kd) == fb::panel_w(kd) && fb::height(kd) == fb::panel_h(kd) ? wm::mess_gruen(kd)
                                                                                    : wm::mess_rot(kd);
    }
}

// Rows 8..24 in the order the pass composes and mirrors them.
constexpr u64 BOARD_ORDER[] = {8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 24, 20, 21, 22, 23};

// The row is composed into a stack buffer, and its address is handed to board_remember as an
// integer. The store has to copy from that buffer during this call, because the buffer ends when
// the function returns. The header pass then mirrors the row through header_line_say, and the
// board pass through board_line_say.
void compose_and_keep(Kd kd, u64 row, bool header) {
    u8 line[LINE_BUF];
    u64 colour = 0;
    u64 n = row_text(kd, row, line, sizeof line, &colour);
    board_remember(row, reinterpret_cast<u64>(line), n, colour);
    if (header) header_line_say(kd, line, n);
    else board_line_say(kd, line, n);
}

}  // namespace

// header_row's default case is reached only for row 7, because this check sends rows 8 and up to
// board_row. The colour pointer may be null. The returned length is wherever the Row writer
// stopped.
u64 row_text(Kd kd, u64 row, u8* buf, u64 cap, u64* colour) {
    Row r{kd, buf, cap};
    u64 c = row < 8 ? header_row(kd, row, r) : board_row(kd, row, r);
    if (colour != nullptr) *colour = c;
    return r.n;
}

// Composes rows 0..7 in order and mirrors each one as a header line.
void header_rows(Kd kd) {
    for (u64 row = 0; row < 8; ++row) compose_and_keep(kd, row, true);
}

void board_rows(Kd kd) {
    // Follows BOARD_ORDER, so row 24 is composed and mirrored between rows 19 and 20.
    for (u64 row : BOARD_ORDER) compose_and_keep(kd, row, false);
}

// Returns the highest stack_high value over all non-free slots below the slot high-water mark,
// with the loop bounded by SLOTS as well. It is 0 when no slot is in use.
u64 kstack_up(Kd kd) {
    u64 best = 0, high = sched::slot_high_water(kd);
    for (u64 s = 0; s < high && s < sched::SLOTS; ++s) {
        if (sched::tget(kd, s, sched::f::state) == sched::FREE) continue;
        u64 v = sched::stack_high(kd, s);
        if (v > best) best = v;
    }
    return best;
}

// Returns 0 when there is no panel window, or when its owner is not below both 32 and SLOTS.
u64 taskbar_state(Kd kd) {
    u64 p = wm::panel_win(kd);
    if (p >= wm::NONE) return 0;
    u64 o = wm::win_owner(kd, p);
    return o < 32 && o < sched::SLOTS ? sched::tget(kd, o, sched::f::state) : 0;
}

}  // namespace kgui
