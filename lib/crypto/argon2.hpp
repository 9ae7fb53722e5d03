// Argon2 version 0x13 (RFC 9106) over a block matrix in caller memory, in
// pieces a caller can spread over CPUs: check, prepare (H0 and the first two
// blocks of each lane), fill one segment, finish. Within one slice the lanes
// may be filled in any order or at once; a slice is a barrier. No secret key
// and no associated data. argon2_any/argon2id run everything on one task.
#pragma once
#include "kernel/lib/types.hpp"

namespace argon2 {

constexpr u64 BLOCK = 1024;
constexpr u64 WORDS = 128;
constexpr u64 VERSION = 0x13;
constexpr u64 TYPE_D = 0;
constexpr u64 TYPE_I = 1;
constexpr u64 TYPE_ID = 2;

// 1 when t >= 1, 1 <= p < 2^24, salt length >= 8, T >= 4, m >= 8p and every
// value fits the 32 bits it is hashed with; else 0.
u64 geometrie_ok(u64 t, u64 m, u64 p, u64 saltlen, u64 taglen);
// Segment length q = m / (4p); the lane length is 4q, the matrix 4qp blocks.
u64 geometrie_seglen(u64 m, u64 p);

// H0 and columns 0 and 1 of every lane; 0 on bad parameters (matrix untouched).
u64 prepare(const u8* pwd, u64 pwdlen, const u8* salt, u64 saltlen, u64 t, u64 m, u64 p,
            u8* matrix, u64 taglen, u64 y);
// One segment (pass, slice, lane). addr and input are two 1 KiB scratch
// blocks; concurrent calls need their own pairs.
void fill_segment(u8* matrix, u64 pass, u64 slice, u64 lane, u64 p, u64 lanelen, u64 q, u64 mprime,
                  u64 t, u64 y, u8* addr, u8* input);
// Tag from the last column; 0 if taglen is 0.
u64 finish(const u8* matrix, u64 p, u64 lanelen, u8* out, u64 taglen);
// Every segment in order on the calling task.
u64 passes(u8* matrix, u64 t, u64 p, u64 lanelen, u64 q, u64 mprime, u64 y);
// The matrix must hold 4 * (m / 4p) * p blocks of 1 KiB. 1 with the tag in
// out, 0 on bad parameters (including y > 2 and a password of 2^32 bytes or more).
u64 argon2_any(const u8* pwd, u64 pwdlen, const u8* salt, u64 saltlen, u64 t, u64 m, u64 p,
               u8* matrix, u8* out, u64 taglen, u64 y);
u64 argon2id(const u8* pwd, u64 pwdlen, const u8* salt, u64 saltlen, u64 t, u64 m, u64 p,
             u8* matrix, u8* out, u64 taglen);

// Variable-length hash H'; 0 if outlen is 0.
u64 h_prime(const u8* in, u64 inlen, u8* out, u64 outlen);
// G(X, Y) into out, or XORed into out when xor_flag is set; out may be X or Y.
void compress_g(u8* out, const u8* x, const u8* y, u64 xor_flag);
u64 index_alpha(u64 j1, u64 lanelen, u64 q, u64 pass, u64 slice, u64 index, u64 same_lane);
void perm(u64 w[16]);
void gb(u64 v[16], u64 a, u64 b, u64 c, u64 d);

void put_le32(u8* buf, u64 off, u64 value);
u64 rotr64(u64 x, u64 n);
u8 ld8(u64 base, u64 index);
void st8(u64 base, u64 index, u64 value);
u64 qget(const u8* block, u64 i);
void qput(u8* block, u64 i, u64 value);

}  // namespace argon2
