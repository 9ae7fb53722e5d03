#include "kernel/klog.hpp"

#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"

namespace klog {

void init(Kd kd) { set_levels(kd, INFO, WARN); }

void set_levels(Kd kd, u64 kept, u64 echoed) {
    kstate::set(kd, layout::KLOG_KEPT_LEVEL, kept);
    kstate::set(kd, layout::KLOG_ECHO_LEVEL, echoed);
}

u64 kept_level(Kd kd) { return kstate::get(kd, layout::KLOG_KEPT_LEVEL); }
u64 echo_level(Kd kd) { return kstate::get(kd, layout::KLOG_ECHO_LEVEL); }

}  // namespace klog
