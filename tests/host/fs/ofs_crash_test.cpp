// Crash consistency of the journaled file system. A fixed workload runs on a
// fake drive that records every sector written and every flush; for every
// crash point the disk is rebuilt as it would be, mounted (replaying the
// journal) and checked: the mount works, the independent checker finds the
// volume clean, the tree equals the state before or after the operation in
// progress, and a second mount replays nothing. The same holds for crashes
// inside the replay itself, and for a drive that had not yet stored the
// writes issued since its last flush except the newest. It runs without and
// with the block cache, whose write-back holds the journal's writes until
// its flushes.
#include <array>
#include <cstdlib>
#include <functional>
#include <map>

#include "kernel/block/bcache.hpp"
#include "kernel/fs/ofsj.hpp"
#include "tests/host/fake/ata_fake.hpp"
#include "tests/host/fs/ofs_world.hpp"

namespace {

using ofs_world::a;
using ofs_world::CacheFrames;
using ofs_world::Disk;
using ofs_world::pattern;

constexpr u64 BLOCKS = 2000;

struct Rec {
    bool flush;
    u64 lba;
    std::array<u8, 512> data;
};

using Tree = std::map<std::string, std::string>;

// The tree as the independent reader sees it: path -> type, link count and content.
void walk(const ofsck::Image& im, u64 dir, const std::string& at, Tree* out) {
    for (const ofsck::Entry& e : im.list(dir)) {
        if (e.name == "." || e.name == "..") continue;
        std::string p = at + "/" + e.name, body;
        if (e.type == fs::T_DIR) {
            (*out)[p] = "dir";
            walk(im, e.inode, p, out);
            continue;
        }
        im.read_file(e.inode, &body);
        (*out)[p] = std::to_string(e.type) + ":" + std::to_string(im.links_of(e.inode)) + ":" + body;
    }
}

Tree tree_of(const std::vector<u8>& img) {
    ofsck::Image im(img);
    ofsck::Geometry g;
    Tree t;
    if (!im.geometry(&g, nullptr)) return t;
    walk(im, g.root, "", &t);
    return t;
}

std::string show(const Tree& t) {
    std::string s;
    for (const auto& [p, v] : t) s += p + " = " + v.substr(0, 20) + (v.size() > 20 ? "..." : "") + "\n";
    return s;
}

class Crash : public Disk, public ::testing::WithParamInterface<bool> {
   protected:
    CacheFrames frames;
    // The block cache (when the run asks for it) for a fresh kernel state:
    // a few frames only, so evictions happen under the journal too.
    void cache() {
        if (GetParam()) frames.give(kd, 6);
    }

    std::vector<u8> base;
    std::vector<Rec> recs;
    // Committed states: the record count at which each transaction was
    // complete on disk, and the tree then.
    std::vector<std::pair<size_t, Tree>> committed;
    u64 commit_block = 0;
    bool home_pending = false;

    void record(fake::AtaChannel& ch) {
        ch.on_write = [this](int, u64 lba, const u8* data) {
            Rec r{false, lba, {}};
            std::memcpy(r.data.data(), data, 512);
            recs.push_back(r);
        };
        ch.on_flush = [this, &ch](int) {
            // A flush after a commit block was written makes the transaction
            // durable; the next flush makes its blocks durable at home, and
            // from there the transaction is complete.
            bool commit_written = false;
            for (size_t i = recs.size(); i > 0 && !recs[i - 1].flush; --i) {
                const Rec& r = recs[i - 1];
                if (r.lba == commit_block && std::memcmp(r.data.data(), "OFSJCOMM", 8) == 0) commit_written = true;
            }
            recs.push_back(Rec{true, 0, {}});
            if (home_pending) committed.emplace_back(recs.size(), tree_of(ch.drive[0].disk));
            home_pending = commit_written;
        };
    }

