// The kernel-log call (1860) from a process: counters, a line copied to the
// caller's memory, root-only level changes, lines of the program's own, the
// crash-report marker; and the forced-crash call (1861) refused unless
// "krach" is on and the caller is root.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kernel/block/blk.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/klog.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/modewords.hpp"
#include "tests/host/sys/spawn_world.hpp"

namespace {

using namespace spawn_world;

// A user address in the process's data area; the calls read their input from it and copy lines to
// it.
constexpr u64 BUF = DATA + 0x100;

class KlogCalls : public World {
   protected:
    void SetUp() override {
        World::SetUp();
        // Set up after the world, so a test's counters count only the lines it writes itself.
        klog::init(kd());
    }
    // Calls the kernel-log code as the dispatcher would for the task ME; sub picks the operation,
    // a is its argument, and buf and n give a user buffer and its length.
    u64 klog(u64 sub, u64 a = 0, u64 buf = BUF, u64 n = 0) { return sys::do_klog(kd(), ME, sub, a, buf, n); }
    // Host pointer to the caller's memory at va, so a test can write input for a call or read back
    // what it copied.
    u8* user(u64 va) { return reinterpret_cast<u8*>(proc::translate(kd(), ME, va)); }
    // Only the effective uid changes; the permission checks below follow it.
    void as_user(u64 euid) { tset(kd(), ME, f::euid, euid); }
};

TEST_F(KlogCalls, CountersAndLines) {
    for (int i = 0; i < 3; ++i) klog::say(kd(), klog::WARN, "test", "zeile");
    EXPECT_EQ(klog(0), 3u);
    EXPECT_EQ(klog(1), 1u);
    EXPECT_EQ(klog(6), 510u);
    u8 line[256] = {};
    // The line read straight from the log, as a reference for what sub 10 copies.
    u64 n = klog::line_at(kd(), 2, line, sizeof line);
    EXPECT_EQ(klog(10, 2, BUF, 10), 10u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(user(BUF)), 10), std::string(reinterpret_cast<char*>(line), 10));
    // A length past the line's end copies only the line, returning its full length n.
    EXPECT_EQ(klog(10, 2, BUF, 999), n);
    EXPECT_EQ(klog(10, 0, BUF, 10), 0u);
    EXPECT_EQ(klog(10, 99, BUF, 10), 0u);
    // 0x10 is not mapped in the caller, so the copy faults instead of writing.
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
    // 200 bytes are offered; only 95 are written.
    EXPECT_EQ(klog(22, 7, BUF, 200), 95u);
    u8 line[256] = {};
    u64 n = klog::line_at(kd(), klog::seq(kd()), line, sizeof line);
    std::string got(reinterpret_cast<char*>(line), n);
    EXPECT_NE(got.find(" I prog: pppp"), std::string::npos) << got;
}

TEST_F(KlogCalls, UsersNeitherReadTheLogNorWriteMoreThanRateLimitedInfoLines) {
    klog::say(kd(), klog::WARN, "test", "geheim");
    as_user(1000);
    EXPECT_EQ(klog(10, 1, BUF, 200), err(errno_::eperm)) << "the lines are the administrator's";
    EXPECT_EQ(klog(0), 1u) << "the counters stay readable";
    const std::string forged = "ok\n[    1.000] E kernel: panic\x7f";
    std::memcpy(user(BUF), forged.data(), forged.size());
    // The whole text counts as written even though the level is lowered and the line break and
    // 0x7f are escaped.
    ASSERT_EQ(klog(22, klog::ERROR, BUF, forged.size()), forged.size());
    const u64 s = klog::seq(kd());
    EXPECT_EQ(klog::e_level(kd(), s - 1), klog::INFO) << "capped at the information level";
    u8 line[256] = {};
    std::string got(reinterpret_cast<char*>(line), klog::line_at(kd(), s, line, sizeof line));
    EXPECT_NE(got.find("prog: ok\\n[    1.000] E kernel: panic\\x7f"), std::string::npos) << got;
    if (!got.empty() && got.back() == '\n') got.pop_back();
    EXPECT_EQ(got.find('\n'), std::string::npos) << "one line";
    // Ten lines a second for all users together; the rest is refused.
    for (int i = 1; i < 10; ++i) ASSERT_EQ(klog(22, klog::INFO, BUF, 2), 2u) << i;
    EXPECT_EQ(klog(22, klog::INFO, BUF, 2), err(errno_::eagain));
    EXPECT_EQ(klog::seq(kd()), s + 9);
    // 100 more ticks move the limit into the next second.
    kstate::add(kd(), layout::TICKS, 100);
    EXPECT_EQ(klog(22, klog::INFO, BUF, 2), 2u) << "a new second";
    // The host's root is bound by none of it.
    as_user(0);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(klog(22, klog::WARN, BUF, 2), 2u) << i;
    EXPECT_EQ(klog::e_level(kd(), klog::seq(kd()) - 1), klog::WARN);
    EXPECT_GT(klog(10, 1, BUF, 200), 0u);
}

TEST_F(KlogCalls, CrashCallNeedsTheWordAndRoot) {
    // Without the krach mode word even root is refused.
    EXPECT_EQ(sys::do_krach(kd(), ME, 0), err(errno_::eperm));
    kstate::mode_add(kd(), mode::krach);
    as_user(1000);
    EXPECT_EQ(sys::do_krach(kd(), ME, 0), err(errno_::eperm));
}

TEST_F(KlogCalls, ReportMarker) {
    // A RAM disk of 2048 blocks of 512 bytes to hold the file tree.
    std::vector<u8> img(2048 * 512, 0);
    blk::ram_init(kd(), reinterpret_cast<u64>(img.data()), 2048);
    ASSERT_TRUE(fs::format_as(kd(), 3, 128));
    EXPECT_EQ(klog(30), 0u);
    fs::create_path(kd(), "/var", fs::T_DIR);
    fs::create_path(kd(), "/var/crash", fs::T_DIR);
    fs::create_path(kd(), "/var/crash/NEU", fs::T_FILE);
    // Sub 30 answers 1 only once /var/crash/NEU exists.
    EXPECT_EQ(klog(30), 1u);
}

}  // namespace
