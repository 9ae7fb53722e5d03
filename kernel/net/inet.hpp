// Everything of the network that runs after the boot stage: the memory of
// the network library, the network lock, the network task and its pump,
// the address-learning cache and the echo-reply catcher.
#pragma once
#include "kernel/lib/types.hpp"
#include "kernel/sched/shares.hpp"

struct net_stack_state;

namespace inet {

constexpr u64 SNOOP_ENTRIES = 8;
constexpr u64 PING_SLOTS = 4;
constexpr u64 PING_MAX = 192;
constexpr u64 BATCH = 32;
constexpr u64 FRAME_CAP = 1600;
constexpr u64 BUSY_PASSES = 4000;

struct State {
    u64 library, ready, ip, mask, gateway, pumps, frames_in, frames_out, task, tx_page, wakes, echo_tail,
        echo_head, victim, ident, tsc_per_us, bounce, saddr;
};
struct SnoopEntry {
    u64 address, mac;
};
struct PingSlot {
    u64 source, length;
    u8 data[PING_MAX];
};
State& state(Kd kd);
SnoopEntry& arp_at(Kd kd, u64 i);
PingSlot& icmp_at(Kd kd, u64 n);

bool init(Kd kd, u64 a, u64 b, u64 c, u64 d, u64 prefix, u64 gw);
bool configure(Kd kd, u64 a, u64 b, u64 c, u64 d, u64 prefix, u64 gw);
bool readdr(Kd kd, u64 a, u64 b, u64 c, u64 d, u64 prefix, u64 gw);
void nzp_options(Kd kd);
u64 pump(Kd kd);
[[noreturn]] void netd_body(Kd kd, u64 slot);
void wake(Kd kd);
// A wait of at most one tick that ends as soon as the network task moved
// frames or was woken: seq is nap_seq, read before the attempt that failed,
// so that progress made since is never slept through.
u64 nap_seq(Kd kd);
void nap(Kd kd, u64 seq);
u64 hold(Kd kd);
void drop_lock(Kd kd, u64 flags);
u64 now_us(Kd kd);
u64 us(Kd kd);
u64 mask_for(u64 prefix);

u64 ready(Kd kd);
u64 ip(Kd kd);
u64 mask(Kd kd);
u64 gw(Kd kd);
net_stack_state* st(Kd kd);
u64 pumps(Kd kd);
u64 frames_in(Kd kd);
u64 frames_out(Kd kd);
u64 bounce(Kd kd);
u64 saddr(Kd kd);
void set_task(Kd kd, u64 slot);
u64 task_slot(Kd kd);
u64 mac_at(Kd kd, u64 i);
u64 carrier(Kd kd);
u64 link_speed(Kd kd);
u64 card_octets(Kd kd, u64 dir);
u64 stat(Kd kd, u64 i);

// Address learning and the echo sockets' frames.
void learn(Kd kd, const u8* frame, u64 len);
u64 arp_look(Kd kd, u64 ip);
void arp_ask(Kd kd, u64 ip);
u64 hw_for(Kd kd, u64 ip);
bool gw_known(Kd kd);
void icmp_catch(Kd kd, const u8* frame, u64 len);
i64 icmp_send(Kd kd, u64 ip, const u8* msg, u64 len);
i64 icmp_take(Kd kd, u8* buf, u64 cap, u64* ip);

// The kernel's IPv4 sockets (16, number 16 = none). Results are a value of
// at least 0 or a negated errno.
constexpr u64 SOCKETS = 16;
constexpr u64 NO_HANDLE = 0xFFFFFFFF;
enum : u64 { KIND_FREE, KIND_TCP, KIND_UDP, KIND_ECHO };
// F_ENDED: the socket's TCP connection has ended and its slot was let go.
enum : u64 { F_LISTENING = 1, F_NONBLOCK = 2, F_CONNECTED = 4, F_ENDED = 8 };
struct Sock {
    u64 kind, handle, port, flags;
};
Sock& so_at(Kd kd, u64 i);
u64 sock_kind(Kd kd, u64 sock);
u64 sock_handle(Kd kd, u64 sock);
u64 sock_flags(Kd kd, u64 sock);
bool sock_nonblock(Kd kd, u64 sock);
void sock_set_nonblock(Kd kd, u64 sock);
// fcntl F_SETFL: sets or clears the mark.
void sock_mark_nonblock(Kd kd, u64 sock, bool on);
// A new socket counted against the calling task's share key
// (sched::share_key): a user holds at most SOCK_SHARE sockets and leaves the
// last SOCK_RESERVE free ones to the host's root (and the kernel's own
// services, which have no share either).
static_assert(shares::size_of(shares::T::inet_sockets) == SOCKETS);
constexpr u64 SOCK_SHARE = shares::share_of(shares::T::inet_sockets), SOCK_RESERVE = shares::reserve_of(shares::T::inet_sockets);
u64 sock_new(Kd kd, u64 kind);
void sock_free(Kd kd, u64 sock);
i64 sock_bind(Kd kd, u64 sock, u64 port);
i64 sock_listen(Kd kd, u64 sock, u64 backlog);
i64 sock_accept(Kd kd, u64 sock);
i64 sock_connect(Kd kd, u64 sock, u64 ip, u64 port);
i64 sock_send(Kd kd, u64 sock, const u8* buf, u64 len);
i64 sock_recv(Kd kd, u64 sock, u8* buf, u64 cap);
i64 sock_sendto(Kd kd, u64 sock, const u8* buf, u64 len, u64 ip, u64 port);
i64 sock_recvfrom(Kd kd, u64 sock, u8* buf, u64 cap, u64* ip, u64* port);
i64 sock_peer(Kd kd, u64 sock, u64* ip, u64* port);
i64 sock_local(Kd kd, u64 sock, u64* ip, u64* port);
i64 sock_shutdown(Kd kd, u64 sock, u64 how);
void sock_close(Kd kd, u64 sock);
u64 sock_state(Kd kd, u64 sock);
u64 sock_error(Kd kd, u64 sock);
u64 sock_readable(Kd kd, u64 sock);
u64 sock_writable(Kd kd, u64 sock);
u64 sock_acceptable(Kd kd, u64 sock);
u64 sock_hup(Kd kd, u64 sock);
u64 tcp_stat(Kd kd, u64 i);
// The four status words a ring-3 DHCP client leaves for others to read.
constexpr u64 DHCP_WORDS = 4;
u64 dhcp_get(Kd kd, u64 i);
void dhcp_set(Kd kd, u64 i, u64 v);
u64 sock_dbg(Kd kd, u64 sock, u64 i);

void print_state(Kd kd);
void hex2(u64 v);

}  // namespace inet
