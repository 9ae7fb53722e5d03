// The machine's hibernation secret on an ofs RAM disk: made once and kept
// across boots with its counter, refused in a file that is not root's own
// and unshared, and absent without a mounted root.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kernel/fs/fs.hpp"
#include "kernel/pwr/hibfmt.hpp"
#include "kernel/pwr/hibkey.hpp"
#include "kernel/time/rand.hpp"
#include "tests/host/fs/ofs_world.hpp"

namespace {

constexpr const char* PATH = "/schlaf.geheim";

class HibKey : public ofs_world::Disk {
   protected:
    void SetUp() override {
        Disk::SetUp();
        fresh(3, 2048);
        rand_::init(kd);
    }
    // The secret as KEY_LEN raw bytes, so a zeroed secret compares equal to a string of NULs.
    std::string secret() {
        return std::string(reinterpret_cast<const char*>(hibkey::secret(kd)), hibfmt::KEY_LEN);
    }
    void boot_again() {
        reboot();
        ASSERT_TRUE(fs::mount(kd));
        rand_::init(kd);
    }
};

TEST_F(HibKey, MadeOnceRootOnlyAndKeptWithItsCounterAcrossBoots) {
    // Without a file, load with false fails; with true it makes the file, owned by root with mode
    // 0600, and the counter starts at 0.
    EXPECT_FALSE(hibkey::load(kd, false));
    ASSERT_TRUE(hibkey::load(kd, true));
    std::string first = secret();
    EXPECT_NE(first, std::string(hibfmt::KEY_LEN, '\0'));
    EXPECT_EQ(hibkey::counter(kd), 0u);
    u64 ino = fs::path(kd, PATH);
    ASSERT_NE(ino, 0u);
    EXPECT_EQ(fs::inode_uid(kd, ino), 0u);
    EXPECT_EQ(fs::inode_mode(kd, ino) & 0777, 0600u);
    ASSERT_TRUE(hibkey::advance(kd));
    ASSERT_TRUE(hibkey::advance(kd));

    // After the reboot the same secret comes back, and the two advances are kept as counter 2.
    boot_again();
    ASSERT_TRUE(hibkey::load(kd, true));
    EXPECT_EQ(secret(), first);
    EXPECT_EQ(hibkey::counter(kd), 2u);
    // drop zeroes the secret in memory, after which advance is refused.
    hibkey::drop(kd);
    EXPECT_EQ(secret(), std::string(hibfmt::KEY_LEN, '\0'));
    EXPECT_FALSE(hibkey::advance(kd));
    expect_clean();
}

TEST_F(HibKey, AnotherMachineDrawsAnotherSecret) {
    ASSERT_TRUE(hibkey::load(kd, true));
    std::string one = secret();
    // A freshly made disk stands for another machine and draws a different secret.
    fresh(3, 2048);
    ASSERT_TRUE(hibkey::load(kd, true));
    EXPECT_NE(secret(), one);
}

TEST_F(HibKey, AFileOthersMayTouchIsNeverTrustedNorMended) {
    ASSERT_TRUE(hibkey::load(kd, true));
    u64 ino = fs::path(kd, PATH);
    struct Row {
        u64 mode, uid;
    };
    // Group or other bits, other-write alone, or a non-root owner: load refuses even when allowed
    // to create, advance is refused too, and the file's bytes stay as they were.
    for (Row r : {Row{0644, 0}, Row{0660, 0}, Row{0602, 0}, Row{0600, 1000}}) {
        ASSERT_TRUE(fs::set_meta(kd, ino, r.mode, r.uid, 0));
        std::string before = get(PATH);
        EXPECT_FALSE(hibkey::load(kd, true)) << std::oct << r.mode << " uid " << std::dec << r.uid;
        EXPECT_FALSE(hibkey::advance(kd));
        EXPECT_EQ(get(PATH), before);
    }
    // Cut short: refused as well.
    ASSERT_TRUE(fs::set_meta(kd, ino, 0600, 0, 0));
    ASSERT_TRUE(fs::shrink_to(kd, ino, 40));
    EXPECT_FALSE(hibkey::load(kd, false));
}

TEST_F(HibKey, NoRootNoSecret) {
    // After this reboot nothing is mounted, so neither load nor advance has a root to use.
    reboot();
    EXPECT_FALSE(hibkey::load(kd, true));
    EXPECT_FALSE(hibkey::advance(kd));
}

}  // namespace
