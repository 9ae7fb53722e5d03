// The message bus takes every argument from ring 3: a stream of operations
// with arbitrary numbers, lengths and ages from eight tasks, some of which
// end or are replaced on the way. After each step the tables must hold
// together: no mailbox longer than the pool, rings within their sizes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernel/bus/bus.hpp"
#include "kernel/sched/ctr.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/serial.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

struct Input {
    const uint8_t* p;
    size_t n;
    u64 byte() {
        if (n == 0) return 0;
        --n;
        return *p++;
    }
    // Small numbers most of the time, any number now and then.
    u64 num() {
        u64 kind = byte();
        if (kind < 200) return kind % 80;
        u64 v = 0;
        for (int i = 0; i < 8; ++i) v = v << 8 | byte();
        return v;
    }
};

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fake::Kdata k;
    std::memset(k.mem, 0, layout::KDATA_SIZE);
    fake::reset();
    fake::m().kdata = k.kd();
    serial::state_reset();
    Kd kd = k.kd();
    constexpr u64 TASKS = 8;
    for (u64 t = 0; t < TASKS; ++t) {
        sched::tset(kd, t, sched::f::pid, t + 1);
        u64 uid = t % 3 == 0 ? 0 : 1000 + t % 2;
        sched::tset(kd, t, sched::f::uid, uid);
        sched::tset(kd, t, sched::f::euid, uid);
        ctr::set_ctr(kd, t, t >= 6 ? 1 : 0);  // a root and a user in a container
    }
    bus::init(kd);
    Input in{data, size};
    u8 payload[256];
    for (u64 i = 0; i < sizeof payload; ++i) payload[i] = static_cast<u8>(i);
    u8 out[256];
    u64 hdr[bus::HEADER_WORDS];
    u64 next_pid = 100;
    while (in.n > 0) {
        u64 op = in.byte() % 24, t = in.byte() % TASKS;
        u64 a = in.num(), b = in.num(), c = in.num();
        u64 len = b % 256, max = c % 256;  // the system call cuts lengths to 192; kernel callers may not
        switch (op) {
        case 0: bus::reg(kd, t, a, b & 3, c); break;
        case 1: bus::find(kd, a, b & 3); break;
        case 2: bus::send(kd, t, a, c, len % 193, payload); break;
        case 3: bus::recv(kd, t, out, max, (a & 1) ? hdr : nullptr); break;
        case 4: bus::sub(kd, t, a); break;
        case 5: bus::pub(kd, t, a, len % 193, payload); break;
        case 6: bus::clip_set(kd, t, a, len % 193, c, payload); break;
        case 7: bus::clip_get(kd, t, a, out, max % 193, hdr); break;
        case 8: bus::offer(kd, t, a); break;
        case 9: bus::fill(kd, t, len, c, payload); break;
        case 10: bus::drag_set(kd, t, a, len % 193, c, payload); break;
        case 11: bus::drag_get(kd, t, out, max % 193, hdr); break;
        case 12: bus::drag_clear(kd, t); break;
        case 13: bus::noti_post(kd, t, a, len, reinterpret_cast<const char*>(payload)); break;
        case 14: bus::noti_get(kd, t, a, out, max); break;
        case 15: bus::noti_peek(kd, t, a, out, max); break;
        case 16: {
            // The task ends and its slot gets a new process.
            u64 pid = sched::tget(kd, t, sched::f::pid);
            bus::forget_task(kd, t, pid);
            sched::tset(kd, t, sched::f::pid, next_pid++);
            break;
        }
        case 17: sched::tset(kd, t, sched::f::pid, next_pid++); break;  // replaced without clean-up
        case 18: bus::stat(kd, a); break;
        case 19: bus::clip_types(kd, t, a), bus::clip_len(kd, t, a), bus::clip_owner(kd, t, a); break;
        case 20: bus::noti_len(kd, t, a), bus::noti_prio(kd, t, a), bus::noti_seen(kd),
                 bus::noti_count_for(kd, t, a & 1), bus::drag_types(kd, t), bus::drag_active(kd, t); break;
        case 21: bus::seg_drop(kd, t, a); break;
        case 22: bus::seg_map(kd, t, a); break;
        default: bus::seg_grant(kd, t, a, b); break;
        }
        u64 waiting = 0;
        for (u64 s = 0; s < bus::MAILBOXES; ++s) waiting += bus::box_count(kd, s);
        check(waiting <= bus::MESSAGES);
        check(bus::clip_count(kd) <= bus::HISTORY && bus::noti_count(kd) <= bus::NOTES);
        check(bus::stat(kd, bus::h::lock) == 0);
        check(bus::stat(kd, bus::h::queued) - bus::stat(kd, bus::h::recvs) >= waiting);
    }
    return 0;
}
