/*
 * Connects the network card, the tunnel, the packet filter and the network library, and keeps the
 * kernel's socket table on top of them. init lays out the library's memory and address, and readdr
 * restarts the library under a new address. pump, run by the network task with the network lock
 * held through hold and drop_lock, passes received frames through the monitor, the filter hook,
 * address learning, the tunnel, the share and the ICMP catcher into the library, then moves the
 * frames the library built onto the card. wake, nap and netd_body decide when that task runs. A
 * snooped IP-to-MAC cache lets echo sockets send raw ICMP, and their replies land in a ring.
 * Socket calls map fixed slots to library handles, and a generation kept in each TCP handle lets
 * conn_locked detect a reused connection slot.
 */
#include "kernel/net/inet.hpp"
#include "kernel/time/time.hpp"

#include "kernel/arch/arch.hpp"
#include "kernel/arch/cpu.hpp"
#include "kernel/arch/x86_64/apic.hpp"
#include "kernel/cmdline.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/errno.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/net/ebpfhook.hpp"
#include "kernel/net/netdev.hpp"
#include "kernel/net/netmon.hpp"
#include "kernel/net/share.hpp"
#include "kernel/net/wg.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/serial.hpp"
#include "kernel/sync/atomic.hpp"
#include "lib/net/stack.hpp"
#include "lib/net/wire.hpp"

