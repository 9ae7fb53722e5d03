// The sharing call (1322): the connection-sharing router's switch, its
// addresses, its client records and its counters.
#include "kernel/ipc/perm.hpp"
#include "kernel/lib/errno.hpp"
#include "kernel/net/share.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sys/sys.hpp"

namespace sys {

// Selectors 0 to 6 and 12 to 15 read or set router-wide state. Selectors 7 to 11 take arg as a
// client index below CLIENTS.
u64 do_share(Kd kd, u64 task, u64 selector, u64 arg) {
    auto err = [](u64 e) { return errno_::neg(e); };
    switch (selector) {
        case 1:
            if (!perm::host_root(kd, task)) return err(errno_::eperm);
            // One card cannot be both the uplink and the LAN.
            if (arg != 0 && share::on(kd) == 0 && share::uplink(kd) == share::shared(kd))
                return err(errno_::enodev);
            // The card check applies only when the router is switched on from off. arg is stored
            // as given, not normalized.
            share::set_on(kd, arg);
            return 0;
        case 0: return share::on(kd);
        case 2: return share::my_ip(kd);
        case 3: return share::mask(kd);
        case 4: return share::pool_first(kd);
        case 5: return share::pool_last(kd);
        case 6: return share::CLIENTS;
        case 14: return share::uplink(kd);
        case 15: return share::shared(kd);
        case 12: return share::nat_live(kd);
        case 13: return share::stat(kd, arg);
        default: break;
    }
    // An unknown selector also gets here and ends in EINVAL either way.
    if (arg >= share::CLIENTS) return err(errno_::einval);
    switch (selector) {
        // The seen field is reported as 1 or 0.
        case 7: return share::client_at(kd, arg, share::C_SEEN) != 0 ? 1 : 0;
        case 8: return share::client_at(kd, arg, share::C_MAC);
        case 9: return share::client_at(kd, arg, share::C_ADDR);
        case 10: return share::client_at(kd, arg, share::C_OCT_FROM);
        case 11: return share::client_at(kd, arg, share::C_OCT_TO);
        default: return err(errno_::einval);
    }
}

}  // namespace sys
