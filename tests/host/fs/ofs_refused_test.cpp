// A volume on a disk the block cache keeps, with a cache so small that a
// large write evicts dirty blocks in the middle of its call, and a drive
// that refuses one sector: for every sector the workload (two deletes, then
// two new files) writes, a run in which that very write is refused.
// Whatever the drive then holds, and after it was mounted again and new
// files took the blocks its bitmap calls free, no file shows what another
// file held in its blocks, no block is named twice or named without its
// bitmap bit, a write reported as done reads back whole and a delete
// reported as done stays done. Without the journal the volume is left
// refusing changes, and the next mount gives back the blocks it left marked
// with nothing naming them; with it, the volume is clean once mounted
// again.
#include <cstdlib>
#include <functional>
#include <map>

#include "kernel/block/bcache.hpp"
#include "tests/host/fake/ata_fake.hpp"
#include "tests/host/fs/ofs_world.hpp"

namespace {

using ofs_world::Disk;
using ofs_world::pattern;

constexpr u64 BLOCKS = 3000;

struct Outcome {
    std::vector<u64> lbas;             // sectors written after the setup, in order
    std::map<std::string, bool> done;  // each write of the workload: reported as done
    std::vector<std::string> gone;     // deletes reported as done
    bool stuck = false;
};

struct Mode {
    const char* name;
    bool journal;
};

class Refused : public Disk {
   protected:
    std::vector<void*> frames;
    std::map<std::string, std::string> want;
    bool journal = false;

    void TearDown() override {
        for (void* f : frames) std::free(f);
    }

    // A fresh machine: a version 3 volume on the fake ATA master, and a
    // block cache of 16 entries.
    void start() {
        fake::reset();
        std::memset(k.mem, 0, layout::KDATA_SIZE);
        fake::m().kdata = kd;
        serial::state_reset();
        klog::init(kd);
        fresh(3, BLOCKS, journal);
        fake::ata_disk(0, BLOCKS);
        fake::ata().drive[0].disk = img;
        blk::use_ata(kd, BLOCKS);
        bcache::reset(kd);
        if (frames.empty()) {
            for (int i = 0; i < 2; ++i) frames.push_back(std::aligned_alloc(4096, 4096));
            frames.push_back(std::aligned_alloc(4096, 8192));
        }
        bcache::give(kd, reinterpret_cast<u64>(frames[0]));
        bcache::give(kd, reinterpret_cast<u64>(frames[1]));
        bcache::give_bounce(kd, reinterpret_cast<u64>(frames[2]));
        ASSERT_EQ(fs::journal_on(kd), journal);
    }

    bool write(const char* p, u64 n, u64 seed) {
        want[p] = pattern(n, seed);
        u64 ino = mk(p);
        // Done as a caller learns it: every byte taken, no device write
        // failed and the volume still taking changes once the call's writes
        // went out.
        u64 errs = ofsj::counter(kd, ofsj::g::io_errors);
        return ino != 0 && put(ino, 0, want[p]) == n && ofsj::counter(kd, ofsj::g::io_errors) == errs &&
               !ofsj::stuck(kd);
    }

    bool remove(const char* p) {
        u64 errs = ofsj::counter(kd, ofsj::g::io_errors);
        return fs::unlink_path(kd, p) && ofsj::counter(kd, ofsj::g::io_errors) == errs && !ofsj::stuck(kd);
    }

    // Two files written; then, with the drive watched, both deleted and two
    // new ones written that take their blocks. With refuse != 0 the
    // refuse-th sector written after the setup is refused, and that sector
    // keeps refusing writes.
    Outcome run(u64 refuse, const std::vector<u64>& lbas) {
        Outcome o;
        want.clear();
        start();
        EXPECT_TRUE(write("/old1", 40 * 512, 11));
        EXPECT_TRUE(write("/old2", 90 * 512, 12));
        fake::AtaDrive& d = fake::ata().drive[0];
        if (refuse == 1) d.refuse = {lbas[0]};
        fake::ata().on_write = [&](int, u64 lba, const u8*) {
            o.lbas.push_back(lba);
            if (refuse > 1 && o.lbas.size() == refuse - 1) d.refuse = {lbas[refuse - 1]};
        };
        for (const char* p : {"/old1", "/old2"})
            if (remove(p)) o.gone.push_back(p);
        o.done["/new1"] = write("/new1", 70 * 512, 21);
        o.done["/new2"] = write("/new2", 50 * 512, 22);
        fake::ata().on_write = nullptr;
        d.refuse.clear();
        o.stuck = ofsj::stuck(kd);
        return o;
    }

