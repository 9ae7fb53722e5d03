// ofs, the kernel's own disk file system: 512-byte blocks in the root window,
// one block bitmap, a fixed inode table, inodes with direct, single, double
// and (version 3) triple indirect pointers, directories of fixed-size
// entries, symbolic links, and a write-ahead block journal (ofsj).
//
// Every operation runs under the file-system state lock (kernel/sync/fslock),
// re-entrant for its holder; every outermost locked section is one journal
// transaction.
// Results: inode numbers (0 = none), booleans, byte counts or small positive
// error numbers, never negative values.
#pragma once
#include "kernel/lib/types.hpp"

namespace fs {

constexpr u64 BLOCK = 512;
constexpr u64 MAGIC = 0x5645534B2D4F4653ull;  // "VESK-OFS", most significant byte first
constexpr u64 PATH_BYTES = 1024;
constexpr u64 LINK_BYTES = 1023;
constexpr u64 MAX_EXPANSIONS = 8;
constexpr u64 FORMAT_INODES = 128;

// Inode types.
constexpr u64 T_FREE = 0, T_FILE = 1, T_DIR = 2, T_LINK = 3;

// Inode field offsets.
namespace f {
constexpr u64 type = 0x00, size = 0x08, links = 0x10, direct = 0x18, mode = 0x58, uid = 0x60, gid = 0x68,
              single = 0x70, dbl = 0x78, triple = 0x80, ctime = 0x88, mtime = 0x90, atime = 0x98;
}

// Superblock field offsets.
namespace sb {
constexpr u64 magic = 0x00, block_size = 0x08, total = 0x10, inodes = 0x18, bm_start = 0x20, itable = 0x28,
              data_start = 0x30, root = 0x38, version = 0x40, bm_blocks = 0x48, inode_size = 0x50,
              dirent_size = 0x58, name_len = 0x60, jstart = 0x68, jlen = 0x70, state = 0x78;
}
// sb::state: CHANGED from a mount's first change without the journal on,
// whose write-backs a power cut may stop between the one that un-names a
// block and the one that clears its bit (or between marking new blocks and
// naming them): the next mount rebuilds the bitmap. 0 once a rebuild found
// what the inodes name (and on a fresh volume).
constexpr u64 CHANGED = 1;

// Error numbers of rename and link.
constexpr u64 E_PERM = 1, E_NOENT = 2, E_EXIST = 17, E_NOTDIR = 20, E_ISDIR = 21, E_INVAL = 22, E_NOSPC = 28,
              E_ROFS = 30, E_NOTEMPTY = 39;

// ---- Lock, transactions and mounted state --------------------------------

u64 enter(Kd kd);
void leave(Kd kd, u64 token);
bool free(Kd kd);
bool ready(Kd kd);
u64 version(Kd kd);
u64 directs(Kd kd);
// The pointer trees below an inode, shallowest first: the inode field of
// the tree's root, the levels of pointer blocks under the root (0: the
// root names data), the first logical block the tree maps and the blocks
// one entry of its root spans.
struct PtrTree {
    u64 field, level, first, span;
};
// The volume's trees (the triple one from version 3 on) into out: their count.
u64 ptr_trees(Kd kd, PtrTree (&out)[3]);
u64 total_blocks(Kd kd);
u64 max_blocks(Kd kd);
u64 max_file(Kd kd);
u64 bitmap_needed(u64 n);
bool journal_on(Kd kd);
bool follows_links(Kd kd);
u64 now(Kd kd);
u64 root(Kd kd);
// True while the file system refuses changes (a commit failed half way).
bool read_only(Kd kd);
// The volume is being checked (the rebuild at a mount): it takes no changes
// but the rebuild's own until it is done; reads go on.
bool checking(Kd kd);
// A change point, under the lock: the volume takes no change now (read
// only, or being checked and this is not the rebuild's step).
bool refuses(Kd kd);
// A change call waits here, before it takes any lock, until the volume is
// checked, and then gets ready as ready_to_make does. A context that cannot
// sleep, or holds the state lock, does not wait: refuses then turns its
// change away.
void wait_checked(Kd kd);
// Before a change takes the lock: the first free inode and the free counts
// found in short holds.
void ready_to_make(Kd kd);

u64 inode_count(Kd kd);
u64 data_start(Kd kd);
u64 bm_start(Kd kd);
u64 bm_blocks(Kd kd);
u64 bitmap_blocks(Kd kd);
u64 itable(Kd kd);
u64 inode_bytes(Kd kd);
u64 inodes_per_block(Kd kd);
u64 dirent_size(Kd kd);
u64 name_len(Kd kd);
u64 journal_start(Kd kd);
u64 journal_blocks(Kd kd);
u64 hint(Kd kd);

void geom(Kd kd, u64 inodes, u64 data_start);
void geom3(Kd kd, u64 bitmap_start, u64 bitmap_blocks, u64 inode_table, u64 inode_size, u64 inodes_per_block,
           u64 entry_size, u64 name_len);
void geom_j(Kd kd, u64 journal_start, u64 journal_length);
void geom_total(Kd kd, u64 total);

// SMP race self-test.
u64 race_ino(Kd kd, u64 cpu);
u64 race_soll(Kd kd, u64 cpu);
u64 race_core(Kd kd, u64 cpu, u64 expect, u64 n, bool blind);
u64 inode_get_blind(Kd kd, u64 inode, u64 offset);

// Takes the file-system lock for one scope (one journal nesting level).
class Guard {
   public:
    explicit Guard(Kd kd) : kd_(kd), token_(enter(kd)) {}
    ~Guard() { leave(kd_, token_); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    Kd kd_;
    u64 token_;
};

// ---- Shared buffers (valid only while the lock is held) -------------------

namespace buf {
constexpr u64 super = 0, inode = 1, data = 2, bitmap = 3, ind1 = 4, dirent = 5, zero = 6, ind2 = 7;
}
u64 block_buf(Kd kd, u64 which);
namespace pa {
constexpr u64 comp = 0, name_last = 1, name_a = 2, name_b = 3, parent = 4, work = 5, rewrite = 6, target = 7,
              linktext = 8;
}
char* path_buf(Kd kd, u64 which);

// ---- Inode table and metadata --------------------------------------------

u64 inode_block_of(Kd kd, u64 inode);
u64 inode_off(Kd kd, u64 inode);
u64 inode_get(Kd kd, u64 inode, u64 offset);
// inode_get for a caller inside a locked section, without one of its own.
u64 inode_field(Kd kd, u64 inode, u64 offset);
bool inode_set(Kd kd, u64 inode, u64 offset, u64 value);
u64 inode_type(Kd kd, u64 inode);
u64 inode_size(Kd kd, u64 inode);
u64 inode_alloc(Kd kd, u64 type);
bool inode_init(Kd kd, u64 inode, u64 type);
u64 used_inodes(Kd kd);
u64 inode_mode(Kd kd, u64 inode);
u64 inode_uid(Kd kd, u64 inode);
u64 inode_gid(Kd kd, u64 inode);
u64 inode_ctime(Kd kd, u64 inode);
u64 inode_mtime(Kd kd, u64 inode);
u64 inode_atime(Kd kd, u64 inode);
u64 inode_links(Kd kd, u64 inode);
// Every field a stat reports, as the single readers above give them, from
// one read of the inode in one locked section; false (all zero) for an
// invalid inode or an unreadable table block.
struct Attrs {
    u64 type, size, links, mode, uid, gid, ctime, mtime, atime;
};
bool inode_attrs(Kd kd, u64 inode, Attrs& out);
// The same for a caller inside a locked section (no section of its own).
bool inode_attrs_in(Kd kd, u64 inode, Attrs& out);
bool set_mode(Kd kd, u64 inode, u64 mode);
bool set_owner(Kd kd, u64 inode, u64 uid, u64 gid);
bool set_meta(Kd kd, u64 inode, u64 mode, u64 uid, u64 gid);
bool set_times(Kd kd, u64 inode, u64 ctime, u64 mtime, u64 atime);
void touch_atime(Kd kd, u64 inode);
void touch_mtime(Kd kd, u64 inode);

// ---- Allocation and mapping ------------------------------------------------

u64 bm_block_of(Kd kd, u64 b);
u64 bm_byte(u64 b);
u64 block_alloc(Kd kd);
void block_free(Kd kd, u64 block);
// Marks a block a named inode maps but the bitmap left free (the rebuild).
void block_take(Kd kd, u64 block);
u64 free_blocks(Kd kd);
// Free blocks and used inodes for a caller outside the file system (a
// user's sysinfo): the counts the allocations keep, counted first where
// they are not known, a few blocks per hold with the lock and the
// interrupts let go in between.
u64 free_blocks_counted(Kd kd);
u64 used_inodes_counted(Kd kd);
// Blocks and inodes kept for the host's root: another user's allocation
// fails (as a full volume) rather than take the last of them.
u64 reserved_blocks(Kd kd);
u64 reserved_inodes(Kd kd);
// Allocations in one locked scope (nested ones included) judged as the
// write of task slot's process, whoever the current task is: what the
// kernel writes for a user (a crash report) leaves the reserve as the
// user's own files do. KERNEL: the kernel's own files (its crash reports,
// the hibernation secret), which may take the reserve.
class AsOwner {
   public:
    static constexpr u64 KERNEL = ~0ull;
    AsOwner(Kd kd, u64 slot);
    ~AsOwner();
    AsOwner(const AsOwner&) = delete;
    AsOwner& operator=(const AsOwner&) = delete;

