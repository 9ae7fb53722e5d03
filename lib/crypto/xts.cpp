/*
 * Runs AES-XTS with a 64-byte key: the first half keys the data cipher and the second keys the
 * tweak cipher. encrypt and decrypt go through table_run, which builds both schedules on each call
 * and handles a ragged tail by ciphertext stealing. Sector runs take that path too when their
 * length is not a multiple of 16 or AES-NI is off. Other sector runs use a cache of AES-NI
 * schedules matched on the full key: lookup finds a slot, fill overwrites the next slot in turn,
 * and forget clears them all.
 */
#include "lib/crypto/xts.hpp"

#include "kernel/lib/checked.hpp"
#include "lib/crypto/aesni.hpp"
#include "lib/crypto/wipe.hpp"

namespace xts {
namespace {

// 0 undecided (behaves as allowed), 1 allowed, 2 forbidden.
u64 aesni_choice;

struct cache_table {
    xts_cache_entry entry[ENTRIES];
    u64 next;      // slot the next fill overwrites
    u64 current;   // slot the last hit or fill selected
    u64 fills;     // since start-up; a wipe keeps it
};
static_assert(sizeof(xts_cache_entry[ENTRIES]) == 3360);

cache_table cache;

inline void xor16(u8* dst, const u8* a, const u8* b) {
    for (u32 i = 0; i < 16; ++i) dst[i] = a[i] ^ b[i];
}

u64 table_run(const u8 key[64], const u8 tweak[16], const u8* in, u8* out, u64 len, u64 dir) {
    // Fewer than 16 bytes leave nothing to steal from, and equal key halves are refused; both
    // return 0.
    if (len < 16 || halves_equal(key)) return 0;
    aes_key_schedule dk, tk;
    aes::key_new(&dk);
    aes::key_new(&tk);
    aes::key_set(&dk, key, 32);
    aes::key_set(&tk, key + 32, 32);
    u8 t[16], cc[16], pp[16];
    make_tweak(&tk, tweak, t);
    u64 m = len / 16, r = len % 16;
    // With a tail, the last whole block joins the stealing step. For example, len 40 gives m 2 and
    // r 8, so block 0 runs in the loop and bytes 16..39 run below.
    u64 whole = r == 0 ? m : m - 1;
    for (u64 j = 0; j < whole; ++j) {
        block_op(&dk, t, in + 16 * j, out + 16 * j, dir);
        gf_mul_alpha(t);
    }
    if (r != 0) {
        const u8* last_in = in + 16 * (m - 1);
        u8* last_out = out + 16 * (m - 1);
        if (dir == 1) {
            // The last whole block under tweak t gives cc. Its first r bytes become the short
            // final output, and its rest pads the tail into pp, which is encrypted under the next
            // tweak into the full-block position.
            block_op(&dk, t, last_in, cc, 1);
            gf_mul_alpha(t);
            __builtin_memcpy(pp, last_in + 16, r);
            __builtin_memcpy(pp + r, cc + r, 16 - r);
            block_op(&dk, t, pp, last_out, 1);
            __builtin_memcpy(last_out + 16, cc, r);
        } else {
            // Decryption reverses the order: the full block was made under the later tweak, so it
            // is undone with t2 first, and the rebuilt block is undone with t.
            u8 t2[16];
            __builtin_memcpy(t2, t, 16);
            gf_mul_alpha(t2);
            block_op(&dk, t2, last_in, pp, 0);
            __builtin_memcpy(cc, last_in + 16, r);
            __builtin_memcpy(cc + r, pp + r, 16 - r);
            __builtin_memcpy(last_out + 16, pp, r);
            block_op(&dk, t, cc, last_out, 0);
            crypto::wipe(t2, 16);
        }
    }
    crypto::wipe(&dk, sizeof dk);
    crypto::wipe(&tk, sizeof tk);
    crypto::wipe(t, 16);
    crypto::wipe(cc, 16);
    crypto::wipe(pp, 16);
    return 1;
}

// Every key byte of every entry is compared, so the time does not tell
// which entry matched or where a key differs. Returns the slot or ENTRIES.
u64 lookup(const u8 key[64]) {
    u64 hit = ENTRIES;
    for (u64 s = 0; s < ENTRIES; ++s) {
        const xts_cache_entry& e = cache.entry[s];
        u8 diff = 0;
        for (u32 i = 0; i < KEY; ++i) diff |= e.key[i] ^ key[i];
        // Requiring hit == ENTRIES keeps the first valid match when one key sits in two slots.
        if (diff == 0 && e.valid == 1 && hit == ENTRIES) hit = s;
    }
    if (hit != ENTRIES) cache.current = hit;
    return hit;
}

// Round-robin over the slots; returns the slot filled or ENTRIES.
u64 fill(const u8 key[64]) {
    aes_key_schedule dk, tk;
    aes::key_new(&dk);
    aes::key_new(&tk);
    u64 slot = ENTRIES;
    if (aes::key_set(&dk, key, 32) && aes::key_set(&tk, key + 32, 32)) {
        // A slot is taken only once both schedules are set; otherwise the cache is unchanged and
        // ENTRIES comes back.
        slot = index_in(cache.next, ENTRIES);
        xts_cache_entry& e = cache.entry[slot];
        aesni::enc_from(&e.data_enc, &dk, dk.nr);
        aesni::dec_from(&e.data_dec, &dk, dk.nr);
        aesni::enc_from(&e.tweak_enc, &tk, tk.nr);
        __builtin_memcpy(e.key, key, KEY);
        e.valid = 1;
        cache.current = slot;
        cache.next = (slot + 1) % ENTRIES;
        cache.fills = wrap_add<u64>(cache.fills, 1);
    }
    crypto::wipe(&dk, sizeof dk);
    crypto::wipe(&tk, sizeof tk);
    return slot;
}

u64 sector_run(const u8 key[64], u64 sector, const u8* in, u8* out, u64 len, u64 dir) {
    u8 tw[16];
    sector_tweak(sector, tw);
    if (len % 16 != 0 || !aesni_on()) return table_run(key, tw, in, out, len, dir);
    // A zero length passes the modulus test above, so it is refused here along with equal key
    // halves.
    if (len == 0 || halves_equal(key)) return 0;
    // The slot travels in a local, so a hit of another call between lookup
    // and use cannot swap the schedules under this one.
    u64 slot = lookup(key);
    if (slot == ENTRIES) slot = fill(key);
    if (slot == ENTRIES) return 0;
    const xts_cache_entry& e = cache.entry[slot];
    u8 t[16];
    u64 ok = 0;
    // The sector tweak is enciphered with the cached tweak schedule; ok stays 0 if that fails.
    if (aesni::encrypt_block(&e.tweak_enc, tw, t))
        ok = dir == 1 ? aesni::xts_sector_encrypt(&e.data_enc, t, in, out, len)
                      : aesni::xts_sector_decrypt(&e.data_dec, t, in, out, len);
    crypto::wipe(t, 16);
    return ok;
}

}  // namespace

u8 ld8(u64 base, u64 index) { return *reinterpret_cast<const u8*>(base + index); }
void st8(u64 base, u64 index, u64 value) { *reinterpret_cast<u8*>(base + index) = trunc<u8>(value); }

// Every byte pair is looked at, so the time does not tell where keys differ.
bool halves_equal(const u8 key[64]) {
    u8 diff = 0;
    for (u32 i = 0; i < 32; ++i) diff |= key[i] ^ key[i + 32];
    return diff == 0;
}

void sector_tweak(u64 sector, u8 out[16]) {
    // The sector number goes little-endian into the low eight bytes, so sector 0x0102 gives 02 01
    // followed by fourteen zeros.
    for (u32 i = 0; i < 8; ++i) out[i] = static_cast<u8>(sector >> (8 * i));
    __builtin_memset(out + 8, 0, 8);
}

void make_tweak(const aes_key_schedule* tks, const u8 tweak[16], u8 out[16]) { aes::encrypt_block(tks, tweak, out); }

// XEX form: xor the tweak in, run the cipher, and xor the tweak out.
void block_op(const aes_key_schedule* ks, const u8 t[16], const u8 in[16], u8 out[16], u64 dir) {
    u8 b[16];
    xor16(b, in, t);
    if (dir == 1) aes::encrypt_block(ks, b, b);
    else aes::decrypt_block(ks, b, b);
    xor16(out, b, t);
    crypto::wipe(b, 16);
}

// Shifts the tweak left one bit as a 128-bit little-endian number. A bit carried out of byte 15
// folds back as 0x87, and -carry acts as an all-ones or zero mask so no branch depends on it. For
// example, a tweak holding only t[15] = 0x80 becomes one holding only t[0] = 0x87.
void gf_mul_alpha(u8 t[16]) {
    u8 carry = 0;
    for (u32 i = 0; i < 16; ++i) {
        u8 top = t[i] >> 7;
        t[i] = static_cast<u8>((t[i] << 1) | carry);
        carry = top;
    }
    t[0] ^= static_cast<u8>(0x87 & -carry);
}

u64 encrypt(const u8 key[64], const u8 tweak[16], const u8* in, u8* out, u64 len) {
    return table_run(key, tweak, in, out, len, 1);
}

u64 decrypt(const u8 key[64], const u8 tweak[16], const u8* in, u8* out, u64 len) {
    return table_run(key, tweak, in, out, len, 0);
}

u64 sector_encrypt(const u8 key[64], u64 sector, const u8* in, u8* out, u64 len) {
    return sector_run(key, sector, in, out, len, 1);
}

u64 sector_decrypt(const u8 key[64], u64 sector, const u8* in, u8* out, u64 len) {
    return sector_run(key, sector, in, out, len, 0);
}

void forget() {
    // Cleared valid flags make lookup miss every slot, and the next fill starts again at slot 0.
    crypto::wipe(cache.entry, sizeof cache.entry);
    cache.next = 0;
    cache.current = 0;
}

void use_aesni(bool flag) {
    aesni_choice = flag ? 1 : 2;
    // Cached schedules are dropped each time the choice is set.
    forget();
}

bool aesni_on() { return aesni_choice != 2 && aesni::usable(); }

u64 cache_hit(const u8 key[64]) { return lookup(key) != ENTRIES; }

u64 cache_fill(const u8 key[64]) { return fill(key) != ENTRIES; }

u64 tafel_von() { return reinterpret_cast<u64>(&cache.entry); }
u64 tafel_len() { return sizeof cache.entry; }
u64 fuellungen() { return cache.fills; }

}  // namespace xts
