// The node tables of the read-only foreign file systems (ext4, NTFS): one
// table of records per kind, shared by all its mounts, each record named
// by its mount tag (mount slot + 1, 0 for a free record) and a key (inode
// or MFT record number) and counting the open files that hold it. Ids are
// the 1-based record indexes.
#pragma once
#include "kernel/lib/types.hpp"

namespace fnode {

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

}  // namespace fnode
