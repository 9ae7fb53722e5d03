// System call 1960, the message bus: copies names, payloads, results and
// headers between user memory and the bus, and maps shared segments. The
// bus's own results (-1..-6) pass through unchanged; the call itself answers
// with errno values (-19 "nobus", -22, -14, -12).
#include "kernel/bus/bus.hpp"
#include "kernel/lib/errno.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/modewords.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sys/sys.hpp"

namespace sys {

namespace {

// A name is read as two 64-bit words, which is 16 bytes. Every payload crosses through the
// 192-byte stage, and HEADER is the header size in bytes.
constexpr u64 NAME = 16, STAGE = 192, HEADER = bus::HEADER_WORDS * 8;

u64 inval() { return errno_::neg(errno_::einval); }
u64 fault() { return errno_::neg(errno_::efault); }
u64 res(i64 r) { return static_cast<u64>(r); }
// Lengths above STAGE are cut to 192, not refused, so the bus sees at most 192 bytes.
u64 cut(u64 n) { return n < STAGE ? n : STAGE; }
u64 addr(const void* p) { return reinterpret_cast<u64>(p); }

// Copies out what a reading operation produced: r bytes to buf, then the
// header when one was asked for, also after 0 bytes.
u64 hand_out(Kd kd, u64 task, i64 r, const u8* data, u64 buf, const u64* header, u64 uheader) {
    // Negative bus results pass through without copying anything. The header is still copied when
    // r is 0.
    if (r < 0) return res(r);
    if (r > 0 && !copy_out(kd, task, buf, addr(data), static_cast<u64>(r))) return fault();
    if (header != nullptr && uheader != 0 && !copy_out(kd, task, uheader, addr(header), HEADER)) return fault();
    return res(r);
}

}  // namespace

u64 bus_word(u64 buffer, u64 offset) {
    // Assembles 8 bytes little-endian from offset. Because the name buffer is zero-filled, a short
    // name leaves the high bytes 0; for example, "ab" gives 0x6261.
    const u8* p = reinterpret_cast<const u8*>(buffer) + offset;
    u64 v = 0;
    for (u64 i = 0; i < 8; ++i) v |= static_cast<u64>(p[i]) << (8 * i);
    return v;
}

u64 big_bottom(Kd kd, u64 task) {
    // A cursor of 0 means no big segment has been mapped yet, so attaching starts from
    // bus::BIG_TOP.
    u64 b = proc::cursor(kd, task, proc::BIG);
    return b != 0 ? b : bus::BIG_TOP;
}

u64 bus_segmap(Kd kd, u64 task, u64 seg) {
    i64 r = bus::seg_attach(kd, task, seg, big_bottom(kd, task));
    // The bus's -22 and -12 become the errno values. Other negative results pass through as the
    // bus's own.
    if (r == -22) return inval();
    if (r == -12) return errno_::neg(errno_::enomem);
    if (r < 0) return res(r);
    // The attach address becomes the new cursor, so the next attach starts from it.
    proc::Cursors(kd, task).set(proc::BIG, static_cast<u64>(r));
    return static_cast<u64>(r);
}

u64 do_bus(Kd kd, u64 task, u64 op, u64 a1, u64 a2, u64 a3, u64 a4) {
    // In nobus mode every operation answers ENODEV before any copy is made.
    if (kstate::mode_on(kd, mode::nobus)) return errno_::neg(errno_::enodev);
    // The buffers are zero-filled so that bytes past a short copy read as zeros.
    u8 name[NAME] = {};
    u8 data[STAGE] = {};
    u64 header[bus::HEADER_WORDS] = {};
    // The data of the writing operations: address and length by operation.
    auto stage_in = [&](u64 from, u64 n) { return n == 0 || copy_in(kd, task, addr(data), from, n); };
    switch (op) {
    case 1:
    case 2: {
        // Names are cut to 16 bytes. Operation 1 registers the name with a3; operation 2 only
        // looks it up.
        u64 n = a2 < NAME ? a2 : NAME;
        if (n != 0 && !copy_in(kd, task, addr(name), a1, n)) return fault();
        u64 w0 = bus_word(addr(name), 0), w1 = bus_word(addr(name), 8);
        return res(op == 1 ? bus::reg(kd, task, w0, w1, a3) : bus::find(kd, w0, w1));
    }
    case 3:
        // Each writing operation copies the cut length and passes that same cut length to the bus,
        // so the bus never reads bytes that were not copied.
        if (!stage_in(a2, cut(a3))) return fault();
        return res(bus::send(kd, task, a1, a4, cut(a3), data));
    case 6:
        if (!stage_in(a2, cut(a3))) return fault();
        return res(bus::pub(kd, task, a1, cut(a3), data));
    case 10:
        if (!stage_in(a2, cut(a3))) return fault();
        return res(bus::clip_set(kd, task, a1, cut(a3), a4, data));
    case 14:
        if (!stage_in(a1, cut(a2))) return fault();
        return res(bus::fill(kd, task, cut(a2), a3, data));
    case 15:
        if (!stage_in(a2, cut(a3))) return fault();
        return res(bus::drag_set(kd, task, a1, cut(a3), a4, data));
    case 19:
        if (!stage_in(a2, cut(a3))) return fault();
        return res(bus::noti_post(kd, task, a1, cut(a3), reinterpret_cast<const char*>(data)));
    // For the reading operations, the capacity is cut to STAGE, and the header goes to the last
    // address when it is nonzero.
    case 4: return hand_out(kd, task, bus::recv(kd, task, data, cut(a2), header), data, a1, header, a3);
    case 11:
        return hand_out(kd, task, bus::clip_get(kd, task, a1, data, cut(a3), header), data, a2, header, a4);
    case 16: return hand_out(kd, task, bus::drag_get(kd, task, data, cut(a2), header), data, a1, header, a3);
    case 20: return hand_out(kd, task, bus::noti_get(kd, task, a1, data, cut(a3)), data, a2, nullptr, 0);
    case 23: return hand_out(kd, task, bus::noti_peek(kd, task, a1, data, cut(a3)), data, a2, nullptr, 0);
    case 5: return res(bus::sub(kd, task, a1));
    case 7: return res(bus::seg_new(kd, task, a1));
    case 8: return bus_segmap(kd, task, a1);
    case 9: return res(bus::seg_drop(kd, task, a1));
    case 13: return res(bus::offer(kd, task, a1));
    case 17: return res(bus::drag_clear(kd, task));
    case 12:
        // Any other sub-selector answers offer_state. These answers are returned as the bus gives
        // them.
        switch (a2) {
        case 0: return bus::clip_types(kd, task, a1);
        case 1: return bus::clip_len(kd, task, a1);
        case 2: return bus::clip_owner(kd, task, a1);
        case 3: return bus::clip_count_for(kd, task);
        default: return bus::offer_state(kd, task);
        }
    case 18: return a1 == 0 ? bus::drag_active(kd, task) : bus::drag_types(kd, task);
    case 21:
        switch (a1) {
        case 0: return bus::noti_count_for(kd, task, false);
        case 1: return bus::noti_count_for(kd, task, true);
        case 2: return bus::noti_len(kd, task, a2);
        case 5: return bus::noti_total(kd);
        default: return bus::noti_prio(kd, task, a2);
        }
    case 22: return bus::stat(kd, a1);
    // Lets the task with pid a2 map segment a1.
    case 24: return res(bus::seg_grant(kd, task, a1, a2));
    default: return inval();
    }
}

}  // namespace sys
