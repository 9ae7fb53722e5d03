// Saving the hibernation image on a fake IDE disk with a GPT, the root in its
// first partition and the image area behind it: each refusal names its own
// reason and leaves the image area as it was.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "kernel/arch/cpu.hpp"
#include "kernel/block/blk.hpp"
#include "kernel/fs/file.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/pwr/hib.hpp"
#include "kernel/pwr/hibfmt.hpp"
#include "kernel/pwr/susp.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/serial.hpp"
#include "kernel/time/rand.hpp"
#include "tests/host/fake/arena.hpp"
#include "tests/host/fake/ata_fake.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

using namespace hibfmt;

constexpr u64 DISK_BLOCKS = 24576, PART_FIRST = 2048, PART_BLOCKS = 8192;

class HibSave : public ::testing::Test {
public:
    fake::Arena arena{48 * 1024 * 1024};
    fake::Kdata k;
    Kd kd = k.kd();
    std::vector<u8> ram;

    void SetUp() override {
        if (std::system("PATH=$PATH:/usr/sbin:/sbin command -v sgdisk >/dev/null") != 0) GTEST_SKIP() << "no sgdisk";
        std::memset(k.mem, 0, layout::KDATA_SIZE);
        fake::reset();
        serial::state_reset();
        sched::state_reset();
        fake::m().kdata = kd;
        fake::boot_memory(arena, kd);
        kstate::set(kd, layout::KERNEL_END, arena.at(fake::BootLayout::KERNEL_END));
        sched::init(kd);
        file::init(kd);
        cpu::set(kd, 0, cpu::CURRENT, 0);
        kstate::set(kd, layout::CPU_COUNT, 2);
        cpu::set_online(kd, 0, 1);
        rand_::init(kd);
        fake::ata_disk(0, DISK_BLOCKS);
        ASSERT_TRUE(fake::ata_gpt(0, "-n 1:2048:10239 -t 1:5645534B-524F-4F54-9A3C-000000000001"));
        blk::probe_ata0(kd);
        susp::ensure_disk(kd);
        ASSERT_EQ(susp::diskok(kd), 1u);
        ASSERT_NE(schlaf::img_base(kd), 0u);
        blk::use_at(kd, blk::DEV_ATA0, PART_FIRST, PART_BLOCKS);
        ASSERT_TRUE(fs::format(kd));
        ASSERT_TRUE(fs::mount(kd));
    }

    std::vector<u8>& disk() { return fake::ata().drive[0].disk; }
    std::vector<u8> area() {
        u64 at = schlaf::img_base(kd) * BLOCK;
        return std::vector<u8>(disk().begin() + static_cast<long>(at), disk().begin() + static_cast<long>(at + AREA * BLOCK));
    }
};

TEST_F(HibSave, EachRefusalNamesItsReason) {
    struct Row {
        const char* name;
        void (*set_up)(HibSave& t);
        u64 why;
    };
    const Row rows[] = {
        // A second CPU could change frames while they are written.
        {"a second CPU online", [](HibSave& t) { cpu::set_online(t.kd, 1, 1); }, WHY_CPUS},
        // The secret on a RAM disk dies with the machine: no boot could check the image.
        {"a RAM-disk root",
         [](HibSave& t) {
             t.ram.assign(2048 * BLOCK, 0);
             blk::ram_init(t.kd, reinterpret_cast<u64>(t.ram.data()), 2048);
             ASSERT_TRUE(fs::format(t.kd));
             ASSERT_TRUE(fs::mount(t.kd));
         },
         WHY_VOLATILE},
        // The first block of the image cannot be written.
        {"a failed write", [](HibSave& t) { fake::ata().drive[0].bad.insert(schlaf::img_base(t.kd) + 1); }, WHY_WRITE},
    };
    // The word the log shows for each refusal: one of its own, never the
    // fallback of another reason.
    std::set<std::string> words;
    for (const Row& r : rows) {
        SetUp();
        std::vector<u8> before = area();
        r.set_up(*this);
        EXPECT_EQ(schlaf::save_image(kd), 0u) << r.name;
        EXPECT_EQ(schlaf::g(kd, schlaf::f::why), r.why) << r.name;
        EXPECT_TRUE(area() == before) << r.name;
        fake::m().com1.sent.clear();
        schlaf::why_name(schlaf::g(kd, schlaf::f::why));
        std::string word = fake::m().com1.sent;
        EXPECT_FALSE(word.empty()) << r.name;
        EXPECT_TRUE(words.insert(word).second) << r.name << " says what another refusal says: " << word;
    }
    fake::m().com1.sent.clear();
    schlaf::why_name(WHY_NODISK);
    EXPECT_EQ(words.count(fake::m().com1.sent), 0u) << "a refusal reads as no disk";
}

}  // namespace
