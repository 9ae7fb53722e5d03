// The NVMe driver against a register-level fake controller: what QEMU's
// model does not show (a queue depth below 64, namespaces of other block
// sizes, completions that come late or never, the queue reset after a lost
// command).
#include "kernel/drv/blk/nvme.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kernel/arch/cpu.hpp"
#include "kernel/arch/x86_64/apic.hpp"
#include "kernel/block/blk.hpp"
#include "kernel/bus/pci.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/ofsj.hpp"
#include "kernel/klog.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/modewords.hpp"
#include "kernel/sched/meter.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/serial.hpp"
#include "tests/host/fake/booted.hpp"
#include "tests/host/fake/kdata.hpp"
#include "tests/host/fake/pci_fake.hpp"
#include "tools/ofs/ofsck.hpp"

namespace {

constexpr u64 MiB = 1024 * 1024;
constexpr u64 BAR0 = 0xFEBF0000;
// map_device hands out the first window; the BAR lies at its 2 MiB offset.
constexpr u64 REGS = apic::WINDOW_BASE + (BAR0 & (apic::WINDOW_SIZE - 1));

template <typename T> T rd(u64 a) {
    T v;
    std::memcpy(&v, reinterpret_cast<void*>(a), sizeof v);
    return v;
}
template <typename T> void wr(u64 a, T v) { std::memcpy(reinterpret_cast<void*>(a), &v, sizeof v); }

struct Namespace {
    u64 lbads = 9;
    std::vector<u8> data;
};

struct Completion {
    u64 cq;  // 0 admin, 1 I/O
    u64 cid, status, sq_head;
    u64 delay;  // pauses until it is posted
};

// An NVMe controller: registers, admin and one I/O queue pair, namespaces
// as byte vectors. Completions go through a list so a test can hold them
// back, delay them or lose them.
struct FakeNvme {
    u64 cap = 0x3FF;  // MQES 1023, DSTRD 0
    u32 cc = 0, csts = 0, aqa = 0;
    u64 asq = 0, acq = 0, iosq = 0, iocq = 0;
    u64 sq_head[2] = {}, cq_tail[2] = {}, phase[2] = {1, 1};
    std::map<u64, Namespace> ns;
    std::deque<Completion> pending;
    u64 hold_admin = 0;  // the next n admin completions are kept back
    std::vector<Completion> held;
    u64 io_delay = 0;
    bool lose_io = false;  // the next I/O completion never comes
    u64 disables = 0, flushes = 0, io_commands = 0;
    u64 mdts = 0;        // identify controller byte 77: largest transfer, 2^mdts pages (0 no limit)
    u64 lists_seen = 0;  // transfers whose PRP2 was a list
    std::vector<u64> opcodes;
    u64 fua_writes = 0, plain_writes = 0;
    u64 most_per_ring = 0;  // I/O commands one doorbell write handed over at most
    // The controller's volatile cache: blocks of plain writes not flushed
    // yet, which a power loss would take back.
    std::set<u64> unflushed;
    std::set<u64> refuse;      // blocks whose writes fail with a media error, nothing moved
    std::vector<u64> written;  // each block a write moved, in order

    u64 sq(u64 q) const { return q == 0 ? asq : iosq; }
    u64 cq(u64 q) const { return q == 0 ? acq : iocq; }

    void post(const Completion& c) {
        u64 e = cq(c.cq) + cq_tail[c.cq] * 16;
        wr<u32>(e + 0, 0);
        wr<u32>(e + 4, 0);
        wr<u32>(e + 8, static_cast<u32>(c.sq_head | c.cq << 16));
        wr<u32>(e + 12, static_cast<u32>(c.cid | phase[c.cq] << 16 | c.status << 17));
        if (++cq_tail[c.cq] == 64) {
            cq_tail[c.cq] = 0;
            phase[c.cq] ^= 1;
        }
    }

    void tick() {
        for (auto it = pending.begin(); it != pending.end();) {
            if (it->delay > 0) {
                --it->delay;
                ++it;
                continue;
            }
            post(*it);
            it = pending.erase(it);
        }
    }

    void identify(u64 nsid, u64 cns, u64 buf, u64* status) {
        std::memset(reinterpret_cast<void*>(buf), 0, 4096);
        if (cns == 2) {
            u64 i = 0;
            for (auto& [id, n] : ns) wr<u32>(buf + 4 * i++, static_cast<u32>(id));
        } else if (cns == 1) {
            std::memcpy(reinterpret_cast<void*>(buf + 4), "FAKESERIAL", 10);
            wr<u8>(buf + 77, static_cast<u8>(mdts));
        } else {
            auto it = ns.find(nsid);
            if (it == ns.end()) {
                *status = 0x0B;
                return;
            }
            wr<u64>(buf, it->second.data.size() >> it->second.lbads);
            wr<u8>(buf + 26, 0);
            wr<u8>(buf + 128 + 2, static_cast<u8>(it->second.lbads));
        }
    }

