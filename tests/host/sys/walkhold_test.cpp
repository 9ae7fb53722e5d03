// Path calls keep what their walk found until they have acted on it: the
// moment a call's walk has found its node, another CPU tries a rename of
// the directory the path runs through, as a rename's act takes the tree
// lock (alone in the tree). It must find the tree held, and the call then
// acts on what it walked to.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kernel/block/blk.hpp"
#include "kernel/fs/file.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/ftype.hpp"
#include "kernel/fs/nidx.hpp"
#include "kernel/fs/vfs.hpp"
#include "kernel/ipc/perm.hpp"
#include "kernel/ipc/uio.hpp"
#include "kernel/ldr/elf.hpp"
#include "kernel/sched/ctr.hpp"
#include "kernel/sync/fslock.hpp"
#include "kernel/sys/svccalls.hpp"
#include "tests/host/fake/two_cpus.hpp"
#include "tests/host/ldr/elf_image.hpp"
#include "tests/host/sys/spawn_world.hpp"

namespace {

using namespace spawn_world;

constexpr u64 RIVAL = 30, IDLE = 31;
constexpr u64 P = DATA, SRC = DATA + 0x400, TYP = DATA + 0x500, ARGV = DATA + 0x600, STR = DATA + 0x700,
              CUR = DATA + 0x800, OUT = DATA + 0x900;

bool failed(u64 v) { return v >= (1ull << 63); }

class Walks : public OfsWorld {
   public:
    static inline Walks* self = nullptr;
    fake::TwoCpus* cpus = nullptr;
    bool fired = false, renamed = false, spun = false;
    int skip = 0;  // seam visits to let pass before the rival comes
    Kd machine() const { return kd(); }

    void SetUp() override {
        OfsWorld::SetUp();
        for (const char* d : {"/w", "/w/d", "/w/m"}) fs::set_mode(kd(), fs::create_path(kd(), d, fs::T_DIR), 0755);
        ASSERT_NE(fs::create_path(kd(), "/w/d/f", fs::T_FILE), 0u);
        std::vector<u8> img = elf_image::good_exec();
        u64 p = fs::create_path(kd(), "/w/p", fs::T_FILE);
        ASSERT_EQ(fs::write_at(kd(), p, 0, reinterpret_cast<u64>(img.data()), img.size()), img.size());
        fs::set_mode(kd(), p, 0755);
        ftype::init(kd());
        nidx::init(kd());
        ASSERT_TRUE(vfs::mount_root(kd()));
        // Tasks that may sleep, as in the kernel, so the tree lock is taken.
        tset(kd(), RIVAL, f::kind, sched::KIND_PROCESS);
        tset(kd(), RIVAL, f::state, sched::SLEEPING);
        tset(kd(), RIVAL, f::pid, 77);
        sleepers(IDLE, 2);
        fake::m().cycle_step = 0;
        self = this;
    }
    void TearDown() override {
        perm::found_seam = nullptr;
        elf::load_seam = nullptr;
        self = nullptr;
        OfsWorld::TearDown();
    }

    void str(u64 va, const std::string& s) {
        std::memcpy(reinterpret_cast<void*>(proc::translate(kd(), ME, va)), s.c_str(), s.size() + 1);
    }
    u64 path(const std::string& s) {
        str(P, s);
        return P;
    }

    // On CPU 0: a rename of /w comes in when the tree lock lets it.
    void rival() {
        cpu::set(kd(), 0, cpu::CURRENT, RIVAL);
        if (!fslock::tree_try_take(kd(), fslock::UPDATE)) return;
        if (fslock::tree_exclusive_now(kd())) renamed = fs::rename_path(kd(), "/w", "/v") == 0;
        fslock::tree_give(kd());
    }
    static void seam(Kd) {
        Walks* t = self;
        if (t == nullptr || t->fired) return;
        if (t->skip-- > 0) return;
        t->fired = true;
        // The rival never waits; one that spun would be a lock held here
        // that it needs, which the assertions report.
        t->spun = t->cpus->waits_on_cpu0([t] { t->rival(); });
        if (!t->spun) t->cpus->join();
    }