    // What is wrong with the volume in disk, read by the independent
    // checker; each problem starts with when. Leaked blocks count once the
    // volume was mounted again, which gives them back.
    void look(const std::vector<u8>& disk, const Outcome& o, const std::string& when, bool mounted,
              std::vector<std::string>& bad) {
        ofsck::Image im(disk);
        ofsck::Result r = im.check();
        if (!r.mountable) bad.push_back(when + "not mountable");
        for (const std::string& p : r.problems)
            if (journal || p.find("used by inodes") != std::string::npos || p.find("not marked") != std::string::npos)
                bad.push_back(when + p);
        if (mounted && !r.leaked.empty())
            bad.push_back(when + std::to_string(r.leaked.size()) + " leaked blocks, first " +
                          std::to_string(r.leaked.front()));
        for (const std::string& p : o.gone)
            if (im.lookup(p) != 0) bad.push_back(when + p + " reported as deleted but still there");
        for (const auto& [p, body] : want) {
            u64 ino = im.lookup(p);
            std::string got;
            bool read = ino != 0 && im.read_file(ino, &got);
            auto it = o.done.find(p);
            if (it != o.done.end() && it->second) {
                if (!read || got != body) bad.push_back(when + p + " reported as written but does not read back");
                continue;
            }
            if (!read) continue;
            for (u64 at = 0; at < got.size(); at += 512) {
                std::string blk = got.substr(at, 512);
                if (blk == std::string(blk.size(), '\0') || blk == body.substr(at, blk.size())) continue;
                bad.push_back(when + p + " block " + std::to_string(at / 512) + " holds another file's bytes");
                break;
            }
        }
    }

    // The drive as it is, then mounted again (with the journal: replaying
    // what it holds) and given two new files, which take blocks and inodes
    // the volume calls free: what is wrong.
    std::vector<std::string> check(Outcome o) {
        std::vector<std::string> bad;
        if (!journal && !o.stuck) bad.push_back("the failure went unnoticed");
        img = fake::ata().drive[0].disk;
        if (!journal) look(img, o, "as left: ", false, bad);
        reboot();
        if (!fs::mount(kd)) {
            bad.push_back("does not mount again");
            return bad;
        }
        o.done["/new3"] = write("/new3", 60 * 512, 31);
        o.done["/new4"] = write("/new4", 80 * 512, 32);
        if (!o.done["/new3"] || !o.done["/new4"]) bad.push_back("the mounted volume takes no new file");
        look(img, o, "mounted again, new files written: ", true, bad);
        return bad;
    }