    void transfer(u64 nsid, u64 op, u64 lba, u64 blocks, u64 prp1, u64 prp2, u64* status) {
        auto it = ns.find(nsid);
        if (it == ns.end()) {
            *status = 0x0B;
            return;
        }
        u64 bs = 1ull << it->second.lbads, bytes = blocks * bs, off = lba * bs;
        if (off + bytes > it->second.data.size()) {
            *status = 0x80;  // LBA out of range
            return;
        }
        if (mdts != 0 && bytes > (4096ull << mdts)) {
            *status = 0x02;  // invalid field: past the largest transfer
            return;
        }
        for (u64 b = lba; op == 0x01 && b < lba + blocks; ++b)
            if (refuse.count(b) != 0) {
                *status = 0x280;  // media error: write fault
                return;
            }
        for (u64 b = lba; op == 0x01 && b < lba + blocks; ++b) written.push_back(b);
        u64 first = std::min(bytes, 4096 - (prp1 & 0xFFF));
        u8* d = it->second.data.data() + off;
        auto move = [&](u64 mem, u8* disk, u64 n) {
            if (op == 0x02) std::memcpy(reinterpret_cast<void*>(mem), disk, n);
            else std::memcpy(disk, reinterpret_cast<void*>(mem), n);
        };
        move(prp1, d, first);
        if (bytes <= first) return;
        // One more page: PRP2 names it. More: PRP2 points at a list of page
        // addresses (the pages after the first), each at a page's start.
        if (bytes - first <= 4096) {
            if ((prp2 & 0xFFF) != 0) *status = 0x13;  // PRP offset invalid
            else move(prp2, d + first, bytes - first);
            return;
        }
        if ((prp2 & 7) != 0) {
            *status = 0x13;
            return;
        }
        ++lists_seen;
        for (u64 at = first, k = 0; at < bytes; at += 4096, ++k) {
            u64 page = rd<u64>(prp2 + 8 * k);
            if ((page & 0xFFF) != 0) {
                *status = 0x13;
                return;
            }
            move(page, d + at, std::min<u64>(4096, bytes - at));
        }
    }

    void run(u64 q, u64 tail) {
        if (q == 1) most_per_ring = std::max(most_per_ring, (tail + 64 - sq_head[q]) % 64);
        while (sq_head[q] != tail) {
            u64 e = sq(q) + sq_head[q] * 64;
            sq_head[q] = (sq_head[q] + 1) % 64;
            u32 w0 = rd<u32>(e);
            u64 op = w0 & 0xFF, cid = w0 >> 16, nsid = rd<u32>(e + 4);
            u64 prp1 = rd<u64>(e + 24), prp2 = rd<u64>(e + 32);
            u64 w10 = rd<u32>(e + 40), w11 = rd<u32>(e + 44), w12 = rd<u32>(e + 48);
            u64 status = 0;
            opcodes.push_back(q << 8 | op);
            if (q == 0) {
                if (op == 0x06) identify(nsid, w10 & 0xFF, prp1, &status);
                if (op == 0x05) iocq = prp1;
                if (op == 0x01) iosq = prp1;
            } else {
                ++io_commands;
                if (op == 0x00) {
                    ++flushes;
                    unflushed.clear();
                }
                if (op == 0x01) {
                    bool fua = (w12 >> 30 & 1) != 0;
                    ++(fua ? fua_writes : plain_writes);
                    for (u64 b = 0; b <= (w12 & 0xFFFF); ++b) {
                        if (fua) unflushed.erase(w10 + b);
                        else unflushed.insert(w10 + b);
                    }
                }
                if (op != 0x00) transfer(nsid, op, w10 | w11 << 32, (w12 & 0xFFFF) + 1, prp1, prp2, &status);
            }
            Completion c{q, cid, status, sq_head[q], q == 1 ? io_delay : 0};
            if (q == 0 && hold_admin > 0) {
                --hold_admin;
                held.push_back(c);
                continue;
            }
            if (q == 1 && lose_io) {
                lose_io = false;
                continue;
            }
            pending.push_back(c);
            tick();
        }
    }

    bool write(u64 off, u64 v) {
        if (off == 0x14) {
            cc = static_cast<u32>(v);
            if ((cc & 1) == 0) {
                ++disables;
                csts = 0;
                pending.clear();
                for (u64 q = 0; q < 2; ++q) sq_head[q] = cq_tail[q] = 0, phase[q] = 1;
            } else {
                csts = 1;
            }
        } else if (off == 0x24) {
            aqa = static_cast<u32>(v);
        } else if (off == 0x28) {
            asq = (asq & ~0xFFFFFFFFull) | v;
        } else if (off == 0x2C) {
            asq = (asq & 0xFFFFFFFF) | v << 32;
        } else if (off == 0x30) {
            acq = (acq & ~0xFFFFFFFFull) | v;
        } else if (off == 0x34) {
            acq = (acq & 0xFFFFFFFF) | v << 32;
        } else if (off == 0x1000) {
            run(0, v);
        } else if (off == 0x1008) {
            run(1, v);
        }
        return true;
    }

    bool read(u64 off, u64* out) {
        if (off == 0x00) *out = cap & 0xFFFFFFFF;
        else if (off == 0x04) *out = cap >> 32;
        else if (off == 0x14) *out = cc;
        else if (off == 0x1C) *out = csts;
        else *out = 0;
        return true;
    }
};

struct Nvme : ::testing::Test {
    fake::Arena arena{16 * MiB};
    fake::Kdata k;
    Kd kd = k.kd();
    FakeNvme dev;
    u64 buf = 0;

