/*
 * A ChaCha20 keystream generator kept in one kdata record. seed_locked mixes the stirred pool, the
 * TSC, the boot epoch and RDSEED/RDRAND into a key, then replaces that key with the first 32 bytes
 * of its own block 0. bytes serves the current 64-byte block under RandLock and makes the next
 * block when position reaches 64. It reseeds once RESEED_BYTES are served, that is after counters
 * 0 to 63 of one key. Fixed mode writes FIXED_BYTE instead.
 */
#include "kernel/time/rand.hpp"

#include "kernel/arch/arch.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/time/time.hpp"
#include "kernel/sync/atomic.hpp"

namespace {

constexpr u64 M32 = 0xFFFFFFFF;
constexpr u64 GOLDEN = 0x9E3779B97F4A7C15ull;
constexpr u64 SIGMA[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};  // "expand 32-byte k"
constexpr u64 BLOCK = 64;

// One shared block and position: two CPUs drawing at once would otherwise
// be handed the same bytes.
class RandLock {
public:
    // Interrupts are saved and disabled before spinning on the lock word. The destructor restores
    // them only after the lock word is released.
    explicit RandLock(Kd kd) : at_(kd + layout::RAND_LOCK), flags_(arch::irq_save()) {
        while (atomic::cas(at_, 0, 1) != 0) arch::pause();
    }
    ~RandLock() {
        atomic::store(at_, 0);
        arch::irq_restore(flags_);
    }
    RandLock(const RandLock&) = delete;
    RandLock& operator=(const RandLock&) = delete;

private:
    u64 at_;
    u64 flags_;
};

u64 le32(const u8* p) { return u64(p[0]) | u64(p[1]) << 8 | u64(p[2]) << 16 | u64(p[3]) << 24; }

// The ChaCha20 block of the record's key and nonce at the given counter.
void block_at(Kd kd, u64 counter, u8 out[64]) {
    rand_state& r = rand_::rec(kd);
    for (u64 i = 0; i < 4; ++i) r.work[i] = SIGMA[i];
    // Words 0-3 hold the constants, 4-11 the key, 12 the counter and 13-15 the nonce; input keeps
    // the starting state for the final addition.
    for (u64 i = 0; i < 8; ++i) r.work[4 + i] = r.key[i] & M32;
    r.work[12] = counter & M32;
    for (u64 i = 0; i < 3; ++i) r.work[13 + i] = r.nonce[i] & M32;
    for (u64 i = 0; i < 16; ++i) r.input[i] = r.work[i];
    u64 st = reinterpret_cast<u64>(&r.work[0]);
    // Ten double rounds, columns then diagonals, make ChaCha20's 20 rounds.
    for (u64 round = 0; round < 10; ++round) {
        rand_::qround(st, 0, 4, 8, 12);
        rand_::qround(st, 1, 5, 9, 13);
        rand_::qround(st, 2, 6, 10, 14);
        rand_::qround(st, 3, 7, 11, 15);
        rand_::qround(st, 0, 5, 10, 15);
        rand_::qround(st, 1, 6, 11, 12);
        rand_::qround(st, 2, 7, 8, 13);
        rand_::qround(st, 3, 4, 9, 14);
    }
    for (u64 i = 0; i < 16; ++i) {
        // Each word is added back to its input mod 2^32 and written little-endian, so out holds 16
        // x 4 = 64 bytes.
        u64 w = (r.work[i] + r.input[i]) & M32;
        for (u64 j = 0; j < 4; ++j) out[4 * i + j] = trunc<u8>(w >> (8 * j));
    }
}

void seed_locked(Kd kd) {
    rand_state& r = rand_::rec(kd);
    bool hw_seed = rand_::has_rdseed();
    bool hw_rand = rand_::has_rdrand();
    kstate::set(kd, layout::RAND_HARDWARE, (hw_seed || hw_rand) ? 1 : 0);
    u64 epoch = time_::boot_sec(kd);
    u64 stirred = rand_::stirs(kd);
    for (u64 i = 0; i < 8; ++i) {
        // Each key word mixes a pool word, the TSC, the boot epoch and the stir count. Hardware
        // values are XORed in only when present; a failed read gives 0 and so changes nothing.
        u64 v = wrap_mul(wrap_add(r.pool[i] ^ time_::tsc(), epoch), GOLDEN);
        v = v ^ (v >> 31) ^ (stirred << i);
        if (hw_seed) v ^= rand_::rdseed64();
        if (hw_rand) v ^= rand_::rdrand64();
        r.key[i] = (v ^ (v >> 32)) & M32;
    }
    r.counter = 0;
    r.nonce[0] = time_::tsc() & M32;
    r.nonce[1] = (time_::tsc() >> 17) & M32;
    r.nonce[2] = epoch & M32;
    // Block 0 of the mixed key becomes the real key. The counter restarts at 0, so the first
    // served block is block 0 of the new key, with 4096 bytes allowed.
    rand_::make_block(kd);
    for (u64 i = 0; i < 8; ++i) r.key[i] = le32(&r.block[4 * i]);
    r.counter = 0;
    r.left = rand_::RESEED_BYTES;
    rand_::make_block(kd);
    if (rand_::ready(kd) == 0) {
        // The first bytes handed out become disk and tunnel keys, so the
        // line the clock stage prints must not be a copy of them: show a
        // block of the same key at a counter this key never serves, which
        // tells nothing of the served blocks or of the key.
        u8 shown[BLOCK];
        block_at(kd, rand_::DISPLAY_COUNTER, shown);
        for (u64 i = 0; i < 16; ++i) r.display[i] = shown[i];
        // The write goes through volatile so the wipe of the stack copy is not dropped as a dead
        // store.
        for (u64 i = 0; i < BLOCK; ++i) static_cast<volatile u8*>(shown)[i] = 0;
    }
    kstate::set(kd, layout::RAND_READY, 1);
}

}  // namespace