    void run_workload() {
        struct Op {
            const char* name;
            std::function<bool()> run;
            int txs;  // transactions it makes; -1: at least three (create, then chunks)
        };
        std::string big = pattern(80 * 512 + 77, 1), chunky = pattern(270 * 1024, 2);
        std::vector<std::string> small;
        const Op ops[] = {
            {"mkdir /d", [&] { return mk("/d", fs::T_DIR) != 0; }, 1},
            {"create /d/a", [&] { return mk("/d/a") != 0; }, 1},
            {"write /d/a", [&] { return put(fs::path(kd, "/d/a"), 0, "first file") == 10; }, 1},
            {"write /d/big", [&] { return put(mk("/d/big"), 0, big) == big.size(); }, 2},
            {"write /t", [&] { return put(mk("/t"), (8 + 64 + 4096) * 512 - 100, pattern(300, 3)) == 300; }, 2},
            {"symlink /l", [&] { return fs::symlink_path(kd, "/d/a", "/l") != 0; }, 1},
            {"link /hard", [&] { return fs::link_path(kd, "/d/a", "/hard") == 0; }, 1},
            {"rename /d/a", [&] { return fs::rename_path(kd, "/d/a", "/moved") == 0; }, 1},
            {"mkdir /e", [&] { return mk("/e", fs::T_DIR) != 0; }, 1},
            {"rename /d", [&] { return fs::rename_path(kd, "/d", "/e/d") == 0; }, 1},
            {"unlink /hard", [&] { return fs::unlink_path(kd, "/hard"); }, 1},
            {"truncate big", [&] {
                 fs::file_truncate(kd, fs::path(kd, "/e/d/big"));
                 return true;
             }, 1},
            {"unlink /t", [&] { return fs::unlink_path(kd, "/t"); }, 1},
            {"write /chunky", [&] { return put(mk("/chunky"), 0, chunky) == chunky.size(); }, -1},
            {"unlink /e/d/big", [&] { return fs::unlink_path(kd, "/e/d/big"); }, 1},
        };
        for (const Op& op : ops) {
            size_t before = committed.size();
            ASSERT_TRUE(op.run()) << op.name;
            size_t made = committed.size() - before;
            // One transaction per operation; only the long write is cut in chunks.
            if (op.txs < 0) EXPECT_GE(made, 3u) << op.name;
            else EXPECT_EQ(made, static_cast<size_t>(op.txs)) << op.name;
        }
    }

    // The disk after the first k records, built up one record at a time: the
    // ordered disk holds every write, the flushed one only those a flush
    // made durable.
    std::vector<u8> ordered, flushed;
    size_t applied = 0;
    void advance(size_t k) {
        for (; applied < k; ++applied) {
            const Rec& r = recs[applied];
            if (r.flush) {
                flushed = ordered;
                continue;
            }
            std::memcpy(ordered.data() + r.lba * 512, r.data.data(), 512);
        }
    }
    // With lose_unflushed, writes since the last flush are gone except record
    // k - 1 itself.
    void disk_at(size_t k, bool lose_unflushed) {
        advance(k);
        if (!lose_unflushed) {
            img = ordered;
            return;
        }
        img = flushed;
        const Rec& r = recs[k - 1];
        std::memcpy(img.data() + r.lba * 512, r.data.data(), 512);
    }
    // Mounts img as after a reboot; the replay count, or -1 when the mount
    // failed.
    long mount_image() {
        reboot();
        cache();
        if (!fs::mount(kd)) return -1;
        return static_cast<long>(ofsj::counter(kd, ofsj::g::last_replay));
    }

    // Allowed trees at crash point k: the last complete transaction, or the
    // next one if its commit block made it.
    void expect_state(size_t k, const Tree& got, const std::string& what) {
        const Tree* before = &committed_base;
        const Tree* after = nullptr;
        for (const auto& [at, t] : committed) {
            if (at <= k) before = &t;
            else {
                after = &t;
                break;
            }
        }
        bool ok = got == *before || (after != nullptr && got == *after);
        EXPECT_TRUE(ok) << what << " at record " << k << " of " << recs.size() << "\ngot:\n"
                        << show(got) << "before:\n" << show(*before);
    }