    void SetUp() override {
        ASSERT_NE(arena.base(), 0u);
        fake::boot_machine(arena, kd);
        fake::pci_add(fake::pci_bdf(0, 4, 0), 0x1B36, 0x0010, 0x01, 0x08, 0x02)
            .mem_bar(0, BAR0, 0x4000, true)
            .caps(0x40)
            .cap(0x40, 0x11, 0)
            .set32(0x44, 0x2000);
        pci::scan(kd);
        fake::route_mmio(REGS, 0x4000, dev);
        fake::m().on_pause = [this] { dev.tick(); };
        buf = mem::frame_alloc(kd);
    }
    void TearDown() override { fake::m() = fake::Machine{}; }

    void disk(u64 nsid, u64 blocks, u64 lbads = 9) {
        Namespace n;
        n.lbads = lbads;
        n.data.resize(blocks << lbads);
        for (u64 i = 0; i < n.data.size(); ++i) n.data[i] = static_cast<u8>(i / 512 * 3 + i % 512 + nsid);
        dev.ns[nsid] = n;
    }
    // A fresh ofs volume of `blocks` blocks (256-byte inodes) on the first
    // namespace, through the block cache, with the log up.
    void ofs_volume(u64 blocks) {
        disk(1, blocks);
        ASSERT_EQ(nvme::init(kd, 0, 0), 1u);
        klog::init(kd);
        blk::cache_allow(kd);
        blk::use_nvme(kd, blocks);
        ASSERT_TRUE(fs::format_as(kd, 3, 256));
    }
    bool holds(u64 nsid, u64 lba) {
        return std::memcmp(reinterpret_cast<void*>(buf), dev.ns[nsid].data.data() + lba * 512, 512) == 0;
    }
    std::string& sent() { return fake::m().com1.sent; }
    // A journaled ofs on namespace 1, through the block cache.
    void journaled_ofs(u64 blocks, u64 inodes) {
        disk(1, blocks);
        ASSERT_EQ(nvme::init(kd, 0, 0), 1u);
        klog::init(kd);
        blk::cache_allow(kd);
        blk::use_nvme(kd, blocks);
        kstate::mode_add(kd, mode::jrnlfmt);
        ASSERT_TRUE(fs::format_as(kd, 3, inodes));
        ASSERT_TRUE(ofsj::enabled(kd));
    }
};

}  // namespace

TEST_F(Nvme, BringsUpReadsWritesAndFlushes) {
    disk(1, 64);
    ASSERT_EQ(nvme::init(kd, 0, 0), 1u);
    EXPECT_EQ(nvme::blocks(kd), 64u);
    EXPECT_EQ(nvme::block_shift(kd), 9u);
    EXPECT_EQ(blk::blocks_on(kd, blk::DEV_NVME), 64u);  // the namespace, not the window
    EXPECT_EQ(blk::present_on(kd, blk::DEV_NVME), 1u);
    ASSERT_EQ(blk::read_on(kd, blk::DEV_NVME, 7, buf), 1u);
    EXPECT_TRUE(holds(1, 7));
    std::memset(reinterpret_cast<void*>(buf), 0x6B, 512);
    u64 flushes = dev.flushes;
    ASSERT_EQ(blk::write_on(kd, blk::DEV_NVME, 9, buf), 1u);
    EXPECT_TRUE(holds(1, 9));
    EXPECT_EQ(dev.flushes, flushes + 1);  // every block write is followed by a flush
    EXPECT_EQ(blk::read_on(kd, blk::DEV_NVME, 64, buf), 0u);  // past the namespace
    blk::use_nvme(kd, 10);
    // Nothing was written since that flush: there is nothing to send.
    EXPECT_EQ(blk::flush(kd), 1u);
    EXPECT_EQ(dev.flushes, flushes + 1);
}

