// The mount table: eight slots saying which file system is mounted where,
// on which device range, with which flags, root node and open-file count.
// Slot 0 belongs to the root file system; 8 means "none". A slot whose
// medium went away while files were still open on it is "gone": no path
// reaches it and no mount takes it, its open files fail, and the last of
// them to close frees it. Mount paths are stored normalised: a leading "/", no doubled "/", no trailing "/" except
// for "/" itself, at most 31 characters.
#pragma once
#include "kernel/lib/types.hpp"

namespace mnt {

constexpr u64 SLOTS = 8;
constexpr u64 NONE = 8;
constexpr u64 PATH_BYTES = 32;
// Values of the used word.
constexpr u64 FREE = 0, LIVE = 1, GONE = 2;

// Slot fields (word index); the path follows the nine words.
namespace f {
constexpr u64 used = 0, kind = 1, dev = 2, first = 3, blocks = 4, flags = 5, root = 6, opens = 7, depth = 8;
constexpr u64 WORDS = 9;
}  // namespace f

void init(Kd kd);
u64 alloc(Kd kd, bool root);
void free(Kd kd, u64 slot);
// A live mount (a gone slot is not one).
bool used(Kd kd, u64 slot);
bool gone(Kd kd, u64 slot);
// Forgets a mount other than the root at once: freed when no file is open
// on it, else gone.
void drop(Kd kd, u64 slot);
u64 count(Kd kd);
u64 get(Kd kd, u64 slot, u64 field);
void set(Kd kd, u64 slot, u64 field, u64 value);
u64 at(Kd kd, u64 slot);

u64 fstype(Kd kd, u64 slot);
u64 dev(Kd kd, u64 slot);
u64 first(Kd kd, u64 slot);
u64 blocks(Kd kd, u64 slot);
u64 flags(Kd kd, u64 slot);
u64 root(Kd kd, u64 slot);
u64 opens(Kd kd, u64 slot);
u64 depth(Kd kd, u64 slot);
u64 describe(Kd kd, u64 slot);
void set_root(Kd kd, u64 slot, u64 node);
void open_inc(Kd kd, u64 slot);
// The last close on a gone slot frees it.
void open_dec(Kd kd, u64 slot);

const char* path_at(Kd kd, u64 slot);
u64 path_len(Kd kd, u64 slot);
bool set_path(Kd kd, u64 slot, const char* path);
// Length of the mount path when it covers path as a whole-component prefix
// (1 for "/" and any absolute path), else 0.
u64 path_eq_prefix(Kd kd, u64 slot, const char* path);
bool path_is(Kd kd, u64 slot, const char* path);
u64 name_of(Kd kd, u64 slot, char* buf, u64 max);

}  // namespace mnt
