// The kernel random generator. (rand_: the C library owns the name rand.)
// A ChaCha20 keystream whose key is rebuilt at every seeding from a pool
// that interrupts stir, the TSC, the boot epoch and RDSEED/RDRAND; it
// reseeds itself after every 4096 bytes handed out.
#pragma once
#include "kernel/lib/types.hpp"

// The generator's record in kdata; every word holds one 32-bit value in
// its low half where ChaCha20 words are kept.
struct rand_state {
    u64 key[8];        // 0x00
    u64 counter;       // 0x40: low 32 bits are state word 12
    u64 nonce[3];      // 0x48: state words 13-15
    u64 pool[8];       // 0x60: changed only by stirring
    u64 position;      // 0xA0: next unused byte of block, 64 = used up
    u64 left;          // 0xA8: bytes before the next reseed
    u64 spare0[2];
    u8 block[64];      // 0xC0: the last keystream block
    u8 display[16];    // 0x100: shown by the clock stage, reveals nothing of the output
    u8 spare1[48];
    u64 work[16];      // 0x140: ChaCha20 working state, permuted in place
    u64 input[16];     // 0x1C0: copy of the input state
};
static_assert(__builtin_offsetof(rand_state, counter) == 0x40);
static_assert(__builtin_offsetof(rand_state, nonce) == 0x48);
static_assert(__builtin_offsetof(rand_state, pool) == 0x60);
static_assert(__builtin_offsetof(rand_state, position) == 0xA0);
static_assert(__builtin_offsetof(rand_state, left) == 0xA8);
static_assert(__builtin_offsetof(rand_state, block) == 0xC0);
static_assert(__builtin_offsetof(rand_state, display) == 0x100);
static_assert(__builtin_offsetof(rand_state, work) == 0x140);
static_assert(__builtin_offsetof(rand_state, input) == 0x1C0);
static_assert(sizeof(rand_state) == 0x240);

namespace rand_ {

constexpr u64 RESEED_BYTES = 4096;
// Every byte handed out in fixed mode ("fixedrand").
constexpr u8 FIXED_BYTE = 0xA5;
// The display copy's block counter: a key serves counters 0 to 63 only.
constexpr u64 DISPLAY_COUNTER = 0xFFFFFFFF;

rand_state& rec(Kd kd);

void init(Kd kd);
void fixed_set(Kd kd, u64 on);
void stir(Kd kd, u64 value);
void seed(Kd kd);
// Writes n random bytes at the kernel address buf; always returns n.
u64 bytes(Kd kd, u64 buf, u64 n);
u64 ready(Kd kd);
u64 hardware(Kd kd);
u64 stirs(Kd kd);
u64 served(Kd kd);
// Byte index (0-15) of the display copy; 0 above 15.
u64 seed_hex(Kd kd, u64 index);

bool has_rdseed();
bool has_rdrand();
u64 rdseed64();
u64 rdrand64();

void make_block(Kd kd);
void qround(u64 state, u64 a, u64 b, u64 c, u64 d);
u64 rot32(u64 value, u64 count);
u64 base(Kd kd);
u64 wget(u64 addr);
void wset(u64 addr, u64 value);

}  // namespace rand_