// The block cache's write-back: the runs of a batch are all in the queue
// before the first is waited for, each command with FUA, so the Flush that
// follows has nothing to do and is not sent; a Flush goes out after the
// bring-up (whatever was written before it) and after a write without FUA.
// A run that fails fails alone; a batch whose completion never comes fails
// whole and resets the queues.
TEST_F(Nvme, WriteBackRunsGoTogetherWithFuaAndLeaveNothingToFlush) {
    disk(1, 1024);
    ASSERT_EQ(nvme::init(kd, 0, 0), 1u);
    EXPECT_EQ(nvme::flush(kd), 1u);
    EXPECT_EQ(dev.flushes, 1u) << "the first flush after the bring-up goes out";
    u64 run = mem::frame_run(kd, 40);
    for (u64 i = 0; i < 40 * 4096; ++i) reinterpret_cast<u8*>(run)[i] = static_cast<u8>(i * 7 / 512 + i);
    nvme::Piece runs[] = {{10, 200, run + 0x200, 0}, {500, 1, run + 0x3E00, 0}, {700, 10, run + 0x1E00, 0}};
    u64 cmds = dev.io_commands, lists = dev.lists_seen;
    dev.most_per_ring = 0;
    ASSERT_EQ(nvme::write_runs(kd, runs, 3), 1u);
    for (const nvme::Piece& p : runs) {
        EXPECT_EQ(p.ok, 1u);
        EXPECT_EQ(std::memcmp(dev.ns[1].data.data() + p.lba * 512, reinterpret_cast<void*>(p.buf), p.count * 512), 0);
    }
    EXPECT_EQ(dev.io_commands - cmds, 3u);
    EXPECT_EQ(dev.lists_seen - lists, 2u);
    EXPECT_EQ(dev.most_per_ring, 3u);
    EXPECT_EQ(dev.fua_writes, 3u);
    EXPECT_EQ(dev.plain_writes, 0u);
    ASSERT_EQ(nvme::write_run(kd, 40, 20, run), 1u);
    EXPECT_EQ(dev.fua_writes, 4u);
    EXPECT_EQ(nvme::flush(kd), 1u);
    EXPECT_EQ(dev.flushes, 1u) << "every write since the last flush had FUA";
    ASSERT_EQ(nvme::write_block(kd, 3, run), 1u);
    EXPECT_EQ(dev.plain_writes, 1u);
    EXPECT_EQ(dev.flushes, 2u);

    // More runs than one batch takes, one of them past the namespace.
    std::vector<nvme::Piece> many;
    for (u64 i = 0; i < nvme::BATCH + 5; ++i) many.push_back({100 + 3 * i, 1, run + i * 512, 0});
    many[7].lba = 1024;
    cmds = dev.io_commands;
    dev.most_per_ring = 0;
    EXPECT_EQ(nvme::write_runs(kd, many.data(), many.size()), 0u);
    for (u64 i = 0; i < many.size(); ++i) EXPECT_EQ(many[i].ok, i == 7 ? 0u : 1u) << i;
    EXPECT_EQ(dev.io_commands - cmds, many.size());
    EXPECT_EQ(dev.most_per_ring, nvme::BATCH);

    // A completion that never comes: the batch fails whole, the queues are reset.
    u64 disables = dev.disables;
    dev.lose_io = true;
    nvme::Piece lost[] = {{20, 4, run, 0}, {30, 4, run + 0x800, 0}};
    EXPECT_EQ(nvme::write_runs(kd, lost, 2), 0u);
    EXPECT_EQ(lost[0].ok, 0u);
    EXPECT_EQ(lost[1].ok, 0u);
    EXPECT_EQ(dev.disables, disables + 1);
    ASSERT_EQ(nvme::ready(kd), 1u);
    EXPECT_EQ(nvme::flush(kd), 1u);
    EXPECT_EQ(dev.flushes, 3u) << "after a reset nothing is known to be on the medium";
}

TEST_F(Nvme, TransfersAcrossAPageUseTheSecondPrp) {
    EXPECT_EQ(nvme::prp2_of(0x10F00, 512), 0x11000u);
    EXPECT_EQ(nvme::prp2_of(0x10E00, 512), 0u);
    EXPECT_EQ(nvme::pages_of(0x10E00, 512), 1u);
    EXPECT_EQ(nvme::pages_of(0x10F00, 512), 2u);
    EXPECT_EQ(nvme::pages_of(0x10000, 65536), 16u);
    EXPECT_EQ(nvme::pages_of(0x10200, 65536), 17u);
    EXPECT_EQ(nvme::pages_of(0x10000, 0), 0u);
    disk(1, 64);
    ASSERT_EQ(nvme::init(kd, 0, 0), 1u);
    u64 run = mem::frame_run(kd, 3);
    u64 before = dev.io_commands;
    ASSERT_EQ(nvme::read_many(kd, 0, 16, run), 1u);
    EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(run), dev.ns[1].data.data(), 8192), 0);
    ASSERT_EQ(nvme::read_many(kd, 3, 9, run + 0x800), 1u);
    EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(run + 0x800), dev.ns[1].data.data() + 3 * 512, 9 * 512), 0);
    EXPECT_EQ(dev.io_commands, before + 2);
    EXPECT_EQ(dev.lists_seen, 0u) << "two pages need no list";
}