namespace rand_ {

rand_state& rec(Kd kd) { return *reinterpret_cast<rand_state*>(kd + layout::RAND_STATE); }

void init(Kd kd) {
    rand_state& r = rec(kd);
    for (u64 i = 0; i < 8; ++i) r.pool[i] = 0;
    kstate::set(kd, layout::RAND_READY, 0);
    kstate::set(kd, layout::RAND_STIRS, 0);
    kstate::set(kd, layout::RAND_SERVED, 0);
    r.position = BLOCK;
    r.left = 0;
}

void fixed_set(Kd kd, u64 on) { kstate::set(kd, layout::RAND_FIXED, on); }

void stir(Kd kd, u64 x) {
    u64 n = kstate::add(kd, layout::RAND_STIRS, 1);
    // The running stir count picks the pool word, so successive stirs cycle through all eight.
    u64& w = rec(kd).pool[n % 8];
    u64 v = wrap_mul(w ^ x, GOLDEN);
    w = wrap_add(v ^ (v >> 29), x << 13);
}

void seed(Kd kd) {
    RandLock g(kd);
    seed_locked(kd);
}

u64 bytes(Kd kd, u64 buf, u64 n) {
    if (kstate::get(kd, layout::RAND_FIXED) != 0) {
        // Fixed mode takes no lock, but the served count still grows.
        for (u64 i = 0; i < n; ++i) kstate::set8(buf + i, FIXED_BYTE);
        kstate::add(kd, layout::RAND_SERVED, n);
        return n;
    }
    {
        RandLock g(kd);
        rand_state& r = rec(kd);
        // This calls seed_locked, not seed, because seed would spin on the lock this scope already
        // holds.
        if (ready(kd) == 0) seed_locked(kd);
        for (u64 i = 0; i < n; ++i) {
            if (r.position >= BLOCK) {
                // When the block is used up and no budget is left, the pool is stirred with the
                // TSC and the key rebuilt, which also makes a fresh block. Otherwise the block for
                // the next counter is made.
                if (r.left == 0) {
                    stir(kd, time_::tsc());
                    seed_locked(kd);
                } else {
                    make_block(kd);
                }
            }
            kstate::set8(buf + i, r.block[r.position]);
            r.position = r.position + 1;
            if (r.left != 0) r.left = r.left - 1;
        }
    }
    kstate::add(kd, layout::RAND_SERVED, n);
    return n;
}

u64 ready(Kd kd) { return kstate::get(kd, layout::RAND_READY); }
u64 hardware(Kd kd) { return kstate::get(kd, layout::RAND_HARDWARE); }
u64 stirs(Kd kd) { return kstate::get(kd, layout::RAND_STIRS); }
u64 served(Kd kd) { return kstate::get(kd, layout::RAND_SERVED); }

u64 seed_hex(Kd kd, u64 index) {
    if (index > 15) return 0;
    return rec(kd).display[index];
}

bool has_rdseed() {
    // Leaf 7 exists only when leaf 0 reports it. RDSEED is EBX bit 18 there, and RDRAND is ECX bit
    // 30 of leaf 1.
    if (machine::cpuid(0, 0).eax < 7) return false;
    return (machine::cpuid(7, 0).ebx >> 18) & 1;
}
bool has_rdrand() { return (machine::cpuid(1, 0).ecx >> 30) & 1; }

u64 rdseed64() {
    u64 v;
    return machine::rdseed64(&v) ? v : 0;
}
u64 rdrand64() {
    u64 v;
    return machine::rdrand64(&v) ? v : 0;
}

void make_block(Kd kd) {
    rand_state& r = rec(kd);
    // Only the counter's low 32 bits reach state word 12; the full counter still advances.
    block_at(kd, r.counter & M32, r.block);
    r.counter = wrap_add(r.counter, u64(1));
    r.position = 0;
}

void qround(u64 state, u64 a, u64 b, u64 c, u64 d) {
    // Each state word sits in its own 8-byte slot, so word i is at state + i * 8.
    u64 pa = state + index_in(a, 16) * 8, pb = state + index_in(b, 16) * 8;
    u64 pc = state + index_in(c, 16) * 8, pd = state + index_in(d, 16) * 8;
    u64 A = wget(pa) & M32, B = wget(pb) & M32, C = wget(pc) & M32, D = wget(pd) & M32;
    A = (A + B) & M32;
    D = rot32(D ^ A, 16);
    C = (C + D) & M32;
    B = rot32(B ^ C, 12);
    A = (A + B) & M32;
    D = rot32(D ^ A, 8);
    C = (C + D) & M32;
    B = rot32(B ^ C, 7);
    wset(pa, A);
    wset(pb, B);
    wset(pc, C);
    wset(pd, D);
}

u64 rot32(u64 value, u64 count) {
    u64 v = value & M32;
    u64 c = count & 31;  // 32 turns the word all the way round, as 0 does
    return ((v << c) | (v >> (32 - c))) & M32;
}

u64 base(Kd kd) { return kd + layout::RAND_STATE; }
u64 wget(u64 addr) { return kstate::get(addr, 0); }
void wset(u64 addr, u64 value) { kstate::set(addr, 0, value); }

}  // namespace rand_
