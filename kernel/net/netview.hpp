// Per-task network views and allow lists, and the fake network that answers
// the sockets a view sends there.
#pragma once
#include "kernel/lib/types.hpp"

namespace netview {

enum : u64 { FULL = 0, ALLOW = 1, FAKE = 2, NONE = 3 };
enum : u64 { USE_REAL = 0, REFUSE = 1, USE_FAKE = 2 };
constexpr u64 ALLOW_WORDS = 6;
constexpr u64 SOCKETS = 16;
constexpr u64 REPLY_MAX = 256;
// The address every fake socket reports as its own, and the one the fake
// name service gives for every name.
constexpr u64 FAKE_SELF = 0xC6336402;    // 198.51.100.2
constexpr u64 FAKE_ANSWER = 0xC6336450;  // 198.51.100.80

// ---- views and allow lists ----
u64 view_of(Kd kd, u64 task);
void set_view(Kd kd, u64 task, u64 view);
// A container member never gets a view wider than its container's (the
// floor), root inside it included; tasks outside the caller's container
// are out of its reach.
u64 floor_of(Kd kd, u64 task);
u64 may_set(Kd kd, u64 caller, u64 target, u64 view);
// Whether the caller may add entries that admit more than the list does now.
u64 may_widen(Kd kd, u64 caller, u64 target);
u64 restrictive(u64 current, u64 requested);
// A new task starts with its creator's view and allow list.
void inherit(Kd kd, u64 parent, u64 child);
u64 allow_at(Kd kd, u64 task, u64 i);
u64 allow_count(Kd kd, u64 task);
void allow_clear(Kd kd, u64 task);
u64 allow_add(Kd kd, u64 task, u64 ip, u64 port, u64 prefix);
// Whether ip:port/prefix lies inside an entry already on the list, so that
// adding it admits nothing new.
u64 allow_covered(Kd kd, u64 task, u64 ip, u64 port, u64 prefix);
u64 mask_of(u64 prefix);
u64 allowed(Kd kd, u64 task, u64 ip, u64 port);
u64 decide(Kd kd, u64 task, u64 ip, u64 port);
u64 fallback(Kd kd);
void fallback_set(Kd kd, u64 mode);
u64 fallback_view(Kd kd);
u64 faking(Kd kd);
u64 marked(Kd kd, u64 task);
u64 link_state(Kd kd);
u64 dropped(Kd kd);
u64 opened(Kd kd);
u64 denials(Kd kd);
u64 replies(Kd kd);
void report(Kd kd);

// ---- the fake network ----
struct FakeSock {
    u64 fake, kind, peer_ip, peer_port, read_pos, reply_len, request_seen;
};
FakeSock& at(Kd kd, u64 sock);
u8* buf(Kd kd, u64 sock);
void reset(Kd kd, u64 sock);
void release(Kd kd, u64 sock);
i64 open_fake(Kd kd, u64 sock, u64 kind, u64 ip, u64 port);
u64 is_fake(Kd kd, u64 sock);
void peer_of(Kd kd, u64 sock, u64* ip, u64* port);
i64 sendto_fake(Kd kd, u64 sock, const u8* data, u64 len, u64 ip, u64 port);
i64 send_fake(Kd kd, u64 sock, const u8* data, u64 len);
i64 recvfrom_fake(Kd kd, u64 sock, u8* out, u64 cap, u64* ip, u64* port);
i64 recv_fake(Kd kd, u64 sock, u8* out, u64 cap);
u64 looks_http(const u8* data, u64 len);
void build_http(Kd kd, u64 sock);
u64 question_len(const u8* msg, u64 len);
u64 build_dns(Kd kd, u64 sock, const u8* msg, u64 len);
u64 build_icmp(Kd kd, u64 sock, const u8* data, u64 len);
u64 put(Kd kd, u64 sock, u64 pos, u64 byte);
u64 put_text(Kd kd, u64 sock, u64 pos, const char* text);
u64 put_line(Kd kd, u64 sock, u64 pos, const char* text);

}  // namespace netview
