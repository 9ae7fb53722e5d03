// The metadata memo: listings, lookups and stat answers served from it
// equal what an independent reader finds on the disk after every change,
// a dropped transaction, a freed and reused directory and a remount; a copy
// never serves after its transaction was dropped or through another window.
#include <functional>
#include <string>
#include <vector>

#include "kernel/fs/ofs.hpp"
#include "kernel/fs/ofsm.hpp"
#include "tests/host/fs/ofs_world.hpp"

namespace {

using ofs_world::a;
using ofs_world::Disk;
using ofs_world::pattern;

class Memo : public Disk {
   protected:
    std::vector<std::string> dirs = {"/", "/big", "/small"};

    // Every directory listed through the VFS operation as the disk lists
    // it, every name looked up to its inode, and its stat answers.
    void agree(const std::string& when) {
        SCOPED_TRACE(when);
        ofsck::Image im(img);
        for (const std::string& dir : dirs) {
            u64 d = im.lookup(dir);
            if (d == 0) {
                EXPECT_EQ(fs::path(kd, dir.c_str()), 0u) << dir;
                continue;
            }
            ASSERT_EQ(fs::path(kd, dir.c_str()), d) << dir;
            std::vector<std::string> disk, ours;
            for (const ofsck::Entry& e : im.list(d)) {
                disk.push_back(e.name + "=" + std::to_string(e.inode));
                if (e.name == "." || e.name == "..") continue;
                std::string p = (dir == "/" ? "" : dir) + "/" + e.name;
                EXPECT_EQ(fs::path_nofollow(kd, p.c_str()), e.inode) << p;
                EXPECT_EQ(fs::inode_type(kd, e.inode), im.type_of(e.inode)) << p;
                EXPECT_EQ(fs::inode_size(kd, e.inode), im.size_of(e.inode)) << p;
                EXPECT_EQ(fs::inode_links(kd, e.inode), im.links_of(e.inode)) << p;
            }
            char name[300];
            for (u64 n = 0;; ++n) {
                u64 ino = ofs::o_readdir(kd, 0, d, n, name);
                if (ino == 0) break;
                ours.push_back(std::string(name) + "=" + std::to_string(ino));
            }
            EXPECT_EQ(ours, disk) << dir;
        }
        EXPECT_TRUE(check().clean()) << check().text();
    }
};

TEST_F(Memo, EveryAnswerIsWhatTheDiskSaysThroughChanges) {
    attach(8192);
    mode(mode::jrnlfmt);
    ASSERT_TRUE(fs::format_as(kd, 3, 1024));
    ASSERT_NE(mk("/big", fs::T_DIR), 0u);
    ASSERT_NE(mk("/small", fs::T_DIR), 0u);
    for (int i = 0; i < 150; ++i) ASSERT_NE(mk(("/big/f" + std::to_string(i)).c_str()), 0u);
    for (int i = 0; i < 10; ++i) ASSERT_NE(mk(("/small/s" + std::to_string(i)).c_str()), 0u);
    agree("made");
    struct Step {
        const char* what;
        std::function<void()> run;
    };
    const Step steps[] = {
        {"unlink", [&] { ASSERT_TRUE(fs::unlink_path(kd, "/big/f3")); }},
        {"create", [&] { ASSERT_NE(mk("/big/n1"), 0u); }},
        {"move out", [&] { ASSERT_EQ(fs::rename_path(kd, "/big/f10", "/small/f10"), 0u); }},
        {"move in", [&] { ASSERT_EQ(fs::rename_path(kd, "/small/s2", "/big/s2"), 0u); }},
        {"replace", [&] { ASSERT_EQ(fs::rename_path(kd, "/big/f11", "/big/f12"), 0u); }},
        {"hard link", [&] { ASSERT_EQ(fs::link_path(kd, "/small/s4", "/big/s4b"), 0u); }},
        {"write", [&] { ASSERT_EQ(put(fs::path(kd, "/small/s1"), 0, pattern(7000)), 7000u); }},
        {"shrink", [&] { ASSERT_TRUE(fs::shrink_to(kd, fs::path(kd, "/small/s1"), 600)); }},
        {"dropped", [&] {
             // Changes of every kind in one transaction, then dropped: what
             // was served during it must not outlive it.
             ofsj::begin(kd);
             ASSERT_TRUE(fs::unlink_path(kd, "/big/f20"));
             ASSERT_NE(mk("/big/gone"), 0u);
             ASSERT_NE(mk("/small/gone"), 0u);
             ASSERT_EQ(put(fs::path(kd, "/small/s3"), 0, pattern(2000, 5)), 2000u);
             ASSERT_EQ(fs::rename_path(kd, "/small/s5", "/big/s5"), 0u);
             EXPECT_EQ(fs::path(kd, "/big/f20"), 0u);
             EXPECT_NE(fs::path(kd, "/big/gone"), 0u);
             EXPECT_EQ(fs::inode_size(kd, fs::path(kd, "/small/s3")), 2000u);
             ofsj::abort(kd);
         }},
        {"emptied and removed", [&] {
             for (std::string n : {"s0", "s1", "s3", "s4", "s5", "s6", "s7", "s8", "s9", "f10"})
                 ASSERT_TRUE(fs::unlink_path(kd, ("/small/" + n).c_str())) << n;
             ASSERT_TRUE(fs::unlink_path(kd, "/small"));
         }},
        {"made anew", [&] {
             // The lowest free inode comes back for the new directory.
             ASSERT_NE(mk("/small", fs::T_DIR), 0u);
             for (int i = 0; i < 5; ++i) ASSERT_NE(mk(("/small/t" + std::to_string(i)).c_str()), 0u);
         }},
        {"remount", [&] {
             reboot();
             ASSERT_TRUE(fs::mount(kd));
         }},
        {"after remount", [&] { ASSERT_NE(mk("/small/t9"), 0u); }},
    };
    for (const Step& s : steps) {
        s.run();
        if (HasFailure()) return;
        agree(s.what);
    }
    // The answers came from the memo, not only from the disk (counted
    // since the remount).
    EXPECT_GT(ofsm::counter(kd, ofsm::w::hits), 1000u);
}

TEST_F(Memo, ACopyServesOnlyItsTransactionAndItsWindow) {
    attach(8192);
    mode(mode::jrnlfmt);
    ASSERT_TRUE(fs::format_as(kd, 3, 128));
    u64 b = fs::data_start(kd) + 50;
    std::vector<u8> one(512, 0x11), two(512, 0x22);
    ASSERT_TRUE(fs::block_buf(kd, 0) != 0);
    {
        fs::Guard g(kd);
        ASSERT_TRUE(ofsj::write(kd, b, a(one.data())));
    }
    auto seen = [&] {
        fs::Guard g(kd);
        u64 v = ofsm::view(kd, b);
        return v == 0 ? -1 : static_cast<int>(*reinterpret_cast<u8*>(v));
    };
    EXPECT_EQ(seen(), 0x11);
    // Written and dropped: the copy shows the block as it was before.
    ofsj::begin(kd);
    ASSERT_TRUE(ofsj::write(kd, b, a(two.data())));
    EXPECT_EQ(seen(), 0x22);
    ofsj::abort(kd);
    EXPECT_EQ(seen(), 0x11);
    // Written and committed: the new contents, from the disk as well.
    {
        fs::Guard g(kd);
        ASSERT_TRUE(ofsj::write(kd, b, a(two.data())));
    }
    EXPECT_EQ(seen(), 0x22);
    EXPECT_EQ(img[b * 512], 0x22);
    // The same block number through a window one block further on.
    img[(b + 1) * 512] = 0x33;
    blk::use_at(kd, blk::DEV_RAM, 1, 8191);
    EXPECT_EQ(seen(), 0x33);
    blk::use_at(kd, blk::DEV_RAM, 0, 8192);
    EXPECT_EQ(seen(), 0x22);
}

}  // namespace
