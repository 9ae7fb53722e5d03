/*
 * Keeps an encrypted volume: a header on the device with magic, version, cipher, KDF, sector size,
 * data range, key slots and a SHA-256 digest. Each key slot wraps the 64-byte master key with XTS
 * under a key derived by Argon2id from the password and the slot's salt, and an HMAC tag guards
 * it. format and unlock read or write the header, open a slot, load the master key into kdata and
 * point the block layer at the data range. Sectors are then encrypted and decrypted with that key
 * inside FPU sections until lock_down wipes it. State words live in kdata, including a reusable
 * Argon2 memory run.
 */
#include "kernel/crypto/krypto.hpp"

#include "kernel/arch/x86_64/fpu.hpp"
#include "kernel/block/blk.hpp"
#include "kernel/crypto/kargon.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/time/rand.hpp"
#include "kernel/serial.hpp"
#include "lib/crypto/sha256.hpp"
#include "lib/crypto/wipe.hpp"
#include "lib/crypto/xts.hpp"

namespace krypto {

namespace {

constexpr char MAGIC[] = "VESKCRYPT";
constexpr u64 MAGIC_LEN = 9;
constexpr u64 PAGE = 4096;
constexpr u64 TREE_FILES = 4;
// Largest test file, which sets the size of the test tree's buffer.
constexpr u64 TREE_MAX = 40000;

u8* ptr(u64 a) { return reinterpret_cast<u8*>(a); }
u64 addr(const void* p) { return reinterpret_cast<u64>(p); }

// Wipes its buffer when it leaves scope, whatever path the caller takes.
template <u64 N>
struct Secret {
    alignas(16) u8 b[N] = {};
    // The wipe runs in the destructor, so every early return still clears derived and master keys.
    ~Secret() { crypto::wipe(b, N); }
};

// Reads all n bytes whatever differs, returning whether none did.
bool same(const u8* a, const u8* b, u64 n) {
    u8 d = 0;
    for (u64 i = 0; i < n; ++i) d |= static_cast<u8>(a[i] ^ b[i]);
    return d == 0;
}

// The HMAC runs inside an FPU kernel section.
void hmac(Kd kd, const u8* k, u64 klen, const u8* data, u64 len, u8 out[32]) {
    fpu::KernelSection vectors(kd);
    sha256::hmac(k, klen, data, len, out);
}

// Copies KEY bytes of master into kdata and marks the key loaded and on, with the volume's
// geometry.
void load_key(Kd kd, const u8 master[64], u64 dev, u64 slot, u64 first, u64 sectors, u64 cipher, u64 kdf) {
    copy(addr(master), key(kd), KEY);
    s(kd, v::slot, slot);
    s(kd, v::on, 1);
    s(kd, v::loaded, 1);
    s(kd, v::dev, dev);
    s(kd, v::data_start, first);
    s(kd, v::data_sectors, sectors);
    s(kd, v::cipher, cipher);
    s(kd, v::kdf, kdf);
}

// High nibble first, e.g. 0x3c prints "3c".
void put_hex(const u8* d, u64 n) {
    constexpr char HEX[] = "0123456789abcdef";
    char t[2] = {};
    for (u64 i = 0; i < n; ++i) {
        t[0] = HEX[d[i] >> 4];
        serial::text(addr(t), 1);
        t[0] = HEX[d[i] & 15];
        serial::text(addr(t), 1);
    }
}

}  // namespace

void copy(u64 src, u64 dst, u64 n) {
    for (u64 i = 0; i < n; ++i) ptr(dst)[i] = ptr(src)[i];
}

u64 g(Kd kd, u64 field) { return kstate::get(kd, layout::KRYPTO_STATE + index_in(field, v::FIELDS) * 8); }
void s(Kd kd, u64 field, u64 val) { kstate::set(kd, layout::KRYPTO_STATE + index_in(field, v::FIELDS) * 8, val); }
u64 header(Kd kd) { return kd + layout::KRYPTO_HEADER; }
u64 key(Kd kd) { return kd + layout::KRYPTO_KEY; }
// Four scratch blocks, used by selftest for plaintext, two ciphertexts and a round trip.
u64 scratch(Kd kd, u64 i) { return kd + layout::KRYPTO_SCRATCH + index_in(i, u64{4}) * blk::BLOCK; }

// Little-endian: bytes 01 02 00 00 read as 0x0201 = 513.
u64 le32(u64 a) {
    const u8* p = ptr(a);
    return u64{p[0]} | u64{p[1]} << 8 | u64{p[2]} << 16 | u64{p[3]} << 24;
}
// Low word first, then the high word shifted up by 32 bits.
u64 le64(u64 a) { return le32(a) | le32(a + 4) << 32; }
void put_le32(u64 a, u64 val) {
    for (u64 i = 0; i < 4; ++i) ptr(a)[i] = static_cast<u8>(val >> (8 * i));
}
// Splits the value into two little-endian 32-bit halves.
void put_le64(u64 a, u64 val) {
    put_le32(a, val & 0xFFFFFFFFu);
    put_le32(a + 4, val >> 32);
}

// The Argon2 memory run and its size survive, so a run already taken is reused.
void init(Kd kd) {
    for (u64 f = 0; f < v::FIELDS; ++f)
        if (f != v::argmem && f != v::argmem_kib) s(kd, f, 0);
    s(kd, v::data_start, FIRST_DATA);
    s(kd, v::cipher, 1);
    s(kd, v::kdf, KDF_ARGON2ID);
    crypto::wipe(ptr(key(kd)), KEY);
}

u64 ready(Kd kd) { return g(kd, v::loaded); }
u64 on(Kd kd) { return g(kd, v::on); }
u64 reads(Kd kd) { return g(kd, v::decrypted); }
u64 writes(Kd kd) { return g(kd, v::encrypted); }
u64 fails(Kd kd) { return g(kd, v::fails); }
u64 slot_of(Kd kd) { return g(kd, v::slot); }
// lock_down clears only loaded, so active falls to 0 while on stays set.
u64 active(Kd kd) { return (g(kd, v::on) && g(kd, v::loaded)) ? 1 : 0; }

void magic_put(u64 buf) {
    for (u64 i = 0; i < MAGIC_LEN; ++i) ptr(buf)[i] = static_cast<u8>(MAGIC[i]);
}
u64 magic_ok(u64 buf) { return same(ptr(buf), reinterpret_cast<const u8*>(MAGIC), MAGIC_LEN) ? 1 : 0; }

// Slot i starts at SLOT_BASE + i × SLOT in the header.
u64 slot_at(Kd kd, u64 i) { return header(kd) + SLOT_BASE + index_in(i, SLOTS) * SLOT; }

// The digest field is zeroed while hashing and then restored. The digest therefore covers the
// header with its own field as zeros, both on write and on check.
void header_sum(Kd kd, u8 out[32]) {
    u8* hb = ptr(header(kd));
    u8 saved[32];
    for (u64 i = 0; i < 32; ++i) {
        saved[i] = hb[DIGEST_AT + i];
        hb[DIGEST_AT + i] = 0;
    }
    {
        fpu::KernelSection vectors(kd);
        sha256::hash(hb, HEADER, out);
    }
    for (u64 i = 0; i < 32; ++i) hb[DIGEST_AT + i] = saved[i];
}

// Every field is checked before the digest: magic, version 1, cipher 1, sector size, KDF 1 or 2,
// and data starting no lower than FIRST_DATA.
u64 header_valid(Kd kd) {
    u64 hb = header(kd);
    if (!magic_ok(hb)) return 0;
    if (le32(hb + h::version) != 1) return 0;
    if (le32(hb + h::cipher) != 1) return 0;
    if (le32(hb + h::sector_size) != blk::BLOCK) return 0;
    u64 kdf = le32(hb + h::kdf);
    if (kdf != 1 && kdf != 2) return 0;
    if (le64(hb + h::first) < FIRST_DATA) return 0;
    u8 d[32];
    header_sum(kd, d);
    return same(d, ptr(hb + DIGEST_AT), 32) ? 1 : 0;
}

// Reads the header from the device's first blocks. Any failed read returns 0.
u64 header_read(Kd kd, u64 dev) {
    for (u64 i = 0; i < HEADER / blk::BLOCK; ++i)
        if (!blk::read_on(kd, dev, i, header(kd) + i * blk::BLOCK)) return 0;
    return header_valid(kd);
}

// The digest is stored before the blocks are written, so the disk copy carries a matching sum.
u64 header_write(Kd kd, u64 dev) {
    u8 d[32];
    header_sum(kd, d);
    copy(addr(d), header(kd) + DIGEST_AT, 32);
    for (u64 i = 0; i < HEADER / blk::BLOCK; ++i)
        if (!blk::write_on(kd, dev, i, header(kd) + i * blk::BLOCK)) return 0;
    return 1;
}

u64 slots_used(Kd kd) {
    u64 n = 0;
    for (u64 i = 0; i < SLOTS; ++i)
        if (le32(slot_at(kd, i) + k::used) != 0) ++n;
    return n;
}

// Returns a memory run of at least m KiB, reusing the current one when it is big enough.
u64 argmem(Kd kd, u64 m) {
    u64 run = g(kd, v::argmem), kib = g(kd, v::argmem_kib);
    if (m == 0) return 0;
    if (run != 0 && kib >= m) return run;
    u64 bytes = 0;
    // Refuses more than 2^40 bytes, with overflow checked.
    if (!mul_ok(m, u64{1024}, &bytes) || bytes > (u64{1} << 40)) return 0;
    // Rounds up to whole pages: m = 2048 gives 2,097,152 bytes, 512 frames, recorded as 2048 KiB.
    // m = 1 still takes one frame, recorded as 4.
    u64 frames = (bytes + PAGE - 1) / PAGE;
    // The smaller run is given back before the larger one is taken.
    if (run != 0) mem::frame_free_run(kd, run, kib / 4);
    s(kd, v::argmem, 0);
    s(kd, v::argmem_kib, 0);
    run = mem::frame_run(kd, frames);
    if (run == 0) return 0;
    s(kd, v::argmem, run);
    s(kd, v::argmem_kib, frames * 4);
    return run;
}

// Returns 0 for any KDF other than Argon2id. The first KEY bytes of out are the XTS key that wraps
// the master and the 32 after them the HMAC key. The whole run is wiped afterwards, since it holds
// what the key was derived from.
u64 derive_wrap(Kd kd, u64 kdf, u64 pass, u64 passlen, u64 salt, u64 t, u64 m, u64 p, u8 out[96]) {
    if (kdf != KDF_ARGON2ID) return 0;
    u64 mem_run = argmem(kd, m);
    if (mem_run == 0) return 0;
    u64 ok = kargon::argon2id_par(kd, pass, passlen, salt, SALT, t, m, p, mem_run, addr(out), DERIVED);
    // The matrix gives the derived key back to whoever reads it: the run is
    // kept for the next derivation, its contents are not.
    crypto::wipe(ptr(mem_run), g(kd, v::argmem_kib) * 1024);
    return ok;
}

bool argon_ok(u64 t, u64 m, u64 p) {
    if (t == 0 || t > MAX_PASSES || p == 0 || p > MAX_LANES || m > MAX_MEMORY_KIB) return false;
    // Argon2's own geometry: at least two blocks per segment of every lane.
    if (m < 8 * p) return false;
    // m ≥ 8p gives each lane at least 8 blocks, two per slice. For p = 4, m must be at least 32. t
    // × m bounds the total work.
    return t * m <= MAX_WORK_KIB;
}

u64 refused(Kd kd) { return g(kd, v::refused); }

// Fills master only on success.
u64 slot_open(Kd kd, u64 i, u64 pass, u64 passlen, u8 master[64]) {
    u64 sl = slot_at(kd, i);
    if (le32(sl + k::used) == 0) return 0;
    u64 t = le32(sl + k::t), m = le32(sl + k::m), p = le32(sl + k::p);
    // Parameters out of range count as refused, and no derivation is run for them.
    if (!argon_ok(t, m, p)) {
        s(kd, v::refused, wrap_add(g(kd, v::refused), u64{1}));
        return 0;
    }
    Secret<DERIVED> dk;
    if (!derive_wrap(kd, le32(header(kd) + h::kdf), pass, passlen, sl + k::salt, t, m, p, dk.b)) return 0;
    u8 tag[32];
    hmac(kd, dk.b + KEY, 32, ptr(sl + k::wrapped), KEY, tag);
    // The tag is checked before decrypting, so a wrong password never reaches xts::decrypt.
    if (!same(tag, ptr(sl + k::tag), 32)) return 0;
    const u8 zero[16] = {};
    // Wrapped keys use a tweak of all zeros.
    return xts::decrypt(dk.b, zero, ptr(sl + k::wrapped), master, KEY) ? 1 : 0;
}

// Writes one slot in the in-memory header only: header_write must follow.
u64 slot_write(Kd kd, u64 slot, u64 pass, u64 passlen, const u8 master[64], u64 t, u64 m, u64 p, u64 kdf) {
    if (slot >= SLOTS || !argon_ok(t, m, p)) return 0;
    u64 sl = slot_at(kd, slot);
    // The slot is cleared first, so a failure leaves its used word at 0.
    for (u64 i = 0; i < SLOT; ++i) ptr(sl)[i] = 0;
    if (rand_::bytes(kd, sl + k::salt, SALT) < SALT) return 0;
    // Values are stored as 32 bits and read back, so the derivation uses exactly what unlock will
    // read.
    put_le32(sl + k::t, t & 0xFFFFFFFFu);
    put_le32(sl + k::m, m & 0xFFFFFFFFu);
    put_le32(sl + k::p, p & 0xFFFFFFFFu);
    Secret<DERIVED> dk;
    // The slot is read back through le32 at sl + k::t, k::m and k::p, so the derivation gets the
    // stored values, not the caller's.
    if (!derive_wrap(kd, kdf, pass, passlen, sl + k::salt, le32(sl + k::t), le32(sl + k::m), le32(sl + k::p), dk.b))
        return 0;
    const u8 zero[16] = {};
    if (!xts::encrypt(dk.b, zero, master, ptr(sl + k::wrapped), KEY)) return 0;
    hmac(kd, dk.b + KEY, 32, ptr(sl + k::wrapped), KEY, ptr(sl + k::tag));
    // Set last: only a complete slot is marked used.
    put_le32(sl + k::used, 1);
    return 1;
}

void wurzel_setzen(Kd kd, u64 dev, u64 first, u64 count) { blk::use_at(kd, dev, first, count); }

// The first slot that opens supplies the key. Later opens only overwrite trial.
u64 unlock(Kd kd, u64 dev, u64 pass, u64 passlen) {
    if (!header_read(kd, dev)) {
        s(kd, v::fails, wrap_add(g(kd, v::fails), u64{1}));
        return 0;
    }
    u64 hb = header(kd);
    Secret<KEY> found, trial;
    u64 opened = SLOTS;
    // Every slot is tried, so the time taken does not tell which one opened.
    for (u64 i = 0; i < SLOTS; ++i) {
        if (!slot_open(kd, i, pass, passlen, trial.b)) continue;
        if (opened == SLOTS) {
            opened = i;
            copy(addr(trial.b), addr(found.b), KEY);
        }
    }
    if (opened == SLOTS) {
        s(kd, v::fails, wrap_add(g(kd, v::fails), u64{1}));
        return 0;
    }
    u64 first = le64(hb + h::first), sectors = le64(hb + h::sectors);
    load_key(kd, found.b, dev, opened, first, sectors, le32(hb + h::cipher), le32(hb + h::kdf));
    wurzel_setzen(kd, dev, first, sectors);
    return 1;
}

// Builds a fresh header with a random master key in slot 0, writes it to the device and only then
// loads the key.
u64 format(Kd kd, u64 dev, u64 pass, u64 passlen, u64 t, u64 m, u64 p) {
    // A volume any empty password opens is no protection at all.
    if (passlen == 0) return 0;
    u64 hb = header(kd);
    for (u64 i = 0; i < HEADER; ++i) ptr(hb)[i] = 0;
    magic_put(hb);
    put_le32(hb + h::version, 1);
    put_le32(hb + h::cipher, 1);
    put_le32(hb + h::kdf, KDF_ARGON2ID);
    put_le32(hb + h::sector_size, blk::BLOCK);
    put_le64(hb + h::first, FIRST_DATA);
    u64 blocks = blk::blocks_on(kd, dev);
    // At least one data sector must follow the header area.
    if (blocks < FIRST_DATA + 1) return 0;
    u64 sectors = blocks - FIRST_DATA;
    put_le64(hb + h::sectors, sectors);
    Secret<KEY> master;
    if (rand_::bytes(kd, addr(master.b), KEY) < KEY) return 0;
    // Equal halves would give XTS identical data and tweak keys, so such a key is refused.
    if (same(master.b, master.b + 32, 32)) return 0;
    if (!slot_write(kd, 0, pass, passlen, master.b, t, m, p, KDF_ARGON2ID)) return 0;
    if (!header_write(kd, dev)) return 0;
    load_key(kd, master.b, dev, 0, FIRST_DATA, sectors, 1, KDF_ARGON2ID);
    wurzel_setzen(kd, dev, FIRST_DATA, sectors);
    return 1;
}

// Needs a loaded key, which it wraps into the new slot with the header's own KDF.
u64 slot_add(Kd kd, u64 dev, u64 slot, u64 pass, u64 passlen, u64 t, u64 m, u64 p) {
    if (!ready(kd) || passlen == 0 || slot >= SLOTS) return 0;
    // The header is reread so the other slots come from the device.
    if (!header_read(kd, dev)) return 0;
    Secret<KEY> master;
    copy(key(kd), addr(master.b), KEY);
    if (!slot_write(kd, slot, pass, passlen, master.b, t, m, p, le32(header(kd) + h::kdf))) return 0;
    return header_write(kd, dev);
}

// Zeroes one slot and rewrites the header. No loaded key is needed.
u64 slot_kill(Kd kd, u64 dev, u64 slot) {
    if (slot >= SLOTS) return 0;
    if (!header_read(kd, dev)) return 0;
    u64 sl = slot_at(kd, slot);
    for (u64 i = 0; i < SLOT; ++i) ptr(sl)[i] = 0;
    return header_write(kd, dev);
}

// Counts only successful sectors.
u64 encrypt_sector(Kd kd, u64 sector, u64 in, u64 out) {
    if (!ready(kd)) return 0;
    u64 r;
    {
        fpu::KernelSection vectors(kd);
        r = xts::sector_encrypt(ptr(key(kd)), sector, ptr(in), ptr(out), blk::BLOCK);
    }
    if (r) s(kd, v::encrypted, wrap_add(g(kd, v::encrypted), u64{1}));
    return r ? 1 : 0;
}

u64 decrypt_sector(Kd kd, u64 sector, u64 in, u64 out) {
    if (!ready(kd)) return 0;
    u64 r;
    {
        fpu::KernelSection vectors(kd);
        r = xts::sector_decrypt(ptr(key(kd)), sector, ptr(in), ptr(out), blk::BLOCK);
    }
    if (r) s(kd, v::decrypted, wrap_add(g(kd, v::decrypted), u64{1}));
    return r ? 1 : 0;
}

// Wipes the key and clears loaded, then makes XTS forget what it keeps.
void lock_down(Kd kd) {
    crypto::wipe(ptr(key(kd)), KEY);
    s(kd, v::loaded, 0);
    xts::forget();
}

// Checks a round trip on sector 100, then that sector 101 gives a different ciphertext for the
// same plaintext, i.e. that the sector number changes the result.
u64 selftest(Kd kd) {
    if (!ready(kd)) return 0;
    u8* a = ptr(scratch(kd, 0));
    u8* b = ptr(scratch(kd, 1));
    u8* c = ptr(scratch(kd, 2));
    u8* d = ptr(scratch(kd, 3));
    for (u64 i = 0; i < blk::BLOCK; ++i) a[i] = static_cast<u8>((7 * i + 3) & 0xFF);
    if (!encrypt_sector(kd, 100, addr(a), addr(b))) return 0;
    if (!decrypt_sector(kd, 100, addr(b), addr(c))) return 0;
    for (u64 i = 0; i < blk::BLOCK; ++i)
        if (c[i] != a[i]) return 0;
    if (!encrypt_sector(kd, 101, addr(a), addr(d))) return 0;
    bool differs = false;
    for (u64 i = 0; i < blk::BLOCK; ++i) differs = differs || d[i] != b[i];
    return differs ? 1 : 0;
}

// Four files of 100, 700, 5000 and 40000 bytes.
u64 tree_len(u64 kk) {
    constexpr u64 LEN[TREE_FILES] = {100, 700, 5000, 40000};
    return LEN[index_in(kk, TREE_FILES)];
}

// Gives "/k0" to "/k3". kk % 10 keeps it to one digit.
void tree_path(u64 kk, char out[4]) {
    out[0] = '/';
    out[1] = 'k';
    out[2] = static_cast<char>('0' + kk % 10);
    out[3] = 0;
}

void tree_fill(u64 buf, u64 kk, u64 len) {
    for (u64 i = 0; i < len; ++i) ptr(buf)[i] = static_cast<u8>((37 * kk + 7 * i + 3) & 0xFF);
}

namespace {

// The test tree's own buffer: the Argon2 run may be smaller than the largest file.
constexpr u64 TREE_FRAMES = (TREE_MAX + PAGE - 1) / PAGE;

}  // namespace

// Requires an Argon2 run to exist and returns how many files were written in full. A file whose
// create fails is skipped.
u64 tree_write(Kd kd) {
    if (g(kd, v::argmem) == 0) return 0;
    u64 buf = mem::frame_run(kd, TREE_FRAMES);
    if (buf == 0) return 0;
    u64 n = 0;
    for (u64 kk = 0; kk < TREE_FILES; ++kk) {
        char path[4];
        tree_path(kk, path);
        u64 len = tree_len(kk);
        tree_fill(buf, kk, len);
        u64 ino = fs::create_path(kd, path, fs::T_FILE);
        if (ino == 0) continue;
        // A short write does not count.
        if (fs::write_at(kd, ino, 0, buf, len) == len) ++n;
    }
    mem::frame_free_run(kd, buf, TREE_FRAMES);
    return n;
}

// Prints each file's SHA-256 or FAIL, and counts the files read in full.
u64 tree_check(Kd kd) {
    if (g(kd, v::argmem) == 0) return 0;
    u64 buf = mem::frame_run(kd, TREE_FRAMES);
    if (buf == 0) return 0;
    u64 n = 0;
    for (u64 kk = 0; kk < TREE_FILES; ++kk) {
        char path[4];
        tree_path(kk, path);
        u64 len = tree_len(kk);
        u64 ino = fs::path(kd, path);
        bool full = ino != 0 && fs::read_at(kd, ino, 0, buf, len) == len;
        serial::puts("krypto: sha ");
        serial::dec(kk);
        serial::puts(" = ");
        if (full) {
            u8 d[32];
            {
                fpu::KernelSection vectors(kd);
                sha256::hash(ptr(buf), len, d);
            }
            put_hex(d, 32);
            ++n;
        } else {
            serial::puts("FAIL");
        }
        serial::nl();
    }
    mem::frame_free_run(kd, buf, TREE_FRAMES);
    return n;
}

}  // namespace krypto