// Runs past two pages name their pages in a PRP list, at any offset in the
// first page, reads and writes alike; a controller with a smaller largest
// transfer gets the run in pieces it takes.
TEST_F(Nvme, LongRunsUseAPrpListAndTheControllersLargestTransfer) {
    disk(1, 1024);
    ASSERT_EQ(nvme::init(kd, 0, 0), 1u);
    u64 run = mem::frame_run(kd, 40);
    struct Case {
        u64 offset, lba, count, commands, lists;
    };
    for (const Case& c : {Case{0, 0, 128, 1, 1}, Case{0x800, 5, 17, 1, 1}, Case{0x200, 300, 256, 1, 1},
                          Case{0xE00, 40, 10, 1, 1}, Case{0xE00, 40, 9, 1, 0}, Case{0xC00, 40, 8, 1, 0}}) {
        SCOPED_TRACE(c.offset * 1000 + c.count);
        std::memset(reinterpret_cast<void*>(run), 0xEE, 40 * 4096);
        u64 cmds = dev.io_commands, lists = dev.lists_seen;
        ASSERT_EQ(nvme::read_many(kd, c.lba, c.count, run + c.offset), 1u);
        EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(run + c.offset), dev.ns[1].data.data() + c.lba * 512,
                              c.count * 512),
                  0);
        EXPECT_EQ(dev.io_commands - cmds, c.commands);
        EXPECT_EQ(dev.lists_seen - lists, c.lists);
    }
    // A write run from the middle of a page lands block for block.
    for (u64 i = 0; i < 200 * 512; ++i) reinterpret_cast<u8*>(run + 0x600)[i] = static_cast<u8>(i * 13 / 512 + i);
    ASSERT_EQ(nvme::write_run(kd, 600, 200, run + 0x600), 1u);
    EXPECT_EQ(std::memcmp(dev.ns[1].data.data() + 600 * 512, reinterpret_cast<void*>(run + 0x600), 200 * 512), 0);
    // A read-ahead fill, the longest read: its commands go together.
    u64 big = mem::frame_run(kd, 130);
    u64 cmds = dev.io_commands;
    dev.most_per_ring = 0;
    ASSERT_EQ(nvme::read_many(kd, 0, nvme::READ_MAX, big + 0x200), 1u);
    EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(big + 0x200), dev.ns[1].data.data(), nvme::READ_MAX * 512), 0);
    EXPECT_EQ(dev.io_commands - cmds, nvme::READ_MAX / nvme::RUN_MAX);
    EXPECT_EQ(dev.most_per_ring, nvme::READ_MAX / nvme::RUN_MAX);
    cmds = dev.io_commands;
    EXPECT_EQ(nvme::read_many(kd, 0, nvme::READ_MAX + 1, run), 0u);
    EXPECT_EQ(nvme::write_run(kd, 0, nvme::RUN_MAX + 1, run), 0u);
    EXPECT_EQ(nvme::read_many(kd, 0, 0, run), 0u);
    EXPECT_EQ(nvme::write_run(kd, 0, 0, run), 0u);
    EXPECT_EQ(dev.io_commands, cmds) << "refused before the controller is asked";

    // Largest transfer 2^1 pages: 8 KiB, 16 blocks a command.
    dev.mdts = 1;
    ASSERT_EQ(nvme::init(kd, 0, 0), 1u);
    cmds = dev.io_commands;
    std::memset(reinterpret_cast<void*>(run), 0, 40 * 4096);
    ASSERT_EQ(nvme::read_many(kd, 100, 40, run + 0x400), 1u);
    EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(run + 0x400), dev.ns[1].data.data() + 100 * 512, 40 * 512), 0);
    EXPECT_EQ(dev.io_commands - cmds, 3u);
    ASSERT_EQ(nvme::write_run(kd, 700, 33, run + 0x400), 1u);
    EXPECT_EQ(std::memcmp(dev.ns[1].data.data() + 700 * 512, reinterpret_cast<void*>(run + 0x400), 33 * 512), 0);
    EXPECT_EQ(dev.io_commands - cmds, 6u);
}

TEST_F(Nvme, ShallowQueuesAreRefusedBeforeTheControllerIsTouched) {
    disk(1, 64);
    dev.cap = 62;  // 63 entries
    EXPECT_EQ(nvme::init(kd, 0, 0), 0u);
    EXPECT_EQ(dev.disables, 0u);
    EXPECT_EQ(nvme::ready(kd), 0u);
    EXPECT_EQ(nvme::read_block(kd, 0, buf), 0u);
}

TEST_F(Nvme, NamespaceListWithAnUnusableEntry) {
    disk(1, 64);
    disk(2, 32, 20);  // a block size the driver does not take
    disk(3, 16);
    ASSERT_EQ(nvme::init(kd, 0, 0), 1u);
    EXPECT_EQ(nvme::ns_count(kd), 2u);
    nvme::ns_report(kd);
    EXPECT_NE(sent().find("nvme: ns count=2  in list=3\n"), std::string::npos) << sent();
    EXPECT_NE(sent().find("nvme: ns0 nsid=1  blocks=64  lbasz=512\n"), std::string::npos);
    EXPECT_EQ(nvme::ns_blocks(kd, 1), 0u);
    EXPECT_EQ(nvme::ns_blocks(kd, 2), 16u);
    ASSERT_EQ(nvme::read_block_ns(kd, 2, 5, buf), 1u);
    EXPECT_TRUE(holds(3, 5));
}

TEST_F(Nvme, LargerLogicalBlocksAreRefusedNotOverrun) {
    disk(1, 8, 12);
    ASSERT_EQ(nvme::init(kd, 0, 0), 1u);
    EXPECT_EQ(nvme::block_shift(kd), 12u);
    u64 before = dev.io_commands;
    EXPECT_EQ(nvme::read_block(kd, 0, buf), 0u);
    EXPECT_EQ(nvme::write_block(kd, 0, buf), 0u);
    EXPECT_EQ(dev.io_commands, before);
    EXPECT_EQ(blk::blocks_on(kd, blk::DEV_NVME), 0u);
}

