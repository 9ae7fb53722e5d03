// Stat calls rotating over five directories of 1,200 names, more than the
// directory index keeps at once, so most of them find their directory
// unindexed: the index is made, and what lies past it searched, in bounded
// steps with interrupts on between them, and a directory changed between
// two steps still answers right.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/block/blk.hpp"
#include "kernel/fs/dirx.hpp"
#include "kernel/fs/file.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/ofsj.hpp"
#include "kernel/klog.hpp"
#include "kernel/lib/errno.hpp"
#include "kernel/sync/fslock.hpp"
#include "kernel/sys/sys.hpp"
#include "tests/host/fs/io_world.hpp"
#include "tests/host/fs/ram_volume.hpp"

namespace {

using namespace io_world;

constexpr u64 PATH = USER + 0x100;
constexpr u64 REC = USER + 0x3000;
constexpr u64 IDLE = 31;
constexpr int DIRS = 5, NAMES = 1200;

class DirSteps : public World {
   public:
    void SetUp() override {
        World::SetUp();
        // The task may sleep, as a process in a system call does.
        ASSERT_TRUE(ram_volume(kd(), img, 16384, 6400, IDLE));
        ino.assign(DIRS, std::vector<u64>(NAMES));
        for (int d = 0; d < DIRS; ++d) {
            ASSERT_NE(fs::create_path(kd(), dir(d).c_str(), fs::T_DIR), 0u);
            for (int i = 0; i < NAMES; ++i) {
                ino[d][i] = fs::create_path(kd(), name(d, i).c_str(), fs::T_FILE);
                ASSERT_NE(ino[d][i], 0u) << name(d, i);
            }
        }
        fake::m().irq = true;
    }
    void TearDown() override {
        fake::m().on_irq_restore = nullptr;
        fake::m().on_irq_on = nullptr;
        fake::m().on_pause = nullptr;
        World::TearDown();
    }
    static std::string dir(int d) { return "/d" + std::to_string(d); }
    static std::string name(int d, int i) { return dir(d) + "/f" + std::to_string(i); }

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

    // Every time interrupts come on: the index entries written since they
    // last came on, the most of them in one stretch.
    void watch() {
        const u32* t = dirx::table(kd());
        seen.assign(t, t + dirx::ENTRIES);
        arm();
    }
    void arm() {
        fake::m().on_irq_restore = [this] {
            u64 n = 0;
            const u32* t = dirx::table(kd());
            for (u64 i = 0; i < dirx::ENTRIES; ++i) {
                if (t[i] != 0 && t[i] != dirx::TOMB && t[i] != seen[i]) ++n;
                seen[i] = t[i];
            }
            if (n > most) most = n;
            arm();
        };
    }

