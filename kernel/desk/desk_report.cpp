/*
 * Prints diagnostic lines to the serial port, and one report also goes to a terminal window. The
 * say_ functions read counters from the window manager, framebuffer, widget library, mouse, plugin
 * layer and USB stack, and print them as label=value pairs. Two of them act as well: say_max opens
 * and maximizes a real window, and speicherdruck_gui starts processes. The USB report builds each
 * line in one UB_CAP buffer with the ub_ helpers. Each helper appends and returns the new
 * position, so the calls chain, and ub_line then ends and sends the line.
 */
#include "kernel/desk/desk_report.hpp"

#include "kernel/arch/x86_64/apic.hpp"
#include "kernel/desk/desk.hpp"
#include "kernel/desk/desk_runs.hpp"
#include "kernel/drv/gpu/vgpu.hpp"
#include "kernel/drv/hid/ps2m.hpp"
#include "kernel/drv/usb/xhci.hpp"
#include "kernel/gfx/fb.hpp"
#include "kernel/gfx/wig.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/modewords.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/serial.hpp"
#include "kernel/usb/usb.hpp"
#include "kernel/wm/wm.hpp"
#include "kernel/wm/wm_plug.hpp"

namespace kgui {

namespace {

void say(const char* s) { serial::puts(s); }
void num(u64 v) { serial::dec(v); }
// Prints the label and the number with nothing between them, so each label carries its own spacing
// and '='.
void item(const char* label, u64 v) {
    say(label);
    num(v);
}
void line_end() { serial::nl(); }

// REPORT_PORTS caps the port lines of the USB report, TITLE_MAX caps the title text of each
// window, and GSI_MOUSE selects the redirection entry printed on the input line.
constexpr u64 REPORT_PORTS = 31, TITLE_MAX = 31, GSI_MOUSE = 12;

}  // namespace

u64 bool_num(bool b) { return b ? 1 : 0; }
u64 ja1(bool b) { return b ? 1 : 0; }

void say_vsync(Kd kd) {
    item("wm: vsync=", bool_num(wm::vsync_on(kd)));
    item("  comp=", wm::composites(kd));
    item("  pres=", wm::presents(kd));
    item("  pxsum=", wm::pxsum(kd));
    item("  pend=", wm::skipped(kd));
    item("  anim=", wm::anims(kd));
    item("  frames=", wm::anim_frames(kd));
    item("  ticks=", wm::anim_ticks(kd));
    item("  sig=", bool_num(wm::sig_on(kd)));
    item("  frame=", wm::frame_no(kd));
    item("  motion=", wm::form(kd, 8));
    item("  lift=", wm::form(kd, 9));
    item("  tilt=", wm::form(kd, 10));
    item("  swing=", wm::form(kd, 11));
    item("  ziehpx=", wm::drag_px(kd));
    item("  swings=", wm::swings(kd));
    line_end();
    item("blur: rad=", wm::form(kd, 12));
    item("  tint=", wm::form(kd, 13));
    item("  noise=", wm::form(kd, 14));
    item("  n=", wm::blurs(kd));
    item("  cache=", wm::blur_cached(kd));
    item("  quote=", wm::blur_quote(kd));
    // The '%' belongs to the quote value printed just before it.
    item("%  px=", wm::blur_px(kd));
    item("  us=", wm::blur_us(kd));
    line_end();
    // The means below are totals divided by counts, with 0 for a zero count: 50000 us over 4
    // frames prints 12500.
    u64 zn = wm::zieh_frn(kd), on = wm::ohne_frn(kd);
    item("ziehbild: n=", zn);
    item("  mittel=", zn == 0 ? 0 : wm::zieh_frus(kd) / zn);
    item(" us  max=", wm::zieh_frmax(kd));
    item(" us  ueber16.7=", wm::zieh_frueber(kd));
    item("  ohnezug n=", on);
    item("  mittel=", on == 0 ? 0 : wm::ohne_frus(kd) / on);
    item(" us  max=", wm::ohne_frmax(kd));
    item(" us  liest=", wm::liest(kd));
    item("  risse=", wm::risse(kd));
    item("  flip=", bool_num(fb::flip_on(kd)));
    item("  flips=", fb::flips(kd));
    item("  r_ob=", wm::tear_top(kd));
    item("  r_un=", wm::tear_bottom(kd));
    item("  ohnesig=", wm::without_sig(kd));
    item("  halt=", halt_secs(kd));
    item("  verworf=", wm::verworfen(kd));
    // The coordinates and frame of the tear are printed only when at least one tear was counted.
    if (wm::risse(kd) != 0) {
        item("  rissy0=", wm::riss_y0(kd));
        item("  y1=", wm::riss_y1(kd));
        item("  bild=", wm::riss_frame(kd));
    }
    line_end();
}

void say_gpu(Kd kd) {
    u64 octets = fb::tx_octets(kd), frames = fb::frames(kd);
    item("gpu: okt=", octets);
    item("  rect=", fb::tx_rects(kd));
    item("  bilder=", frames);
    // Bytes per frame; with no frames it prints 0 rather than dividing by zero.
    item("  je=", frames == 0 ? 0 : octets / frames);
    item("  weg=", bool_num(fb::on_vgpu(kd)));
    line_end();
}

void say_wig(Kd kd) {
    item("wig: blits=", wig::blits(kd));
    item("  rows=", wig::rows_copied(kd));
    item("  pixels=", wig::pixels(kd));
    item("  glyphs=", wig::glyph_calls(kd));
    item("  clipset=", wig::clip_writes(kd));
    item("  clipget=", wig::clip_reads(kd));
    item("  shape=", wm::shape(kd));
    line_end();
}

void say_wins(Kd kd) {
    for (u64 s = 0; s < wm::SLOTS; ++s) {
        if (!wm::valid(kd, s)) continue;
        item("wm: win nr=", s);
        item(" id=", wm::win_id(kd, s));
        item(" z=", wm::win_z(kd, s));
        item(" layer=", wm::win_layer(kd, s));
        item(" hidden=", bool_num(wm::win_hidden(kd, s)));
        item(" deco=", bool_num(wm::win_deco(kd, s)));
        // A negative position, once cast, prints as a large unsigned number: -10 becomes
        // 18446744073709551606.
        item(" x=", static_cast<u64>(wm::win_x(kd, s)));
        item(" y=", static_cast<u64>(wm::win_y(kd, s)));
        item(" w=", wm::win_w(kd, s));
        item(" h=", wm::win_h(kd, s));
        item(" focus=", bool_num(wm::focus(kd) == s));
        item(" strut=", wm::win_strut_size(kd, s));
        item(" strutedge=", wm::win_strut_edge(kd, s));
        item(" max=", bool_num(wm::is_max(kd, s)));
        item(" ow=", wm::outer_w(kd, s));
        item(" oh=", wm::outer_h(kd, s));
        say(" t=[");
        // A null title leaves the brackets empty; otherwise at most TITLE_MAX characters are
        // printed.
        const char* t = reinterpret_cast<const char*>(wm::win_title(kd, s));
        if (t != nullptr) serial::user_text(t, TITLE_MAX);
        say("]");
        line_end();
    }
    item("wm: wins n=", wm::count(kd));
    item(" hides=", wm::hides(kd));
    item(" shows=", wm::shows(kd));
    item(" nolayer=", bool_num(wm::nolayer(kd)));
    item(" nomin=", bool_num(wm::nomin(kd)));
    line_end();
    item("wm: work x=", wm::work_x(kd));
    item(" y=", wm::work_y(kd));
    item(" w=", wm::work_w(kd));
    item(" h=", wm::work_h(kd));
    item(" nostrut=", bool_num(wm::nostrut(kd)));
    line_end();
}

void say_max(Kd kd) {
    u64 W = wm::max_w(kd), H = wm::max_h(kd);
    // Creates a real window at 0,0 with the maximum size, and it is left open. An index of SLOTS
    // or above means creation failed and nothing is printed.
    u64 s = wm::create(kd, 0, 0, 0, W, H, 0, reinterpret_cast<u64>("Maximized"));
    if (s >= wm::SLOTS) return;
    wm::fill(kd, s, 0, 0, W, H, fb::rgb(kd, 0x24, 0x50, 0x30));
    bool ok = wm::maximize(kd, s, 1) != 0;
    // Damage and compose run before the work area is printed, so the lines report the screen after
    // the maximize.
    wm::damage_all(kd);
    wm::compose(kd);
    item("wm: max win=", s);
    item(" ok=", bool_num(ok));
    item(" wx=", wm::work_x(kd));
    item(" wy=", wm::work_y(kd));
    item(" ww=", wm::work_w(kd));
    item(" wh=", wm::work_h(kd));
    line_end();
}

void say_wm_input(Kd kd) {
    item("wminput: x=", ps2m::x(kd));
    item("  y=", ps2m::y(kd));
    item("  btn=", ps2m::buttons(kd));
    item("  packets=", ps2m::packets(kd));
    item("  moves=", ps2m::moves(kd));
    item("  drops=", ps2m::drops(kd));
    item("  wheel=", ps2m::wheel(kd));
    item("  irqs=", ps2m::irqs(kd));
    item("  polls=", ps2m::polls(kd));
    item("  spurious=", ps2m::spurious(kd));
    say("  gsi=");
    serial::hex(apic::gsi_entry(kd, GSI_MOUSE));
    item("  downs=", wm::downs(kd));
    item("  onmouse=", wm::moves_seen(kd));
    item("  hits=", wm::hits_seen(kd));
    item("  ev0=", wm::ev_waiting(kd, 0));
    item("  ev1=", wm::ev_waiting(kd, 1));
    item("  z0=", wm::win_z(kd, 0));
    item("  z1=", wm::win_z(kd, 1));
    item("  keys0=", wm::win_keys(kd, 0));
    item("  keys1=", wm::win_keys(kd, 1));
    line_end();
    item("wmafter: n=", wm::count(kd));
    item("  focus=", wm::focus(kd));
    item("  clicks=", ps2m::clicks(kd));
    say("  status=");
    serial::hex(ps2m::status());
    line_end();
    // Adds the plugin balance line, which wmplug_bilanz leaves out unless wmplug is ready.
    wmplug_bilanz(kd);
}

void wmplug_bilanz(Kd kd) {
    if (!wmplug::ready(kd)) return;
    item("wmplug: bilanz  plugs=", wmplug::plugs(kd));
    item("  evin=", wmplug::events_in(kd));
    item("  evout=", wmplug::events_out(kd));
    item("  kicks=", wmplug::kicks(kd));
    item("  deny=", wmplug::denials(kd));
    item("  plugkeys=", wm::plugkeys(kd));
    line_end();
}

void say_mauslauf(Kd kd) {
    // Nothing is printed unless a mouse run has a nonzero length.
    if (runs(kd).run_len == 0) return;
    item("mauslauf: pakete=", mauslauf_zahl(kd));
    item("  us=", mauslauf_dauer(kd));
    item("  curdef=", vgpu::cursor_defs(kd));
    item("  curmove=", vgpu::cursor_moves(kd));
    item("  curerr=", vgpu::cursor_fehler(kd));
    item("  hw=", bool_num(wm::hwcur_an(kd)));
    line_end();
}

// Memory hogs beside the desktop programs, for the pressure tests; nobody
// waits for them.
void speicherdruck_gui(Kd kd) {
    // memhogn alone is enough for three hog processes; memhog without it starts one.
    bool many = kstate::mode_on(kd, mode::memhogn);
    if (!many && !kstate::mode_on(kd, mode::memhog)) return;
    say("speicherdruck: gui start\n");
    item("speicherdruck: frei=", mem::frames_free(kd));
    line_end();
    constexpr u64 U_HOG = 66;
    proc::create(kd, U_HOG, 1, 2);
    if (many) {
        proc::create(kd, U_HOG, 2, 2);
        proc::create(kd, U_HOG, 3, 2);
    }
}

// ---- the USB report ----

u64 ub_text(u64 buf, u64 pos, const char* s) {
    char* b = reinterpret_cast<char*>(buf);
    // Copies until the string's NUL, or until only one byte of UB_CAP is left, and returns the
    // next position. The byte kept free is where ub_line puts the newline.
    for (u64 i = 0; s[i] != 0 && pos + 1 < UB_CAP; ++i) b[pos++] = s[i];
    return pos;
}

u64 ub_num(u64 buf, u64 pos, u64 v) {
    char d[20];
    // Digits are gathered lowest first and written back in reverse: 305 is stored as "503" and
    // printed "305". The do-while makes 0 print as "0", and 20 places hold the largest u64.
    u64 n = 0;
    do {
        d[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    char* b = reinterpret_cast<char*>(buf);
    while (n > 0 && pos + 1 < UB_CAP) b[pos++] = d[--n];
    return pos;
}

u64 ub_hexn(u64 buf, u64 pos, u64 v, u64 digits) {
    char* b = reinterpret_cast<char*>(buf);
    // Writes exactly digits nibbles, most significant first, padding with zeros and dropping
    // higher bits: 0x1A5 with 2 digits gives "A5".
    for (u64 i = digits; i > 0 && pos + 1 < UB_CAP; --i) b[pos++] = "0123456789ABCDEF"[v >> ((i - 1) * 4) & 0xF];
    return pos;
}

u64 ub_cls(Kd, u64 buf, u64 pos, u64 cls, u64 sub, u64 proto) {
    // Prints class, subclass and protocol as two hex digits each, joined by colons, for example
    // 03:01:02.
    pos = ub_hexn(buf, pos, cls, 2);
    pos = ub_text(buf, pos, ":");
    pos = ub_hexn(buf, pos, sub, 2);
    pos = ub_text(buf, pos, ":");
    return ub_hexn(buf, pos, proto, 2);
}

u64 ub_sp(Kd, u64 buf, u64 pos) { return ub_text(buf, pos, " "); }

void ub_line(Kd kd, u64 slot, u64 buf, u64 len) {
    // Clamping to UB_CAP - 1 keeps the newline at b[len] inside the buffer.
    if (len >= UB_CAP) len = UB_CAP - 1;
    char* b = reinterpret_cast<char*>(buf);
    b[len] = '\n';
    // The terminal gets the line with its newline; the serial port gets the same bytes and then
    // its own line end.
    wm::term_write(kd, slot, buf, len + 1);
    for (u64 i = 0; i < len; ++i) serial::put(static_cast<u8>(b[i]));
    line_end();
}

void usb_bericht(Kd kd, u64 term_slot) {
    // An index outside the window table means no terminal to write to, so no report is made.
    if (term_slot >= wm::SLOTS) return;
    char line[UB_CAP];
    for (char& c : line) c = 0;
    u64 b = reinterpret_cast<u64>(line);
    u64 p = ub_text(b, 0, "USB  hc=");
    p = ub_num(b, p, xhci::count_hc(kd));
    p = ub_num(b, ub_text(b, p, " ports="), xhci::ports(kd));
    p = ub_num(b, ub_text(b, p, " dev="), usb::count(kd));
    p = ub_num(b, ub_text(b, p, " fund="), usb::fund_count(kd));
    p = ub_num(b, ub_text(b, p, " hubs="), usb::hubs(kd));
    p = ub_num(b, ub_text(b, p, " hbprt="), usb::hubports(kd));
    p = ub_num(b, ub_text(b, p, " fails="), usb::fails(kd));
    ub_line(kd, term_slot, b, p);
    u64 ports = xhci::ports(kd);
    // Ports are numbered from 1, and the loop stops at the controller's count or REPORT_PORTS,
    // whichever is smaller.
    for (u64 port = 1; port <= ports && port <= REPORT_PORTS; ++port) {
        // Each line starts again at position 0 and overwrites the last one; ub_line bounds it by
        // the new length.
        p = ub_num(b, ub_text(b, 0, " P"), port);
        p = ub_num(b, ub_text(b, p, " ccs="), ja1(xhci::port_connected(kd, port) != 0));
        p = ub_num(b, ub_text(b, p, " en="), ja1(xhci::port_enabled(kd, port) != 0));
        p = ub_num(b, ub_text(b, p, " sp="), xhci::port_speed(kd, port));
        p = ub_hexn(b, ub_text(b, p, " psc="), xhci::portsc(kd, port), 8);
        ub_line(kd, term_slot, b, p);
    }
    u64 n = usb::fund_count(kd);
    // When no device was found, a fixed notice replaces the device lines.
    if (n == 0) ub_line(kd, term_slot, b, ub_text(b, 0, " KEIN EINZIGES GER\xC3\x84T!"));
    // The index is also bounded by usb::FOUND, so a count above the table size never reads past
    // it.
    for (u64 i = 0; i < n && i < usb::FOUND; ++i) {
        p = ub_num(b, ub_text(b, 0, " D"), i);
        p = ub_num(b, ub_text(b, p, " @"), usb::fund_port(kd, i));
        p = ub_num(b, ub_text(b, p, "."), usb::fund_hubport(kd, i));
        p = ub_num(b, ub_text(b, p, " sp="), usb::fund_speed(kd, i));
        p = ub_hexn(b, ub_text(b, p, " id="), usb::fund_vid(kd, i), 4);
        p = ub_hexn(b, ub_text(b, p, "."), usb::fund_pid(kd, i), 4);
        p = ub_text(b, p, " dev=");
        p = ub_cls(kd, b, p, usb::fund_dcls(kd, i), usb::fund_dsub(kd, i), usb::fund_dpro(kd, i));
        p = ub_text(b, p, " if=");
        p = ub_cls(kd, b, p, usb::fund_icls(kd, i), usb::fund_isub(kd, i), usb::fund_ipro(kd, i));
        p = ub_num(b, ub_text(b, p, " n="), usb::fund_ifaces(kd, i));
        p = ub_num(b, ub_text(b, p, " f="), usb::fund_flags(kd, i));
        p = ub_num(b, ub_text(b, p, " drv="), usb::fund_drv(kd, i));
        ub_line(kd, term_slot, b, p);
    }
}

}  // namespace kgui
