#include "kernel/drv/blk/nvme.hpp"

#include "kernel/arch/arch.hpp"
#include "kernel/arch/x86_64/apic.hpp"
#include "kernel/bus/pci.hpp"
#include "kernel/bus/pciirq.hpp"
#include "kernel/diag/hw.hpp"
#include "kernel/klog.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/serial.hpp"
#include "kernel/sync/atomic.hpp"
#include "kernel/time/time.hpp"

namespace nvme {

namespace {

constexpr u64 PAGE = 4096;
constexpr u64 PAGES = 8;
constexpr u64 US_PER_TICK = 10000;
constexpr u64 P_ASQ = 0, P_ACQ = 1, P_IOSQ = 2, P_IOCQ = 3, P_IDENT = 4, P_DATA = 5, P_LIST = 7;
constexpr u64 CAP = 0x00, CC = 0x14, CSTS = 0x1C, AQA = 0x24, ASQ = 0x28, ACQ = 0x30, DOORBELLS = 0x1000;
constexpr u64 CC_ENABLE = 0x460001;
constexpr u64 FUA = 1ull << 30;  // command word 12 of a write: on the medium before the completion
constexpr u64 OP_FLUSH = 0x00, OP_WRITE = 0x01, OP_READ = 0x02, OP_CREATE_SQ = 0x01, OP_CREATE_CQ = 0x05,
              OP_IDENTIFY = 0x06, OP_SET_FEATURES = 0x09;

const char* lq() { return "nvme"; }

u64 page(Kd kd, u64 i) { return sc(kd).memory + i * PAGE; }

u64 rd32(Kd kd, u64 off) { return arch::dev_read32(sc(kd).base + off); }
void wr32(Kd kd, u64 off, u64 v) { arch::dev_write32(sc(kd).base + off, trunc<u32>(v)); }
u64 rd64(Kd kd, u64 off) { return rd32(kd, off) | rd32(kd, off + 4) << 32; }
void wr64(Kd kd, u64 off, u64 v) {
    wr32(kd, off, v & 0xFFFFFFFF);
    wr32(kd, off + 4, v >> 32);
}

void zero(u64 p, u64 bytes) { arch::fill_words(p, 0, bytes / 8); }

// One 32-bit word of a queue entry; queue memory is ordinary RAM the device
// reads and writes by DMA.
void sqe(u64 entry, u64 word, u64 v) { arch::dev_write32(entry + 4 * word, trunc<u32>(v)); }
u64 cqe(u64 entry, u64 word) { return arch::dev_read32(entry + 4 * word); }

void doorbell(Kd kd, u64 queue, u64 is_completion, u64 value) {
    wr32(kd, DOORBELLS + (2 * queue + is_completion) * sc(kd).stride, value);
}

u64 next_cid(Kd kd) {
    Record& r = sc(kd);
    r.cid = (r.cid + 1) & 0xFFFF;
    if (r.cid == 0) r.cid = 1;
    return r.cid;
}

void command(u64 entry, u64 opcode, u64 cid, u64 ns, u64 prp1, u64 prp2, u64 w10, u64 w11, u64 w12) {
    zero(entry, 64);
    sqe(entry, 0, opcode | cid << 16);
    sqe(entry, 1, ns);
    sqe(entry, 6, prp1 & 0xFFFFFFFF);
    sqe(entry, 7, prp1 >> 32);
    sqe(entry, 8, prp2 & 0xFFFFFFFF);
    sqe(entry, 9, prp2 >> 32);
    sqe(entry, 10, w10);
    sqe(entry, 11, w11);
    sqe(entry, 12, w12);
    arch::barrier_write();
}

bool await_rdy(Kd kd, u64 want) {
    for (u64 i = 0; i < POLLS; ++i) {
        u64 csts = rd32(kd, CSTS);
        if (csts & 2) return false;
        if ((csts & 1) == want) return true;
        arch::pause();
    }
    return false;
}

// Halting for the completion needs interrupts on and a tick that ends the
// wait when the completion never comes.
bool interruptible(Kd kd) { return arch::irq_are_on() && !hw::timer_is_off(kd); }

u64 lbads_of(u64 ident) {
    u64 f = arch::dev_read8(ident + 26) & 0x0F;
    return arch::dev_read8(ident + 128 + 4 * f + 2);
}

bool identify_ns(Kd kd, u64 nsid, u64* nsze, u64* shift) {
    u64 buf = page(kd, P_IDENT);
    zero(buf, PAGE);
    if (admin(kd, OP_IDENTIFY, nsid, buf, 0, 0) != 0) return false;
    *nsze = arch::dev_read64(buf);
    *shift = lbads_of(buf);
    return *nsze != 0 && *shift >= 9 && *shift <= 16;
}

bool identify(Kd kd) {
    u64 nsze = 0, shift = 0;
    if (!identify_ns(kd, 1, &nsze, &shift)) return false;
    sc(kd).blocks = nsze;
    sc(kd).shift = shift;
    return true;
}

// Waits until done() holds, by interrupt or by polling; false when the
// wait ran out first.
template <typename Done> bool wait_for(Kd kd, Done done) {
    Record& r = sc(kd);
    if (r.polling == 0 && interruptible(kd)) {
        u64 t0 = kstate::get(kd, layout::TICKS);
        for (;;) {
            // Looked at with interrupts off: a completion whose interrupt
            // comes after the look ends the halt below instead of leaving it
            // to the next tick.
            u64 flags = arch::irq_save();
            bool came = done();
            if (came || kstate::get(kd, layout::TICKS) - t0 > IO_TICKS) {
                arch::irq_restore(flags);
                return came;
            }
            r.waits += 1;
            arch::idle_irq_on();
        }
    }
    // At least as long as the interrupt-driven wait.
    time_::PollFloor wait(apic::tsc_hz(kd), IO_TICKS * US_PER_TICK, POLLS, POLL_STRETCH);
    for (u64 i = 0;; ++i) {
        u64 flags = arch::irq_save();
        drain(kd);
        arch::irq_restore(flags);
        if (done()) return true;
        if (wait.over(i)) return false;
        arch::pause();
    }
}

// Waits for the I/O completion carrying cid. A completion of any other
// command (one that timed out earlier) is consumed by drain and ignored.
bool await(Kd kd, u64 cid) {
    Record& r = sc(kd);
    auto done = [&] { return arch::atomic_load(reinterpret_cast<u64>(&r.done_cid)) == cid + 1; };
    return wait_for(kd, done) && r.done_status == 0;
}

// Disables the controller and builds fresh queues with the choices of the
// last bring-up: after a lost command nothing of the old queues is trusted.
// A controller whose bus mastering was switched off on purpose stays so.
void reset_queues(Kd kd) {
    Record& r = sc(kd);
    r.timeouts += 1;
    bool master = pci::master_on(r.bdf);
    u64 lost = r.lost_in_row;
    init(kd, r.use_msix, r.want_irq);
    r.lost_in_row = lost;
    if (!master) pci::disable_master(r.bdf);
}

// A command that never completed: fresh queues once; when the command after
// the reset is lost too, the controller is given up until the next bring-up
// instead of costing every later command its full wait.
void lost(Kd kd) {
    Record& r = sc(kd);
    r.lost_in_row += 1;
    if (r.lost_in_row == 1) reset_queues(kd);
    else r.ready = 0;
}

u64 run_io(Kd kd, u64 opcode, u64 ns, u64 lba, u64 count, u64 buf, u64 bytes, u64 flags);

u64 io(Kd kd, u64 opcode, u64 lba, u64 count, u64 buf, u64 bytes, u64 flags = 0) {
    if (usable_512(kd) == 0) return 0;
    return run_io(kd, opcode, 1, lba, count, buf, bytes, flags);
}

void print_ns_line(u64 i, u64 id) {
    serial::puts("nvme: ns");
    serial::dec(i);
    serial::puts(" nsid=");
    serial::dec(id);
}

}  // namespace

Record& sc(Kd kd) { return *reinterpret_cast<Record*>(kd + layout::NVME_RECORD); }

u64 present(Kd kd) { return pci::find_class(kd, 0x01, 0x08, 0x02) < pci::CAPACITY ? 1 : 0; }

u64 init(Kd kd, u64 use_msix, u64 want_irq) {
    Record& r = sc(kd);
    r.ready = 0;
    r.use_msix = use_msix;
    r.want_irq = want_irq;
    u64 index = pci::find_class(kd, 0x01, 0x08, 0x02);
    if (index >= pci::CAPACITY) {
        klog::say(kd, klog::INFO, lq(), "kein NVMe-Regler auf diesem Bus");
        return 0;
    }
    u64 bar0 = pci::bar(kd, index, 0);
    if (bar0 == 0 || pci::bar_is_io(kd, index, 0)) {
        klog::sayh(kd, klog::ERROR, lq(), "BAR0 unbrauchbar, phys ", bar0);
        return 0;
    }
    klog::sayh(kd, klog::INFO, lq(), "Regler gefunden, BAR0 ", bar0);
    u64 base = apic::map_device(kd, bar0);
    if (base == 0) return 0;
    r.pci_index = index;
    r.base = base;
    r.bdf = pci::get(kd, index, pci::F_BDF);

    u64 cap = rd64(kd, CAP);
    if (cap == 0 || cap == ~0ull) return 0;
    r.stride = 4ull << ((cap >> 32) & 0xF);
    if ((cap & 0xFFFF) + 1 < QUEUE) return 0;
    if (r.memory == 0) r.memory = mem::frame_run(kd, PAGES);
    if (r.memory == 0) return 0;

    pci::enable_master(r.bdf);
    if (use_msix != 0) {
        if (!pciirq::msix_arm(kd, index, VECTOR, want_irq)) return 0;
        r.msix = 1;
    } else {
        pciirq::intx_arm(kd, index, VECTOR, want_irq);
        r.msix = 0;
    }

    wr32(kd, CC, 0);
    if (!await_rdy(kd, 0)) return 0;
    r.adm_tail = r.adm_head = r.io_tail = r.io_head = 0;
    r.lost_in_row = 0;
    r.adm_phase = r.io_phase = 1;
    r.interrupts = r.completions = r.waits = r.cid = 0;
    r.done_cid = r.done_status = 0;
    r.batch_n = 0;
    r.unflushed = 1;
    for (u64 p = P_ASQ; p <= P_IOCQ; ++p) zero(page(kd, p), PAGE);

    wr32(kd, AQA, 0x3F003F);
    wr64(kd, ASQ, page(kd, P_ASQ));
    wr64(kd, ACQ, page(kd, P_ACQ));
    wr32(kd, CC, CC_ENABLE);
    if (!await_rdy(kd, 1)) return 0;

    if (!identify(kd)) return 0;
    // The largest transfer, in units of the smallest memory page (CAP.MPSMIN).
    r.most_bytes = 0;
    u64 ctl = page(kd, P_IDENT);
    zero(ctl, PAGE);
    if (admin(kd, OP_IDENTIFY, 0, ctl, 1, 0) == 0) {
        u64 mdts = arch::dev_read8(ctl + 77), unit = 12 + ((cap >> 48) & 0xF);
        if (mdts != 0 && mdts + unit < 40) r.most_bytes = 1ull << (mdts + unit);
    }
    ns_scan(kd);
    admin(kd, OP_SET_FEATURES, 0, 0, 7, 0);
    if (admin(kd, OP_CREATE_CQ, 0, page(kd, P_IOCQ), 0x3F0001, 3) != 0) return 0;
    if (admin(kd, OP_CREATE_SQ, 0, page(kd, P_IOSQ), 0x3F0001, 0x10001) != 0) return 0;
    r.ready = 1;
    return 1;
}

u64 admin(Kd kd, u64 opcode, u64 ns, u64 prp1, u64 w10, u64 w11) {
    Record& r = sc(kd);
    u64 cid = next_cid(kd);
    command(page(kd, P_ASQ) + r.adm_tail * 64, opcode, cid, ns, prp1, 0, w10, w11, 0);
    r.adm_tail = (r.adm_tail + 1) % QUEUE;
    doorbell(kd, 0, 0, r.adm_tail);
    for (u64 i = 0; i < POLLS; ++i) {
        u64 entry = page(kd, P_ACQ) + r.adm_head * 16;
        u64 w3 = cqe(entry, 3);
        if (((w3 >> 16) & 1) != r.adm_phase) {
            arch::pause();
            continue;
        }
        arch::barrier_read();
        r.adm_head += 1;
        if (r.adm_head == QUEUE) {
            r.adm_head = 0;
            r.adm_phase ^= 1;
        }
        doorbell(kd, 0, 1, r.adm_head);
        // A late answer to an earlier command that had been given up.
        if ((w3 & 0xFFFF) != cid) continue;
        r.last_status = (w3 >> 17) & 0x7FF;
        return r.last_status;
    }
    r.last_status = ADMIN_TIMEOUT;
    return ADMIN_TIMEOUT;
}

u64 ns_scan(Kd kd) {
    Record& r = sc(kd);
    r.usable = r.listed = 0;
    for (auto& row : r.ns) row[0] = row[1] = row[2] = 0;
    u64 buf = page(kd, P_IDENT);
    zero(buf, PAGE);
    if (admin(kd, OP_IDENTIFY, 0, buf, 2, 0) != 0) return 0;
    u64 listed = 0;
    while (listed < 1024) {
        u64 id = arch::dev_read32(buf + 4 * listed);
        if (id == 0) break;
        if (listed < NS_ROWS) r.ns[listed][0] = id;
        ++listed;
    }
    u64 usable = 0;
    for (u64 i = 0; i < listed && i < NS_ROWS; ++i) {
        u64 nsze = 0, shift = 0;
        if (!identify_ns(kd, r.ns[i][0], &nsze, &shift)) continue;
        r.ns[i][1] = nsze;
        r.ns[i][2] = shift;
        ++usable;
    }
    r.usable = usable;
    r.listed = listed;
    return usable;
}

u64 prp2_of(u64 buf, u64 bytes) {
    u64 o = buf & 0xFFF;
    if (o + bytes <= PAGE) return 0;
    return buf - o + PAGE;
}

u64 pages_of(u64 buf, u64 bytes) { return bytes == 0 ? 0 : ((buf & 0xFFF) + bytes + PAGE - 1) / PAGE; }

namespace {

// Puts a read or write of bytes at buf into the next submission entry
// without ringing: one or two pages go in PRP1 and PRP2, more make PRP2
// point at a list of the pages after the first at list, which has room for
// room entries. The command's id, 0 when the pages do not fit.
u64 queue_io(Kd kd, u64 opcode, u64 ns, u64 lba, u64 count, u64 buf, u64 bytes, u64 list, u64 room, u64 flags) {
    Record& r = sc(kd);
    u64 pages = pages_of(buf, bytes), prp2 = prp2_of(buf, bytes);
    if (pages > room + 1) return 0;
    if (pages > 2) {
        u64 first = buf & ~(PAGE - 1);
        for (u64 k = 1; k < pages; ++k) arch::dev_write64(list + (k - 1) * 8, first + k * PAGE);
        prp2 = list;
    }
    u64 cid = next_cid(kd);
    u64 w12 = (count == 0 ? 0 : (count - 1) & 0xFFFF) | flags;
    command(page(kd, P_IOSQ) + r.io_tail * 64, opcode, cid, ns, buf, prp2, lba & 0xFFFFFFFF, lba >> 32, w12);
    r.io_tail = (r.io_tail + 1) % QUEUE;
    return cid;
}

u64 run_io(Kd kd, u64 opcode, u64 ns, u64 lba, u64 count, u64 buf, u64 bytes, u64 flags) {
    Record& r = sc(kd);
    if (r.ready == 0) return 0;
    u64 cid = queue_io(kd, opcode, ns, lba, count, buf, bytes, page(kd, P_LIST), PAGE / 8, flags);
    if (cid == 0) return 0;
    doorbell(kd, 1, 0, r.io_tail);
    bool ok = await(kd, cid);
    if (arch::atomic_load(reinterpret_cast<u64>(&r.done_cid)) == cid + 1) {
        r.lost_in_row = 0;
        if (ok && opcode == OP_WRITE && (flags & FUA) == 0) r.unflushed = 1;
        if (ok && opcode == OP_FLUSH) r.unflushed = 0;
        return ok ? 1 : 0;
    }
    lost(kd);
    return 0;
}

}  // namespace

u64 run_io_ns(Kd kd, u64 opcode, u64 ns, u64 lba, u64 count, u64 buf, u64 bytes) {
    return run_io(kd, opcode, ns, lba, count, buf, bytes, 0);
}

u64 drain(Kd kd) {
    Record& r = sc(kd);
    if (r.memory == 0) return 0;
    u64 head = r.io_head, phase = r.io_phase, n = 0;
    while (n < QUEUE) {
        u64 entry = page(kd, P_IOCQ) + head * 16;
        u64 w3 = cqe(entry, 3);
        if (((w3 >> 16) & 1) != phase) break;
        arch::barrier_read();
        r.last_status = (w3 >> 17) & 0x7FF;
        r.done_status = r.last_status;
        u64 c = w3 & 0xFFFF;
        if (c >= r.batch_first && c - r.batch_first < r.batch_n) {
            if (r.last_status != 0) r.batch_bad |= 1ull << (c - r.batch_first);
            arch::atomic_store(reinterpret_cast<u64>(&r.batch_done), r.batch_done + 1);
        }
        arch::atomic_store(reinterpret_cast<u64>(&r.done_cid), (w3 & 0xFFFF) + 1);
        head += 1;
        if (head == QUEUE) {
            head = 0;
            phase ^= 1;
        }
        ++n;
    }
    if (n != 0) {
        r.io_head = head;
        r.io_phase = phase;
        doorbell(kd, 1, 1, head);
        r.completions += n;
    }
    return n;
}

void irq(Kd kd) {
    atomic::fetch_add(reinterpret_cast<u64>(&sc(kd).interrupts), 1);
    drain(kd);
}

void arm_polling(Kd kd) { sc(kd).polling = 1; }

u64 read_block(Kd kd, u64 lba, u64 buf) { return io(kd, OP_READ, lba, 1, buf, 512); }

u64 write_block(Kd kd, u64 lba, u64 buf) {
    if (io(kd, OP_WRITE, lba, 1, buf, 512) == 0) return 0;
    return flush(kd);
}

namespace {

// count blocks in pieces no larger than the controller takes.
u64 many(Kd kd, u64 opcode, u64 lba, u64 count, u64 buf, u64 flags = 0) {
    if (count == 0 || count > (opcode == OP_READ ? READ_MAX : RUN_MAX)) return 0;
    u64 most = sc(kd).most_bytes / 512;
    if (most == 0 || most > count) most = count;
    for (u64 done = 0; done < count;) {
        u64 n = count - done < most ? count - done : most;
        if (io(kd, opcode, lba + done, n, buf + done * 512, n * 512, flags) == 0) return 0;
        done += n;
    }
    return 1;
}

}  // namespace

u64 write_run(Kd kd, u64 lba, u64 count, u64 buf) { return many(kd, OP_WRITE, lba, count, buf, FUA); }

namespace {

// The commands of runs[0 .. n) queued from piece `from` of run `at` on,
// at most BATCH of them, each with its own slice of the list page; rings
// once and waits for all of them. Moves at and from past what it queued;
// false when the controller was lost.
bool one_batch(Kd kd, u64 opcode, u64 flags, Piece* runs, u64 n, u64* at, u64* from) {
    Record& r = sc(kd);
    constexpr u64 SLICE = PAGE / 8 / BATCH;  // list entries a command may use
    u64 most = r.most_bytes / 512;
    if (most == 0 || most > RUN_MAX) most = RUN_MAX;
    // Ids of one batch never wrap, so drain can tell its completions apart.
    if (r.cid + BATCH >= 0xFFFF) r.cid = 0;
    u64 owner[BATCH];
    u64 queued = 0;
    r.batch_bad = 0;
    arch::atomic_store(reinterpret_cast<u64>(&r.batch_done), 0);
    r.batch_first = r.cid + 1;
    r.batch_n = BATCH;
    while (*at < n && queued < BATCH) {
        Piece& p = runs[*at];
        u64 left = p.count - *from, k = left < most ? left : most;
        u64 buf = p.buf + *from * 512;
        u64 list = page(kd, P_LIST) + queued * SLICE * 8;
        u64 cid = p.count == 0 || p.count > RUN_MAX
                      ? 0
                      : queue_io(kd, opcode, 1, p.lba + *from, k, buf, k * 512, list, SLICE, flags);
        if (cid == 0) {
            p.ok = 0;
            *from = 0;
            ++*at;
            continue;
        }
        owner[queued++] = *at;
        *from += k;
        if (*from == p.count) {
            *from = 0;
            ++*at;
        }
    }
    r.batch_n = queued;
    if (queued == 0) return true;
    doorbell(kd, 1, 0, r.io_tail);
    auto done = [&] { return arch::atomic_load(reinterpret_cast<u64>(&r.batch_done)) >= queued; };
    bool whole = wait_for(kd, done);
    r.batch_n = 0;
    if (!whole) {
        for (u64 i = 0; i < queued; ++i) runs[owner[i]].ok = 0;
        lost(kd);
        return false;
    }
    r.lost_in_row = 0;
    for (u64 i = 0; i < queued; ++i)
        if ((r.batch_bad >> i & 1) != 0) runs[owner[i]].ok = 0;
    return true;
}

// The runs' commands in batches, each batch in the queue before it is
// waited for.
u64 batches(Kd kd, u64 opcode, u64 flags, Piece* runs, u64 n) {
    for (u64 i = 0; i < n; ++i) runs[i].ok = 1;
    if (usable_512(kd) == 0) {
        for (u64 i = 0; i < n; ++i) runs[i].ok = 0;
        return 0;
    }
    u64 at = 0, from = 0;
    while (at < n) {
        if (!one_batch(kd, opcode, flags, runs, n, &at, &from)) {
            for (u64 i = at; i < n; ++i) runs[i].ok = 0;
            break;
        }
    }
    for (u64 i = 0; i < n; ++i)
        if (runs[i].ok == 0) return 0;
    return 1;
}

}  // namespace

u64 write_runs(Kd kd, Piece* runs, u64 n) { return batches(kd, OP_WRITE, FUA, runs, n); }
u64 read_runs(Kd kd, Piece* runs, u64 n) { return batches(kd, OP_READ, 0, runs, n); }

// A long read goes as several commands at once, which the controller may
// work on side by side.
u64 read_many(Kd kd, u64 lba, u64 count, u64 buf) {
    if (count <= RUN_MAX) return many(kd, OP_READ, lba, count, buf);
    if (count > READ_MAX) return 0;
    Piece parts[READ_MAX / RUN_MAX];
    u64 n = 0;
    for (u64 at = 0; at < count; at += RUN_MAX, ++n) {
        u64 k = count - at < RUN_MAX ? count - at : RUN_MAX;
        parts[n] = Piece{lba + at, k, buf + at * 512, 0};
    }
    return batches(kd, OP_READ, 0, parts, n);
}

u64 flush(Kd kd) {
    if (sc(kd).ready != 0 && sc(kd).unflushed == 0) return 1;
    return run_io_ns(kd, OP_FLUSH, 1, 0, 1, 0, 0);
}

u64 identify_ctrl(Kd kd, u64 buf) {
    if (buf == 0 || sc(kd).ready == 0) return 0;
    zero(buf, PAGE);
    return admin(kd, OP_IDENTIFY, 0, buf, 1, 0) == 0 ? 1 : 0;
}

u64 read_block_ns(Kd kd, u64 i, u64 lba, u64 buf) {
    if (ns_id(kd, i) == 0) return 0;
    // A namespace of larger logical blocks would overrun the 512-byte buffer.
    if (ns_shift(kd, i) != 9) return 0;
    return run_io_ns(kd, OP_READ, ns_id(kd, i), lba, 1, buf, 512);
}

void ns_report(Kd kd) {
    Record& r = sc(kd);
    serial::puts("nvme: ns count=");
    serial::dec(r.usable);
    serial::puts("  in list=");
    serial::dec(r.listed);
    serial::nl();
    for (u64 i = 0; i < r.usable && i < NS_ROWS; ++i) {
        print_ns_line(i, r.ns[i][0]);
        serial::puts("  blocks=");
        serial::dec(r.ns[i][1]);
        serial::puts("  lbasz=");
        serial::dec(1ull << r.ns[i][2]);
        serial::nl();
    }
}

void ns_verify(Kd kd) {
    Record& r = sc(kd);
    if (r.usable < 2) return;
    u64 buf = buffer(kd, 0);
    for (u64 i = 0; i < r.usable && i < NS_ROWS; ++i) {
        zero(buf, 512);
        u64 ok = read_block_ns(kd, i, 0, buf);
        u64 sum = 0;
        if (ok != 0)
            for (u64 j = 0; j < 512; ++j) sum += arch::dev_read8(buf + j) * (j + 1);
        print_ns_line(i, r.ns[i][0]);
        serial::puts("  lba0=");
        serial::dec(ok);
        serial::puts("  sum=");
        serial::dec(sum);
        serial::nl();
    }
}

u64 ns_count(Kd kd) { return sc(kd).usable; }
u64 ns_id(Kd kd, u64 i) { return i < NS_ROWS ? sc(kd).ns[i][0] : 0; }
u64 ns_blocks(Kd kd, u64 i) { return i < NS_ROWS ? sc(kd).ns[i][1] : 0; }
u64 ns_shift(Kd kd, u64 i) { return i < NS_ROWS ? sc(kd).ns[i][2] : 0; }
u64 buffer(Kd kd, u64 i) {
    if (sc(kd).memory == 0) return 0;
    return page(kd, P_DATA + (i == 1 ? 1 : 0));
}

u64 blocks(Kd kd) { return sc(kd).blocks; }
u64 block_shift(Kd kd) { return sc(kd).shift; }
u64 bdf(Kd kd) { return sc(kd).bdf; }
u64 irqs(Kd kd) { return sc(kd).interrupts; }
u64 waits(Kd kd) { return sc(kd).waits; }
u64 last_status(Kd kd) { return sc(kd).last_status; }
u64 poll_mode(Kd kd) { return sc(kd).polling; }
u64 ready(Kd kd) { return sc(kd).ready; }
u64 base(Kd kd) { return sc(kd).base; }
u64 usable_512(Kd kd) { return sc(kd).ready != 0 && sc(kd).shift == 9 ? 1 : 0; }

}  // namespace nvme