namespace inet {

namespace {

constexpr u64 PAGE = 4096;

// The counters are raised atomically so they can be read without the network lock.
void bump(u64& field) { atomic::fetch_add(reinterpret_cast<u64>(&field), 1); }

void own_mac(Kd kd, u8* mac) {
    for (u64 i = 0; i < 6; ++i) mac[i] = trunc<u8>(netdev::mac_at(kd, i));
}

// Byte 0 lands in the lowest byte; icmp_send unpacks in the same order. 0 is read elsewhere as
// "unknown".
u64 pack_mac(const u8* p) {
    u64 m = 0;
    for (u64 i = 0; i < 6; ++i) m |= static_cast<u64>(p[i]) << (8 * i);
    return m;
}

// Sends a frame built on the caller's stack straight to card 0; the
// tunnel takes it first when it is bound for a peer or the kill switch
// refuses it.
u64 send_raw(Kd kd, const u8* frame, u64 len) {
    // A frame the tunnel takes counts as sent (1); otherwise the driver's result is returned,
    // which icmp_send treats as failed when 0.
    netmon::frame_seen(kd, frame, len, true);
    if (wg::tx_hook(kd, frame, len) != 0) return 1;
    return netdev::tx_frame(kd, reinterpret_cast<u64>(frame), len);
}

}  // namespace

static_assert(sizeof(State) <= layout::INET_STATE_SIZE);
static_assert(sizeof(PingSlot) == layout::PING_SLOT_SIZE);
State& state(Kd kd) { return *reinterpret_cast<State*>(kd + layout::INET_STATE); }
SnoopEntry& arp_at(Kd kd, u64 i) { return reinterpret_cast<SnoopEntry*>(kd + layout::ARP_SNOOP_CACHE)[i]; }
// echo_head and echo_tail only grow, and the slot is their value modulo PING_SLOTS.
PingSlot& icmp_at(Kd kd, u64 n) {
    return reinterpret_cast<PingSlot*>(kd + layout::PING_REPLY_RING)[n % PING_SLOTS];
}

// Prefix 24 shifts 0xFFFFFFFF left by 8 and keeps 32 bits, giving 0xFFFFFF00; 32 and above give
// all ones, and 0 gives no network bits.
u64 mask_for(u64 prefix) {
    if (prefix >= 32) return 0xFFFFFFFF;
    if (prefix == 0) return 0;
    return 0xFFFFFFFFull << (32 - prefix) & 0xFFFFFFFF;
}

// ready is cleared first and set only at the end, so readers never see a half-built state. Without
// a card or without frames it returns false and leaves ready at 0.
bool init(Kd kd, u64 a, u64 b, u64 c, u64 d, u64 prefix, u64 gw) {
    State& s = state(kd);
    s.ready = 0;
    if (!netdev::ready(kd)) return false;
    u64 hz = apic::tsc_hz(kd);
    // With a 3 GHz TSC this is 3000 ticks per microsecond. Slower or unknown clocks leave the
    // field untouched, and now_us falls back to the tick count when it is 0.
    if (hz > 1000000) s.tsc_per_us = hz / 1000000;
    u64 pages = (stack::net_size() + PAGE - 1) / PAGE;
    // One run holds the library's pages, then one page each for transmit, bounce and saddr, in
    // that order, and all of it is zeroed before use.
    u64 run = mem::frame_run(kd, pages + 3);
    if (run == 0) return false;
    s.library = run;
    s.tx_page = run + pages * PAGE;
    s.bounce = run + (pages + 1) * PAGE;
    s.saddr = run + (pages + 2) * PAGE;
    machine::fill_words(run, 0, (pages + 3) * PAGE / 8);
    u8 mac[6];
    own_mac(kd, mac);
    u32 addr = wire::ip4(a, b, c, d);
    u64 m = mask_for(prefix);
    u64 seed = apic::tsc();
    // A zero TSC is replaced by a fixed nonzero seed.
    if (seed == 0) seed = 0x13527D9;
    stack::net_init(st(kd), addr, trunc<u32>(m), trunc<u32>(gw & 0xFFFFFFFF), mac, seed);
    nzp_options(kd);
    s.ip = addr;
    s.mask = m;
    s.gateway = gw;
    s.ident = 1;
    s.ready = 1;
    return true;
}

bool configure(Kd kd, u64 a, u64 b, u64 c, u64 d, u64 prefix, u64 gw) {
    return init(kd, a, b, c, d, prefix, gw);
}

namespace {

// A new address starts the library afresh: every connection and binding
// is gone, and their indexes will be handed out again. No socket may keep
// one: streams have ended, datagram sockets bind anew at their next send.
void forget_handles(Kd kd) {
    // TCP sockets are marked ended and stop listening or being connected. Any other kind loses its
    // port, so its next send picks a fresh one through autobind.
    for (u64 i = 0; i < SOCKETS; ++i) {
        Sock& k = so_at(kd, i);
        if (k.kind == KIND_FREE || k.handle == NO_HANDLE) continue;
        k.handle = NO_HANDLE;
        if (k.kind == KIND_TCP)
            k.flags = (k.flags & ~(F_LISTENING | F_CONNECTED)) | F_ENDED;
        else
            k.port = 0;
    }
}

}  // namespace

// Only works after init. The library is restarted in place under the lock, and the handles are
// dropped in the same critical section, so no socket call sees an old handle against the new
// library.
bool readdr(Kd kd, u64 a, u64 b, u64 c, u64 d, u64 prefix, u64 gw) {
    State& s = state(kd);
    if (!s.ready) return false;
    u8 mac[6];
    own_mac(kd, mac);
    u32 addr = wire::ip4(a, b, c, d);
    u64 m = mask_for(prefix);
    u64 seed = apic::tsc();
    if (seed == 0) seed = 0x13527DB;
    u64 flags = hold(kd);
    stack::net_init(st(kd), addr, trunc<u32>(m), trunc<u32>(gw & 0xFFFFFFFF), mac, seed);
    nzp_options(kd);
    s.ip = addr;
    s.mask = m;
    s.gateway = gw;
    forget_handles(kd);
    drop_lock(kd, flags);
    return true;
}

// Reads the nzws, nzts and nzsack options from the boot command line; the middle argument matches
// each name's length. Without a command line each option is 1.
void nzp_options(Kd kd) {
    u64 line = mem::cmdline(kstate::get(kd, layout::MULTIBOOT));
    tcp_block* t = stack::net_tcp(st(kd));
    tcp::tcp_set_wscale(t, line ? cmdline::k_zahl(line, "nzws", 4, 1) : 1);
    tcp::tcp_set_ts(t, line ? cmdline::k_zahl(line, "nzts", 4, 1) : 1);
    tcp::tcp_set_sack(t, line ? cmdline::k_zahl(line, "nzsack", 6, 1) : 1);
}

// Interrupts are saved and disabled before the lock is taken. The returned flags must be handed to
// drop_lock, which releases the lock first and then restores them.
u64 hold(Kd kd) {
    u64 flags = sched::irq_save();
    atomic::lock_take(atomic::LOCK_NET, cpu::here(kd));
    return flags;
}

void drop_lock(Kd, u64 flags) {
    atomic::lock_give(atomic::LOCK_NET);
    sched::irq_restore(flags);
}

// Without a calibrated TSC each tick counts as 10000 microseconds.
u64 now_us(Kd kd) {
    u64 per = state(kd).tsc_per_us;
    if (per == 0) return wrap_mul<u64>(kstate::get(kd, layout::TICKS), 10000);
    return apic::tsc() / per;
}
u64 us(Kd kd) { return now_us(kd); }

constexpr u64 SLICE_MS = 2;

// Returns how many frames moved in either direction; 0 before init.
u64 pump(Kd kd) {
    State& s = state(kd);
    if (!s.ready) return 0;
    u64 flags = hold(kd);
    net_stack_state* lib = st(kd);
    u64 now = now_us(kd);
    u64 moved = 0, khz = time_::khz(kd), since = time_::tsc();
    for (u64 k = 0; k < BATCH; ++k) {
        u64 frame = 0, token = 0;
        u64 len = netdev::rx_take(kd, &frame, &token);
        if (len == 0) break;
        const u8* f = reinterpret_cast<const u8*>(frame);
        // The tunnel sees each frame here once it exists; a reply of a
        // translated flow goes on to its client.
        netmon::frame_seen(kd, f, len, false);
        // A frame the filter drops is recycled and counted as received, but reaches neither the
        // tunnel nor the library.
        if (ebpfhook::xdp(kd, frame, len) == ebpfhook::DROP) {
            netdev::rx_recycle(kd, token);
            bump(s.frames_in);
            ++moved;
            continue;
        }
        learn(kd, f, len);
        // Only a frame that neither the tunnel nor the share claims goes on to the echo catcher
        // and the library.
        if (wg::rx_hook(kd, f, len) == 0 && share::inbound(kd, f, len) == 0) {
            icmp_catch(kd, f, len);
            stack::net_input(lib, f, len, now);
        }
        netdev::rx_recycle(kd, token);
        bump(s.frames_in);
        ++moved;
        // A frame may cost a handshake's arithmetic: once a slice is spent
        // the lock and the interrupts are let go between two frames, so a
        // peer's flood keeps no CPU with them off for a whole batch.
        if (khz != 0 && time_::tsc() - since > khz * SLICE_MS) {
            drop_lock(kd, flags);
            flags = hold(kd);
            since = time_::tsc();
            now = now_us(kd);
        }
    }
    // Polling after the receive loop lets the library's timers and answers see every frame just
    // taken.
    stack::net_poll(lib, now);
    u8* page = reinterpret_cast<u8*>(s.tx_page);
    // The card's room is asked once and counted down; only the tunnel, which
    // may put its own frame on the card, makes it ask again.
    u64 room = 0;
    for (u64 k = 0; k < BATCH; ++k) {
        if (room == 0 && (room = netdev::tx_room(kd)) == 0) break;
        // The frame is read where the stack built it: the card copies it
        // into its own buffer, so it passes through one copy, not two. The
        // tunnel seals it before it queues its own datagram, and one new
        // frame cannot reach the slot just handed out.
        const u8* frame = page;
        // The library may point frame into its own memory instead of page; the length is 0 when
        // nothing is waiting.
        u64 len = stack::net_output_view(lib, page, FRAME_CAP, &frame, now);
        if (len == 0) break;
        // A frame the card refuses is lost; the driver counts it.
        netmon::frame_seen(kd, frame, len, true);
        if (wg::tx_hook(kd, frame, len) == 0) {
            netdev::tx_queue(kd, reinterpret_cast<u64>(frame), len);
            bump(s.frames_out);
            --room;
        } else {
            room = 0;
        }
        ++moved;
    }
    // One doorbell for the pass: the card is told once about every frame.
    netdev::tx_flush(kd);
    wg::tick(kd);
    bump(s.pumps);
    drop_lock(kd, flags);
    // Waiters are kicked only after the lock and interrupts are given back.
    if (moved != 0) sched::poll_kick(kd);
    return moved;
}

// Each pass that moves frames or sees a new wake count restores BUSY_PASSES. Idle passes count it
// down while yielding, and once it reaches 0 the task naps until the next tick or a wake.
void netd_body(Kd kd, u64 slot) {
    u64 busy = BUSY_PASSES, seen = 0;
    for (;;) {
        // Read before the pass: a wake-up during the pass ends the nap below
        // at once instead of waiting for the tick.
        u64 seq = sched::poll_seq(kd);
        u64 moved = pump(kd) + share::pump(kd);
        u64 w = arch::atomic_load(reinterpret_cast<u64>(&state(kd).wakes));
        if (moved > 0 || w != seen) {
            busy = BUSY_PASSES;
            seen = w;
        }
        // The scheduler's work field gets the pump count, so it can see the task is making
        // progress.
        sched::tset(kd, slot, sched::f::work, state(kd).pumps);
        if (busy == 0) {
            nap(kd, seq);
        } else {
            --busy;
            sched::yield_now(kd);
        }
    }
}

// The card's interrupt and every socket call that leaves work for the pump
// (data queued, room made, a close) come here: the task is woken at once.
void wake(Kd kd) {
    // The counter rises before the kick, so a wake that lands during a pass is seen by netd_body
    // as w != seen and keeps it busy. Task 0 means no network task was set.
    bump(state(kd).wakes);
    u64 t = state(kd).task;
    if (t != 0) sched::poll_kick_one(kd, t);
}

u64 nap_seq(Kd kd) { return sched::poll_seq(kd); }

void nap(Kd kd, u64 seq) {
    // Without a tick there is nothing to end the sleep: give way instead.
    if (sched::timer_tot(kd)) {
        sched::yield_now(kd);
        return;
    }
    // Sleeps until one tick past now, or earlier once the poll sequence moves past seq.
    sched::poll_sleep(kd, seq, kstate::get(kd, layout::TICKS) + 1);
}

u64 ready(Kd kd) { return state(kd).ready; }
u64 ip(Kd kd) { return state(kd).ip; }
u64 mask(Kd kd) { return state(kd).mask; }
u64 gw(Kd kd) { return state(kd).gateway; }
net_stack_state* st(Kd kd) { return reinterpret_cast<net_stack_state*>(state(kd).library); }
u64 pumps(Kd kd) { return state(kd).pumps; }
u64 frames_in(Kd kd) { return state(kd).frames_in; }
u64 frames_out(Kd kd) { return state(kd).frames_out; }
u64 bounce(Kd kd) { return state(kd).bounce; }
u64 saddr(Kd kd) { return state(kd).saddr; }
void set_task(Kd kd, u64 slot) { state(kd).task = slot; }
u64 task_slot(Kd kd) { return state(kd).task; }
u64 mac_at(Kd kd, u64 i) { return netdev::mac_at(kd, i); }
u64 carrier(Kd kd) { return netdev::present(kd) ? netdev::link_up(kd) : 0; }
u64 link_speed(Kd kd) { return netdev::present(kd) ? netdev::link_speed(kd) : 0; }
u64 card_octets(Kd kd, u64 dir) { return dir != 0 ? netdev::rx_octets(kd) : netdev::tx_octets(kd); }
u64 stat(Kd kd, u64 i) { return ready(kd) ? stack::net_stat(st(kd), i) : 0; }

// ---- address learning ----

void learn(Kd kd, const u8* frame, u64 len) {
    if (len < wire::ETH_LEN) return;
    u64 type = wire::eth_type(frame);
    u64 addr;
    if (type == wire::TYPE_ARP) {
        if (len < 42) return;
        addr = wire::be32(frame, 28);
    } else if (type == wire::TYPE_IP) {
        if (len < 34) return;
        addr = wire::be32(frame, 26);
    } else {
        return;
    }
    if (addr == 0) return;
    u64 mac = pack_mac(frame + 6);
    u64 slot = SNOOP_ENTRIES;
    for (u64 i = 0; i < SNOOP_ENTRIES && slot == SNOOP_ENTRIES; ++i)
        if (arp_at(kd, i).address == addr) slot = i;
    if (slot == SNOOP_ENTRIES) {
        State& s = state(kd);
        slot = s.victim % SNOOP_ENTRIES;
        s.victim = slot + 1;
    }
    arp_at(kd, slot).address = addr;
    arp_at(kd, slot).mac = mac;
}

// 0 means the address is not cached.
u64 arp_look(Kd kd, u64 ip) {
    for (u64 i = 0; i < SNOOP_ENTRIES; ++i)
        if (arp_at(kd, i).address == ip) return arp_at(kd, i).mac;
    return 0;
}

// Broadcasts a 42-byte request (14 Ethernet + 28 ARP) asking for ip on behalf of the configured
// address.
void arp_ask(Kd kd, u64 ip) {
    u8 f[64] = {};
    u8 mac[6], bcast[6], zero[6] = {};
    own_mac(kd, mac);
    wire::mac_broadcast(bcast);
    wire::eth_build(f, bcast, mac, wire::TYPE_ARP);
    wire::arp_build(f + wire::ETH_LEN, 1, mac, trunc<u32>(state(kd).ip), zero, trunc<u32>(ip));
    send_raw(kd, f, 42);
}

// On a miss it returns 0 after sending a request, so the caller retries once an answer has been
// learned.
u64 hw_for(Kd kd, u64 ip) {
    u64 flags = hold(kd);
    u64 mac = arp_look(kd, ip);
    if (mac == 0) arp_ask(kd, ip);
    drop_lock(kd, flags);
    return mac;
}

bool gw_known(Kd kd) {
    u64 g = state(kd).gateway;
    return g != 0 && arp_look(kd, g) != 0;
}

// ---- the echo sockets' frames ----

void icmp_catch(Kd kd, const u8* frame, u64 len) {
    // 42 bytes hold Ethernet, a minimal IP header and the 8-byte ICMP header. Only echo replies
    // (type 0) to this host's address are kept.
    if (len < 42 || wire::eth_type(frame) != wire::TYPE_IP) return;
    const u8* ip = frame + wire::ETH_LEN;
    u64 h = wire::ip_ihl(ip), total = wire::ip_total(ip);
    if (wire::ip_proto(ip) != wire::PROTO_ICMP || wire::ip_dst(ip) != state(kd).ip || h < wire::IP_LEN ||
        total <= h)
        return;
    // The copy is bounded by the frame as well as by the total length, so a
    // header that claims more than arrived never reads past the frame.
    if (wire::ETH_LEN + h >= len) return;
    if (wire::icmp_type(ip + h) != 0) return;
    // With total 84 and h 20, n is 64; if only 90 bytes arrived, avail is 90 - 14 - 20 = 56, so 56
    // are kept, and never more than PING_MAX.
    u64 n = total - h;
    u64 avail = len - wire::ETH_LEN - h;
    if (n > avail) n = avail;
    if (n > PING_MAX) n = PING_MAX;
    State& s = state(kd);
    PingSlot& slot = icmp_at(kd, s.echo_head);
    slot.source = wire::ip_src(ip);
    slot.length = n;
    wire::copy(slot.data, ip + h, n);
    // The head advances without looking at the tail.
    s.echo_head = wrap_add<u64>(s.echo_head, 1);
}

// msg is a whole ICMP message of at least 8 bytes; its checksum field at frame bytes 36-37 is
// zeroed and recomputed here. The caller holds the network lock. When the next hop's MAC is
// unknown, a request goes out and EAGAIN asks the caller to retry.
i64 icmp_send(Kd kd, u64 ip, const u8* msg, u64 len) {
    if (len < 8 || len > PING_MAX) return -static_cast<i64>(errno_::einval);
    // Off the local net the frame goes to the gateway (a tunnel peer's
    // address among them).
    const State& net = state(kd);
    u64 hop = ((ip ^ net.ip) & net.mask) != 0 && net.gateway != 0 ? net.gateway : ip;
    u64 mac = arp_look(kd, hop);
    if (mac == 0) {
        arp_ask(kd, hop);
        return -static_cast<i64>(errno_::eagain);
    }
    u8 f[256] = {};
    u8 dst[6], own[6];
    for (u64 i = 0; i < 6; ++i) dst[i] = trunc<u8>(mac >> (8 * i));
    own_mac(kd, own);
    wire::eth_build(f, dst, own, wire::TYPE_IP);
    wire::copy(f + 34, msg, len);
    f[36] = f[37] = 0;
    wire::put16(f, 36, wire::checksum(f + 34, len));
    State& s = state(kd);
    s.ident = wrap_add<u64>(s.ident, 1);
    // The IP header is built after the payload is in place, at byte 14 of the frame, with the next
    // identification number.
    wire::ip_build(f + 14, s.ident, wire::PROTO_ICMP, trunc<u32>(s.ip), trunc<u32>(ip), len);
    if (!send_raw(kd, f, len + 34)) return -static_cast<i64>(errno_::eagain);
    return static_cast<i64>(len);
}

// A reply longer than cap is cut, and the rest of it is lost when the slot is consumed.
i64 icmp_take(Kd kd, u8* buf, u64 cap, u64* ip) {
    State& s = state(kd);
    if (s.echo_tail == s.echo_head) return -static_cast<i64>(errno_::eagain);
    PingSlot& slot = icmp_at(kd, s.echo_tail);
    *ip = slot.source;
    u64 n = slot.length < cap ? slot.length : cap;
    wire::copy(buf, slot.data, n);
    s.echo_tail = wrap_add<u64>(s.echo_tail, 1);
    return static_cast<i64>(n);
}

void hex2(u64 v) {
    serial::put(static_cast<u8>(serial::digit(v >> 4 & 0xF)));
    serial::put(static_cast<u8>(serial::digit(v & 0xF)));
}

void print_state(Kd kd) {
    if (!ready(kd)) {
        serial::puts("net: no card");
        serial::nl();
        return;
    }
    // The address is held with its first octet in the top byte, so it is printed from bit 24 down.
    u64 a = ip(kd);
    serial::puts("net: ");
    serial::puts(" ip=");
    serial::dec(a >> 24);
    serial::puts(".");
    serial::dec(a >> 16 & 0xFF);
    serial::puts(".");
    serial::dec(a >> 8 & 0xFF);
    serial::puts(".");
    serial::dec(a & 0xFF);
    serial::puts("  mac=");
    for (u64 i = 0; i < 6; ++i) {
        if (i) serial::puts(":");
        hex2(netdev::mac_at(kd, i));
    }
    serial::nl();
}

}  // namespace inet

