// Root of the host: euid 0 in no container. Every host-wide call asks it,
// so a container's root is refused like any user and changes nothing, and
// the host's root passes on to the call's own checks; devfs gives the
// container's root no block node and no screen.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kernel/fs/devfs.hpp"
#include "kernel/fs/vfs.hpp"
#include "kernel/ipc/perm.hpp"
#include "kernel/klog.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/net/inet.hpp"
#include "kernel/net/netview.hpp"
#include "kernel/pwr/pmon.hpp"
#include "kernel/sched/ctr.hpp"
#include "kernel/pwr/susp.hpp"
#include "kernel/sys/sys.hpp"
#include "tests/host/fs/io_world.hpp"

namespace {

using namespace io_world;

const u64 PERM = err(errno_::eperm);

class HostRoot : public World {
   public:
    std::vector<u8> cwds = std::vector<u8>(32 * 0x200, 0);
    void SetUp() override {
        World::SetUp();
        kstate::set(kd(), layout::CWD_TABLE_PTR, reinterpret_cast<u64>(cwds.data()));
        klog::init(kd());
    }
    // ME with effective uid euid (real uid 0) in container c.
    void as(u64 euid, u64 c) {
        sched::tset(kd(), ME, f::uid, 0);
        sched::tset(kd(), ME, f::euid, euid);
        ctr::set_ctr(kd(), ME, c);
    }
};

TEST_F(HostRoot, OnlyEffectiveRootOutsideEveryContainer) {
    struct Case {
        u64 uid, euid, c;
        bool root, host;
    } cases[] = {
        {0, 0, 0, true, true},
        {0, 0, 1, true, false},       // a container's root
        {0, 0, 7, true, false},
        {1000, 0, 0, true, true},     // set-uid root
        {0, 1000, 0, false, false},   // real root, effective user
        {1000, 1000, 0, false, false},
        {0, 0, 9, true, true},        // a stored 9 is no container
    };
    for (const Case& c : cases) {
        sched::tset(kd(), ME, f::uid, c.uid);
        sched::tset(kd(), ME, f::euid, c.euid);
        sched::tset(kd(), ME, f::container, c.c);
        EXPECT_EQ(perm::is_root(kd(), ME), c.root) << c.uid << "/" << c.euid << " in " << c.c;
        EXPECT_EQ(perm::host_root(kd(), ME), c.host) << c.uid << "/" << c.euid << " in " << c.c;
    }
}

// One host-wide change each: its call, what the host's root gets, and the
// state it changes (read back; a refused call must leave it as it was).
struct Wide {
    const char* what;
    std::function<u64(HostRoot&)> call;
    u64 host_result;
    std::function<u64(HostRoot&)> state;
    u64 before, after;
};

TEST_F(HostRoot, HostWideCallsRefuseAContainersRootAndChangeNothing) {
    auto none = [](HostRoot&) -> u64 { return 0; };
    constexpr u64 SUSPEND = 0x53335333;
    Wide rows[] = {
        {"1301 address", [](HostRoot& t) { return sys::net_call(t.kd(), ME, 1301, 0, 0, 0); },
         err(errno_::enodev), none, 0, 0},
        {"1302 dhcp word", [](HostRoot& t) { return sys::net_call(t.kd(), ME, 1302, 0, 77, 0); }, 0,
         [](HostRoot& t) { return inet::dhcp_get(t.kd(), 0); }, 0, 77},
        {"1313 fallback", [](HostRoot& t) { return sys::net_call(t.kd(), ME, 1313, 2, 0, 0); }, 0,
         [](HostRoot& t) { return netview::fallback(t.kd()); }, 0, 2},
        {"1321 rate", [](HostRoot& t) { return sys::net_call(t.kd(), ME, 1321, 99, 0, 0); },
         err(errno_::einval), none, 0, 0},
        {"1322 router switch", [](HostRoot& t) { return sys::net_call(t.kd(), ME, 1322, 1, 0, 0); }, 0, none, 0, 0},
        {"1405 ebpf load", [](HostRoot& t) { return sys::net_call(t.kd(), ME, 1405, 99, USER, 1); },
         err(errno_::einval), none, 0, 0},
        {"1406 ebpf attach", [](HostRoot& t) { return sys::net_call(t.kd(), ME, 1406, 9, 0, 0); },
         err(errno_::einval), none, 0, 0},
        {"1407 ebpf map", [](HostRoot& t) { return sys::net_call(t.kd(), ME, 1407, 99, 0, 0); },
         err(errno_::einval), none, 0, 0},
        {"1860 klog level", [](HostRoot& t) { return sys::do_klog(t.kd(), ME, 20, 3, 0, 0); }, 0,
         [](HostRoot& t) { return klog::min_level(t.kd()); }, klog::min_level(kd()), 3},
        {"1830 energy monitor", [](HostRoot& t) { return sys::do_pmon(t.kd(), ME, 5, 2, 50); }, 0,
         [](HostRoot& t) { return pmon::scalar(t.kd(), pmon::s::interval); },
         pmon::scalar(kd(), pmon::s::interval), 50},
        {"169 reboot", [](HostRoot& t) { return sys::do_reboot(t.kd(), ME, SUSPEND); }, err(errno_::enosys), none,
         0, 0},
        {"1401 native fs off", [](HostRoot& t) { return sys::do_mount(t.kd(), 2); }, 0,
         [](HostRoot& t) { return kstate::get(t.kd(), layout::OFS_MOUNTED); }, 1, 0},
        // Past the check, the host's root finds no /mnt to mount on here.
        {"165 mount", [](HostRoot& t) { return sys::do_vfs_mount(t.kd(), ME, USER, USER + 64, USER + 128, 0); },
         err(errno_::enoent), none, 0, 0},
        {"166 umount", [](HostRoot& t) { return sys::do_vfs_umount(t.kd(), ME, USER + 64); }, err(errno_::enoent),
         none, 0, 0},
        {"1332 container create", [](HostRoot& t) { return sys::ctr_call(t.kd(), ME, 1332, 0, 0, 0); }, 2,
         [](HostRoot& t) { return ctr::count(t.kd()); }, 1, 2},
    };
    // Measured without S3: the host's root gets ENOSYS from the suspend command.
    susp::rec(kd()).measured = 1;
    susp::rec(kd()).why = susp::miss::no_s3;
    put(USER, std::string("none") + '\0');
    put(USER + 64, std::string("/mnt") + '\0');
    put(USER + 128, std::string("proc") + '\0');
    vfs::init(kd());
    ASSERT_EQ(ctr::alloc(kd()), 1u);  // the container the refused callers are in
    ctr::root_set(kd(), 1, reinterpret_cast<u64>("/box"));
    // do_mount asks about the task on the CPU, which is the task under test.
    for (const Wide& w : rows) {
        kstate::set(kd(), layout::OFS_MOUNTED, 1);
        for (u64 c : {1ull, 0ull}) {
            for (u64 euid : {0ull, 1000ull}) {
                if (c == 0 && euid == 0) continue;
                as(euid, c);
                u64 denied = perm::denied(kd());
                EXPECT_EQ(w.call(*this), PERM) << w.what << " euid " << euid << " in " << c;
                EXPECT_EQ(w.state(*this), w.before) << w.what << " changed by euid " << euid << " in " << c;
                if (std::string(w.what) == "169 reboot") EXPECT_EQ(perm::denied(kd()), denied + 1);
            }
        }
        as(0, 0);
        EXPECT_EQ(w.call(*this), w.host_result) << w.what << " as the host's root";
        EXPECT_EQ(w.state(*this), w.after) << w.what << " as the host's root";
    }
}

TEST_F(HostRoot, DevfsGivesAContainerNoBlockNodeAndNoScreen) {
    struct Case {
        u64 euid, c, node, want;
        bool ok;
    } cases[] = {
        {0, 0, devfs::N_HDA, 6, true},       {0, 0, devfs::N_FB, 6, true},     {0, 0, devfs::N_RAM0, 4, true},
        {0, 1, devfs::N_HDA, 4, false},      {0, 1, devfs::N_NVME0, 2, false}, {0, 1, devfs::N_RAM0, 4, false},
        {0, 1, devfs::N_FB, 4, false},       {0, 1, devfs::N_NULL, 6, true},   {0, 1, devfs::N_RANDOM, 4, true},
        {0, 1, devfs::N_RANDOM, 2, false},   {1000, 0, devfs::N_HDA, 4, false}, {1000, 0, devfs::N_ZERO, 6, true},
        {1000, 1, devfs::N_HDB, 4, false},   {1000, 1, devfs::N_TTY, 6, true},
    };
    for (const Case& c : cases) {
        as(c.euid, c.c);
        EXPECT_EQ(devfs::may_open(kd(), ME, c.node, c.want), c.ok)
            << "node " << c.node << " want " << c.want << " euid " << c.euid << " in " << c.c;
    }
}

}  // namespace
