// Operation-record accessors that only read a field every card driver's
// unit record keeps under the same name; each driver passes its own unit
// lookup and fills the rest of its netdev::NicOps itself.
#pragma once
#include "kernel/arch/arch.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/types.hpp"

namespace nicfields {

// A frame into a card's buffer: whole words first. A byte string move is
// one emulated step per byte under an emulator, eight times the steps.
inline void copy_frame(u64 dst, u64 src, u64 n) {
    u64 words = n / 8;
    arch::copy_words(dst, src, words);
    arch::copy_octets(dst + words * 8, src + words * 8, n % 8);
}

template <auto unit> struct Counters {
    static u64 ready(Kd kd, u64 n) { return unit(kd, n).ready; }
    static u64 bdf(Kd kd, u64 n) { return unit(kd, n).bdf; }
    static u64 irqs(Kd kd, u64 n) { return unit(kd, n).irqs; }
    static u64 rx_frames(Kd kd, u64 n) { return unit(kd, n).rx_frames; }
    static u64 tx_frames(Kd kd, u64 n) { return unit(kd, n).tx_frames; }
    static u64 tx_drops(Kd kd, u64 n) { return unit(kd, n).tx_drops; }
    static u64 rx_octets(Kd kd, u64 n) { return unit(kd, n).rx_octets; }
    static u64 tx_octets(Kd kd, u64 n) { return unit(kd, n).tx_octets; }
    static u64 mac_at(Kd kd, u64 n, u64 i) { return i < 6 ? unit(kd, n).mac >> (8 * i) & 0xFF : 0; }
};

// Cards with one legacy ring pair of a fixed size and no MSI-X: the device id
// stands for the feature word, and every frame moved counts as a notification.
template <auto unit, u64 ring> struct Legacy : Counters<unit> {
    static u64 idx(Kd kd, u64 n) { return unit(kd, n).idx; }
    static u64 features(Kd kd, u64 n) { return unit(kd, n).device_id; }
    static u64 queue_size(Kd kd, u64 n) { return unit(kd, n).ready ? ring : 0; }
    static u64 msix(Kd, u64) { return 0; }
    static u64 notified(Kd kd, u64 n) { return wrap_add<u64>(unit(kd, n).rx_frames, unit(kd, n).tx_frames); }
    static u64 link_up(Kd kd, u64 n) { return unit(kd, n).link; }
    static u64 link_speed(Kd kd, u64 n) { return unit(kd, n).link ? unit(kd, n).speed : 0; }
};

}  // namespace nicfields
