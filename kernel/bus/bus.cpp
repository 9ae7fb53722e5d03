#include "kernel/bus/bus.hpp"

#include "kernel/arch/arch.hpp"
#include "kernel/arch/cpu.hpp"
#include "kernel/desk/session.hpp"
#include "kernel/ipc/perm.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/sched/ctr.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/sched/release.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/serial.hpp"
#include "kernel/sync/atomic.hpp"

namespace bus {

namespace {

struct Header {
    u64 lock, regs, sends, recvs, denied, pubs, queued, drops, segs, seg_pages, clip_sets, clip_gets, offers,
        fills, drags, notes, takes, spins, clip_count, clip_next, seq, note_next, note_count, init;
    u64 zero[8];
};
static_assert(__builtin_offsetof(Header, regs) == h::regs && __builtin_offsetof(Header, drops) == h::drops);
static_assert(__builtin_offsetof(Header, takes) == h::takes && __builtin_offsetof(Header, clip_count) == h::clip_count);
static_assert(__builtin_offsetof(Header, seq) == h::seq && __builtin_offsetof(Header, init) == h::init);
static_assert(sizeof(Header) == 0x100);

struct Service {
    u64 used, name0, name1, owner_pid, owner_uid, owner_task, rule, calls;
};

struct Message {
    u64 next;  // slot + 1 of the next message in the same mailbox, 0 at the end
    u64 used, pid;
    u64 uid;  // the sender as perm::owner_shown: its uid, its container above
    u64 service, kind, word, length;
    u8 payload[PAYLOAD];
};

struct Mailbox {
    u64 head, tail, count, dropped;
};

struct Segment {
    u64 used, first, pages, owner;
    u64 parked;  // no longer usable, frames kept until the last mapping goes
    u64 grant[GRANTS];
};

struct Item {
    u64 seq, pid, uid, types, length, segment, flags, ctr;  // ctr: the setter's container
    u8 data[ITEM_DATA];
};

struct Note {
    u64 seq, pid, uid, kind, length, ctr, flags, prio;  // ctr: the poster's container
    u8 text[NOTE_TEXT];
};

// One address space that mapped a segment; its frames stay while one exists.
struct Mapping {
    u64 seg_ref;  // segment + 1, 0 when free
    u64 root;
};

struct Area {
    Header hd;
    Service svc[SERVICES];
    u64 sub[SUBSCRIPTIONS];
    Message msg[MESSAGES];
    Mailbox box[MAILBOXES];
    Segment seg[SEGMENTS];
    Item hist[HISTORY];
    Item drag;
    Note note[NOTES];
    Mapping map[MAPPINGS];
};
static_assert(layout::BUS_AREA + sizeof(Area) <= layout::BUS_AREA_END);

constexpr u64 PID_BITS = 40;  // what a subscription word holds of a pid
constexpr u64 PID_MASK = (1ull << PID_BITS) - 1;
constexpr u64 PAGE = 4096;
constexpr u64 NO_ITEM = HISTORY, NO_NOTE = NOTES;

u64 spin_limit = SPIN_LIMIT;

Area& area(Kd kd) { return *reinterpret_cast<Area*>(kd + layout::BUS_AREA); }
Header& hd(Kd kd) { return area(kd).hd; }

u64 lesser(u64 a, u64 b) { return a < b ? a : b; }
u64 pid_of(Kd kd, u64 task) { return sched::tget(kd, task, sched::f::pid); }
u64 uid_of(Kd kd, u64 task) { return sched::tget(kd, task, sched::f::uid); }

// Who asks, read from the task table before the lock is taken. A
// container's root is root of its own container only, never of the host.
struct Caller {
    u64 pid, uid, ctr;
    bool host_root, ctr_root, seat;
    perm::Owner owner() const { return perm::Owner{uid, ctr}; }
};

Caller caller(Kd kd, u64 task) {
    u64 c = ctr::ctr_of(kd, task);
    bool root = perm::is_root(kd, task);
    return Caller{pid_of(kd, task), uid_of(kd, task), c, root && c == 0, root && c != 0,
                  session::seat_owner(kd, task)};
}

// Takes the bus lock with interrupts off and gives both back when it leaves
// scope. Counted as a spinning lock held, so nothing under it sleeps (a
// page table a segment's map needs waits for no victim here).
class Held {
public:
    explicit Held(Kd kd) : kd_(kd), flags_(arch::irq_save()), cpu_(cpu::here(kd)) {
        take(kd_);
        atomic::spin_held(cpu_, true);
    }
    ~Held() { release(); }
    // Gives the lock back early (before frames go back to the allocator).
    void release() {
        if (held_) {
            atomic::spin_held(cpu_, false);
            give(kd_);
            arch::irq_restore(flags_);
            held_ = false;
        }
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

private:
    Kd kd_;
    u64 flags_, cpu_;
    bool held_ = true;
};

void copy_bytes(u8* dst, const void* src, u64 n) {
    const u8* s = static_cast<const u8*>(src);
    for (u64 i = 0; i < n; ++i) dst[i] = s[i];
}

// Fills `size` bytes of dst from data: byte i is data[i] below length, else 0.
void put_bytes(u8* dst, u64 size, const void* data, u64 length) {
    const u8* s = static_cast<const u8*>(data);
    for (u64 i = 0; i < size; ++i) dst[i] = (s != nullptr && i < length) ? s[i] : 0;
}

void say_denied(u64 service, u64 pid, u64 uid, u64 rule) {
    serial::puts("bus: ABGELEHNT dienst=");
    serial::dec(service);
    serial::puts(" pid=");
    serial::dec(pid);
    serial::puts(" uid=");
    serial::dec(uid);
    serial::puts(" regel=");
    serial::dec(rule);
    serial::nl();
}

void say_stuck() {
    serial::puts("bus: Sperre haengt");
    serial::nl();
}

// The container of a service's owner, beside the service table.
u64 svc_ctr_at(Kd kd, u64 service) { return kd + layout::BUS_SVC_CTR + 8 * index_in(service, SERVICES); }
perm::Owner svc_owner(Kd kd, u64 service) {
    return perm::Owner{area(kd).svc[index_in(service, SERVICES)].owner_uid, kstate::get(svc_ctr_at(kd, service), 0)};
}

// Rule 1 admits the owner's uid in the owner's container only; rule 2 and
// every rule admit the host's root, never a container's.
bool rule_allows(Kd kd, u64 service, perm::Owner who, bool host_root) {
    const Service& s = area(kd).svc[index_in(service, SERVICES)];
    return s.rule == 0 || host_root || (s.rule == 1 && perm::same_owner(who, svc_owner(kd, service)));
}

// The sender's pid as the receiver may see it: 0 when the sender's task is
// outside the receiver's container.
u64 pid_shown(Kd kd, u64 receiver, const Message& m) {
    u64 c = ctr::ctr_of(kd, receiver);
    return c == 0 || c == (m.uid >> 32) ? m.pid : 0;
}

u64 sub_service(u64 w) { return (w >> 8) & 0xFF; }
u64 sub_slot(u64 w) { return (w >> 16) & 0xFF; }
u64 sub_pid(u64 w) { return w >> 24; }

u64 msg_key_at(Kd kd, u64 i) { return kd + layout::SHARE_MSG_KEYS + 8 * index_in(i, MESSAGES); }

// Lock held. A queued message counts against its sender's share (`key`)
// until it is received or its mailbox goes.
i64 deliver(Kd kd, u64 box, u64 pid, perm::Owner from, u64 key, u64 service, u64 kind, u64 word, u64 length,
            const void* data) {
    Area& a = area(kd);
    Mailbox& mb = a.box[index_in(box, MAILBOXES)];
    u64 slot = MESSAGES, mine = 0, free = 0;
    for (u64 i = 0; i < MESSAGES; ++i) {
        if (!a.msg[i].used) {
            if (slot == MESSAGES) slot = i;
            ++free;
        } else if (kstate::get(msg_key_at(kd, i), 0) == wrap_add<u64>(key, 1)) {
            ++mine;
        }
    }
    if (slot == MESSAGES || !sched::share_admits(key, mine, free, shares::T::bus_messages)) {
        ++mb.dropped;
        ++a.hd.drops;
        return E_FULL;
    }
    Message& m = a.msg[slot];
    kstate::set(msg_key_at(kd, slot), 0, wrap_add<u64>(key, 1));
    m.used = 1;
    m.pid = pid;
    m.uid = perm::owner_shown(from);
    m.service = service;
    m.kind = kind;
    m.word = word;
    m.length = length;
    put_bytes(m.payload, PAYLOAD, data, length);
    m.next = 0;
    if (mb.count == 0)
        mb.head = slot;
    else
        a.msg[index_in(mb.tail, MESSAGES)].next = slot + 1;
    mb.tail = slot;
    ++mb.count;
    ++a.hd.queued;
    return 0;
}

// The clipboard is each user's own within a container: the age-th newest
// item that a setter with this uid and container put there.
u64 hist_index(const Area& a, u64 age, u64 uid, u64 ctr) {
    const Header& hh = a.hd;
    for (u64 k = 0; k < hh.clip_count && k < HISTORY; ++k) {
        u64 i = (hh.clip_next + HISTORY - 1 - k) % HISTORY;
        if (!perm::same_owner(perm::Owner{a.hist[i].uid, a.hist[i].ctr}, perm::Owner{uid, ctr})) continue;
        if (age == 0) return i;
        --age;
    }
    return NO_ITEM;
}

// The drag item and the notifications belong to the seat: the seat owner
// reads them all, anyone else only those its own uid posted from its own
// container.
bool shown(const Caller& c, u64 uid, u64 ctr) { return c.seat || perm::same_owner(perm::Owner{uid, ctr}, c.owner()); }

// The age-th newest notification this caller is shown.
u64 note_index(const Area& a, u64 age, const Caller& c) {
    const Header& hh = a.hd;
    for (u64 k = 0; k < hh.note_count && k < NOTES; ++k) {
        u64 i = (hh.note_next + NOTES - 1 - k) % NOTES;
        if (!shown(c, a.note[i].uid, a.note[i].ctr)) continue;
        if (age == 0) return i;
        --age;
    }
    return NO_NOTE;
}

bool drag_shown(const Area& a, const Caller& c) { return a.drag.seq != 0 && shown(c, a.drag.uid, a.drag.ctr); }

void put_item(Item& it, u64 seq, u64 pid, u64 uid, u64 ctr, u64 types, u64 length, u64 segment, u64 flags,
              const void* data) {
    it.seq = seq;
    it.pid = pid;
    it.uid = uid;
    it.ctr = ctr;
    it.types = types;
    it.length = length;
    it.segment = segment;
    it.flags = flags;
    put_bytes(it.data, ITEM_DATA, data, length);
}

void item_header(const Item& it, u64* header) {
    if (header == nullptr) return;
    const u64 words[HEADER_WORDS] = {it.types, it.pid, it.uid, it.segment, it.length, it.seq};
    for (u64 i = 0; i < HEADER_WORDS; ++i) header[i] = words[i];
}

bool types_ok(u64 types) { return types != 0 && types <= 0x1F; }

// Appends the clipboard's next item (lock held).
Item& hist_next(Kd kd) {
    Header& hh = hd(kd);
    Item& it = area(kd).hist[index_in(hh.clip_next, HISTORY)];
    hh.clip_next = (hh.clip_next + 1) % HISTORY;
    if (hh.clip_count < HISTORY) ++hh.clip_count;
    return it;
}

// Whether an item of the segment's owner that this caller sees names it.
bool named_by_owner(const Area& a, u64 seg, const Caller& c) {
    if (seg == 0) return false;
    u64 owner = a.seg[seg].owner;
    for (u64 i = 0; i < HISTORY && i < a.hd.clip_count; ++i) {
        const Item& it = a.hist[i];
        if (it.seq != 0 && it.segment == seg && it.pid == owner && !(it.flags & OFFER_OPEN) &&
            perm::same_owner(perm::Owner{it.uid, it.ctr}, c.owner()))
            return true;
    }
    return drag_shown(a, c) && a.drag.segment == seg && a.drag.pid == owner;
}

// The container a segment's frames are charged to.
u64 seg_ctr_at(Kd kd, u64 seg) { return kd + layout::DEV_SEG_CTR + 8 * index_in(seg, SEGMENTS); }

// Who may drop, grant and write a segment as its master: the owner, the
// host's root, and a container's root for its own container's segments.
bool masters(Kd kd, const Area& a, u64 seg, const Caller& c) {
    if (c.pid == a.seg[seg].owner || c.host_root) return true;
    return c.ctr_root && kstate::get(seg_ctr_at(kd, seg), 0) == c.ctr;
}

// How a task may map a segment: NO, READ (it is named by an item it sees),
// or WRITE (it masters the segment or was granted it).
enum Access { NO, READ, WRITE };
Access may_map(Kd kd, const Area& a, u64 seg, const Caller& c) {
    if (masters(kd, a, seg, c)) return WRITE;
    for (u64 g : a.seg[seg].grant)
        if (g != 0 && g == c.pid) return WRITE;
    return named_by_owner(a, seg, c) ? READ : NO;
}

bool seg_mapped(const Area& a, u64 seg) {
    for (const Mapping& m : a.map)
        if (m.seg_ref == seg + 1) return true;
    return false;
}

// A segment stops being usable; its frames stay until no space maps it.
void seg_retire(Segment& s) {
    s.used = 0;
    s.parked = 1;
    for (u64& g : s.grant) g = 0;
}

struct Run {
    u64 first, pages, ctr;
};

// Collects the frame runs of retired segments that no space maps any more
// (lock held); the caller gives them back with the lock released.
u64 settle(Kd kd, Area& a, Run* out) {
    u64 n = 0;
    for (u64 i = 0; i < SEGMENTS; ++i) {
        Segment& s = a.seg[i];
        if (!s.parked || seg_mapped(a, i)) continue;
        out[n++] = Run{s.first, s.pages, kstate::get(seg_ctr_at(kd, i), 0)};
        kstate::set(seg_ctr_at(kd, i), 0, 0);
        s.parked = 0;
        s.first = 0;
        s.pages = 0;
        s.owner = 0;
    }
    return n;
}

void free_runs(Kd kd, const Run* runs, u64 n) {
    for (u64 i = 0; i < n; ++i) {
        mem::frame_free_run(kd, runs[i].first, runs[i].pages);
        ctr::mem_uncharge(kd, runs[i].ctr, runs[i].pages);
    }
}

}  // namespace

void set_spin_limit(u64 n) { spin_limit = n; }

i64 err(u64 n) { return -static_cast<i64>(n); }

// A waiter that passes the spin limit reports it once and keeps waiting: an
// operation never runs on the tables without the lock.
void take(Kd kd) {
    u64 word = kd + layout::BUS_AREA + h::lock;
    u64 fails = 0;
    while (atomic::cas(word, 0, 1) != 0) {
        atomic::pause();
        ++fails;
        if (fails == spin_limit) say_stuck();
    }
    Header& hh = hd(kd);
    ++hh.takes;
    if (fails != 0) hh.spins += fails;
}

void give(Kd kd) { atomic::store(kd + layout::BUS_AREA + h::lock, 0); }

void init(Kd kd) {
    Area& a = area(kd);
    for (Service& s : a.svc) s.used = 0;
    for (Message& m : a.msg) {
        m.used = 0;
        m.next = 0;
    }
    for (Mailbox& b : a.box) b = Mailbox{0, 0, 0, 0};
    for (Segment& s : a.seg) s = Segment{};
    for (u64& w : a.sub) w = 0;
    for (Item& it : a.hist) it.seq = 0;
    a.drag.seq = 0;
    for (Note& n : a.note) n.seq = 0;
    for (Mapping& m : a.map) m = Mapping{0, 0};
    Header& hh = a.hd;
    hh.lock = 0;
    hh.clip_count = 0;
    hh.clip_next = 0;
    hh.seq = 1;
    hh.note_next = 0;
    hh.note_count = 0;
    hh.init = 1;
    release::add(kd, release::O_BUS, release_task);
    serial::puts("bus: 64 Dienste, 128 Nachrichten");
    serial::nl();
}

u64 seq_next(Kd kd) {
    Header& hh = hd(kd);
    hh.seq = wrap_add(hh.seq, u64{1});
    return hh.seq;
}

u64 stat(Kd kd, u64 off) {
    if (off > h::end) return 0;
    if (off == h::clip_count) return clip_count(kd);
    // Any byte offset: the word is assembled byte by byte.
    const u8* p = reinterpret_cast<const u8*>(kd + layout::BUS_AREA) + off;
    u64 v = 0;
    for (u64 i = 0; i < 8; ++i) v |= static_cast<u64>(p[i]) << (8 * i);
    return v;
}

u64 sub_pack(u64 service, u64 slot, u64 pid) {
    return 1 | (service & 0xFF) << 8 | (slot & 0xFF) << 16 | (pid & PID_MASK) << 24;
}

namespace {
// The share key a service or a segment counts against, plus one (0: the
// host's root).
u64 svc_key_at(Kd kd, u64 i) { return kd + layout::SHARE_SVC_KEYS + 8 * index_in(i, SERVICES); }
u64 seg_key_at(Kd kd, u64 i) { return kd + layout::SHARE_SEG_KEYS + 8 * index_in(i, SEGMENTS); }
u64 map_key_at(Kd kd, u64 i) { return kd + layout::SHARE_MAP_KEYS + 8 * index_in(i, MAPPINGS); }

// A free mapping record for a space of key's, when key's share admits
// another (the bus lock held): kept as key's, or null. A used record is
// counted against the key of the task whose space it records.
Mapping* map_claim(Kd kd, Area& a, u64 key) {
    u64 found = MAPPINGS, mine = 0, free = 0;
    for (u64 i = 0; i < MAPPINGS; ++i) {
        if (a.map[i].seg_ref == 0) {
            if (found == MAPPINGS) found = i;
            ++free;
        } else if (kstate::get(map_key_at(kd, i), 0) == wrap_add<u64>(key, 1)) {
            ++mine;
        }
    }
    if (found == MAPPINGS || !sched::share_admits(key, mine, free, shares::T::bus_mappings)) return nullptr;
    kstate::set(map_key_at(kd, found), 0, wrap_add<u64>(key, 1));
    return &a.map[found];
}
}  // namespace

i64 reg(Kd kd, u64 task, u64 name0, u64 name1, u64 rule) {
    if (rule > 2) return E_ARG;
    u64 pid = pid_of(kd, task);
    perm::Owner own = perm::owner(kd, task);
    u64 key = sched::share_key(kd, task);
    Held g(kd);
    Area& a = area(kd);
    for (const Service& s : a.svc)
        if (s.used && s.name0 == name0 && s.name1 == name1) return E_FULL;
    u64 found = SERVICES, mine = 0, free = 0;
    for (u64 i = 0; i < SERVICES; ++i) {
        if (!a.svc[i].used) {
            if (found == SERVICES) found = i;
            ++free;
        } else if (kstate::get(svc_key_at(kd, i), 0) == wrap_add<u64>(key, 1)) {
            ++mine;
        }
    }
    if (found == SERVICES || !sched::share_admits(key, mine, free, shares::T::bus_services)) return E_FULL;
    a.svc[found] = Service{1, name0, name1, pid, own.uid, task, rule, 0};
    kstate::set(svc_ctr_at(kd, found), 0, own.ctr);
    kstate::set(svc_key_at(kd, found), 0, wrap_add<u64>(key, 1));
    ++a.hd.regs;
    return static_cast<i64>(found);
}

i64 find(Kd kd, u64 name0, u64 name1) {
    Held g(kd);
    const Area& a = area(kd);
    for (u64 i = 0; i < SERVICES; ++i) {
        const Service& s = a.svc[i];
        if (s.used && s.name0 == name0 && s.name1 == name1) return static_cast<i64>(i);
    }
    return E_NONE;
}

bool may_call(Kd kd, u64 service, u64 task) {
    return rule_allows(kd, service, perm::owner(kd, task), perm::host_root(kd, task));
}

i64 send(Kd kd, u64 task, u64 service, u64 word, u64 length, const void* data) {
    if (service >= SERVICES) return E_ARG;
    u64 pid = pid_of(kd, task);
    perm::Owner own = perm::owner(kd, task);
    bool root = perm::host_root(kd, task);
    Held g(kd);
    Area& a = area(kd);
    Service& s = a.svc[service];
    if (!s.used) return E_NONE;
    if (!rule_allows(kd, service, own, root)) {
        ++a.hd.denied;
        say_denied(service, pid, own.uid, s.rule);
        return E_DENIED;
    }
    if (pid_of(kd, s.owner_task) != s.owner_pid) {
        s.used = 0;
        return E_NONE;
    }
    ++s.calls;
    i64 r = deliver(kd, s.owner_task, pid, own, sched::share_key(kd, task), service, KIND_SENT, word, length, data);
    ++a.hd.sends;
    return r;
}

i64 recv(Kd kd, u64 task, void* buf, u64 max, u64* header) {
    Held g(kd);
    Area& a = area(kd);
    Mailbox& mb = a.box[index_in(task, MAILBOXES)];
    if (mb.count == 0) return E_EMPTY;
    Message& m = a.msg[index_in(mb.head, MESSAGES)];
    if (m.next == 0) {
        mb.head = 0;
        mb.tail = 0;
    } else {
        mb.head = m.next - 1;
    }
    --mb.count;
    if (header != nullptr) {
        const u64 words[HEADER_WORDS] = {pid_shown(kd, task, m), m.uid, m.service, m.kind, m.word, m.length};
        for (u64 i = 0; i < HEADER_WORDS; ++i) header[i] = words[i];
    }
    u64 n = lesser(lesser(m.length, max), PAYLOAD);
    copy_bytes(static_cast<u8*>(buf), m.payload, n);
    m.used = 0;
    m.next = 0;
    ++a.hd.recvs;
    return static_cast<i64>(n);
}

// An entry of the same service and slot with the same pid is this task's
// own subscription; with another pid it is a leftover of a dead task and is
// taken over. A registered service's rule decides as for a send.
i64 sub(Kd kd, u64 task, u64 service) {
    if (service >= SERVICES) return E_ARG;
    u64 pid = pid_of(kd, task);
    perm::Owner own = perm::owner(kd, task);
    bool root = perm::host_root(kd, task);
    u64 word = sub_pack(service, task, pid);
    // A subscription counts against the share of the task in its slot.
    u64 key = sched::share_key(kd, task);
    Held g(kd);
    Area& a = area(kd);
    if (a.svc[service].used && !rule_allows(kd, service, own, root)) {
        ++a.hd.denied;
        say_denied(service, pid, own.uid, a.svc[service].rule);
        return E_DENIED;
    }
    u64 free_at = SUBSCRIPTIONS, mine = 0, free = 0;
    for (u64 i = 0; i < SUBSCRIPTIONS; ++i) {
        u64 w = a.sub[i];
        if (w == 0) {
            if (free_at == SUBSCRIPTIONS) free_at = i;
            ++free;
            continue;
        }
        if (sub_service(w) == service && sub_slot(w) == task) {
            if (sub_pid(w) != (pid & PID_MASK)) a.sub[i] = word;
            return 0;
        }
        if (key != sched::NO_SHARE && sched::share_key(kd, sub_slot(w)) == key) ++mine;
    }
    if (free_at == SUBSCRIPTIONS || !sched::share_admits(key, mine, free, shares::T::bus_subscriptions)) return E_FULL;
    a.sub[free_at] = word;
    return 0;
}

i64 pub(Kd kd, u64 task, u64 service, u64 length, const void* data) {
    if (service >= SERVICES) return E_ARG;
    u64 pid = pid_of(kd, task);
    perm::Owner own = perm::owner(kd, task);
    bool root = perm::host_root(kd, task);
    Held g(kd);
    Area& a = area(kd);
    const Service& s = a.svc[service];
    if (!s.used) return E_NONE;
    if (pid != s.owner_pid && !root) {
        ++a.hd.denied;
        say_denied(service, pid, own.uid, s.rule);
        return E_DENIED;
    }
    i64 delivered = 0;
    for (u64& w : a.sub) {
        if (w == 0 || sub_service(w) != service) continue;
        u64 slot = sub_slot(w);
        if (slot >= MAILBOXES || (pid_of(kd, slot) & PID_MASK) != sub_pid(w)) {
            w = 0;
            continue;
        }
        if (!rule_allows(kd, service, perm::owner(kd, slot), perm::host_root(kd, slot))) {
            ++a.hd.denied;
            continue;
        }
        if (deliver(kd, slot, pid, own, sched::share_key(kd, task), service, KIND_PUBLISHED, 0, length, data) == 0) ++delivered;
    }
    ++a.hd.pubs;
    return delivered;
}

void forget_task(Kd kd, u64 slot, u64 pid, bool space_goes) {
    Run runs[SEGMENTS];
    u64 nruns = 0;
    {
        Held g(kd);
        Area& a = area(kd);
        for (Service& s : a.svc)
            if (s.used && s.owner_pid == pid) s.used = 0;
        for (u64& w : a.sub)
            if (w != 0 && sub_pid(w) == (pid & PID_MASK)) w = 0;
        if (slot < MAILBOXES) {
            Mailbox& mb = a.box[slot];
            u64 at = mb.head;
            for (u64 i = 0; i < mb.count && at < MESSAGES; ++i) {
                Message& m = a.msg[at];
                u64 next = m.next;
                m.used = 0;
                m.next = 0;
                if (next == 0) break;
                at = next - 1;
            }
            mb.head = 0;
            mb.tail = 0;
            mb.count = 0;
        }
        for (Segment& s : a.seg)
            if (s.used && s.owner == pid) seg_retire(s);
        // The records of a space end with its last task.
        u64 root = slot < sched::SLOTS ? sched::tget(kd, slot, sched::f::page_root) : 0;
        if (root != 0 && space_goes)
            for (Mapping& m : a.map)
                if (m.root == root) m = Mapping{0, 0};
        for (Item& it : a.hist)
            if (it.seq != 0 && it.pid == pid && (it.flags & OFFER_OPEN)) {
                it.seq = 0;
                it.flags = 0;
                it.length = 0;
            }
        if (a.drag.pid == pid) a.drag.seq = 0;
        nruns = settle(kd, a, runs);
    }
    free_runs(kd, runs, nruns);
}

void forget_space(Kd kd, u64 root) {
    if (root == 0) return;
    Run runs[SEGMENTS];
    u64 nruns = 0;
    {
        Held g(kd);
        Area& a = area(kd);
        for (Mapping& m : a.map)
            if (m.root == root) m = Mapping{0, 0};
        nruns = settle(kd, a, runs);
    }
    free_runs(kd, runs, nruns);
}

void release_task(Kd kd, u64 slot, u64 why) {
    if (slot >= sched::SLOTS) return;
    bool goes = (why & release::SPACE_GOES) != 0;
    if (why & release::END) forget_task(kd, slot, pid_of(kd, slot), goes);
    // An exec keeps the process and its services; only the old image's
    // mappings go with its space.
    else if (goes) forget_space(kd, sched::tget(kd, slot, sched::f::page_root));
}

u64 box_count(Kd kd, u64 slot) { return area(kd).box[index_in(slot, MAILBOXES)].count; }
u64 box_dropped(Kd kd, u64 slot) { return area(kd).box[index_in(slot, MAILBOXES)].dropped; }

// ---- Segments ----------------------------------------------------------------

i64 seg_new(Kd kd, u64 task, u64 pages) {
    if (pages == 0 || pages > SEG_MAX_PAGES) return E_ARG;
    u64 pid = pid_of(kd, task), key = sched::share_key(kd, task);
    // The creator's container pays for the frames until they go back.
    u64 c = ctr::ctr_of(kd, task);
    if (!ctr::mem_charge(kd, c, pages)) return E_FULL;
    u64 first = mem::frame_run_for(kd, pages, proc::frames_for(kd, task));
    if (first == 0) {
        ctr::mem_uncharge(kd, c, pages);
        return E_FULL;
    }
    // Frames come back from earlier owners: nobody may read their bytes.
    arch::fill_words(first, 0, pages * (PAGE / 8));
    {
        Held g(kd);
        Area& a = area(kd);
        // A parked segment still holds its frames: it counts as held by
        // its creator's key until they go back.
        u64 found = SEGMENTS, mine = 0, free = 0, my_pages = 0, held_pages = 0;
        for (u64 i = 0; i < SEGMENTS; ++i) {
            const Segment& s = a.seg[i];
            if (!s.used && !s.parked) {
                if (found == SEGMENTS) found = i;
                ++free;
                continue;
            }
            held_pages += s.pages;
            if (kstate::get(seg_key_at(kd, i), 0) != wrap_add<u64>(key, 1)) continue;
            ++mine;
            my_pages += s.pages;
        }
        // `pages` pages are `pages` entries of the page pool taken at once:
        // the rule is asked for the last of them.
        u64 pool_left = held_pages < SEG_POOL_PAGES ? SEG_POOL_PAGES - held_pages : 0;
        u64 pool_after = pool_left >= pages - 1 ? pool_left - (pages - 1) : 0;
        if (found < SEGMENTS && sched::share_admits(key, mine, free, shares::T::bus_segments) &&
            sched::share_admits(key, my_pages + (pages - 1), pool_after, shares::T::bus_segment_pages)) {
            Segment& s = a.seg[found];
            s = Segment{};
            s.used = 1;
            s.first = first;
            s.pages = pages;
            s.owner = pid;
            kstate::set(seg_ctr_at(kd, found), 0, c);
            kstate::set(seg_key_at(kd, found), 0, wrap_add<u64>(key, 1));
            ++a.hd.segs;
            a.hd.seg_pages += pages;
            return static_cast<i64>(found);
        }
    }
    mem::frame_free_run(kd, first, pages);
    ctr::mem_uncharge(kd, c, pages);
    return E_FULL;
}

u64 seg_pages(Kd kd, u64 seg) {
    if (seg >= SEGMENTS) return 0;
    const Segment& s = area(kd).seg[seg];
    return s.used ? s.pages : 0;
}

u64 seg_frame(Kd kd, u64 seg, u64 page) {
    if (seg >= SEGMENTS) return 0;
    const Segment& s = area(kd).seg[seg];
    if (!s.used || page >= s.pages) return 0;
    return s.first + page * PAGE;
}

u64 seg_owner(Kd kd, u64 seg) {
    if (seg >= SEGMENTS) return 0;
    const Segment& s = area(kd).seg[seg];
    return s.used ? s.owner : 0;
}

u64 seg_key(Kd kd, u64 seg) {
    if (seg >= SEGMENTS) return sched::NO_SHARE;
    Held g(kd);
    const Segment& s = area(kd).seg[seg];
    return s.used || s.parked ? wrap_sub<u64>(kstate::get(seg_key_at(kd, seg), 0), 1) : sched::NO_SHARE;
}

u64 seg_frames(Kd kd, u64 seg) {
    if (seg >= SEGMENTS) return 0;
    Held g(kd);
    const Segment& s = area(kd).seg[seg];
    return s.used || s.parked ? s.pages : 0;
}

u64 seg_frames_held(Kd kd, u64 task) {
    if (task >= sched::SLOTS) return 0;
    u64 pid = pid_of(kd, task), root = sched::tget(kd, task, sched::f::page_root);
    Held g(kd);
    const Area& a = area(kd);
    bool mapped[SEGMENTS] = {};
    for (const Mapping& m : a.map)
        if (m.seg_ref != 0 && m.seg_ref <= SEGMENTS && root != 0 && m.root == root) mapped[m.seg_ref - 1] = true;
    u64 n = 0;
    for (u64 i = 0; i < SEGMENTS; ++i) {
        const Segment& s = a.seg[i];
        if ((s.used && s.owner == pid) || ((s.used || s.parked) && mapped[i])) n += s.pages;
    }
    return n;
}

i64 seg_map(Kd kd, u64 task, u64 seg) {
    if (seg >= SEGMENTS) return E_ARG;
    Caller c = caller(kd, task);
    Held g(kd);
    Area& a = area(kd);
    if (!a.seg[seg].used) return E_NONE;
    if (may_map(kd, a, seg, c) == NO) {
        ++a.hd.denied;
        return E_DENIED;
    }
    return 0;
}

u64 seg_access(Kd kd, u64 task, u64 seg) {
    if (seg >= SEGMENTS) return 0;
    Caller c = caller(kd, task);
    Held g(kd);
    const Area& a = area(kd);
    return a.seg[seg].used ? static_cast<u64>(may_map(kd, a, seg, c)) : 0;
}

i64 seg_drop(Kd kd, u64 task, u64 seg) {
    if (seg >= SEGMENTS) return E_ARG;
    Caller c = caller(kd, task);
    Run runs[SEGMENTS];
    u64 nruns = 0;
    {
        Held g(kd);
        Area& a = area(kd);
        Segment& s = a.seg[seg];
        if (!s.used) return E_NONE;
        if (!masters(kd, a, seg, c)) {
            ++a.hd.denied;
            return E_DENIED;
        }
        seg_retire(s);
        nruns = settle(kd, a, runs);
    }
    free_runs(kd, runs, nruns);
    return 0;
}

i64 seg_grant(Kd kd, u64 task, u64 seg, u64 pid) {
    if (seg >= SEGMENTS || pid == 0) return E_ARG;
    Caller c = caller(kd, task);
    Held g(kd);
    Area& a = area(kd);
    Segment& s = a.seg[seg];
    if (!s.used) return E_NONE;
    if (!masters(kd, a, seg, c)) {
        ++a.hd.denied;
        return E_DENIED;
    }
    for (u64 w : s.grant)
        if (w == pid) return 0;
    for (u64& w : s.grant)
        if (w == 0) {
            w = pid;
            return 0;
        }
    return E_FULL;
}

i64 seg_attach(Kd kd, u64 task, u64 seg, u64 bottom) {
    constexpr i64 INVAL = -22, NOMEM = -12;
    if (seg >= SEGMENTS) return INVAL;
    Caller c = caller(kd, task);
    u64 root = sched::tget(kd, task, sched::f::page_root);
    // The mapping happens under the lock, so a drop cannot give the frames
    // back between the check and the last page.
    Held g(kd);
    Area& a = area(kd);
    const Segment& s = a.seg[seg];
    if (!s.used || s.pages == 0) return INVAL;
    Access access = may_map(kd, a, seg, c);
    if (access == NO) {
        ++a.hd.denied;
        return E_DENIED;
    }
    u64 size = s.pages * PAGE;
    if (bottom < BIG_FLOOR || bottom - BIG_FLOOR < size || root == 0) return NOMEM;
    Mapping* rec = nullptr;
    for (Mapping& m : a.map)
        if (m.seg_ref == seg + 1 && m.root == root) rec = &m;
    if (rec == nullptr) rec = map_claim(kd, a, sched::share_key(kd, task));
    if (rec == nullptr) return NOMEM;
    *rec = Mapping{seg + 1, root};
    u64 addr = bottom - size;
    for (u64 i = 0; i < s.pages; ++i)
        if (proc::map_frame(kd, task, addr + i * PAGE, s.first + i * PAGE, access == WRITE) == 0) return NOMEM;
    return static_cast<i64>(addr);
}

bool space_copied(Kd kd, u64 from, u64 to) {
    u64 src = sched::tget(kd, from, sched::f::page_root), dst = sched::tget(kd, to, sched::f::page_root);
    if (src == 0 || dst == 0 || src == dst) return true;
    u64 key = sched::share_key(kd, to);
    Held g(kd);
    Area& a = area(kd);
    for (u64 i = 0; i < MAPPINGS; ++i) {
        if (a.map[i].root != src || a.map[i].seg_ref == 0) continue;
        u64 ref = a.map[i].seg_ref;
        Mapping* slot = map_claim(kd, a, key);
        if (slot == nullptr) {
            for (Mapping& m : a.map)
                if (m.root == dst) m = Mapping{0, 0};
            return false;
        }
        *slot = Mapping{ref, dst};
    }
    return true;
}

u64 seg_parked(Kd kd) {
    u64 n = 0;
    for (const Segment& s : area(kd).seg)
        if (s.parked) ++n;
    return n;
}

// ---- Clipboard ---------------------------------------------------------------

i64 clip_set(Kd kd, u64 task, u64 types, u64 length, u64 segment, const void* data) {
    if (!types_ok(types) || (segment == 0 && length > ITEM_DATA) || segment >= SEGMENTS) return E_ARG;
    u64 pid = pid_of(kd, task), uid = uid_of(kd, task), c = ctr::ctr_of(kd, task);
    Held g(kd);
    u64 seq = seq_next(kd);
    put_item(hist_next(kd), seq, pid, uid, c, types, length, segment, 0, data);
    ++hd(kd).clip_sets;
    return 0;
}

i64 clip_get(Kd kd, u64 task, u64 age, void* buf, u64 max, u64* header) {
    u64 uid = uid_of(kd, task), c = ctr::ctr_of(kd, task);
    Held g(kd);
    Area& a = area(kd);
    u64 i = hist_index(a, age, uid, c);
    if (i == NO_ITEM) return E_EMPTY;
    const Item& it = a.hist[i];
    if (it.flags & OFFER_OPEN) return E_UNFILLED;
    item_header(it, header);
    u64 n = lesser(lesser(it.length, max), ITEM_DATA);
    copy_bytes(static_cast<u8*>(buf), it.data, n);
    ++a.hd.clip_gets;
    return static_cast<i64>(n);
}

u64 clip_count(Kd kd) { return hd(kd).clip_count; }

namespace {
u64 item_word(Kd kd, u64 task, u64 age, u64 Item::* field) {
    u64 uid = uid_of(kd, task), c = ctr::ctr_of(kd, task);
    Held g(kd);
    const Area& a = area(kd);
    u64 i = hist_index(a, age, uid, c);
    return i == NO_ITEM ? 0 : a.hist[i].*field;
}
}  // namespace

u64 clip_types(Kd kd, u64 task, u64 age) { return item_word(kd, task, age, &Item::types); }
u64 clip_len(Kd kd, u64 task, u64 age) { return item_word(kd, task, age, &Item::length); }
u64 clip_owner(Kd kd, u64 task, u64 age) { return item_word(kd, task, age, &Item::pid); }

u64 clip_count_for(Kd kd, u64 task) {
    u64 uid = uid_of(kd, task), c = ctr::ctr_of(kd, task);
    Held g(kd);
    const Area& a = area(kd);
    u64 n = 0;
    while (hist_index(a, n, uid, c) != NO_ITEM) ++n;
    return n;
}

i64 offer(Kd kd, u64 task, u64 types) {
    if (!types_ok(types)) return E_ARG;
    u64 pid = pid_of(kd, task), uid = uid_of(kd, task), c = ctr::ctr_of(kd, task);
    Held g(kd);
    u64 seq = seq_next(kd);
    put_item(hist_next(kd), seq, pid, uid, c, types, 0, 0, OFFER_OPEN, nullptr);
    ++hd(kd).offers;
    return 0;
}

i64 fill(Kd kd, u64 task, u64 length, u64 segment, const void* data) {
    u64 pid = pid_of(kd, task), uid = uid_of(kd, task), c = ctr::ctr_of(kd, task);
    Held g(kd);
    Area& a = area(kd);
    u64 i = hist_index(a, 0, uid, c);
    if (i == NO_ITEM) return E_EMPTY;
    Item& it = a.hist[i];
    if (!(it.flags & OFFER_OPEN)) return E_ARG;
    if (it.pid != pid) {
        ++a.hd.denied;
        return E_DENIED;
    }
    if (segment == 0 && length > ITEM_DATA) length = ITEM_DATA;
    it.length = length;
    it.segment = segment;
    it.flags = 0;
    put_bytes(it.data, ITEM_DATA, data, length);
    ++a.hd.fills;
    return 0;
}

u64 offer_state(Kd kd, u64 task) { return item_word(kd, task, 0, &Item::flags); }
u64 offer_types(Kd kd, u64 task) { return item_word(kd, task, 0, &Item::types); }

// ---- Drag and drop -----------------------------------------------------------

// Only the seat owner starts a drag; it is read by the seat owner and by
// the poster's own uid in its own container.
i64 drag_set(Kd kd, u64 task, u64 types, u64 length, u64 segment, const void* data) {
    if (!types_ok(types) || (segment == 0 && length > ITEM_DATA)) return E_ARG;
    Caller c = caller(kd, task);
    Held g(kd);
    if (!c.seat) {
        ++hd(kd).denied;
        return E_DENIED;
    }
    u64 seq = seq_next(kd);
    put_item(area(kd).drag, seq, c.pid, c.uid, c.ctr, types, length, segment, 0, data);
    ++hd(kd).drags;
    return 0;
}

i64 drag_get(Kd kd, u64 task, void* buf, u64 max, u64* header) {
    Caller c = caller(kd, task);
    Held g(kd);
    const Area& a = area(kd);
    if (!drag_shown(a, c)) return E_EMPTY;
    const Item& it = a.drag;
    item_header(it, header);
    u64 n = lesser(lesser(it.length, max), ITEM_DATA);
    copy_bytes(static_cast<u8*>(buf), it.data, n);
    return static_cast<i64>(n);
}

// The types stay readable after the drag ends, to those who were shown it.
u64 drag_types(Kd kd, u64 task) {
    Caller c = caller(kd, task);
    const Item& it = area(kd).drag;
    return shown(c, it.uid, it.ctr) ? it.types : 0;
}

u64 drag_active(Kd kd, u64 task) {
    Caller c = caller(kd, task);
    return drag_shown(area(kd), c) ? 1 : 0;
}

i64 drag_clear(Kd kd, u64 task) {
    Caller c = caller(kd, task);
    Held g(kd);
    if (!c.seat) {
        ++hd(kd).denied;
        return E_DENIED;
    }
    area(kd).drag.seq = 0;
    return 0;
}

// ---- Notifications -----------------------------------------------------------

u64 noti_post(Kd kd, u64 task, u64 prio, u64 len, const char* text) {
    u64 pid = pid_of(kd, task), uid = uid_of(kd, task), c = ctr::ctr_of(kd, task);
    len = lesser(len, NOTE_TEXT);
    Held g(kd);
    Area& a = area(kd);
    Note& n = a.note[index_in(a.hd.note_next, NOTES)];
    n.seq = seq_next(kd);
    n.pid = pid;
    n.uid = uid;
    n.kind = 1;
    n.length = len;
    n.ctr = c;
    n.flags = 0;
    n.prio = prio;
    put_bytes(n.text, NOTE_TEXT, text, len);
    a.hd.note_next = (a.hd.note_next + 1) & (NOTES - 1);
    if (a.hd.note_count < NOTES) ++a.hd.note_count;
    ++a.hd.notes;
    return 0;
}

namespace {
i64 note_read(Kd kd, u64 task, u64 age, void* buf, u64 max, bool mark) {
    Caller c = caller(kd, task);
    Held g(kd);
    Area& a = area(kd);
    u64 i = note_index(a, age, c);
    if (i == NO_NOTE) return E_EMPTY;
    Note& n = a.note[i];
    u64 count = lesser(n.length, max);
    copy_bytes(static_cast<u8*>(buf), n.text, count);
    if (mark) n.flags |= NOTE_SEEN;
    return static_cast<i64>(count);
}

u64 note_word(Kd kd, u64 task, u64 age, u64 Note::* field) {
    Caller c = caller(kd, task);
    Held g(kd);
    const Area& a = area(kd);
    u64 i = note_index(a, age, c);
    return i == NO_NOTE ? 0 : a.note[i].*field;
}
}  // namespace

i64 noti_get(Kd kd, u64 task, u64 age, void* buf, u64 max) { return note_read(kd, task, age, buf, max, true); }
i64 noti_peek(Kd kd, u64 task, u64 age, void* buf, u64 max) { return note_read(kd, task, age, buf, max, false); }
u64 noti_count(Kd kd) { return hd(kd).note_count; }
u64 noti_total(Kd kd) { return hd(kd).notes; }
u64 noti_len(Kd kd, u64 task, u64 age) { return note_word(kd, task, age, &Note::length); }
u64 noti_prio(Kd kd, u64 task, u64 age) { return note_word(kd, task, age, &Note::prio); }

u64 noti_count_for(Kd kd, u64 task, bool unseen) {
    Caller c = caller(kd, task);
    Held g(kd);
    const Area& a = area(kd);
    u64 n = 0;
    for (u64 age = 0, i; (i = note_index(a, age, c)) != NO_NOTE; ++age)
        if (!unseen || !(a.note[i].flags & NOTE_SEEN)) ++n;
    return n;
}

u64 noti_seen(Kd kd) {
    u64 n = 0;
    for (const Note& x : area(kd).note)
        if (x.seq != 0 && !(x.flags & NOTE_SEEN)) ++n;
    return n;
}

}  // namespace bus
