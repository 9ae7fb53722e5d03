// The record tables of the foreign file systems (FAT, ext4, NTFS): one
// table of records per kind, shared by all its mounts, each record named
// by its mount tag (mount slot + 1, 0 for a free record) and a key (inode
// or MFT record number) and counting the open files that hold it. Ids are
// the 1-based record indexes.
#pragma once
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/types.hpp"

namespace fnode {

// What every foreign file system's code uses, brought into each with
// `using namespace fnode::io`.
namespace io {

// The one lock of the file systems: a token of the saved interrupt flags,
// bit 63 set when this CPU already held the lock (a nested take passes).
u64 enter(Kd kd);
void leave(Kd kd, u64 token);

// F run under the lock.
template <auto F, typename... A>
u64 locked(Kd kd, A... a) {
    u64 t = enter(kd);
    u64 r = F(kd, a...);
    leave(kd, t);
    return r;
}

// Little-endian fields and cleared buffers at kernel addresses.
inline u64 le16(u64 p) {
    const u8* b = reinterpret_cast<const u8*>(p);
    return static_cast<u64>(b[0]) | static_cast<u64>(b[1]) << 8;
}
inline u64 le32(u64 p) { return le16(p) | le16(p + 2) << 16; }
inline u64 le64(u64 p) { return le32(p) | le32(p + 4) << 32; }
inline void zero(u64 p, u64 n) {
    for (u64 i = 0; i < n; ++i) reinterpret_cast<u8*>(p)[i] = 0;
}

// One 512-byte sector of the mount's device into buffer.
bool rd(Kd kd, u64 slot, u64 sector, u64 buffer);

}  // namespace io

using namespace io;

// A walk looks its path up once per name, each time from the mount's root:
// the last directory a lookup went through is kept with the path to it, so
// the next lookup of a path below it goes on from there instead of
// searching every directory on the way again. Used under the lock; a
// mount's probe and release, and every change of names on the mount,
// forget it.
// The key of the directory kept when path names something inside it, the
// length of the part leading to it in *used; 0 otherwise.
u64 last_find(Kd kd, u64 slot, const char* path, u64* used);
// Directory key (not 0) is what the first len bytes of path lead to.
void last_note(Kd kd, u64 slot, const char* path, u64 len, u64 key);
void last_forget(Kd kd, u64 slot);

// A path looked up one name per hold of the lock, the interrupts let in
// between two, so a deep path is as many directory searches, going on from
// the directory the last lookup passed. find runs under the hold: the node
// of name in directory dir (of dir itself for an empty name), 0 when there
// is none or the mount is gone.
using Find = u64 (*)(Kd kd, u64 slot, u64 dir, const char* name);
u64 lookup_by_names(Kd kd, u64 slot, const char* path, u64 root, Find find);

template <typename N>
u64 find(N* t, u64 count, u64 tag, u64 key) {
    for (u64 i = 0; i < count; ++i)
        if (t[i].tag == tag && t[i].key == key) return i + 1;
    return 0;
}

// Where a new record goes: the first free one, else the first one no open
// file holds (evicted); 0 when every record is held.
template <typename N>
u64 place(N* t, u64 count) {
    for (u64 i = 0; i < count; ++i)
        if (t[i].tag == 0) return i + 1;
    for (u64 i = 0; i < count; ++i)
        if (t[i].refs == 0) return i + 1;
    return 0;
}

template <typename N>
void release(N* t, u64 count, u64 tag) {
    for (u64 i = 0; i < count; ++i)
        if (t[i].tag == tag) t[i] = N{};
}

// One more or one fewer open file on record id; ids outside the table and
// a count of 0 going down change nothing.
template <typename N>
void hold(N* t, u64 count, u64 id, bool more) {
    if (id < 1 || id > count) return;
    N& x = t[id - 1];
    if (more)
        x.refs += 1;
    else if (x.refs > 0)
        x.refs -= 1;
}

// Word `field` (taken modulo `words`) of record `id` (1-based) of a table of
// `count` records of `words` words at kdata offset `at`; ids outside the
// table read 0 and write nothing.
inline u64 word_get(Kd kd, u64 at, u64 count, u64 words, u64 id, u64 field) {
    if (id < 1 || id > count) return 0;
    return kstate::get(kd + at, (id - 1) * words * 8 + (field % words) * 8);
}
inline void word_set(Kd kd, u64 at, u64 count, u64 words, u64 id, u64 field, u64 value) {
    if (id < 1 || id > count) return;
    kstate::set(kd + at, (id - 1) * words * 8 + (field % words) * 8, value);
}

// The per-mount state records and the node table of one file-system kind at
// fixed kdata offsets: slots wrap at `Mounts`, fields wrap within a record,
// node ids outside the table read 0 and write nothing.
template <typename S, typename N, u64 StateAt, u64 NodesAt, u64 Mounts, u64 Nodes>
struct Tables {
    static S& sb(Kd kd, u64 slot) { return *reinterpret_cast<S*>(kd + StateAt + (slot % Mounts) * sizeof(S)); }
    static u64 sget(Kd kd, u64 slot, u64 field) {
        return kstate::get(kd + StateAt, (slot % Mounts) * sizeof(S) + (field % (sizeof(S) / 8)) * 8);
    }
    static void sset(Kd kd, u64 slot, u64 field, u64 value) {
        kstate::set(kd + StateAt, (slot % Mounts) * sizeof(S) + (field % (sizeof(S) / 8)) * 8, value);
    }
    static N& nd(Kd kd, u64 id) { return *reinterpret_cast<N*>(kd + NodesAt + ((id - 1) % Nodes) * sizeof(N)); }
    static u64 nget(Kd kd, u64 id, u64 field) { return word_get(kd, NodesAt, Nodes, sizeof(N) / 8, id, field); }
    static void nset(Kd kd, u64 id, u64 field, u64 value) {
        word_set(kd, NodesAt, Nodes, sizeof(N) / 8, id, field, value);
    }
    static N* table(Kd kd) { return &nd(kd, 1); }
    // A mount that goes takes its records along.
    static void release(Kd kd, u64 slot) {
        fnode::release(table(kd), Nodes, slot + 1);
        last_forget(kd, slot);
    }
    // Holding and dropping race with lookups on other CPUs: both take the lock.
    static void hold(Kd kd, u64 node) { change(kd, node, true); }
    static void drop(Kd kd, u64 node) { change(kd, node, false); }

   private:
    static void change(Kd kd, u64 node, bool more) {
        u64 t = enter(kd);
        fnode::hold(table(kd), Nodes, node, more);
        leave(kd, t);
    }
};

// The changing operations of a read-only file system: writes store nothing,
// creates make nothing, and unlink, rename and truncate answer EBADF (9).
inline u64 ro_write(Kd, u64, u64, u64, u64, u64) { return 0; }
inline u64 ro_create(Kd, u64, const char*, u64) { return 0; }
inline u64 ro_unlink(Kd, u64, const char*) { return 9; }
inline u64 ro_rename(Kd, u64, const char*, const char*) { return 9; }
inline u64 ro_trunc(Kd, u64, u64) { return 9; }

}  // namespace fnode
