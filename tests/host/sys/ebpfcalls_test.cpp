// The eBPF calls 1405 to 1409 through the network family's router: root
// only where it must be, the argument refusals before any copy, a load from
// real user memory, attach/detach/unload, the staged map value, statistics.
#include <cstdlib>
#include <cstring>

#include "kernel/net/ebpf.hpp"
#include "kernel/net/ebpfhook.hpp"
#include "kernel/net/ebpfver.hpp"
#include "kernel/sys/sys.hpp"
#include "tests/host/fs/io_world.hpp"

namespace {

using namespace io_world;

constexpr u64 PROG = USER + 0x200;

class EbpfCalls : public World {
   public:
    // Buffer for the verifier's table; the fixture owns it and frees it only after World::TearDown
    // has run.
    void* states = nullptr;
    void SetUp() override {
        World::SetUp();
        // Both the alignment and the size are multiples of 4096, as std::aligned_alloc requires.
        states = std::aligned_alloc(4096, ebpfver::TABLE_FRAMES * 4096);
        // The table's address is stored in kernel state before ebpfhook::init runs.
        kstate::set(kd(), ebpfver::vr(ebpfver::W_TABLE), reinterpret_cast<u64>(states));
        ebpfhook::init(kd());
        // Each test starts as root (euid 0); OnlyRootChanges lowers it to 1000 to see the
        // refusals.
        sched::tset(kd(), ME, f::euid, 0);
    }
    void TearDown() override {
        World::TearDown();
        std::free(states);
    }
    // Routes one call for ME through the network router; any argument not given is 0.
    u64 call(u64 nr, u64 a0, u64 a1 = 0, u64 a2 = 0) { return sys::net_call(kd(), ME, nr, a0, a1, a2); }
    // Writes each word 8 bytes after the last, starting at va, so a two-word program fills va and
    // va+8.
    void program(std::initializer_list<u64> words, u64 va = PROG) {
        u64 i = 0;
        for (u64 w : words) std::memcpy(at(va + 8 * i++), &w, 8);
    }
};

const u64 RET1[] = {ebpf::insn(0xB7, 0, 0, 0, 1), ebpf::insn(0x95, 0, 0, 0, 0)};

TEST_F(EbpfCalls, OnlyRootChanges) {
    sched::tset(kd(), ME, f::euid, 1000);
    program({RET1[0], RET1[1]});
    EXPECT_EQ(call(1405, 0, PROG, 2), err(errno_::eperm));
    EXPECT_EQ(call(1406, 1, 1, 0), err(errno_::eperm));
    EXPECT_EQ(call(1407, 0, 1, 8), err(errno_::eperm));
    EXPECT_EQ(ebpfhook::loaded(kd()), 0u);
    // Neither counter moved, so the refusal came before any load or verification.
    EXPECT_EQ(ebpfver::checked(kd()), 0u);
    // Statistics and the hook query are open to everyone.
    EXPECT_EQ(call(1408, 0), 1u);
    // Statistic 14 answers even for a non-root caller.
    EXPECT_EQ(call(1408, 14), 512u);
    EXPECT_EQ(call(1409, 0, 0), ebpfhook::NONE);
}

TEST_F(EbpfCalls, LoadRefusalsAndCopy) {
    EXPECT_EQ(call(1405, 4, PROG, 2), err(errno_::einval));
    EXPECT_EQ(call(1405, 0, PROG, 0), err(errno_::einval));
    // With a count of 2 accepted, 0 and 513 show the count's bounds are checked before memory is
    // touched.
    EXPECT_EQ(call(1405, 0, PROG, 513), err(errno_::einval));
    EXPECT_EQ(call(1405, 0, UNMAPPED, 2), err(errno_::efault));
    // The start is mapped but the range is not, so the whole length is checked before copying.
    EXPECT_EQ(call(1405, 0, UNMAPPED - 8, 2), err(errno_::efault)) << "the second word is not mapped";
    EXPECT_EQ(ebpfver::checked(kd()), 0u) << "nothing reached the verifier";
    program({ebpf::insn(0xBF, 0, 3, 0, 0), ebpf::insn(0x95, 0, 0, 0, 0)});
    // The verifier's own code comes back as the call's result.
    EXPECT_EQ(call(1405, 0, PROG, 2), ebpfver::V_UNINIT);
    EXPECT_EQ(call(1408, 10), 0u);
    program({RET1[0], RET1[1]});
    EXPECT_EQ(call(1405, 3, PROG, 2), 0u);
    // Slot 3 now holds the copied words.
    EXPECT_EQ(ebpf::insn_get(ebpf::prog_at(kd(), 3), 0), RET1[0]);
    EXPECT_EQ(call(1408, 5), 1u);
    EXPECT_EQ(call(1408, 11), 2u);
}

TEST_F(EbpfCalls, AttachDetachUnload) {
    program({RET1[0], RET1[1]});
    ASSERT_EQ(call(1405, 1, PROG, 2), 0u);
    // Only slot 1 was loaded, so naming slot 2 is refused.
    EXPECT_EQ(call(1406, 0, 1, 2), err(errno_::einval)) << "slot 2 is empty";
    EXPECT_EQ(call(1406, 0, 3, 1), err(errno_::einval));
    EXPECT_EQ(call(1406, 0, 1, 1), 0u);
    EXPECT_EQ(call(1409, 3, 0), 1u);
    EXPECT_EQ(call(1409, 4, 0), err(errno_::einval));
    EXPECT_EQ(call(1409, 0, 2), err(errno_::einval));
    u8 frame[64] = {};
    // A zeroed 64-byte frame goes through the attached program in slot 1.
    EXPECT_EQ(ebpfhook::xdp(kd(), reinterpret_cast<u64>(frame), 64), ebpfhook::DROP);
    EXPECT_EQ(call(1408, 1), 1u);
    EXPECT_EQ(call(1408, 2), 1u);
    EXPECT_EQ(call(1408, 6), 1u);
    EXPECT_EQ(call(1408, 9), 2u);
    EXPECT_EQ(call(1406, 1, 1, 0), 0u);
    EXPECT_EQ(call(1409, 0, 0), ebpfhook::NONE);
    EXPECT_EQ(call(1406, 0, 2, 1), 0u);
    EXPECT_EQ(call(1409, 0, 1), 1u);
    EXPECT_EQ(call(1406, 2, 0, 1), 0u);
    EXPECT_EQ(call(1409, 0, 1), ebpfhook::NONE);
    EXPECT_EQ(call(1406, 2, 0, 4), err(errno_::einval));
    EXPECT_EQ(call(1406, 3, 0, 0), err(errno_::einval));
    EXPECT_EQ(call(1408, 16), err(errno_::einval));
}

TEST_F(EbpfCalls, MapsWithTheStagedValue) {
    // Op 0 returns each new map's index, 0 then 1; a third map, or size 65, gets enospc.
    EXPECT_EQ(call(1407, 0, 2, 8), 0u);
    EXPECT_EQ(call(1407, 0, 1, 4), 1u);
    EXPECT_EQ(call(1407, 0, 3, 4), err(errno_::enospc));
    EXPECT_EQ(call(1407, 0, 1, 65), err(errno_::enospc));
    // The staged value is 0 until op 9 sets it, and stays for later updates.
    EXPECT_EQ(call(1407, 2, 0, 5), 0u);
    EXPECT_EQ(call(1407, 1, 0, 5), 0u);
    // 4242 is staged from the first argument, so the updates at 109 and 110 store it.
    EXPECT_EQ(call(1407, 9, 4242), 0u);
    EXPECT_EQ(call(1407, 2, 0, 5), 0u);
    EXPECT_EQ(call(1407, 2, 0, 6), 0u);
    EXPECT_EQ(call(1407, 1, 0, 5), 4242u);
    EXPECT_EQ(call(1407, 1, 0, 6), 4242u);
    // Key 7 was never written, so the lookup gives 0.
    EXPECT_EQ(call(1407, 1, 0, 7), 0u);
    EXPECT_EQ(call(1407, 3, 0, 6), 0u);
    // The second delete of key 6 differs because the first already removed it.
    EXPECT_EQ(call(1407, 3, 0, 6), 1u);
    EXPECT_EQ(call(1407, 2, 1, 4), 1u) << "array index beyond the capacity";
    EXPECT_EQ(call(1407, 4, 1), 4u);
    EXPECT_EQ(call(1407, 8, 0), 2u);
    EXPECT_EQ(call(1407, 8, 3), 0u);
    // 64 is outside entries 0 to 7, so the ASSERT_LT below fails if the scan finds no match.
    u64 j = 64;
    for (u64 e = 0; e < 8; ++e)
        if (call(1407, 6, 0, e) == 5 && call(1407, 7, 0, e) == 1) j = e;
    ASSERT_LT(j, 8u);
    EXPECT_EQ(call(1407, 5, 0, j), 4242u);
    // Entry 64 lies outside the scanned range and reads 0.
    EXPECT_EQ(call(1407, 5, 0, 64), 0u);
    EXPECT_EQ(call(1407, 10, 0, 0), err(errno_::einval));
}

}  // namespace