    std::vector<u8> img;
    std::vector<std::vector<u64>> ino;
    std::vector<u32> seen = std::vector<u32>(dirx::ENTRIES);
    u64 most = 0;
};

// Each stat finds its directory unindexed (the index keeps four, the table
// less than that): whatever it indexes, no stretch with interrupts off
// writes more than a few steps' entries, and every answer is right.
TEST_F(DirSteps, RotatingStatsIndexInBoundedStepsWithInterruptsOn) {
    watch();
    for (int round = 0; round < 3; ++round)
        for (int d = 0; d < DIRS; ++d) {
            int i = (round * 397 + d * 251 + 1100) % NAMES;
            EXPECT_EQ(stat(name(d, i)), ino[d][i]) << name(d, i);
            EXPECT_EQ(stat(dir(d) + "/none" + std::to_string(i)), 0u);
        }
    fake::m().on_irq_restore = nullptr;
    EXPECT_TRUE(fake::m().irq);
    EXPECT_GT(most, 0u) << "nothing was indexed";
    std::printf("most index entries written with interrupts off: %llu\n",
                static_cast<unsigned long long>(most));
    EXPECT_LE(most, 256u) << "index entries written in one stretch with interrupts off";
}

// Names added and removed between two steps of a build, before and past
// the part already indexed, are found or not found as they are.
TEST_F(DirSteps, ADirectoryChangedBetweenStepsAnswersAsItIs) {
    // A fresh volume state: no directory indexed.
    ASSERT_TRUE(fs::mount(kd()));
    int changes = 0;
    u64 added = 0;
    // The walk pauses before each of its two names, then between the steps
    // of the index of /d0.
    fake::m().on_pause = [&] {
        if (++changes != 3) return;
        EXPECT_TRUE(fs::unlink_path(kd(), name(0, 5).c_str()));
        EXPECT_TRUE(fs::unlink_path(kd(), name(0, 1000).c_str()));
        added = fs::create_path(kd(), (dir(0) + "/late").c_str(), fs::T_FILE);
        EXPECT_NE(added, 0u);
    };
    EXPECT_EQ(stat(name(0, 1100)), ino[0][1100]);
    fake::m().on_pause = nullptr;
    ASSERT_GT(changes, 3) << "the stat never let the lock go between steps";
    EXPECT_EQ(stat(name(0, 5)), 0u);
    EXPECT_EQ(stat(name(0, 1000)), 0u);
    EXPECT_EQ(stat(dir(0) + "/late"), added);
    for (int i = 0; i < NAMES; ++i)
        if (i != 5 && i != 1000) EXPECT_EQ(stat(name(0, i)), ino[0][i]) << name(0, i);
    // The slots the two left are taken again: "late" took the first.
    u64 again = fs::create_path(kd(), (dir(0) + "/again").c_str(), fs::T_FILE);
    ASSERT_NE(again, 0u);
    EXPECT_EQ(stat(dir(0) + "/again"), again);
    EXPECT_EQ(fs::slot_count(kd(), fs::path(kd(), dir(0).c_str())), u64(NAMES + 2));
}

// Once the index table is full, the rest of the directory that filled it
// lies past what it holds and is searched slot by slot: that search goes
// in bounded steps with the lock let go between them, and a name made
// meanwhile past where it has come is found.
TEST_F(DirSteps, ASearchPastTheIndexGoesInBoundedSteps) {
    ASSERT_TRUE(fs::mount(kd()));
    // Two directories fit the table; the third fills it part way.
    for (int d = 0; d < 3; ++d) EXPECT_EQ(stat(name(d, 7)), ino[d][7]);
    u64 d2 = fs::path(kd(), dir(2).c_str());
    u64 tag = dirx::find(kd(), d2, ofsj::counter(kd(), ofsj::g::drops));
    ASSERT_NE(tag, 0u);
    ASSERT_NE(tag, dirx::TOO_BIG);
    ASSERT_FALSE(dirx::growing(kd(), tag));
    ASSERT_LT(dirx::limit(kd(), tag), fs::slot_count(kd(), d2));
    u64 tail = fs::slot_count(kd(), d2) - dirx::limit(kd(), tag);
    ASSERT_GT(tail, 300u) << "the table kept most of the third directory";

    // Against a walk of the same shape in a directory the index holds whole.
    int pauses = 0;
    fake::m().on_pause = [&] { ++pauses; };
    EXPECT_EQ(stat(dir(0) + "/none"), 0u);
    int whole = pauses;
    pauses = 0;
    EXPECT_EQ(stat(dir(2) + "/none"), 0u);
    EXPECT_GE(pauses - whole, int(tail / 300)) << "pauses in a search of " << tail << " slots";
    EXPECT_EQ(stat(name(2, NAMES - 1)), ino[2][NAMES - 1]);

    u64 late = 0;
    pauses = 0;
    fake::m().on_pause = [&] {
        if (++pauses == whole + 1) late = fs::create_path(kd(), (dir(2) + "/late").c_str(), fs::T_FILE);
    };
    u64 got = stat(dir(2) + "/late");
    fake::m().on_pause = nullptr;
    ASSERT_NE(late, 0u) << "the search never paused";
    EXPECT_EQ(got, late);
}

// Another task's build in a full table clears it, also between two steps
// of a walk's build: the walk does not start its build over and over but
// searches what the index lacks, so its steps stay about one pass over the
// directory, and it still answers right.
TEST_F(DirSteps, AWalkWhoseIndexIsTakenBetweenStepsStillEnds) {
    ASSERT_TRUE(fs::mount(kd()));
    int pauses = 0;
    fake::m().on_pause = [&] {
        ++pauses;
        dirx::clear(kd());
    };
    EXPECT_EQ(stat(name(0, NAMES - 1)), ino[0][NAMES - 1]);
    EXPECT_EQ(stat(dir(0) + "/none"), 0u);
    EXPECT_EQ(stat(name(0, 3)), ino[0][3]);
    fake::m().on_pause = nullptr;
    std::printf("pauses of three walks while others took the index: %d\n", pauses);
    // A build step and a search step each read as many slots.
    int step = int(fs::dir_step_slots(kd()));
    EXPECT_LE(pauses, 3 * (4 + 2 * NAMES / step)) << "the walks built the index over and over";
}

// A damaged entry past the index may name any inode number, also the
// one a search step answers "go on" with: the name reaches nothing and
// the search ends.
TEST_F(DirSteps, ADamagedEntryPastTheIndexEndsTheSearch) {
    ASSERT_TRUE(fs::mount(kd()));
    for (int d = 0; d < 3; ++d) EXPECT_EQ(stat(name(d, 7)), ino[d][7]);
    u64 d2 = fs::path(kd(), dir(2).c_str());
    ASSERT_TRUE(fs::dir_add(kd(), d2, "bad", ~0ull));
    int pauses = 0;
    fake::m().on_pause = [&] {
        if (++pauses > 100000) {
            std::fprintf(stderr, "the search never ends\n");
            std::_Exit(1);
        }
    };
    EXPECT_EQ(stat(dir(2) + "/bad"), 0u);
    fake::m().on_pause = nullptr;
    EXPECT_EQ(stat(name(2, NAMES - 1)), ino[2][NAMES - 1]);
}

}  // namespace