    Tree committed_base;
};

TEST_P(Crash, EveryCrashPointMountsCleanWithWholeOperations) {
    fresh(3, BLOCKS, true);
    commit_block = fs::journal_start(kd) + ofsj::AREA - 1;
    base = img;
    committed_base = tree_of(base);
    fake::ata_disk(0, BLOCKS);
    fake::ata().drive[0].disk = img;
    blk::use_ata(kd, BLOCKS);
    cache();
    record(fake::ata());
    run_workload();
    // The cached run reads the journal's payloads back from the cache and
    // writes runs of blocks out together: most reads never reach the drive.
    if (GetParam()) {
        EXPECT_GT(bcache::counter(kd, bcache::s::hits), bcache::counter(kd, bcache::s::misses));
        EXPECT_GT(bcache::counter(kd, bcache::s::evicted), 0u);
    }
    fake::ata().on_write = nullptr;
    fake::ata().on_flush = nullptr;
    ASSERT_GT(recs.size(), 500u);
    ASSERT_GT(committed.size(), 15u);
    img = fake::ata().drive[0].disk;
    expect_clean();

    ordered = base;
    flushed = base;
    size_t replays = 0, replay_points = 0;
    for (size_t k = 0; k <= recs.size(); ++k) {
        for (bool lose : {false, true}) {
            if (lose && (k == 0 || recs[k - 1].flush)) continue;
            std::string what = lose ? "lost unflushed writes" : "ordered writes";
            disk_at(k, lose);
            std::vector<u8> d = img;
            long n = mount_image();
            ASSERT_GE(n, 0) << what << " at record " << k;
            ofsck::Result r = check();
            ASSERT_TRUE(r.clean()) << what << " at record " << k << "\n" << r.text();
            Tree t = tree_of(img);
            expect_state(k, t, what);
            if (HasFailure()) return;
            ASSERT_EQ(mount_image(), 0) << "second mount replayed at record " << k;
            EXPECT_EQ(serial_out().find("ofsj"), std::string::npos);
            if (n == 0 || lose) continue;
            // Crashes inside the replay: every one for the first transactions,
            // three cuts of every tenth later one.
            if (++replays > 3 && replays % 10 != 0) continue;
            fake::ata_reset();
            fake::ata_disk(0, BLOCKS);
            fake::ata().drive[0].disk = d;
            std::vector<Rec> rrecs;
            fake::ata().on_write = [&](int, u64 lba, const u8* data) {
                Rec r2{false, lba, {}};
                std::memcpy(r2.data.data(), data, 512);
                rrecs.push_back(r2);
            };
            reboot();
            cache();
            blk::use_ata(kd, BLOCKS);
            ASSERT_TRUE(fs::mount(kd));
            fake::ata().on_write = nullptr;
            std::vector<size_t> cuts;
            if (replays <= 3) {
                for (size_t c = 0; c < rrecs.size(); ++c) cuts.push_back(c);
            } else {
                cuts = {0, rrecs.size() / 2, rrecs.size() - 1};
            }
            for (size_t c : cuts) {
                img = d;
                for (size_t i = 0; i < c; ++i) std::memcpy(img.data() + rrecs[i].lba * 512, rrecs[i].data.data(), 512);
                ++replay_points;
                ASSERT_GT(mount_image(), 0) << "replay cut at " << c << " of crash point " << k;
                ASSERT_TRUE(check().clean()) << check().text();
                EXPECT_EQ(tree_of(img), t) << "replay cut at " << c;
                if (HasFailure()) return;
            }
        }
    }
    EXPECT_GT(replays, 50u);
    EXPECT_GT(replay_points, 150u);
}

// Two flushes per transaction, and the journal's order around them: the
// journal area (head, lists, payloads) with the commit block last, a flush,
// the copies home, a flush, then the commit block's erase, which waits for
// the next flush.
TEST_P(Crash, EachTransactionFlushesTwiceInJournalOrder) {
    fresh(3, BLOCKS, true);
    commit_block = fs::journal_start(kd) + ofsj::AREA - 1;
    u64 area = fs::journal_start(kd);
    fake::ata_disk(0, BLOCKS);
    fake::ata().drive[0].disk = img;
    blk::use_ata(kd, BLOCKS);
    cache();
    fake::ata().on_write = [this](int, u64 lba, const u8* data) {
        Rec r{false, lba, {}};
        std::memcpy(r.data.data(), data, 512);
        recs.push_back(r);
    };
    fake::ata().on_flush = [this](int) { recs.push_back(Rec{true, 0, {}}); };
    std::string big = pattern(40 * 1024, 4);
    struct Op {
        const char* name;
        std::function<bool()> run;
    };
    const Op ops[] = {
        {"mkdir", [&] { return mk("/d", fs::T_DIR) != 0; }},
        {"create", [&] { return mk("/d/a") != 0; }},
        {"small write", [&] { return put(fs::path(kd, "/d/a"), 0, "x") == 1; }},
        {"create b", [&] { return mk("/d/b") != 0; }},
        {"40 KiB write", [&] { return put(fs::path(kd, "/d/b"), 0, big) == big.size(); }},
        {"rename", [&] { return fs::rename_path(kd, "/d/a", "/a") == 0; }},
        {"unlink", [&] { return fs::unlink_path(kd, "/d/b"); }},
    };
    bool in_area_seen = false;
    for (const Op& op : ops) {
        recs.clear();
        u64 commits = ofsj::counter(kd, ofsj::g::commits);
        ASSERT_TRUE(op.run()) << op.name;
        ASSERT_EQ(ofsj::counter(kd, ofsj::g::commits), commits + 1) << op.name;
        // Phases: 0 the journal area up to the commit block, 1 home, 2 the erase.
        int phase = 0, flushes = 0;
        bool committed = false, erased = false;
        for (const Rec& r : recs) {
            if (r.flush) {
                ++flushes;
                if (phase == 0) EXPECT_TRUE(committed) << op.name << ": flush before the commit block";
                phase = phase == 0 ? 1 : 2;
                continue;
            }
            bool in_area = r.lba >= area && r.lba < area + ofsj::AREA;
            if (phase == 0) {
                EXPECT_TRUE(in_area) << op.name << ": home block " << r.lba << " before the commit";
                EXPECT_FALSE(committed) << op.name << ": journal write after the commit block";
                if (r.lba == commit_block) committed = std::memcmp(r.data.data(), "OFSJCOMM", 8) == 0;
                in_area_seen = true;
            } else if (phase == 1) {
                EXPECT_FALSE(in_area) << op.name << ": journal block " << r.lba << " while copying home";
            } else {
                bool zero = true;
                for (u8 b : r.data) zero = zero && b == 0;
                EXPECT_TRUE(r.lba == commit_block && zero) << op.name << ": write " << r.lba << " after the last flush";
                erased = true;
            }
        }
        EXPECT_EQ(flushes, 2) << op.name;
        EXPECT_TRUE(erased) << op.name;
    }
    EXPECT_TRUE(in_area_seen);
    fake::ata().on_write = nullptr;
    fake::ata().on_flush = nullptr;
    img = fake::ata().drive[0].disk;
    expect_clean();
}

// The list blocks a transaction does not use keep what they held. With the
// block cache they are written again as they are, so the head, the lists
// and the payloads go out as one run and the part before the first flush is
// two write commands (that run, the commit block); without it they are
// never written.
TEST_P(Crash, TheJournalBeforeItsCommitBlockIsOneRunAndUnusedListsKeepTheirContents) {
    fresh(3, BLOCKS, true);
    commit_block = fs::journal_start(kd) + ofsj::AREA - 1;
    u64 area = fs::journal_start(kd);
    std::string old = pattern(7 * 512, 9);
    std::memcpy(img.data() + (area + 2) * 512, old.data(), old.size());
    fake::ata_disk(0, BLOCKS);
    fake::ata().drive[0].disk = img;
    blk::use_ata(kd, BLOCKS);
    cache();
    struct Op {
        const char* name;
        std::function<bool()> run;
    };
    const Op ops[] = {
        {"mkdir", [&] { return mk("/d", fs::T_DIR) != 0; }},
        {"create", [&] { return mk("/d/a") != 0; }},
        {"small write", [&] { return put(fs::path(kd, "/d/a"), 0, "x") == 1; }},
        {"unlink", [&] { return fs::unlink_path(kd, "/d/a"); }},
    };
    for (const Op& op : ops) {
        fake::ata().commands.clear();
        ASSERT_TRUE(op.run()) << op.name;
        std::vector<fake::AtaCommand> before_flush;
        for (const fake::AtaCommand& c : fake::ata().commands) {
            if (c.cmd == 0xE7) break;
            if (c.cmd == 0x30) before_flush.push_back(c);
        }
        for (const fake::AtaCommand& c : fake::ata().commands) {
            if (c.cmd != 0x30 || GetParam()) continue;
            EXPECT_FALSE(c.lba + c.count > area + 2 && c.lba < area + 9) << op.name << ": unused list block written";
        }
        if (!GetParam()) continue;
        ASSERT_EQ(before_flush.size(), 2u) << op.name;
        EXPECT_EQ(before_flush[0].lba, area) << op.name;
        EXPECT_GT(before_flush[0].count, 9u) << op.name;
        EXPECT_EQ(before_flush[1].lba, commit_block) << op.name;
        EXPECT_EQ(before_flush[1].count, 1u) << op.name;
    }
    const std::vector<u8>& disk = fake::ata().drive[0].disk;
    EXPECT_EQ(std::memcmp(disk.data() + (area + 2) * 512, old.data(), old.size()), 0);
    img = disk;
    expect_clean();
}

INSTANTIATE_TEST_SUITE_P(BlockCache, Crash, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "cached" : "direct"; });

}  // namespace
