// The file-type table: up to 32 rows of 128 bytes saying how to recognise a
// kind of file (magic bytes at an offset of its contents, or an ending of
// its path) and how to open it (run the file, or run a program with the
// file's path). The row is also the record the file-type calls exchange
// with ring 3. Rows are never removed; a row with an extension can be
// replaced in place.
#pragma once
#include "kernel/lib/types.hpp"
#include "kernel/sched/shares.hpp"

namespace ftype {

constexpr u64 ROWS = 32;
constexpr u64 NONE = 32;
constexpr u64 ROW = 128;
constexpr u64 HEAD = 256;
constexpr u64 MAGIC_MAX = 16;
// Row fields (byte offsets) and widths.
namespace r {
constexpr u64 used = 0, action = 8, magic_off = 16, magic_len = 24, magic = 32, ext = 48, prog = 64, label = 112;
constexpr u64 EXT = 16, PROG = 48, LABEL = 16;
}  // namespace r
// file_type_action
constexpr u64 RUN_SELF = 1, RUN_PROGRAM = 2;
// Counters.
namespace c {
constexpr u64 asked = 0, by_magic = 1, by_ext = 2, opened = 3, added = 4, refused = 5;
}
// Rows 0-7 after start-up.
constexpr u64 BUILTIN = 8;

// Whose a row is: key 0 marks the system's rows (built-in and those of the
// host's root), which apply to every task; any other key is one user's,
// whose rows apply to that user alone and only where no system row
// matches. A user's rows also count against its share key `share`
// (sched::share_key): it holds at most USER_ROWS rows and leaves the last
// ROOT_ROWS free rows to the host's root.
static_assert(shares::size_of(shares::T::filetype_rows) == ROWS);
constexpr u64 USER_ROWS = shares::share_of(shares::T::filetype_rows), ROOT_ROWS = shares::reserve_of(shares::T::filetype_rows);
u64 owner_of(Kd kd, u64 i);
// Row i applies to the holder of key.
bool visible(Kd kd, u64 i, u64 key);
// The type of path for the holder of key; ino is the native regular file
// whose first bytes are read for the magic pass (0: none, the name decides).
i64 classify_as(Kd kd, const char* path, u64 ino, u64 key);
// Adds or replaces (the holder's own row with the same extension) a row:
// the index, NONE when the table or the holder's share is full. A user's
// record with action 0 for one of its extensions frees that row instead.
u64 register_as(Kd kd, const u8* record, u64 key, u64 share = ~0ull);
// A system row with the record's extension, which a user may not shadow:
// its index, NONE when there is none or key is the system's.
u64 clash(Kd kd, const u8* record, u64 key);

void init(Kd kd);
void clear_all(Kd kd);
u64 add(Kd kd, const char* label, const char* ext, const u8* magic, u64 magic_len, u64 magic_off, u64 action,
        const char* prog);
i64 classify(Kd kd, const char* path);
// Row chosen by the file's first n bytes in head, NONE when none matches.
u64 by_magic(Kd kd, const u8* head, u64 n);
u64 by_ext(Kd kd, const char* path, u64 len);
u64 register_from(Kd kd, const u8* record);
// The row register_from would replace, NONE when it would take a new one.
u64 replaces(Kd kd, const u8* record);
u64 record_for(Kd kd, u64 i);
u64 table_at(Kd kd, u64 i);
u64 action_of(Kd kd, u64 i);
const char* prog_of(Kd kd, u64 i);
const char* label_of(Kd kd, u64 i);
bool used(Kd kd, u64 i);
void opened(Kd kd);
void refuse(Kd kd);
void say(Kd kd);

u64 text_len(const char* s, u64 max);
void put_text(char* field, u64 width, const char* text);
bool bytes_eq(const u8* a, const u8* b, u64 n);
bool ends_with(const char* path, u64 len, const char* ext);
u64 free_slot(Kd kd);
u8* head_of(Kd kd);
u64 read_head(Kd kd, const char* path);
u64 base(Kd kd);
u64 slot_off(u64 i);
void counter(Kd kd, u64 which);
u64 count(Kd kd, u64 which);

}  // namespace ftype
