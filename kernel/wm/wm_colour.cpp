// Colour functions on rgb24 values shared by the title bar, the window
// painter and the background blur.
#include "kernel/wm/wm.hpp"

namespace wm {

u64 lum3(u64 rgb) { return (rgb >> 16 & 0xFF) + (rgb >> 8 & 0xFF) + (rgb & 0xFF); }

u64 shade24(u64 rgb, u64 amount, bool lighter) {
    u64 out = 0;
    for (u64 sh = 0; sh <= 16; sh += 8) {
        u64 c = rgb >> sh & 0xFF;
        if (lighter) c = amount >= 255 - c ? 255 : c + amount;
        else c = c > amount ? c - amount : 0;
        out |= c << sh;
    }
    return out;
}

u64 mix24(u64 a, u64 b, u64 t) {
    if (t > 100) t = 100;
    u64 out = 0;
    for (u64 sh = 0; sh <= 16; sh += 8) out |= ((a >> sh & 0xFF) * (100 - t) + (b >> sh & 0xFF) * t) / 100 << sh;
    return out;
}

}  // namespace wm