TEST_F(Nvme, AFailedCommandReportsItsStatus) {
    disk(1, 8);
    ASSERT_EQ(nvme::init(kd, 0, 0), 1u);
    dev.ns[1].data.resize(4 * 512);  // the medium shrank: block 6 is out of range now
    EXPECT_EQ(nvme::read_block(kd, 6, buf), 0u);
    EXPECT_EQ(nvme::last_status(kd), 0x80u);
    EXPECT_EQ(nvme::read_block(kd, 1, buf), 1u);  // still ready
}

TEST_F(Nvme, ALateAdminCompletionIsNotTakenForTheNextCommand) {
    disk(1, 8);
    ASSERT_EQ(nvme::init(kd, 0, 0), 1u);
    dev.hold_admin = 1;
    u64 page = mem::frame_alloc(kd);
    EXPECT_EQ(nvme::admin(kd, 0x06, 99, page, 0, 0), nvme::ADMIN_TIMEOUT);  // namespace 99: status 0x0B, held
    // The stale answer (status 0x0B) arrives first, then the real one (status 0).
    for (auto& c : dev.held) dev.pending.push_back(c);
    dev.held.clear();
    EXPECT_EQ(nvme::admin(kd, 0x06, 1, page, 0, 0), 0u);
    EXPECT_EQ(nvme::last_status(kd), 0u);
    EXPECT_EQ(rd<u64>(page), 8u);
}

TEST_F(Nvme, ALostIoCommandResetsTheQueues) {
    disk(1, 8);
    ASSERT_EQ(nvme::init(kd, 0, 0), 1u);
    u64 disables = dev.disables;
    dev.lose_io = true;
    EXPECT_EQ(nvme::read_block(kd, 2, buf), 0u);
    EXPECT_EQ(nvme::sc(kd).timeouts, 1u);
    EXPECT_EQ(dev.disables, disables + 1);  // the controller was taken down and set up afresh
    EXPECT_EQ(nvme::ready(kd), 1u);
    ASSERT_EQ(nvme::read_block(kd, 3, buf), 1u);
    EXPECT_TRUE(holds(1, 3));
}

TEST_F(Nvme, ADelayedCompletionIsAwaitedForItsOwnCommand) {
    disk(1, 8);
    ASSERT_EQ(nvme::init(kd, 0, 0), 1u);
    dev.io_delay = 1000;
    ASSERT_EQ(nvme::read_block(kd, 4, buf), 1u);
    EXPECT_TRUE(holds(1, 4));
}

TEST_F(Nvme, APolledWaitLastsThreeSecondsOfTheTscBeyondItsPolls) {
    disk(1, 8);
    ASSERT_EQ(nvme::init(kd, 0, 0), 1u);
    // 1 MHz, and every TSC read moves it 1 ms: the polls run out long
    // before 3 s have passed.
    kstate::set(kd, layout::APIC_STATE + 7 * 8, 1000000);
    dev.io_delay = nvme::POLLS + 1000;
    ASSERT_EQ(nvme::read_block(kd, 4, buf), 1u);
    EXPECT_TRUE(holds(1, 4));
    EXPECT_EQ(nvme::sc(kd).timeouts, 0u);
    dev.lose_io = true;
    EXPECT_EQ(nvme::read_block(kd, 5, buf), 0u);
    EXPECT_EQ(nvme::sc(kd).timeouts, 1u);
}

TEST_F(Nvme, IdentifyControllerAndWrapOfTheAdminQueue) {
    disk(1, 8);
    u64 page = mem::frame_alloc(kd);
    EXPECT_EQ(nvme::identify_ctrl(kd, page), 0u);  // not up yet
    ASSERT_EQ(nvme::init(kd, 0, 0), 1u);
    EXPECT_EQ(nvme::identify_ctrl(kd, 0), 0u);
    for (int i = 0; i < 70; ++i) ASSERT_EQ(nvme::identify_ctrl(kd, page), 1u) << i;  // past the 64-entry wrap
    EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(page + 4), "FAKESERIAL", 10), 0);
}

TEST_F(Nvme, MsixWithoutTheCapabilityFails) {
    disk(1, 8);
    fake::pci_reset();
    fake::pci_add(fake::pci_bdf(0, 4, 0), 0x1B36, 0x0010, 0x01, 0x08, 0x02).mem_bar(0, BAR0, 0x4000, true);
    pci::scan(kd);
    EXPECT_EQ(nvme::init(kd, 1, 1), 0u);
    EXPECT_EQ(nvme::init(kd, 0, 1), 1u);
}

TEST_F(Nvme, InterruptDrivenWaitAndAnInterruptThatNeverComes) {
    disk(1, 8);
    ASSERT_EQ(nvme::init(kd, 1, 1), 1u);
    bool deliver = true;
    // A halt lasts one tick; the controller's message arrives while halted.
    fake::m().on_pause = [&] {
        u64 before = dev.pending.size();
        dev.tick();
        kstate::add(kd, layout::TICKS, 1);
        if (deliver && dev.pending.size() < before) nvme::irq(kd);
    };
    fake::m().irq = true;
    dev.io_delay = 3;
    ASSERT_EQ(nvme::read_block(kd, 5, buf), 1u);
    EXPECT_TRUE(holds(1, 5));
    EXPECT_GE(nvme::irqs(kd), 1u);
    EXPECT_GE(nvme::waits(kd), 1u);
    EXPECT_EQ(nvme::sc(kd).timeouts, 0u);
    deliver = false;
    u64 halts = fake::m().halts;
    EXPECT_EQ(nvme::read_block(kd, 6, buf), 0u);
    EXPECT_GE(fake::m().halts - halts, nvme::IO_TICKS);
    EXPECT_EQ(nvme::sc(kd).timeouts, 1u);
    fake::m().irq = false;
}

