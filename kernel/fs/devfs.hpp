// devfs: the device directory, one fixed list of thirteen nodes (data sinks
// and sources, terminal, console, framebuffer, five whole-disk block nodes
// and the kernel log). Node ids are 1-13 and also the device numbers; the
// directory is 100. Block nodes reach the disk byte by byte through one
// bounce sector under the file-system lock, bypassing partitions and the
// journal, so they belong to root alone (mode 0600).
#pragma once
#include "kernel/lib/types.hpp"

namespace vfs {
struct Ops;
}

namespace devfs {

constexpr u64 ROOT = 100;
constexpr u64 NODES = 13;
constexpr u64 NOT_BLOCK = 99;
constexpr u64 N_NULL = 1, N_ZERO = 2, N_RANDOM = 3, N_URANDOM = 4, N_TTY = 5, N_CONSOLE = 6, N_FB = 7,
              N_HDA = 8, N_HDB = 9, N_RAM0 = 10, N_NVME0 = 11, N_USB = 12, N_KLOG = 13;
constexpr u64 KLOG_LINE = 95;

vfs::Ops& ops(vfs::Ops& rec);
u64 node_root(Kd kd);

u64 d_lookup(Kd kd, u64 slot, const char* path);
u64 d_readdir(Kd kd, u64 slot, u64 dir, u64 n, char* name);
u64 d_attr(Kd kd, u64 slot, u64 node, u64 which);
u64 d_read(Kd kd, u64 slot, u64 node, u64 off, u64 kbuf, u64 n);
u64 d_write(Kd kd, u64 slot, u64 node, u64 off, u64 kbuf, u64 n);
u64 d_create(Kd kd, u64 slot, const char* path, u64 type);
u64 d_unlink(Kd kd, u64 slot, const char* path);
u64 d_rename(Kd kd, u64 slot, const char* old_path, const char* new_path);
u64 d_trunc(Kd kd, u64 slot, u64 node);

bool is_tty(u64 node);
bool is_fb(u64 node);
u64 rdev_of(u64 node);
u64 block_of(u64 node);
bool is_block(u64 node);
u64 mode_of(u64 node);
// Whether task may open node for reading (want bit 4), writing (bit 2):
// everything for the root of the host, the "other" mode bits for everyone
// else, and never a block node for a container's member.
bool may_open(Kd kd, u64 task, u64 node, u64 want);
bool da(Kd kd, u64 node);
bool name_at(u64 node, char* buf);
bool streq(const char* a, const char* b);

u64 enter(Kd kd);
void leave(Kd kd, u64 token);
u64 block_read(Kd kd, u64 dev, u64 off, u64 kbuf, u64 n);
u64 block_write(Kd kd, u64 dev, u64 off, u64 kbuf, u64 n);
u64 klog_read(Kd kd, u64 off, u64 kbuf, u64 n);
u64 klog_write(Kd kd, u64 kbuf, u64 n);
void tick(Kd kd);

}  // namespace devfs