    // The workload without a refusal, then once for each sector it wrote,
    // that write refused.
    void sweep() {
        Outcome clean = run(0, {});
        ASSERT_FALSE(clean.stuck);
        ASSERT_TRUE(clean.done["/new1"] && clean.done["/new2"]);
        std::vector<u8> disk = fake::ata().drive[0].disk;
        ofsck::Result r = ofsck::Image(disk).check();
        ASSERT_TRUE(r.clean()) << r.text();
        // The cache is small enough that the writes evict dirty blocks midway.
        ASSERT_GT(bcache::counter(kd, bcache::s::write_backs), 4u);
        const std::vector<u64>& lbas = clean.lbas;
        ASSERT_GT(lbas.size(), 100u);
        u64 failed = 0;
        for (u64 n = 1; n <= lbas.size(); ++n) {
            Outcome o = run(n, lbas);
            std::vector<std::string> bad = check(o);
            if (bad.empty()) continue;
            if (++failed > 6) continue;
            std::string all;
            for (const std::string& b : bad) all += "\n  " + b;
            ADD_FAILURE() << "refused write " << n << " of " << lbas.size() << " (sector " << lbas[n - 1]
                          << "):" << all;
        }
        EXPECT_EQ(failed, 0u) << "refused writes that left the volume wrong";
    }
};

TEST_F(Refused, NoRefusedWriteLeavesAFileShowingAnotherFilesBytes) {
    for (const Mode& m : {Mode{"without the journal", false}, Mode{"with the journal", true}}) {
        SCOPED_TRACE(m.name);
        journal = m.journal;
        sweep();
        if (HasFailure()) return;
    }
}

// A delete of a file in more pieces than the held frees take at once: the
// list is written out midway (what named them on the disk first), every
// block comes back free, the other file stays whole and a new file takes
// the space.
// A change that leaves a block as it was sends nothing to the drive (each
// write a call sends costs it a round of its own); one that changes it
// does, and a delete of an empty file writes only its name's block and,
// after it, the inode it frees.
TEST_F(Refused, ARewriteOfWhatABlockHoldsSendsNothing) {
    start();
    u64 f = mk("/f");
    ASSERT_NE(f, 0u);
    ASSERT_TRUE(fs::set_meta(kd, f, 0640, 7, 8));
    std::vector<u64> sent;
    fake::ata().on_write = [&](int, u64 lba, const u8*) { sent.push_back(lba); };
    struct Step {
        const char* what;
        std::function<void()> run;
        u64 writes;
    };
    const Step steps[] = {
        {"same ids and mode", [&] { EXPECT_TRUE(fs::set_meta(kd, f, 0640, 7, 8)); }, 0},
        {"an empty file cut to nothing", [&] { fs::file_truncate(kd, f); }, 0},
        {"another mode", [&] { EXPECT_TRUE(fs::set_meta(kd, f, 0600, 7, 8)); }, 1},
        {"its delete", [&] { EXPECT_TRUE(fs::unlink_path(kd, "/f")); }, 2},
    };
    for (const Step& s : steps) {
        sent.clear();
        s.run();
        EXPECT_EQ(sent.size(), s.writes) << s.what;
    }
    fake::ata().on_write = nullptr;
    EXPECT_FALSE(ofsj::stuck(kd));
    std::vector<u8> disk = fake::ata().drive[0].disk;
    ofsck::Result r = ofsck::Image(disk).check();
    EXPECT_TRUE(r.clean()) << r.text();
}

TEST_F(Refused, ADeleteInMorePiecesThanTheHeldListTakesFreesEveryBlock) {
    start();
    u64 a = mk("/a"), b = mk("/b");
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    std::string bb;
    for (u64 k = 0; k < 1100; ++k) {
        std::string x = pattern(512, 2 * k), y = pattern(512, 2 * k + 1);
        ASSERT_EQ(put(a, k * 512, x), 512u);
        ASSERT_EQ(put(b, k * 512, y), 512u);
        bb += y;
    }
    u64 releases = ofsj::direct(kd, ofsj::d::releases), settles = ofsj::direct(kd, ofsj::d::settles);
    u64 before = fs::free_blocks(kd);
    ASSERT_TRUE(fs::unlink_path(kd, "/a"));
    EXPECT_GT(ofsj::direct(kd, ofsj::d::releases), releases) << "the list was written out midway";
    EXPECT_EQ(ofsj::direct(kd, ofsj::d::settles), settles + 1) << "in the one section of the unlink";
    EXPECT_FALSE(ofsj::stuck(kd));
    EXPECT_GE(fs::free_blocks(kd), before + 1100);
    std::vector<u8> disk = fake::ata().drive[0].disk;
    ofsck::Image im(disk);
    ofsck::Result r = im.check();
    EXPECT_TRUE(r.clean()) << r.text();
    std::string got;
    EXPECT_EQ(im.lookup("/a"), 0u);
    ASSERT_TRUE(im.read_file(im.lookup("/b"), &got));
    EXPECT_TRUE(got == bb);
    std::string c = pattern(1000 * 512, 7);
    ASSERT_EQ(put(mk("/c"), 0, c), c.size());
    disk = fake::ata().drive[0].disk;
    ofsck::Image again(disk);
    EXPECT_TRUE(again.check().clean()) << again.check().text();
    ASSERT_TRUE(again.read_file(again.lookup("/c"), &got));
    EXPECT_TRUE(got == c);
}

}  // namespace