TEST_F(Nvme, ACommandLostAgainAfterTheResetGivesTheControllerUp) {
    disk(1, 8);
    ASSERT_EQ(nvme::init(kd, 0, 0), 1u);
    dev.lose_io = true;
    EXPECT_EQ(nvme::read_block(kd, 2, buf), 0u);
    EXPECT_EQ(nvme::ready(kd), 1u);  // fresh queues
    dev.lose_io = true;
    u64 disables = dev.disables;
    EXPECT_EQ(nvme::read_block(kd, 2, buf), 0u);
    EXPECT_EQ(nvme::ready(kd), 0u);  // no second reset: given up
    EXPECT_EQ(dev.disables, disables);
    u64 issued = dev.io_commands;
    EXPECT_EQ(nvme::read_block(kd, 3, buf), 0u);
    EXPECT_EQ(dev.io_commands, issued);
    ASSERT_EQ(nvme::init(kd, 0, 0), 1u);
    ASSERT_EQ(nvme::read_block(kd, 3, buf), 1u);
    EXPECT_TRUE(holds(1, 3));
}

// The completion's interrupt comes right after the driver looked and found
// nothing: taken at once while interrupts are on, held until they come on
// while they are off. The wait must end with it, not a tick later.
TEST_F(Nvme, ACompletionRightAfterTheLookEndsTheHaltAtOnce) {
    disk(1, 8);
    ASSERT_EQ(nvme::init(kd, 1, 1), 1u);
    fake::m().irq = true;
    // A halt lasts a tick and brings nothing else.
    fake::m().on_pause = [&] { kstate::add(kd, layout::TICKS, 1); };
    dev.io_delay = 1000000;
    std::function<void()> arm = [&] {
        fake::m().after_load = [&] {
            if (dev.pending.empty()) return arm();  // not submitted yet
            for (Completion& c : dev.pending) c.delay = 0;
            dev.tick();
            auto interrupt = [&] { nvme::irq(kd); };
            if (fake::m().irq) interrupt();
            else fake::m().on_irq_on = interrupt;
        };
    };
    arm();
    u64 t0 = kstate::get(kd, layout::TICKS);
    ASSERT_EQ(nvme::read_block(kd, 5, buf), 1u);
    EXPECT_TRUE(holds(1, 5));
    EXPECT_EQ(kstate::get(kd, layout::TICKS), t0) << "the wait ran into the next tick";
    fake::m().after_load = nullptr;
    fake::m().irq = false;
}

// Each create or unlink on a journaled volume is on the medium when it
// returns, and gets there without a Flush: every write goes with FUA, each
// write-back's commands in one batch.
TEST_F(Nvme, AJournaledCreateOrUnlinkIsOnTheMediumWhenItReturnsWithoutAFlush) {
    journaled_ofs(4096, 256);
    if (HasFatalFailure()) return;
    ASSERT_NE(fs::create_path(kd, "/d", fs::T_DIR), 0u);
    EXPECT_TRUE(dev.unflushed.empty());
    for (int i = 0; i < 40; ++i) {
        std::string p = "/d/f" + std::to_string(i);
        SCOPED_TRACE(p);
        u64 flushes = dev.flushes, plain = dev.plain_writes, fua = dev.fua_writes;
        u64 commits = ofsj::counter(kd, ofsj::g::commits);
        ASSERT_NE(fs::create_path(kd, p.c_str(), fs::T_FILE), 0u);
        EXPECT_TRUE(dev.unflushed.empty()) << "the create's blocks wait in the volatile cache";
        if (i % 2 == 0 && i >= 2) {
            ASSERT_TRUE(fs::unlink_path(kd, ("/d/f" + std::to_string(i - 2)).c_str()));
            EXPECT_TRUE(dev.unflushed.empty()) << "the unlink's blocks wait in the volatile cache";
        }
        u64 txs = ofsj::counter(kd, ofsj::g::commits) - commits;
        ASSERT_EQ(txs, i % 2 == 0 && i >= 2 ? 2u : 1u);
        EXPECT_EQ(dev.flushes, flushes);
        EXPECT_EQ(dev.plain_writes, plain);
        // The journal, its commit block, the copies home, the erase.
        EXPECT_GE(dev.fua_writes - fua, 4 * txs);
        EXPECT_LE(dev.most_per_ring, nvme::BATCH);
    }
}

