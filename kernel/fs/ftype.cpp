/*
 * Keeps a fixed table of file-type rows in kernel state, each with a label, an extension, magic
 * bytes at an offset, an action and a program, plus a parallel owner word per row where 0 means
 * the system. Classification reads the head of a regular file into one shared buffer and tries
 * magic bytes, then the extension, first among system rows and only then among the asking user's
 * rows. Users add, replace or give back rows through register_as, bounded by USER_ROWS and by the
 * scheduler's share admission. Counter words record how often each path was taken; record_for
 * hands out copies through one shared scratch row.
 */
#include "kernel/fs/ftype.hpp"

#include "kernel/fs/fs.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/serial.hpp"

namespace ftype {

namespace {

// No bounds check here: callers test i < ROWS first, as used and owner_of do.
u64 row(Kd kd, u64 i) { return base(kd) + slot_off(i); }
u64 word(Kd kd, u64 i, u64 off) { return kstate::get(row(kd, i), off); }
char* field(Kd kd, u64 i, u64 off) { return reinterpret_cast<char*>(row(kd, i) + off); }
void copy(u8* dst, const u8* src, u64 n) {
    for (u64 k = 0; k < n; ++k) dst[k] = src[k];
}

}  // namespace

u64 base(Kd kd) { return kd + layout::FTYPE_TABLE; }
u64 owner_of(Kd kd, u64 i) { return i < ROWS ? kstate::get(kd, layout::FTYPE_OWNERS + i * 8) : 0; }
// A row is visible to `key` when it is in use and is either a system row (owner 0) or owned by
// `key` itself.
bool visible(Kd kd, u64 i, u64 key) {
    if (!used(kd, i)) return false;
    u64 o = owner_of(kd, i);
    return o == 0 || o == key;
}
u64 slot_off(u64 i) { return i * ROW; }
u8* head_of(Kd kd) { return reinterpret_cast<u8*>(kd + layout::FTYPE_HEAD); }
void counter(Kd kd, u64 which) { kstate::add(kd, layout::FTYPE_COUNTERS + which * 8, 1); }
u64 count(Kd kd, u64 which) { return kstate::get(kd, layout::FTYPE_COUNTERS + which * 8); }

void clear_all(Kd kd) {
    u8* p = reinterpret_cast<u8*>(base(kd));
    for (u64 k = 0; k < ROWS * ROW; ++k) p[k] = 0;
    for (u64 i = 0; i < ROWS; ++i) kstate::set(kd, layout::FTYPE_OWNERS + i * 8, 0);
    for (u64 w = 0; w < 6; ++w) kstate::set(kd, layout::FTYPE_COUNTERS + w * 8, 0);
}

// The table is cleared first, so the rows fill slots 0 upward in this order; the extension rows
// carry no magic, and magic_among skips them because their length is 0.
void init(Kd kd) {
    clear_all(kd);
    static constexpr u8 ELF[4] = {0x7F, 'E', 'L', 'F'};
    static constexpr u8 SHEBANG[2] = {'#', '!'};
    add(kd, "elf", nullptr, ELF, 4, 0, RUN_SELF, nullptr);
    add(kd, "script", nullptr, SHEBANG, 2, 0, RUN_SELF, nullptr);
    add(kd, "krul", ".krl", nullptr, 0, 0, RUN_PROGRAM, "/bin/krlrun");
    add(kd, "asm", ".s", nullptr, 0, 0, RUN_PROGRAM, "/bin/fas");
    add(kd, "shell", ".sh", nullptr, 0, 0, RUN_PROGRAM, "/bin/sh");
    add(kd, "text", ".txt", nullptr, 0, 0, RUN_PROGRAM, "/bin/edit");
    add(kd, "text", ".md", nullptr, 0, 0, RUN_PROGRAM, "/bin/edit");
    add(kd, "text", ".log", nullptr, 0, 0, RUN_PROGRAM, "/bin/edit");
}

// Returns NONE when no slot is free; a null extension is stored as empty text, which ends_with
// never matches.
u64 add(Kd kd, const char* label, const char* ext, const u8* magic, u64 magic_len, u64 magic_off, u64 action,
        const char* prog) {
    u64 i = free_slot(kd);
    if (i == NONE) return NONE;
    u64 a = row(kd, i);
    kstate::set(a, r::used, 1);
    kstate::set(a, r::action, action);
    kstate::set(a, r::magic_off, magic_off);
    kstate::set(a, r::magic_len, magic_len);
    u8* m = reinterpret_cast<u8*>(a + r::magic);
    for (u64 k = 0; k < MAGIC_MAX; ++k) m[k] = 0;
    if (magic != nullptr) copy(m, magic, magic_len < MAGIC_MAX ? magic_len : MAGIC_MAX);
    put_text(field(kd, i, r::ext), r::EXT, ext != nullptr ? ext : "");
    put_text(field(kd, i, r::prog), r::PROG, prog != nullptr ? prog : "");
    put_text(field(kd, i, r::label), r::LABEL, label);
    counter(kd, c::added);
    return i;
}

u64 text_len(const char* s, u64 max) {
    u64 n = 0;
    while (n < max && s[n] != 0) ++n;
    return n;
}

// Zeroes the whole field and copies at most width-1 characters, so the field always ends in a NUL:
// width 4 with "abcdef" stores "abc".
void put_text(char* f, u64 width, const char* text) {
    for (u64 k = 0; k < width; ++k) f[k] = 0;
    for (u64 k = 0; k + 1 < width && text[k] != 0; ++k) f[k] = text[k];
}

bool bytes_eq(const u8* a, const u8* b, u64 n) {
    for (u64 k = 0; k < n; ++k)
        if (a[k] != b[k]) return false;
    return true;
}

// Compares the tail of the path: path "/a/b.txt" (len 8) with ext ".txt" (e = 4) compares bytes
// 4..7. An extension longer than the path never matches.
bool ends_with(const char* path, u64 len, const char* ext) {
    u64 e = text_len(ext, MAGIC_MAX);
    if (e == 0 || e > len) return false;
    return bytes_eq(reinterpret_cast<const u8*>(path + len - e), reinterpret_cast<const u8*>(ext), e);
}

u64 free_slot(Kd kd) {
    for (u64 i = 0; i < ROWS; ++i)
        if (word(kd, i, r::used) == 0) return i;
    return NONE;
}

bool used(Kd kd, u64 i) { return i < ROWS && word(kd, i, r::used) != 0; }


namespace {

// The first matching row in slot order wins. The bound check works without adding: n = 64, off =
// 60, len = 8 gives 8 > 4, so that row is skipped.
u64 magic_among(Kd kd, const u8* head, u64 n, u64 owner) {
    for (u64 i = 0; i < ROWS; ++i) {
        if (!used(kd, i) || owner_of(kd, i) != owner) continue;
        u64 len = word(kd, i, r::magic_len), off = word(kd, i, r::magic_off);
        if (len > MAGIC_MAX) len = MAGIC_MAX;  // rows written by hand stay inside their field
        // A registered offset near 2^64 must not overflow the sum: no match.
        if (len == 0 || off > n || len > n - off) continue;
        if (bytes_eq(head + off, reinterpret_cast<const u8*>(row(kd, i) + r::magic), len)) return i;
    }
    return NONE;
}

u64 ext_among(Kd kd, const char* path, u64 len, u64 owner) {
    for (u64 i = 0; i < ROWS; ++i)
        if (used(kd, i) && owner_of(kd, i) == owner && ends_with(path, len, field(kd, i, r::ext))) return i;
    return NONE;
}

// Always clears the shared head buffer. It returns 0 bytes when the volume is not ready, the inode
// is 0 or the inode is not a regular file, and otherwise returns the count read_at gives.
u64 head_from(Kd kd, u64 ino) {
    u8* h = head_of(kd);
    for (u64 k = 0; k < HEAD; ++k) h[k] = 0;
    if (!fs::ready(kd) || ino == 0 || fs::inode_type(kd, ino) != fs::T_FILE) return 0;
    return fs::read_at(kd, ino, 0, reinterpret_cast<u64>(h), HEAD);
}

// One owner's rows: magic first, then the extension.
i64 classify_among(Kd kd, const char* path, u64 len, u64 n, u64 owner) {
    // With no head bytes the magic search is skipped and only the extension decides.
    u64 i = n != 0 ? magic_among(kd, head_of(kd), n, owner) : NONE;
    if (i != NONE) {
        counter(kd, c::by_magic);
        return static_cast<i64>(i);
    }
    i = ext_among(kd, path, len, owner);
    if (i == NONE) return -1;
    counter(kd, c::by_ext);
    return static_cast<i64>(i);
}

u64 rows_of(Kd kd, u64 key) {
    u64 n = 0;
    for (u64 i = 0; i < ROWS; ++i)
        if (used(kd, i) && owner_of(kd, i) == key) ++n;
    return n;
}

// The row with the record's extension among the owner's rows.
u64 same_ext(Kd kd, const u8* record, u64 owner) {
    const char* ext = reinterpret_cast<const char*>(record + r::ext);
    u64 elen = text_len(ext, r::EXT);
    // A record with an empty extension matches no row, so register_as treats it as new.
    if (elen == 0) return NONE;
    for (u64 i = 0; i < ROWS; ++i) {
        if (!used(kd, i) || owner_of(kd, i) != owner) continue;
        const char* e = field(kd, i, r::ext);
        if (text_len(e, r::EXT) == elen &&
            bytes_eq(reinterpret_cast<const u8*>(e), reinterpret_cast<const u8*>(ext), elen))
            return i;
    }
    return NONE;
}

}  // namespace

u64 by_magic(Kd kd, const u8* head, u64 n) { return magic_among(kd, head, n, 0); }
u64 by_ext(Kd kd, const char* path, u64 len) { return ext_among(kd, path, len, 0); }
u64 read_head(Kd kd, const char* path) { return head_from(kd, fs::ready(kd) ? fs::path(kd, path) : 0); }

i64 classify(Kd kd, const char* path) {
    return classify_as(kd, path, fs::ready(kd) ? fs::path(kd, path) : 0, 0);
}

// Every call bumps the asked counter. The path length is capped at HEAD, so ext_among only ever
// sees the first HEAD bytes of the path.
i64 classify_as(Kd kd, const char* path, u64 ino, u64 key) {
    counter(kd, c::asked);
    u64 len = text_len(path, HEAD);
    u64 n = head_from(kd, ino);
    // A user's own rows never win over the system's.
    i64 i = classify_among(kd, path, len, n, 0);
    if (i < 0 && key != 0) i = classify_among(kd, path, len, n, key);
    return i;
}

// For a user key this is the system row with the same extension, which that user's row could never
// beat; the system itself (key 0) never clashes.
u64 clash(Kd kd, const u8* record, u64 key) { return key == 0 ? NONE : same_ext(kd, record, 0); }

namespace {
// The share key a row counts against, plus one (0: the host's root).
u64 share_at(Kd kd, u64 i) { return kd + layout::SHARE_FTYPE_KEYS + 8 * (i % ROWS); }

// Whether the holder of share key `share` may take a free row.
bool row_admits(Kd kd, u64 share) {
    // Counts the free rows and the rows already charged to this share (stored as share+1), then
    // leaves the decision to sched::share_admits.
    u64 mine = 0, free = 0;
    for (u64 i = 0; i < ROWS; ++i) {
        if (!used(kd, i)) ++free;
        else if (kstate::get(share_at(kd, i), 0) == wrap_add<u64>(share, 1)) ++mine;
    }
    return sched::share_admits(share, mine, free, shares::T::filetype_rows);
}
}  // namespace

// Only the key's own rows are searched, so an existing row is overwritten in place without the
// USER_ROWS cap or share admission. A row is new only when got is NONE, and a new row must pass
// both checks and find a free slot.
u64 register_as(Kd kd, const u8* record, u64 key, u64 share) {
    u64 got = same_ext(kd, record, key);
    // A user gives a row back by registering its extension with no action.
    if (got != NONE && key != 0 && kstate::get(reinterpret_cast<u64>(record), r::action) == 0) {
        u8* p = reinterpret_cast<u8*>(row(kd, got));
        for (u64 k = 0; k < ROW; ++k) p[k] = 0;
        kstate::set(kd, layout::FTYPE_OWNERS + got * 8, 0);
        return got;
    }
    if (got == NONE && key != 0 && rows_of(kd, key) >= USER_ROWS) return NONE;
    if (got == NONE && !row_admits(kd, share)) return NONE;
    if (got == NONE) got = free_slot(kd);
    if (got == NONE) return NONE;
    // The share charge is written for the row whether it is new or replaced.
    kstate::set(share_at(kd, got), 0, wrap_add<u64>(share, 1));
    u64 a = row(kd, got);
    copy(reinterpret_cast<u8*>(a), record, ROW);
    kstate::set(a, r::used, 1);
    kstate::set(kd, layout::FTYPE_OWNERS + got * 8, key);
    // The record comes from the caller, so the last byte of each text field is forced to NUL and
    // magic_len is clipped to MAGIC_MAX.
    field(kd, got, r::ext)[r::EXT - 1] = 0;
    field(kd, got, r::prog)[r::PROG - 1] = 0;
    field(kd, got, r::label)[r::LABEL - 1] = 0;
    if (kstate::get(a, r::magic_len) > MAGIC_MAX) kstate::set(a, r::magic_len, MAGIC_MAX);
    counter(kd, c::added);
    return got;
}

u64 replaces(Kd kd, const u8* record) { return same_ext(kd, record, 0); }
u64 register_from(Kd kd, const u8* record) { return register_as(kd, record, 0); }

// Every call copies into the same scratch row and returns its address, so the next call overwrites
// the last result. An index past the table yields an all-zero record.
u64 record_for(Kd kd, u64 i) {
    u8* s = reinterpret_cast<u8*>(kd + layout::FTYPE_SCRATCH);
    if (i >= ROWS) {
        for (u64 k = 0; k < ROW; ++k) s[k] = 0;
    } else {
        copy(s, reinterpret_cast<const u8*>(row(kd, i)), ROW);
    }
    return reinterpret_cast<u64>(s);
}

u64 table_at(Kd kd, u64 i) { return record_for(kd, i); }
u64 action_of(Kd kd, u64 i) { return i < ROWS ? word(kd, i, r::action) : 0; }

// An empty program field is reported as nullptr, the same as an index past the table.
const char* prog_of(Kd kd, u64 i) {
    if (i >= ROWS) return nullptr;
    const char* p = field(kd, i, r::prog);
    return p[0] == 0 ? nullptr : p;
}

const char* label_of(Kd kd, u64 i) { return i < ROWS ? field(kd, i, r::label) : nullptr; }
void opened(Kd kd) { counter(kd, c::opened); }
void refuse(Kd kd) { counter(kd, c::refused); }

// Prints only the added counter, which both add and register_as bump and a give-back never lowers.
void say(Kd kd) {
    serial::puts("ftype: n=");
    serial::dec(count(kd, c::added));
    serial::nl();
}

}  // namespace ftype
