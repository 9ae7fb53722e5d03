// A reader's long search makes way for a changer: a stat of a name in a
// directory of 6,000 names (more than its index holds, so most of it is
// searched slot by slot in steps) runs on CPU 1, and in the middle of that
// search a changer on CPU 0 asks for the tree alone. It is let in after at
// most a step or two of the reader's search, not at the search's end; and
// the reader then answers as the tree is after the change: a name it looks
// for that went is not found, one that came (in a slot its search had
// passed) is found, a directory on its way renamed leaves its path leading
// nowhere, and a change elsewhere lets it go on where it was.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "kernel/block/blk.hpp"
#include "kernel/fs/file.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/ofsm.hpp"
#include "kernel/klog.hpp"
#include "kernel/lib/errno.hpp"
#include "kernel/sync/fslock.hpp"
#include "kernel/sys/sys.hpp"
#include "tests/host/fake/two_cpus.hpp"
#include "tests/host/fs/io_world.hpp"
#include "tests/host/fs/ram_volume.hpp"

namespace {

using namespace io_world;

constexpr u64 PATH = USER + 0x100;
constexpr u64 REC = USER + 0x3000;
constexpr u64 IDLE = 31;
constexpr u64 RIVAL = OTHER;
constexpr int NAMES = 6000;

class MakeWay : public World {
   public:
    void SetUp() override {
        World::SetUp();
        // Both tasks may sleep, as processes in a system call do; nothing
        // else is ready to run.
        for (u64 t : {OTHER, KTASK}) sched::tset(kd(), t, f::state, sched::SLEEPING);
        // A calibrated clock: a waiter spins a while before it would sleep.
        kstate::set(kd(), layout::TSC_KHZ, 1000000);
        ASSERT_TRUE(ram_volume(kd(), img, 32768, 8000, IDLE, 2));
        for (const char* d : {"/a", "/a/big", "/root"}) ASSERT_NE(fs::create_path(kd(), d, fs::T_DIR), 0u);
        for (int i = 0; i < NAMES; ++i) ASSERT_NE(fs::create_path(kd(), name(i).c_str(), fs::T_FILE), 0u) << i;
        fake::m().irq = true;
    }
    void TearDown() override {
        fake::m().on_pause = nullptr;
        World::TearDown();
    }
    static std::string name(int i) { return "/a/big/n" + std::to_string(i); }

    // The inode stat gives for p, 0 when it finds nothing.
    u64 stat(const std::string& p) {
        put(PATH, p + std::string(1, '\0'));
        u64 r = sys::do_stat(kd(), ME, PATH, REC);
        if (r == err(errno_::enoent)) return 0;
        EXPECT_EQ(r, 0u) << p;
        sys::StatRec s{};
        std::memcpy(&s, at(REC), sizeof s);
        return s.ino;
    }
    u64 views() { return ofsm::counter(kd(), ofsm::w::hits) + ofsm::counter(kd(), ofsm::w::misses); }

    // The stat of p on CPU 1; once its search has looked at `after`
    // blocks, act comes on CPU 0 as a changer (update, then alone in the
    // tree). The stat's answer.
    u64 raced(const std::string& p, u64 after, const std::function<void()>& act) {
        fired = false;
        waited = false;
        acted = ~0ull;
        // The clock runs fast enough for the walk to pause every few steps.
        u64 step0 = fake::m().cycle_step;
        fake::m().cycle_step = 100000;
        u64 r = 0;
        {
            fake::TwoCpus two(kd());
            cpu::set(kd(), 1, cpu::CURRENT, ME);
            start = views();
            fake::m().on_pause = [&] {
                if (fake::apic_id_here != 1 || fired || views() - start < after) return;
                fired = true;
                // The clock stands still from here: a waiter spins until it is
                // let in and never reaches a sleep the host cannot give.
                fake::m().cycle_step = 0;
                waited = two.waits_on_cpu0([&] {
                    cpu::set(kd(), 0, cpu::CURRENT, RIVAL);
                    fslock::tree_take(kd(), fslock::UPDATE);
                    fslock::tree_exclusive(kd());
                    acted = views();
                    act();
                    act_views = views() - acted;
                    fslock::tree_give(kd());
                });
                at_wait = views();
            };
            r = stat(p);
            two.join();
            fake::m().on_pause = nullptr;
        }
        fake::m().cycle_step = step0;
        cpu::set(kd(), 0, cpu::CURRENT, ME);
        return r;
    }