// Without the journal a write-back's older blocks (bitmap, inode table,
// directories) reach the namespace in block order, as on IDE, though NVMe
// takes a batch's commands together: for each block a delete and a few new
// files write, a run in which that write is refused. Whatever the namespace
// then holds, no block is named twice or named without its bitmap bit, and
// no entry names a free inode.
TEST_F(Nvme, WithoutTheJournalARefusedWriteStopsTheOlderBlocksAfterIt) {
    constexpr u64 BLOCKS = 4096;
    ofs_volume(BLOCKS);
    ASSERT_FALSE(ofsj::enabled(kd));
    std::string old(30 * 512, 'o'), fresh(40 * 512, 'n');
    auto put = [&](const char* p, const std::string& body) {
        u64 ino = fs::create_path(kd, p, fs::T_FILE);
        return ino != 0 && fs::write_at(kd, ino, 0, reinterpret_cast<u64>(body.data()), body.size()) == body.size();
    };
    // Files in the first inode-table blocks: the ones the workload changes
    // lie apart from the bitmap's, in runs of their own.
    for (const char* p : {"/k1", "/k2", "/k3", "/k4", "/k5", "/k6"}) ASSERT_NE(fs::create_path(kd, p, fs::T_FILE), 0u);
    ASSERT_TRUE(put("/old", old));
    const std::vector<u8> base = dev.ns[1].data;
    // The namespace as base holds it, mounted on a fresh cache.
    auto again = [&] {
        dev.ns[1].data = base;
        blk::forget_on(kd, blk::DEV_NVME);
        return fs::mount(kd);
    };
    auto workload = [&] {
        fs::unlink_path(kd, "/old");
        put("/new", fresh);
        fs::create_path(kd, "/d", fs::T_DIR);
        put("/d/f", "small");
    };
    ASSERT_TRUE(again());
    dev.written.clear();
    workload();
    ASSERT_FALSE(ofsj::stuck(kd));
    ASSERT_TRUE(ofsck::Image(dev.ns[1].data).check().clean());
    std::vector<u64> lbas = dev.written;
    std::sort(lbas.begin(), lbas.end());
    lbas.erase(std::unique(lbas.begin(), lbas.end()), lbas.end());
    ASSERT_GT(lbas.size(), 10u);
    u64 failed = 0;
    for (u64 lba : lbas) {
        ASSERT_TRUE(again());
        dev.refuse = {lba};
        workload();
        dev.refuse.clear();
        EXPECT_TRUE(ofsj::stuck(kd)) << "block " << lba;
        ofsck::Result r = ofsck::Image(dev.ns[1].data).check();
        std::string bad;
        for (const std::string& p : r.problems)
            if (p.find("used by inodes") != std::string::npos || p.find("not marked") != std::string::npos ||
                p.find("names free inode") != std::string::npos)
                bad += "\n  " + p;
        if (bad.empty()) continue;
        if (++failed <= 4) ADD_FAILURE() << "refused write of block " << lba << ":" << bad;
    }
    EXPECT_EQ(failed, 0u);
}

// The last unlink of a file whose pointer blocks each name a full pointer
// block of their own (512 bytes every 32 KiB, far into the file), on a cold
// cache: the blocks a pointer block names are read together, but the
// reaper's steps read only a few of them in one hold of the state lock,
// where NVMe would take all 64 at once.
TEST_F(Nvme, AnUnlinksCutReadsAFewPointerBlocksPerHold) {
    constexpr u64 BLOCKS = 16384, START = 2 * MiB, STRIDE = 32 * 1024, WRITES = 130;
    ofs_volume(BLOCKS);
    u64 ino = fs::create_path(kd, "/s", fs::T_FILE);
    ASSERT_NE(ino, 0u);
    std::string w(512, 'w');
    for (u64 i = 0; i < WRITES; ++i)
        ASSERT_EQ(fs::write_at(kd, ino, START + i * STRIDE, reinterpret_cast<u64>(w.data()), w.size()), w.size());
    u64 free0 = fs::free_blocks(kd);
    // Everything on the namespace, nothing in memory: a mount of it anew.
    ASSERT_EQ(blk::write_back(kd, blk::device(kd)), 1u);
    blk::forget_on(kd, blk::device(kd));
    ASSERT_TRUE(fs::mount(kd));
    // The caller is a process that may sleep.
    cpu::set(kd, cpu::here(kd), cpu::IDLE, 1);
    sched::tset(kd, 1, sched::f::kind, sched::KIND_IDLE);
    sched::tset(kd, 5, sched::f::kind, sched::KIND_PROCESS);
    cpu::set(kd, cpu::here(kd), cpu::CURRENT, 5);
    meter::state_reset();
    meter::start(kd);
    u64 reads0 = blk::device_reads(kd), left = 0;
    ASSERT_TRUE(fs::unlink_path(kd, "/s", &left));
    ASSERT_EQ(left, ino);
    fs::closed(kd, left);
    u64 most = meter::cpu_record(0).most_reads;
    meter::state_reset();
    cpu::set(kd, cpu::here(kd), cpu::IDLE, 0);
    EXPECT_GT(blk::device_reads(kd) - reads0, 4 * fs::STEP_BLOCKS);
    EXPECT_LE(most, 2 * fs::STEP_BLOCKS);
    EXPECT_EQ(fs::inode_type(kd, ino), fs::T_FREE);
    EXPECT_GT(fs::free_blocks(kd), free0 + WRITES);
    ASSERT_EQ(blk::write_back(kd, blk::device(kd)), 1u);
    ofsck::Result r = ofsck::Image(dev.ns[1].data).check();
    EXPECT_TRUE(r.clean()) << r.text();
}
