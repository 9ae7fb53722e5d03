// The VM calls' capability side on VM records set up by hand: refusals in
// their order, rights, the generation a capability carries, per-VM values,
// the status record in user memory, and a VM's end with its last capability
// or its owner. Running a guest needs SVM and is shown by the boot tests.
#include <gtest/gtest.h>

#include "kernel/hv/hv.hpp"
#include "kernel/hv/hv_vm.hpp"
#include "kernel/ipc/cap.hpp"
#include "kernel/sched/release.hpp"
#include "kernel/sys/sys.hpp"
#include "tests/host/fs/io_world.hpp"

namespace {

using namespace io_world;

u64 err(i64 n) { return static_cast<u64>(-n); }

class VmCalls : public World {
   public:
    void SetUp() override {
        World::SetUp();
        cap::clear_task(kd(), ME, PID);
        cap::clear_task(kd(), OTHER, OTHER_PID);
        hv::set(kd(), hv::SVM_ON, 1);
        sys::init(kd());  // the calls' release hooks
        EXPECT_EQ(call(ME, 1500, 9, 0x6B), err(4));
    }
    u64 call(u64 task, u64 nr, u64 a0, u64 a1 = 0) { return sys::vm_call(kd(), task, nr, a0, a1); }
    // A VM as creation leaves it, made by the VM calls (one capability).
    void fake_vm(u64 vm, u64 gen, u64 owner) {
        hv::VmRecord& r = hv::vm_at(kd(), vm);
        r = hv::VmRecord{};
        r.state = hv::VM_READY;
        r.generation = gen;
        r.owner = owner;
        r.kind = 0;
        r.exits = 17;
        r.result = 0x1234;
        r.refs = 1;
    }
    // The capability object: the slot with its generation above it.
    u64 grant(u64 task, u64 vm, u64 gen, u64 rights, u64 kind = cap::KIND_VM) {
        return cap::insert(kd(), task, kind, rights, kind == cap::KIND_VM ? (gen << 8) | vm : 1);
    }
};

TEST_F(VmCalls, RefusalsInOrder) {
    fake_vm(2, 5, ME);
    u64 h = grant(ME, 2, 5, 0x6B);
    u64 console = grant(ME, 0, 0, 0x3A, cap::KIND_CONSOLE);
    u64 status_only = grant(ME, 2, 5, 0x20);
    u64 stale = grant(ME, 2, 4, 0x6B);
    u64 foreign = grant(OTHER, 2, 5, 0x6B);
    struct {
        u64 nr, handle, want;
    } cases[] = {
        {1501, 0, err(1)},           {1501, h + (u64{1} << 32), err(1)}, {1501, console, err(6)},
        {1501, stale, err(1)},       {1501, status_only, err(2)},      {1503, status_only, err(2)},
        {1504, status_only, err(2)}, {1502, stale, err(1)},            {1501, foreign, err(1)},
        {1502, status_only, 0},      {1505, h, err(4)},
    };
    for (auto c : cases) EXPECT_EQ(call(ME, c.nr, c.handle, 0), c.want) << c.nr << " " << std::hex << c.handle;
    // Not switched on: creation refuses every kind.
    hv::set(kd(), hv::SVM_ON, 0);
    EXPECT_EQ(call(ME, 1500, 0, 0x6B), err(9));
    EXPECT_EQ(call(ME, 1500, 9, 0x6B), err(9));
}

TEST_F(VmCalls, ValuesAreTheVmsOwn) {
    fake_vm(1, 3, ME);
    fake_vm(4, 9, ME);
    hv::vm_value_put(kd(), 1, 3, 0x5A5A);
    hv::vm_value_put(kd(), 4, 3, 0x7777);
    hv::value_put(kd(), 3, 0x1111);
    u64 a = grant(ME, 1, 3, 0x01), b = grant(ME, 4, 9, 0x01);
    EXPECT_EQ(call(ME, 1504, a, 3), 0x5A5Au);
    EXPECT_EQ(call(ME, 1504, b, 3), 0x7777u);
    EXPECT_EQ(call(ME, 1504, a, 64), 0u);
}

TEST_F(VmCalls, StatusRecordInUserMemory) {
    fake_vm(0, 1, ME);
    u64 h = grant(ME, 0, 1, 0x20);
    for (u64 i = 0; i < 40; ++i) *at(USER + i) = 0xEE;
    EXPECT_EQ(call(ME, 1502, h, USER), 0u);
    u64 rec[5];
    std::memcpy(rec, at(USER), 40);
    EXPECT_EQ(rec[0], hv::VM_READY);
    EXPECT_EQ(rec[1], 17u);
    EXPECT_EQ(rec[2], 0x1234u);
    EXPECT_EQ(rec[3], 0u);
    EXPECT_EQ(rec[4], hv::exits_total(kd()));
    EXPECT_EQ(call(ME, 1502, h, RO_PAGE), err(4));
    EXPECT_EQ(call(ME, 1502, h, UNMAPPED), err(4));
    EXPECT_EQ(call(ME, 1502, h, RO_PAGE - 39), err(4));  // runs onto the read-only page
}

TEST_F(VmCalls, DestroyClosesTheHandleAndStaleOnesStayOut) {
    fake_vm(3, 7, ME);
    u64 h = grant(ME, 3, 7, 0x6B), d = grant(ME, 3, 7, 0x23);
    EXPECT_EQ(call(ME, 1503, d, 0), err(2));
    EXPECT_EQ(call(ME, 1503, h, 0), 0u);
    EXPECT_EQ(hv::vm_state(kd(), 3), hv::VM_FREE);
    EXPECT_EQ(call(ME, 1503, h, 0), err(1));  // closed
    EXPECT_EQ(call(ME, 1502, d, 0), err(1));  // its VM is gone
    // A new VM in the same slot is out of the old capability's reach.
    fake_vm(3, 8, OTHER);
    EXPECT_EQ(call(ME, 1502, d, 0), err(1));
    EXPECT_EQ(call(ME, 1504, d, 0), err(1));
}

TEST_F(VmCalls, LastCapabilityClosedDestroys) {
    fake_vm(5, 2, ME);
    u64 h = grant(ME, 5, 2, 0x6B);
    u64 g = grant(OTHER, 5, 2, 0x23);
    EXPECT_TRUE(cap::close(kd(), ME, h));
    sys::vm_caps_changed(kd());
    EXPECT_TRUE(hv::vm_valid(kd(), 5));  // OTHER still names it
    EXPECT_EQ(hv::vget(kd(), 5, hv::VF_REFS), 1u);
    EXPECT_TRUE(cap::close(kd(), OTHER, g));
    sys::vm_caps_changed(kd());
    EXPECT_FALSE(hv::vm_valid(kd(), 5));
    // The hypervisor's own VMs carry no count and are never collected.
    fake_vm(6, 1, 0);
    hv::vset(kd(), 6, hv::VF_REFS, 0);
    sys::vm_caps_changed(kd());
    EXPECT_TRUE(hv::vm_valid(kd(), 6));
}

TEST_F(VmCalls, OwnersEndDestroysOthersEndReleases) {
    fake_vm(0, 4, ME);
    fake_vm(1, 4, OTHER);
    grant(ME, 0, 4, 0x6B);
    grant(OTHER, 0, 4, 0x23);  // a grant to another process
    grant(OTHER, 1, 4, 0x6B);
    // OTHER ends: its own VM goes; ME's stays, though OTHER held a capability of it.
    release::run(kd(), OTHER, release::END);
    EXPECT_FALSE(hv::vm_valid(kd(), 1));
    EXPECT_TRUE(hv::vm_valid(kd(), 0));
    EXPECT_EQ(hv::vget(kd(), 0, hv::VF_REFS), 1u);
    // An exec is no end.
    release::run(kd(), ME, release::EXEC);
    EXPECT_TRUE(hv::vm_valid(kd(), 0));
    release::run(kd(), ME, release::END);
    EXPECT_FALSE(hv::vm_valid(kd(), 0));
}

TEST_F(VmCalls, RunningVmIsNotDestroyed) {
    fake_vm(2, 1, ME);
    u64 h = grant(ME, 2, 1, 0x6B);
    hv::vset(kd(), 2, hv::VF_RUNNING, 2);  // on CPU 1
    EXPECT_EQ(call(ME, 1503, h, 0), errno_::neg(errno_::ebusy));
    EXPECT_TRUE(hv::vm_valid(kd(), 2));
    EXPECT_TRUE(cap::close(kd(), ME, h));
    sys::vm_caps_changed(kd());
    EXPECT_TRUE(hv::vm_valid(kd(), 2));  // stays marked for the next release
    EXPECT_EQ(hv::vget(kd(), 2, hv::VF_REFS), 1u);
    hv::vset(kd(), 2, hv::VF_RUNNING, 0);
    sys::vm_caps_changed(kd());
    EXPECT_FALSE(hv::vm_valid(kd(), 2));
}

}  // namespace
