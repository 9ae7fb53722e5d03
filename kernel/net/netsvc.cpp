/*
 * Runs the network bring-up stage from the boot command line and then one test service over the
 * stack. stage reads the words, probes and initialises the cards, brings up the IP stack from
 * nip/ngw, runs the tunnel and sharing stages, takes a two-frame test buffer, starts the network
 * task and hands over to service. service picks by nsvc an idle wait, a TCP stream or echo, an
 * HTTP answer, a TCP connect loop or a UDP reverser. Each service ends in report, which prints
 * card, stack, tunnel, memory, monitor and sharing counters to serial; stage prints why it stopped
 * at each failed step.
 */
#include "kernel/net/netsvc.hpp"

#include "kernel/bus/pci.hpp"
#include "kernel/cmdline.hpp"
#include "kernel/drv/net/e1000.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/net/inet.hpp"
#include "kernel/net/netdev.hpp"
#include "kernel/net/netmon.hpp"
#include "kernel/net/share.hpp"
#include "kernel/net/wg.hpp"
#include "kernel/diag/hw.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/serial.hpp"
#include "lib/net/stack.hpp"
#include "lib/net/wire.hpp"

namespace netsvc {

namespace {

// Stored at NETSVC_WORDS in kernel state: the test buffer address (0 until stage gets one) and the
// network task's slot (0 until netd_start succeeds).
struct Record {
    u64 test_buffer, task;
};
Record& rec(Kd kd) { return *reinterpret_cast<Record*>(kd + layout::NETSVC_WORDS); }

u64 ch(u64 p) { return kstate::get8(p); }

// Decimal digits at *p (at most 3), advancing *p; false when there are none.
bool small_number(u64* p, u64* out) {
    // Reads at most three digits, so "1234" reads 123 and leaves "4" for the caller to reject.
    u64 v = 0, n = 0;
    while (n < 3 && ch(*p) >= '0' && ch(*p) <= '9') {
        v = v * 10 + (ch(*p) - '0');
        ++*p;
        ++n;
    }
    *out = v;
    return n > 0;
}

u64 ip_word(u64 line, const char* key, u64 n, u64* prefix) {
    u64 hit = cmdline::k_stelle(line, key, n);
    return hit == 0 ? 0 : parse_ip(hit + n + 1, prefix);
}

bool has(u64 line, const char* word, u64 n) { return cmdline::find(line, word, n) != 0; }

// The tick at which a wait of the given length ends; a wait too long to
// add saturates instead of stopping the kernel.
u64 deadline_after(Kd kd, u64 wait) {
    u64 end;
    return add_ok<u64>(kstate::get(kd, layout::TICKS), wait, &end) ? end : ~0ull;
}

}  // namespace

u64 parse_ip(u64 p, u64* prefix) {
    u64 addr = 0;
    for (u64 i = 0; i < 4; ++i) {
        u64 v;
        if (!small_number(&p, &v) || v > 255) return 0;
        addr = addr << 8 | v;
        if (i < 3) {
            if (ch(p) != '.') return 0;
            ++p;
        }
    }
    u64 pre = 24;
    if (ch(p) == '/') {
        ++p;
        if (!small_number(&p, &pre) || pre > 32) return 0;
    }
    if (ch(p) != 0 && ch(p) != ' ' && ch(p) != '\t') return 0;
    // The prefix is written only on success, and only when a pointer is given.
    if (prefix) *prefix = pre;
    return addr;
}

Words words_of(u64 line) {
    Words w{};
    // A zero line yields all-zero Words, so stage skips the card.
    if (line == 0) return w;
    // "nic" is matched as a substring: every longer word starting with it
    // also switches the stage on.
    w.nic = has(line, "nic", 3);
    w.intx = has(line, "nicintx", 7);
    w.noirq = has(line, "nicnoirq", 8);
    w.nobm = has(line, "nicnobm", 7);
    w.tab = has(line, "nictab", 6);
    w.self = has(line, "nicself", 7);
    w.ich = has(line, "nicich", 6);
    w.fail = has(line, "nicfail", 7);
    // The prefix kept when nip carries none or is absent.
    w.prefix = 24;
    w.ip = ip_word(line, "nip", 3, &w.prefix);
    w.gw = ip_word(line, "ngw", 3, nullptr);
    w.svc = cmdline::k_zahl(line, "nsvc", 4, 0);
    // The defaults are port 7, no wait, no ping and 262144 bytes for the stream and connect tests.
    w.port = cmdline::k_zahl(line, "nport", 5, 7);
    w.wait = cmdline::k_zahl(line, "nwait", 5, 0);
    w.ping = cmdline::k_zahl(line, "nping", 5, 0);
    w.bytes = cmdline::k_zahl(line, "nbytes", 6, 262144);
    return w;
}

void say(const char* text) { serial::puts(text); }

void kv(const char* text, u64 value) {
    serial::puts(text);
    serial::dec(value);
    serial::nl();
}

u64 buf(Kd kd) { return rec(kd).test_buffer; }

void stage(Kd kd) {
    Words w = words_of(mem::cmdline(kstate::get(kd, layout::MULTIBOOT)));
    if (!w.nic) {
        say("nic: skipped");
        serial::nl();
        return;
    }
    // nicintx gives up MSI-X; nicnoirq asks the driver for no interrupt.
    bool use_msix = !w.intx, want_irq = !w.noirq;
    netdev::probe(kd);
    netdev::print_cards(kd);
    netdev::print_inventory(kd);
    if (w.tab) netdev::print_table(kd);
    // The e1000 flags are set before init so that the driver sees them during it.
    e1000::set_flags(kd, w.ich, w.fail, w.intx);
    u64 ok = netdev::init(kd, use_msix, want_irq);
    // present is tested before the init result so that a machine without a card reports no device
    // rather than an init failure.
    if (!netdev::present(kd)) {
        say("nic: no device");
        serial::nl();
        return;
    }
    if (ok == 0 || !netdev::ready(kd)) {
        say("nic: init failed");
        serial::nl();
        return;
    }
    // nicnobm clears bus mastering after init, so the line below prints master=0.
    if (w.nobm) pci::disable_master(netdev::bdf(kd));
    say("nic: ");
    say("queue=");
    serial::dec(netdev::queue_size(kd));
    say("  features=");
    serial::hex(netdev::features(kd));
    say("  irq=");
    u64 k = netdev::irq_kind(kd);
    say(k == netdev::IRQ_MSIX   ? "msix"
        : k == netdev::IRQ_MSI  ? "msi"
        : k == netdev::IRQ_INTX ? "intx"
                                : "poll");
    if (w.noirq) say(" masked");
    say("  master=");
    serial::dec(pci::master_on(netdev::bdf(kd)) ? 1 : 0);
    serial::nl();
    if (w.self) netdev::selftest(kd);
    u64 ip = w.ip;
    if (ip == 0 ||
        !inet::init(kd, ip >> 24 & 0xFF, ip >> 16 & 0xFF, ip >> 8 & 0xFF, ip & 0xFF, w.prefix, w.gw)) {
        say("nic: no stack ");
        serial::nl();
        return;
    }
    inet::print_state(kd);
    wg::stage(kd, hw::cmd_copy(kd));
    share::init(kd);
    // Sharing runs only when the monitor's mode word carries M_SHARE.
    if ((netmon::mode_word(kd) & netmon::M_SHARE) != 0) share::stage(kd);
    u64 run = mem::frame_run(kd, 2);
    // Without the buffer the stage ends quietly, before the network task exists.
    if (run == 0) return;
    rec(kd).test_buffer = run;
    u64 slot = netd_start(kd);
    kv("nic: netd=", slot);
    wg::ping_stage(kd, hw::cmd_copy(kd));
    if (w.ping) ping_gateway(kd, w.ping);
    service(kd, w);
}

// A second call returns the task already recorded. If create fails nothing is recorded, so a later
// call tries again.
u64 netd_start(Kd kd) {
    if (rec(kd).task != 0) return rec(kd).task;
    u64 slot = sched::create(kd, sched::KIND_NET, 2, 0, 0);
    if (slot == 0) return 0;
    sched::start(kd, slot);
    rec(kd).task = slot;
    inet::set_task(kd, slot);
    return slot;
}

void settle(Kd kd, u64 n) {
    // Sleeps one tick at a time, giving the network task a turn between them.
    for (u64 i = 0; i < n; ++i) sched::sleep_ticks(kd, 1);
}

void service(Kd kd, const Words& w) {
    // nsvc values above 5 run no service and print no report.
    if (w.svc == 0)
        idle_service(kd, w);
    else if (w.svc == 1 || w.svc == 2)
        stream_service(kd, w, w.svc == 2);
    else if (w.svc == 3)
        http_service(kd, w);
    else if (w.svc == 4)
        connect_service(kd, w);
    else if (w.svc == 5)
        udp_service(kd, w);
}

namespace {

constexpr u64 CHUNK = 4096;
constexpr u64 SOCK_NONE = inet::SOCKETS;
const char HTTP_HEAD[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 40\r\nConnection: close\r\n\r\n";
const char HTTP_BODY[] = "vesk speaks tcp, and this is the proof.\n";

// A socket result above CHUNK is a negated errno: no progress this time.
bool failed(i64 r) { return static_cast<u64>(r) > CHUNK; }

// KiB per second: 262144 bytes in 500000 µs gives 262144 * 1000000 / 500000 / 1024 = 512; 0 µs
// gives 0.
u64 per_second(u64 bytes, u64 us) { return us == 0 ? 0 : bytes * 1000000 / us / 1024; }

}  // namespace

u64 listen_on(Kd kd, u64 port) {
    u64 s = inet::sock_new(kd, inet::KIND_TCP);
    if (s == SOCK_NONE) return SOCK_NONE;
    // Listens with a backlog of 4; a failed bind or listen returns SOCK_NONE.
    if (inet::sock_bind(kd, s, port) != 0 || inet::sock_listen(kd, s, 4) != 0) return SOCK_NONE;
    return s;
}

// One accept attempt per tick for up to 3000 ticks; any negative result means not yet.
u64 accept_one(Kd kd, u64 lsock) {
    for (u64 k = 0; k < 3000; ++k) {
        i64 r = inet::sock_accept(kd, lsock);
        if (r >= 0) return static_cast<u64>(r);
        sched::sleep_ticks(kd, 1);
    }
    return SOCK_NONE;
}

// Gives up after 500 failed sends in a row, each followed by a one-tick sleep, and a successful
// send resets the count. A result larger than len counts as a failure. Returns the bytes written,
// which may be less than len.
u64 write_all(Kd kd, u64 sock, const u8* data, u64 len) {
    u64 done = 0;
    for (u64 fails = 0; done < len && fails < 500;) {
        i64 r = inet::sock_send(kd, sock, data + done, len - done);
        if (r < 0 || static_cast<u64>(r) > len) {
            ++fails;
            sched::sleep_ticks(kd, 1);
            continue;
        }
        done += static_cast<u64>(r);
        fails = 0;
    }
    return done;
}

// Accepts one connection and reads until w.bytes have arrived, the peer closes (recv returns 0),
// or 3000 ticks pass without data. With echo, each chunk is sent back before the next read, with
// up to 3000 stalled ticks allowed. The rate covers the receive loop only.
void stream_service(Kd kd, const Words& w, bool echo) {
    u64 lsock = listen_on(kd, w.port);
    kv("nic: listening=", w.port);
    if (lsock == SOCK_NONE) return;
    u64 acc = accept_one(kd, lsock);
    kv("nic: accepted=", acc != SOCK_NONE ? 1 : 0);
    if (acc == SOCK_NONE) return;
    u8* data = reinterpret_cast<u8*>(buf(kd));
    u64 t0 = inet::us(kd), received = 0, echoed = 0;
    for (u64 idle = 0; received < w.bytes && idle < 3000;) {
        i64 n = inet::sock_recv(kd, acc, data, CHUNK);
        if (n == 0) {
            // The peer closed: setting idle to its limit ends the loop.
            idle = 3000;
        } else if (failed(n)) {
            ++idle;
            sched::sleep_ticks(kd, 1);
        } else {
            u64 got = static_cast<u64>(n);
            received += got;
            idle = 0;
            for (u64 off = 0, stalls = 0; echo && off < got && stalls < 3000;) {
                i64 m = inet::sock_send(kd, acc, data + off, got - off);
                if (failed(m)) {
                    ++stalls;
                    sched::sleep_ticks(kd, 1);
                } else {
                    off += static_cast<u64>(m);
                    echoed += static_cast<u64>(m);
                }
            }
        }
    }
    u64 t1 = inet::us(kd);
    // The echo is the peer's only once acknowledged: on a lossy link the
    // last segments may still be resent when the loop ends, and a report
    // before that would end the machine under them.
    for (u64 i = 0; echo && i < 6000 && inet::sock_dbg(kd, acc, 2) != inet::sock_dbg(kd, acc, 4); ++i)
        sched::sleep_ticks(kd, 1);
    kv("nic: octets=", received);
    kv("nic: echoed=", echoed);
    kv("nic: us=", t1 - t0);
    kv("nic: kib_per_s=", per_second(received, t1 - t0));
    kv("nic: ws_ok=", inet::sock_dbg(kd, acc, 17));
    kv("nic: snd_ws=", inet::sock_dbg(kd, acc, 18));
    kv("nic: rcv_ws=", inet::sock_dbg(kd, acc, 19));
    kv("nic: ts_ok=", inet::sock_dbg(kd, acc, 20));
    kv("nic: sack_ok=", inet::sock_dbg(kd, acc, 21));
    kv("nic: rcv_wnd=", inet::sock_dbg(kd, acc, 24));
    kv("nic: rcv_cap=", inet::sock_dbg(kd, acc, 27));
    inet::sock_close(kd, acc);
    // The accepted socket gets 200 ticks after its close before the listener is closed and the
    // counters are printed.
    settle(kd, 200);
    inet::sock_close(kd, lsock);
    report(kd);
}

// Waits up to 500 ticks for any request bytes, but sends the fixed header and body whether or not
// a request arrived; the body is 40 bytes, matching Content-Length.
void http_service(Kd kd, const Words& w) {
    u64 lsock = listen_on(kd, w.port);
    if (lsock == SOCK_NONE) return;
    u64 acc = accept_one(kd, lsock);
    kv("nic: accepted=", acc != SOCK_NONE ? 1 : 0);
    if (acc == SOCK_NONE) return;
    u8* data = reinterpret_cast<u8*>(buf(kd));
    u64 got = 0;
    for (u64 tries = 0; got == 0 && tries < 500;) {
        i64 n = inet::sock_recv(kd, acc, data, CHUNK);
        if (n == 0 || failed(n)) {
            ++tries;
            sched::sleep_ticks(kd, 1);
        } else {
            got = static_cast<u64>(n);
        }
    }
    kv("nic: request=", got);
    // sizeof - 1 drops each array's terminating zero.
    u64 a = write_all(kd, acc, reinterpret_cast<const u8*>(HTTP_HEAD), sizeof HTTP_HEAD - 1);
    a += write_all(kd, acc, reinterpret_cast<const u8*>(HTTP_BODY), sizeof HTTP_BODY - 1);
    kv("nic: answer=", a);
    inet::sock_close(kd, acc);
    settle(kd, 300);
    inet::sock_close(kd, lsock);
    report(kd);
}

// Connects to the gateway address on w.port and waits up to 3000 ticks for ESTABLISHED, giving up
// early if the socket is CLOSED after 20 ticks. It then streams a repeating 0..255 pattern and
// checks each returned byte k against k mod 256.
void connect_service(Kd kd, const Words& w) {
    u64 sock = inet::sock_new(kd, inet::KIND_TCP);
    if (sock == SOCK_NONE) return;
    inet::sock_connect(kd, sock, inet::gw(kd), w.port);
    for (u64 tries = 0; tries < 3000 && inet::sock_state(kd, sock) != tcp::ESTABLISHED; ++tries) {
        if (inet::sock_state(kd, sock) == tcp::CLOSED && tries > 20) break;
        sched::sleep_ticks(kd, 1);
    }
    bool up = inet::sock_state(kd, sock) == tcp::ESTABLISHED;
    kv("nic: connect=", up ? 1 : 0);
    if (!up) {
        report(kd);
        return;
    }
    u8* page1 = reinterpret_cast<u8*>(buf(kd));
    u8* page2 = page1 + CHUNK;
    for (u64 i = 0; i < CHUNK; ++i) page1[i] = trunc<u8>(i);
    u64 t0 = inet::us(kd), sent = 0, back = 0, wrong = 0;
    for (u64 stalls = 0; back < w.bytes && stalls < 3000;) {
        bool progress = false;
        if (sent < w.bytes) {
            // Sends from the pattern page at the offset of the running count, which keeps the
            // stream continuous across the page because 4096 is a multiple of 256. With 5000 sent,
            // off is 904 and at most 3192 bytes go next, trimmed to what w.bytes still leaves.
            u64 off = sent % CHUNK, chunk = w.bytes - sent < CHUNK - off ? w.bytes - sent : CHUNK - off;
            i64 m = inet::sock_send(kd, sock, page1 + off, chunk);
            if (!failed(m)) {
                sent += static_cast<u64>(m);
                progress = m > 0;
            }
        }
        i64 n = inet::sock_recv(kd, sock, page2, CHUNK);
        if (n >= 1 && !failed(n)) {
            for (u64 j = 0; j < static_cast<u64>(n); ++j)
                if (page2[j] != trunc<u8>(back + j)) ++wrong;
            back += static_cast<u64>(n);
            progress = true;
        } else if (n == 0) {
            // The peer closed: setting stalls to its limit ends the loop without a sleep.
            stalls = 3000;
        }
        if (progress) {
            stalls = 0;
        } else if (stalls < 3000) {
            ++stalls;
            sched::sleep_ticks(kd, 1);
        }
    }
    u64 t1 = inet::us(kd);
    kv("nic: sent=", sent);
    kv("nic: back=", back);
    kv("nic: wrong=", wrong);
    kv("nic: us=", t1 - t0);
    kv("nic: kib_per_s=", per_second(back, t1 - t0));
    inet::sock_close(kd, sock);
    settle(kd, 200);
    report(kd);
}

void idle_service(Kd kd, const Words& w) {
    // With nwait 0 the deadline is the current tick, so the report comes at once.
    u64 deadline = deadline_after(kd, w.wait);
    while (kstate::get(kd, layout::TICKS) < deadline) sched::sleep_ticks(kd, 1);
    report(kd);
}

// Answers every datagram to the port with its bytes reversed, until the
// wait is over. It works on the library's binding directly.
void udp_service(Kd kd, const Words& w) {
    // Every library call runs between hold and drop_lock, and the flags that hold returns are
    // handed back.
    net_stack_state* st = inet::st(kd);
    u64 flags = inet::hold(kd);
    i32 b = stack::udp_bind(st, trunc<u16>(w.port & 0xFFFF));
    inet::drop_lock(kd, flags);
    if (b < 0) return;
    u8* data = reinterpret_cast<u8*>(buf(kd));
    u64 deadline = deadline_after(kd, w.wait);
    u64 got = 0, answered = 0;
    while (kstate::get(kd, layout::TICKS) < deadline) {
        u32 src = 0;
        u16 sport = 0;
        u64 seq = inet::nap_seq(kd);
        flags = inet::hold(kd);
        u64 n = stack::udp_recv(st, b, data, stack::UDP_MAX, &src, &sport);
        u64 sent = 0;
        if (n != 0) {
            // Reverses in place by swapping the two ends: "abc" becomes "cba", and the middle byte
            // of an odd length stays put.
            for (u64 j = 0; j < n / 2; ++j) {
                u8 t = data[j];
                data[j] = data[n - 1 - j];
                data[n - 1 - j] = t;
            }
            sent = stack::udp_send(st, trunc<u16>(w.port & 0xFFFF), src, sport, data, n, inet::now_us(kd));
        }
        inet::drop_lock(kd, flags);
        // With nothing received it naps on the sequence read before the receive rather than
        // polling each tick.
        if (n == 0) {
            inet::nap(kd, seq);
            continue;
        }
        // The answer waits in the library's queue: the pump sends it now.
        if (sent != 0) inet::wake(kd);
        ++got;
        answered += sent;
    }
    kv("nic: udp_got=", got);
    kv("nic: udp_sent=", answered);
    flags = inet::hold(kd);
    stack::udp_close(st, b);
    inet::drop_lock(kd, flags);
    report(kd);
}

// Sends up to most echo requests, one every every ticks: 64 bytes of type 8 with the given id and
// sequence 1, 2, and so on. After each one-tick sleep it drains every waiting reply and counts
// those from dst that are 64 bytes long and carry the same id. Replies are matched by id alone,
// not by sequence. Ends after ticks ticks or once count replies are back.
Pings ping_run(Kd kd, u64 dst, u64 id, u64 count, u64 most, u64 every, u64 ticks) {
    Pings p{0, 0};
    u8 msg[64];
    for (u64 t = 0; t < ticks && p.back < count; ++t) {
        if (p.sent < most && t % every == 0) {
            wire::blank(msg, sizeof msg);
            msg[0] = 8;
            wire::put16(msg, 4, id);
            wire::put16(msg, 6, p.sent + 1);
            for (u64 i = 8; i < sizeof msg; ++i) msg[i] = trunc<u8>(i);
            u64 flags = inet::hold(kd);
            i64 r = inet::icmp_send(kd, dst, msg, sizeof msg);
            inet::drop_lock(kd, flags);
            if (r > 0) ++p.sent;
        }
        sched::sleep_ticks(kd, 1);
        for (;;) {
            u8 reply[inet::PING_MAX];
            u64 from = 0;
            u64 flags = inet::hold(kd);
            i64 n = inet::icmp_take(kd, reply, sizeof reply, &from);
            inet::drop_lock(kd, flags);
            // A negative take means no reply is waiting.
            if (n < 0) break;
            if (from == dst && n == static_cast<i64>(sizeof msg) && wire::be16(reply, 4) == id) ++p.back;
        }
    }
    return p;
}

// Echo requests to the gateway through the echo path (address learning,
// the direct echo frame, the reply ring), one a tick until count replies
// came back or 500 ticks passed.
void ping_gateway(Kd kd, u64 count) {
    if (count > 400) count = 400;  // the wait below is 500 ticks in all
    u64 gw = inet::gw(kd);
    // Up to count + 8 requests are sent to allow for losses; with no gateway none are sent.
    Pings p = ping_run(kd, gw, 0x7A65, count, gw != 0 ? count + 8 : 0, 1, 500);
    kv("nic: ping_sent=", p.sent);
    kv("nic: ping_back=", p.back);
    kv("nic: gw_known=", inet::gw_known(kd) ? 1 : 0);
}

// Card counters come from card 0 through netdev and stack counters through inet, followed by the
// tunnel, memory, monitor and sharing reports.
void report(Kd kd) {
    kv("nic: rx_f=", netdev::rx_frames(kd));
    kv("nic: tx_f=", netdev::tx_frames(kd));
    kv("nic: rx_o=", netdev::rx_octets(kd));
    kv("nic: tx_o=", netdev::tx_octets(kd));
    kv("nic: irqs=", netdev::irqs(kd));
    kv("nic: link=", netdev::link_up(kd) ? 1 : 0);
    kv("nic: rerr=", netdev::rx_errors(kd));
    kv("nic: over=", netdev::oversize(kd));
    kv("nic: rovw=", netdev::rx_overflow(kd));
    kv("nic: drops=", netdev::tx_drops(kd));
    kv("nic: kicks=", netdev::notified(kd));
    kv("nic: pumps=", inet::pumps(kd));
    kv("nic: to_stack=", inet::frames_in(kd));
    kv("nic: from_stack=", inet::frames_out(kd));
    kv("nic: arp_seen=", inet::stat(kd, stack::ARP_SEEN));
    kv("nic: icmp=", inet::stat(kd, stack::ICMP));
    kv("nic: rexmit=", inet::tcp_stat(kd, tcp::REXMIT));
    kv("nic: csum=", inet::tcp_stat(kd, tcp::CSUM));
    kv("nic: ooo=", inet::tcp_stat(kd, tcp::OOO));
    kv("nic: paws=", inet::tcp_stat(kd, tcp::PAWS));
    kv("nic: sack_rx=", inet::tcp_stat(kd, tcp::SACK_RX));
    kv("nic: sack_tx=", inet::tcp_stat(kd, tcp::SACK_TX));
    kv("nic: sack_rex=", inet::tcp_stat(kd, tcp::SACK_REX));
    kv("nic: mtu_down=", inet::tcp_stat(kd, tcp::MTU_DOWN));
    wg::report(kd);
    kv("mm: frei_f=", mem::frames_free(kd));
    kv("nic: fast_rex=", inet::tcp_stat(kd, tcp::FAST_REX));
    netmon::report(kd);
    share::report(kd);
}

}  // namespace netsvc