    // The call on CPU 1 with the rival at its first walk's end (or at
    // whatever seam the test set): its result.
    u64 raced(const std::function<u64()>& call, bool at_walk = true, int pass = 0) {
        fired = renamed = spun = false;
        skip = pass;
        u64 r = 0;
        {
            fake::TwoCpus two(kd());
            cpus = &two;
            cpu::set(kd(), 1, cpu::CURRENT, ME);
            if (at_walk) perm::found_seam = &Walks::seam;
            r = call();
            perm::found_seam = nullptr;
            two.join();
        }
        cpus = nullptr;
        cpu::set(kd(), 0, cpu::CURRENT, ME);
        if (renamed) fs::rename_path(kd(), "/v", "/w");
        return r;
    }
};

TEST_F(Walks, NoRenameComesBetweenAPathCallsWalkAndItsAct) {
    str(STR, "p");
    put_at(ME, ARGV, STR);
    put_at(ME, ARGV + 8, 0);
    u64 c = ctr::alloc(kd());
    ASSERT_NE(c, 0u);
    ASSERT_TRUE(ctr::root_set(kd(), c, reinterpret_cast<u64>("/w")));
    auto jailed = [&](const std::function<u64()>& call) {
        ctr::set_ctr(kd(), ME, c);
        u64 r = call();
        ctr::set_ctr(kd(), ME, 0);
        return r;
    };
    u64 dir = sys::do_open(kd(), ME, path("/w/d"), 0x10000, 0);  // O_DIRECTORY
    ASSERT_LT(dir, 64u);
    auto child_ended = [&](u64 pid) {
        if (!failed(pid)) end(slot_of(pid));
        return pid;
    };
    struct Row {
        const char* what;
        std::function<u64()> call;
        int pass = 0;  // the rival comes after this many walks
    } rows[] = {
        {"chdir's walk", [&] { return sys::do_chdir(kd(), ME, path("/w/d")); }},
        {"chdir's change", [&] { return sys::do_chdir(kd(), ME, path("/w/d")); }, 1},
        {"utimensat below a directory descriptor", [&] { return sys::do_utimensat(kd(), ME, dir, path("f"), 0, 0); }},
        {"file type", [&] { return sys::do_ftype(kd(), ME, path("/w/p"), 0, 0); }},
        {"open by type", [&] { return child_ended(sys::do_fopen(kd(), ME, path("/w/p"), ARGV, 1)); }},
        {"exec", [&] { return child_ended(sys::do_exec(kd(), ME, path("/w/p"), ARGV, 1)); }},
        {"mount",
         [&] {
             str(SRC, "none");
             str(TYP, "proc");
             return sys::do_vfs_mount(kd(), ME, SRC, path("/w/m"), TYP, 0);
         }},
        {"umount", [&] { return sys::do_vfs_umount(kd(), ME, path("/w/m")); }},
        {"a container member's scan",
         [&] {
             std::memset(reinterpret_cast<void*>(proc::translate(kd(), ME, CUR)), 0, 8);
             return jailed([&] { return sys::do_scan(kd(), ME, CUR, OUT, 4); });
         }},
        {"a container member's change records", [&] { return jailed([&] { return sys::do_jrnl(kd(), ME, 0, OUT, 4); }); }},
        // Last: it replaces the caller's image.
        {"execve", [&] { return sys::do_execve(kd(), ME, frame(), path("/w/p"), ARGV, 0); }},
    };
    for (const Row& r : rows) {
        u64 got = raced(r.call, true, r.pass);
        ASSERT_TRUE(fired) << r.what << ": no walk";
        EXPECT_FALSE(spun) << r.what;
        EXPECT_FALSE(renamed) << r.what << ": a rename came between the walk and the act";
        EXPECT_FALSE(failed(got)) << r.what << ": " << static_cast<i64>(got);
        uio::chdir_to(kd(), ME, reinterpret_cast<u64>("/"));
    }
}

// The loader lets the tree lock go once its walks are over, so a remover
// need not wait for a load however long; the file it walked to stays held
// meanwhile. Where the loads begin, another CPU unlinks the program and
// makes a program of other bytes, which an unheld inode would go to: the
// child still runs the bytes of the program it named, and the program's
// inode is free once the load let it go.
TEST_F(Walks, AProgramLoadsAsWalkedWhileItsNameGoes) {
    str(STR, "p");
    put_at(ME, ARGV, STR);
    put_at(ME, ARGV + 8, 0);
    const u64 old_ino = fs::path(kd(), "/w/p");
    std::vector<u8> other = elf_image::good_exec();
    for (u64 i = 0; i < 0x10; ++i) other[0x1000 + i] = static_cast<u8>(0xD0 + i);
    static std::vector<u8>* other_bytes = nullptr;
    other_bytes = &other;
    static u64 made = 0;
    static bool unlinked = false;
    made = 0;
    unlinked = false;
    elf::load_seam = [](Kd) {
        Walks* t = self;
        if (t == nullptr || t->fired) return;
        t->fired = true;
        t->spun = t->cpus->waits_on_cpu0([t] {
            Kd k = t->machine();
            cpu::set(k, 0, cpu::CURRENT, RIVAL);
            fslock::tree_take(k, fslock::EXCLUSIVE);
            unlinked = fs::unlink_path(k, "/w/p");
            made = fs::create_path(k, "/w/q", fs::T_FILE);
            fs::write_at(k, made, 0, reinterpret_cast<u64>(other_bytes->data()), other_bytes->size());
            fslock::tree_give(k);
        });
        if (!t->spun) t->cpus->join();
    };
    u64 pid = raced([&] { return sys::do_exec(kd(), ME, path("/w/p"), ARGV, 1); }, false);
    elf::load_seam = nullptr;
    ASSERT_TRUE(fired);
    EXPECT_FALSE(spun) << "the remover waited for the load";
    EXPECT_TRUE(unlinked);
    ASSERT_FALSE(failed(pid)) << static_cast<i64>(pid);
    EXPECT_NE(made, old_ino) << "the new program took the inode being loaded";
    u64 child = slot_of(pid);
    ASSERT_NE(child, 0u);
    for (u64 i = 0; i < 0x10; ++i)
        EXPECT_EQ(*reinterpret_cast<const u8*>(proc::translate(kd(), child, elf_image::TEXT + i)), 0xC0 + i) << i;
    end(child);
    EXPECT_EQ(fs::inode_type(kd(), old_ino), fs::T_FREE) << "the unlinked program outlived its load";
}

// The loader's holds are its own entries of the open-file table: a user
// holding its whole share of the table still starts programs.
TEST_F(Walks, AUserAtItsShareOfOpenFilesStillExecs) {
    str(STR, "p");
    put_at(ME, ARGV, STR);
    put_at(ME, ARGV + 8, 0);
    for (u64 fl : {f::uid, f::euid, f::suid}) tset(kd(), ME, fl, 1000);
    const u64 p = fs::path(kd(), "/w/p");
    std::vector<u64> held;
    for (u64 of; (of = file::open_alloc(kd(), file::K_OFS_FILE, p, 0)) != file::NONE;) held.push_back(of);
    ASSERT_EQ(held.size(), file::OPEN_SHARE);
    for (int round = 0; round < 2; ++round) {
        u64 pid = sys::do_exec(kd(), ME, path("/w/p"), ARGV, 1);
        ASSERT_FALSE(failed(pid)) << round << ": " << static_cast<i64>(pid);
        end(slot_of(pid));
    }
    EXPECT_EQ(file::open_alloc(kd(), file::K_OFS_FILE, p, 0), file::NONE) << "the loads gave the user nothing back";
    for (u64 of : held) file::open_unref(kd(), of);
}

}  // namespace