    std::vector<u8> img;
    std::atomic<bool> fired{false};
    bool waited = false;
    u64 start = 0, at_wait = 0;
    std::atomic<u64> acted{~0ull};
    u64 act_views = 0;  // blocks the changer's own act looked at
};

TEST_F(MakeWay, AReadersLongSearchLetsAChangerInAfterAStep) {
    const std::string far = name(NAMES - 7);
    // The index as far as it goes, and how many blocks a whole stat of a
    // far name looks at.
    u64 far_ino = stat(far);
    ASSERT_NE(far_ino, 0u);
    u64 v0 = views();
    ASSERT_EQ(stat(far), far_ino);
    u64 whole = views() - v0;
    ASSERT_GT(whole, 8 * fs::STEP_BLOCKS) << "the search is not long";
    // A step reads STEP_BLOCKS blocks; the reader may be a step past where
    // the changer came, and an index lookup reads a few more.
    const u64 bound = 2 * fs::STEP_BLOCKS + 4, after = 3 * fs::STEP_BLOCKS;
    u64 came = 0, other = 0;
    ASSERT_NE(fs::create_path(kd(), "/root/f", fs::T_FILE), 0u);
    struct Row {
        const char* what;
        std::string path;
        std::function<void()> before, act;
        std::function<u64()> want;  // what the stat answers
        bool goes_on;               // the reader went on where it was
    } rows[] = {
        {"the name it looks for goes", far, [] {}, [&] { EXPECT_TRUE(fs::unlink_path(kd(), far.c_str())); },
         [] { return 0ull; }, false},
        // The free slot the unlink leaves lies where the search has passed.
        {"the name it looks for comes", "/a/big/late", [&] { ASSERT_TRUE(fs::unlink_path(kd(), name(3).c_str())); },
         [&] { came = fs::create_path(kd(), "/a/big/late", fs::T_FILE); }, [&] { return came; }, false},
        {"a name elsewhere goes", name(NAMES - 3), [&] { other = fs::path(kd(), name(NAMES - 3).c_str()); },
         [&] { EXPECT_TRUE(fs::unlink_path(kd(), "/root/f")); }, [&] { return other; }, true},
        {"a directory on its way is renamed", name(NAMES - 5), [] {},
         [&] { EXPECT_EQ(fs::rename_path(kd(), "/a", "/b"), 0u); }, [] { return 0ull; }, false},
    };
    for (Row& r : rows) {
        r.before();
        // An undisturbed stat of the same name, as the directory is now.
        u64 v1 = views();
        stat(r.path);
        u64 alone = views() - v1;
        u64 w0 = fslock::counter(kd(), fslock::c::ways);
        u64 got = raced(r.path, after, r.act);
        ASSERT_TRUE(fired) << r.what << ": the search never paused";
        EXPECT_TRUE(waited) << r.what << ": the changer had no wait";
        ASSERT_NE(acted.load(), ~0ull) << r.what << ": the changer never came in";
        EXPECT_LE(acted - at_wait, bound) << r.what << ": blocks the reader looked at while the changer waited";
        EXPECT_EQ(fslock::counter(kd(), fslock::c::ways) - w0, 1u) << r.what;
        EXPECT_EQ(got, r.want()) << r.what;
        if (r.goes_on)
            EXPECT_LE(views() - start - act_views, alone + bound) << r.what << ": the reader searched again";
        EXPECT_EQ(fslock::tree_mode(kd()), 0u) << r.what;
    }
    EXPECT_NE(came, 0u);
    EXPECT_EQ(fs::path(kd(), "/b/big/late"), came);
    EXPECT_EQ(fs::path(kd(), "/a"), 0u);
    EXPECT_EQ(fs::path(kd(), "/root/f"), 0u);
}

// A stream of changers in the reader's own directory: each makes the
// reader search again, until after a few searches again it keeps the tree
// to the end of its search and answers.
TEST_F(MakeWay, AReaderSearchesAgainOnlyAFewTimes) {
    const std::string far = name(NAMES - 7);
    u64 far_ino = stat(far);
    ASSERT_NE(far_ino, 0u);
    u64 step0 = fake::m().cycle_step;
    fake::m().cycle_step = 100000;
    std::atomic<bool> fired_once{false}, changer_done{false}, held_back{false};
    std::atomic<int> made{0};
    u64 w0 = fslock::counter(kd(), fslock::c::ways), got = 0;
    {
        fake::TwoCpus two(kd());
        cpu::set(kd(), 1, cpu::CURRENT, ME);
        start = views();
        // Host threads keep no order between the two: the reader could
        // finish its search while the changer's thread was not running, or
        // come back only after every change. So each side waits here for
        // what the other would have done long before on real CPUs: the
        // reader, held back behind a changer, comes in only once the next
        // changer asks for the tree; a changer lets readers in only once
        // the reader that made way for it waits to come back.
        fake::m().on_pause = [&] {
            if (fake::apic_id_here != 1) return;
            if (fired_once) {
                if (!fslock::tree_queued(kd(), ME)) return;
                held_back = true;
                while (!fslock::tree_wanted(kd()) && !changer_done) std::this_thread::yield();
                held_back = false;
                return;
            }
            if (views() - start < 3 * fs::STEP_BLOCKS) return;
            fired_once = true;
            fake::m().cycle_step = 0;
            // Five changes one after another, each asking for the tree alone
            // again as soon as it has let the reader back in.
            two.waits_on_cpu0([&] {
                cpu::set(kd(), 0, cpu::CURRENT, RIVAL);
                fslock::tree_take(kd(), fslock::UPDATE);
                for (int n = 1; n <= 5; ++n) {
                    fslock::tree_exclusive(kd());
                    EXPECT_NE(fs::create_path(kd(), ("/a/big/c" + std::to_string(n)).c_str(), fs::T_FILE), 0u);
                    ++made;
                    // A reader that fails to make way leaves the changer to
                    // go on after a while; the count below tells.
                    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                    while (n < 5 && !(held_back && fslock::counter(kd(), fslock::c::ways) - w0 >= u64(n)) &&
                           std::chrono::steady_clock::now() < until)
                        std::this_thread::yield();
                    fslock::tree_update(kd());
                }
                fslock::tree_give(kd());
                changer_done = true;
            });
        };
        got = stat(far);
        two.join();
        fake::m().on_pause = nullptr;
    }
    fake::m().cycle_step = step0;
    cpu::set(kd(), 0, cpu::CURRENT, ME);
    ASSERT_TRUE(fired_once);
    EXPECT_EQ(got, far_ino);
    // Four times it made way and searched again; the fifth changer waited
    // for the end of the search.
    EXPECT_EQ(fslock::counter(kd(), fslock::c::ways) - w0, 4u);
    EXPECT_EQ(made.load(), 5);
    EXPECT_EQ(fslock::tree_mode(kd()), 0u);
}

}  // namespace