   private:
    Guard g_;
    Kd kd_;
    u64 before_;
};
class AsKernel : public AsOwner {
   public:
    explicit AsKernel(Kd kd) : AsOwner(kd, KERNEL) {}
};
u64 file_block(Kd kd, u64 inode, u64 k, bool alloc);
// file_block(k, false) for a caller inside a locked section.
u64 block_at(Kd kd, u64 inode, u64 k);
u64 single_block(Kd kd, u64 inode, u64 j, bool alloc);
u64 double_block(Kd kd, u64 inode, u64 j, bool alloc);
u64 triple_block(Kd kd, u64 inode, u64 j, bool alloc);
u64 stufe(Kd kd, u64 block, u64 index, bool alloc);

// ---- Read, write, truncate ---------------------------------------------------

u64 read_at(Kd kd, u64 inode, u64 offset, u64 kbuf, u64 n);
// offset AT_END: at the file's size, read in the write's own hold (an
// O_APPEND write), so no other writer's bytes land there first; *at (when
// given) is where the bytes went.
constexpr u64 AT_END = ~0ull;
u64 write_at(Kd kd, u64 inode, u64 offset, u64 kbuf, u64 n, u64* at = nullptr);
bool size_write(Kd kd, u64 inode, u64 new_size, bool grow_only);
// A cut to a smaller size goes in steps, each one locked section of about
// two milliseconds that leaves a consistent file (the old one cut short,
// also on the disk after a crash): from the last mapped block down,
// following only the pointers that are there, freeing the blocks past the
// end and the pointer blocks that name nothing any more. The last step
// zeroes the rest of the new last block and writes the new size. One step,
// in the caller's section: CUT_DONE, CUT_MORE, or CUT_FAILED (a write
// failed, the volume refuses changes).
constexpr u64 CUT_DONE = 0, CUT_MORE = 1, CUT_FAILED = 2;
u64 cut_step(Kd kd, u64 inode, u64 new_size);
// Between two steps: when nobody holds the state lock and the task may
// sleep, the interrupts held back come in and a ready task runs.
void between_steps(Kd kd);
// Cuts to size 0.
void file_truncate(Kd kd, u64 inode);
// ftruncate: a smaller size gives the blocks past it back and zeroes the
// rest of its last block; a larger one leaves a hole that reads as zeros.
bool shrink_to(Kd kd, u64 inode, u64 new_size);

// ---- Directories and paths -------------------------------------------------

u64 entry_read(Kd kd, u64 dir, u64 i, u64 buf);
bool name_eq(Kd kd, const char* a, const char* b);
// The inode name names in dir; 0 when none, or when the name reaches a
// free inode or one past the table (a damaged disk's).
u64 dir_find(Kd kd, u64 dir, const char* name);
// The same for a caller inside a locked section.
u64 dir_find_in(Kd kd, u64 dir, const char* name);
// One bounded step of the build of dir's index (a lookup makes one and
// walks what lies past it): a walk runs these before its lookup, letting
// the state lock go between them. True while steps are left; false too
// when, past the first step, the index was given to another directory.
bool dir_index_step(Kd kd, u64 dir, bool first);
constexpr u64 INDEX_STEPS_MAX = 1024;  // a walk's steps for one directory at most
// Slots one step of a build or a search reads: STEP_BLOCKS blocks' worth.
constexpr u64 STEP_BLOCKS = 8;
u64 dir_step_slots(Kd kd);
// One bounded step of a walk's lookup of name in dir: the index, then
// from *at on a stretch of what lies past it. The inode as dir_find has it,
// or FIND_MORE with *at moved on (0 at the first step); the caller may let
// the state lock go before the next.
constexpr u64 FIND_MORE = ~0ull;
u64 dir_find_step(Kd kd, u64 dir, const char* name, u64* at);
// Where a search found a name in a directory, for the act that follows:
// the slot of its entry and the inode it names, or, for a name that is not
// there (ino 0), the slot a new entry takes: a free one, one whose entry
// names a free inode (the new entry takes it over), or slot_count (past
// the end). True while the directory's generation and the journal's drops
// stay as they were. A search goes on in steps from where the last left
// it (`at`, `phase`, `free`): start from a Spot{}.
struct Spot {
    u64 dir = 0, key = 0, gen = 0, drops = 0;
    u64 slot = 0, ino = 0;
    bool done = false;
    u64 at = 0, phase = 0, free = ~0ull, stale = ~0ull, lo = 0, hint = 0;
};
// One bounded step of the search of name in dir into s: what dir_find
// answers, or FIND_MORE while steps are left (the caller may let the state
// lock go before the next). A finished search leaves s.done.
u64 spot_step(Kd kd, u64 dir, const char* name, Spot& s);
// s is a finished search of name in dir that is still true.
bool spot_holds(Kd kd, u64 dir, const char* name, const Spot& s);
// dir's name generation: it moves with every change of its entries.
u64 names_gen(Kd kd, u64 dir);
// The paths' generation: it moves when a name that a path may lead
// through (a directory's, a link's) goes, and with a mount.
u64 paths_gen(Kd kd);
// An act whose spot was no longer true acted on nothing: the caller
// searches again (in steps) and comes back.
constexpr u64 STALE = 1ull << 62;
bool dir_add(Kd kd, u64 dir, const char* name, u64 inode);
u64 dir_remove(Kd kd, u64 dir, const char* name);
bool dir_init(Kd kd, u64 dir, u64 parent);
bool punktname(const char* name);
u64 dir_entries(Kd kd, u64 dir);
u64 entry_at(Kd kd, u64 dir, u64 n, u64 buf);
u64 entry_slot(Kd kd, u64 dir, u64 slot, u64 buf);
u64 slot_count(Kd kd, u64 dir);
u64 resolve(Kd kd, const char* path, bool follow_last);
// The same, calling searched(kd, dir, via_link, ctx) for every directory
// the lookup searches; via_link tells that a link was followed on the way
// there. A false answer ends the lookup with 0.
using Searched = bool (*)(Kd kd, u64 dir, bool via_link, void* ctx);
u64 resolve_seen(Kd kd, const char* path, bool follow_last, Searched searched, void* ctx);
u64 path(Kd kd, const char* path);
u64 path_nofollow(Kd kd, const char* path);
u64 parent_of(Kd kd, const char* path, char* namebuf);
// The absolute path of a directory, found upward through "..": its length
// in out (cap bytes with the NUL), or 0 when it cannot be worked out.
u64 dir_path(Kd kd, u64 dir, char* out, u64 cap);
u64 parent_ino(Kd kd, const char* path);
u64 readlink_at(Kd kd, u64 inode, u64 buf, u64 cap);
u64 link_target_len(Kd kd, u64 inode);
u64 strlen(const char* s);
u64 strcopy(const char* src, char* dst, u64 cap);

// ---- Name operations -----------------------------------------------------

u64 create_path(Kd kd, const char* path, u64 type);
u64 symlink_path(Kd kd, const char* target, const char* path);
// A file whose last name goes is freed in the call when one step of a cut
// frees all its blocks and nobody holds it open; else it stays an orphan
// (link count 0) until closed() frees it. Without left that follows the
// call's own section; with it, *left names the inode for the caller to
// pass to closed() once its locks went.
bool unlink_path(Kd kd, const char* path, u64* left = nullptr);
u64 rename_path(Kd kd, const char* old_path, const char* new_path, u64* left = nullptr);
u64 link_path(Kd kd, const char* old_path, const char* new_path);
// The same acts on the directory (and name) a walk found, at the spot its
// search left: STALE when the directory changed since, else as the path
// forms answer (unlink_at the inode whose name went, 0 for none; *left as
// with unlink_path's left).
u64 create_at(Kd kd, u64 dir, const char* name, u64 type, const Spot& s);
u64 symlink_at(Kd kd, const char* target, u64 dir, const char* name, const Spot& s);
u64 unlink_at(Kd kd, u64 dir, const char* name, const Spot& s);
u64 rename_at(Kd kd, u64 old_dir, const char* old_name, const Spot& os, u64 new_dir, const char* new_name,
              const Spot& ns, u64* left);
u64 link_at(Kd kd, u64 target, u64 dir, const char* name, const Spot& s);
// The open-file layer tells the file system when an entry naming an inode
// goes away: an inode whose last name is gone (link count 0) is freed with
// the last entry that names it, in steps. A caller that holds a spin lock
// (no step may let the interrupts in) frees one step's worth and leaves
// the rest to reap_left, which the close paths call once their lock went.
void closed(Kd kd, u64 inode);
void reap_left(Kd kd);

// ---- Format and mount ------------------------------------------------------

bool format(Kd kd);
bool format_as(Kd kd, u64 version, u64 inodes);
// Mounts the volume of the root window; after an unclean stop (sb::state
// CHANGED), or with orphans to free, it runs the rebuild before it returns.
bool mount(Kd kd);
const char* lq();

// The rebuild after an unclean stop (or a mount that finds orphans): the
// disk's names, link counts and block owners are checked against each
// other before anything acts on them, on every volume whatever its size.
// A window of inodes at a time (IWIN inodes), every directory is read: a
// name of a free inode, of one past the table, or of the root goes; a
// directory named more than once keeps the one name whose directory's ".."
// chain reaches the root (among those, the one its own ".." names) and
// loses the others; each inode's link count becomes the names it has;
// inodes in use that no directory names (files, links, directories that
// name nothing) are freed without touching their blocks; a named directory
// whose "." or ".." is missing or wrong is noted for mending. Then every
// inode stops naming blocks past its size (a write or truncate the cut
// stopped half way), and orphans (link count 0) go. Then the bitmap of the
// data area becomes what the inodes in use name, a window of blocks at a
// time (WINDOW blocks: the set of those named fits the rebuild's buffer):
// a block nothing names is freed, one something names is marked, so no
// block a named file maps is freed or handed out again. Last the noted
// directories get their "." and ".." back (a block they need comes from a
// bitmap that is right by then). It goes in bounded steps with the state
// lock let go between them; from its first step to its last the volume is
// being checked (checking()): other callers' changes wait or are refused,
// so nothing a pass found goes stale. Once every window is done, sb::state
// is written 0; a failed read or write ends it early (GAVE_UP) with the
// volume still marked for the next mount.
struct Rebuild {
    static constexpr u64 MENDS = 16;
    u64 phase = 0, lo = 0, inode = 0, k = 0, at = 0, freed = 0, inodes = 0, cut = 0, table = 0, ilo = 0,
        links = 0, names = 0, taken = 0;
    // Directories whose "." or ".." are to be written, with their parents;
    // more than fit: the names pass runs again after they are done.
    u64 mend_dir[MENDS] = {}, mend_up[MENDS] = {}, mends = 0;
    bool more_mends = false;
    // The window has a directory named more than once: a second walk of
    // the directories drops the names it does not keep.
    bool dups = false;
};
namespace rb {
constexpr u64 START = 0, TYPES = 1, NAMES = 2, FIX = 3, CUT = 4, BSTART = 5, SCAN = 6, APPLY = 7, DOTS = 8,
              MARK = 9, DONE = 10, GAVE_UP = 11, DUPS = 12;
constexpr u64 WINDOW = 131072, IWIN = 2048;
// How far up a ".." chain is followed before it counts as not reaching the root.
constexpr u64 HOPS = 256;
}
// One step; false once the rebuild is done or gave up (phase tells which).
bool rebuild_step(Kd kd, Rebuild& r);

// ---- Directory walk ------------------------------------------------------

constexpr u64 SCAN_RECORD = 64;
u64 scan(Kd kd, u64 cursor_address, u64 out, u64 max);

}  // namespace fs
