// The kernel-log call (1860) from a process: counters, a line copied to the
// caller's memory, root-only level changes, lines of the program's own, the
// crash-report marker; and the forced-crash call (1861) refused unless
// "krach" is on and the caller is root.
#include <gtest/gtest.h>

#include <string>

#include "kernel/block/blk.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/klog.hpp"
#include "kernel/modewords.hpp"
#include "tests/host/sys/spawn_world.hpp"

namespace {

using namespace spawn_world;

constexpr u64 BUF = DATA + 0x100;

class KlogCalls : public World {
   protected:
    void SetUp() override {
        World::SetUp();
        klog::init(kd());
    }
    u64 klog(u64 sub, u64 a = 0, u64 buf = BUF, u64 n = 0) { return sys::do_klog(kd(), ME, sub, a, buf, n); }
    u8* user(u64 va) { return reinterpret_cast<u8*>(proc::translate(kd(), ME, va)); }
    void as_user(u64 euid) { tset(kd(), ME, f::euid, euid); }
};

TEST_F(KlogCalls, CountersAndLines) {
    for (int i = 0; i < 3; ++i) klog::say(kd(), klog::WARN, "test", "zeile");
    EXPECT_EQ(klog(0), 3u);
    EXPECT_EQ(klog(1), 1u);
    EXPECT_EQ(klog(6), 510u);
    u8 line[256] = {};
    u64 n = klog::line_at(kd(), 2, line, sizeof line);
    EXPECT_EQ(klog(10, 2, BUF, 10), 10u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(user(BUF)), 10), std::string(reinterpret_cast<char*>(line), 10));
    EXPECT_EQ(klog(10, 2, BUF, 999), n);
    EXPECT_EQ(klog(10, 0, BUF, 10), 0u);
    EXPECT_EQ(klog(10, 99, BUF, 10), 0u);
    EXPECT_EQ(klog(10, 2, 0x10, 10), err(errno_::efault));
    EXPECT_EQ(klog(7), err(errno_::einval));
}

TEST_F(KlogCalls, LevelsNeedRootAndProgramLinesAreCut) {
    as_user(1000);
    EXPECT_EQ(klog(20, 4), err(errno_::eperm));
    as_user(0);
    EXPECT_EQ(klog(20, 4), err(errno_::einval));
    EXPECT_EQ(klog(21, 3), 0u);
    EXPECT_EQ(klog(5), 3u);
    std::string text(200, 'p');
    std::memcpy(user(BUF), text.data(), text.size());
    EXPECT_EQ(klog(22, 7, BUF, 200), 95u);
    u8 line[256] = {};
    u64 n = klog::line_at(kd(), klog::seq(kd()), line, sizeof line);
    std::string got(reinterpret_cast<char*>(line), n);
    EXPECT_NE(got.find(" I prog: pppp"), std::string::npos) << got;
}

TEST_F(KlogCalls, CrashCallNeedsTheWordAndRoot) {
    EXPECT_EQ(sys::do_krach(kd(), ME, 0), err(errno_::eperm));
    kstate::mode_add(kd(), mode::krach);
    as_user(1000);
    EXPECT_EQ(sys::do_krach(kd(), ME, 0), err(errno_::eperm));
}

TEST_F(KlogCalls, ReportMarker) {
    std::vector<u8> img(2048 * 512, 0);
    blk::ram_init(kd(), reinterpret_cast<u64>(img.data()), 2048);
    ASSERT_TRUE(fs::format_as(kd(), 3, 128));
    EXPECT_EQ(klog(30), 0u);
    fs::create_path(kd(), "/var", fs::T_DIR);
    fs::create_path(kd(), "/var/crash", fs::T_DIR);
    fs::create_path(kd(), "/var/crash/NEU", fs::T_FILE);
    EXPECT_EQ(klog(30), 1u);
}

}  // namespace
