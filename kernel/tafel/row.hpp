// A board or crash line being composed: appends through the bounded text
// operations, so no builder writes past the capacity it was given.
#pragma once
#include "kernel/tafel/tafel.hpp"

namespace kgui {

struct Row {
    Kd kd;
    u8* buf;
    u64 cap;
    u64 n = 0;
    Row& t(const char* s) {
        n = puls_text(kd, buf, cap, n, s);
        return *this;
    }
    Row& d(u64 v) {
        n = pulse_num(kd, buf, cap, n, v);
        return *this;
    }
    Row& sd(i64 v) {
        if (v < 0) {
            t("-");
            return d(static_cast<u64>(-(v + 1)) + 1);
        }
        return d(static_cast<u64>(v));
    }
    Row& h(u64 v, u64 digits) {
        n = puls_hexn(kd, buf, cap, n, v, digits);
        return *this;
    }
    Row& h2(u64 v) {
        n = puls_hex(kd, buf, cap, n, v);
        return *this;
    }
    Row& two(u64 v) {
        n = pulse_two(kd, buf, cap, n, v);
        return *this;
    }
};

}  // namespace kgui
