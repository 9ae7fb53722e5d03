// The main loop of the desktop (it watches the shell of the terminal
// window, feeds the status board's header rows and pulse) and the lock and
// logout watchers both loops run every pass.
#include "kernel/acpi/acpiev.hpp"
#include "kernel/arch/cpu.hpp"
#include "kernel/desk/desk.hpp"
#include "kernel/desk/hooks.hpp"
#include "kernel/desk/session.hpp"
#include "kernel/block/blk.hpp"
#include "kernel/drv/hid/ps2m.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/gfx/gfx.hpp"
#include "kernel/gfx/kgui.hpp"
#include "kernel/ipc/perm.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/modewords.hpp"
#include "kernel/pwr/pmon.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sched/signal.hpp"
#include "kernel/serial.hpp"
#include "kernel/tafel/tafel.hpp"
#include "kernel/usb/usb.hpp"
#include "kernel/wm/wm.hpp"

namespace kgui {

namespace {

// Words of the desktop's block (0 and 1 belong to the session record and
// the program starts).
constexpr u64 W_LOCK_PASSES = 0x10, W_LOCK_BUSY = 0x18, W_LOGOUT_BUSY = 0x20, W_CLOSES = 0x28,
              W_CLOSE_LAST = 0x30, W_CLOSE_NEXT = 0x38;

constexpr u64 PASSES_MAX = 20000, PULSE_TICKS = 500, PULSE_PASSES = 4000, RESTART_TICKS = 100;
constexpr u64 SIGKILL = 9;

bool on(Kd kd, u64 m) { return kstate::mode_on(kd, m); }
u64 wget(Kd kd, u64 w) { return kstate::get(kd + layout::DESK_WORDS, w); }
void wset(Kd kd, u64 w, u64 v) { kstate::set(kd + layout::DESK_WORDS, w, v); }
u64 ticks(Kd kd) { return kstate::get(kd, layout::TICKS); }
void say(const char* s) { serial::puts(s); }
void num(u64 v) { serial::dec(v); }
void line_end() { serial::nl(); }

// The test closes: the terminal window through its close box first, then
// the topmost window every five seconds.
void close_step(Kd kd) {
    u64 now = ticks(kd);
    if (now <= 1000 || now < wget(kd, W_CLOSE_NEXT)) return;
    wset(kd, W_CLOSE_NEXT, now + 500);
    u64 done = wget(kd, W_CLOSES);
    if (done == 0) {
        u64 w = wm::term_win(kd);
        if (w < wm::SLOTS) {
            u64 p = wm::cross_point(kd, w);
            ps2m::set_pos(kd, p >> 32, p & 0xFFFFFFFF);
            wm::poll(kd);
            ps2m::usb_packet(kd, 9, 0, 0, 0, false);
            wm::poll(kd);
            ps2m::usb_packet(kd, 8, 0, 0, 0, false);
            wm::poll(kd);
            wset(kd, W_CLOSE_LAST, w + 1);
        }
    } else {
        ps2m::set_pos(kd, 400 + 40 * done, 500);
        wm::poll(kd);
        wset(kd, W_CLOSE_LAST, wm::close_top(kd) + 1);
    }
    wset(kd, W_CLOSES, done + 1);
    close_say(kd, done + 1, wget(kd, W_CLOSE_LAST));
}

}  // namespace

u64 halt_secs(Kd kd) {
    u64 v = pmon::wighalt(kd);
    if (v != 0) return v;
    return on(kd, mode::wiglong) ? 20 : 5;
}

void desk_reap(Kd kd, u64 keep) {
    for (u64 s = 1; s < sched::SLOTS; ++s) {
        if (s == keep || sched::kind_of(kd, s) != sched::KIND_PROCESS) continue;
        if (sched::tget(kd, s, sched::f::state) != sched::ZOMBIE) continue;
        if (sched::tget(kd, s, sched::f::parent_slot) != 0) continue;
        proc::reap(kd, s);
    }
}

void sperre_wache(Kd kd) {
    if (session::get(kd, session::f::locked) == 0 || wget(kd, W_LOCK_BUSY) != 0) return;
    u64 passes = wget(kd, W_LOCK_PASSES) + 1;
    wset(kd, W_LOCK_PASSES, passes);
    if (passes % 32 != 0) return;
    if (session::alive(kd, session::get(kd, session::f::locker_pid))) return;
    wset(kd, W_LOCK_BUSY, 1);
    u64 slot = desk_spawn(kd, "/bin/lock", "lock", 5);
    u64 pid = slot != 0 ? sched::pid_of(kd, slot) : 0;
    session::set(kd, session::f::locker_slot, slot);
    session::set(kd, session::f::locker_pid, pid);
    session::set_started_locker(kd, pid);
    session::add(kd, session::f::locker_starts, 1);
    {
        serial::LineHold line(cpu::here(kd));
        say("sperre: Sperrer neu, pid=");
        num(pid);
        line_end();
    }
    wset(kd, W_LOCK_BUSY, 0);
}

void abmelde_wache(Kd kd) {
    if (session::get(kd, session::f::logout_request) == 0 || wget(kd, W_LOGOUT_BUSY) != 0) return;
    wset(kd, W_LOGOUT_BUSY, 1);
    session::set(kd, session::f::logout_request, 0);
    u64 uid = session::get(kd, session::f::session_uid);
    {
        serial::LineHold line(cpu::here(kd));
        say("abmelden: Sitzung uid=");
        num(uid);
        line_end();
    }
    {
        fs::Guard g(kd);
        blk::flush(kd);
    }
    // The session's user is a user of the host; the same uid inside a
    // container is another owner, whose tasks the logout leaves alone.
    const perm::Owner user{uid, 0};
    u64 n = 0;
    for (u64 s = 0; uid != 0 && s < sched::SLOTS; ++s) {
        u64 st = sched::tget(kd, s, sched::f::state);
        if (st == sched::FREE || st == sched::ZOMBIE) continue;
        u64 pid = sched::pid_of(kd, s);
        if (!perm::same_owner(kd, s, user) || pid == 0) continue;
        signal_::send_pid(kd, pid, SIGKILL);
        ++n;
    }
    {
        serial::LineHold line(cpu::here(kd));
        say("abmelden: beendet n=");
        num(n);
        line_end();
    }
    session::set(kd, session::f::locked, 0);
    session::set(kd, session::f::locker_pid, 0);
    session::set(kd, session::f::locker_slot, 0);
    session::set(kd, session::f::session_uid, 0);
    u64 slot = desk_spawn(kd, "/bin/glogin", "glogin\0", 8);
    u64 pid = slot != 0 ? sched::pid_of(kd, slot) : 0;
    session::add(kd, session::f::logouts, 1);
    {
        serial::LineHold line(cpu::here(kd));
        say("abmelden: Anmeldung neu pid=");
        num(pid);
        line_end();
    }
    wset(kd, W_LOGOUT_BUSY, 0);
}

i64 wait_wm(Kd kd, u64 shell, u64 term_slot) {
    bool forever = on(kd, mode::wmdauer);
    // The step marks let the crash screen tell where in the pass a fault hit.
    st(27);
    if (shell == 0 && !forever) {
        st(28);
        return -1;
    }
    st(29);
    if (forever) {
        // The shell started before this line runs already and writes to the
        // same serial line: held, its output lands before or after the
        // line, never inside.
        serial::LineHold line(cpu::here(kd));
        say("wm: dauer");
        line_end();
    }
    u64 next_tick = ticks(kd) + PULSE_TICKS, last_tick = ticks(kd), next_pass = PULSE_PASSES;
    u64 watched = shell, restarts = 0;
    st(30);
    for (u64 pass = 0;; ++pass) {
        if (!forever && pass >= PASSES_MAX) return -2;
        st(31);
        board(kd).loop_rounds = pass;
        acpiev::pump(kd);
        if (watched != 0 && sched::tget(kd, watched, sched::f::state) == sched::ZOMBIE) {
            i64 code = static_cast<i64>(sched::tget(kd, watched, sched::f::exit));
            proc::reap(kd, watched);
            if (!forever) return code;
            sched::sleep_ticks(kd, RESTART_TICKS);
            ++restarts;
            watched = shell_start(kd);
        }
        main_pass(kd);
        st(32);
        usb::poll(kd);
        st(33);
        usb::hotplug_work(kd);
        wechsel_schritt(kd);
        st(34);
        wm::poll(kd);
        sperre_wache(kd);
        abmelde_wache(kd);
        desk_reap(kd, watched);
        st(35);
        if (on(kd, mode::vgpuuhr)) uhr(kd);
        wm::anim_tick(kd);
        wm::compose(kd);
        st(36);
        tafel_shell(watched);
        header_paint(kd);
        st(37);
        if (forever) {
            u64 now = ticks(kd);
            bool pulse = false;
            if (next_tick <= now) {
                pulse = true;
                next_tick = now + PULSE_TICKS;
                last_tick = now;
                next_pass = pass + PULSE_PASSES;
            } else if (next_pass <= pass) {
                // A stalled timer: the pulse follows the pass count instead.
                next_pass = pass + PULSE_PASSES;
                pulse = now == last_tick;
            }
            if (pulse) {
                input_pulse(kd, term_slot, restarts);
                tafel_seriell_an();
                if (watched == 0) {
                    watched = shell_start(kd);
                    if (watched != 0) ++restarts;
                }
            }
        }
        if (on(kd, mode::knall) && ticks(kd) > 1000) {
            // The crash test: a ring-0 page fault on an address nothing maps.
            *reinterpret_cast<volatile u64*>(0x7FFFFFFF0000ull) = 1;
        }
        if (on(kd, mode::zumachen)) close_step(kd);
        st(38);
        gfx::bild_fertig(kd);
        sched::sleep_ticks(kd, 1);
    }
}

}  // namespace kgui
