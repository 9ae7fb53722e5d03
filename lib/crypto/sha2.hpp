// The rounds SHA-256 and SHA-512 share, on words of either size: one round
// with the working variables in rotated roles, the message schedule as a
// rolling window of sixteen words, and sixteen rounds with constant indexes,
// so that the state and the window stay in registers. C names the word type
// and the rotations of the hash's four sigma functions (the last of each
// small sigma is a shift).
#pragma once
#include "kernel/lib/checked.hpp"
#include "kernel/lib/types.hpp"

namespace sha2 {

template <class W> [[gnu::always_inline]] inline W ror(W x, u32 n) {
    if constexpr (sizeof(W) == 4) return __builtin_rotateright32(x, n);
    else return __builtin_rotateright64(x, n);
}

template <class W> [[gnu::always_inline]] inline W add(W a, W b) { return wrap_add(a, b); }

// Only d and h change: no register moves between rounds. bc is b ^ c on
// entry and a ^ b on return, which is the next round's b ^ c: Maj then
// costs two operations, b ^ ((a ^ b) & (b ^ c)). Sigma1(e) is added last:
// it ends the longest chain from one round's e to the next.
template <class C, class W = typename C::Word>
[[gnu::always_inline]] inline void round(W a, W b, W c, W& d, W e, W f, W g, W& h, W kw, W& bc) {
    W t1 = add(add(add(h, kw), g ^ (e & (f ^ g))), ror(e, C::S1[0]) ^ ror(e, C::S1[1]) ^ ror(e, C::S1[2]));
    d = add(d, t1);
    W ab = a ^ b;
    h = add(t1, add<W>(ror(a, C::S0[0]) ^ ror(a, C::S0[1]) ^ ror(a, C::S0[2]), b ^ (ab & bc)));
    bc = ab;
}

// Word I of this group of sixteen: as loaded for the first group, else the
// next schedule word put in place of w[I] in the rolling window.
template <class C, u32 I, bool SCHED, class W = typename C::Word> [[gnu::always_inline]] inline W word(W w[16]) {
    if (!SCHED) return w[I];
    W w15 = w[(I + 1) & 15], w2 = w[(I + 14) & 15];
    W s0 = ror(w15, C::s0[0]) ^ ror(w15, C::s0[1]) ^ (w15 >> C::s0[2]);
    W s1 = ror(w2, C::s1[0]) ^ ror(w2, C::s1[1]) ^ (w2 >> C::s1[2]);
    w[I] = add(add(w[I], s0), add(w[(I + 9) & 15], s1));
    return w[I];
}

template <class C, bool SCHED, class W = typename C::Word>
[[gnu::always_inline]] inline void rounds16(W v[8], W w[16], const W* k) {
    W a = v[0], b = v[1], c = v[2], d = v[3], e = v[4], f = v[5], g = v[6], h = v[7];
    W bc = b ^ c;
    round<C>(a, b, c, d, e, f, g, h, add(k[0], word<C, 0, SCHED>(w)), bc);
    round<C>(h, a, b, c, d, e, f, g, add(k[1], word<C, 1, SCHED>(w)), bc);
    round<C>(g, h, a, b, c, d, e, f, add(k[2], word<C, 2, SCHED>(w)), bc);
    round<C>(f, g, h, a, b, c, d, e, add(k[3], word<C, 3, SCHED>(w)), bc);
    round<C>(e, f, g, h, a, b, c, d, add(k[4], word<C, 4, SCHED>(w)), bc);
    round<C>(d, e, f, g, h, a, b, c, add(k[5], word<C, 5, SCHED>(w)), bc);
    round<C>(c, d, e, f, g, h, a, b, add(k[6], word<C, 6, SCHED>(w)), bc);
    round<C>(b, c, d, e, f, g, h, a, add(k[7], word<C, 7, SCHED>(w)), bc);
    round<C>(a, b, c, d, e, f, g, h, add(k[8], word<C, 8, SCHED>(w)), bc);
    round<C>(h, a, b, c, d, e, f, g, add(k[9], word<C, 9, SCHED>(w)), bc);
    round<C>(g, h, a, b, c, d, e, f, add(k[10], word<C, 10, SCHED>(w)), bc);
    round<C>(f, g, h, a, b, c, d, e, add(k[11], word<C, 11, SCHED>(w)), bc);
    round<C>(e, f, g, h, a, b, c, d, add(k[12], word<C, 12, SCHED>(w)), bc);
    round<C>(d, e, f, g, h, a, b, c, add(k[13], word<C, 13, SCHED>(w)), bc);
    round<C>(c, d, e, f, g, h, a, b, add(k[14], word<C, 14, SCHED>(w)), bc);
    round<C>(b, c, d, e, f, g, h, a, add(k[15], word<C, 15, SCHED>(w)), bc);
    v[0] = a, v[1] = b, v[2] = c, v[3] = d, v[4] = e, v[5] = f, v[6] = g, v[7] = h;
}

// Four rounds on variables in the roles a..h; the roles move on by four,
// so sixteen rounds are four calls, every other one with the halves of the
// variables exchanged. bc as for round.
template <class C, class W = typename C::Word>
[[gnu::always_inline]] inline void rounds4(W& a, W& b, W& c, W& d, W& e, W& f, W& g, W& h, const W* kw, W& bc) {
    round<C>(a, b, c, d, e, f, g, h, kw[0], bc);
    round<C>(h, a, b, c, d, e, f, g, kw[1], bc);
    round<C>(g, h, a, b, c, d, e, f, kw[2], bc);
    round<C>(f, g, h, a, b, c, d, e, kw[3], bc);
}

// Rounds 4q..4q+3 of a group of sixteen, K + W taken from kw[0..3].
template <class C, class W = typename C::Word>
[[gnu::always_inline]] inline void quarter(W v[8], const W* kw, u32 q, W& bc) {
    if (q % 2 == 0) rounds4<C>(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], kw, bc);
    else rounds4<C>(v[4], v[5], v[6], v[7], v[0], v[1], v[2], v[3], kw, bc);
}

}  // namespace sha2