// ---- the socket layer ----

namespace inet {

namespace {

i64 err(u64 e) { return -static_cast<i64>(e); }
// The library's connection index is the low 32 bits of the handle; the generation is the high 32.
i32 conn_of(const Sock& s) { return static_cast<i32>(trunc<u32>(s.handle)); }
bool has_handle(const Sock& s) { return s.handle != NO_HANDLE; }
tcp_block* tcpb(Kd kd) { return stack::net_tcp(st(kd)); }

// A TCP handle carries the generation of its connection slot in its upper
// half. The library frees a slot on its own once a connection has ended
// (after LAST-ACK, TIME-WAIT, a timeout), while the socket still holds it;
// a later connection in that slot must never be reached through the old
// socket. Called with the network lock held: the connection index, or -1
// when there is none, after which the socket knows its connection ended.
i32 conn_locked(Kd kd, Sock& s) {
    if (!has_handle(s)) return -1;
    if (s.kind != KIND_TCP) return conn_of(s);
    i32 c = conn_of(s);
    // Handle 0x0000000300000005 names connection 5 at generation 3; if the library now reports
    // generation 4, the slot was reused and this socket's stream is over.
    if (tcp::tcp_gen(tcpb(kd), c) == s.handle >> 32) return c;
    s.handle = NO_HANDLE;
    s.flags = (s.flags & ~(F_LISTENING | F_CONNECTED)) | F_ENDED;
    return -1;
}

// The traffic monitor's view of a socket: its local port and its peer.
void seen(Kd kd, u64 sock, u64 ip, u64 port) {
    netmon::sset(kd, sock, netmon::W_LPORT, so_at(kd, sock).port);
    netmon::sset(kd, sock, netmon::W_PEER, ip & 0xFFFFFFFF);
    netmon::sset(kd, sock, netmon::W_PPORT, port & 0xFFFF);
}

// Must run with the lock held, so the generation read matches the connection just made.
u64 handle_of(Kd kd, i32 c) { return static_cast<u64>(c) | u64{tcp::tcp_gen(tcpb(kd), c)} << 32; }

// The default destination a connected non-TCP socket sends to when sendto is given no address.
struct Peer {
    u64 ip, port;
};
Peer& peer_at(Kd kd, u64 sock) { return reinterpret_cast<Peer*>(kd + layout::INET_PEERS)[sock % SOCKETS]; }

// A datagram socket that sends before it was bound gets a port of its own,
// bound in the stack, so that the answers to it can be received.
i64 autobind(Kd kd, Sock& s) {
    if (has_handle(s)) return 0;
    if (!ready(kd)) return err(errno_::enetdown);
    u64 f = hold(kd);
    i32 b = -1;
    for (u64 tries = 0; tries < 4096 && b < 0; ++tries) {
        State& g = state(kd);
        g.ident = wrap_add<u64>(g.ident, 1);
        u64 port = s.port != 0 ? s.port : 40000 + g.ident % 4096;
        b = stack::udp_bind(st(kd), trunc<u16>(port));
        if (b >= 0) s.port = port;
        if (s.port != 0 && b < 0) break;
    }
    drop_lock(kd, f);
    if (b < 0) return err(errno_::eaddrinuse);
    s.handle = static_cast<u64>(b);
    return 0;
}

// States in which no more data will arrive, so an empty read means end of stream.
bool end_of_stream(u64 state) {
    return state == tcp::CLOSED || state == tcp::CLOSE_WAIT || state == tcp::CLOSING || state == tcp::LAST_ACK ||
           state == tcp::TIME_WAIT;
}

}  // namespace

static_assert(sizeof(Sock) == layout::INET_SOCKET_SIZE);
// Indexes wrap modulo SOCKETS; the sock_* accessors that check sock < SOCKETS answer out-of-range
// slots as free.
Sock& so_at(Kd kd, u64 i) { return reinterpret_cast<Sock*>(kd + layout::INET_SOCKETS)[i % SOCKETS]; }
u64 sock_kind(Kd kd, u64 sock) { return sock < SOCKETS ? so_at(kd, sock).kind : KIND_FREE; }
u64 sock_handle(Kd kd, u64 sock) { return sock < SOCKETS ? so_at(kd, sock).handle : NO_HANDLE; }
u64 sock_flags(Kd kd, u64 sock) { return so_at(kd, sock).flags; }
bool sock_nonblock(Kd kd, u64 sock) { return sock < SOCKETS && (so_at(kd, sock).flags & F_NONBLOCK) != 0; }
void sock_set_nonblock(Kd kd, u64 sock) {
    if (sock < SOCKETS) so_at(kd, sock).flags |= F_NONBLOCK;
}
void sock_mark_nonblock(Kd kd, u64 sock, bool on) {
    if (sock >= SOCKETS) return;
    if (on) so_at(kd, sock).flags |= F_NONBLOCK;
    else so_at(kd, sock).flags &= ~F_NONBLOCK;
}

// The count and the search run under the network lock so two CPUs never
// take one entry, nor both the last of a share.
u64 sock_new(Kd kd, u64 kind) {
    // Counts free slots and the ones owned by the caller's share, and lets share_admits decide.
    // The first free slot is taken and stamped with the share's key.
    u64 key = sched::share_key(kd, sched::current(kd)), stored = wrap_add<u64>(key, 1);
    auto key_at = [&](u64 i) { return kd + layout::SHARE_INET_KEYS + 8 * index_in(i, SOCKETS); };
    u64 flags = hold(kd);
    u64 found = SOCKETS, mine = 0, free = 0;
    for (u64 i = 0; i < SOCKETS; ++i) {
        if (so_at(kd, i).kind == KIND_FREE) {
            if (found == SOCKETS) found = i;
            ++free;
        } else if (kstate::get(key_at(i), 0) == stored) {
            ++mine;
        }
    }
    if (found < SOCKETS && sched::share_admits(key, mine, free, shares::T::inet_sockets)) {
        so_at(kd, found) = Sock{kind, NO_HANDLE, 0, 0};
        kstate::set(key_at(found), 0, stored);
    } else {
        found = SOCKETS;
    }
    drop_lock(kd, flags);
    if (found < SOCKETS) {
        u64 task = sched::current(kd);
        // Any earlier monitor record for the slot is dropped before the new one is opened.
        netmon::sock_gone(kd, found);
        netmon::sock_open(kd, found, task, sched::pid_of(kd, task), kind);
    }
    return found;
}

// Only clears the slot; sock_close releases library resources before calling it.
void sock_free(Kd kd, u64 sock) {
    if (sock >= SOCKETS) return;
    so_at(kd, sock) = Sock{KIND_FREE, NO_HANDLE, 0, 0};
    peer_at(kd, sock) = Peer{0, 0};
    netmon::sock_gone(kd, sock);
}

// A UDP socket is bound in the library at once, and port 0 picks a port through autobind. A TCP
// socket only records the port, for sock_listen to use.
i64 sock_bind(Kd kd, u64 sock, u64 port) {
    if (sock_kind(kd, sock) == KIND_FREE) return err(errno_::ebadf);
    if (port > 65535) return err(errno_::einval);
    Sock& s = so_at(kd, sock);
    // A second bind would leave the first port bound with nobody to free it.
    if (has_handle(s) || s.port != 0 || (s.flags & F_ENDED)) return err(errno_::einval);
    if (s.kind == KIND_UDP) {
        if (port == 0) return autobind(kd, s);
        if (!ready(kd)) return err(errno_::enetdown);
        u64 f = hold(kd);
        i32 b = stack::udp_bind(st(kd), trunc<u16>(port));
        drop_lock(kd, f);
        if (b < 0) return err(errno_::eaddrinuse);
        s.handle = static_cast<u64>(b);
    }
    s.port = port;
    netmon::sset(kd, sock, netmon::W_LPORT, port);
    return 0;
}

// The backlog argument is ignored. The socket must be bound first and not already hold a
// connection or have ended.
i64 sock_listen(Kd kd, u64 sock, u64) {
    if (sock_kind(kd, sock) != KIND_TCP) return err(errno_::eopnotsupp);
    Sock& s = so_at(kd, sock);
    if (s.port == 0) return err(errno_::einval);
    if (!ready(kd)) return err(errno_::enetdown);
    if (has_handle(s) || (s.flags & F_ENDED)) return err(errno_::eisconn);
    u64 f = hold(kd);
    i32 c = stack::net_listen(st(kd), trunc<u16>(s.port));
    if (c >= 0) s.handle = handle_of(kd, c);
    drop_lock(kd, f);
    if (c < 0) return err(errno_::eaddrinuse);
    s.flags |= F_LISTENING;
    return 0;
}

// Returns the new socket's slot, or EAGAIN when no connection is waiting. If no socket slot is
// free, the waiting connection is aborted rather than left unowned, and ENFILE is returned.
i64 sock_accept(Kd kd, u64 sock) {
    if (sock_kind(kd, sock) != KIND_TCP) return err(errno_::eopnotsupp);
    Sock& s = so_at(kd, sock);
    if (!has_handle(s) || !(s.flags & F_LISTENING)) return err(errno_::einval);
    u64 f = hold(kd);
    i32 l = conn_locked(kd, s);
    i32 c = l < 0 ? -1 : stack::net_accept(st(kd), l);
    drop_lock(kd, f);
    if (l < 0) return err(errno_::einval);
    if (c < 0) return err(errno_::eagain);
    u64 n = sock_new(kd, KIND_TCP);
    if (n == SOCKETS) {
        f = hold(kd);
        stack::net_abort(st(kd), c);
        drop_lock(kd, f);
        return err(errno_::enfile);
    }
    Sock& ns = so_at(kd, n);
    ns.flags = F_CONNECTED;
    f = hold(kd);
    ns.handle = handle_of(kd, c);
    ns.port = tcp::tcp_local_port(tcpb(kd), c);
    u64 pip = tcp::tcp_peer_ip(tcpb(kd), c), pport = tcp::tcp_peer_port(tcpb(kd), c);
    drop_lock(kd, f);
    seen(kd, n, pip, pport);
    return static_cast<i64>(n);
}

// A UDP or echo socket only records a default peer, and UDP gets a port now. A TCP socket starts
// the handshake and returns 0 at once; wake lets the task send the opening segment.
i64 sock_connect(Kd kd, u64 sock, u64 ip, u64 port) {
    if (sock_kind(kd, sock) == KIND_FREE) return err(errno_::ebadf);
    Sock& s = so_at(kd, sock);
    if (s.kind != KIND_TCP) {
        // Later sends without an address go to this peer; a datagram socket
        // gets its own port now so that the peer's answers can reach it.
        if (s.kind == KIND_UDP) {
            i64 r = autobind(kd, s);
            if (r < 0) return r;
        }
        peer_at(kd, sock) = Peer{ip & 0xFFFFFFFF, port & 0xFFFF};
        s.flags |= F_CONNECTED;
        seen(kd, sock, ip, port);
        return 0;
    }
    if (has_handle(s) || (s.flags & F_ENDED)) return err(errno_::eisconn);
    if (!ready(kd)) return err(errno_::enetdown);
    u64 f = hold(kd);
    i32 c = stack::net_connect(st(kd), trunc<u32>(ip & 0xFFFFFFFF), trunc<u16>(port & 0xFFFF), now_us(kd));
    u64 lport = c >= 0 ? tcp::tcp_local_port(tcpb(kd), c) : 0;
    if (c >= 0) s.handle = handle_of(kd, c);
    drop_lock(kd, f);
    if (c < 0) return err(errno_::enfile);
    s.port = lport;
    seen(kd, sock, ip, port);
    wake(kd);
    return 0;
}

// Returns how many bytes the library took, which may be fewer than len. A pending connection error
// is reported first.
i64 sock_send(Kd kd, u64 sock, const u8* buf, u64 len) {
    u64 k = sock_kind(kd, sock);
    if (k == KIND_FREE) return err(errno_::ebadf);
    if (k != KIND_TCP) return err(errno_::edestaddrreq);
    Sock& s = so_at(kd, sock);
    if (!has_handle(s)) return err((s.flags & F_ENDED) ? errno_::epipe : errno_::enotconn);
    u64 e = sock_error(kd, sock);
    if (e != 0) return err(e);
    u64 f = hold(kd);
    i32 c = conn_locked(kd, s);
    u64 n = c < 0 ? 0 : stack::net_send(st(kd), c, buf, len);
    u64 state = c < 0 ? tcp::CLOSED : stack::net_state(st(kd), c);
    drop_lock(kd, f);
    if (c < 0) return err(errno_::epipe);
    // Nothing more can be taken once the stream is closed for sending.
    if (n == 0 && len > 0 && state != tcp::SYN_SENT && state != tcp::SYN_RECEIVED && state != tcp::ESTABLISHED &&
        state != tcp::CLOSE_WAIT)
        return err(errno_::epipe);
    if (n == 0 && len > 0) return err(errno_::eagain);
    netmon::pay_out(kd, sock, n);
    wake(kd);
    return static_cast<i64>(n);
}

// Returns 0 at end of stream, including for a socket whose connection ended or was reused. After
// data is read the task is woken, since reading made room in the window.
i64 sock_recv(Kd kd, u64 sock, u8* buf, u64 cap) {
    u64 k = sock_kind(kd, sock);
    if (k == KIND_FREE) return err(errno_::ebadf);
    if (k != KIND_TCP) return err(errno_::eopnotsupp);
    Sock& s = so_at(kd, sock);
    if (!has_handle(s)) return (s.flags & F_ENDED) ? 0 : err(errno_::enotconn);
    u64 f = hold(kd);
    i32 c = conn_locked(kd, s);
    u64 n = c < 0 ? 0 : stack::net_recv(st(kd), c, buf, cap);
    u64 state = c < 0 ? tcp::CLOSED : stack::net_state(st(kd), c);
    bool fin = c >= 0 && st(kd)->tcp.conn[c].fin_received != 0;
    drop_lock(kd, f);
    if (c < 0) return 0;
    if (n > 0) {
        netmon::pay_in(kd, sock, n);
        wake(kd);
        return static_cast<i64>(n);
    }
    // A stream cut off by a reset or a timeout before the peer's FIN did
    // not end: say so, or the reader takes a truncated stream as whole.
    if (state == tcp::CLOSED && !fin) {
        u64 e = sock_error(kd, sock);
        if (e != 0) return err(e);
    }
    if (end_of_stream(state)) return 0;
    u64 e = sock_error(kd, sock);
    return e != 0 ? err(e) : err(errno_::eagain);
}

// A TCP socket ignores the address. An address of 0 and port 0 means the connected peer. A UDP
// send returns the whole length or EAGAIN.
i64 sock_sendto(Kd kd, u64 sock, const u8* buf, u64 len, u64 ip, u64 port) {
    u64 k = sock_kind(kd, sock);
    if (k == KIND_FREE) return err(errno_::ebadf);
    if (k == KIND_TCP) return sock_send(kd, sock, buf, len);
    if (!ready(kd)) return err(errno_::enetdown);
    Sock& s = so_at(kd, sock);
    if (ip == 0 && port == 0) {
        if (!(s.flags & F_CONNECTED)) return err(errno_::edestaddrreq);
        ip = peer_at(kd, sock).ip;
        port = peer_at(kd, sock).port;
    }
    if (k == KIND_ECHO) {
        u64 f = hold(kd);
        i64 r = icmp_send(kd, ip, buf, len);
        drop_lock(kd, f);
        if (r > 0) {
            seen(kd, sock, ip, 0);
            netmon::pay_out(kd, sock, static_cast<u64>(r));
        }
        return r;
    }
    i64 b = autobind(kd, s);
    if (b < 0) return b;
    u64 f = hold(kd);
    u64 ok = stack::udp_send(st(kd), trunc<u16>(s.port), trunc<u32>(ip & 0xFFFFFFFF), trunc<u16>(port & 0xFFFF),
                             buf, len, now_us(kd));
    drop_lock(kd, f);
    if (!ok) return err(errno_::eagain);
    seen(kd, sock, ip, port);
    netmon::pay_out(kd, sock, len);
    wake(kd);
    return static_cast<i64>(len);
}

// The address outputs are zeroed first and stay zero for TCP.
i64 sock_recvfrom(Kd kd, u64 sock, u8* buf, u64 cap, u64* ip, u64* port) {
    u64 k = sock_kind(kd, sock);
    if (k == KIND_FREE) return err(errno_::ebadf);
    *ip = 0;
    *port = 0;
    if (k == KIND_TCP) return sock_recv(kd, sock, buf, cap);
    if (k == KIND_ECHO) {
        u64 f = hold(kd);
        i64 r = icmp_take(kd, buf, cap, ip);
        drop_lock(kd, f);
        if (r > 0) netmon::pay_in(kd, sock, static_cast<u64>(r));
        return r;
    }
    Sock& s = so_at(kd, sock);
    if (!has_handle(s)) return err(errno_::einval);
    u32 from = 0;
    u16 fport = 0;
    u64 f = hold(kd);
    u64 n = stack::udp_recv(st(kd), static_cast<i32>(s.handle), buf, cap, &from, &fport);
    drop_lock(kd, f);
    if (n == 0) return err(errno_::eagain);
    netmon::pay_in(kd, sock, n);
    *ip = from;
    *port = fport;
    return static_cast<i64>(n);
}

i64 sock_peer(Kd kd, u64 sock, u64* ip, u64* port) {
    *ip = 0;
    *port = 0;
    if (sock_kind(kd, sock) != KIND_TCP) return err(errno_::eopnotsupp);
    Sock& s = so_at(kd, sock);
    if (!has_handle(s) || (s.flags & F_LISTENING)) return err(errno_::enotconn);
    u64 f = hold(kd);
    i32 c = conn_locked(kd, s);
    if (c >= 0) {
        *ip = tcp::tcp_peer_ip(tcpb(kd), c);
        *port = tcp::tcp_peer_port(tcpb(kd), c);
    }
    drop_lock(kd, f);
    return c < 0 ? err(errno_::enotconn) : 0;
}

// Reports this host's address and the recorded port; for a live TCP connection the library's local
// port replaces it when nonzero.
i64 sock_local(Kd kd, u64 sock, u64* ip, u64* port) {
    Sock& s = so_at(kd, sock);
    *ip = state(kd).ip;
    *port = s.port;
    if (s.kind == KIND_TCP && has_handle(s) && ready(kd)) {
        u64 f = hold(kd);
        i32 c = conn_locked(kd, s);
        u64 lp = c < 0 ? 0 : tcp::tcp_local_port(tcpb(kd), c);
        drop_lock(kd, f);
        if (lp != 0) *port = lp;
    }
    return 0;
}

// how 0 changes nothing; any other value closes the connection in the library.
i64 sock_shutdown(Kd kd, u64 sock, u64 how) {
    if (sock_kind(kd, sock) != KIND_TCP) return err(errno_::eopnotsupp);
    Sock& s = so_at(kd, sock);
    if (!has_handle(s)) return err(errno_::enotconn);
    if (how != 0) {
        u64 f = hold(kd);
        i32 c = conn_locked(kd, s);
        if (c >= 0) stack::net_close(st(kd), c);
        drop_lock(kd, f);
        wake(kd);
    }
    return 0;
}

// A live TCP connection is released to the library, and a UDP binding is closed, before the slot
// is freed. When the network is not ready the slot is freed without either.
void sock_close(Kd kd, u64 sock) {
    u64 k = sock_kind(kd, sock);
    if (k == KIND_FREE) return;
    Sock& s = so_at(kd, sock);
    if (has_handle(s) && ready(kd)) {
        u64 f = hold(kd);
        i32 c = conn_locked(kd, s);
        if (k == KIND_TCP && c >= 0)
            stack::net_release(st(kd), c);
        else if (k == KIND_UDP)
            stack::udp_close(st(kd), c);
        drop_lock(kd, f);
        wake(kd);
    }
    sock_free(kd, sock);
}

// 0 for anything but a TCP socket with a handle; CLOSED once the connection's slot was reused.
u64 sock_state(Kd kd, u64 sock) {
    if (sock_kind(kd, sock) != KIND_TCP || !has_handle(so_at(kd, sock))) return 0;
    u64 f = hold(kd);
    i32 c = conn_locked(kd, so_at(kd, sock));
    u64 r = c < 0 ? tcp::CLOSED : stack::net_state(st(kd), c);
    drop_lock(kd, f);
    return r;
}

// Only reset, timeout and refusal become an errno; everything else is 0.
u64 sock_error(Kd kd, u64 sock) {
    if (sock_kind(kd, sock) != KIND_TCP || !has_handle(so_at(kd, sock))) return 0;
    u64 f = hold(kd);
    i32 c = conn_locked(kd, so_at(kd, sock));
    u64 e = c < 0 ? tcp::E_NONE : stack::net_error(st(kd), c);
    drop_lock(kd, f);
    return e == tcp::E_RESET     ? errno_::econnreset
           : e == tcp::E_TIMEOUT ? errno_::etimedout
           : e == tcp::E_REFUSED ? errno_::econnrefused
                                 : 0;
}

// An echo socket reports the count of unread ring entries.
u64 sock_readable(Kd kd, u64 sock) {
    u64 k = sock_kind(kd, sock);
    if (k == KIND_ECHO) return wrap_sub<u64>(state(kd).echo_head, state(kd).echo_tail);
    if (k != KIND_TCP || !has_handle(so_at(kd, sock))) return 0;
    u64 f = hold(kd);
    i32 c = conn_locked(kd, so_at(kd, sock));
    u64 r = c < 0 ? 0 : stack::net_readable(st(kd), c);
    drop_lock(kd, f);
    return r;
}

u64 sock_writable(Kd kd, u64 sock) {
    if (sock_kind(kd, sock) != KIND_TCP || !has_handle(so_at(kd, sock))) return 0;
    u64 f = hold(kd);
    i32 c = conn_locked(kd, so_at(kd, sock));
    u64 r = c < 0 ? 0 : stack::net_writable(st(kd), c);
    drop_lock(kd, f);
    return r;
}

// Counts this listener's unowned connections that are established or in CLOSE_WAIT, so a peer that
// connected and already closed can still be accepted.
u64 sock_acceptable(Kd kd, u64 sock) {
    if (sock_kind(kd, sock) != KIND_TCP) return 0;
    Sock& s = so_at(kd, sock);
    if (!has_handle(s) || !(s.flags & F_LISTENING)) return 0;
    u64 f = hold(kd);
    i32 l = conn_locked(kd, s);
    u64 n = 0;
    for (const tcp_connection& c : tcpb(kd)->conn)
        if (l >= 0 && c.used && c.listener == l && !c.owned && (c.state == tcp::ESTABLISHED || c.state == tcp::CLOSE_WAIT))
            ++n;
    drop_lock(kd, f);
    return n;
}

// An ended socket always reports hang-up; a listening one never does.
u64 sock_hup(Kd kd, u64 sock) {
    if (sock_kind(kd, sock) != KIND_TCP) return 0;
    Sock& s = so_at(kd, sock);
    if (s.flags & F_ENDED) return 1;
    if (!has_handle(s) || (s.flags & F_LISTENING)) return 0;
    return end_of_stream(sock_state(kd, sock)) ? 1 : 0;
}

// Out-of-range indexes read as 0, and writes to them are ignored.
u64 dhcp_get(Kd kd, u64 i) { return i < DHCP_WORDS ? kstate::get(kd, layout::INET_DHCP + 8 * i) : 0; }
void dhcp_set(Kd kd, u64 i, u64 v) {
    if (i < DHCP_WORDS) kstate::set(kd, layout::INET_DHCP + 8 * i, v);
}

u64 tcp_stat(Kd kd, u64 i) { return ready(kd) ? tcp::tcp_stat(tcpb(kd), i) : 0; }

u64 sock_dbg(Kd kd, u64 sock, u64 i) {
    if (!ready(kd) || sock >= SOCKETS || !has_handle(so_at(kd, sock))) return 0;
    u64 f = hold(kd);
    i32 c = conn_locked(kd, so_at(kd, sock));
    u64 r = c < 0 ? 0 : tcp::tcp_dbg(tcpb(kd), c, i);
    drop_lock(kd, f);
    return r;
}

}  // namespace inet
