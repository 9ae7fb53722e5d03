// procfs: a read-only file system without storage. Directories come from
// the task table and the descriptor tables; every read builds the file's
// whole text afresh into one shared 4 KiB buffer under lock 7 and copies
// the asked range out of it. Node ids: kind << 24 | slot << 8 | sub.
#pragma once
#include "kernel/lib/types.hpp"

namespace vfs {
struct Ops;
}

namespace procfs {

// procfs_node kinds.
constexpr u64 A_ROOT = 1, A_GLOBAL = 2, A_PROC = 3, A_PFILE = 4, A_FDDIR = 5, A_FD = 6;
// Global files (sub of kind 2), in listing order.
constexpr u64 G_MEMINFO = 1, G_CPUINFO = 2, G_UPTIME = 3, G_MOUNTS = 4, G_STAT = 5, G_VERSION = 6, G_HWID = 7,
              G_KLOG = 8;
// What is held at this moment (open-file entries, pipes, local sockets),
// apart from the running totals of "stat".
constexpr u64 G_HELD = 9, GLOBALS = 9;
// Process entries (sub of kind 4; 5 stands for "fd").
constexpr u64 P_STATUS = 1, P_STAT = 2, P_CMDLINE = 3, P_MAPS = 4, P_FD = 5;
constexpr u64 LIMIT = 4000;       // the longest text
constexpr u64 KLOG_LIMIT = 3840;  // where the klog text stops
constexpr u64 NO_NUMBER = 4294967295ull;
constexpr u64 ARG_PAGE = 0x4007F000;
constexpr u64 MAPS_FIRST = 0x40000000, MAPS_END = 0x40200000;

vfs::Ops& ops(vfs::Ops& rec);
u64 node_root(Kd kd);
u64 node(u64 kind, u64 slot, u64 sub);
u64 n_art(u64 id);
u64 n_slot(u64 id);
u64 n_sub(u64 id);

u64 p_lookup(Kd kd, u64 slot, const char* path);
u64 p_readdir(Kd kd, u64 slot, u64 dir, u64 n, char* name);
u64 p_attr(Kd kd, u64 slot, u64 node, u64 which);
u64 p_read(Kd kd, u64 slot, u64 node, u64 off, u64 kbuf, u64 n);
u64 p_write(Kd kd, u64 slot, u64 node, u64 off, u64 kbuf, u64 n);
u64 p_create(Kd kd, u64 slot, const char* path, u64 type);
u64 p_unlink(Kd kd, u64 slot, const char* path);
u64 p_rename(Kd kd, u64 slot, const char* old_path, const char* new_path);
u64 p_trunc(Kd kd, u64 slot, u64 node);

// The text of a file node into the buffer (caller holds lock 7); its length.
u64 build(Kd kd, u64 node);
const char* buf(Kd kd);
u64 lock(Kd kd);
void unlock(Kd kd, u64 saved);

// Text writers: each returns the new position and writes nothing at or
// past LIMIT.
u64 w_ch(Kd kd, u64 pos, u64 c);
u64 w_str(Kd kd, u64 pos, const char* s);
u64 w_num(Kd kd, u64 pos, u64 v);
u64 w_hex16(Kd kd, u64 pos, u64 v);
u64 w_hexb(Kd kd, u64 pos, u64 b);
u64 w_nl(Kd kd, u64 pos);

// Names.
u64 global_of(const char* name);
const char* global_name(u64 sub);
u64 pidfile_of(const char* name);
const char* pidfile_name(u64 sub);
bool streq(const char* a, const char* b);
u64 to_num(const char* s);
u64 num_name(u64 v, char* out);
u64 slot_of_pid(Kd kd, u64 pid);
bool alive(Kd kd, u64 slot);
const char* kind_name(u64 kind);
char state_letter(u64 state);
const char* source_text(u64 kind, u64 dev);
const char* type_text(u64 kind);

}  // namespace procfs
