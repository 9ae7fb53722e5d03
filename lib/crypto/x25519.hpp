// X25519 (RFC 7748) on the generic Montgomery arithmetic of big, with a
// constant-time ladder. WireGuard derives its public keys and shared secrets
// with it and treats a result of 0 (all-zero output) as a failure.
#pragma once
#include "kernel/lib/types.hpp"
#include "lib/crypto/big.hpp"

namespace x25519 {

// out := X25519(scalar, u); 1, or 0 when out is all zero (a small-order u).
u64 x25519(const u8 scalar[32], const u8 u[32], u8 out[32]);
// X25519 with u = 9: the public key of a private key.
u64 x25519_base(const u8 scalar[32], u8 out[32]);
// The same; draws no random bytes.
u64 x25519_keypair(const u8 priv[32], u8 pub[32]);

// Exchanges the 8 limbs of a and b when swap is 1, by mask.
void cswap(u64 swap, big_number* a, big_number* b);
void field_p(big_number* a);
void field_p_minus_2(big_number* a);
void from_le(big_number* a, const u8 bytes[32]);
void to_le(const big_number* a, u8 out[32]);
u8 ld8(u64 base, u64 index);
void st8(u64 base, u64 index, u64 value);

}  // namespace x25519
