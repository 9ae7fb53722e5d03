// The kernel's own network calls: the interface status, address and DHCP
// words (1300 to 1302), the
// network-view calls (1310 to 1313), the traffic monitor's tables (1320)
// and its per-program rate (1321), connection sharing (1322, in
// sharecall.cpp), and the eBPF calls (1405 to 1409, in
// ebpfcalls.cpp). The other numbers of the family answer
// ENOSYS until their subsystems exist.
#include "kernel/ipc/perm.hpp"
#include "kernel/lib/errno.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/net/inet.hpp"
#include "kernel/net/netmon.hpp"
#include "kernel/net/netview.hpp"
#include "kernel/sched/ctr.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sys/sys.hpp"

namespace sys {

namespace {

// Errors travel in the same u64 as results, as errno_::neg of the code, so every handler below
// returns either its value or err(...).
constexpr u64 err(u64 e) { return errno_::neg(e); }
// Flag in bit 8 of the netvset word, just above the low byte that carries the view: a word of
// 0x102 clears the allow list and then sets view 2.
constexpr u64 CLEAR_FIRST = 0x100;

// The target of a view call: pid 0 is the caller; the boot task (slot 0)
// and free slots are no target.
u64 target_of(Kd kd, u64 task, u64 pid) {
    u64 t = pid == 0 ? task : sched::find_pid(kd, pid);
    // A slot of 0 and a slot whose state is 0 both fail here; SLOTS is the not-found result, which
    // every caller tests with >= SLOTS.
    if (t == 0 || t >= sched::SLOTS || sched::tget(kd, t, sched::f::state) == 0) return sched::SLOTS;
    // A container member sees no task outside its container.
    return ctr::visible(kd, task, t) ? t : sched::SLOTS;
}

u64 do_netvget(Kd kd, u64 task, u64 pid, u64 sel) {
    // These selectors read system-wide netview values and need no target, so they are answered
    // before the pid is resolved, even when the pid names no task.
    switch (sel) {
        case 8: return netview::dropped(kd);
        case 9: return netview::opened(kd);
        case 10: return netview::denials(kd);
        case 11: return netview::replies(kd);
        case 13: return netview::fallback(kd);
        case 14: return netview::fallback_view(kd);
        case 15: return netview::link_state(kd);
        default: break;
    }
    // Every remaining selector concerns one task, so an unknown, free or container-hidden pid
    // gives ESRCH.
    u64 t = target_of(kd, task, pid);
    if (t >= sched::SLOTS) return err(errno_::esrch);
    if (sel == 0) return netview::view_of(kd, t);
    if (sel == 1) return netview::allow_count(kd, t);
    // Selectors 2 to 7 read allow-list entries 0 to 5: sel 4 reads entry 2.
    if (sel >= 2 && sel <= 7) return netview::allow_at(kd, t, sel - 2);
    // Returns the resolved pid, so a call with pid 0 tells the caller its own pid.
    if (sel == 12) return sched::pid_of(kd, t);
    return err(errno_::einval);
}

u64 do_netvset(Kd kd, u64 task, u64 pid, u64 word) {
    u64 t = target_of(kd, task, pid);
    if (t >= sched::SLOTS) return err(errno_::esrch);
    // Only the low byte is the view; higher bits other than CLEAR_FIRST are ignored.
    u64 view = word & 0xFF;
    // Permission is checked against the requested view before anything changes, so a refused call
    // leaves both the view and the list as they were.
    if (!netview::may_set(kd, task, t, view)) return err(errno_::eperm);
    // Clearing comes before set_view, so the new view starts from an empty list.
    if ((word & CLEAR_FIRST) != 0) netview::allow_clear(kd, t);
    netview::set_view(kd, t, view);
    return 0;
}

// Only root outside a network-bounded container widens a list: for anyone
// else a new entry must already be covered by one on the list, unless the
// list has no effect yet (full view), where any later allow-list view is
// narrower than what the task has.
u64 do_netvallow(Kd kd, u64 task, u64 pid, u64 addr, u64 word) {
    u64 t = target_of(kd, task, pid);
    if (t >= sched::SLOTS) return err(errno_::esrch);
    // Adding an entry keeps the target's current view, so permission is checked against that view.
    u64 view = netview::view_of(kd, t);
    if (!netview::may_set(kd, task, t, view)) return err(errno_::eperm);
    // An all-zero address and word together form the clear request, so an entry made only of zeros
    // cannot be added.
    if (addr == 0 && word == 0) {
        netview::allow_clear(kd, t);
        return 0;
    }
    // The word holds the port in bits 16 to 31 and the prefix in the low byte: 0x00500018 gives
    // port 80 and prefix 24.
    u64 port = word >> 16 & 0xFFFF, prefix = word & 0xFF;
    if (prefix > 32) return err(errno_::enospc);
    // The coverage test applies only in the ALLOW view; in any other view the entry is stored
    // without it.
    if (!netview::may_widen(kd, task, t) && view == netview::ALLOW &&
        !netview::allow_covered(kd, t, addr, port, prefix))
        return err(errno_::eperm);
    // The address is cut to 32 bits; a false result from allow_add is reported as ENOSPC.
    return netview::allow_add(kd, t, addr & 0xFFFFFFFF, port, prefix) ? 0 : err(errno_::enospc);
}

// What a task sees of the interface depends on its view: the real card,
// the fake network's interface, or none at all.
u64 do_netstat(Kd kd, u64 task, u64 sel) {
    u64 view = netview::view_of(kd, task);
    // With no view, readiness (0) and link state (8) read 0, so the caller sees no interface
    // rather than an error; every other selector gives ENODEV.
    if (view == netview::NONE) return sel == 0 || sel == 8 ? 0 : err(errno_::enodev);
    if (view == netview::FAKE) {
        switch (sel) {
            case 0: return 1;
            case 1: return netview::FAKE_SELF;
            case 2: return 0xFFFFFF00;
            case 3: return 0xC6336401;  // 198.51.100.1
            case 4: return 0x02005645;
            case 5: return 0x0002;
            // The fake interface reports fixed values: frame counts (6, 7), speed (14) and octet
            // counts (15, 16) read 0.
            case 6: case 7: case 14: case 15: case 16: return 0;
            case 8: case 13: return sel == 8 ? 3 : 1;
            default: return err(errno_::einval);
        }
    }
    // Readiness, link state, carrier and speed are answered before the card is ready, so they can
    // be polled; every selector after this needs inet::ready.
    switch (sel) {
        case 0: return inet::ready(kd);
        case 8: return netview::link_state(kd);
        case 13: return inet::carrier(kd);
        case 14: return inet::link_speed(kd);
        default: break;
    }
    if (!inet::ready(kd)) return err(errno_::enodev);
    switch (sel) {
        case 1: return inet::ip(kd);
        case 2: return inet::mask(kd);
        case 3: return inet::gw(kd);
        // The first four MAC bytes are packed high byte first: bytes a, b, c, d give a<<24 | b<<16
        // | c<<8 | d; selector 5 holds the last two.
        case 4: return inet::mac_at(kd, 0) << 24 | inet::mac_at(kd, 1) << 16 | inet::mac_at(kd, 2) << 8 | inet::mac_at(kd, 3);
        case 5: return inet::mac_at(kd, 4) << 8 | inet::mac_at(kd, 5);
        case 6: return inet::frames_in(kd);
        case 7: return inet::frames_out(kd);
        // Selectors 9 to 12 read DHCP words 0 to 3.
        case 9: case 10: case 11: case 12: return inet::dhcp_get(kd, sel - 9);
        case 15: return inet::card_octets(kd, 0);
        case 16: return inet::card_octets(kd, 1);
        default: return err(errno_::einval);
    }
}

// The mask's ones must be contiguous from the top: their count, or 33.
u64 prefix_of(u64 mask) {
    u64 n = 0;
    // Counts the run of ones from bit 31 down, stopping at the first zero: 0xFFFFFF00 gives n =
    // 24.
    for (u64 bit = 32; bit-- > 0;) {
        if ((mask >> bit & 1) == 0) break;
        ++n;
    }
    // Comparing with mask_of(n) rejects stray ones below the run, as in 0xFF00FF00, where n is 8
    // but later bits are set.
    return (mask & 0xFFFFFFFF) == netview::mask_of(n) ? n : 33;
}

u64 do_setaddr(Kd kd, u64 task, u64 addr, u64 mask, u64 gw) {
    if (!perm::host_root(kd, task)) return err(errno_::eperm);
    if (!inet::ready(kd)) return err(errno_::enodev);
    addr &= 0xFFFFFFFF;
    gw &= 0xFFFFFFFF;
    u64 prefix = 0;
    // An address of 0 unconfigures the card: the mask and gateway must then be 0 too, and prefix 0
    // is passed on.
    if (addr != 0) {
        prefix = prefix_of(mask);
        if (prefix > 32) return err(errno_::einval);
    } else if ((mask & 0xFFFFFFFF) != 0 || gw != 0) {
        return err(errno_::einval);
    }
    // The address is split high byte first, so 0xC0A80105 is passed as 192, 168, 1, 5; a failure
    // from readdr becomes EIO.
    bool ok = inet::readdr(kd, addr >> 24, addr >> 16 & 0xFF, addr >> 8 & 0xFF, addr & 0xFF, prefix, gw);
    return ok ? 0 : err(errno_::eio);
}

u64 do_dhcpset(Kd kd, u64 task, u64 i, u64 v) {
    if (!perm::host_root(kd, task)) return err(errno_::eperm);
    // The index is bounded by DHCP_WORDS before anything is written.
    if (i >= inet::DHCP_WORDS) return err(errno_::einval);
    inet::dhcp_set(kd, i, v);
    return 0;
}

u64 monitor_system(Kd kd, u64 field) {
    switch (field) {
        case 0: return netmon::on(kd);
        case 1: return netmon::lookups(kd);
        case 2: return netmon::cache_hits(kd);
        case 3: return netmon::misses(kd);
        case 4: case 5: {
            u64 sum = 0;
            // Fields 4 and 5 total task counter 0 or 1 over all netmon::TASKS rows; this table
            // takes no caller, so rows are not filtered by container.
            for (u64 t = 0; t < netmon::TASKS; ++t) sum += netmon::tget(kd, t, field - 4);
            return sum;
        }
        case 6: return kstate::get(kd, layout::TICKS);
        case 7: return 100;
        case 8: return inet::card_octets(kd, 0);
        case 9: return inet::card_octets(kd, 1);
        case 10: return netmon::TASKS;
        case 11: return netmon::SOCKETS;
        case 12: return netmon::PROGRAMS;
        default: return err(errno_::einval);
    }
}

// A container member sees the rows of its own container's tasks and
// sockets; every other row reads as empty, as on the energy monitor.
u64 do_netmon(Kd kd, u64 task, u64 table, u64 row, u64 field) {
    // Table 0 is system-wide, 1 is per task, 2 per socket, 3 task names, 4 per program and 5
    // program names.
    switch (table) {
        case 0: return monitor_system(kd, field);
        case 1:
            if (row >= netmon::TASKS) return err(errno_::esrch);
            // The row is used directly as a scheduler slot; for a row outside the caller's
            // container, fields 0 to 9 read 0.
            if (field <= 9 && !ctr::visible(kd, task, row)) return 0;
            if (field < netmon::COUNTERS) return netmon::tget(kd, row, field);
            switch (field) {
                case 6: return sched::pid_of(kd, row);
                case 7: {
                    u64 st = sched::tget(kd, row, sched::f::state);
                    // Reads 1 for a slot in use that is not a zombie.
                    return st != 0 && st != sched::ZOMBIE ? 1 : 0;
                }
                case 8: return netview::view_of(kd, row);
                case 9: return sched::tget(kd, row, sched::f::state);
                default: return err(errno_::einval);
            }
        case 2: {
            if (row >= netmon::SOCKETS) return err(errno_::einval);
            bool alive = netmon::sock_alive(kd, row) != 0;
            // Socket visibility follows the container of the socket's owning task.
            if (field <= 13 && !ctr::visible(kd, task, netmon::sock_owner(kd, row))) return 0;
            if (field < netmon::SOCK_WORDS) return netmon::sget(kd, row, field);
            // A socket that is no longer alive reports state 0 instead of asking inet.
            if (field == 12) return alive ? inet::sock_state(kd, row) : 0;
            if (field == 13) {
                u64 now = kstate::get(kd, layout::TICKS), at = netmon::sget(kd, row, netmon::W_OPENED);
                // Age in ticks since opening: now 500 and opened 380 give 120; an opening stamp
                // later than now gives 0 rather than wrapping.
                return alive && now >= at ? now - at : 0;
            }
            return err(errno_::einval);
        }
        case 3:
            if (row >= netmon::TASKS) return err(errno_::esrch);
            // Here the field is the index into the task's name.
            return ctr::visible(kd, task, row) ? netmon::name_at(kd, row, field) : 0;
        case 4:
            // The program tables have no container filter: every caller reads every program row.
            if (row >= netmon::PROGRAMS) return err(errno_::einval);
            if (field < netmon::COUNTERS) return netmon::pget(kd, row, field);
            return field == 6 ? netmon::prog_used(kd, row) : err(errno_::einval);
        case 5:
            if (row >= netmon::PROGRAMS) return err(errno_::einval);
            return netmon::prog_name_at(kd, row, field);
        default:
            return err(errno_::einval);
    }
}

u64 do_netrate(Kd kd, u64 task, u64 prog, u64 c) {
    if (!perm::host_root(kd, task)) return err(errno_::eperm);
    // Both the program row and the counter are bounded before netmon::roll is called.
    if (prog >= netmon::PROGRAMS || c >= netmon::COUNTERS) return err(errno_::einval);
    return netmon::roll(kd, prog, c);
}

u64 do_netvfb(Kd kd, u64 task, u64 mode) {
    if (!perm::host_root(kd, task)) return err(errno_::eperm);
    // Only modes 0 to 2 are accepted.
    if (mode > 2) return err(errno_::einval);
    netview::fallback_set(kd, mode);
    return 0;
}

}  // namespace

// Dispatches by call number, passing a0 to a2 in order; any number not listed answers ENOSYS, and
// 1408 and 1409 are called without the task.
u64 net_call(Kd kd, u64 task, u64 nr, u64 a0, u64 a1, u64 a2) {
    switch (nr) {
        case 1310: return do_netvget(kd, task, a0, a1);
        case 1311: return do_netvset(kd, task, a0, a1);
        case 1312: return do_netvallow(kd, task, a0, a1, a2);
        case 1313: return do_netvfb(kd, task, a0);
        case 1300: return do_netstat(kd, task, a0);
        case 1301: return do_setaddr(kd, task, a0, a1, a2);
        case 1302: return do_dhcpset(kd, task, a0, a1);
        case 1320: return do_netmon(kd, task, a0, a1, a2);
        case 1321: return do_netrate(kd, task, a0, a1);
        case 1322: return do_share(kd, task, a0, a1);
        case 1405: return do_ebpf_load(kd, task, a0, a1, a2);
        case 1406: return do_ebpf_attach(kd, task, a0, a1, a2);
        case 1407: return do_ebpf_map(kd, task, a0, a1, a2);
        case 1408: return do_ebpf_stat(kd, a0);
        case 1409: return do_ebpf_prog(kd, a0, a1);
        default: return err(errno_::enosys);
    }
}

}  // namespace sys
