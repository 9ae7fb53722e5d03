// What a container member sees of other processes: /proc lists and finds
// only its container's processes, the traffic monitor (1320) shows the rows
// of other tasks and their sockets as empty, and descriptor and capability
// passing (2209, 2006) find no process outside, root inside or not; the
// same calls from outside every container see everything.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/fs/mnt.hpp"
#include "kernel/fs/procfs.hpp"
#include "kernel/fs/vfs.hpp"
#include "kernel/ipc/cap.hpp"
#include "kernel/klog.hpp"
#include "kernel/net/netmon.hpp"
#include "kernel/sched/ctr.hpp"
#include "kernel/sys/sys.hpp"
#include "tests/host/fs/io_world.hpp"

namespace {

using namespace io_world;

class CtrView : public World {
   public:
    std::vector<u8> cwds = std::vector<u8>(32 * 0x200, 0);
    void SetUp() override {
        World::SetUp();
        kstate::set(kd(), layout::CWD_TABLE_PTR, reinterpret_cast<u64>(cwds.data()));
        klog::init(kd());
        vfs::init(kd());
        ASSERT_EQ(mnt::alloc(kd(), true), 0u);
        mnt::set(kd(), 0, mnt::f::kind, vfs::K_OFS);
        mnt::set_path(kd(), 0, "/");
        ASSERT_EQ(mnt::alloc(kd(), false), 1u);
        mnt::set(kd(), 1, mnt::f::kind, vfs::K_PROC);
        mnt::set_path(kd(), 1, "/proc");
        mnt::set_root(kd(), 1, procfs::node_root(kd()));
        netmon::task_clear(kd(), OTHER, OTHER_PID);
        netmon::name_set(kd(), OTHER, "/bin/geheim");
        netmon::tadd(kd(), OTHER, 0, 123);
        netmon::sock_open(kd(), 3, OTHER, OTHER_PID, 1);
    }
    // Process entries of /proc's listing, as pids.
    std::vector<std::string> pids() {
        std::vector<std::string> out;
        char name[64];
        for (u64 n = 0; procfs::p_readdir(kd(), 1, procfs::node_root(kd()), n, name) != 0; ++n)
            if (name[0] >= '0' && name[0] <= '9') out.push_back(name);
        return out;
    }
    std::string status_of(u64 slot) {
        std::string s(4096, '\0');
        s.resize(procfs::p_read(kd(), 1, procfs::node(procfs::A_PFILE, slot, procfs::P_STATUS), 0,
                                reinterpret_cast<u64>(s.data()), s.size()));
        return s;
    }
    u64 monitor(u64 table, u64 row, u64 field) { return sys::net_call(kd(), ME, 1320, table, row, field); }
};

// Each row: ME's container, OTHER's container, whether ME sees OTHER.
struct Where {
    u64 me, other;
    bool sees;
} const WHERE[] = {{0, 0, true}, {0, 2, true}, {2, 0, false}, {2, 3, false}, {2, 2, true}};

TEST_F(CtrView, ProcListsAndFindsOnlyTheContainersProcesses) {
    const std::string me = std::to_string(PID), other = std::to_string(OTHER_PID);
    for (const Where& w : WHERE) {
        ctr::set_ctr(kd(), ME, w.me);
        ctr::set_ctr(kd(), OTHER, w.other);
        std::vector<std::string> list = pids();
        bool listed = std::find(list.begin(), list.end(), other) != list.end();
        EXPECT_EQ(listed, w.sees) << w.me << " looks at " << w.other;
        EXPECT_NE(std::find(list.begin(), list.end(), me), list.end()) << "itself";
        EXPECT_EQ(procfs::p_lookup(kd(), 1, ("/" + other).c_str()) != 0, w.sees) << w.me << " at " << w.other;
        EXPECT_EQ(procfs::p_lookup(kd(), 1, ("/" + other + "/status").c_str()) != 0, w.sees);
        EXPECT_NE(procfs::p_lookup(kd(), 1, "/self/status"), 0u);
        // A node found earlier (before entering) reads nothing once out of view.
        EXPECT_EQ(status_of(OTHER).find("Pid:") != std::string::npos, w.sees) << w.me << " reads " << w.other;
        char name[64];
        EXPECT_EQ(procfs::p_readdir(kd(), 1, procfs::node(procfs::A_PROC, OTHER, 0), 2, name) != 0, w.sees);
        // The kernel task is in no container: a member never sees it.
        bool ktask = std::find(list.begin(), list.end(), std::to_string(KTASK_PID)) != list.end();
        EXPECT_EQ(ktask, w.me == 0);
    }
}

TEST_F(CtrView, TrafficMonitorShowsOtherRowsEmpty) {
    for (const Where& w : WHERE) {
        ctr::set_ctr(kd(), ME, w.me);
        ctr::set_ctr(kd(), OTHER, w.other);
        EXPECT_EQ(monitor(1, OTHER, 6), w.sees ? OTHER_PID : 0) << w.me << " at " << w.other;
        EXPECT_EQ(monitor(1, OTHER, 0), w.sees ? 123u : 0);
        EXPECT_EQ(monitor(1, OTHER, 7), w.sees ? 1u : 0);
        EXPECT_EQ(monitor(3, OTHER, 0), w.sees ? 'g' : 0);
        EXPECT_EQ(monitor(2, 3, 0), w.sees ? 1u : 0) << "socket in use";
        EXPECT_EQ(monitor(2, 3, 2), w.sees ? OTHER_PID : 0) << "socket owner";
        EXPECT_EQ(monitor(1, ME, 6), PID) << "its own row";
        // The ranges and fields are checked as before, seen or not.
        EXPECT_EQ(monitor(1, 32, 0), err(errno_::esrch));
        EXPECT_EQ(monitor(1, OTHER, 10), err(errno_::einval));
        EXPECT_EQ(monitor(2, 3, 14), err(errno_::einval));
    }
}

TEST_F(CtrView, PassingReachesNoProcessOutsideTheContainer) {
    for (u64 euid : {0ull, 1000ull}) {
        sched::tset(kd(), ME, f::euid, euid);
        sched::tset(kd(), ME, f::uid, euid);
        // The target runs as its user alone: a set-id process is foreign.
        for (u64 fld : {f::uid, f::euid, f::suid}) sched::tset(kd(), OTHER, fld, euid);
        for (const Where& w : WHERE) {
            ctr::set_ctr(kd(), ME, w.me);
            ctr::set_ctr(kd(), OTHER, w.other);
            // A process in view is the caller's own only in the caller's
            // container: the host's uid 1000 is not a container's.
            bool reaches = w.sees && (euid == 0 || w.me == w.other);
            EXPECT_EQ(sys::reach_process(kd(), ME, OTHER) == sys::Reach::ok, reaches) << euid << " " << w.me;
            // 2209 with no such descriptor: out of view is "no such process"
            // before the descriptor is looked at.
            u64 r = sys::handle_call(kd(), ME, 2209, OTHER_PID, 99, 0, 0, 0);
            EXPECT_EQ(r, w.sees ? static_cast<u64>(handle::E_RIGHT) : static_cast<u64>(handle::E_TARGET))
                << euid << " " << w.me << " to " << w.other;
            u64 h = sys::grant_console(kd(), ME, cap::R_PASS | cap::R_READ);
            ASSERT_NE(h, 0u);
            u64 g = sys::native(kd(), ME, 2006, h, cap::R_READ, OTHER_PID, 0, 0);
            if (reaches) {
                EXPECT_LT(static_cast<i64>(g), 1ll << 40) << "granted";
                EXPECT_GT(static_cast<i64>(g), 0);
            } else {
                EXPECT_EQ(g, static_cast<u64>(cap::err(w.sees ? cap::E_RIGHT : cap::E_PROCESS))) << euid << " " << w.me;
                cap::close(kd(), ME, h);
            }
        }
    }
}

}  // namespace
