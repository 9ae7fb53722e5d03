/*
 * Loads signed kernel modules into one of four slots. load reads the whole file into a temporary
 * frame run, and check_and_place checks the container header, ABI, length, Ed25519 signature and
 * the signed ban list before elf_place lays the object out. load then calls the module's init with
 * kd. The Status block and the slot array live at fixed offsets from kd, and every load records
 * its outcome there through fail. When init fails, or when entladen unloads a slot, modtab entries
 * in the module's space and any entry pointing into its image are cleared before its frames are
 * freed. init must run first, since it resets the slots and modtab.
 */
#include "kernel/mod/module.hpp"

#include "kernel/fs/fs.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/mod/ksym.hpp"
#include "kernel/mod/modtab.hpp"
#include "kernel/serial.hpp"
#include "lib/crypto/ed25519.hpp"

// The build generates the signing key pair into its own directory and hands
// the public half in as a list of 32 byte values.
#ifndef VESK_MODUL_KEY
#error "VESK_MODUL_KEY (the module verification key) comes from the build configuration"
#endif

namespace module {

namespace {

// The 32-byte public key used by signatur_gilt for both module files and the ban list.
constexpr u8 KEY[32] = {VESK_MODUL_KEY};
constexpr u64 FRAME = 4096;

// Indexed by reason code, so the order of these 27 strings must match the constants in module.hpp.
constexpr const char* TEXTS[REASONS] = {
    "ok",       "datei-fehlt", "zu-kurz",     "zu-gross", "kennung",   "format",   "fassung",
    "laenge",   "signatur",    "elf",         "et-rel",   "maschine",  "shdr",     "abschnitte",
    "kein-rahmen", "symtafel", "symbol",      "rel-art",  "rel-weit",  "einsprung", "platz",
    "init-rc",  "sec-ausserh", "lesen",       "ausrichtung", "gesperrt", "sperrliste"};

// Rounds up to whole frames: 4096 bytes gives 1, 4097 gives 2, and 0 gives 0.
u64 frames_for(u64 bytes) { return bytes / FRAME + (bytes % FRAME != 0 ? 1 : 0); }

// A run of frames that goes back to the allocator when it leaves scope.
struct Run {
    Kd kd;
    u64 addr, n;
    // With n == 0 nothing is allocated and addr stays 0, which callers treat the same as a failed
    // allocation.
    Run(Kd k, u64 bytes) : kd(k), addr(0), n(frames_for(bytes)) { addr = n != 0 ? mem::frame_run(kd, n) : 0; }
    ~Run() {
        // Only a run that was actually obtained is returned.
        if (addr != 0) mem::frame_free_run(kd, addr, n);
    }
    // Copying is removed so a run is freed exactly once.
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
};

bool same(u64 a, u64 b, u64 n) {
    for (u64 i = 0; i < n; ++i)
        if (kstate::get8(a + i) != kstate::get8(b + i)) return false;
    return true;
}

// Table entries that point into the image are cleared before the frames go back. Setting used to 0
// makes the slot visible to free_space again.
void release_image(Kd kd, Slot& s) {
    if (s.base != 0) {
        modtab::clear_range(kd, s.base, s.frames * FRAME);
        mem::frame_free_run(kd, s.base, s.frames);
    }
    s.base = 0;
    s.frames = 0;
    s.used = 0;
}

}  // namespace

// Keeps the status block from running into the slot array, and the slot array from running into
// the section area.
static_assert(layout::MODUL_STATUS + sizeof(Status) <= layout::MODUL_SLOTS);
static_assert(layout::MODUL_SLOTS + SLOTS * sizeof(Slot) <= layout::MODUL_SECS);

Status& status(Kd kd) { return *reinterpret_cast<Status*>(kd + layout::MODUL_STATUS); }
Slot& slot(Kd kd, u64 i) { return reinterpret_cast<Slot*>(kd + layout::MODUL_SLOTS)[index_in(i, SLOTS)]; }

// ---- Container, signature, reasons -----------------------------------------

void schluessel(u8* dst) {
    for (u64 i = 0; i < 32; ++i) dst[i] = KEY[i];
}

// kd is unused. Returns 0 if the context cannot be set up; otherwise it returns the verifier's
// answer, which callers treat as valid when nonzero.
u64 signatur_gilt(Kd, u64 msg, u64 len, u64 sig) {
    u8 key[32] = {};
    schluessel(key);
    alignas(8) u8 buf[ed25519::CONTEXT_BYTES];
    ed25519_context* ctx = ed25519::ctx_new(buf);
    if (ed25519::ctx_init(ctx) != 1) return 0;
    return ed25519::ed25519_verify(ctx, key, reinterpret_cast<const u8*>(msg), len,
                                   reinterpret_cast<const u8*>(sig));
}

// Reads in chunks of at most one frame: 10000 bytes takes reads of 4096, 4096 and 1808. Any short
// read gives LESEN, and a size of 0 reads nothing and returns OK.
u64 read(Kd kd, u64 inode, u64 dst, u64 size) {
    for (u64 off = 0; off < size;) {
        u64 n = size - off < FRAME ? size - off : FRAME;
        if (fs::read_at(kd, inode, off, dst + off, n) != n) return LESEN;
        off += n;
    }
    return OK;
}

// Codes outside the table give nullptr here, while say_reason prints them as a number instead.
const char* reason_text(u64 code) { return code < REASONS ? TEXTS[code] : nullptr; }

void say_reason(u64 code) {
    if (code < REASONS)
        serial::puts(TEXTS[code]);
    else
        serial::dec(code);
}

u64 ld64(u64 a) { return kstate::get(a, 0); }
u64 ld32(u64 a) { return kstate::get32(a); }
u64 ld16(u64 a) { return kstate::get16(a); }
u64 ld8(u64 a) { return kstate::get8(a); }
void st64(u64 a, u64 v) { kstate::set(a, 0, v); }
// Writes the low four bytes one at a time, least significant first.
void st32(u64 a, u64 v) {
    for (u64 i = 0; i < 4; ++i) kstate::set8(a + i, (v >> (8 * i)) & 0xFF);
}
// True when [off, off + len) fits in total. The check is written as a subtraction so off + len
// cannot wrap: total 0x80, off 0x40, len 0x40 passes, and len 0x41 fails.
bool passt(u64 total, u64 off, u64 len) { return off <= total && total - off >= len; }

// ---- Status and slots ---------------------------------------------------------

void init(Kd kd) {
    Status& st = status(kd);
    // ban_entries survives the reset, while every other field returns to zero.
    u64 ban = st.ban_entries;
    st = Status{};
    st.ban_entries = ban;
    st.ready = 1;
    for (u64 i = 0; i < SLOTS; ++i) {
        Slot& s = slot(kd, i);
        s.used = s.base = s.frames = s.init = s.exit = 0;
        // 2 equals modtab::SPACES, so it is no valid space; entladen skips clear_slot for it.
        s.space = 2;
    }
    modtab::init(kd);
}

bool ready(Kd kd) { return status(kd).ready != 0; }
u64 loaded(Kd kd) { return status(kd).loaded; }
u64 tries(Kd kd) { return status(kd).tries; }
u64 rejects(Kd kd) { return status(kd).rejects; }
u64 reason(Kd kd) { return status(kd).reason; }
u64 syms(Kd kd) { return status(kd).syms; }
u64 relocs(Kd kd) { return status(kd).relocs; }
u64 image_bytes(Kd kd) { return status(kd).image_bytes; }
u64 file_bytes(Kd kd) { return status(kd).file_bytes; }
u64 sig_ok(Kd kd) { return status(kd).sig_ok; }
u64 secs(Kd kd) { return status(kd).secs; }
u64 unloads(Kd kd) { return status(kd).unloads; }
u64 abi_of_file(Kd kd) { return status(kd).abi_of_file; }
u64 init_rc(Kd kd) { return status(kd).init_rc; }
u64 ext_syms(Kd kd) { return status(kd).ext_syms; }
u64 ban_entries(Kd kd) { return status(kd).ban_entries; }

// Stores code as the last reason; only a nonzero code counts as a reject, so load ends with
// fail(kd, OK) to record a success.
u64 fail(Kd kd, u64 code) {
    Status& st = status(kd);
    st.reason = code;
    if (code != 0) ++st.rejects;
    return code;
}

u64 free_space(Kd kd) {
    for (u64 i = 0; i < SLOTS; ++i)
        if (slot(kd, i).used == 0) return i;
    return SLOTS;
}

// Out-of-range slots read as 0 instead of indexing past the array.
u64 entry_of(Kd kd, u64 i) { return i < SLOTS ? slot(kd, i).init : 0; }
u64 base_of(Kd kd, u64 i) { return i < SLOTS ? slot(kd, i).base : 0; }
u64 frames_of(Kd kd, u64 i) { return i < SLOTS ? slot(kd, i).frames : 0; }

// ---- Ban list --------------------------------------------------------------------

u64 check_banlist(Kd kd, u64 sig) {
    Status& st = status(kd);
    // Reset first so a missing, malformed or unverified list leaves the count at 0.
    st.ban_entries = 0;
    // Without a file system or a ban file, nothing is banned.
    if (!fs::ready(kd)) return OK;
    u64 ino = fs::path(kd, BAN_PATH);
    if (ino == 0) return OK;
    u64 size = fs::inode_size(kd, ino);
    // The file is a 0x10 header, n entries of 64 bytes and a trailing 64-byte signature. So n = 0
    // gives 80 bytes, n = 2 gives 208, and n = 256 gives 16464.
    if (size < BAN_HEADER + SIG_BYTES || size > BAN_HEADER + BAN_MAX * SIG_BYTES + SIG_BYTES) return SPERRLISTE;
    Run run(kd, size);
    if (run.addr == 0) return SPERRLISTE;
    if (read(kd, ino, run.addr, size) != OK) return SPERRLISTE;
    if (ld64(run.addr) != BAN_MAGIC) return SPERRLISTE;
    u64 n = ld32(run.addr + 0x0C);
    // The version at 0x08 must be 1, and the count at 0x0C must match the size exactly.
    if (ld32(run.addr + 0x08) != 1 || n > BAN_MAX || size != BAN_HEADER + SIG_BYTES * n + SIG_BYTES)
        return SPERRLISTE;
    u64 body = BAN_HEADER + SIG_BYTES * n;
    // The signature covers the header and all entries.
    if (!signatur_gilt(kd, run.addr, body, run.addr + body)) return SPERRLISTE;
    st.ban_entries = n;
    for (u64 i = 0; i < n; ++i)
        if (same(run.addr + BAN_HEADER + SIG_BYTES * i, sig, SIG_BYTES)) return GESPERRT;
    return OK;
}

// ---- Loading and unloading ---------------------------------------------------------

u64 check_and_place(Kd kd, u64 buf, u64 size, u64 i) {
    Status& st = status(kd);
    // Header: magic at 0, format at 0x08, ABI at 0x0C, payload length at 0x10, and a 32-byte name
    // at 0x20.
    if (size < HEADER || ld64(buf) != MAGIC) return KENNUNG;
    if (ld32(buf + 0x08) != CONTAINER_FORMAT) return FORMAT;
    // Recorded before the comparison, so a FASSUNG rejection still shows the file's ABI.
    st.abi_of_file = ld32(buf + 0x0C);
    if (st.abi_of_file != ksym::ABI) return FASSUNG;
    u64 len = ld64(buf + 0x10);
    // The file must be exactly header, payload and signature: len 0x1000 requires size 0x1080.
    if (!passt(size, HEADER, len) || size - HEADER - len != SIG_BYTES) return LAENGE;
    u64 sig = buf + HEADER + len;
    if (!signatur_gilt(kd, buf, HEADER + len, sig)) return SIGNATUR;
    st.sig_ok = 1;
    u64 ban = check_banlist(kd, sig);
    if (ban != OK) return ban;
    Slot& s = slot(kd, i);
    for (u64 b = 0; b < NAME_BYTES; ++b) s.name[b] = static_cast<u8>(kstate::get8(buf + 0x20 + b));
    return elf_place(kd, buf + HEADER, len, i);
}

u64 load(Kd kd, const char* path, u64 space) {
    Status& st = status(kd);
    ++st.tries;
    // Per-attempt figures are cleared, so after a failure they describe this attempt only.
    st.sig_ok = st.syms = st.ext_syms = st.relocs = st.secs = st.image_bytes = st.file_bytes = 0;
    st.abi_of_file = st.init_rc = 0;
    u64 i = free_space(kd);
    if (i == SLOTS) return fail(kd, PLATZ);
    if (!fs::ready(kd)) return fail(kd, DATEI_FEHLT);
    u64 ino = fs::path(kd, path);
    if (ino == 0) return fail(kd, DATEI_FEHLT);
    u64 size = fs::inode_size(kd, ino);
    st.file_bytes = size;
    if (size < FILE_MIN) return fail(kd, ZU_KURZ);
    if (size > FILE_MAX) return fail(kd, ZU_GROSS);
    u64 r;
    {
        Run file(kd, size);
        if (file.addr == 0) return fail(kd, KEIN_RAHMEN);
        r = read(kd, ino, file.addr, size);
        if (r != OK) return fail(kd, r);
        r = check_and_place(kd, file.addr, size, i);
    }
    Slot& s = slot(kd, i);
    if (r != OK) {
        // elf_place may already have given the slot an image, so it is released on any failure.
        release_image(kd, s);
        return fail(kd, r);
    }
    // init receives kd, and a nonzero return refuses the module.
    st.init_rc = ruf1(s.init, kd);
    if (st.init_rc != 0) {
        // Nothing the module bound may outlive its code, in whatever space.
        modtab::clear_slot(kd, space);
        release_image(kd, s);
        return fail(kd, INIT_RC);
    }
    // The space is recorded only on success; entladen later clears it.
    s.space = space;
    ++st.loaded;
    return fail(kd, OK);
}

u64 entladen(Kd kd, u64 i) {
    // Returns 0 for an out-of-range or empty slot, and 1 after unloading.
    if (i >= SLOTS || slot(kd, i).used == 0) return 0;
    Slot& s = slot(kd, i);
    if (s.space < modtab::SPACES) modtab::clear_slot(kd, s.space);
    modtab::clear_range(kd, s.base, s.frames * FRAME);
    // exit runs only after the module's table entries are gone.
    if (s.exit != 0) ruf1(s.exit, kd);
    release_image(kd, s);
    s.init = s.exit = 0;
    s.space = 2;
    Status& st = status(kd);
    // Guarded so the count never wraps below zero.
    if (st.loaded != 0) --st.loaded;
    ++st.unloads;
    return 1;
}

// Each of these calls fn as a function taking the given number of u64 arguments and returning u64.
// fn must be the address of code with that signature.
u64 ruf0(u64 fn) { return reinterpret_cast<u64 (*)()>(fn)(); }
u64 ruf1(u64 fn, u64 a) { return reinterpret_cast<u64 (*)(u64)>(fn)(a); }
u64 ruf2(u64 fn, u64 a, u64 b) { return reinterpret_cast<u64 (*)(u64, u64)>(fn)(a, b); }
u64 ruf3(u64 fn, u64 a, u64 b, u64 c) { return reinterpret_cast<u64 (*)(u64, u64, u64)>(fn)(a, b, c); }
u64 ruf6(u64 fn, u64 a, u64 b, u64 c, u64 d, u64 e, u64 f) {
    return reinterpret_cast<u64 (*)(u64, u64, u64, u64, u64, u64)>(fn)(a, b, c, d, e, f);
}

}  // namespace module
