// The USB watchers after boot: the hot-plug pass and the media step in a
// kernel task of their own, so that what is plugged while programs run is
// seen without the boot-time hold loop.
#include "kernel/block/blk.hpp"
#include "kernel/block/wechsel.hpp"
#include "kernel/drv/usb/xhci.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/vfs.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sync/atomic.hpp"
#include "kernel/usb/usb.hpp"

namespace usb {

namespace {

constexpr u64 SEEN_GEN = 0, SEEN_GONE = 1, CLAIM = 2, TASK = 3;
constexpr u64 WATCH_TICKS = 10;

u64 word(u64 i) { return layout::USBWATCH_WORDS + 8 * i; }
u64 addr(Kd kd, u64 i) { return kd + word(i); }

}  // namespace

// Removals first, then arrivals, whenever the USB core's slot counters
// moved. Arrivals wait for a root file system (the first one starts the VFS
// over it): until then they stay unseen.
void media_step(Kd kd) {
    if (atomic::cas(addr(kd, CLAIM), 0, 1) != 0) return;
    u64 gen = msc_gen(kd), away = msc_weg(kd);
    if (away != kstate::get(kd, word(SEEN_GONE))) {
        kstate::set(kd, word(SEEN_GONE), away);
        for (u64 s = 0; s < MSC_SLOTS; ++s) {
            u64 dev = blk::usb_dev(s);
            if (msc_ready_at(kd, s) == 0 && wechsel::hat_dev(kd, dev) != 0) wechsel::geht(kd, dev);
        }
    }
    if (gen != kstate::get(kd, word(SEEN_GEN)) && (vfs::ready(kd) || fs::ready(kd))) {
        kstate::set(kd, word(SEEN_GEN), gen);
        for (u64 s = 0; s < MSC_SLOTS; ++s) {
            u64 dev = blk::usb_dev(s);
            if (msc_ready_at(kd, s) != 0 && wechsel::hat_dev(kd, dev) == 0) wechsel::kommt(kd, dev);
        }
    }
    atomic::store(addr(kd, CLAIM), 0);
}

void watch_start(Kd kd) {
    if (!ready(kd) || kstate::get(kd, word(TASK)) != 0) return;
    u64 slot = sched::create(kd, sched::KIND_USBWATCH, 2, 0, 0);
    if (slot != 0 && sched::start(kd, slot)) kstate::set(kd, word(TASK), slot);
}

void watch_body(Kd kd, u64) {
    for (;;) {
        sched::sleep_ticks(kd, WATCH_TICKS);
        hotplug_work(kd);
        media_step(kd);
    }
}

}  // namespace usb
